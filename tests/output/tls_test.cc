// Syslog over TLS against the in-process receiver: the bytes on the wire,
// certificate and name verification, client certificates, a receiver that
// drops the session, and the settings the configuration brings.
#include "output/tls.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/logger.h"
#include "base/timeutil.h"
#include "config.h"
#include "output/dialer.h"
#include "support/daemon.h"
#include "support/fakes.h"
#include "support/syslog_receiver.h"
#include "support/tls_receiver.h"
#include "syslog.h"

namespace kestrel {
namespace {

using testing::CaptureSink;
using testing::FixedClock;
using ::testing::HasSubstr;
using testing::ScopedLogCapture;
using testing::TestPki;
using testing::TlsReceiver;

// Concatenates the per-connection byte strings in order, so a whole receiver's traffic can be
// compared as one stream; an empty vector gives an empty string.
std::string Join(const std::vector<std::string>& parts) {
  std::string all;
  for (const std::string& p : parts) all += p;
  return all;
}

class TlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::MakeTempDir();
    pki_ = std::make_unique<TestPki>(dir_);
    pki_->Issue("server", {.dns = {"localhost", "syslog.test"}, .ips = {"127.0.0.1"}});
    pki_->Issue("client", {.client = true});
    // options_ holds a pointer to clock_, which the fixture owns, so the pointer stays valid for
    // the whole test.
    options_.clock = &clock_;
    // "relay01" is the host field that follows the timestamp in every expected header below.
    options_.host_name = [] { return std::string("relay01"); };
    options_.drain_timeout = std::chrono::seconds(10);
  }
  // Removes the directory, including certificates that tests Issue after SetUp.
  void TearDown() override { testing::RemoveTree(dir_); }

  // The name must have been issued by the test CA before this call. The default "server" is the
  // certificate issued in SetUp.
  TlsReceiver::Options ServerOptions(const std::string& name = "server") const {
    return {.cert_file = pki_->cert(name), .key_file = pki_->key(name)};
  }
  // A syslog section for `receiver` that trusts the test CA.
  SyslogConfig ConfigFor(const TlsReceiver& receiver) const {
    SyslogConfig syslog;
    // Configure fills in the receiver's address and port. CAFile is set after it, so the test CA
    // is what ends up trusted.
    receiver.Configure(&syslog);
    syslog.CAFile = pki_->cert("ca");
    return syslog;
  }
  // Sends `content` and returns the status and the error lines logged.
  Status Send(const SyslogConfig& syslog, const std::string& content,
              std::vector<std::string>* errors = nullptr) {
    // A fresh sink per call keeps error lines from earlier sends out of this one's list.
    auto sink = std::make_shared<CaptureSink>();
    Status s;
    {
      // Lines are captured only while sendSyslogMessage runs, since the capture ends with this
      // block.
      ScopedLogCapture capture(sink);
      s = sendSyslogMessage(syslog, "file.log", content, options_);
    }
    if (errors != nullptr) {
      // Cleared first, so a vector reused across loop cases holds only the current send's errors.
      // Only lines containing level=error are kept.
      errors->clear();
      for (const std::string& line : sink->WithoutTime()) {
        if (line.find("level=error") != std::string::npos) errors->push_back(line);
      }
    }
    return s;
  }

  std::string dir_;
  std::unique_ptr<TestPki> pki_;
  // The 3600-second offset is why every expected header in this file carries +01:00.
  const FixedClock clock_{Time::FromCivil({2024, 3, 5, 14, 7, 9, 0}, 3600)};
  SyslogSendOptions options_;
};

std::string SampleFile() {
  std::string content;
  for (int i = 0; i < 2000; ++i) {
    content += "2024-03-05T14:07:09Z gw01 CEF:1|Acme|Gateway|2.0|" + std::to_string(i) +
               "|Login|5|src=192.0.2." + std::to_string(i % 250) + "\n";
    if (i % 100 == 0) content += "no record here\n";
  }
  content += "CEF:1|Acme|Big|1|1|x|5|msg=" + std::string(200 * 1024, 'b') + "\n";
  content += "CEF:1|Acme|CR|1|2|x|5|tab\there\r\n";
  content += "CEF:1|Acme|Last|1|3|x|5|no line feed";
  return content;
}

TEST_F(TlsTest, RecordsArriveByteIdenticalToTcp) {
  const std::string content = SampleFile();
  // The same file goes through plain TCP first, giving the reference bytes the TLS receiver must
  // reproduce after decryption.
  auto tcp = testing::SyslogReceiver::Start(testing::SyslogReceiver::Kind::kTcp);
  SyslogConfig tcp_config;
  tcp->Configure(&tcp_config);
  ASSERT_TRUE(Send(tcp_config, content).ok());
  auto tls = TlsReceiver::Start(ServerOptions());
  ASSERT_TRUE(Send(ConfigFor(*tls), content).ok());

  // 2003 is the 2000 numbered records plus the big, CR and unterminated ones.
  ASSERT_TRUE(tcp->WaitForMessages(2003));
  const std::string tcp_bytes = Join(tcp->ConnectionBytes());
  // Waits for at least the TCP byte count. The byte_count check then shows nothing extra arrived
  // over TLS.
  ASSERT_TRUE(tls->WaitForBytes(tcp_bytes.size()));
  EXPECT_EQ(tls->byte_count(), tcp_bytes.size());
  EXPECT_TRUE(Join(tls->ConnectionBytes()) == tcp_bytes) << "TLS bytes differ from TCP bytes";
  // The probe and the file's own session.
  EXPECT_EQ(tls->handshakes(), 2u);
  // Priority 6, the fixed clock with its +01:00 offset, the fixed host name, and this process's
  // pid, since sendSyslogMessage runs in-process. The body is record 0, whose src ends in .0.
  const std::string first = "<6>2024-03-05T14:07:09+01:00 relay01 kestrel-emitter[" +
                            std::to_string(::getpid()) +
                            "]: CEF:1|Acme|Gateway|2.0|0|Login|5|src=192.0.2.0\n";
  // The probe's session is empty, and may end after the file's.
  EXPECT_EQ(Join(tls->ConnectionBytes()).substr(0, first.size()), first);
}

// After the last record the session ends with our close notification and
// the end of the TCP stream; the receiver's answer proves it read the file.
TEST_F(TlsTest, TheEndOfTheSessionIsAnsweredOrNamed) {
  const std::string content = SampleFile();
  // Limits how long the sender waits for the receiver's own close before moving on, so the
  // non-answering case costs about 300 ms.
  options_.end_of_stream_wait = std::chrono::milliseconds(300);
  for (const bool answers : {true, false}) {
    SCOPED_TRACE(answers ? "receiver closes in turn" : "receiver never closes");
    TlsReceiver::Options server = ServerOptions();
    server.close_on_end = answers;
    auto receiver = TlsReceiver::Start(server);
    // A fresh pass state each iteration, so ignores_end_of_stream reflects only this receiver.
    ReceiverPassState pass;
    options_.pass = &pass;
    auto sink = std::make_shared<CaptureSink>();
    {
      ScopedLogCapture capture(sink);
      ASSERT_TRUE(sendSyslogMessage(ConfigFor(*receiver), "file.log", content, options_).ok());
    }
    // Set only when the receiver never closed in turn.
    EXPECT_EQ(pass.ignores_end_of_stream, !answers);
    size_t warnings = 0;
    for (const std::string& line : sink->WithoutTime()) {
      if (line.find("level=warning") != std::string::npos) ++warnings;
    }
    // The silent receiver costs exactly one warning line; an answering one costs none.
    EXPECT_EQ(warnings, answers ? 0u : 1u);
    // 2003 line feeds across all of this receiver's connections. The probe adds none, and the
    // unterminated last record must have been given one.
    ASSERT_TRUE(testing::WaitFor(
        [&] {
          const std::string bytes = Join(receiver->ConnectionBytes());
          return std::count(bytes.begin(), bytes.end(), '\n') == 2003;
        },
        std::chrono::seconds(10)));
  }
}

// Every way the receiver's certificate can fail to convince: the file fails
// with one error line that says why, and no record is sent.
TEST_F(TlsTest, UnverifiedReceiverFailsTheFileWithOneClearError) {
  (void)::mkdir((dir_ + "/other").c_str(), 0700);
  // A second, unrelated CA in its own subdirectory. Its certificate is the trust anchor in the
  // "untrusted CA" case, which cannot verify pki_'s server certificate.
  TestPki other_pki(dir_ + "/other", "kestrel other CA");
  // Negative offsets at both ends put this validity window in the past. "future" puts both ends
  // ahead, giving the two date reasons below.
  pki_->Issue("expired", {.ips = {"127.0.0.1"}, .not_before = -7200, .not_after = -3600});
  pki_->Issue("future", {.ips = {"127.0.0.1"}, .not_before = 3600, .not_after = 7200});
  pki_->Issue("named", {.dns = {"localhost"}});
  struct Case {
    const char* name;
    const char* server;       // certificate the receiver presents
    std::string ca_file;      // "" : the system's trust store
    const char* server_name;  // "" : the dialed address
    const char* reason;
  };
  const Case kCases[] = {
      {"untrusted CA", "server", other_pki.cert("ca"), "",
       "unable to get local issuer certificate"},
      {"system store", "server", "", "", "unable to get local issuer certificate"},
      {"address not in certificate", "named", pki_->cert("ca"), "", "IP address mismatch"},
      {"wrong server_name", "server", pki_->cert("ca"), "other.test", "hostname mismatch"},
      {"expired", "expired", pki_->cert("ca"), "", "certificate has expired"},
      {"not yet valid", "future", pki_->cert("ca"), "", "certificate is not yet valid"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case starts its own receiver with that case's certificate, so byte_count starts at
    // zero.
    auto receiver = TlsReceiver::Start(ServerOptions(c.server));
    SyslogConfig syslog = ConfigFor(*receiver);
    // Overrides the test CA set by ConfigFor. An empty value leaves only the system store, which
    // does not know the test CA.
    syslog.CAFile = c.ca_file;
    syslog.ServerName = c.server_name;
    std::vector<std::string> errors;
    Status s = Send(syslog, "CEF:1|a|b|1|1|x|5|one\n", &errors);
    ASSERT_FALSE(s.ok());
    // The status carries the verifier's reason after the fixed prefix, and the address and port,
    // so the operator sees which receiver failed.
    EXPECT_THAT(s.message(), HasSubstr("certificate verify failed: " + std::string(c.reason)));
    EXPECT_THAT(s.message(), HasSubstr("127.0.0.1:" + std::to_string(receiver->port())));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_THAT(errors[0], HasSubstr("Error Connecting to Syslog: dial tls 127.0.0.1:"));
    EXPECT_THAT(errors[0], HasSubstr(c.reason));
    // Verification failed before any record left, so the receiver decrypted nothing.
    EXPECT_EQ(receiver->byte_count(), 0u);
  }
}

TEST_F(TlsTest, ServerNameOrHostNameIsWhatTheCertificateMustCarry) {
  pki_->Issue("named", {.dns = {"syslog.test"}});
  auto receiver = TlsReceiver::Start(ServerOptions("named"));
  SyslogConfig syslog = ConfigFor(*receiver);
  syslog.ServerName = "syslog.test";
  ASSERT_TRUE(Send(syslog, "CEF:1|a|b|1|1|x|5|by name\n").ok());
  // A host name in ip is checked as a name.
  auto local = TlsReceiver::Start(ServerOptions());
  SyslogConfig by_host = ConfigFor(*local);
  // localhost is one of the default server certificate's DNS entries, so a name check on it can
  // pass.
  by_host.IP = "localhost";
  Status s = Send(by_host, "CEF:1|a|b|1|1|x|5|by host\n");
  // localhost may resolve to ::1 first where the receiver does not listen;
  // only a verification failure would be wrong here.
  EXPECT_THAT(s.message(), ::testing::Not(HasSubstr("verify")));
  ASSERT_TRUE(receiver->WaitForBytes(1));
  // Only the "by name" record reaches this receiver; the "by host" send went to the other one.
  EXPECT_THAT(receiver->Messages(), ::testing::ElementsAre(HasSubstr("CEF:1|a|b|1|1|x|5|by name")));
}

TEST_F(TlsTest, ClientCertificateAcceptedWhenPresentedRefusedWithout) {
  TlsReceiver::Options server = ServerOptions();
  // Makes the receiver ask for a client certificate and verify it against the test CA.
  server.client_ca_file = pki_->cert("ca");
  auto receiver = TlsReceiver::Start(server);
  SyslogConfig syslog = ConfigFor(*receiver);
  syslog.CertFile = pki_->cert("client");
  syslog.KeyFile = pki_->key("client");
  ASSERT_TRUE(Send(syslog, "CEF:1|a|b|1|1|x|5|mutual\n").ok());
  ASSERT_TRUE(receiver->WaitForBytes(1));
  EXPECT_THAT(receiver->Messages(), ::testing::ElementsAre(HasSubstr("CEF:1|a|b|1|1|x|5|mutual")));

  // Snapshot taken so the refused send can be shown to add no bytes.
  const uint64_t before = receiver->byte_count();
  syslog.CertFile.clear();
  syslog.KeyFile.clear();
  std::vector<std::string> errors;
  Status s = Send(syslog, "CEF:1|a|b|1|1|x|5|anonymous\n", &errors);
  EXPECT_FALSE(s.ok());
  ASSERT_EQ(errors.size(), 1u) << ::testing::PrintToString(errors);
  // TLS 1.3 ends the client's handshake before the receiver judges its
  // certificate: the refusal shows on the first write, naming the receiver.
  EXPECT_THAT(errors[0], HasSubstr("write tls 127.0.0.1:" + std::to_string(receiver->port())));
  EXPECT_EQ(receiver->byte_count(), before);
  // The receiver's side of the handshake failed at least once for the anonymous client.
  EXPECT_GE(receiver->failed_handshakes(), 1u);
}

TEST_F(TlsTest, DroppedSessionSendsTheFileAgainFromItsStart) {
  std::string content;
  // 20000 records, far more bytes than the drop threshold, so the drop happens well before the
  // end.
  for (int i = 0; i < 20000; ++i) content += "CEF:1|a|b|1|" + std::to_string(i) + "|x|5|n\n";
  TlsReceiver::Options server = ServerOptions();
  // The receiver cuts the first session once it has read 100000 bytes.
  server.drop_after_bytes = 100000;
  auto receiver = TlsReceiver::Start(server);
  ASSERT_TRUE(Send(ConfigFor(*receiver), content).ok());
  // Exactly one drop: the resent session is allowed to finish.
  EXPECT_EQ(receiver->dropped(), 1u);
  // The sender saw the bytes into the receiver's socket; wait for them to be read.
  const auto line_count = [](const std::string& bytes) {
    return static_cast<size_t>(std::count(bytes.begin(), bytes.end(), '\n'));
  };
  // The last connection alone must hold all 20000 lines, because the resend starts from the first
  // record, not from where the drop happened.
  ASSERT_TRUE(
      testing::WaitFor([&] { return line_count(receiver->ConnectionBytes().back()) == 20000; },
                       std::chrono::seconds(10)));
  // The probe carries nothing; its handshake may end before or after the
  // first session's, so it is told apart by being empty.
  std::vector<std::string> sessions = receiver->ConnectionBytes();
  // The probe, the dropped session, and the resend.
  ASSERT_EQ(sessions.size(), 3u);
  const auto empty = std::find(sessions.begin(), sessions.end(), std::string());
  ASSERT_NE(empty, sessions.end());
  sessions.erase(empty);
  // The dropped session, then the new one.
  const std::vector<std::string> connections = {"", sessions[0], sessions[1]};
  EXPECT_GE(connections[1].size(), 100000u);
  EXPECT_LT(connections[1].size(), connections[2].size());
  const std::string header =
      "<6>2024-03-05T14:07:09+01:00 relay01 kestrel-emitter[" + std::to_string(::getpid()) + "]: ";
  // The 16 extra characters are "CEF:1|a|b|1|0|x|", so the resend begins with record 0.
  EXPECT_EQ(connections[2].substr(0, header.size() + 16), header + "CEF:1|a|b|1|0|x|");
  // The dropped session's bytes are a prefix of the new one's.
  EXPECT_EQ(connections[2].substr(0, connections[1].size()), connections[1]);
}

TEST_F(TlsTest, ConnectionNoticesAClosedPeerAndKeepsUnreadData) {
  auto receiver = TlsReceiver::Start(ServerOptions());
  // Trusts only the test CA. No client certificate and no server name are given, so the dialed
  // address is what is verified.
  auto context = TlsContext::Create({.ca_file = pki_->cert("ca")});
  ASSERT_TRUE(context.ok()) << context.status().message();
  SocketDialer dialer({.write_timeout = std::chrono::seconds(5), .tls = *context});
  auto conn = dialer.Dial("tls", "127.0.0.1:" + std::to_string(receiver->port()));
  ASSERT_TRUE(conn.ok()) << conn.status().message();
  EXPECT_TRUE((*conn)->IsStream());
  // A stream connection reports no datagram limit as 0.
  EXPECT_EQ((*conn)->MaxDatagramSize(), 0u);
  // Waits for the receiver to finish its handshake, so post-handshake messages are already in
  // flight when PeerClosed is checked.
  ASSERT_TRUE(receiver->WaitForHandshakes(1));
  // Session tickets that follow the handshake are no sign of a closed peer.
  const std::string_view parts[] = {"<6>x: ", "CEF:1|one", "\n"};
  // The three pieces form one record of 16 bytes: 6 + 9 + 1, the count waited for below.
  ASSERT_TRUE((*conn)->Write(parts).ok());
  EXPECT_FALSE((*conn)->PeerClosed());
  ASSERT_TRUE((*conn)->WaitDrained(std::chrono::seconds(5)).ok());
  ASSERT_TRUE(receiver->WaitForBytes(16));
  // The receiver splits on line feeds, so the message is listed without its trailing "\n".
  EXPECT_EQ(receiver->Messages(), std::vector<std::string>{"<6>x: CEF:1|one"});
  // Closes from the receiver's side. The client learns of it only by reading, so the next line
  // polls for up to 10 s.
  receiver->DropConnections();
  ASSERT_TRUE(testing::WaitFor([&] { return (*conn)->PeerClosed(); }, std::chrono::seconds(10)));
  // After the peer closed, draining cannot complete, and it reports failure within its 1 s limit.
  EXPECT_FALSE((*conn)->WaitDrained(std::chrono::seconds(1)).ok());
  EXPECT_TRUE((*conn)->Close().ok());
}

TEST_F(TlsTest, WriteToAReceiverThatStopsReadingTimesOut) {
  TlsReceiver::Options server = ServerOptions();
  // The receiver accepts but never reads, so socket buffers fill and writes stall.
  server.read = false;
  auto receiver = TlsReceiver::Start(server);
  auto context = TlsContext::Create({.ca_file = pki_->cert("ca")});
  ASSERT_TRUE(context.ok()) << context.status().message();
  SocketDialer dialer({.write_timeout = std::chrono::milliseconds(200), .tls = *context});
  auto conn = dialer.Dial("tls", "127.0.0.1:" + std::to_string(receiver->port()));
  ASSERT_TRUE(conn.ok()) << conn.status().message();
  // 64 MiB is large enough to fill the socket buffers on both sides, so the write must stall and
  // hit the 200 ms limit.
  const std::string big(64 << 20, 'x');
  const std::string_view parts[] = {big};
  Status s = (*conn)->Write(parts);
  ASSERT_FALSE(s.ok());
  // The status names the configured write timeout in milliseconds.
  EXPECT_THAT(s.message(), HasSubstr("receiver took nothing for 200 ms"));
  EXPECT_TRUE((*conn)->PeerClosed());  // the session is not used again
}

TEST_F(TlsTest, PlainDialerNeverSpeaksClearTextForTls) {
  auto receiver = TlsReceiver::Start(ServerOptions());
  // With no tls settings, a "tls" dial is refused with an error instead of falling back to plain
  // TCP.
  SocketDialer dialer({.write_timeout = std::chrono::seconds(5)});
  auto conn = dialer.Dial("tls", "127.0.0.1:" + std::to_string(receiver->port()));
  ASSERT_FALSE(conn.ok());
  EXPECT_THAT(conn.status().message(), HasSubstr("no TLS settings"));
}

TEST_F(TlsTest, UnusableFilesFailTheFileNamingThem) {
  auto receiver = TlsReceiver::Start(ServerOptions());
  const std::string garbage = dir_ + "/garbage.pem";
  {
    // Writes plain text with no PEM block, so loading it as a CA file finds no certificate.
    FILE* f = std::fopen(garbage.c_str(), "w");
    std::fputs("not a certificate\n", f);
    std::fclose(f);
  }
  // A second client identity whose key belongs to a different certificate than "client".
  pki_->Issue("stranger", {.client = true});
  struct Case {
    const char* name;
    std::string ca_file, cert_file, key_file;
    std::string expected;
  };
  const Case kCases[] = {
      {"missing CA file", dir_ + "/none.pem", "", "", "load CA file " + dir_ + "/none.pem"},
      {"CA file without certificates", garbage, "", "", "load CA file " + garbage},
      {"certificate without key", pki_->cert("ca"), pki_->cert("client"), "",
       "a client certificate needs both cert_file and key_file"},
      {"missing certificate", pki_->cert("ca"), dir_ + "/none.pem", pki_->key("client"),
       "load certificate file " + dir_ + "/none.pem"},
      {"key of another certificate", pki_->cert("ca"), pki_->cert("client"), pki_->key("stranger"),
       "load key file " + pki_->key("stranger") + ": key values mismatch"},
  };
  // Every case reuses one receiver, and all of them must fail while loading files.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SyslogConfig syslog = ConfigFor(*receiver);
    syslog.CAFile = c.ca_file;
    syslog.CertFile = c.cert_file;
    syslog.KeyFile = c.key_file;
    std::vector<std::string> errors;
    Status s = Send(syslog, "CEF:1|a|b|1|1|x|5|one\n", &errors);
    ASSERT_FALSE(s.ok());
    EXPECT_THAT(s.message(), HasSubstr(c.expected));
    ASSERT_EQ(errors.size(), 1u);
    // The logged line wraps the same text after "Error Connecting to Syslog: tls: ".
    EXPECT_THAT(errors[0], HasSubstr("Error Connecting to Syslog: tls: " + c.expected));
  }
  // No case got as far as completing a handshake with the receiver.
  EXPECT_EQ(receiver->handshakes(), 0u);
}

TEST(TlsOptionsFromConfig, RelativePathsLieUnderTheRoot) {
  SyslogConfig syslog;
  syslog.CAFile = "certs/ca.pem";
  syslog.CertFile = "/etc/kestrel/client.pem";
  syslog.KeyFile = "client.key";
  syslog.ServerName = "syslog.test";
  // Relative paths are joined under the root given here; absolute ones are kept. The root's
  // trailing slash still yields a single slash in the joined path.
  const TlsOptions options = TlsOptionsFromConfig(syslog, "/opt/quillmarten/");
  EXPECT_EQ(options.ca_file, "/opt/quillmarten/certs/ca.pem");
  EXPECT_EQ(options.cert_file, "/etc/kestrel/client.pem");
  EXPECT_EQ(options.key_file, "/opt/quillmarten/client.key");
  EXPECT_EQ(options.server_name, "syslog.test");
  // With the default root, an empty CAFile stays empty instead of becoming a directory path.
  EXPECT_EQ(TlsOptionsFromConfig(SyslogConfig{}).ca_file, "");
}

}  // namespace
}  // namespace kestrel

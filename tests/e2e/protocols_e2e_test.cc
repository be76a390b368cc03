// End to end: the real binary forwards an object from the local S3 server
// (KR_S3_ENDPOINT) over each network a receiver may be configured with, and
// the receiver gets the exact bytes of the syslog form that network uses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <time.h>

#include <functional>
#include <thread>

#include "base/host_name.h"
#include "support/config_yaml.h"
#include "support/daemon.h"
#include "support/local_s3.h"
#include "support/syslog_receiver.h"

namespace kestrel::testing {
namespace {

using ::testing::HasSubstr;
using Kind = SyslogReceiver::Kind;

constexpr auto kTimeout = std::chrono::seconds(30);
constexpr char kRecordA[] = "CEF:1|Acme|Gateway|2.0|100|Login|5|src=192.0.2.7";
constexpr char kRecordB[] = "CEF:1|Acme|Gateway|2.0|101|Logout|5|src=192.0.2.8";

// The wall clock's whole seconds since the epoch.
int64_t NowSeconds() { return static_cast<int64_t>(::time(nullptr)); }

// `format` (strftime) of the second `at` in UTC, the daemons' zone here.
std::string UtcStamp(int64_t at, const char* format) {
  const time_t t = static_cast<time_t>(at);
  struct tm civil {};
  ::gmtime_r(&t, &civil);
  char text[64];
  const size_t n = ::strftime(text, sizeof(text), format, &civil);
  return std::string(text, n);
}

// True when `message` is what `expected` builds for one of the seconds from
// `first` to `last`: the stamp is taken when the message is written.
bool SentWithin(const std::string& message, int64_t first, int64_t last,
                const std::function<std::string(int64_t)>& expected) {
  for (int64_t at = first; at <= last; ++at) {
    if (message == expected(at)) return true;
  }
  return false;
}

class ProtocolsEndToEnd : public LocalS3EndToEnd {
 protected:
  ProtocolsEndToEnd() : LocalS3EndToEnd("protocols") {}

  void SetUp() override {
    LocalS3EndToEnd::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(client_
                    ->PutObject(bucket_, "a.log",
                                std::string("noise\n") + kRecordA + "\n" + kRecordB + "\n")
                    .ok());
    // Objects count once the service's clock has moved two seconds past them.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    dir_ = MakeTempDir();
  }
  void TearDown() override {
    LocalS3EndToEnd::TearDown();
    if (!dir_.empty()) RemoveTree(dir_);
  }

  // A daemon on a root of its own, in UTC, pointed at the local server.
  std::unique_ptr<Daemon> StartOn(const TempRoot& root) const {
    return std::make_unique<Daemon>(
        root, std::vector<std::string>{"AWS_ENDPOINT_URL_S3=" + endpoint_, "TZ=UTC0"});
  }

  std::string dir_;
};

// Every network carries both records, each as one syslog message: the full
// form ("<6>", RFC 3339 stamp, host name, tag and process id) over IP, the
// short form (month-day stamp, no host name) over the local sockets, whose
// path is the ip setting alone, with no port.
TEST_F(ProtocolsEndToEnd, EachNetworkGetsTheRecordsInItsForm) {
  struct Case {
    const char* protocol;
    Kind kind;
    bool ipv6;
  };
  const Case kCases[] = {
      {"tcp4", Kind::kTcp, false},  {"udp4", Kind::kUdp, false},
      {"unix", Kind::kUnix, false}, {"unixgram", Kind::kUnixgram, false},
      {"tcp6", Kind::kTcp, true},   {"udp6", Kind::kUdp, true},
      {"tcp", Kind::kTcp, false},   {"udp", Kind::kUdp, false},
  };
  const std::string host = LocalHostName();
  ASSERT_FALSE(host.empty());
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.protocol);
    const bool local = c.kind == Kind::kUnix || c.kind == Kind::kUnixgram;
    std::unique_ptr<SyslogReceiver> receiver;
    ConfigYaml config = ConfigYaml::Aws(bucket_);
    if (local) {
      receiver = SyslogReceiver::StartUnix(c.kind, dir_ + "/" + c.protocol + ".sock");
      config.Syslog("ip", receiver->address()).Syslog("port", "");
    } else {
      SyslogReceiver::Options options;
      options.ipv6 = c.ipv6;
      receiver = SyslogReceiver::Start(c.kind, options);
      if (receiver == nullptr) continue;  // no IPv6 loopback on this host
      config.Syslog("ip", c.ipv6 ? "\"[::1]\"" : "127.0.0.1")
          .Syslog("port", std::to_string(receiver->port()));
    }
    config.Syslog("protocol", c.protocol);
    TempRoot root;
    root.WriteConfig(config.Text());

    const int64_t first = NowSeconds();
    auto daemon = StartOn(root);
    ASSERT_TRUE(receiver->WaitForMessages(2, kTimeout))
        << daemon->Stderr() << ::testing::PrintToString(root.LogLines());
    ASSERT_TRUE(WaitFor([&] { return root.CountLogLines("Forwarded file a.log") == 1; }, kTimeout));
    const int64_t last = NowSeconds();
    const std::string pid = std::to_string(daemon->pid());
    daemon->Kill();

    // What the receiver got, one string per message, line feed included.
    std::vector<std::string> messages;
    if (c.kind == Kind::kUdp || c.kind == Kind::kUnixgram) {
      messages = receiver->Datagrams();  // one datagram each
    } else {
      std::string bytes;
      for (const std::string& connection : receiver->ConnectionBytes()) bytes += connection;
      for (size_t start = 0, end; (end = bytes.find('\n', start)) != std::string::npos;
           start = end + 1) {
        messages.push_back(bytes.substr(start, end + 1 - start));
      }
      EXPECT_EQ(bytes.back(), '\n');
    }
    ASSERT_EQ(messages.size(), 2u) << ::testing::PrintToString(messages);
    const char* records[] = {kRecordA, kRecordB};
    for (size_t i = 0; i < 2; ++i) {
      const std::string record = records[i];
      const std::function<std::string(int64_t)> full = [&](int64_t at) {
        return "<6>" + UtcStamp(at, "%Y-%m-%dT%H:%M:%SZ") + " " + host + " kestrel-emitter[" + pid +
               "]: " + record + "\n";
      };
      // %e pads a day below 10 with a space; the C locale names the month.
      const std::function<std::string(int64_t)> brief = [&](int64_t at) {
        return "<6>" + UtcStamp(at, "%b %e %H:%M:%S") + " kestrel-emitter[" + pid + "]: " + record +
               "\n";
      };
      EXPECT_TRUE(SentWithin(messages[i], first, last, local ? brief : full)) << messages[i];
    }
    // A local socket needs no port: the section is valid without one.
    EXPECT_EQ(root.CountLogLines("invalid syslog configuration"), 0);
    EXPECT_EQ(root.CountLogLines("level=error"), 0) << ::testing::PrintToString(root.LogLines());
  }
}

// "tcp6" and "udp6" reach only IPv6 addresses, "tcp4" and "udp4" only IPv4
// ones: a receiver on the other family is never reached, and the pass says
// why.
TEST_F(ProtocolsEndToEnd, AForcedFamilyReachesNoOtherAddress) {
  struct Case {
    const char* protocol;
    Kind kind;
    bool receiver_ipv6;
    const char* ip;
  };
  const Case kCases[] = {
      {"tcp6", Kind::kTcp, false, "127.0.0.1"},
      {"tcp4", Kind::kTcp, true, "\"[::1]\""},
      {"udp4", Kind::kUdp, true, "\"[::1]\""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.protocol);
    SyslogReceiver::Options options;
    options.ipv6 = c.receiver_ipv6;
    auto receiver = SyslogReceiver::Start(c.kind, options);
    if (receiver == nullptr) continue;  // no IPv6 loopback on this host
    TempRoot root;
    root.WriteConfig(ConfigYaml::Aws(bucket_)
                         .Syslog("ip", c.ip)
                         .Syslog("port", std::to_string(receiver->port()))
                         .Syslog("protocol", c.protocol)
                         .Text());
    auto daemon = StartOn(root);
    ASSERT_TRUE(WaitFor(
        [&] { return root.CountLogLines("Error Connecting to Syslog: dial ") == 1; }, kTimeout))
        << ::testing::PrintToString(root.LogLines());
    daemon->Kill();
    EXPECT_EQ(root.CountLogLines(std::string("Error Connecting to Syslog: dial ") + c.protocol), 1);
    EXPECT_EQ(receiver->connections_accepted(), 0u);
    EXPECT_EQ(receiver->message_count(), 0u);
    EXPECT_EQ(root.CountLogLines("Forwarded file"), 0);
  }
}

}  // namespace
}  // namespace kestrel::testing

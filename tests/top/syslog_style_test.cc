// The syslog section's facility, tag, format and framing: read from the
// file, refused at start-up and on reload when unusable, and carried to the
// wire.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config.h"
#include "connector.h"
#include "record_stream.h"
#include "startup_checks.h"
#include "support/daemon.h"
#include "support/fakes.h"
#include "support/syslog_fixture.h"
#include "support/syslog_receiver.h"
#include "syslog.h"

namespace kestrel {
namespace {

using testing::SyslogReceiver;
using testing::SyslogTest;
using Kind = SyslogReceiver::Kind;

constexpr char kRunnable[] =
    "selected_cloud: aws\n"
    "aws: {bucket_name: b, region: r, access_key_id: a, secret_access_key: s}\n"
    "syslog: {ip: 127.0.0.1, port: 514, protocol: tcp}\n"
    "checkpoint_file: checkpoint.yaml\ninterval_minutes: 1\n";

// kRunnable with `more` read over it.
Config Runnable(const std::string& more) {
  Config config;
  EXPECT_TRUE(ParseConfig(std::string(kRunnable) + more, &config).ok()) << more;
  return config;
}

TEST(SyslogStyle, WithoutTheKeysMessagesLookAsTheyAlwaysDid) {
  for (const std::string& more : {std::string(), std::string("syslog: ~\n")}) {
    const Config config = Runnable(more);
    EXPECT_TRUE(config.unknown_keys.empty());
    Result<SyslogStyle> style = SyslogStyleOf(config.SyslogConfig);
    ASSERT_TRUE(style.ok()) << style.status().message();
    EXPECT_EQ(style->priority, 6);
    EXPECT_EQ(style->tag, "kestrel-emitter");
    EXPECT_EQ(style->format, SyslogFormat::kRfc3164);
    EXPECT_EQ(style->framing, SyslogFraming::kLineFeed);
  }
  const Config set = Runnable(
      "syslog: {facility: local4, tag: cef-relay, format: rfc5424, framing: octet-counting}\n");
  EXPECT_TRUE(set.unknown_keys.empty()) << ::testing::PrintToString(set.unknown_keys);
  Result<SyslogStyle> style = SyslogStyleOf(set.SyslogConfig);
  ASSERT_TRUE(style.ok()) << style.status().message();
  EXPECT_EQ(style->priority, 20 * 8 + 6);
  EXPECT_EQ(style->tag, "cef-relay");
  EXPECT_EQ(style->format, SyslogFormat::kRfc5424);
  EXPECT_EQ(style->framing, SyslogFraming::kOctetCounting);
}

// Each facility by name reaches the wire as its code times 8 plus 6
// (informational), over the whole path a file takes.
TEST_F(SyslogTest, EachFacilityNameGivesItsPri) {
  struct Case {
    const char* name;
    int pri;
  };
  const Case kCases[] = {
      {"kern", 6},      {"user", 14},    {"mail", 22},    {"daemon", 30},  {"auth", 38},
      {"syslog", 46},   {"lpr", 54},     {"news", 62},    {"uucp", 70},    {"cron", 78},
      {"authpriv", 86}, {"ftp", 94},     {"local0", 134}, {"local1", 142}, {"local2", 150},
      {"local3", 158},  {"local4", 166}, {"local5", 174}, {"local6", 182}, {"local7", 190},
  };
  ASSERT_EQ(std::size(kCases), std::size(kSyslogFacilities));
  auto receiver = SyslogReceiver::Start(Kind::kUdp);
  std::vector<std::string> want;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SyslogConfig syslog = ConfigFor(*receiver);
    syslog.Facility = c.name;
    const std::string record = std::string("CEF:1|a|b|1|") + c.name;
    ASSERT_TRUE(sendSyslogMessage(syslog, "f.log", record, options_).ok());
    want.push_back("<" + std::to_string(c.pri) +
                   ">2024-03-05T14:07:09+01:00 relay01 kestrel-emitter[" + testing::Pid() +
                   "]: " + record + "\n");
  }
  ASSERT_TRUE(receiver->WaitForMessages(std::size(kCases)));
  EXPECT_EQ(receiver->Datagrams(), want);
}

class SyslogStyleCheckTest : public ::testing::Test {
 protected:
  Env env() {
    Env env = Env::Default();
    env.root = root_.path() + "/";
    return env;
  }
  testing::TempRoot root_;
};

// A value no receiver convention knows stops start-up with one line that
// names the key; every usable one passes.
TEST_F(SyslogStyleCheckTest, UnusableValuesAreRefusedByTheirKey) {
  const std::string kFacilities =
      "is not one of kern, user, mail, daemon, auth, syslog, lpr, news, uucp, cron, authpriv, "
      "ftp, local0 to local7";
  const std::string kTag = "must be 1 to 48 printable ASCII characters without spaces";
  const std::string kStreams =
      "syslog framing octet-counting is for the stream protocols tcp, tcp4, tcp6, tls and unix, "
      "not ";
  struct Case {
    std::string syslog;  // the syslog section read over kRunnable's
    std::string error;   // empty: usable
  };
  const Case kCases[] = {
      {"{facility: local7}", ""},
      {"{facility: authpriv}", ""},
      {"{facility: kernel}", "syslog facility \"kernel\" " + kFacilities},
      {"{facility: KERN}", "syslog facility \"KERN\" " + kFacilities},
      {"{facility: local8}", "syslog facility \"local8\" " + kFacilities},
      {"{facility: \"16\"}", "syslog facility \"16\" " + kFacilities},
      {"{facility: ~}", "syslog facility \"\" " + kFacilities},
      {"{tag: a}", ""},
      {"{tag: \"" + std::string(48, 't') + "\"}", ""},
      {"{tag: \"cef/relay_1.2:x[y]\"}", ""},
      {"{tag: \"\"}", "syslog tag \"\" " + kTag},
      {"{tag: \"" + std::string(49, 't') + "\"}",
       "syslog tag \"" + std::string(49, 't') + "\" " + kTag},
      {"{tag: \"two words\"}", "syslog tag \"two words\" " + kTag},
      {"{tag: \"tab\\there\"}", "syslog tag \"tab\there\" " + kTag},
      {"{tag: caf\xc3\xa9}", "syslog tag \"caf\xc3\xa9\" " + kTag},
      {"{format: rfc5424}", ""},
      {"{format: rfc3164}", ""},
      {"{format: RFC5424}", "syslog format \"RFC5424\" is not one of rfc3164 or rfc5424"},
      {"{format: legacy}", "syslog format \"legacy\" is not one of rfc3164 or rfc5424"},
      {"{framing: line-feed}", ""},
      {"{framing: octet-counted}",
       "syslog framing \"octet-counted\" is not one of line-feed or octet-counting"},
      {"{framing: \"\"}", "syslog framing \"\" is not one of line-feed or octet-counting"},
      {"{framing: octet-counting}", ""},
      {"{framing: octet-counting, protocol: tcp4}", ""},
      {"{framing: octet-counting, protocol: tcp6}", ""},
      {"{framing: octet-counting, protocol: tls}", ""},
      {"{framing: octet-counting, protocol: unix, ip: /dev/log}", ""},
      {"{framing: octet-counting, protocol: udp}", kStreams + "udp"},
      {"{framing: octet-counting, protocol: udp6}", kStreams + "udp6"},
      {"{framing: octet-counting, protocol: unixgram, ip: /dev/log}", kStreams + "unixgram"},
      {"{framing: octet-counting, protocol: relp}", kStreams + "relp"},
      {"{framing: line-feed, protocol: relp}", ""},
      {"{format: rfc5424, protocol: udp}", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.syslog);
    const Status s = CheckSettings(Runnable("syslog: " + c.syslog + "\n"), env());
    EXPECT_EQ(s.ok() ? "" : s.message(), c.error);
  }
}

// The streams that count octets hold a record whole, as relp does; the
// others keep today's bound and stream longer records in pieces.
TEST(SyslogStyle, CountedMessagesHoldTheirRecordWhole) {
  struct Case {
    const char* protocol;
    const char* framing;
    size_t held;
    bool pieces;
  };
  const Case kCases[] = {
      {"tcp", "line-feed", kMaxRecordBytes, true},
      {"tls", "line-feed", kMaxRecordBytes, true},
      {"udp", "line-feed", kMaxRecordBytes, false},
      {"relp", "line-feed", kRelpMaxRecordBytes, false},
      {"tcp", "octet-counting", kRelpMaxRecordBytes, false},
      {"unix", "octet-counting", kRelpMaxRecordBytes, false},
      {"tls", "octet-counting", kRelpMaxRecordBytes, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.protocol) + " " + c.framing);
    SyslogConfig syslog{"127.0.0.1", 514, c.protocol};
    syslog.Framing = c.framing;
    EXPECT_EQ(HeldRecordBytes(syslog), c.held);
    Result<SyslogStyle> style = SyslogStyleOf(syslog);
    ASSERT_TRUE(style.ok()) << style.status().message();
    EXPECT_EQ(SyslogWriter::TakesRecordPieces(c.protocol, style->framing), c.pieces);
  }
}

// A SIGHUP carries the new style to the passes after it, and refuses one
// that cannot be used, keeping the one in use.
TEST(SyslogStyle, AReloadCarriesTheStyle) {
  struct Case {
    const char* name;
    std::string rewritten_syslog;
    std::vector<std::string> tags;  // of the three passes
    std::vector<std::string> framings;
  };
  const Case kCases[] = {
      {"usable",
       "{tag: after, framing: octet-counting}",
       {"before", "after", "after"},
       {"line-feed", "octet-counting", "octet-counting"}},
      {"unusable",
       "{tag: after, framing: octet-counting, protocol: udp}",
       {"before", "before", "before"},
       {"line-feed", "line-feed", "line-feed"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    testing::TempRoot root;
    testing::EmptyListingStore store;
    Env env = Env::Default();
    env.new_transport = [&store] { return std::make_unique<testing::BorrowedTransport>(&store); };
    env.environment = FixedEnvironment({});
    env.root = root.path() + "/";
    ReloadSource reload;
    env.reload = &reload;
    root.WriteConfig(std::string(kRunnable) + "syslog: {tag: before}\n");
    std::vector<std::string> tags;
    std::vector<std::string> framings;
    ConnectorHooks hooks;
    hooks.timer_period = [](std::chrono::nanoseconds) { return std::chrono::milliseconds(20); };
    hooks.max_passes = 3;
    hooks.run_pass = [&](const Config& config, const Env&, const PassTuning&) {
      tags.push_back(config.SyslogConfig.Tag);
      framings.push_back(config.SyslogConfig.Framing);
      if (tags.size() == 1) {
        root.WriteConfig(std::string(kRunnable) + "syslog: " + c.rewritten_syslog + "\n");
        reload.Request();
      }
    };
    auto sink = std::make_shared<testing::CaptureSink>();
    testing::ScopedLogCapture capture(sink);
    EXPECT_EQ(RunConnector(env, {}, hooks), 0);
    EXPECT_EQ(tags, c.tags);
    EXPECT_EQ(framings, c.framings);
  }
}

}  // namespace
}  // namespace kestrel

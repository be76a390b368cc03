// The senders of one file: a stream's large writes, its records of any
// length, a file sent again from its start on a new connection, and
// datagrams, refused or cut to the largest one.
#include "output/senders.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/http.h"
#include "config.h"
#include "output/cef.h"
#include "output/dialer.h"
#include "record_stream.h"
#include "support/syslog_fixture.h"
#include "support/syslog_receiver.h"
#include "syslog.h"

namespace kestrel {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::ManyRecords;
using testing::Pid;
using testing::SyslogReceiver;
using testing::SyslogTest;
using Kind = SyslogReceiver::Kind;

// --- Delivery ---------------------------------------------------------------

TEST_F(SyslogTest, AFileTravelsOnOneConnection) {
  // Enough records to run out of local ports at one connection each.
  const size_t kRecords = 70000;
  const std::string content = ManyRecords(kRecords, 120);
  auto receiver = SyslogReceiver::Start(Kind::kTcp);
  ASSERT_TRUE(sendSyslogMessage(ConfigFor(*receiver), "file.log", content, options_).ok());
  ASSERT_TRUE(receiver->WaitForMessages(kRecords));
  EXPECT_EQ(receiver->connections_accepted(), 2u);  // the probe and the file
  const auto messages = receiver->Messages();
  ASSERT_EQ(messages.size(), kRecords);
  const std::string header =
      "<6>2024-03-05T14:07:09+01:00 relay01 kestrel-emitter[" + Pid() + "]: ";
  CefRecords records(content);
  std::string_view r;
  for (size_t i = 0; records.Next(&r); ++i) {
    ASSERT_EQ(messages[i], header + std::string(r)) << i;
  }
}

TEST_F(SyslogTest, LargeRecordsKeepTheirPlaceInTheStream) {
  const std::string big(200000, 'B');
  const std::string content = "CEF:1|a\nx CEF:1|" + big + "\nCEF:1|b\nCEF:1|" + big + "\n";
  auto receiver = SyslogReceiver::Start(Kind::kTcp);
  ASSERT_TRUE(sendSyslogMessage(ConfigFor(*receiver), "file.log", content, options_).ok());
  ASSERT_TRUE(receiver->WaitForClosed(2));
  const std::string header =
      "<6>2024-03-05T14:07:09+01:00 relay01 kestrel-emitter[" + Pid() + "]: ";
  EXPECT_TRUE(receiver->ConnectionBytes()[1] == header + "CEF:1|a\n" + header + "CEF:1|" + big +
                                                    "\n" + header + "CEF:1|b\n" + header +
                                                    "CEF:1|" + big + "\n");
}

// --- Records longer than a source holds ----------------------------------

// Bytes that show where they came from: a shifted or repeated stretch of
// a long record does not compare equal.
std::string Varied(size_t size, char salt) {
  std::string text(size, ' ');
  for (size_t i = 0; i < size; ++i)
    text[i] = static_cast<char>('!' + (i * 7 + salt + i / 4093) % 90);
  return text;
}

class UnusedTransport : public HttpTransport {
 public:
  Result<HttpResponse> Send(const HttpRequest&) override { return Status::Error("unused"); }
};

// One object downloaded as a pass downloads it: its body `text` arrives in
// chunks of `chunk` bytes, and the fetch then ends with `end` (a failure
// cuts the body short after what arrived whole). Records are held whole up
// to `max_record_bytes`.
class ScriptedDownload {
 public:
  ScriptedDownload(std::string text, size_t chunk, size_t max_record_bytes = kMaxRecordBytes,
                   Status end = Status::OK())
      : text_(std::move(text)), chunk_(chunk), end_(std::move(end)) {
    StreamOptions options;
    options.fetch = [this](const ObjectVersion&, const std::string&, HttpTransport&, BodySink& sink,
                           const std::function<bool()>&) -> Status {
      ++fetches_;
      HttpResponse head;
      head.status = 200;
      if (Status s = sink.Begin(head); !s.ok()) return s;
      for (size_t at = 0; at < text_.size(); at += chunk_) {
        if (Status s = sink.Write(std::string_view(text_).substr(at, chunk_)); !s.ok()) return s;
      }
      return end_;
    };
    options.new_transport = [] { return std::make_unique<UnusedTransport>(); };
    options.read_ahead = 0;
    options.max_record_bytes = max_record_bytes;
    downloads_ = std::make_unique<ReadAhead>(objects_, std::move(options));
    records_ = downloads_->Open(objects_[0]);
  }

  StreamedRecords* records() { return records_.get(); }
  int fetches() const { return fetches_; }

 private:
  const std::string text_;
  const size_t chunk_;
  const Status end_;
  std::atomic<int> fetches_{0};
  const std::vector<ObjectVersion> objects_{ObjectVersion{"file.log", Time(), ""}};
  std::unique_ptr<ReadAhead> downloads_;
  std::unique_ptr<StreamedRecords> records_;
};

// Every stream carries records of any length whole, between the short ones
// and with one header each, from a download that holds at most 1 MiB of one.
TEST_F(SyslogTest, RecordsLongerThanTheSourceHoldsArriveWholeOverStreams) {
  const std::string longest = "CEF:1|" + Varied(3 << 20, 'a');
  const std::string just_over = "CEF:1|" + Varied((1 << 20) - 5, 'b');  // one byte over the bound
  const std::string unended = "CEF:1|" + Varied((2 << 20) + 17, 'c');   // no final line feed
  const std::string content =
      "CEF:1|a\nx " + longest + "\nCEF:1|b\n" + just_over + "\r\n" + "CEF:1|c\n" + unended;
  const std::vector<std::string> records = {"CEF:1|a",        longest,   "CEF:1|b",
                                            just_over + "\r", "CEF:1|c", unended};
  const std::string pid = Pid();
  for (Kind kind : {Kind::kTcp, Kind::kUnix}) {
    std::unique_ptr<SyslogReceiver> receiver;
    std::string header = "<6>2024-03-05T14:07:09+01:00 relay01 kestrel-emitter[" + pid + "]: ";
    if (kind == Kind::kUnix) {
      receiver = SyslogReceiver::StartUnix(kind, dir_ + "/long:514");
      header = "<6>Mar  5 14:07:09 kestrel-emitter[" + pid + "]: ";
    } else {
      receiver = SyslogReceiver::Start(kind);
    }
    SCOPED_TRACE(receiver->protocol());
    log_->Clear();
    ScriptedDownload download(content, 70000);
    ASSERT_TRUE(download.records()->WaitForAnswer().ok());
    Status s = sendSyslogMessage(ConfigFor(*receiver), "file.log", download.records(), options_);
    ASSERT_TRUE(s.ok()) << s.message();
    ASSERT_TRUE(receiver->WaitForClosed(2));
    std::string want;
    size_t record_bytes = 0;
    for (const std::string& r : records) {
      want += header + r + "\n";
      record_bytes += r.size();
    }
    const std::vector<std::string> conns = receiver->ConnectionBytes();
    ASSERT_EQ(conns.size(), 2u);
    EXPECT_TRUE(conns[1] == want) << "the file's connection carried " << conns[1].size()
                                  << " bytes of " << want.size();
    EXPECT_EQ(download.records()->records_cut(), 0u);
    EXPECT_EQ(download.fetches(), 1);
    EXPECT_TRUE(WarningLines().empty());
    EXPECT_THAT(LinesOf("level=info"),
                ElementsAre(HasSubstr(
                    fmt::format("Forwarded file file.log: 6 records, {} bytes", record_bytes))));
  }
}

// A count goes before its message, so a counted stream cannot pass a record
// on as it arrives: records come whole, the long ones in writes of their
// own, and one longer than the source holds is cut to that bound, its count
// saying so, instead of going out in pieces.
TEST_F(SyslogTest, CountedStreamsCarryRecordsWholeOrCutToTheBound) {
  const size_t kBound = 1 << 20;
  const std::string big = "CEF:1|" + Varied(200000, 'e');  // past a batch's share, within the bound
  const std::string over = "CEF:1|" + Varied(3 << 20, 'f');
  const std::string content = "CEF:1|a\n" + big + "\nx " + over + "\nCEF:1|b\r\nCEF:1|c";
  auto receiver = SyslogReceiver::Start(Kind::kTcp);
  SyslogConfig syslog = ConfigFor(*receiver);
  syslog.Format = "rfc5424";
  syslog.Framing = "octet-counting";
  ScriptedDownload download(content, 70000, kBound);
  ASSERT_TRUE(download.records()->WaitForAnswer().ok());
  Status s = sendSyslogMessage(syslog, "file.log", download.records(), options_);
  ASSERT_TRUE(s.ok()) << s.message();
  ASSERT_TRUE(receiver->WaitForClosed(2));
  const std::string header = "<6>1 2024-03-05T13:07:09Z relay01 kestrel-emitter " + Pid() + " - - ";
  std::string want;
  for (const std::string& record : {std::string("CEF:1|a"), big, over.substr(0, kBound),
                                    std::string("CEF:1|b\r"), std::string("CEF:1|c")}) {
    want += std::to_string(header.size() + record.size()) + " " + header + record;
  }
  const std::vector<std::string> conns = receiver->ConnectionBytes();
  ASSERT_EQ(conns.size(), 2u);
  EXPECT_TRUE(conns[1] == want) << "the file's connection carried " << conns[1].size()
                                << " bytes of " << want.size();
  EXPECT_EQ(download.records()->records_cut(), 1u);
}

// A connection the receiver drops in the middle of a long record is
// replaced, and the file goes again from its start, the record whole.
TEST_F(SyslogTest, ConnectionLostInsideALongRecordGetsTheFileAgainWhole) {
  const std::string longest = "CEF:1|" + Varied(5 << 20, 'd');
  const std::string content = "CEF:1|a\n" + longest + "\nCEF:1|b\n";
  SyslogReceiver::Options opts;
  opts.close_after_bytes = 2 << 20;
  opts.close_first_connections = 2;  // the probe and the first file connection
  auto receiver = SyslogReceiver::Start(Kind::kTcp, opts);
  ScriptedDownload download(content, 70000);
  ASSERT_TRUE(download.records()->WaitForAnswer().ok());
  Status s = sendSyslogMessage(ConfigFor(*receiver), "file.log", download.records(), options_);
  ASSERT_TRUE(s.ok()) << s.message();
  ASSERT_TRUE(receiver->WaitForClosed(3));
  const std::string header =
      "<6>2024-03-05T14:07:09+01:00 relay01 kestrel-emitter[" + Pid() + "]: ";
  const std::vector<std::string> conns = receiver->ConnectionBytes();
  ASSERT_EQ(conns.size(), 3u);
  EXPECT_LE(conns[1].size(), size_t{2} << 20);
  EXPECT_TRUE(conns[2] == header + "CEF:1|a\n" + header + longest + "\n" + header + "CEF:1|b\n")
      << "the new connection carried " << conns[2].size() << " bytes";
  EXPECT_EQ(download.fetches(), 2);  // fetched again for the new connection
}

// A listener that reads each connection to its end, one after another, and
// keeps its bytes and how it ended: 0 for the end of the stream, else the
// error of the read (ECONNRESET for a reset).
class EndWatchingListener {
 public:
  struct Ended {
    std::string bytes;
    int error = 0;
  };

  explicit EndWatchingListener(size_t connections) {
    fd_ = testing::ListenOnLoopback(&port_);
    thread_ = std::thread([this, connections] {
      std::vector<char> buffer(1 << 16);
      for (size_t i = 0; i < connections; ++i) {
        const int conn = ::accept(fd_, nullptr, nullptr);
        if (conn < 0) return;
        Ended ended;
        for (;;) {
          const ssize_t n = ::recv(conn, buffer.data(), buffer.size(), 0);
          if (n > 0) {
            ended.bytes.append(buffer.data(), static_cast<size_t>(n));
            continue;
          }
          if (n < 0 && errno == EINTR) continue;
          ended.error = n < 0 ? errno : 0;
          break;
        }
        ::close(conn);
        std::lock_guard<std::mutex> lock(mu_);
        ended_.push_back(std::move(ended));
      }
    });
  }
  ~EndWatchingListener() {
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  SyslogConfig Config() const {
    SyslogConfig syslog;
    syslog.IP = "127.0.0.1";
    syslog.Port = port_;
    syslog.Protocol = "tcp";
    return syslog;
  }
  // The connections, once all of them ended.
  std::vector<Ended> Wait() {
    if (thread_.joinable()) thread_.join();
    std::lock_guard<std::mutex> lock(mu_);
    return ended_;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<Ended> ended_;
};

// A download that fails in the middle of a long record fails the file with
// the download's error, and the record begun is never ended: the receiver
// gets no line feed after it, and a reset instead of the end of the stream,
// so it cannot take a cut record for a whole one.
TEST_F(SyslogTest, DownloadFailingInsideALongRecordResetsTheConnection) {
  const std::string longest = "CEF:1|" + Varied(6 << 20, 'e');
  // What arrives of the body before the failure: a short record and the
  // first 3 MiB of the long one.
  const std::string arrived = "CEF:1|a\n" + longest.substr(0, 3 << 20);
  EndWatchingListener listener(2);
  ScriptedDownload download(arrived, 70000, kMaxRecordBytes,
                            Status::Unavailable("the store cut the body short"));
  ASSERT_TRUE(download.records()->WaitForAnswer().ok());
  Status s = sendSyslogMessage(listener.Config(), "file.log", download.records(), options_);
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.message(), HasSubstr("the store cut the body short"));
  const std::vector<EndWatchingListener::Ended> conns = listener.Wait();
  ASSERT_EQ(conns.size(), 2u);
  EXPECT_EQ(conns[0].error, 0);  // the probe ends as usual
  EXPECT_EQ(conns[1].error, ECONNRESET);
  // Whatever arrived before the reset: whole lines of whole records only,
  // then at most a beginning of the long one, without a line feed.
  const std::string header =
      "<6>2024-03-05T14:07:09+01:00 relay01 kestrel-emitter[" + Pid() + "]: ";
  const std::string& got = conns[1].bytes;
  const std::string first_line = header + "CEF:1|a\n";
  const std::string begun = first_line + header + longest;
  EXPECT_TRUE(begun.starts_with(got)) << "the receiver got " << got.size() << " other bytes";
  EXPECT_GT(got.size(), first_line.size() + header.size());  // the long record had begun
  // The download's failure is its caller's to report.
  EXPECT_TRUE(ErrorLines().empty());
}

// --- A file again from its start -----------------------------------------

TEST_F(SyslogTest, ReceiverClosingMidFileGetsTheFileAgainOnANewConnection) {
  const size_t kRecords = 100000;
  const std::string content = ManyRecords(kRecords, 200);
  SyslogReceiver::Options opts;
  opts.close_after_bytes = 1 << 20;
  opts.close_first_connections = 2;  // the probe and the first file connection
  auto receiver = SyslogReceiver::Start(Kind::kTcp, opts);
  ASSERT_TRUE(sendSyslogMessage(ConfigFor(*receiver), "file.log", content, options_).ok());
  ASSERT_TRUE(receiver->WaitForClosed(3));  // the sender's close: all read
  const auto conns = receiver->ConnectionBytes();
  ASSERT_EQ(conns.size(), 3u);
  EXPECT_LE(conns[1].size(), size_t{1} << 20);
  // Everything the cut connection may have lost is on the new one, in order.
  const std::string header =
      "<6>2024-03-05T14:07:09+01:00 relay01 kestrel-emitter[" + Pid() + "]: ";
  std::string want;
  CefRecords records(content);
  std::string_view r;
  while (records.Next(&r)) want += header + std::string(r) + "\n";
  EXPECT_TRUE(conns[2] == want) << "new connection carried " << conns[2].size() << " of "
                                << want.size() << " bytes";
  EXPECT_TRUE(ErrorLines().empty());
}

// Records handed out of one reused buffer, as a scanner over a download
// hands them: a view is good only until the next call, and a stale one reads
// as '#'. Restart starts again from the first record, or fails on request.
class BufferedRecords : public RecordSource {
 public:
  explicit BufferedRecords(std::vector<std::string> records) : records_(std::move(records)) {
    size_t longest = 0;
    for (const std::string& r : records_) longest = std::max(longest, r.size());
    buffer_.reserve(longest);  // never moves: stale views stay readable
  }

  bool Next(std::string_view* record) override {
    std::fill(buffer_.begin(), buffer_.end(), '#');
    if (next_ == fail_at_) {
      status_ = Status::Unavailable("download cut short");
      return false;
    }
    if (next_ == records_.size()) return false;
    buffer_.assign(records_[next_++]);
    *record = buffer_;
    return true;
  }
  Status Restart() override {
    ++restarts_;
    next_ = 0;
    if (fail_restart_) status_ = Status::Permanent("object changed since the first fetch");
    return status_;
  }
  Status status() const override { return status_; }

  size_t fail_at_ = static_cast<size_t>(-1);  // Next fails on reaching this record
  bool fail_restart_ = false;
  int restarts_ = 0;

 private:
  std::vector<std::string> records_;
  std::string buffer_;
  size_t next_ = 0;
  Status status_;
};

std::vector<std::string> ManyRecordList(size_t n, size_t width) {
  std::vector<std::string> records;
  for (size_t i = 0; i < n; ++i) {
    std::string r = "CEF:1|Vendor|Product|1.0|" + std::to_string(i) + "|";
    // Now and then one large enough to go alone as its parts.
    r.resize(i % 1000 == 500 ? 100000 : width, static_cast<char>('a' + i % 26));
    records.push_back(std::move(r));
  }
  return records;
}

TEST_F(SyslogTest, RecordsFromAReusedBufferAreSentAgainFromTheStartOnANewConnection) {
  const std::vector<std::string> list = ManyRecordList(100000, 200);
  SyslogReceiver::Options opts;
  opts.close_after_bytes = 1 << 20;
  opts.close_first_connections = 2;  // the probe and the first file connection
  auto receiver = SyslogReceiver::Start(Kind::kTcp, opts);
  BufferedRecords records(list);
  ASSERT_TRUE(sendSyslogMessage(ConfigFor(*receiver), "file.log", &records, options_).ok());
  ASSERT_TRUE(receiver->WaitForClosed(3));
  EXPECT_EQ(records.restarts_, 1);
  const std::string header =
      "<6>2024-03-05T14:07:09+01:00 relay01 kestrel-emitter[" + Pid() + "]: ";
  std::string want;
  for (const std::string& r : list) want += header + r + "\n";
  const auto conns = receiver->ConnectionBytes();
  ASSERT_EQ(conns.size(), 3u);
  EXPECT_TRUE(conns[2] == want) << "new connection carried " << conns[2].size() << " of "
                                << want.size() << " bytes";
}

// A source that cannot be read, or not read again, ends the file with its
// own error; reporting it is the caller's, so no syslog error line is added.
TEST_F(SyslogTest, SourceFailuresEndTheFileWithTheSourcesError) {
  struct Case {
    const char* name;
    size_t fail_at;
    bool fail_restart;
    bool receiver_closes;
    Status::Code code;
  };
  // Only the restart case has a receiver that cuts connections: with one
  // there too, whether a read past the first batch fails before the sender
  // meets the cut would depend on how much the kernel buffered.
  const Case kCases[] = {
      {"first read", 0, false, false, Status::Code::kUnavailable},
      {"read mid-file, after a batch went out", 5000, false, false, Status::Code::kUnavailable},
      {"restart", static_cast<size_t>(-1), true, true, Status::Code::kPermanent},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    log_->Clear();
    SyslogReceiver::Options opts;
    // Every file connection fails: a restart is needed.
    if (c.receiver_closes) opts.close_after_bytes = 1 << 20;
    auto receiver = SyslogReceiver::Start(Kind::kTcp, opts);
    BufferedRecords records(ManyRecordList(100000, 200));
    records.fail_at_ = c.fail_at;
    records.fail_restart_ = c.fail_restart;
    Status s = sendSyslogMessage(ConfigFor(*receiver), "file.log", &records, options_);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.code(), c.code) << s.message();
    EXPECT_THAT(ErrorLines(), ::testing::IsEmpty());
  }
}

// --- Datagrams -----------------------------------------------------------

TEST_F(SyslogTest, UdpReceiverThatIsNotListeningFailsTheFile) {
  auto receiver = SyslogReceiver::Start(Kind::kUdp);
  const SyslogConfig config = ConfigFor(*receiver);
  receiver->StopAccepting();
  for (std::string content : {"CEF:1|only", "CEF:1|a\nCEF:1|b\nCEF:1|c\n"}) {
    Status s = sendSyslogMessage(config, "file.log", content, options_);
    ASSERT_FALSE(s.ok()) << content;
    EXPECT_THAT(s.message(), HasSubstr("Connection refused"));
  }
}

// A record that no datagram can hold goes cut to the largest datagram the
// socket takes; the records around it arrive whole, the file counts as sent,
// and one warning line names the file (kept on one line whatever the name
// holds) and how many records were cut.
TEST_F(SyslogTest, RecordsTooLongForADatagramAreCutAndTheFileGoesOn) {
  struct Case {
    const char* name;
    Kind kind;
    bool ipv6;
    size_t limit;  // the datagram size a cut record arrives in; 0: the socket's own
  };
  const Case kCases[] = {
      {"udp4", Kind::kUdp, false, 65507},
      {"udp6", Kind::kUdp, true, 65527},
      {"unixgram", Kind::kUnixgram, false, 0},
  };
  const std::string pid = Pid();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<SyslogReceiver> receiver;
    std::string header = "<6>2024-03-05T14:07:09+01:00 relay01 kestrel-emitter[" + pid + "]: ";
    size_t limit = c.limit;
    if (c.kind == Kind::kUnixgram) {
      receiver = SyslogReceiver::StartUnix(c.kind, dir_ + "/cut:514");
      header = "<6>Mar  5 14:07:09 kestrel-emitter[" + pid + "]: ";
      SocketDialer dialer{DialerOptions{}};
      auto conn = dialer.Dial("unixgram", receiver->address());
      ASSERT_TRUE(conn.ok()) << conn.status().message();
      limit = (*conn)->MaxDatagramSize();
      ASSERT_GT(limit, header.size() + 1);
      if (limit > 900000) continue;  // more than the receiver reads at once
    } else {
      SyslogReceiver::Options options;
      options.ipv6 = c.ipv6;
      receiver = SyslogReceiver::Start(c.kind, options);
      if (receiver == nullptr) continue;  // no IPv6 loopback on this host
    }
    // 70,000 bytes is past the UDP limit of either family.
    const size_t record_size = std::max<size_t>(70000, limit + 1000);
    const std::string first_huge = "CEF:1|" + std::string(record_size - 6, 'a');
    const std::string second_huge = "CEF:1|" + std::string(record_size - 6, 'b') + "\r";
    const std::string content =
        "CEF:1|before\nx " + first_huge + "\nCEF:1|middle\n" + second_huge + "\nCEF:1|after";
    log_->Clear();
    Status s =
        sendSyslogMessage(ConfigFor(*receiver), "logs/odd\nname \"q\".log", content, options_);
    ASSERT_TRUE(s.ok()) << s.message();
    ASSERT_TRUE(receiver->WaitForMessages(5));
    const size_t room = limit - header.size() - 1;
    const std::vector<std::string> want = {
        header + "CEF:1|before\n", header + first_huge.substr(0, room) + "\n",
        header + "CEF:1|middle\n", header + second_huge.substr(0, room) + "\n",
        header + "CEF:1|after\n"};
    const std::vector<std::string> got = receiver->Datagrams();
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_TRUE(got[i] == want[i]) << "datagram " << i << " has " << got[i].size() << " bytes";
    }
    EXPECT_EQ(got[1].size(), limit);
    std::vector<std::string> warnings;
    for (const std::string& line : log_->lines()) {
      if (line.find("level=warning") != std::string::npos) warnings.push_back(line);
    }
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_THAT(warnings[0], HasSubstr("Cut 2 records of file logs/odd\\nname \\\"q\\\".log to "
                                       "the largest datagram of " +
                                       std::to_string(limit) + " bytes"));
    EXPECT_EQ(std::count(warnings[0].begin(), warnings[0].end(), '\n'), 1);
    EXPECT_EQ(warnings[0].back(), '\n');
    EXPECT_TRUE(ErrorLines().empty());
  }
}

}  // namespace
}  // namespace kestrel

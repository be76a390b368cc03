#include "syslog.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <array>
#include <mutex>
#include <span>
#include <vector>

#include "base/filesystem.h"
#include "output/relp.h"
#include "output/tls.h"

namespace kestrel {
namespace {

constexpr std::string_view kCefMarker = "CEF:1|";
constexpr int kPriority = 6;  // facility kernel, severity informational
constexpr int kSeverity = 6;
constexpr char kTag[] = "kestrel-emitter";

// Stream batches: about this many bytes of whole messages per write; a
// record of kLargeRecord bytes or more goes alone (see MessageBatcher).
constexpr size_t kMaxBatchBytes = 1 << 20;
constexpr size_t kLargeRecord = 64 * 1024;
// New stream connections one file may use after the first fails; each one
// sends the file again from the start.
constexpr int kMaxStreamReconnects = 3;

constexpr std::string_view kLineFeed = "\n";

constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool IsStreamNetwork(std::string_view network) {
  return network == "tcp" || network == "tcp4" || network == "tcp6" || network == "unix" ||
         network == "tls" || network == "relp";
}

bool IsShortFormNetwork(std::string_view network) {
  return network == "unix" || network == "unixgram";
}

// Appends the parts of one message; the header is shared by a batch.
void AppendMessage(std::vector<std::string_view>* parts, std::string_view header,
                   std::string_view text) {
  parts->push_back(header);
  parts->push_back(text);
  if (text.empty() || text.back() != '\n') parts->push_back(kLineFeed);
}

}  // namespace

std::string ChooseHostName(std::optional<std::string_view> node_name, const std::string& proc_path,
                           FileSystem& fs) {
  if (node_name.has_value() && !node_name->empty() && node_name->size() <= 63) {
    return std::string(*node_name);
  }
  Result<std::unique_ptr<SequentialFile>> file = fs.OpenForReading(proc_path);
  if (!file.ok()) return "";
  char buffer[512];
  Result<size_t> n = (*file)->Read(buffer, sizeof(buffer));
  if (!n.ok() || *n == 0) return "";
  std::string name(buffer, *n);
  if (name.back() == '\n') name.pop_back();
  return name;
}

std::string LocalHostName() {
  struct utsname uts;
  if (::uname(&uts) != 0) return ChooseHostName(std::nullopt, "/proc/sys/kernel/hostname");
  return ChooseHostName(std::string_view(uts.nodename, strnlen(uts.nodename, sizeof(uts.nodename))),
                        "/proc/sys/kernel/hostname");
}

std::optional<std::string_view> ExtractCefRecord(std::string_view line) {
  // memchr for the first byte, then a compare: far cheaper per line than a
  // general substring search, which costs more to set up than the short
  // prefix in front of a record takes to scan.
  const char* p = line.data();
  const char* const end = line.data() + line.size();
  while (end - p >= static_cast<ptrdiff_t>(kCefMarker.size())) {
    p = static_cast<const char*>(
        ::memchr(p, kCefMarker[0], static_cast<size_t>(end - p) - kCefMarker.size() + 1));
    if (p == nullptr) return std::nullopt;
    if (memcmp(p, kCefMarker.data(), kCefMarker.size()) == 0) {
      return line.substr(static_cast<size_t>(p - line.data()));
    }
    ++p;
  }
  return std::nullopt;
}

bool CefRecords::Next(std::string_view* record) {
  while (position_ <= content_.size()) {
    const size_t end = content_.find('\n', position_);
    const size_t line_end = end == std::string_view::npos ? content_.size() : end;
    const std::string_view line = content_.substr(position_, line_end - position_);
    position_ = line_end + 1;  // past the last line when there is no line feed
    if (std::optional<std::string_view> found = ExtractCefRecord(line)) {
      *record = *found;
      return true;
    }
  }
  return false;
}

std::string FormatStderrLine(const Time& now, std::string_view message) {
  const CivilTime c = now.Civil();
  std::string line = fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", c.year, c.month,
                                 c.day, c.hour, c.minute, c.second);
  line += message;
  if (line.back() != '\n') line += '\n';
  return line;
}

SyslogWriter::SyslogWriter(std::string network, std::string address, int priority, std::string tag,
                           std::string host_name, const SyslogEnv& env)
    : network_(std::move(network)),
      address_(std::move(address)),
      priority_(priority),
      tag_(std::move(tag)),
      dialer_(env.dialer != nullptr ? env.dialer : &SystemDialer()),
      clock_(env.clock != nullptr ? env.clock : &SystemClock()),
      short_form_(IsShortFormNetwork(network_)),
      host_name_(std::move(host_name)) {}

SyslogWriter::~SyslogWriter() {
  if (conn_ != nullptr) (void)conn_->Close();
}

Result<std::unique_ptr<SyslogWriter>> SyslogWriter::Open(std::string_view network,
                                                         std::string_view address, int priority,
                                                         std::string_view tag,
                                                         const SyslogEnv& env) {
  if (priority < 0 || priority > 191) {
    return Status::Error(fmt::format("invalid syslog priority {}", priority));
  }
  std::string tag_text(tag);
  if (tag_text.empty()) tag_text = program_invocation_name;
  std::string host = env.host_name ? env.host_name() : LocalHostName();
  std::unique_ptr<SyslogWriter> writer(new SyslogWriter(std::string(network), std::string(address),
                                                        priority, std::move(tag_text),
                                                        std::move(host), env));
  std::lock_guard<std::mutex> lock(writer->mu_);
  if (Status s = writer->Connect(); !s.ok()) return s;
  return writer;
}

Status SyslogWriter::Connect() {
  if (conn_ != nullptr) {
    (void)conn_->Close();
    conn_.reset();
  }
  Result<std::unique_ptr<Connection>> conn = dialer_->Dial(network_, address_);
  if (!conn.ok()) return conn.status();
  conn_ = std::move(conn).value();
  // The host name is settled once: a writer that could not learn it names
  // itself by the address of its first connection.
  if (host_name_.empty()) host_name_ = conn_->LocalAddress();
  return Status::OK();
}

std::string SyslogWriter::Header(int severity) const {
  const int pri = (priority_ & ~7) | (severity & 7);
  const Time now = clock_->Now().TruncateToSecond();
  const int pid = static_cast<int>(::getpid());
  if (short_form_) {
    const CivilTime c = now.Civil();
    return fmt::format("<{}>{} {:2d} {:02d}:{:02d}:{:02d} {}[{}]: ", pri, kMonths[c.month - 1],
                       c.day, c.hour, c.minute, c.second, tag_, pid);
  }
  return fmt::format("<{}>{} {} {}[{}]: ", pri, FormatRFC3339(now), host_name_, tag_, pid);
}

Result<size_t> SyslogWriter::Send(int severity, std::string_view text) {
  std::lock_guard<std::mutex> lock(mu_);
  // A lone line on a session that expects framed commands would break it.
  if (network_ == "relp") return Status::Error("relp carries whole files only");
  std::vector<std::string_view> parts;
  // A stream whose receiver has gone away would swallow the next write
  // without an error; treat it as no connection at all.
  if (conn_ != nullptr && conn_->IsStream() && conn_->PeerClosed()) {
    (void)conn_->Close();
    conn_.reset();
  }
  if (conn_ != nullptr) {
    const std::string header = Header(severity);
    AppendMessage(&parts, header, text);
    if (conn_->Write(parts).ok()) return text.size();
  }
  if (Status s = Connect(); !s.ok()) {
    conn_.reset();
    return s;
  }
  parts.clear();
  const std::string header = Header(severity);
  AppendMessage(&parts, header, text);
  if (Status s = conn_->Write(parts); !s.ok()) return s;
  return text.size();
}

namespace {

// One write's worth of whole messages, and how far into the file it reaches.
struct MessageBatch {
  std::vector<std::string_view> parts;
  // Records of the file up to and including this write.
  size_t records_through = 0;
};

// Groups a file's records into writes. On a stream, small messages are
// copied into one buffer of about kMaxBatchBytes, so the socket sees few
// large writes; a record of kLargeRecord bytes or more is not copied but
// goes alone as its parts, so the buffer never grows with the record. On
// datagrams every message is a write of its own: header, record, line feed.
class MessageBatcher {
 public:
  MessageBatcher(RecordSource* source, bool stream) : source_(source), stream_(stream) {
    if (stream_) buffer_.reserve(kMaxBatchBytes + kLargeRecord + 1024);
  }

  // Builds the next write, each message behind `header`; false when the
  // source has no record left. The batch stays valid until the next call.
  bool Fill(std::string header) {
    header_ = std::move(header);
    batch_.parts.clear();
    buffer_.clear();
    std::string_view record;
    while (TakeRecord(&record)) {
      if (!stream_ || record.size() >= kLargeRecord) {
        if (!buffer_.empty()) {
          // Goes alone in the next write; the source is not read meanwhile,
          // so the view stays good.
          pending_ = record;
          break;
        }
        ++records_through_;
        AppendMessage(&batch_.parts, header_, record);
        break;
      }
      ++records_through_;
      buffer_ += header_;
      buffer_ += record;
      if (record.empty() || record.back() != '\n') buffer_ += '\n';
      if (buffer_.size() >= kMaxBatchBytes) break;
    }
    if (!buffer_.empty()) batch_.parts.push_back(buffer_);
    batch_.records_through = records_through_;
    return !batch_.parts.empty();
  }

  const MessageBatch& batch() const { return batch_; }
  size_t records_through() const { return records_through_; }

  // Forgets what was read, after the source went back to its start.
  void Reset() {
    pending_.reset();
    records_through_ = 0;
  }

 private:
  bool TakeRecord(std::string_view* record) {
    if (pending_.has_value()) {
      *record = *pending_;
      pending_.reset();
      return true;
    }
    return source_->Next(record);
  }

  RecordSource* const source_;
  const bool stream_;
  std::string header_;
  std::string buffer_;
  MessageBatch batch_;
  std::optional<std::string_view> pending_;  // read, not yet in a write
  size_t records_through_ = 0;
};

// Hands the first record back once more after it was read to learn whether
// the file has any, so a download need not be fetched again for it.
class PeekedRecords : public RecordSource {
 public:
  PeekedRecords(RecordSource* source, std::string_view first) : source_(source), first_(first) {}
  bool Next(std::string_view* record) override {
    if (first_.has_value()) {
      *record = *first_;
      first_.reset();
      return true;
    }
    return source_->Next(record);
  }
  Status Restart() override {
    first_.reset();
    return source_->Restart();
  }
  Status status() const override { return source_->status(); }

 private:
  RecordSource* const source_;
  std::optional<std::string_view> first_;
};

}  // namespace

// Sends one file's writes over the writer's connection, step by step, so the
// records can keep coming from a source that reads as it goes.
class SyslogWriter::FileSender {
 public:
  // What the caller does after a step.
  enum class Next { kContinue, kFromStart, kDone };

  explicit FileSender(SyslogWriter* writer) : writer_(writer) {}
  virtual ~FileSender() = default;

  // Before the file's first write: a connection to write on.
  virtual Status Begin() {
    if (writer_->conn_ != nullptr) return Status::OK();
    return writer_->Connect();
  }
  // Hands one write to the receiver. kFromStart: a new connection waits for
  // the file again from its first record.
  virtual Result<Next> Send(const MessageBatch& batch) = 0;
  // After the last write (`records_through` records in all): proves the
  // receiver has taken the file.
  virtual Result<Next> Finish(size_t records_through) = 0;

 protected:
  Connection& conn() { return *writer_->conn_; }
  // A fresh connection in place of the current one.
  Status Reconnect() {
    Status s = writer_->Connect();
    if (!s.ok()) writer_->conn_.reset();
    return s;
  }

 private:
  SyslogWriter* const writer_;
};

// A stream cannot tell which of the bytes it took reached the receiver, so
// a failed connection is replaced and the file goes again from its start.
class SyslogWriter::StreamSender : public SyslogWriter::FileSender {
 public:
  StreamSender(SyslogWriter* writer, const FileSendOptions& options, SendReport* report)
      : FileSender(writer),
        drain_timeout_(options.drain_timeout),
        end_wait_(options.end_of_stream_wait),
        stop_(options.stop),
        report_(report) {}

  Result<Next> Send(const MessageBatch& batch) override {
    // A receiver that has gone away would swallow the write without an error.
    if (conn().PeerClosed()) {
      Status status = conn().WaitDrained(std::chrono::milliseconds(0));  // names how it ended
      if (status.ok()) status = Status::Unavailable("connection closed by the syslog receiver");
      return Failed(std::move(status), batch.records_through);
    }
    Status status = conn().Write(batch.parts);
    if (status.ok()) return Next::kContinue;
    return Failed(std::move(status), batch.records_through);
  }

  Result<Next> Finish(size_t records_through) override {
    Status status;
    if (end_wait_.count() > 0) {
      Result<StreamEnd> end = conn().EndStream(end_wait_, stop_);
      if (end.ok() && *end == StreamEnd::kClosed) return Next::kDone;
      if (end.ok() && report_ != nullptr) report_->end_unanswered = true;
      if (!end.ok()) status = end.status();
      // No new connection when stopping: the file goes at the next start.
      if (!status.ok() && stop_ != nullptr && stop_->requested()) return status;
    }
    // Without an answer to our end, a receiver that took every byte has the
    // file as far as the sender can tell.
    if (status.ok()) status = conn().WaitDrained(drain_timeout_);
    if (status.ok()) return Next::kDone;
    // The end of the file lies past its last record: a connection that fails
    // only here still got further than one that failed on the last write.
    return Failed(std::move(status), records_through + 1);
  }

 private:
  // Another connection is worth it only while each gets further than the
  // one before, and only kMaxStreamReconnects times for one file.
  Result<Next> Failed(Status status, size_t reached) {
    if (failed_at_.has_value() && reached <= *failed_at_) return status;
    if (++reconnects_ > kMaxStreamReconnects) return status;
    failed_at_ = reached;
    if (Status s = Reconnect(); !s.ok()) return s;
    return Next::kFromStart;
  }

  const std::chrono::milliseconds drain_timeout_;
  const std::chrono::milliseconds end_wait_;
  const StopSource* const stop_;
  SendReport* const report_;
  std::optional<size_t> failed_at_;
  int reconnects_ = 0;
};

// Every message is acknowledged on its own, so after a break only the ones
// not acknowledged go again, in their order, on a new session; the source is
// never read twice. The session holds them meanwhile, bounded by its window.
class SyslogWriter::RelpSender : public SyslogWriter::FileSender {
 public:
  RelpSender(SyslogWriter* writer, const RelpSessionOptions& options)
      : FileSender(writer), options_(options) {}

  Status Begin() override {
    if (Status s = FileSender::Begin(); !s.ok()) return s;
    Status s = StartSession();
    if (s.ok()) return s;
    Result<Next> next = Recover(std::move(s));
    return next.ok() ? Status::OK() : next.status();
  }

  Result<Next> Send(const MessageBatch& batch) override {
    // The batch holds whole messages, each ended by a line feed that the
    // frame's own trailer takes the place of.
    for (std::string_view part : batch.parts) {
      while (!part.empty()) {
        const size_t end = part.find('\n');
        message_.append(part.substr(0, end));
        if (end == std::string_view::npos) break;
        part.remove_prefix(end + 1);
        std::string message = std::move(message_);
        message_.clear();
        if (Status s = session_->Send(std::move(message)); !s.ok()) {
          Result<Next> next = Recover(std::move(s));
          if (!next.ok()) return next;
        }
      }
    }
    return Next::kContinue;
  }

  Result<Next> Finish(size_t /*records_through*/) override {
    for (;;) {
      Status status = session_->Flush();
      if (status.ok()) {
        // Everything is acknowledged: a close that fails loses nothing.
        (void)session_->Close();
        return Next::kDone;
      }
      Result<Next> next = Recover(std::move(status));
      if (!next.ok()) return next;
    }
  }

 private:
  Status StartSession() {
    session_ = std::make_unique<RelpSession>(&conn(), options_);
    return session_->Open();
  }

  // Carries what the broken session left unacknowledged over to a new one.
  // A receiver that refused a message is not asked again within this file;
  // a session that acknowledged nothing counts against kMaxStreamReconnects.
  Result<Next> Recover(Status status) {
    std::vector<std::string> again = session_->TakeUnacknowledged();
    for (;;) {
      if (session_->refused()) return status;
      if (session_->acknowledged() == 0 && ++fruitless_ > kMaxStreamReconnects) return status;
      if (Status s = Reconnect(); !s.ok()) return s;
      status = StartSession();
      size_t sent = 0;
      if (status.ok()) {
        for (; sent < again.size(); ++sent) {
          status = session_->Send(std::move(again[sent]));
          if (!status.ok()) {
            ++sent;  // the session holds it now
            break;
          }
        }
        if (status.ok()) return Next::kContinue;
      }
      std::vector<std::string> unacked = session_->TakeUnacknowledged();
      unacked.insert(unacked.end(), std::make_move_iterator(again.begin() + sent),
                     std::make_move_iterator(again.end()));
      again = std::move(unacked);
    }
  }

  const RelpSessionOptions options_;
  std::unique_ptr<RelpSession> session_;
  std::string message_;  // the part of a message read so far
  int fruitless_ = 0;    // sessions that broke before any acknowledgement
};

// Each datagram stands alone: a failed one is sent once more on a new
// connection, and nothing before it needs to go again.
class SyslogWriter::DatagramSender : public SyslogWriter::FileSender {
 public:
  DatagramSender(SyslogWriter* writer, std::chrono::milliseconds drain_timeout, SendReport* report)
      : FileSender(writer), drain_timeout_(drain_timeout), report_(report) {}

  Result<Next> Send(const MessageBatch& batch) override {
    bool cut = false;
    Status status = conn().Write(FitDatagram(batch.parts, &cut));
    if (!status.ok()) {
      if (status.IsRefused()) refused_ = status;
      if (Status s = Reconnect(); !s.ok()) return s;
      status = conn().Write(FitDatagram(batch.parts, &cut));
    }
    if (cut && report_ != nullptr) {
      ++report_->records_cut;
      report_->datagram_bytes = conn().MaxDatagramSize();
    }
    if (!status.ok()) return status;
    return Next::kContinue;
  }

  Result<Next> Finish(size_t /*records_through*/) override {
    // A refusal seen on the way fails the file even though later datagrams
    // went out: some record found no receiver.
    if (!refused_.ok()) return refused_;
    if (Status s = conn().WaitDrained(drain_timeout_); !s.ok()) return s;
    return Next::kDone;
  }

 private:
  // A record that can never fit one datagram would fail its file on every
  // pass; it goes cut to the largest datagram the socket takes instead.
  // `parts` is one message: header, record, and maybe a line feed.
  std::span<const std::string_view> FitDatagram(std::span<const std::string_view> parts,
                                                bool* cut) {
    const size_t limit = conn().MaxDatagramSize();
    size_t size = 0;
    for (std::string_view part : parts) size += part.size();
    if (limit == 0 || size <= limit || parts.size() < 2) return parts;
    const std::string_view header = parts[0];
    if (header.size() + kLineFeed.size() >= limit) return parts;  // the write names the failure
    cut_[0] = header;
    cut_[1] = parts[1].substr(0, limit - header.size() - kLineFeed.size());
    cut_[2] = kLineFeed;
    *cut = true;
    return cut_;
  }

  const std::chrono::milliseconds drain_timeout_;
  SendReport* const report_;
  Status refused_;                       // a datagram already sent found no receiver
  std::array<std::string_view, 3> cut_;  // the message of the current write, cut
};

Status SyslogWriter::SendAll(int severity, RecordSource* records, const FileSendOptions& options,
                             SendReport* report) {
  std::lock_guard<std::mutex> lock(mu_);
  const bool stream = IsStreamNetwork(network_);
  const StopSource* const stop = options.stop;
  std::unique_ptr<FileSender> sender;
  if (network_ == "relp") {
    sender = std::make_unique<RelpSender>(this, options.relp);
  } else if (stream) {
    sender = std::make_unique<StreamSender>(this, options, report);
  } else {
    sender = std::make_unique<DatagramSender>(this, options.drain_timeout, report);
  }
  if (Status s = sender->Begin(); !s.ok()) return s;
  MessageBatcher batcher(records, stream);
  for (;;) {
    // A large file must not hold a stop for long: the rest of it goes at the
    // next start, from its beginning.
    if (stop != nullptr && stop->requested()) {
      return Status::Unavailable("stopping: the file was not sent whole");
    }
    Result<FileSender::Next> next = FileSender::Next::kDone;
    if (batcher.Fill(Header(severity))) {  // one clock reading per write
      next = sender->Send(batcher.batch());
    } else if (Status s = records->status(); !s.ok()) {
      return s;
    } else {
      next = sender->Finish(batcher.records_through());
    }
    if (!next.ok()) return next.status();
    switch (*next) {
      case FileSender::Next::kContinue:
        break;
      case FileSender::Next::kDone:
        return Status::OK();
      case FileSender::Next::kFromStart:
        if (Status s = records->Restart(); !s.ok()) return s;
        batcher.Reset();
        break;
    }
  }
}

Status SyslogWriter::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  if (conn_ == nullptr) return Status::OK();
  Status s = conn_->Close();
  conn_.reset();
  return s;
}

std::string SyslogWriter::host_name() const {
  std::lock_guard<std::mutex> lock(mu_);
  return host_name_;
}

namespace {

// The dialer for a syslog section (null for a plain protocol). A TLS context
// is made once per process for the same settings: loading a trust store for
// every file would cost more than the records of many small files, and the
// settings only change with a restart. A failure is not kept, so files that
// become readable are used by the next file.
Result<std::shared_ptr<Dialer>> TlsDialerFor(const SyslogConfig& syslog) {
  if (syslog.Protocol != "tls") return std::shared_ptr<Dialer>();
  static std::mutex mu;
  static std::string cached_for;
  static std::shared_ptr<Dialer> cached;
  const std::string settings =
      fmt::format("{}\n{}\n{}\n{}\n{}\n{}", syslog.IP, syslog.CAFile, syslog.ServerName,
                  syslog.CertFile, syslog.KeyFile, syslog.Port);
  std::lock_guard<std::mutex> lock(mu);
  if (cached != nullptr && cached_for == settings) return cached;
  Result<std::unique_ptr<Dialer>> made = SyslogTlsDialer(syslog, kSystemWriteTimeout);
  if (!made.ok()) return made.status();
  cached = std::move(made).value();
  cached_for = settings;
  return cached;
}

}  // namespace

Status sendSyslogMessage(const SyslogConfig& syslog, std::string_view file_name,
                         std::string_view content, const SyslogSendOptions& options) {
  CefRecords records(content);
  return sendSyslogMessage(syslog, file_name, &records, options);
}

Status sendSyslogMessage(const SyslogConfig& syslog, std::string_view file_name,
                         RecordSource* records, const SyslogSendOptions& options) {
  const std::string address = syslog.IP + ":" + std::to_string(syslog.Port);
  // A TLS receiver is dialed with the section's own trust anchors and client
  // certificate; an injected dialer brings its own.
  SyslogEnv env = options.env;
  std::shared_ptr<Dialer> tls_dialer;
  if (env.dialer == nullptr) {
    Result<std::shared_ptr<Dialer>> made = TlsDialerFor(syslog);
    if (!made.ok()) {
      Log().Errorf("Error Connecting to Syslog: {}", made.status());
      return made.status();
    }
    tls_dialer = std::move(made).value();
    env.dialer = tls_dialer.get();
  }
  Dialer& dialer = env.dialer != nullptr ? *env.dialer : SystemDialer();

  // The probe proves the receiver reachable before any record is taken on.
  Result<std::unique_ptr<Connection>> probe = dialer.Dial(syslog.Protocol, address);
  if (!probe.ok()) {
    Log().Errorf("Error Connecting to Syslog: {}", probe.status());
    return probe.status();
  }
  if (syslog.Protocol == "relp") {
    // A RELP receiver takes a connection closed without a session for a
    // broken one and logs an error each time: the probe opens and closes a
    // session, which also proves that the receiver speaks RELP.
    RelpSession session(probe->get(), options.relp);
    Status opened = session.Open();
    if (!opened.ok()) {
      Log().Errorf("Error Connecting to Syslog: {}", opened);
      return opened;
    }
    (void)session.Close();
  }
  (void)(*probe)->Close();

  std::string_view first;
  if (!records->Next(&first)) return records->status();  // OK: nothing to send
  PeekedRecords peeked(records, first);

  Result<std::unique_ptr<SyslogWriter>> writer =
      SyslogWriter::Open(syslog.Protocol, address, kPriority, kTag, env);
  if (!writer.ok()) {
    const std::string message = fmt::format("Error writing to syslog: {}", writer.status());
    const Clock& clock = options.env.clock != nullptr ? *options.env.clock : SystemClock();
    const std::string line = FormatStderrLine(clock.Now(), message);
    if (options.error_output != nullptr) {
      (void)options.error_output->Write(line);
    } else {
      (void)FdSink(STDERR_FILENO).Write(line);
    }
    Log().Errorf("{}", message);
    return writer.status();
  }
  FileSendOptions send;
  send.drain_timeout = options.drain_timeout;
  send.stop = options.stop;
  send.end_of_stream_wait = options.end_of_stream_wait;
  send.relp = options.relp;
  if (options.pass != nullptr && options.pass->ignores_end_of_stream) {
    send.end_of_stream_wait = std::chrono::milliseconds(0);
  }
  SendReport report;
  Status status = (*writer)->SendAll(kSeverity, &peeked, send, &report);
  (void)(*writer)->Close();
  if (report.end_unanswered) {
    // Once per pass: the receiver will not change its ways between files,
    // and waiting on it for each file would slow a pass over many.
    Log().Warningf(
        "Syslog receiver {} did not close the connection within {} ms after the end of file {}: "
        "it gives no proof that it read every record",
        address, send.end_of_stream_wait.count(), file_name);
    if (options.pass != nullptr) options.pass->ignores_end_of_stream = true;
  }
  if (report.records_cut > 0) {
    Log().Warningf("Cut {} records of file {} to the largest datagram of {} bytes",
                   report.records_cut, file_name, report.datagram_bytes);
  }
  // A source that failed to read is its caller's to report, and a stop is
  // no fault of the receiver.
  const bool stopped = options.stop != nullptr && options.stop->requested();
  if (!status.ok() && records->status().ok() && !stopped) {
    Log().Errorf("Error writing to syslog: {}", status);
  }
  return status;
}

}  // namespace kestrel

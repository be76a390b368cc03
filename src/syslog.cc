#include "syslog.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <array>
#include <vector>

#include "filesystem.h"

namespace kestrel {
namespace {

constexpr std::string_view kCefMarker = "CEF:1|";
constexpr int kPriority = 6;  // facility kernel, severity informational
constexpr int kSeverity = 6;
constexpr char kTag[] = "kestrel-emitter";

// Stream batches: whole messages copied into one buffer of about this size,
// so the socket sees few large writes. A record of kLargeRecord bytes or
// more is not copied: it goes alone, as its three parts, so the buffer never
// grows with the text.
constexpr size_t kMaxBatchBytes = 1 << 20;
constexpr size_t kLargeRecord = 64 * 1024;
// New stream connections one file may use after the first fails; each one
// sends the file again from the start.
constexpr int kMaxStreamReconnects = 3;

constexpr std::string_view kLineFeed = "\n";

constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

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

Status SyslogWriter::SendAll(int severity, CefRecords* records,
                             std::chrono::milliseconds drain_timeout) {
  std::lock_guard<std::mutex> lock(mu_);
  if (conn_ == nullptr) {
    if (Status s = Connect(); !s.ok()) return s;
  }
  const bool stream = conn_->IsStream();
  // Every record from here on travels on the current connection; when it
  // fails, nobody can tell how much of it the receiver really read.
  const size_t connection_start = records->position();
  constexpr size_t kNone = static_cast<size_t>(-1);
  size_t failed_at = kNone;
  int stream_reconnects = 0;
  bool datagram_retried = false;
  Status datagram_refused;  // a datagram already sent found no receiver
  std::vector<std::string_view> parts;
  std::string header;
  std::string batch;
  if (stream) batch.reserve(kMaxBatchBytes + kLargeRecord + 1024);

  for (;;) {
    const size_t batch_start = records->position();
    parts.clear();
    batch.clear();
    header = Header(severity);  // one clock reading per write
    std::string_view record;
    for (size_t before = batch_start; records->Next(&record); before = records->position()) {
      if (!stream || record.size() >= kLargeRecord) {
        if (batch.empty()) {
          AppendMessage(&parts, header, record);  // one message, one write
        } else {
          records->Rewind(before);  // starts the next batch
        }
        break;
      }
      batch += header;
      batch += record;
      if (record.empty() || record.back() != '\n') batch += '\n';
      if (batch.size() >= kMaxBatchBytes) break;
    }
    if (!batch.empty()) parts.push_back(batch);

    Status status;
    if (parts.empty()) {
      if (!stream) {
        if (!datagram_refused.ok()) return datagram_refused;
        return conn_->WaitDrained(drain_timeout);
      }
      status = conn_->WaitDrained(drain_timeout);
      if (status.ok()) return status;
    } else if (stream && conn_->PeerClosed()) {
      status = conn_->WaitDrained(std::chrono::milliseconds(0));  // names how it ended
      if (status.ok()) status = Status::Unavailable("connection closed by the syslog receiver");
    } else {
      status = conn_->Write(parts);
      if (status.ok()) {
        datagram_retried = false;
        continue;
      }
    }

    if (!stream) {
      if (status.IsRefused()) datagram_refused = status;
      if (datagram_retried) return status;  // the second write failed too
      datagram_retried = true;
      if (Status s = Connect(); !s.ok()) {
        conn_.reset();
        return s;
      }
      records->Rewind(batch_start);
      continue;
    }
    // A stream failure: a new connection carries again all that the old one
    // carried, but only while each new connection gets further than the one
    // before it.
    const size_t reached = records->position();
    if (failed_at != kNone && reached <= failed_at) return status;
    if (++stream_reconnects > kMaxStreamReconnects) return status;
    failed_at = reached;
    if (Status s = Connect(); !s.ok()) {
      conn_.reset();
      return s;
    }
    records->Rewind(connection_start);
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

Status sendSyslogMessage(const Config& config, std::string_view content) {
  return sendSyslogMessage(config, content, SyslogSendOptions{});
}

Status sendSyslogMessage(const Config& config, std::string_view content,
                         const SyslogSendOptions& options) {
  const kestrel::SyslogConfig& syslog = config.SyslogConfig;
  const std::string syslogAddr = syslog.IP + ":" + std::to_string(syslog.Port);
  Dialer& dialer = options.env.dialer != nullptr ? *options.env.dialer : SystemDialer();

  // The probe proves the receiver reachable before any record is taken on.
  Result<std::unique_ptr<Connection>> probe = dialer.Dial(syslog.Protocol, syslogAddr);
  if (!probe.ok()) {
    Log().Errorf("Error Connecting to Syslog: {}", probe.status());
    return probe.status();
  }
  (void)(*probe)->Close();

  CefRecords records(content);
  std::string_view first;
  if (!records.Next(&first)) return Status::OK();  // nothing to send
  records.Rewind(0);

  Result<std::unique_ptr<SyslogWriter>> writer =
      SyslogWriter::Open(syslog.Protocol, syslogAddr, kPriority, kTag, options.env);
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
  Status status = (*writer)->SendAll(kSeverity, &records, options.drain_timeout);
  (void)(*writer)->Close();
  if (!status.ok()) Log().Errorf("Error writing to syslog: {}", status);
  return status;
}

}  // namespace kestrel

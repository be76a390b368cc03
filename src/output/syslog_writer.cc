/*
 * Frames records with a syslog header and writes them over a connection from the dialer, either
 * one message at a time (Send) or a whole file through the sender that fits the network (SendAll).
 * Both hold the writer's lock, under which Connect makes or replaces the connection. The private
 * Link class lets a sender check the connection, reconnect and build headers while SendAll holds
 * that lock. The host name is settled at the first successful connect when the writer was given
 * none.
 */
#include "output/syslog_writer.h"

#include <errno.h>
#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <vector>

#include "base/host_name.h"
#include "output/socket.h"

namespace kestrel {
namespace {

// Indexed by the civil month minus one, so month 3 gives "Mar".
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Only the local socket kinds get RFC 3164's short form, and only when the format is kRfc3164 (see
// the constructor).
bool IsShortFormNetwork(std::string_view network) {
  return network == "unix" || network == "unixgram";
}

// The networks whose files go through the stream sender.
bool IsStreamNetwork(std::string_view network) {
  return network == "tls" || IsStreamSocket(network);
}

}  // namespace

// Linear search with an exact comparison, so "Kern" gives nullopt; codes 12 to 15 have no name in
// the table.
std::optional<int> SyslogFacilityCode(std::string_view name) {
  for (const SyslogFacility& facility : kSyslogFacilities) {
    if (name == facility.name) return facility.code;
  }
  return std::nullopt;
}

bool IsSyslogTag(std::string_view tag) {
  // The range '!'..'~' excludes space, control bytes and any byte above 0x7f whether char is
  // signed or not: "kestrel-emitter" passes, "my app" fails at the space.
  if (tag.empty() || tag.size() > 48) return false;
  for (char c : tag) {
    if (c < '!' || c > '~') return false;
  }
  return true;
}

// The writer as its senders see it, for one file at `severity`; used while
// SendAll holds the writer's lock.
class SyslogWriter::Link : public SenderLink {
 public:
  Link(SyslogWriter* writer, int severity) : writer_(writer), severity_(severity) {}
  bool connected() const override {
    writer_->mu_.AssertHeld();
    return writer_->conn_ != nullptr;
  }
  Connection& connection() override {
    writer_->mu_.AssertHeld();
    return *writer_->conn_;
  }
  // A failed dial leaves conn_ empty, so connected() then reports false.
  Status Reconnect() override {
    writer_->mu_.AssertHeld();
    Status s = writer_->Connect();
    if (!s.ok()) writer_->conn_.reset();
    return s;
  }
  std::string Header() override {
    writer_->mu_.AssertHeld();
    return writer_->Header(severity_);
  }

 private:
  SyslogWriter* const writer_;
  const int severity_;
};

SyslogWriter::SyslogWriter(std::string network, std::string address, int priority, std::string tag,
                           std::string host_name, const SyslogWriterOptions& options)
    : network_(std::move(network)),
      address_(std::move(address)),
      priority_(priority),
      tag_(std::move(tag)),
      dialer_(options.dialer),
      clock_(options.clock),
      format_(options.format),
      framing_(options.framing),
      short_form_(format_ == SyslogFormat::kRfc3164 && IsShortFormNetwork(network_)),
      host_name_(std::move(host_name)) {}

SyslogWriter::~SyslogWriter() {
  if (conn_ != nullptr) (void)conn_->Close();
}

Result<std::unique_ptr<SyslogWriter>> SyslogWriter::Open(std::string_view network,
                                                         std::string_view address, int priority,
                                                         std::string_view tag,
                                                         const SyslogWriterOptions& options) {
  // 191 is the largest facility code, 23, times 8 plus severity 7.
  if (priority < 0 || priority > 191) {
    return Status::Error(fmt::format("invalid syslog priority {}", priority));
  }
  if (options.dialer == nullptr || options.clock == nullptr) {
    return Status::Error("a syslog writer needs a dialer and a clock");
  }
  if (options.framing == SyslogFraming::kOctetCounting && !IsStream(network)) {
    return Status::Error(
        fmt::format("octet counts frame messages on streams only, not {}", network));
  }
  std::string tag_text(tag);
  // program_invocation_name is the glibc name the program was run by.
  if (tag_text.empty()) tag_text = program_invocation_name;
  std::string host = options.host_name ? options.host_name() : LocalHostName();
  // RFC 5424 has its own word for a host name that is not known; the
  // connection's address would pass for a name there.
  if (host.empty() && options.format == SyslogFormat::kRfc5424) host = "-";
  // The constructor is private, so make_unique cannot reach it.
  std::unique_ptr<SyslogWriter> writer(new SyslogWriter(std::string(network), std::string(address),
                                                        priority, std::move(tag_text),
                                                        std::move(host), options));
  // Connect requires the lock, even though no other thread can see the writer yet.
  MutexLock lock(&writer->mu_);
  if (Status s = writer->Connect(); !s.ok()) return s;
  return writer;
}

Status SyslogWriter::Connect() {
  // The old connection is closed before dialing, so a failed dial leaves no connection behind.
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
  // The facility bits of priority_ are kept and the severity's three low bits replace the rest:
  // priority 134 with severity 3 gives (134 & ~7) | 3 = 131.
  const int pri = (priority_ & ~7) | (severity & 7);
  // Sub-second digits are dropped, so every stamp is in whole seconds.
  const Time now = clock_->Now().TruncateToSecond();
  const int pid = static_cast<int>(::getpid());
  if (format_ == SyslogFormat::kRfc5424) {
    return fmt::format("<{}>1 {} {} {} {} - - ", pri, FormatRFC3339(now.InUTC()), host_name_, tag_,
                       pid);
  }
  if (short_form_) {
    const CivilTime c = now.Civil();
    // {:2d} pads the day with a space, as RFC 3164 writes it: "Mar  5".
    return fmt::format("<{}>{} {:2d} {:02d}:{:02d}:{:02d} {}[{}]: ", pri, kMonths[c.month - 1],
                       c.day, c.hour, c.minute, c.second, tag_, pid);
  }
  // The stamp is not converted to UTC here, unlike the RFC 5424 branch.
  return fmt::format("<{}>{} {} {}[{}]: ", pri, FormatRFC3339(now), host_name_, tag_, pid);
}

Result<size_t> SyslogWriter::Send(int severity, std::string_view text) {
  MutexLock lock(&mu_);
  // A lone line on a session that expects framed commands would break it.
  if (network_ == "relp") return Status::Error("relp carries whole files only");
  // A stream whose receiver has gone away would swallow the next write
  // without an error; treat it as no connection at all.
  if (conn_ != nullptr && conn_->IsStream() && conn_->PeerClosed()) {
    (void)conn_->Close();
    conn_.reset();
  }
  // A failed first write is not returned: it falls through to one reconnect and one more write,
  // and only that second error is reported.
  if (conn_ != nullptr && WriteMessage(severity, text).ok()) return text.size();
  if (Status s = Connect(); !s.ok()) {
    conn_.reset();
    return s;
  }
  if (Status s = WriteMessage(severity, text); !s.ok()) return s;
  return text.size();
}

Status SyslogWriter::WriteMessage(int severity, std::string_view text) {
  const std::string header = Header(severity);
  // The header and text go to the connection as parts in one Write call; framing_ decides how the
  // message is delimited.
  const FramedMessage message(framing_, header, text);
  return conn_->Write(message.parts());
}

Status SyslogWriter::SendAll(int severity, RecordSource* records, const FileSendOptions& options,
                             SendReport* report) {
  MutexLock lock(&mu_);
  Link link(this, severity);
  std::unique_ptr<FileSender> sender;
  // relp first, then tls and stream sockets, and everything else goes as datagrams.
  if (network_ == "relp") {
    sender = NewRelpSender(&link, options);
  } else if (IsStreamNetwork(network_)) {
    sender = NewStreamSender(&link, options, report, framing_);
  } else {
    sender = NewDatagramSender(&link, options, report);
  }
  if (Status s = sender->Begin(); !s.ok()) return s;
  // The sender is told of the failure before the status goes back to the caller.
  const auto abandon = [&](Status status) {
    sender->Abandon();
    return status;
  };
  const StopSource* const stop = options.stop;
  // A sender that takes pieces is never given a record cut to a bound.
  const bool pieces = sender->TakesPieces();
  size_t records_sent = 0;
  size_t record_bytes = 0;
  for (;;) {
    // A large file must not hold a stop for long: the rest of it goes at the
    // next start, from its beginning.
    if (stop != nullptr && stop->requested()) {
      return abandon(Status::Unavailable("stopping: the file was not sent whole"));
    }
    RecordPiece piece;
    Result<FileSender::Next> next = FileSender::Next::kDone;
    // A piece may be only part of a record; piece.first marks a record's first piece, so split
    // records are counted once.
    if (pieces ? records->NextPiece(&piece) : records->Next(&piece.bytes)) {
      if (piece.first) ++records_sent;
      record_bytes += piece.bytes.size();
      next = piece.whole() ? sender->Send(piece.bytes) : sender->SendPiece(piece);
    } else if (Status s = records->status(); !s.ok()) {
      return abandon(std::move(s));
    } else {
      // With no records left, Finish decides whether the file is done or must go again from its
      // start.
      next = sender->Finish();
    }
    if (!next.ok()) return abandon(next.status());
    switch (*next) {
      case FileSender::Next::kContinue:
        break;
      case FileSender::Next::kDone:
        if (report != nullptr) {
          report->records = records_sent;
          report->record_bytes = record_bytes;
        }
        return Status::OK();
      // Everything is sent again from the first record, so the counts start over; the report is
      // filled in only at kDone.
      case FileSender::Next::kFromStart:
        if (Status s = records->Restart(); !s.ok()) return s;
        records_sent = 0;
        record_bytes = 0;
        break;
    }
  }
}

// Octet-counted streams need each record's length up front, so only line-feed framing takes
// pieces.
bool SyslogWriter::TakesRecordPieces(std::string_view network, SyslogFraming framing) {
  return IsStreamNetwork(network) && framing == SyslogFraming::kLineFeed;
}

bool SyslogWriter::IsStream(std::string_view network) { return IsStreamNetwork(network); }

Status SyslogWriter::Close() {
  MutexLock lock(&mu_);
  // Closing twice is harmless: the second call finds no connection.
  if (conn_ == nullptr) return Status::OK();
  Status s = conn_->Close();
  conn_.reset();
  return s;
}

std::string SyslogWriter::host_name() const {
  MutexLock lock(&mu_);
  return host_name_;
}

}  // namespace kestrel

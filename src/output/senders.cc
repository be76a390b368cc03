#include "output/senders.h"

#include <array>
#include <charconv>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace kestrel {
namespace {

// Stream writes: about this many bytes of whole messages each; a record of
// kLargeRecord bytes or more is not copied but goes alone as its parts, so
// the buffer never grows with the record.
constexpr size_t kMaxBatchBytes = 1 << 20;
constexpr size_t kLargeRecord = 64 * 1024;
static_assert(kStreamBufferBytes >= kMaxBatchBytes + kLargeRecord);
// New connections one file may use after the first fails (streams), or
// sessions that break before any acknowledgement (RELP).
constexpr int kMaxStreamReconnects = 3;

constexpr std::string_view kLineFeed = "\n";

bool EndsWithLineFeed(std::string_view record) { return !record.empty() && record.back() == '\n'; }

Status EnsureConnected(SenderLink* link) {
  if (link->connected()) return Status::OK();
  return link->Reconnect();
}

// For the senders whose messages are held whole.
Result<FileSender::Next> NoPieces() {
  return Status::Error("this sender takes whole records only");
}

class StreamSender : public FileSender {
 public:
  StreamSender(SenderLink* link, const FileSendOptions& options, SendReport* report,
               SyslogFraming framing)
      : link_(link),
        framing_(framing),
        drain_timeout_(options.drain_timeout),
        end_wait_(options.end_of_stream_wait),
        stop_(options.stop),
        report_(report),
        recorder_(options.recorder),
        buffers_(options.buffers) {
    if (buffers_ != nullptr) {
      buffer_ = buffers_->Take();
    } else {
      buffer_.reserve(kStreamBufferBytes);
    }
  }
  ~StreamSender() override {
    if (buffers_ != nullptr) buffers_->Give(std::move(buffer_));
  }

  Status Begin() override { return EnsureConnected(link_); }

  Result<Next> Send(std::string_view record) override {
    if (record.size() >= kLargeRecord) {
      if (Result<Next> begun = BeginOwnWrite(); !begun.ok() || *begun != Next::kContinue) {
        return begun;
      }
      const FramedMessage message(framing_, header_, record);
      return Write(message.parts());
    }
    if (buffer_.empty()) header_ = link_->Header();  // one clock reading per write
    ++records_through_;
    ++records_unwritten_;
    const FramedMessage message(framing_, header_, record);
    for (std::string_view part : message.parts()) buffer_ += part;
    if (buffer_.size() >= kMaxBatchBytes) return Flush();
    return Next::kContinue;
  }

  Result<Next> SendPiece(const RecordPiece& piece) override {
    if (!TakesPieces()) return NoPieces();
    if (piece.first) {
      if (Result<Next> begun = BeginOwnWrite(); !begun.ok() || *begun != Next::kContinue) {
        return begun;
      }
      in_record_ = true;
    } else if (!in_record_) {
      // Written after whatever came last, it would end someone else's line.
      return Status::Error("a piece of a record came without the record's beginning");
    }
    const bool line_feed = piece.last && !EndsWithLineFeed(piece.bytes);
    const std::array<std::string_view, 3> parts = {
        piece.first ? std::string_view(header_) : std::string_view(), piece.bytes,
        line_feed ? kLineFeed : std::string_view()};
    Result<Next> next = Write(parts);
    if (next.ok() && *next == Next::kContinue && piece.last) in_record_ = false;
    return next;
  }

  bool TakesPieces() const override { return framing_ == SyslogFraming::kLineFeed; }

  void Abandon() override {
    if (in_record_ && link_->connected()) link_->connection().Abort();
    in_record_ = false;
  }

  Result<Next> Finish() override {
    if (!buffer_.empty()) {
      Result<Next> flushed = Flush();
      if (!flushed.ok() || *flushed != Next::kContinue) return flushed;
    }
    Connection& conn = link_->connection();
    Status status;
    if (end_wait_.count() > 0) {
      Result<StreamEnd> end = conn.EndStream(end_wait_);
      if (end.ok() && *end == StreamEnd::kClosed) return Next::kDone;
      if (end.ok() && report_ != nullptr) report_->end_unanswered = true;
      if (!end.ok()) status = end.status();
      // No new connection when stopping: the file goes at the next start.
      if (!status.ok() && stop_ != nullptr && stop_->requested()) return status;
    }
    // Without an answer to our end, a receiver that took every byte has the
    // file as far as the sender can tell.
    if (status.ok()) status = conn.WaitDrained(drain_timeout_);
    if (status.ok()) return Next::kDone;
    if (stop_ != nullptr && stop_->requested()) return status;
    // The end of the file lies past its last record: a connection that fails
    // only here still got further than one that failed on the last write.
    return Failed(std::move(status), records_through_ + 1);
  }

 private:
  // A record that goes out in writes of its own, past the batch: what the
  // batch holds goes first, and the record takes its header now.
  Result<Next> BeginOwnWrite() {
    if (!buffer_.empty()) {
      Result<Next> flushed = Flush();
      if (!flushed.ok() || *flushed != Next::kContinue) return flushed;
    }
    ++records_through_;
    ++records_unwritten_;
    header_ = link_->Header();
    return Next::kContinue;
  }

  Result<Next> Flush() {
    const std::string_view whole = buffer_;
    Result<Next> next = Write(std::span<const std::string_view>(&whole, 1));
    buffer_.clear();
    return next;
  }

  Result<Next> Write(std::span<const std::string_view> parts) {
    Connection& conn = link_->connection();
    // A receiver that has gone away would swallow the write without an error.
    if (conn.PeerClosed()) {
      Status status = conn.WaitDrained(std::chrono::milliseconds(0));  // names how it ended
      if (status.ok()) status = Status::Unavailable("connection closed by the syslog receiver");
      return Failed(std::move(status), records_through_);
    }
    Status status = conn.Write(parts);
    if (status.ok()) {
      size_t bytes = 0;
      for (std::string_view part : parts) bytes += part.size();
      recorder_->Forwarded(records_unwritten_, bytes);
      records_unwritten_ = 0;
      return Next::kContinue;
    }
    if (stop_ != nullptr && stop_->requested()) return status;
    return Failed(std::move(status), records_through_);
  }

  // Another connection is worth it only while each gets further than the
  // one before, and only kMaxStreamReconnects times for one file.
  Result<Next> Failed(Status status, size_t reached) {
    if (failed_at_.has_value() && reached <= *failed_at_) return status;
    if (++reconnects_ > kMaxStreamReconnects) return status;
    failed_at_ = reached;
    Abandon();
    if (Status s = link_->Reconnect(); !s.ok()) return s;
    buffer_.clear();
    records_through_ = 0;
    records_unwritten_ = 0;
    return Next::kFromStart;
  }

  SenderLink* const link_;
  const SyslogFraming framing_;
  const std::chrono::milliseconds drain_timeout_;
  const std::chrono::milliseconds end_wait_;
  const StopSource* const stop_;
  SendReport* const report_;
  Recorder* const recorder_;
  BufferPool* const buffers_;
  std::string header_;            // of the messages in buffer_, or of the large record
  std::string buffer_;            // whole messages not yet written
  size_t records_through_ = 0;    // records of the file in writes so far
  size_t records_unwritten_ = 0;  // of those, the ones the next write carries
  bool in_record_ = false;        // a record in pieces is begun on the connection
  std::optional<size_t> failed_at_;
  int reconnects_ = 0;
};

class DatagramSender : public FileSender {
 public:
  DatagramSender(SenderLink* link, const FileSendOptions& options, SendReport* report)
      : link_(link),
        drain_timeout_(options.drain_timeout),
        report_(report),
        recorder_(options.recorder) {}

  Status Begin() override { return EnsureConnected(link_); }

  Result<Next> Send(std::string_view record) override {
    const std::string header = link_->Header();
    const std::array<std::string_view, 3> parts = {
        header, record, EndsWithLineFeed(record) ? std::string_view() : kLineFeed};
    bool cut = false;
    std::span<const std::string_view> datagram = FitDatagram(parts, &cut);
    Status status = link_->connection().Write(datagram);
    if (!status.ok()) {
      if (status.IsRefused()) refused_ = status;
      if (Status s = link_->Reconnect(); !s.ok()) return s;
      datagram = FitDatagram(parts, &cut);
      status = link_->connection().Write(datagram);
    }
    if (cut && report_ != nullptr) {
      ++report_->records_cut;
      report_->datagram_bytes = link_->connection().MaxDatagramSize();
    }
    if (!status.ok()) return status;
    size_t bytes = 0;
    for (std::string_view part : datagram) bytes += part.size();
    recorder_->Forwarded(1, bytes);
    return Next::kContinue;
  }

  Result<Next> SendPiece(const RecordPiece&) override { return NoPieces(); }
  bool TakesPieces() const override { return false; }
  void Abandon() override {}

  Result<Next> Finish() override {
    // A refusal seen on the way fails the file even though later datagrams
    // went out: some record found no receiver.
    if (!refused_.ok()) return refused_;
    if (Status s = link_->connection().WaitDrained(drain_timeout_); !s.ok()) return s;
    return Next::kDone;
  }

 private:
  // A record that can never fit one datagram would fail its file on every
  // pass; it goes cut to the largest datagram the socket takes instead.
  std::span<const std::string_view> FitDatagram(std::span<const std::string_view> parts,
                                                bool* cut) {
    const size_t limit = link_->connection().MaxDatagramSize();
    size_t size = 0;
    for (std::string_view part : parts) size += part.size();
    if (limit == 0 || size <= limit) return parts;
    const std::string_view header = parts[0];
    if (header.size() + kLineFeed.size() >= limit) return parts;  // the write names the failure
    cut_[0] = header;
    cut_[1] = parts[1].substr(0, limit - header.size() - kLineFeed.size());
    cut_[2] = kLineFeed;
    *cut = true;
    return cut_;
  }

  SenderLink* const link_;
  const std::chrono::milliseconds drain_timeout_;
  SendReport* const report_;
  Recorder* const recorder_;
  Status refused_;                       // a datagram already sent found no receiver
  std::array<std::string_view, 3> cut_;  // the message of the current write, cut
};

// Every message is acknowledged on its own, so after a break only the ones
// not acknowledged go again, in their order, on a new session; the source is
// never read twice. The session holds them meanwhile, bounded by its window.
class RelpSender : public FileSender {
 public:
  RelpSender(SenderLink* link, const FileSendOptions& options)
      : link_(link), options_(options.relp), stop_(options.stop), recorder_(options.recorder) {}

  Status Begin() override {
    if (Status s = EnsureConnected(link_); !s.ok()) return s;
    Status s = StartSession();
    if (s.ok()) return s;
    Result<Next> next = Recover(std::move(s));
    return next.ok() ? Status::OK() : next.status();
  }

  Result<Next> Send(std::string_view record) override {
    // The header is read again after about a stream write's worth of
    // messages, so a long file's stamps follow the clock.
    if (header_bytes_ == 0 || header_bytes_ >= kMaxBatchBytes || record.size() >= kLargeRecord) {
      header_ = link_->Header();
      header_bytes_ = 0;
    }
    if (EndsWithLineFeed(record)) record.remove_suffix(1);  // the frame's trailer ends it
    std::string message;
    message.reserve(header_.size() + record.size());
    message += header_;
    message += record;
    header_bytes_ += message.size();
    const size_t bytes = message.size();
    if (Status s = session_->Send(std::move(message)); !s.ok()) {
      Result<Next> next = Recover(std::move(s));
      if (!next.ok()) return next;
    }
    // The session holds it until it is acknowledged, and carries it over to
    // a new session if need be: it counts once, now.
    recorder_->Forwarded(1, bytes);
    return Next::kContinue;
  }

  Result<Next> SendPiece(const RecordPiece&) override { return NoPieces(); }
  bool TakesPieces() const override { return false; }
  // Only whole messages ever go out in frames.
  void Abandon() override {}

  Result<Next> Finish() override {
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
    session_ = std::make_unique<RelpSession>(&link_->connection(), options_);
    return session_->Open();
  }

  // Carries what the broken session left unacknowledged over to a new one.
  // A receiver that refused a message is not asked again within this file;
  // a session that acknowledged nothing counts against kMaxStreamReconnects.
  Result<Next> Recover(Status status) {
    std::vector<std::string> again = session_->TakeUnacknowledged();
    for (;;) {
      if (session_->refused()) return status;
      if (stop_ != nullptr && stop_->requested()) return status;
      if (session_->acknowledged() == 0 && ++fruitless_ > kMaxStreamReconnects) return status;
      if (Status s = link_->Reconnect(); !s.ok()) return s;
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

  SenderLink* const link_;
  const RelpSessionOptions options_;
  const StopSource* const stop_;
  Recorder* const recorder_;
  std::unique_ptr<RelpSession> session_;
  std::string header_;
  size_t header_bytes_ = 0;  // message bytes sent behind header_
  int fruitless_ = 0;        // sessions that broke before any acknowledgement
};

}  // namespace

FramedMessage::FramedMessage(SyslogFraming framing, std::string_view header,
                             std::string_view record) {
  if (framing == SyslogFraming::kLineFeed) {
    parts_ = {header, record, EndsWithLineFeed(record) ? std::string_view() : kLineFeed,
              std::string_view()};
    return;
  }
  if (EndsWithLineFeed(record)) record.remove_suffix(1);
  // Twenty digits hold any size_t, and the space makes 21 of the 24.
  char* const end =
      std::to_chars(count_.data(), count_.data() + count_.size() - 1, header.size() + record.size())
          .ptr;
  *end = ' ';
  parts_ = {std::string_view(count_.data(), static_cast<size_t>(end + 1 - count_.data())), header,
            record, std::string_view()};
}

std::unique_ptr<FileSender> NewStreamSender(SenderLink* link, const FileSendOptions& options,
                                            SendReport* report, SyslogFraming framing) {
  return std::make_unique<StreamSender>(link, options, report, framing);
}

std::unique_ptr<FileSender> NewDatagramSender(SenderLink* link, const FileSendOptions& options,
                                              SendReport* report) {
  return std::make_unique<DatagramSender>(link, options, report);
}

std::unique_ptr<FileSender> NewRelpSender(SenderLink* link, const FileSendOptions& options) {
  return std::make_unique<RelpSender>(link, options);
}

}  // namespace kestrel

#include "output/relp.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <span>

namespace kestrel {
namespace {

constexpr size_t kMaxTxnrDigits = 9;
constexpr size_t kMaxCommandLength = 32;
constexpr size_t kMaxDatalenDigits = 9;
// Frames are gathered into writes of about this size; the window usually
// fills first, so one write carries the whole window.
constexpr size_t kWriteBytes = 256 * 1024;
// How long the end of a session waits for the receiver to close it.
constexpr std::chrono::seconds kRelpCloseWait{1};
// One read of answers: an answer to a message is about 15 bytes.
constexpr size_t kReadBytes = 16 * 1024;

constexpr std::string_view kOffers = "relp_version=0\nrelp_software=kestrel-relay\ncommands=syslog";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

Status FrameError(std::string_view what) {
  return Status::Unavailable(fmt::format("relp: malformed frame from the receiver: {}", what));
}

// Reads up to `max_digits` digits at *pos; nullopt when the input ends
// inside them, an error when there are none or too many.
Result<std::optional<uint64_t>> ParseNumber(std::string_view input, size_t* pos, size_t max_digits,
                                            std::string_view name) {
  uint64_t value = 0;
  size_t digits = 0;
  while (*pos < input.size() && IsDigit(input[*pos])) {
    if (++digits > max_digits) return FrameError(fmt::format("{} too long", name));
    value = value * 10 + static_cast<uint64_t>(input[*pos] - '0');
    ++*pos;
  }
  if (*pos == input.size()) return std::optional<uint64_t>();
  if (digits == 0) return FrameError(fmt::format("{} is not a number", name));
  return std::optional<uint64_t>(value);
}

// "txnr command datalen", what a frame holds before its data.
void AppendFrameHead(std::string* out, uint32_t txnr, std::string_view command, size_t datalen) {
  fmt::format_to(std::back_inserter(*out), "{} {} {}", txnr, command, datalen);
}

}  // namespace

void AppendRelpFrame(std::string* out, uint32_t txnr, std::string_view command,
                     std::string_view data) {
  AppendFrameHead(out, txnr, command, data.size());
  if (!data.empty()) {
    out->push_back(' ');
    out->append(data);
  }
  out->push_back('\n');
}

Result<std::optional<RelpFrame>> ParseRelpFrame(std::string_view input, size_t max_data,
                                                size_t* consumed) {
  using Parsed = std::optional<RelpFrame>;
  size_t pos = 0;
  Result<std::optional<uint64_t>> txnr = ParseNumber(input, &pos, kMaxTxnrDigits, "txnr");
  if (!txnr.ok()) return txnr.status();
  if (!txnr->has_value()) return Parsed();
  if (input[pos++] != ' ') return FrameError("no space after txnr");

  const size_t command_start = pos;
  while (pos < input.size() && IsLetter(input[pos])) {
    if (pos - command_start >= kMaxCommandLength) return FrameError("command too long");
    ++pos;
  }
  if (pos == input.size()) return Parsed();
  if (pos == command_start) return FrameError("no command");
  const std::string_view command = input.substr(command_start, pos - command_start);
  if (input[pos++] != ' ') return FrameError("no space after command");

  Result<std::optional<uint64_t>> datalen = ParseNumber(input, &pos, kMaxDatalenDigits, "datalen");
  if (!datalen.ok()) return datalen.status();
  if (!datalen->has_value()) return Parsed();
  const uint64_t length = **datalen;
  if (length > max_data) {
    return FrameError(fmt::format("datalen {} over the limit of {}", length, max_data));
  }
  size_t data_start = pos;
  if (length > 0 || input[pos] == ' ') {
    // An empty frame may still carry the separator; its trailer follows.
    if (input[pos] != ' ') return FrameError("no space after datalen");
    data_start = ++pos;
  }
  const size_t trailer = data_start + static_cast<size_t>(length);
  if (trailer >= input.size()) return Parsed();
  if (input[trailer] != '\n') return FrameError("trailer is not a line feed");
  RelpFrame frame;
  frame.txnr = static_cast<uint32_t>(**txnr);
  frame.command = std::string(command);
  frame.data = std::string(input.substr(data_start, static_cast<size_t>(length)));
  *consumed = trailer + 1;
  return Parsed(std::move(frame));
}

Result<RelpAnswer> ParseRelpAnswer(std::string_view data) {
  if (data.size() < 3 || !IsDigit(data[0]) || !IsDigit(data[1]) || !IsDigit(data[2]) ||
      (data.size() > 3 && data[3] != ' ' && data[3] != '\n')) {
    return FrameError("answer does not start with a three-digit code");
  }
  RelpAnswer answer;
  answer.code = (data[0] - '0') * 100 + (data[1] - '0') * 10 + (data[2] - '0');
  std::string_view rest = data.substr(3);
  const size_t line_end = rest.find('\n');
  std::string_view text = rest.substr(0, line_end);
  if (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  answer.text = std::string(text);
  if (line_end != std::string_view::npos) answer.offers = std::string(rest.substr(line_end + 1));
  return answer;
}

bool RelpOffersCommand(std::string_view offers, std::string_view command) {
  constexpr std::string_view kCommands = "commands=";
  while (!offers.empty()) {
    const size_t end = offers.find('\n');
    std::string_view line = offers.substr(0, end);
    offers = end == std::string_view::npos ? std::string_view() : offers.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.starts_with(kCommands)) continue;
    line.remove_prefix(kCommands.size());
    while (!line.empty()) {
      const size_t comma = line.find(',');
      if (line.substr(0, comma) == command) return true;
      if (comma == std::string_view::npos) break;
      line.remove_prefix(comma + 1);
    }
  }
  return false;
}

RelpSession::RelpSession(Connection* conn, RelpSessionOptions options)
    : conn_(conn), options_(options) {}

uint32_t RelpSession::NextTxnr() {
  last_txnr_ = last_txnr_ >= kRelpMaxTxnr ? 1 : last_txnr_ + 1;
  return last_txnr_;
}

Status RelpSession::Fail(Status status) {
  if (broken_.ok()) broken_ = std::move(status);
  return broken_;
}

Status RelpSession::Open() {
  if (!broken_.ok()) return broken_;
  const uint32_t txnr = NextTxnr();
  AppendRelpFrame(&out_, txnr, "open", kOffers);
  if (Status s = WriteOut(); !s.ok()) return s;
  answer_deadline_ = std::chrono::steady_clock::now() + options_.ack_timeout;
  Result<RelpAnswer> answer = AwaitAnswer(txnr);
  if (!answer.ok()) return answer.status();
  if (answer->code != 200) {
    return Fail(Status::Unavailable(
        fmt::format("relp: the receiver refused the session: {} {}", answer->code, answer->text)));
  }
  if (!RelpOffersCommand(answer->offers, "syslog")) {
    return Fail(Status::Unavailable("relp: the receiver does not offer the syslog command"));
  }
  return Status::OK();
}

Status RelpSession::Send(std::string message) {
  if (broken_.ok()) {
    bool waited = false;
    // A full window waits until a quarter of it (32 at most) is free, not
    // just one slot: refilling one slot per answer would write one small
    // frame per round trip and read one answer per wake-up, while a quarter
    // goes in one write and its answers come back in one read. One message
    // always fits, however large: the byte bound only keeps more from piling
    // up behind it.
    const size_t low_water = options_.window - std::min<size_t>(options_.window / 4, 32);
    while (!pending_.empty() &&
           ((waited ? pending_.size() > low_water : pending_.size() >= options_.window) ||
            pending_bytes_ + message.size() > options_.max_unacked_bytes)) {
      if (!waited) {
        if (!WriteOut().ok()) break;
        answer_deadline_ = std::chrono::steady_clock::now() + options_.ack_timeout;
        waited = true;
      }
      if (!ReadAnswers().ok()) break;
    }
  }
  const uint32_t txnr = broken_.ok() ? NextTxnr() : 0;
  // A long message is written from where it is held, not copied behind the
  // frames before it: a record of many MiB is held once, not twice.
  const bool alone = message.size() >= kWriteBytes;
  if (broken_.ok() && !alone) AppendRelpFrame(&out_, txnr, "syslog", message);
  pending_bytes_ += message.size();
  pending_.push_back(Pending{txnr, false, std::move(message)});
  if (!broken_.ok()) return broken_;
  if (alone) return WriteAlone(txnr, pending_.back().message);
  if (out_.size() >= kWriteBytes) return WriteOut();
  return Status::OK();
}

Status RelpSession::WriteAlone(uint32_t txnr, std::string_view message) {
  if (Status s = WriteOut(); !s.ok()) return s;
  std::string head;
  AppendFrameHead(&head, txnr, "syslog", message.size());
  head.push_back(' ');
  const std::array<std::string_view, 3> parts = {head, message, "\n"};
  if (Status s = conn_->Write(parts); !s.ok()) return Fail(std::move(s));
  return Status::OK();
}

Status RelpSession::Flush() {
  if (Status s = WriteOut(); !s.ok()) return s;
  answer_deadline_ = std::chrono::steady_clock::now() + options_.ack_timeout;
  while (!pending_.empty()) {
    if (Status s = ReadAnswers(); !s.ok()) return s;
  }
  return Status::OK();
}

Status RelpSession::Close() {
  if (!broken_.ok()) return broken_;
  const uint32_t txnr = NextTxnr();
  closing_ = true;
  AppendRelpFrame(&out_, txnr, "close", "");
  if (Status s = WriteOut(); !s.ok()) return s;
  answer_deadline_ = std::chrono::steady_clock::now() + options_.ack_timeout;
  Result<RelpAnswer> answer = AwaitAnswer(txnr);
  if (!answer.ok()) return answer.status();
  // The receiver ends the connection after its answer; closing first would
  // leave it reading a broken session (rsyslog logs an error for each).
  // Whatever else it sends (a serverclose hint) is dropped.
  const auto deadline = std::chrono::steady_clock::now() + kRelpCloseWait;
  char buffer[kReadBytes];
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    Result<size_t> n = conn_->Read(buffer, sizeof(buffer), left);
    if (!n.ok() || *n == 0) break;
  }
  return Status::OK();
}

std::vector<std::string> RelpSession::TakeUnacknowledged() {
  std::vector<std::string> messages;
  messages.reserve(pending_.size());
  for (Pending& p : pending_) {
    if (!p.acked) messages.push_back(std::move(p.message));
  }
  pending_.clear();
  pending_bytes_ = 0;
  out_.clear();
  return messages;
}

Status RelpSession::WriteOut() {
  if (!broken_.ok()) return broken_;
  if (out_.empty()) return Status::OK();
  const std::string_view part = out_;
  Status s = conn_->Write(std::span<const std::string_view>(&part, 1));
  out_.clear();
  if (!s.ok()) return Fail(std::move(s));
  return Status::OK();
}

Result<RelpAnswer> RelpSession::AwaitAnswer(uint32_t txnr) {
  awaited_txnr_ = txnr;
  awaited_.reset();
  while (!awaited_.has_value()) {
    if (Status s = ReadAnswers(); !s.ok()) return s;
  }
  awaited_txnr_ = 0;
  RelpAnswer answer = std::move(*awaited_);
  awaited_.reset();
  return answer;
}

Status RelpSession::ReadAnswers() {
  if (!broken_.ok()) return broken_;
  // Rounded up, so a read that times out ends at or after the deadline.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(answer_deadline_ -
                                                                 std::chrono::steady_clock::now());
  const Status timed_out = Status::Unavailable(
      fmt::format("relp: no answer from the receiver within {} ms", options_.ack_timeout.count()));
  if (left.count() <= 0) return Fail(timed_out);
  char buffer[kReadBytes];
  Result<size_t> n = conn_->Read(buffer, sizeof(buffer), left);
  if (!n.ok()) {
    if (std::chrono::steady_clock::now() >= answer_deadline_) return Fail(timed_out);
    return Fail(n.status());
  }
  if (*n == 0) return Fail(Status::Unavailable("relp: the receiver closed the connection"));
  in_.append(buffer, *n);
  size_t start = 0;
  for (;;) {
    size_t consumed = 0;
    Result<std::optional<RelpFrame>> frame =
        ParseRelpFrame(std::string_view(in_).substr(start), kRelpMaxAnswerData, &consumed);
    if (!frame.ok()) return Fail(frame.status());
    if (!frame->has_value()) break;
    start += consumed;
    if (Status s = TakeAnswer(**frame); !s.ok()) return s;
  }
  in_.erase(0, start);
  return Status::OK();
}

Status RelpSession::TakeAnswer(const RelpFrame& frame) {
  if (frame.command == "serverclose") {
    // After our close it is the receiver's goodbye, not a break.
    if (closing_) return Status::OK();
    return Fail(Status::Unavailable("relp: the receiver closed the session"));
  }
  if (frame.command != "rsp") {
    return Fail(FrameError(fmt::format("unexpected command {}", frame.command)));
  }
  Result<RelpAnswer> answer = ParseRelpAnswer(frame.data);
  if (!answer.ok()) return Fail(answer.status());
  if (awaited_txnr_ != 0 && frame.txnr == awaited_txnr_) {
    awaited_ = std::move(answer).value();
    return Status::OK();
  }
  // Answers come in order as a rule; the search only matters for a
  // receiver that answers out of order, within one window.
  auto it = std::find_if(pending_.begin(), pending_.end(),
                         [&](const Pending& p) { return p.txnr == frame.txnr && !p.acked; });
  if (it == pending_.end()) {
    return Fail(FrameError(fmt::format("answer to txnr {}, which is not outstanding", frame.txnr)));
  }
  if (answer->code != 200) {
    refused_ = true;
    return Fail(Status::Unavailable(
        fmt::format("relp: the receiver refused a message: {} {}", answer->code, answer->text)));
  }
  it->acked = true;
  ++acknowledged_;
  while (!pending_.empty() && pending_.front().acked) {
    pending_bytes_ -= pending_.front().message.size();
    pending_.pop_front();
  }
  answer_deadline_ = std::chrono::steady_clock::now() + options_.ack_timeout;
  return Status::OK();
}

}  // namespace kestrel

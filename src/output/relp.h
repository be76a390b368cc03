// A client session of the Reliable Event Logging Protocol over one
// Connection: every syslog message is a numbered command that the receiver
// answers once it has taken it, so the sender knows exactly which messages
// arrived and which must go again after a break.
//
// A frame is "TXNR SP COMMAND SP DATALEN [SP DATA] LF". The session opens
// with "open" (our offers), sends each message as "syslog", and ends with
// "close". Answers ("rsp") carry "CODE SP TEXT [LF OFFERS]"; 200 means taken.
#ifndef KESTREL_OUTPUT_RELP_H_
#define KESTREL_OUTPUT_RELP_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/connection.h"
#include "base/status.h"

namespace kestrel {

// The longest record sent over relp: a frame states its length before its
// message, so a record is held whole to be sent, and a longer one is cut.
inline constexpr size_t kRelpMaxRecordBytes = size_t{16} << 20;
// Messages sent but not yet acknowledged, at most. The usual window of
// receivers built for this protocol; more buys nothing on a LAN.
inline constexpr size_t kRelpWindow = 128;
// Bytes of messages held unacknowledged, at most (one message always fits).
inline constexpr size_t kRelpMaxUnackedBytes = 8 << 20;
// How long the session waits for the next answer while one is owed.
inline constexpr std::chrono::seconds kRelpAckTimeout{30};
// The largest answer taken from a receiver: answers are short texts and
// offers; anything longer is a receiver not to be trusted.
inline constexpr size_t kRelpMaxAnswerData = 128 * 1024;
// Transaction numbers run from 1 to this, then start at 1 again.
inline constexpr uint32_t kRelpMaxTxnr = 999999999;

// One frame as read from the receiver.
struct RelpFrame {
  uint32_t txnr = 0;
  std::string command;
  std::string data;
};

// Appends the frame "txnr command datalen[ data]\n" to `out`.
void AppendRelpFrame(std::string* out, uint32_t txnr, std::string_view command,
                     std::string_view data);

// Parses the frame at the front of `input`. Returns nullopt while `input`
// holds only the beginning of a valid frame, and sets *consumed to the
// frame's length once one is whole. Fails (kUnavailable) as soon as the
// bytes cannot start a frame: a txnr longer than 9 digits, a command that is
// not 1 to 32 letters, DATALEN over `max_data` or 9 digits, a wrong
// separator or trailer. At most 9 + 32 + 9 + 3 + max_data + 1 bytes are ever
// needed, so a reader's buffer stays bounded.
Result<std::optional<RelpFrame>> ParseRelpFrame(std::string_view input, size_t max_data,
                                                size_t* consumed);

// The parts of an answer's data: "200 OK\nrelp_version=0\n...".
struct RelpAnswer {
  int code = 0;
  std::string text;    // the rest of the first line
  std::string offers;  // what follows the first line feed
};
Result<RelpAnswer> ParseRelpAnswer(std::string_view data);

// True when `offers` (one "name[=value]" a line) offers the command
// `command` in its "commands" list.
bool RelpOffersCommand(std::string_view offers, std::string_view command);

// Settings of a session; the defaults are what the daemon uses.
struct RelpSessionOptions {
  size_t window = kRelpWindow;
  size_t max_unacked_bytes = kRelpMaxUnackedBytes;
  std::chrono::milliseconds ack_timeout = kRelpAckTimeout;
};

// One session over a connected stream. Not thread-safe. The connection must
// outlive the session and is not closed by it; every wait for an answer is
// the connection's, so it ends on the stop the connection was dialed with.
//
// Once a call fails the session is broken and every later call fails with
// the same status; TakeUnacknowledged() then gives the messages that must
// go again on a new session. refused() tells a receiver that answered a
// message with something other than 200 (sending it again would not help
// at once) from a broken transport.
class RelpSession {
 public:
  RelpSession(Connection* conn, RelpSessionOptions options = {});
  RelpSession(const RelpSession&) = delete;
  RelpSession& operator=(const RelpSession&) = delete;

  // The open handshake: fails unless the receiver answers 200 and offers
  // the "syslog" command.
  Status Open();

  // Queues `message` as one "syslog" command. While the window (or the byte
  // bound) is full it first reads answers, waiting at most ack_timeout for
  // each, until a quarter of the window (32 at most) is free again. A
  // message given to a failed Send still counts as unacknowledged.
  Status Send(std::string message);

  // Hands every queued frame to the connection and waits until each message
  // is acknowledged, at most ack_timeout from one answer to the next.
  Status Flush();

  // Sends "close" and waits (bounded) for its answer. The messages were
  // acknowledged before, so a failure here loses nothing.
  Status Close();

  // The messages not acknowledged, oldest first; leaves the session with
  // none. For a broken session, to send again on a new one.
  std::vector<std::string> TakeUnacknowledged();

  // Messages acknowledged on this session so far.
  uint64_t acknowledged() const { return acknowledged_; }
  size_t unacknowledged() const { return pending_.size(); }
  bool refused() const { return refused_; }

 private:
  struct Pending {
    uint32_t txnr = 0;
    bool acked = false;
    std::string message;
  };

  uint32_t NextTxnr();
  Status WriteOut();
  // Writes the frames queued, then the frame of `message` from where it is.
  Status WriteAlone(uint32_t txnr, std::string_view message);
  // Reads once and takes every whole answer; waits at most until the time
  // left for the next answer has passed.
  Status ReadAnswers();
  Status TakeAnswer(const RelpFrame& frame);
  // Reads until an answer for `txnr` arrives (the handshake and the close).
  Result<RelpAnswer> AwaitAnswer(uint32_t txnr);
  Status Fail(Status status);

  Connection* const conn_;
  const RelpSessionOptions options_;
  uint32_t last_txnr_ = 0;
  std::deque<Pending> pending_;  // sent or queued, oldest first
  size_t pending_bytes_ = 0;
  uint64_t acknowledged_ = 0;
  std::string out_;  // frames not yet written
  std::string in_;   // answer bytes not yet parsed
  std::optional<RelpAnswer> awaited_;
  uint32_t awaited_txnr_ = 0;
  std::chrono::steady_clock::time_point answer_deadline_;
  Status broken_;
  bool closing_ = false;  // our close went out: a serverclose is expected
  bool refused_ = false;
};

}  // namespace kestrel

#endif  // KESTREL_OUTPUT_RELP_H_

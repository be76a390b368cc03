// The senders that carry one file's messages to the receiver, each by the
// rules of its transport: a plain stream, datagrams, or a RELP session.
//
// A message is a header ("<PRI>stamp host tag[pid]: ") and a record. On a
// stream and in a datagram it ends with a line feed unless the record
// already does; in a RELP frame the frame's own trailer takes its place. A
// stream may instead count octets (RFC 6587): "LEN SP MSG", no line feed.
// Only a stream with line feeds takes a record of any length, in pieces; a
// datagram, a RELP frame and a counted message carry one held whole.
// A sender takes the records one by one and decides itself how they are
// grouped into writes and what a failed connection costs.
#ifndef KESTREL_OUTPUT_SENDERS_H_
#define KESTREL_OUTPUT_SENDERS_H_

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/buffer_pool.h"
#include "base/connection.h"
#include "base/recorder.h"
#include "base/shutdown.h"
#include "base/status.h"
#include "output/cef.h"
#include "output/relp.h"

namespace kestrel {

// How messages are told apart on a stream connection.
enum class SyslogFraming {
  kLineFeed,       // each message ends with a line feed
  kOctetCounting,  // each message follows its length in decimal and a space
};

// One message as the parts of one write, views into `header` and `record`
// (which must outlive it). With line feeds: the header, the record and a
// line feed unless the record ends with one. With octet counts: the count
// of the rest, a space, the header and the record less one final line feed,
// which the count makes redundant. Not copyable: the parts view its count.
class FramedMessage {
 public:
  FramedMessage(SyslogFraming framing, std::string_view header, std::string_view record);
  FramedMessage(const FramedMessage&) = delete;
  FramedMessage& operator=(const FramedMessage&) = delete;

  std::span<const std::string_view> parts() const { return {parts_.data(), parts_.size()}; }

 private:
  std::array<char, 24> count_{};  // "<LEN> "
  std::array<std::string_view, 4> parts_;
};

// How long the end of a file on a stream connection waits for the receiver
// to end its side in turn, which proves that it read every byte.
inline constexpr std::chrono::seconds kEndOfStreamWait{10};

// What a stream sender gathers messages in before a write (a buffer of a
// BufferPool for FileSendOptions::buffers must be this large).
inline constexpr size_t kStreamBufferBytes = (size_t{1} << 20) + (64 << 10) + 1024;

// What sending one file did beyond the plain rules, for the file's log lines.
struct SendReport {
  // Records of the file handed over, and their bytes (the records' own,
  // without headers): the count of the attempt that carried the file.
  size_t records = 0;
  size_t record_bytes = 0;
  size_t records_cut = 0;     // records cut to fit one datagram
  size_t datagram_bytes = 0;  // the datagram size they were cut to
  // The receiver let our end of stream go unanswered; the file counted as
  // taken once the receiver had taken its bytes.
  bool end_unanswered = false;
};

// How one file is ended and bounded.
struct FileSendOptions {
  // How long the end of a file may wait for the receiver to take the bytes.
  std::chrono::milliseconds drain_timeout{30000};
  // Stream connections: how long the receiver has to end its side after
  // ours. Zero: nothing is asked of it; a drained send queue counts.
  std::chrono::milliseconds end_of_stream_wait = kEndOfStreamWait;
  // Looked at before each record: a stop ends the file, not sent whole.
  // Null: nothing stops a file. Must outlive the send.
  const StopSource* stop = nullptr;
  // Window, byte bound and answer wait of "relp" sessions.
  RelpSessionOptions relp;
  // Hears each write that went out: its records and bytes (Forwarded).
  // Must outlive the send.
  Recorder* recorder = &NoRecorder();
  // Where a stream sender takes its buffer from and gives it back to, so
  // the files of a pass share a few; null: one of its own. Must outlive
  // the send.
  BufferPool* buffers = nullptr;
};

// What a sender needs of the writer it works for. The writer outlives its
// senders and is used from the sender's thread only.
class SenderLink {
 public:
  virtual ~SenderLink() = default;
  // True while a connection is open.
  virtual bool connected() const = 0;
  // The connection to write on. REQUIRES: connected().
  virtual Connection& connection() = 0;
  // A new connection to the same receiver in place of the current one; on
  // failure none is left.
  virtual Status Reconnect() = 0;
  // The header for the messages of the next write: one clock reading.
  virtual std::string Header() = 0;
};

// Sends one file's messages over a SenderLink's connection, record by
// record, so the records can keep coming from a source that reads as it
// goes. Not thread-safe; the link must outlive the sender.
class FileSender {
 public:
  // What the caller does after a step.
  enum class Next {
    kContinue,   // take the next record
    kFromStart,  // a new connection waits for the file again from its first record
    kDone,       // the receiver has the file
  };

  virtual ~FileSender() = default;
  // Before the file's first record: a connection to write on.
  virtual Status Begin() = 0;
  // Takes one record; the view is good for this call only.
  virtual Result<Next> Send(std::string_view record) = 0;
  // Takes one piece of a record that comes in pieces (RecordPiece, never a
  // whole one), for senders that take them (TakesPieces). The view is good
  // for this call only.
  virtual Result<Next> SendPiece(const RecordPiece& piece) = 0;
  // True when the sender writes a record as its pieces come, so its source
  // may give pieces (RecordSource::NextPiece) instead of cut records.
  virtual bool TakesPieces() const = 0;
  // After the last record: proves the receiver has taken the file.
  virtual Result<Next> Finish() = 0;
  // The file ends here, not sent whole (its source failed, a stop came, or
  // the sender gave up): a record begun on the connection and not ended
  // must never look whole to the receiver.
  virtual void Abandon() = 0;
};

// Streams: whole messages, framed by `framing`, are gathered into large
// writes, and the connection is checked for a closed peer before each. With
// line feeds a record that comes in pieces goes out as they come: its
// header, each piece, then the line feed; a connection left with such a
// record unfinished is reset (Abort), never ended. A count must be known
// before the message's first byte, so with octet counts records come whole
// (TakesPieces is false). A stream cannot tell which of the bytes it took
// reached the receiver, so a failed connection is replaced and the file goes
// again from its start; after the last record the end of stream is proven
// (FileSendOptions). `report` may be null.
std::unique_ptr<FileSender> NewStreamSender(SenderLink* link, const FileSendOptions& options,
                                            SendReport* report,
                                            SyslogFraming framing = SyslogFraming::kLineFeed);

// Datagrams: one message each. A failed write gets one new connection and
// one more write, and nothing before it goes again; a message longer than
// the largest datagram is cut to it and counted in `report` (may be null).
// A refusal seen on the way fails the file after its last record.
std::unique_ptr<FileSender> NewDatagramSender(SenderLink* link, const FileSendOptions& options,
                                              SendReport* report);

// RELP: every message is one command of a session opened on Begin and closed
// at the end, and the file is sent once each message is acknowledged. When
// a session breaks, the messages not acknowledged go again, in order, on a
// new one; nothing acknowledged goes twice, and the source is never read
// twice. A refused message ends the file with the receiver's answer.
std::unique_ptr<FileSender> NewRelpSender(SenderLink* link, const FileSendOptions& options);

}  // namespace kestrel

#endif  // KESTREL_OUTPUT_SENDERS_H_

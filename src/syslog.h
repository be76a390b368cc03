// Forwarding of CEF records to the syslog receiver, and the syslog writer
// that frames each record as one BSD-style syslog line:
//
//   <PRI>2024-03-05T14:07:09+01:00 relay01 kestrel-emitter[4321]: CEF:1|...\n
//
// ("<PRI>Mar  5 14:07:09 kestrel-emitter[4321]: ..." on "unix"/"unixgram").
#ifndef KESTREL_SYSLOG_H_
#define KESTREL_SYSLOG_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/filesystem.h"
#include "base/logger.h"
#include "base/shutdown.h"
#include "base/status.h"
#include "base/timeutil.h"
#include "config.h"
#include "output/net.h"
#include "output/relp.h"

namespace kestrel {

// What a syslog writer takes from its surroundings. Empty members mean the
// host's own: its sockets, its wall clock, its host name.
struct SyslogEnv {
  Dialer* dialer = nullptr;
  const Clock* clock = nullptr;
  // The host name; an empty result makes the writer use the connection's
  // local address instead.
  std::function<std::string()> host_name;
};

// The host's name: the uname node name when it is 1 to 63 bytes long, else
// the content of /proc/sys/kernel/hostname less one trailing line feed, else
// empty.
std::string LocalHostName();
// The rule above with its inputs exposed: `node_name` is nullopt when uname
// failed; `proc_path` is read through `fs` with one read of at most 512 bytes.
std::string ChooseHostName(std::optional<std::string_view> node_name, const std::string& proc_path,
                           FileSystem& fs = PosixFileSystem());

// One file's CEF records, front to back, as a sender reads them: from a text
// in memory, or from a scanner over a download that cannot be held whole.
class RecordSource {
 public:
  virtual ~RecordSource() = default;

  // The next record; false at the end of the file or when reading failed
  // (then status() says why). The view stays valid until the next call.
  virtual bool Next(std::string_view* record) = 0;
  // Goes back to the file's first record. A stream connection that failed
  // leaves unknown what the receiver read, so a new one carries the file
  // again from its start; a source over a download fetches it again.
  virtual Status Restart() = 0;
  // Why reading stopped early (Next, or a Restart that failed); OK while
  // nothing failed.
  virtual Status status() const { return Status::OK(); }
};

// The CEF records of a text, one per line at most, in order. A line is what
// lies between line feeds; its record runs from the first "CEF:1|" (exact
// case) to the end of the line, carriage return included. The cursor can be
// rewound to a position it reported, so a reader can go back over records.
class CefRecords : public RecordSource {
 public:
  explicit CefRecords(std::string_view content) : content_(content) {}

  // The next record; false when no line is left. Views point into the text.
  bool Next(std::string_view* record) override;
  Status Restart() override {
    position_ = 0;
    return Status::OK();
  }
  // Where the next search starts; a value for Rewind.
  size_t position() const { return position_; }
  void Rewind(size_t position) { position_ = position; }

 private:
  std::string_view content_;
  size_t position_ = 0;  // content_.size() + 1 once the last line is done
};

// The record of one line, or nullopt when the line holds none.
std::optional<std::string_view> ExtractCefRecord(std::string_view line);

// How long the end of a file on a stream connection waits for the receiver
// to end its side in turn, which proves that it read every byte.
inline constexpr std::chrono::seconds kEndOfStreamWait{10};

// What sending one file did beyond the plain rules, for the file's log lines.
struct SendReport {
  size_t records_cut = 0;     // records cut to fit one datagram
  size_t datagram_bytes = 0;  // the datagram size they were cut to
  // The receiver let our end of stream go unanswered; the file counted as
  // taken once the receiver had taken its bytes.
  bool end_unanswered = false;
};

// How SyslogWriter::SendAll ends and bounds one file.
struct FileSendOptions {
  // How long the end of a file may wait for the receiver to take the bytes.
  std::chrono::milliseconds drain_timeout{30000};
  // Stream connections: how long the receiver has to end its side after
  // ours. Zero: nothing is asked of it; a drained send queue counts.
  std::chrono::milliseconds end_of_stream_wait = kEndOfStreamWait;
  // Looked at before each write (null: nothing stops a file).
  const StopSource* stop = nullptr;
  // Window, byte bound and answer wait of "relp" sessions.
  RelpSessionOptions relp;
};

// What one pass has learnt of its receiver, shared by the files it sends.
struct ReceiverPassState {
  // The receiver let an end of stream go unanswered: it was named once, and
  // later files of the pass do not wait for it again.
  bool ignores_end_of_stream = false;
};

// A connection to a syslog receiver that frames and sends messages.
// Thread-safe: connect, send and close hold the writer's lock.
class SyslogWriter {
 public:
  // Connects over `network` ("tcp", "udp", "tcp4", "tcp6", "udp4", "udp6",
  // "unix", "unixgram", "relp") to `address`. Fails for a priority outside 0..191
  // and with the connect error. An empty tag becomes the program's name.
  static Result<std::unique_ptr<SyslogWriter>> Open(std::string_view network,
                                                    std::string_view address, int priority,
                                                    std::string_view tag,
                                                    const SyslogEnv& env = {});
  ~SyslogWriter();
  SyslogWriter(const SyslogWriter&) = delete;
  SyslogWriter& operator=(const SyslogWriter&) = delete;

  // Sends `text` as one message at `severity` (its three low bits count).
  // A stream connection whose peer has closed it is replaced first; a failed
  // write gets one new connection and one more write. Gives the length of
  // `text`, or the error of the last step. Not for "relp" (an error).
  Result<size_t> Send(int severity, std::string_view text);

  // Sends every record that `records` still holds, as one message each, and
  // returns OK only when all of them were handed to the receiver.
  //
  // Stream connections: whole messages are grouped into large writes; the
  // connection is checked for a closed peer before each write. At the end
  // the sending side is shut and the receiver has `end_of_stream_wait` to
  // end its side, which proves it read every byte; a reset in its place
  // fails the file. A receiver that does neither in time is counted in
  // `report`, and the file counts as sent once the receiver has taken every
  // byte (within `drain_timeout`). When the connection fails, nobody can
  // tell what the receiver read, so a new connection carries the file again
  // from the start (records->Restart()). A new connection that fails before
  // it gets past the previous failure, or a fourth failure, ends the call
  // with the error.
  //
  // Datagrams: one message each; a failed write gets one new connection and
  // one more write. A message longer than the largest datagram the socket
  // takes is cut to that size, counted in `report`. When the receiver's host
  // refused a datagram already sent (nothing listens), the call fails after
  // the last record.
  //
  // "relp": every message is one command of a session (relp.h, with the
  // settings `options.relp`) opened for the call and closed at its end; the
  // call succeeds once the receiver has acknowledged each message. When the
  // session breaks, the messages not acknowledged go again, in order, on a
  // new one; nothing acknowledged is sent twice. A message the receiver
  // refuses ends the call with its answer; so do more than
  // kMaxStreamReconnects sessions that break before any acknowledgement.
  //
  // A stop asked of `options.stop` is looked at before each write; it ends
  // the call with kUnavailable, the file not sent whole.
  Status SendAll(int severity, RecordSource* records, const FileSendOptions& options,
                 SendReport* report = nullptr);

  // Closes the connection; the next send connects again.
  Status Close();

  // The HOSTNAME field in use.
  std::string host_name() const;

 private:
  SyslogWriter(std::string network, std::string address, int priority, std::string tag,
               std::string host_name, const SyslogEnv& env);

  // The rules by which one file's writes reach the receiver; defined in
  // syslog.cc. They work on conn_ while SendAll holds mu_.
  class FileSender;
  class StreamSender;
  class DatagramSender;
  class RelpSender;

  Status Connect();  // REQUIRES: mu_ held
  // "<PRI>stamp host tag[pid]: " for the clock's current reading.
  std::string Header(int severity) const;  // REQUIRES: mu_ held

  const std::string network_;
  const std::string address_;
  const int priority_;
  const std::string tag_;
  Dialer* const dialer_;
  const Clock* const clock_;
  const bool short_form_;

  mutable std::mutex mu_;
  std::string host_name_;             // guarded by mu_
  std::unique_ptr<Connection> conn_;  // guarded by mu_
};

// Options for sendSyslogMessage; the defaults are what the daemon uses.
struct SyslogSendOptions {
  SyslogEnv env;
  // Where the time-stamped "Error writing to syslog: ..." line goes when no
  // writer can be opened; standard error when null.
  LogSink* error_output = nullptr;
  // How long the end of a file may wait for the receiver to take the bytes.
  std::chrono::milliseconds drain_timeout{30000};
  // How long the end of a file on a stream waits for the receiver's end.
  std::chrono::milliseconds end_of_stream_wait = kEndOfStreamWait;
  // Shared by the files of one pass (null: each file stands alone).
  ReceiverPassState* pass = nullptr;
  // Asked between writes: a stop cuts the file short, and it counts as not
  // sent. Null: nothing stops a file.
  const StopSource* stop = &ProcessStop();
  // Window, byte bound and answer wait of "relp" sessions.
  RelpSessionOptions relp;
};

// Sends every CEF record of the file `file_name` (its text is `content`) to
// the receiver of `syslog` over one connection, after a probe connection that
// proves the receiver is reachable. Returns OK only when every record was
// handed to the receiver; otherwise the error (already logged), and the
// caller must not count the file as forwarded. Records cut to fit a datagram
// still count as handed over; one warning line names the file and the count.
// When `records` fails to read, its error is returned without a log line.
Status sendSyslogMessage(const SyslogConfig& syslog, std::string_view file_name,
                         std::string_view content, const SyslogSendOptions& options = {});
// The same for records read from `records`, which may be restarted.
Status sendSyslogMessage(const SyslogConfig& syslog, std::string_view file_name,
                         RecordSource* records, const SyslogSendOptions& options = {});

// "2024/03/05 14:07:09 <message>\n" in the local time of `now`; no line feed
// is added when the message already ends with one.
std::string FormatStderrLine(const Time& now, std::string_view message);

}  // namespace kestrel

#endif  // KESTREL_SYSLOG_H_

// The syslog writer: a connection to the receiver that frames each record
// as one BSD-style syslog line,
//
//   <PRI>2024-03-05T14:07:09+01:00 relay01 kestrel-emitter[4321]: CEF:1|...\n
//
// ("<PRI>Mar  5 14:07:09 kestrel-emitter[4321]: ..." on "unix"/"unixgram"),
// or, when asked, with an RFC 5424 header,
//
//   <PRI>1 2024-03-05T13:07:09Z relay01 kestrel-emitter 4321 - - CEF:1|...\n
//
// and on a stream optionally counted instead of ended by a line feed
// ("113 <PRI>1 ..."), and hands whole files to the sender of its transport
// (senders.h).
#ifndef KESTREL_OUTPUT_SYSLOG_WRITER_H_
#define KESTREL_OUTPUT_SYSLOG_WRITER_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/connection.h"
#include "base/mutex.h"
#include "base/status.h"
#include "base/timeutil.h"
#include "output/cef.h"
#include "output/dialer.h"
#include "output/senders.h"

namespace kestrel {

// The layout of a message's header.
enum class SyslogFormat {
  // "<PRI>stamp host tag[pid]: ": RFC 3164's layout with an RFC 3339 stamp in
  // the local zone; on "unix"/"unixgram" the month-day stamp and no host.
  kRfc3164,
  // "<PRI>1 stamp host app-name procid - - ": the stamp in UTC, "-" for a
  // host name that cannot be learnt, no message id and no structured data.
  kRfc5424,
};

// The syslog facilities by the names syslog.conf gives them, with their
// codes (RFC 5424, 6.2.1).
struct SyslogFacility {
  const char* name;
  int code;
};
inline constexpr SyslogFacility kSyslogFacilities[] = {
    {"kern", 0},      {"user", 1},    {"mail", 2},    {"daemon", 3},  {"auth", 4},
    {"syslog", 5},    {"lpr", 6},     {"news", 7},    {"uucp", 8},    {"cron", 9},
    {"authpriv", 10}, {"ftp", 11},    {"local0", 16}, {"local1", 17}, {"local2", 18},
    {"local3", 19},   {"local4", 20}, {"local5", 21}, {"local6", 22}, {"local7", 23}};

// The code of the facility `name` (exact case), or nullopt.
std::optional<int> SyslogFacilityCode(std::string_view name);

// True for a tag that fits RFC 5424's APP-NAME, so it reads the same in both
// formats: 1 to 48 printable ASCII characters, none of them a space.
bool IsSyslogTag(std::string_view tag);

// What a syslog writer takes from its surroundings; each must outlive it.
struct SyslogWriterOptions {
  // Both required.
  Dialer* dialer = nullptr;
  const Clock* clock = nullptr;
  // The host name; empty: LocalHostName(). An empty result makes the writer
  // use the connection's local address instead.
  std::function<std::string()> host_name;
  SyslogFormat format = SyslogFormat::kRfc3164;
  // Streams only: Open refuses octet counts on any other network.
  SyslogFraming framing = SyslogFraming::kLineFeed;
};

// A connection to a syslog receiver that frames and sends messages.
// Thread-safe: connect, send and close hold the writer's lock.
class SyslogWriter {
 public:
  // Connects over `network` (a dialer network: "tcp", "udp", "tcp4", "tcp6",
  // "udp4", "udp6", "unix", "unixgram", "tls", "relp") to `address`. Fails
  // for a priority outside 0..191, for octet counts on a network that is no
  // stream, and with the connect error. An empty tag becomes the program's
  // name.
  static Result<std::unique_ptr<SyslogWriter>> Open(std::string_view network,
                                                    std::string_view address, int priority,
                                                    std::string_view tag,
                                                    const SyslogWriterOptions& options);
  ~SyslogWriter();
  SyslogWriter(const SyslogWriter&) = delete;
  SyslogWriter& operator=(const SyslogWriter&) = delete;

  // Sends `text` as one message at `severity` (its three low bits count).
  // A stream connection whose peer has closed it is replaced first; a failed
  // write gets one new connection and one more write. Gives the length of
  // `text`, or the error of the last step. Not for "relp" (an error).
  Result<size_t> Send(int severity, std::string_view text);

  // Sends every record that `records` still holds, one message each, by the
  // rules of the network's sender (senders.h), and returns OK only when all
  // of them were handed to the receiver. A stream's sender reads records in
  // pieces (RecordSource::NextPiece), the others whole (Next). When a
  // sender asks for the file from its start, `records` is restarted; a
  // source that fails ends the call with its error. A stop asked of
  // `options.stop` is looked at before each record; it ends the call with
  // kUnavailable, the file not sent whole. A call that fails with a record
  // begun on a stream and not ended resets the connection (Connection::
  // Abort) instead of ending it, so that part never passes for a whole
  // record. `report` may be null.
  Status SendAll(int severity, RecordSource* records, const FileSendOptions& options,
                 SendReport* report = nullptr);

  // Closes the connection; the next send connects again.
  Status Close();

  // True when SendAll reads the records of `network` in pieces: the
  // streams ("tcp", "tcp4", "tcp6", "unix", "tls") framed by line feeds,
  // which write a record as it comes and so take one of any length.
  static bool TakesRecordPieces(std::string_view network,
                                SyslogFraming framing = SyslogFraming::kLineFeed);
  // True for the networks that take octet counts: the streams.
  static bool IsStream(std::string_view network);

  // The HOSTNAME field in use.
  std::string host_name() const;

 private:
  class Link;  // the writer as its senders see it

  SyslogWriter(std::string network, std::string address, int priority, std::string tag,
               std::string host_name, const SyslogWriterOptions& options);

  // Sends one framed message on the connection. REQUIRES: a connection.
  Status WriteMessage(int severity, std::string_view text) REQUIRES(mu_);

  Status Connect() REQUIRES(mu_);
  std::string Header(int severity) const REQUIRES(mu_);  // one clock reading

  const std::string network_;
  const std::string address_;
  const int priority_;
  const std::string tag_;
  Dialer* const dialer_;
  const Clock* const clock_;
  const SyslogFormat format_;
  const SyslogFraming framing_;
  const bool short_form_;

  mutable Mutex mu_;
  std::string host_name_ GUARDED_BY(mu_);
  std::unique_ptr<Connection> conn_ GUARDED_BY(mu_);
};

}  // namespace kestrel

#endif  // KESTREL_OUTPUT_SYSLOG_WRITER_H_

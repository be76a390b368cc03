// The receiver's dialer: the one place where the kinds of connection the
// syslog writer asks for become sockets (socket.h) and TLS sessions over
// them (tls.h).
//
// Networks: "tcp", "tcp4", "tcp6", "udp", "udp4", "udp6", "unix" and
// "unixgram" are dialed as socket.h dials them; "relp" is a "tcp" stream
// (the session on top is relp.h's, above this); "tls" is a "tcp" stream
// carrying a verified TLS session. Dialing has no time limit of its own: the
// operating system's connect timeout bounds it.
#ifndef KESTREL_OUTPUT_DIALER_H_
#define KESTREL_OUTPUT_DIALER_H_

#include <chrono>
#include <memory>
#include <string_view>

#include "base/connection.h"
#include "base/shutdown.h"
#include "base/status.h"
#include "output/tls.h"

namespace kestrel {

// The write time-out of the daemon's dialers.
inline constexpr std::chrono::seconds kSystemWriteTimeout{60};

struct DialerOptions {
  // A stream write that moves no byte for this long fails, so a receiver
  // that stops reading cannot hold the sender for ever; each step of a TLS
  // handshake waits this long at most. Zero: no limit.
  std::chrono::milliseconds write_timeout = kSystemWriteTimeout;
  // The trust anchors and client certificate of "tls" sessions; without
  // them dialing "tls" fails rather than speak clear text.
  std::shared_ptr<const TlsContext> tls{};
  // Ends every connect, handshake and wait of the connections dialed; must
  // outlive them. Null: nothing stops them.
  const StopSource* stop = nullptr;
};

// Dials with the host's sockets and resolver. Thread-safe; shares `tls`
// with every session it starts.
class SocketDialer : public Dialer {
 public:
  explicit SocketDialer(DialerOptions options) : options_(std::move(options)) {}
  Result<std::unique_ptr<Connection>> Dial(std::string_view network,
                                           std::string_view address) override;

 private:
  const DialerOptions options_;
};

}  // namespace kestrel

#endif  // KESTREL_OUTPUT_DIALER_H_

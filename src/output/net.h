// Client sockets for the syslog writer: dialing with name resolution, whole
// message writes, and the checks a long-lived stream connection needs.
//
// Networks: "tcp", "tcp4", "tcp6", "udp", "udp4", "udp6" take "host:port",
// where an IPv6 literal must stand in square brackets ("[::1]:514") and a host
// name is resolved; "unix" and "unixgram" take a socket path; "tls" takes
// "host:port" like "tcp" and runs a verified TLS session over the connection
// (see tls.h); "relp" takes "host:port" and connects as "tcp" does (the
// session on top is relp.h's). Dialing has no time limit of its own: the operating system's
// connect timeout bounds it.
#ifndef KESTREL_OUTPUT_NET_H_
#define KESTREL_OUTPUT_NET_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/shutdown.h"
#include "base/status.h"

namespace kestrel {

class TlsContext;  // tls.h

// How a stream's receiver answered the end of what was sent to it.
enum class StreamEnd {
  kClosed,  // it ended its side in turn, after it had read every byte
  kSilent,  // it neither ended its side nor reset within the wait
};

// One connected socket. Not thread-safe; the owner serialises calls.
class Connection {
 public:
  virtual ~Connection() = default;

  // True for byte streams (TCP, unix), false for datagram sockets.
  virtual bool IsStream() const = 0;

  // Hands the concatenation of `parts` to the socket with one send call:
  // one datagram on a datagram socket. A stream socket that takes only part
  // of it (a signal) is given the rest; an error can leave a prefix sent.
  // On a datagram socket, Refused means the receiver's host refused an
  // earlier datagram (nothing listens there).
  virtual Status Write(std::span<const std::string_view> parts) = 0;

  // Reads what the peer sent, at most `size` bytes, waiting at most
  // `timeout` for the first byte. 0 means the peer ended the stream; a reset,
  // an error or the timeout passing without a byte fail with Unavailable.
  virtual Result<size_t> Read(char* buffer, size_t size, std::chrono::milliseconds timeout) = 0;

  // Without blocking: true when the peer has closed its end (a zero-byte
  // read) or the connection carries an error. Always false for datagrams.
  virtual bool PeerClosed() = 0;

  // Stream sockets: waits until the peer has taken every byte written so far
  // (the send queue is empty) while the connection stays open. Fails when
  // the peer closes or resets first, or when `timeout` passes. Datagram
  // sockets wait a moment (20 ms at most) for a refusal of what was sent
  // and fail with Refused when one comes.
  virtual Status WaitDrained(std::chrono::milliseconds timeout) = 0;

  // Stream sockets: ends the sending side (a TLS session sends its close
  // notification first) and waits up to `timeout` for the receiver to end
  // its side in turn, reading and dropping whatever it sends. TCP delivers
  // in order, so a receiver that read our end of stream read every byte
  // before it; one that closes with bytes unread answers with a reset. A
  // reset or any other error fails, and so does a stop asked of `stop` (null:
  // none) during the wait. Nothing can be written afterwards.
  virtual Result<StreamEnd> EndStream(std::chrono::milliseconds timeout,
                                      const StopSource* stop) = 0;

  // The largest datagram this socket sends in one piece: the UDP payload
  // limit of its address family, or what the send buffer of a unix datagram
  // socket admits. 0 for streams, which have no such limit.
  virtual size_t MaxDatagramSize() const = 0;

  // The local address in text form: "ip:port" ("[ipv6]:port") or a path.
  virtual std::string LocalAddress() const = 0;

  // Closes the socket and reports the close's failure. Idempotent.
  virtual Status Close() = 0;
};

// Opens connections. The default uses the host's sockets and resolver.
class Dialer {
 public:
  virtual ~Dialer() = default;
  virtual Result<std::unique_ptr<Connection>> Dial(std::string_view network,
                                                   std::string_view address) = 0;
};
// Dials with the host's sockets and resolver. A write on a stream connection
// that moves no byte for `write_timeout` fails, so a receiver that stops
// reading cannot hold the sender for ever; connecting has no limit of its own.
// Network "tls" needs `tls`, the verification settings and client
// certificate its sessions use; without it dialing "tls" fails. The TLS
// handshake waits at most `write_timeout` for each step of the receiver.
class SocketDialer : public Dialer {
 public:
  explicit SocketDialer(std::chrono::milliseconds write_timeout,
                        std::shared_ptr<const TlsContext> tls = nullptr)
      : write_timeout_(write_timeout), tls_(std::move(tls)) {}
  Result<std::unique_ptr<Connection>> Dial(std::string_view network,
                                           std::string_view address) override;

 private:
  std::chrono::milliseconds write_timeout_;
  std::shared_ptr<const TlsContext> tls_;
};

// The write timeout of the daemon's dialers.
inline constexpr std::chrono::seconds kSystemWriteTimeout{60};

// The daemon's dialer: a SocketDialer with kSystemWriteTimeout and no TLS.
Dialer& SystemDialer();

// How a connection over a socket learns that its peer is gone (waiting up to
// `timeout_ms`) and why; empty members look at the socket alone. A session
// layer brings its own, to read an alert that came before the end.
struct PeerWatch {
  std::function<bool(int timeout_ms)> closed;
  std::function<Status()> why;
};

// WaitDrained for a connected stream socket `fd`; `prefix` starts every
// error text ("write tcp 127.0.0.1:514: ").
Status WaitSocketDrained(int fd, std::chrono::milliseconds timeout, std::string_view prefix,
                         const PeerWatch& watch = {});
// EndStream for a connected stream socket `fd` whose session layer, if any,
// has said its last word; `prefix` as above.
Result<StreamEnd> EndSocketStream(int fd, std::chrono::milliseconds timeout, const StopSource* stop,
                                  std::string_view prefix);

// The local address of a socket in LocalAddress()'s form; "" when unknown.
std::string SocketLocalAddress(int fd);

// Splits "host:port" or "[host]:port". Fails on a missing port, a stray
// bracket, or more than one colon outside brackets.
Status SplitHostPort(std::string_view address, std::string* host, std::string* port);

}  // namespace kestrel

#endif  // KESTREL_OUTPUT_NET_H_

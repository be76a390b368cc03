// Every call the output side makes into the host's socket layer, in the
// manner of redis's anet.c: dialing with name resolution, writes with a
// deadline, the half-close and the waits of a connected socket (for bytes,
// for a drained send queue, for the receiver's end of stream), and the plain
// stream and datagram connections made of them. TLS (tls.h) wraps a
// descriptor dialed here and waits through the functions below; nothing
// here knows what is spoken over a socket.
//
// Socket kinds: "tcp", "tcp4", "tcp6", "udp", "udp4", "udp6" take
// "host:port", where an IPv6 literal must stand in square brackets
// ("[::1]:514") and a host name is resolved; "unix" and "unixgram" take a
// socket path.
//
// Every socket is non-blocking from its creation, so each wait is a poll
// that also watches a stop (null: none) and nothing here waits past one.
// Functions are thread-safe; a descriptor is used by one thread at a time.
#ifndef KESTREL_OUTPUT_SOCKET_H_
#define KESTREL_OUTPUT_SOCKET_H_

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/connection.h"
#include "base/fileutil.h"
#include "base/shutdown.h"
#include "base/status.h"

namespace kestrel {

// A connected socket of `network` (a socket kind above) to `address`: the
// resolver's addresses are tried in order, and the first failure is the one
// reported. `label` names the dial in error texts ("dial <label> <address>:
// <reason>"). Connecting has no time limit of its own (the operating
// system's connect timeout bounds it) but ends on a stop. The descriptor is
// non-blocking and closed on exec.
Result<UniqueFd> DialSocket(std::string_view network, std::string_view address,
                            std::string_view label, const StopSource* stop);

// True when `network` is a stream socket kind ("tcp", "tcp4", "tcp6",
// "unix").
bool IsStreamSocket(std::string_view network);

// The plain connection over a descriptor from DialSocket. Error texts start
// "write <label> <address>: " (or "read ..."). A stream write that moves no
// byte for `write_timeout` fails (zero: no limit), so a receiver that stops
// reading cannot hold the sender for ever. Every wait ends on `stop`, which
// must outlive the connection.
std::unique_ptr<Connection> NewSocketConnection(UniqueFd fd, bool stream, std::string label,
                                                std::string address,
                                                std::chrono::milliseconds write_timeout,
                                                const StopSource* stop);

// How a wait on a socket ended.
enum class SocketWait { kReady, kTimedOut, kStopped };

// Waits until `fd` shows one of the poll(2) `events` (errors and hang-ups
// always count), `timeout` passes (negative: no limit) or `stop` is
// requested; a stop wins over a ready socket. `*revents`, when given, gets
// what the socket showed.
Result<SocketWait> WaitSocket(int fd, short events, std::chrono::milliseconds timeout,
                              const StopSource* stop, short* revents = nullptr);

// The error pending on a socket (SO_ERROR), taken off it; 0 when none.
int TakeSocketError(int fd);

// How a connection over a socket learns that its peer is gone (waiting up to
// `timeout_ms`) and why; empty members look at the socket alone. A session
// layer brings its own, to read an alert that came before the end.
struct PeerWatch {
  std::function<bool(int timeout_ms)> closed;
  std::function<Status()> why;
};

// True when the peer closed or reset the stream socket `fd`, waiting up to
// `timeout_ms` for that.
bool SocketClosed(int fd, int timeout_ms);

// Connection::WaitDrained for a connected stream socket `fd`; `prefix`
// starts every error text ("write tcp 127.0.0.1:514: ").
Status WaitSocketDrained(int fd, std::chrono::milliseconds timeout, std::string_view prefix,
                         const StopSource* stop, const PeerWatch& watch = {});

// Connection::EndStream for a connected stream socket `fd` whose session
// layer, if any, has said its last word; `prefix` as above.
Result<StreamEnd> EndSocketStream(int fd, std::chrono::milliseconds timeout, const StopSource* stop,
                                  std::string_view prefix);

// Connection::Abort for a socket: closes `fd` with a linger time of zero,
// which resets a TCP connection instead of ending it. Does nothing for an
// invalid descriptor.
void AbortSocket(UniqueFd* fd);

// The local address of a socket in Connection::LocalAddress()'s form; ""
// when unknown.
std::string SocketLocalAddress(int fd);

// Splits "host:port" or "[host]:port". Fails on a missing port, a stray
// bracket, or more than one colon outside brackets.
Status SplitHostPort(std::string_view address, std::string* host, std::string* port);

// True when `name` is an IPv4 or IPv6 address literal (no brackets).
bool IsIpAddressLiteral(const std::string& name);

}  // namespace kestrel

#endif  // KESTREL_OUTPUT_SOCKET_H_

// What the senders write on: one connection to the syslog receiver, and
// the dialer that makes them (output/socket.h and output/tls.h implement
// them over a plain socket and a TLS session). The interfaces sit here, on
// the ground floor, so that the Env can carry a dialer factory.
//
// Every wait a connection makes (for the receiver to take bytes, to answer,
// to end its side) also ends on the stop it was dialed with: a stop never
// waits for a receiver.
#ifndef KESTREL_BASE_CONNECTION_H_
#define KESTREL_BASE_CONNECTION_H_

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/status.h"

namespace kestrel {

// How a stream's receiver answered the end of what was sent to it.
enum class StreamEnd {
  kClosed,  // it ended its side in turn, after it had read every byte
  kSilent,  // it neither ended its side nor reset within the wait
};

// One connected socket, or a session over one. Not thread-safe: its owner
// serialises the calls. Owns its descriptor, closed at the latest when the
// connection is destroyed.
class Connection {
 public:
  virtual ~Connection() = default;

  // True for byte streams (TCP, TLS, unix), false for datagram sockets.
  virtual bool IsStream() const = 0;

  // Hands the concatenation of `parts` to the connection: one datagram on a
  // datagram socket. A stream waits while the receiver takes nothing, up to
  // the write time-out it was dialed with; an error can leave a prefix
  // sent. On a datagram socket, Refused means the receiver's host refused an
  // earlier datagram (nothing listens there).
  virtual Status Write(std::span<const std::string_view> parts) = 0;

  // Reads what the peer sent, at most `size` bytes, waiting at most
  // `timeout` for the first byte. 0 means the peer ended the stream; a reset,
  // an error, a stop or the timeout passing without a byte fail with
  // Unavailable.
  virtual Result<size_t> Read(char* buffer, size_t size, std::chrono::milliseconds timeout) = 0;

  // Without blocking: true when the peer has closed its end (a zero-byte
  // read) or the connection carries an error. Always false for datagrams.
  virtual bool PeerClosed() = 0;

  // Streams: waits until the peer has taken every byte written so far (the
  // send queue is empty) while the connection stays open. Fails when the
  // peer closes or resets first, when `timeout` passes, or on a stop.
  // Datagram sockets wait a moment (20 ms at most) for a refusal of what was
  // sent and fail with Refused when one comes.
  virtual Status WaitDrained(std::chrono::milliseconds timeout) = 0;

  // Streams: ends the sending side (a TLS session sends its close
  // notification first) and waits up to `timeout` for the receiver to end
  // its side in turn, reading and dropping whatever it sends. TCP delivers
  // in order, so a receiver that read our end of stream read every byte
  // before it; one that closes with bytes unread answers with a reset. A
  // reset, any other error, or a stop during the wait fails. Nothing can be
  // written afterwards. Datagrams: kSilent at once.
  virtual Result<StreamEnd> EndStream(std::chrono::milliseconds timeout) = 0;

  // The largest datagram this socket sends in one piece: the UDP payload
  // limit of its address family, or what the send buffer of a unix datagram
  // socket admits. 0 for streams, which have no such limit.
  virtual size_t MaxDatagramSize() const = 0;

  // The local address in text form: "ip:port" ("[ipv6]:port") or a path.
  virtual std::string LocalAddress() const = 0;

  // Closes the connection and reports the close's failure. Idempotent.
  virtual Status Close() = 0;

  // Closes the connection at once, dropping what was not yet sent, and
  // without ending the stream: a TCP receiver (TLS included) gets a reset,
  // so a message cut short is not taken for a whole one at the end of the
  // stream. A unix stream socket has no reset: its receiver sees the end of
  // the stream. Close afterwards does nothing.
  virtual void Abort() = 0;
};

// What a TLS session verifies and presents. Paths are opened as given.
struct TlsOptions {
  // PEM bundle of the certificates trusted to sign the receiver's; empty:
  // the system's trust store.
  std::string ca_file{};
  // The name (host name or IP address) the receiver's certificate must
  // carry; empty: the host of the dialed address.
  std::string server_name{};
  // PEM certificate chain and its private key, presented when the receiver
  // asks for a client certificate. Both or neither.
  std::string cert_file{};
  std::string key_file{};
};

// What a dialer for one receiver is made from, in plain values taken from
// the configuration: the protocol ("tcp", "udp", "tls", "relp", "unix",
// ...) and, for "tls", the files of its trust.
struct DialSettings {
  std::string protocol;
  TlsOptions tls{};
};

// Opens connections to a receiver. Implementations are thread-safe: files
// in flight at once dial through one dialer.
class Dialer {
 public:
  virtual ~Dialer() = default;
  // `network` is the dialer's name for a kind of connection ("tcp", "udp",
  // "unix", ... see dialer.h); `address` is "host:port" or a socket path.
  virtual Result<std::unique_ptr<Connection>> Dial(std::string_view network,
                                                   std::string_view address) = 0;
};

}  // namespace kestrel

#endif  // KESTREL_BASE_CONNECTION_H_

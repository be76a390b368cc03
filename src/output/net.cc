/*
 * Dials client sockets and wraps each one in SocketConnection, which sends whole messages with
 * sendmsg, reads against a deadline, and answers the liveness, drain and end-of-stream questions
 * that a long-lived stream needs. SocketDialer::Dial sends "unix" and "unixgram" to DialUnix.
 * Every other network is checked with SplitHostPort, resolved with getaddrinfo, and tried address
 * by address; a connected "tls" socket is handed to DialTls. WaitSocketDrained and EndSocketStream
 * work on a raw descriptor, and the former takes a PeerWatch, so a session layer over the same
 * socket can supply its own closed and why checks. SocketConnection keeps the network and address
 * only to build error texts.
 */
#include "output/net.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fmt/format.h>
#include <limits.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <vector>

#include "base/fileutil.h"
#include "output/tls.h"

namespace kestrel {
namespace {

// Gives "ip:port", "[ipv6]:port" or a unix path, and "" for other families. The unix path length
// is `len` less the offset of sun_path, and strnlen stops at the first NUL. An unnamed unix
// socket, whose `len` covers only the family, yields "".
std::string SockaddrText(const sockaddr* sa, socklen_t len) {
  char host[INET6_ADDRSTRLEN] = "";
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof(host));
    return fmt::format("{}:{}", host, ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof(host));
    return fmt::format("[{}]:{}", host, ntohs(in6->sin6_port));
  }
  if (sa->sa_family == AF_UNIX) {
    const auto* un = reinterpret_cast<const sockaddr_un*>(sa);
    const size_t path_len = len > offsetof(sockaddr_un, sun_path)
                                ? static_cast<size_t>(len) - offsetof(sockaddr_un, sun_path)
                                : 0;
    return std::string(un->sun_path, strnlen(un->sun_path, path_len));
  }
  return "";
}

// Payload limits of one UDP datagram: 65535 less the IPv4 and UDP headers,
// and 65535 less the UDP header for IPv6 (whose length field leaves out its
// fixed header).
constexpr size_t kMaxUdp4Payload = 65507;
constexpr size_t kMaxUdp6Payload = 65527;
// Linux refuses a unix datagram longer than the send buffer less this.
constexpr size_t kUnixDatagramOverhead = 32;

// The largest datagram `fd` sends whole; 0 for a stream.
size_t DatagramLimit(int fd, bool stream) {
  // A stream returns 0, which tells callers that no datagram limit applies. When getsockname
  // fails, the IPv4 limit is returned.
  if (stream) return 0;
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return kMaxUdp4Payload;
  if (ss.ss_family == AF_INET6) return kMaxUdp6Payload;
  if (ss.ss_family != AF_UNIX) return kMaxUdp4Payload;
  // Unix datagram sockets are bounded by their send buffer: an SO_SNDBUF of 212992 gives 212960
  // bytes.
  int buffer = 0;
  socklen_t buffer_len = sizeof(buffer);
  // A failed read, or a buffer no larger than the overhead, would leave no usable size, so the
  // IPv4 limit is returned instead.
  if (::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, &buffer_len) != 0 ||
      buffer <= static_cast<int>(kUnixDatagramOverhead)) {
    return kMaxUdp4Payload;
  }
  return static_cast<size_t>(buffer) - kUnixDatagramOverhead;
}

// True when the peer closed or reset `fd`, waiting up to `timeout_ms`.
bool SocketClosed(int fd, int timeout_ms) {
  // POLLRDHUP asks to be told of the peer's half-close; POLLHUP, POLLERR and POLLNVAL are reported
  // even though they are not requested. A timeout of 0 turns this into a check that does not
  // block.
  pollfd p{fd, POLLRDHUP, 0};
  for (;;) {
    const int n = ::poll(&p, 1, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    // A poll failure other than EINTR counts as closed, so the caller stops using the socket.
    if (n < 0) return true;
    // n == 0 means the wait ended with no event, so the socket is still open.
    return n > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
  }
}

// Prefers the socket's pending error, such as a reset's text, and otherwise reports a plain close.
// Reading SO_ERROR also clears that pending error.
Status SocketClosedError(int fd, std::string_view prefix) {
  int err = 0;
  socklen_t len = sizeof(err);
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err != 0) {
    return Status::Unavailable(fmt::format("{}{}", prefix, strerror(err)));
  }
  return Status::Unavailable(fmt::format("{}connection closed by the receiver", prefix));
}

// A connected socket of either kind. The stream flag picks the write path, the meaning of errors
// and what the drain and end checks do.
class SocketConnection : public Connection {
 public:
  SocketConnection(UniqueFd fd, bool stream, std::string network, std::string address,
                   std::chrono::milliseconds write_timeout)
      : fd_(std::move(fd)),
        stream_(stream),
        network_(std::move(network)),
        address_(std::move(address)),
        write_timeout_(write_timeout),
        max_datagram_(DatagramLimit(fd_.get(), stream_)) {
    // Set after connecting: the send timeout would bound connect() too.
    if (stream_ && write_timeout_.count() > 0) {
      // Splits the milliseconds into a timeval: 1500 ms gives 1 s and 500000 µs. A send that stays
      // blocked that long then fails with EAGAIN, which WriteError reports as the receiver taking
      // nothing.
      timeval tv{};
      tv.tv_sec = static_cast<time_t>(write_timeout_.count() / 1000);
      tv.tv_usec = static_cast<suseconds_t>((write_timeout_.count() % 1000) * 1000);
      (void)::setsockopt(fd_.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    }
  }

  bool IsStream() const override { return stream_; }

  Status Write(std::span<const std::string_view> parts) override {
    if (!fd_.valid()) return WriteError(EBADF);
    // Empty parts are dropped, so they use up no iovec entries.
    iov_.clear();
    for (std::string_view part : parts) {
      if (part.empty()) continue;
      iov_.push_back(iovec{const_cast<char*>(part.data()), part.size()});
    }
    if (!stream_) {
      // A datagram must leave in one call or not at all.
      if (iov_.size() > IOV_MAX) return WriteError(EMSGSIZE);
      msghdr msg{};
      msg.msg_iov = iov_.data();
      msg.msg_iovlen = iov_.size();
      for (;;) {
        // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of a SIGPIPE that could
        // end the process.
        if (::sendmsg(fd_.get(), &msg, MSG_NOSIGNAL) >= 0) return Status::OK();
        if (errno != EINTR) return WriteError(errno);
      }
    }
    size_t next = 0;
    while (next < iov_.size()) {
      msghdr msg{};
      msg.msg_iov = iov_.data() + next;
      // Each call passes at most IOV_MAX entries; the outer loop sends the rest.
      msg.msg_iovlen = std::min<size_t>(iov_.size() - next, IOV_MAX);
      ssize_t n = ::sendmsg(fd_.get(), &msg, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return WriteError(errno);
      }
      // Skip what went out; resume inside a partly sent part.
      size_t sent = static_cast<size_t>(n);
      // With parts of 10, 20 and 30 bytes and n = 25, the first part is skipped, leaving sent =
      // 15. The second part then resumes 15 bytes in, with 5 bytes left.
      while (next < iov_.size() && sent >= iov_[next].iov_len) {
        sent -= iov_[next].iov_len;
        ++next;
      }
      if (sent > 0) {
        iov_[next].iov_base = static_cast<char*>(iov_[next].iov_base) + sent;
        iov_[next].iov_len -= sent;
      }
    }
    return Status::OK();
  }

  Result<size_t> Read(char* buffer, size_t size, std::chrono::milliseconds timeout) override {
    if (!fd_.valid()) return ReadError(EBADF);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // MSG_DONTWAIT keeps recv from blocking; the only wait is the poll below, bounded by the
      // time still left.
      const ssize_t n = ::recv(fd_.get(), buffer, size, MSG_DONTWAIT);
      if (n > 0) {
        // TCP_QUICKACK asks for the acknowledgement to go at once after data arrives. On a unix
        // socket the call fails, and the failure is ignored.
        const int on = 1;
        (void)::setsockopt(fd_.get(), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof(on));
      }
      // n == 0 is the peer's end of stream and is returned as 0, not as an error.
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return ReadError(errno);
      // Rounding up means 0.4 ms left polls for 1 ms instead of 0, so the loop does not spin just
      // before the deadline.
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        return Status::Unavailable(fmt::format("read {} {}: nothing came within {} ms", network_,
                                               address_, timeout.count()));
      }
      pollfd p{fd_.get(), POLLIN, 0};
      // Whether poll reports readiness or runs out of time, the loop tries recv again. The
      // deadline check above is what ends it.
      if (::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), INT_MAX))) < 0 &&
          errno != EINTR) {
        return ReadError(errno);
      }
    }
  }

  bool PeerClosed() override {
    if (!fd_.valid()) return true;
    if (!stream_) return false;
    // A timeout of 0 makes this a check that does not block.
    return SocketClosed(fd_.get(), 0);
  }

  Status WaitDrained(std::chrono::milliseconds timeout) override {
    if (!fd_.valid()) return WriteError(EBADF);
    // A datagram socket cannot be drained; it only waits up to 20 ms for the receiver's host to
    // report a refusal.
    if (!stream_) return DatagramRefused(std::min(timeout, std::chrono::milliseconds(20)));
    return WaitSocketDrained(fd_.get(), timeout, Prefix());
  }

  Result<StreamEnd> EndStream(std::chrono::milliseconds timeout, const StopSource* stop) override {
    if (!fd_.valid()) return WriteError(EBADF);
    if (!stream_) return StreamEnd::kSilent;  // datagrams have no end to prove
    return EndSocketStream(fd_.get(), timeout, stop, Prefix());
  }

  size_t MaxDatagramSize() const override { return max_datagram_; }

  std::string LocalAddress() const override { return SocketLocalAddress(fd_.get()); }

  Status Close() override { return fd_.Close(); }

 private:
  // For example "write udp host:514: ", which starts every error text of the drain and end
  // helpers.
  std::string Prefix() const { return fmt::format("write {} {}: ", network_, address_); }

  // A refused datagram socket reports the refusal of an earlier datagram:
  // Refused says that something already sent found no receiver.
  Status WriteError(int err) const {
    // Because of SO_SNDTIMEO, EAGAIN on a stream means write_timeout_ passed with no byte moved.
    if (stream_ && (err == EAGAIN || err == EWOULDBLOCK)) {
      return Status::Unavailable(fmt::format("write {} {}: receiver took nothing for {} ms",
                                             network_, address_, write_timeout_.count()));
    }
    std::string text = fmt::format("write {} {}: {}", network_, address_, strerror(err));
    // On a datagram socket ECONNREFUSED comes from an earlier datagram, so it gets the distinct
    // Refused status that callers can tell apart.
    if (!stream_ && err == ECONNREFUSED) return Status::Refused(std::move(text));
    return Status::Unavailable(std::move(text));
  }

  Status ReadError(int err) const {
    return Status::Unavailable(fmt::format("read {} {}: {}", network_, address_, strerror(err)));
  }

  // Waits briefly for the receiver's host to refuse what was sent.
  Status DatagramRefused(std::chrono::milliseconds wait) {
    // No events are requested, so only POLLERR or POLLHUP can wake the poll before `wait` runs
    // out.
    pollfd p{fd_.get(), 0, 0};  // errors are always reported
    while (::poll(&p, 1, static_cast<int>(wait.count())) < 0 && errno == EINTR) {
    }
    int err = 0;
    socklen_t len = sizeof(err);
    // Reading SO_ERROR both gives the refusal and clears it, so the next write does not report it
    // again.
    if ((p.revents & POLLERR) != 0 &&
        ::getsockopt(fd_.get(), SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err != 0) {
      return WriteError(err);
    }
    return Status::OK();
  }

  UniqueFd fd_;
  bool stream_;
  std::string network_;
  std::string address_;
  std::chrono::milliseconds write_timeout_;
  size_t max_datagram_;
  std::vector<iovec> iov_;  // reused by every write
};

Status DialError(std::string_view network, std::string_view address, std::string_view reason) {
  return Status::Unavailable(fmt::format("dial {} {}: {}", network, address, reason));
}

// connect(2) that also finishes a connect interrupted by a signal.
int ConnectFd(int fd, const sockaddr* sa, socklen_t len) {
  // Returns 0 or an errno value, never -1, so callers can pass the result to strerror directly.
  if (::connect(fd, sa, len) == 0) return 0;
  // An interrupted connect goes on in the background. POLLOUT marks its completion, and SO_ERROR
  // gives its result.
  if (errno != EINTR) return errno;
  pollfd p{fd, POLLOUT, 0};
  // The wait has no limit of its own; the operating system's connect timeout bounds it.
  while (::poll(&p, 1, -1) < 0) {
    if (errno != EINTR) return errno;
  }
  int err = 0;
  socklen_t err_len = sizeof(err);
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &err_len) != 0) return errno;
  return err;
}

Result<std::unique_ptr<Connection>> DialUnix(std::string_view network, std::string_view path,
                                             int type, std::chrono::milliseconds write_timeout) {
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  // sun_path must keep room for a trailing NUL, so a path that fills the whole array is refused,
  // and so is an empty one.
  if (path.empty() || path.size() >= sizeof(un.sun_path)) {
    return DialError(network, path, "invalid socket path");
  }
  memcpy(un.sun_path, path.data(), path.size());
  // SOCK_CLOEXEC keeps the descriptor from passing into programs started with exec.
  UniqueFd fd(::socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return DialError(network, path, strerror(errno));
  const int err = ConnectFd(fd.get(), reinterpret_cast<const sockaddr*>(&un), sizeof(un));
  if (err != 0) return DialError(network, path, strerror(err));
  return std::unique_ptr<Connection>(new SocketConnection(
      std::move(fd), type == SOCK_STREAM, std::string(network), std::string(path), write_timeout));
}

}  // namespace

Result<std::unique_ptr<Connection>> SocketDialer::Dial(std::string_view network,
                                                       std::string_view address) {
  // Unix networks skip host:port parsing and resolution; the address is the socket path itself.
  if (network == "unix") return DialUnix(network, address, SOCK_STREAM, write_timeout_);
  if (network == "unixgram") return DialUnix(network, address, SOCK_DGRAM, write_timeout_);

  const bool tls = network == "tls";
  int family = AF_UNSPEC;
  int type = 0;
  // "relp" and "tls" are plain TCP streams at this level; their sessions are built on top.
  if (network == "tcp" || network == "tcp4" || network == "tcp6" || network == "relp" || tls) {
    type = SOCK_STREAM;
  } else if (network == "udp" || network == "udp4" || network == "udp6") {
    type = SOCK_DGRAM;
  } else {
    return DialError(network, address, fmt::format("unknown network {}", network));
  }
  // A trailing digit fixes the family ("udp6" gives AF_INET6). "tcp" and "udp" leave AF_UNSPEC, so
  // the resolver may return either family. `network` cannot be empty here, because it matched one
  // of the names above.
  if (network.back() == '4') family = AF_INET;
  if (network.back() == '6') family = AF_INET6;
  // Never clear text in place of TLS: without its settings nothing is dialed.
  if (tls && tls_ == nullptr) return DialError(network, address, "no TLS settings");

  std::string host, port;
  if (Status s = SplitHostPort(address, &host, &port); !s.ok()) {
    return DialError(network, address, s.message());
  }
  // At most five digits keeps stoi from overflowing, and 65535 is the upper bound, so "99999"
  // fails. Service names such as "syslog" are refused, and AI_NUMERICSERV keeps the resolver from
  // looking them up.
  const bool numeric_port =
      !port.empty() && port.size() <= 5 &&
      std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
      std::stoi(port) <= 65535;
  if (!numeric_port) return DialError(network, address, fmt::format("invalid port {}", port));

  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = type;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  // An empty host means this machine, as the resolver gives it.
  const int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &list);
  if (rc != 0) {
    const std::string reason =
        rc == EAI_SYSTEM ? std::string(strerror(errno)) : std::string(gai_strerror(rc));
    return DialError(network, address, fmt::format("lookup {}: {}", host, reason));
  }
  // Frees the resolver's list on every return below, including the one that returns a connected
  // socket.
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(list, &freeaddrinfo);

  // Addresses in the resolver's order; the first that connects wins and
  // the first failure is the one reported.
  int first_err = 0;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    if (!fd.valid()) {
      if (first_err == 0) first_err = errno;
      continue;
    }
    const int err = ConnectFd(fd.get(), ai->ai_addr, ai->ai_addrlen);
    if (err != 0) {
      if (first_err == 0) first_err = err;
      continue;
    }
    // A failed handshake is not retried on the next address: the receiver
    // was reached and refused the session.
    if (tls) return DialTls(*tls_, std::move(fd), host, address, write_timeout_);
    return std::unique_ptr<Connection>(new SocketConnection(std::move(fd), type == SOCK_STREAM,
                                                            std::string(network),
                                                            std::string(address), write_timeout_));
  }
  // A list that produced no failure and no connection is reported as EADDRNOTAVAIL.
  return DialError(network, address, strerror(first_err != 0 ? first_err : EADDRNOTAVAIL));
}

Dialer& SystemDialer() {
  // Built on the first call. It has no TLS context, so a "tls" dial through it fails with "no TLS
  // settings".
  static SocketDialer dialer(std::chrono::seconds(60));
  return dialer;
}

// Polls the kernel's count of unsent or unacknowledged bytes (SIOCOUTQ) until it reaches zero.
// Between looks it waits on the peer's closing, in steps of 1, 2, 4, 4, … ms.
Status WaitSocketDrained(int fd, std::chrono::milliseconds timeout, std::string_view prefix,
                         const PeerWatch& watch) {
  auto closed = [&](int timeout_ms) {
    return watch.closed ? watch.closed(timeout_ms) : SocketClosed(fd, timeout_ms);
  };
  auto why = [&] { return watch.why ? watch.why() : SocketClosedError(fd, prefix); };
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int step_ms = 1;
  for (;;) {
    int queued = 0;
    // SIOCOUTQ is queried with no separate check that `fd` is a stream; any ioctl failure ends the
    // wait with that error.
    if (::ioctl(fd, SIOCOUTQ, &queued) != 0) {
      return Status::Unavailable(fmt::format("{}{}", prefix, strerror(errno)));
    }
    // Read the queue before the liveness check: a reset ends the connection
    // with its queue unread, so an empty queue only counts when the
    // connection is still open after it was seen.
    if (closed(0)) return why();
    if (queued == 0) return Status::OK();
    // The deadline is only checked while bytes are still queued, so a queue that empties right at
    // the deadline still succeeds.
    if (std::chrono::steady_clock::now() >= deadline) {
      return Status::Unavailable(fmt::format("{}receiver did not take {} queued bytes within {} ms",
                                             prefix, queued, timeout.count()));
    }
    // Wakes at once when the peer closes; otherwise looks again shortly.
    if (closed(step_ms)) return why();
    step_ms = std::min(step_ms * 2, 4);
  }
}

// shutdown(SHUT_WR) sends our end of stream. The loop then reads and drops what the receiver sends
// until recv returns 0. After that it waits for our send queue to empty with no socket error,
// which makes the end kClosed.
Result<StreamEnd> EndSocketStream(int fd, std::chrono::milliseconds timeout, const StopSource* stop,
                                  std::string_view prefix) {
  auto failed = [&](int err) {
    return Status::Unavailable(fmt::format("{}{}", prefix, strerror(err)));
  };
  if (::shutdown(fd, SHUT_WR) != 0) return failed(errno);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool peer_ended = false;
  int step_ms = 1;
  std::array<char, 4096> scratch;
  for (;;) {
    if (!peer_ended) {
      const ssize_t n = ::recv(fd, scratch.data(), scratch.size(), MSG_DONTWAIT);
      if (n == 0) {
        peer_ended = true;
      } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        return failed(errno);
      }
      // Bytes the receiver sends are read and dropped; the deadline below
      // still holds for a receiver that keeps talking.
    }
    if (peer_ended) {
      // The receiver's end counts only once it has acknowledged ours: one
      // that closed before our bytes arrived resets when they do. The queue
      // is read before the error, which a reset sets first.
      int queued = 0;
      if (::ioctl(fd, SIOCOUTQ, &queued) != 0) return failed(errno);
      int err = 0;
      socklen_t len = sizeof(err);
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return failed(errno);
      // A reset from a receiver that closed with bytes unread shows up here, for example as
      // ECONNRESET.
      if (err != 0) return failed(err);
      if (queued == 0) return StreamEnd::kClosed;
    }
    // A stop does not wait for a receiver: the file goes again at the next
    // start.
    if (stop != nullptr && stop->requested()) {
      return Status::Unavailable(
          fmt::format("{}stopping before the receiver answered the end of the file", prefix));
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      // A receiver that never ended its side within the wait gives kSilent, not an error; the
      // caller decides what that means.
      if (!peer_ended) return StreamEnd::kSilent;
      return Status::Unavailable(
          fmt::format("{}receiver closed the connection before it took every byte", prefix));
    }
    const int left_ms =
        static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count());
    // The stop's descriptor wakes the wait; without one, the flag is looked
    // at every 100 ms.
    const int stop_fd = stop != nullptr ? stop->fd() : -1;
    int wait_ms = left_ms;
    if (peer_ended) {
      // Only the acknowledgement is awaited now, which no poll event marks.
      wait_ms = std::min(step_ms, left_ms);
      step_ms = std::min(step_ms * 2, 4);
    } else if (stop != nullptr && stop_fd < 0) {
      wait_ms = std::min(wait_ms, 100);
    }
    // After the peer's end, the socket stays readable at end of file. Leaving it out of the poll
    // (-1) keeps the wait from returning at once and spinning.
    std::array<pollfd, 2> p = {pollfd{peer_ended ? -1 : fd, POLLIN | POLLRDHUP, 0},
                               pollfd{stop_fd, POLLIN, 0}};
    if (::poll(p.data(), p.size(), wait_ms) < 0 && errno != EINTR) return failed(errno);
  }
}

// A negative descriptor or a failed getsockname gives "".
std::string SocketLocalAddress(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return SockaddrText(reinterpret_cast<const sockaddr*>(&ss), len);
}

// "[::1]:514" gives host "::1" and port "514", and "host:514" splits at its one colon. ":514"
// gives an empty host, which Dial resolves to this machine. "::1:514" fails with too many colons,
// and "host:" passes with an empty port, which Dial then rejects.
Status SplitHostPort(std::string_view address, std::string* host, std::string* port) {
  std::string_view h;
  std::string_view rest;
  if (!address.empty() && address.front() == '[') {
    const size_t close = address.find(']');
    if (close == std::string_view::npos) return Status::Error("missing ']' in address");
    h = address.substr(1, close - 1);
    rest = address.substr(close + 1);
    if (rest.empty()) return Status::Error("missing port in address");
    if (rest.front() != ':') return Status::Error("unexpected text after ']' in address");
    rest.remove_prefix(1);
    if (h.find_first_of("[]") != std::string_view::npos) {
      return Status::Error("unexpected '[' in address");
    }
  } else {
    const size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return Status::Error("missing port in address");
    h = address.substr(0, colon);
    rest = address.substr(colon + 1);
    if (h.find(':') != std::string_view::npos) return Status::Error("too many colons in address");
    if (h.find_first_of("[]") != std::string_view::npos) {
      return Status::Error("unexpected bracket in address");
    }
  }
  // The check applies to both forms, so "[::1]:5]14" and "h:5[" both fail here.
  if (rest.find_first_of("[]") != std::string_view::npos) {
    return Status::Error("unexpected bracket in address");
  }
  *host = std::string(h);
  *port = std::string(rest);
  return Status::OK();
}

}  // namespace kestrel

#include "output/socket.h"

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

namespace kestrel {
namespace {

// Without the stop's descriptor nothing wakes a wait, so the flag is looked
// at least this often.
constexpr std::chrono::milliseconds kStopFallbackSlice(100);
// A unix stream listener with a full backlog refuses a non-blocking connect
// for the moment; it is asked again after this long.
constexpr std::chrono::milliseconds kBacklogRetry(10);
// How long a datagram socket waits for the refusal of what it sent.
constexpr std::chrono::milliseconds kRefusalWait(20);

// Payload limits of one UDP datagram: 65535 less the IPv4 and UDP headers,
// and 65535 less the UDP header for IPv6 (whose length field leaves out its
// fixed header).
constexpr size_t kMaxUdp4Payload = 65507;
constexpr size_t kMaxUdp6Payload = 65527;
// Linux refuses a unix datagram longer than the send buffer less this.
constexpr size_t kUnixDatagramOverhead = 32;

// What ConnectSocket gives for a connect ended by a stop.
constexpr int kConnectStopped = -1;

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

// The largest datagram `fd` sends whole; 0 for a stream.
size_t DatagramLimit(int fd, bool stream) {
  if (stream) return 0;
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return kMaxUdp4Payload;
  if (ss.ss_family == AF_INET6) return kMaxUdp6Payload;
  if (ss.ss_family != AF_UNIX) return kMaxUdp4Payload;
  int buffer = 0;
  socklen_t buffer_len = sizeof(buffer);
  if (::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, &buffer_len) != 0 ||
      buffer <= static_cast<int>(kUnixDatagramOverhead)) {
    return kMaxUdp4Payload;
  }
  return static_cast<size_t>(buffer) - kUnixDatagramOverhead;
}

// The one place a socket is made: non-blocking and closed on exec.
UniqueFd NewSocket(int family, int type, int protocol) {
  return UniqueFd(::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol));
}

// connect(2) for a non-blocking socket, waiting for it to complete: 0, an
// errno value, or kConnectStopped.
int ConnectSocket(int fd, const sockaddr* sa, socklen_t len, const StopSource* stop) {
  for (;;) {
    if (::connect(fd, sa, len) == 0) return 0;
    const int err = errno;
    if (err == EAGAIN && sa->sa_family == AF_UNIX) {
      Result<SocketWait> waited = WaitSocket(-1, 0, kBacklogRetry, stop);
      if (waited.ok() && *waited == SocketWait::kStopped) return kConnectStopped;
      continue;
    }
    if (err != EINPROGRESS && err != EINTR) return err;
    break;
  }
  Result<SocketWait> waited = WaitSocket(fd, POLLOUT, std::chrono::milliseconds(-1), stop);
  if (!waited.ok()) return EIO;
  if (*waited == SocketWait::kStopped) return kConnectStopped;
  return TakeSocketError(fd);
}

Status DialError(std::string_view label, std::string_view address, std::string_view reason) {
  return Status::Unavailable(fmt::format("dial {} {}: {}", label, address, reason));
}

Status ConnectError(std::string_view label, std::string_view address, int err) {
  if (err == kConnectStopped) return DialError(label, address, "stopping");
  return DialError(label, address, strerror(err));
}

Result<UniqueFd> DialUnix(std::string_view label, std::string_view path, int type,
                          const StopSource* stop) {
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(un.sun_path)) {
    return DialError(label, path, "invalid socket path");
  }
  memcpy(un.sun_path, path.data(), path.size());
  UniqueFd fd = NewSocket(AF_UNIX, type, 0);
  if (!fd.valid()) return DialError(label, path, strerror(errno));
  const int err = ConnectSocket(fd.get(), reinterpret_cast<const sockaddr*>(&un), sizeof(un), stop);
  if (err != 0) return ConnectError(label, path, err);
  return fd;
}

Status StoppingError(std::string_view prefix) {
  return Status::Unavailable(fmt::format("{}stopping", prefix));
}

class SocketConnection : public Connection {
 public:
  SocketConnection(UniqueFd fd, bool stream, std::string label, std::string address,
                   std::chrono::milliseconds write_timeout, const StopSource* stop)
      : fd_(std::move(fd)),
        stream_(stream),
        label_(std::move(label)),
        address_(std::move(address)),
        write_timeout_(write_timeout),
        stop_(stop),
        max_datagram_(DatagramLimit(fd_.get(), stream_)) {}

  bool IsStream() const override { return stream_; }

  Status Write(std::span<const std::string_view> parts) override {
    if (!fd_.valid()) return WriteError(EBADF);
    iov_.clear();
    for (std::string_view part : parts) {
      if (part.empty()) continue;
      iov_.push_back(iovec{const_cast<char*>(part.data()), part.size()});
    }
    // A datagram must leave in one call or not at all.
    if (!stream_ && iov_.size() > IOV_MAX) return WriteError(EMSGSIZE);
    size_t next = 0;
    while (next < iov_.size()) {
      msghdr msg{};
      msg.msg_iov = iov_.data() + next;
      msg.msg_iovlen = std::min<size_t>(iov_.size() - next, IOV_MAX);
      const ssize_t n = ::sendmsg(fd_.get(), &msg, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return WriteError(errno);
        if (Status s = AwaitWritable(); !s.ok()) return s;
        continue;
      }
      if (!stream_) return Status::OK();
      // Skip what went out; resume inside a partly sent part.
      size_t sent = static_cast<size_t>(n);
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
      const ssize_t n = ::recv(fd_.get(), buffer, size, MSG_DONTWAIT);
      if (n > 0 && stream_) {
        // A receiver that answers in small pieces (a RELP receiver with its
        // acknowledgements) may hold the next piece until ours comes, which
        // a delayed acknowledgement puts off by up to 40 ms each time. It is
        // acknowledged at once instead; the kernel clears the flag again, so
        // it is set after every read that brought bytes.
        const int on = 1;
        (void)::setsockopt(fd_.get(), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof(on));
      }
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return ReadError(errno);
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        return Status::Unavailable(fmt::format("read {} {}: nothing came within {} ms", label_,
                                               address_, timeout.count()));
      }
      Result<SocketWait> waited = WaitSocket(fd_.get(), POLLIN, left, stop_);
      if (!waited.ok()) return waited.status();
      if (*waited == SocketWait::kStopped) {
        return StoppingError(fmt::format("read {} {}: ", label_, address_));
      }
    }
  }

  bool PeerClosed() override {
    if (!fd_.valid()) return true;
    if (!stream_) return false;
    return SocketClosed(fd_.get(), 0);
  }

  Status WaitDrained(std::chrono::milliseconds timeout) override {
    if (!fd_.valid()) return WriteError(EBADF);
    if (!stream_) return DatagramRefused(std::min(timeout, kRefusalWait));
    return WaitSocketDrained(fd_.get(), timeout, Prefix(), stop_);
  }

  Result<StreamEnd> EndStream(std::chrono::milliseconds timeout) override {
    if (!fd_.valid()) return WriteError(EBADF);
    if (!stream_) return StreamEnd::kSilent;  // datagrams have no end to prove
    return EndSocketStream(fd_.get(), timeout, stop_, Prefix());
  }

  size_t MaxDatagramSize() const override { return max_datagram_; }

  std::string LocalAddress() const override { return SocketLocalAddress(fd_.get()); }

  Status Close() override { return fd_.Close(); }

  void Abort() override { AbortSocket(&fd_); }

 private:
  std::string Prefix() const { return fmt::format("write {} {}: ", label_, address_); }

  // Waits for room in the send buffer: a receiver that takes nothing for the
  // write time-out fails the write, and so does a stop.
  Status AwaitWritable() {
    const std::chrono::milliseconds limit =
        write_timeout_.count() > 0 ? write_timeout_ : std::chrono::milliseconds(-1);
    Result<SocketWait> waited = WaitSocket(fd_.get(), POLLOUT, limit, stop_);
    if (!waited.ok()) return waited.status();
    if (*waited == SocketWait::kStopped) return StoppingError(Prefix());
    if (*waited == SocketWait::kTimedOut) return WriteError(EAGAIN);
    return Status::OK();
  }

  // A refused datagram socket reports the refusal of an earlier datagram:
  // Refused says that something already sent found no receiver.
  Status WriteError(int err) const {
    if (err == EAGAIN || err == EWOULDBLOCK) {
      return Status::Unavailable(fmt::format("write {} {}: receiver took nothing for {} ms", label_,
                                             address_, write_timeout_.count()));
    }
    std::string text = fmt::format("write {} {}: {}", label_, address_, strerror(err));
    if (!stream_ && err == ECONNREFUSED) return Status::Refused(std::move(text));
    return Status::Unavailable(std::move(text));
  }

  Status ReadError(int err) const {
    return Status::Unavailable(fmt::format("read {} {}: {}", label_, address_, strerror(err)));
  }

  // Waits briefly for the receiver's host to refuse what was sent.
  Status DatagramRefused(std::chrono::milliseconds wait) {
    short revents = 0;
    (void)WaitSocket(fd_.get(), 0, wait, nullptr, &revents);  // errors are always reported
    if ((revents & POLLERR) != 0) {
      if (const int err = TakeSocketError(fd_.get()); err != 0) return WriteError(err);
    }
    return Status::OK();
  }

  UniqueFd fd_;
  const bool stream_;
  const std::string label_;
  const std::string address_;
  const std::chrono::milliseconds write_timeout_;
  const StopSource* const stop_;
  const size_t max_datagram_;
  std::vector<iovec> iov_;  // reused by every write
};

}  // namespace

bool IsStreamSocket(std::string_view network) {
  return network == "tcp" || network == "tcp4" || network == "tcp6" || network == "unix";
}

Result<UniqueFd> DialSocket(std::string_view network, std::string_view address,
                            std::string_view label, const StopSource* stop) {
  if (network == "unix") return DialUnix(label, address, SOCK_STREAM, stop);
  if (network == "unixgram") return DialUnix(label, address, SOCK_DGRAM, stop);

  int family = AF_UNSPEC;
  int type = 0;
  if (network == "tcp" || network == "tcp4" || network == "tcp6") {
    type = SOCK_STREAM;
  } else if (network == "udp" || network == "udp4" || network == "udp6") {
    type = SOCK_DGRAM;
  } else {
    return DialError(label, address, fmt::format("unknown network {}", label));
  }
  if (network.back() == '4') family = AF_INET;
  if (network.back() == '6') family = AF_INET6;

  std::string host, port;
  if (Status s = SplitHostPort(address, &host, &port); !s.ok()) {
    return DialError(label, address, s.message());
  }
  const bool numeric_port =
      !port.empty() && port.size() <= 5 &&
      std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
      std::stoi(port) <= 65535;
  if (!numeric_port) return DialError(label, address, fmt::format("invalid port {}", port));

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
    return DialError(label, address, fmt::format("lookup {}: {}", host, reason));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(list, &freeaddrinfo);

  int first_err = 0;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    UniqueFd fd = NewSocket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (!fd.valid()) {
      if (first_err == 0) first_err = errno;
      continue;
    }
    const int err = ConnectSocket(fd.get(), ai->ai_addr, ai->ai_addrlen, stop);
    if (err == kConnectStopped) return ConnectError(label, address, err);
    if (err != 0) {
      if (first_err == 0) first_err = err;
      continue;
    }
    return fd;
  }
  return DialError(label, address, strerror(first_err != 0 ? first_err : EADDRNOTAVAIL));
}

std::unique_ptr<Connection> NewSocketConnection(UniqueFd fd, bool stream, std::string label,
                                                std::string address,
                                                std::chrono::milliseconds write_timeout,
                                                const StopSource* stop) {
  return std::make_unique<SocketConnection>(std::move(fd), stream, std::move(label),
                                            std::move(address), write_timeout, stop);
}

Result<SocketWait> WaitSocket(int fd, short events, std::chrono::milliseconds timeout,
                              const StopSource* stop, short* revents) {
  using Steady = std::chrono::steady_clock;
  const bool forever = timeout.count() < 0;
  const Steady::time_point deadline = forever ? Steady::time_point::max() : Steady::now() + timeout;
  for (;;) {
    if (stop != nullptr && stop->requested()) return SocketWait::kStopped;
    int wait_ms = -1;
    if (!forever) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Steady::now());
      wait_ms = static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT_MAX));
    }
    const int stop_fd = stop != nullptr ? stop->fd() : -1;
    if (stop != nullptr && stop_fd < 0) {
      const int slice = static_cast<int>(kStopFallbackSlice.count());
      wait_ms = wait_ms < 0 ? slice : std::min(wait_ms, slice);
    }
    std::array<pollfd, 2> p = {pollfd{fd, events, 0}, pollfd{stop_fd, POLLIN, 0}};
    const int n = ::poll(p.data(), p.size(), wait_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Status::Unavailable(fmt::format("poll: {}", strerror(errno)));
    }
    if (stop != nullptr && stop->requested()) return SocketWait::kStopped;
    if (fd >= 0 && p[0].revents != 0) {
      if (revents != nullptr) *revents = p[0].revents;
      return SocketWait::kReady;
    }
    if (!forever && Steady::now() >= deadline) return SocketWait::kTimedOut;
  }
}

int TakeSocketError(int fd) {
  int err = 0;
  socklen_t len = sizeof(err);
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  return err;
}

bool SocketClosed(int fd, int timeout_ms) {
  pollfd p{fd, POLLRDHUP, 0};
  for (;;) {
    const int n = ::poll(&p, 1, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return true;
    return n > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
  }
}

namespace {

Status SocketClosedError(int fd, std::string_view prefix) {
  int err = 0;
  socklen_t len = sizeof(err);
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err != 0) {
    return Status::Unavailable(fmt::format("{}{}", prefix, strerror(err)));
  }
  return Status::Unavailable(fmt::format("{}connection closed by the receiver", prefix));
}

}  // namespace

Status WaitSocketDrained(int fd, std::chrono::milliseconds timeout, std::string_view prefix,
                         const StopSource* stop, const PeerWatch& watch) {
  auto closed = [&](int timeout_ms) {
    return watch.closed ? watch.closed(timeout_ms) : SocketClosed(fd, timeout_ms);
  };
  auto why = [&] { return watch.why ? watch.why() : SocketClosedError(fd, prefix); };
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int step_ms = 1;
  for (;;) {
    int queued = 0;
    if (::ioctl(fd, SIOCOUTQ, &queued) != 0) {
      return Status::Unavailable(fmt::format("{}{}", prefix, strerror(errno)));
    }
    // Read the queue before the liveness check: a reset ends the connection
    // with its queue unread, so an empty queue only counts when the
    // connection is still open after it was seen.
    if (closed(0)) return why();
    if (queued == 0) return Status::OK();
    if (stop != nullptr && stop->requested()) {
      return Status::Unavailable(
          fmt::format("{}stopping before the receiver took {} queued bytes", prefix, queued));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return Status::Unavailable(fmt::format("{}receiver did not take {} queued bytes within {} ms",
                                             prefix, queued, timeout.count()));
    }
    // Wakes at once when the peer closes; otherwise looks again shortly.
    if (closed(step_ms)) return why();
    step_ms = std::min(step_ms * 2, 4);
  }
}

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
      if (const int err = TakeSocketError(fd); err != 0) return failed(err);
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
      if (!peer_ended) return StreamEnd::kSilent;
      return Status::Unavailable(
          fmt::format("{}receiver closed the connection before it took every byte", prefix));
    }
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    if (peer_ended) {
      // Only the acknowledgement is awaited now, which no poll event marks.
      wait = std::min(wait, std::chrono::milliseconds(step_ms));
      step_ms = std::min(step_ms * 2, 4);
    }
    Result<SocketWait> waited = WaitSocket(peer_ended ? -1 : fd, POLLIN | POLLRDHUP, wait, stop);
    if (!waited.ok()) return waited.status();
  }
}

void AbortSocket(UniqueFd* fd) {
  if (!fd->valid()) return;
  const linger reset{.l_onoff = 1, .l_linger = 0};
  // A unix socket takes the setting but has no reset: it ends as a plain
  // close does.
  (void)::setsockopt(fd->get(), SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
  (void)fd->Close();
}

std::string SocketLocalAddress(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return SockaddrText(reinterpret_cast<const sockaddr*>(&ss), len);
}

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
  if (rest.find_first_of("[]") != std::string_view::npos) {
    return Status::Error("unexpected bracket in address");
  }
  *host = std::string(h);
  *port = std::string(rest);
  return Status::OK();
}

bool IsIpAddressLiteral(const std::string& name) {
  in6_addr buffer{};
  return inet_pton(AF_INET, name.c_str(), &buffer) == 1 ||
         inet_pton(AF_INET6, name.c_str(), &buffer) == 1;
}

}  // namespace kestrel

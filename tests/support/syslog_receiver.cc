/*
 * Serves a syslog receiver on one background thread. Start or StartUnix binds the socket in
 * Listen, then Run polls the wake pipe, the listening socket and the open connections, and records
 * what arrives under mu_. Stream bytes are split into lines by TakeBytes; each datagram becomes
 * one message. The public commands set bits in pending_command_, wake Run through the pipe and
 * wait until RunCommands has applied and cleared them. Each pass ends with a notify on cv_, which
 * wakes both the WaitFor methods and waiting commands.
 */
#include "support/syslog_receiver.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace kestrel::testing {
namespace {

// Each command is its own bit, so several can be pending at once and RunCommands can test each one
// separately.
constexpr int kStopAccepting = 1;
constexpr int kCloseConnections = 2;
constexpr int kPauseReading = 4;
constexpr int kResumeReading = 8;

bool IsStream(SyslogReceiver::Kind kind) {
  return kind == SyslogReceiver::Kind::kTcp || kind == SyslogReceiver::Kind::kUnix;
}

// Used where a test cannot go on without its receiver: prints errno's text and aborts the process.
[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "syslog receiver: %s: %s\n", what, strerror(errno));
  std::abort();
}

}  // namespace

struct SyslogReceiver::Conn {
  int fd = -1;
  size_t index = 0;  // into connection_bytes_
  // Bytes read from this connection, counted against close_after_bytes.
  size_t read = 0;
  std::string partial;  // bytes after the last line feed
  // Start of the reset_unread_after delay.
  std::chrono::steady_clock::time_point accepted_at;
  bool ended = false;  // the sender ended its side (close_on_end false)
};

// reading_ starts from options.read, so PauseReading and ResumeReading can change it while
// options_ stays const.
SyslogReceiver::SyslogReceiver(Kind kind, Options options)
    : kind_(kind), options_(options), reading_(options.read) {}

std::unique_ptr<SyslogReceiver> SyslogReceiver::Start(Kind kind, Options options) {
  std::unique_ptr<SyslogReceiver> r(new SyslogReceiver(kind, options));
  // A failed Listen yields null only for IPv6, where the host may lack ::1; any other failure
  // aborts.
  if (!r->Listen("")) {
    if (options.ipv6) return nullptr;
    Die("listen");
  }
  // The thread gets a raw pointer; the destructor joins the thread before the object is gone.
  r->thread_ = std::thread([p = r.get()] { p->Run(); });
  return r;
}

std::unique_ptr<SyslogReceiver> SyslogReceiver::StartUnix(Kind kind, const std::string& path,
                                                          Options options) {
  std::unique_ptr<SyslogReceiver> r(new SyslogReceiver(kind, options));
  if (!r->Listen(path)) Die("listen");
  r->thread_ = std::thread([p = r.get()] { p->Run(); });
  return r;
}

bool SyslogReceiver::Listen(const std::string& unix_path) {
  // The pipe is non-blocking so that Run's drain loop ends when the pipe is empty instead of
  // blocking.
  if (::pipe2(wake_fds_, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  const int type = IsStream(kind_) ? SOCK_STREAM : SOCK_DGRAM;
  if (kind_ == Kind::kUnix || kind_ == Kind::kUnixgram) {
    path_ = unix_path;
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    // sun_path needs room for the terminating zero, so a path as long as sun_path or longer is
    // refused.
    if (path_.size() >= sizeof(un.sun_path)) return false;
    memcpy(un.sun_path, path_.data(), path_.size());
    ::unlink(path_.c_str());
    listen_fd_ = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) return false;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&un), sizeof(un)) != 0) return false;
  } else if (options_.ipv6) {
    listen_fd_ = ::socket(AF_INET6, type | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) return false;
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_addr = in6addr_loopback;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&in6), sizeof(in6)) != 0) return false;
    socklen_t len = sizeof(in6);
    if (::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&in6), &len) != 0) return false;
    // The zero port in the bind address asks the kernel for an ephemeral port, and getsockname
    // reads back the port it chose.
    port_ = ntohs(in6.sin6_port);
  } else {
    listen_fd_ = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) return false;
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&in), sizeof(in)) != 0) return false;
    socklen_t len = sizeof(in);
    if (::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&in), &len) != 0) return false;
    port_ = ntohs(in.sin_port);
  }
  if (IsStream(kind_)) {
    // Connections not yet accepted wait in this backlog, which one_at_a_time relies on.
    if (::listen(listen_fd_, 64) != 0) return false;
  } else {
    // Room for bursts: the sender does not wait for this thread.
    int size = 8 << 20;
    // SO_RCVBUFFORCE can exceed the system limit but needs privilege; when it fails, SO_RCVBUF is
    // tried, and the kernel caps that value.
    if (::setsockopt(listen_fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size)) != 0) {
      (void)::setsockopt(listen_fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    }
  }
  return true;
}

SyslogReceiver::~SyslogReceiver() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  // The byte wakes a poll that may wait without a timeout, so the thread sees stop_ and returns,
  // and the join can finish.
  if (wake_fds_[1] >= 0) (void)!::write(wake_fds_[1], "x", 1);
  if (thread_.joinable()) thread_.join();
  // The descriptors are closed only after the join, when the thread no longer reads them.
  for (auto& c : conns_) ::close(c->fd);
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (!path_.empty()) ::unlink(path_.c_str());
  for (int fd : wake_fds_) {
    if (fd >= 0) ::close(fd);
  }
}

std::string SyslogReceiver::protocol() const {
  switch (kind_) {
    case Kind::kTcp:
      return "tcp";
    case Kind::kUdp:
      return "udp";
    case Kind::kUnix:
      return "unix";
    case Kind::kUnixgram:
      return "unixgram";
  }
  return "";
}

std::string SyslogReceiver::address() const {
  if (!path_.empty()) return path_;
  return (options_.ipv6 ? "[::1]:" : "127.0.0.1:") + std::to_string(port_);
}

void SyslogReceiver::Configure(Config* config) const { Configure(&config->SyslogConfig); }

// path_ is set only for the unix kinds, so it decides which form of address is written.
void SyslogReceiver::Configure(SyslogConfig* syslog) const {
  syslog->Protocol = protocol();
  if (path_.empty()) {
    syslog->IP = options_.ipv6 ? "[::1]" : "127.0.0.1";
    syslog->Port = port_;
    return;
  }
  syslog->IP = path_;
  syslog->Port = 0;
}

// Each accessor copies under mu_, so the caller gets a snapshot that later changes by the thread
// do not touch.
std::vector<std::string> SyslogReceiver::Messages() const {
  std::lock_guard<std::mutex> lock(mu_);
  return messages_;
}
std::vector<std::string> SyslogReceiver::Datagrams() const {
  std::lock_guard<std::mutex> lock(mu_);
  return datagrams_;
}
std::vector<std::string> SyslogReceiver::ConnectionBytes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return connection_bytes_;
}
uint64_t SyslogReceiver::byte_count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return byte_count_;
}
uint64_t SyslogReceiver::message_count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return message_count_;
}
size_t SyslogReceiver::connections_accepted() const {
  std::lock_guard<std::mutex> lock(mu_);
  return accepted_;
}
size_t SyslogReceiver::connections_closed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return closed_;
}
// listen_fd_ is read under mu_ because StopAccepting and accept_limit close it on the thread.
bool SyslogReceiver::listening() const {
  std::lock_guard<std::mutex> lock(mu_);
  return listen_fd_ >= 0;
}

template <typename Pred>
bool SyslogReceiver::WaitUntil(Pred pred, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  // With a predicate, wait_for checks it before the first wait and after each wakeup and returns
  // its last value, so a condition that already holds returns true at once.
  return cv_.wait_for(lock, timeout, pred);
}

bool SyslogReceiver::WaitForMessages(size_t n, std::chrono::milliseconds timeout) const {
  return WaitUntil([&] { return message_count_ >= n; }, timeout);
}
bool SyslogReceiver::WaitForConnections(size_t accepted, std::chrono::milliseconds timeout) const {
  return WaitUntil([&] { return accepted_ >= accepted; }, timeout);
}
bool SyslogReceiver::WaitForClosed(size_t closed, std::chrono::milliseconds timeout) const {
  return WaitUntil([&] { return closed_ >= closed; }, timeout);
}

void SyslogReceiver::StopAccepting() { Command(kStopAccepting); }
void SyslogReceiver::CloseConnections() { Command(kCloseConnections); }
void SyslogReceiver::PauseReading() { Command(kPauseReading); }
void SyslogReceiver::ResumeReading() { Command(kResumeReading); }

// Runs on the caller's thread. It sets the bit under mu_, wakes Run through the pipe, and blocks
// until RunCommands has cleared the bit; the wait releases mu_ so that Run can take it.
void SyslogReceiver::Command(int command) {
  std::unique_lock<std::mutex> lock(mu_);
  pending_command_ |= command;
  (void)!::write(wake_fds_[1], "x", 1);
  cv_.wait(lock, [&] { return (pending_command_ & command) == 0; });
}

void SyslogReceiver::RunCommands() {
  // Setting listen_fd_ to -1 drops the socket from the poll set and makes listening() false; for
  // UDP this closes the only socket.
  if (pending_command_ & kStopAccepting) {
    if (listen_fd_ >= 0) ::close(listen_fd_);
    listen_fd_ = -1;
  }
  if (pending_command_ & kCloseConnections) {
    while (!conns_.empty()) CloseConn(conns_.size() - 1);
  }
  if (pending_command_ & kPauseReading) reading_ = false;
  if (pending_command_ & kResumeReading) reading_ = true;
  // All bits are cleared together, so every waiting Command returns once Run sends its notify.
  pending_command_ = 0;
}

void SyslogReceiver::CloseConn(size_t index) {
  ::close(conns_[index]->fd);
  // The erase moves later connections down one place, so an index taken before the call points at
  // the next connection afterwards.
  conns_.erase(conns_.begin() + static_cast<std::ptrdiff_t>(index));
  ++closed_;
}

// Returns the poll timeout: -1 (no limit) when no reset is pending, otherwise the milliseconds
// until the oldest connection is due, rounded up, and 0 when it is already due. E.g. a connection
// accepted 30 ms ago with a 100 ms delay gives 70.
int SyslogReceiver::ResetUnreadDue() {
  if (options_.reset_unread_after.count() == 0) return -1;
  std::lock_guard<std::mutex> lock(mu_);
  // Connections are appended in accept order, so the front one is the oldest and comes due first.
  if (conns_.empty()) return -1;
  const auto due = conns_.front()->accepted_at + options_.reset_unread_after;
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(due - std::chrono::steady_clock::now());
  return static_cast<int>(std::max<int64_t>(left.count(), 0));
}

void SyslogReceiver::ResetUnread() {
  if (options_.reset_unread_after.count() == 0) return;
  const auto now = std::chrono::steady_clock::now();
  // Connections are closed from the front while they are due; the first one not yet due ends the
  // loop, because every later one was accepted later.
  while (!conns_.empty() && conns_.front()->accepted_at + options_.reset_unread_after <= now) {
    // Linger on with a zero timeout makes close send a reset instead of a normal end, and the
    // unread data is discarded.
    const linger reset{1, 0};
    (void)::setsockopt(conns_.front()->fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    CloseConn(0);
  }
}

// Appends the chunk to the connection's record and to its partial line, then emits each complete
// line without its line feed. The tail after the last line feed stays for the next read: e.g.
// partial "a" plus chunk "b\nc" yields "ab" and leaves "c".
void SyslogReceiver::TakeBytes(Conn* conn, const char* data, size_t n) {
  byte_count_ += n;
  if (options_.count_only) {
    // Only line feeds are counted, straight from the chunk, so no partial line is kept and each
    // line counts once, when its line feed arrives.
    message_count_ += static_cast<uint64_t>(std::count(data, data + n, '\n'));
    return;
  }
  connection_bytes_[conn->index].append(data, n);
  conn->partial.append(data, n);
  size_t start = 0;
  for (size_t lf; (lf = conn->partial.find('\n', start)) != std::string::npos; start = lf + 1) {
    messages_.push_back(conn->partial.substr(start, lf - start));
    ++message_count_;
  }
  // The consumed lines are erased in one step after the loop instead of once per line.
  conn->partial.erase(0, start);
}

void SyslogReceiver::Run() {
  // One 1 MiB buffer is reused for every read and every datagram.
  std::vector<char> buffer(1 << 20);
  const bool stream = IsStream(kind_);
  std::vector<pollfd> fds;
  for (;;) {
    fds.clear();
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stop_) return;
      fds.push_back({wake_fds_[0], POLLIN, 0});
      // While a connection is open under one_at_a_time, the listening socket is left out of the
      // poll, so other senders wait in the backlog until it closes.
      if (listen_fd_ >= 0 && !(options_.one_at_a_time && !conns_.empty())) {
        fds.push_back({listen_fd_, POLLIN, 0});
      }
      // Under reset_unread_after no connection is polled, so its data stays unread until
      // ResetUnread resets it; paused reading leaves connections out as well.
      if (reading_ && options_.reset_unread_after.count() == 0) {
        for (auto& c : conns_) {
          // After an end of stream poll would keep reporting the socket readable, so an ended
          // connection is left out.
          if (!c->ended) fds.push_back({c->fd, POLLIN, 0});
        }
      }
    }
    // poll runs without mu_, so accessors and Command can take the lock meanwhile; the list of
    // descriptors was built while it was held.
    if (::poll(fds.data(), fds.size(), ResetUnreadDue()) < 0) {
      if (errno == EINTR) continue;
      Die("poll");
    }
    std::lock_guard<std::mutex> lock(mu_);
    if (stop_) return;
    char drain[64];
    // Reads until the pipe is empty, so many wake bytes lead to a single pass.
    while (::read(wake_fds_[0], drain, sizeof(drain)) > 0) {
    }
    // Commands and resets run before the polled results are handled, so a connection closed here
    // may still appear in fds, and the lookup below skips it.
    RunCommands();
    ResetUnread();
    for (const pollfd& p : fds) {
      if (p.revents == 0 || p.fd == wake_fds_[0]) continue;
      if (p.fd == listen_fd_ && stream) {
        // The accepted socket is non-blocking, like the MSG_DONTWAIT reads, so the thread never
        // stalls on one connection.
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) continue;
        auto conn = std::make_unique<Conn>();
        conn->fd = fd;
        // index is the accept order: connection_bytes_ keeps an entry for every accepted
        // connection, closed or open, so ConnectionBytes lines up with accept order.
        conn->index = connection_bytes_.size();
        conn->accepted_at = std::chrono::steady_clock::now();
        connection_bytes_.emplace_back();
        conns_.push_back(std::move(conn));
        ++accepted_;
        // E.g. with a limit of 2, the listening socket is closed right after the second accept,
        // and later attempts are refused.
        if (options_.accept_limit != 0 && accepted_ >= options_.accept_limit) {
          ::close(listen_fd_);
          listen_fd_ = -1;
        }
        continue;
      }
      if (p.fd == listen_fd_) {
        // Every queued datagram is read in one pass, until recv reports nothing more or fails.
        for (;;) {
          const ssize_t n = ::recv(listen_fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
          if (n < 0) break;
          byte_count_ += static_cast<uint64_t>(n);
          ++message_count_;
          if (options_.count_only) continue;
          std::string d(buffer.data(), static_cast<size_t>(n));
          datagrams_.push_back(d);
          // Only one trailing line feed is dropped, and only for Messages; Datagrams keeps the
          // bytes unchanged.
          if (!d.empty() && d.back() == '\n') d.pop_back();
          messages_.push_back(std::move(d));
        }
        continue;
      }
      // A connection (it may have been closed by a command above).
      auto it =
          std::find_if(conns_.begin(), conns_.end(), [&](const auto& c) { return c->fd == p.fd; });
      if (it == conns_.end()) continue;
      Conn* conn = it->get();
      // The byte limit applies when it is set and the connection's accept index is below
      // close_first_connections, or that is 0. E.g. with 100 and 1, only the first accepted
      // connection is cut.
      const bool limited =
          options_.close_after_bytes != 0 &&
          (options_.close_first_connections == 0 || conn->index < options_.close_first_connections);
      size_t want = buffer.size();
      // Reading no more than what remains stops exactly at the limit: with a limit of 100 and 70
      // read, at most 30 bytes are read, and anything beyond stays unread when the connection is
      // closed.
      if (limited) want = std::min(want, options_.close_after_bytes - conn->read);
      const ssize_t n = ::recv(conn->fd, buffer.data(), want, MSG_DONTWAIT);
      // Nothing to read yet, or an interrupted recv, does not end the connection; it is tried
      // again on the next pass.
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n > 0) {
        conn->read += static_cast<size_t>(n);
        TakeBytes(conn, buffer.data(), static_cast<size_t>(n));
      }
      // With close_on_end false, an end of stream only marks the connection: it stays open and is
      // no longer polled.
      if (n == 0 && !options_.close_on_end) {
        conn->ended = true;
        continue;
      }
      // Closed on an end of stream, on any other recv error, or once the byte limit is reached.
      if (n <= 0 || (limited && conn->read >= options_.close_after_bytes)) {
        CloseConn(static_cast<size_t>(it - conns_.begin()));
      }
    }
    // The notify after each pass makes WaitUntil callers recheck their counts and lets Command
    // callers see their bits cleared.
    cv_.notify_all();
  }
}

}  // namespace kestrel::testing

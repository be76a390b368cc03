#include "support/relp_receiver.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>

namespace kestrel::testing {
namespace {

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "relp receiver: %s: %s\n", what, strerror(errno));
  std::abort();
}

struct Frame {
  uint64_t txnr = 0;
  std::string command;
  std::string data;
};

// Takes one frame off the front of `in`: nullopt while it is incomplete.
// Malformed input sets *bad; the client must never send any.
std::optional<Frame> TakeFrame(std::string* in, bool* bad) {
  const size_t sp1 = in->find(' ');
  if (sp1 == std::string::npos) return std::nullopt;
  const size_t sp2 = in->find(' ', sp1 + 1);
  if (sp2 == std::string::npos) return std::nullopt;
  size_t end_len = sp2 + 1;
  while (end_len < in->size() && isdigit(static_cast<unsigned char>((*in)[end_len]))) ++end_len;
  if (end_len == in->size()) return std::nullopt;
  Frame f;
  f.command = in->substr(sp1 + 1, sp2 - sp1 - 1);
  try {
    f.txnr = std::stoull(in->substr(0, sp1));
    const size_t len = std::stoull(in->substr(sp2 + 1, end_len - sp2 - 1));
    size_t data_start = end_len;
    if (len > 0) {
      if ((*in)[end_len] != ' ') throw std::invalid_argument("separator");
      data_start = end_len + 1;
    }
    if (data_start + len >= in->size()) return std::nullopt;
    if ((*in)[data_start + len] != '\n') throw std::invalid_argument("trailer");
    f.data = in->substr(data_start, len);
    in->erase(0, data_start + len + 1);
  } catch (const std::exception&) {
    *bad = true;
    return std::nullopt;
  }
  return f;
}

std::string Rsp(uint64_t txnr, std::string_view data) {
  if (data.empty()) return fmt::format("{} rsp 0\n", txnr);
  return fmt::format("{} rsp {} {}\n", txnr, data.size(), data);
}

void SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the client went away; it sees that itself
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

struct RelpReceiver::Conn {
  int fd = -1;
  std::string in;
  size_t session = 0;       // its number from 1 once "open" was answered
  size_t data_session = 0;  // its number from 1 once it carried a message
  size_t reads = 0;
  size_t acks = 0;
  bool bogus_sent = false;
  struct Outstanding {
    uint64_t txnr;
    size_t number;
    std::string data;
  };
  std::vector<Outstanding> outstanding;
};

RelpReceiver::RelpReceiver(Options options) : options_(std::move(options)) {}

std::unique_ptr<RelpReceiver> RelpReceiver::Start(Options options, uint16_t port) {
  std::unique_ptr<RelpReceiver> r(new RelpReceiver(std::move(options)));
  if (!r->Listen(port)) Die("listen");
  r->thread_ = std::thread([p = r.get()] { p->Run(); });
  return r;
}

bool RelpReceiver::Listen(uint16_t port) {
  if (::pipe2(wake_fds_, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return false;
  const int one = 1;
  (void)::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  in.sin_port = htons(port);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&in), sizeof(in)) != 0) return false;
  if (::listen(listen_fd_, 16) != 0) return false;
  socklen_t len = sizeof(in);
  if (::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&in), &len) != 0) return false;
  port_ = ntohs(in.sin_port);
  return true;
}

RelpReceiver::~RelpReceiver() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  const char byte = 0;
  (void)!::write(wake_fds_[1], &byte, 1);
  if (thread_.joinable()) thread_.join();
  for (auto& c : conns_) ::close(c->fd);
  if (listen_fd_ >= 0) ::close(listen_fd_);
  ::close(wake_fds_[0]);
  ::close(wake_fds_[1]);
}

std::string RelpReceiver::address() const { return fmt::format("127.0.0.1:{}", port_); }

void RelpReceiver::Configure(SyslogConfig* syslog) const {
  syslog->IP = "127.0.0.1";
  syslog->Port = port_;
  syslog->Protocol = "relp";
}

std::vector<std::string> RelpReceiver::Messages() const {
  std::lock_guard<std::mutex> lock(mu_);
  return messages_;
}
std::vector<std::string> RelpReceiver::Acknowledged() const {
  std::lock_guard<std::mutex> lock(mu_);
  return acknowledged_;
}
size_t RelpReceiver::sessions() const {
  std::lock_guard<std::mutex> lock(mu_);
  return sessions_;
}
size_t RelpReceiver::closes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return closes_;
}
size_t RelpReceiver::max_outstanding() const {
  std::lock_guard<std::mutex> lock(mu_);
  return max_outstanding_;
}
size_t RelpReceiver::connections_accepted() const {
  std::lock_guard<std::mutex> lock(mu_);
  return accepted_;
}

bool RelpReceiver::WaitForMessages(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return messages_.size() >= n; });
}

bool RelpReceiver::Faulty(const Conn& conn) const {
  return options_.faulty_sessions == 0 || conn.data_session <= options_.faulty_sessions;
}

void RelpReceiver::EndConn(Conn* conn, End how) {
  if (how == End::kServerClose) SendAll(conn->fd, "0 serverclose 0\n");
  if (how == End::kReset) {
    const linger lg{1, 0};
    (void)::setsockopt(conn->fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
  }
  ::close(conn->fd);
  conn->fd = -1;
}

bool RelpReceiver::Answer(Conn* conn, size_t count) {
  const bool faulty = Faulty(*conn);
  if (faulty && options_.never_ack) return true;
  count = std::min(count, conn->outstanding.size());
  std::string out;
  size_t answered = 0;
  bool keep = true;
  for (; answered < count; ++answered) {
    Conn::Outstanding& o = conn->outstanding[answered];
    if (faulty && !options_.bogus_answer.empty() && !conn->bogus_sent) {
      out += options_.bogus_answer;
      conn->bogus_sent = true;
      continue;
    }
    if (o.number == options_.refuse_message) {
      out += Rsp(o.txnr, "500 refused by test");
      continue;
    }
    out += Rsp(o.txnr, "200 OK");
    acknowledged_.push_back(std::move(o.data));
    ++conn->acks;
    if (faulty && options_.end_after_acks > 0 && conn->acks >= options_.end_after_acks) {
      ++answered;
      keep = false;
      break;
    }
  }
  conn->outstanding.erase(conn->outstanding.begin(),
                          conn->outstanding.begin() + static_cast<ptrdiff_t>(answered));
  SendAll(conn->fd, out);
  if (!keep) EndConn(conn, options_.end);
  return keep;
}

bool RelpReceiver::Serve(Conn* conn) {
  char buffer[64 * 1024];
  const ssize_t n = ::recv(conn->fd, buffer, sizeof(buffer), MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
  if (n <= 0) return false;
  conn->in.append(buffer, static_cast<size_t>(n));
  bool bad = false;
  while (std::optional<Frame> f = TakeFrame(&conn->in, &bad)) {
    if (f->command == "open") {
      conn->session = ++sessions_;
      SendAll(conn->fd, Rsp(f->txnr, fmt::format("{} {}\nrelp_version=0\nrelp_software=test\n"
                                                 "commands={}",
                                                 options_.open_code,
                                                 options_.open_code == 200 ? "OK" : "refused",
                                                 options_.offered_commands)));
    } else if (f->command == "syslog") {
      if (conn->data_session == 0) conn->data_session = ++data_sessions_;
      messages_.push_back(f->data);
      ++conn->reads;
      cv_.notify_all();
      const bool faulty = Faulty(*conn);
      if (faulty && options_.end_after_reads > 0 && conn->reads >= options_.end_after_reads) {
        EndConn(conn, options_.end);
        return false;
      }
      conn->outstanding.push_back({f->txnr, ++messages_seen_, std::move(f->data)});
      max_outstanding_ = std::max(max_outstanding_, conn->outstanding.size());
    } else if (f->command == "close") {
      if (!Answer(conn, conn->outstanding.size())) return false;
      ++closes_;
      // As rsyslog does: the answer, a serverclose hint, and the end.
      SendAll(conn->fd, Rsp(f->txnr, "") + "0 serverclose 0\n");
      EndConn(conn, End::kClose);
      return false;
    } else {
      bad = true;
    }
    if (bad) break;
  }
  if (bad) {
    std::fprintf(stderr, "relp receiver: malformed frame from the client\n");
    return false;
  }
  if (options_.ack_when_idle.count() == 0) return Answer(conn, conn->outstanding.size());
  return true;
}

void RelpReceiver::Run() {
  for (;;) {
    std::vector<pollfd> fds;
    bool owed = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stop_) return;
      fds.push_back({wake_fds_[0], POLLIN, 0});
      fds.push_back({listen_fd_, static_cast<short>(listen_fd_ >= 0 ? POLLIN : 0), 0});
      for (auto& c : conns_) {
        fds.push_back({c->fd, POLLIN, 0});
        owed = owed || !c->outstanding.empty();
      }
    }
    const int timeout = owed && options_.ack_when_idle.count() > 0
                            ? static_cast<int>(options_.ack_when_idle.count())
                            : -1;
    const int n = ::poll(fds.data(), fds.size(), timeout);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Die("poll");
    std::lock_guard<std::mutex> lock(mu_);
    if (stop_) return;
    if (n == 0) {
      // Quiet for a while: the slow receiver answers what it holds.
      for (size_t i = 0; i < conns_.size();) {
        if (Answer(conns_[i].get(), conns_[i]->outstanding.size())) {
          ++i;
        } else {
          conns_.erase(conns_.begin() + static_cast<ptrdiff_t>(i));
        }
      }
      continue;
    }
    // Connections first, by their index in `fds`, before the list changes.
    for (size_t i = conns_.size(); i-- > 0;) {
      if (fds[i + 2].revents == 0) continue;
      Conn* c = conns_[i].get();
      if (!Serve(c)) {
        if (c->fd >= 0) ::close(c->fd);
        conns_.erase(conns_.begin() + static_cast<ptrdiff_t>(i));
      }
    }
    if (listen_fd_ >= 0 && (fds[1].revents & POLLIN) != 0) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        auto c = std::make_unique<Conn>();
        c->fd = fd;
        conns_.push_back(std::move(c));
        ++accepted_;
        if (options_.accept_limit > 0 && accepted_ >= options_.accept_limit) {
          ::close(listen_fd_);
          listen_fd_ = -1;
        }
      }
    }
  }
}

}  // namespace kestrel::testing

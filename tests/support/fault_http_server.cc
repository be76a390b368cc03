/*
 * Runs a loopback HTTP server where one accepting thread gives each connection its own worker
 * thread. Each worker reads requests, records them, chooses an answer under mu_ and sends it,
 * possibly delayed, with a false length or trickled. The setters and requests() share that state
 * with the workers only through mu_. stop_ is atomic, and every blocking wait polls in kPollStep
 * slices, so the destructor's stop is seen quickly before it joins the threads.
 */
#include "support/fault_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

namespace kestrel::testing {
namespace {

// Longest time any poll or sleep blocks before stop_ is checked again, which bounds how long the
// destructor waits for the threads.
constexpr auto kPollStep = std::chrono::milliseconds(50);

}  // namespace

// Each With... call changes a copy, so the base answer stays as it was and calls can be chained.
CannedAnswer CannedAnswer::WithContentLength(std::string length) const {
  CannedAnswer answer = *this;
  answer.content_length = std::move(length);
  return answer;
}

CannedAnswer CannedAnswer::WithDelay(std::chrono::milliseconds delay) const {
  CannedAnswer answer = *this;
  answer.delay = delay;
  return answer;
}

CannedAnswer CannedAnswer::WithBytesPerSecond(int bytes) const {
  CannedAnswer answer = *this;
  answer.bytes_per_second = bytes;
  return answer;
}

// A linear scan, so when a header is repeated the first value wins.
std::string RecordedRequest::Header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  }
  return "";
}

FaultHttpServer::FaultHttpServer() : FaultHttpServer(0) {}

// Port 0 lets the kernel pick, and getsockname reads the real port back for port() and url().
// SO_REUSEADDR lets a fixed port be bound again while earlier connections linger.
FaultHttpServer::FaultHttpServer(int port) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      listen(listen_fd_, 16) != 0) {
    throw std::runtime_error("bind/listen");
  }
  socklen_t len = sizeof(addr);
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, because Serve reads listen_fd_.
  thread_ = std::thread([this] { Serve(); });
}

FaultHttpServer::~FaultHttpServer() {
  // The accepting thread is joined first because it alone appends to workers_. Each worker then
  // ends within a poll step or after its current send.
  stop_ = true;
  thread_.join();
  for (Worker& worker : workers_) worker.thread.join();
  close(listen_fd_);
}

void FaultHttpServer::Script(std::vector<CannedAnswer> answers) {
  std::lock_guard<std::mutex> lock(mu_);
  // Replaces whatever is left of the previous script; it does not append.
  script_.assign(answers.begin(), answers.end());
}

void FaultHttpServer::SetFallback(CannedAnswer answer) {
  std::lock_guard<std::mutex> lock(mu_);
  fallback_ = std::move(answer);
}

void FaultHttpServer::SetAnswer(std::string target, CannedAnswer answer) {
  std::lock_guard<std::mutex> lock(mu_);
  by_target_[std::move(target)] = std::move(answer);
}

void FaultHttpServer::SetHandler(std::function<CannedAnswer(const RecordedRequest&)> handler) {
  std::lock_guard<std::mutex> lock(mu_);
  handler_ = std::move(handler);
}

void FaultHttpServer::SetKeepAlive(bool keep_alive) {
  std::lock_guard<std::mutex> lock(mu_);
  keep_alive_ = keep_alive;
}

std::vector<RecordedRequest> FaultHttpServer::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  // A copy, so the caller can inspect it while workers keep appending.
  return seen_;
}

bool FaultHttpServer::Pause(std::chrono::milliseconds d) const {
  const auto until = std::chrono::steady_clock::now() + d;
  while (!stop_) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return true;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(until - now, kPollStep));
  }
  return false;
}

// An accept that fails or a poll that times out just loops back to check stop_.
void FaultHttpServer::Serve() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(kPollStep.count())) <= 0) continue;
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    // Join the connections already served, so a long test holds no more
    // threads than it has open connections.
    std::erase_if(workers_, [](Worker& worker) {
      if (!worker.done->load()) return false;
      worker.thread.join();
      return true;
    });
    // The flag lives in a shared_ptr so the thread's pointer stays valid when workers_ reallocates
    // and moves the Worker.
    auto done = std::make_shared<std::atomic<bool>>(false);
    workers_.push_back({std::thread([this, fd, done] {
                          ServeConnection(fd);
                          close(fd);
                          *done = true;
                        }),
                        done});
  }
}

void FaultHttpServer::ServeConnection(int fd) {
  // Carries bytes already read across requests, so a pipelined keep-alive request is not lost.
  std::string pending;  // bytes read past the previous request
  while (!stop_ && Handle(fd, pending)) {
  }
}

bool FaultHttpServer::Handle(int fd, std::string& pending) {
  std::string& data = pending;
  char buffer[8192];
  // Reads more into `data`, waking up now and then to notice a stop.
  auto read_more = [&]() -> bool {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      const int ready = poll(&p, 1, static_cast<int>(kPollStep.count()));
      if (ready < 0) return false;
      if (ready == 0) continue;
      const ssize_t n = read(fd, buffer, sizeof(buffer));
      if (n <= 0) return false;
      data.append(buffer, static_cast<size_t>(n));
      return true;
    }
    return false;
  };
  size_t header_end = std::string::npos;
  while ((header_end = data.find("\r\n\r\n")) == std::string::npos) {
    if (!read_more()) return false;
  }
  RecordedRequest request;
  // For "GET /a?b=1 HTTP/1.1", the method is "GET" and the target is "/a?b=1", the text between
  // the first two spaces.
  size_t line_end = data.find("\r\n");
  const std::string request_line = data.substr(0, line_end);
  const size_t sp1 = request_line.find(' ');
  const size_t sp2 = request_line.find(' ', sp1 + 1);
  request.method = request_line.substr(0, sp1);
  request.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t content_length = 0;
  // Header lines without a colon are skipped, and leading spaces are trimmed from values, so
  // "Content-Length:  12" yields "12".
  for (size_t pos = line_end + 2; pos < header_end;) {
    const size_t end = data.find("\r\n", pos);
    const std::string line = data.substr(pos, end - pos);
    const size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      request.headers.emplace_back(line.substr(0, colon), value);
      if (strcasecmp(line.substr(0, colon).c_str(), "Content-Length") == 0) {
        // A value that is not a number gives 0, so no body is read.
        content_length = std::strtoull(value.c_str(), nullptr, 10);
      }
    }
    pos = end + 2;
  }
  // Read the whole request body so the client never sees a reset.
  while (data.size() - header_end - 4 < content_length) {
    if (!read_more()) return false;
  }
  request.body = data.substr(header_end + 4, content_length);
  // Drops the bytes of this request only and keeps any that belong to the next one.
  data.erase(0, header_end + 4 + content_length);

  CannedAnswer answer;
  bool keep_alive = false;
  const bool head_only = request.method == "HEAD";
  {
    // The handler runs with mu_ held, which keeps handler calls one at a time across connections.
    // A handler that calls requests() or a setter here would block on mu_ forever.
    std::lock_guard<std::mutex> lock(mu_);
    // The request is recorded before its answer is chosen, so requests() lists it even when
    // sending fails.
    seen_.push_back(std::move(request));
    keep_alive = keep_alive_;
    if (handler_) {
      answer = handler_(seen_.back());
    } else if (auto it = by_target_.find(seen_.back().target); it != by_target_.end()) {
      answer = it->second;
    } else if (script_.empty()) {
      answer = fallback_;
    } else {
      // The script is used up in order, and the fallback answers once it is empty.
      answer = std::move(script_.front());
      script_.pop_front();
    }
  }
  // A declared length that differs from the body leaves the client no way to find the body's end,
  // so the connection closes.
  if (answer.content_length.has_value()) keep_alive = false;
  // True only when sent and kept alive, which is what keeps ServeConnection looping.
  return SendAnswer(fd, answer, head_only, keep_alive) && keep_alive;
}

bool FaultHttpServer::SendAnswer(int fd, const CannedAnswer& answer, bool head_only,
                                 bool keep_alive) {
  // The delay comes before any byte is sent.
  if (answer.delay.count() > 0 && !Pause(answer.delay)) return false;
  auto send_all = [&](std::string_view bytes) {
    while (!bytes.empty()) {
      // MSG_NOSIGNAL: a client that hung up must not kill the test with SIGPIPE.
      const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  };
  std::string head = "HTTP/1.1 " + std::to_string(answer.status) + " " + answer.reason + "\r\n";
  for (const auto& [key, value] : answer.headers) head += key + ": " + value + "\r\n";
  // A body "abc" gives "3", WithContentLength("10") gives "10", and "" leaves the header out.
  const std::string length = answer.content_length.value_or(std::to_string(answer.body.size()));
  if (!length.empty()) head += "Content-Length: " + length + "\r\n";
  head += keep_alive ? "\r\n" : "Connection: close\r\n\r\n";
  // A HEAD answer still carries the body's Content-Length but no body.
  std::string_view body = head_only ? std::string_view() : std::string_view(answer.body);
  // Trickling with 2 bytes per second and a 5-byte body sends 2, 2 and 1 bytes, each after a
  // one-second pause, so it takes three seconds.
  if (answer.bytes_per_second <= 0) return send_all(head + std::string(body));
  if (!send_all(head)) return false;
  const size_t step = static_cast<size_t>(answer.bytes_per_second);
  while (!body.empty()) {
    if (!Pause(std::chrono::seconds(1))) return false;
    const size_t n = std::min(step, body.size());
    if (!send_all(body.substr(0, n))) return false;
    body.remove_prefix(n);
  }
  return true;
}

}  // namespace kestrel::testing

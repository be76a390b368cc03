#include "support/fault_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace kestrel::testing {

std::string RecordedRequest::Header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  }
  return "";
}

FaultHttpServer::FaultHttpServer() {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      listen(listen_fd_, 16) != 0) {
    throw std::runtime_error("bind/listen");
  }
  socklen_t len = sizeof(addr);
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { Serve(); });
}

FaultHttpServer::~FaultHttpServer() {
  stop_ = true;
  thread_.join();
  close(listen_fd_);
}

void FaultHttpServer::Script(std::vector<CannedAnswer> answers) {
  std::lock_guard<std::mutex> lock(mu_);
  script_.assign(answers.begin(), answers.end());
}

void FaultHttpServer::SetFallback(CannedAnswer answer) {
  std::lock_guard<std::mutex> lock(mu_);
  fallback_ = std::move(answer);
}

void FaultHttpServer::SetHandler(std::function<CannedAnswer(const RecordedRequest&)> handler) {
  std::lock_guard<std::mutex> lock(mu_);
  handler_ = std::move(handler);
}

std::vector<RecordedRequest> FaultHttpServer::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return seen_;
}

void FaultHttpServer::Serve() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    Handle(fd);
    close(fd);
  }
}

void FaultHttpServer::Handle(int fd) {
  std::string data;
  char buffer[8192];
  size_t header_end = std::string::npos;
  while ((header_end = data.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n <= 0) return;
    data.append(buffer, static_cast<size_t>(n));
  }
  RecordedRequest request;
  size_t line_end = data.find("\r\n");
  const std::string request_line = data.substr(0, line_end);
  const size_t sp1 = request_line.find(' ');
  const size_t sp2 = request_line.find(' ', sp1 + 1);
  request.method = request_line.substr(0, sp1);
  request.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t content_length = 0;
  for (size_t pos = line_end + 2; pos < header_end;) {
    const size_t end = data.find("\r\n", pos);
    const std::string line = data.substr(pos, end - pos);
    const size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      request.headers.emplace_back(line.substr(0, colon), value);
      if (strcasecmp(line.substr(0, colon).c_str(), "Content-Length") == 0) {
        content_length = std::strtoull(value.c_str(), nullptr, 10);
      }
    }
    pos = end + 2;
  }
  // Read (and drop) any request body so the client never sees a reset.
  size_t have = data.size() - header_end - 4;
  while (have < content_length) {
    const ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n <= 0) break;
    have += static_cast<size_t>(n);
  }

  CannedAnswer answer;
  {
    std::lock_guard<std::mutex> lock(mu_);
    seen_.push_back(std::move(request));
    if (handler_) {
      answer = handler_(seen_.back());
    } else if (script_.empty()) {
      answer = fallback_;
    } else {
      answer = std::move(script_.front());
      script_.pop_front();
    }
  }
  std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " " + answer.reason + "\r\n";
  for (const auto& [key, value] : answer.headers) out += key + ": " + value + "\r\n";
  out += "Content-Length: " + std::to_string(answer.body.size()) + "\r\nConnection: close\r\n\r\n";
  out += answer.body;
  for (size_t sent = 0; sent < out.size();) {
    const ssize_t n = write(fd, out.data() + sent, out.size() - sent);
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

}  // namespace kestrel::testing

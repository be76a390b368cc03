/*
 * Listens on a loopback port chosen by the system and runs one background thread. That thread
 * accepts connections one at a time and appends every byte read from each one to a single buffer
 * until the peer closes. Only then is the next connection accepted, and the stop flag is checked
 * only between connections. Readers copy the buffer under the mutex and split the copy into lines
 * and CEF records.
 */
#include "support/tcp_collector.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace kestrel::testing {

TcpCollector::TcpCollector() {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      listen(fd_, 512) != 0) {
    throw std::runtime_error("cannot listen on loopback");
  }
  socklen_t len = sizeof(addr);
  getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 20 ms poll timeout lets the loop notice stop_ even when no connection is pending.
      if (poll(&p, 1, 20) <= 0) continue;
      const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      char buf[65536];
      ssize_t n;
      while ((n = read(c, buf, sizeof(buf))) > 0) {
        std::lock_guard<std::mutex> lock(mu_);
        data_.append(buf, static_cast<size_t>(n));
      }
      close(c);
    }
  });
}

TcpCollector::~TcpCollector() {
  stop_ = true;
  thread_.join();
  close(fd_);
}

std::string TcpCollector::Bytes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return data_;
}

std::vector<std::string> TcpCollector::Lines() const {
  const std::string data = Bytes();
  std::vector<std::string> out;
  size_t pos = 0;
  // A trailing piece with no line feed is left out: "a\nb" gives only "a".
  for (size_t nl; (nl = data.find('\n', pos)) != std::string::npos; pos = nl + 1) {
    out.push_back(data.substr(pos, nl - pos));
  }
  return out;
}

std::vector<std::string> TcpCollector::Records() const {
  std::vector<std::string> out;
  for (const std::string& line : Lines()) {
    const size_t at = line.find("CEF:1|");
    if (at != std::string::npos) out.push_back(line.substr(at));
  }
  return out;
}

}  // namespace kestrel::testing

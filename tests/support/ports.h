// Loopback ports for tests that need an address where nothing listens.
#ifndef KESTREL_TESTS_SUPPORT_PORTS_H_
#define KESTREL_TESTS_SUPPORT_PORTS_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kestrel::testing {

// A port of 127.0.0.1 that the kernel just handed out and that nothing
// holds any more: a connection to it is refused until someone binds it.
inline int UnusedLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace kestrel::testing

#endif  // KESTREL_TESTS_SUPPORT_PORTS_H_

/*
 * Makes a unix datagram socket in a fresh temporary folder, can name it in this process's
 * environment, and reads the datagrams a daemon sends there. The destructor clears those
 * variables, closes the socket and removes the folder.
 */
#include "support/service_manager.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "support/daemon.h"

namespace kestrel::testing {

ServiceManagerSocket::ServiceManagerSocket(std::optional<std::chrono::microseconds> watchdog,
                                           bool set_environment)
    : dir_(MakeTempDir()), path_(dir_ + "/notify"), set_environment_(set_environment) {
  fd_ = UniqueFd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // copy writes at most the size of sun_path less one byte, and the zeroed address keeps the last
  // byte as the terminator, so a longer path is cut short.
  path_.copy(address.sun_path, sizeof(address.sun_path) - 1);
  EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  if (set_environment_) {
    ::setenv("NOTIFY_SOCKET", path_.c_str(), 1);
    if (watchdog) ::setenv("WATCHDOG_USEC", std::to_string(watchdog->count()).c_str(), 1);
  }
}

ServiceManagerSocket::~ServiceManagerSocket() {
  if (set_environment_) {
    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv("WATCHDOG_USEC");
  }
  // The socket is closed before the folder that holds its path is removed.
  fd_ = UniqueFd();
  RemoveTree(dir_);
}

std::optional<std::string> ServiceManagerSocket::Next(std::chrono::milliseconds timeout) {
  pollfd in{fd_.get(), POLLIN, 0};
  // A timeout (0) or a poll error (-1) both count as no message.
  if (::poll(&in, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
  char buffer[4096];
  const ssize_t n = ::recv(fd_.get(), buffer, sizeof(buffer), 0);
  if (n < 0) return std::nullopt;
  return std::string(buffer, static_cast<size_t>(n));
}

void ServiceManagerSocket::Drain() {
  // With a zero timeout each poll returns at once, so the loop stops at the first check that finds
  // nothing.
  while (Next(std::chrono::milliseconds(0))) {
  }
}

}  // namespace kestrel::testing

// In-process syslog receivers for tests: they listen on 127.0.0.1 (or a unix
// socket path), collect what arrives, and can misbehave on request.
//
//   auto receiver = SyslogReceiver::Start(SyslogReceiver::Kind::kTcp);
//   receiver->Configure(&config);              // IP, Port, Protocol
//   ... run the code under test ...
//   ASSERT_TRUE(receiver->WaitForMessages(3));
//   EXPECT_THAT(receiver->Messages(), ...);
//
// Stream receivers split what they read at line feeds; datagram receivers
// take each datagram as one message. One background thread serves each
// receiver; every accessor is thread-safe.
#ifndef KESTREL_TESTS_SUPPORT_SYSLOG_RECEIVER_H_
#define KESTREL_TESTS_SUPPORT_SYSLOG_RECEIVER_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config.h"

namespace kestrel::testing {

class SyslogReceiver {
 public:
  enum class Kind { kTcp, kUdp, kUnix, kUnixgram };

  struct Options {
    // Stream kinds: after this many accepted connections the listening socket
    // is closed, so later connection attempts are refused. 0: no limit.
    size_t accept_limit = 0;
    // Stream kinds: a connection is closed by the receiver once it has read
    // this many bytes from it (unread data then resets the connection).
    // 0: never.
    size_t close_after_bytes = 0;
    // Only the first this-many connections are closed that way; 0: all.
    size_t close_first_connections = 0;
    // Stream kinds: when false, connections are accepted but never read,
    // so a sender's writes stall once the socket buffers are full.
    bool read = true;
    // TCP and UDP: listen on [::1] instead of 127.0.0.1.
    bool ipv6 = false;
    // Count bytes and line feeds only, keep no text (large transfers).
    bool count_only = false;
    // Stream kinds: every connection is left unread and, this long after it
    // was accepted, closed with a reset (SO_LINGER 0), as a receiver that
    // crashes with data unread. 0: never.
    std::chrono::milliseconds reset_unread_after{0};
    // Stream kinds: when false, a connection whose sender ended its side is
    // kept open (the receiver never answers an end of stream).
    bool close_on_end = true;
    // Stream kinds: the next connection is accepted only once the current
    // one is closed; senders meanwhile wait in the listen queue.
    bool one_at_a_time = false;
  };

  // Starts a receiver on 127.0.0.1 with an ephemeral port (kTcp, kUdp).
  // Returns null only when options.ipv6 is set and the host has no ::1.
  static std::unique_ptr<SyslogReceiver> Start(Kind kind, Options options);
  static std::unique_ptr<SyslogReceiver> Start(Kind kind) { return Start(kind, Options{}); }
  // Starts a receiver bound to a unix socket path (kUnix, kUnixgram).
  static std::unique_ptr<SyslogReceiver> StartUnix(Kind kind, const std::string& path,
                                                   Options options);
  static std::unique_ptr<SyslogReceiver> StartUnix(Kind kind, const std::string& path) {
    return StartUnix(kind, path, Options{});
  }

  ~SyslogReceiver();  // stops the thread and closes every socket
  SyslogReceiver(const SyslogReceiver&) = delete;
  SyslogReceiver& operator=(const SyslogReceiver&) = delete;

  Kind kind() const { return kind_; }
  uint16_t port() const { return port_; }
  // "tcp", "udp", "unix" or "unixgram".
  std::string protocol() const;
  // "127.0.0.1:<port>" ("[::1]:<port>"), or the socket path.
  std::string address() const;
  // Points config.SyslogConfig at this receiver: for the unix kinds the
  // path is the ip and the port is left 0.
  void Configure(Config* config) const;
  void Configure(SyslogConfig* syslog) const;

  // Complete messages in arrival order: lines without their line feed
  // (stream), or datagrams less one trailing line feed.
  std::vector<std::string> Messages() const;
  // Datagrams exactly as they arrived (datagram kinds).
  std::vector<std::string> Datagrams() const;
  // Every byte read, per accepted connection in accept order (stream kinds).
  std::vector<std::string> ConnectionBytes() const;
  // All bytes read so far (all connections, or all datagrams).
  uint64_t byte_count() const;
  // Complete messages so far (also in count_only mode).
  uint64_t message_count() const;
  size_t connections_accepted() const;
  size_t connections_closed() const;  // by either side
  bool listening() const;

  // Wait until the condition holds or `timeout` passes; true when it holds.
  bool WaitForMessages(size_t n,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  bool WaitForConnections(size_t accepted,
                          std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  bool WaitForClosed(size_t closed,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // Closes the listening socket: later connection attempts are refused (on
  // UDP, datagrams to the port are refused). Returns once it is closed.
  void StopAccepting();
  // Closes every open connection now. Returns once they are closed.
  void CloseConnections();
  // Stream kinds: stops reading from every connection, as `read = false`
  // does, so a sender's writes stall once the socket buffers are full; and
  // reads again. Each returns once the receiver's thread has taken it.
  void PauseReading();
  void ResumeReading();

 private:
  struct Conn;
  SyslogReceiver(Kind kind, Options options);
  bool Listen(const std::string& unix_path);
  void Run();
  void RunCommands();            // on the thread, mu_ held
  void CloseConn(size_t index);  // on the thread, mu_ held
  int ResetUnreadDue();          // poll timeout until the next reset; on the thread
  void ResetUnread();            // resets what is due; on the thread, mu_ held
  void TakeBytes(Conn* conn, const char* data, size_t n);  // mu_ held
  template <typename Pred>
  bool WaitUntil(Pred pred, std::chrono::milliseconds timeout) const;
  void Command(int command);

  const Kind kind_;
  const Options options_;
  uint16_t port_ = 0;
  std::string path_;
  int listen_fd_ = -1;
  int wake_fds_[2] = {-1, -1};
  std::thread thread_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::unique_ptr<Conn>> conns_;  // open ones; guarded by mu_
  std::vector<std::string> connection_bytes_;
  std::vector<std::string> messages_;
  std::vector<std::string> datagrams_;
  uint64_t byte_count_ = 0;
  uint64_t message_count_ = 0;
  size_t accepted_ = 0;
  size_t closed_ = 0;
  int pending_command_ = 0;  // bit set; cleared by the thread when done
  bool reading_;             // guarded by mu_; starts as options_.read
  bool stop_ = false;
};

}  // namespace kestrel::testing

#endif  // KESTREL_TESTS_SUPPORT_SYSLOG_RECEIVER_H_

// An in-process receiver of relp sessions for tests: it listens on
// 127.0.0.1, answers "open", "syslog" and "close" as a well-behaved receiver
// does, keeps every message byte for byte, and misbehaves on request.
//
//   RelpReceiver::Options options;
//   options.end_after_acks = 3;               // drop the session after 3 acks
//   auto receiver = RelpReceiver::Start(options);
//   receiver->Configure(&config.SyslogConfig);  // IP, Port, Protocol "relp"
//   ... run the code under test ...
//   EXPECT_EQ(receiver->Acknowledged(), expected);
//
// Its frame parser is its own (not relp.h's), so a fault in the client's
// parser cannot hide a matching fault here. One background thread serves all
// connections; every accessor is thread-safe.
#ifndef KESTREL_TESTS_SUPPORT_RELP_RECEIVER_H_
#define KESTREL_TESTS_SUPPORT_RELP_RECEIVER_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config.h"

namespace kestrel::testing {

class RelpReceiver {
 public:
  // How a session is ended on request.
  enum class End { kClose, kReset, kServerClose };

  struct Options {
    // The misbehaviours below apply to the first this-many sessions that
    // carry messages (a probe's session carries none); later ones behave.
    // 0: every session.
    size_t faulty_sessions = 0;
    // End the session once this many of its messages were acknowledged.
    size_t end_after_acks = 0;
    // End the session once this many of its messages were read, answering
    // none of them.
    size_t end_after_reads = 0;
    End end = End::kClose;
    // Read messages but never answer them.
    bool never_ack = false;
    // Answer "500 refused by test" to the message with this number (from 1,
    // counted over every session). 0: none.
    size_t refuse_message = 0;
    // Sent in place of the answer to a session's first message.
    std::string bogus_answer;
    // A slow receiver: answers only once nothing more arrived for this
    // long. 0: answers each message as soon as it is read.
    std::chrono::milliseconds ack_when_idle{0};
    // Stop listening after this many accepted connections. 0: no limit.
    size_t accept_limit = 0;
    // What the answer to "open" says.
    int open_code = 200;
    std::string offered_commands = "syslog";
  };

  // Starts a receiver on 127.0.0.1:`port` (0: an ephemeral port).
  static std::unique_ptr<RelpReceiver> Start(Options options, uint16_t port = 0);
  static std::unique_ptr<RelpReceiver> Start() { return Start(Options{}); }
  ~RelpReceiver();  // stops the thread and closes every socket
  RelpReceiver(const RelpReceiver&) = delete;
  RelpReceiver& operator=(const RelpReceiver&) = delete;

  uint16_t port() const { return port_; }
  std::string address() const;
  // Points the section at this receiver with protocol "relp".
  void Configure(SyslogConfig* syslog) const;

  // Data of every "syslog" command read, in arrival order (with repeats).
  std::vector<std::string> Messages() const;
  // Data of the "syslog" commands answered 200, in the order answered.
  std::vector<std::string> Acknowledged() const;
  // Sessions whose "open" was answered.
  size_t sessions() const;
  // Answered "close" commands.
  size_t closes() const;
  // The most messages of one session ever read and not yet answered.
  size_t max_outstanding() const;
  size_t connections_accepted() const;

  bool WaitForMessages(size_t n,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  struct Conn;
  explicit RelpReceiver(Options options);
  bool Listen(uint16_t port);
  void Run();
  // On the thread, mu_ held. False when the connection is to be dropped.
  bool Serve(Conn* conn);
  bool Answer(Conn* conn, size_t count);
  bool Faulty(const Conn& conn) const;
  void EndConn(Conn* conn, End how);

  const Options options_;
  uint16_t port_ = 0;
  int listen_fd_ = -1;
  int wake_fds_[2] = {-1, -1};
  std::thread thread_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::unique_ptr<Conn>> conns_;
  std::vector<std::string> messages_;
  std::vector<std::string> acknowledged_;
  size_t sessions_ = 0;
  size_t data_sessions_ = 0;  // sessions that carried a message
  size_t closes_ = 0;
  size_t max_outstanding_ = 0;
  size_t accepted_ = 0;
  size_t messages_seen_ = 0;
  bool stop_ = false;
};

}  // namespace kestrel::testing

#endif  // KESTREL_TESTS_SUPPORT_RELP_RECEIVER_H_

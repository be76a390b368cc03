// A tiny scripted HTTP/1.1 server on 127.0.0.1 for fault injection.
//
// Every connection is served on a thread of its own. By default a connection
// carries one request and is closed after the answer; SetKeepAlive(true)
// serves further requests on it. An answer comes from the handler when one is
// set, else from the answer set for the request's exact target, else from the
// script in order, else from `fallback`. Requests are recorded (request line,
// headers and body) for assertions.
//
// An answer can misbehave: wait before it is sent, declare a Content-Length
// other than its body's (then close the connection), or trickle its body.
#ifndef KESTREL_TESTS_SUPPORT_FAULT_HTTP_SERVER_H_
#define KESTREL_TESTS_SUPPORT_FAULT_HTTP_SERVER_H_

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kestrel::testing {

// What the server sends for one request. Built positionally, e.g.
// CannedAnswer{404, "Not Found", {}, body}, then misbehaving through the
// With... calls, e.g. CannedAnswer{200, "OK", {}, body}.WithBytesPerSecond(2).
struct CannedAnswer {
  CannedAnswer() = default;
  CannedAnswer(int status, std::string reason,
               std::vector<std::pair<std::string, std::string>> headers = {}, std::string body = {})
      : status(status),
        reason(std::move(reason)),
        headers(std::move(headers)),
        body(std::move(body)) {}

  // Sends `length` as the Content-Length instead of the body's size; ""
  // sends none (the body then ends when the connection closes). Either way
  // the connection is closed after the body.
  CannedAnswer WithContentLength(std::string length) const;
  // Waits `delay` after reading the request before answering.
  CannedAnswer WithDelay(std::chrono::milliseconds delay) const;
  // Sends the status line and headers at once, then the body `bytes` at a
  // time, one second apart.
  CannedAnswer WithBytesPerSecond(int bytes) const;

  int status = 200;
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<std::string> content_length;  // see WithContentLength
  std::chrono::milliseconds delay{0};
  int bytes_per_second = 0;  // 0: the body at once
};

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string Header(const std::string& name) const;  // case-insensitive; "" when absent
};

class FaultHttpServer {
 public:
  FaultHttpServer();
  // Listens on that port of 127.0.0.1 (0: any free one).
  explicit FaultHttpServer(int port);
  ~FaultHttpServer();
  FaultHttpServer(const FaultHttpServer&) = delete;
  FaultHttpServer& operator=(const FaultHttpServer&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void Script(std::vector<CannedAnswer> answers);
  void SetFallback(CannedAnswer answer);
  // Answers every request whose target (path and query, as sent) is exactly
  // `target`, as often as it is asked; before the script.
  void SetAnswer(std::string target, CannedAnswer answer);
  // Answers every request from `handler` (called on a connection's thread,
  // one call at a time); takes precedence over everything else.
  void SetHandler(std::function<CannedAnswer(const RecordedRequest&)> handler);
  // Keeps connections open for further requests (off by default).
  void SetKeepAlive(bool keep_alive);
  std::vector<RecordedRequest> requests() const;
  // How many connections were accepted.
  int connections() const { return connections_.load(); }

 private:
  void Serve();
  void ServeConnection(int fd);
  // Reads one request and answers it; false when the connection must close.
  bool Handle(int fd, std::string& pending);
  // Sends the status line and headers, then the body unless `head_only`.
  bool SendAnswer(int fd, const CannedAnswer& answer, bool head_only, bool keep_alive);
  // Waits up to `d` in short steps; false when the server is stopping.
  bool Pause(std::chrono::milliseconds d) const;

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mu_;
  std::deque<CannedAnswer> script_;                              // guarded by mu_
  CannedAnswer fallback_;                                        // guarded by mu_
  std::map<std::string, CannedAnswer> by_target_;                // guarded by mu_
  std::function<CannedAnswer(const RecordedRequest&)> handler_;  // guarded by mu_
  std::vector<RecordedRequest> seen_;                            // guarded by mu_
  bool keep_alive_ = false;                                      // guarded by mu_
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  // Touched by the accepting thread only (and the destructor after it ends).
  std::vector<Worker> workers_;
  std::thread thread_;
};

}  // namespace kestrel::testing

#endif  // KESTREL_TESTS_SUPPORT_FAULT_HTTP_SERVER_H_

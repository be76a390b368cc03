// A tiny scripted HTTP/1.1 server on 127.0.0.1 for fault injection.
//
// Each connection carries one request and is closed after the answer. The
// answers are taken in order from a script; when it runs out, `fallback`
// answers (or a handler answers everything). Requests are recorded (request line and headers) for
// assertions.
#ifndef KESTREL_TESTS_SUPPORT_FAULT_HTTP_SERVER_H_
#define KESTREL_TESTS_SUPPORT_FAULT_HTTP_SERVER_H_

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kestrel::testing {

struct CannedAnswer {
  int status = 200;
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string Header(const std::string& name) const;  // case-insensitive; "" when absent
};

class FaultHttpServer {
 public:
  FaultHttpServer();
  ~FaultHttpServer();
  FaultHttpServer(const FaultHttpServer&) = delete;
  FaultHttpServer& operator=(const FaultHttpServer&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void Script(std::vector<CannedAnswer> answers);
  void SetFallback(CannedAnswer answer);
  // Answers every request from `handler` (called on the server thread);
  // takes precedence over the script.
  void SetHandler(std::function<CannedAnswer(const RecordedRequest&)> handler);
  std::vector<RecordedRequest> requests() const;

 private:
  void Serve();
  void Handle(int fd);

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::deque<CannedAnswer> script_;                              // guarded by mu_
  CannedAnswer fallback_;                                        // guarded by mu_
  std::function<CannedAnswer(const RecordedRequest&)> handler_;  // guarded by mu_
  std::vector<RecordedRequest> seen_;                            // guarded by mu_
  std::thread thread_;
};

}  // namespace kestrel::testing

#endif  // KESTREL_TESTS_SUPPORT_FAULT_HTTP_SERVER_H_

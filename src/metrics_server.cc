#include "metrics_server.h"

#include <CivetServer.h>
#include <arpa/inet.h>
#include <civetweb.h>
#include <netinet/in.h>
#include <prometheus/collectable.h>
#include <prometheus/exposer.h>
#include <sys/socket.h>

#include <atomic>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/fileutil.h"

namespace kestrel {

Status CheckMetricsListen(std::string_view listen) {
  const auto bad = [&] {
    return Status::Error(
        fmt::format("metrics listen \"{}\" is not an IPv4 address and port such as {}", listen,
                    kDefaultMetricsListen));
  };
  const size_t colon = listen.rfind(':');
  if (colon == std::string_view::npos) return bad();
  const std::string address(listen.substr(0, colon));
  in_addr parsed{};
  if (::inet_pton(AF_INET, address.c_str(), &parsed) != 1) return bad();
  const std::string_view port = listen.substr(colon + 1);
  if (port.empty() || port.size() > 5) return bad();
  for (char c : port) {
    if (c < '0' || c > '9') return bad();
  }
  if (std::stoi(std::string(port)) > 65535) return bad();
  return Status::OK();
}

namespace {

// civetweb hands its callbacks no pointer of ours. While a server starts,
// civetweb calls back on the starting thread (the new context, any start-up
// error), which the thread's Starting record catches; requests later find
// their Health through the context they arrive on.
struct Starting {
  const Health* health = nullptr;
  const mg_context* context = nullptr;
  std::string error;  // civetweb's first complaint
};
thread_local Starting* t_starting = nullptr;

struct Contexts {
  std::mutex mu;
  std::map<const mg_context*, const Health*> health;  // guarded by mu
};
Contexts& ServedContexts() {
  static Contexts* const contexts = new Contexts();
  return *contexts;
}

void InitContext(const mg_context* context) {
  if (t_starting == nullptr) return;
  try {
    Contexts& contexts = ServedContexts();
    std::lock_guard<std::mutex> lock(contexts.mu);
    contexts.health[context] = t_starting->health;
    t_starting->context = context;
  } catch (...) {
    // Left unregistered: its health checks answer 503.
  }
}

void ExitContext(const mg_context* context) {
  try {
    Contexts& contexts = ServedContexts();
    std::lock_guard<std::mutex> lock(contexts.mu);
    contexts.health.erase(context);
  } catch (...) {
  }
}

int LogMessage(const mg_connection*, const char* message) {
  try {
    if (t_starting != nullptr && t_starting->error.empty() && message != nullptr) {
      t_starting->error = message;
    }
  } catch (...) {
  }
  return 1;  // never civetweb's own error output: a flood must not fill a disk
}

const Health* HealthOf(const mg_connection* conn) {
  Contexts& contexts = ServedContexts();
  std::lock_guard<std::mutex> lock(contexts.mu);
  auto it = contexts.health.find(mg_get_context(conn));
  return it == contexts.health.end() ? nullptr : it->second;
}

int Answer(mg_connection* conn, int status, std::string_view body, bool with_body) {
  const std::string length = std::to_string(body.size());
  mg_response_header_start(conn, status);
  mg_response_header_add(conn, "Content-Type", "text/plain; charset=utf-8", -1);
  mg_response_header_add(conn, "Cache-Control", "no-store", -1);
  mg_response_header_add(conn, "Content-Length", length.c_str(), -1);
  if (status == 405) mg_response_header_add(conn, "Allow", "GET, HEAD", -1);
  mg_response_header_send(conn);
  if (with_body) mg_write(conn, body.data(), body.size());
  return status;
}

// Answers /healthz and /readyz; leaves every other path to the exposer.
int BeginRequest(mg_connection* conn) {
  try {
    const mg_request_info* request = mg_get_request_info(conn);
    if (request == nullptr || request->local_uri == nullptr) return 0;
    const std::string_view path = request->local_uri;
    const bool alive = path == "/healthz";
    if (!alive && path != "/readyz") return 0;
    const std::string_view method = request->request_method ? request->request_method : "";
    const bool head = method == "HEAD";
    if (method != "GET" && !head) return Answer(conn, 405, "GET or HEAD only\n", true);
    const Health* health = HealthOf(conn);
    HealthVerdict verdict{false, "starting"};
    if (health != nullptr) verdict = alive ? health->Alive() : health->Ready();
    return Answer(conn, verdict.ok ? 200 : 503, verdict.reason + "\n", !head);
  } catch (...) {
    // Nothing that can throw again: no exception may cross into civetweb.
    mg_send_http_error(conn, 500, "%s", "internal error");
    return 500;
  }
}

}  // namespace

Result<std::unique_ptr<MetricsServer>> MetricsServer::Start(const MetricsServerOptions& options,
                                                            Metrics* metrics,
                                                            const Health* health) {
  if (Status s = CheckMetricsListen(options.listen); !s.ok()) return s;
  const std::vector<std::string> civet_options = {
      "listening_ports",    options.listen,
      "num_threads",        std::to_string(options.threads),
      "connection_queue",   std::to_string(options.queue),
      "listen_backlog",     std::to_string(options.queue),
      "max_request_size",   std::to_string(options.max_request_bytes),
      "request_timeout_ms", std::to_string(options.request_timeout.count()),
      "enable_keep_alive",  "no",
  };
  CivetCallbacks callbacks;
  callbacks.begin_request = BeginRequest;
  callbacks.init_context = InitContext;
  callbacks.exit_context = ExitContext;
  callbacks.log_message = LogMessage;

  Starting starting;
  starting.health = health;
  t_starting = &starting;
  std::unique_ptr<MetricsServer> server(new MetricsServer());
  try {
    server->exposer_ = std::make_unique<prometheus::Exposer>(civet_options, &callbacks);
  } catch (const std::exception& e) {
    t_starting = nullptr;
    if (starting.context != nullptr) ExitContext(starting.context);
    // civetweb's own complaint names the address ("cannot bind to ...").
    if (!starting.error.empty()) return Status::Error(starting.error);
    return Status::Error(fmt::format("cannot listen on {}: {}", options.listen, e.what()));
  }
  t_starting = nullptr;
  if (starting.context == nullptr) {
    // The health checks could never find their verdicts.
    return Status::Error(fmt::format(
        "cannot listen on {}: the HTTP server did not start as expected", options.listen));
  }
  for (const std::weak_ptr<prometheus::Collectable>& collectable : metrics->collectables()) {
    server->exposer_->RegisterCollectable(collectable);
  }
  const std::vector<int> ports = server->exposer_->GetListeningPorts();
  server->port_ = ports.empty() ? 0 : ports.front();
  server->host_ = options.listen.substr(0, options.listen.rfind(':'));
  return server;
}

MetricsServer::~MetricsServer() {
  // civetweb's accepting thread looks at its stop flag only when a
  // connection comes or after a poll of two seconds, which would hold up the
  // daemon's stop. A connection every few milliseconds while it stops wakes
  // it at once; it finds the flag and closes the rest.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port_));
  (void)::inet_pton(AF_INET, host_.c_str(), &address.sin_addr);
  // Listening on every address: any of them reaches it.
  if (address.sin_addr.s_addr == htonl(INADDR_ANY))
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::atomic<bool> stopped{false};
  std::thread waker([&stopped, &address] {
    while (!stopped.load()) {
      UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      if (fd.valid()) {
        (void)::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  exposer_.reset();
  stopped.store(true);
  waker.join();
}

}  // namespace kestrel

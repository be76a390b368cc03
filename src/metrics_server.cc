#include "metrics_server.h"

#include <CivetServer.h>
#include <arpa/inet.h>
#include <civetweb.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <prometheus/collectable.h>
#include <prometheus/exposer.h>
#include <sys/socket.h>

#include <cstdlib>
#include <exception>
#include <map>
#include <utility>
#include <vector>

#include "base/mutex.h"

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
  Mutex mu;
  std::map<const mg_context*, const Health*> health GUARDED_BY(mu);
};
Contexts& ServedContexts() {
  static Contexts* const contexts = new Contexts();
  return *contexts;
}

void InitContext(const mg_context* context) {
  if (t_starting == nullptr) return;
  try {
    Contexts& contexts = ServedContexts();
    MutexLock lock(&contexts.mu);
    contexts.health[context] = t_starting->health;
    t_starting->context = context;
  } catch (...) {
    // Left unregistered: its health checks answer 503.
  }
}

void ExitContext(const mg_context* context) {
  try {
    Contexts& contexts = ServedContexts();
    MutexLock lock(&contexts.mu);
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
  MutexLock lock(&contexts.mu);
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

// Whether `fd` is a socket listening on `address`.
bool ListensOn(int fd, const sockaddr_in& address) {
  int listening = 0;
  socklen_t size = sizeof(listening);
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || listening == 0) {
    return false;
  }
  sockaddr_in bound{};
  size = sizeof(bound);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &size) != 0) return false;
  return size == sizeof(bound) && bound.sin_family == AF_INET &&
         bound.sin_port == address.sin_port && bound.sin_addr.s_addr == address.sin_addr.s_addr;
}

// A descriptor of our own for the socket civetweb listens on at `host`:`port`.
// civetweb hands out none, so the process's descriptors are searched: only
// one socket can listen on an address. Our own rather than civetweb's
// number, which civetweb closes at its stop and the process may then give
// to another file. Invalid when none is found (no /proc): the stop then
// takes up to civetweb's poll of two seconds.
UniqueFd DuplicateListener(const std::string& host, int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) return UniqueFd();
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return UniqueFd();
  UniqueFd found;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd == ::dirfd(dir) || !ListensOn(fd, address)) continue;
    UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    // Checked again through the copy: `fd` may have been closed and reused
    // by another thread between the look and the copy.
    if (copy.valid() && ListensOn(copy.get(), address)) {
      found = std::move(copy);
      break;
    }
  }
  ::closedir(dir);
  return found;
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
  // Found before anything else can fail, so that every stop is prompt.
  const std::vector<int> ports = server->exposer_->GetListeningPorts();
  server->port_ = ports.empty() ? 0 : ports.front();
  server->listener_ =
      DuplicateListener(options.listen.substr(0, options.listen.rfind(':')), server->port_);
  if (starting.context == nullptr) {
    // The health checks could never find their verdicts.
    return Status::Error(fmt::format(
        "cannot listen on {}: the HTTP server did not start as expected", options.listen));
  }
  for (const std::weak_ptr<prometheus::Collectable>& collectable : metrics->collectables()) {
    server->exposer_->RegisterCollectable(collectable);
  }
  return server;
}

MetricsServer::~MetricsServer() {
  // civetweb's accepting thread looks at its stop flag only when poll() of
  // its listening socket returns: at a connection, or after two seconds,
  // which would hold up the daemon's stop. Shut down, the socket reads as
  // hung up, so poll() returns at once, again and again until the exposer's
  // stop, which follows at once, has set the flag; the thread then finds it
  // and closes the rest. Connections that come meanwhile are refused, as
  // they would be once stopped.
  if (listener_.valid()) (void)::shutdown(listener_.get(), SHUT_RDWR);
  exposer_.reset();
}

}  // namespace kestrel

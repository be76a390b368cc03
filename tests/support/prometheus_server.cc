#include "support/prometheus_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "base/fileutil.h"
#include "base/http.h"
#include "support/daemon.h"

namespace kestrel::testing {
namespace {

std::string PercentEncode(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// A duration as Prometheus reads it ("1000ms").
std::string Duration(std::chrono::milliseconds d) { return std::to_string(d.count()) + "ms"; }

std::optional<HttpResponse> Fetch(int port, const std::string& path) {
  CurlTransport transport(
      CurlTransportOptions{std::chrono::seconds(2), 1, std::chrono::seconds(5)});
  HttpRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(port) + path;
  Result<HttpResponse> response = transport.Send(request);
  if (!response.ok()) return std::nullopt;
  return std::move(response).value();
}

}  // namespace

int FreeLoopbackPort() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) return 0;
  socklen_t length = sizeof(address);
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

std::unique_ptr<PrometheusServer> PrometheusServer::Start(
    const std::string& target, std::chrono::milliseconds scrape_interval) {
  std::unique_ptr<PrometheusServer> server(new PrometheusServer());
  server->dir_ = MakeTempDir();
  server->port_ = FreeLoopbackPort();
  const std::string config = server->dir_ + "/prometheus.yml";
  {
    std::ofstream out(config);
    out << "global:\n"
        << "  scrape_interval: " << Duration(scrape_interval) << "\n"
        << "  scrape_timeout: " << Duration(scrape_interval) << "\n"
        << "scrape_configs:\n"
        << "  - job_name: kestrel-relay\n"
        << "    static_configs:\n"
        << "      - targets: ['" << target << "']\n";
  }
  const std::vector<std::string> args = {
      "prometheus",
      "--config.file=" + config,
      "--storage.tsdb.path=" + server->dir_ + "/data",
      "--web.listen-address=127.0.0.1:" + std::to_string(server->port_),
      "--log.level=warn",
  };
  const std::string output = server->dir_ + "/output";
  // Made before the fork: the child of a threaded process may not allocate.
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::dup2(fd, STDOUT_FILENO);
      ::dup2(fd, STDERR_FILENO);
    }
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  if (pid < 0) {
    ADD_FAILURE() << "fork failed";
    return nullptr;
  }
  server->pid_ = pid;
  const bool ready = WaitFor(
      [&] {
        std::optional<HttpResponse> answer = Fetch(server->port_, "/-/ready");
        if (answer && answer->status == 200) return true;
        int status = 0;
        return ::waitpid(pid, &status, WNOHANG) == pid;  // gave up: so does the wait
      },
      std::chrono::seconds(30));
  std::optional<HttpResponse> answer = Fetch(server->port_, "/-/ready");
  if (!ready || !answer || answer->status != 200) {
    ADD_FAILURE() << "Prometheus did not become ready:\n" << server->Output();
    return nullptr;
  }
  return server;
}

PrometheusServer::~PrometheusServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    if (!WaitFor([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; },
                 std::chrono::seconds(10))) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }
  RemoveTree(dir_);
}

std::optional<double> PrometheusServer::Query(const std::string& promql) const {
  std::optional<HttpResponse> answer = Fetch(port_, "/api/v1/query?query=" + PercentEncode(promql));
  if (!answer || answer->status != 200) return std::nullopt;
  // {"status":"success","data":{"resultType":"vector","result":[{"metric":
  // {...},"value":[1700000000.123,"5"]}]}}
  static const std::regex kValue("\"value\":\\[[-+0-9.eE]+,\"([^\"]+)\"\\]");
  std::smatch match;
  if (!std::regex_search(answer->body, match, kValue)) return std::nullopt;
  return std::stod(match[1]);
}

std::pair<std::optional<double>, bool> PrometheusServer::WaitForValue(
    const std::string& promql, const std::function<bool(double)>& accept,
    std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::optional<double> value;
  for (;;) {
    value = Query(promql);
    if (value && accept(*value)) return {value, true};
    if (std::chrono::steady_clock::now() >= deadline) return {value, false};
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

std::string PrometheusServer::Output() const {
  std::ifstream in(dir_ + "/output");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace kestrel::testing

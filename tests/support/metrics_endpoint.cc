#include "support/metrics_endpoint.h"

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "base/http.h"
#include "support/daemon.h"

namespace kestrel::testing {

std::pair<int, std::string> PromtoolCheckMetrics(const std::string& exposition) {
  const std::string dir = MakeTempDir();
  const std::string in = dir + "/in", out = dir + "/out";
  if (FILE* f = std::fopen(in.c_str(), "w")) {
    std::fwrite(exposition.data(), 1, exposition.size(), f);
    std::fclose(f);
  }
  const int rc = std::system(("promtool check metrics < " + in + " > " + out + " 2>&1").c_str());
  std::string printed;
  if (FILE* o = std::fopen(out.c_str(), "r")) {
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), o)) > 0) printed.append(buffer, n);
    std::fclose(o);
  }
  RemoveTree(dir);
  return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, printed};
}

std::map<std::string, double> Samples(const std::string& text) {
  std::map<std::string, double> samples;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    if (line.empty() || line[0] == '#') continue;
    const size_t space = line.rfind(' ');
    samples[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return samples;
}

Answer Get(int port, const std::string& path, const std::string& method) {
  CurlTransport transport(
      CurlTransportOptions{std::chrono::seconds(2), 1, std::chrono::seconds(5)});
  HttpRequest request;
  request.method = method;
  request.url = "http://127.0.0.1:" + std::to_string(port) + path;
  Result<HttpResponse> response = transport.Send(request);
  if (!response.ok()) return {0, response.status().message()};
  return {response->status, response->body};
}

void MetricsEndpoint::Start(MetricsServerOptions options) {
  server_.reset();
  options.listen = "127.0.0.1:0";
  Result<std::unique_ptr<MetricsServer>> server =
      MetricsServer::Start(options, &metrics_, &health_);
  ASSERT_TRUE(server.ok()) << server.status().message();
  server_ = std::move(server).value();
  ASSERT_GT(server_->port(), 0);
}

std::map<std::string, double> MetricsEndpoint::Scrape() {
  Answer answer = Get(server_->port(), "/metrics");
  EXPECT_EQ(answer.status, 200);
  return Samples(answer.body);
}

}  // namespace kestrel::testing

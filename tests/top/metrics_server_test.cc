// The HTTP endpoint of the metrics and the health checks: the verdicts and
// their reasons as served, only reads, the listen setting, a port in use, a
// flood of slow clients, an overlong request, and a stop that gives back the
// port and the threads.
#include "metrics_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/fileutil.h"
#include "health.h"
#include "metrics.h"
#include "support/fakes.h"
#include "support/metrics_endpoint.h"

namespace kestrel {
namespace {

using testing::Answer;
using testing::FakeSteady;
using testing::Get;
using ::testing::HasSubstr;
using testing::kPeriod;
using testing::MetricsEndpoint;

// What /healthz and /readyz answer after a sequence of reports and waits.
TEST_F(MetricsEndpoint, HealthChecksFollowTheLoop) {
  // kWaitPeriod moves the fake steady clock by one kPeriod, and kWaitWindow moves it one second
  // past kProgressWindow.
  enum Step { kStart, kProgress, kFail, kEnd, kWaitPeriod, kWaitWindow };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    int healthz;
    int readyz;
  };
  // "idle past two periods" waits three periods after a good pass. Liveness fails, but readiness
  // stays 200 because it follows the last pass's result, not the time. Waiting the same three
  // periods with no pass at all fails both.
  const Case kCases[] = {
      {"fresh start: alive, not ready", {}, 200, 503},
      {"one good pass: ready", {kStart, kProgress, kEnd}, 200, 200},
      {"idle within two periods", {kStart, kEnd, kWaitPeriod}, 200, 200},
      {"idle past two periods: the loop stopped ticking",
       {kStart, kEnd, kWaitPeriod, kWaitPeriod, kWaitPeriod},
       503,
       200},
      {"no first pass within two periods", {kWaitPeriod, kWaitPeriod, kWaitPeriod}, 503, 503},
      {"a long pass that keeps making progress",
       {kStart, kWaitPeriod, kProgress, kWaitPeriod, kProgress, kWaitPeriod, kProgress},
       200,
       503},
      {"a pass held past the progress window", {kStart, kProgress, kWaitWindow}, 503, 503},
      {"a held pass that moves again", {kStart, kWaitWindow, kProgress}, 200, 503},
      {"a failed pass: not ready", {kStart, kFail, kEnd}, 200, 503},
      {"a good pass after a failed one", {kStart, kFail, kEnd, kStart, kEnd}, 200, 200},
      {"a good pass then a failed one", {kStart, kEnd, kStart, kFail, kEnd}, 200, 503},
      {"a pass running after a good one stays ready", {kStart, kEnd, kStart}, 200, 200},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeSteady steady;
    // Health reads time only through steady.fn(), so Advance ages it without sleeping.
    Health health(HealthOptions{kPeriod, kProgressWindow, steady.fn()});
    for (Step step : c.steps) {
      switch (step) {
        case kStart:
          health.PassStarted();
          break;
        case kProgress:
          // Forwarded counts as progress of the running pass: "a held pass that moves again" is
          // alive after one.
          health.Forwarded(1, 10);
          break;
        case kFail:
          health.PassFailed(PassFailure::kReceiver);
          break;
        case kEnd:
          health.PassEnded();
          break;
        case kWaitPeriod:
          steady.Advance(kPeriod);
          break;
        case kWaitWindow:
          steady.Advance(kProgressWindow + std::chrono::seconds(1));
          break;
      }
    }
    // Each case gets its own Metrics and server on port 0, and the port is read back through
    // port().
    Metrics metrics(MetricsOptions{&clock_, "1", "tcp", kPeriod, steady.fn()});
    MetricsServerOptions options;
    options.listen = "127.0.0.1:0";
    auto server = MetricsServer::Start(options, &metrics, &health);
    ASSERT_TRUE(server.ok()) << server.status().message();
    const Answer healthz = Get((*server)->port(), "/healthz");
    const Answer readyz = Get((*server)->port(), "/readyz");
    EXPECT_EQ(healthz.status, c.healthz) << healthz.body;
    EXPECT_EQ(readyz.status, c.readyz) << readyz.body;
    // Each body is the verdict's reason plus a newline, so the status and the text come from the
    // same Health calls.
    EXPECT_EQ(healthz.body, health.Alive().reason + "\n");
    EXPECT_EQ(readyz.body, health.Ready().reason + "\n");
  }
}

// Reports made through recorder() change what the fixture's server answers.
TEST_F(MetricsEndpoint, HealthAnswersSayWhy) {
  Recorder& r = recorder();
  r.PassStarted();
  r.PassFailed(PassFailure::kStore);
  r.PassEnded();
  // The failure class appears in parentheses after the reason.
  EXPECT_EQ(Get(server_->port(), "/readyz").body, "the last pass failed (store)\n");
  r.PassStarted();
  // 400 s without a Forwarded call during a running pass exceeds the 300 s progress limit named in
  // the answer.
  steady_.Advance(std::chrono::seconds(400));
  EXPECT_EQ(Get(server_->port(), "/healthz").body,
            "the running pass has shown no progress for 400 s (limit 300 s)\n");
  r.PassEnded();
  // The idle time is counted from PassEnded, so the earlier 400 s do not add: 601 s exceeds 600 s,
  // two periods of 300 s.
  steady_.Advance(std::chrono::seconds(601));
  EXPECT_EQ(Get(server_->port(), "/healthz").body,
            "the polling loop has not ticked for 601 s (limit 600 s)\n");
}

TEST_F(MetricsEndpoint, OnlyReadsAreServed) {
  // Methods that change state get 405, HEAD is served like GET, and any path other than the two
  // checks gets 404, including one that looks like a file.
  EXPECT_EQ(Get(server_->port(), "/healthz", "POST").status, 405);
  EXPECT_EQ(Get(server_->port(), "/readyz", "DELETE").status, 405);
  EXPECT_EQ(Get(server_->port(), "/healthz", "HEAD").status, 200);
  EXPECT_EQ(Get(server_->port(), "/", "GET").status, 404);
  EXPECT_EQ(Get(server_->port(), "/etc/passwd", "GET").status, 404);
}

// Only a dotted IPv4 address with a decimal port from 0 to 65535 passes. Host names, IPv6, a
// missing address or port, non-digits, trailing characters, a sign and out-of-range ports all fail
// with one message that quotes the input.
TEST(MetricsListen, OnlyAnIPv4AddressAndPort) {
  struct Case {
    const char* listen;
    bool ok;
  } const kCases[] = {
      {"127.0.0.1:9464", true},
      {"0.0.0.0:9464", true},
      {"10.1.2.3:0", true},
      {"127.0.0.1:65535", true},
      {"127.0.0.1:65536", false},
      {"127.0.0.1", false},
      {"9464", false},
      {":9464", false},
      {"localhost:9464", false},
      {"[::1]:9464", false},
      {"127.0.0.1:", false},
      {"127.0.0.1:94a", false},
      {"127.0.0.1:9464s", false},
      {"127.0.0.1:-1", false},
      {"127.0.0.1:123456", false},
      {"", false},
  };
  for (const Case& c : kCases) {
    const Status s = CheckMetricsListen(c.listen);
    EXPECT_EQ(s.ok(), c.ok) << c.listen << ": " << s.message();
    if (!c.ok) {
      // fmt::format inserts the rejected text between the quotes.
      EXPECT_EQ(s.message(), fmt::format("metrics listen \"{}\" is not an IPv4 address and port "
                                         "such as 127.0.0.1:9464",
                                         c.listen));
    }
  }
}

TEST_F(MetricsEndpoint, APortInUseIsOneClearError) {
  MetricsServerOptions options;
  // The port the fixture's server already holds, so the bind must fail.
  options.listen = "127.0.0.1:" + std::to_string(server_->port());
  auto second = MetricsServer::Start(options, &metrics_, &health_);
  ASSERT_FALSE(second.ok());
  // The message carries the errno number and its text; 98 is EADDRINUSE on Linux.
  EXPECT_EQ(second.status().message(),
            fmt::format("cannot bind to {}: 98 (Address already in use)", options.listen));
  // The first server is unharmed, health checks included.
  EXPECT_EQ(Get(server_->port(), "/healthz").status, 200);

  options.listen = "192.0.2.1:9464";  // an address this host does not have
  auto foreign = MetricsServer::Start(options, &metrics_, &health_);
  ASSERT_FALSE(foreign.ok());
  // 99 is EADDRNOTAVAIL on Linux.
  EXPECT_EQ(foreign.status().message(),
            "cannot bind to 192.0.2.1:9464: 99 (Cannot assign requested address)");
}

// How many entries `folder` holds, "." and ".." left out; -1 if unreadable.
int EntryCount(const char* folder) {
  // Counts names that do not start with '.', which leaves out "." and ".."; the entries under
  // /proc/self/task and /proc/self/fd are numeric.
  int n = 0;
  DIR* dir = ::opendir(folder);
  // Gives -1, so a missing /proc shows up as a mismatch rather than as zero.
  if (dir == nullptr) return -1;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return n;
}

// On Linux each entry under /proc/self/task is one thread of this process.
int ThreadCount() { return EntryCount("/proc/self/task"); }
// Less the one the count itself holds open.
int DescriptorCount() { return EntryCount("/proc/self/fd") - 1; }

// A client that connects and then says nothing (or only part of a request).
UniqueFd ConnectQuietly(int port) {
  // Non-blocking, so connect returns at once and its result is ignored while the handshake
  // finishes in the background. Callers that must send poll for writability first, as the
  // overlong-request test does.
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address));
  return fd;
}

TEST_F(MetricsEndpoint, AFloodOfSlowClientsCostsNoThreadsAndPasses) {
  MetricsServerOptions options;
  options.request_timeout = std::chrono::milliseconds(300);
  Start(options);
  // The baseline is taken after Start, so the server's own threads are already counted in it.
  const int threads_serving = ThreadCount();

  std::vector<UniqueFd> clients;
  // There are 24 quiet clients: even-numbered ones send a partial request line, odd-numbered ones
  // send nothing.
  for (int i = 0; i < 24; ++i) {
    clients.push_back(ConnectQuietly(server_->port()));
    if (i % 2 == 0) {
      (void)::send(clients.back().get(), "GET /metr", 9, MSG_NOSIGNAL);  // never finished
    }
  }
  // Reports go on at full speed while every server thread is taken.
  std::thread reporter([&] {
    // The Recorder calls do not go through the server, so they must finish while every connection
    // is held.
    for (int i = 0; i < 100000; ++i) recorder().Forwarded(1, 10);
  });
  reporter.join();
  // This gives the server time to start any extra threads. 200 ms is below the 300 ms request
  // limit, so the quiet clients still hold their connections when the threads are counted.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(ThreadCount(), threads_serving) << "a thread per connection";

  // Once the slow clients are cut off at the request time limit, a scrape
  // gets through and counts every report.
  const std::map<std::string, double> samples = Scrape();
  // 100000 calls of one record each, all seen by a scrape after the slow clients are dropped.
  EXPECT_EQ(samples.at("kestrel_relay_forwarded_records_total"), 100000);
  EXPECT_EQ(ThreadCount(), threads_serving);
}

TEST_F(MetricsEndpoint, AnOverlongRequestIsRefused) {
  UniqueFd client = ConnectQuietly(server_->port());
  // The non-blocking connect must finish before any data is sent.
  pollfd writable{client.get(), POLLOUT, 0};
  ASSERT_EQ(::poll(&writable, 1, 5000), 1);
  const std::string request =
      "GET /metrics HTTP/1.1\r\nHost: x\r\nX-Padding: " + std::string(64 * 1024, 'a') + "\r\n\r\n";
  size_t sent = 0;
  while (sent < request.size()) {
    pollfd out{client.get(), POLLOUT, 0};
    // Sending stops if the socket stays unwritable for 2 s, as when the server has stopped
    // reading.
    if (::poll(&out, 1, 2000) != 1) break;
    const ssize_t n =
        ::send(client.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server gave up on it: refused either way
    sent += static_cast<size_t>(n);
  }
  std::string answer;
  // Reads until end of stream, an error or 5 s of silence. An empty answer passes the checks
  // below, since only a 200 or metric text would fail them.
  for (;;) {
    pollfd in{client.get(), POLLIN, 0};
    if (::poll(&in, 1, 5000) != 1) break;
    char buffer[4096];
    const ssize_t n = ::recv(client.get(), buffer, sizeof(buffer), 0);
    if (n <= 0) break;
    answer.append(buffer, static_cast<size_t>(n));
  }
  EXPECT_THAT(answer, ::testing::Not(HasSubstr(" 200 "))) << answer;
  EXPECT_THAT(answer, ::testing::Not(HasSubstr("kestrel_relay")));
  // And the server goes on serving.
  EXPECT_EQ(Get(server_->port(), "/metrics").status, 200);
}

// A stopped server leaves nothing behind: not its threads, not a descriptor,
// not a socket listening on its port.
TEST_F(MetricsEndpoint, AStopGivesBackThreadsDescriptorsAndPort) {
  // The fixture's server served once first: curl and civetweb keep what
  // they set up once per process.
  EXPECT_EQ(Get(server_->port(), "/healthz").status, 200);
  // Counted after the fixture's server has served, so one-time per-process setup is not charged to
  // the new server.
  const int threads_before = ThreadCount();
  const int descriptors_before = DescriptorCount();
  MetricsServerOptions options;
  options.listen = "127.0.0.1:0";
  auto server = MetricsServer::Start(options, &metrics_, &health_);
  ASSERT_TRUE(server.ok()) << server.status().message();
  const int port = (*server)->port();
  EXPECT_EQ(Get(port, "/healthz").status, 200);
  // Serving must raise both counts, otherwise the equalities after reset would prove nothing.
  EXPECT_GT(ThreadCount(), threads_before);
  EXPECT_GT(DescriptorCount(), descriptors_before);

  // Destroying the server must join its threads and close its sockets before reset returns, since
  // the counts are taken right after.
  server->reset();
  EXPECT_EQ(ThreadCount(), threads_before);
  EXPECT_EQ(DescriptorCount(), descriptors_before);
  UniqueFd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(probe.valid());
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int connected =
      ::connect(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address));
  // errno is saved at once, before any gtest macro can change it.
  const int err = errno;
  EXPECT_NE(connected, 0) << "something still listens on the port";
  // ECONNREFUSED on loopback means no socket listens on the port.
  EXPECT_EQ(err, ECONNREFUSED) << std::strerror(err);
}

}  // namespace
}  // namespace kestrel

// Forwarding speed of sendSyslogMessage against the loopback limit.
//
// A text of 1,000,000 CEF lines of about 300 bytes goes to a loopback TCP
// receiver that only counts bytes. The limit is the same formatted bytes
// written over one TCP connection in 1 MiB writes. Prints records per
// second for both, their ratio, and the memory the forwarding took beyond
// the text (peak resident set growth). The same text forwarded over TLS to
// a loopback TLS receiver (a fresh self-signed certificate) is measured next
// to plain TCP forwarding, and over relp (every record acknowledged, the
// default window) to a loopback receiver that answers at once.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/timeutil.h"
#include "config.h"
#include "syslog.h"

namespace {

constexpr size_t kRecords = 1000000;
constexpr size_t kLineWidth = 300;

// Listens on 127.0.0.1 with a port of the kernel's choice and hands each
// connection to `serve` on a thread of its own; `serve` closes it. The
// benchmark cannot go on without the socket. Declare it after whatever
// `serve` uses, so that it stops first.
class LoopbackServer {
 public:
  explicit LoopbackServer(std::function<void(int)> serve) : serve_(std::move(serve)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&in), sizeof(in)) != 0 || ::listen(fd_, 16) != 0) {
      std::perror("listen");
      std::abort();
    }
    socklen_t len = sizeof(in);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&in), &len);
    port_ = ntohs(in.sin_port);
    acceptor_ = std::thread([this] {
      for (;;) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        readers_.emplace_back([this, c] { serve_(c); });
      }
    });
  }
  ~LoopbackServer() {
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    ::close(fd_);
    for (auto& t : readers_) t.join();
  }
  int port() const { return port_; }

 private:
  std::function<void(int)> serve_;
  int fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> readers_;
};

// Accepts any number of connections and counts what they carry.
class CountingReceiver {
 public:
  int port() const { return server_.port(); }
  uint64_t bytes() const { return bytes_.load(); }
  // Waits until at least `n` bytes arrived in all.
  void WaitForBytes(uint64_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return bytes_.load() >= n; });
  }

 private:
  void Read(int c) {
    std::vector<char> buffer(1 << 20);
    for (;;) {
      const ssize_t n = ::read(c, buffer.data(), buffer.size());
      if (n <= 0) break;
      bytes_ += static_cast<uint64_t>(n);
      std::lock_guard<std::mutex> lock(mu_);
      cv_.notify_all();
    }
    ::close(c);
  }

  std::atomic<uint64_t> bytes_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  LoopbackServer server_{[this](int c) { Read(c); }};
};

// Accepts TLS sessions with a self-signed certificate for 127.0.0.1 and
// counts the application bytes they carry.
class TlsCountingReceiver {
 public:
  TlsCountingReceiver() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("bench"), -1, -1, 0);
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
    X509_EXTENSION* san =
        X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, "IP:127.0.0.1");
    X509_add_ext(cert, san, -1);
    X509_EXTENSION_free(san);
    X509_sign(cert, key, EVP_sha256());
    char path[] = "/tmp/kestrel-bench-ca-XXXXXX";
    const int fd = ::mkstemp(path);
    FILE* f = ::fdopen(fd, "w");
    PEM_write_X509(f, cert);
    std::fclose(f);
    ca_file_ = path;
    ctx_ = SSL_CTX_new(TLS_server_method());
    // Without read-ahead OpenSSL reads every record in two system calls
    // (header, then body), which a real receiver does not pay.
    SSL_CTX_set_read_ahead(ctx_, 1);
    SSL_CTX_set_default_read_buffer_len(ctx_, 1 << 17);
    SSL_CTX_use_certificate(ctx_, cert);
    SSL_CTX_use_PrivateKey(ctx_, key);
    X509_free(cert);
    EVP_PKEY_free(key);
    server_ = std::make_unique<LoopbackServer>([this](int c) { Read(c); });
  }
  ~TlsCountingReceiver() {
    server_.reset();  // no session may outlive the context
    SSL_CTX_free(ctx_);
    ::unlink(ca_file_.c_str());
  }
  int port() const { return server_->port(); }
  const std::string& ca_file() const { return ca_file_; }
  uint64_t bytes() const { return bytes_.load(); }

 private:
  void Read(int c) {
    sigset_t pipe;  // a probe that hung up must not end the run
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, c);
    if (SSL_accept(ssl) == 1) {
      std::vector<char> buffer(1 << 18);
      for (;;) {
        const int n = SSL_read(ssl, buffer.data(), static_cast<int>(buffer.size()));
        if (n <= 0) break;
        bytes_ += static_cast<uint64_t>(n);
      }
    }
    SSL_free(ssl);
    ::close(c);
  }

  SSL_CTX* ctx_ = nullptr;
  std::string ca_file_;
  std::atomic<uint64_t> bytes_{0};
  std::unique_ptr<LoopbackServer> server_;  // once the context is ready
};

const std::string& Text() {
  static const std::string text = [] {
    std::string t;
    t.reserve(kRecords * (kLineWidth + 1));
    for (size_t i = 0; i < kRecords; ++i) {
      std::string line =
          "2024-03-05T14:07:09Z gw01 CEF:1|Acme|Gateway|2.0|100|Login|5|rt=1709647629000 "
          "src=192.0.2." +
          std::to_string(i % 250) + " spt=" + std::to_string(40000 + i % 20000) + " msg=";
      line.resize(kLineWidth, 'a' + static_cast<char>(i % 26));
      t += line;
      t += '\n';
    }
    return t;
  }();
  return text;
}

// The bytes the forwarder puts on the wire for Text(), at one fixed second.
std::string FormattedText() {
  const std::string header =
      "<6>" + kestrel::FormatRFC3339(kestrel::SystemClock().Now().TruncateToSecond()) + " " +
      kestrel::LocalHostName() + " kestrel-emitter[" + std::to_string(::getpid()) + "]: ";
  std::string out;
  kestrel::CefRecords records(Text());
  std::string_view r;
  size_t n = 0;
  while (records.Next(&r)) ++n;
  out.reserve(Text().size() + n * (header.size() + 1));
  records.Rewind(0);
  while (records.Next(&r)) {
    out += header;
    out += r;
    out += '\n';
  }
  return out;
}

// Takes relp sessions and answers every command at once, as a receiver that
// keeps up does; counts the messages.
class RelpAckingReceiver {
 public:
  int port() const { return server_.port(); }
  uint64_t messages() const { return messages_.load(); }

 private:
  void Serve(int c) {
    std::string in;
    std::string out;
    std::vector<char> buffer(1 << 16);
    for (;;) {
      const ssize_t n = ::recv(c, buffer.data(), buffer.size(), 0);
      if (n <= 0) break;
      in.append(buffer.data(), static_cast<size_t>(n));
      size_t pos = 0;
      out.clear();
      for (;;) {
        const size_t sp1 = in.find(' ', pos);
        if (sp1 == std::string::npos) break;
        const size_t sp2 = in.find(' ', sp1 + 1);
        if (sp2 == std::string::npos) break;
        size_t end = sp2 + 1;
        size_t len = 0;
        while (end < in.size() && in[end] >= '0' && in[end] <= '9')
          len = len * 10 + (in[end++] - '0');
        if (end >= in.size()) break;
        const size_t trailer = len > 0 ? end + 1 + len : end;
        if (trailer >= in.size()) break;
        const std::string_view txnr(in.data() + pos, sp1 - pos);
        const std::string_view command(in.data() + sp1 + 1, sp2 - sp1 - 1);
        if (command == "open") {
          const std::string_view offers = "200 OK\nrelp_version=0\ncommands=syslog";
          out.append(txnr).append(" rsp ").append(std::to_string(offers.size())).append(" ");
          out.append(offers).append("\n");
        } else if (command == "syslog") {
          out.append(txnr).append(" rsp 6 200 OK\n");
          messages_.fetch_add(1);
        } else {
          out.append(txnr).append(" rsp 0\n");
        }
        pos = trailer + 1;
      }
      in.erase(0, pos);
      if (!out.empty() && ::send(c, out.data(), out.size(), MSG_NOSIGNAL) < 0) break;
    }
    ::close(c);
  }

  std::atomic<uint64_t> messages_{0};
  LoopbackServer server_{[this](int c) { Serve(c); }};
};

long ReadStatusKb(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  }
  return -1;
}

// Lets VmHWM start again from the current resident set.
void ResetPeakRss() { std::ofstream("/proc/self/clear_refs") << "5"; }

std::vector<double> g_forward_seconds;
std::vector<double> g_limit_seconds;
std::vector<double> g_tls_seconds;
std::vector<double> g_relp_seconds;
long g_extra_kb = -1;
uint64_t g_wire_bytes = 0;

// The options the daemon sends with: its clock, nothing else set.
kestrel::SyslogSendOptions DaemonSendOptions() {
  kestrel::SyslogSendOptions options;
  options.clock = &kestrel::SystemClock();
  return options;
}

void BM_SendSyslogMessage(benchmark::State& state) {
  const std::string& text = Text();
  CountingReceiver receiver;
  const kestrel::SyslogConfig syslog = {"127.0.0.1", receiver.port(), "tcp"};
  const kestrel::SyslogSendOptions options = DaemonSendOptions();
  for (auto _ : state) {
    const long before_kb = ReadStatusKb("VmRSS:");
    ResetPeakRss();
    const auto start = std::chrono::steady_clock::now();
    kestrel::Status s = kestrel::sendSyslogMessage(syslog, "bench.log", text, options);
    if (!s.ok()) {
      state.SkipWithError(s.message().c_str());
      return;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const long peak_kb = ReadStatusKb("VmHWM:");
    state.SetIterationTime(seconds);
    g_forward_seconds.push_back(seconds);
    g_extra_kb = std::max(g_extra_kb, peak_kb - before_kb);
  }
  state.counters["records_per_s"] = benchmark::Counter(
      static_cast<double>(kRecords) * state.iterations(), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<int64_t>(receiver.bytes()));
}

// Sends the benchmark's file to `syslog` once per iteration with the
// daemon's options, timing each send into `seconds_out`.
void TimeSends(benchmark::State& state, const kestrel::SyslogConfig& syslog,
               std::vector<double>* seconds_out) {
  const std::string& text = Text();
  const kestrel::SyslogSendOptions options = DaemonSendOptions();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    kestrel::Status s = kestrel::sendSyslogMessage(syslog, "bench.log", text, options);
    if (!s.ok()) {
      state.SkipWithError(s.message().c_str());
      return;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    seconds_out->push_back(seconds);
  }
  state.counters["records_per_s"] = benchmark::Counter(
      static_cast<double>(kRecords) * state.iterations(), benchmark::Counter::kIsRate);
}

void BM_SendSyslogMessageTls(benchmark::State& state) {
  TlsCountingReceiver receiver;
  kestrel::SyslogConfig syslog = {"127.0.0.1", receiver.port(), "tls"};
  syslog.CAFile = receiver.ca_file();
  TimeSends(state, syslog, &g_tls_seconds);
  state.SetBytesProcessed(static_cast<int64_t>(receiver.bytes()));
}

// The same text over relp with the default window: each record waits for
// its acknowledgement before the file counts.
void BM_SendSyslogMessageRelp(benchmark::State& state) {
  RelpAckingReceiver receiver;
  const kestrel::SyslogConfig syslog = {"127.0.0.1", receiver.port(), "relp"};
  TimeSends(state, syslog, &g_relp_seconds);
}

// Against a real receiver: the same text to an rsyslogd that bench.sh starts
// with an imtcp and an imrelp input (ports in KR_BENCH_RSYSLOG_TCP and
// KR_BENCH_RSYSLOG_RELP). A file counts when rsyslogd answered our end of
// stream (tcp) or acknowledged every record (relp): taken into its queue
// either way.
std::vector<double> g_rsyslog_tcp_seconds;
std::vector<double> g_rsyslog_relp_seconds;

void BM_RsyslogReceiver(benchmark::State& state, const char* protocol, const char* port_env,
                        std::vector<double>* seconds_out) {
  const char* port = std::getenv(port_env);
  if (port == nullptr) {
    state.SkipWithError("no rsyslogd to send to (run scripts/bench.sh)");
    return;
  }
  const kestrel::SyslogConfig syslog = {"127.0.0.1", std::atoll(port), protocol};
  TimeSends(state, syslog, seconds_out);
}

void BM_LoopbackLimit(benchmark::State& state) {
  const std::string wire = FormattedText();
  g_wire_bytes = wire.size();
  CountingReceiver receiver;
  uint64_t total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    in.sin_port = htons(static_cast<uint16_t>(receiver.port()));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&in), sizeof(in)) != 0) {
      state.SkipWithError("connect");
      return;
    }
    for (size_t off = 0; off < wire.size();) {
      const ssize_t n =
          ::send(fd, wire.data() + off, std::min<size_t>(1 << 20, wire.size() - off), MSG_NOSIGNAL);
      if (n <= 0) {
        state.SkipWithError("send");
        ::close(fd);
        return;
      }
      off += static_cast<size_t>(n);
    }
    ::close(fd);
    total += wire.size();
    receiver.WaitForBytes(total);  // the forwarder also waits for its receiver
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    g_limit_seconds.push_back(seconds);
  }
  state.counters["records_per_s"] = benchmark::Counter(
      static_cast<double>(kRecords) * state.iterations(), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<int64_t>(total));
}

BENCHMARK(BM_SendSyslogMessage)->UseManualTime()->Iterations(7)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SendSyslogMessageTls)->UseManualTime()->Iterations(7)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SendSyslogMessageRelp)->UseManualTime()->Iterations(7)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RsyslogReceiver, tcp, "tcp", "KR_BENCH_RSYSLOG_TCP", &g_rsyslog_tcp_seconds)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RsyslogReceiver, relp, "relp", "KR_BENCH_RSYSLOG_RELP",
                  &g_rsyslog_relp_seconds)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoopbackLimit)->UseManualTime()->Iterations(7)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  (void)Text();  // built before any measurement
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!g_forward_seconds.empty() && !g_limit_seconds.empty()) {
    auto median = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v[v.size() / 2];
    };
    auto best = [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); };
    const double forward_median = kRecords / median(g_forward_seconds);
    const double limit_median = kRecords / median(g_limit_seconds);
    const double forward_best = kRecords / best(g_forward_seconds);
    const double limit_best = kRecords / best(g_limit_seconds);
    std::printf(
        "\nsyslog forwarding, %zu records of %zu bytes (%.1f MB on the wire), %zu runs each:\n",
        kRecords, kLineWidth, g_wire_bytes / 1e6, g_forward_seconds.size());
    std::printf("                      median records/s    best records/s\n");
    std::printf("  sendSyslogMessage : %14.0f %17.0f\n", forward_median, forward_best);
    std::printf("  loopback limit    : %14.0f %17.0f\n", limit_median, limit_best);
    std::printf("  ratio to the limit: %14.2f %17.2f   (target >= 0.50)\n",
                forward_median / limit_median, forward_best / limit_best);
    if (!g_tls_seconds.empty()) {
      const double tls_median = kRecords / median(g_tls_seconds);
      const double tls_best = kRecords / best(g_tls_seconds);
      std::printf("  over TLS          : %14.0f %17.0f\n", tls_median, tls_best);
      std::printf("  TLS to TCP ratio  : %14.2f %17.2f   (target >= 0.70)\n",
                  tls_median / forward_median, tls_best / forward_best);
    }
    if (!g_relp_seconds.empty()) {
      const double relp_median = kRecords / median(g_relp_seconds);
      const double relp_best = kRecords / best(g_relp_seconds);
      std::printf("  over relp         : %14.0f %17.0f\n", relp_median, relp_best);
      std::printf("  relp to TCP ratio : %14.2f %17.2f   (target >= 0.50)\n",
                  relp_median / forward_median, relp_best / forward_best);
    }
    if (!g_rsyslog_tcp_seconds.empty() && !g_rsyslog_relp_seconds.empty()) {
      const double tcp_median = kRecords / median(g_rsyslog_tcp_seconds);
      const double relp_median = kRecords / median(g_rsyslog_relp_seconds);
      const double tcp_best = kRecords / best(g_rsyslog_tcp_seconds);
      const double relp_best = kRecords / best(g_rsyslog_relp_seconds);
      std::printf("  rsyslogd, tcp     : %14.0f %17.0f\n", tcp_median, tcp_best);
      std::printf("  rsyslogd, relp    : %14.0f %17.0f\n", relp_median, relp_best);
      std::printf("  rsyslogd relp/tcp : %14.2f %17.2f   (target >= 0.50)\n",
                  relp_median / tcp_median, relp_best / tcp_best);
    }
    std::printf("  memory beyond the text while forwarding: %ld KiB (text %.1f MB)\n", g_extra_kb,
                Text().size() / 1e6);
  }
  return 0;
}

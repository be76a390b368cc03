// Test certificates and an in-process TLS syslog receiver.
//
//   TestPki pki(dir);                       // dir/ca.pem: a fresh test CA
//   pki.Issue("server", {.ips = {"127.0.0.1"}});
//   auto receiver = TlsReceiver::Start({.cert_file = pki.cert("server"),
//                                       .key_file = pki.key("server")});
//   syslog.CAFile = pki.cert("ca");  ... send ...
//   receiver->WaitForBytes(n);
//
// The receiver listens on 127.0.0.1 with an ephemeral port, runs each
// connection's session on a thread of its own, and keeps every byte of
// application data per connection. Every accessor is thread-safe.
#ifndef KESTREL_TESTS_SUPPORT_TLS_RECEIVER_H_
#define KESTREL_TESTS_SUPPORT_TLS_RECEIVER_H_

#include <openssl/ssl.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config.h"

namespace kestrel::testing {

// Makes a CA and certificates it signs, as PEM files in a directory.
class TestPki {
 public:
  // Writes `dir`/ca.pem and ca.key: a CA named `ca_name`.
  explicit TestPki(std::string dir, const std::string& ca_name = "kestrel test CA");
  ~TestPki();
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;

  struct Leaf {
    std::vector<std::string> dns{};  // subjectAltName host names
    std::vector<std::string> ips{};  // subjectAltName addresses
    // Validity, in seconds from now.
    long not_before = -3600;
    long not_after = 86400;
    bool client = false;  // extended key usage clientAuth instead of serverAuth
  };
  // Writes `dir`/<name>.pem and <name>.key (0600), signed by the CA.
  void Issue(const std::string& name, const Leaf& leaf);

  std::string cert(const std::string& name) const { return dir_ + "/" + name + ".pem"; }
  std::string key(const std::string& name) const { return dir_ + "/" + name + ".key"; }

 private:
  std::string dir_;
  EVP_PKEY* ca_key_ = nullptr;
  X509* ca_cert_ = nullptr;
};

class TlsReceiver {
 public:
  struct Options {
    std::string cert_file{};
    std::string key_file{};
    // Not empty: a client certificate signed by this CA is required.
    std::string client_ca_file{};
    // A connection is dropped (the socket closed, no close notification)
    // once it has carried this many bytes; 0: never. Only the first
    // `drop_connections` connections that reach it are dropped.
    size_t drop_after_bytes = 0;
    size_t drop_connections = 1;
    // When false, sessions are set up but never read.
    bool read = true;
    // When false, a session whose sender ended it is kept open (the
    // receiver never answers an end of stream).
    bool close_on_end = true;
  };

  static std::unique_ptr<TlsReceiver> Start(Options options);
  ~TlsReceiver();
  TlsReceiver(const TlsReceiver&) = delete;
  TlsReceiver& operator=(const TlsReceiver&) = delete;

  uint16_t port() const { return port_; }
  // Points `syslog` at this receiver over "tls" (IP, Port, Protocol).
  void Configure(SyslogConfig* syslog) const;

  // Application bytes per connection whose handshake succeeded, in order.
  std::vector<std::string> ConnectionBytes() const;
  // Complete lines of every connection, without line feeds.
  std::vector<std::string> Messages() const;
  uint64_t byte_count() const;
  size_t handshakes() const;         // succeeded
  size_t failed_handshakes() const;  // failed (with the reason in last_error())
  std::string last_error() const;
  size_t dropped() const;

  bool WaitForBytes(uint64_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  bool WaitForHandshakes(size_t n,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Closes every open connection now, without a close notification.
  void DropConnections();

 private:
  explicit TlsReceiver(Options options) : options_(std::move(options)) {}
  void Accept();
  void Serve(int fd);
  template <typename Pred>
  bool WaitUntil(Pred pred, std::chrono::milliseconds timeout) const;

  const Options options_;
  SSL_CTX* ctx_ = nullptr;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::thread acceptor_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::thread> sessions_;     // guarded by mu_
  std::vector<int> open_fds_;             // guarded by mu_
  std::vector<std::string> connections_;  // guarded by mu_
  uint64_t bytes_ = 0;
  size_t handshakes_ = 0;
  size_t failed_ = 0;
  size_t dropped_ = 0;
  std::string last_error_;
  bool stop_ = false;
};

}  // namespace kestrel::testing

#endif  // KESTREL_TESTS_SUPPORT_TLS_RECEIVER_H_

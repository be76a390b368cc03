/*
 * Builds a throwaway P-256 certificate authority and the leaf certificates it signs with OpenSSL,
 * written as PEM files, and runs a TLS server on a loopback port chosen by the system. Start
 * prepares the context and socket and launches the acceptor thread, which starts one Serve thread
 * per connection. Each session handshakes, records its application bytes in its own slot and
 * updates shared counters, all under mu_. cv_ is notified on every change, so the Wait methods and
 * sessions parked until stop wake up. The destructor stops sessions and the acceptor before the
 * context and listening socket are released.
 */
#include "support/tls_receiver.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace kestrel::testing {
namespace {

// Aborts the whole test process after printing the message and the queued OpenSSL errors, so
// callers never see a failure return.
[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "tls receiver: %s\n", what.c_str());
  ERR_print_errors_fp(stderr);
  std::abort();
}

// The context names issuer and subject so that "hash" and "keyid" values can be derived from their
// keys. X509_add_ext stores a copy, so the local extension is freed.
void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) Die("extension " + value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* NewCert(EVP_PKEY* key, const std::string& common_name, long not_before, long not_after) {
  // Shared by every TestPki in the process and pre-incremented, so the first certificate gets
  // serial 2.
  static long serial = 1;
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), ++serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), not_before);
  X509_gmtime_adj(X509_getm_notAfter(cert), not_after);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  return cert;
}

void WritePem(const std::string& path, X509* cert, EVP_PKEY* key) {
  if (cert != nullptr) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr || PEM_write_X509(f, cert) != 1) Die("write " + path);
    std::fclose(f);
  }
  if (key != nullptr) {
    // The key file name replaces the last four characters, so path must end in ".pem":
    // dir/server.pem gives dir/server.key.
    const std::string key_path = path.substr(0, path.size() - 4) + ".key";
    FILE* f = std::fopen(key_path.c_str(), "w");
    if (f == nullptr) Die("write " + key_path);
    ::fchmod(fileno(f), 0600);
    if (PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
      Die("write " + key_path);
    }
    std::fclose(f);
  }
}

}  // namespace

TestPki::TestPki(std::string dir, const std::string& ca_name) : dir_(std::move(dir)) {
  ca_key_ = EVP_EC_gen("P-256");
  if (ca_key_ == nullptr) Die("key");
  // Self-signed: the issuer name and the extension context are the CA itself, valid from a day ago
  // for ten days.
  ca_cert_ = NewCert(ca_key_, ca_name, -86400, 10 * 86400);
  X509_set_issuer_name(ca_cert_, X509_get_subject_name(ca_cert_));
  AddExtension(ca_cert_, ca_cert_, NID_basic_constraints, "critical,CA:TRUE");
  AddExtension(ca_cert_, ca_cert_, NID_key_usage, "critical,keyCertSign,cRLSign");
  // The authority key identifier "keyid" of each leaf is read from this subject key identifier, so
  // it must be present before Issue runs.
  AddExtension(ca_cert_, ca_cert_, NID_subject_key_identifier, "hash");
  if (X509_sign(ca_cert_, ca_key_, EVP_sha256()) == 0) Die("sign CA");
  WritePem(cert("ca"), ca_cert_, ca_key_);
}

TestPki::~TestPki() {
  X509_free(ca_cert_);
  EVP_PKEY_free(ca_key_);
}

void TestPki::Issue(const std::string& name, const Leaf& leaf) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) Die("key");
  X509* cert = NewCert(key, "kestrel " + name, leaf.not_before, leaf.not_after);
  X509_set_issuer_name(cert, X509_get_subject_name(ca_cert_));
  AddExtension(cert, ca_cert_, NID_basic_constraints, "critical,CA:FALSE");
  AddExtension(cert, ca_cert_, NID_ext_key_usage, leaf.client ? "clientAuth" : "serverAuth");
  AddExtension(cert, ca_cert_, NID_authority_key_identifier, "keyid");
  std::string san;
  for (const std::string& d : leaf.dns) san += (san.empty() ? "DNS:" : ",DNS:") + d;
  for (const std::string& ip : leaf.ips) san += (san.empty() ? "IP:" : ",IP:") + ip;
  if (!san.empty()) AddExtension(cert, ca_cert_, NID_subject_alt_name, san);
  if (X509_sign(cert, ca_key_, EVP_sha256()) == 0) Die("sign " + name);
  WritePem(this->cert(name), cert, key);
  X509_free(cert);
  EVP_PKEY_free(key);
}

std::unique_ptr<TlsReceiver> TlsReceiver::Start(Options options) {
  // The constructor is private, so a receiver exists only behind this pointer, whose raw address
  // the acceptor thread keeps.
  std::unique_ptr<TlsReceiver> r(new TlsReceiver(std::move(options)));
  r->ctx_ = SSL_CTX_new(TLS_server_method());
  if (r->ctx_ == nullptr ||
      SSL_CTX_use_certificate_chain_file(r->ctx_, r->options_.cert_file.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(r->ctx_, r->options_.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    Die("server certificate");
  }
  if (!r->options_.client_ca_file.empty()) {
    if (SSL_CTX_load_verify_locations(r->ctx_, r->options_.client_ca_file.c_str(), nullptr) != 1) {
      Die("client CA");
    }
    SSL_CTX_set_client_CA_list(r->ctx_,
                               SSL_load_client_CA_file(r->options_.client_ca_file.c_str()));
    // A client that sends no certificate fails the handshake and counts in failed_handshakes, not
    // handshakes.
    SSL_CTX_set_verify(r->ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
  r->listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(in);
  if (r->listen_fd_ < 0 || ::bind(r->listen_fd_, reinterpret_cast<sockaddr*>(&in), len) != 0 ||
      ::listen(r->listen_fd_, 16) != 0 ||
      ::getsockname(r->listen_fd_, reinterpret_cast<sockaddr*>(&in), &len) != 0) {
    Die(std::string("listen: ") + strerror(errno));
  }
  r->port_ = ntohs(in.sin_port);
  r->acceptor_ = std::thread([p = r.get()] { p->Accept(); });
  return r;
}

TlsReceiver::~TlsReceiver() {
  {
    // Setting stop_ and shutting down session sockets under the lock wakes sessions blocked in
    // SSL_read, and notify_all wakes those waiting for stop_.
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  cv_.notify_all();
  ::shutdown(listen_fd_, SHUT_RDWR);
  // Shutting the listening socket down makes accept4 fail, so Accept returns. It is joined before
  // sessions_ is taken, so no thread can be added afterwards.
  acceptor_.join();
  std::vector<std::thread> sessions;
  {
    std::lock_guard<std::mutex> lock(mu_);
    sessions.swap(sessions_);
  }
  // Joined outside the lock because each session takes mu_ on its way out. The context is freed
  // only after every session has freed its SSL.
  for (auto& t : sessions) t.join();
  ::close(listen_fd_);
  SSL_CTX_free(ctx_);
}

void TlsReceiver::Configure(SyslogConfig* syslog) const {
  syslog->IP = "127.0.0.1";
  syslog->Port = port_;
  syslog->Protocol = "tls";
}

void TlsReceiver::Accept() {
  for (;;) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    // stop_ is checked and the fd recorded under the lock the destructor holds, so each accepted
    // socket is either closed here or reached by the destructor's shutdown.
    std::lock_guard<std::mutex> lock(mu_);
    if (stop_) {
      ::close(fd);
      return;
    }
    open_fds_.push_back(fd);
    sessions_.emplace_back([this, fd] { Serve(fd); });
  }
}

void TlsReceiver::Serve(int fd) {
  // OpenSSL writes with write(2): a sender that already hung up (a probe
  // closes right after its handshake) must not end the test with SIGPIPE.
  // Blocked on this thread only, so the code under test gets no such help.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  SSL* ssl = SSL_new(ctx_);
  SSL_set_fd(ssl, fd);
  size_t index = 0;
  if (SSL_accept(ssl) != 1) {
    char reason[256] = "";
    ERR_error_string_n(ERR_peek_last_error(), reason, sizeof(reason));
    ERR_clear_error();
    std::lock_guard<std::mutex> lock(mu_);
    ++failed_;
    last_error_ = reason;
    cv_.notify_all();
  } else {
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++handshakes_;
      // The slot is reserved at handshake time, so ConnectionBytes follows the order of successful
      // handshakes and failed ones get no slot.
      index = connections_.size();
      connections_.emplace_back();
      cv_.notify_all();
    }
    if (!options_.read) {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [&] { return stop_; });
    }
    char buffer[16384];
    size_t carried = 0;
    while (options_.read) {
      const int n = SSL_read(ssl, buffer, sizeof(buffer));
      // With close_on_end false, an end of stream parks the session until stop, after which it
      // breaks out like any other end.
      if (n == 0 && !options_.close_on_end) {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [&] { return stop_; });
      }
      if (n <= 0) break;
      std::lock_guard<std::mutex> lock(mu_);
      connections_[index].append(buffer, static_cast<size_t>(n));
      bytes_ += static_cast<uint64_t>(n);
      // carried counts this connection only, while dropped_ counts across all. With
      // drop_after_bytes 100 and drop_connections 1, the first connection to reach 100 bytes is
      // cut and later ones are read in full. The bytes of the read that crossed the limit are
      // kept.
      carried += static_cast<size_t>(n);
      cv_.notify_all();
      if (options_.drop_after_bytes > 0 && carried >= options_.drop_after_bytes &&
          dropped_ < options_.drop_connections) {
        ++dropped_;
        break;  // closes the socket with the rest unread: the sender sees a reset
      }
    }
    ERR_clear_error();
  }
  {
    // The fd leaves open_fds_ under the lock before it is closed, so DropConnections and the
    // destructor never shut down a number that may already be reused. No SSL_shutdown is sent, so
    // the peer gets no close notification.
    std::lock_guard<std::mutex> lock(mu_);
    std::erase(open_fds_, fd);
    ::close(fd);
  }
  SSL_free(ssl);
}

std::vector<std::string> TlsReceiver::ConnectionBytes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return connections_;
}

std::vector<std::string> TlsReceiver::Messages() const {
  std::vector<std::string> out;
  for (const std::string& bytes : ConnectionBytes()) {
    size_t start = 0;
    // Only complete lines count, and lines never join across connections: "a\nb" gives just "a".
    for (size_t lf = bytes.find('\n'); lf != std::string::npos; lf = bytes.find('\n', start)) {
      out.push_back(bytes.substr(start, lf - start));
      start = lf + 1;
    }
  }
  return out;
}

uint64_t TlsReceiver::byte_count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return bytes_;
}

size_t TlsReceiver::handshakes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return handshakes_;
}

size_t TlsReceiver::failed_handshakes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return failed_;
}

std::string TlsReceiver::last_error() const {
  std::lock_guard<std::mutex> lock(mu_);
  return last_error_;
}

size_t TlsReceiver::dropped() const {
  std::lock_guard<std::mutex> lock(mu_);
  return dropped_;
}

template <typename Pred>
bool TlsReceiver::WaitUntil(Pred pred, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  // The predicate runs under mu_ each time cv_ is notified. The result is its last value, which is
  // false when the timeout passes first.
  return cv_.wait_for(lock, timeout, pred);
}

bool TlsReceiver::WaitForBytes(uint64_t n, std::chrono::milliseconds timeout) const {
  return WaitUntil([&] { return bytes_ >= n; }, timeout);
}

bool TlsReceiver::WaitForHandshakes(size_t n, std::chrono::milliseconds timeout) const {
  return WaitUntil([&] { return handshakes_ + failed_ >= n; }, timeout);
}

void TlsReceiver::DropConnections() {
  std::lock_guard<std::mutex> lock(mu_);
  // Sockets are only shut down, not closed: each session sees its read fail and closes its own
  // socket, and these cuts do not count in dropped().
  for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
}

}  // namespace kestrel::testing

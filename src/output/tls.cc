#include "output/tls.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>

#include <algorithm>
#include <climits>

namespace kestrel {
namespace {

using SslPtr = std::unique_ptr<SSL, decltype(&SSL_free)>;

// Small parts (a header, a line feed) are gathered up to one TLS record's
// worth before they are written, so that a message does not leave as three
// records; larger parts go as they are, at most this many bytes per call.
constexpr size_t kGatherBytes = 16 * 1024;
constexpr size_t kMaxWriteCall = 1 << 20;
constexpr char kTls13Suites[] =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";

// The reasons OpenSSL queued on this thread, oldest (the root cause) first,
// joined; the queue is left empty.
std::string OpenSslReasons() {
  std::string text;
  while (const unsigned long e = ERR_get_error()) {
    const char* reason = ERR_reason_error_string(e);
    const std::string one = reason != nullptr ? reason : fmt::format("error {:#x}", e);
    if (text.find(one) != std::string::npos) continue;
    if (!text.empty()) text += ": ";
    text += one;
  }
  return text.empty() ? "unknown TLS error" : text;
}

// OpenSSL writes to the socket with write(2), which raises SIGPIPE when the
// receiver has gone; the daemon must not die of that. The signal is held
// back on this thread for the duration and a SIGPIPE it caused is taken
// away before it is let through again.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    (void)sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    (void)pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeGuard() {
    if (!was_pending_) {
      const timespec zero{};
      while (sigtimedwait(&pipe_, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    (void)pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool was_pending_ = false;
};

void SetSocketTimeouts(int fd, std::chrono::milliseconds timeout) {
  if (timeout.count() <= 0) return;
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
}

bool IsIpAddress(const std::string& name) {
  in6_addr buffer{};
  return inet_pton(AF_INET, name.c_str(), &buffer) == 1 ||
         inet_pton(AF_INET6, name.c_str(), &buffer) == 1;
}

// A key protected by a pass phrase is refused instead of asking a terminal
// that an unattended daemon does not have.
int NoPassphrase(char* /*buf*/, int /*size*/, int /*rwflag*/, void* /*userdata*/) { return 0; }

std::string ResolvePath(const std::string& path, std::string_view root) {
  if (path.empty() || path.front() == '/') return path;
  return std::string(root) + path;
}

class TlsConnection : public Connection {
 public:
  TlsConnection(UniqueFd fd, SslPtr ssl, std::string address,
                std::chrono::milliseconds write_timeout)
      : fd_(std::move(fd)),
        ssl_(std::move(ssl)),
        address_(std::move(address)),
        write_timeout_(write_timeout) {
    gather_.reserve(kGatherBytes);
  }
  ~TlsConnection() override { (void)Close(); }

  bool IsStream() const override { return true; }

  Status Write(std::span<const std::string_view> parts) override {
    if (!fd_.valid() || broken_ || ended_)
      return Status::Unavailable(Prefix() + "connection is closed");
    SigpipeGuard guard;
    gather_.clear();
    for (std::string_view part : parts) {
      if (part.size() < kGatherBytes && gather_.size() + part.size() <= kGatherBytes) {
        gather_.append(part);
        continue;
      }
      if (Status s = Flush(); !s.ok()) return s;
      if (part.size() < kGatherBytes) {
        gather_.append(part);
      } else if (Status s = WriteAll(part); !s.ok()) {
        return s;
      }
    }
    return Flush();
  }

  Result<size_t> Read(char* buffer, size_t size, std::chrono::milliseconds timeout) override {
    if (!fd_.valid() || broken_) return Status::Unavailable(ReadPrefix() + "connection is closed");
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const int flags = ::fcntl(fd_.get(), F_GETFL);
    if (flags < 0) return Status::Unavailable(ReadPrefix() + strerror(errno));
    for (;;) {
      // Without blocking: a readable socket may hold only part of a record,
      // and a blocking SSL_read would then wait past the deadline.
      if (::fcntl(fd_.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
        return Status::Unavailable(ReadPrefix() + strerror(errno));
      }
      SigpipeGuard guard;
      ERR_clear_error();
      const int n = SSL_read(ssl_.get(), buffer, static_cast<int>(std::min<size_t>(size, INT_MAX)));
      const int err = n > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), n);
      const int sys_err = errno;
      (void)::fcntl(fd_.get(), F_SETFL, flags);
      if (n > 0) return static_cast<size_t>(n);
      if (err == SSL_ERROR_ZERO_RETURN) return size_t{0};
      if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 && sys_err == 0) return size_t{0};
      if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
        broken_ = true;
        if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
          return Status::Unavailable(ReadPrefix() + strerror(sys_err));
        }
        return Status::Unavailable(ReadPrefix() + OpenSslReasons());
      }
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        return Status::Unavailable(
            fmt::format("{}nothing came within {} ms", ReadPrefix(), timeout.count()));
      }
      pollfd p{fd_.get(), static_cast<short>(err == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
      (void)::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), INT_MAX)));
    }
  }

  bool PeerClosed() override {
    if (!fd_.valid() || broken_) return true;
    return PollClosed(0);
  }

  Status WaitDrained(std::chrono::milliseconds timeout) override {
    if (!fd_.valid() || broken_) return Status::Unavailable(Prefix() + "connection is closed");
    // After our end the session's records are no longer read, only the
    // socket; before it, an alert in front of the end says why it came.
    if (ended_) return WaitSocketDrained(fd_.get(), timeout, Prefix());
    return WaitSocketDrained(fd_.get(), timeout, Prefix(),
                             {[this](int timeout_ms) { return PollClosed(timeout_ms); },
                              [this] { return ClosedError(); }});
  }

  Result<StreamEnd> EndStream(std::chrono::milliseconds timeout, const StopSource* stop) override {
    if (!fd_.valid() || broken_ || ended_)
      return Status::Unavailable(Prefix() + "connection is closed");
    {
      // The close notification goes first, so the receiver can tell our end
      // from a cut connection. Its answer is read as plain bytes below.
      SigpipeGuard guard;
      ERR_clear_error();
      const int rc = SSL_shutdown(ssl_.get());
      const int err = SSL_get_error(ssl_.get(), rc);
      const int sys_err = errno;
      ERR_clear_error();
      ended_ = true;  // no more writes, and no second notification at Close
      if (rc < 0 && err != SSL_ERROR_WANT_READ) {
        return Status::Unavailable(
            Prefix() + (sys_err != 0 ? strerror(sys_err) : "connection closed by the receiver"));
      }
    }
    return EndSocketStream(fd_.get(), timeout, stop, Prefix());
  }

  size_t MaxDatagramSize() const override { return 0; }

  std::string LocalAddress() const override { return SocketLocalAddress(fd_.get()); }

  Status Close() override {
    if (!fd_.valid()) return Status::OK();
    if (ssl_ != nullptr && !broken_ && !ended_) {
      // The close notification is a courtesy: it must not wait on a receiver
      // that stopped reading.
      const int flags = ::fcntl(fd_.get(), F_GETFL);
      if (flags >= 0 && ::fcntl(fd_.get(), F_SETFL, flags | O_NONBLOCK) == 0) {
        SigpipeGuard guard;
        ERR_clear_error();
        (void)SSL_shutdown(ssl_.get());
        ERR_clear_error();
      }
    }
    ssl_.reset();
    return fd_.Close();
  }

 private:
  std::string Prefix() const { return fmt::format("write tls {}: ", address_); }
  std::string ReadPrefix() const { return fmt::format("read tls {}: ", address_); }

  Status Flush() {
    if (gather_.empty()) return Status::OK();
    Status s = WriteAll(gather_);
    gather_.clear();
    return s;
  }

  // Hands all of `data` to the session. A failure leaves the session
  // unusable: OpenSSL allows only the same write to be tried again.
  Status WriteAll(std::string_view data) {
    while (!data.empty()) {
      const int len = static_cast<int>(std::min(data.size(), kMaxWriteCall));
      ERR_clear_error();
      const int n = SSL_write(ssl_.get(), data.data(), len);
      if (n > 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      const int err = SSL_get_error(ssl_.get(), n);
      const int sys_err = errno;
      if ((err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_WANT_READ) && sys_err == EINTR) {
        continue;  // a signal: the same write again
      }
      broken_ = true;
      if (err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_WANT_READ) {
        return Status::Unavailable(
            fmt::format("{}receiver took nothing for {} ms", Prefix(), write_timeout_.count()));
      }
      if (err == SSL_ERROR_SYSCALL) {
        const std::string queued = ERR_peek_error() != 0 ? OpenSslReasons() : "";
        if (!queued.empty()) return Status::Unavailable(Prefix() + queued);
        // A receiver that refused the session (a client certificate it did
        // not accept) sent an alert before it reset the connection.
        if (PeekClosed() && !close_reason_.empty()) {
          return Status::Unavailable(Prefix() + close_reason_);
        }
        if (sys_err != 0) return Status::Unavailable(Prefix() + strerror(sys_err));
        return Status::Unavailable(Prefix() + "connection closed by the receiver");
      }
      if (err == SSL_ERROR_ZERO_RETURN) {
        return Status::Unavailable(Prefix() + "connection closed by the receiver");
      }
      return Status::Unavailable(Prefix() + OpenSslReasons());
    }
    return Status::OK();
  }

  // True when the receiver has closed the connection, reset it, or ended the
  // session, waiting up to `timeout_ms` for that. Bytes it sent are looked
  // at without taking them: handshake messages that follow the handshake
  // (session tickets) are processed, application data stays where it is.
  bool PollClosed(int timeout_ms) {
    pollfd p{fd_.get(), POLLIN | POLLRDHUP, 0};
    for (;;) {
      const int n = ::poll(&p, 1, timeout_ms);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return true;
      if (n == 0) return false;
      // Looked at first: an alert in front of the end says why it came.
      const bool ended = (p.revents & POLLIN) != 0 && PeekClosed();
      return ended || (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
    }
  }

  // Reads what the receiver sent without blocking and without consuming
  // application data; true when it ended the session or sent an alert.
  bool PeekClosed() {
    const int flags = ::fcntl(fd_.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd_.get(), F_SETFL, flags | O_NONBLOCK) != 0) return false;
    SigpipeGuard guard;
    ERR_clear_error();
    char byte;
    const int n = SSL_peek(ssl_.get(), &byte, 1);
    bool closed = false;
    if (n <= 0) {
      const int err = SSL_get_error(ssl_.get(), n);
      if (err == SSL_ERROR_ZERO_RETURN) {
        closed = true;
        close_reason_ = "the receiver ended the TLS session";
      } else if (err == SSL_ERROR_SSL) {
        closed = true;
        close_reason_ = OpenSslReasons();
      } else if (err == SSL_ERROR_SYSCALL) {
        closed = true;
      }
      ERR_clear_error();
    }
    (void)::fcntl(fd_.get(), F_SETFL, flags);
    return closed;
  }

  Status ClosedError() {
    int err = 0;
    socklen_t len = sizeof(err);
    if (!close_reason_.empty()) return Status::Unavailable(Prefix() + close_reason_);
    if (::getsockopt(fd_.get(), SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err != 0) {
      return Status::Unavailable(Prefix() + strerror(err));
    }
    return Status::Unavailable(Prefix() + "connection closed by the receiver");
  }

  UniqueFd fd_;
  SslPtr ssl_;
  std::string address_;
  std::chrono::milliseconds write_timeout_;
  std::string gather_;        // small parts of the current write
  bool broken_ = false;       // a write failed; the session is not used again
  bool ended_ = false;        // our close notification went out
  std::string close_reason_;  // the alert or end the receiver sent, once seen
};

Status HandshakeError(std::string_view address, std::string_view reason) {
  return Status::Unavailable(fmt::format("dial tls {}: TLS handshake: {}", address, reason));
}

}  // namespace

TlsOptions TlsOptionsFromConfig(const SyslogConfig& syslog, std::string_view root) {
  TlsOptions options;
  options.ca_file = ResolvePath(syslog.CAFile, root);
  options.server_name = syslog.ServerName;
  options.cert_file = ResolvePath(syslog.CertFile, root);
  options.key_file = ResolvePath(syslog.KeyFile, root);
  return options;
}

Result<std::shared_ptr<const TlsContext>> TlsContext::Create(const TlsOptions& options) {
  ERR_clear_error();
  CtxPtr ctx(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
  if (ctx == nullptr) return Status::Error("tls: create context: " + OpenSslReasons());
  if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1) {
    return Status::Error("tls: set minimum version: " + OpenSslReasons());
  }
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  // AES-128 first: as strong as the receiver needs, and the cheaper cipher
  // on a sender that may push hundreds of megabytes a pass.
  if (SSL_CTX_set_ciphersuites(ctx.get(), kTls13Suites) != 1) {
    return Status::Error("tls: set cipher suites: " + OpenSslReasons());
  }
  SSL_CTX_set_default_passwd_cb(ctx.get(), &NoPassphrase);
  if (options.ca_file.empty()) {
    if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
      return Status::Error("tls: load the system trust store: " + OpenSslReasons());
    }
  } else if (SSL_CTX_load_verify_locations(ctx.get(), options.ca_file.c_str(), nullptr) != 1) {
    return Status::Error(
        fmt::format("tls: load CA file {}: {}", options.ca_file, OpenSslReasons()));
  }
  if (options.cert_file.empty() != options.key_file.empty()) {
    return Status::Error(fmt::format(
        "tls: a client certificate needs both cert_file and key_file (cert_file \"{}\", "
        "key_file \"{}\")",
        options.cert_file, options.key_file));
  }
  if (!options.cert_file.empty()) {
    if (SSL_CTX_use_certificate_chain_file(ctx.get(), options.cert_file.c_str()) != 1) {
      return Status::Error(
          fmt::format("tls: load certificate file {}: {}", options.cert_file, OpenSslReasons()));
    }
    if (SSL_CTX_use_PrivateKey_file(ctx.get(), options.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
      return Status::Error(
          fmt::format("tls: load key file {}: {}", options.key_file, OpenSslReasons()));
    }
    if (SSL_CTX_check_private_key(ctx.get()) != 1) {
      return Status::Error(
          fmt::format("tls: key file {} does not belong to certificate file {}: {}",
                      options.key_file, options.cert_file, OpenSslReasons()));
    }
  }
  return std::shared_ptr<const TlsContext>(new TlsContext(std::move(ctx), options.server_name));
}

Result<std::unique_ptr<Connection>> DialTls(const TlsContext& context, UniqueFd fd,
                                            std::string_view host, std::string_view address,
                                            std::chrono::milliseconds timeout) {
  SetSocketTimeouts(fd.get(), timeout);
  const std::string name =
      context.server_name().empty() ? std::string(host) : context.server_name();
  if (name.empty()) return HandshakeError(address, "no name to check the certificate against");
  ERR_clear_error();
  SslPtr ssl(SSL_new(context.get()), &SSL_free);
  if (ssl == nullptr || SSL_set_fd(ssl.get(), fd.get()) != 1) {
    return HandshakeError(address, OpenSslReasons());
  }
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
  if (IsIpAddress(name)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) != 1) {
      return HandshakeError(address, "cannot check the address " + name);
    }
  } else {
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size()) != 1 ||
        SSL_set_tlsext_host_name(ssl.get(), name.c_str()) != 1) {
      return HandshakeError(address, "cannot check the name " + name);
    }
  }

  SigpipeGuard guard;
  for (;;) {
    ERR_clear_error();
    const int rc = SSL_connect(ssl.get());
    if (rc == 1) break;
    const int err = SSL_get_error(ssl.get(), rc);
    const int sys_err = errno;
    if ((err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) && sys_err == EINTR) continue;
    const long verify = SSL_get_verify_result(ssl.get());
    if (verify != X509_V_OK) {
      return HandshakeError(address, fmt::format("certificate verify failed: {} (name checked: {})",
                                                 X509_verify_cert_error_string(verify), name));
    }
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      return HandshakeError(address,
                            fmt::format("receiver did not answer within {} ms", timeout.count()));
    }
    if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
      return HandshakeError(address,
                            sys_err != 0 ? strerror(sys_err) : "connection closed by the receiver");
    }
    return HandshakeError(address, OpenSslReasons());
  }
  return std::unique_ptr<Connection>(
      new TlsConnection(std::move(fd), std::move(ssl), std::string(address), timeout));
}

Result<std::unique_ptr<Dialer>> SyslogTlsDialer(const SyslogConfig& syslog,
                                                std::chrono::milliseconds write_timeout) {
  if (syslog.Protocol != "tls") return std::unique_ptr<Dialer>();
  Result<std::shared_ptr<const TlsContext>> context =
      TlsContext::Create(TlsOptionsFromConfig(syslog));
  if (!context.ok()) return context.status();
  return std::unique_ptr<Dialer>(new SocketDialer(write_timeout, std::move(context).value()));
}

}  // namespace kestrel

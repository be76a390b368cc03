#include "output/tls.h"

#include <errno.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <string.h>

#include <algorithm>
#include <climits>

#include "output/socket.h"

namespace kestrel {

using CtxPtr = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;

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

// A key protected by a pass phrase is refused instead of asking a terminal
// that an unattended daemon does not have.
int NoPassphrase(char* /*buf*/, int /*size*/, int /*rwflag*/, void* /*userdata*/) { return 0; }

// The socket events that let OpenSSL go on after it asked to read or write.
short EventsFor(int ssl_error) { return ssl_error == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN; }

class TlsConnection : public Connection {
 public:
  TlsConnection(UniqueFd fd, SslPtr ssl, std::string address,
                std::chrono::milliseconds write_timeout, const StopSource* stop)
      : fd_(std::move(fd)),
        ssl_(std::move(ssl)),
        address_(std::move(address)),
        write_timeout_(write_timeout),
        stop_(stop) {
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
    for (;;) {
      // The socket never blocks: a readable socket may hold only part of a
      // record, and a blocking SSL_read would then wait past the deadline.
      SigpipeGuard guard;
      ERR_clear_error();
      const int n = SSL_read(ssl_.get(), buffer, static_cast<int>(std::min<size_t>(size, INT_MAX)));
      const int err = n > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), n);
      const int sys_err = errno;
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
      Result<SocketWait> waited = WaitSocket(fd_.get(), EventsFor(err), left, stop_);
      if (!waited.ok()) return waited.status();
      if (*waited == SocketWait::kStopped) return Status::Unavailable(ReadPrefix() + "stopping");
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
    if (ended_) return WaitSocketDrained(fd_.get(), timeout, Prefix(), stop_);
    return WaitSocketDrained(fd_.get(), timeout, Prefix(), stop_,
                             {[this](int timeout_ms) { return PollClosed(timeout_ms); },
                              [this] { return ClosedError(); }});
  }

  Result<StreamEnd> EndStream(std::chrono::milliseconds timeout) override {
    if (!fd_.valid() || broken_ || ended_)
      return Status::Unavailable(Prefix() + "connection is closed");
    {
      // The close notification goes first, so the receiver can tell our end
      // from a cut connection. Its answer is read as plain bytes below.
      SigpipeGuard guard;
      for (;;) {
        ERR_clear_error();
        const int rc = SSL_shutdown(ssl_.get());
        const int err = SSL_get_error(ssl_.get(), rc);
        const int sys_err = errno;
        ERR_clear_error();
        ended_ = true;  // no more writes, and no second notification at Close
        if (rc >= 0 || err == SSL_ERROR_WANT_READ) break;
        if (err == SSL_ERROR_WANT_WRITE) {
          // The notification waits for room behind the file's last bytes.
          Result<SocketWait> waited = WaitSocket(fd_.get(), POLLOUT, timeout, stop_);
          if (!waited.ok()) return waited.status();
          if (*waited == SocketWait::kStopped) {
            return Status::Unavailable(Prefix() +
                                       "stopping before the receiver answered the end of the file");
          }
          if (*waited == SocketWait::kReady) continue;
          return StreamEnd::kSilent;
        }
        return Status::Unavailable(
            Prefix() + (sys_err != 0 ? strerror(sys_err) : "connection closed by the receiver"));
      }
    }
    return EndSocketStream(fd_.get(), timeout, stop_, Prefix());
  }

  size_t MaxDatagramSize() const override { return 0; }

  std::string LocalAddress() const override { return SocketLocalAddress(fd_.get()); }

  Status Close() override {
    if (!fd_.valid()) return Status::OK();
    if (ssl_ != nullptr && !broken_ && !ended_) {
      // The close notification is a courtesy: it goes if there is room for
      // it at once, and never waits on a receiver that stopped reading.
      SigpipeGuard guard;
      ERR_clear_error();
      (void)SSL_shutdown(ssl_.get());
      ERR_clear_error();
    }
    ssl_.reset();
    return fd_.Close();
  }

  void Abort() override {
    // No close notification: the receiver must not take the end for ours.
    ssl_.reset();
    AbortSocket(&fd_);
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
    const std::chrono::milliseconds limit =
        write_timeout_.count() > 0 ? write_timeout_ : std::chrono::milliseconds(-1);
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
      if (err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_WANT_READ) {
        // The same write again once the socket can move bytes: a receiver
        // that takes nothing for the write time-out fails it.
        Result<SocketWait> waited = WaitSocket(fd_.get(), EventsFor(err), limit, stop_);
        if (waited.ok() && *waited == SocketWait::kReady) continue;
        broken_ = true;
        if (!waited.ok()) return Status::Unavailable(Prefix() + waited.status().message());
        if (*waited == SocketWait::kStopped) return Status::Unavailable(Prefix() + "stopping");
        return Status::Unavailable(
            fmt::format("{}receiver took nothing for {} ms", Prefix(), write_timeout_.count()));
      }
      broken_ = true;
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
    short revents = 0;
    Result<SocketWait> waited = WaitSocket(
        fd_.get(), POLLIN | POLLRDHUP, std::chrono::milliseconds(timeout_ms), nullptr, &revents);
    if (!waited.ok()) return true;
    if (*waited != SocketWait::kReady) return false;
    // Looked at first: an alert in front of the end says why it came.
    const bool ended = (revents & POLLIN) != 0 && PeekClosed();
    return ended || (revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
  }

  // Reads what the receiver sent without blocking and without consuming
  // application data; true when it ended the session or sent an alert.
  bool PeekClosed() {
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
    return closed;
  }

  Status ClosedError() {
    if (!close_reason_.empty()) return Status::Unavailable(Prefix() + close_reason_);
    if (const int err = TakeSocketError(fd_.get()); err != 0) {
      return Status::Unavailable(Prefix() + strerror(err));
    }
    return Status::Unavailable(Prefix() + "connection closed by the receiver");
  }

  UniqueFd fd_;
  SslPtr ssl_;
  std::string address_;
  std::chrono::milliseconds write_timeout_;
  const StopSource* const stop_;
  std::string gather_;        // small parts of the current write
  bool broken_ = false;       // a write failed; the session is not used again
  bool ended_ = false;        // our close notification went out
  std::string close_reason_;  // the alert or end the receiver sent, once seen
};

Status HandshakeError(std::string_view address, std::string_view reason) {
  return Status::Unavailable(fmt::format("dial tls {}: TLS handshake: {}", address, reason));
}

}  // namespace

struct TlsContext::State {
  CtxPtr ctx{nullptr, &SSL_CTX_free};
  std::string server_name;
};

TlsContext::TlsContext(std::unique_ptr<State> state) : state_(std::move(state)) {}
TlsContext::~TlsContext() = default;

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
  auto state = std::make_unique<State>();
  state->ctx = std::move(ctx);
  state->server_name = options.server_name;
  return std::shared_ptr<const TlsContext>(new TlsContext(std::move(state)));
}

Result<std::unique_ptr<Connection>> StartTls(const TlsContext& context, UniqueFd fd,
                                             std::string_view host, std::string_view address,
                                             std::chrono::milliseconds timeout,
                                             const StopSource* stop) {
  const TlsContext::State& state = *context.state_;
  const std::string name = state.server_name.empty() ? std::string(host) : state.server_name;
  if (name.empty()) return HandshakeError(address, "no name to check the certificate against");
  ERR_clear_error();
  SslPtr ssl(SSL_new(state.ctx.get()), &SSL_free);
  if (ssl == nullptr || SSL_set_fd(ssl.get(), fd.get()) != 1) {
    return HandshakeError(address, OpenSslReasons());
  }
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
  if (IsIpAddressLiteral(name)) {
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
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      // Each step of the receiver is awaited for the time-out at most.
      Result<SocketWait> waited = WaitSocket(fd.get(), EventsFor(err), timeout, stop);
      if (!waited.ok()) return HandshakeError(address, waited.status().message());
      if (*waited == SocketWait::kReady) continue;
      if (*waited == SocketWait::kStopped) return HandshakeError(address, "stopping");
      return HandshakeError(address,
                            fmt::format("receiver did not answer within {} ms", timeout.count()));
    }
    const long verify = SSL_get_verify_result(ssl.get());
    if (verify != X509_V_OK) {
      return HandshakeError(address, fmt::format("certificate verify failed: {} (name checked: {})",
                                                 X509_verify_cert_error_string(verify), name));
    }
    if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
      return HandshakeError(address,
                            sys_err != 0 ? strerror(sys_err) : "connection closed by the receiver");
    }
    return HandshakeError(address, OpenSslReasons());
  }
  return std::unique_ptr<Connection>(
      new TlsConnection(std::move(fd), std::move(ssl), std::string(address), timeout, stop));
}

}  // namespace kestrel

// TLS client sessions for the syslog writer, over OpenSSL: a context with the
// trust anchors and the optional client certificate, and the stream
// connection that runs a session over a connected TCP socket.
//
// Sessions speak TLS 1.2 or newer. The receiver's certificate is always
// verified and its name always checked; nothing ever falls back to clear
// text.
#ifndef KESTREL_OUTPUT_TLS_H_
#define KESTREL_OUTPUT_TLS_H_

#include <openssl/ssl.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/fileutil.h"
#include "base/status.h"
#include "config.h"
#include "output/net.h"

namespace kestrel {

// What a TLS session verifies and presents. Paths are opened as given.
struct TlsOptions {
  // PEM bundle of the certificates trusted to sign the receiver's; empty:
  // the system's trust store.
  std::string ca_file{};
  // The name (host name or IP address) the receiver's certificate must
  // carry; empty: the host of the dialed address.
  std::string server_name{};
  // PEM certificate chain and its private key, presented when the receiver
  // asks for a client certificate. Both or neither.
  std::string cert_file{};
  std::string key_file{};
};

// The TLS settings of the syslog section: its paths under `root` unless
// absolute.
TlsOptions TlsOptionsFromConfig(const SyslogConfig& syslog, std::string_view root = kInstallRoot);

// Loaded trust anchors and client certificate, shared by every session
// dialed with them. Immutable once created; thread-safe.
class TlsContext {
 public:
  // Loads the files of `options`. Fails naming the file and the OpenSSL
  // reason when one cannot be read or used.
  static Result<std::shared_ptr<const TlsContext>> Create(const TlsOptions& options);

  SSL_CTX* get() const { return ctx_.get(); }
  const std::string& server_name() const { return server_name_; }

 private:
  using CtxPtr = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;
  TlsContext(CtxPtr ctx, std::string server_name)
      : ctx_(std::move(ctx)), server_name_(std::move(server_name)) {}

  CtxPtr ctx_;
  std::string server_name_;
};

// Runs the client handshake over the connected stream socket `fd`, reached
// as `address` whose host part is `host`, and returns the session as a
// stream Connection. Fails with Unavailable naming the address and the
// reason (the verification error, the OpenSSL reason, a time-out). Each
// read or write of the socket waits at most `timeout` for the receiver.
Result<std::unique_ptr<Connection>> DialTls(const TlsContext& context, UniqueFd fd,
                                            std::string_view host, std::string_view address,
                                            std::chrono::milliseconds timeout);

// A dialer for the syslog section: for protocol "tls" a SocketDialer with
// the section's TLS settings (failing as TlsContext::Create does); for every
// other protocol null, meaning the daemon's plain dialer.
Result<std::unique_ptr<Dialer>> SyslogTlsDialer(const SyslogConfig& syslog,
                                                std::chrono::milliseconds write_timeout);

}  // namespace kestrel

#endif  // KESTREL_OUTPUT_TLS_H_

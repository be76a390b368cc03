// TLS client sessions over OpenSSL: a context with the trust anchors and
// the optional client certificate, and the stream connection that runs a
// session over a socket connected by socket.h. Every OpenSSL call of the
// daemon's output side is in tls.cc; its types stay there.
//
// Sessions speak TLS 1.2 or newer. The receiver's certificate is always
// verified and its name always checked; nothing ever falls back to clear
// text.
#ifndef KESTREL_OUTPUT_TLS_H_
#define KESTREL_OUTPUT_TLS_H_

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/connection.h"
#include "base/fileutil.h"
#include "base/shutdown.h"
#include "base/status.h"

namespace kestrel {

// Loaded trust anchors and client certificate, shared by every session
// started with them. Immutable once created; thread-safe.
class TlsContext {
 public:
  // Loads the files of `options`. Fails naming the file and the OpenSSL
  // reason when one cannot be read or used.
  static Result<std::shared_ptr<const TlsContext>> Create(const TlsOptions& options);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

 private:
  struct State;  // the OpenSSL context and the name to check
  explicit TlsContext(std::unique_ptr<State> state);

  friend Result<std::unique_ptr<Connection>> StartTls(const TlsContext&, UniqueFd, std::string_view,
                                                      std::string_view, std::chrono::milliseconds,
                                                      const StopSource*);
  std::unique_ptr<State> state_;
};

// Runs the client handshake over the connected stream socket `fd` (from
// DialSocket), reached as `address` whose host part is `host`, and returns
// the session as a stream Connection that owns `fd`. Fails with Unavailable
// naming the address and the reason (the verification error, the OpenSSL
// reason, a time-out, a stop). Every wait for the receiver, in the
// handshake and after it, lasts at most `timeout` and ends on `stop` (null:
// none), which must outlive the connection.
Result<std::unique_ptr<Connection>> StartTls(const TlsContext& context, UniqueFd fd,
                                             std::string_view host, std::string_view address,
                                             std::chrono::milliseconds timeout,
                                             const StopSource* stop);

}  // namespace kestrel

#endif  // KESTREL_OUTPUT_TLS_H_

// What the credential providers of both stores share: how a token service
// is asked, how the files that platforms hand over are read, and the cache
// that renews a credential before it expires.
//
// A token service is asked once per renewal over a connection of its own,
// with short connect and total limits: a metadata endpoint that does not
// exist (a host that is no cloud instance) or hangs costs seconds, not a
// pass. Nothing here retries; a failed renewal fails the request that needed
// it, and the next pass asks again. No text built here holds a secret: a
// failure names the service, the URL without its query, and the status or
// error code of the answer, never a request body, a token or a key.
#ifndef KESTREL_STORE_TOKEN_SERVICE_H_
#define KESTREL_STORE_TOKEN_SERVICE_H_

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/env.h"
#include "base/environment.h"
#include "base/filesystem.h"
#include "base/http.h"
#include "base/mutex.h"
#include "base/shutdown.h"
#include "base/status.h"
#include "base/timeutil.h"

namespace kestrel {

// The most a token service's answer (JSON or XML) may hold.
inline constexpr size_t kMaxTokenAnswerBytes = size_t{64} << 10;
// The most a token file (a projected service account token, a container
// authorization token) may hold.
inline constexpr size_t kMaxTokenFileBytes = size_t{64} << 10;

struct TokenServiceOptions {
  // The variables the providers read; null: none is set.
  EnvironmentReader environment;
  // A connection for one request to a token service. Null: libcurl with
  // `connect_timeout`.
  std::function<std::unique_ptr<HttpTransport>()> new_transport;
  // Not owned; both must be set (TokenServicesOf takes the Env's).
  const Clock* clock = nullptr;
  FileSystem* fs = nullptr;
  // A stop ends a request in flight. Null: nothing does.
  const StopSource* stop = nullptr;
  std::chrono::milliseconds connect_timeout{2000};
  // From the start of the request to the end of its answer.
  std::chrono::milliseconds total_timeout{10000};
  // A credential is renewed this long before it expires (less for one that
  // lives less than twice as long).
  std::chrono::seconds refresh_margin{300};
  // After a failed renewal, credentials that are still valid are used this
  // long before the service is asked again.
  std::chrono::seconds retry_after_failure{30};

  // The variable's value when set and not empty.
  std::optional<std::string> Getenv(std::string_view name) const;
};

// How the credential providers reach their token services from `env`: its
// environment, clock, files and stop.
TokenServiceOptions TokenServicesOf(const Env& env);

// Sends `request` to the token service named `service` (e.g. "the instance
// metadata service") within the options' limits, its answer's body capped at
// kMaxTokenAnswerBytes. Any answer comes back; a transfer that fails or runs
// out of time is kUnavailable, naming the service and the URL without its
// query.
Result<HttpResponse> AskTokenService(const TokenServiceOptions& options, HttpRequest request,
                                     std::string_view service);

// The failure for an answer other than 2xx: "<service> answered HTTP <status>
// <reason>[: <detail>]". `detail` must hold nothing secret. 408, 429 and 5xx
// are kUnavailable, the rest kError.
Status TokenServiceRefused(std::string_view service, const HttpResponse& response,
                           std::string_view detail = {});

// The file at `path`, at most `max_bytes` of it; `what` names it in failures
// ("the web identity token file"). Blanks and line breaks at either end are
// dropped, as a token is written with or without a final line feed. An empty
// file fails.
Result<std::string> ReadTokenFile(FileSystem& fs, const std::string& path, size_t max_bytes,
                                  std::string_view what);

// "a=1&b=2": names and values percent-encoded for an
// application/x-www-form-urlencoded body.
std::string FormEncode(const std::vector<std::pair<std::string, std::string>>& fields);

// Split of "scheme://authority/path?query" for building requests to a
// configured endpoint. Fails on anything but http(s) with a host.
struct ParsedUrl {
  std::string scheme;
  std::string authority;  // host[:port]
  std::string host;       // without port or IPv6 brackets
  std::string path;       // "" or "/..."; no query
};
Result<ParsedUrl> ParseHttpUrl(std::string_view url, std::string_view what);

// A credential and when it stops working; no expiry for static ones.
template <typename T>
struct Expiring {
  T value;
  std::optional<Time> expires;
};

// Hands out a held credential and fetches a new one when none is held, when
// the held one is within the refresh margin of its expiry, or after
// Invalidate. When a renewal fails while the held one has not expired yet,
// the held one stays in use and the service is asked again after
// `retry_after_failure`; once it has expired, the failure is returned.
// Thread-safe: one fetch at a time, other callers wait for it (the fetch's
// own limits bound that wait). T needs operator==.
template <typename T>
class RenewingCredential {
 public:
  using Fetch = std::function<Result<Expiring<T>>()>;
  RenewingCredential(Fetch fetch, const TokenServiceOptions& options)
      : fetch_(std::move(fetch)),
        clock_(options.clock),
        margin_(options.refresh_margin),
        retry_after_failure_(options.retry_after_failure) {}
  RenewingCredential(const RenewingCredential&) = delete;
  RenewingCredential& operator=(const RenewingCredential&) = delete;

  Result<T> Get() {
    MutexLock lock(&mu_);
    const Time now = clock_->Now();
    if (held_ && !stale_ && !DueForRenewal(now)) return held_->value;
    if (held_ && !stale_ && !Expired(now) && retry_at_ && now < *retry_at_) return held_->value;
    Result<Expiring<T>> fetched = fetch_();
    if (fetched.ok()) {
      held_ = std::move(fetched).value();
      fetched_at_ = now;
      stale_ = false;
      retry_at_.reset();
      return held_->value;
    }
    if (held_ && !stale_ && !Expired(now)) {
      retry_at_ = now.AddNanos(std::chrono::nanoseconds(retry_after_failure_).count());
      return held_->value;
    }
    return fetched.status();
  }

  // The store refused `rejected` as expired or revoked: the next Get fetches
  // anew, unless another caller has already replaced it.
  void Invalidate(const T& rejected) {
    MutexLock lock(&mu_);
    if (held_ && held_->value == rejected) stale_ = true;
  }

 private:
  bool Expired(const Time& now) const REQUIRES(mu_) {
    return held_->expires && now >= *held_->expires;
  }
  bool DueForRenewal(const Time& now) const REQUIRES(mu_) {
    if (!held_->expires) return false;
    const int64_t lifetime_nanos =
        (held_->expires->unix_seconds() - fetched_at_.unix_seconds()) * 1'000'000'000LL +
        (held_->expires->nanos() - fetched_at_.nanos());
    const int64_t margin = std::min<int64_t>(std::chrono::nanoseconds(margin_).count(),
                                             std::max<int64_t>(lifetime_nanos / 2, 0));
    return now >= held_->expires->AddNanos(-margin);
  }

  const Fetch fetch_;
  const Clock* const clock_;
  const std::chrono::seconds margin_;
  const std::chrono::seconds retry_after_failure_;
  Mutex mu_;
  std::optional<Expiring<T>> held_ GUARDED_BY(mu_);
  Time fetched_at_ GUARDED_BY(mu_);
  bool stale_ GUARDED_BY(mu_) = false;
  std::optional<Time> retry_at_ GUARDED_BY(mu_);
};

}  // namespace kestrel

#endif  // KESTREL_STORE_TOKEN_SERVICE_H_

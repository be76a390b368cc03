// A small Azure Blob Storage client over the HTTP layer: Shared Key
// authorization for service version 2018-03-28, List Blobs with paging,
// Get Blob, and (for tests and tools) Create Container and Put Blob.
//
// The account key is held only in decoded form and only used to sign; it
// never appears in a request line, a log line or an error text.
//
// Failed requests are sent again on a transient transport failure or a
// status of 408, 500, 502, 503 or 504: at most five attempts, waiting 5, 10,
// 20, 40 and 80 s after the first to fifth failed attempt (AzureRetryPolicy,
// through the injected Sleeper).
//
// Failures carry their class in the Status code (see ClassifyFailedAnswer):
// kUnavailable for what may pass later (the retried ones after the last
// attempt, 429, other 5xx), kNotFound for 404, kPermanent for a Get Blob
// refused for that blob alone (a 403 or 409 whose error code is about the
// blob, e.g. an archived one), kError otherwise. An error code that speaks
// of the credentials, the account or the container is never kPermanent:
// keys rotated in the middle of a pass must not make it pass over every blob
// after. The texts stay the service error text below. The download rules
// and the class of an answer are those S3 shares (store/exchange.h).
//
// Not thread-safe, except that downloadBlob may run on several threads
// at once when each call passes a transport of its own.
#ifndef KESTREL_STORE_AZURE_CLIENT_H_
#define KESTREL_STORE_AZURE_CLIENT_H_

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "base/http.h"
#include "base/shutdown.h"
#include "base/status.h"
#include "base/timeutil.h"
#include "store/azure_credentials.h"
#include "store/exchange.h"
#include "store/listing.h"
#include "store/retry.h"

namespace kestrel {

struct AzureClientOptions {
  // Scheme, host and any path prefix in front of "/<container>", without a
  // trailing slash. Empty: the emulator's address for its reserved account,
  // https://<account>.blob.core.windows.net for every other account.
  std::string endpoint;
  // Not owned; each must outlive the client. Null transport: a
  // CurlTransport of the client's own.
  HttpTransport* transport = nullptr;
  // Both required; the clock gives x-ms-date.
  Sleeper* sleeper = nullptr;
  const Clock* clock = nullptr;
  // A stop ends the retries after the attempt in flight; null: none does.
  const StopSource* stop = nullptr;
  // The schedule of attempts; none: AzureRetryPolicy().
  std::optional<RetryPolicy> retry_policy;
  // Asked during every request and before each retry; true abandons the
  // request (kUnavailable) and its retries. Null: never. Bounds a caller's
  // whole wait, as the start-up proof's.
  std::function<bool()> abort_if;
};

class AzureBlobClient {
 public:
  // Checks the account name and key (texts in this order: name, empty key,
  // Base64 as DecodeBase64Strict takes it) and that the options name a clock
  // and a sleeper; makes no request.
  static Result<std::unique_ptr<AzureBlobClient>> Create(std::string_view account_name,
                                                         std::string_view account_key,
                                                         AzureClientOptions options);
  // The same with any way to authorize (store/azure_credentials.h): Shared
  // Key with the account key as above; a SAS token added to every URL; or an
  // Entra ID token as "Authorization: Bearer", with service version
  // 2020-04-08, renewed and sent again once when the service answers 401.
  static Result<std::unique_ptr<AzureBlobClient>> Create(std::string_view account_name,
                                                         const AzureAuthorization& authorization,
                                                         AzureClientOptions options);
  ~AzureBlobClient();
  AzureBlobClient(const AzureBlobClient&) = delete;
  AzureBlobClient& operator=(const AzureBlobClient&) = delete;

  const std::string& endpoint() const { return endpoint_; }

  // One List Blobs page of at most kListingPageNames blobs (times in UTC,
  // whole seconds); an empty marker asks for the first page. Without a
  // marker or a prefix only "comp", "restype" and "maxresults" are sent; a
  // non-empty `prefix` lists only the names that begin with it. An answer
  // that is not a listing, or not one within the bounds of store/listing.h,
  // fails as kUnavailable.
  Result<ListedPage> ListBlobs(std::string_view container, std::string_view marker = {},
                               std::string_view prefix = {});

  // The blob's body into `sink` as it arrives, by the download rules of
  // store/exchange.h (the If-Match condition is signed). A missing blob or
  // container gives NotFound carrying the service error text; a blob
  // refused for itself, Permanent.
  Status downloadBlob(std::string_view container, std::string_view blob_name, BodySink& sink,
                      const StreamingGetOptions& options = {});

  // Creates the container; an existing one counts as success.
  Status CreateContainer(std::string_view container);
  // Uploads a block blob in one request.
  Status PutBlob(std::string_view container, std::string_view blob_name, std::string body);

 private:
  AzureBlobClient(std::string account, std::string key, AzureClientOptions options);
  // Adds the authorization to one attempt's request: signs it, or adds the
  // bearer token (`*token` gets the one used).
  Status Authorize(HttpRequest* request, std::string_view path, const QueryParams& query,
                   std::string* token) const;

  // Signs and sends a request (path relative to the endpoint) following the
  // retry schedule; a 2xx body goes to `exchange.sink` when it is given.
  // Gives the successful answer or the failure (store/exchange.h).
  Result<HttpResponse> Send(std::string method, std::string_view path, const QueryParams& query,
                            HttpHeaders headers, std::string body, const Exchange& exchange,
                            HttpTransport* transport = nullptr);
  void Sign(HttpRequest* request, std::string_view path, const QueryParams& query) const;

  std::string account_;
  std::string key_;  // decoded; empty unless Shared Key
  AzureAuthorization::Kind kind_ = AzureAuthorization::Kind::kSharedKey;
  std::string sas_token_;                       // kSas
  std::shared_ptr<AzureTokenProvider> tokens_;  // kBearer
  std::string endpoint_;
  std::string endpoint_path_;  // the endpoint's path part, e.g. "/devstoreaccount1"
  std::unique_ptr<HttpTransport> own_transport_;
  HttpTransport* transport_;
  Sleeper* sleeper_;
  const Clock* clock_;
  RetryPolicy retry_policy_;
  std::function<bool()> abort_if_;  // see AzureClientOptions
};

// "storage: service returned error: StatusCode=..., ..." from an answer, and
// from an answer whose error document is already parsed.
std::string ServiceErrorText(const HttpResponse& response);
std::string ServiceErrorText(const HttpResponse& response, const ServiceError& error);

// `line` as standard error shows it: each service error text above in it on
// one line (the service's ErrorMessage holds its RequestId and Time on lines
// of their own; each run of line breaks becomes one blank) and without the
// fields that have no value. The rest of `line` is left as it is. The log
// keeps the text whole; its writer escapes the line breaks.
std::string StandardErrorLine(std::string_view line);

}  // namespace kestrel

#endif  // KESTREL_STORE_AZURE_CLIENT_H_

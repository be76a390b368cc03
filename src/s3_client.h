// A small Amazon S3 client: ListObjectsV2 and GetObject (plus PutObject and
// CreateBucket for seeding stores), signed with Signature Version 4.
//
// Endpoint: by default the bucket's virtual-hosted HTTPS endpoint in its
// region. An endpoint URL (from AWS_ENDPOINT_URL_S3, then AWS_ENDPOINT_URL,
// as the AWS SDKs read them) addresses the bucket path-style on that
// endpoint instead; this is how S3-compatible stores are reached.
//
// Retries follow the SDKs' standard mode: up to three retries after the first
// attempt on transport failures, 5xx and throttling answers, waiting a capped
// exponential backoff with full jitter. Error texts name the operation, the
// bucket and key and the service's answer; never the secret key.
//
// Not thread-safe: one client serves one pass.
#ifndef KESTREL_S3_CLIENT_H_
#define KESTREL_S3_CLIENT_H_

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http.h"
#include "sigv4.h"
#include "status.h"
#include "timeutil.h"

namespace kestrel {

struct S3ClientOptions {
  std::string region;
  AwsCredentials credentials;
  // Empty: the virtual-hosted endpoint https://<bucket>.s3.<region>.amazonaws.com.
  std::string endpoint_url;
  // Borrowed, must outlive the client. Null transport: a CurlTransport of the
  // client's own. Null clock or sleeper: the system ones.
  HttpTransport* transport = nullptr;
  const Clock* clock = nullptr;
  Sleeper* sleeper = nullptr;
  // A uniform random number in [0, 1) for the backoff's jitter; null: a
  // seeded generator of the client's own.
  std::function<double()> random;
};

struct S3Object {
  std::string key;
  Time last_modified;
};

struct S3Listing {
  std::vector<S3Object> objects;  // every page, in the service's (key) order
  // The Date header of the first page's answer: the service's clock at the
  // time of the listing. Absent when that answer carried no usable date.
  std::optional<Time> service_date;
};

// The standard mode's limits.
inline constexpr int kS3MaxAttempts = 4;
inline constexpr std::chrono::milliseconds kS3BackoffBase{1000};
inline constexpr std::chrono::milliseconds kS3BackoffCap{20000};

// AWS_ENDPOINT_URL_S3 if set and non-empty, else AWS_ENDPOINT_URL, else "".
std::string S3EndpointFromEnvironment();

class S3Client {
 public:
  // Fails on an empty region or access key, or an endpoint URL that is not
  // http(s)://host[:port][/path].
  static Result<std::unique_ptr<S3Client>> Create(S3ClientOptions options);

  S3Client(const S3Client&) = delete;
  S3Client& operator=(const S3Client&) = delete;

  // Every object of the bucket, following continuation tokens to the end.
  Result<S3Listing> ListObjectsV2(const std::string& bucket);
  // The object's whole content. A missing object or bucket is NotFound.
  Result<std::string> GetObject(const std::string& bucket, const std::string& key);
  Status PutObject(const std::string& bucket, const std::string& key, std::string body);
  // Creates the bucket; one that already exists and is ours is no failure.
  Status CreateBucket(const std::string& bucket);

 private:
  struct Endpoint {
    std::string scheme;     // "http" or "https"
    std::string authority;  // host[:port]
    std::string base_path;  // "" or "/prefix" without a trailing slash
  };
  struct Operation {
    const char* name;  // for error texts
    std::string method;
    std::string bucket;
    std::string key;  // empty: the bucket itself
    QueryParams query;
    std::string body;
  };

  explicit S3Client(S3ClientOptions options, std::optional<Endpoint> endpoint);

  HttpRequest BuildRequest(const Operation& op) const;
  // Sends with retries; a non-2xx final answer becomes a failure.
  Result<HttpResponse> Execute(const Operation& op);
  std::chrono::nanoseconds Backoff(int retry);

  S3ClientOptions options_;
  std::optional<Endpoint> endpoint_;  // nullopt: virtual-hosted AWS endpoint
  std::unique_ptr<HttpTransport> own_transport_;
  HttpTransport* transport_;
  const Clock* clock_;
  Sleeper* sleeper_;
};

}  // namespace kestrel

#endif  // KESTREL_S3_CLIENT_H_

// The HTTP layer under the cloud clients.
//
// The transport returns a response for any HTTP status; the cloud clients
// decide what a 404 or a 503 means. Transport failures (resolution,
// connection, TLS) come back as Unavailable, naming the host.
#ifndef KESTREL_HTTP_H_
#define KESTREL_HTTP_H_

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "status.h"

namespace kestrel {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;  // scheme://host[:port]/path?query, already encoded
  HttpHeaders headers;
  std::string body;
};

struct HttpResponse {
  long status = 0;
  std::string reason;  // the status line's text, e.g. "Not Found"
  HttpHeaders headers;
  std::string body;

  // The first header of that name, compared case-insensitively.
  std::optional<std::string> Header(std::string_view name) const;
};

class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  virtual Result<HttpResponse> Send(const HttpRequest& request) = 0;
};

// libcurl over OpenSSL. Certificates and host names are always verified; a
// gzip transfer is asked for and decoded. One easy handle per transport,
// reused across requests so connections are kept alive. Not thread-safe.
class CurlTransport : public HttpTransport {
 public:
  CurlTransport();
  ~CurlTransport() override;
  CurlTransport(const CurlTransport&) = delete;
  CurlTransport& operator=(const CurlTransport&) = delete;

  Result<HttpResponse> Send(const HttpRequest& request) override;

 private:
  void* handle_;  // CURL*
};

// Percent-encodes every byte outside A-Z a-z 0-9 - . _ ~; keeps "/" when
// `keep_slash` (for URI paths).
std::string UriEncode(std::string_view text, bool keep_slash);

}  // namespace kestrel

#endif  // KESTREL_HTTP_H_

/*
 * Carries HTTP over libcurl. Send resets the reused easy handle, builds a header list, sets the
 * transfer options and runs the request, with OnHeader and OnBody filling a ResponseBuilder.
 * Whatever HTTP status comes back is returned as a response; only a libcurl failure becomes an
 * Unavailable status. UriEncode is a standalone percent-encoder.
 */
#include "http.h"

#include <curl/curl.h>
#include <strings.h>

#include <cstdlib>
#include <exception>
#include <memory>

namespace kestrel {
namespace {

struct CurlGlobal {
  // Constructed as a function-local static in the CurlTransport constructor, so the global init
  // runs once before the first easy handle is made.
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

using SlistPtr = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

struct ResponseBuilder {
  HttpResponse response;
  bool saw_status_line = false;
};

// Always returns the full byte count; any other value would make libcurl abort the transfer.
size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* builder = static_cast<ResponseBuilder*>(user);
  std::string& body = builder->response.body;
  if (body.empty()) {
    // An announced length is stored in one allocation: growing by doubling
    // would for a moment hold a large download almost twice.
    if (std::optional<std::string> length = builder->response.Header("Content-Length")) {
      char* end = nullptr;
      const unsigned long long n = std::strtoull(length->c_str(), &end, 10);
      // Only a value parsed to its end is used: "12abc" stops at 'a' and is ignored. An empty
      // value parses as 0, which never exceeds the capacity. Because the body arrives decoded, a
      // gzip Content-Length may undershoot, and appending then grows the string as usual.
      if (end && *end == '\0' && n > body.capacity()) {
        try {
          body.reserve(n);
        } catch (const std::exception&) {
          // Too large to reserve: growing as data arrives still works or fails alike.
        }
      }
    }
  }
  body.append(data, size * count);
  return size * count;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* builder = static_cast<ResponseBuilder*>(user);
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new status line (after a 100 Continue or a redirect) starts afresh.
    builder->response.headers.clear();
    builder->response.reason.clear();
    // For "HTTP/1.1 404 Not Found" the spaces fall at 8 and 12, giving the reason "Not Found".
    // "HTTP/2 200" has no second space, so the reason stays empty.
    const size_t first = line.find(' ');
    const size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (second != std::string_view::npos) builder->response.reason = line.substr(second + 1);
    builder->saw_status_line = true;
  } else if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
    // Only leading blanks are trimmed; a line without a colon is dropped.
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
      value.remove_prefix(1);
    }
    // Repeated names are kept in arrival order, and Header returns the first of them.
    builder->response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * count;
}

Status AsStatus(CURLcode code, const char* error_buffer, const std::string& url) {
  // The URL carries no credentials: the clients sign with headers only.
  const std::string detail = error_buffer[0] ? error_buffer : curl_easy_strerror(code);
  return Status::Unavailable(fmt::format("request to {} failed: {}", url, detail));
}

}  // namespace

std::optional<std::string> HttpResponse::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    // Comparing sizes first keeps strncasecmp within both strings.
    if (key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0) {
      return value;
    }
  }
  return std::nullopt;
}

CurlTransport::CurlTransport() {
  static CurlGlobal global;
  // The handle may be null; Send then fails on every call instead of the constructor failing.
  handle_ = curl_easy_init();
}

CurlTransport::~CurlTransport() {
  if (handle_) curl_easy_cleanup(static_cast<CURL*>(handle_));
}

Result<HttpResponse> CurlTransport::Send(const HttpRequest& request) {
  CURL* curl = static_cast<CURL*>(handle_);
  if (!curl) return Status::Error("cannot create an HTTP handle");
  // Clears options left by the previous request, such as NOBODY after a HEAD.
  curl_easy_reset(curl);

  SlistPtr headers(nullptr, &curl_slist_free_all);
  for (const auto& [key, value] : request.headers) {
    // libcurl sends "Name;" as a header with an empty value, while "Name:" with nothing after it
    // would remove the header.
    const std::string line = value.empty() ? key + ";" : key + ": " + value;
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (!next) return Status::Error("out of memory building request headers");
    // The old head is released before the returned head is adopted, so the list is never freed
    // twice. On a failed append, the list built so far is still owned and is freed.
    headers.release();
    headers.reset(next);
  }
  // libcurl adds "Expect: 100-continue" to large uploads; the services need none.
  curl_slist* next = curl_slist_append(headers.get(), "Expect:");
  // If this append fails, the request goes out without the suppression rather than failing.
  if (next) {
    headers.release();
    headers.reset(next);
  }

  ResponseBuilder builder;
  char error_buffer[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  if (request.method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  // PUT and POST always get a sized body, even an empty one. The body is not copied, so the
  // request must live until perform returns, which it does, since it is borrowed for the whole
  // call.
  if (!request.body.empty() || request.method == "PUT" || request.method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // A 3xx comes back as a response for the caller to judge.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
  // A stalled transfer (under 1 byte/s for 5 minutes) is a failure, not a hang.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 300L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &builder);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &builder);

  const CURLcode code = curl_easy_perform(curl);
  // On a libcurl failure, any partial headers and body are discarded.
  if (code != CURLE_OK) return AsStatus(code, error_buffer, request.url);
  // CURLINFO_RESPONSE_CODE writes a long, which matches the status field's type.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &builder.response.status);
  return std::move(builder.response);
}

std::string UriEncode(std::string_view text, bool keep_slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Reserves the unencoded size; each escaped byte adds two more characters beyond it.
  out.reserve(text.size());
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' ||
        b == '.' || b == '_' || b == '~' || (keep_slash && b == '/')) {
      out.push_back(c);
    } else {
      out.push_back('%');
      // A space (0x20) becomes "%20"; "a b/c" without keep_slash becomes "a%20b%2Fc".
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
    }
  }
  return out;
}

}  // namespace kestrel

#include "azure_client.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>
#include <pugixml.hpp>
#include <utility>

namespace kestrel {
namespace {

constexpr char kServiceVersion[] = "2018-03-28";
constexpr char kUserAgent[] = "kestrel-relay blob";
constexpr char kEmulatorAccount[] = "devstoreaccount1";
constexpr char kEmulatorEndpoint[] = "http://127.0.0.1:10000/devstoreaccount1";
constexpr char kPublicStorageSuffix[] = "core.windows.net";
constexpr int kMaxAttempts = 5;
constexpr auto kFirstWait = std::chrono::seconds(5);

using Query = std::vector<std::pair<std::string, std::string>>;

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

Status CorruptBase64(size_t offset) {
  return Status::Error(fmt::format("illegal base64 data at input byte {}", offset));
}

bool IsLineBreak(char c) { return c == '\n' || c == '\r'; }

bool IsRetriedStatus(long status) {
  return status == 408 || status == 500 || status == 502 || status == 503 || status == 504;
}

bool IsServiceErrorStatus(long status) { return status >= 400 && status <= 505; }

bool IsValidAccountName(std::string_view name) {
  if (name.size() < 3 || name.size() > 24) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); });
}

// "Tue, 05 Mar 2024 13:07:09 GMT".
std::string FormatHttpDate(const Time& time) {
  static constexpr const char* kDays[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const CivilTime c = time.InUTC().Civil();
  const int64_t days = DaysFromCivil(c.year, c.month, c.day);
  const int64_t weekday = ((days % 7) + 7) % 7;  // 1970-01-01 was a Thursday
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[weekday], c.day,
                     kMonths[c.month - 1], c.year, c.hour, c.minute, c.second);
}

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::string HmacSha256Base64(std::string_view key, std::string_view message) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &length);
  return EncodeBase64(std::string_view(reinterpret_cast<const char*>(digest), length));
}

std::string HeaderOr(const HttpResponse& response, std::string_view name) {
  return response.Header(name).value_or("");
}

// Describes a failed attempt for the client's own text after the last retry.
std::string AttemptFailure(const Result<HttpResponse>& attempt) {
  if (!attempt.ok()) return attempt.status().message();
  return ServiceErrorText(*attempt);
}

}  // namespace

Result<std::string> DecodeBase64(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  size_t i = 0;
  while (true) {
    int quantum[4] = {0, 0, 0, 0};
    int filled = 0;
    bool padded = false;
    while (filled < 4) {
      if (i == text.size()) {
        if (filled == 0) return out;
        return CorruptBase64(i - filled);  // an unfinished quantum without padding
      }
      const char c = text[i++];
      if (IsLineBreak(c)) continue;
      const int value = Base64Value(static_cast<unsigned char>(c));
      if (value >= 0) {
        quantum[filled++] = value;
        continue;
      }
      if (c != '=') return CorruptBase64(i - 1);
      // Padding: only after two or three characters of a quantum.
      if (filled < 2) return CorruptBase64(i - 1);
      if (filled == 2) {
        while (i < text.size() && IsLineBreak(text[i])) ++i;
        if (i == text.size()) return CorruptBase64(text.size());
        if (text[i] != '=') return CorruptBase64(i - 1);
        ++i;
      }
      while (i < text.size() && IsLineBreak(text[i])) ++i;
      if (i < text.size()) return CorruptBase64(i);  // data after the padding
      padded = true;
      break;
    }
    const uint32_t bits =
        (static_cast<uint32_t>(quantum[0]) << 18) | (static_cast<uint32_t>(quantum[1]) << 12) |
        (static_cast<uint32_t>(quantum[2]) << 6) | static_cast<uint32_t>(quantum[3]);
    out.push_back(static_cast<char>(bits >> 16));
    if (filled >= 3) out.push_back(static_cast<char>((bits >> 8) & 0xFF));
    if (filled == 4) out.push_back(static_cast<char>(bits & 0xFF));
    if (padded) return out;
  }
}

std::string EncodeBase64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t bits = (static_cast<uint8_t>(bytes[i]) << 16) |
                          (static_cast<uint8_t>(bytes[i + 1]) << 8) |
                          static_cast<uint8_t>(bytes[i + 2]);
    out.push_back(kBase64Alphabet[bits >> 18]);
    out.push_back(kBase64Alphabet[(bits >> 12) & 63]);
    out.push_back(kBase64Alphabet[(bits >> 6) & 63]);
    out.push_back(kBase64Alphabet[bits & 63]);
  }
  if (i < bytes.size()) {
    uint32_t bits = static_cast<uint8_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) bits |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    out.push_back(kBase64Alphabet[bits >> 18]);
    out.push_back(kBase64Alphabet[(bits >> 12) & 63]);
    out.push_back(i + 1 < bytes.size() ? kBase64Alphabet[(bits >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::string ServiceErrorText(const HttpResponse& response) {
  std::string code;
  std::string message;
  std::string query_name;
  std::string query_value;
  pugi::xml_document doc;
  bool parsed = false;
  if (!response.body.empty() &&
      doc.load_buffer(response.body.data(), response.body.size(), pugi::parse_default)) {
    pugi::xml_node error = doc.child("Error");
    if (error) {
      parsed = true;
      code = error.child_value("Code");
      message = error.child_value("Message");
      query_name = error.child_value("QueryParameterName");
      query_value = error.child_value("QueryParameterValue");
    }
  }
  if (!parsed) code = response.reason;
  return fmt::format(
      "storage: service returned error: StatusCode={}, ErrorCode={}, ErrorMessage={}, "
      "RequestInitiated={}, RequestId={}, API Version={}, QueryParameterName={}, "
      "QueryParameterValue={}",
      response.status, code, message, HeaderOr(response, "Date"),
      HeaderOr(response, "x-ms-request-id"), HeaderOr(response, "x-ms-version"), query_name,
      query_value);
}

Result<std::unique_ptr<AzureBlobClient>> AzureBlobClient::Create(std::string_view account_name,
                                                                 std::string_view account_key,
                                                                 AzureClientOptions options) {
  if (!IsValidAccountName(account_name)) {
    return Status::Error(fmt::format(
        "azure: account name is not valid: it must be between 3 and 24 characters, and only may "
        "contain numbers and lowercase letters: {}",
        account_name));
  }
  if (account_key.empty()) return Status::Error("azure: account key required");
  Result<std::string> key = DecodeBase64(account_key);
  if (!key.ok()) {
    return Status::Error(fmt::format("azure: malformed storage account key: {}", key.status()));
  }
  return std::unique_ptr<AzureBlobClient>(
      new AzureBlobClient(std::string(account_name), std::move(key).value(), std::move(options)));
}

AzureBlobClient::AzureBlobClient(std::string account, std::string key, AzureClientOptions options)
    : account_(std::move(account)),
      key_(std::move(key)),
      endpoint_(std::move(options.endpoint)),
      transport_(options.transport),
      sleeper_(options.sleeper),
      clock_(options.clock) {
  if (endpoint_.empty()) {
    endpoint_ = account_ == kEmulatorAccount
                    ? std::string(kEmulatorEndpoint)
                    : fmt::format("https://{}.blob.{}", account_, kPublicStorageSuffix);
  }
  while (!endpoint_.empty() && endpoint_.back() == '/') endpoint_.pop_back();
  // The path part of the endpoint (path-style addressing as on the emulator)
  // belongs to the signed resource.
  const size_t scheme = endpoint_.find("://");
  const size_t path = endpoint_.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  if (path != std::string::npos) endpoint_path_ = endpoint_.substr(path);
  if (transport_ == nullptr) {
    own_transport_ = std::make_unique<CurlTransport>();
    transport_ = own_transport_.get();
  }
}

AzureBlobClient::~AzureBlobClient() {
  // Leave no copy of the key behind in freed memory.
  OPENSSL_cleanse(key_.data(), key_.size());
}

void AzureBlobClient::Sign(HttpRequest* request, std::string_view path, const Query& query) const {
  std::string content_encoding, content_language, content_md5, content_type;
  std::vector<std::pair<std::string, std::string>> ms_headers;
  for (const auto& [name, value] : request->headers) {
    const std::string lower = Lower(name);
    if (lower == "content-encoding") content_encoding = value;
    if (lower == "content-language") content_language = value;
    if (lower == "content-md5") content_md5 = value;
    if (lower == "content-type") content_type = value;
    if (lower.starts_with("x-ms-")) ms_headers.emplace_back(lower, std::string(Trim(value)));
  }
  std::sort(ms_headers.begin(), ms_headers.end());

  std::string to_sign = request->method + "\n";
  to_sign += content_encoding + "\n";
  to_sign += content_language + "\n";
  // Since version 2015-02-21 a zero length is signed as the empty text.
  to_sign += (request->body.empty() ? std::string() : std::to_string(request->body.size())) + "\n";
  to_sign += content_md5 + "\n";
  to_sign += content_type + "\n";
  to_sign += "\n";  // Date: x-ms-date is sent instead
  to_sign +=
      "\n\n\n\n\n";  // If-Modified-Since, If-Match, If-None-Match, If-Unmodified-Since, Range
  for (const auto& [name, value] : ms_headers) to_sign += name + ":" + value + "\n";
  to_sign += "/" + account_ + endpoint_path_ + std::string(path);
  Query sorted_query;
  for (const auto& [name, value] : query) sorted_query.emplace_back(Lower(name), value);
  std::sort(sorted_query.begin(), sorted_query.end());
  for (const auto& [name, value] : sorted_query) to_sign += "\n" + name + ":" + value;

  request->headers.emplace_back("Authorization",
                                "SharedKey " + account_ + ":" + HmacSha256Base64(key_, to_sign));
}

Result<HttpResponse> AzureBlobClient::Send(std::string method, std::string_view path,
                                           const Query& query, HttpHeaders headers,
                                           std::string body) {
  std::string url = endpoint_ + std::string(path);
  for (size_t i = 0; i < query.size(); ++i) {
    url += i == 0 ? "?" : "&";
    url += UriEncode(query[i].first, false) + "=" + UriEncode(query[i].second, false);
  }
  // The HTTP layer would add a form content type to a bodiless upload; name
  // one so that what is signed is what is sent.
  const bool has_content_type = std::any_of(headers.begin(), headers.end(), [](const auto& h) {
    return Lower(h.first) == "content-type";
  });
  if (method != "GET" && method != "HEAD" && !has_content_type) {
    headers.emplace_back("Content-Type", "application/octet-stream");
  }
  HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.body = std::move(body);  // sent as is by every attempt, never copied
  std::string last_failure;
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    request.headers = headers;
    request.headers.emplace_back("User-Agent", kUserAgent);
    request.headers.emplace_back("x-ms-date", FormatHttpDate(clock_->Now()));
    request.headers.emplace_back("x-ms-version", kServiceVersion);
    Sign(&request, path, query);

    Result<HttpResponse> answer = transport_->Send(request);
    if (answer.ok() && !IsRetriedStatus(answer->status)) return answer;
    last_failure = AttemptFailure(answer);
    // The body of an answer that is sent again is already read whole and
    // is dropped with `answer`.
    sleeper_->Sleep(kFirstWait * (1 << attempt));
  }
  return Status::Unavailable(
      fmt::format("storage: request failed after {} attempts: {}", kMaxAttempts, last_failure));
}

Result<BlobPage> AzureBlobClient::ListBlobs(std::string_view container, std::string_view marker) {
  Query query = {{"restype", "container"}, {"comp", "list"}};
  if (!marker.empty()) query.emplace_back("marker", std::string(marker));
  Result<HttpResponse> answer = Send("GET", "/" + std::string(container), query, {}, {});
  if (!answer.ok()) return answer.status();
  const HttpResponse& response = *answer;
  if (IsServiceErrorStatus(response.status)) return Status::Error(ServiceErrorText(response));

  pugi::xml_document doc;
  const pugi::xml_parse_result parsed =
      doc.load_buffer(response.body.data(), response.body.size(), pugi::parse_default);
  pugi::xml_node results = doc.child("EnumerationResults");
  if (!parsed || !results) {
    return Status::Error(
        fmt::format("storage: the answer (status {}) is not a blob listing: {}", response.status,
                    parsed ? "no EnumerationResults element" : parsed.description()));
  }
  BlobPage page;
  for (pugi::xml_node blob : results.child("Blobs").children("Blob")) {
    ListedBlob listed;
    listed.Name = blob.child_value("Name");
    const char* modified = blob.child("Properties").child_value("Last-Modified");
    Result<Time> time = ParseHttpDate(modified);
    if (!time.ok()) {
      return Status::Error(
          fmt::format("storage: the listing gives blob {} an unreadable Last-Modified \"{}\"",
                      listed.Name, modified));
    }
    listed.LastModified = time->InUTC();
    page.blobs.push_back(std::move(listed));
  }
  page.next_marker = results.child_value("NextMarker");
  if (std::optional<std::string> date = response.Header("Date")) {
    if (Result<Time> t = ParseHttpDate(*date); t.ok()) page.date = t->InUTC();
  }
  return page;
}

Result<std::string> AzureBlobClient::GetBlob(std::string_view container,
                                             std::string_view blob_name) {
  const std::string path = "/" + std::string(container) + "/" + UriEncode(blob_name, true);
  Result<HttpResponse> answer = Send("GET", path, {}, {}, {});
  if (!answer.ok()) return answer.status();
  HttpResponse& response = *answer;
  if (response.status == 200) return std::move(response.body);
  if (response.status == 404) return Status::NotFound(ServiceErrorText(response));
  if (IsServiceErrorStatus(response.status)) return Status::Error(ServiceErrorText(response));
  return Status::Error(
      fmt::format("storage: unexpected answer to Get Blob: status {}", response.status));
}

Status AzureBlobClient::CreateContainer(std::string_view container) {
  Result<HttpResponse> answer =
      Send("PUT", "/" + std::string(container), {{"restype", "container"}}, {}, {});
  if (!answer.ok()) return answer.status();
  if (answer->status == 201 || answer->status == 409) return Status::OK();
  return Status::Error(ServiceErrorText(*answer));
}

Status AzureBlobClient::PutBlob(std::string_view container, std::string_view blob_name,
                                std::string body) {
  const std::string path = "/" + std::string(container) + "/" + UriEncode(blob_name, true);
  HttpHeaders headers = {{"Content-Type", "application/octet-stream"},
                         {"x-ms-blob-type", "BlockBlob"}};
  Result<HttpResponse> answer = Send("PUT", path, {}, std::move(headers), std::move(body));
  if (!answer.ok()) return answer.status();
  if (answer->status == 201) return Status::OK();
  return Status::Error(ServiceErrorText(*answer));
}

}  // namespace kestrel

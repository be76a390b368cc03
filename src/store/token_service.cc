#include "store/token_service.h"

#include <fmt/format.h>

#include "base/encoding.h"

namespace kestrel {
namespace {

// The URL up to its query: queries of token services carry client ids and
// resources, nothing secret, but a URL in a message need not say more.
std::string_view WithoutQuery(std::string_view url) { return url.substr(0, url.find('?')); }

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

std::optional<std::string> TokenServiceOptions::Getenv(std::string_view name) const {
  return NonEmpty(environment, name);
}

TokenServiceOptions TokenServicesOf(const Env& env) {
  TokenServiceOptions options;
  options.environment = env.environment;
  options.clock = env.clock;
  options.fs = env.fs;
  options.stop = env.stop;
  return options;
}

Result<HttpResponse> AskTokenService(const TokenServiceOptions& options, HttpRequest request,
                                     std::string_view service) {
  std::unique_ptr<HttpTransport> transport;
  if (options.new_transport) {
    transport = options.new_transport();
  } else {
    CurlTransportOptions curl;
    curl.connect_timeout = options.connect_timeout;
    transport = std::make_unique<CurlTransport>(curl);
  }
  // The transport's own limits bound a connection and a trickle; the total
  // is bounded here, on a clock that a changed wall clock cannot stretch.
  const auto deadline = std::chrono::steady_clock::now() + options.total_timeout;
  const StopSource* stop = options.stop;
  request.abort_if = [deadline, stop] {
    return std::chrono::steady_clock::now() >= deadline || (stop != nullptr && stop->requested());
  };
  request.max_body_bytes = kMaxTokenAnswerBytes;
  const std::string url(WithoutQuery(request.url));
  Result<HttpResponse> answer = transport->Send(request);
  if (!answer.ok()) {
    const bool timed_out = std::chrono::steady_clock::now() >= deadline;
    if (timed_out) {
      return Status::Unavailable(fmt::format("{} at {} did not answer within {} ms", service, url,
                                             options.total_timeout.count()));
    }
    return Status::Unavailable(
        fmt::format("{} at {} cannot be reached: {}", service, url, answer.status().message()));
  }
  return answer;
}

Status TokenServiceRefused(std::string_view service, const HttpResponse& response,
                           std::string_view detail) {
  std::string text = fmt::format("{} answered HTTP {}", service, response.status);
  if (!response.reason.empty()) text += " " + response.reason;
  if (!detail.empty()) text += fmt::format(": {}", detail);
  const bool transient = response.status == 408 || response.status == 429 ||
                         (response.status >= 500 && response.status <= 599);
  return transient ? Status::Unavailable(std::move(text)) : Status::Error(std::move(text));
}

Result<std::string> ReadTokenFile(FileSystem& fs, const std::string& path, size_t max_bytes,
                                  std::string_view what) {
  Result<std::unique_ptr<SequentialFile>> file = fs.OpenForReading(path);
  if (!file.ok()) return Status::Error(fmt::format("{}: {}", what, file.status()));
  std::string data;
  char buffer[4096];
  for (;;) {
    Result<size_t> n = (*file)->Read(buffer, sizeof(buffer));
    if (!n.ok()) return Status::Error(fmt::format("{}: {}", what, n.status()));
    if (*n == 0) break;
    if (data.size() + *n > max_bytes) {
      return Status::Error(fmt::format("{} {} holds more than {} bytes", what, path, max_bytes));
    }
    data.append(buffer, *n);
  }
  (void)(*file)->Close();
  size_t begin = 0, end = data.size();
  while (begin < end && IsBlank(data[begin])) ++begin;
  while (end > begin && IsBlank(data[end - 1])) --end;
  if (begin == end) return Status::Error(fmt::format("{} {} is empty", what, path));
  return data.substr(begin, end - begin);
}

std::string FormEncode(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out.push_back('&');
    out += UriEncode(name, false) + "=" + UriEncode(value, false);
  }
  return out;
}

Result<ParsedUrl> ParseHttpUrl(std::string_view url, std::string_view what) {
  const auto bad = [&] {
    return Status::Error(fmt::format("{} {} is not an http:// or https:// URL with a host", what,
                                     WithoutQuery(url)));
  };
  ParsedUrl parsed;
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return bad();
  parsed.scheme = AsciiLower(url.substr(0, scheme_end));
  if (parsed.scheme != "http" && parsed.scheme != "https") return bad();
  std::string_view rest = url.substr(scheme_end + 3);
  const size_t authority_end = std::min(rest.find_first_of("/?#"), rest.size());
  parsed.authority = rest.substr(0, authority_end);
  rest.remove_prefix(authority_end);
  parsed.path = rest.substr(0, std::min(rest.find_first_of("?#"), rest.size()));
  if (parsed.authority.empty() || parsed.authority.find_first_of("@ \t\r\n") != std::string::npos) {
    return bad();
  }
  if (parsed.authority.front() == '[') {
    const size_t close = parsed.authority.find(']');
    if (close == std::string::npos) return bad();
    parsed.host = parsed.authority.substr(1, close - 1);
  } else {
    parsed.host = parsed.authority.substr(0, parsed.authority.find(':'));
  }
  if (parsed.host.empty()) return bad();
  return parsed;
}

}  // namespace kestrel

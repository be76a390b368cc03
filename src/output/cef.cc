#include "output/cef.h"

#include <string.h>

#include <cstddef>

namespace kestrel {

CefVersions CefVersionsOf(const std::vector<int64_t>& versions) {
  CefVersions of{.v0 = false, .v1 = false};
  for (int64_t version : versions) {
    if (version == 0) of.v0 = true;
    if (version == 1) of.v1 = true;
  }
  return of;
}

size_t FindCefMarker(std::string_view text, CefVersions versions) {
  // memchr for the first byte, then a compare: far cheaper per line than a
  // general substring search, which costs more to set up than the short
  // prefix in front of a record takes to scan.
  constexpr size_t kSize = kCefMarker.size();
  const char* p = text.data();
  const char* const end = text.data() + text.size();
  while (end - p >= static_cast<ptrdiff_t>(kSize)) {
    p = static_cast<const char*>(
        ::memchr(p, kCefMarker[0], static_cast<size_t>(end - p) - kSize + 1));
    if (p == nullptr) return std::string_view::npos;
    if (memcmp(p, "CEF:", 4) == 0 && p[5] == '|' &&
        ((p[4] == '1' && versions.v1) || (p[4] == '0' && versions.v0))) {
      return static_cast<size_t>(p - text.data());
    }
    ++p;
  }
  return std::string_view::npos;
}

std::optional<std::string_view> ExtractCefRecord(std::string_view line, CefVersions versions) {
  const size_t at = FindCefMarker(line, versions);
  if (at == std::string_view::npos) return std::nullopt;
  return line.substr(at);
}

bool CefRecords::Next(std::string_view* record) {
  while (position_ <= content_.size()) {
    const size_t end = content_.find('\n', position_);
    const size_t line_end = end == std::string_view::npos ? content_.size() : end;
    const std::string_view line = content_.substr(position_, line_end - position_);
    position_ = line_end + 1;  // past the last line when there is no line feed
    if (std::optional<std::string_view> found = ExtractCefRecord(line, versions_)) {
      *record = *found;
      return true;
    }
  }
  return false;
}

}  // namespace kestrel

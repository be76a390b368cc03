#include "output/cef.h"

#include <string.h>

#include <cstddef>

namespace kestrel {

std::optional<std::string_view> ExtractCefRecord(std::string_view line) {
  // memchr for the first byte, then a compare: far cheaper per line than a
  // general substring search, which costs more to set up than the short
  // prefix in front of a record takes to scan.
  const char* p = line.data();
  const char* const end = line.data() + line.size();
  while (end - p >= static_cast<ptrdiff_t>(kCefMarker.size())) {
    p = static_cast<const char*>(
        ::memchr(p, kCefMarker[0], static_cast<size_t>(end - p) - kCefMarker.size() + 1));
    if (p == nullptr) return std::nullopt;
    if (memcmp(p, kCefMarker.data(), kCefMarker.size()) == 0) {
      return line.substr(static_cast<size_t>(p - line.data()));
    }
    ++p;
  }
  return std::nullopt;
}

bool CefRecords::Next(std::string_view* record) {
  while (position_ <= content_.size()) {
    const size_t end = content_.find('\n', position_);
    const size_t line_end = end == std::string_view::npos ? content_.size() : end;
    const std::string_view line = content_.substr(position_, line_end - position_);
    position_ = line_end + 1;  // past the last line when there is no line feed
    if (std::optional<std::string_view> found = ExtractCefRecord(line)) {
      *record = *found;
      return true;
    }
  }
  return false;
}

}  // namespace kestrel

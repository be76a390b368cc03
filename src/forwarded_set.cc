/*
 * Keeps the record of object versions already forwarded, as text: a "covers" header line with a
 * time, then one line per version with its time, ETag and name. Encode and Decode convert between
 * the set and that text. Load reads the record through a FileSystem and falls back to an empty set
 * on any problem, and Save writes it with ReplaceFileDurably. DropUpTo raises the covered time and
 * drops versions at or before it.
 */
#include "forwarded_set.h"

#include <optional>

#include "base/encoding.h"
#include "base/logger.h"

namespace kestrel {
void ForwardedSet::DropUpTo(const Time& limit) {
  // covers_since_ never moves backwards.
  if (covers_since_ < limit) covers_since_ = limit;
  // The loop erases from the front while the first version's time is not after limit, so a version
  // at exactly limit is dropped too.
  while (!versions_.empty() && !(limit < versions_.begin()->last_modified)) {
    versions_.erase(versions_.begin());
  }
}

std::string ForwardedSet::Encode() const {
  // Times are written in UTC.
  std::string out = "covers " + FormatRFC3339Nano(covers_since_.InUTC()) + "\n";
  for (const ObjectVersion& v : versions_) {
    out += FormatRFC3339Nano(v.last_modified.InUTC());
    out += ' ';
    // An empty ETag still needs a field of its own.
    out += v.etag.empty() ? std::string("-") : UriEncode(v.etag, false);
    out += ' ';
    out += UriEncode(v.name, true);
    out += '\n';
  }
  return out;
}

Result<ForwardedSet> ForwardedSet::Decode(std::string_view text) {
  ForwardedSet set;
  constexpr std::string_view kCovers = "covers ";
  // The header must be a complete line starting with "covers ".
  const size_t header_end = text.find('\n');
  if (!text.starts_with(kCovers) || header_end == std::string_view::npos) {
    return Status::Error("the first line does not say what the record covers");
  }
  Result<Time> covers = ParseRFC3339(text.substr(kCovers.size(), header_end - kCovers.size()));
  if (!covers.ok()) return Status::Error("the first line does not say what the record covers");
  set.covers_since_ = covers->InUTC();
  text.remove_prefix(header_end + 1);
  size_t line_number = 1;
  while (!text.empty()) {
    ++line_number;
    const size_t end = text.find('\n');
    // Every line must end in a newline, so a truncated last line is refused rather than read
    // short.
    if (end == std::string_view::npos) {
      return Status::Error(fmt::format("line {} is not complete", line_number));
    }
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    const size_t first = line.find(' ');
    // Only the first two spaces split the line; the name is everything after the second space.
    const size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (second == std::string_view::npos) {
      return Status::Error(fmt::format("line {} does not have three fields", line_number));
    }
    Result<Time> time = ParseRFC3339(line.substr(0, first));
    const std::string_view etag_field = line.substr(first + 1, second - first - 1);
    std::optional<std::string> etag =
        etag_field == "-" ? std::optional<std::string>("") : PercentDecode(etag_field);
    std::optional<std::string> name = PercentDecode(line.substr(second + 1));
    if (!time.ok() || !etag || !name) {
      return Status::Error(fmt::format("line {} is malformed", line_number));
    }
    set.Add(ObjectVersion{std::move(*name), time->InUTC(), std::move(*etag)});
  }
  return set;
}

ForwardedSet ForwardedSet::Load(FileSystem& fs, const std::string& path) {
  Result<FileInfo> info = fs.Stat(path);
  if (!info.ok()) {
    if (!info.status().IsNotFound()) {
      Log().Errorf("Error reading the record of forwarded objects, taking it as empty: {}",
                   info.status());
    }
    return ForwardedSet();
  }
  // The size comes from Stat before reading, so an oversized record is refused without being
  // loaded.
  if (info->size > static_cast<int64_t>(kMaxForwardedSetBytes)) {
    Log().Errorf(
        "Error reading the record of forwarded objects, taking it as empty: {} holds {} bytes, "
        "more than {}",
        path, info->size, kMaxForwardedSetBytes);
    return ForwardedSet();
  }
  // Every failure past a missing file is logged, and all of them give an empty set; a missing file
  // is not logged.
  ReadResult read = ReadWholeFile(fs, path);
  if (!read.status.ok()) {
    Log().Errorf("Error reading the record of forwarded objects, taking it as empty: {}",
                 read.status);
    return ForwardedSet();
  }
  Result<ForwardedSet> set = Decode(read.data);
  if (!set.ok()) {
    Log().Errorf("Error reading the record of forwarded objects, taking it as empty: {}: {}", path,
                 set.status());
    return ForwardedSet();
  }
  return std::move(set).value();
}

Status ForwardedSet::Save(FileSystem& fs, const std::string& path) const {
  Status s = ReplaceFileDurably(fs, path, Encode());
  if (s.ok()) return s;
  // The failure's code, such as NotFound, is kept while context is added.
  return Status::WithCode(s.code(),
                          fmt::format("Error writing the record of forwarded objects: {}", s));
}

}  // namespace kestrel

#include "quarantine.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <utility>

#include "base/encoding.h"
#include "base/logger.h"

namespace kestrel {
namespace {

// Of a file this program did not write, only so many problems are named one
// by one; the rest are counted in one line.
constexpr size_t kMaxLinesNamedPerLoad = 10;
// Longer than any name or version the two stores allow.
constexpr size_t kMaxNameBytes = 4096;
constexpr size_t kMaxVersionBytes = 1024;

constexpr char kHeader[] =
    "# Objects that could not be forwarded; later passes try them again.\n"
    "# name, ETag or version, last modified, first try, last try, reason (%XX: a byte).\n"
    "# Delete a line to give that object up, or the file to give up all of them.\n";

// Control bytes and "%" always; a space where it would split a field.
bool EscapeInField(unsigned char c) { return c == '%' || c < 0x20 || c == 0x7f || c == ' '; }
bool EscapeInReason(unsigned char c) { return c == '%' || c < 0x20 || c == 0x7f; }

void AppendEscaped(std::string* out, std::string_view text, bool space_allowed) {
  AppendPercentEncoded(out, text, space_allowed ? EscapeInReason : EscapeInField);
}

// Cuts a reason to the bound without splitting a UTF-8 sequence.
std::string CutReason(std::string text) {
  if (text.size() <= kMaxQuarantineReasonBytes) return text;
  size_t end = kMaxQuarantineReasonBytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) --end;
  text.resize(end);
  return text;
}

// `a` plus `by`, where a later time is always at least `a`: an entry
// written with a time near the end of the calendar stays there.
Time Plus(const Time& a, std::chrono::nanoseconds by) {
  const Time sum = a.AddNanos(by.count());
  return sum < a ? a : sum;
}

// "7 days", "1 hour", "90 seconds": the largest whole unit.
std::string DescribeDuration(std::chrono::nanoseconds d) {
  struct Unit {
    std::chrono::nanoseconds length;
    const char* one;
    const char* many;
  };
  static const Unit kUnits[] = {
      {std::chrono::hours(24), "day", "days"},
      {std::chrono::hours(1), "hour", "hours"},
      {std::chrono::minutes(1), "minute", "minutes"},
      {std::chrono::seconds(1), "second", "seconds"},
  };
  for (const Unit& unit : kUnits) {
    if (d.count() > 0 && d % unit.length == std::chrono::nanoseconds(0)) {
      const int64_t n = d / unit.length;
      return fmt::format("{} {}", n, n == 1 ? unit.one : unit.many);
    }
  }
  return fmt::format("{} ms", std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

std::string TimeText(const Time& t) { return FormatRFC3339Nano(t.InUTC()); }

// The next field of `line` up to a space; runs of spaces count as one.
std::string_view NextField(std::string_view* line) {
  const size_t start = std::min(line->find_first_not_of(' '), line->size());
  line->remove_prefix(start);
  const size_t end = std::min(line->find(' '), line->size());
  const std::string_view field = line->substr(0, end);
  line->remove_prefix(end);
  return field;
}

Result<QuarantineEntry> DecodeLine(std::string_view line) {
  if (line.size() > kMaxQuarantineLineBytes) {
    return Status::Error(fmt::format("longer than {} bytes", kMaxQuarantineLineBytes));
  }
  std::string_view fields[5];
  for (std::string_view& field : fields) {
    field = NextField(&line);
    if (field.empty()) return Status::Error("fewer than five fields");
  }
  // The reason is the rest of the line, after the spaces that end the times.
  line.remove_prefix(std::min(line.find_first_not_of(' '), line.size()));

  QuarantineEntry entry;
  std::optional<std::string> name = PercentDecode(fields[0]);
  if (!name || name->empty() || name->size() > kMaxNameBytes) {
    return Status::Error("the name does not read");
  }
  std::optional<std::string> version =
      fields[1] == "-" ? std::optional<std::string>("") : PercentDecode(fields[1]);
  if (!version || version->size() > kMaxVersionBytes) {
    return Status::Error("the ETag or version does not read");
  }
  Time* const times[] = {&entry.object.last_modified, &entry.first_try, &entry.last_try};
  for (int i = 0; i < 3; ++i) {
    Result<Time> t = ParseRFC3339(fields[2 + i]);
    if (!t.ok()) return Status::Error(fmt::format("{}", t.status()));
    *times[i] = t->InUTC();
  }
  std::optional<std::string> reason = PercentDecode(line);
  if (!reason) return Status::Error("the reason does not read");
  entry.object.name = std::move(*name);
  entry.object.etag = std::move(*version);
  entry.reason = CutReason(std::move(*reason));
  return entry;
}

// Reads at most `limit` bytes of the file; the failure, if any, is logged.
std::string ReadBounded(FileSystem& fs, const std::string& path, size_t limit) {
  std::string data;
  Result<std::unique_ptr<SequentialFile>> file = fs.OpenForReading(path);
  if (!file.ok()) {
    if (!file.status().IsNotFound()) {
      Log().Errorf("Error reading the quarantine, taking it as empty: {}", file.status());
    }
    return data;
  }
  // A line cut in two by the end of what is read is not taken: its reason
  // would read as a shorter one, or its time as another.
  auto drop_cut_line = [&data] {
    const size_t last = data.rfind('\n');
    data.resize(last == std::string::npos ? 0 : last + 1);
  };
  char buffer[1 << 16];
  while (data.size() <= limit) {
    Result<size_t> n = (*file)->Read(buffer, sizeof(buffer));
    if (!n.ok()) {
      Log().Errorf("Error reading the quarantine, keeping the lines read before: {}", n.status());
      drop_cut_line();
      break;
    }
    if (*n == 0) break;
    data.append(buffer, *n);
  }
  if (data.size() > limit) {
    Log().Errorf("Error reading the quarantine: {} holds more than {} bytes; the rest is ignored",
                 path, limit);
    data.resize(limit);
    drop_cut_line();
  }
  (void)(*file)->Close();
  return data;
}

}  // namespace

Quarantine::Quarantine(QuarantineOptions options) : options_(std::move(options)) {}

Quarantine Quarantine::Load(FileSystem& fs, const std::string& path, QuarantineOptions options) {
  return Decode(ReadBounded(fs, path, kMaxQuarantineFileBytes), std::move(options), path);
}

Status Quarantine::Save(FileSystem& fs, const std::string& path) {
  Status s = ReplaceFileDurably(fs, path, Encode());
  if (!s.ok()) {
    return Status::WithCode(s.code(), fmt::format("Error writing the quarantine: {}", s));
  }
  changed_ = false;
  return s;
}

std::string Quarantine::Encode() const {
  std::string out = kHeader;
  // Oldest first: the order in which an operator reads what happened.
  for (const AgeKey& key : by_age_) {
    const QuarantineEntry& entry = entries_.at(std::get<2>(key));
    std::string_view name = entry.object.name;
    // A name of its own must not read as a comment.
    if (name.starts_with('#')) {
      out += "%23";
      name.remove_prefix(1);
    }
    AppendEscaped(&out, name, /*space_allowed=*/false);
    out += ' ';
    if (entry.object.etag.empty()) {
      out += '-';
    } else if (entry.object.etag == "-") {
      out += "%2D";
    } else {
      AppendEscaped(&out, entry.object.etag, /*space_allowed=*/false);
    }
    for (const Time* t : {&entry.object.last_modified, &entry.first_try, &entry.last_try}) {
      out += ' ';
      out += TimeText(*t);
    }
    out += ' ';
    std::string_view reason = entry.reason;
    // Spaces before the reason separate it from the times.
    if (reason.starts_with(' ')) {
      out += "%20";
      reason.remove_prefix(1);
    }
    AppendEscaped(&out, reason, /*space_allowed=*/true);
    out += '\n';
  }
  return out;
}

Quarantine Quarantine::Decode(std::string_view text, QuarantineOptions options,
                              std::string_view source) {
  Quarantine quarantine(std::move(options));
  size_t line_number = 0;
  size_t bad_lines = 0;
  auto skip = [&](const std::string& why) {
    if (++bad_lines <= kMaxLinesNamedPerLoad) {
      Log().Errorf("Skipping line {} of the quarantine {}: {}", line_number, source, why);
    }
  };
  while (!text.empty()) {
    ++line_number;
    const size_t end = std::min(text.find('\n'), text.size());
    std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    // A file edited elsewhere may end its lines with a carriage return.
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.find_first_not_of(' ') == std::string_view::npos || line.starts_with('#')) continue;
    Result<QuarantineEntry> entry = DecodeLine(line);
    if (!entry.ok()) {
      skip(entry.status().message());
      continue;
    }
    if (quarantine.Contains(entry->object.name)) {
      skip(fmt::format("{} is named a second time", entry->object.name));
      continue;
    }
    quarantine.Insert(std::move(entry).value());
  }
  if (bad_lines > kMaxLinesNamedPerLoad) {
    Log().Errorf("Skipping {} more lines of the quarantine {} that do not read",
                 bad_lines - kMaxLinesNamedPerLoad, source);
  }
  const size_t over = quarantine.size() > quarantine.options_.max_entries
                          ? quarantine.size() - quarantine.options_.max_entries
                          : 0;
  if (over > kMaxLinesNamedPerLoad) {
    // A file far beyond the bound was not written by this program: one line
    // for the whole excess, and the longest-held go.
    Log().Errorf("Giving up the {} longest-held entries of the quarantine {}: it holds at most {}",
                 over, source, quarantine.options_.max_entries);
    while (quarantine.size() > quarantine.options_.max_entries) {
      quarantine.Erase(std::get<2>(*quarantine.by_age_.begin()));
    }
  }
  quarantine.EnforceBound();
  // Entries that gave way are the only change a load makes.
  quarantine.changed_ = over > 0;
  return quarantine;
}

bool Quarantine::Observe(const ObjectVersion& listed) {
  if (!Contains(listed.name)) return false;
  observed_.insert_or_assign(listed.name, listed);
  return true;
}

std::vector<ObjectVersion> Quarantine::Due(const Time& now, bool listing_complete) {
  std::vector<ObjectVersion> due;
  std::vector<std::string> leaving;
  for (auto& [name, entry] : entries_) {
    const auto observed = observed_.find(name);
    const bool listed = observed != observed_.end();
    if (listed && (observed->second.etag != entry.object.etag ||
                   observed->second.last_modified != entry.object.last_modified)) {
      // A new version is a new object: tried now, whatever the old one's age.
      due.push_back(observed->second);
      continue;
    }
    if (listing_complete && !listed) {
      LogGone(entry);
      leaving.push_back(name);
      continue;
    }
    if (now < entry.first_try) {
      // Written by a clock that was ahead, or by hand: taken as entering now,
      // so that it is still given up in time.
      by_age_.erase(KeyOf(entry));
      entry.first_try = now;
      entry.last_try = std::min(entry.last_try, now);
      by_age_.insert(KeyOf(entry));
      changed_ = true;
    }
    if (!(now < Plus(entry.first_try, options_.keep_for))) {
      Log().Errorf("Giving up {} {} (last modified {}) after {} in the quarantine: {}",
                   options_.noun, name, TimeText(entry.object.last_modified),
                   DescribeDuration(options_.keep_for), entry.reason);
      leaving.push_back(name);
      continue;
    }
    // A clock that went back leaves no entry waiting for it to catch up.
    const bool is_due = now < entry.last_try ||
                        now < Plus(entry.first_try, options_.every_pass_for) ||
                        !(now < Plus(entry.last_try, options_.retry_every));
    if (is_due) due.push_back(listed ? observed->second : entry.object);
  }
  for (const std::string& name : leaving) Erase(name);
  std::stable_sort(due.begin(), due.end(), [](const ObjectVersion& a, const ObjectVersion& b) {
    return std::tie(a.last_modified, a.name) < std::tie(b.last_modified, b.name);
  });
  return due;
}

void Quarantine::Forwarded(const ObjectVersion& object) {
  if (!Contains(object.name)) return;
  Log().Infof("Forwarded {} {} (last modified {}) from the quarantine", options_.noun, object.name,
              TimeText(object.last_modified));
  Erase(object.name);
}

void Quarantine::Failed(const ObjectVersion& object, const Status& why, const Time& now) {
  const auto it = entries_.find(object.name);
  if (it != entries_.end() && it->second.object.etag == object.etag &&
      it->second.object.last_modified == object.last_modified) {
    it->second.reason = CutReason(why.message());
    it->second.last_try = now;
    changed_ = true;
    return;
  }
  Log().Errorf("Quarantining {} {} (last modified {}) to try it again later: {}", options_.noun,
               object.name, TimeText(object.last_modified), why);
  if (it != entries_.end()) Erase(object.name);
  Insert(QuarantineEntry{object, CutReason(why.message()), now, now});
  EnforceBound();
}

void Quarantine::Gone(const std::string& name) {
  const auto it = entries_.find(name);
  if (it == entries_.end()) return;
  LogGone(it->second);
  Erase(name);
}

const QuarantineEntry* Quarantine::Find(const std::string& name) const {
  const auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : &it->second;
}

QuarantineStats Quarantine::Stats(const Time& now) const {
  QuarantineStats stats;
  stats.entries = entries_.size();
  if (by_age_.empty()) return stats;
  const Time& oldest = std::get<0>(*by_age_.begin());
  if (!(oldest < now)) return stats;
  // In whole seconds first: two times from a hand-edited file may lie
  // further apart than nanoseconds can count.
  const int64_t seconds = now.unix_seconds() - oldest.unix_seconds();
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1'000'000'000 - 1;
  stats.oldest_age =
      seconds > kMaxSeconds
          ? std::chrono::seconds(kMaxSeconds)
          : std::chrono::seconds(seconds) + std::chrono::nanoseconds(now.nanos() - oldest.nanos());
  return stats;
}

void Quarantine::LogGone(const QuarantineEntry& entry) const {
  Log().Infof("Removing {} {} (last modified {}) from the quarantine: the store no longer holds it",
              options_.noun, entry.object.name, TimeText(entry.object.last_modified));
}

void Quarantine::Insert(QuarantineEntry entry) {
  by_age_.insert(KeyOf(entry));
  std::string name = entry.object.name;
  entries_.insert_or_assign(std::move(name), std::move(entry));
  changed_ = true;
}

void Quarantine::Erase(std::string name) {
  const auto it = entries_.find(name);
  if (it == entries_.end()) return;
  by_age_.erase(KeyOf(it->second));
  entries_.erase(it);
  observed_.erase(name);
  changed_ = true;
}

void Quarantine::EnforceBound() {
  while (entries_.size() > options_.max_entries) {
    const QuarantineEntry& oldest = entries_.at(std::get<2>(*by_age_.begin()));
    Log().Errorf("Giving up {} {} (last modified {}): the quarantine holds at most {} entries: {}",
                 options_.noun, oldest.object.name, TimeText(oldest.object.last_modified),
                 options_.max_entries, oldest.reason);
    Erase(oldest.object.name);
  }
}

}  // namespace kestrel

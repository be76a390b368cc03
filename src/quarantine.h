// Objects that failed in a way the next pass will not fix, kept beside the
// checkpoint so that later passes try them again instead of passing them by.
//
// An object enters when its download or delivery fails for good (a Permanent
// status: access denied to it, a gzip stream that does not decode, a record
// that can never be delivered). The pass goes on and the checkpoint moves past
// the object as before: the quarantine is what remembers it. Later passes
// retry its entries before anything new, each on its own back-off: every pass
// during the first hour after it entered, then once an hour; after a bound of
// days it is given up with one error line. A rewritten object (new ETag or
// time) is tried at once; one the store no longer holds leaves. At most a
// bound of entries is held, the longest-held giving way with one error line
// each, so a bucket of unreadable objects cannot grow it without limit.
//
// The file, `<checkpoint>.quarantine`, holds one line per object so that an
// operator can give one up by deleting its line, or all of them by deleting
// the file: the name, the ETag or version ("-" for none), the last-modified
// time, the first and the last try (RFC 3339, UTC) and the reason, separated
// by single spaces. "%XX" stands for a byte that could not stand there
// itself: a space in the name, a line break in the reason. Lines starting
// with "#" are comments. It is replaced crash-safely like the checkpoint.
// Loading never fails: a missing file is an empty quarantine, a line that
// does not read is skipped with one log line, and every size is bounded
// against a file this program did not write.
//
// Not thread-safe: a pass loads its own, changes it and saves it.
#ifndef KESTREL_QUARANTINE_H_
#define KESTREL_QUARANTINE_H_

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/filesystem.h"
#include "base/status.h"
#include "base/timeutil.h"
#include "store/listing.h"

namespace kestrel {

inline constexpr char kQuarantineSuffix[] = ".quarantine";

// The back-off and the bounds. Constants of the program, not settings: the
// options below exist so that tests can shorten them.
inline constexpr std::chrono::nanoseconds kQuarantineEveryPassFor = std::chrono::hours(1);
inline constexpr std::chrono::nanoseconds kQuarantineRetryEvery = std::chrono::hours(1);
inline constexpr std::chrono::nanoseconds kQuarantineKeepFor = std::chrono::hours(24 * 7);
inline constexpr size_t kMaxQuarantineEntries = 10000;

// Against a file this program did not write: what is read of it at most, the
// longest line taken, and the longest reason kept (a longer one is cut).
inline constexpr size_t kMaxQuarantineFileBytes = size_t{64} << 20;
inline constexpr size_t kMaxQuarantineLineBytes = size_t{16} << 10;
inline constexpr size_t kMaxQuarantineReasonBytes = 1024;

struct QuarantineOptions {
  // Retried by every pass for this long after entering...
  std::chrono::nanoseconds every_pass_for = kQuarantineEveryPassFor;
  // ...then at most once in this long...
  std::chrono::nanoseconds retry_every = kQuarantineRetryEvery;
  // ...and given up this long after entering.
  std::chrono::nanoseconds keep_for = kQuarantineKeepFor;
  size_t max_entries = kMaxQuarantineEntries;
  // Names the kind of object in log lines: "object", "blob".
  std::string noun = "object";
};

struct QuarantineEntry {
  ObjectVersion object;  // the version that failed
  std::string reason;    // the last failure's text
  Time first_try;        // when it entered
  Time last_try;
};

// What the metrics show of a quarantine.
struct QuarantineStats {
  size_t entries = 0;
  // How long the longest-held entry has been in; zero when empty.
  std::chrono::nanoseconds oldest_age{0};
};

class Quarantine {
 public:
  explicit Quarantine(QuarantineOptions options = {});

  // Reads the file at `path`; never fails (see above). The entries beyond
  // the bound give way at once.
  static Quarantine Load(FileSystem& fs, const std::string& path, QuarantineOptions options = {});
  // Replaces the file crash-safely; the failure's text is the whole log
  // message. A quarantine that saved is no longer changed().
  Status Save(FileSystem& fs, const std::string& path);

  std::string Encode() const;
  // The entries of every line that reads; `source` names the file in the
  // line logged for each line that does not.
  static Quarantine Decode(std::string_view text, QuarantineOptions options,
                           std::string_view source);

  // Tells that the store's listing holds `listed`. True when its name is in
  // the quarantine: the object is then the quarantine's to retry, not the
  // selection's to take as new.
  bool Observe(const ObjectVersion& listed);

  // The objects this pass retries, oldest first by last-modified time: the
  // rewritten ones (their listed version) and those whose back-off has run
  // out. Before that, entries held longer than `keep_for` are given up, and,
  // when `listing_complete` (the pass listed every name the store holds),
  // entries that no Observe showed leave as gone from the store; one line
  // each.
  std::vector<ObjectVersion> Due(const Time& now, bool listing_complete);

  // A retried object went through: its entry leaves, with one line.
  void Forwarded(const ObjectVersion& object);
  // An object failed for good: it enters with one line (the longest-held
  // entry giving way when the bound is reached), or, when the same version
  // is already in, its last try and reason are updated quietly. A rewritten
  // object enters afresh.
  void Failed(const ObjectVersion& object, const Status& why, const Time& now);
  // The store no longer holds the object (a retry found it gone): its entry
  // leaves, with one line.
  void Gone(const std::string& name);

  bool Contains(const std::string& name) const { return entries_.count(name) > 0; }
  // The entry for `name`; null when there is none. Valid until the next change.
  const QuarantineEntry* Find(const std::string& name) const;
  size_t size() const { return entries_.size(); }
  QuarantineStats Stats(const Time& now) const;
  // Whether anything changed since the load or the last save.
  bool changed() const { return changed_; }

 private:
  // The order in which entries give way: longest held first.
  using AgeKey = std::tuple<Time, Time, std::string>;  // first try, last modified, name
  static AgeKey KeyOf(const QuarantineEntry& entry) {
    return {entry.first_try, entry.object.last_modified, entry.object.name};
  }

  void LogGone(const QuarantineEntry& entry) const;
  void Insert(QuarantineEntry entry);
  // By value: callers pass names that live in the entry being erased.
  void Erase(std::string name);
  // Gives up the longest-held entries until at most max_entries are left.
  void EnforceBound();

  QuarantineOptions options_;
  std::map<std::string, QuarantineEntry> entries_;  // by name
  std::set<AgeKey> by_age_;                         // one key per entry
  // The version each listed name had in this pass's listing.
  std::map<std::string, ObjectVersion> observed_;
  bool changed_ = false;
};

}  // namespace kestrel

#endif  // KESTREL_QUARANTINE_H_

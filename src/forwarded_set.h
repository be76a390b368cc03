// The objects a pass forwarded recently, kept beside the checkpoint.
//
// S3 stamps an object with the time its upload began but lists it only once
// the upload completes, so an object can first appear with a time at or
// before the saved checkpoint. A pass therefore also looks back a window
// before the checkpoint and forwards what it finds there that this set does
// not hold. The set holds every object forwarded (or given up for good)
// whose time lies within the window, and is pruned as the checkpoint moves.
//
// The set also says since when it is complete: every object forwarded with
// a time after `covers_since` is in it. A first start covers only what it
// reaches back to; a lost file covers nothing, so the whole window is taken.
//
// The file is a line "covers <time>", then one line per object: the
// last-modified time (RFC 3339 with nanoseconds, UTC), the ETag and the key,
// separated by single spaces, the ETag and key percent-encoded so that
// neither can hold a space or a line break. It is replaced crash-safely like the checkpoint. A file
// that is missing, unreadable or malformed counts as "nothing known": objects in the window go out
// again rather than being lost.
#ifndef KESTREL_FORWARDED_SET_H_
#define KESTREL_FORWARDED_SET_H_

#include <cstddef>
#include <set>
#include <string>
#include <string_view>

#include "base/filesystem.h"
#include "base/status.h"
#include "base/timeutil.h"
#include "store/listing.h"

namespace kestrel {

// A file larger than this is not read: it was not written by this program.
inline constexpr size_t kMaxForwardedSetBytes = 256u << 20;

// Not thread-safe: one pass loads, reads, adds to and saves it in turn.
class ForwardedSet {
 public:
  bool Contains(const ObjectVersion& version) const { return versions_.count(version) > 0; }
  void Add(ObjectVersion version) { versions_.insert(std::move(version)); }
  // Drops every version stamped at or before `limit`; the set then covers
  // no further back than `limit`.
  void DropUpTo(const Time& limit);
  size_t size() const { return versions_.size(); }

  const Time& covers_since() const { return covers_since_; }
  void set_covers_since(const Time& time) { covers_since_ = time; }

  std::string Encode() const;
  // Fails on the first malformed line; the set is then left empty.
  static Result<ForwardedSet> Decode(std::string_view text);

  // Loads the file at `path`; a missing or unusable file gives the empty set
  // (a file that exists but cannot be used is logged).
  static ForwardedSet Load(FileSystem& fs, const std::string& path);
  // Replaces the file crash-safely; the failure's text is the whole log
  // message.
  Status Save(FileSystem& fs, const std::string& path) const;

 private:
  Time covers_since_;                 // the zero time: all time
  std::set<ObjectVersion> versions_;  // oldest first
};

}  // namespace kestrel

#endif  // KESTREL_FORWARDED_SET_H_

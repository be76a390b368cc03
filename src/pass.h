// What both store passes share: which listed objects a pass takes, the order
// it forwards them in, and how far the checkpoint may move.
//
// Objects go out oldest first (equal times in listing order). The checkpoint
// moves past a time only once every selected object of that time is done,
// and never past the settle limit: the service's clock at the first listing
// answer less two seconds (the host's clock when the answer has no date),
// since an object written later in the same second as the listing could
// otherwise carry a time at or before the saved one.
//
// What a failure means is carried by its Status code: NotFound (the object
// is gone) and Permanent (it can never be forwarded) count the object as
// done; any other failure ends the pass, so the next pass starts again at
// the failed object's time.
#ifndef KESTREL_PASS_H_
#define KESTREL_PASS_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/filesystem.h"
#include "base/http.h"
#include "base/shutdown.h"
#include "base/status.h"
#include "base/timeutil.h"
#include "checkpoint.h"
#include "config.h"
#include "forwarded_set.h"
#include "record_stream.h"
#include "syslog.h"

namespace kestrel {

inline constexpr int64_t kSettleNanos = 2'000'000'000;

// What a store pass reaches outside itself. The defaults are the daemon's;
// tests give a temporary root, a fixed clock, a scripted transport or a
// recording forwarder.
struct PassOptions {
  std::string root = kInstallRoot;  // the checkpoint path is root + checkpoint_file
  const Clock* clock = &SystemClock();
  FileSystem* fs = &PosixFileSystem();
  // The store's connection for listings, and for downloads too when
  // `new_transport` is null (then one download at a time, nothing read
  // ahead). Null: libcurl.
  HttpTransport* transport = nullptr;
  // A connection for one download; several run at once and each is used
  // again by later downloads. Null: libcurl, unless `transport` is set.
  std::function<std::unique_ptr<HttpTransport>()> new_transport;
  // Objects downloading while an earlier one is forwarded; nullopt: the
  // daemon's (kReadAheadObjects).
  std::optional<int> read_ahead;
  Sleeper* sleeper = &SystemSleeper();
  // The store's address; nullopt: its own (for S3, from the environment).
  std::optional<std::string> endpoint;
  // The receiver's dialer for the pass (Env::new_dialer); null: the
  // daemon's (Env::Default()).
  DialerFactory new_dialer;
  // Forwards one object's records, which arrive as the object downloads;
  // null: sendSyslogMessage.
  std::function<Status(const Config&, const std::string& name, RecordSource* records)> forward;
};

// How a pass with `options` downloads: a connection of its own for each
// download running, or the one given transport for one download at a time.
// The caller adds the fetcher and the text for corrupt gzip.
StreamOptions PassStreamOptions(const PassOptions& options);

// Oldest first; the order in which a pass forwards.
inline bool ByLastModified(const ObjectVersion& a, const ObjectVersion& b) {
  return a.last_modified < b.last_modified;
}

// One page of a store's listing.
struct ListedPage {
  std::vector<ObjectVersion> objects;  // in the service's order
  std::string next_marker;             // empty on the last page
  std::optional<Time> service_date;    // the answer's Date header, when usable
};

// The objects a pass is to forward, oldest first.
struct Selection {
  std::vector<ObjectVersion> objects;
  // Objects stamped after it are left for a later pass.
  Time settle_limit;
  // The settle limit came from the service's own clock.
  bool settle_from_service = false;
  // The loaded checkpoint, held back to the settle limit: a checkpoint ahead
  // of the service's clock would skip everything written until then.
  Time start;
};

struct SelectOptions {
  // Also take objects stamped up to this long before the checkpoint, but
  // not before what `forwarded` covers, that `forwarded` does not hold
  // (zero: only objects after the checkpoint).
  std::chrono::nanoseconds look_back{0};
  const ForwardedSet* forwarded = nullptr;  // null: nothing forwarded is known
  const Clock* clock = &SystemClock();
};

// Reads every page through `list_page` (given the marker of the page to
// read, empty for the first) and keeps only what is to be forwarded, so a
// large listing costs a page of memory. A marker that comes back a second
// time ends the listing with an error: a store cannot make a pass loop.
Result<Selection> SelectObjects(
    const Time& checkpoint, const SelectOptions& options,
    const std::function<Result<ListedPage>(const std::string& marker)>& list_page);

struct ForwardOptions {
  std::string checkpoint_path;
  // Where the forwarded set lives; empty: the pass keeps none.
  std::string forwarded_path;
  // Versions older than the saved checkpoint less this are dropped from the set.
  std::chrono::nanoseconds look_back{0};
  // Names the kind of object in log lines: "blob", "object".
  std::string noun = "object";
  FileSystem* fs = &PosixFileSystem();
  // Asked before each object: a stop ends the pass there, with what is done
  // saved. Null: nothing stops a pass.
  const StopSource* stop = &ProcessStop();
};

// Forwards the selection in order through `forward_one` and saves the
// checkpoint (carrying `loaded`'s other fields) after each completed time,
// and at the settle limit when the whole selection went through and that
// limit is the service's. A Permanent failure is logged here, once, naming
// the object, its time and the reason; other failures are logged by
// `forward_one`. Gives the status that ended the pass early (Unavailable
// when a stop was asked for), or OK.
Status ForwardSelection(const Selection& selection, const Checkpoint& loaded,
                        ForwardedSet* forwarded, const ForwardOptions& options,
                        const std::function<Status(const ObjectVersion&)>& forward_one);

}  // namespace kestrel

#endif  // KESTREL_PASS_H_

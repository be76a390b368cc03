// One polling pass over a store, the same for S3 and Azure: which listed
// objects a pass takes, the order it forwards them in, and how far the
// checkpoint may move.
//
// Objects go out oldest first (equal times in listing order). The checkpoint
// moves past a time only once every selected object of that time is done,
// and never past the settle limit: the service's clock at the first listing
// answer less two seconds (the host's clock when the answer has no date),
// since an object written later in the same second as the listing could
// otherwise carry a time at or before the saved one.
//
// What a failure means is carried by its Status code: NotFound (the object
// is gone) counts the object as done, Permanent (the next pass will not
// fix it) puts it in the quarantine (quarantine.h) and counts it as done;
// any other failure ends the pass, so the next pass starts again at the
// failed object's time. Before anything new, a pass retries the quarantined
// objects whose back-off has run out, in their own time order; their
// outcome moves only the quarantine, never the checkpoint. The checkpoint
// never moves past an object whose quarantine entry is not yet on disk.
//
// Without a checkpoint file a pass is a first start: it sets the record of
// forwarded objects and the quarantine aside (renamed with a time suffix),
// since they belong to the checkpoint that is gone, so that deleting the
// checkpoint replays everything since initial_load_in_days. Once its listing
// went through and before it forwards anything, a first start saves the
// checkpoint where it starts (initial_load_in_days back, held back to the
// settle limit): when its oldest object fails, the checkpoint cannot move,
// and the next pass must still find the record of what went out past that
// object, not start first again and send it all once more.
//
// A store that lists late (S3 lists an object once its upload completes but
// stamps it with the time the upload began) is also looked at a while back
// before the checkpoint, for objects not in the record of forwarded objects
// kept beside the checkpoint (forwarded_set.h).
//
// A pass holds at most a bounded number of selected objects, the oldest by
// the forwarding order, so its memory does not grow with the store. When
// the listing selects more, the pass forwards what it holds and moves the
// checkpoint only as far as that is complete: to before the time of the
// oldest object it left out. Objects of that time which it did forward go
// into the record of forwarded objects (kept for this by every store), so
// a bulk copy stamped with one second larger than the bound still moves on.
//
// Under each prefix, names are listed in ascending order (S3 directory
// buckets aside): in byte order, or in path order, which ranks '/' below
// every other byte (a hierarchical namespace listed depth first puts
// "logs/a.log" before "logs-archive/b.log"). A listing that keeps to neither
// order, which a name seen again never does, is broken and ends the pass
// unsaved.
//
// The two stores differ only in their clients (ObjectStore) and in what the
// pass says about them (StoreTraits).
#ifndef KESTREL_PASS_H_
#define KESTREL_PASS_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/http.h"
#include "base/status.h"
#include "base/timeutil.h"
#include "checkpoint.h"
#include "config.h"
#include "forwarded_set.h"
#include "pass_tuning.h"
#include "prefixes.h"
#include "quarantine.h"
#include "store/listing.h"
#include "syslog.h"

namespace kestrel {

inline constexpr int64_t kSettleNanos = 2'000'000'000;

// The most selected objects a pass holds (about 200 bytes each).
inline constexpr size_t kMaxSelectedObjects = 100'000;

// A long listing says how far it got once per this many pages.
inline constexpr size_t kProgressPages = 1000;

// The record of forwarded objects lives beside the checkpoint, at its path
// with this added.
inline constexpr char kForwardedSetSuffix[] = ".forwarded";

// One store as a pass sees it. Made for one pass and used from its thread,
// except Fetch, which runs on the download threads, several at once.
class ObjectStore {
 public:
  virtual ~ObjectStore() = default;
  // One page of the listing of names under `prefix` (empty: every name):
  // the first for an empty marker, else the one that `marker` (a previous
  // page's next_marker) asks for.
  virtual Result<ListedPage> ListPage(const std::string& prefix, const std::string& marker) = 0;
  // `object`'s body into `sink` as it arrives, over `options.transport` (a
  // connection of the calling download's own), by the download rules of
  // store/exchange.h; `options.abort_if` ends it.
  virtual Status Fetch(const ObjectVersion& object, BodySink& sink,
                       const StreamingGetOptions& options) = 0;
};

// What a pass says about one kind of store, and how it treats it. Each text
// is a format whose named fields are filled in: {store} (the bucket or
// container), {name} (an object's), {why} (a failure's text), {interval}
// (interval_minutes as configured), {checkpoint} (the loaded checkpoint
// time in RFC 3339). An empty text logs no line.
struct StoreTraits {
  std::string noun;   // "object", "blob"
  std::string kind;   // "bucket", "container"
  std::string store;  // the bucket or container
  // How far before the checkpoint a pass looks for objects listed late;
  // zero: not at all, and the record of forwarded objects is kept only
  // once a time group was cut by the bound or an object went out past one
  // that failed.
  std::chrono::nanoseconds look_back{0};
  // The service lists names in ascending order, by bytes or by path.
  bool name_ordered = true;
  // The configured prefixes, and the key they came from ("aws.prefix").
  std::optional<std::vector<std::string>> prefixes;
  std::string prefix_key;

  std::string client_failed;    // error: the client cannot be made
  std::string listing_failed;   // error: the listing failed
  std::string listed;           // info: after a listing that went through
  std::string nothing_new;      // info: nothing selected
  std::string before_download;  // info: an object is about to be downloaded
  std::string answered;         // info: the store answered its download
  std::string download_failed;  // error: its download failed
  std::string receiver_failed;  // info: the receiver could not take it
  std::string not_gzip;         // the failure of an object that does not decompress
};

// Each text of `traits` formats with the fields above: an unknown field or
// a stray brace is refused here, naming the text, instead of in a log line
// in the middle of a pass. RunPass checks its traits first.
Status CheckStoreTraits(const StoreTraits& traits);

// Settings of a pass beyond the environment: tests forward into a recorder
// or reach a store at another address.
struct PassOptions {
  // The store's address; nullopt: its own (for S3, from the environment).
  std::optional<std::string> endpoint;
  // Forwards one object's records, which arrive as the object downloads;
  // null: sendSyslogMessage, in groups of objects (sendSyslogGroup). A hook
  // sees one object at a time, on the pass's thread.
  std::function<Status(const Config&, const std::string& name, RecordSource* records)> forward;
  // The most selected objects the pass holds.
  size_t max_selected = kMaxSelectedObjects;
  // Read-ahead, files in flight and the quarantine's schedule.
  PassTuning tuning;
};

// Makes the store once the checkpoint is loaded; its failure's text is
// logged through StoreTraits::client_failed.
using StoreOpener = std::function<Result<std::unique_ptr<ObjectStore>>()>;

// Runs one pass: loads the checkpoint under env.root, opens the store,
// selects, forwards and saves by the rules above, logging by `traits`.
// Gives no result: every failure is logged.
void RunPass(const Config& config, const Env& env, const PassOptions& options,
             const StoreTraits& traits, const StoreOpener& open);

// Oldest first; the order in which a pass forwards.
inline bool ByLastModified(const ObjectVersion& a, const ObjectVersion& b) {
  return a.last_modified < b.last_modified;
}

// One object selected for forwarding: the version that was listed.
using BlobInfo = ObjectVersion;

// The objects a pass is to forward, oldest first.
struct Selection {
  std::vector<BlobInfo> objects;
  // Objects stamped after it are left for a later pass.
  Time settle_limit;
  // The settle limit came from the service's own clock.
  bool settle_from_service = false;
  // The loaded checkpoint, held back to the settle limit: a checkpoint ahead
  // of the service's clock would skip everything written until then.
  Time start;
  // Set when the bound left objects out: the time of the oldest of them.
  // The selection is complete only for the times before it.
  std::optional<Time> complete_before;
  size_t pages = 0;   // listing pages read
  size_t listed = 0;  // objects listed
};

struct SelectOptions {
  // Also take objects stamped up to this long before the checkpoint, but
  // not before what `forwarded` covers, that `forwarded` does not hold
  // (zero: only objects after the checkpoint).
  std::chrono::nanoseconds look_back{0};
  // Not owned; null: nothing forwarded is known.
  const ForwardedSet* forwarded = nullptr;
  // The most objects kept; beyond it the newest are left for a later pass.
  size_t max_selected = kMaxSelectedObjects;
  // Names under each prefix rise in byte order or in path order ('/' below
  // every other byte) throughout: a name that breaks both is an error.
  bool name_ordered = false;
  // Names the store in errors and progress lines, e.g. "bucket logs".
  std::string store_label = "the store";
  // The prefixes to list under; empty: the whole store.
  std::vector<PrefixTemplate> prefixes;
};

// Lists one page: the names under `prefix`, from `marker` (empty: the first).
using PageLister =
    std::function<Result<ListedPage>(const std::string& prefix, const std::string& marker)>;

// Reads every page through `list_page` and keeps only what is to be
// forwarded, at most `options.max_selected` of it, so a large listing costs
// a page of memory and the bound. A marker that comes back a second time,
// or a name that breaks the order (see name_ordered; a name seen again
// breaks any order), ends the listing with an error: a store cannot make a
// pass loop. A dated prefix is listed from the unit before the checkpoint
// (less the look-back) through the service's date. Reads env.clock when the
// service gives no date; logs a line every kProgressPages pages.
Result<Selection> SelectObjects(const Env& env, const Time& checkpoint,
                                const SelectOptions& options, const PageLister& list_page);

struct ForwardOptions {
  std::string checkpoint_path;
  // Where the forwarded set lives; empty: the pass keeps none.
  std::string forwarded_path;
  // Versions older than the saved checkpoint less this are dropped from the set.
  std::chrono::nanoseconds look_back{0};
  // Names the kind of object in log lines: "blob", "object".
  std::string noun = "object";
  // Write the record even when it holds nothing (else only a non-empty one).
  bool save_empty_record = true;
  // Where objects that fail for good go (not owned), and where it is saved
  // (empty: never). Null: the call keeps one of its own, which ends with it.
  Quarantine* quarantine = nullptr;
  std::string quarantine_path;
};

// How the objects of one group ended: one status per object the group took,
// in order (at least one), and whether the pass ends after them.
struct GroupOutcome {
  std::vector<Status> statuses;
  bool end_pass = false;
};

// Forwards the selection's objects from index `first` on, as many as one
// group takes (at least that one), on the calling thread.
using ForwardGroup = std::function<GroupOutcome(size_t first)>;

// Forwards the selection in order, one group after another through
// `forward_group`, and saves the checkpoint (carrying `loaded`'s other
// fields) through env.fs after each completed time, and at the settle limit
// when the whole selection went through, nothing was left out and that
// limit is the service's; never to or past the selection's
// complete_before. A time is completed once every object of it and before
// it is done; an object done while one before it is not (a download that
// failed, left for the next pass) is added to `forwarded` at once, so the
// next pass does not send it again. A group that ends the pass (the
// receiver failed), or a stop of env.stop, begins no further group. A
// Permanent failure puts the object in the quarantine, which names it;
// other failures are logged by the forwarding. Gives the failure of the
// earliest object that failed, Unavailable when a stop ended the pass
// early, or OK. `forwarded` is not owned; null: none is kept.
Status ForwardSelection(const Env& env, const Selection& selection, const Checkpoint& loaded,
                        ForwardedSet* forwarded, const ForwardOptions& options,
                        const ForwardGroup& forward_group);
// The same, one object a group: as `forward_one` cannot say whose fault a
// failure was, any failure that may pass ends the pass.
Status ForwardSelection(const Env& env, const Selection& selection, const Checkpoint& loaded,
                        ForwardedSet* forwarded, const ForwardOptions& options,
                        const std::function<Status(const ObjectVersion&)>& forward_one);

}  // namespace kestrel

#endif  // KESTREL_PASS_H_

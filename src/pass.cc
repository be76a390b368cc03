#include "pass.h"

#include <algorithm>
#include <tuple>
#include <unordered_set>

#include "base/logger.h"
#include "record_stream.h"

namespace kestrel {
namespace {

// The fields a StoreTraits text may name.
struct TextFields {
  std::string_view name = {};
  std::string_view why = {};
  std::string_view interval = {};
  std::string_view checkpoint = {};
};

std::string Fill(const std::string& text, const StoreTraits& traits, const TextFields& fields) {
  return fmt::format(fmt::runtime(text), fmt::arg("store", traits.store),
                     fmt::arg("name", fields.name), fmt::arg("why", fields.why),
                     fmt::arg("interval", fields.interval),
                     fmt::arg("checkpoint", fields.checkpoint));
}

void LogText(Level level, const std::string& text, const StoreTraits& traits,
             const TextFields& fields) {
  if (text.empty()) return;
  const std::string message = Fill(text, traits, fields);
  level == Level::kError ? Log().Errorf("{}", message) : Log().Infof("{}", message);
}

bool Stopping(const Env& env) { return env.stop != nullptr && env.stop->requested(); }

}  // namespace

namespace {

// The objects kept while a listing is read: the oldest `bound` by the
// forwarding order (time, then listing order), as a heap whose top is the
// newest kept.
class BoundedSelection {
 public:
  explicit BoundedSelection(size_t bound) : bound_(std::max<size_t>(bound, 1)) {}

  void Offer(ObjectVersion object) {
    if (kept_.size() < bound_) {
      kept_.push_back({std::move(object), order_++});
      std::push_heap(kept_.begin(), kept_.end(), &Later);
      return;
    }
    const Time& newest = kept_.front().object.last_modified;
    if (!(object.last_modified < newest)) {
      LeaveOut(object.last_modified);
      return;
    }
    LeaveOut(newest);
    std::pop_heap(kept_.begin(), kept_.end(), &Later);
    kept_.back() = {std::move(object), order_++};
    std::push_heap(kept_.begin(), kept_.end(), &Later);
  }

  size_t size() const { return kept_.size(); }
  const std::optional<Time>& complete_before() const { return complete_before_; }

  // The kept objects in forwarding order; the selection is spent.
  std::vector<ObjectVersion> Take() {
    std::sort_heap(kept_.begin(), kept_.end(), &Later);
    std::vector<ObjectVersion> objects;
    objects.reserve(kept_.size());
    for (Entry& entry : kept_) objects.push_back(std::move(entry.object));
    kept_.clear();
    return objects;
  }

 private:
  struct Entry {
    ObjectVersion object;
    uint64_t order;  // the place in the listing
  };
  static bool Later(const Entry& a, const Entry& b) {
    return std::tie(a.object.last_modified, a.order) < std::tie(b.object.last_modified, b.order);
  }
  void LeaveOut(const Time& time) {
    if (!complete_before_ || time < *complete_before_) complete_before_ = time;
  }

  const size_t bound_;
  std::vector<Entry> kept_;
  uint64_t order_ = 0;
  std::optional<Time> complete_before_;
};

}  // namespace

Result<Selection> SelectObjects(const Env& env, const Time& checkpoint,
                                const SelectOptions& options, const PageLister& list_page) {
  Selection selection;
  BoundedSelection kept(options.max_selected);
  bool first_answer = true;
  Time window_start;
  // The service's clock at its first answer: a dated prefix is listed
  // through its date.
  Time service_now;

  // Reads every page under one prefix.
  auto list_all = [&](const std::string& prefix) -> Status {
    std::unordered_set<std::string> markers_seen;
    std::string marker;
    std::string last_name;
    bool named = false;  // last_name holds a name
    size_t page_number = 0;
    do {
      Result<ListedPage> page = list_page(prefix, marker);
      if (!page.ok()) return page.status();
      ++page_number;
      ++selection.pages;
      if (first_answer) {
        // The first answer's clock: objects written while later pages are
        // read carry later times and are held back by this limit as well.
        first_answer = false;
        selection.settle_from_service = page->service_date.has_value();
        service_now = page->service_date.value_or(env.clock->Now());
        selection.settle_limit = service_now.AddNanos(-kSettleNanos);
        selection.start = std::min(checkpoint, selection.settle_limit);
        // Cut to the whole second: an object stamped in the checkpoint's own
        // second is taken again rather than never.
        window_start = selection.start.TruncateToSecond().AddNanos(-options.look_back.count());
        if (options.forwarded != nullptr) {
          window_start = std::max(window_start, std::min(options.forwarded->covers_since(),
                                                         selection.start.TruncateToSecond()));
        }
      }
      for (ObjectVersion& object : page->objects) {
        if (options.name_ordered) {
          if (named && !(last_name < object.name)) {
            return Status::Error(fmt::format(
                "the listing of {} went backwards on page {}{}: \"{}\" came after \"{}\"",
                options.store_label, page_number,
                prefix.empty() ? "" : fmt::format(" under prefix {}", prefix), object.name,
                last_name));
          }
          last_name = object.name;
          named = true;
        }
        ++selection.listed;
        if (!(window_start < object.last_modified) ||
            selection.settle_limit < object.last_modified) {
          continue;
        }
        if (options.forwarded != nullptr && options.forwarded->Contains(object)) continue;
        kept.Offer(std::move(object));
      }
      marker = std::move(page->next_marker);
      if (!marker.empty() && !markers_seen.insert(marker).second) {
        return Status::Error(fmt::format(
            "the listing gave the continuation marker {} a second time; stopped paging", marker));
      }
      if (selection.pages % kProgressPages == 0) {
        Log().Infof("Still listing {}: {} pages and {} objects so far, {} of them selected",
                    options.store_label, selection.pages, selection.listed, kept.size());
      }
    } while (!marker.empty());
    return Status::OK();
  };

  if (options.prefixes.empty()) {
    if (Status s = list_all(""); !s.ok()) return s;
  }
  // Dated folders from the unit before the earliest time the window can
  // reach (the host's clock stands in for the service's until it answers).
  const Time reach = std::min(checkpoint, env.clock->Now()).AddNanos(-options.look_back.count());
  for (const PrefixTemplate& prefix : options.prefixes) {
    if (prefix.unit() == DateUnit::kNone) {
      if (Status s = list_all(prefix.text()); !s.ok()) return s;
      continue;
    }
    for (DateSteps steps(prefix.unit(), DateSteps::UnitBefore(prefix.unit(), reach));;
         steps.Next()) {
      if (Status s = list_all(prefix.Expand(steps.current())); !s.ok()) return s;
      if (!(steps.current() < DateSteps(prefix.unit(), service_now).current())) break;
    }
  }

  selection.complete_before = kept.complete_before();
  selection.objects = kept.Take();
  return selection;
}

Status ForwardSelection(const Env& env, const Selection& selection, const Checkpoint& loaded,
                        ForwardedSet* forwarded, const ForwardOptions& options,
                        const std::function<Status(const ObjectVersion&)>& forward_one) {
  Checkpoint checkpoint = loaded;
  checkpoint.LastReadTime = selection.start.InUTC();
  bool saved = false;
  // A folder that cannot be written fails every save of the pass alike: one
  // line says so, not one per object.
  bool write_failure_logged = false;
  auto log_write_failure = [&](const Status& s) {
    if (s.ok() || write_failure_logged) return;
    Log().Errorf("{}", s);
    write_failure_logged = true;
  };
  auto save = [&](const Time& time) {
    checkpoint.LastReadTime = time.InUTC();
    log_write_failure(writeCheckpoint(options.checkpoint_path, checkpoint, *env.fs));
    saved = true;
  };
  auto save_forwarded = [&] {
    if (forwarded == nullptr || options.forwarded_path.empty()) return;
    if (forwarded->size() == 0 && !options.save_empty_record) return;
    forwarded->DropUpTo(
        checkpoint.LastReadTime.TruncateToSecond().AddNanos(-options.look_back.count()));
    log_write_failure(forwarded->Save(*env.fs, options.forwarded_path));
  };

  const bool cut = selection.complete_before.has_value();
  const std::vector<ObjectVersion>& objects = selection.objects;
  for (size_t i = 0; i < objects.size(); ++i) {
    const ObjectVersion& object = objects[i];
    if (Stopping(env)) {
      save_forwarded();
      return Status::Unavailable("stopping before the pass is done");
    }
    Status status = forward_one(object);
    if (status.IsPermanent()) {
      Log().Errorf("Skipping {} {} (last modified {}) for good: {}", options.noun, object.name,
                   FormatRFC3339Nano(object.last_modified.InUTC()), status);
    } else if (!status.ok() && !status.IsNotFound()) {
      save_forwarded();
      return status;
    }
    // Given up for good counts as done too: a look-back must not try it again.
    // A store that does not look back records only what the checkpoint
    // cannot cover: objects of the time the bound cut.
    const bool to_record = options.look_back.count() > 0 ||
                           (cut && !(object.last_modified < *selection.complete_before));
    if (forwarded != nullptr && to_record && !status.IsNotFound()) forwarded->Add(object);
    const bool last_of_its_time =
        i + 1 == objects.size() || objects[i + 1].last_modified != object.last_modified;
    // Objects before the checkpoint (the look-back) leave it where it is, and
    // a time some of whose objects were left out is not done.
    if (last_of_its_time && checkpoint.LastReadTime < object.last_modified &&
        (!cut || object.last_modified < *selection.complete_before)) {
      save(object.last_modified);
    }
  }
  Time final_time = checkpoint.LastReadTime;
  if (!cut && selection.settle_from_service && final_time < selection.settle_limit) {
    final_time = selection.settle_limit;
  }
  // Saved also when nothing moved, so that a first pass leaves its file.
  if (!saved || checkpoint.LastReadTime != final_time) save(final_time);
  save_forwarded();
  return Status::OK();
}

void RunPass(const Config& config, const Env& env, const PassOptions& options,
             const StoreTraits& traits, const StoreOpener& open) {
  const int64_t days = config.initial_load_days;
  const std::string checkpoint_path = env.root + config.CheckpointFile;
  const bool looks_back = traits.look_back.count() > 0;
  const std::string forwarded_path = checkpoint_path + kForwardedSetSuffix;
  // A first start reaches back the initial days, not the look-back more.
  const bool first_start = looks_back && env.fs->Stat(checkpoint_path).status().IsNotFound();
  Checkpoint checkpoint = loadCheckpoint(checkpoint_path, days, *env.clock, *env.fs);

  Result<std::unique_ptr<ObjectStore>> opened = open();
  if (!opened.ok()) {
    LogText(Level::kError, traits.client_failed, traits, {.why = opened.status().message()});
    return;
  }
  ObjectStore& store = **opened;

  // A store that does not look back keeps the record only once the bound
  // has cut a time group, and for as long as the file is there.
  const bool record_there = looks_back || env.fs->Stat(forwarded_path).ok();
  ForwardedSet forwarded;
  if (record_there) forwarded = ForwardedSet::Load(*env.fs, forwarded_path);
  Result<std::vector<PrefixTemplate>> prefixes = ParsePrefixes(traits.prefixes, traits.prefix_key);
  if (!prefixes.ok()) {
    LogText(Level::kError, traits.listing_failed, traits, {.why = prefixes.status().message()});
    return;
  }
  SelectOptions select;
  select.look_back = first_start ? std::chrono::nanoseconds(0) : traits.look_back;
  select.forwarded = &forwarded;
  select.max_selected = options.max_selected;
  select.name_ordered = traits.name_ordered;
  select.store_label = fmt::format("{} {}", traits.kind, traits.store);
  select.prefixes = WithoutOverlaps(std::move(prefixes).value());
  Result<Selection> selection =
      SelectObjects(env, checkpoint.LastReadTime, select,
                    [&](const std::string& prefix, const std::string& marker) {
                      return store.ListPage(prefix, marker);
                    });
  if (!selection.ok()) {
    LogText(Level::kError, traits.listing_failed, traits, {.why = selection.status().message()});
    return;
  }
  // What a first start did not reach back to, later look-backs leave alone.
  if (first_start) forwarded.set_covers_since(selection->start.TruncateToSecond());
  LogText(Level::kInfo, traits.listed, traits, {.interval = config.Interval});
  if (selection->objects.empty()) {
    const std::string loaded = FormatRFC3339(checkpoint.LastReadTime);
    LogText(Level::kInfo, traits.nothing_new, traits, {.checkpoint = loaded});
  }

  StreamOptions stream;
  stream.read_ahead = env.read_ahead;
  stream.new_transport = env.new_transport;
  stream.stop = env.stop;
  stream.fetch = [&store](const ObjectVersion& object, const std::string& if_match,
                          HttpTransport& transport, BodySink& sink,
                          const std::function<bool()>& abort_if) {
    return store.Fetch(object, sink, StreamingGetOptions{if_match, &transport, abort_if});
  };
  stream.gzip_failure = [&traits](const ObjectVersion& object, const Status& why) {
    return Fill(traits.not_gzip, traits, {.name = object.name, .why = why.message()});
  };
  ReadAhead downloads(selection->objects, std::move(stream));

  ForwardOptions forward_options;
  forward_options.checkpoint_path = checkpoint_path;
  forward_options.forwarded_path = forwarded_path;
  forward_options.look_back = traits.look_back;
  forward_options.noun = traits.noun;
  forward_options.save_empty_record = record_there;
  SyslogSendOptions send_options;
  ReceiverPassState receiver = StartReceiverPass(
      config.SyslogConfig, env.new_dialer ? env.new_dialer : Env::Default().new_dialer);
  send_options.pass = &receiver;
  (void)ForwardSelection(
      env, *selection, checkpoint, &forwarded, forward_options, [&](const ObjectVersion& object) {
        LogText(Level::kInfo, traits.before_download, traits, {.name = object.name});
        std::unique_ptr<StreamedRecords> records = downloads.Open(object);
        Status status = records->WaitForAnswer();
        if (status.ok()) {
          LogText(Level::kInfo, traits.answered, traits, {.name = object.name});
          status = options.forward ? options.forward(config, object.name, records.get())
                                   : sendSyslogMessage(config.SyslogConfig, object.name,
                                                       records.get(), send_options);
          // The sender has named its own failures; the receiver's may be
          // reported once more in the store's words.
          if (!status.ok() && records->status().ok()) {
            LogText(Level::kInfo, traits.receiver_failed, traits, {.why = status.message()});
          }
        }
        // A download that failed is named here, unless it can never succeed
        // (the pass names those) or a stop cut it short.
        const Status& download = records->status();
        if (!download.ok() && !download.IsPermanent() && !Stopping(env)) {
          LogText(Level::kError, traits.download_failed, traits,
                  {.name = object.name, .why = download.message()});
        }
        LogRecordsCut(object.name, records->records_cut());
        return status;
      });
}

}  // namespace kestrel

#include "pass.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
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

// Tells the recorder how many bytes of a body arrived, on the download's
// thread, and passes them on.
class CountingSink : public BodySink {
 public:
  CountingSink(BodySink& sink, Recorder& recorder) : sink_(sink), recorder_(recorder) {}
  Status Begin(const HttpResponse& head) override { return sink_.Begin(head); }
  Status Write(std::string_view chunk) override {
    recorder_.Downloaded(chunk.size());
    return sink_.Write(chunk);
  }

 private:
  BodySink& sink_;
  Recorder& recorder_;
};

// The objects of a pass whose bytes did not decode, as the downloads find
// them, so that a skip can say why. Thread-safe.
class Undecodable {
 public:
  void Add(const std::string& name) {
    std::lock_guard<std::mutex> lock(mu_);
    names_.insert(name);
  }
  bool Contains(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mu_);
    return names_.count(name) > 0;
  }

 private:
  mutable std::mutex mu_;
  std::set<std::string> names_;  // guarded by mu_
};

// Tells the recorder what the quarantine holds.
void ReportQuarantine(const Env& env, const Quarantine& quarantine) {
  const Time now = env.clock->Now();
  const QuarantineStats stats = quarantine.Stats(now);
  env.recorder->QuarantineHolds(stats.entries,
                                stats.entries == 0
                                    ? std::nullopt
                                    : std::optional<Time>(now.AddNanos(-stats.oldest_age.count())));
}

// Saving the quarantine writes a line per entry. In a flood of unreadable
// objects it is saved once per this many hundredths of its entries handled,
// and the checkpoint waits for it meanwhile: a crash then sends a few
// objects again rather than a long pass writing the file once per object.
constexpr size_t kQuarantineSaveShare = 100;

// Sets `path` aside for a first start; true when nothing of it is left to
// read (it was moved, or there was none).
bool SetAside(const Env& env, const std::string& path) {
  Result<std::string> aside = SetAsideFile(*env.fs, path, env.clock->Now());
  if (!aside.ok()) {
    Log().Errorf("Error setting aside {} for a first start, leaving it unread: {}", path,
                 aside.status());
    return false;
  }
  if (!aside->empty()) {
    Log().Infof(
        "Set aside {} as {}: without a checkpoint everything since initial_load_in_days "
        "goes out again",
        path, *aside);
  }
  return true;
}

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
                        const BeginForward& begin) {
  Checkpoint checkpoint = loaded;
  checkpoint.LastReadTime = selection.start.InUTC();
  bool saved = false;
  Quarantine own_quarantine(QuarantineOptions{.noun = options.noun});
  Quarantine& quarantine = options.quarantine != nullptr ? *options.quarantine : own_quarantine;
  // How far the checkpoint may move; it is saved there once the quarantine
  // is on disk.
  Time done = checkpoint.LastReadTime;
  size_t handled_since_quarantine_saved = 0;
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
    const Status written = writeCheckpoint(options.checkpoint_path, checkpoint, *env.fs);
    if (written.ok()) {
      env.recorder->CheckpointAt(checkpoint.LastReadTime);
    } else {
      env.recorder->PassFailed(PassFailure::kCheckpoint);
    }
    log_write_failure(written);
    saved = true;
  };
  // Whether the checkpoint may be saved now: the quarantine holds no entry
  // that is not on disk. A quarantine that cannot be written is said once
  // and does not hold the checkpoint: its entries are lost, as before there
  // was one, rather than every object sent again by every pass.
  auto quarantine_on_disk = [&](bool at_the_end) {
    if (!quarantine.changed() || options.quarantine_path.empty()) return true;
    if (!at_the_end && handled_since_quarantine_saved * kQuarantineSaveShare < quarantine.size()) {
      return false;
    }
    const Status written = quarantine.Save(*env.fs, options.quarantine_path);
    // The quarantine and the record below belong to the checkpoint: what
    // they lose goes out again, or not at all.
    if (!written.ok()) env.recorder->PassFailed(PassFailure::kCheckpoint);
    log_write_failure(written);
    handled_since_quarantine_saved = 0;
    return true;
  };
  auto save_forwarded = [&] {
    if (forwarded == nullptr || options.forwarded_path.empty()) return;
    if (forwarded->size() == 0 && !options.save_empty_record) return;
    forwarded->DropUpTo(
        checkpoint.LastReadTime.TruncateToSecond().AddNanos(-options.look_back.count()));
    const Status written = forwarded->Save(*env.fs, options.forwarded_path);
    if (!written.ok()) env.recorder->PassFailed(PassFailure::kCheckpoint);
    log_write_failure(written);
  };

  const bool cut = selection.complete_before.has_value();
  const std::vector<ObjectVersion>& objects = selection.objects;
  const size_t count = objects.size();
  // Forwarded, quarantined or gone: nothing more to do for the object.
  auto settled_by = [](const Status& s) { return s.ok() || s.IsPermanent() || s.IsNotFound(); };

  // Object i is done and so is every object before it: the checkpoint may
  // move past its time once the last object of that time is here.
  auto settle = [&](size_t i, const Status& status) {
    const ObjectVersion& object = objects[i];
    if (status.IsPermanent()) quarantine.Failed(object, status, env.clock->Now());
    ++handled_since_quarantine_saved;
    // The quarantine's objects count as done too: a look-back must not take
    // them as new again. A store that does not look back records only what
    // the checkpoint cannot cover: objects of the time the bound cut.
    const bool to_record = options.look_back.count() > 0 ||
                           (cut && !(object.last_modified < *selection.complete_before));
    if (forwarded != nullptr && to_record && !status.IsNotFound()) forwarded->Add(object);
    const bool last_of_its_time =
        i + 1 == count || objects[i + 1].last_modified != object.last_modified;
    // Objects before the checkpoint (the look-back) leave it where it is, and
    // a time some of whose objects were left out is not done.
    if (last_of_its_time && done < object.last_modified &&
        (!cut || object.last_modified < *selection.complete_before)) {
      done = object.last_modified;
      if (quarantine_on_disk(false)) save(done);
    }
  };

  std::vector<std::optional<Status>> outcome(count);  // set once an object finished
  size_t frontier = 0;                                // every object before it is done and settled
  Status failure;                                     // of the earliest object that failed
  size_t failed_at = count;
  auto take = [&](size_t i, Status status) {
    // An object that fails for good is quarantined as the frontier passes
    // it (settle), so the quarantine takes objects in the pass's order.
    if (!settled_by(status)) {
      if (i < failed_at) {
        failure = status;
        failed_at = i;
      }
    } else if (status.ok() && i > frontier && forwarded != nullptr) {
      // Proven while an earlier object is not: should the pass end before
      // that one is done, the record keeps the next pass from sending this
      // one again.
      forwarded->Add(objects[i]);
    }
    outcome[i] = std::move(status);
    while (frontier < count && outcome[frontier].has_value() && settled_by(*outcome[frontier])) {
      settle(frontier, *outcome[frontier]);
      ++frontier;
    }
  };

  // Objects in flight on threads of their own; what they finished with is
  // handed back to this thread, which alone settles and saves.
  const size_t in_flight = static_cast<size_t>(std::max(options.in_flight, 1));
  std::mutex mu;
  std::condition_variable finished_cv;
  std::vector<std::pair<size_t, Status>> finished;  // guarded by mu
  std::map<size_t, std::thread> running;
  size_t next = 0;
  for (;;) {
    while (running.size() < in_flight && next < count && failure.ok() && !Stopping(env)) {
      const size_t i = next++;
      std::function<Status()> rest = begin(objects[i]);
      if (in_flight == 1) {
        take(i, rest());
        continue;
      }
      try {
        running.emplace(i, std::thread([&, i, rest = std::move(rest)] {
                          Status status = rest();
                          std::lock_guard<std::mutex> lock(mu);
                          finished.emplace_back(i, std::move(status));
                          finished_cv.notify_one();
                        }));
      } catch (const std::system_error&) {
        take(i, rest());  // no thread to be had: this one goes on this thread
      }
    }
    if (running.empty()) break;
    std::vector<std::pair<size_t, Status>> arrived;
    {
      std::unique_lock<std::mutex> lock(mu);
      finished_cv.wait(lock, [&] { return !finished.empty(); });
      arrived.swap(finished);
    }
    for (auto& [i, status] : arrived) {
      running[i].join();
      running.erase(i);
      take(i, std::move(status));
    }
  }
  if (!failure.ok() || frontier < count) {
    quarantine_on_disk(true);
    save_forwarded();
    return !failure.ok() ? failure : Status::Unavailable("stopping before the pass is done");
  }
  Time final_time = done;
  if (!cut && selection.settle_from_service && final_time < selection.settle_limit) {
    final_time = selection.settle_limit;
  }
  quarantine_on_disk(true);
  // Saved also when nothing moved, so that a first pass leaves its file.
  if (!saved || checkpoint.LastReadTime != final_time) save(final_time);
  save_forwarded();
  return Status::OK();
}

Status ForwardSelection(const Env& env, const Selection& selection, const Checkpoint& loaded,
                        ForwardedSet* forwarded, const ForwardOptions& options,
                        const std::function<Status(const ObjectVersion&)>& forward_one) {
  ForwardOptions serial = options;
  serial.in_flight = 1;
  return ForwardSelection(env, selection, loaded, forwarded, serial,
                          [&forward_one](const ObjectVersion& object) -> std::function<Status()> {
                            return [&forward_one, &object] { return forward_one(object); };
                          });
}

void RunPass(const Config& config, const Env& env, const PassOptions& options,
             const StoreTraits& traits, const StoreOpener& open) {
  const int64_t days = config.initial_load_days;
  const std::string checkpoint_path = env.root + config.CheckpointFile;
  const bool looks_back = traits.look_back.count() > 0;
  const std::string forwarded_path = checkpoint_path + kForwardedSetSuffix;
  const std::string quarantine_path = checkpoint_path + kQuarantineSuffix;
  const bool no_checkpoint = env.fs->Stat(checkpoint_path).status().IsNotFound();
  // A first start reaches back the initial days, not the look-back more.
  const bool first_start = looks_back && no_checkpoint;
  Checkpoint checkpoint = loadCheckpoint(checkpoint_path, days, *env.clock, *env.fs);
  // What the records beside a checkpoint that is gone say belongs to it.
  bool records_usable = true;
  if (no_checkpoint) {
    const bool forwarded_aside = SetAside(env, forwarded_path);
    const bool quarantine_aside = SetAside(env, quarantine_path);
    records_usable = forwarded_aside && quarantine_aside;
  }
  Recorder& recorder = *env.recorder;
  recorder.CheckpointAt(checkpoint.LastReadTime);

  Result<std::unique_ptr<ObjectStore>> opened = open();
  if (!opened.ok()) {
    recorder.PassFailed(PassFailure::kStore);
    LogText(Level::kError, traits.client_failed, traits, {.why = opened.status().message()});
    return;
  }
  ObjectStore& store = **opened;

  // A store that does not look back keeps the record only once the bound
  // has cut a time group, and for as long as the file is there.
  const bool record_there = looks_back || env.fs->Stat(forwarded_path).ok();
  ForwardedSet forwarded;
  if (record_there && records_usable) forwarded = ForwardedSet::Load(*env.fs, forwarded_path);
  Result<std::vector<PrefixTemplate>> prefixes = ParsePrefixes(traits.prefixes, traits.prefix_key);
  if (!prefixes.ok()) {
    recorder.PassFailed(PassFailure::kStore);
    LogText(Level::kError, traits.listing_failed, traits, {.why = prefixes.status().message()});
    return;
  }
  // A dated prefix lists only the folders that can hold something new, so
  // a quarantined object missing from the listing may still be there.
  const bool lists_everything =
      std::none_of(prefixes->begin(), prefixes->end(),
                   [](const PrefixTemplate& p) { return p.unit() != DateUnit::kNone; });
  QuarantineOptions quarantine_options = env.quarantine;
  quarantine_options.noun = traits.noun;
  Quarantine quarantine(quarantine_options);
  if (records_usable) quarantine = Quarantine::Load(*env.fs, quarantine_path, quarantine_options);
  ReportQuarantine(env, quarantine);
  SelectOptions select;
  select.look_back = first_start ? std::chrono::nanoseconds(0) : traits.look_back;
  select.forwarded = &forwarded;
  select.max_selected = options.max_selected;
  select.name_ordered = traits.name_ordered;
  select.store_label = fmt::format("{} {}", traits.kind, traits.store);
  select.prefixes = WithoutOverlaps(std::move(prefixes).value());
  Result<Selection> selection = SelectObjects(
      env, checkpoint.LastReadTime, select,
      [&](const std::string& prefix, const std::string& marker) {
        recorder.StoreRequested(StoreRequest::kList);
        Result<ListedPage> page = store.ListPage(prefix, marker);
        // A quarantined object, rewritten or not, is the
        // quarantine's to try.
        if (page.ok()) {
          std::erase_if(page->objects,
                        [&](const ObjectVersion& object) { return quarantine.Observe(object); });
        }
        return page;
      });
  if (!selection.ok()) {
    recorder.PassFailed(PassFailure::kStore);
    LogText(Level::kError, traits.listing_failed, traits, {.why = selection.status().message()});
    return;
  }
  recorder.OldestWaiting(selection->objects.empty()
                             ? std::nullopt
                             : std::optional<Time>(selection->objects.front().last_modified));
  // What a first start did not reach back to, later look-backs leave alone.
  if (first_start) forwarded.set_covers_since(selection->start.TruncateToSecond());
  LogText(Level::kInfo, traits.listed, traits, {.interval = config.Interval});
  if (selection->objects.empty()) {
    const std::string loaded = FormatRFC3339(checkpoint.LastReadTime);
    LogText(Level::kInfo, traits.nothing_new, traits, {.checkpoint = loaded});
  }

  StreamOptions stream;
  stream.cef_versions = CefVersionsOf(config.CefVersions);
  // A relp frame states its length before its message, so a record goes
  // whole or cut; streams take longer records in pieces, and a datagram
  // cuts far below the default anyway.
  if (config.SyslogConfig.Protocol == "relp") stream.max_record_bytes = kRelpMaxRecordBytes;
  stream.read_ahead = env.read_ahead;
  stream.new_transport = env.new_transport;
  stream.stop = env.stop;
  stream.fetch = [&store, &recorder](const ObjectVersion& object, const std::string& if_match,
                                     HttpTransport& transport, BodySink& sink,
                                     const std::function<bool()>& abort_if) {
    recorder.StoreRequested(StoreRequest::kDownload);
    CountingSink counted(sink, recorder);
    return store.Fetch(object, counted, StreamingGetOptions{if_match, &transport, abort_if});
  };
  Undecodable undecodable;
  stream.gzip_failure = [&traits, &undecodable](const ObjectVersion& object, const Status& why) {
    undecodable.Add(object.name);
    return Fill(traits.not_gzip, traits, {.name = object.name, .why = why.message()});
  };

  SyslogSendOptions send_options;
  send_options.stop = env.stop;
  ReceiverPassState receiver = StartReceiverPass(
      config.SyslogConfig, env.new_dialer ? env.new_dialer : Env::Default().new_dialer);
  send_options.pass = &receiver;
  send_options.recorder = &recorder;
  // One object's forwarding, begun on this thread in the order of
  // `downloads` (so the downloads read ahead are the ones the next objects
  // need); the rest may run on a thread of its own, several at once.
  auto begin_one = [&](ReadAhead& downloads,
                       const ObjectVersion& object) -> std::function<Status()> {
    LogText(Level::kInfo, traits.before_download, traits, {.name = object.name});
    std::shared_ptr<StreamedRecords> records = downloads.Open(object);
    // `object` lies in a list that outlives every object in flight.
    return [&, records, target = &object] {
      const ObjectVersion& object = *target;
      Status status = records->WaitForAnswer();
      if (status.ok()) {
        LogText(Level::kInfo, traits.answered, traits, {.name = object.name});
        status = options.forward ? options.forward(config, object.name, records.get())
                                 : sendSyslogMessage(config.SyslogConfig, object.name,
                                                     records.get(), send_options);
        // The sender has named its own failures; the receiver's may be
        // reported once more in the store's words.
        if (!status.ok() && records->status().ok() && !Stopping(env)) {
          LogText(Level::kInfo, traits.receiver_failed, traits, {.why = status.message()});
        }
      }
      // A download that failed is named here, unless it can never succeed
      // (the quarantine names those) or a stop cut it short.
      const Status& download = records->status();
      if (!download.ok() && !download.IsPermanent() && !Stopping(env)) {
        LogText(Level::kError, traits.download_failed, traits,
                {.name = object.name, .why = download.message()});
      }
      LogRecordsCut(object.name, records->records_cut(), records->max_record_bytes());
      if (status.ok()) {
        recorder.ObjectForwarded();
      } else if (!status.IsPermanent() && !status.IsNotFound() && !Stopping(env)) {
        recorder.PassFailed(download.ok() ? PassFailure::kReceiver : PassFailure::kStore);
      }
      return status;
    };
  };
  auto forward_one = [&](ReadAhead& downloads, const ObjectVersion& object) {
    return begin_one(downloads, object)();
  };

  // The quarantine first. A retry that fails for a reason that may pass
  // (the store or the receiver away) leaves its entry as it was; the new
  // objects then meet the same reason and end the pass.
  const std::vector<ObjectVersion> retries = quarantine.Due(env.clock->Now(), lists_everything);
  if (!retries.empty()) {
    ReadAhead retry_downloads(retries, stream);
    for (const ObjectVersion& object : retries) {
      if (Stopping(env)) break;
      const Status status = forward_one(retry_downloads, object);
      if (status.ok()) {
        quarantine.Forwarded(object);
        if (looks_back) forwarded.Add(object);
      } else if (status.IsPermanent()) {
        quarantine.Failed(object, status, env.clock->Now());
      } else if (status.IsNotFound()) {
        quarantine.Gone(object.name);
      }
    }
  }
  if (quarantine.changed()) {
    if (Status s = quarantine.Save(*env.fs, quarantine_path); !s.ok()) {
      recorder.PassFailed(PassFailure::kCheckpoint);
      Log().Errorf("{}", s);
    }
  }
  if (Stopping(env)) {
    ReportQuarantine(env, quarantine);
    return;
  }

  ReadAhead downloads(selection->objects, std::move(stream));
  ForwardOptions forward_options;
  forward_options.checkpoint_path = checkpoint_path;
  forward_options.forwarded_path = forwarded_path;
  forward_options.look_back = traits.look_back;
  forward_options.noun = traits.noun;
  forward_options.save_empty_record = record_there;
  forward_options.quarantine = &quarantine;
  forward_options.quarantine_path = quarantine_path;
  forward_options.in_flight = options.forward ? 1 : env.files_in_flight;
  const Status forwarded_all = ForwardSelection(
      env, *selection, checkpoint, &forwarded, forward_options,
      [&](const ObjectVersion& object) -> std::function<Status()> {
        // Objects begin oldest first: the one begun now is the oldest waiting.
        recorder.OldestWaiting(object.last_modified);
        std::function<Status()> rest = begin_one(downloads, object);
        return [&, rest = std::move(rest), target = &object] {
          const Status status = rest();
          // A new object passed over is counted once, as it goes into the
          // quarantine or is found gone; its retries are the quarantine's.
          if (status.IsNotFound()) {
            recorder.ObjectSkipped(SkipReason::kDeleted);
          } else if (status.IsPermanent()) {
            recorder.ObjectSkipped(undecodable.Contains(target->name) ? SkipReason::kCorrupt
                                                                      : SkipReason::kRefused);
          }
          return status;
        };
      });
  if (forwarded_all.ok()) recorder.OldestWaiting(std::nullopt);
  ReportQuarantine(env, quarantine);
}

}  // namespace kestrel

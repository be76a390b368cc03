#include "pass.h"

#include <algorithm>
#include <set>
#include <tuple>
#include <unordered_set>

#include "base/in_flight.h"
#include "base/logger.h"
#include "base/mutex.h"
#include "frontier.h"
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
    MutexLock lock(&mu_);
    names_.insert(name);
  }
  bool Contains(const std::string& name) const {
    MutexLock lock(&mu_);
    return names_.count(name) > 0;
  }

 private:
  mutable Mutex mu_;
  std::set<std::string> names_ GUARDED_BY(mu_);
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

// Path order: byte order with '/' below every other byte, so that a
// folder's names all come before a sibling whose name goes on past the
// folder's with a lower byte ("logs/a.log" before "logs-archive/b.log"):
// the order of a hierarchical namespace listed depth first.
bool PathLess(std::string_view a, std::string_view b) {
  const auto rank = [](char c) { return c == '/' ? -1 : static_cast<unsigned char>(c); };
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [&](char x, char y) { return rank(x) < rank(y); });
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
    // Whether the names so far rise in byte order and in path order. Real
    // stores keep to one of the two; a name that breaks both (a name seen
    // again breaks every order) is a broken listing.
    bool byte_order = true;
    bool path_order = true;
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
          if (named) {
            byte_order = byte_order && last_name < object.name;
            path_order = path_order && PathLess(last_name, object.name);
          }
          if (!byte_order && !path_order) {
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

namespace {

Outcome OutcomeOf(const Status& status) {
  if (status.ok()) return Outcome::kForwarded;
  if (status.IsNotFound()) return Outcome::kGone;
  if (status.IsPermanent()) return Outcome::kFailedForGood;
  return Outcome::kFailed;
}

// The files beside the checkpoint as a pass's objects settle: what the
// frontier decides, written through env.fs. Runs on the pass's thread only.
class SettledWriter {
 public:
  SettledWriter(const Env& env, const Checkpoint& loaded, const Selection& selection,
                ForwardedSet* forwarded, Quarantine& quarantine, const ForwardOptions& options)
      : env_(env),
        options_(options),
        objects_(selection.objects),
        forwarded_(forwarded),
        quarantine_(quarantine),
        checkpoint_(loaded) {
    checkpoint_.LastReadTime = selection.start.InUTC();
  }

  // Acts on one arrival's decisions; `failures` holds the failure of each
  // object the step quarantines.
  void Apply(const Frontier::Step& step, const std::vector<Status>& failures) {
    for (const size_t i : step.quarantine) {
      quarantine_.Failed(objects_[i], failures[i], env_.clock->Now());
    }
    handled_since_quarantine_saved_ += step.settled;
    if (forwarded_ != nullptr) {
      for (const size_t i : step.record) forwarded_->Add(objects_[i]);
    }
    if (step.checkpoint && QuarantineOnDisk(false)) Save(*step.checkpoint);
  }

  // The end of the pass: the quarantine and the record written, and the
  // checkpoint at `final_time` unless the pass ended early (nullopt).
  void Finish(std::optional<Time> final_time) {
    QuarantineOnDisk(true);
    // Saved also when nothing moved, so that a first pass leaves its file.
    if (final_time && (!saved_ || checkpoint_.LastReadTime != *final_time)) Save(*final_time);
    SaveForwarded();
  }

 private:
  void Save(const Time& time) {
    checkpoint_.LastReadTime = time.InUTC();
    const Status written = writeCheckpoint(options_.checkpoint_path, checkpoint_, *env_.fs);
    if (written.ok()) {
      env_.recorder->CheckpointAt(checkpoint_.LastReadTime);
    } else {
      env_.recorder->PassFailed(PassFailure::kCheckpoint);
    }
    LogWriteFailure(written);
    saved_ = true;
  }

  // Whether the checkpoint may be saved now: the quarantine holds no entry
  // that is not on disk. A quarantine that cannot be written is said once
  // and does not hold the checkpoint: its entries are lost, as before there
  // was one, rather than every object sent again by every pass.
  bool QuarantineOnDisk(bool at_the_end) {
    if (!quarantine_.changed() || options_.quarantine_path.empty()) return true;
    if (!at_the_end &&
        handled_since_quarantine_saved_ * kQuarantineSaveShare < quarantine_.size()) {
      return false;
    }
    const Status written = quarantine_.Save(*env_.fs, options_.quarantine_path);
    // The quarantine and the record below belong to the checkpoint: what
    // they lose goes out again, or not at all.
    if (!written.ok()) env_.recorder->PassFailed(PassFailure::kCheckpoint);
    LogWriteFailure(written);
    handled_since_quarantine_saved_ = 0;
    return true;
  }

  void SaveForwarded() {
    if (forwarded_ == nullptr || options_.forwarded_path.empty()) return;
    if (forwarded_->size() == 0 && !options_.save_empty_record) return;
    forwarded_->DropUpTo(
        checkpoint_.LastReadTime.TruncateToSecond().AddNanos(-options_.look_back.count()));
    const Status written = forwarded_->Save(*env_.fs, options_.forwarded_path);
    if (!written.ok()) env_.recorder->PassFailed(PassFailure::kCheckpoint);
    LogWriteFailure(written);
  }

  // A folder that cannot be written fails every save of the pass alike: one
  // line says so, not one per object.
  void LogWriteFailure(const Status& s) {
    if (s.ok() || write_failure_logged_) return;
    Log().Errorf("{}", s);
    write_failure_logged_ = true;
  }

  const Env& env_;
  const ForwardOptions& options_;
  const std::vector<ObjectVersion>& objects_;
  ForwardedSet* const forwarded_;
  Quarantine& quarantine_;
  Checkpoint checkpoint_;
  bool saved_ = false;
  bool write_failure_logged_ = false;
  size_t handled_since_quarantine_saved_ = 0;
};

}  // namespace

Status ForwardSelection(const Env& env, const Selection& selection, const Checkpoint& loaded,
                        ForwardedSet* forwarded, const ForwardOptions& options,
                        const BeginForward& begin) {
  Quarantine own_quarantine(QuarantineOptions{.noun = options.noun});
  Quarantine& quarantine = options.quarantine != nullptr ? *options.quarantine : own_quarantine;
  const std::vector<ObjectVersion>& objects = selection.objects;
  FrontierOptions frontier_options;
  frontier_options.start = selection.start.InUTC();
  frontier_options.complete_before = selection.complete_before;
  frontier_options.record_all = options.look_back.count() > 0;
  if (selection.settle_from_service) frontier_options.settle_limit = selection.settle_limit;
  Frontier frontier(objects, frontier_options);
  SettledWriter writer(env, loaded, selection, forwarded, quarantine, options);

  // The failure of each object, kept for the quarantine's entry and for the
  // pass's own result (the earliest failure's).
  std::vector<Status> failures(objects.size());
  InFlight in_flight(static_cast<size_t>(std::max(options.in_flight, 1)));
  size_t next = 0;
  for (;;) {
    // Objects begin on this thread, in order; the rest of each runs on a
    // thread of its own, and only this thread settles and saves.
    while (!in_flight.full() && next < objects.size() && !frontier.first_failure() &&
           !Stopping(env)) {
      const size_t i = next++;
      in_flight.Start(i, begin(objects[i]));
    }
    if (in_flight.empty()) break;
    for (auto& [i, status] : in_flight.WaitForSome()) {
      const Outcome outcome = OutcomeOf(status);
      failures[i] = std::move(status);
      writer.Apply(frontier.Arrive(i, outcome), failures);
    }
  }
  if (!frontier.complete()) {
    writer.Finish(std::nullopt);
    if (frontier.first_failure()) return failures[*frontier.first_failure()];
    return Status::Unavailable("stopping before the pass is done");
  }
  writer.Finish(frontier.Final());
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
  // A first start saves where it starts before it forwards anything: what it
  // forwards past an object that fails goes into the record of forwarded
  // objects, which belongs to this checkpoint. Without the file the next
  // pass would be a first start again, set that record aside and send it
  // all once more. With nothing to forward the pass saves at its end anyway.
  if (no_checkpoint && !selection->objects.empty()) {
    Checkpoint started = checkpoint;
    started.LastReadTime = selection->start.InUTC();
    // A failure is the folder's: the pass's own saves meet it too, and say
    // it once for the pass.
    if (!writeCheckpoint(checkpoint_path, started, *env.fs).ok()) {
      recorder.PassFailed(PassFailure::kCheckpoint);
    }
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

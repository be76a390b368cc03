#include "pass.h"

#include <algorithm>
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

Result<Selection> SelectObjects(
    const Env& env, const Time& checkpoint, const SelectOptions& options,
    const std::function<Result<ListedPage>(const std::string& marker)>& list_page) {
  Selection selection;
  std::unordered_set<std::string> markers_seen;
  std::string marker;
  bool first_page = true;
  Time window_start;
  do {
    Result<ListedPage> page = list_page(marker);
    if (!page.ok()) return page.status();
    if (first_page) {
      // The first answer's clock: objects written while later pages are read
      // carry later times and are held back by this limit as well.
      first_page = false;
      selection.settle_from_service = page->service_date.has_value();
      const Time service_now = page->service_date.value_or(env.clock->Now());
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
      if (!(window_start < object.last_modified) || selection.settle_limit < object.last_modified) {
        continue;
      }
      if (options.forwarded != nullptr && options.forwarded->Contains(object)) continue;
      selection.objects.push_back(std::move(object));
    }
    marker = std::move(page->next_marker);
    if (!marker.empty() && !markers_seen.insert(marker).second) {
      return Status::Error(fmt::format(
          "the listing gave the continuation marker {} a second time; stopped paging", marker));
    }
  } while (!marker.empty());

  std::stable_sort(selection.objects.begin(), selection.objects.end(), &ByLastModified);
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
    forwarded->DropUpTo(
        checkpoint.LastReadTime.TruncateToSecond().AddNanos(-options.look_back.count()));
    log_write_failure(forwarded->Save(*env.fs, options.forwarded_path));
  };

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
    if (forwarded != nullptr && !status.IsNotFound()) forwarded->Add(object);
    const bool last_of_its_time =
        i + 1 == objects.size() || objects[i + 1].last_modified != object.last_modified;
    // Objects before the checkpoint (the look-back) leave it where it is.
    if (last_of_its_time && checkpoint.LastReadTime < object.last_modified) {
      save(object.last_modified);
    }
  }
  Time final_time = checkpoint.LastReadTime;
  if (selection.settle_from_service && final_time < selection.settle_limit) {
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
  const bool keeps_record = traits.look_back.count() > 0;
  const std::string forwarded_path = checkpoint_path + kForwardedSetSuffix;
  // A first start reaches back the initial days, not the look-back more.
  const bool first_start = keeps_record && env.fs->Stat(checkpoint_path).status().IsNotFound();
  Checkpoint checkpoint = loadCheckpoint(checkpoint_path, days, *env.clock, *env.fs);

  Result<std::unique_ptr<ObjectStore>> opened = open();
  if (!opened.ok()) {
    LogText(Level::kError, traits.client_failed, traits, {.why = opened.status().message()});
    return;
  }
  ObjectStore& store = **opened;

  ForwardedSet forwarded;
  if (keeps_record) forwarded = ForwardedSet::Load(*env.fs, forwarded_path);
  SelectOptions select;
  select.look_back = first_start ? std::chrono::nanoseconds(0) : traits.look_back;
  select.forwarded = keeps_record ? &forwarded : nullptr;
  Result<Selection> selection =
      SelectObjects(env, checkpoint.LastReadTime, select,
                    [&](const std::string& marker) { return store.ListPage(marker); });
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
  if (keeps_record) forward_options.forwarded_path = forwarded_path;
  forward_options.look_back = traits.look_back;
  forward_options.noun = traits.noun;
  SyslogSendOptions send_options;
  ReceiverPassState receiver = StartReceiverPass(
      config.SyslogConfig, env.new_dialer ? env.new_dialer : Env::Default().new_dialer);
  send_options.pass = &receiver;
  (void)ForwardSelection(
      env, *selection, checkpoint, keeps_record ? &forwarded : nullptr, forward_options,
      [&](const ObjectVersion& object) {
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

#include "pass.h"

#include <algorithm>
#include <unordered_set>

#include "base/logger.h"

namespace kestrel {
namespace {

// A transport owned elsewhere, for a download that must not close it.
class BorrowedTransport : public HttpTransport {
 public:
  explicit BorrowedTransport(HttpTransport* transport) : transport_(transport) {}
  Result<HttpResponse> Send(const HttpRequest& request) override {
    return transport_->Send(request);
  }
  Result<HttpResponse> SendStreaming(const HttpRequest& request, BodySink& sink) override {
    return transport_->SendStreaming(request, sink);
  }

 private:
  HttpTransport* const transport_;
};

}  // namespace

StreamOptions PassStreamOptions(const PassOptions& options) {
  StreamOptions stream;
  stream.read_ahead = options.read_ahead.value_or(kReadAheadObjects);
  if (options.new_transport) {
    stream.new_transport = options.new_transport;
  } else if (options.transport != nullptr) {
    // One transport cannot carry two downloads at once.
    stream.read_ahead = 0;
    stream.new_transport = [transport = options.transport] {
      return std::make_unique<BorrowedTransport>(transport);
    };
  }
  return stream;
}

Result<Selection> SelectObjects(
    const Time& checkpoint, const SelectOptions& options,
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
      const Time service_now = page->service_date.value_or(options.clock->Now());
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

Status ForwardSelection(const Selection& selection, const Checkpoint& loaded,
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
    log_write_failure(writeCheckpoint(options.checkpoint_path, checkpoint, *options.fs));
    saved = true;
  };
  auto save_forwarded = [&] {
    if (forwarded == nullptr || options.forwarded_path.empty()) return;
    forwarded->DropUpTo(
        checkpoint.LastReadTime.TruncateToSecond().AddNanos(-options.look_back.count()));
    log_write_failure(forwarded->Save(*options.fs, options.forwarded_path));
  };

  const std::vector<ObjectVersion>& objects = selection.objects;
  for (size_t i = 0; i < objects.size(); ++i) {
    const ObjectVersion& object = objects[i];
    if (options.stop != nullptr && options.stop->requested()) {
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

}  // namespace kestrel

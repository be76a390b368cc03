#include "record_stream.h"

#include <string.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <new>
#include <optional>
#include <thread>
#include <utility>

#include "base/buffer_pool.h"
#include "base/gzip.h"
#include "base/logger.h"
#include "base/mutex.h"

namespace kestrel {
namespace {

// Decoded text travels in blocks of about this size: few enough hand-overs
// between the threads, small enough for the buffer bound to mean something.
constexpr size_t kBlockBytes = 256 * 1024;
// Emptied blocks kept for the next ones: about what the downloads of a pass
// fill while the forwarder empties others.
constexpr size_t kIdleBlocks = 16;
// How often a wait for a download looks at the stop flag.
constexpr auto kStopPoll = std::chrono::milliseconds(100);

}  // namespace

// ---------------------------------------------------------------------------
// RecordScanner

void RecordScanner::Feed(std::string_view chunk) {
  chunk_ = chunk;
  position_ = 0;
}

void RecordScanner::Reset() {
  state_ = State::kSeeking;
  chunk_ = {};
  position_ = 0;
  tail_.clear();
  carry_.clear();
  carry_given_ = false;
  finished_ = false;
  end_given_ = false;
  records_cut_ = 0;
}

void RecordScanner::KeepTail(std::string_view part) {
  // Shorter than the marker: a marker cannot lie in it whole, only begin.
  constexpr size_t kKeep = kCefMarker.size() - 1;
  if (part.size() >= kKeep) {
    tail_.assign(part.substr(part.size() - kKeep));
    return;
  }
  tail_.append(part);
  if (tail_.size() > kKeep) tail_.erase(0, tail_.size() - kKeep);
}

void RecordScanner::Carry(std::string_view part) {
  const size_t needed = carry_.size() + part.size();
  if (needed > carry_.capacity()) {
    // Doubling as usual, but never past the limit: a large limit (relp's)
    // must not cost twice its size.
    carry_.reserve(std::min(std::max(needed, 2 * carry_.capacity()), max_record_bytes_));
  }
  carry_.append(part);
}

template <bool kPieces>
bool RecordScanner::Continue(std::string_view part, size_t part_start, bool line_ends,
                             RecordPiece* out) {
  const size_t room = max_record_bytes_ - carry_.size();
  if (part.size() > room) {
    Carry(part.substr(0, room));
    if constexpr (kPieces) {
      // What is held goes on as the first piece; the rest of the line
      // follows from where the held part ends.
      position_ = part_start + room;
      state_ = State::kInLongRecord;
      *out = RecordPiece{carry_, true, false};
      carry_given_ = true;
      return true;
    }
    ++records_cut_;
    state_ = line_ends ? State::kSeeking : State::kDropping;
  } else {
    Carry(part);
    if (!line_ends) return false;
    state_ = State::kSeeking;
  }
  *out = RecordPiece{carry_, true, true};
  carry_given_ = true;
  return true;
}

bool RecordScanner::Next(std::string_view* record) {
  RecordPiece piece;
  if (!Scan<false>(&piece)) return false;
  *record = piece.bytes;
  return true;
}

bool RecordScanner::NextPiece(RecordPiece* piece) { return Scan<true>(piece); }

template <bool kPieces>
bool RecordScanner::Scan(RecordPiece* out) {
  if (carry_given_) {
    carry_.clear();
    carry_given_ = false;
    // A record held at a large limit leaves no buffer of its size behind.
    if (carry_.capacity() > kMaxRecordBytes) std::string().swap(carry_);
  }
  while (position_ < chunk_.size()) {
    const size_t part_start = position_;
    const std::string_view rest = chunk_.substr(position_);
    const void* found_lf = ::memchr(rest.data(), '\n', rest.size());
    const bool line_ends = found_lf != nullptr;
    const size_t part_size =
        line_ends ? static_cast<size_t>(static_cast<const char*>(found_lf) - rest.data())
                  : rest.size();
    const std::string_view part = rest.substr(0, part_size);
    position_ += part_size + (line_ends ? 1 : 0);

    switch (state_) {
      case State::kDropping:
        if (line_ends) state_ = State::kSeeking;
        continue;
      case State::kInLongRecord:
        if constexpr (kPieces) {
          if (line_ends) state_ = State::kSeeking;
          *out = RecordPiece{part, false, line_ends};
          return true;
        }
        // Read whole after its first piece: the rest of it is dropped.
        state_ = line_ends ? State::kSeeking : State::kDropping;
        continue;
      case State::kInRecord:
        if (Continue<kPieces>(part, part_start, line_ends, out)) return true;
        continue;
      case State::kSeeking:
        break;
    }
    if (!tail_.empty()) {
      // A marker that began in an earlier chunk comes before any in this one.
      std::string joined = tail_;
      joined.append(part.substr(0, std::min(part.size(), kCefMarker.size() - 1)));
      const size_t at = FindCefMarker(joined, versions_);
      if (at != std::string::npos && at < tail_.size()) {
        carry_.assign(tail_, at);
        tail_.clear();
        state_ = State::kInRecord;
        if (Continue<kPieces>(part, part_start, line_ends, out)) return true;
        continue;
      }
    }
    if (std::optional<std::string_view> found = ExtractCefRecord(part, versions_)) {
      tail_.clear();
      if (line_ends) {
        if (kPieces || found->size() <= max_record_bytes_) {
          *out = RecordPiece{*found, true, true};
        } else {
          ++records_cut_;
          *out = RecordPiece{found->substr(0, max_record_bytes_), true, true};
        }
        return true;
      }
      carry_.clear();
      state_ = State::kInRecord;
      const size_t found_start = part_start + static_cast<size_t>(found->data() - part.data());
      if (Continue<kPieces>(*found, found_start, false, out)) return true;
      continue;
    }
    if (line_ends) {
      tail_.clear();
    } else {
      KeepTail(part);
    }
  }
  if (finished_ && !end_given_) {
    end_given_ = true;
    // The last line had no line feed; a record begun on it is whole now.
    if (state_ == State::kInRecord) {
      state_ = State::kSeeking;
      *out = RecordPiece{carry_, true, true};
      carry_given_ = true;
      return true;
    }
    if (kPieces && state_ == State::kInLongRecord) {
      state_ = State::kSeeking;
      *out = RecordPiece{std::string_view(), false, true};
      return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------------------
// DownloadContext

// What the downloads of one ReadAhead share: its settings and the idle
// connections. Thread-safe: downloads take and give back connections from
// their own threads.
class DownloadContext {
 public:
  explicit DownloadContext(StreamOptions options)
      : options_(std::move(options)), blocks_(kBlockBytes, kIdleBlocks) {}

  const StreamOptions& options() const { return options_; }
  // Where the blocks come from and go back to once read.
  BufferPool& blocks() { return blocks_; }

  // Starts downloading `object` on a thread of its own.
  std::unique_ptr<Download> Start(const ObjectVersion& object, std::string if_match);

  // An idle connection, or a new one.
  std::unique_ptr<HttpTransport> AcquireTransport() {
    {
      MutexLock lock(&mu_);
      if (!idle_.empty()) {
        std::unique_ptr<HttpTransport> transport = std::move(idle_.back());
        idle_.pop_back();
        return transport;
      }
    }
    if (options_.new_transport) return options_.new_transport();
    return std::make_unique<CurlTransport>();
  }
  void ReleaseTransport(std::unique_ptr<HttpTransport> transport) {
    MutexLock lock(&mu_);
    idle_.push_back(std::move(transport));
  }

 private:
  const StreamOptions options_;
  BufferPool blocks_;
  Mutex mu_;
  std::vector<std::unique_ptr<HttpTransport>> idle_ GUARDED_BY(mu_);
};

// ---------------------------------------------------------------------------
// Download

// One object's body, fetched on a thread of its own, decoded, and queued in
// blocks for the forwarding thread; the queue holds at most about
// `buffer_bytes`, beyond which the download waits. Destroying it abandons
// the transfer and joins the thread. The context outlives it.
class Download : public BodySink {
 public:
  Download(DownloadContext* context, ObjectVersion object, std::string if_match)
      : context_(context), object_(std::move(object)), if_match_(std::move(if_match)) {
    thread_ = std::thread([this] { Run(); });
  }

  ~Download() override {
    {
      MutexLock lock(&mu_);
      cancelled_.store(true, std::memory_order_release);
    }
    room_.notify_all();
    thread_.join();
  }

  Download(const Download&) = delete;
  Download& operator=(const Download&) = delete;

  // Waits until the store answered or the download failed; the failure.
  Status WaitForAnswer(const StopSource* stop) {
    MutexLock lock(&mu_);
    while (!answered_ && !closed_) {
      if (stop != nullptr && stop->requested()) return Stopping();
      mu_.WaitFor(data_, kStopPoll);
    }
    if (closed_ && blocks_.empty() && !end_status_.ok()) return end_status_;
    return Status::OK();
  }

  // Waits up to `wait` for the whole body: true once it all arrived and the
  // download ended well; false when the download failed, when the body
  // fills the queue (a large object, read as it comes), on a stop, or when
  // `wait` passed first.
  bool WaitForWhole(const StopSource* stop, std::chrono::nanoseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    MutexLock lock(&mu_);
    for (;;) {
      if (closed_) return end_status_.ok();
      if (queue_full_ || (stop != nullptr && stop->requested())) return false;
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return false;
      mu_.WaitFor(data_, std::min<std::chrono::nanoseconds>(deadline - now, kStopPoll));
    }
  }

  // The next decoded block into `block`; false at the end or on failure (the
  // status says which: OK at the end).
  bool Pop(std::string* block, Status* status, const StopSource* stop) {
    {
      MutexLock lock(&mu_);
      for (;;) {
        // Also with blocks at hand: a stop must not wait for a large object.
        if (stop != nullptr && stop->requested()) {
          *status = Stopping();
          return false;
        }
        if (!blocks_.empty() || closed_) break;
        mu_.WaitFor(data_, kStopPoll);
      }
      if (blocks_.empty()) {
        *status = end_status_;
        return false;
      }
      *block = std::move(blocks_.front());
      blocks_.pop_front();
      queued_bytes_ -= block->size();
    }
    room_.notify_all();
    return true;
  }

  // The version the store answered with; the listed one when it named none.
  std::string etag() const {
    MutexLock lock(&mu_);
    return etag_.empty() ? object_.etag : etag_;
  }

  // BodySink, on the download thread.
  Status Begin(const HttpResponse& head) override {
    MutexLock lock(&mu_);
    answered_ = true;
    etag_ = head.Header("ETag").value_or("");
    data_.notify_all();
    return Status::OK();
  }

  Status Write(std::string_view chunk) override {
    if (!sniffed_) {
      // Two bytes tell a gzip stream; a first chunk of one byte waits.
      if (magic_.size() + chunk.size() < 2) {
        magic_.append(chunk);
        return Status::OK();
      }
      sniffed_ = true;
      const size_t from_chunk = 2 - magic_.size();
      std::string first = std::move(magic_);
      magic_.clear();
      first.append(chunk.substr(0, from_chunk));
      chunk.remove_prefix(from_chunk);
      if (HasGzipMagic(first)) inflater_.emplace();
      if (Status s = Decode(first); !s.ok()) return s;
    }
    return Decode(chunk);
  }

 private:
  Status Stopping() const {
    return Status::Unavailable(fmt::format("stopping: {} was not read whole", object_.name));
  }

  Status Decode(std::string_view bytes) {
    if (bytes.empty()) return Status::OK();
    if (!inflater_.has_value()) return Emit(bytes);
    bool output_failed = false;
    Status s = inflater_->Feed(bytes, [&](std::string_view decoded) {
      Status emitted = Emit(decoded);
      output_failed = !emitted.ok();
      return emitted;
    });
    if (s.ok() || output_failed) return s;
    return GzipFailure(s);
  }

  Status GzipFailure(const Status& why) {
    const StreamOptions& options = context_->options();
    return Status::Permanent(options.gzip_failure ? options.gzip_failure(object_, why)
                                                  : why.message());
  }

  // Decoded bytes into the current block; a full block goes to the queue.
  Status Emit(std::string_view decoded) {
    while (!decoded.empty()) {
      if (block_.capacity() < kBlockBytes) block_ = context_->blocks().Take();
      const size_t take = std::min(decoded.size(), kBlockBytes - block_.size());
      block_.append(decoded.substr(0, take));
      decoded.remove_prefix(take);
      if (block_.size() == kBlockBytes) {
        if (Status s = Push(); !s.ok()) return s;
      }
    }
    return Status::OK();
  }

  // Hands the current block over, waiting while the queue is full.
  Status Push() {
    {
      MutexLock lock(&mu_);
      const size_t bound = context_->options().buffer_bytes;
      while (!cancelled_.load(std::memory_order_acquire) && !blocks_.empty() &&
             queued_bytes_ + block_.size() > bound) {
        if (!queue_full_) {
          queue_full_ = true;
          data_.notify_all();
        }
        mu_.Wait(room_);
      }
      if (cancelled_.load(std::memory_order_acquire)) {
        return Status::Unavailable(fmt::format("the download of {} was abandoned", object_.name));
      }
      queued_bytes_ += block_.size();
      blocks_.push_back(std::move(block_));
      block_ = std::string();
    }
    data_.notify_all();
    return Status::OK();
  }

  void Run() {
    Status status;
    try {
      status = Fetch();
    } catch (const std::bad_alloc&) {
      status = Status::Unavailable(fmt::format("out of memory downloading {}", object_.name));
    } catch (const std::exception& e) {
      status = Status::Error(fmt::format("downloading {} failed: {}", object_.name, e.what()));
    } catch (...) {
      status = Status::Error(fmt::format("downloading {} failed", object_.name));
    }
    MutexLock lock(&mu_);
    closed_ = true;
    end_status_ = std::move(status);
    data_.notify_all();
  }

  Status Fetch() {
    const StreamOptions& options = context_->options();
    std::unique_ptr<HttpTransport> transport = context_->AcquireTransport();
    const std::function<bool()> abort_if = [this, stop = options.stop] {
      return cancelled_.load(std::memory_order_acquire) || (stop != nullptr && stop->requested());
    };
    Status status = options.fetch(object_, if_match_, *transport, *this, abort_if);
    context_->ReleaseTransport(std::move(transport));
    if (!status.ok()) return status;
    if (!sniffed_ && !magic_.empty()) {
      if (Status s = Emit(magic_); !s.ok()) return s;
    }
    if (inflater_.has_value()) {
      if (Status s = inflater_->Finish(); !s.ok()) return GzipFailure(s);
    }
    // The last block goes only now: an object whose text fits one block and
    // then turns out corrupt has nothing of it sent.
    if (!block_.empty()) return Push();
    return Status::OK();
  }

  DownloadContext* const context_;
  const ObjectVersion object_;
  const std::string if_match_;

  // Download thread only.
  bool sniffed_ = false;
  std::string magic_;  // the first byte, while it is alone
  std::optional<GzipInflater> inflater_;
  std::string block_;

  mutable Mutex mu_;
  std::condition_variable data_;  // blocks, the answer or the end arrived
  std::condition_variable room_;  // the queue took a block away, or cancelled
  std::atomic<bool> cancelled_{false};
  bool answered_ GUARDED_BY(mu_) = false;
  std::string etag_ GUARDED_BY(mu_);
  std::deque<std::string> blocks_ GUARDED_BY(mu_);
  size_t queued_bytes_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
  // The body once filled the queue: it is read as it comes, never whole.
  bool queue_full_ GUARDED_BY(mu_) = false;
  Status end_status_ GUARDED_BY(mu_);
  std::thread thread_;  // last: starts once everything above is built
};

std::unique_ptr<Download> DownloadContext::Start(const ObjectVersion& object,
                                                 std::string if_match) {
  return std::make_unique<Download>(this, object, std::move(if_match));
}

// ---------------------------------------------------------------------------
// StreamedRecords

StreamedRecords::StreamedRecords(DownloadContext* context, ObjectVersion object,
                                 std::unique_ptr<Download> download)
    : context_(context),
      object_(std::move(object)),
      download_(std::move(download)),
      scanner_(context->options().max_record_bytes, context->options().cef_versions) {}

StreamedRecords::~StreamedRecords() { context_->blocks().Give(std::move(block_)); }

Status StreamedRecords::WaitForAnswer() {
  Status s = download_->WaitForAnswer(context_->options().stop);
  if (!s.ok()) status_ = s;
  return s;
}

bool StreamedRecords::WaitForWhole(std::chrono::nanoseconds wait) {
  return download_->WaitForWhole(context_->options().stop, wait);
}

bool StreamedRecords::Next(std::string_view* record) {
  return Read([&] { return scanner_.Next(record); });
}

bool StreamedRecords::NextPiece(RecordPiece* piece) {
  return Read([&] { return scanner_.NextPiece(piece); });
}

template <typename Scan>
bool StreamedRecords::Read(Scan scan) {
  if (!status_.ok()) return false;
  for (;;) {
    if (scan()) return true;
    if (ended_) return false;
    // The scanner is done with the block: no record it gave points into it
    // any more.
    context_->blocks().Give(std::exchange(block_, std::string()));
    Status status;
    if (download_->Pop(&block_, &status, context_->options().stop)) {
      scanner_.Feed(block_);
      continue;
    }
    if (!status.ok()) {
      status_ = std::move(status);
      return false;
    }
    ended_ = true;
    scanner_.Finish();
  }
}

Status StreamedRecords::Restart() {
  // The version already partly sent is the only one that may go again.
  std::string etag = download_->etag();
  download_.reset();
  scanner_.Reset();
  context_->blocks().Give(std::exchange(block_, std::string()));
  ended_ = false;
  status_ = Status::OK();
  download_ = context_->Start(object_, std::move(etag));
  return Status::OK();
}

// ---------------------------------------------------------------------------
// ReadAhead

ReadAhead::ReadAhead(const std::vector<ObjectVersion>& objects, StreamOptions options)
    : objects_(objects), context_(std::make_unique<DownloadContext>(std::move(options))) {}

ReadAhead::~ReadAhead() {
  // Abandon in reverse, so no later download takes a transport meanwhile.
  while (!ahead_.empty()) ahead_.pop_back();
}

std::unique_ptr<StreamedRecords> ReadAhead::Open(const ObjectVersion& object) {
  std::unique_ptr<Download> download;
  if (next_ < objects_.size() && &objects_[next_] == &object) {
    ++next_;
    if (!ahead_.empty()) {
      download = std::move(ahead_.front());
      ahead_.pop_front();
    }
  } else {
    // Out of the list's order: what was read ahead is of no use.
    while (!ahead_.empty()) ahead_.pop_back();
    next_ = objects_.size();
  }
  if (download == nullptr) download = context_->Start(object, "");
  const size_t depth = static_cast<size_t>(std::max(context_->options().read_ahead, 0));
  while (ahead_.size() < depth && next_ + ahead_.size() < objects_.size()) {
    ahead_.push_back(context_->Start(objects_[next_ + ahead_.size()], ""));
  }
  return std::unique_ptr<StreamedRecords>(
      new StreamedRecords(context_.get(), object, std::move(download)));
}

void LogRecordsCut(const std::string& file_name, size_t records_cut, size_t max_record_bytes) {
  if (records_cut == 0) return;
  Log().Warningf("Cut {} records of file {} to their first {} bytes", records_cut, file_name,
                 max_record_bytes);
}

}  // namespace kestrel

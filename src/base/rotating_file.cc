#include "base/rotating_file.h"

#include <zlib.h>

#include <algorithm>
#include <set>
#include <system_error>

namespace kestrel {
namespace {

constexpr std::string_view kGzipSuffix = ".gz";
// "2006-01-02T15-04-05.000"
constexpr size_t kStampLength = 23;

std::string JoinPath(const std::string& dir, std::string_view name) {
  std::string path = dir;
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return path;
}

bool ParseDigits(std::string_view text, size_t pos, size_t count, int* value) {
  int v = 0;
  for (size_t i = pos; i < pos + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + (text[i] - '0');
  }
  *value = v;
  return true;
}

// Reads "2006-01-02T15-04-05.000" (exactly) as a UTC time.
bool ParseStamp(std::string_view stamp, Time* time) {
  if (stamp.size() != kStampLength) return false;
  static constexpr std::pair<size_t, char> kSeparators[] = {{4, '-'},  {7, '-'},  {10, 'T'},
                                                            {13, '-'}, {16, '-'}, {19, '.'}};
  for (const auto& [pos, c] : kSeparators) {
    if (stamp[pos] != c) return false;
  }
  int year, month, day, hour, minute, second, millis;
  if (!ParseDigits(stamp, 0, 4, &year) || !ParseDigits(stamp, 5, 2, &month) ||
      !ParseDigits(stamp, 8, 2, &day) || !ParseDigits(stamp, 11, 2, &hour) ||
      !ParseDigits(stamp, 14, 2, &minute) || !ParseDigits(stamp, 17, 2, &second) ||
      !ParseDigits(stamp, 20, 3, &millis)) {
    return false;
  }
  if (!IsValidDate(year, month, day) || hour > 23 || minute > 59 || second > 59) return false;
  CivilTime civil;
  civil.year = year;
  civil.month = month;
  civil.day = day;
  civil.hour = hour;
  civil.minute = minute;
  civil.second = second;
  civil.nanos = millis * 1000000;
  *time = Time::FromCivil(civil, 0);
  return true;
}

// Owns a deflate stream.
class Deflater {
 public:
  Deflater() = default;
  ~Deflater() {
    if (initialised_) deflateEnd(&stream_);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  Status Init() {
    // windowBits 15 + 16 asks for a gzip wrapper instead of a zlib one.
    if (deflateInit2(&stream_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
        Z_OK) {
      return Status::Error("gzip: cannot initialise compressor");
    }
    initialised_ = true;
    // Left alone, zlib writes OS 3 (Unix); the header is meant to say nothing
    // about where the backup was made: no name, no time, OS "unknown".
    header_ = gz_header{};
    header_.os = 255;
    if (deflateSetHeader(&stream_, &header_) != Z_OK) {
      return Status::Error("gzip: cannot set header");
    }
    return Status::OK();
  }
  z_stream* stream() { return &stream_; }

 private:
  z_stream stream_{};
  gz_header header_{};  // read by zlib until the header is written
  bool initialised_ = false;
};

// The gzip stream of all of `in`, written to `out`.
Status WriteGzip(SequentialFile& in, WritableFile& out) {
  Deflater deflater;
  if (Status s = deflater.Init(); !s.ok()) return s;
  z_stream* zs = deflater.stream();
  constexpr size_t kChunk = 1 << 16;
  std::unique_ptr<char[]> in_buffer(new char[kChunk]);
  std::unique_ptr<char[]> out_buffer(new char[kChunk]);
  int flush = Z_NO_FLUSH;
  while (flush != Z_FINISH) {
    Result<size_t> n = in.Read(in_buffer.get(), kChunk);
    if (!n.ok()) return n.status();
    flush = *n == 0 ? Z_FINISH : Z_NO_FLUSH;
    zs->next_in = reinterpret_cast<Bytef*>(in_buffer.get());
    zs->avail_in = static_cast<uInt>(*n);
    do {
      zs->next_out = reinterpret_cast<Bytef*>(out_buffer.get());
      zs->avail_out = kChunk;
      const int rc = deflate(zs, flush);
      if (rc == Z_STREAM_ERROR) return Status::Error("gzip: compressor failed");
      const size_t produced = kChunk - zs->avail_out;
      size_t written = 0;
      if (Status s = out.Append(std::string_view(out_buffer.get(), produced), &written); !s.ok()) {
        return s;
      }
    } while (zs->avail_out == 0);
  }
  return Status::OK();
}

}  // namespace

// ---------------------------------------------------------------------------
// Names

void BackupNameParts(std::string_view file_name, std::string* prefix, std::string* ext) {
  const size_t dot = file_name.rfind('.');
  const std::string_view stem =
      dot == std::string_view::npos ? file_name : file_name.substr(0, dot);
  *ext = dot == std::string_view::npos ? std::string() : std::string(file_name.substr(dot));
  *prefix = std::string(stem) + "-";
}

std::string BackupName(std::string_view prefix, std::string_view ext, const Time& time) {
  const CivilTime c = time.InUTC().Civil();
  return fmt::format("{}{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.{:03}{}", prefix, c.year, c.month,
                     c.day, c.hour, c.minute, c.second, c.nanos / 1000000, ext);
}

bool ParseBackupName(std::string_view name, std::string_view prefix, std::string_view ext,
                     Time* time, bool* compressed) {
  if (!name.starts_with(prefix)) return false;
  std::string_view rest = name.substr(prefix.size());
  *compressed = false;
  if (rest.ends_with(kGzipSuffix)) {
    rest.remove_suffix(kGzipSuffix.size());
    *compressed = true;
  }
  if (!rest.ends_with(ext)) return false;
  rest.remove_suffix(ext.size());
  return ParseStamp(rest, time);
}

// ---------------------------------------------------------------------------
// Compression

Status CompressBackup(FileSystem& fs, const std::string& source, const std::string& target) {
  Result<std::unique_ptr<SequentialFile>> in = fs.OpenForReading(source);
  if (!in.ok()) return in.status();
  Result<FileInfo> info = fs.Stat(source);
  if (!info.ok()) return info.status();
  {
    // Created and handed to the backup's owner before any byte goes in, so
    // the compressed copy is never readable by more people than the backup.
    Result<std::unique_ptr<WritableFile>> created =
        fs.OpenForWriting(target, WriteMode::kCreateOrTruncate, info->mode);
    if (!created.ok()) return created.status();
    if (Status s = (*created)->Close(); !s.ok()) return s;
  }
  if (Status s = fs.Chown(target, info->uid, info->gid); !s.ok()) return s;
  Result<std::unique_ptr<WritableFile>> out =
      fs.OpenForWriting(target, WriteMode::kCreateOrTruncate, info->mode);
  if (!out.ok()) return out.status();

  Status status = WriteGzip(**in, **out);
  if (status.ok()) status = (*out)->Close();
  if (status.ok()) status = (*in)->Close();
  // The backup goes only once its compressed copy is complete.
  if (status.ok()) status = fs.Remove(source);
  if (!status.ok()) (void)fs.Remove(target);
  return status;
}

// ---------------------------------------------------------------------------
// RotatingFile

RotatingFile::RotatingFile(std::string path) : RotatingFile(std::move(path), {}) {}

RotatingFile::RotatingFile(std::string path, RotatingFileOptions options)
    : path_(std::move(path)), options_(options), dir_(DirectoryOf(path_)) {
  const size_t slash = path_.rfind('/');
  BackupNameParts(slash == std::string::npos ? path_ : std::string_view(path_).substr(slash + 1),
                  &prefix_, &ext_);
}

RotatingFile::~RotatingFile() {
  {
    MutexLock lock(&queue_mu_);
    stop_ = true;
  }
  request_cv_.notify_all();
  if (worker_.joinable()) worker_.join();
}

Status RotatingFile::Write(std::string_view line) {
  MutexLock lock(&mu_);
  const int64_t length = static_cast<int64_t>(line.size());
  if (length > options_.max_size) {
    return Status::Error(
        fmt::format("write length {} exceeds maximum file size {}", length, options_.max_size));
  }
  if (file_ == nullptr) {
    if (Status s = FirstOpening(line.size()); !s.ok()) return s;
  }
  if (size_ + length > options_.max_size) {
    if (Status s = Rotate(); !s.ok()) return s;
  }
  size_t written = 0;
  Status status = file_->Append(line, &written);
  size_ += static_cast<int64_t>(written);
  return status;
}

Status RotatingFile::FirstOpening(size_t pending) {
  PostCleaning();
  Result<FileInfo> info = options_.fs->Stat(path_);
  if (!info.ok()) {
    if (info.status().IsNotFound()) return StartNewFile();
    return Status::Error("error getting log file info: " + info.status().message());
  }
  if (info->size + static_cast<int64_t>(pending) >= options_.max_size) return Rotate();
  Result<std::unique_ptr<WritableFile>> file =
      options_.fs->OpenForWriting(path_, WriteMode::kAppendExisting, 0);
  if (!file.ok()) {
    // A file we cannot append to is moved aside like a full one, and like
    // after a rotation the new backup gets a pass that sees it.
    Status s = StartNewFile();
    if (s.ok()) PostCleaning();
    return s;
  }
  file_ = std::move(file).value();
  size_ = info->size;
  return Status::OK();
}

Status RotatingFile::Rotate() {
  if (file_ != nullptr) {
    // Whatever the close says, the old file is done with: a failed close
    // leaves no file open, and the next write finds the full file again.
    std::unique_ptr<WritableFile> file = std::move(file_);
    if (Status s = file->Close(); !s.ok()) return s;
  }
  if (Status s = StartNewFile(); !s.ok()) return s;
  // Posted after the rename, so a pass that starts later sees the new backup.
  PostCleaning();
  return Status::OK();
}

Status RotatingFile::StartNewFile() {
  FileSystem& fs = *options_.fs;
  if (Status s = fs.MakeDirectories(dir_, 0755); !s.ok()) {
    return Status::Error("can't make directories for new logfile: " + s.message());
  }
  mode_t mode = 0600;
  Result<FileInfo> old = fs.Stat(path_);
  if (old.ok()) {
    mode = old->mode;
    const std::string backup = JoinPath(dir_, BackupName(prefix_, ext_, options_.clock->Now()));
    if (Status s = fs.Rename(path_, backup); !s.ok()) {
      return Status::Error("can't rename log file: " + s.message());
    }
    // The new file takes over the old one's mode and owner.
    Result<std::unique_ptr<WritableFile>> created =
        fs.OpenForWriting(path_, WriteMode::kCreateOrTruncate, mode);
    if (!created.ok()) return created.status();
    if (Status s = (*created)->Close(); !s.ok()) return s;
    if (Status s = fs.Chown(path_, old->uid, old->gid); !s.ok()) return s;
  }
  Result<std::unique_ptr<WritableFile>> file =
      fs.OpenForWriting(path_, WriteMode::kCreateOrTruncate, mode);
  if (!file.ok()) return Status::Error("can't open new logfile: " + file.status().message());
  file_ = std::move(file).value();
  size_ = 0;
  return Status::OK();
}

void RotatingFile::PostCleaning() {
  // The pass ages backups against the time of the latest request, read here
  // on the writer's side: the worker never reads the clock, so it never
  // touches the clock while the process is tearing its statics down.
  const Time now = options_.clock->Now();
  {
    MutexLock lock(&queue_mu_);
    if (stop_) return;
    // A request posted while one is pending is the same request.
    pending_ = true;
    request_time_ = now;
  }
  if (!worker_.joinable()) {
    try {
      worker_ = std::thread([this] { CleaningLoop(); });
    } catch (const std::system_error&) {
      // No thread to be had right now; the request stays pending and the
      // next post tries again. Writing goes on regardless.
      return;
    }
  }
  request_cv_.notify_one();
}

void RotatingFile::WaitForCleaning() {
  MutexLock lock(&queue_mu_);
  while (!stop_ && (pending_ || running_)) queue_mu_.Wait(idle_cv_);
}

void RotatingFile::CleaningLoop() {
  MutexLock lock(&queue_mu_);
  for (;;) {
    while (!pending_ && !stop_) queue_mu_.Wait(request_cv_);
    if (stop_) break;
    pending_ = false;
    running_ = true;
    const Time now = request_time_;
    queue_mu_.Unlock();
    // Nobody is there to hear about a failed pass; the next pass retries.
    (void)CleanBackups(now);
    queue_mu_.Lock();
    running_ = false;
    idle_cv_.notify_all();
  }
  pending_ = false;
  idle_cv_.notify_all();
}

Status RotatingFile::CleanBackups(const Time& now) {
  FileSystem& fs = *options_.fs;
  Result<std::vector<DirEntry>> entries = fs.ListDirectory(dir_);
  if (!entries.ok()) return entries.status();

  struct Backup {
    std::string name;
    Time time;
    bool compressed;
  };
  std::vector<Backup> backups;
  for (const DirEntry& entry : *entries) {
    if (entry.is_directory) continue;
    Backup b;
    if (ParseBackupName(entry.name, prefix_, ext_, &b.time, &b.compressed)) {
      b.name = entry.name;
      backups.push_back(std::move(b));
    }
  }
  std::sort(backups.begin(), backups.end(),
            [](const Backup& a, const Backup& b) { return a.time > b.time; });

  std::vector<std::string> to_remove;
  std::vector<Backup> remaining;
  if (options_.max_backups > 0 && backups.size() > static_cast<size_t>(options_.max_backups)) {
    // A backup and its compressed form are one backup: they stay or go together.
    std::set<std::string> kept;
    for (Backup& b : backups) {
      std::string_view plain = b.name;
      if (b.compressed) plain.remove_suffix(kGzipSuffix.size());
      kept.emplace(plain);
      if (kept.size() > static_cast<size_t>(options_.max_backups)) {
        to_remove.push_back(std::move(b.name));
      } else {
        remaining.push_back(std::move(b));
      }
    }
  } else {
    remaining = std::move(backups);
  }

  std::vector<std::string> to_compress;
  const Time cutoff = now.AddNanos(-options_.max_age.count());
  for (Backup& b : remaining) {
    if (options_.max_age.count() > 0 && b.time < cutoff) {
      to_remove.push_back(std::move(b.name));
    } else if (!b.compressed) {
      to_compress.push_back(std::move(b.name));
    }
  }

  Status first;
  for (const std::string& name : to_remove) {
    Status s = fs.Remove(JoinPath(dir_, name));
    if (first.ok() && !s.ok()) first = s;
  }
  for (const std::string& name : to_compress) {
    const std::string source = JoinPath(dir_, name);
    Status s = CompressBackup(fs, source, source + std::string(kGzipSuffix));
    if (first.ok() && !s.ok()) first = s;
  }
  return first;
}

}  // namespace kestrel

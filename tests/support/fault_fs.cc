/*
 * Wraps a file system so tests can fail chosen calls and mimic a power cut. Each operation first
 * passes an FsCall to the current hook, and a non-OK status is returned before the wrapped file
 * system is touched. Files opened for writing, other than with kAppendExisting, get a shared
 * Durability record in files_, kept by path. Appends, syncs, renames, removals and directory syncs
 * update that record. PowerLoss then rewinds each tracked file on disk to what had been made
 * durable and forgets all records.
 */
#include "support/fault_fs.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <utility>

namespace kestrel::testing {

FsHook FailOn(std::string op, std::string path, std::optional<WriteMode> how) {
  // A call fails only when its op matches exactly and, where given, its path and write mode match
  // too. An empty path matches any path. Op names are compared whole, so "sync" never matches
  // "sync directory".
  return [op = std::move(op), path = std::move(path), how](FsCall& call) {
    if (call.op == op && (path.empty() || call.path == path) &&
        (!how.has_value() || call.how == how)) {
      return Status::Error("injected");
    }
    return Status::OK();
  };
}

class FaultInjectingFileSystem::TrackedWritableFile : public WritableFile {
 public:
  TrackedWritableFile(FaultInjectingFileSystem* fs, std::unique_ptr<WritableFile> target,
                      std::string path, std::shared_ptr<Durability> durability)
      : fs_(fs),
        target_(std::move(target)),
        path_(std::move(path)),
        durability_(std::move(durability)) {}

  Status Append(std::string_view data, size_t* written) override {
    *written = 0;
    // A hook may set call.partial to let part of a failing write through. With partial 3 and data
    // "abcdef", "abc" is appended and recorded, and the injected error is still returned.
    FsCall call{.op = "write", .path = path_};
    call.size = data.size();
    if (Status s = fs_->Check(call); !s.ok()) {
      if (call.partial > 0) {
        const std::string_view part = data.substr(0, std::min(call.partial, data.size()));
        (void)target_->Append(part, written);
        Record(part.substr(0, *written));
      }
      return s;
    }
    Status s = target_->Append(data, written);
    // Only the bytes the target reports as written are recorded, so written follows what the file
    // has received since it was opened.
    Record(data.substr(0, *written));
    return s;
  }

  Status SetModeAndOwner(mode_t mode, uid_t uid, gid_t gid) override {
    if (Status s = fs_->Check("set mode and owner", path_); !s.ok()) return s;
    return target_->SetModeAndOwner(mode, uid, gid);
  }

  Status Sync() override {
    if (Status s = fs_->Check("sync", path_); !s.ok()) return s;
    Status s = target_->Sync();
    if (s.ok() && durability_ != nullptr) {
      std::lock_guard<std::mutex> lock(fs_->mu_);
      // A successful sync makes everything written so far durable. The directory entry is tracked
      // separately through entry_synced.
      durability_->synced = durability_->written;
    }
    return s;
  }

  Status Close() override {
    if (Status s = fs_->Check("close", path_); !s.ok()) return s;
    return target_->Close();
  }

 private:
  void Record(std::string_view data) {
    if (durability_ == nullptr) return;
    std::lock_guard<std::mutex> lock(fs_->mu_);
    durability_->written.append(data);
  }

  FaultInjectingFileSystem* const fs_;
  const std::unique_ptr<WritableFile> target_;
  const std::string path_;
  const std::shared_ptr<Durability> durability_;  // null when not followed
};

class FaultInjectingFileSystem::TrackedSequentialFile : public SequentialFile {
 public:
  TrackedSequentialFile(FaultInjectingFileSystem* fs, std::unique_ptr<SequentialFile> target,
                        std::string path)
      : fs_(fs), target_(std::move(target)), path_(std::move(path)) {}

  Result<size_t> Read(char* buffer, size_t size) override {
    FsCall call{.op = "read", .path = path_};
    call.size = size;
    if (Status s = fs_->Check(call); !s.ok()) return s;
    // A hook may lower call.size to shorten the read. The min keeps the read within the caller's
    // buffer.
    return target_->Read(buffer, std::min(call.size, size));
  }

  Status Close() override {
    if (Status s = fs_->Check("close", path_); !s.ok()) return s;
    return target_->Close();
  }

 private:
  FaultInjectingFileSystem* const fs_;
  const std::unique_ptr<SequentialFile> target_;
  const std::string path_;
};

void FaultInjectingFileSystem::SetHook(FsHook hook) {
  std::lock_guard<std::mutex> lock(mu_);
  hook_ = std::move(hook);
}

Status FaultInjectingFileSystem::Check(FsCall& call) {
  FsHook hook;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The hook is copied under mu_ and called after the lock is released. A hook that calls
    // SetHook would otherwise deadlock on the non-recursive mutex.
    hook = hook_;
  }
  return hook ? hook(call) : Status::OK();
}

Status FaultInjectingFileSystem::Check(std::string_view op, const std::string& path) {
  FsCall call{.op = op, .path = path};
  return Check(call);
}

Result<FileInfo> FaultInjectingFileSystem::Stat(const std::string& path) {
  if (Status s = Check("stat", path); !s.ok()) return s;
  return target().Stat(path);
}

Result<std::unique_ptr<SequentialFile>> FaultInjectingFileSystem::OpenForReading(
    const std::string& path) {
  if (Status s = Check("open", path); !s.ok()) return s;
  Result<std::unique_ptr<SequentialFile>> file = target().OpenForReading(path);
  if (!file.ok()) return file;
  return std::unique_ptr<SequentialFile>(
      new TrackedSequentialFile(this, std::move(file).value(), path));
}

Result<std::unique_ptr<WritableFile>> FaultInjectingFileSystem::OpenForWriting(
    const std::string& path, WriteMode how, mode_t mode) {
  FsCall call{.op = "open", .path = path, .how = how};
  if (Status s = Check(call); !s.ok()) return s;
  // Whether a directory entry is already there decides what a power cut
  // could take: a file that was only truncated keeps its name.
  const bool existed = how != WriteMode::kCreateFresh && target().Stat(path).ok();
  Result<std::unique_ptr<WritableFile>> file = target().OpenForWriting(path, how, mode);
  if (!file.ok()) return file;
  std::shared_ptr<Durability> durability;
  // Opens in append-existing mode get no record, so PowerLoss leaves those files alone. Opening
  // the same path again replaces its earlier record.
  if (how != WriteMode::kAppendExisting) {
    durability = std::make_shared<Durability>();
    durability->path = path;
    durability->entry_synced = existed;
    std::lock_guard<std::mutex> lock(mu_);
    files_[path] = durability;
  }
  return std::unique_ptr<WritableFile>(
      new TrackedWritableFile(this, std::move(file).value(), path, std::move(durability)));
}

Status FaultInjectingFileSystem::Chown(const std::string& path, uid_t uid, gid_t gid) {
  if (Status s = Check("chown", path); !s.ok()) return s;
  return target().Chown(path, uid, gid);
}

Status FaultInjectingFileSystem::Rename(const std::string& from, const std::string& to) {
  // The hook sees only the source path. On success the record moves to the new name and is marked
  // renamed, so PowerLoss keeps that file and trims only its unsynced bytes.
  if (Status s = Check("rename", from); !s.ok()) return s;
  if (Status s = target().Rename(from, to); !s.ok()) return s;
  std::lock_guard<std::mutex> lock(mu_);
  if (auto it = files_.find(from); it != files_.end()) {
    std::shared_ptr<Durability> durability = it->second;
    files_.erase(it);
    durability->path = to;
    durability->renamed = true;
    files_[to] = durability;
  }
  return Status::OK();
}

Status FaultInjectingFileSystem::Remove(const std::string& path) {
  if (Status s = Check("remove", path); !s.ok()) return s;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The record is dropped before the file is removed, so PowerLoss no longer touches that path.
    files_.erase(path);
  }
  return target().Remove(path);
}

Status FaultInjectingFileSystem::MakeDirectories(const std::string& path, mode_t mode) {
  if (Status s = Check("mkdir", path); !s.ok()) return s;
  return target().MakeDirectories(path, mode);
}

Result<std::vector<DirEntry>> FaultInjectingFileSystem::ListDirectory(const std::string& path) {
  if (Status s = Check("list", path); !s.ok()) return s;
  return target().ListDirectory(path);
}

Status FaultInjectingFileSystem::SyncDirectory(const std::string& path) {
  if (Status s = Check("sync directory", path); !s.ok()) return s;
  Status s = target().SyncDirectory(path);
  if (s.ok()) {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& [name, durability] : files_) {
      // Marks the entry durable for each tracked file whose DirectoryOf equals path exactly as
      // given.
      if (DirectoryOf(name) == path) durability->entry_synced = true;
    }
  }
  return s;
}

void FaultInjectingFileSystem::PowerLoss() {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& [path, durability] : files_) {
    // A name that was never synced or renamed is unlinked. Otherwise, unsynced bytes are cut away:
    // written "abcdef" with synced "abc" leaves "abc". Fully synced files stay unchanged.
    if (!durability->entry_synced && !durability->renamed) {
      ::unlink(path.c_str());
    } else if (durability->written != durability->synced) {
      std::ofstream(path, std::ios::binary | std::ios::trunc) << durability->synced;
    }
  }
  // Records are cleared, so a later PowerLoss acts only on files opened afterwards.
  files_.clear();
}

}  // namespace kestrel::testing

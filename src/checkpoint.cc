#include "checkpoint.h"

#include <algorithm>

#include "base/logger.h"
#include "base/yamlutil.h"

namespace kestrel {
namespace {

constexpr char kLastReadTimeKey[] = "last_read_time";
constexpr char kCheckpointFileKey[] = "checkpoint_file";

std::string_view KindName(const YamlNode& node) {
  if (node.IsMapping()) return "a mapping";
  if (node.IsSequence()) return "a sequence";
  return "a scalar";
}

Status DecodeTime(const YamlNode& node, Time* out) {
  if (!node.IsScalar()) {
    return Status::Error(fmt::format("yaml: line {}: cannot decode {} into {}", node.line,
                                     KindName(node), kLastReadTimeKey));
  }
  if (node.IsNull()) {
    *out = Time();
    return Status::OK();
  }
  // Only an unquoted, untagged value may use the looser timestamp forms.
  if (node.plain) {
    Result<Time> t = ParseYamlTimestamp(node.value);
    if (t.ok()) {
      *out = *t;
      return Status::OK();
    }
  }
  Result<Time> t = ParseRFC3339(node.value);
  if (!t.ok()) return Status::Error(fmt::format("yaml: line {}: {}", node.line, t.status()));
  *out = *t;
  return Status::OK();
}

Status DecodeText(const YamlNode& node, std::string* out) {
  if (!node.IsScalar()) {
    return Status::Error(fmt::format("yaml: line {}: cannot decode {} into {}", node.line,
                                     KindName(node), kCheckpointFileKey));
  }
  *out = node.IsNull() ? std::string() : node.value;
  return Status::OK();
}

}  // namespace

Time constructTimeString(int64_t initialLoadDays, const Clock& clock) {
  // A day away from the ends of the years 1 to 9999, so that the result
  // prints with a four-digit year in any zone.
  static const int64_t kMinSeconds = DaysFromCivil(1, 1, 2) * 86400;
  static const int64_t kMaxSeconds = DaysFromCivil(9999, 12, 30) * 86400;
  const Time now = clock.Now();
  const __int128 seconds =
      static_cast<__int128>(now.unix_seconds()) - static_cast<__int128>(initialLoadDays) * 86400;
  if (seconds < kMinSeconds) return Time::FromUnix(kMinSeconds, 0).InLocal();
  if (seconds > kMaxSeconds) return Time::FromUnix(kMaxSeconds, 0).InLocal();
  return Time::FromUnix(static_cast<int64_t>(seconds), now.nanos()).InLocal();
}

Result<std::string> EncodeCheckpoint(const Checkpoint& checkpoint) {
  const std::string time = FormatRFC3339Nano(checkpoint.LastReadTime);
  return EmitYamlMapping({
      {kLastReadTimeKey, time, /*is_string=*/false},
      {kCheckpointFileKey, checkpoint.CheckpointFile, /*is_string=*/true},
  });
}

Status DecodeCheckpoint(std::string_view text, Checkpoint* checkpoint) {
  Result<std::shared_ptr<YamlNode>> parsed = ParseYamlDocument(text);
  if (!parsed.ok()) return parsed.status();
  const std::shared_ptr<YamlNode>& root = *parsed;
  if (!root || root->IsNull()) return Status::OK();  // an empty document
  if (!root->IsMapping()) {
    return Status::Error(fmt::format("yaml: line {}: cannot decode {} into a checkpoint",
                                     root->line, KindName(*root)));
  }
  for (const auto& [key, value] : root->mapping) {
    if (!key->IsScalar()) continue;
    Status s;
    if (key->value == kLastReadTimeKey) {
      s = DecodeTime(*value, &checkpoint->LastReadTime);
    } else if (key->value == kCheckpointFileKey) {
      s = DecodeText(*value, &checkpoint->CheckpointFile);
    }
    if (!s.ok()) return s;
  }
  return Status::OK();
}

Checkpoint loadCheckpoint(const std::string& filename, int64_t days, const Clock& clock,
                          FileSystem& fs) {
  ReadResult read = ReadWholeFile(fs, filename);
  if (!read.opened) {
    Log().Infof("Initializing Checkpoint for the first time");
    return Checkpoint{constructTimeString(days, clock), std::string()};
  }
  if (!read.status.ok()) Log().Errorf("Error reading checkpoint file: {}", read.status);
  Checkpoint checkpoint;
  Status s = DecodeCheckpoint(read.data, &checkpoint);
  if (!s.ok()) Log().Errorf("Error unmarshalling checkpoint: {}", s);
  return checkpoint;
}

Status writeCheckpoint(const std::string& filename, const Checkpoint& checkpoint, FileSystem& fs) {
  Result<std::string> encoded = EncodeCheckpoint(checkpoint);
  if (!encoded.ok()) {
    return Status::WithCode(encoded.status().code(),
                            fmt::format("Error marshalling checkpoint: {}", encoded.status()));
  }
  Status s = ReplaceFileDurably(fs, filename, *encoded);
  if (!s.ok()) {
    return Status::WithCode(s.code(), fmt::format("Error writing checkpoint file: {}", s));
  }
  return Status::OK();
}

Result<std::string> SetAsideFile(FileSystem& fs, const std::string& path, const Time& now) {
  Result<FileInfo> info = fs.Stat(path);
  if (!info.ok()) {
    if (info.status().IsNotFound()) return std::string();
    return info.status();
  }
  const CivilTime c = now.InUTC().Civil();
  const std::string stem = fmt::format("{}.{:04}{:02}{:02}T{:02}{:02}{:02}Z", path, c.year, c.month,
                                       c.day, c.hour, c.minute, c.second);
  // Two first starts in one second are rare; a hundred would be a loop.
  constexpr int kMaxTries = 100;
  for (int i = 0; i < kMaxTries; ++i) {
    const std::string target = i == 0 ? stem : fmt::format("{}-{}", stem, i);
    Result<FileInfo> taken = fs.Stat(target);
    if (taken.ok()) continue;
    if (!taken.status().IsNotFound()) return taken.status();
    if (Status s = fs.Rename(path, target); !s.ok()) return s;
    if (Status s = fs.SyncDirectory(DirectoryOf(path)); !s.ok()) return s;
    return target;
  }
  return Status::Error(
      fmt::format("set aside {}: {}-1 to -{} are all taken", path, stem, kMaxTries - 1));
}

}  // namespace kestrel

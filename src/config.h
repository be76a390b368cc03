// The configuration record and its reader.
#ifndef KESTREL_CONFIG_H_
#define KESTREL_CONFIG_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/status.h"

namespace kestrel {

// The fixed installation root; every path of the daemon is formed under it.
inline constexpr char kInstallRoot[] = "/opt/quillmarten/";
inline constexpr char kConfigPath[] = "/opt/quillmarten/config/config.yaml";
inline constexpr char kLogPath[] = "/opt/quillmarten/logs/kestrel-relay.log";

struct AzureConfig {
  std::string AccountName;
  std::string AccountKey;  // base64, as the storage service issues it
  std::string Container;
};

struct SyslogConfig {
  std::string IP;
  int64_t Port = 0;
  std::string Protocol;
  // protocol "tls" only. Paths are taken under kInstallRoot unless absolute;
  // empty means: the system's trust store, the name in IP, no client
  // certificate. The initialisers keep three-member braces warning-free.
  std::string CAFile{};
  std::string ServerName{};
  std::string CertFile{};
  std::string KeyFile{};
};

struct AWSConfig {
  std::string BucketName;
  std::string Region;
  std::string AccessKey;
  std::string SecretKey;
};

struct GCPConfig {
  std::string BucketName;
};

// The `checkpoint` section of the file. It is accepted and never decoded:
// progress comes only from the checkpoint file, so these stay empty.
struct CheckpointSection {
  std::string LastReadTime;
  std::string CheckpointFile;
};

struct Config {
  std::string SelectedCloud;
  kestrel::AzureConfig AzureConfig;
  kestrel::SyslogConfig SyslogConfig;
  kestrel::AWSConfig AWSConfig;
  kestrel::GCPConfig GCPConfig;
  std::string InitialLoadDays;
  CheckpointSection Checkpoint;
  std::string CheckpointFile;
  std::string Interval;
  std::string LogLevel;
};

// Reads the first YAML document of `filename` into `*config`. On a missing,
// unreadable, empty or malformed file `*config` is all-empty and the error
// says why; values of the wrong type leave their members empty (or 0) and are
// listed in the error while every other member is filled.
Status ReadConfig(const std::string& filename, Config* config);
// The same rules applied to YAML text already in memory.
Status ParseConfig(std::string_view text, Config* config);

// Converts a decimal text with an optional sign ("+5", "-1", "05") to an
// integer; any other text, or one out of range, gives nullopt.
std::optional<int64_t> ParseDecimal(std::string_view text);

}  // namespace kestrel

#endif  // KESTREL_CONFIG_H_

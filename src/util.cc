#include "util.h"

#include <sys/stat.h>

#include "aws.h"
#include "azure.h"
#include "base/filesystem.h"
#include "base/logger.h"
#include "prefixes.h"
#include "syslog.h"

namespace kestrel {

Status ValidateConfiguration(Config config) {
  return ValidateConfiguration(std::move(config), Env::Default());
}

Status ValidateConfiguration(Config config, const Env& env) {
  if (config.LogLevel.empty()) {
    Log().Print(Level::kWarning,
                "Level log_level is not found in configuration. So will set to info level");
  }
  if (config.SelectedCloud == "aws") {
    const AWSConfig& aws = config.AWSConfig;
    constexpr char kMissing[] = "AWS configuration parameters are missing or empty";
    if (aws.Region.empty() || aws.BucketName.empty()) return Status::Error(kMissing);
    if (Status s = ParsePrefixes(aws.Prefix, "aws.prefix").status(); !s.ok()) return s;
    bool no_source = false;
    Status proof = validateAwsCredentials(config, env, &no_source);
    if (no_source) return Status::Error(kMissing);
    if (!proof.ok()) {
      return Status::Error(fmt::format("AWS configuration provided are not valid: {}", proof));
    }
    return Status::OK();
  }
  if (config.SelectedCloud == "azure") {
    const AzureConfig& azure = config.AzureConfig;
    constexpr char kMissing[] = "azure configuration parameters are missing or empty";
    if (azure.AccountName.empty() || azure.Container.empty()) return Status::Error(kMissing);
    if (Status s = ParsePrefixes(azure.Prefix, "azure.prefix").status(); !s.ok()) return s;
    bool no_source = false;
    Status proof = validateAzureCredentials(config, env, &no_source);
    if (no_source) return Status::Error(kMissing);
    if (!proof.ok()) {
      return Status::Error(fmt::format("azure configuration provided are not valid: {}", proof));
    }
    return Status::OK();
  }
  return Status::Error(
      fmt::format("invalid cloud selected: {}. Supported only aws & azure", config.SelectedCloud));
}

Status validateSysLog(Config config) {
  if (config.SyslogConfig.IP.empty() || config.SyslogConfig.Port == 0) {
    return Status::Error(fmt::format("invalid syslog configuration.  IP : {}, Port: {}",
                                     config.SyslogConfig.IP, config.SyslogConfig.Port));
  }
  if (config.SyslogConfig.Protocol == "tls") {
    const TlsOptions tls = TlsOptionsFromConfig(config.SyslogConfig);
    if (!tls.key_file.empty()) {
      // Anyone who can read the key can pose as this sender.
      Result<FileInfo> info = PosixFileSystem().Stat(tls.key_file);
      if (!info.ok()) {
        return Status::Error(fmt::format("syslog key_file {}: {}", tls.key_file, info.status()));
      }
      if ((info->mode & S_IROTH) != 0) {
        return Status::Error(fmt::format("syslog key_file {} is readable by others", tls.key_file));
      }
    }
  }
  return Status::OK();
}

}  // namespace kestrel

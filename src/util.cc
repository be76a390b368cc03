#include "util.h"

#include "aws.h"
#include "azure.h"
#include "base/logger.h"
#include "prefixes.h"

namespace kestrel {

bool IsLocalSocketProtocol(std::string_view protocol) {
  return protocol == "unix" || protocol == "unixgram";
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
      return Status::WithCode(
          proof.IsUnavailable() ? Status::Code::kUnavailable : Status::Code::kError,
          fmt::format("AWS configuration provided are not valid: {}", proof));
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
      return Status::WithCode(
          proof.IsUnavailable() ? Status::Code::kUnavailable : Status::Code::kError,
          fmt::format("azure configuration provided are not valid: {}", proof));
    }
    return Status::OK();
  }
  return Status::Error(
      fmt::format("invalid cloud selected: {}. Supported only aws & azure", config.SelectedCloud));
}

Status validateSysLog(Config config) {
  // A local socket is reached by its path alone: asking for a port there
  // would have every such section refused, or carry a number that means
  // nothing.
  const bool port_needed = !IsLocalSocketProtocol(config.SyslogConfig.Protocol);
  if (config.SyslogConfig.IP.empty() || (port_needed && config.SyslogConfig.Port == 0)) {
    return Status::Error(fmt::format("invalid syslog configuration.  IP : {}, Port: {}",
                                     config.SyslogConfig.IP, config.SyslogConfig.Port));
  }
  return Status::OK();
}

}  // namespace kestrel

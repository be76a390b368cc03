// The checks of the cloud and syslog sections before the first pass. The
// other checks of start-up are in startup_checks.h. None of them logs
// anything but ValidateConfiguration's one warning.
#ifndef KESTREL_UTIL_H_
#define KESTREL_UTIL_H_

#include <optional>
#include <string>
#include <string_view>

#include "base/env.h"
#include "base/status.h"
#include "config.h"

namespace kestrel {

// Tests the log level's presence (a warning only) and the selected cloud's
// section, and proves the store's settings with one listing, made through
// `env`'s transport and waiting on its sleeper between attempts, all within
// kStartupProofDeadline and a last wait. Only a proof that the settings are
// wrong (an answer refusing them, a certificate that does not verify, a
// value the client takes for no setting) is kError or kNotFound; a store
// that could not be reached in time, failed inside, or answered with
// something that is not a listing is kUnavailable: it may pass.
Status ValidateConfiguration(Config config, const Env& env);

// ValidateConfiguration in its parts, for a reload that answers at once and
// proves the store only when the new settings are about to be used:
// WarnOfMissingLogLevel logs its warning; CheckCloudSection makes the checks
// that ask no service (the selected cloud, its section, its prefixes);
// ProveStoreSettings makes those and the proving listing, with the verdicts
// described above.
void WarnOfMissingLogLevel(const Config& config);
Status CheckCloudSection(const Config& config);
Status ProveStoreSettings(const Config& config, const Env& env);

// When `refusal` (ValidateConfiguration's) is the one for missing settings
// ("... configuration parameters are missing or empty"), the line that names
// them, e.g. "Missing or empty: aws.region, aws.bucket_name"; nullopt for
// any other refusal.
std::optional<std::string> MissingSettingsLine(const Config& config, const Status& refusal);

// The syslog section needs a non-empty ip and a non-zero port; with a local
// socket protocol (IsLocalSocketProtocol) ip is the socket's path and no
// port is needed.
Status validateSysLog(Config config);

// The networks a receiver is reached over, as `protocol` names them: every
// network of the receiver's dialer (output/dialer.h).
inline constexpr const char* kSyslogProtocols[] = {"udp",  "udp4", "udp6",     "tcp", "tcp4",
                                                   "tcp6", "unix", "unixgram", "tls", "relp"};

}  // namespace kestrel

#endif  // KESTREL_UTIL_H_

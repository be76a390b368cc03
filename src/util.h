// Checks of the configuration before the first pass.
//
// ValidateConfiguration and validateSysLog are the long-standing checks of
// the cloud and syslog sections. CheckSettings adds what else start-up can
// see without a file from the store, so that a mistake stops the daemon at
// once instead of failing every file or every pass: the protocol's name, the
// TLS files, the checkpoint's folder, the polling period and the CEF
// versions. ConfigWarnings names what is odd but does no harm to a pass.
// None of them logs anything but ValidateConfiguration's one warning.
#ifndef KESTREL_UTIL_H_
#define KESTREL_UTIL_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "config.h"
#include "env.h"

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
// The same in the real process's environment (Env::Default()).
Status ValidateConfiguration(Config config);

// One List Blobs request on the configured container; OK when it answers.
Status validateAzureCredentials(Config config);

// The syslog section needs a non-empty ip and a non-zero port; with a local
// socket protocol (IsLocalSocketProtocol) ip is the socket's path and no
// port is needed.
Status validateSysLog(Config config);

// The networks a receiver is reached over, as `protocol` names them: every
// network of the receiver's dialer (output/dialer.h).
inline constexpr const char* kSyslogProtocols[] = {"udp",  "udp4", "udp6",     "tcp", "tcp4",
                                                   "tcp6", "unix", "unixgram", "tls", "relp"};

// True for "unix" and "unixgram": the receiver is a socket on this host
// whose path is syslog.ip, and syslog.port has no part in it.
bool IsLocalSocketProtocol(std::string_view protocol);

// The first of these that fails, in this order: the protocol is one of
// kSyslogProtocols; with "unix" or "unixgram", an ip that is set is an
// absolute path short enough for a socket address; with "tls", each of ca_file, cert_file and
// key_file that is set can be read, cert_file and key_file come together and the key is not
// readable by others; checkpoint_file is set, its folder under `env.root` exists (it is created
// when missing) and a file can be written in it; interval_minutes is a usable period; cef_versions
// lists only 0 and
// 1. Files are reached through `env.fs`.
Status CheckSettings(const Config& config, const Env& env);

// One line for each key of the file that names no setting, one for a port
// set beside a local socket protocol, and one for each file holding
// credentials that others may read: the configuration file
// (when it holds a key, token or secret), the unit's environment file and
// the Azure client certificate.
std::vector<std::string> ConfigWarnings(const Config& config, const Env& env);

// A setting's file path: taken under `root` unless absolute; empty stays empty.
std::string PathUnderRoot(const std::string& path, const std::string& root);

}  // namespace kestrel

#endif  // KESTREL_UTIL_H_

// Checks of the configuration before the first pass.
#ifndef KESTREL_UTIL_H_
#define KESTREL_UTIL_H_

#include "base/status.h"
#include "config.h"
#include "env.h"

namespace kestrel {

// Tests the log level's presence (a warning only) and the selected cloud's
// section; for Azure also proves the credentials with one listing, made
// through `env`'s transport and waiting on its sleeper between attempts.
Status ValidateConfiguration(Config config, const Env& env);
// The same in the real process's environment (Env::Default()).
Status ValidateConfiguration(Config config);

// One List Blobs request on the configured container; OK when it answers.
Status validateAzureCredentials(Config config);

// The syslog section needs a non-empty ip and a non-zero port; with
// protocol "tls", a key_file must exist and must not be readable by others.
Status validateSysLog(Config config);

}  // namespace kestrel

#endif  // KESTREL_UTIL_H_

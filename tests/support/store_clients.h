// Store client options on the host's own clock and sleeper, for tests that
// talk to an emulator or a local server as the daemon would.
#ifndef KESTREL_TESTS_SUPPORT_STORE_CLIENTS_H_
#define KESTREL_TESTS_SUPPORT_STORE_CLIENTS_H_

#include "base/shutdown.h"
#include "base/timeutil.h"
#include "store/azure_client.h"
#include "store/s3_client.h"

namespace kestrel::testing {

// `options` with the system clock and sleeper where it names none.
template <typename Options>
Options OnHostClock(Options options) {
  if (options.clock == nullptr) options.clock = &SystemClock();
  if (options.sleeper == nullptr) options.sleeper = &SystemSleeper();
  return options;
}

inline AzureClientOptions HostAzureOptions() { return OnHostClock(AzureClientOptions{}); }

}  // namespace kestrel::testing

#endif  // KESTREL_TESTS_SUPPORT_STORE_CLIENTS_H_

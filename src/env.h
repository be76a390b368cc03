// The platform edges that the daemon's logic reaches: the clock, waiting,
// files, the stop request, connections to the store and to the receiver.
//
// One Env is made by main (Env::Default(), with the test-only knobs filled
// from the environment in one place) and passed down by reference; each
// module below takes only the pieces it uses. Tests start from
// Env::Default() and replace the pieces they want to fake or break, as
// leveldb's EnvWrapper does.
//
// An Env holds pointers it does not own: what they point to must outlive
// every pass run with it. Copying an Env is cheap and shares those objects.
// The factories are called from the pass's thread only.
#ifndef KESTREL_ENV_H_
#define KESTREL_ENV_H_

#include <functional>
#include <memory>
#include <string>

#include "base/filesystem.h"
#include "base/http.h"
#include "base/shutdown.h"
#include "base/status.h"
#include "base/timeutil.h"
#include "config.h"
#include "output/net.h"

namespace kestrel {

struct Env {
  // The installation root; the checkpoint path is root + checkpoint_file.
  std::string root;
  const Clock* clock = nullptr;
  Sleeper* sleeper = nullptr;
  FileSystem* fs = nullptr;
  const StopSource* stop = nullptr;
  // A new connection to the store: one per download in flight, each used
  // again by later downloads.
  std::function<std::unique_ptr<HttpTransport>()> new_transport;
  // The receiver's dialer for one pass, built from the syslog settings (the
  // TLS trust anchors and client certificate are loaded once per pass).
  std::function<Result<std::unique_ptr<Dialer>>(const SyslogConfig&)> new_dialer;
  // Objects that download while an earlier one is forwarded.
  int read_ahead = 0;

  // The real process's: the install root, the system clock and sleeper,
  // POSIX files, the process stop, libcurl and the host's sockets.
  static Env Default();
};

}  // namespace kestrel

#endif  // KESTREL_ENV_H_

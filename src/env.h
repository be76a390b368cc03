// The platform edges that the daemon's logic reaches: the clock, waiting,
// files, the stop request, connections to the store and to the receiver.
//
// One Env is made by main (Env::Default(), with the test-only settings read
// from the process environment in one place and applied to it) and passed
// down by reference; each module below takes only the pieces it uses. Tests
// start from Env::Default() and replace the pieces they want to fake or
// break, as leveldb's EnvWrapper does.
//
// An Env holds pointers it does not own: what they point to must outlive
// every pass run with it. Copying an Env is cheap and shares those objects.
// The factories are called from the pass's thread only.
#ifndef KESTREL_ENV_H_
#define KESTREL_ENV_H_

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/environment.h"
#include "base/filesystem.h"
#include "base/http.h"
#include "base/recorder.h"
#include "base/shutdown.h"
#include "base/status.h"
#include "base/timeutil.h"
#include "config.h"
#include "health.h"
#include "output/connection.h"
#include "quarantine.h"
#include "store/token_service.h"

namespace kestrel {

struct Env {
  // The installation root, with its trailing slash; the configuration,
  // checkpoint and lock paths are formed under it.
  std::string root;
  const Clock* clock = nullptr;
  // Every wait between two attempts of a call to the store.
  Sleeper* sleeper = nullptr;
  FileSystem* fs = nullptr;
  const StopSource* stop = nullptr;
  // Asks for the configuration to be read again before the next pass.
  const ReloadSource* reload = nullptr;
  // A new connection to the store: one for the listings and one per download
  // in flight, each used again by later downloads.
  std::function<std::unique_ptr<HttpTransport>()> new_transport;
  // The receiver's dialer for one pass, built from the syslog settings (the
  // TLS trust anchors and client certificate are loaded once per pass);
  // every wait of its connections ends on `stop`.
  std::function<Result<std::unique_ptr<Dialer>>(const SyslogConfig&)> new_dialer;
  // Objects that download while an earlier one is forwarded.
  int read_ahead = 0;
  // Files sent to the receiver at once, each on a connection of its own.
  int files_in_flight = 1;
  // The process's environment variables, as far as the daemon reads them:
  // the clouds' own credential and endpoint variables.
  EnvironmentReader environment;
  // The quarantine's back-off and bounds (its noun is the pass's to set).
  QuarantineOptions quarantine;
  // Hears what the loop, the passes, the store clients and the forwarder
  // do (metrics, health); the connector puts its own in place. Thread-safe.
  Recorder* recorder = &NoRecorder();
  // How long a running pass may show no progress before the health check
  // and the service manager's watchdog take it for held.
  std::chrono::nanoseconds progress_window = kProgressWindow;

  // The real process's: the install root, the system clock and sleeper,
  // POSIX files, the process stop, libcurl and the host's sockets.
  static Env Default();

  std::string config_path() const { return root + "config/config.yaml"; }
  // Held by the running daemon: a second one refuses to start.
  std::string lock_path() const { return root + "kestrel-relay.lock"; }
};

// `env` whose store connections also trust the certificate authorities of
// `ca_file` (a store's ca_file setting; relative paths lie under the root).
// An empty `ca_file` changes nothing. Connections that are not libcurl's
// (test fakes) are left as they are.
Result<Env> WithStoreCaFile(Env env, const std::string& ca_file);

// How the credential providers reach their token services from `env`: its
// environment, clock, files and stop.
TokenServiceOptions TokenServicesOf(const Env& env);

// Settings that only end-to-end tests and benchmarks change, so that a suite
// of faults against the real binary runs in minutes instead of hours. They
// come from environment variables an operator never sets; main reads them
// once (ReadTestOnlySettings) and applies them to its Env.
struct TestOnlySettings {
  // KESTREL_TEST_ONLY_RETRY_DELAY_SCALE: every retry wait is multiplied by
  // it (0 waits not at all); neither the attempts nor what retries change.
  double retry_delay_scale = 1.0;
  // KESTREL_TEST_ONLY_HTTP_TIMINGS, "<connect ms>,<low-speed bytes/s>,
  // <low-speed s>": the store connections' limits.
  std::optional<CurlTransportOptions> http_timings;
  // KESTREL_TEST_ONLY_READ_AHEAD, 0 to 64: objects downloading ahead.
  std::optional<int> read_ahead;
  // KESTREL_TEST_ONLY_QUARANTINE, "<every pass s>,<retry every s>,<keep s>,
  // <entries>": the quarantine's back-off and bounds.
  std::optional<QuarantineOptions> quarantine;
  // KESTREL_TEST_ONLY_PROGRESS_WINDOW_MS: the progress window, so that a
  // test sees a held pass in seconds.
  std::optional<std::chrono::milliseconds> progress_window;
  // KESTREL_TEST_ONLY_FILES_IN_FLIGHT, 1 to 64: files sent at once; 1 gives
  // the order of one file after another, for tests about that order.
  std::optional<int> files_in_flight;
};

inline constexpr char kRetryDelayScaleVariable[] = "KESTREL_TEST_ONLY_RETRY_DELAY_SCALE";
inline constexpr char kHttpTimingsVariable[] = "KESTREL_TEST_ONLY_HTTP_TIMINGS";
inline constexpr char kReadAheadVariable[] = "KESTREL_TEST_ONLY_READ_AHEAD";
inline constexpr char kQuarantineVariable[] = "KESTREL_TEST_ONLY_QUARANTINE";
inline constexpr char kProgressWindowVariable[] = "KESTREL_TEST_ONLY_PROGRESS_WINDOW_MS";

inline constexpr char kFilesInFlightVariable[] = "KESTREL_TEST_ONLY_FILES_IN_FLIGHT";

// Reads the variables above through `lookup` (std::getenv in main; null for
// an unset one). An unusable value leaves its setting at the default and
// adds one error naming the variable to `*problems`.
TestOnlySettings ReadTestOnlySettings(const std::function<const char*(const char*)>& lookup,
                                      std::vector<Status>* problems);

// The parsers behind ReadTestOnlySettings, one per variable's text.
Result<double> ParseRetryDelayScale(std::string_view text);
Result<CurlTransportOptions> ParseHttpTimings(std::string_view text);
Result<int> ParseReadAhead(std::string_view text);
Result<QuarantineOptions> ParseQuarantineSettings(std::string_view text);
Result<std::chrono::milliseconds> ParseProgressWindow(std::string_view text);
Result<int> ParseFilesInFlight(std::string_view text);

// Waits `scale` times as long as the sleeper it wraps. Thread-safe when that
// sleeper is; it must outlive this one.
class ScaledSleeper : public Sleeper {
 public:
  ScaledSleeper(Sleeper& inner, double scale) : inner_(inner), scale_(scale) {}
  void Sleep(std::chrono::nanoseconds duration) override;

 private:
  Sleeper& inner_;
  const double scale_;
};

// An Env with `settings` applied to `base`: the sleeper scaled through
// `*scaled` (which the caller keeps alive as long as the Env), transports
// with the timings, the read-ahead, the quarantine's schedule, the progress
// window, the files in flight.
Env WithTestOnlySettings(Env base, const TestOnlySettings& settings,
                         std::unique_ptr<ScaledSleeper>* scaled);

}  // namespace kestrel

#endif  // KESTREL_ENV_H_

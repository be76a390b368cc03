/*
 * Builds the daemon's Env and lets callers derive changed copies of it. Default fills every piece
 * from process-wide objects, while WithStoreCaFile and WithTestOnlySettings take an Env by value
 * and return an altered copy. The test-only path runs in a fixed order. ReadTestOnlySettings looks
 * up each variable, passes its text to that variable's parser, and keeps only values that parse
 * whole, collecting one error per bad variable. WithTestOnlySettings then lays the kept values
 * over a base Env. Both With functions set new_transport, so the one applied last decides how
 * store connections are built.
 */
#include "env.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "record_stream.h"
#include "syslog.h"

namespace kestrel {
namespace {

// A plain decimal in [1, 10^9].
std::optional<long> ParsePositive(std::string_view text) {
  // Only one to ten ASCII digits pass, so signs, spaces and an eleven-character text such as
  // "00000000001" are refused even when the value would fit.
  if (text.empty() || text.size() > 10) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  long value = 0;
  // The result is not checked: the digit loop guarantees something parses, and an out-of-range
  // text leaves value at 0, which the range test below rejects.
  std::from_chars(text.data(), text.data() + text.size(), value);
  // Example: "1000000000" gives 10^9 and passes, while "0" and "1000000001" fail here.
  if (value < 1 || value > 1000000000) return std::nullopt;
  return value;
}

}  // namespace

// Every pointer goes to a process-wide object, so copies of this Env share them. The dialer
// factory uses ProcessStop directly rather than env.stop, so replacing env.stop later does not
// reach dialers it makes.
Env Env::Default() {
  Env env;
  env.root = kInstallRoot;
  env.clock = &SystemClock();
  env.sleeper = &SystemSleeper();
  env.fs = &PosixFileSystem();
  env.stop = &ProcessStop();
  env.reload = &ProcessReload();
  env.new_transport = [] { return std::make_unique<CurlTransport>(); };
  env.new_dialer = [](const SyslogConfig& syslog) {
    return NewSyslogDialer(syslog, &ProcessStop());
  };
  // recorder, quarantine and progress_window keep the struct's defaults.
  env.read_ahead = kReadAheadObjects;
  env.files_in_flight = kFilesInFlight;
  env.environment = ProcessEnvironment();
  return env;
}

Result<Env> WithStoreCaFile(Env env, const std::string& ca_file) {
  // Returning early also keeps front() below from running on an empty string.
  if (ca_file.empty()) return env;
  // A relative path is joined to root, which ends in a slash: root "/opt/k/" and "certs/ca.pem"
  // give "/opt/k/certs/ca.pem".
  const std::string path = ca_file.front() == '/' ? ca_file : env.root + ca_file;
  // The anchors are loaded once, through env.fs, and shared by every transport the new factory
  // makes; if loading fails, its status is returned instead of an Env.
  Result<std::shared_ptr<const TrustAnchors>> anchors = TrustAnchors::Load(*env.fs, path);
  if (!anchors.ok()) return anchors.status();
  // The old factory is captured by value and wrapped; if it is empty, a default CurlTransport is
  // made instead.
  env.new_transport = [base = env.new_transport, anchors = *anchors] {
    std::unique_ptr<HttpTransport> transport = base ? base() : std::make_unique<CurlTransport>();
    // Only a CurlTransport receives the anchors; any other transport type is returned unchanged.
    if (auto* curl = dynamic_cast<CurlTransport*>(transport.get()))
      curl->set_trust_anchors(anchors);
    return transport;
  };
  return env;
}

// clock and fs are copied only when non-null, so the options keep their own defaults otherwise;
// stop is copied even when it is null.
TokenServiceOptions TokenServicesOf(const Env& env) {
  TokenServiceOptions options;
  options.environment = env.environment;
  if (env.clock != nullptr) options.clock = env.clock;
  if (env.fs != nullptr) options.fs = env.fs;
  options.stop = env.stop;
  return options;
}

// strtod needs a NUL-terminated string, hence the copy. It skips leading whitespace, so " 2" is
// accepted, but end must reach the terminator, so "2x" fails. "0.5" halves every wait.
Result<double> ParseRetryDelayScale(std::string_view text) {
  const std::string copy(text);
  char* end = nullptr;
  const double value = std::strtod(copy.c_str(), &end);
  // The empty check matters: strtod on "" leaves end on the terminator with value 0, which would
  // otherwise pass. inf, nan and negative values are refused here.
  if (copy.empty() || *end != '\0' || !std::isfinite(value) || value < 0) {
    return Status::Error(fmt::format("{} must be a number of at least 0, not \"{}\"",
                                     kRetryDelayScaleVariable, text));
  }
  return value;
}

Result<CurlTransportOptions> ParseHttpTimings(std::string_view text) {
  std::optional<long> parts[3];
  size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    // The first two fields end at a comma and the last runs to the end of the text, so an extra
    // comma makes the last field non-numeric. Example: "5000,1,30" gives a 5 s connect timeout, 1
    // byte/s and 30 s.
    const size_t comma = i < 2 ? text.find(',', start) : text.size();
    // A missing comma stops the loop and leaves the later parts unset, so the check below reports
    // the whole text.
    if (comma == std::string_view::npos) break;
    parts[i] = ParsePositive(text.substr(start, comma - start));
    start = comma + 1;
  }
  if (!parts[0] || !parts[1] || !parts[2]) {
    return Status::Error(
        fmt::format("{} must be \"<connect ms>,<low speed bytes/s>,<low speed s>\", each from 1 to "
                    "1000000000, not \"{}\"",
                    kHttpTimingsVariable, text));
  }
  CurlTransportOptions options;
  options.connect_timeout = std::chrono::milliseconds(*parts[0]);
  options.low_speed_limit = *parts[1];
  options.low_speed_time = std::chrono::seconds(*parts[2]);
  return options;
}

Result<QuarantineOptions> ParseQuarantineSettings(std::string_view text) {
  std::optional<long> parts[4];
  size_t start = 0;
  for (int i = 0; i < 4; ++i) {
    // The splitting is the same as in ParseHttpTimings, but with four fields: "60,300,86400,1000"
    // gives 60 s, 300 s, one day and 1000 entries.
    const size_t comma = i < 3 ? text.find(',', start) : text.size();
    if (comma == std::string_view::npos) break;
    parts[i] = ParsePositive(text.substr(start, comma - start));
    start = comma + 1;
  }
  if (!parts[0] || !parts[1] || !parts[2] || !parts[3]) {
    return Status::Error(fmt::format(
        "{} must be \"<every pass s>,<retry every s>,<keep s>,<entries>\", each from 1 to "
        "1000000000, not \"{}\"",
        kQuarantineVariable, text));
  }
  QuarantineOptions options;
  options.every_pass_for = std::chrono::seconds(*parts[0]);
  options.retry_every = std::chrono::seconds(*parts[1]);
  options.keep_for = std::chrono::seconds(*parts[2]);
  // The cast cannot lose anything, since ParsePositive caps the value at 10^9.
  options.max_entries = static_cast<size_t>(*parts[3]);
  return options;
}

Result<int> ParseReadAhead(std::string_view text) {
  int value = -1;
  // from_chars must consume the whole text and rejects a leading '+' or space; "-1" parses but
  // fails the range check. 0 is allowed here.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < 0 ||
      value > 64) {
    return Status::Error(fmt::format("{} must be a number of objects from 0 to 64, not \"{}\"",
                                     kReadAheadVariable, text));
  }
  return value;
}

Result<std::chrono::milliseconds> ParseProgressWindow(std::string_view text) {
  const std::optional<long> ms = ParsePositive(text);
  if (!ms) {
    return Status::Error(
        fmt::format("{} must be a number of milliseconds from 1 to 1000000000, "
                    "not \"{}\"",
                    kProgressWindowVariable, text));
  }
  return std::chrono::milliseconds(*ms);
}

Result<int> ParseFilesInFlight(std::string_view text) {
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Unlike read-ahead, 0 is refused: at least one file must be in flight.
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < 1 ||
      value > 64) {
    return Status::Error(fmt::format("{} must be a number of files from 1 to 64, not \"{}\"",
                                     kFilesInFlightVariable, text));
  }
  return value;
}

TestOnlySettings ReadTestOnlySettings(const std::function<const char*(const char*)>& lookup,
                                      std::vector<Status>* problems) {
  TestOnlySettings settings;
  // Each setting is taken only when its whole text is usable.
  auto read = [&](const char* name, auto parse, auto apply) {
    // An unset variable leaves its setting at the default and adds no problem; errors are appended
    // in the order of the calls below.
    const char* text = lookup(name);
    if (text == nullptr) return;
    auto parsed = parse(text);
    if (parsed.ok()) {
      apply(*parsed);
    } else {
      problems->push_back(parsed.status());
    }
  };
  read(kRetryDelayScaleVariable, ParseRetryDelayScale,
       [&](double scale) { settings.retry_delay_scale = scale; });
  read(kHttpTimingsVariable, ParseHttpTimings,
       [&](const CurlTransportOptions& timings) { settings.http_timings = timings; });
  read(kReadAheadVariable, ParseReadAhead, [&](int objects) { settings.read_ahead = objects; });
  read(kQuarantineVariable, ParseQuarantineSettings,
       [&](const QuarantineOptions& options) { settings.quarantine = options; });
  read(kProgressWindowVariable, ParseProgressWindow,
       [&](std::chrono::milliseconds window) { settings.progress_window = window; });
  read(kFilesInFlightVariable, ParseFilesInFlight,
       [&](int files) { settings.files_in_flight = files; });
  return settings;
}

// The count is converted to double, scaled and truncated back: 1 s at scale 0.001 gives 1 ms, and
// scale 0 passes a zero wait on.
void ScaledSleeper::Sleep(std::chrono::nanoseconds duration) {
  inner_.Sleep(std::chrono::nanoseconds(
      static_cast<int64_t>(static_cast<double>(duration.count()) * scale_)));
}

Env WithTestOnlySettings(Env base, const TestOnlySettings& settings,
                         std::unique_ptr<ScaledSleeper>* scaled) {
  // A scale of exactly 1.0 leaves both the sleeper and *scaled untouched. Otherwise base.sleeper
  // must be non-null, and it ends up pointing into *scaled.
  if (settings.retry_delay_scale != 1.0) {
    *scaled = std::make_unique<ScaledSleeper>(*base.sleeper, settings.retry_delay_scale);
    base.sleeper = scaled->get();
  }
  if (settings.http_timings) {
    // This discards base's factory, including one made by WithStoreCaFile; CA anchors survive only
    // when WithStoreCaFile is applied to the result.
    base.new_transport = [timings = *settings.http_timings] {
      return std::make_unique<CurlTransport>(timings);
    };
  }
  // Each optional overrides only when it is set, so unset settings keep base's values.
  if (settings.read_ahead) base.read_ahead = *settings.read_ahead;
  if (settings.quarantine) base.quarantine = *settings.quarantine;
  if (settings.progress_window) base.progress_window = *settings.progress_window;
  if (settings.files_in_flight) base.files_in_flight = *settings.files_in_flight;
  return base;
}

}  // namespace kestrel

#include "test_only_settings.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace kestrel {
namespace {

// A plain decimal in [1, 10^9].
std::optional<long> ParsePositive(std::string_view text) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  long value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  if (value < 1 || value > 1000000000) return std::nullopt;
  return value;
}

// N plain decimals in [1, 10^9] separated by commas, or nullopt.
template <size_t N>
std::optional<std::array<long, N>> ParsePositiveList(std::string_view text) {
  std::array<long, N> values{};
  size_t start = 0;
  for (size_t i = 0; i < N; ++i) {
    const size_t comma = i + 1 < N ? text.find(',', start) : text.size();
    if (comma == std::string_view::npos) return std::nullopt;
    const std::optional<long> value = ParsePositive(text.substr(start, comma - start));
    if (!value) return std::nullopt;
    values[i] = *value;
    start = comma + 1;
  }
  return values;
}

}  // namespace

Result<double> ParseRetryDelayScale(std::string_view text) {
  const std::string copy(text);
  char* end = nullptr;
  const double value = std::strtod(copy.c_str(), &end);
  if (copy.empty() || *end != '\0' || !std::isfinite(value) || value < 0) {
    return Status::Error(fmt::format("{} must be a number of at least 0, not \"{}\"",
                                     kRetryDelayScaleVariable, text));
  }
  return value;
}

Result<CurlTransportOptions> ParseHttpTimings(std::string_view text) {
  const std::optional<std::array<long, 3>> parts = ParsePositiveList<3>(text);
  if (!parts) {
    return Status::Error(
        fmt::format("{} must be \"<connect ms>,<low speed bytes/s>,<low speed s>\", each from 1 to "
                    "1000000000, not \"{}\"",
                    kHttpTimingsVariable, text));
  }
  CurlTransportOptions options;
  options.connect_timeout = std::chrono::milliseconds((*parts)[0]);
  options.low_speed_limit = (*parts)[1];
  options.low_speed_time = std::chrono::seconds((*parts)[2]);
  return options;
}

Result<QuarantineOptions> ParseQuarantineSettings(std::string_view text) {
  const std::optional<std::array<long, 4>> parts = ParsePositiveList<4>(text);
  if (!parts) {
    return Status::Error(fmt::format(
        "{} must be \"<every pass s>,<retry every s>,<keep s>,<entries>\", each from 1 to "
        "1000000000, not \"{}\"",
        kQuarantineVariable, text));
  }
  QuarantineOptions options;
  options.every_pass_for = std::chrono::seconds((*parts)[0]);
  options.retry_every = std::chrono::seconds((*parts)[1]);
  options.keep_for = std::chrono::seconds((*parts)[2]);
  options.max_entries = static_cast<size_t>((*parts)[3]);
  return options;
}

Result<int> ParseReadAhead(std::string_view text) {
  int value = -1;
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

TestOnlySettings ReadTestOnlySettings(const std::function<const char*(const char*)>& lookup,
                                      std::vector<Status>* problems) {
  TestOnlySettings settings;
  // Each setting is taken only when its whole text is usable.
  auto read = [&](const char* name, auto parse, auto apply) {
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
  return settings;
}

void ScaledSleeper::Sleep(std::chrono::nanoseconds duration) {
  inner_.Sleep(std::chrono::nanoseconds(
      static_cast<int64_t>(static_cast<double>(duration.count()) * scale_)));
}

Env WithTestOnlySettings(Env base, const TestOnlySettings& settings,
                         std::unique_ptr<ScaledSleeper>* scaled, PassTuning* tuning) {
  if (settings.retry_delay_scale != 1.0) {
    *scaled = std::make_unique<ScaledSleeper>(*base.sleeper, settings.retry_delay_scale);
    base.sleeper = scaled->get();
  }
  if (settings.http_timings) {
    base.new_transport = [timings = *settings.http_timings] {
      return std::make_unique<CurlTransport>(timings);
    };
  }
  if (settings.read_ahead) tuning->read_ahead = *settings.read_ahead;
  if (settings.quarantine) tuning->quarantine = *settings.quarantine;
  if (settings.progress_window) tuning->progress_window = *settings.progress_window;
  return base;
}

}  // namespace kestrel

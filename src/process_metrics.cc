/*
 * Reads the process's own /proc files at each Collect and turns them into one-sample metric
 * families. The process stat file gives CPU time, memory and start ticks; the system stat file
 * adds the boot time; the fd folder gives a count; the limits file gives the open-file limit. Each
 * source is read on its own, and a failure drops only the families that depend on it. The parsers
 * are plain functions over text, and the constructor fills unset units from sysconf once.
 */
#include "process_metrics.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <memory>
#include <utility>

#include "base/fileutil.h"

namespace kestrel {
namespace {

// The files read are a few hundred bytes; a larger one is not the file
// expected.
constexpr size_t kMaxProcFileBytes = 64 * 1024;

// The whole text must be digits. An empty string, a sign or trailing text such as "unlimited"
// gives nullopt.
std::optional<uint64_t> ParseNumber(std::string_view text) {
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The blank-separated words of `text`.
std::vector<std::string_view> Words(std::string_view text) {
  // Splits on space, tab and newline only, and runs of them count as one. For example, "  a\tb\n"
  // gives "a" and "b".
  std::vector<std::string_view> words;
  size_t at = 0;
  while (at < text.size()) {
    const size_t start = text.find_first_not_of(" \t\n", at);
    if (start == std::string_view::npos) break;
    const size_t end = std::min(text.find_first_of(" \t\n", start), text.size());
    words.push_back(text.substr(start, end - start));
    at = end;
  }
  return words;
}

// The whole of a small file, read with plain system calls; nullopt when it
// cannot be read or is larger than kMaxProcFileBytes.
std::optional<std::string> ReadSmallFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  std::string text;
  char buffer[4096];
  // Reads in 4 KiB pieces until read returns 0. An interrupted read is retried and any other error
  // gives nullopt. The bound is checked after each append, so a file of exactly kMaxProcFileBytes
  // is still accepted.
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    text.append(buffer, static_cast<size_t>(n));
    if (text.size() > kMaxProcFileBytes) return std::nullopt;
  }
}

// The entries of the fd folder but "." and "..", up to kMaxCountedFds.
// Counts the descriptor it reads the folder with, as other clients do.
std::optional<uint64_t> CountEntries(const std::string& path) {
  // closedir runs as the deleter on every return path.
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), &::closedir);
  if (dir == nullptr) return std::nullopt;
  uint64_t count = 0;
  while (count < kMaxCountedFds) {
    const dirent* entry = ::readdir(dir.get());
    // A null from readdir ends the loop, and the count so far is returned.
    if (entry == nullptr) break;
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    ++count;
  }
  return count;
}

// Builds one unlabeled sample, setting the counter's value for Counter and the gauge's value for
// every other type.
prometheus::MetricFamily Family(std::string name, std::string help, prometheus::MetricType type,
                                double value) {
  prometheus::MetricFamily family;
  family.name = std::move(name);
  family.help = std::move(help);
  family.type = type;
  family.metric.emplace_back();
  if (type == prometheus::MetricType::Counter) {
    family.metric.back().counter.value = value;
  } else {
    family.metric.back().gauge.value = value;
  }
  return family;
}

}  // namespace

std::optional<ProcStat> ParseProcStat(std::string_view text) {
  const size_t name_end = text.rfind(')');
  if (name_end == std::string_view::npos) return std::nullopt;
  // Field 3 (the state) is the first word after the name.
  const std::vector<std::string_view> words = Words(text.substr(name_end + 1));
  const auto field = [&](size_t number) -> std::optional<uint64_t> {
    // Words after the name start at field 3, so field 14 is words[11]. A line too short for a
    // field gives nullopt.
    const size_t index = number - 3;
    if (index >= words.size()) return std::nullopt;
    return ParseNumber(words[index]);
  };
  ProcStat stat;
  const std::pair<size_t, uint64_t*> kFields[] = {{14, &stat.user_ticks},
                                                  {15, &stat.system_ticks},
                                                  {22, &stat.start_ticks},
                                                  {23, &stat.virtual_bytes},
                                                  {24, &stat.resident_pages}};
  // All five fields must parse, or the whole stat is dropped. Fields not listed, such as the state
  // letter, are not checked.
  for (const auto& [number, value] : kFields) {
    const std::optional<uint64_t> parsed = field(number);
    if (!parsed) return std::nullopt;
    *value = *parsed;
  }
  return stat;
}

std::optional<uint64_t> ParseBootTime(std::string_view text) {
  while (!text.empty()) {
    const size_t end = std::min(text.find('\n'), text.size());
    const std::vector<std::string_view> words = Words(text.substr(0, end));
    // Only a line of exactly two words starting "btime" counts, and the first such line wins.
    if (words.size() == 2 && words[0] == "btime") return ParseNumber(words[1]);
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return std::nullopt;
}

std::optional<uint64_t> ParseMaxOpenFiles(std::string_view text) {
  constexpr std::string_view kName = "Max open files";
  while (!text.empty()) {
    const size_t end = std::min(text.find('\n'), text.size());
    const std::string_view line = text.substr(0, end);
    if (line.starts_with(kName)) {
      // Soft limit, hard limit, units.
      const std::vector<std::string_view> words = Words(line.substr(kName.size()));
      if (words.empty()) return std::nullopt;
      return ParseNumber(words[0]);  // "unlimited" does not parse
    }
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return std::nullopt;
}

ProcessMetrics::ProcessMetrics(ProcessMetricsOptions options)
    : options_([&] {
        // Any non-positive value, not only 0, is replaced from sysconf. sysconf can itself return
        // -1, which CollectOrThrow handles for ticks.
        if (options.ticks_per_second <= 0) options.ticks_per_second = ::sysconf(_SC_CLK_TCK);
        if (options.page_bytes <= 0) options.page_bytes = ::sysconf(_SC_PAGESIZE);
        return std::move(options);
      }()) {}

std::vector<prometheus::MetricFamily> ProcessMetrics::Collect() const {
  // Called by the endpoint's server from a C callback: nothing may leave it
  // as an exception, not even a failed allocation.
  try {
    // On any exception the scrape gets none of the process metrics, not even those gathered before
    // it.
    return CollectOrThrow();
  } catch (...) {
    return {};
  }
}

std::vector<prometheus::MetricFamily> ProcessMetrics::CollectOrThrow() const {
  using prometheus::MetricType;
  // By default this is "/proc/self".
  const std::string self = options_.proc + "/" + options_.self;
  std::vector<prometheus::MetricFamily> families;
  // Falls back to 100 ticks per second when the setting is still not positive, so the divisions
  // below never use zero or a negative number.
  const double ticks = options_.ticks_per_second > 0 ? options_.ticks_per_second : 100;
  const std::optional<std::string> stat_text = ReadSmallFile(self + "/stat");
  const std::optional<ProcStat> stat = stat_text ? ParseProcStat(*stat_text) : std::nullopt;
  if (stat) {
    families.push_back(Family(
        "process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
        MetricType::Counter, static_cast<double>(stat->user_ticks + stat->system_ticks) / ticks));
    families.push_back(Family("process_virtual_memory_bytes", "Virtual memory size in bytes.",
                              MetricType::Gauge, static_cast<double>(stat->virtual_bytes)));
    families.push_back(Family(
        "process_resident_memory_bytes", "Resident memory size in bytes.", MetricType::Gauge,
        static_cast<double>(stat->resident_pages) * static_cast<double>(options_.page_bytes)));
    const std::optional<std::string> proc_stat = ReadSmallFile(options_.proc + "/stat");
    // The start time needs both files, and /proc/stat is read only when the process stat parsed.
    if (const std::optional<uint64_t> boot = proc_stat ? ParseBootTime(*proc_stat) : std::nullopt) {
      families.push_back(
          Family("process_start_time_seconds",
                 "Start time of the process since unix epoch in seconds.", MetricType::Gauge,
                 static_cast<double>(*boot) + static_cast<double>(stat->start_ticks) / ticks));
    }
  }
  // The fd count and the limit do not depend on the stat file, so either one appears even when
  // stat could not be read.
  if (const std::optional<uint64_t> open = CountEntries(self + "/fd")) {
    families.push_back(Family("process_open_fds", "Number of open file descriptors.",
                              MetricType::Gauge, static_cast<double>(*open)));
  }
  const std::optional<std::string> limits = ReadSmallFile(self + "/limits");
  // An "unlimited" soft limit gives nullopt here and leaves process_max_fds out of the scrape.
  if (const std::optional<uint64_t> max = limits ? ParseMaxOpenFiles(*limits) : std::nullopt) {
    families.push_back(Family("process_max_fds", "Maximum number of open file descriptors.",
                              MetricType::Gauge, static_cast<double>(*max)));
  }
  return families;
}

}  // namespace kestrel

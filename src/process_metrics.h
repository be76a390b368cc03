// The standard process metrics that Prometheus dashboards expect of every
// target (process_cpu_seconds_total, process_resident_memory_bytes,
// process_virtual_memory_bytes, process_open_fds, process_max_fds,
// process_start_time_seconds), read from /proc when a scrape asks.
// prometheus-cpp has no collector for them.
//
// Each read is bounded (a few pages of text, a bounded count of descriptors)
// and nothing throws: a metric whose source cannot be read or parsed is left
// out of that scrape.
#ifndef KESTREL_PROCESS_METRICS_H_
#define KESTREL_PROCESS_METRICS_H_

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrel {

// What /proc/<pid>/stat says of the process, in the units it uses.
struct ProcStat {
  uint64_t user_ticks = 0;      // utime, field 14
  uint64_t system_ticks = 0;    // stime, field 15
  uint64_t start_ticks = 0;     // starttime, field 22: since boot
  uint64_t virtual_bytes = 0;   // vsize, field 23
  uint64_t resident_pages = 0;  // rss, field 24
};

// The fields above from the text of /proc/<pid>/stat. The command name (field
// 2) is taken to the last ')', since it may hold blanks and parentheses.
std::optional<ProcStat> ParseProcStat(std::string_view text);
// The "btime" line of /proc/stat: the boot time in Unix seconds.
std::optional<uint64_t> ParseBootTime(std::string_view text);
// The soft limit of "Max open files" in /proc/<pid>/limits; nullopt when it
// is "unlimited" or the line is missing.
std::optional<uint64_t> ParseMaxOpenFiles(std::string_view text);

// Where the collector reads, and the units of what it reads.
struct ProcessMetricsOptions {
  // The proc file system; tests point it at a folder of fixtures.
  std::string proc = "/proc";
  // The process's folder under it.
  std::string self = "self";
  // sysconf's _SC_CLK_TCK and _SC_PAGESIZE when 0.
  long ticks_per_second = 0;
  long page_bytes = 0;
};

// Reads the process's figures at each Collect. Thread-safe: it keeps no
// state between scrapes.
class ProcessMetrics final : public prometheus::Collectable {
 public:
  explicit ProcessMetrics(ProcessMetricsOptions options = {});
  std::vector<prometheus::MetricFamily> Collect() const override;

 private:
  std::vector<prometheus::MetricFamily> CollectOrThrow() const;

  const ProcessMetricsOptions options_;
};

// The most descriptors counted in the process's fd folder: beyond it the
// count stops, and the metric shows the bound.
inline constexpr uint64_t kMaxCountedFds = 1u << 20;

}  // namespace kestrel

#endif  // KESTREL_PROCESS_METRICS_H_

// The process metrics read from /proc: the parsers on fixture texts, the
// collector on a folder laid out as /proc is, and on the real one.
#include "process_metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "support/daemon.h"

namespace kestrel {
namespace {

// A command name with blanks and parentheses, as a process may give itself.
constexpr char kStat[] =
    "4321 (kestrel (relay) x) S 1 4321 4321 0 -1 4194624 1500 0 0 0 250 130 0 0 20 0 5 0 "
    "123456 268435456 2048 18446744073709551615 1 1 0 0 0 0 0 4096 0 0 0 0 17 1 0 0 0 0 0\n";

constexpr char kProcStat[] =
    "cpu  1 2 3 4 5 6 7 0 0 0\ncpu0 1 2 3 4 5 6 7 0 0 0\nintr 1 2 3\nctxt 42\n"
    "btime 1709643600\nprocesses 999\n";

constexpr char kLimits[] =
    "Limit                     Soft Limit           Hard Limit           Units     \n"
    "Max cpu time              unlimited            unlimited            seconds   \n"
    "Max open files            1024                 524288               files     \n"
    "Max locked memory         8388608              8388608              bytes     \n";

TEST(ProcStat, TakesTheFieldsAfterTheCommandName) {
  const std::optional<ProcStat> stat = ParseProcStat(kStat);
  ASSERT_TRUE(stat.has_value());
  EXPECT_EQ(stat->user_ticks, 250u);
  EXPECT_EQ(stat->system_ticks, 130u);
  EXPECT_EQ(stat->start_ticks, 123456u);
  EXPECT_EQ(stat->virtual_bytes, 268435456u);
  EXPECT_EQ(stat->resident_pages, 2048u);
}

TEST(ProcStat, RefusesWhatIsNotAStatLine) {
  const char* kBroken[] = {
      "",
      "4321 kestrel S 1",        // no name in parentheses
      "4321 (kestrel) S 1 2 3",  // cut short
      "4321 (kestrel) S 1 4321 4321 0 -1 4194624 1500 0 0 0 x 130 0 0 20 0 5 0 1 2 3\n",
      "4321 (kestrel) S 1 4321 4321 0 -1 4194624 1500 0 0 0 -5 130 0 0 20 0 5 0 1 2 3\n",
  };
  for (const char* text : kBroken) EXPECT_EQ(ParseProcStat(text), std::nullopt) << text;
}

TEST(ProcStat, BootTimeAndOpenFilesLimit) {
  EXPECT_EQ(ParseBootTime(kProcStat), 1709643600u);
  EXPECT_EQ(ParseBootTime("cpu 1 2\nintr 3\n"), std::nullopt);
  EXPECT_EQ(ParseBootTime("btime\n"), std::nullopt);
  EXPECT_EQ(ParseMaxOpenFiles(kLimits), 1024u);
  EXPECT_EQ(ParseMaxOpenFiles("Max open files            unlimited            unlimited  files\n"),
            std::nullopt);
  EXPECT_EQ(ParseMaxOpenFiles("Max processes 10 10 processes\n"), std::nullopt);
}

// The values a scrape gives, by family name.
std::map<std::string, double> Values(const ProcessMetrics& metrics) {
  std::map<std::string, double> values;
  for (const prometheus::MetricFamily& family : metrics.Collect()) {
    EXPECT_EQ(family.metric.size(), 1u) << family.name;
    const prometheus::ClientMetric& metric = family.metric.front();
    values[family.name] =
        family.type == prometheus::MetricType::Counter ? metric.counter.value : metric.gauge.value;
  }
  return values;
}

class FixtureProc : public ::testing::Test {
 protected:
  void Write(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(proc_ + "/" + path).parent_path());
    std::ofstream(proc_ + "/" + path) << text;
  }
  ProcessMetrics Collector() const {
    return ProcessMetrics(ProcessMetricsOptions{proc_, "4321", 100, 4096});
  }
  testing::TempRoot root_;
  const std::string proc_ = root_.path() + "/proc";
};

TEST_F(FixtureProc, EveryFamilyFromItsFile) {
  Write("4321/stat", kStat);
  Write("stat", kProcStat);
  Write("4321/limits", kLimits);
  for (const char* fd : {"0", "1", "2", "7"}) Write(std::string("4321/fd/") + fd, "");
  const std::map<std::string, double> values = Values(Collector());
  const std::map<std::string, double> expected = {
      {"process_cpu_seconds_total", 3.8},  // (250 + 130) / 100
      {"process_virtual_memory_bytes", 268435456},
      {"process_resident_memory_bytes", 2048.0 * 4096},
      {"process_start_time_seconds", 1709643600 + 1234.56},
      {"process_open_fds", 4},
      {"process_max_fds", 1024},
  };
  ASSERT_EQ(values.size(), expected.size()) << ::testing::PrintToString(values);
  for (const auto& [name, value] : expected) EXPECT_DOUBLE_EQ(values.at(name), value) << name;
}

TEST_F(FixtureProc, WhatCannotBeReadIsLeftOut) {
  // No stat of the process, a limits file without the line, no fd folder:
  // nothing is made up.
  Write("stat", kProcStat);
  Write("4321/limits", "Limit Soft Hard Units\n");
  EXPECT_TRUE(Values(Collector()).empty());
  // A stat file but no boot time: all but the start time.
  Write("4321/stat", kStat);
  Write("stat", "cpu 1 2\n");
  const std::map<std::string, double> values = Values(Collector());
  EXPECT_EQ(values.count("process_start_time_seconds"), 0u);
  EXPECT_EQ(values.count("process_cpu_seconds_total"), 1u);
  // A file far larger than any the kernel writes there is not read.
  Write("4321/stat", std::string(1 << 20, '9'));
  EXPECT_EQ(Values(Collector()).count("process_cpu_seconds_total"), 0u);
}

TEST(ProcessMetrics, ThisProcess) {
  const std::map<std::string, double> values = Values(ProcessMetrics());
  ASSERT_EQ(values.size(), 6u) << ::testing::PrintToString(values);
  EXPECT_GT(values.at("process_resident_memory_bytes"), 0);
  EXPECT_GE(values.at("process_virtual_memory_bytes"), values.at("process_resident_memory_bytes"));
  EXPECT_GE(values.at("process_open_fds"), 3);  // at least the three standard ones
  EXPECT_GE(values.at("process_max_fds"), values.at("process_open_fds"));
  const double now = static_cast<double>(::time(nullptr));
  EXPECT_LE(values.at("process_start_time_seconds"), now + 1);
  EXPECT_GT(values.at("process_start_time_seconds"), now - 3600) << "this test started lately";
}

}  // namespace
}  // namespace kestrel

// Log() through the rotating file writer at its production settings (10 MiB
// files, 3 compressed backups) into a temporary folder.
//
// BM_LogThroughput: 1,000,000 info lines (about 10 rotations); items/s is
//   lines per second.
// BM_LogLatency: the same lines with each Log call timed. max_write_us is the
//   slowest call, max_rotating_write_us the slowest call that rotated,
//   compress_ms the time the cleaning worker spent on one backup. With each
//   compression stalled for stall_ms, the write latencies stay where they
//   are: no write waits for the worker.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/logger.h"
#include "base/rotating_file.h"

namespace kestrel {
namespace {

constexpr int kLines = 1000000;

// The real file system, counting rotations and timing compressions (which
// run on the cleaning worker only), optionally stalling the start of each.
class MeteredFs : public FileSystemWrapper {
 public:
  explicit MeteredFs(std::chrono::milliseconds stall)
      : FileSystemWrapper(PosixFileSystem()), stall_(stall) {}

  Status Rename(const std::string& from, const std::string& to) override {
    rotations_.fetch_add(1);
    return target().Rename(from, to);
  }
  Result<std::unique_ptr<SequentialFile>> OpenForReading(const std::string& path) override {
    // Only a compression reads a file.
    compress_start_ = Clock::now();
    std::this_thread::sleep_for(stall_);
    return target().OpenForReading(path);
  }
  Status Remove(const std::string& path) override {
    // Removing the source is the last step of a compression.
    if (!path.ends_with(".gz") && compress_start_ != Clock::time_point()) {
      compress_nanos_.fetch_add((Clock::now() - compress_start_).count());
      compressions_.fetch_add(1);
      compress_start_ = Clock::time_point();
    }
    return target().Remove(path);
  }

  int rotations() const { return rotations_.load(); }
  int compressions() const { return compressions_.load(); }
  double compress_ms_avg() const {
    const int n = compressions_.load();
    return n == 0 ? 0 : compress_nanos_.load() / 1e6 / n;
  }

 private:
  using Clock = std::chrono::steady_clock;
  const std::chrono::milliseconds stall_;
  std::atomic<int> rotations_{0};
  std::atomic<int> compressions_{0};
  std::atomic<int64_t> compress_nanos_{0};
  Clock::time_point compress_start_;  // worker thread only
};

class NullSink : public LogSink {
 public:
  Status Write(std::string_view) override { return Status::OK(); }
};

// A temporary folder with a writer attached to Log() for one run.
class Run {
 public:
  explicit Run(std::chrono::milliseconds stall) : fs_(stall) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "kestrel-bench-XXXXXX").string();
    dir_ = mkdtemp(pattern.data());
    RotatingFileOptions options;
    options.fs = &fs_;
    writer_ = std::make_shared<RotatingFile>(dir_ + "/logs/kestrel-relay.log", options);
    Log().SetOutput(writer_);
  }
  ~Run() {
    Log().SetOutput(std::make_shared<NullSink>());
    writer_.reset();
    std::filesystem::remove_all(dir_);
  }
  int rotations() const { return fs_.rotations(); }
  void Finish(benchmark::State& state) {
    writer_->WaitForCleaning();
    state.counters["rotations"] = fs_.rotations();
    state.counters["compressions"] = fs_.compressions();
    state.counters["compress_ms"] = fs_.compress_ms_avg();
  }

 private:
  std::string dir_;
  MeteredFs fs_;
  std::shared_ptr<RotatingFile> writer_;
};

// About 106 bytes a line, so 1,000,000 lines fill about 10 files.
void LogLine(int i) {
  Log().Infof("Processing file  AWSLogs/123456789012/2024/03/05/f-{:07}.log", i);
}

void BM_LogThroughput(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto run = std::make_unique<Run>(std::chrono::milliseconds(0));
    state.ResumeTiming();
    for (int i = 0; i < kLines; ++i) LogLine(i);
    state.PauseTiming();
    run->Finish(state);
    run.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kLines);
}
BENCHMARK(BM_LogThroughput)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_LogLatency(benchmark::State& state) {
  const std::chrono::milliseconds stall(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    auto run = std::make_unique<Run>(stall);
    std::vector<int64_t> nanos(kLines);
    int64_t max_rotating = 0;
    state.ResumeTiming();
    for (int i = 0; i < kLines; ++i) {
      const int rotations = run->rotations();
      const auto start = std::chrono::steady_clock::now();
      LogLine(i);
      nanos[i] = (std::chrono::steady_clock::now() - start).count();
      if (run->rotations() != rotations) max_rotating = std::max(max_rotating, nanos[i]);
    }
    state.counters["max_rotating_write_us"] = max_rotating / 1e3;
    std::sort(nanos.begin(), nanos.end());
    state.counters["p50_write_us"] = nanos[kLines / 2] / 1e3;
    state.counters["p9999_write_us"] = nanos[kLines - kLines / 10000] / 1e3;
    state.counters["max_write_us"] = nanos.back() / 1e3;
    state.PauseTiming();
    run->Finish(state);
    run.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kLines);
}
// 0: real compression; 1500: each compression first stalls 1.5 s, longer
// than the gap between two rotations, so rotations post while it is busy.
BENCHMARK(BM_LogLatency)
    ->ArgName("stall_ms")
    ->Arg(0)
    ->Arg(1500)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

// For comparison: what a line costs without the file (formatting only), and
// one write(2) of a line of the same size with no formatting at all.
void BM_LogToNullSink(benchmark::State& state) {
  Log().SetOutput(std::make_shared<NullSink>());
  int i = 0;
  for (auto _ : state) LogLine(i++);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogToNullSink);

void BM_RawWriteOfOneLine(benchmark::State& state) {
  std::string pattern = (std::filesystem::temp_directory_path() / "kestrel-bench-XXXXXX").string();
  const std::string dir = mkdtemp(pattern.data());
  const std::string path = dir + "/raw.log";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  const std::string line(106, 'x');
  for (auto _ : state) {
    if (::write(fd, line.data(), line.size()) < 0) state.SkipWithError("write failed");
  }
  ::close(fd);
  std::filesystem::remove_all(dir);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawWriteOfOneLine);

}  // namespace
}  // namespace kestrel

BENCHMARK_MAIN();

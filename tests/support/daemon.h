// Runs the real kestrel-relay binary for end-to-end tests.
//
// Each run gets a private mount namespace in which a temporary folder is
// bind-mounted over /opt/quillmarten, so the host's real folder is never
// touched. When the host has no /opt/quillmarten, a tmpfs over /opt inside
// the namespace provides the mount point.
#ifndef KESTREL_TESTS_SUPPORT_DAEMON_H_
#define KESTREL_TESTS_SUPPORT_DAEMON_H_

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrel::testing {

// A temporary installation root: <root>/config, <root>/logs, the checkpoint.
class TempRoot {
 public:
  TempRoot();
  ~TempRoot();
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;

  const std::string& path() const { return path_; }
  // Writes <root>/config/config.yaml.
  void WriteConfig(const std::string& yaml) const;
  // Writes any file under the root (relative path).
  void WriteFile(const std::string& relative, const std::string& contents) const;
  // Contents of a file under the root; nullopt when it does not exist.
  std::optional<std::string> ReadFile(const std::string& relative) const;
  // Lines of <root>/logs/kestrel-relay.log (without their line feeds).
  std::vector<std::string> LogLines() const;
  // How many of those lines hold `text`.
  int CountLogLines(std::string_view text) const;

 private:
  std::string path_;
};

// The CEF records among syslog messages: each message from "CEF:1|" on;
// messages without one are left out.
std::vector<std::string> CefRecordsOf(const std::vector<std::string>& messages);

// Removes a directory tree.
void RemoveTree(const std::string& path);
// A new empty temporary directory.
std::string MakeTempDir();

// How to run the daemon beyond its root; the defaults are those of the
// two-argument constructor.
struct DaemonOptions {
  // Entries ("NAME=value") added to the environment.
  std::vector<std::string> env;
  // Shell commands run inside the private mount namespace once the root is
  // mounted over /opt/quillmarten and before the binary starts, to fault the
  // daemon's own view of its files without touching the test's, e.g.
  // "mount -t tmpfs -o size=64k full /opt/quillmarten/logs". A failing
  // command ends the start (the binary never runs; its status is nonzero).
  std::string setup;
  // Arguments after the binary's name.
  std::vector<std::string> args{};
};

class Daemon {
 public:
  Daemon(const TempRoot& root, DaemonOptions options);
  // Starts the binary with `root` mounted over /opt/quillmarten. `env` entries
  // ("NAME=value") are added to the environment (TZ, endpoint settings).
  Daemon(const TempRoot& root, std::vector<std::string> env = {});
  ~Daemon();  // kills the process if it still runs
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Waits up to `timeout` for the process to end; its exit status, or nullopt
  // when it still runs (or was ended by a signal: then -signal).
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  // Sends SIGKILL and reaps the process.
  void Kill();
  // Sends `signal_number` to the daemon (the binary itself: the namespace
  // set-up execs into it, so its process id stays the one started here).
  // Send it only after the daemon has logged something, since until then its
  // stop signals still have their default action.
  void Signal(int signal_number) const;
  // What the process wrote to standard error so far.
  std::string Stderr() const;
  // And to standard output.
  std::string Stdout() const;
  bool running() const { return pid_ > 0; }
  // The daemon's process id (the binary's own, see Signal); -1 once reaped.
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::string stderr_path_;
  std::string stdout_path_;
};

// The peak resident memory (VmHWM) of a live process in KiB; -1 when it
// cannot be read.
long PeakResidentKiB(pid_t pid);

// Polls `condition` every 20 ms until it holds or `timeout` passes.
template <typename Condition>
bool WaitFor(Condition condition, std::chrono::milliseconds timeout);

// Convenience: runs the daemon until it exits (or is killed after `timeout`).
struct DaemonResult {
  std::optional<int> exit_status;  // nullopt when it had to be killed
  std::string stderr_text;
};
DaemonResult RunDaemonToExit(const TempRoot& root, std::chrono::milliseconds timeout,
                             std::vector<std::string> env = {});

}  // namespace kestrel::testing

#include <thread>

namespace kestrel::testing {

template <typename Condition>
bool WaitFor(Condition condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

}  // namespace kestrel::testing

#endif  // KESTREL_TESTS_SUPPORT_DAEMON_H_

/*
 * Runs the binary under test in a private mount namespace over a temporary root. TempRoot creates
 * a folder with config/ in it, writes and reads files under it, and splits the log file into
 * lines. Daemon forks a child that sends its standard streams to per-daemon files and execs
 * unshare, which runs a shell script that mounts the root and then execs the binary. Wait, Kill
 * and Signal act on the stored pid. pid_ becomes -1 once the child is reaped, and all three then
 * do nothing.
 */
#include "support/daemon.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#ifndef KESTREL_BINARY
#error "KESTREL_BINARY must name the built kestrel-relay"
#endif

extern char** environ;

namespace kestrel::testing {

long PeakResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // A line such as "VmHWM:   12345 kB" leaves "   12345 kB" after the prefix. stol skips the
    // spaces and stops at " kB", giving 12345.
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

std::string MakeTempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kestrel-test-XXXXXX").string();
  // mkdtemp replaces the six X characters in place in the string's buffer, so the returned pattern
  // is the path it created.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

void RemoveTree(const std::string& path) {
  std::error_code ec;
  // The error_code overload reports failure in ec instead of throwing. A missing tree is ignored,
  // which suits the destructors that call this.
  std::filesystem::remove_all(path, ec);
}

TempRoot::TempRoot() : path_(MakeTempDir()) {
  std::filesystem::create_directories(path_ + "/config");
  // The daemon's root is readable like a real installation.
  chmod(path_.c_str(), 0755);
}

TempRoot::~TempRoot() { RemoveTree(path_); }

void TempRoot::WriteConfig(const std::string& yaml) const { WriteFile("config/config.yaml", yaml); }

void TempRoot::WriteFile(const std::string& relative, const std::string& contents) const {
  const std::filesystem::path full = std::filesystem::path(path_) / relative;
  std::filesystem::create_directories(full.parent_path());
  // The parent folders are created first, so a path like "logs/x" works on a fresh root. trunc
  // replaces any earlier contents.
  std::ofstream out(full, std::ios::binary | std::ios::trunc);
  out << contents;
}

std::optional<std::string> TempRoot::ReadFile(const std::string& relative) const {
  std::ifstream in(std::filesystem::path(path_) / relative, std::ios::binary);
  // A missing file gives nullopt here, while LogLines turns that into an empty vector.
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> TempRoot::LogLines() const {
  std::vector<std::string> lines;
  auto text = ReadFile("logs/kestrel-relay.log");
  if (!text) return lines;
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

Daemon::Daemon(const TempRoot& root, std::vector<std::string> env)
    : Daemon(root, DaemonOptions{std::move(env), "", {}}) {}

Daemon::Daemon(const TempRoot& root, DaemonOptions options) {
  std::vector<std::string>& env = options.env;
  // One file per daemon: two may run on the same root.
  static std::atomic<int> daemons{0};
  // The counter is shared by every Daemon in the process. The first one gets number 1, so its
  // files are .daemon-stderr-1 and .daemon-stdout-1.
  const std::string number = std::to_string(++daemons);
  stderr_path_ = root.path() + "/.daemon-stderr-" + number;
  stdout_path_ = root.path() + "/.daemon-stdout-" + number;
  // Inside the new namespace: make sure a mount point exists without touching
  // the host (a tmpfs over /opt when /opt/quillmarten is absent), then bind.
  const std::string script =
      "set -e; "
      "if [ ! -d /opt/quillmarten ]; then mkdir -p /opt 2>/dev/null || true; "
      "mount -t tmpfs kestrel-opt /opt; mkdir /opt/quillmarten; fi; "
      "mount --bind \"$KESTREL_TEST_ROOT\" /opt/quillmarten; " +
      options.setup + (options.setup.empty() ? "" : "\n") + "exec \"$KESTREL_TEST_BINARY\" \"$@\"";
  // The child's environment is the parent's, then the caller's entries, then the two variables the
  // script expands for the mount source and the program to exec.
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) environment.emplace_back(*e);
  for (auto& e : env) environment.push_back(std::move(e));
  environment.push_back("KESTREL_TEST_ROOT=" + root.path());
  environment.push_back(std::string("KESTREL_TEST_BINARY=") + KESTREL_BINARY);

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // In the child, a failed open leaves that stream as inherited. Standard input comes from
    // /dev/null, so the daemon never reads the test's terminal.
    const int err = open(stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (err >= 0) dup2(err, STDERR_FILENO);
    const int out = open(stdout_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out >= 0) dup2(out, STDOUT_FILENO);
    const int null_fd = open("/dev/null", O_RDWR);
    if (null_fd >= 0) dup2(null_fd, STDIN_FILENO);
    std::vector<char*> envp;
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    // "kestrel-relay" after the script becomes $0 of sh -c. The "$@" in the script therefore
    // expands to options.args alone.
    std::vector<const char*> argv = {"unshare", "-m", "--propagation", "private",
                                     "sh",      "-c", script.c_str(),  "kestrel-relay"};
    for (const std::string& arg : options.args) argv.push_back(arg.c_str());
    argv.push_back(nullptr);
    execve("/usr/bin/unshare", const_cast<char**>(argv.data()), envp.data());
    // This line is reached only if execve failed. _exit ends the child without running the
    // parent's exit handlers or flushing copied stdio buffers.
    _exit(127);
  }
}

Daemon::~Daemon() { Kill(); }

std::optional<int> Daemon::Wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    // The child is polled with WNOHANG every 20 ms until the deadline. A death by signal is
    // returned negated, so SIGKILL gives -9.
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      return -WTERMSIG(status);
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void Daemon::Kill() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  int status = 0;
  // The blocking waitpid after SIGKILL reaps the child. Setting pid_ to -1 then makes the
  // destructor's own Kill do nothing.
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

void Daemon::Signal(int signal_number) const {
  if (pid_ > 0) kill(pid_, signal_number);
}

namespace {

std::string WholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

std::string Daemon::Stderr() const { return WholeFile(stderr_path_); }

std::string Daemon::Stdout() const { return WholeFile(stdout_path_); }

DaemonResult RunDaemonToExit(const TempRoot& root, std::chrono::milliseconds timeout,
                             std::vector<std::string> env) {
  Daemon daemon(root, std::move(env));
  DaemonResult result;
  result.exit_status = daemon.Wait(timeout);
  // After a timeout the child is still running and is killed here. If Wait already reaped it, pid_
  // is -1 and Kill returns at once.
  daemon.Kill();
  result.stderr_text = daemon.Stderr();
  return result;
}

int TempRoot::CountLogLines(std::string_view text) const {
  int n = 0;
  // Each line counts at most once, however often the text appears in it.
  for (const std::string& line : LogLines()) n += line.find(text) != std::string::npos;
  return n;
}

std::vector<std::string> CefRecordsOf(const std::vector<std::string>& messages) {
  std::vector<std::string> records;
  for (const std::string& m : messages) {
    // Keeps the part from "CEF:1|" on, so "<14>host prefix CEF:1|A|..." yields "CEF:1|A|...".
    const size_t at = m.find("CEF:1|");
    if (at != std::string::npos) records.push_back(m.substr(at));
  }
  return records;
}

}  // namespace kestrel::testing

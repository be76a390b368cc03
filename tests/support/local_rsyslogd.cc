/*
 * Runs a private rsyslogd for tests. The constructor writes a configuration with a fixed port into
 * a temporary folder, Start forks and execs the daemon, and Kill or Stop signal it and reap it.
 * Received messages are read back from received.log, and the daemon's own output from internal.log
 * and rsyslogd.out. Because the port is fixed at construction, every Start after Kill or Stop
 * listens again on the same port, so a client can reconnect.
 */
#include "support/local_rsyslogd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/daemon.h"

namespace kestrel::testing {
namespace {

constexpr char kRsyslogd[] = "/usr/sbin/rsyslogd";
constexpr const char* kModuleDirs[] = {"/usr/lib/x86_64-linux-gnu/rsyslog",
                                       "/usr/lib/aarch64-linux-gnu/rsyslog", "/usr/lib/rsyslog",
                                       "/usr/lib64/rsyslog"};

// A port nothing listens on just now: the kernel's pick for a bound socket.
uint16_t FreePort() {
  // Returns 0 when socket, bind or getsockname fails. The socket is closed before returning.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(in);
  uint16_t port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof(in)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&in), &len) == 0) {
    port = ntohs(in.sin_port);
  }
  if (fd >= 0) ::close(fd);
  return port;
}

bool PortOpen(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  in.sin_port = htons(port);
  const bool open = ::connect(fd, reinterpret_cast<sockaddr*>(&in), sizeof(in)) == 0;
  ::close(fd);
  return open;
}

std::string ReadAll(const std::string& path) {
  // A file that does not exist yet reads as empty, so polling can begin before rsyslogd writes
  // anything.
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

std::string LocalRsyslogd::Missing() {
  // Any one of the listed module folders holding a readable imrelp.so is enough.
  if (::access(kRsyslogd, X_OK) != 0) return "rsyslogd is not installed";
  for (const char* dir : kModuleDirs) {
    if (::access((std::string(dir) + "/imrelp.so").c_str(), R_OK) == 0) return "";
  }
  return "rsyslog's imrelp module is not installed (package rsyslog-relp)";
}

LocalRsyslogd::LocalRsyslogd() : dir_(MakeTempDir()), port_(FreePort()) {
  ::mkdir((dir_ + "/work").c_str(), 0700);
  // Creates received.log empty, so Lines() and LineCount() work before any message arrives.
  std::ofstream(dir_ + "/received.log").flush();
  std::ofstream conf(dir_ + "/rsyslog.conf");
  // Direct queues: a message is in the file before imrelp acknowledges it,
  // so a killed receiver loses nothing it acknowledged.
  conf << "main_queue(queue.type=\"Direct\")\n"
       << "global(workDirectory=\"" << dir_ << "/work\" maxMessageSize=\"256k\"\n"
       << "       parser.escapeControlCharactersOnReceive=\"off\")\n"
       << "template(name=\"KestrelReceived\" type=\"string\"\n"
       << "         string=\"%PRI%|%TIMESTAMP:::date-rfc3339%|%HOSTNAME%|%programname%|"
          "%procid%|%msg:2:$%\\n\")\n"
       << "ruleset(name=\"kestrel\") {\n"
       << "  action(type=\"omfile\" file=\"" << dir_
       << "/received.log\" template=\"KestrelReceived\"\n"
       << "         flushOnTXEnd=\"on\" asyncWriting=\"off\")\n"
       << "  stop\n"
       << "}\n"
       << "module(load=\"imrelp\")\n"
       << "input(type=\"imrelp\" address=\"127.0.0.1\" port=\"" << port_
       << "\" ruleset=\"kestrel\")\n"
       << "action(type=\"omfile\" file=\"" << dir_ << "/internal.log\")\n";
}

LocalRsyslogd::~LocalRsyslogd() {
  Kill();
  RemoveTree(dir_);
}

bool LocalRsyslogd::Start() {
  if (pid_ > 0) return true;
  const std::string conf = dir_ + "/rsyslog.conf";
  const std::string pid_file = dir_ + "/rsyslogd.pid";
  const std::string out = dir_ + "/rsyslogd.out";
  ::unlink(pid_file.c_str());
  pid_ = ::fork();
  if (pid_ < 0) return false;
  if (pid_ == 0) {
    // In the child, stdout and stderr go to rsyslogd.out so that Notices() can show them. Exit
    // status 127 marks a failed exec.
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd >= 0) {
      ::dup2(fd, STDOUT_FILENO);
      ::dup2(fd, STDERR_FILENO);
    }
    ::execl(kRsyslogd, kRsyslogd, "-n", "-f", conf.c_str(), "-i", pid_file.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return WaitFor(
             [&] {
               int status = 0;
               // A child that has already exited is reaped here, and pid_ is set to -1. The wait
               // then stops early, and the final pid_ > 0 test makes Start return false.
               if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                 pid_ = -1;
                 return true;  // ended: fails below
               }
               // The port taking a TCP connection counts as ready.
               return PortOpen(port_);
             },
             std::chrono::seconds(20)) &&
         pid_ > 0;
}

void LocalRsyslogd::End(int signal_number) {
  // With no running child this does nothing, so the destructor's Kill is harmless after Stop.
  if (pid_ <= 0) return;
  ::kill(pid_, signal_number);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

void LocalRsyslogd::Kill() { End(SIGKILL); }
void LocalRsyslogd::Stop() { End(SIGTERM); }

std::vector<std::string> LocalRsyslogd::Lines() const {
  std::vector<std::string> lines;
  std::istringstream in(ReadAll(dir_ + "/received.log"));
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// Counts line feeds only, so a last line still being written is not counted. With "a\nb" on disk,
// Lines() returns two lines but LineCount() returns 1.
size_t LocalRsyslogd::LineCount() const {
  const std::string text = ReadAll(dir_ + "/received.log");
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

bool LocalRsyslogd::WaitForLines(size_t n, std::chrono::milliseconds timeout) const {
  return WaitFor([&] { return LineCount() >= n; }, timeout);
}

std::string LocalRsyslogd::Notices() const {
  return ReadAll(dir_ + "/internal.log") + ReadAll(dir_ + "/rsyslogd.out");
}

}  // namespace kestrel::testing

// The test harness's syslog receiver: lines in the daemon's wire format, sent
// over TCP and UDP, come out of the receiver's file split into their fields.
// Needs tests/harness/services.sh (KR_RSYSLOG_PORT, KR_RSYSLOG_OUTPUT).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/fileutil.h"
#include "support/daemon.h"
#include "support/files.h"

namespace kestrel::testing {
namespace {

constexpr auto kArrivalTimeout = std::chrono::seconds(10);

// Sends `bytes` to 127.0.0.1:port in one write: one datagram over UDP, one
// stream write (then close) over TCP. Returns an empty text or what failed.
std::string SendToLoopback(int type, int port, const std::string& bytes) {
  UniqueFd fd(socket(AF_INET, type, 0));
  if (!fd.valid()) return std::string("socket: ") + std::strerror(errno);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    return std::string("connect: ") + std::strerror(errno);
  }
  const ssize_t written = write(fd.get(), bytes.data(), bytes.size());
  if (written != static_cast<ssize_t>(bytes.size())) {
    return std::string("write: ") + std::strerror(errno);
  }
  return "";
}

// A marker no earlier run of this test left in the receiver's file.
std::string UniqueMarker(const std::string& label) {
  std::ostringstream marker;
  marker << "harness-" << label << "-" << getpid() << "-"
         << std::chrono::steady_clock::now().time_since_epoch().count();
  return marker.str();
}

struct Case {
  const char* name;
  int socket_type;
  const char* header;           // everything before the record
  const char* record;           // the CEF record; a marker is appended
  const char* expected_fields;  // PRI|TIMESTAMP|HOSTNAME|tag|PROCID|, then the record
};

const Case kCases[] = {
    {"tcp", SOCK_STREAM, "<6>2024-03-05T14:07:09+01:00 relay01 kestrel-emitter[4321]: ",
     "CEF:1|Acme|Gateway|2.0|100|Login|5|src=192.0.2.7",
     "6|2024-03-05T14:07:09+01:00|relay01|kestrel-emitter|4321|"},
    {"udp", SOCK_DGRAM, "<6>2024-03-05T14:07:09+01:00 relay01 kestrel-emitter[4321]: ",
     "CEF:1|Acme|Gateway|2.0|100|Login|5|src=192.0.2.7",
     "6|2024-03-05T14:07:09+01:00|relay01|kestrel-emitter|4321|"},
    // A zero offset is written "Z" and must come out as "Z"; tabs and 8-bit
    // bytes in the record reach the file unchanged.
    {"tcp-utc", SOCK_STREAM, "<6>2024-12-31T23:59:59Z host-b kestrel-emitter[7]: ",
     "CEF:1|Vendor|Product|1|9|Name\twith tab|3|msg=caf\xc3\xa9",
     "6|2024-12-31T23:59:59Z|host-b|kestrel-emitter|7|"},
    {"udp-utc", SOCK_DGRAM, "<6>2024-12-31T23:59:59Z host-b kestrel-emitter[7]: ",
     "CEF:1|Vendor|Product|1|9|Name\twith tab|3|msg=caf\xc3\xa9",
     "6|2024-12-31T23:59:59Z|host-b|kestrel-emitter|7|"},
};

TEST(HarnessEndToEnd, RsyslogReceivesTheWireFormatOverTcpAndUdp) {
  const char* port_text = std::getenv("KR_RSYSLOG_PORT");
  const char* output = std::getenv("KR_RSYSLOG_OUTPUT");
  if (port_text == nullptr || output == nullptr) {
    GTEST_SKIP() << "KR_RSYSLOG_PORT / KR_RSYSLOG_OUTPUT unset: start tests/harness/services.sh";
  }
  const int port = std::atoi(port_text);
  ASSERT_GT(port, 0) << port_text;

  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string record = std::string(c.record) + " " + UniqueMarker(c.name);
    ASSERT_EQ(SendToLoopback(c.socket_type, port, c.header + record + "\n"), "");
    ASSERT_TRUE(WaitFor([&] { return !LinesContaining(output, record).empty(); }, kArrivalTimeout))
        << "not received within the timeout: " << record;
    EXPECT_EQ(LinesContaining(output, record),
              std::vector<std::string>{std::string(c.expected_fields) + record});
  }
}

}  // namespace
}  // namespace kestrel::testing

// Forwarding of CEF records to the syslog receiver.
#ifndef KESTREL_SYSLOG_H_
#define KESTREL_SYSLOG_H_

#include <string_view>

#include "config.h"
#include "status.h"

namespace kestrel {

// Sends every CEF record of `content` (one per line, from the first "CEF:1|"
// to the end of the line) to the receiver of config.SyslogConfig.
Status sendSyslogMessage(const Config& config, std::string_view content);

}  // namespace kestrel

#endif  // KESTREL_SYSLOG_H_

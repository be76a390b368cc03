// The host's name as the syslog header carries it.
#ifndef KESTREL_BASE_HOST_NAME_H_
#define KESTREL_BASE_HOST_NAME_H_

#include <optional>
#include <string>
#include <string_view>

#include "base/filesystem.h"

namespace kestrel {

// The host's name: the uname node name when it is 1 to 63 bytes long, else
// the content of /proc/sys/kernel/hostname less one trailing line feed, else
// empty. Thread-safe.
std::string LocalHostName();

// The rule above with its inputs exposed: `node_name` is nullopt when uname
// failed; `proc_path` is read through `fs` with one read of at most 512 bytes.
std::string ChooseHostName(std::optional<std::string_view> node_name, const std::string& proc_path,
                           FileSystem& fs = PosixFileSystem());

}  // namespace kestrel

#endif  // KESTREL_BASE_HOST_NAME_H_

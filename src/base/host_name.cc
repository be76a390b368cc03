#include "base/host_name.h"

#include <string.h>
#include <sys/utsname.h>

#include <memory>

namespace kestrel {

std::string ChooseHostName(std::optional<std::string_view> node_name, const std::string& proc_path,
                           FileSystem& fs) {
  if (node_name.has_value() && !node_name->empty() && node_name->size() <= 63) {
    return std::string(*node_name);
  }
  Result<std::unique_ptr<SequentialFile>> file = fs.OpenForReading(proc_path);
  if (!file.ok()) return "";
  char buffer[512];
  Result<size_t> n = (*file)->Read(buffer, sizeof(buffer));
  if (!n.ok() || *n == 0) return "";
  std::string name(buffer, *n);
  if (name.back() == '\n') name.pop_back();
  return name;
}

std::string LocalHostName() {
  struct utsname uts;
  if (::uname(&uts) != 0) return ChooseHostName(std::nullopt, "/proc/sys/kernel/hostname");
  return ChooseHostName(std::string_view(uts.nodename, strnlen(uts.nodename, sizeof(uts.nodename))),
                        "/proc/sys/kernel/hostname");
}

}  // namespace kestrel

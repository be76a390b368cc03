#include "rotating_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace kestrel {

Status RotatingFile::Write(std::string_view line) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!fd_.valid()) {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path_).parent_path(), ec);
    if (ec) return Status::Error("can't make directories for new logfile: " + ec.message());
    fd_ = UniqueFd(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    if (!fd_.valid()) return ErrnoStatus("open", path_, errno);
  }
  const ssize_t n = ::write(fd_.get(), line.data(), line.size());
  if (n < 0) return ErrnoStatus("write", path_, errno);
  return Status::OK();
}

}  // namespace kestrel

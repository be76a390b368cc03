// The log file writer: appends lines to one file and rotates it by size.
#ifndef KESTREL_ROTATING_FILE_H_
#define KESTREL_ROTATING_FILE_H_

#include <mutex>
#include <string>

#include "fileutil.h"
#include "logger.h"

namespace kestrel {

// Appends each line to `path`, creating the directory (0755) and the file
// (0600) at the first write. Size rotation and backups come later.
class RotatingFile : public LogSink {
 public:
  explicit RotatingFile(std::string path) : path_(std::move(path)) {}
  Status Write(std::string_view line) override;

 private:
  std::string path_;
  std::mutex mu_;
  UniqueFd fd_;  // guarded by mu_
};

}  // namespace kestrel

#endif  // KESTREL_ROTATING_FILE_H_

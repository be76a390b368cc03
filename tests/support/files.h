// Whole files read and written as text, for tests that set up or check what
// the code under test keeps on disk.
#ifndef KESTREL_TESTS_SUPPORT_FILES_H_
#define KESTREL_TESTS_SUPPORT_FILES_H_

#include <optional>
#include <string>
#include <vector>

namespace kestrel::testing {

// The file's bytes; nullopt when it cannot be opened (it does not exist).
std::optional<std::string> ReadText(const std::string& path);

// Replaces the file's contents with `text`, creating it if need be.
void WriteText(const std::string& path, const std::string& text);

// The file's lines that contain `needle` (none when it cannot be opened).
std::vector<std::string> LinesContaining(const std::string& path, const std::string& needle);

}  // namespace kestrel::testing

#endif  // KESTREL_TESTS_SUPPORT_FILES_H_

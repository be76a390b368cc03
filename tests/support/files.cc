/*
 * Small fstream helpers that read, overwrite and search whole files in binary mode, so no line
 * endings are translated.
 */
#include "support/files.h"

#include <fstream>
#include <sstream>

namespace kestrel::testing {

std::optional<std::string> ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::vector<std::string> LinesContaining(const std::string& path, const std::string& needle) {
  std::vector<std::string> found;
  std::ifstream in(path, std::ios::binary);
  std::string line;
  // getline drops each '\n', and a last line without one is still checked.
  while (std::getline(in, line)) {
    if (line.find(needle) != std::string::npos) found.push_back(line);
  }
  return found;
}

}  // namespace kestrel::testing

// The version of this build: one for the binary, its package and what it
// reports about itself. The build system sets it (KESTREL_VERSION in
// CMakeLists.txt, overridable for a release). Thread-safe.
#ifndef KESTREL_BASE_VERSION_H_
#define KESTREL_BASE_VERSION_H_

#include <string_view>

namespace kestrel {

// "0.2.0", or whatever the build was given.
std::string_view KestrelVersion();

}  // namespace kestrel

#endif  // KESTREL_BASE_VERSION_H_

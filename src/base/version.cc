#include "base/version.h"

// Only this file is compiled with the version, so a new one rebuilds one file.
#ifndef KESTREL_VERSION
#error "KESTREL_VERSION must be defined by the build"
#endif

namespace kestrel {

std::string_view KestrelVersion() { return KESTREL_VERSION; }

}  // namespace kestrel

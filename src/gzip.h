// gzip streams: recognising and decoding them.
#ifndef KESTREL_GZIP_H_
#define KESTREL_GZIP_H_

#include <string>
#include <string_view>

#include "status.h"

namespace kestrel {

// True when `bytes` begins with the gzip magic 1f 8b.
bool HasGzipMagic(std::string_view bytes);

// Decodes a whole gzip stream (several members are concatenated). A corrupt
// or truncated stream fails.
Result<std::string> Gunzip(std::string_view compressed);

}  // namespace kestrel

#endif  // KESTREL_GZIP_H_

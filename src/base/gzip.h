// gzip streams: recognising and decoding them.
#ifndef KESTREL_BASE_GZIP_H_
#define KESTREL_BASE_GZIP_H_

#include <functional>
#include <string>
#include <string_view>

#include "base/status.h"

namespace kestrel {

// True when `bytes` begins with the gzip magic 1f 8b.
bool HasGzipMagic(std::string_view bytes);

// Decodes a gzip stream that arrives piece by piece, so that neither the
// stream nor its decoded text is ever held whole: what a small body expands
// to is not bounded by anything the store says. Several members (files
// concatenated) are decoded one after another.
class GzipInflater {
 public:
  // Decoded bytes go to a consumer in pieces of at most this size.
  static constexpr size_t kPieceBytes = 64 * 1024;
  using Output = std::function<Status(std::string_view decoded)>;

  GzipInflater();
  ~GzipInflater();
  GzipInflater(const GzipInflater&) = delete;
  GzipInflater& operator=(const GzipInflater&) = delete;

  // Decodes `input`, handing what comes out to `output` as it comes. A
  // corrupt stream fails with kError; a failure of `output` is returned as
  // it is and ends the decoding.
  Status Feed(std::string_view input, const Output& output);
  // After the last input: fails when the stream stopped inside a member.
  Status Finish();

 private:
  void* stream_;  // z_stream
  bool initialised_ = false;
  bool in_member_ = false;  // bytes of a member seen, its end not yet
  Status failed_;
};

}  // namespace kestrel

#endif  // KESTREL_BASE_GZIP_H_

#include "base/gzip.h"

#include <zlib.h>

#include <algorithm>

namespace kestrel {

bool HasGzipMagic(std::string_view bytes) {
  return bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0x1f &&
         static_cast<unsigned char>(bytes[1]) == 0x8b;
}

GzipInflater::GzipInflater() : stream_(new z_stream{}) {
  // 16 + MAX_WBITS: expect a gzip header and trailer.
  initialised_ = inflateInit2(static_cast<z_stream*>(stream_), 16 + MAX_WBITS) == Z_OK;
  if (!initialised_) failed_ = Status::Error("gzip: cannot initialise");
}

GzipInflater::~GzipInflater() {
  auto* stream = static_cast<z_stream*>(stream_);
  if (initialised_) inflateEnd(stream);
  delete stream;
}

Status GzipInflater::Feed(std::string_view input, const Output& output) {
  if (!failed_.ok()) return failed_;
  auto* stream = static_cast<z_stream*>(stream_);
  char buffer[kPieceBytes];
  while (!input.empty()) {
    if (!in_member_) {
      // The previous member ended and more follows: a member of its own.
      if (inflateReset(stream) != Z_OK) return failed_ = Status::Error("gzip: cannot reset");
      in_member_ = true;
    }
    // Inputs beyond 4 GiB are fed in slices.
    const size_t slice = std::min<size_t>(input.size(), 1u << 30);
    stream->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    stream->avail_in = static_cast<uInt>(slice);
    int ret = Z_OK;
    do {
      stream->next_out = reinterpret_cast<Bytef*>(buffer);
      stream->avail_out = sizeof(buffer);
      ret = inflate(stream, Z_NO_FLUSH);
      if (ret != Z_OK && ret != Z_STREAM_END && ret != Z_BUF_ERROR) {
        return failed_ = Status::Error(std::string("gzip: ") +
                                       (stream->msg ? stream->msg : "corrupt stream"));
      }
      const size_t produced = sizeof(buffer) - stream->avail_out;
      if (produced > 0) {
        if (Status s = output(std::string_view(buffer, produced)); !s.ok()) return failed_ = s;
      }
      if (ret == Z_STREAM_END) {
        in_member_ = false;
        break;
      }
      // Z_BUF_ERROR with input left and room for output cannot happen; with
      // no input left it only asks for more.
    } while (stream->avail_in > 0 || stream->avail_out == 0);
    input.remove_prefix(slice - stream->avail_in);
  }
  return Status::OK();
}

Status GzipInflater::Finish() {
  if (!failed_.ok()) return failed_;
  if (in_member_) return failed_ = Status::Error("gzip: truncated stream");
  return Status::OK();
}

}  // namespace kestrel

// Certificate authorities that one store's connections trust on top of the
// system's: an on-premises S3 store or a private endpoint signed by a
// company CA. The system's trust store stays in place and verification is
// never switched off; the file's certificates are only added to it.
//
// Loaded once from a PEM file and shared read-only by every connection to
// the store; the OpenSSL types stay inside the .cc, as http.h hides CURL*.
// Thread-safe after Load.
#ifndef KESTREL_BASE_TRUST_ANCHORS_H_
#define KESTREL_BASE_TRUST_ANCHORS_H_

#include <memory>
#include <string>
#include <vector>

#include "base/filesystem.h"
#include "base/status.h"

namespace kestrel {

// The most a CA file may hold: a bundle of a few hundred certificates.
inline constexpr size_t kMaxCaFileBytes = size_t{4} << 20;

class TrustAnchors {
 public:
  // Every certificate in the PEM file at `path`. Fails when the file cannot
  // be read, is larger than kMaxCaFileBytes, or holds no certificate.
  static Result<std::shared_ptr<const TrustAnchors>> Load(FileSystem& fs, const std::string& path);
  ~TrustAnchors();
  TrustAnchors(const TrustAnchors&) = delete;
  TrustAnchors& operator=(const TrustAnchors&) = delete;

  // Adds every certificate to the verification store of `ssl_ctx` (an
  // SSL_CTX*). Certificates already there are no failure.
  Status AddTo(void* ssl_ctx) const;
  size_t size() const { return certificates_.size(); }
  const std::string& path() const { return path_; }

 private:
  TrustAnchors(std::string path, std::vector<void*> certificates)
      : path_(std::move(path)), certificates_(std::move(certificates)) {}
  std::string path_;
  std::vector<void*> certificates_;  // X509*, owned
};

}  // namespace kestrel

#endif  // KESTREL_BASE_TRUST_ANCHORS_H_

/*
 * Reads a PEM bundle through the FileSystem into memory, parses every certificate in it with
 * OpenSSL and keeps the X509 pointers, owned, in a TrustAnchors shared read-only. AddTo later adds
 * them to a TLS context's store, which takes its own references; the destructor frees only the
 * object's references.
 */
#include "base/trust_anchors.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace kestrel {

Result<std::shared_ptr<const TrustAnchors>> TrustAnchors::Load(FileSystem& fs,
                                                               const std::string& path) {
  Result<std::unique_ptr<SequentialFile>> file = fs.OpenForReading(path);
  if (!file.ok()) return Status::Error(fmt::format("ca_file: {}", file.status()));
  std::string pem;
  char buffer[8192];
  for (;;) {
    Result<size_t> n = (*file)->Read(buffer, sizeof(buffer));
    if (!n.ok()) return Status::Error(fmt::format("ca_file: {}", n.status()));
    if (*n == 0) break;
    // Checked before appending, so the text never passes kMaxCaFileBytes: a file of exactly 4 MiB
    // loads, one byte more fails.
    if (pem.size() + *n > kMaxCaFileBytes) {
      return Status::Error(
          fmt::format("ca_file {} holds more than {} bytes", path, kMaxCaFileBytes));
    }
    pem.append(buffer, *n);
  }
  (void)(*file)->Close();

  // The cast to int is within range because of that cap; the BIO reads `pem` in place.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!bio) return Status::Error("out of memory reading ca_file");
  std::vector<void*> certificates;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    certificates.push_back(cert);
  }
  // The loop ends on the error "no start line" at the end of the text.
  ERR_clear_error();
  if (certificates.empty()) {
    return Status::Error(fmt::format("ca_file {} holds no PEM certificate", path));
  }
  return std::shared_ptr<const TrustAnchors>(new TrustAnchors(path, std::move(certificates)));
}

TrustAnchors::~TrustAnchors() {
  for (void* cert : certificates_) X509_free(static_cast<X509*>(cert));
}

Status TrustAnchors::AddTo(void* ssl_ctx) const {
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  if (store == nullptr) return Status::Error("the TLS context has no certificate store");
  for (void* cert : certificates_) {
    // X509_STORE_add_cert takes its own reference; a duplicate is no error
    // in OpenSSL 1.1.1 and later.
    if (X509_STORE_add_cert(store, static_cast<X509*>(cert)) != 1) {
      // Clears the OpenSSL error queue, so later calls on this thread start with no leftover
      // error.
      ERR_clear_error();
      return Status::Error(
          fmt::format("cannot add the certificates of {} to the trust store", path_));
    }
  }
  return Status::OK();
}

}  // namespace kestrel

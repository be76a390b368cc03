// Uploads local files as blobs to a container of the storage emulator's
// development account, creating the container when needed.
//
//   kestrel-azure-put CONTAINER FILE [BLOB_NAME]...   (name defaults to the file's base name)
//   kestrel-azure-put CONTAINER FILE=BLOB_NAME ...
//
// The emulator's well-known development key is public (documented for local
// development) and is the only key this tool uses. KR_AZURITE_BLOB, when
// set, overrides the emulator address (scheme://host:port).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/filesystem.h"
#include "store/azure_client.h"

namespace {

constexpr char kAccount[] = "devstoreaccount1";
constexpr char kEmulatorKey[] =
    "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";

std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s CONTAINER FILE[=BLOB_NAME]...\n", argv[0]);
    return 2;
  }
  kestrel::AzureClientOptions options;
  options.clock = &kestrel::SystemClock();
  options.sleeper = &kestrel::SystemSleeper();
  if (const char* endpoint = std::getenv("KR_AZURITE_BLOB"); endpoint && *endpoint) {
    options.endpoint = std::string(endpoint) + "/" + kAccount;
  }
  auto client = kestrel::AzureBlobClient::Create(kAccount, kEmulatorKey, options);
  if (!client.ok()) {
    std::fprintf(stderr, "%s\n", client.status().message().c_str());
    return 1;
  }
  const std::string container = argv[1];
  if (kestrel::Status created = (*client)->CreateContainer(container); !created.ok()) {
    std::fprintf(stderr, "creating container %s: %s\n", container.c_str(),
                 created.message().c_str());
    return 1;
  }
  for (int i = 2; i < argc; ++i) {
    std::string file = argv[i];
    std::string name;
    if (const size_t eq = file.find('='); eq != std::string::npos) {
      name = file.substr(eq + 1);
      file.resize(eq);
    } else {
      name = BaseName(file);
    }
    kestrel::ReadResult read = kestrel::ReadWholeFile(kestrel::PosixFileSystem(), file);
    if (!read.status.ok()) {
      std::fprintf(stderr, "reading %s: %s\n", file.c_str(), read.status.message().c_str());
      return 1;
    }
    if (kestrel::Status put = (*client)->PutBlob(container, name, std::move(read.data));
        !put.ok()) {
      std::fprintf(stderr, "uploading %s: %s\n", name.c_str(), put.message().c_str());
      return 1;
    }
    std::printf("%s/%s\n", container.c_str(), name.c_str());
  }
  return 0;
}

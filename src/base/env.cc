#include "base/env.h"

#include "base/trust_anchors.h"

namespace kestrel {

Env Env::Default() {
  Env env;
  env.root = kInstallRoot;
  env.clock = &SystemClock();
  env.sleeper = &SystemSleeper();
  env.fs = &PosixFileSystem();
  env.stop = &ProcessStop();
  env.reload = &ProcessReload();
  env.new_transport = [] { return std::make_unique<CurlTransport>(); };
  env.environment = ProcessEnvironment();
  return env;
}

Result<Env> WithStoreCaFile(Env env, const std::string& ca_file) {
  if (ca_file.empty()) return env;
  const std::string path = ca_file.front() == '/' ? ca_file : env.root + ca_file;
  Result<std::shared_ptr<const TrustAnchors>> anchors = TrustAnchors::Load(*env.fs, path);
  if (!anchors.ok()) return anchors.status();
  env.new_transport = [base = env.new_transport, anchors = *anchors] {
    std::unique_ptr<HttpTransport> transport = base ? base() : std::make_unique<CurlTransport>();
    if (auto* curl = dynamic_cast<CurlTransport*>(transport.get()))
      curl->set_trust_anchors(anchors);
    return transport;
  };
  return env;
}

}  // namespace kestrel

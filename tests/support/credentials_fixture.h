// The fixture the credential tests share: a clock at a fixed time, a
// temporary folder for token and certificate files, and the options of the
// token services' clients reading a given environment.
#ifndef KESTREL_TESTS_SUPPORT_CREDENTIALS_FIXTURE_H_
#define KESTREL_TESTS_SUPPORT_CREDENTIALS_FIXTURE_H_

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <utility>

#include "base/environment.h"
#include "store/token_service.h"
#include "support/daemon.h"
#include "support/fakes.h"
#include "support/files.h"

namespace kestrel::testing {

class CredentialsTest : public ::testing::Test {
 protected:
  // With `short_waits`, a token service that is down or slow fails the
  // request within a second and a half rather than the clients' own limits.
  explicit CredentialsTest(bool short_waits = false)
      : short_waits_(short_waits), dir_(MakeTempDir()) {}
  ~CredentialsTest() override { RemoveTree(dir_); }

  TokenServiceOptions Options(std::map<std::string, std::string> env) {
    TokenServiceOptions options;
    options.environment = FixedEnvironment(std::move(env));
    options.clock = &clock_;
    options.fs = &PosixFileSystem();
    if (short_waits_) {
      options.connect_timeout = std::chrono::milliseconds(500);
      options.total_timeout = std::chrono::milliseconds(1500);
    }
    return options;
  }

  // Writes `text` to `name` in the fixture's folder; the file's path.
  std::string WriteFile(const std::string& name, const std::string& text) {
    const std::string path = dir_ + "/" + name;
    WriteText(path, text);
    return path;
  }

  const bool short_waits_;
  FixedClock clock_{At("2024-03-05T10:00:00Z")};
  std::string dir_;
};

// The same with the short waits, for tests of services that are down or slow.
class QuickCredentialsTest : public CredentialsTest {
 protected:
  QuickCredentialsTest() : CredentialsTest(/*short_waits=*/true) {}
};

}  // namespace kestrel::testing

#endif  // KESTREL_TESTS_SUPPORT_CREDENTIALS_FIXTURE_H_

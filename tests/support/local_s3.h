// A fresh bucket on the local S3 server (KR_S3_ENDPOINT, started by the test
// harness); ConfigYaml::Aws(bucket) is the configuration of a daemon that
// polls it.
#ifndef KESTREL_TESTS_SUPPORT_LOCAL_S3_H_
#define KESTREL_TESTS_SUPPORT_LOCAL_S3_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "store/s3_client.h"
#include "support/config_yaml.h"
#include "support/daemon.h"

namespace kestrel::testing {

struct LocalS3Bucket {
  std::string endpoint;  // e.g. http://127.0.0.1:4568
  std::unique_ptr<S3Client> client;
  std::string bucket;  // "<prefix>-<pid>-<n>", unique within the machine
};

// Creates the bucket. NotFound when KR_S3_ENDPOINT is not set (the test then
// skips itself); any other failure is the client's or the server's.
Result<LocalS3Bucket> MakeLocalS3Bucket(std::string_view prefix);

// An end-to-end test with a bucket of its own on the local server and an
// installation root for the daemon. Skips itself without the server; after a
// failure it prints the daemon's log.
class LocalS3EndToEnd : public ::testing::Test {
 protected:
  explicit LocalS3EndToEnd(std::string bucket_prefix) : bucket_prefix_(std::move(bucket_prefix)) {}

  void SetUp() override;
  void TearDown() override;

  // Starts the daemon on root_, pointed at the local server; `env` adds
  // entries ("NAME=value").
  std::unique_ptr<Daemon> Start(std::vector<std::string> env = {});

  // Waits until the record of forwarded objects beside checkpoint.yaml names
  // `key`. A pass saves it when it ends, also when it failed; a daemon
  // killed before that rightly sends the look-back window again.
  bool WaitForForwardedRecordOf(std::string_view key) const;

  TempRoot root_;
  std::string endpoint_;
  std::unique_ptr<S3Client> client_;
  std::string bucket_;

 private:
  std::string bucket_prefix_;
};

}  // namespace kestrel::testing

#endif  // KESTREL_TESTS_SUPPORT_LOCAL_S3_H_

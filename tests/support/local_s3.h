// A fresh bucket on the local S3 server (KR_S3_ENDPOINT, started by the test
// harness), and the configuration of a daemon that polls it.
#ifndef KESTREL_TESTS_SUPPORT_LOCAL_S3_H_
#define KESTREL_TESTS_SUPPORT_LOCAL_S3_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "s3_client.h"
#include "status.h"

namespace kestrel::testing {

struct LocalS3Bucket {
  std::string endpoint;  // e.g. http://127.0.0.1:4568
  std::unique_ptr<S3Client> client;
  std::string bucket;  // "<prefix>-<pid>-<n>", unique within the machine
};

// Creates the bucket. NotFound when KR_S3_ENDPOINT is not set (the test then
// skips itself); any other failure is the client's or the server's.
Result<LocalS3Bucket> MakeLocalS3Bucket(std::string_view prefix);

// config.yaml for a daemon that polls `bucket` with the local server's keys
// and forwards over TCP to 127.0.0.1:`syslog_port`, once an hour.
std::string LocalS3Config(const std::string& bucket, uint16_t syslog_port,
                          std::string_view initial_load_in_days = "1");

}  // namespace kestrel::testing

#endif  // KESTREL_TESTS_SUPPORT_LOCAL_S3_H_

#include "support/local_s3.h"

#include <stdlib.h>
#include <unistd.h>

#include <atomic>

namespace kestrel::testing {

Result<LocalS3Bucket> MakeLocalS3Bucket(std::string_view prefix) {
  const char* endpoint = getenv("KR_S3_ENDPOINT");
  if (!endpoint || !*endpoint) return Status::NotFound("KR_S3_ENDPOINT is not set");
  LocalS3Bucket made;
  made.endpoint = endpoint;
  S3ClientOptions options;
  options.region = "us-east-1";
  options.credentials = {"S3RVER", "S3RVER"};
  options.endpoint_url = made.endpoint;
  Result<std::unique_ptr<S3Client>> client = S3Client::Create(std::move(options));
  if (!client.ok()) return client.status();
  made.client = std::move(client).value();
  static std::atomic<int> counter{0};
  made.bucket = fmt::format("{}-{}-{}", prefix, getpid(), counter++);
  if (Status s = made.client->CreateBucket(made.bucket); !s.ok()) return s;
  return made;
}

std::string LocalS3Config(const std::string& bucket, uint16_t syslog_port,
                          std::string_view initial_load_in_days) {
  return fmt::format(R"(selected_cloud: aws
aws:
  bucket_name: {}
  region: us-east-1
  access_key_id: S3RVER
  secret_access_key: S3RVER
syslog:
  ip: 127.0.0.1
  port: {}
  protocol: tcp
interval_minutes: "60"
initial_load_in_days: "{}"
log_level: info
checkpoint_file: checkpoint.yaml
)",
                     bucket, syslog_port, initial_load_in_days);
}

}  // namespace kestrel::testing

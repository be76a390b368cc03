#include "support/local_s3.h"

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <iostream>

#include "support/store_clients.h"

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
  Result<std::unique_ptr<S3Client>> client = S3Client::Create(OnHostClock(std::move(options)));
  if (!client.ok()) return client.status();
  made.client = std::move(client).value();
  static std::atomic<int> counter{0};
  made.bucket = fmt::format("{}-{}-{}", prefix, getpid(), counter++);
  if (Status s = made.client->CreateBucket(made.bucket); !s.ok()) return s;
  return made;
}

void LocalS3EndToEnd::SetUp() {
  Result<LocalS3Bucket> s3 = MakeLocalS3Bucket(bucket_prefix_);
  if (s3.status().IsNotFound()) GTEST_SKIP() << s3.status().message();
  ASSERT_TRUE(s3.ok()) << s3.status().message();
  endpoint_ = s3->endpoint;
  client_ = std::move(s3->client);
  bucket_ = s3->bucket;
}

void LocalS3EndToEnd::TearDown() {
  if (!HasFailure()) return;
  for (const std::string& line : root_.LogLines()) std::cerr << "log: " << line << "\n";
}

std::unique_ptr<Daemon> LocalS3EndToEnd::Start(std::vector<std::string> env) {
  env.push_back("AWS_ENDPOINT_URL_S3=" + endpoint_);
  return std::make_unique<Daemon>(root_, std::move(env));
}

bool LocalS3EndToEnd::WaitForForwardedRecordOf(std::string_view key) const {
  const std::string line_end = " " + std::string(key) + "\n";
  return WaitFor(
      [&] {
        std::optional<std::string> record = root_.ReadFile("checkpoint.yaml.forwarded");
        return record.has_value() && record->find(line_end) != std::string::npos;
      },
      std::chrono::seconds(60));
}

}  // namespace kestrel::testing

#include "aws.h"

#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "checkpoint.h"
#include "gzip.h"
#include "logger.h"
#include "syslog.h"

namespace kestrel {
namespace {

struct S3Listing {
  std::vector<S3Object> objects;
  std::optional<Time> service_date;  // the first page's
};

// Every page of the listing. A continuation token that comes back a second
// time would page for ever: it ends the listing with an error.
Result<S3Listing> ListWholeBucket(S3Client& client, const std::string& bucket) {
  S3Listing listing;
  std::set<std::string> seen_tokens;
  std::string token;
  for (bool first = true;; first = false) {
    Result<S3ObjectPage> page = client.ListObjectsV2(bucket, token);
    if (!page.ok()) return page.status();
    if (first) listing.service_date = page->service_date;
    for (S3Object& object : page->objects) listing.objects.push_back(std::move(object));
    if (!page->is_truncated) return listing;
    if (!seen_tokens.insert(page->next_continuation_token).second) {
      return Status::Error(fmt::format(
          "ListObjectsV2 on bucket {}: a continuation token came back a second time", bucket));
    }
    token = std::move(page->next_continuation_token);
  }
}

}  // namespace

Result<std::string> getObjectContents(S3Client& client, const std::string& bucketName,
                                      const std::string& key) {
  Result<std::string> content = client.GetObject(bucketName, key);
  if (!content.ok() || !HasGzipMagic(*content)) return content;
  Result<std::string> plain = Gunzip(*content);
  if (!plain.ok()) {
    return Status::Error(fmt::format("object {} in bucket {} is not a readable gzip stream: {}",
                                     key, bucketName, plain.status()));
  }
  return plain;
}

void processAws(Config config) { processAws(std::move(config), AwsPassEnv{}); }

void processAws(Config config, const AwsPassEnv& env) {
  const Clock& clock = env.clock ? *env.clock : SystemClock();
  const int64_t days = ParseDecimal(config.InitialLoadDays).value_or(0);
  const std::string checkpoint_path = env.root + config.CheckpointFile;
  Checkpoint checkpoint = loadCheckpoint(checkpoint_path, days, clock);

  S3ClientOptions options;
  options.region = config.AWSConfig.Region;
  options.credentials = {config.AWSConfig.AccessKey, config.AWSConfig.SecretKey};
  options.endpoint_url = env.endpoint_url ? *env.endpoint_url : S3EndpointFromEnvironment();
  options.transport = env.transport;
  options.clock = &clock;
  options.sleeper = env.sleeper;
  Result<std::unique_ptr<S3Client>> client = S3Client::Create(std::move(options));
  if (!client.ok()) {
    Log().Errorf("Failed to create session: {}", client.status());
    return;
  }

  // Compared as an instant, whatever zone the checkpoint carries, and cut to
  // its whole second: an object stamped in the checkpoint's own second counts
  // as new, erring toward forwarding it again rather than never.
  const Time comparison = checkpoint.LastReadTime.TruncateToSecond();
  const Time pass_start = clock.Now();

  Result<S3Listing> listing = ListWholeBucket(**client, config.AWSConfig.BucketName);
  if (!listing.ok()) {
    Log().Errorf("Error listing objects in bucket {}: {}", config.AWSConfig.BucketName,
                 listing.status());
    return;
  }
  Log().Print(Level::kInfo, "Pulling list of files modified in the last ", config.Interval,
              " minutes");

  // Objects stamped within kSettleNanos of the service's clock are left for
  // the next pass, and the saved time stays before them.
  const Time service_now = listing->service_date ? *listing->service_date : clock.Now();
  const Time settled = service_now.AddNanos(-kSettleNanos);
  Time save_time = pass_start;
  if (settled < save_time) save_time = settled.InLocal();

  bool processingFailure = false;
  for (const S3Object& object : listing->objects) {
    if (!(object.last_modified > comparison) || object.last_modified > settled) continue;
    Log().Infof("processing log file {}", object.key);
    Result<std::string> content =
        getObjectContents(**client, config.AWSConfig.BucketName, object.key);
    if (!content.ok()) {
      Log().Errorf("error getting object contents: {}", content.status());
      processingFailure = true;
      continue;
    }
    const Status forwarded = env.forward
                                 ? env.forward(config, *content)
                                 : sendSyslogMessage(config.SyslogConfig, object.key, *content);
    if (!forwarded.ok()) processingFailure = true;
  }

  // One save for the whole listing, and only when every new object went
  // through: a failed one is then tried again by the next pass.
  if (!processingFailure) {
    checkpoint.LastReadTime = save_time;
    saveCheckpoint(checkpoint_path, checkpoint);
  }
}

}  // namespace kestrel

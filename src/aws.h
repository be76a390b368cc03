// One polling pass over an Amazon S3 bucket.
//
// The pass loads the checkpoint, lists the whole bucket, downloads every
// object modified after the checkpoint (and settled by the service's clock,
// see aws.cc), hands its text to sendSyslogMessage, and saves the checkpoint
// once when nothing of the pass failed.
#ifndef KESTREL_AWS_H_
#define KESTREL_AWS_H_

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "config.h"
#include "http.h"
#include "s3_client.h"
#include "status.h"
#include "timeutil.h"

namespace kestrel {

// Objects modified less than this before the service's clock at listing time
// wait for the next pass: S3 stamps an object when its upload started, so
// one still being written, or written later in the same second, could
// otherwise carry a time at or before the saved one.
inline constexpr int64_t kSettleNanos = 2'000'000'000;

// What a pass reaches outside itself. The defaults are the daemon's; tests
// give a temporary root, a fixed clock, a scripted transport or receiver.
struct AwsPassEnv {
  std::string root = kInstallRoot;          // the checkpoint path is root + CheckpointFile
  const Clock* clock = nullptr;             // null: the system clock
  HttpTransport* transport = nullptr;       // null: libcurl
  Sleeper* sleeper = nullptr;               // null: really sleeps between retries
  std::optional<std::string> endpoint_url;  // nullopt: from the environment
  // Forwards one object's text; null: sendSyslogMessage.
  std::function<Status(const Config&, std::string_view)> forward;
};

void processAws(Config config);
void processAws(Config config, const AwsPassEnv& env);

// The object's whole content; a gzip stream (by its magic bytes) arrives
// decompressed, and a corrupt one is a failure.
Result<std::string> getObjectContents(S3Client& client, const std::string& bucketName,
                                      const std::string& key);

}  // namespace kestrel

#endif  // KESTREL_AWS_H_

// One polling pass over an Amazon S3 bucket.
//
// The pass loads the checkpoint, lists the whole bucket page by page, and
// forwards the objects modified after the checkpoint, oldest first, by the
// order and save rules that both stores share (pass.h). Because S3 lists an
// object only once its upload completes but stamps it with the time the
// upload began, each pass also looks back kS3LookBack before the checkpoint
// for objects it has not forwarded yet (forwarded_set.h).
#ifndef KESTREL_AWS_H_
#define KESTREL_AWS_H_

#include <chrono>
#include <string>

#include "base/status.h"
#include "config.h"
#include "pass.h"
#include "store/s3_client.h"

namespace kestrel {

inline constexpr std::chrono::hours kS3LookBack{1};

// The record of forwarded objects lives beside the checkpoint, at its path
// with this added.
inline constexpr char kForwardedSetSuffix[] = ".forwarded";

void processAws(Config config);
void processAws(Config config, const PassOptions& options);

}  // namespace kestrel

#endif  // KESTREL_AWS_H_

// One polling pass over an Amazon S3 bucket: the pass of pass.h over the S3
// client. Because S3 lists an object only once its upload completes but
// stamps it with the time the upload began, each pass also looks back
// kS3LookBack before the checkpoint for objects it has not forwarded yet.
#ifndef KESTREL_AWS_H_
#define KESTREL_AWS_H_

#include <chrono>

#include "config.h"
#include "env.h"
#include "pass.h"

namespace kestrel {

inline constexpr std::chrono::hours kS3LookBack{1};

// The end of an S3 directory bucket's name.
inline constexpr char kDirectoryBucketSuffix[] = "--x-s3";

// Runs one pass in the real process's environment.
void processAws(Config config);
void processAws(Config config, const Env& env, const PassOptions& options = {});

}  // namespace kestrel

#endif  // KESTREL_AWS_H_

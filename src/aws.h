// One polling pass over an Amazon S3 bucket.
#ifndef KESTREL_AWS_H_
#define KESTREL_AWS_H_

#include "config.h"

namespace kestrel {

void processAws(Config config);

}  // namespace kestrel

#endif  // KESTREL_AWS_H_

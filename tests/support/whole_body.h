// Downloads kept whole in memory, for tests that look at a body as one text.
#ifndef KESTREL_TESTS_SUPPORT_WHOLE_BODY_H_
#define KESTREL_TESTS_SUPPORT_WHOLE_BODY_H_

#include <string>
#include <string_view>
#include <utility>

#include "base/http.h"
#include "base/status.h"
#include "store/azure_client.h"
#include "store/s3_client.h"

namespace kestrel::testing {

// Keeps every chunk it is given, in order.
class StringSink : public BodySink {
 public:
  Status Write(std::string_view chunk) override {
    text.append(chunk);
    return Status::OK();
  }
  std::string text;
};

// The object's whole body, fetched as a pass fetches it (getObjectContents).
inline Result<std::string> GetWholeObject(S3Client& client, const std::string& bucket,
                                          const std::string& key) {
  StringSink sink;
  if (Status s = client.getObjectContents(bucket, key, sink); !s.ok()) return s;
  return std::move(sink.text);
}

// The blob's whole body, fetched as a pass fetches it (downloadBlob).
inline Result<std::string> GetWholeBlob(AzureBlobClient& client, std::string_view container,
                                        std::string_view blob) {
  StringSink sink;
  if (Status s = client.downloadBlob(container, blob, sink); !s.ok()) return s;
  return std::move(sink.text);
}

}  // namespace kestrel::testing

#endif  // KESTREL_TESTS_SUPPORT_WHOLE_BODY_H_

#include "store/retry.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <pugixml.hpp>
#include <random>

#include "base/mutex.h"

namespace kestrel {
std::chrono::nanoseconds RetryPolicy::Delay(int attempt) const {
  // In double nanoseconds: a doubling that would overflow an integer still
  // ends at the cap.
  const double doubled =
      static_cast<double>(first_delay.count()) * std::ldexp(1.0, std::clamp(attempt, 0, 1000));
  double nanos = std::min(doubled, static_cast<double>(max_delay.count()));
  if (full_jitter) nanos *= std::clamp(random ? random() : 1.0, 0.0, 1.0);
  return std::chrono::nanoseconds(static_cast<int64_t>(nanos));
}

RetryPolicy AzureRetryPolicy() {
  RetryPolicy policy;
  policy.max_attempts = 5;
  policy.first_delay = std::chrono::seconds(5);
  policy.sleep_after_last = true;
  return policy;
}

RetryPolicy AzureStartupRetryPolicy() {
  RetryPolicy policy;
  policy.max_attempts = 5;
  policy.first_delay = std::chrono::seconds(1);
  return policy;
}

std::function<bool()> AbortAt(std::chrono::steady_clock::time_point deadline,
                              const StopSource* stop) {
  return [deadline, stop] {
    return (stop != nullptr && stop->requested()) || std::chrono::steady_clock::now() >= deadline;
  };
}

RetryPolicy S3RetryPolicy(std::function<double()> random) {
  RetryPolicy policy;
  policy.max_attempts = kS3MaxAttempts;
  policy.first_delay = kS3BackoffBase;
  policy.max_delay = kS3BackoffCap;
  policy.full_jitter = true;
  if (!random) {
    // Shared by copies of the policy; the lock keeps a shared engine sound.
    struct Source {
      Mutex mu;
      std::mt19937_64 engine GUARDED_BY(mu){std::random_device{}()};
    };
    random = [source = std::make_shared<Source>()] {
      MutexLock lock(&source->mu);
      return std::uniform_real_distribution<double>(0.0, 1.0)(source->engine);
    };
  }
  policy.random = std::move(random);
  return policy;
}

ServiceError ParseServiceError(std::string_view body) {
  ServiceError error;
  pugi::xml_document doc;
  if (body.empty() || !doc.load_buffer(body.data(), body.size(), pugi::parse_default)) {
    return error;
  }
  const pugi::xml_node node = doc.child("Error");
  if (!node) return error;
  error.parsed = true;
  error.code = node.child_value("Code");
  error.message = node.child_value("Message");
  error.query_parameter_name = node.child_value("QueryParameterName");
  error.query_parameter_value = node.child_value("QueryParameterValue");
  return error;
}

bool IsTransientHttpStatus(long status) {
  return status == 408 || status == 429 || (status >= 500 && status <= 599);
}

Status::Code ClassifyFailedAnswer(long status, bool speaks_of_credentials,
                                  bool download_of_one_object) {
  if (status == 404) return Status::Code::kNotFound;
  if (IsTransientHttpStatus(status)) return Status::Code::kUnavailable;
  if (status == 401 || speaks_of_credentials) return Status::Code::kError;
  if (download_of_one_object && status >= 400 && status <= 499) return Status::Code::kPermanent;
  return Status::Code::kError;
}

}  // namespace kestrel

#include "client_store.h"

#include <fmt/format.h>

#include "base/logger.h"
#include "store/azure_client.h"

namespace kestrel {
namespace {

// "2", "0.5", "0.372": whole seconds stay whole; a jittered wait keeps its
// milliseconds.
std::string Seconds(std::chrono::nanoseconds wait) {
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(wait).count();
  if (millis % 1000 == 0) return fmt::format("{}", millis / 1000);
  std::string text = fmt::format("{}.{:03}", millis / 1000, millis % 1000);
  while (text.back() == '0') text.pop_back();
  return text;
}

}  // namespace

std::string StartupRetryLine(const Status& failure, int next_attempt, int max_attempts,
                             std::chrono::nanoseconds wait) {
  return fmt::format("Store not reachable yet ({}); trying again in {} s (attempt {} of {})",
                     StandardErrorLine(failure.message()), Seconds(wait), next_attempt,
                     max_attempts);
}

std::function<void(const Status&, int, int, std::chrono::nanoseconds)> StartupRetryLogger() {
  return
      [](const Status& failure, int next_attempt, int max_attempts, std::chrono::nanoseconds wait) {
        Log().Infof("{}", StartupRetryLine(failure, next_attempt, max_attempts, wait));
      };
}

}  // namespace kestrel

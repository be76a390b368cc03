// The process environment as the code below main sees it: one function that
// reads a variable, handed down (Env::environment) so that tests give a map
// instead of changing the process's own variables.
#ifndef KESTREL_BASE_ENVIRONMENT_H_
#define KESTREL_BASE_ENVIRONMENT_H_

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kestrel {

// The value of the variable `name`; nullopt when it is not set. An empty
// value is returned as it is: callers decide whether empty counts as set
// (the cloud SDKs treat it as unset, and so do the readers here).
using EnvironmentReader = std::function<std::optional<std::string>(std::string_view name)>;

// Reads the process's environment. Thread-safe as long as nothing in the
// process changes its environment while it runs (the daemon never does).
EnvironmentReader ProcessEnvironment();

// Reads `values` only; for tests. The map is copied into the reader.
EnvironmentReader FixedEnvironment(std::map<std::string, std::string> values);

// The variable's value when it is set and not empty; nothing is set in a
// null reader.
std::optional<std::string> NonEmpty(const EnvironmentReader& environment, std::string_view name);

}  // namespace kestrel

#endif  // KESTREL_BASE_ENVIRONMENT_H_

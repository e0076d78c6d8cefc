// Sets (or unsets) one environment variable for the life of the object and restores its
// previous state afterwards. Owned by one test; the environment is process-wide, so not for
// concurrent use.
#pragma once

#include <optional>
#include <string>

namespace kelvane::testing {

class ScopedEnvironmentVariable {
 public:
  // std::nullopt unsets the variable.
  ScopedEnvironmentVariable(std::string name, const std::optional<std::string>& value);
  ~ScopedEnvironmentVariable();
  ScopedEnvironmentVariable(const ScopedEnvironmentVariable&) = delete;
  ScopedEnvironmentVariable& operator=(const ScopedEnvironmentVariable&) = delete;

  void Set(const std::optional<std::string>& value) const;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

}  // namespace kelvane::testing

/*
 * Saves a variable's state at construction; Set leaves the saved copy alone, so the destructor
 * undoes any number of changes.
 */
#include "testing/scoped_environment_variable.h"

#include <stdlib.h>

#include <utility>

namespace kelvane::testing {

ScopedEnvironmentVariable::ScopedEnvironmentVariable(std::string name,
                                                     const std::optional<std::string>& value)
    : name_(std::move(name)) {
  const char* previous = getenv(name_.c_str());
  // Copied because setenv may invalidate getenv's pointer. An unset variable stays nullopt,
  // distinct from an empty one.
  if (previous != nullptr) previous_ = previous;
  Set(value);
}

ScopedEnvironmentVariable::~ScopedEnvironmentVariable() { Set(previous_); }

void ScopedEnvironmentVariable::Set(const std::optional<std::string>& value) const {
  if (value.has_value()) {
    setenv(name_.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

}  // namespace kelvane::testing

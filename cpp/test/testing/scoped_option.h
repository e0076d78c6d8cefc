// Sets a global constant for one scope and restores its default afterwards. Used from the
// test's thread while nothing else reads the option.
#pragma once

#include "base/global_constant.h"

namespace kelvane::testing {

template <typename T>
class ScopedOption {
 public:
  ScopedOption(GlobalConstant<T>* option, T value) : option_(option) { option_->Set(value); }
  ~ScopedOption() { option_->Set(option_->GetDefault()); }
  ScopedOption(const ScopedOption&) = delete;
  ScopedOption& operator=(const ScopedOption&) = delete;

 private:
  GlobalConstant<T>* const option_;
};

}  // namespace kelvane::testing

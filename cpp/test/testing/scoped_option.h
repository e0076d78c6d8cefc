// Sets a global constant for one scope and restores its default afterwards; or puts it at
// its declared value for one scope and restores the value it had. Used from the test's
// thread while nothing else reads the option.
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

// For checks of what a constant declares while the test program's main has changed it (the
// process-wide pools' sizes, see test_main.cc).
template <typename T>
class ScopedDeclaredValue {
 public:
  explicit ScopedDeclaredValue(GlobalConstant<T>* option) : option_(option), value_(option->Get()) {
    option_->Set(option_->GetDefault());
  }
  ~ScopedDeclaredValue() { option_->Set(value_); }
  ScopedDeclaredValue(const ScopedDeclaredValue&) = delete;
  ScopedDeclaredValue& operator=(const ScopedDeclaredValue&) = delete;

 private:
  GlobalConstant<T>* const option_;
  const T value_;
};

}  // namespace kelvane::testing

// Global constants: named, typed tunables declared as static objects by the components that
// read them. Each registers itself (by name) in a process-wide registry and, unless its name
// contains "featureManager", becomes an option of the group "Internal Options".
// Reading is thread-safe and lock-free for scalar types; text values are read as copies
// under a lock, so a value replaced at run time is never seen half-written.
#pragma once

#include <atomic>
#include <cstdint>
#include <set>
#include <string>

#include <boost/program_options/options_description.hpp>

#include "threads/mutex.h"

namespace kelvane {

class GlobalConstantInterface {
 public:
  virtual std::string GetValueAsString() const = 0;
  // False when the text does not convert; the value is then unchanged.
  virtual bool SetValueFromString(const std::string& text) = 0;
  virtual std::string GetDefaultValueAsString() const = 0;
  virtual bool IsDefault() const = 0;
  virtual std::string GetName() const = 0;
  virtual ~GlobalConstantInterface() = default;
};

struct GlobalConstantNameLess {
  bool operator()(const GlobalConstantInterface* a, const GlobalConstantInterface* b) const {
    return a->GetName() < b->GetName();
  }
};

using GlobalConstantSet = std::set<GlobalConstantInterface*, GlobalConstantNameLess>;

// The registry, ordered by name; created on first use, never destroyed.
GlobalConstantSet* GetGlobalConstants();
// Throws std::invalid_argument "GlobalConstant with name <name> already exists".
void RegisterGlobalConstant(GlobalConstantInterface* constant);
// The "Internal Options" group, one option per constant.
boost::program_options::options_description& GetInternalOptions();
// False for an unknown name, else the constant's SetValueFromString. Logs changed values.
bool SetGlobalConstantValue(const std::string& name, const std::string& value);
// The name must be registered (fatal assertion otherwise).
std::string GetGlobalConstantDefaultValue(const std::string& name);

namespace internal {
// Adds the option of a constant to "Internal Options" (skipped for "featureManager" names).
void AddInternalOption(const std::string& name,
                       const boost::program_options::value_semantic* semantic,
                       const char* help);
}  // namespace internal

// Scalar constants: int, long, unsigned int, unsigned long, unsigned short, char, bool,
// float, double.
template <typename T>
class GlobalConstant : public GlobalConstantInterface {
 public:
  GlobalConstant(const char* name, T value, const char* help);

  T Get() const { return value_.load(std::memory_order_relaxed); }
  void Set(T value) { value_.store(value, std::memory_order_relaxed); }
  T GetDefault() const { return default_value_; }
  // Where the value lives, for a reader that keeps the address instead of the constant.
  const std::atomic<T>& value() const { return value_; }

  std::string GetValueAsString() const override;
  bool SetValueFromString(const std::string& text) override;
  std::string GetDefaultValueAsString() const override;
  bool IsDefault() const override { return Get() == default_value_; }
  std::string GetName() const override { return name_; }

 private:
  const std::string name_;
  std::atomic<T> value_;
  const T default_value_;
};

// Text constants.
template <>
class GlobalConstant<std::string> : public GlobalConstantInterface {
 public:
  GlobalConstant(const char* name, const std::string& value, const char* help);

  std::string Get() const;
  void Set(const std::string& value);
  const std::string& GetDefault() const { return default_value_; }

  std::string GetValueAsString() const override { return Get(); }
  bool SetValueFromString(const std::string& text) override;
  std::string GetDefaultValueAsString() const override { return default_value_; }
  bool IsDefault() const override { return Get() == default_value_; }
  std::string GetName() const override { return name_; }

 private:
  const std::string name_;
  mutable Mutex mutex_;
  std::string value_;  // guarded by mutex_
  const std::string default_value_;
};

extern template class GlobalConstant<int>;
extern template class GlobalConstant<long>;
extern template class GlobalConstant<unsigned int>;
extern template class GlobalConstant<unsigned long>;
extern template class GlobalConstant<unsigned short>;
extern template class GlobalConstant<char>;
extern template class GlobalConstant<bool>;
extern template class GlobalConstant<float>;
extern template class GlobalConstant<double>;

}  // namespace kelvane

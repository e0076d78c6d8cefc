// Feature flags: named on/off switches declared as static objects by the components that test
// them, registered by name in one process-wide registry and switched by name ("name" enables,
// "no" + name disables). Flags live until process exit; the registry never owns them.
// The registry is filled by static initialisers only; switching and testing flags is
// thread-safe (the state is atomic, relaxed: a flag orders nothing else).
#pragma once

#include <atomic>
#include <string>
#include <vector>

namespace kelvane {

// The prefix that turns a flag's name into its disabling form.
inline constexpr char kDisableFeaturePrefix[] = "no";

class FeatureFlag {
 public:
  // Registers the flag. A name already taken, in plain or disabling form, is a fatal
  // assertion: flags are declared by the library itself, at load.
  FeatureFlag(const std::string& flag_name, bool enabled_by_default);
  FeatureFlag(const FeatureFlag&) = delete;
  FeatureFlag& operator=(const FeatureFlag&) = delete;

  bool IsEnabled() const { return enabled_.load(std::memory_order_relaxed); }
  std::string GetName() const { return name_; }

 private:
  friend bool SetFeatureByName(const std::string& name);
  friend bool DisableFeature(const std::string& name);
  friend void EnableAllFeatures();

  void Set(bool enabled) { enabled_.store(enabled, std::memory_order_relaxed); }

  const std::string name_;
  std::atomic<bool> enabled_;
};

// Enables the flag `name`, or disables the flag named by "no" + name. Logs the switch;
// false (nothing changes) when neither form names a flag.
bool SetFeatureByName(const std::string& name);
// Disables the flag of exactly this name (no prefix handling); false when there is none.
bool DisableFeature(const std::string& name);
// Enables every registered flag, logging each.
void EnableAllFeatures();
// Names of all flags, in registry (unsorted) order.
std::vector<std::string> GetFeatureNames();
// Names of the enabled flags, in registry (unsorted) order.
std::vector<std::string> GetEnabledFeatures();

}  // namespace kelvane

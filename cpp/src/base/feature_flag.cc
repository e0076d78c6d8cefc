/*
 * Keeps one process-wide map from flag name to flag object and switches flags through it.
 * Constructors put each flag into the map under its plain name; the switching functions look a
 * name up there and store into the flag they find. The map itself has no lock, so no flag may be
 * constructed while another thread looks up or iterates; only the on/off state inside each flag is
 * atomic.
 */
#include "base/feature_flag.h"

#include <cstring>
#include <unordered_map>

#include "util/logging.h"

namespace kelvane {

namespace {

using FeatureRegistry = std::unordered_map<std::string, FeatureFlag*>;

// Created on first use so that flags of any static initialiser find it; never destroyed.
FeatureRegistry* GetRegistry() {
  static FeatureRegistry* registry = new FeatureRegistry();
  return registry;
}

FeatureFlag* FindFeature(const std::string& name) {
  FeatureRegistry* registry = GetRegistry();
  auto found = registry->find(name);
  return found == registry->end() ? nullptr : found->second;
}

bool IsDisablingForm(const std::string& name) {
  return name.starts_with(kDisableFeaturePrefix);
}

}  // namespace

FeatureFlag::FeatureFlag(const std::string& flag_name, bool enabled_by_default)
    : name_(flag_name), enabled_(enabled_by_default) {
  FeatureRegistry* registry = GetRegistry();
  KCHECK(registry->find(flag_name) == registry->end())
      << "Feature name " << flag_name << " already taken";
  // A name must not collide with another flag's disabling form, nor the other way round.
  KCHECK(registry->find(std::string(kDisableFeaturePrefix) + flag_name) == registry->end())
      << "Feature name " << flag_name << " cannot be taken";
  // With "foo" registered, "nofoo" is refused here: SetFeatureByName("nofoo") could otherwise mean
  // enabling the one or disabling the other.
  if (IsDisablingForm(flag_name)) {
    KCHECK(registry->find(flag_name.substr( strlen(kDisableFeaturePrefix))) == registry->end())
        << "Feature name " << flag_name << " cannot be taken";
  }
  bool inserted = registry->emplace(flag_name, this).second;
  KCHECK(inserted) << "Feature already registered";
}

bool SetFeatureByName(const std::string& name) {
  // The plain form is tried first, so a flag whose own name begins with "no" is enabled, not read
  // as a disabling form.
  if (FeatureFlag* flag = FindFeature(name)) {
    KLOG_INFO << "Feature " << name << " enabled.";
    flag->Set(true);
    return true;
  }
  if (!IsDisablingForm(name)) return false;
  // For "nofoo" the first two characters are dropped and "foo" is looked up.
  if (FeatureFlag* flag = FindFeature(name.substr(strlen(kDisableFeaturePrefix)))) {
    KLOG_INFO << "Feature " << flag->name_ << " disabled.";
    flag->Set(false);
    return true;
  }
  return false;
}

bool DisableFeature(const std::string& name) {
  FeatureFlag* flag = FindFeature(name);
  if (flag == nullptr) return false;
  KLOG_INFO << "Feature " << name << " disabled.";
  flag->Set(false);
  return true;
}

void EnableAllFeatures() {
  for (const auto& [name, flag] : *GetRegistry()) {
    KLOG_INFO << "Feature " << name << " enabled.";
    flag->Set(true);
  }
}

std::vector<std::string> GetFeatureNames() {
  std::vector<std::string> names;
  for (const auto& entry : *GetRegistry()) names.push_back(entry.first);
  return names;
}

std::vector<std::string> GetEnabledFeatures() {
  std::vector<std::string> names;
  for (const auto& [name, flag] : *GetRegistry()) {
    if (flag->IsEnabled()) names.push_back(name);
  }
  return names;
}

}  // namespace kelvane

/*
 * Turns health statuses into names and back through one table indexed by the enum's value, so both
 * must keep the same order.
 */
#include "cache/health_status.h"

#include "util/logging.h"

namespace kelvane {
namespace {

constexpr const char* kHealthStatusNames[] = {"OK", "DEGRADED", "UNAVAILABLE", "ERROR"};

}  // namespace

std::string HealthStatusToString(HealthStatus status) {
  // Without a default label the compiler can warn about a new enumerator; values outside the enum
  // reach the check below.
  switch (status) {
    case kHealthOk:
    case kHealthDegraded:
    case kHealthUnavailable:
    case kHealthError:
      return kHealthStatusNames[status];
  }
  KCHECK(false) << "No such status " << static_cast<int>(status);
  return "";
}

HealthStatus HealthStatusFromString(const std::string& text) {
  for (int i = kHealthOk; i <= kHealthError; ++i) {
    if (text == kHealthStatusNames[i]) return static_cast<HealthStatus>(i);
  }
  KCHECK(false) << "No such status " << text;
  return kHealthError;
}

}  // namespace kelvane

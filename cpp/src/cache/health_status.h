// The health of a file's data as the file layer reports it: ordered by severity, so that the
// status of several parts combines by taking the maximum. Stateless; thread-safe.
#pragma once

#include <string>

namespace kelvane {

enum HealthStatus : int {
  kHealthOk = 0,           // "OK"
  kHealthDegraded = 1,     // "DEGRADED"
  kHealthUnavailable = 2,  // "UNAVAILABLE"
  kHealthError = 3,        // "ERROR"
};

// The name of a status; any other value is a fatal assertion (our own values only).
std::string HealthStatusToString(HealthStatus status);
// The status of an exact name (texts our own segments produced); any other text is a fatal
// assertion ("No such status " + text).
HealthStatus HealthStatusFromString(const std::string& text);

}  // namespace kelvane

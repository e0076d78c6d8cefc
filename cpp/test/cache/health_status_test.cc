/*
 * Checks that health statuses and their names convert both ways, that a worse status compares
 * greater, and that an unknown name or value ends the process.
 */
#include "cache/health_status.h"

#include <algorithm>

#include <gtest/gtest.h>

namespace kelvane {
namespace health_status_test {

TEST(HealthStatusTest, NamesRoundTripAndOrderBySeverity) {
  const struct {
    HealthStatus status;
    const char* name;
  } cases[] = {
      {kHealthOk, "OK"},
      {kHealthDegraded, "DEGRADED"},
      {kHealthUnavailable, "UNAVAILABLE"},
      {kHealthError, "ERROR"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HealthStatusToString(c.status), c.name);
    EXPECT_EQ(HealthStatusFromString(c.name), c.status);
  }
  EXPECT_EQ(static_cast<int>(HealthStatusFromString("DEGRADED")), 1);
  // Taking the larger of two statuses yields the worse one, which depends on the numeric order of
  // the enumerators.
  EXPECT_EQ(std::max(kHealthDegraded, kHealthUnavailable), kHealthUnavailable);
}

TEST(HealthStatusDeathTest, OnlyExactNamesAreStatuses) {
  EXPECT_DEATH(HealthStatusFromString("degraded"),
               "Assertion has failed false: No such status degraded");
  // Neither case nor trailing space is forgiven.
  EXPECT_DEATH(HealthStatusFromString("OK "), "No such status OK ");
  EXPECT_DEATH(HealthStatusToString(static_cast<HealthStatus>(4)), "Assertion has failed false");
}

}  // namespace health_status_test
}  // namespace kelvane

// The metrics every stream subscription shares, qualified by "stream-type=<type>": the wall
// clock of the last good response and the count of failed streams. Registered at load and
// never destroyed (stream callbacks may still run while the process exits).
#pragma once

#include <string>

namespace kelvane {

class DynamicQualifiedCounterMetric;
class DynamicQualifiedGaugeMetric;

// "/client/subscription/last_update": wall clock in milliseconds of the last good response.
DynamicQualifiedGaugeMetric& SubscriptionLastUpdateMetric();
// "/client/subscription/stream_failure".
DynamicQualifiedCounterMetric& SubscriptionStreamFailureMetric();
// The qualifier of one stream type's entries.
std::string SubscriptionQualifier(const std::string& stream_type);

}  // namespace kelvane

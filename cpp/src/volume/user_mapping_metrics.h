// The metrics of the host user and group mapping and of its checked calls into the system
// database: registered once, on first use, and shared by every mapping of the process. Never
// destroyed, because translations may still run at exit. The mapping's two options,
// "enable-forked-getent" and "user-translation-initial-buffer-size", are declared in
// system_user_mapping_unix.h and defined with these metrics.
#pragma once

#include "metrics/counter_metric.h"
#include "metrics/latency_histogram_metric.h"
#include "metrics/qualified_metric.h"
#include "metrics/string_metric.h"
#include "metrics/string_set_metric.h"

namespace kelvane {

struct UserMappingMetrics {
  StringSetMetric unmappable_users;                    // "/client/unmappable_users"
  StringSetMetric unmappable_groups;                   // "/client/unmappable_groups"
  LatencyHistogramMetric resolve_name_latency;         // "/client/resolve_name_latency"
  LatencyHistogramMetric resolve_id_latency;           // "/client/resolve_id_latency"
  DynamicQualifiedCounterMetric external_getent_errno;  // "/client/external_getent_errorno"
  // "/client/user_translation_buffer_size_increment_triggers"
  StringMetric buffer_size_increment_triggers;
  CounterMetric wrong_result_pointer;       // "/client/user_translation_wrong_result_pointer"
  CounterMetric invalid_result_pointer;     // "/client/user_translation_invalid_result_pointer"
  CounterMetric invalid_result_field;       // "/client/user_translation_invalid_result_field"
  // "/client/user_translation_unterminated_result_field"
  CounterMetric unterminated_result_field;
  CounterMetric glibc_buffer_overflow;      // "/client/user_translation_glibc_buffer_overflow"

  UserMappingMetrics();
};

UserMappingMetrics& GetUserMappingMetrics();

}  // namespace kelvane

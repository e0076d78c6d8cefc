/*
 * Defines the metrics of the user and group mapping, with their names and limits, and the two
 * options that go with them. The metrics sit in one struct that GetUserMappingMetrics builds on
 * the first call and returns to each caller, so counts from different lookups add up in the same
 * objects. Latency histograms get three graded limits, fault counters a single limit at zero.
 */
#include "volume/user_mapping_metrics.h"

#include "acls/system_user_mapping_unix.h"
#include "metrics/metric_status_page_note_filter.h"

namespace kelvane {

namespace {

// A note from 0.5 s, a warning from 2 s, an error from 10 s; built for each histogram.
MetricNoteFilters ResolveLatencyLimits() {
  // The limits are in nanoseconds, so 500000000 is 0.5 s. The first argument gets smaller as the
  // case gets worse: a lookup of 3 s exceeds the first two limits but not the third.
  return {new MetricUpperLimit(6, 500000000), new MetricUpperLimit(4, 2000000000),
          new MetricUpperLimit(3, 10000000000)};
}

// Any library fault counted at all is worth a note of `severity`.
MetricNoteFilters AnyFault(int32_t severity) { return {new MetricUpperLimit(severity, 0)}; }

}  // namespace

GlobalConstant<bool> kEnableForkedGetent(
    "enable-forked-getent", false,
    "Enable glibc-2.12 bug workaround which forks an getent instance to resolve groups.");
// With -1 the size comes from sysconf. The option is read when a size is first needed, separately
// for passwd and group, so a later change does not affect a size already set.
GlobalConstant<int32_t> kUserTranslationInitialBufferSize(
    "user-translation-initial-buffer-size", -1,
    "Initial buffer size to translate user and group ids into names and vice versa");

// A result pointer set together with an error gets the milder severity 4, because the pointer is
// simply reset and the error code still decides. The other faults, at 3, mean that the library
// returned or wrote something unusable.
UserMappingMetrics::UserMappingMetrics()
    : unmappable_users("/client/unmappable_users", "List of user that are not mappable locally"),
      unmappable_groups("/client/unmappable_groups",
                        "List of groups that are not mappable locally"),
      resolve_name_latency("/client/resolve_name_latency",
                           "Times required to resolve a username or groupname to a UID or GID",
                           ResolveLatencyLimits()),
      resolve_id_latency("/client/resolve_id_latency",
                         "Times required to resolve a UID or GID to a username or groupname",
                         ResolveLatencyLimits()),
      external_getent_errno(
          "/client/external_getent_errorno",
          "getent error codes encountered during execution of external getent"),
      buffer_size_increment_triggers(
          "/client/user_translation_buffer_size_increment_triggers",
          "Shows the expressions that triggered a buffer size increment."),
      wrong_result_pointer("/client/user_translation_wrong_result_pointer",
                           "Number of times a library call to resolve uid/gid/user/group wrote "
                           "the result pointer without returning succcesfully.",
                           AnyFault(4)),
      invalid_result_pointer("/client/user_translation_invalid_result_pointer",
                             "Number of times a library call to resolve uid/gid/user/group "
                             "wrote an invalid result pointer that is not pointing to the "
                             "supplied buffer.",
                             AnyFault(3)),
      invalid_result_field("/client/user_translation_invalid_result_field",
                           "Number of times a library call to resolve uid/gid/user/group wrote "
                           "an invalid result field pointer which points outside of the "
                           "supplied buffer",
                           AnyFault(3)),
      unterminated_result_field("/client/user_translation_unterminated_result_field",
                                "Number of times a library call to resolve uid/gid/user/group "
                                "wrote an result field pointer which was not null-terminated",
                                AnyFault(3)),
      glibc_buffer_overflow("/client/user_translation_glibc_buffer_overflow",
                            "Number of times a library call to resolve uid/gid/user/group "
                            "wrote beyond the provided buffer bounds.",
                            AnyFault(3)) {}

UserMappingMetrics& GetUserMappingMetrics() {
  // A local static is initialised once even when threads race for the first call.
  static UserMappingMetrics* const metrics = new UserMappingMetrics();
  return *metrics;
}

}  // namespace kelvane

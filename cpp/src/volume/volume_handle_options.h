// The settings and metrics of the volume handle (cpp/src/volume/volume_handle*), registered
// once at load in the order the constants page and the metrics pages show them, and never
// destroyed (background write-backs and renewal completions may still update them at exit).
// Settings are read at each use, except "threads.async_flush", which the "deferred_writeback"
// pool reads once when it is first created. Updates are thread-safe.
#pragma once

#include <cstdint>

#include "base/global_constant.h"
#include "metrics/counter_metric.h"
#include "metrics/gauge_metric.h"
#include "metrics/latency_histogram_metric.h"

namespace kelvane {

// ---- Settings (name, default) ----
extern GlobalConstant<int> kLazyCloseGcIntervalMs;         // "lazy_close_gc_interval_ms", 10000
extern GlobalConstant<int> kUnusedFileCloseTimeoutS;       // "unused_file_close_timeout_s", 30
extern GlobalConstant<bool> kDisableFilePreOpen;           // "disable_file_pre_open", false
extern GlobalConstant<int> kThreadsAsyncFlush;             // "threads.async_flush", 16
extern GlobalConstant<int> kAsyncFlushFileLimit;           // "async_flush_file_limit", 500
extern GlobalConstant<int> kAsyncFlushBytesLimit;          // "async_flush_bytes_limit", 1 GiB
extern GlobalConstant<int> kForceStagedFiles;              // "force_staged_files", -1
extern GlobalConstant<int> kPeriodicVolumeTasksIntervalS;  // "periodic_volume_tasks_interval_s", 60

// The fewest seconds between two effective-configuration requests of one volume.
inline constexpr int64_t kMinConfigurationUpdateIntervalS = 60;

// ---- Metrics ----
struct VolumeHandleMetrics {
  GaugeMetric files_in_flight;             // "/file/deferred_writeback/files_in_flight"
  GaugeMetric bytes_in_flight;             // "/file/deferred_writeback/bytes_in_flight"
  LatencyHistogramMetric backlog;          // "/file/deferred_writeback/backlog"
  CounterMetric blocked_waiting_for_writes_in_flight;
  //                                          "/file/deferred_writeback/blocked_waiting_for_writes_in_flight"
  CounterMetric concurrent_rename_path_map_collision;
  //                                          "/file/oft/concurrent_rename_path_map_collision"
  GaugeMetric current_blocked_waiting_for_writes_in_flight;
  //                                          "/file/deferred_writeback/current_blocked_waiting_for_writes_in_flight"
  GaugeMetric current_blocked_waiting_for_close;  // "/file/oft/current_blocked_waiting_for_close"
  CounterMetric blocked_waiting_for_close;        // "/file/oft/blocked_waiting_for_close"
  CounterMetric reopen_invalid_signature;         // "/file/reopen_invalid_signature"
  CounterMetric reopen_invalid_signature_failures;  // "/file/reopen_invalid_signature_failures"

  VolumeHandleMetrics();
};

// Created at load, after the settings; lives as long as the process.
VolumeHandleMetrics& GetVolumeHandleMetrics();

}  // namespace kelvane

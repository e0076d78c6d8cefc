// `PatternDetectorNgConfig`: every tunable of the rule-based access-pattern detector and of
// its streams, one process-wide copy. It is the built-in default unless the option
// `pattern_detector_ng_json_path` names a JSON file, which then replaces the default as a
// whole; loaded once, on first use, and never reloaded. The hidden status page
// "/pattern_detector_config" shows the configuration in use in the file's format.
//
// Thread-safe: the process-wide configuration is built under a one-time initialisation and is
// read-only afterwards; it and the default live until the process ends. Loading never fails:
// every fault of the file is logged once at level Error and leaves the default in force.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/access_pattern.h"
#include "base/global_constant.h"
#include "base/range.h"
#include "util/status_server_page.h"

namespace kelvane {

// "Path to a json configuration for the pattern detector"; empty: the built-in default.
extern GlobalConstant<std::string> kPatternDetectorNgJsonPath;

// Limits the streams rely on, checked when a configuration is loaded.
inline constexpr int32_t kMaxPatternRegions = 8;
inline constexpr int32_t kMaxHistoryRingBlocksExponent = 22;  // 64 MiB of blocks per ring
inline constexpr int32_t kMaxHistoryBlockSizeExponent = 30;   // 1 GiB blocks
inline constexpr int64_t kMaxHistoryTrackerBlocks = int64_t{1} << kMaxHistoryRingBlocksExponent;
inline constexpr int64_t kMaxMovingAverageItems = 1000000;
// Files above this size are not read.
inline constexpr int64_t kMaxPatternDetectorConfigFileBytes = 1 << 20;

// How a rule compares a measured value with its threshold: comparator(measured, threshold).
enum class RuleComparator : int32_t { kUnset = 0, kGreater = 1, kLess = 2 };
bool Compare(RuleComparator comparator, int64_t measured, int64_t threshold);
// "greater", "less", "unknown".
const char* RuleComparatorName(RuleComparator comparator);

struct HistoryTrackerRing {
  int32_t nr_blocks_exponent = 0;   // 2^this blocks
  int32_t block_size_exponent = 0;  // of 2^this bytes
  bool operator==(const HistoryTrackerRing&) const = default;
};

// Both exponents within the limits above (and the Part's: blocks exponent > 0, size >= 0).
bool IsUsableHistoryTrackerRing(const HistoryTrackerRing& ring);

struct InitialPatternRange {
  Range range;
  AccessPattern pattern = AccessPattern::kUndecided;
  bool operator==(const InitialPatternRange&) const = default;
};

struct PatternDetectionRule {
  std::string name;  // shown only
  int32_t region = 0;  // index into region_sizes
  int32_t percent = 0;
  RuleComparator percent_comparator = RuleComparator::kUnset;
  int64_t size_tracked = 0;
  RuleComparator size_tracked_comparator = RuleComparator::kUnset;
  AccessPattern pattern = AccessPattern::kUndecided;
  bool operator==(const PatternDetectionRule&) const = default;
};

struct StreamConfig {
  int64_t window_size = 0;
  std::chrono::milliseconds prefetch_interval{0};
  std::chrono::milliseconds prefetch_interval_high_frequency{0};
  int64_t moving_average_latency_items = 0;
  int64_t rate_calculation_used_history_size = 0;
  std::chrono::milliseconds drop_stream_after{0};
  std::chrono::milliseconds prefetch_target_cache_duration{0};
  double prefetch_to_access_ratio_limit = 0.0;
  std::chrono::milliseconds max_prefetch_latency{0};
  AccessPattern default_pattern = AccessPattern::kUndecided;
  std::vector<HistoryTrackerRing> rings;
  std::vector<InitialPatternRange> range_to_initial_pattern;
  std::vector<int64_t> region_sizes;
  std::vector<PatternDetectionRule> rules;
  bool operator==(const StreamConfig&) const = default;
};

struct PatternDetectorNgConfig {
  int32_t max_streams_per_user = 0;
  int32_t write_sync_interleave_history_items = 0;
  int32_t write_sync_interleave_nr_items_undecided = 0;
  int32_t write_sync_interleave_threshold_percent = 0;
  bool ignore_artificial_user_id = false;
  StreamConfig read_stream;
  StreamConfig write_stream;  // the settings of the write streams
  bool operator==(const PatternDetectorNgConfig&) const = default;
};

// The process-wide configuration; the first call loads it (LoadPatternDetectorNgConfig) once.
const PatternDetectorNgConfig& GetPatternDetectorNgConfig();
// The configuration that `pattern_detector_ng_json_path` names now, or the default. Never
// throws; each failure logs one "Failed to ..." line at level Error.
PatternDetectorNgConfig LoadPatternDetectorNgConfig();
// As LoadPatternDetectorNgConfig, for the file's content `text`; `path` only names it in the
// log lines. Nullopt (after the Error line) when it does not hold a usable configuration.
std::optional<PatternDetectorNgConfig> ParsePatternDetectorNgConfig(std::string_view text,
                                                                    const std::string& path);
// The built-in default, built once on first use.
const PatternDetectorNgConfig& GetDefaultPatternDetectorNgConfig();

// Conversions in the file's format. The readers throw nlohmann::json::exception for a missing
// key or a wrong type, KelvaneException (logged first) for a failed check and
// std::runtime_error for an unknown comparator.
void to_json(nlohmann::json& json, const HistoryTrackerRing& ring);
void from_json(const nlohmann::json& json, HistoryTrackerRing& ring);
void to_json(nlohmann::json& json, const InitialPatternRange& entry);
void from_json(const nlohmann::json& json, InitialPatternRange& entry);
void to_json(nlohmann::json& json, const PatternDetectionRule& rule);
void from_json(const nlohmann::json& json, PatternDetectionRule& rule);
void to_json(nlohmann::json& json, const StreamConfig& config);
void from_json(const nlohmann::json& json, StreamConfig& config);
void to_json(nlohmann::json& json, const PatternDetectorNgConfig& config);
// The top-level reader: "read_stream" and "write_stream" may name an entry of
// "stream_config" instead of holding the object.
void from_json(const nlohmann::json& json, PatternDetectorNgConfig& config);

// "/pattern_detector_config" ("Pattern Detector Config"): the configuration in use as JSON
// with an indent of two; hidden. Process-wide, created on first use and never destroyed.
class PatternDetectorConfigStatusPage : public StatusServerPage {
 public:
  static PatternDetectorConfigStatusPage* GetInstance();

  StatusPageContentType GetContentType(const std::string& sub_uri) override;
  std::string GenerateJson(const std::string& sub_uri) override;
  bool IsHidden() override;

 private:
  PatternDetectorConfigStatusPage();
};

}  // namespace kelvane

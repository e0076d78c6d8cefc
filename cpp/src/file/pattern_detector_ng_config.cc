/*
 * Turns the detector's JSON configuration into checked structs, and those structs back into JSON.
 * Loading runs from the option's path through the file's bytes and the parsed JSON value to nested
 * from_json overloads, and a failure on the way ends in the built-in default. The from_json
 * overloads assign fields as they go and throw at the first bad value, so a half-filled target is
 * possible there; ParsePatternDetectorNgConfig turns such a throw into an empty optional. The
 * to_json overloads write the keys that the readers look up, and the status page prints the
 * configuration in use through them.
 */
#include "file/pattern_detector_ng_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "base/kelvane_exception.h"
#include "util/logging.h"

namespace kelvane {

GlobalConstant<std::string> kPatternDetectorNgJsonPath(
    "pattern_detector_ng_json_path", "", "Path to a json configuration for the pattern detector");

using Json = nlohmann::json;

namespace {

// A failed check of a configuration value: logged, then raised.
[[noreturn]] void RefuseDetectorConfig(const std::string& condition, const std::string& detail) {
  const std::string text = condition + " has failed: " + detail;
  KLOG_ERROR << "Throwing as " << text;
  throw KelvaneException(text);
}

// `condition` is a hand-written copy of the test for the message, so a changed limit has to be
// changed in both, as with the 22 in "<= 22". The caller builds `detail` even when the check
// holds.
void CheckDetectorConfig(bool holds, const char* condition, const std::string& detail = "") {
  if (!holds) RefuseDetectorConfig(condition, detail);
}

// Raises the library's own error type, with its id 302 for a wrong type, so that checks made by
// hand reach the same handlers as a failed get<>().
[[noreturn]] void ThrowDetectorConfigType(const Json& value, const char* expected) {
  throw Json::type_error::create(
      302, std::string("type must be ") + expected + ", but is " + value.type_name(), &value);
}

// Any JSON number as T, a fraction cut off; a value outside T is refused.
template <typename T>
T DetectorConfigNumber(const Json& value, const char* key) {
  // A JSON boolean is not a number to the library, so `true` is refused here; ReadConfigInt32
  // handles booleans before it calls this.
  if (!value.is_number()) ThrowDetectorConfigType(value, "number");
  if constexpr (std::is_floating_point_v<T>) {
    const double number = value.get<double>();
    CheckDetectorConfig(std::isfinite(number), "std::isfinite(value)",
                        std::string("'") + key + "' is not a finite number");
    return static_cast<T>(number);
  } else {
    const std::string refused = std::string("'") + key + "' does not fit its type: " + value.dump();
    // This test has to come first, because is_number_integer() is true for unsigned values as
    // well. Read as int64_t, 18446744073709551615 would turn into -1 and pass for a number in
    // range.
    if (value.is_number_unsigned()) {
      const uint64_t number = value.get<uint64_t>();
      CheckDetectorConfig(number <= static_cast<uint64_t>(std::numeric_limits<T>::max()),
                          "value within range", refused);
      return static_cast<T>(number);
    }
    // Negative literals from a parsed text arrive here, since the parser stores non-negative ones
    // as unsigned.
    if (value.is_number_integer()) {
      const int64_t number = value.get<int64_t>();
      CheckDetectorConfig(number >= std::numeric_limits<T>::min() &&
                              number <= std::numeric_limits<T>::max(),
                          "value within range", refused);
      return static_cast<T>(number);
    }
    // Cutting the fraction before the range check lets 2147483647.9 pass as the int32 2147483647,
    // and turns -0.5 into 0.
    const double number = std::trunc(value.get<double>());
    // -2^63 <= number < 2^63 for int64; the int32 bounds are exact doubles.
    const double low = static_cast<double>(std::numeric_limits<T>::min());
    // For int64 this is 2^63, which a double holds exactly, while max() is 2^63 - 1 and would
    // round up to 2^63. The strict `number < high` therefore refuses 9223372036854775808.0, whose
    // cast to int64_t would be undefined.
    const double high = -low;
    CheckDetectorConfig(std::isfinite(number) && number >= low &&
                            (number < high ||
                             (sizeof(T) < 8 &&
                              number <= static_cast<double>(std::numeric_limits<T>::max()))),
                        "value within range", refused);
    return static_cast<T>(number);
  }
}

// Takes a boolean as 1 or 0, which the 64-bit and double readers do not. A missing key throws from
// at(), so a setting read this way has no fallback value.
int32_t ReadConfigInt32(const Json& object, const char* key) {
  const Json& value = object.at(key);
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  return DetectorConfigNumber<int32_t>(value, key);
}

int64_t ReadConfigInt64(const Json& object, const char* key) {
  return DetectorConfigNumber<int64_t>(object.at(key), key);
}

double ReadConfigDouble(const Json& object, const char* key) {
  return DetectorConfigNumber<double>(object.at(key), key);
}

// `field` is the name without its unit: "drop_stream_after" reads the key "drop_stream_after_ms".
// Fractions are cut here too, so 0.9 becomes 0 ms, which the callers' checks for a positive
// duration then refuse.
std::chrono::milliseconds ReadConfigMillis(const Json& object, const char* field) {
  const std::string key = std::string(field) + "_ms";
  return std::chrono::milliseconds(DetectorConfigNumber<int64_t>(object.at(key), key.c_str()));
}

// Guards the range-for loops below. The library also iterates over an object's values, over a lone
// scalar as one element and over null as nothing, so without this check a wrongly shaped value
// could pass for a list.
const Json& ConfigArray(const Json& value) {
  if (!value.is_array()) ThrowDetectorConfigType(value, "array");
  return value;
}

// Compares by exact, case-sensitive equality and does not throw: a value that equals none of the
// four names, including one that is not a string, yields kUndecided.
AccessPattern ReadConfigPattern(const Json& value) {
  for (AccessPattern pattern : {AccessPattern::kUndecided, AccessPattern::kRandom,
                                AccessPattern::kExpectingSequential, AccessPattern::kSequential}) {
    if (value == AccessPatternName(pattern)) return pattern;
  }
  return AccessPattern::kUndecided;
}

// Values outside 0 to 3 are written as "Undecided" without asking AccessPatternName.
// ReadConfigPattern gives kUndecided for that text in any case, through a match or through its
// fallback.
const char* WrittenPatternName(AccessPattern pattern) {
  const int32_t value = static_cast<int32_t>(pattern);
  return value >= 0 && value <= 3 ? AccessPatternName(pattern) : "Undecided";
}

// Stricter than ReadConfigPattern: any other text throws, and a value that is not a string throws
// from get<>(). The "unknown" that RuleComparatorName gives for kUnset is refused as well, so a
// rule with an unset comparator can be written but not read back.
RuleComparator ReadConfigComparator(const Json& value, const char* field) {
  const std::string text = value.get<std::string>();
  if (text == "greater") return RuleComparator::kGreater;
  if (text == "less") return RuleComparator::kLess;
  throw std::runtime_error(std::string(field) + " needs to be either 'greater' or 'less', not '" +
                           text + "'.");
}

}  // namespace

// Both comparisons are strict, so a measured 90 against a threshold of 90 is false for kGreater
// and for kLess. An unset comparator never holds.
bool Compare(RuleComparator comparator, int64_t measured, int64_t threshold) {
  switch (comparator) {
    case RuleComparator::kGreater:
      return measured > threshold;
    case RuleComparator::kLess:
      return measured < threshold;
    case RuleComparator::kUnset:
      break;
  }
  return false;
}

const char* RuleComparatorName(RuleComparator comparator) {
  switch (comparator) {
    case RuleComparator::kGreater:
      return "greater";
    case RuleComparator::kLess:
      return "less";
    case RuleComparator::kUnset:
      break;
  }
  return "unknown";
}

// Applies the bounds of the ring's from_json as a plain answer instead of an exception, so the two
// have to change together. {10, 15} passes; {0, 15} and {23, 15} do not.
bool IsUsableHistoryTrackerRing(const HistoryTrackerRing& ring) {
  return ring.nr_blocks_exponent > 0 && ring.nr_blocks_exponent <= kMaxHistoryRingBlocksExponent &&
         ring.block_size_exponent >= 0 && ring.block_size_exponent <= kMaxHistoryBlockSizeExponent;
}

void to_json(Json& json, const HistoryTrackerRing& ring) {
  json = Json{{"nr_blocks_exponent", ring.nr_blocks_exponent},
              {"block_size_exponent", ring.block_size_exponent}};
}

// Once this returns, the blocks exponent lies in 1 to 22, and the StreamConfig reader relies on
// that when it shifts 1 by it.
void from_json(const Json& json, HistoryTrackerRing& config) {
  config.nr_blocks_exponent = ReadConfigInt32(json, "nr_blocks_exponent");
  CheckDetectorConfig(config.nr_blocks_exponent > 0, "config.nr_blocks_exponent > 0");
  config.block_size_exponent = ReadConfigInt32(json, "block_size_exponent");
  CheckDetectorConfig(config.block_size_exponent >= 0, "config.block_size_exponent >= 0");
  // A ring's blocks are allocated for every stream: at most 2^22 of them (64 MiB), each at
  // most 1 GiB.
  CheckDetectorConfig(config.nr_blocks_exponent <= kMaxHistoryRingBlocksExponent,
                      "config.nr_blocks_exponent <= 22");
  CheckDetectorConfig(config.block_size_exponent <= kMaxHistoryBlockSizeExponent,
                      "config.block_size_exponent <= 30");
}

// An entry is a two-element array, not an object: first {"offset": 0, "length": 5120}, then the
// pattern's name.
void to_json(Json& json, const InitialPatternRange& entry) {
  json = Json::array({Json{{"offset", entry.range.Begin()}, {"length", entry.range.size()}},
                      WrittenPatternName(entry.pattern)});
}

// A shorter array throws from at(), and elements after the second are not read. The overflow test
// subtracts the offset from the maximum because offset + length could itself overflow; it runs
// after offset >= 0 is known, so the subtraction cannot. A length of 0 is accepted.
void from_json(const Json& json, InitialPatternRange& entry) {
  const Json& pair = ConfigArray(json);
  const Json& range = pair.at(0);
  const int64_t offset = ReadConfigInt64(range, "offset");
  const int64_t length = ReadConfigInt64(range, "length");
  // The streams test whether an access lies within offset + length.
  CheckDetectorConfig(offset >= 0 && length >= 0 &&
                          length <= std::numeric_limits<int64_t>::max() - offset,
                      "config.offset >= 0 && config.length >= 0 && no overflow",
                      "offset " + std::to_string(offset) + ", length " + std::to_string(length));
  entry.range = Range(offset, length);
  entry.pattern = ReadConfigPattern(pair.at(1));
}

// The region is written unsigned, so -1 would appear as 4294967295, which ReadConfigInt32 refuses
// as too large.
void to_json(Json& json, const PatternDetectionRule& rule) {
  json = Json{{"name", rule.name},
              {"region", static_cast<uint32_t>(rule.region)},
              {"percent", rule.percent},
              {"percent_comparator", RuleComparatorName(rule.percent_comparator)},
              {"size_tracked", rule.size_tracked},
              {"size_tracked_comparator", RuleComparatorName(rule.size_tracked_comparator)},
              {"pattern", WrittenPatternName(rule.pattern)}};
}

void from_json(const Json& json, PatternDetectionRule& config) {
  config.name = json.at("name").get<std::string>();
  // Not bounded here, because a rule does not know how many regions its stream has; the
  // StreamConfig reader checks it after this returns.
  config.region = ReadConfigInt32(json, "region");
  config.percent = ReadConfigInt32(json, "percent");
  CheckDetectorConfig(config.percent >= 0 && config.percent <= 100,
                      "config.percent >= 0 && config.percent <= 100");
  config.percent_comparator = ReadConfigComparator(json.at("percent_comparator"),
                                                   "percent_comparator");
  config.size_tracked = ReadConfigInt64(json, "size_tracked");
  CheckDetectorConfig(config.size_tracked > 0, "config.size_tracked > 0");
  config.size_tracked_comparator = ReadConfigComparator(json.at("size_tracked_comparator"),
                                                        "size_tracked_comparator");
  config.pattern = ReadConfigPattern(json.at("pattern"));
}

void to_json(Json& json, const StreamConfig& config) {
  json = Json::object();
  json["window_size"] = config.window_size;
  // Durations are written as plain millisecond counts under the "_ms" keys that ReadConfigMillis
  // builds, so 100 ms gives "prefetch_interval_ms": 100.
  json["prefetch_interval_ms"] = config.prefetch_interval.count();
  json["prefetch_interval_high_frequency_ms"] = config.prefetch_interval_high_frequency.count();
  // The double braces make an object with one key. With a single pair the library would build the
  // two-element array ["moving_average_latency_items", 30], which the reader's at() by key
  // refuses.
  json["prefetcher"] = Json{{"moving_average_latency_items", config.moving_average_latency_items}};
  json["rate_calculation_used_history_size"] = config.rate_calculation_used_history_size;
  json["drop_stream_after_ms"] = config.drop_stream_after.count();
  json["prefetch_target_cache_duration_ms"] = config.prefetch_target_cache_duration.count();
  json["prefetch_to_access_ratio_limit"] = config.prefetch_to_access_ratio_limit;
  json["max_prefetch_latency_ms"] = config.max_prefetch_latency.count();
  json["default_pattern"] = WrittenPatternName(config.default_pattern);
  json["history_tracker"] = Json{{"rings", config.rings}};
  json["range_to_initial_pattern"] = config.range_to_initial_pattern;
  json["pattern_detection_rules"] =
      Json{{"region_sizes", config.region_sizes}, {"rules", config.rules}};
}

// Every key read here is required and nothing is merged with the default, so a file has to spell
// out a whole stream. Each value is checked before the next one is read, so the first bad one
// decides the error.
void from_json(const Json& json, StreamConfig& config) {
  using std::chrono::milliseconds;
  config.window_size = ReadConfigInt64(json, "window_size");
  CheckDetectorConfig(config.window_size > 0, "config.window_size > 0");
  config.prefetch_interval = ReadConfigMillis(json, "prefetch_interval");
  CheckDetectorConfig(config.prefetch_interval > milliseconds::zero(),
                      "config.prefetch_interval > std::chrono::milliseconds::zero()");
  config.prefetch_interval_high_frequency =
      ReadConfigMillis(json, "prefetch_interval_high_frequency");
  CheckDetectorConfig(
      config.prefetch_interval_high_frequency > milliseconds::zero(),
      "config.prefetch_interval_high_frequency > std::chrono::milliseconds::zero()");
  config.moving_average_latency_items =
      ReadConfigInt64(json.at("prefetcher"), "moving_average_latency_items");
  CheckDetectorConfig(config.moving_average_latency_items > 0,
                      "config.moving_average_latency_items > 0");
  CheckDetectorConfig(config.moving_average_latency_items <= kMaxMovingAverageItems,
                      "config.moving_average_latency_items <= 1000000");
  config.rate_calculation_used_history_size =
      ReadConfigInt64(json, "rate_calculation_used_history_size");
  CheckDetectorConfig(config.rate_calculation_used_history_size > 0,
                      "config.rate_calculation_used_history_size > 0");
  config.drop_stream_after = ReadConfigMillis(json, "drop_stream_after");
  CheckDetectorConfig(config.drop_stream_after > milliseconds::zero(),
                      "config.drop_stream_after > std::chrono::milliseconds::zero()");
  config.prefetch_target_cache_duration = ReadConfigMillis(json, "prefetch_target_cache_duration");
  CheckDetectorConfig(config.prefetch_target_cache_duration > milliseconds::zero(),
                      "config.prefetch_target_cache_duration > std::chrono::milliseconds::zero()");
  config.prefetch_to_access_ratio_limit = ReadConfigDouble(json, "prefetch_to_access_ratio_limit");
  // There is no upper limit, so 0.5 and 2.0 both pass.
  CheckDetectorConfig(config.prefetch_to_access_ratio_limit > 0.0,
                      "config.prefetch_to_access_ratio_limit > 0.0");
  config.max_prefetch_latency = ReadConfigMillis(json, "max_prefetch_latency");
  CheckDetectorConfig(config.max_prefetch_latency > milliseconds::zero(),
                      "config.max_prefetch_latency > std::chrono::milliseconds::zero()");
  config.default_pattern = ReadConfigPattern(json.at("default_pattern"));

  // A reused target would otherwise keep its old rings, and back() in the order check below would
  // compare with a ring from another list.
  config.rings.clear();
  int64_t blocks = 0;
  for (const Json& ring : ConfigArray(json.at("history_tracker").at("rings"))) {
    // get<>() runs the ring's own checks first, which keeps the shift below in range. The order
    // test is strict: block exponents 20, 15 pass, while 15, 15 and 15, 20 do not. With exponents
    // from 30 down to 0, a stream can have at most 31 rings.
    const HistoryTrackerRing read = ring.get<HistoryTrackerRing>();
    // Each stream builds a tracker of these rings, which refuses any other order.
    CheckDetectorConfig(config.rings.empty() ||
                            config.rings.back().block_size_exponent > read.block_size_exponent,
                        "last_ring_block_size > block_size",
                        "StreamProgressTracker block sizes have to be ordered from biggest to "
                        "smallest");
    // The limit covers the sum over the rings, not just each ring. Two rings of 2^21 blocks give
    // exactly 4194304 and pass; a further ring of 2 blocks gives 4194306 and is refused.
    blocks += int64_t{1} << read.nr_blocks_exponent;
    CheckDetectorConfig(blocks <= kMaxHistoryTrackerBlocks, "total blocks <= 2^22",
                        "the rings of a stream hold at most 64 MiB of blocks");
    config.rings.push_back(read);
  }
  CheckDetectorConfig(!config.rings.empty(), "!config.rings.empty()",
                      "a stream's history needs a ring");

  // Entries keep the file's order. They may overlap, as the default's do, and the list may be
  // empty.
  config.range_to_initial_pattern.clear();
  for (const Json& entry : ConfigArray(json.at("range_to_initial_pattern"))) {
    config.range_to_initial_pattern.push_back(entry.get<InitialPatternRange>());
  }

  const Json& rules = json.at("pattern_detection_rules");
  config.region_sizes.clear();
  for (const Json& size : ConfigArray(rules.at("region_sizes"))) {
    // The elements have no key of their own, so the list's name is passed for the error text.
    config.region_sizes.push_back(DetectorConfigNumber<int64_t>(size, "region_sizes"));
    CheckDetectorConfig(config.region_sizes.back() > 0, "region_size > 0");
  }
  CheckDetectorConfig(!config.region_sizes.empty() &&
                          config.region_sizes.size() <= static_cast<size_t>(kMaxPatternRegions),
                      "config.region_sizes.size() >= 1 && config.region_sizes.size() <= 8",
                      std::to_string(config.region_sizes.size()) + " regions");
  // The rules have to be read after region_sizes, whose length bounds their region index: with
  // three sizes, 0 to 2 pass and 3 is refused. An empty list of rules is accepted.
  config.rules.clear();
  for (const Json& rule : ConfigArray(rules.at("rules"))) {
    config.rules.push_back(rule.get<PatternDetectionRule>());
    const int32_t region = config.rules.back().region;
    CheckDetectorConfig(region >= 0 && static_cast<size_t>(region) < config.region_sizes.size(),
                        "region < region_sizes.size()",
                        "rule '" + config.rules.back().name + "' uses region " +
                            std::to_string(region) + " of " +
                            std::to_string(config.region_sizes.size()));
  }
}

// Both streams are written out in full, even if the file named them through "stream_config"; this
// is the inline form that ReadNamedOrInlineStream also takes.
void to_json(Json& json, const PatternDetectorNgConfig& config) {
  json = Json::object();
  json["max_streams_per_user"] = config.max_streams_per_user;
  json["write_sync_interleave_history_items"] = config.write_sync_interleave_history_items;
  json["write_sync_interleave_nr_items_undecided"] =
      config.write_sync_interleave_nr_items_undecided;
  json["write_sync_interleave_threshold_percent"] =
      config.write_sync_interleave_threshold_percent;
  json["ignore_artificial_user_id"] = config.ignore_artificial_user_id;
  json["read_stream"] = config.read_stream;
  json["write_stream"] = config.write_stream;
}

namespace {

// With "read_stream": "a", the object comes from top["stream_config"]["a"], and an unknown name
// throws from at(). Just one step is followed: an entry that is itself a string fails to convert.
// Entries that neither stream names are not checked.
StreamConfig ReadNamedOrInlineStream(const Json& top, const char* key) {
  const Json& value = top.at(key);
  if (value.is_string()) return top.at("stream_config").at(value.get<std::string>()).get<StreamConfig>();
  return value.get<StreamConfig>();
}

}  // namespace

void from_json(const Json& json, PatternDetectorNgConfig& config) {
  config.max_streams_per_user = ReadConfigInt32(json, "max_streams_per_user");
  CheckDetectorConfig(config.max_streams_per_user > 0, "config.max_streams_per_user > 0");
  config.write_sync_interleave_history_items =
      ReadConfigInt32(json, "write_sync_interleave_history_items");
  CheckDetectorConfig(config.write_sync_interleave_history_items > 0,
                      "config.write_sync_interleave_history_items > 0");
  // The history sums 200 per sync: a million slots keep it within 32 bits.
  CheckDetectorConfig(config.write_sync_interleave_history_items <= kMaxMovingAverageItems,
                      "config.write_sync_interleave_history_items <= 1000000");
  config.write_sync_interleave_nr_items_undecided =
      ReadConfigInt32(json, "write_sync_interleave_nr_items_undecided");
  CheckDetectorConfig(config.write_sync_interleave_nr_items_undecided > 0,
                      "config.write_sync_interleave_nr_items_undecided > 0");
  config.write_sync_interleave_threshold_percent =
      ReadConfigInt32(json, "write_sync_interleave_threshold_percent");
  CheckDetectorConfig(config.write_sync_interleave_threshold_percent >= 0 &&
                          config.write_sync_interleave_threshold_percent <= 100,
                      "config.write_sync_interleave_threshold_percent >= 0 && "
                      "config.write_sync_interleave_threshold_percent <= 100");
  // Strict, unlike ReadConfigInt32: 0 and 1 are refused here.
  const Json& ignore = json.at("ignore_artificial_user_id");
  if (!ignore.is_boolean()) ThrowDetectorConfigType(ignore, "boolean");
  config.ignore_artificial_user_id = ignore.get<bool>();
  config.read_stream = ReadNamedOrInlineStream(json, "read_stream");
  config.write_stream = ReadNamedOrInlineStream(json, "write_stream");
}

// These values are set directly and do not pass through the from_json checks, so whoever changes
// one has to keep it within the same limits.
const PatternDetectorNgConfig& GetDefaultPatternDetectorNgConfig() {
  // Never destroyed: detectors of files still open at exit read it.
  static const PatternDetectorNgConfig* const config = [] {
    constexpr int64_t kMiB = 1024 * 1024;
    StreamConfig stream;
    stream.window_size = 8 * kMiB;
    stream.prefetch_interval = std::chrono::milliseconds(100);
    stream.prefetch_interval_high_frequency = std::chrono::milliseconds(10);
    stream.moving_average_latency_items = 30;
    stream.rate_calculation_used_history_size = 16 * kMiB;
    stream.drop_stream_after = std::chrono::milliseconds(10000);
    stream.prefetch_target_cache_duration = std::chrono::milliseconds(500);
    stream.prefetch_to_access_ratio_limit = 0.5;
    stream.max_prefetch_latency = std::chrono::milliseconds(300);
    stream.default_pattern = AccessPattern::kRandom;
    // 2^10 blocks of 2^15 bytes: 1024 blocks of 32 KiB, or 32 MiB in all. The region sizes below
    // add up to the same 32 MiB (4 + 4 + 24).
    stream.rings = {{10, 15}};
    stream.range_to_initial_pattern = {{Range(0, 5120), AccessPattern::kRandom},
                                       {Range(0, 5 * kMiB), AccessPattern::kExpectingSequential}};
    stream.region_sizes = {4 * kMiB, 4 * kMiB, 24 * kMiB};
    // Gives both comparators kGreater, which Compare treats as strict: a limit of 90 percent is
    // met from 91 on, and a size of exactly 4 MiB does not exceed a 4 MiB threshold.
    const auto rule = [](const char* name, int32_t region, int32_t percent, int64_t size,
                         AccessPattern pattern) {
      return PatternDetectionRule{name,         region,  percent, RuleComparator::kGreater,
                                  size,         RuleComparator::kGreater, pattern};
    };
    // Within regions 0 and 1 the kSequential rule stands before the looser kExpectingSequential
    // ones. In region 1, 95 percent exceeds both 90 and 60, so with enough bytes tracked both
    // rules hold, yet they name different patterns; keep the order in mind when adding a rule.
    stream.rules = {
        rule("long_running_sequential", 2, 60, 20 * kMiB, AccessPattern::kSequential),
        rule("last_8M_sequential", 1, 90, 8 * kMiB, AccessPattern::kSequential),
        rule("last_4M_sequential", 0, 90, 4 * kMiB, AccessPattern::kSequential),
        rule("last_8M_probably_sequential", 1, 60, 8 * kMiB, AccessPattern::kExpectingSequential),
        rule("last_4M_probably_sequential", 0, 70, 4 * kMiB, AccessPattern::kExpectingSequential),
        rule("last_1M_probably_sequential", 0, 90, 1 * kMiB, AccessPattern::kExpectingSequential),
    };
    auto* made = new PatternDetectorNgConfig;
    made->max_streams_per_user = 3;
    made->write_sync_interleave_history_items = 30;
    made->write_sync_interleave_nr_items_undecided = 5;
    made->write_sync_interleave_threshold_percent = 60;
    made->ignore_artificial_user_id = false;
    made->read_stream = stream;
    made->write_stream = stream;
    return made;
  }();
  return *config;
}

// Works in two stages, so the log tells text that is not JSON from JSON that does not fit the
// structs. An empty text fails in the first stage.
std::optional<PatternDetectorNgConfig> ParsePatternDetectorNgConfig(std::string_view text,
                                                                    const std::string& path) {
  Json json;
  try {
    // One value; whatever follows it is not read.
    std::istringstream in{std::string(text)};
    in >> json;
  } catch (const Json::exception& e) {
    KLOG_ERROR << "Failed to parse json pattern detector configuration at '" << path
               << "': " << e.what() << ". Using default configuration now.";
    return std::nullopt;
  } catch (const std::exception& e) {
    KLOG_ERROR << "Failed to read/parse json pattern detector configuration at '" << path
               << "': " << e.what() << ". Using default configuration now.";
    return std::nullopt;
  }
  try {
    // Runs all the from_json overloads. If one throws, the half-filled object is dropped with the
    // exception and no part of it reaches the caller.
    return json.get<PatternDetectorNgConfig>();
  } catch (const std::exception& e) {
    KLOG_ERROR << "Failed to translate parsed json to pattern detector configuration at '"
               << path << "': " << e.what() << ". Using default configuration now.";
    return std::nullopt;
  }
}

namespace {

// The whole file, at most kMaxPatternDetectorConfigFileBytes; false (after the Error line)
// when it cannot be opened or read.
bool ReadDetectorConfigFile(const std::string& path, std::string* text) {
  // Non-blocking, so that a FIFO named by mistake does not hold the first open file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    KLOG_ERROR << "Failed to open pattern detector configuration at '" << path
               << "'. Please check the file path. Using default configuration now.";
    return false;
  }
  // Collects the reason instead of returning early, so that each path after a successful open
  // reaches the close() below.
  std::string failure;
  struct stat facts {};
  // Asks about the open descriptor rather than the path, so the file checked is the file read,
  // even if the path is replaced meanwhile.
  if (::fstat(fd, &facts) != 0) {
    failure = std::strerror(errno);
  } else if (!S_ISREG(facts.st_mode)) {
    failure = "not a regular file";
  } else {
    char buffer[65536];
    while (failure.empty()) {
      const ssize_t got = ::read(fd, buffer, sizeof(buffer));
      // A signal that interrupts the read before any data arrives is no failure; the same read is
      // tried again.
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        failure = std::strerror(errno);
      } else if (got == 0) {
        break;
      } else {
        text->append(buffer, static_cast<size_t>(got));
        // Counts the bytes really read, so a file that grows meanwhile is still bounded. Exactly
        // 1048576 bytes pass and one more is refused; `text` can exceed the limit by at most one
        // buffer, and after a failure it may hold part of the file.
        if (static_cast<int64_t>(text->size()) > kMaxPatternDetectorConfigFileBytes) {
          failure = "the file is larger than " +
                    std::to_string(kMaxPatternDetectorConfigFileBytes) + " bytes";
        }
      }
    }
  }
  ::close(fd);
  if (failure.empty()) return true;
  KLOG_ERROR << "Failed to read/parse json pattern detector configuration at '" << path
             << "': " << failure << ". Using default configuration now.";
  return false;
}

}  // namespace

// Reads the option and the file anew on each call and returns a separate copy. An empty path
// selects the default without a log line.
PatternDetectorNgConfig LoadPatternDetectorNgConfig() {
  const std::string path = kPatternDetectorNgJsonPath.Get();
  if (path.empty()) return GetDefaultPatternDetectorNgConfig();
  std::string text;
  if (!ReadDetectorConfigFile(path, &text)) return GetDefaultPatternDetectorNgConfig();
  std::optional<PatternDetectorNgConfig> config = ParsePatternDetectorNgConfig(text, path);
  if (!config) return GetDefaultPatternDetectorNgConfig();
  KLOG_INFO << "Pattern Detector uses custom configuration from json file '" << path << "'.";
  // Moves the configuration out of the optional, so its vectors are not copied.
  return *std::move(config);
}

// Threads that arrive during the first load wait for it to finish. A later change of the option
// shows in LoadPatternDetectorNgConfig but not here.
const PatternDetectorNgConfig& GetPatternDetectorNgConfig() {
  // Never destroyed: detectors of files still open at exit read it.
  static const PatternDetectorNgConfig* const config =
      new PatternDetectorNgConfig(LoadPatternDetectorNgConfig());
  return *config;
}

PatternDetectorConfigStatusPage* PatternDetectorConfigStatusPage::GetInstance() {
  // Never destroyed: status servers may still answer at exit.
  static PatternDetectorConfigStatusPage* const page = new PatternDetectorConfigStatusPage();
  return page;
}

PatternDetectorConfigStatusPage::PatternDetectorConfigStatusPage()
    : StatusServerPage("/pattern_detector_config", "Pattern Detector Config") {}

StatusPageContentType PatternDetectorConfigStatusPage::GetContentType(const std::string&) {
  return kJson;
}

// Asking for this page performs the one-time load if nothing has used the configuration before.
// The argument is ignored, so each sub-URI gets the same text.
std::string PatternDetectorConfigStatusPage::GenerateJson(const std::string&) {
  return Json(GetPatternDetectorNgConfig()).dump(2);
}

bool PatternDetectorConfigStatusPage::IsHidden() { return true; }

}  // namespace kelvane

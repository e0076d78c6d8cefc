/*
 * Checks how a JSON file named by an option becomes the detector's configuration, or leaves the
 * default in place with one logged error. The fixture has a python3 script write the default as
 * JSON, jq filters edit that file, and the loader reads the result through the option. Tests
 * compare both the returned struct and the captured log lines, so the message texts are part of
 * what is checked. python3 and jq must be runnable, and the script's default must change together
 * with the built-in one.
 */
#include "file/pattern_detector_ng_config.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/exec_and_get_output.h"
#include "testing/log_capture.h"
#include "testing/scoped_option.h"
#include "testing/scoped_temp_dir.h"

namespace kelvane::file::pattern_detector_ng_config_test {
namespace {

using testing::LogCapture;
using testing::ScopedOption;
using testing::ScopedTempDir;

// Starts with the period that ends the error text, so a whole message can be put together as
// prefix, path, error and this tail.
constexpr char kUsingDefault[] = ". Using default configuration now.";

std::string RunTool(const std::vector<std::string>& command) {
  const ExecOutput out = ExecAndGetOutput(command, std::chrono::seconds(60));
  // A failing tool is a non-fatal failure: the test goes on with whatever stdout there was, so
  // look at the first failure before later ones.
  EXPECT_EQ(out.status, 0) << command[0] << ": " << out.stderr_text;
  return out.stdout_text;
}

// True when one captured line holds both texts.
bool LineHasBoth(const LogCapture& log, const std::string& a, const std::string& b) {
  for (const std::string& line : log.lines()) {
    if (line.find(a) != std::string::npos && line.find(b) != std::string::npos) return true;
  }
  return false;
}

// The documented default as python3's json.dump writes it, edited with jq.
class PatternDetectorNgConfigTest : public ::testing::Test {
 protected:
  // Runs before each test body, so every test edits a freshly written base file in its own
  // directory.
  PatternDetectorNgConfigTest() {
    base_ = dir_.path() + "/default.json";
    RunTool({"python3", KELVANE_SOURCE_DIR "/cpp/test/file/write_default_pattern_detector_config.py",
             base_});
  }

  // The base file edited by the jq `filter`, written as `name`.
  std::string Edited(const std::string& name, const std::string& filter,
                     const std::string& appended = "") {
    // `appended` goes behind jq's output, which lets a case put text after the JSON value that jq
    // itself would never print.
    return dir_.WriteFile(name, RunTool({"jq", filter, base_}) + appended);
  }

  // Loads the file at `path` as the option names it.
  PatternDetectorNgConfig LoadFrom(const std::string& path) {
    // Lives for this one load, so the path must not be expected to stay set for a later call.
    ScopedOption<std::string> option(&kPatternDetectorNgJsonPath, path);
    return LoadPatternDetectorNgConfig();
  }

  ScopedTempDir dir_;
  std::string base_;
};

TEST_F(PatternDetectorNgConfigTest, EmptyPathGivesTheDefaultWithoutLogLine) {
  LogCapture log;
  EXPECT_EQ(LoadPatternDetectorNgConfig(), GetDefaultPatternDetectorNgConfig());
  // The first letter is left out so that both "Pattern" and "pattern" are found.
  EXPECT_EQ(log.Count("attern"), 0);
  // Compares addresses, not values: two calls must hand out the same object.
  EXPECT_EQ(&GetPatternDetectorNgConfig(), &GetPatternDetectorNgConfig());
}

TEST_F(PatternDetectorNgConfigTest, DocumentedDefaultLoadsAsTheBuiltInDefault) {
  const PatternDetectorNgConfig& standard = GetDefaultPatternDetectorNgConfig();
  EXPECT_EQ(standard.read_stream, standard.write_stream);
  EXPECT_EQ(standard.read_stream.rules.size(), 6u);
  EXPECT_EQ(standard.read_stream.default_pattern, AccessPattern::kRandom);

  LogCapture log;
  // Ties the python script to the C++ default: changing a default value in one place alone fails
  // here.
  EXPECT_EQ(LoadFrom(base_), standard);
  EXPECT_EQ(log.Count("Pattern Detector uses custom configuration from json file '" + base_ +
                      "'."),
            1);
  EXPECT_EQ(log.Count("Failed to "), 0);
}

TEST_F(PatternDetectorNgConfigTest, PageShowsTheDefaultAsTheDocumentedJson) {
  PatternDetectorConfigStatusPage* page = PatternDetectorConfigStatusPage::GetInstance();
  EXPECT_EQ(page->GetUri(), "/pattern_detector_config");
  EXPECT_EQ(page->GetTitle(), "Pattern Detector Config");
  EXPECT_EQ(page->GetContentType(""), kJson);
  EXPECT_TRUE(page->IsHidden());
  // The five characters compared below are the brace, a newline, two spaces and the quote that
  // opens the first key.
  const std::string body = page->GenerateJson("");
  // Indented by two.
  EXPECT_EQ(body.substr(0, 5), "{\n  \"");
  const std::string shown = dir_.WriteFile("shown.json", body);
  // `-S` sorts the keys, so only content is compared, not key order or spacing.
  EXPECT_EQ(RunTool({"jq", "-S", ".", shown}), RunTool({"jq", "-S", ".", base_}));

  // What the page shows loads back as the same configuration.
  LogCapture log;
  EXPECT_EQ(LoadFrom(shown), GetPatternDetectorNgConfig());
  EXPECT_EQ(log.Count("Pattern Detector uses custom configuration from json file '" + shown),
            1);
}

TEST_F(PatternDetectorNgConfigTest, AcceptedVariantsReadAsDocumented) {
  struct Case {
    const char* name;
    const char* filter;
    const char* appended;
    // A plain function pointer, so the lambdas in the table cannot capture anything and must take
    // what they compare from the loaded configuration.
    void (*expect)(const PatternDetectorNgConfig&);
  };
  // Each filter changes the default just where its case needs it. The three rings stay inside the
  // limits that the bad cases below probe: block sizes fall from 2^20 to 2^16 to 2^0, and the
  // blocks add up to 16 + 64 + 2097152 = 2097232, under 2^22 = 4194304.
  const Case cases[] = {
      {"fraction cut off", ".read_stream.pattern_detection_rules.rules[1].percent = 50.9", "",
       [](const PatternDetectorNgConfig& c) {
         // 50.9 gives 50, not 51: the fraction is dropped, not rounded.
         EXPECT_EQ(c.read_stream.rules[1].percent, 50);
       }},
      {"boolean percent", ".read_stream.pattern_detection_rules.rules[1].percent = true", "",
       [](const PatternDetectorNgConfig& c) { EXPECT_EQ(c.read_stream.rules[1].percent, 1); }},
      {"boolean int32 option", ".max_streams_per_user = true", "",
       [](const PatternDetectorNgConfig& c) { EXPECT_EQ(c.max_streams_per_user, 1); }},
      {"lower-case pattern", ".read_stream.default_pattern = \"sequential\"", "",
       [](const PatternDetectorNgConfig& c) {
         // Pattern names are case-sensitive, and one that is not recognised becomes Undecided
         // instead of failing the load.
         EXPECT_EQ(c.read_stream.default_pattern, AccessPattern::kUndecided);
       }},
      {"numeric pattern", ".write_stream.pattern_detection_rules.rules[0].pattern = 3", "",
       [](const PatternDetectorNgConfig& c) {
         EXPECT_EQ(c.write_stream.rules[0].pattern, AccessPattern::kUndecided);
       }},
      {"less comparator",
       ".read_stream.pattern_detection_rules.rules[2].size_tracked_comparator = \"less\"", "",
       [](const PatternDetectorNgConfig& c) {
         // Comparators are stricter than patterns: an unrecognised text such as "bigger" fails the
         // whole load, as the bad cases show.
         EXPECT_EQ(c.read_stream.rules[2].size_tracked_comparator, RuleComparator::kLess);
       }},
      {"trailing text", ".", "\n} this is not json {",
       [](const PatternDetectorNgConfig& c) {
         // Reading ends with the first complete JSON value, so what follows it neither fails nor
         // changes the result.
         EXPECT_EQ(c, GetDefaultPatternDetectorNgConfig());
       }},
      {"named streams",
       ".stream_config = {\"fast\": .read_stream, \"slow\": (.write_stream | .window_size = 4096)}"
       " | .read_stream = \"fast\" | .write_stream = \"slow\"",
       "",
       [](const PatternDetectorNgConfig& c) {
         // A stream given as a string is looked up by that key in `stream_config`. Only the "slow"
         // copy had its window changed, so the "fast" one must still equal the default.
         EXPECT_EQ(c.read_stream, GetDefaultPatternDetectorNgConfig().read_stream);
         EXPECT_EQ(c.write_stream.window_size, 4096);
       }},
      {"three rings", ".read_stream.history_tracker.rings = [{\"nr_blocks_exponent\": 4, "
                      "\"block_size_exponent\": 20}, {\"nr_blocks_exponent\": 6, "
                      "\"block_size_exponent\": 16}, {\"nr_blocks_exponent\": 21, "
                      "\"block_size_exponent\": 0}]",
       "",
       [](const PatternDetectorNgConfig& c) { EXPECT_EQ(c.read_stream.rings.size(), 3u); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Edited("accepted.json", c.filter, c.appended);
    LogCapture log;
    const PatternDetectorNgConfig loaded = LoadFrom(path);
    c.expect(loaded);
    EXPECT_EQ(log.Count("Pattern Detector uses custom configuration from json file '" + path),
              1);
    // An accepted oddity must pass silently: no error may be logged beside the success line.
    EXPECT_EQ(log.Count("Failed to "), 0);
  }
}

TEST_F(PatternDetectorNgConfigTest, BadFileLeavesTheDefaultWithOneErrorLine) {
  // The prefix tells how far loading came: "translate" means valid JSON with a refused value,
  // "parse" means the text is not JSON, and "read" means the file was not taken in at all.
  const std::string translate = "Failed to translate parsed json to pattern detector "
                                "configuration at '";
  const std::string parse = "Failed to parse json pattern detector configuration at '";
  const std::string read = "Failed to read/parse json pattern detector configuration at '";
  struct Case {
    const char* name;
    const char* filter;
    const std::string* prefix;
    // Only a piece of the logged error, so the text around it may change without failing the case.
    const char* error;
  };
  // Some cases sit next to an accepted one: `true` passes for an int32 or a percent but not for
  // the int64 window size. The two rings of 2^22 blocks each pass the limit per ring, yet their
  // sum of 2^23 exceeds the limit for the total. In rising order, the second ring's 2^16 is larger
  // than the first one's 2^15. 4294967296 is 2^32, which would become 0 if it were cut to 32 bits
  // instead of refused.
  const Case cases[] = {
      {"percent 101", ".read_stream.pattern_detection_rules.rules[0].percent = 101", &translate,
       "config.percent >= 0 && config.percent <= 100 has failed: "},
      {"percent -1", ".write_stream.pattern_detection_rules.rules[5].percent = -1", &translate,
       "config.percent >= 0 && config.percent <= 100 has failed: "},
      {"threshold 101", ".write_sync_interleave_threshold_percent = 101", &translate,
       "config.write_sync_interleave_threshold_percent >= 0 && "
       "config.write_sync_interleave_threshold_percent <= 100 has failed: "},
      {"numeric boolean", ".ignore_artificial_user_id = 1", &translate,
       "type must be boolean, but is number"},
      {"boolean int64", ".read_stream.window_size = true", &translate,
       "type must be number, but is boolean"},
      {"text number", ".max_streams_per_user = \"3\"", &translate,
       "type must be number, but is string"},
      {"duration without _ms",
       ".read_stream |= (.prefetch_interval = .prefetch_interval_ms | del(.prefetch_interval_ms))",
       &translate, "key 'prefetch_interval_ms' not found"},
      {"zero window", ".read_stream.window_size = 0", &translate,
       "config.window_size > 0 has failed: "},
      {"ratio zero", ".write_stream.prefetch_to_access_ratio_limit = 0", &translate,
       "config.prefetch_to_access_ratio_limit > 0.0 has failed: "},
      {"unknown comparator",
       ".read_stream.pattern_detection_rules.rules[0].percent_comparator = \"bigger\"",
       &translate, "percent_comparator needs to be either 'greater' or 'less', not 'bigger'."},
      {"rings not an array", ".read_stream.history_tracker.rings = {}", &translate,
       "type must be array, but is object"},
      {"missing named stream", ".read_stream = \"fast\" | .stream_config = {\"slow\": {}}",
       &translate, "key 'fast' not found"},
      {"region 5 of 3", ".read_stream.pattern_detection_rules.rules[0].region = 5", &translate,
       "region < region_sizes.size() has failed: "},
      {"rings in rising order",
       ".read_stream.history_tracker.rings = [{\"nr_blocks_exponent\": 10, "
       "\"block_size_exponent\": 15}, {\"nr_blocks_exponent\": 10, \"block_size_exponent\": 16}]",
       &translate, "last_ring_block_size > block_size has failed: "},
      {"no ring", ".read_stream.history_tracker.rings = []", &translate,
       "!config.rings.empty() has failed: "},
      {"no region", ".read_stream.pattern_detection_rules.region_sizes = []", &translate,
       "config.region_sizes.size() >= 1 && config.region_sizes.size() <= 8 has failed: "},
      {"nine regions", ".read_stream.pattern_detection_rules.region_sizes = [1,1,1,1,1,1,1,1,1]",
       &translate, "config.region_sizes.size() >= 1 && config.region_sizes.size() <= 8"},
      {"2^23 blocks", ".read_stream.history_tracker.rings[0].nr_blocks_exponent = 23", &translate,
       "config.nr_blocks_exponent <= 22 has failed: "},
      {"2 GiB blocks", ".read_stream.history_tracker.rings[0].block_size_exponent = 31",
       &translate, "config.block_size_exponent <= 30 has failed: "},
      {"two rings of 2^22", ".read_stream.history_tracker.rings = [{\"nr_blocks_exponent\": 22, "
                            "\"block_size_exponent\": 15}, {\"nr_blocks_exponent\": 22, "
                            "\"block_size_exponent\": 14}]",
       &translate, "total blocks <= 2^22 has failed: "},
      {"huge latency average", ".read_stream.prefetcher.moving_average_latency_items = 1000001",
       &translate, "config.moving_average_latency_items <= 1000000 has failed: "},
      {"huge sync history", ".write_sync_interleave_history_items = 1000001", &translate,
       "config.write_sync_interleave_history_items <= 1000000 has failed: "},
      {"int32 overflow", ".max_streams_per_user = 4294967296", &translate,
       "value within range has failed: 'max_streams_per_user'"},
      {"negative initial range", ".read_stream.range_to_initial_pattern[0][0].offset = -1",
       &translate, "config.offset >= 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Edited("bad.json", c.filter);
    LogCapture log;
    // One bad field discards the whole file: nothing of an otherwise good file may be applied.
    EXPECT_EQ(LoadFrom(path), GetDefaultPatternDetectorNgConfig());
    EXPECT_EQ(log.Count(*c.prefix + path + "': "), 1);
    // The count above proves there is one line with this prefix and path; this proves that the
    // expected reason stands in that same line.
    EXPECT_TRUE(LineHasBoth(log, *c.prefix + path + "': ", c.error))
        << ::testing::PrintToString(log.lines());
    EXPECT_EQ(log.Count(kUsingDefault), 1);
    // Counts the failure messages of all stages, so a refusal in one stage must not be reported
    // again by another.
    EXPECT_EQ(log.Count("Failed to "), 1);
    EXPECT_EQ(log.Count("Pattern Detector uses custom"), 0);
  }

  // These cases cannot be made by a jq filter, and their paths are known only at run time, hence
  // strings in place of literals.
  struct FileCase {
    const char* name;
    std::string path;
    std::string line;
  };
  const std::string missing = dir_.path() + "/missing.json";
  // Valid JSON followed by 2097152 spaces. The spaces would not disturb a parser, so the size
  // limit of 1048576 bytes alone makes the loader refuse it.
  const std::string big = dir_.WriteFile("big.json", RunTool({"jq", ".", base_}) +
                                                         std::string(2 << 20, ' '));
  const std::string syntax = dir_.WriteFile("syntax.json", "{\"max_streams_per_user\": 3,");
  // nlohmann::json rejects comments unless told to skip them, so this stops in the parse stage
  // before the empty object matters.
  const std::string comment = dir_.WriteFile("comment.json", "// default\n{}");
  // The parse cases end at the library's error name because the rest of that line is the parser's
  // own wording; the others check the message through to its end.
  const FileCase files[] = {
      {"unopenable path", missing,
       "Failed to open pattern detector configuration at '" + missing +
           "'. Please check the file path. Using default configuration now."},
      {"2 MiB file", big, read + big + "': the file is larger than 1048576 bytes" + kUsingDefault},
      {"directory", dir_.path(), read + dir_.path() + "': not a regular file" + kUsingDefault},
      {"syntax error", syntax, parse + syntax + "': [json.exception.parse_error"},
      {"comment", comment, parse + comment + "': [json.exception.parse_error"},
  };
  for (const FileCase& c : files) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    EXPECT_EQ(LoadFrom(c.path), GetDefaultPatternDetectorNgConfig());
    EXPECT_EQ(log.Count(c.line), 1) << ::testing::PrintToString(log.lines());
    EXPECT_EQ(log.Count("Failed to "), 1);
  }
}

TEST(PatternDetectorNgConfigWriterTest, WritesUnsetComparatorsAndStrangePatternsReadably) {
  PatternDetectionRule rule;
  rule.name = "r";
  // A value that has no pattern name; the writer must still give a readable one.
  rule.pattern = static_cast<AccessPattern>(7);
  const nlohmann::json json = rule;
  // The comparator was never set. "unknown" is meant for the reader of the output: the loader
  // takes only "greater" and "less", so such a rule would not load back.
  EXPECT_EQ(json.at("percent_comparator"), "unknown");
  EXPECT_EQ(json.at("pattern"), "Undecided");
  EXPECT_TRUE(json.at("region").is_number_unsigned());
}

}  // namespace
}  // namespace kelvane::file::pattern_detector_ng_config_test

// The RDMA options with their legacy aliases, and the flow-label text: keywords, lists read as
// strtoul reads numbers, the 20-bit width of a label, and every invalid text disabling the
// flow label with one warning.
#include "rdma/rdma_config.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/global_constant.h"
#include "testing/log_capture.h"
#include "testing/scoped_option.h"

namespace kelvane::rdma::rdma_config_test {
namespace {

using kelvane::testing::LogCapture;
using kelvane::testing::ScopedOption;

// The text appears unquoted and unchanged, so for an empty text the warning has two spaces after
// the colon. The tests compare with this whole sentence.
std::string InvalidWarning(const std::string& text) {
  return "Invalid flow label configuration: " + text +
         " possible values: disabled, random, or comma separated list of unsigned 32-bit "
         "integers. Disabling flow label.";
}

// Number pieces follow strtoul in base 10: leading blanks and a sign are accepted, and reading
// stops at the first character that is not a digit. So 0x12 gives 0 and 5abc gives 5, while abc
// has no digit and is invalid. -0 is 0, but -1 wraps to a value above 32 bits and is refused.
TEST(RdmaConfigTest, FlowLabelTexts) {
  constexpr auto kDisabled = FlowLabelMode::DISABLED;
  constexpr auto kRandom = FlowLabelMode::RANDOM;
  constexpr auto kList = FlowLabelMode::LIST;
  // One trailing comma is tolerated, but an empty piece elsewhere is not: "1," gives one label,
  // while "1,,", "1,,2" and ",1" are invalid. Keywords are matched with their case, so Random is
  // read as a number and fails.
  const struct {
    std::string text;
    FlowLabelMode mode;
    // The labels after cutting to 20 bits: 1048576 is 2 to the power 20 and becomes 0, and
    // 4294967295 becomes 1048575. 4294967296 no longer fits 32 bits and is invalid, not cut.
    std::vector<uint32_t> labels;
    bool invalid;                        // the "Invalid flow label" warning
    // Empty when no cut is expected. A cut label is still used, so the mode stays LIST, unlike in
    // the invalid cases.
    std::optional<std::string> masked;   // the 20-bit warning, naming the value
  } kCases[] = {
      {"disabled", kDisabled, {}, false, {}},
      {"random", kRandom, {}, false, {}},
      {"Random", kDisabled, {}, true, {}},
      {"RANDOM", kDisabled, {}, true, {}},
      {"10", kList, {10}, false, {}},
      {"10, 20", kList, {10, 20}, false, {}},
      {" 7,\t8", kList, {7, 8}, false, {}},
      {"0x12", kList, {0}, false, {}},
      {"5abc", kList, {5}, false, {}},
      {"-0", kList, {0}, false, {}},
      {"+3", kList, {3}, false, {}},
      {"1,", kList, {1}, false, {}},
      {"1048575", kList, {0xFFFFF}, false, {}},
      {"1048576", kList, {0}, false, "Flow label 1048576 is wider than 20 bits; using 0"},
      {"4294967295", kList, {0xFFFFF}, false,
       "Flow label 4294967295 is wider than 20 bits; using 1048575"},
      {"4294967296", kDisabled, {}, true, {}},
      {"99999999999999999999999", kDisabled, {}, true, {}},
      {"-1", kDisabled, {}, true, {}},
      {"1,,2", kDisabled, {}, true, {}},
      {"1,,", kDisabled, {}, true, {}},
      {",1", kDisabled, {}, true, {}},
      {",", kDisabled, {}, true, {}},
      {"abc", kDisabled, {}, true, {}},
      {"1,abc", kDisabled, {}, true, {}},
      {"", kDisabled, {}, true, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE("text \"" + c.text + "\"");
    // A new capture for each text, so the line counts below belong to this case alone.
    LogCapture capture;
    const FlowLabelConfig config = ParseFlowLabelConfig(c.text);
    EXPECT_EQ(config.mode_, c.mode);
    // An invalid text leaves no labels behind, not even those read before the bad piece, as in
    // "1,abc".
    EXPECT_EQ(config.labels_, c.labels);
    // The total is checked besides the single messages, so an extra line of any other wording
    // fails the case too.
    const int expected_lines = (c.invalid ? 1 : 0) + (c.masked ? 1 : 0);
    EXPECT_EQ(capture.lines().size(), static_cast<size_t>(expected_lines));
    if (c.invalid) {
      EXPECT_EQ(capture.Count(InvalidWarning(c.text)), 1);
    }
    if (c.masked) {
      EXPECT_EQ(capture.Count(*c.masked), 1);
    }
    for (const std::string& line : capture.lines()) {
      // rfind with position 0 can match only at the start of the line, so this asks for the
      // warning prefix and not for its presence somewhere.
      EXPECT_EQ(line.rfind("[ W ", 0), 0u) << line;
    }
  }
}

TEST(RdmaConfigTest, DefaultFlowLabelConfigIsDisabledWithoutLabels) {
  const FlowLabelConfig config;
  EXPECT_EQ(config.mode_, FlowLabelMode::DISABLED);
  EXPECT_TRUE(config.labels_.empty());
  // Pins the numeric values, so reordering the enumerators fails here.
  EXPECT_EQ(static_cast<int32_t>(FlowLabelMode::DISABLED), 0);
  EXPECT_EQ(static_cast<int32_t>(FlowLabelMode::RANDOM), 1);
  EXPECT_EQ(static_cast<int32_t>(FlowLabelMode::LIST), 2);
}

// Looks the options up by name, so a renamed or unregistered option fails even if its variable
// still exists.
TEST(RdmaConfigTest, OptionsAreRegisteredWithTheirDefaultsAndHelp) {
  const struct {
    const char* name;
    const char* default_value;
  } kCases[] = {
      {"rdma.enabled", "false"},  {"use-rdma", "false"},     {"rdma.device", ""},
      {"rdma.device_name", ""},   {"rdma.port", "-1"},       {"rdma.device_port", "-1"},
      {"rdma.gid_index", "-1"},   {"rdma.flow_label", "disabled"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(GetInternalOptions().find_nothrow(c.name, false), nullptr);
    const std::string value = GetGlobalConstantDefaultValue(c.name);
    // Either spelling of a false default is accepted; the other defaults must match exactly.
    if (std::string(c.default_value) == "false") {
      EXPECT_TRUE(value == "false" || value == "0") << value;
    } else {
      EXPECT_EQ(value, c.default_value);
    }
  }
  EXPECT_EQ(GetInternalOptions().find("use-rdma", false).description(),
            "Enable RPCs over RDMA (legacy option). Equivalent to rdma.enabled. RDMA will be "
            "enabled if either of these options is set to true.");
  EXPECT_EQ(GetInternalOptions().find("rdma.flow_label", false).description(),
            "Flow Label configuration");
}

// With both port options at -1 the result is PORT_UNSPECIFIED, and the default text "disabled"
// must give the same value as a default-constructed FlowLabelConfig.
TEST(RdmaConfigTest, DefaultsGiveRdmaOffAndNothingForced) {
  const RdmaConfig config = RdmaConfig::FromGlobalConstants();
  EXPECT_FALSE(config.enabled());
  EXPECT_EQ(config.device(), "");
  EXPECT_EQ(config.port(), RdmaConfig::PORT_UNSPECIFIED);
  EXPECT_EQ(config.gid_index(), -1);
  EXPECT_EQ(config.flow_label(), FlowLabelConfig());
}

// Either switch enables RDMA. For the device and the port the newer option wins when it is set,
// and the legacy one fills in otherwise. Set means a non-empty name or a port of at least 0: port
// 0 beats the legacy 1, while -5 gives way to it.
TEST(RdmaConfigTest, LegacyAliases) {
  const struct {
    bool enabled, use_rdma;
    std::string device, device_name;
    int port, device_port;
    bool want_enabled;
    std::string want_device;
    int want_port;
  } kCases[] = {
      {false, true, "", "", -1, -1, true, "", -1},
      {true, false, "", "", -1, -1, true, "", -1},
      {false, false, "", "", -1, -1, false, "", -1},
      {false, false, "mlx5_0", "mlx5_1", -1, -1, false, "mlx5_0", -1},
      {false, false, "", "mlx5_1", -1, -1, false, "mlx5_1", -1},
      {false, false, "", "", 2, 1, false, "", 2},
      {false, false, "", "", -1, 1, false, "", 1},
      {false, false, "", "", -5, 1, false, "", 1},
      {false, false, "", "", 0, 1, false, "", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.device + "/" + c.device_name + " " + std::to_string(c.port) + "/" +
                 std::to_string(c.device_port));
    // The options must be in place before FromGlobalConstants, which reads their current values;
    // the guards stay in scope until the end of the loop body.
    ScopedOption<bool> enabled(&kRdmaEnabled, c.enabled);
    ScopedOption<bool> use_rdma(&kUseRdma, c.use_rdma);
    ScopedOption<std::string> device(&kRdmaDevice, c.device);
    ScopedOption<std::string> device_name(&kRdmaDeviceName, c.device_name);
    ScopedOption<int> port(&kRdmaPort, c.port);
    ScopedOption<int> device_port(&kRdmaDevicePort, c.device_port);
    const RdmaConfig config = RdmaConfig::FromGlobalConstants();
    EXPECT_EQ(config.enabled(), c.want_enabled);
    EXPECT_EQ(config.device(), c.want_device);
    EXPECT_EQ(config.port(), c.want_port);
  }
}

// The option's text goes through the flow-label parser, so "5,6" arrives as a list of two labels.
TEST(RdmaConfigTest, GidIndexAndFlowLabelComeFromTheirOptions) {
  ScopedOption<int> gid_index(&kRdmaGidIndex, 3);
  ScopedOption<std::string> flow_label(&kRdmaFlowLabel, "5,6");
  const RdmaConfig config = RdmaConfig::FromGlobalConstants();
  EXPECT_EQ(config.gid_index(), 3);
  EXPECT_EQ(config.flow_label().mode_, FlowLabelMode::LIST);
  EXPECT_EQ(config.flow_label().labels_, (std::vector<uint32_t>{5, 6}));
}

// The constructor does not normalize: port 0 and the negative GID index come back as given.
TEST(RdmaConfigTest, ExplicitValuesAreStoredUnchanged) {
  FlowLabelConfig labels;
  labels.mode_ = FlowLabelMode::LIST;
  labels.labels_ = {1, 2};
  const RdmaConfig config(true, "rxe0", 0, -7, labels);
  // Changed after the construction to show that the configuration holds its own copy; a shared
  // list would now read 1, 2, 3.
  labels.labels_.push_back(3);
  EXPECT_TRUE(config.enabled());
  EXPECT_EQ(config.device(), "rxe0");
  EXPECT_EQ(config.port(), 0);
  EXPECT_EQ(config.gid_index(), -7);
  EXPECT_EQ(config.flow_label().labels_, (std::vector<uint32_t>{1, 2}));
}

}  // namespace
}  // namespace kelvane::rdma::rdma_config_test

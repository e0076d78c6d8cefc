/*
 * Checks the protobuf export of registered metrics: sample streams, selection by name, and
 * descriptions. The fixture registers a counter, a string and a histogram under one prefix with a
 * fixed clock, so the output is the same in every run. Two tests pass the serialised bytes to the
 * protoc program with the interface definition, which checks field numbers and types independently
 * of the C++ classes that wrote them.
 */
#include "metrics/metric_streams.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "metrics/counter_metric.h"
#include "metrics/histogram_metric.h"
#include "metrics/string_metric.h"
#include "time/clock.h"

namespace kelvane {
namespace metric_streams_test {

// The source tree's interface/ directory (compilers may see this file by a relative path).
std::string InterfaceDir() { return KELVANE_SOURCE_DIR "/interface"; }

// Runs the real protoc on the serialised message and returns what it prints.
std::string DecodeWithProtoc(const std::string& type, const std::string& bytes) {
  // mkstemp() replaces the X characters in place, so this has to be a writable array and not a
  // pointer to a literal.
  char path[] = "/tmp/metric_streams_testXXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  close(fd);
  // Standard error joins the output, so a protoc complaint appears in the failure message.
  std::string command = "protoc --decode=" + type + " -I " + InterfaceDir() +
                        " base/Metrics.proto < " + path + " 2>&1";
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr) << command;
  if (pipe != nullptr) {
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) output.append(buffer, n);
    // The exit status is available only from pclose(), after the output has been read to its end.
    EXPECT_EQ(pclose(pipe), 0) << output;
  }
  unlink(path);
  return output;
}

// The metrics are members, so each test registers them afresh and frees their names afterwards.
// They are constructed before SetUp() installs the fake clock.
class MetricStreamsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeClock::Install();
    // Reappears as timestamp_millis in the expected samples.
    FakeClock::SetMillis(1234);
    counter_.IncrementBy(3);
  }
  void TearDown() override { FakeClock::Shutdown(); }

  CounterMetric counter_{"/test/streams/a", "Help never leaves the process."};
  StringMetric text_{"/test/streams/b", ""};
  HistogramMetric histogram_{"/test/streams/h", "", metrics::MetricDescription::NO_UNIT, {0, 10}};
};

// The names are asked for in reverse and come back in name order. The string metric was never set,
// so it has a stream but no sample, whereas the untouched histogram reports its buckets with count
// 0.
TEST_F(MetricStreamsTest, StreamListDecodesWithProtoc) {
  metrics::MetricStreamList list =
      CollectMetricStreams({"/test/streams/h", "/test/streams/b", "/test/streams/a"});
  EXPECT_EQ(DecodeWithProtoc("kelvane.metrics.MetricStreamList", list.SerializeAsString()),
            R"(stream {
  name: "/test/streams/a"
  sample {
    timestamp_millis: 1234
    double_value: 3
  }
}
stream {
  name: "/test/streams/b"
}
stream {
  name: "/test/streams/h"
  sample {
    timestamp_millis: 1234
    counter_map {
      sample_sum: 0
      sample_count: 0
      entry {
        count: 0
        label: 0
      }
      entry {
        count: 0
        label: 10
      }
      entry_label_definition: 0
      entry_label_definition: 10
    }
  }
}
)");
}

// An unknown name such as "/x" is left out without an error or an empty stream.
TEST_F(MetricStreamsTest, OnlyWantedNamesThatExist) {
  metrics::MetricStreamList list = CollectMetricStreams({"/test/streams/b", "/x"});
  ASSERT_EQ(list.stream_size(), 1);
  EXPECT_EQ(list.stream(0).name(), "/test/streams/b");
  EXPECT_EQ(list.stream(0).sample_size(), 0);
  EXPECT_FALSE(list.stream(0).has_is_fully_qualified());
}

TEST_F(MetricStreamsTest, NoWantedNamesMeansEveryMetricInNameOrder) {
  metrics::MetricStreamList list = CollectMetricStreams({});
  std::vector<std::string> ours;
  for (const auto& stream : list.stream()) {
    if (stream.name().starts_with("/test/streams/")) ours.push_back(stream.name());
  }
  EXPECT_EQ(ours, (std::vector<std::string>{"/test/streams/a", "/test/streams/b",
                                            "/test/streams/h"}));
}

TEST_F(MetricStreamsTest, DescriptionsCarryNoHelpText) {
  // The list covers the whole process, so the fixture's own entries are copied out before the text
  // is compared.
  metrics::MetricDescriptionList all = DescribeRegisteredMetrics();
  metrics::MetricDescriptionList ours;
  for (const auto& description : all.description()) {
    if (description.name().starts_with("/test/streams/")) *ours.add_description() = description;
  }
  EXPECT_EQ(DecodeWithProtoc("kelvane.metrics.MetricDescriptionList", ours.SerializeAsString()),
            R"(description {
  name: "/test/streams/a"
  value_type: COUNTER
  unit: NO_UNIT
}
description {
  name: "/test/streams/b"
  value_type: STRING
  unit: NO_UNIT
}
description {
  name: "/test/streams/h"
  value_type: COUNTER_MAP
  unit: NO_UNIT
}
)");
}

}  // namespace metric_streams_test
}  // namespace kelvane

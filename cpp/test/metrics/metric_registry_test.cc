/*
 * Exercises the process-wide metric registry through metrics that enter it when they are
 * constructed and leave it when they are destroyed. The two lookup helpers take a snapshot, copy
 * out what they need and release it at once, because a metric's destructor waits for the snapshots
 * that list it. Tests look at their own name prefixes, since the process has metrics of its own in
 * the same registry. Death tests cover duplicate and malformed names, and the last tests run
 * readers against threads that destroy metrics.
 */
#include "metrics/metric_registry.h"

#include <unistd.h>

#include <atomic>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "metrics/counter_metric.h"
#include "metrics/gauge_metric.h"
#include "metrics/gauge_metric_with_stats.h"
#include "metrics/latency_histogram_metric.h"
#include "metrics/string_metric.h"

namespace kelvane {
namespace metric_registry_test {

// The text as an extended regular expression that matches exactly it.
std::string RegexQuote(const std::string& text) {
  std::string quoted;
  for (char c : text) {
    // Characters with a special meaning get a backslash: "[0]" turns into "\[0\]", which matches
    // the three characters instead of a single 0.
    if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) quoted += '\\';
    quoted += c;
  }
  return quoted;
}

// Returns copies of the names in snapshot order. The snapshot is a temporary that lives until the
// loop ends, so a caller can keep the result without holding up the destruction of a metric.
std::vector<std::string> RegisteredNames() {
  std::vector<std::string> names;
  for (const auto& [name, metric] : MetricRegistry::Get()->GetMetrics()) names.push_back(name);
  return names;
}

bool IsRegistered(const std::string& name) {
  // The lookup and end() must use one and the same snapshot. It is released on return, which lets
  // a caller poll this function while another thread is destroying the metric.
  MetricSnapshot snapshot = MetricRegistry::Get()->GetMetrics();
  return snapshot.find(name) != snapshot.end();
}

TEST(MetricRegistryTest, RegistersByPathUntilDestroyed) {
  {
    CounterMetric counter("/test/registry/counter", "A counter.");
    // Declared after the counter and therefore destroyed before it. In the opposite order the
    // counter's destructor would wait for a snapshot that its own thread still holds.
    MetricSnapshot snapshot = MetricRegistry::Get()->GetMetrics();
    auto it = snapshot.find("/test/registry/counter");
    ASSERT_NE(it, snapshot.end());
    EXPECT_EQ(it->second, &counter);
  }
  EXPECT_FALSE(IsRegistered("/test/registry/counter"));
  // The name is free again.
  GaugeMetric again("/test/registry/counter", "Same name, new metric.");
  EXPECT_TRUE(IsRegistered("/test/registry/counter"));
}

// The names are registered in the reverse of the expected order, so the order must come from the
// registry. After the common "a" the bytes compare as '/' (0x2F) < '_' (0x5F) < 'b' (0x62).
TEST(MetricRegistryTest, ListsNamesInByteOrder) {
  CounterMetric ab("/test/order/ab", "");
  CounterMetric a_b("/test/order/a_b", "");
  CounterMetric a_slash_b("/test/order/a/b", "");
  std::vector<std::string> listed;
  for (const std::string& name : RegisteredNames()) {
    if (name.starts_with("/test/order/")) listed.push_back(name);
  }
  EXPECT_EQ(listed,
            (std::vector<std::string>{"/test/order/a/b", "/test/order/a_b", "/test/order/ab"}));
}

TEST(MetricRegistryTest, DeclaresTheCoarseClockGauge) {
  EXPECT_EQ(CoarseClockMetric().name(), "/time/coarse_clock");
  EXPECT_TRUE(IsRegistered("/time/coarse_clock"));
}

TEST(MetricRegistryDeathTest, DuplicatePathAborts) {
  // The message goes to standard output; the death test reads standard error.
  EXPECT_DEATH(
      {
        dup2(STDERR_FILENO, STDOUT_FILENO);
        CounterMetric first("/test/registry/dup", "");
        CounterMetric second("/test/registry/dup", "");
      },
      "Metric /test/registry/dup was already registered\n");
}

TEST(MetricRegistryDeathTest, MalformedDeclaredNamesAreFatal) {
  const struct {
    const char* name;
    const char* message;
  } kCases[] = {
      {"", "Assertion has failed !metric->name().empty(): "},
      {"a/b", "Assertion has failed metric->name()[0] == '/': a/b"},
      {"/a-b", "Assertion has failed metric->name().find(\"-\") == std::string::npos: /a-b"},
  };
  for (const auto& c : kCases) {
    // Without quoting, "()" would be an empty group and "[0]" a character class, and the pattern
    // would not match the literal message. The constructor runs in the death test's child process,
    // so the loop goes on after each abort.
    EXPECT_DEATH(CounterMetric(c.name, ""), RegexQuote(c.message)) << c.name;
  }
}

TEST(MetricRegistryTest, AcceptsUnderscoreAndDot) {
  CounterMetric underscore("/a_b", "");
  CounterMetric dot("/A.B", "");
  EXPECT_TRUE(IsRegistered("/a_b"));
  EXPECT_TRUE(IsRegistered("/A.B"));
}

// The table pins the mapping: a missing leading slash is added, and bytes such as '-', ' ', ':',
// '?' and '=' become '_', while '/', '.' and '_' stay. It works per byte, so the two-byte UTF-8
// letter at the end of "caf\xc3\xa9" gives two underscores. Empty text gives "/", which is a valid
// name.
TEST(MetricRegistryTest, SanitizedRunTimeNamesRegister) {
  const struct {
    const char* outside_text;
    const char* name;
  } kCases[] = {
      {"/net/br-1a2b/rx_bytes", "/net/br_1a2b/rx_bytes"},
      {"br-1a2b", "/br_1a2b"},
      {"", "/"},
      {"/users/jane doe", "/users/jane_doe"},
      {"/url/https://host:8443/x?y=1", "/url/https_//host_8443/x_y_1"},
      {"/tenant/caf\xc3\xa9", "/tenant/caf__"},
      {"/already_fine/A.B", "/already_fine/A.B"},
  };
  for (const auto& c : kCases) {
    std::string name = SanitizeMetricName(c.outside_text);
    EXPECT_EQ(name, c.name) << c.outside_text;
    // The gauge goes at the end of the iteration, which frees its name before the next case.
    GaugeMetric gauge(name, "From outside text.");
    EXPECT_TRUE(IsRegistered(c.name)) << c.outside_text;
  }
}

// The second hostname, "y", is dropped and the output is sorted by key, not by insertion. The
// qualifiers are not removed here, so tests that run later in this process can see them.
TEST(MetricRegistryTest, GlobalQualifiersKeepFirstValueInKeyOrder) {
  MetricRegistry* registry = MetricRegistry::Get();
  registry->AddGlobalQualifier("service-uuid", "s");
  registry->AddGlobalQualifier("hostname", "x");
  registry->AddGlobalQualifier("hostname", "y");
  registry->AddGlobalQualifier("client-uuid", "c");
  EXPECT_EQ(registry->GetGlobalQualifiers(),
            (std::vector<std::string>{"client-uuid=c", "hostname=x", "service-uuid=s"}));
}

// A kind whose constructor records whether readers could see it before it was complete.
class LateVisibleMetric : public Metric {
 public:
  // Publication::kByKind leaves it to the derived class to show the metric to readers.
  // MakeVisibleToReaders() must be the last step: a reader may call the virtual methods from then
  // on, and they need the finished object.
  explicit LateVisibleMetric(const std::string& name)
      : Metric(name, "", metrics::MetricDescription::GAUGE, metrics::MetricDescription::NO_UNIT,
               {}, Publication::kByKind) {
    listed_while_building = IsRegistered(name);
    MakeVisibleToReaders();
  }
  // Unregistering belongs in the most derived destructor. Once the base destructor runs, virtual
  // calls no longer reach this class, so a reader that still held the metric would call into a
  // partly destroyed object.
  ~LateVisibleMetric() override { UnregisterAndWaitForReaders(); }
  std::vector<std::pair<std::string, std::string>> ToKeyValueText() const override { return {}; }
  std::vector<MetricHtmlRow> ToKeyValueHtml() const override { return {}; }
  void GetData(metrics::MetricStream*) const override {}

  // Starts as true so that the test fails unless the constructor really made the check. The
  // initializer runs before the constructor body and does not overwrite its result.
  bool listed_while_building = true;
};

TEST(MetricRegistryTest, ReadersSeeAMetricOnlyOnceItIsBuilt) {
  LateVisibleMetric metric("/test/registry/late");
  EXPECT_FALSE(metric.listed_while_building);
  EXPECT_TRUE(IsRegistered("/test/registry/late"));
}

// Kinds that publish themselves are held to the same rule of one metric per path. Both metrics are
// created inside the statement because the process that creates the second one ends.
TEST(MetricRegistryDeathTest, DuplicateOfAMetricStillBeingBuiltAborts) {
  EXPECT_DEATH(
      {
        dup2(STDERR_FILENO, STDOUT_FILENO);
        LateVisibleMetric first("/test/registry/late_dup");
        LateVisibleMetric second("/test/registry/late_dup");
      },
      "Metric /test/registry/late_dup was already registered\n");
}

// A metric destroyed while a snapshot lists it stays readable until the snapshot goes.
TEST(MetricRegistryTest, DestructionWaitsForSnapshotsThatListTheMetric) {
  // Held by a raw pointer because the destroyer thread deletes it, not this scope.
  auto* counter = new CounterMetric("/test/registry/doomed", "");
  counter->IncrementBy(4);
  MetricSnapshot snapshot = MetricRegistry::Get()->GetMetrics();
  std::atomic<bool> destroyed{false};
  std::thread destroyer([&] {
    delete counter;
    destroyed = true;
  });
  // Unregistering takes the name out first, then waits for this snapshot.
  while (IsRegistered("/test/registry/doomed")) std::this_thread::yield();
  // The name is gone from new snapshots, yet this older one still lists the metric, and that keeps
  // the pointer valid for the read below.
  Metric* listed = snapshot.find("/test/registry/doomed")->second;
  metrics::MetricStream stream;
  listed->GetData(&stream);
  EXPECT_EQ(stream.sample(0).double_value(), 4.0);
  EXPECT_FALSE(destroyed);
  // Assigning an empty snapshot releases the old one and lets the destructor finish. This must
  // come before join(), or the two threads would wait for each other.
  snapshot = MetricSnapshot();
  destroyer.join();
  EXPECT_TRUE(destroyed);
}

// Readers walking snapshots, a resetter and threads that create and destroy metrics of every
// kind run together; under the address sanitizer a reader touching a freed metric fails.
TEST(MetricRegistryTest, ReadersNeverSeeFreedMetrics) {
  constexpr int kWriters = 3;
  constexpr int kReaders = 3;
  // Each unregistration waits for the snapshots that hold it, up to a whole pass of a reader
  // over the process's metrics: a few rounds already interleave every step.
  constexpr int kRounds = 20;
  // One place for each writer and reader and one for the main thread, 3 + 3 + 1 = 7, so that all
  // of them begin together.
  std::latch start(kWriters + kReaders + 1);
  std::atomic<int> writers_left{kWriters};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    // The writer's number is captured by value because the loop changes it. The rest may be
    // captured by reference, as the threads are joined before those locals go.
    threads.emplace_back([&, w] {
      start.arrive_and_wait();
      for (int round = 0; round < kRounds; ++round) {
        // The number keeps the writers' paths apart, as in "/test/churn/0/counter" and
        // "/test/churn/1/counter"; a shared path would abort as a duplicate.
        std::string prefix = "/test/churn/" + std::to_string(w) + "/";
        auto counter = std::make_unique<CounterMetric>(prefix + "counter", "");
        auto gauge = std::make_unique<GaugeMetricWithStats>(prefix + "gauge", "");
        auto text = std::make_unique<StringMetric>(prefix + "text", "");
        auto histogram = std::make_unique<LatencyHistogramMetric>(prefix + "latency", "");
        counter->Increment();
        gauge->Set(round);
        // 100 characters do not fit the in-place buffer of the common std::string implementations,
        // so the text lives on the heap, where the sanitizer notices a late read.
        text->Set(std::string(100, 'x'));
        histogram->Add(round, 1);
      }
      // Counted down after the last round's metrics are destroyed, so readers and the resetter
      // stay active through every destruction.
      --writers_left;
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      // A do loop gives each reader at least one full pass even if the writers finish first. The
      // snapshot is local to the pass, so waiting destructors can proceed between passes.
      do {
        MetricSnapshot snapshot = MetricRegistry::Get()->GetMetrics();
        for (const auto& [name, metric] : snapshot) {
          metrics::MetricStream stream;
          metric->GetData(&stream);
          metric->ToKeyValueText();
          metric->ToKeyValueHtml();
          metric->EvaluateNoteFilters();
        }
      } while (writers_left > 0);
    });
  }
  start.arrive_and_wait();
  while (writers_left > 0) MetricRegistry::Get()->ResetAll();
  for (auto& thread : threads) thread.join();
  for (const std::string& name : RegisteredNames()) EXPECT_FALSE(name.starts_with("/test/churn/"));
}

}  // namespace metric_registry_test
}  // namespace kelvane

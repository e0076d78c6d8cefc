/*
 * Drives the status page's analysis on a fake clock and checks what it leaves in the top-consumer
 * metrics, which counters and records it drops, and how counts climb from a record to its
 * directory, process, user and volume. A typical test puts a caller's context on the thread,
 * counts operations at chosen seconds, moves the clock and calls Analyze, then reads metrics or
 * counters back. The order matters: operations change the metrics only through a later run, and
 * rates depend on the clock at registration, operation and run. The metrics outlive a table, so
 * the fixture clears them before each of its tests. The last tests follow the entries into the
 * exporters and check how the metrics are registered.
 */
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <latch>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "metrics/metric_streams.h"
#include "metrics/prometheus_exporter.h"
#include "testing/recording_timer_executor.h"
#include "testing/scoped_metrics_disabled.h"
#include "testing/scoped_temp_dir.h"
#include "testing/test_operation_context.h"
#include "threads/operation_context.h"
#include "threads/registered_timer.h"
#include "threads/timer_executor.h"
#include "time/clock.h"
#include "util/open_file_info.h"
#include "util/open_file_table_metrics.h"
#include "util/open_file_table_status_page.h"

namespace kelvane::util::open_file_table_analysis_test {

using Kind = HierarchicalCounter::Kind;
using Entries = std::map<std::string, int64_t>;

// Offsets in the tests count from here, so second 15 is 1,015,000 ms on the clock.
constexpr int64_t kStartMs = 1000000;

// Installs a context (uid, pid, names) on the calling thread while it lives.
class AnalysisCaller {
 public:
  // The context is filled in before it becomes current. What becomes current is a pointer to the
  // member, so this object has to stay alive while operations run on the thread.
  AnalysisCaller(int32_t uid, int32_t pid, const char* process_name, const std::string& user) {
    context_.Update(uid, 100, pid, process_name, 022);
    context_.SetNames(user, "group");
    SetCurrentOperationContext(&context_);
  }
  // Clears the context and does not bring back an earlier one, so callers on one thread must
  // follow one another, not nest.
  ~AnalysisCaller() { ClearCurrentOperationContext(); }
  OperationContext* context() { return &context_; }

 private:
  testing::TestOperationContext context_;
};

// The entries of a top-consumer metric as "label=value,..." (non-empty labels) to rate.
Entries TopEntries(Kind kind) {
  metrics::MetricStream stream;
  GetTopConsumerMetric(kind).GetData(&stream);
  Entries entries;
  for (const metrics::ValueSample& sample : stream.sample()) {
    std::string key;
    // Joins in the order the stream gives the labels, which the expected keys rely on: volume,
    // then user, then process.
    for (const std::string& qualifier : sample.qualifier()) {
      key += (key.empty() ? "" : ",") + qualifier;
    }
    // The cast cuts off the fraction, so a rate of 20.07 compares equal to 20. Two samples with
    // the same labels would share one key, and the later one would win.
    entries[key] = static_cast<int64_t>(sample.double_value());
  }
  return entries;
}

// A table on a fake clock that starts at kStartMs; the metrics hold no entries.
class AnalysisTest : public ::testing::Test {
 protected:
  // The fixture's table is built before SetUp and destroyed after TearDown, so the fake clock
  // covers the test body but neither the table's constructor nor its destructor.
  void SetUp() override {
    FakeClock::Install();
    SetMillis(kStartMs);
    // These metrics are reached through a global lookup, not through the table, so entries of an
    // earlier test in the same process would otherwise show up in this one.
    for (int k = 0; k < HierarchicalCounter::kKinds; ++k) {
      GetTopConsumerMetric(static_cast<Kind>(k)).Clear();
    }
  }
  void TearDown() override { FakeClock::Shutdown(); }

  // The time is kept here as well, for the calls and expectations that need the same number the
  // clock shows.
  void SetMillis(int64_t ms) {
    now_ms_ = ms;
    FakeClock::SetMillis(ms);
  }
  // Moves the clock to kStartMs + `offset_ms` and runs the analysis.
  void AnalyzeAt(int64_t offset_ms) {
    SetMillis(kStartMs + offset_ms);
    table_.Analyze();
  }

  // `caller`'s counters exist from second `from_s` on, and it stats `per_second` times at
  // each whole second of (from_s, to_s].
  void StatEverySecond(AnalysisCaller& caller, const std::string& volume, int per_second,
                       int64_t from_s, int64_t to_s) {
    SetMillis(kStartMs + from_s * 1000);
    // Creating the counters at the start of the interval gives the rate its full window: 20 stats
    // at each of seconds 1 to 15 make 300 in 15 s, a rate of 20. If the first stat created them,
    // the window would be a second shorter.
    table_.EstablishHierarchy(caller.context(), volume, now_ms_);
    for (int64_t s = from_s + 1; s <= to_s; ++s) {
      SetMillis(kStartMs + s * 1000);
      // RegisterStat takes no caller; it counts for the context current on this thread. `caller`
      // must therefore be the one installed last. The clock is left at `to_s`, ready for a run.
      for (int i = 0; i < per_second; ++i) table_.RegisterStat(volume);
    }
  }

  OpenFileTableStatusPage table_;
  int64_t now_ms_ = 0;
};

TEST_F(AnalysisTest, BusyProcessIsPublishedAndItsUserAndVolumeAreNot) {
  AnalysisCaller caller(1000, 4242, "stat-loop", "alice");
  // Five runs, at 15, 30, 45, 60 and 75 s, each after another 300 stats. Comparing the whole map
  // also proves that no user or volume entry stands beside the process.
  for (int64_t run = 15; run <= 75; run += 15) {
    StatEverySecond(caller, "vol-a", 20, run - 15, run);
    table_.Analyze();
    SCOPED_TRACE(run);
    // The process whatever its age; its user and volume are busy themselves once past their
    // grace period, and before it too young.
    EXPECT_EQ(TopEntries(Kind::kStats),
              (Entries{{"volume-uuid=vol-a,user=alice,process=stat-loop", 20}}));
    EXPECT_TRUE(TopEntries(Kind::kIoOperations).empty());
  }
  // The user did reach the same rate of 20, so its absence above is not for want of load: a busy
  // process stands for the levels over it.
  std::shared_ptr<HierarchicalCounter> user;
  ASSERT_TRUE(table_.users().Find({"vol-a", 1000, "alice"}, &user));
  EXPECT_EQ(user->GetRate(Kind::kStats), 20);
  EXPECT_EQ(user->GetCount(Kind::kStats), 75 * 20);
}

TEST_F(AnalysisTest, TimerRunsTheAnalysisEveryFifteenSeconds) {
  testing::RecordingTimerExecutor timers("OpenFileTableStatusPage::AnalyzePeriodically",
                                         testing::RecordingTimerExecutor::Arming::kNone);
  // Has to be in place before Start, so that the table's timer lands in the recording executor and
  // the test decides when it fires.
  ScopedDefaultTimer default_timer(&timers);
  table_.Start();
  ASSERT_EQ(timers.size(), 1u);
  EXPECT_EQ(timers.entries()[0].delay_ms, 15000);
  // Holding the timer here lets the test ask about its cancellation after Stop.
  const std::shared_ptr<RegisteredTimer> timer = table_.analyze_timer();
  AnalysisCaller caller(1000, 4242, "stat-loop", "alice");
  for (int64_t run = 15; run <= 45; run += 15) {
    SCOPED_TRACE(run);
    StatEverySecond(caller, "timed", 20, run - 15, run);
    // The first firing goes through the executor's recorded entry, later ones straight to the
    // timer with the generation of its current schedule.
    if (run == 15) {
      timers.FireNext();
    } else {
      // Re-armed by its own body: fire its current schedule as the wheel would.
      const TimerSchedule schedule = timer->ScheduleLocked(0);
      timer->Fire(Clock::Get()->SteadyNow(), schedule.generation);
    }
    EXPECT_EQ(TopEntries(Kind::kStats),
              (Entries{{"volume-uuid=timed,user=alice,process=stat-loop", 20}}));
    // The next run is due 15 s after this one, give or take 25 ms: for the run at 1,015,000 ms,
    // between 1,029,975 and 1,030,025.
    EXPECT_GE(timer->GetNextDueMs(), now_ms_ + 15000 - 25);
    EXPECT_LE(timer->GetNextDueMs(), now_ms_ + 15000 + 25);
  }
  table_.Stop();
  EXPECT_TRUE(timer->IsCancelled());
}

TEST_F(AnalysisTest, VolumeSpreadOverQuietUsersIsPublishedOnceOutOfItsGracePeriod) {
  std::vector<std::shared_ptr<OpenFileInfo>> records;
  const char* const users[] = {"u1", "u2", "u3", "u4"};
  for (int u = 0; u < 4; ++u) {
    // The caller is gone again before any I/O happens. The operations below run without a context
    // and still reach user and volume, because they count through the parents the record got at
    // registration.
    AnalysisCaller caller(2000 + u, 300 + u, "io", users[u]);
    records.push_back(table_.RegisterOpenFile("spread:" + std::to_string(10 + u), 0,
                                              "/" + std::string(users[u]) + "/data", false, {}));
  }
  for (int64_t run = 15; run <= 45; run += 15) {
    // Covers the 15 seconds that end with the run, such as 16 to 30 for the second one. Five
    // operations on each of four records give each user 5 a second and the volume 20.
    for (int64_t s = run - 14; s <= run; ++s) {
      SetMillis(kStartMs + s * 1000);
      for (const auto& record : records) {
        for (int i = 0; i < 5; ++i) {
          record->StartOperation(100);
          record->FinishOperation();
        }
      }
    }
    table_.Analyze();
    SCOPED_TRACE(run);
    // The volume is just as busy at 15 and 30 s but still too young to be listed; at 45 s it is
    // old enough. The users stay out throughout, since 5 a second is too little.
    const Entries expected = run < 31 ? Entries{} : Entries{{"volume-uuid=spread", 20}};
    EXPECT_EQ(TopEntries(Kind::kIoOperations), expected);
  }
  for (const auto& record : records) record->OnClose();
}

TEST_F(AnalysisTest, ThroughputMustExceedAMebibytePerSecond) {
  struct Case {
    int64_t bytes_per_second;
    bool published;
  };
  // The limit itself does not count as busy. Over 15 s the first case moves 15,728,640 bytes,
  // exactly 1,048,576 a second, and is left out; the second moves 15 bytes more and is listed.
  const Case cases[] = {{1048576, false}, {1048577, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes_per_second);
    // A table per case keeps the bytes of one case out of the other's user and volume counters.
    OpenFileTableStatusPage table;
    SetMillis(kStartMs);
    AnalysisCaller caller(7, 77, "copy", "bob");
    auto record = table.RegisterOpenFile("tp:1", 0, std::string("/t/f"), false, {});
    SetMillis(kStartMs + 15000);
    // All bytes arrive in one operation at the moment of the run. The rate still spreads them over
    // the 15 s since registration, so no steady load is needed.
    record->StartOperation(c.bytes_per_second * 15);
    record->FinishOperation();
    table.Analyze();
    const Entries expected =
        c.published ? Entries{{"volume-uuid=tp,user=bob,process=copy", c.bytes_per_second}}
                    : Entries{};
    EXPECT_EQ(TopEntries(Kind::kIoBytes), expected);
    record->OnClose();
  }
}

TEST_F(AnalysisTest, EqualRatesAndEqualLabels) {
  // Two pids of one program: equal labels, so the smaller rate, written last, stays.
  for (auto [pid, per_second] : {std::pair{501, 30}, std::pair{502, 20}}) {
    AnalysisCaller caller(9, pid, "worker", "carol");
    // For the second pid the clock goes back to the start, so both processes are busy over the
    // same 15 seconds and differ in rate alone.
    StatEverySecond(caller, "eq", per_second, 0, 15);
  }
  AnalyzeAt(15000);
  EXPECT_EQ(TopEntries(Kind::kStats), (Entries{{"volume-uuid=eq,user=carol,process=worker", 20}}));
}

TEST_F(AnalysisTest, LabelsNameEveryLevelByNameIdOrUnknown) {
  struct Case {
    const char* user_name;
    int32_t uid;
    const char* process_name;
    int32_t pid;
    std::array<std::string, 5> labels;
  };
  // The name is used if there is one, then the id, then "unknown". A uid of 0 without a name
  // counts as no id, just as a pid of -1 does. Levels the chain does not have stay empty strings.
  const Case cases[] = {
      {"alice", 1, "cp", 2, {"v", "alice", "cp", "", ""}},
      {"", 1000, "", 4242, {"v", "1000", "4242", "", ""}},
      {"", 0, "", -1, {"v", "unknown", "unknown", "", ""}},
  };
  for (const Case& c : cases) {
    auto volume = std::make_shared<HierarchicalCounter>(HierarchicalCounter::kVolume, "v", 0,
                                                        nullptr, kStartMs);
    auto user = std::make_shared<HierarchicalCounter>(HierarchicalCounter::kUser, c.user_name,
                                                      c.uid, volume, kStartMs);
    auto process = std::make_shared<HierarchicalCounter>(HierarchicalCounter::kProcess,
                                                         c.process_name, c.pid, user, kStartMs);
    EXPECT_EQ(OpenFileTableStatusPage::GetMetricLabels(*process), c.labels);
  }
  // A chain deeper than five levels keeps the five outermost.
  std::shared_ptr<HierarchicalCounter> node;
  // Builds l0 to l6, each the parent of the next, so `node` ends as l6. Labels are filled from the
  // outermost level inwards, which leaves out l5 and l6.
  for (int level = 0; level < 7; ++level) {
    node = std::make_shared<HierarchicalCounter>(HierarchicalCounter::kDirectory,
                                                 "l" + std::to_string(level), 0, node, kStartMs);
  }
  EXPECT_EQ(OpenFileTableStatusPage::GetMetricLabels(*node),
            (std::array<std::string, 5>{"l0", "l1", "l2", "l3", "l4"}));
}

TEST_F(AnalysisTest, ClosedRecordIsErasedOnceIdleForMoreThanThreeSeconds) {
  struct Case {
    int64_t idle_ms;
    bool erased;
  };
  // Idle time runs from the second operation at 2000 ms to the run. The limit is strict: at 3000
  // ms the record stays, one millisecond later it goes.
  const Case cases[] = {{3001, true}, {2999, false}, {3000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.idle_ms);
    OpenFileTableStatusPage table;
    SetMillis(kStartMs);
    AnalysisCaller caller(3, 33, "rw", "dan");
    auto record = table.RegisterOpenFile("idle:1", 0, std::string("/i/f"), false, {});
    record->StartOperation(10);
    record->FinishOperation();
    SetMillis(kStartMs + 1000);
    table.Analyze();  // pushes the first operation up
    SetMillis(kStartMs + 2000);
    record->StartOperation(20);
    record->FinishOperation();
    record->OnClose();
    // Taken before the run that may erase the record, so that the ancestors' counts can be read
    // either way.
    const std::shared_ptr<HierarchicalCounter> directory = record->GetParent();
    SetMillis(kStartMs + 2000 + c.idle_ms);
    table.Analyze();
    EXPECT_EQ(table.FindFile("idle:1") == nullptr, c.erased);
    // Erased or not, the last operation reached the record's ancestors.
    EXPECT_EQ(directory->GetCount(Kind::kIoOperations), 2);
    EXPECT_EQ(directory->GetCount(Kind::kIoBytes), 30);
    EXPECT_EQ(directory->GetParent()->GetParent()->GetCount(Kind::kIoBytes), 30);  // user
    // A further 15 s puts all three cases past the limit. The total must still be 30, so erasing a
    // record that was already pushed up does not add its counts again.
    SetMillis(kStartMs + 2000 + c.idle_ms + 15000);
    table.Analyze();
    EXPECT_EQ(table.FindFile("idle:1"), nullptr);
    EXPECT_EQ(directory->GetCount(Kind::kIoBytes), 30);
  }
}

TEST_F(AnalysisTest, RepeatingCallerWhoseProcessCounterWasDroppedGetsANewOne) {
  AnalysisCaller caller(1000, 4242, "stat-loop", "alice");
  table_.RegisterStat("vol-a");
  table_.RegisterStat("vol-a");
  const OpenFileTableStatusPage::ProcessKey key{"vol-a", 1000, "alice", 4242};
  std::shared_ptr<HierarchicalCounter> dropped;
  ASSERT_TRUE(table_.processes().Find(key, &dropped));
  EXPECT_EQ(dropped->GetCount(Kind::kStats), 2);
  // One millisecond past the three-second limit, counted from the two stats at offset 0.
  AnalyzeAt(3001);
  ASSERT_EQ(table_.processes().size(), 0);

  // The same caller on the same thread: its operations reach a listed counter again.
  table_.RegisterStat("vol-a");
  std::shared_ptr<HierarchicalCounter> listed;
  ASSERT_TRUE(table_.processes().Find(key, &listed));
  // The test still holds the dropped counter, so counting on it would go unnoticed by the table.
  // The new stat has to land on a fresh counter, which starts at 1 while the old one stays at 2.
  EXPECT_NE(listed, dropped);
  EXPECT_EQ(listed->GetCount(Kind::kStats), 1);
  EXPECT_EQ(dropped->GetCount(Kind::kStats), 2);
  std::shared_ptr<HierarchicalCounter> user;
  ASSERT_TRUE(table_.users().Find({"vol-a", 1000, "alice"}, &user));
  EXPECT_EQ(listed->GetParent(), user);

  // Left idle, the caller's user and volume go too; its next operation lists a new chain.
  AnalyzeAt(6002);
  // The volume list is required to be empty only after this second idle run, not after the one
  // before it.
  AnalyzeAt(9003);
  ASSERT_EQ(table_.volumes().size(), 0);
  table_.RegisterStat("vol-a");
  std::shared_ptr<HierarchicalCounter> volume;
  ASSERT_TRUE(table_.processes().Find(key, &listed));
  ASSERT_TRUE(table_.users().Find({"vol-a", 1000, "alice"}, &user));
  ASSERT_TRUE(table_.volumes().Find("vol-a", &volume));
  // Checks the links between the listed counters: a new process hanging from a dropped user would
  // count where no later run looks.
  EXPECT_EQ(listed->GetParent(), user);
  EXPECT_EQ(user->GetParent(), volume);
}

TEST_F(AnalysisTest, CountsAfterARecordsVisitReachItsParentsInTheNextRun) {
  AnalysisCaller caller(6, 66, "writer", "fay");
  auto record = table_.RegisterOpenFile("late:1", 0, std::string("/l/f"), false, {});
  const std::shared_ptr<HierarchicalCounter> directory = record->GetParent();
  record->StartOperation(5);
  record->FinishOperation();
  AnalyzeAt(0);  // samples
  // The clock stands at 15 s from here until the next run, so the operation that follows has the
  // same timestamp as this one. A run that looked only for accesses later than the previous run
  // would lose its 7 bytes.
  AnalyzeAt(15000);
  EXPECT_EQ(directory->GetCount(Kind::kIoBytes), 5);
  // In the millisecond of the run, after the record's visit.
  record->StartOperation(7);
  record->FinishOperation();
  AnalyzeAt(30000);
  // The 5 bytes already passed on are not sent again; only the new 7 are added, 5 + 7 = 12.
  EXPECT_EQ(directory->GetCount(Kind::kIoBytes), 12);
  EXPECT_EQ(directory->GetParent()->GetCount(Kind::kIoBytes), 12);  // process
  // Quiet runs leave the record's ancestors alone.
  AnalyzeAt(45000);
  AnalyzeAt(60000);
  EXPECT_EQ(directory->GetCount(Kind::kIoBytes), 12);
  // The directory carries the time of the run that last passed counts to it, 30 s, not that of the
  // operation at 15 s. The quiet runs at 45 and 60 s must not refresh it, or idle ancestors would
  // never look idle.
  EXPECT_EQ(directory->GetLastAccessMs(), kStartMs + 30000);
  record->StartOperation(1);
  record->FinishOperation();
  // After two quiet runs a new operation is still picked up, so skipping an idle record does not
  // detach it from its parents.
  AnalyzeAt(75000);
  EXPECT_EQ(directory->GetCount(Kind::kIoBytes), 13);
  record->OnClose();
}

TEST_F(AnalysisTest, RatesFollowTheWindowSinceTheSample) {
  // A record busy for 15 s at 20 operations per second, sampled by the run that ends them.
  auto busy_record = [this](OpenFileTableStatusPage* table) {
    SetMillis(kStartMs);
    auto record = table->RegisterOpenFile("rate:1", 0, std::string("/r/f"), false, {});
    for (int64_t s = 1; s <= 15; ++s) {
      SetMillis(kStartMs + s * 1000);
      for (int i = 0; i < 20; ++i) {
        record->StartOperation(1);
        record->FinishOperation();
      }
    }
    table->Analyze();
    EXPECT_EQ(record->GetRate(Kind::kIoOperations), 20);
    EXPECT_EQ(record->GetSampleTimeMs(), kStartMs + 15000);
    return record;
  };

  struct Case {
    int64_t access_after_sample_ms;  // one more operation then; -1: none
    int64_t rate;
  };
  // An access counts as new activity from 100 ms after the sample on. At 99 ms it is treated as
  // part of the sampled burst and the rate stays 20, as it does with no access at all; at 100 ms
  // the rate is worked out anew and falls to 10.
  const Case cases[] = {{99, 20}, {100, 10}, {-1, 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.access_after_sample_ms);
    OpenFileTableStatusPage table;
    AnalysisCaller caller(4, 44, "reader", "erin");
    auto record = busy_record(&table);
    if (c.access_after_sample_ms >= 0) {
      SetMillis(kStartMs + 15000 + c.access_after_sample_ms);
      record->StartOperation(1);
      record->FinishOperation();
    }
    SetMillis(kStartMs + 30000);
    table.Analyze();
    EXPECT_EQ(record->GetRate(Kind::kIoOperations), c.rate);
    record->OnClose();
  }

  // Open and idle: the busy rate stays until the next sampling run, then becomes 0.
  OpenFileTableStatusPage table;
  AnalysisCaller caller(4, 44, "reader", "erin");
  auto record = busy_record(&table);
  // The last sample was taken at 15 s. At 75 s exactly 60 s have passed, which is not yet enough,
  // so the run at 90 s is the first to sample again, and it still reports 20.
  for (int64_t run = 30; run <= 90; run += 15) {
    SetMillis(kStartMs + run * 1000);
    table.Analyze();
    EXPECT_EQ(record->GetRate(Kind::kIoOperations), 20) << run;
    EXPECT_EQ(record->GetRate(Kind::kIoBytes), 20) << run;
  }
  EXPECT_EQ(record->GetSampleTimeMs(), kStartMs + 90000);  // more than 60 s after the last
  SetMillis(kStartMs + 105000);
  table.Analyze();
  // No operation followed the sample taken at 90 s, so the first run after it finds nothing to
  // report.
  EXPECT_EQ(record->GetRate(Kind::kIoOperations), 0);
  EXPECT_EQ(table.FindFile("rate:1"), record);  // open: kept
  record->OnClose();
}

TEST_F(AnalysisTest, OpensReachUsersAndVolumes) {
  // "many": one user opening 18 files a second from three processes of 6 each;
  // "shared": a volume where three users open 4 a second each.
  struct Opener {
    const char* volume;
    const char* user;
    int32_t uid;
    int32_t pid;
  };
  const Opener openers[] = {
      {"many", "frank", 20, 201},  {"many", "frank", 20, 202}, {"many", "frank", 20, 203},
      {"shared", "gina", 21, 211}, {"shared", "hal", 22, 221}, {"shared", "ida", 23, 231},
  };
  for (int64_t s = 1; s <= 45; ++s) {
    SetMillis(kStartMs + s * 1000);
    for (const Opener& o : openers) {
      AnalysisCaller caller(o.uid, o.pid, "opener", o.user);
      // Six opens a second are too few for a process of "many" to be listed, but three of them
      // give frank 18. In "shared" no user gets past 4, and only the volume, with 12, is high
      // enough.
      const int per_second = std::string(o.volume) == "many" ? 6 : 4;
      const std::string id = std::string(o.volume) + ":" + std::to_string(o.pid);
      const std::string path = "/" + std::to_string(o.pid) + "/f";
      for (int i = 0; i < per_second; ++i) {
        // The same id is registered again each time, and each registration counts as an open even
        // though the file is closed at once.
        table_.RegisterOpenFile(id, 0, path, false, {})->OnClose();
      }
    }
    // Runs at 15, 30 and 45 s. The metric is read after the last one, when user and volume are out
    // of their grace period.
    if (s % 15 == 0) table_.Analyze();
  }
  // The volume "many" also has 18 opens a second but is not listed, since its user already
  // accounts for them.
  EXPECT_EQ(TopEntries(Kind::kOpens),
            (Entries{{"volume-uuid=many,user=frank", 18}, {"volume-uuid=shared", 12}}));
  std::shared_ptr<HierarchicalCounter> user;
  ASSERT_TRUE(table_.users().Find({"shared", 22, "hal"}, &user));
  EXPECT_EQ(user->GetRate(Kind::kOpens), 4);
  EXPECT_EQ(user->GetCount(Kind::kOpens), 45 * 4);
}

TEST_F(AnalysisTest, DisabledMetricsKeepTheirEntriesWhileCountersExpire) {
  {
    AnalysisCaller caller(5, 55, "stat-loop", "jo");
    StatEverySecond(caller, "off", 20, 0, 15);
  }
  AnalyzeAt(15000);
  // Snapshot of the metric while it is still being updated, for comparison after the run with
  // metrics off.
  const Entries published = TopEntries(Kind::kStats);
  ASSERT_EQ(published.size(), 1u);

  ScopedMetricsDisabled disabled;
  {
    AnalysisCaller caller(6, 66, "other", "kim");
    // At 50 stats a second this process would be busy enough to be listed, so a run that still
    // published would change the snapshot.
    StatEverySecond(caller, "off", 50, 15, 30);
    auto record = table_.RegisterOpenFile("off:1", 0, std::string("/o/f"), false, {});
    record->OnClose();
  }
  AnalyzeAt(40000);  // the closed record and the first process idle for more than 3 s
  EXPECT_EQ(table_.FindFile("off:1"), nullptr);
  std::shared_ptr<HierarchicalCounter> idle_process;
  EXPECT_FALSE(table_.processes().Find({"off", 5, "jo", 55}, &idle_process));
  // Neither direction of change is allowed: the first process keeps its entry although its counter
  // is gone, and the second gets none.
  EXPECT_EQ(TopEntries(Kind::kStats), published);
}

TEST_F(AnalysisTest, SlowNameResolutionDoesNotHoldRegistrationsBack) {
  std::latch resolving(1);
  std::latch release(1);
  std::atomic<int> calls{0};
  table_.SetPathResolver(&table_, [&](const std::string&, int64_t number, int64_t) {
    // Just the first call waits. It tells the test that a resolution is under way and holds the
    // analysis there until released; later calls return at once.
    if (calls.fetch_add(1) == 0) {
      resolving.count_down();
      release.wait();
    }
    return std::make_pair(std::vector<std::string>{"dir", "name-" + std::to_string(number)}, true);
  });
  AnalysisCaller caller(8, 88, "namer", "lee");
  // Below a directory known by number: neither is named at registration.
  auto record = table_.RegisterOpenFile("slow:10", 5, std::nullopt, false, {});
  ASSERT_FALSE(record->IsNameSet());

  std::thread analysis([this] { table_.Analyze(); });
  resolving.wait();
  // The same key, so the same stripes as the entry being named: a resolution under a stripe
  // lock would never let this return.
  auto again = table_.RegisterOpenFile("slow:10", 5, std::nullopt, false, {});
  auto other = table_.RegisterOpenFile("slow:11", 5, std::nullopt, false, {});
  // Reached only if both registrations returned while the resolver was waiting. Had one blocked on
  // the analysis, the test would hang here instead of failing an expectation.
  release.count_down();
  analysis.join();

  EXPECT_EQ(again, record);
  // The file takes the last part of the resolved path, the directory the whole of it with a slash
  // at both ends.
  EXPECT_EQ(record->GetName(), "name-10");
  EXPECT_EQ(record->GetParent()->GetName(), "/dir/name-5/");
  const int after_first_run = calls.load();
  // This record was added in the middle of the first run, which may or may not have come to it.
  // Both outcomes are accepted: one more resolver call if it was missed, none if it was named.
  const int other_left = other->IsNameSet() ? 0 : 1;
  table_.Analyze();
  EXPECT_EQ(calls.load(), after_first_run + other_left);
  EXPECT_EQ(other->GetName(), "name-11");
  table_.Analyze();  // every counter is named once
  EXPECT_EQ(calls.load(), after_first_run + other_left);
  // The key was registered twice and gave the same record both times, so it is open twice and
  // needs two closes.
  for (int i = 0; i < 2; ++i) record->OnClose();
  other->OnClose();
  // The resolver refers to latches and a counter local to this test, while the table lives on in
  // the fixture, so it must be taken out before they go away.
  table_.RemovePathResolver(&table_);
}

TEST_F(AnalysisTest, ConcurrentOperationsDuringRunsLoseNoCount) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 40;
  std::atomic<int> running{kThreads};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t, &running] {
      // The context belongs to a thread, so each worker installs its own. Eight pids split over
      // two users make the threads meet on shared user and volume counters.
      AnalysisCaller caller(100 + t % 2, 1000 + t, "worker", t % 2 == 0 ? "even" : "odd");
      for (int i = 0; i < kRounds; ++i) {
        // Three ids per thread, used in turn, so records that were just closed are opened again
        // while runs are visiting them.
        const std::string id = "busy:" + std::to_string(t * 1000 + i % 3);
        auto record = table_.RegisterOpenFile(id, 0, "/" + std::to_string(t) + "/f", false, {});
        record->StartOperation(8);
        record->FinishOperation();
        table_.RegisterStat("busy");
        record->OnClose();
      }
      running.fetch_sub(1);
    });
  }
  // Runs keep going while the workers count; the clock stands, so nothing expires meanwhile.
  int runs = 0;
  // The second condition guarantees at least one run even if the workers finish before the loop
  // starts.
  while (running.load() > 0 || runs == 0) {
    table_.Analyze();
    ++runs;
  }
  for (std::thread& thread : threads) thread.join();
  // Collects what was counted after the last concurrent run. One second is below the three-second
  // idle limit, so the volume is still listed when it is looked up.
  SetMillis(kStartMs + 1000);
  table_.Analyze();

  std::shared_ptr<HierarchicalCounter> volume;
  ASSERT_TRUE(table_.volumes().Find("busy", &volume));
  // 8 threads with 40 rounds make 320 operations, and 2560 bytes at 8 each. Exact equality catches
  // counts passed on twice as well as lost ones.
  EXPECT_EQ(volume->GetCount(Kind::kIoOperations), kThreads * kRounds);
  EXPECT_EQ(volume->GetCount(Kind::kIoBytes), kThreads * kRounds * 8);
  EXPECT_EQ(volume->GetCount(Kind::kStats), kThreads * kRounds);
  EXPECT_EQ(volume->GetCount(Kind::kOpens), kThreads * kRounds);
  EXPECT_EQ(volume->GetOpenFiles(), 0);

  // Two runs 4 s apart, each gap beyond the idle limit, give the files and then the levels above
  // them time to expire.
  SetMillis(kStartMs + 5000);
  table_.Analyze();
  SetMillis(kStartMs + 9000);
  table_.Analyze();
  EXPECT_EQ(table_.files().size(), 0);
  EXPECT_EQ(table_.processes().size(), 0);
  EXPECT_EQ(table_.volumes().size(), 0);
}

// ---- The exporters ----

// Runs `command` with the file holding `input` as its standard input; its output and exit code.
std::pair<std::string, int> RunWithInput(const std::string& command, const std::string& input) {
  // Removed on return, which is after pclose has waited for the command, so the input is there for
  // as long as it is read.
  testing::ScopedTempDir dir;
  const std::string path = dir.WriteFile("input", input);
  // popen gives a pipe in one direction only, so the input comes from a file through the shell.
  // Error output is merged in and shows up in the failure messages.
  const std::string line = command + " < " + path + " 2>&1";
  FILE* pipe = popen(line.c_str(), "r");
  if (pipe == nullptr) return {"popen failed", -1};
  std::string output;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) output.append(buffer, n);
  // A command that ended without a normal exit, for instance by a signal, is reported as -1, which
  // no expected status matches.
  const int status = pclose(pipe);
  return {output, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST_F(AnalysisTest, TopConsumersReachPrometheusAndTheMetricStreams) {
  if (access("/usr/bin/promtool", X_OK) != 0) GTEST_SKIP() << "promtool is not installed";
  {
    AnalysisCaller caller(1000, 4242, "stat-loop", "alice");
    StatEverySecond(caller, "vol-a", 20, 0, 15);
  }
  AnalyzeAt(15000);

  const std::string text = PrometheusMetricsExporterPage::GetInstance()->GenerateText("");
  // The leading newline and the brace pin the search to the sample line, past the HELP and TYPE
  // lines that carry the same name.
  const size_t at = text.find("\nkelvane_client_top_stats {");
  ASSERT_NE(at, std::string::npos) << text;
  // Cuts out the line without its newlines: with `at` at 10 and the next newline at 50, it takes
  // 39 characters, 11 to 50 exclusive.
  const std::string line = text.substr(at + 1, text.find('\n', at + 1) - at - 1);
  // Prometheus label names cannot contain a hyphen, so the volume label has an underscore here,
  // while the metric stream below keeps "volume-uuid".
  for (const char* label : {"volume_uuid=\"vol-a\"", "user=\"alice\"", "process=\"stat-loop\""}) {
    EXPECT_NE(line.find(label), std::string::npos) << line;
  }
  EXPECT_NE(line.find("} 20.000000 "), std::string::npos) << line;
  const auto [promtool_output, promtool_status] =
      RunWithInput("/usr/bin/promtool check metrics", text);
  // 3: style remarks only.
  EXPECT_TRUE(promtool_status == 0 || promtool_status == 3) << promtool_output;
  EXPECT_EQ(promtool_output.find("parsing error"), std::string::npos) << promtool_output;

  const metrics::MetricStreamList list = CollectMetricStreams({"/client/top_stats"});
  // protoc is found through PATH and decodes the binary message on its standard input to text,
  // using the project's own proto definition. This checks the serialized form, not just the object
  // in memory.
  const auto [decoded, protoc_status] =
      RunWithInput("protoc --decode=kelvane.metrics.MetricStreamList -I " KELVANE_SOURCE_DIR
                   "/interface base/Metrics.proto",
                   list.SerializeAsString());
  EXPECT_EQ(protoc_status, 0) << decoded;
  EXPECT_NE(decoded.find("name: \"/client/top_stats\""), std::string::npos) << decoded;
  EXPECT_NE(decoded.find("double_value: 20"), std::string::npos) << decoded;
  for (const char* qualifier : {"volume-uuid=vol-a", "user=alice", "process=stat-loop"}) {
    EXPECT_NE(decoded.find(std::string("qualifier: \"") + qualifier + "\""), std::string::npos)
        << decoded;
  }
}

TEST(OpenFileTableMetricsTest, TopConsumerMetricsAreRegisteredAtLoad) {
  struct Case {
    Kind kind;
    const char* name;
    const char* help;
    metrics::MetricDescription::Unit unit;
  };
  const Case cases[] = {
      {Kind::kIoOperations, "/client/top_iops", "Top resource consumer IOPS",
       metrics::MetricDescription::NO_UNIT},
      {Kind::kIoBytes, "/client/top_throughput", "Top resource consumer throughput",
       metrics::MetricDescription::BYTES},
      {Kind::kOpens, "/client/top_opens", "Top resource consumer file open",
       metrics::MetricDescription::NO_UNIT},
      {Kind::kCreates, "/client/top_creates", "Top resource consumer file creates",
       metrics::MetricDescription::NO_UNIT},
      {Kind::kDeletes, "/client/top_deletes", "Top resource consumer file deletes",
       metrics::MetricDescription::NO_UNIT},
      {Kind::kStats, "/client/top_stats", "Top resource consumer file stat",
       metrics::MetricDescription::NO_UNIT},
      {Kind::kReaddirs, "/client/top_readdir", "Top resource consumer readdir",
       metrics::MetricDescription::NO_UNIT},
  };
  std::map<std::string, metrics::MetricDescription> registered;
  // Taken before this test first calls GetTopConsumerMetric. Run on its own, the test would
  // therefore miss a metric that is registered only on first use.
  const metrics::MetricDescriptionList list = DescribeRegisteredMetrics();
  for (const metrics::MetricDescription& d : list.description()) {
    registered[d.name()] = d;
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Must stop the test on failure: the lookups below use operator[], which would add an empty
    // description for a missing name and report misleading mismatches.
    ASSERT_TRUE(registered.contains(c.name));
    EXPECT_EQ(registered[c.name].value_type(), metrics::MetricDescription::GAUGE);
    EXPECT_EQ(registered[c.name].unit(), c.unit);
    TopConsumerMetric& metric = GetTopConsumerMetric(c.kind);
    EXPECT_EQ(metric.name(), c.name);
    EXPECT_EQ(metric.help(), c.help);
  }
}

}  // namespace kelvane::util::open_file_table_analysis_test

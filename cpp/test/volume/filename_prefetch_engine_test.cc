/*
 * Exercises an engine that guesses from numbered file names which files an application will open
 * next. SplitFilename cuts a name at one regex group into prefix, number and suffix; the engine
 * follows the numbers separately for each directory and, once opens run in sequence, passes names
 * built in the same format to the caller's callback. The tests feed opens through RecordOpen and
 * check the candidates, the metrics and the number of directories held. Clock and collection timer
 * are under the test's control, so idle directories disappear when a test moves the time and
 * triggers a collection.
 */
#include "volume/filename_prefetch_engine.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/log_capture.h"
#include "testing/metric_values.h"
#include "testing/recording_timer_executor.h"
#include "threads/timer_executor.h"
#include "time/clock.h"

namespace kelvane {
namespace {

using testing::HistogramCount;
using testing::MetricValue;

// Group 2 is the number: "frame_00017.dat" splits into "frame_", "00017" and ".dat".
constexpr char kFramePattern[] = "(.*_)([0-9]+)(\\.dat)";
constexpr int64_t kDirectory = 4711;

// The index picks the regex group that holds the number, with 0 for the whole match.
pbrpc::VolumePrefetchConfiguration Configuration(const std::string& expression, int32_t index) {
  pbrpc::VolumePrefetchConfiguration configuration;
  configuration.set_file_name_regex(expression);
  configuration.set_regex_match_index(index);
  return configuration;
}

// A fake clock and a timer executor that keeps the engine's collection timer for the test.
class FilenamePrefetchEngineTest : public ::testing::Test {
 protected:
  struct ClockScope {
    ClockScope() {
      FakeClock::Install();
      FakeClock::SetSeconds(1000);
    }
    ~ClockScope() { FakeClock::Shutdown(); }
  };

  // What one open hands to the volume.
  struct Call {
    FilenamePrefetchCandidates candidates;
    file_id_t directory{0};
  };

  // Records an application's open and returns what the engine asked to pre-open.
  FilenamePrefetchCandidates Open(FilenamePrefetchEngine* engine, int64_t directory,
                                  const std::string& name) {
    FilenamePrefetchCandidates out;
    // The callback captures out by reference, so the engine has to call it before RecordOpen
    // returns; a later call would find the local gone.
    engine->RecordOpen(file_id_t(directory), name, /*prefetch_completed=*/false,
                       [&](const FilenamePrefetchCandidates& candidates, file_id_t dir) {
                         EXPECT_EQ(dir.get(), directory);
                         out.insert(out.end(), candidates.begin(), candidates.end());
                       });
    return out;
  }

  // Declared first, so the fake clock is installed before the timer executor is built and removed
  // after it is destroyed.
  ClockScope clock_;
  testing::RecordingTimerExecutor timers_{"FilenamePrefetchEngine",
                                          testing::RecordingTimerExecutor::Arming::kNone};
  // Makes timers_ the default, so that an engine built in a test registers its collection timer
  // there. It is given the address of timers_, so it is declared after it and destroyed before it.
  ScopedDefaultTimer default_timer_{&timers_};
};

// A split needs a match of the whole name in which the chosen group took part. Width is the length
// of the group's text, not of its digits: "x12ab" with group 2 gives "x", the number 12 and width
// 4. Zero padding is seen from the text too, so "00017" is padded with width 5 and "17" is not.
TEST(FilenameSplitTest, SplitsAroundTheNamedGroup) {
  struct Case {
    const char* expression;
    int32_t index;
    const char* name;
    bool matches;
    const char* prefix;
    int64_t number;
    const char* suffix;
    bool zero_padded;
    int32_t width;
  };
  const Case cases[] = {
      {kFramePattern, 2, "frame_00017.dat", true, "frame_", 17, ".dat", true, 5},
      {kFramePattern, 2, "frame_17.dat", true, "frame_", 17, ".dat", false, 2},
      // The match must cover the whole name.
      {kFramePattern, 2, "old_frame_00017.dat.bak", false, "", 0, "", false, 0},
      {kFramePattern, 2, "frame.dat", false, "", 0, "", false, 0},
      // Index 0: the whole name is the number.
      {"[0-9]+", 0, "00042", true, "", 42, "", true, 5},
      {".*", 0, "run12b", true, "", 0, "", false, 6},
      // Read like strtoll: leading digits only.
      {"(x)([0-9]+[a-z]*)", 2, "x12ab", true, "x", 12, "", false, 4},
      // A group that took no part is no match.
      {"(a)?([0-9]+)", 1, "17", false, "", 0, "", false, 0},
      {"(a)?([0-9]+)", 2, "17", true, "", 17, "", false, 2},
      // An empty group is a number 0 of width 0.
      {"(f)([0-9]*)(\\.dat)", 2, "f.dat", true, "f", 0, ".dat", false, 0},
      // A number beyond int64 saturates as strtoll does.
      {"([0-9]+)", 1, "99999999999999999999", true, "", INT64_MAX, "", false, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.expression) + " / " + c.name);
    const boost::regex expression(c.expression, boost::regex::perl);
    std::optional<FilenameSplit> split = SplitFilename(expression, c.index, c.name);
    // An assertion that stops the test, because the checks below dereference the split.
    ASSERT_EQ(split.has_value(), c.matches);
    if (!c.matches) continue;
    EXPECT_EQ(split->prefix, c.prefix);
    EXPECT_EQ(split->number, c.number);
    EXPECT_EQ(split->suffix, c.suffix);
    EXPECT_EQ(split->zero_padded, c.zero_padded);
    EXPECT_EQ(split->width, c.width);
  }
}

// Width is a minimum and matters only with zero padding: 19 at width 5 becomes "00019", 123456
// keeps its six digits, and 0 at width 3 becomes "000".
TEST(FilenameSplitTest, BuildsNamesInTheRecordedFormat) {
  struct Case {
    int64_t number;
    bool zero_padded;
    int32_t width;
    const char* name;
  };
  const Case cases[] = {
      {19, true, 5, "frame_00019.dat"},
      {18, false, 2, "frame_18.dat"},
      {123456, true, 5, "frame_123456.dat"},  // a longer number is not cut
      {7, true, 1, "frame_7.dat"},
      {0, true, 3, "frame_000.dat"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MakeSequenceFilename("frame_", c.number, c.zero_padded, c.width, ".dat"), c.name);
  }
}

TEST_F(FilenamePrefetchEngineTest, ConsecutiveOpensPreOpenTheFollowingNames) {
  FilenamePrefetchEngine engine(Configuration(kFramePattern, 2), "volume-1");
  // Other tests in the process may have moved this counter already, so the test compares
  // differences.
  const int64_t triggered_before = MetricValue("/file/prefetches_triggered");

  // A single open is no sequence yet, so nothing is predicted.
  EXPECT_TRUE(Open(&engine, kDirectory, "frame_00017.dat").empty());
  FilenamePrefetchCandidates predicted = Open(&engine, kDirectory, "frame_00018.dat");

  ASSERT_FALSE(predicted.empty());
  // How many names come is left open; they must start at 19, right after the last open, and go on
  // without a gap.
  for (size_t i = 0; i < predicted.size(); ++i) {
    const int64_t number = 19 + static_cast<int64_t>(i);
    EXPECT_EQ(predicted[i].first, number);
    EXPECT_EQ(predicted[i].second, MakeSequenceFilename("frame_", number, true, 5, ".dat"));
  }
  EXPECT_EQ(predicted[0].second, "frame_00019.dat");
  EXPECT_EQ(MetricValue("/file/prefetches_triggered") - triggered_before,
            static_cast<int64_t>(predicted.size()));

  // Going on in order keeps the names coming, never one already handed out.
  int64_t last = predicted.back().first;
  // Opens go on from 19 to 29, partly over names that were already predicted; last carries the
  // highest number handed out across the calls.
  for (int number = 19; number < 30; ++number) {
    for (const auto& [n, name] : Open(&engine, kDirectory,
                                      MakeSequenceFilename("frame_", number, true, 5, ".dat"))) {
      EXPECT_GT(n, last) << name;
      last = n;
    }
  }
  // The final open was 29, so a last number of at least 31 shows that the predictions stay ahead
  // of the reader by more than the next file.
  EXPECT_GT(last, 30);
  EXPECT_EQ(engine.directory_count(), 1);
}

// The names have width 2 but no leading zero, so the prediction has to follow the unpadded format.
TEST_F(FilenamePrefetchEngineTest, PlainNumbersStayPlain) {
  FilenamePrefetchEngine engine(Configuration(kFramePattern, 2), "volume-1");
  Open(&engine, kDirectory, "frame_17.dat");
  FilenamePrefetchCandidates predicted = Open(&engine, kDirectory, "frame_18.dat");
  ASSERT_FALSE(predicted.empty());
  EXPECT_EQ(predicted[0].second, "frame_19.dat");
}

TEST_F(FilenamePrefetchEngineTest, NamesThatDoNotMatchWholeAreIgnored) {
  FilenamePrefetchEngine engine(Configuration(kFramePattern, 2), "volume-1");
  EXPECT_TRUE(Open(&engine, kDirectory, "old_frame_00017.dat.bak").empty());
  EXPECT_TRUE(Open(&engine, kDirectory, "old_frame_00018.dat.bak").empty());
  // A name that does not match must not leave an entry for its directory, so directories full of
  // other files take no room.
  EXPECT_EQ(engine.directory_count(), 0);
}

TEST_F(FilenamePrefetchEngineTest, OpensWithoutCallbackRecordNothing) {
  FilenamePrefetchEngine engine(Configuration(kFramePattern, 2), "volume-1");
  // With neither a callback nor a completed prefetch there is nothing to hand out or count, so no
  // entry is made; a completion without a callback does make one.
  engine.RecordOpen(file_id_t(kDirectory), "frame_00017.dat", false, {});
  EXPECT_EQ(engine.directory_count(), 0);
}

// The two sequences are interleaved: 17 and 18 in one directory, 18 and 19 in the other. Each
// needs two consecutive opens of its own before it predicts anything.
TEST_F(FilenamePrefetchEngineTest, DirectoriesHaveIndependentEngines) {
  FilenamePrefetchEngine engine(Configuration(kFramePattern, 2), "volume-1");
  Open(&engine, kDirectory, "frame_00017.dat");
  // One open in another directory is no run, whatever the first directory saw.
  EXPECT_TRUE(Open(&engine, kDirectory + 1, "frame_00018.dat").empty());
  EXPECT_EQ(engine.directory_count(), 2);
  EXPECT_FALSE(Open(&engine, kDirectory, "frame_00018.dat").empty());
  FilenamePrefetchCandidates other = Open(&engine, kDirectory + 1, "frame_00019.dat");
  ASSERT_FALSE(other.empty());
  EXPECT_EQ(other[0].second, "frame_00020.dat");
}

TEST_F(FilenamePrefetchEngineTest, CompletedPrefetchesCountEvenForAnUnknownDirectory) {
  FilenamePrefetchEngine engine(Configuration(kFramePattern, 2), "volume-1");
  const int64_t before = MetricValue("/file/prefetches_successful");
  engine.RecordOpen(file_id_t(kDirectory), "frame_00019.dat", /*prefetch_completed=*/true, {});
  EXPECT_EQ(MetricValue("/file/prefetches_successful") - before, 1);
  // The completion has made the entry for a directory that no open had touched.
  EXPECT_EQ(engine.directory_count(), 1);
}

TEST_F(FilenamePrefetchEngineTest, TheCallbackMayReportCompletionsOnTheSameEntry) {
  // A pre-open that completes at once reports back from inside the callback.
  FilenamePrefetchEngine engine(Configuration(kFramePattern, 2), "volume-1");
  const int64_t before = MetricValue("/file/prefetches_successful");
  int64_t reported = 0;
  // RecordOpen is entered again for the same directory and on the same thread while the outer call
  // is still running, so the engine must not hold a plain mutex on the entry during the callback.
  auto callback = [&](const FilenamePrefetchCandidates& candidates, file_id_t directory) {
    for (const auto& candidate : candidates) {
      engine.RecordOpen(directory, candidate.second, /*prefetch_completed=*/true, {});
      ++reported;
    }
  };
  engine.RecordOpen(file_id_t(kDirectory), "frame_00017.dat", false, callback);
  // The second open completes the sequence, so this is where the candidates come and the nested
  // reports happen.
  engine.RecordOpen(file_id_t(kDirectory), "frame_00018.dat", false, callback);
  EXPECT_GT(reported, 0);
  EXPECT_EQ(MetricValue("/file/prefetches_successful") - before, reported);
}

// An expression that does not compile and an index without a group are refused with the same
// exception. The frame pattern has groups 1 to 3, so 4, 7 and -1 are out of range.
TEST_F(FilenamePrefetchEngineTest, InvalidConfigurationsAreRefusedAndChangeNothing) {
  EXPECT_THROW(FilenamePrefetchEngine(Configuration("(unclosed", 1), "v"), boost::regex_error);
  // Index 7 of a three-group expression names nothing.
  EXPECT_THROW(FilenamePrefetchEngine(Configuration(kFramePattern, 7), "v"), boost::regex_error);
  EXPECT_THROW(FilenamePrefetchEngine(Configuration(kFramePattern, -1), "v"), boost::regex_error);

  FilenamePrefetchEngine engine(Configuration(kFramePattern, 2), "volume-1");
  EXPECT_THROW(engine.Configure(Configuration(kFramePattern, 4)), boost::regex_error);
  EXPECT_THROW(engine.Configure(Configuration("[z-a]", 0)), boost::regex_error);
  // Configure has to check the new values before it replaces the old ones: after two refusals the
  // index is still 2, and the opens of 17 and 18 still lead to predictions.
  EXPECT_EQ(engine.configuration().regex_match_index(), 2);
  Open(&engine, kDirectory, "frame_00017.dat");
  EXPECT_FALSE(Open(&engine, kDirectory, "frame_00018.dat").empty());

  // A valid change applies: index 0 makes the whole name the number.
  engine.Configure(Configuration("[0-9]+", 0));
  Open(&engine, kDirectory, "00041");
  FilenamePrefetchCandidates predicted = Open(&engine, kDirectory, "00042");
  ASSERT_FALSE(predicted.empty());
  EXPECT_EQ(predicted[0].second, "00043");
}

TEST_F(FilenamePrefetchEngineTest, AMatchTheMatcherGivesUpOnDisablesTheEngineOnce) {
  testing::LogCapture log;
  // The three repeated groups can share out a run of "a" in a huge number of ways, and the final
  // "b" is missing from the name. The backtracking matcher gives up on 2000 letters with an
  // exception.
  FilenamePrefetchEngine engine(Configuration("(a|aa)*(a|aa)*(a|aa)*b", 0), "volume-7");
  const std::string name(2000, 'a');
  // The exception must not reach the application, whose open has nothing to do with the
  // prefetching; the engine disables itself instead.
  EXPECT_NO_THROW(Open(&engine, kDirectory, name));
  EXPECT_TRUE(engine.disabled());
  EXPECT_NO_THROW(Open(&engine, kDirectory, name));
  // Two opens but one message: once disabled, the engine does not report the same failure again.
  // The message names the volume, and the expression is logged once as well.
  EXPECT_EQ(log.Count("File prefetching disabled for volume volume-7"), 1);
  EXPECT_EQ(log.Count("(a|aa)*(a|aa)*(a|aa)*b"), 1);

  // The same configuration again leaves it disabled; a new one lifts that.
  engine.Configure(Configuration("(a|aa)*(a|aa)*(a|aa)*b", 0));
  EXPECT_TRUE(engine.disabled());
  engine.Configure(Configuration(kFramePattern, 2));
  EXPECT_FALSE(engine.disabled());
}

TEST_F(FilenamePrefetchEngineTest, CollectionDropsUntouchedDirectoriesAndTheirHorizons) {
  const int64_t horizons_before = HistogramCount("/file/file_prefetch_horizons");
  {
    FilenamePrefetchEngine engine(Configuration(kFramePattern, 2), "volume-1");
    ASSERT_EQ(timers_.size(), 1u);
    // Building the engine registers one timer for the collection, first due after 10 seconds.
    EXPECT_EQ(timers_.entries()[0].delay_ms, 10000);

    // Opens 17 to 21 at time 1000 form a sequence, which gives this directory a prefetch horizon.
    for (int number = 17; number < 22; ++number) {
      Open(&engine, kDirectory, MakeSequenceFilename("frame_", number, true, 5, ".dat"));
    }
    FakeClock::SetSeconds(1100);
    Open(&engine, kDirectory + 1, "frame_00001.dat");
    // The five opens of the first directory add one sample together, and the single open of the
    // second adds none.
    EXPECT_EQ(HistogramCount("/file/file_prefetch_horizons") - horizons_before, 1);
    EXPECT_EQ(engine.directory_count(), 2);

    // 120 s exactly is not yet expired.
    FakeClock::SetSeconds(1120);
    // Runs the collection through the timer; at 1120 the first directory has been idle for 1120 -
    // 1000 = 120 seconds.
    timers_.FireNext();
    EXPECT_EQ(engine.directory_count(), 2);
    FakeClock::SetSeconds(1121);
    // Called directly this time. The first directory has been idle for 121 seconds and goes; the
    // second, opened at 1100, has been idle for 21 and stays.
    engine.GarbageCollect();
    EXPECT_EQ(engine.directory_count(), 1);
    // The histogram shows the directories held now, so dropping an entry has to take its sample
    // out again.
    EXPECT_EQ(HistogramCount("/file/file_prefetch_horizons"), horizons_before);

    // A later open starts from scratch.
    EXPECT_TRUE(Open(&engine, kDirectory, "frame_00022.dat").empty());
  }
  // Checked after the engine is gone: destroying it must neither leave a sample behind nor remove
  // one twice.
  EXPECT_EQ(HistogramCount("/file/file_prefetch_horizons"), horizons_before);
}

TEST_F(FilenamePrefetchEngineTest, EnginesOnOneThreadKeepTheirOwnExpressions) {
  // More engines than a thread keeps compiled expressions for, used in turns: each must go on
  // matching with its own expression and index, also after the others pushed it out.
  struct Case {
    const char* expression;
    int32_t index;
    const char* format;  // the names it recognises, with %d for the number
    const char* first_prediction;
  };
  const Case cases[] = {
      {"(.*_)([0-9]+)(\\.dat)", 2, "frame_%05d.dat", "frame_00003.dat"},
      {"([0-9]+)", 0, "%d", "3"},
      {"img([0-9]+)\\.png", 1, "img%d.png", "img3.png"},
      {"(x)-([0-9]+)", 2, "x-%03d", "x-003"},
      {"([a-z]+)([0-9]+)", 2, "log%d", "log3"},
      {"(.*)\\.([0-9]+)", 2, "data.%02d", "data.03"},
  };
  std::vector<std::unique_ptr<FilenamePrefetchEngine>> engines;
  for (const Case& c : cases) {
    engines.push_back(std::make_unique<FilenamePrefetchEngine>(
        Configuration(c.expression, c.index), std::string("volume-") + c.format));
  }
  auto name = [](const Case& c, int number) {
    char text[64];
    std::snprintf(text, sizeof(text), c.format, number);
    return std::string(text);
  };
  // Each round visits the six engines in turn, so five others have matched on this thread between
  // an engine's first and second open.
  for (int number = 1; number <= 2; ++number) {
    for (size_t e = 0; e < engines.size(); ++e) {
      SCOPED_TRACE(cases[e].expression);
      // The names of the next engine never match this one's expression whole.
      EXPECT_TRUE(Open(engines[e].get(), kDirectory,
                       name(cases[(e + 1) % engines.size()], number + 40)).empty());
      FilenamePrefetchCandidates predicted = Open(engines[e].get(), kDirectory,
                                                  name(cases[e], number));
      // After round one an engine has seen just the number 1; round two adds 2, which makes a
      // sequence and predicts 3. The foreign name opened before it must not have disturbed that.
      if (number == 1) {
        EXPECT_TRUE(predicted.empty());
      } else {
        ASSERT_FALSE(predicted.empty());
        EXPECT_EQ(predicted[0].second, cases[e].first_prediction);
      }
      EXPECT_EQ(engines[e]->directory_count(), 1);
    }
  }
}

TEST_F(FilenamePrefetchEngineTest, ThreadsInDifferentDirectoriesSeeOnlyTheirOwnNames) {
  FilenamePrefetchEngine engine(Configuration(kFramePattern, 2), "volume-1");
  constexpr int kThreads = 4;
  // One slot for each thread, sized before the threads start, so they count in separate elements
  // without a lock.
  std::vector<int64_t> handed_out(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop goes on changing it; the other
    // locals are captured by reference and outlive the threads, which are joined below.
    threads.emplace_back([&, t] {
      const int64_t directory = 100 + t;
      // Local to the thread and changed in the callback without a lock, so the callback has to run
      // on the thread that called RecordOpen. A number from another thread's directory would break
      // the rising order or the directory check.
      int64_t last = 0;
      for (int number = 1; number <= 40; ++number) {
        engine.RecordOpen(
            file_id_t(directory), MakeSequenceFilename("frame_", number, true, 5, ".dat"), false,
            [&](const FilenamePrefetchCandidates& candidates, file_id_t dir) {
              EXPECT_EQ(dir.get(), directory);
              for (const auto& candidate : candidates) {
                EXPECT_GT(candidate.first, last);
                last = candidate.first;
                ++handed_out[static_cast<size_t>(t)];
              }
            });
      }
    });
  }
  // Joining first makes the plain counters readable here without a lock.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(engine.directory_count(), kThreads);
  for (int64_t count : handed_out) EXPECT_GT(count, 0);
}

}  // namespace
}  // namespace kelvane

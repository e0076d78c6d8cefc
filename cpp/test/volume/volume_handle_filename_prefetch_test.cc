// File-name prefetching of a real VolumeHandle over the stand-in services: the engine that the
// volume's effective configuration makes, reconfigures or drops, and the pre-opens that opens
// of numbered names start, with the identity of the user who opened.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "file/file_handle.h"
#include "file/file_info.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "registry/VOLUMECONFIGURATION.pb.h"
#include "testing/log_capture.h"
#include "testing/metric_values.h"
#include "testing/scoped_option.h"
#include "volume/filename_prefetch_engine.h"
#include "volume/inode_operations.h"
#include "volume/volume_handle.h"
#include "volume/volume_handle_fixture.h"
#include "volume/volume_handle_options.h"

namespace kelvane::testing {
namespace volume_handle_filename_prefetch_test {

using standin::MetadataService;

// Splits a name such as frame_7.dat into the groups "frame_", "7" and ".dat". The tests pass 2 as
// the index so that the digits are the part that counts up.
constexpr char kFramePattern[] = "(.*_)([0-9]+)(\\.dat)";
// Start of the warning, up to the opening quote. A test appends the expression and "')" to match
// one exact line, or counts this prefix alone to count warnings whatever the expression was.
constexpr char kInvalidWarning[] =
    "File prefetching disabled because of an invalid regular expression in the volume "
    "configuration ('";
constexpr uint32_t kReadOnly = pbrpc::SYSTEM_V_FCNTL_H_O_RDONLY;

// Sets both fields even when the expression is empty or the index is out of range, so a test that
// needs an absent index has to clear that field itself.
pbrpc::VolumeConfiguration PrefetchConfiguration(const std::string& expression, int32_t index) {
  pbrpc::VolumeConfiguration configuration;
  configuration.mutable_prefetch_configuration()->set_file_name_regex(expression);
  configuration.mutable_prefetch_configuration()->set_regex_match_index(index);
  return configuration;
}

// The names have to match kFramePattern. Otherwise the opens below would not be seen as a numbered
// sequence and nothing would be pre-opened.
std::string Frame(int number) { return MakeSequenceFilename("frame_", number, true, 5, ".dat"); }

// Waits (30 s at most) until `done` holds; the pre-opens run on the default pool.
template <typename Predicate>
bool WaitUntil(Predicate done) {
  // The predicate is tested before the deadline, so a condition that already holds returns true at
  // once. False means that the time ran out.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

class VolumeHandleFilenamePrefetchTest : public VolumeHandleFixture {
 protected:
  // The names of the files opened by name (pre-opens) or by id, in arrival order.
  std::vector<std::string> OpenedNames() {
    std::vector<std::string> names;
    for (const auto& request : metadata_.requests(MetadataService::kCreateOrOpenProcId)) {
      pbrpc::CreateOrOpenRequest open;
      open.ParseFromString(request.message);
      if (!open.file_name().empty()) {
        names.push_back(open.file_name());
      } else {
        // An open by id carries no name, so the id is looked up in the root's listing. An id that
        // is not listed there adds nothing to the result.
        for (const auto& [name, id] : metadata_.List(kRoot)) {
          if (id == static_cast<int64_t>(open.open_file_id())) names.push_back(name);
        }
      }
    }
    return names;
  }
  // The user of every createOrOpen that named `name`.
  std::set<std::string> UsersOpening(const std::string& name) {
    // Requests by id have an empty file name and do not match, so the application's opens through
    // OpenFile are left out. Repeated opens by one user collapse into one entry.
    std::set<std::string> users;
    for (const auto& request : metadata_.requests(MetadataService::kCreateOrOpenProcId)) {
      pbrpc::CreateOrOpenRequest open;
      open.ParseFromString(request.message);
      if (open.file_name() == name) {
        users.insert(request.header.request_header().delegation_credentials().username());
      }
    }
    return users;
  }
};

// The configuration is set before StartVolume because Start fetches it, and the engine must exist
// as soon as Start returns.
TEST_F(VolumeHandleFilenamePrefetchTest, TheConfigurationMakesChangesAndDropsTheEngine) {
  management_.SetConfiguration(PrefetchConfiguration(kFramePattern, 2));
  StartVolume();
  std::shared_ptr<FilenamePrefetchEngine> engine = volume()->GetFilenamePrefetchEngine();
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(engine->configuration().file_name_regex(), kFramePattern);

  // A change reconfigures the same engine.
  volume()->ApplyPrefetchConfiguration(PrefetchConfiguration("([0-9]+)", 1));
  // Compares the pointers: holders of the old engine see the new expression, as the next check
  // shows through the `engine` taken before the change.
  EXPECT_EQ(volume()->GetFilenamePrefetchEngine(), engine);
  EXPECT_EQ(engine->configuration().file_name_regex(), "([0-9]+)");

  // Without usable prefetch settings there is none.
  pbrpc::VolumeConfiguration empty_expression = PrefetchConfiguration("", 1);
  pbrpc::VolumeConfiguration no_index = PrefetchConfiguration(kFramePattern, 2);
  // The helper has set the index, so it is cleared here to get a valid expression with no index at
  // all.
  no_index.mutable_prefetch_configuration()->clear_regex_match_index();
  for (const pbrpc::VolumeConfiguration& unusable :
       {pbrpc::VolumeConfiguration(), empty_expression, no_index}) {
    // Each round first brings a working engine back. Without this, the null after the first
    // unusable configuration would make the later rounds pass without testing anything.
    volume()->ApplyPrefetchConfiguration(PrefetchConfiguration(kFramePattern, 2));
    ASSERT_NE(volume()->GetFilenamePrefetchEngine(), nullptr);
    volume()->ApplyPrefetchConfiguration(unusable);
    EXPECT_EQ(volume()->GetFilenamePrefetchEngine(), nullptr) << unusable.DebugString();
  }
}

TEST_F(VolumeHandleFilenamePrefetchTest, InvalidExpressionsAndIndexesDropTheEngineWithAWarning) {
  StartVolume();
  struct Case {
    const char* expression;
    int32_t index;
  };
  // The first expression does not compile. The other two are valid, but kFramePattern has three
  // groups, so index 7 lies beyond them and -2 below them.
  const Case cases[] = {{"(unclosed", 1}, {kFramePattern, 7}, {kFramePattern, -2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expression);
    volume()->ApplyPrefetchConfiguration(PrefetchConfiguration(kFramePattern, 2));
    ASSERT_NE(volume()->GetFilenamePrefetchEngine(), nullptr);
    // Capturing starts after the good configuration and anew for each case, so the counts below
    // start from zero.
    LogCapture log;
    volume()->ApplyPrefetchConfiguration(PrefetchConfiguration(c.expression, c.index));
    EXPECT_EQ(volume()->GetFilenamePrefetchEngine(), nullptr);
    EXPECT_EQ(log.Count(kInvalidWarning + std::string(c.expression) + "')"), 1);
    // Without an engine it is refused again, with one warning per update.
    volume()->ApplyPrefetchConfiguration(PrefetchConfiguration(c.expression, c.index));
    // One warning from the update that dropped the engine and one from the repeat. The prefix
    // alone is counted, so a warning with another text after the quote would show up too.
    EXPECT_EQ(log.Count(kInvalidWarning), 2);
  }
}

TEST_F(VolumeHandleFilenamePrefetchTest, OnlyClientKindsWithPreOpenMakeAnEngine) {
  struct Case {
    int32_t service_type;
    bool disable_pre_open;
    bool engine;
  };
  // Kind 20 appears twice with different results, which shows that the option alone can prevent
  // the engine. Kind 1 gets none although pre-opens are enabled.
  const Case cases[] = {
      {20, false, true}, {22, false, true}, {24, false, true},
      {1, false, false}, {20, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.service_type);
    // Lasts for this round only, so the option is back at its earlier value when the next case
    // sets its own.
    ScopedOption<bool> disable(&kDisableFilePreOpen, c.disable_pre_open);
    management_.SetConfiguration(PrefetchConfiguration(kFramePattern, 2));
    // The kind has to be set between making and starting the volume, since Start already applies
    // the configuration and decides about the engine.
    MakeVolume()->set_service_type(c.service_type);
    StartVolume();
    EXPECT_EQ(volume()->GetFilenamePrefetchEngine() != nullptr, c.engine);
    // MakeVolume replaces the volume without stopping it, so the round stops its own first.
    StopVolume();
  }

  // Switching pre-opens off makes no new engine but keeps updating an existing one.
  management_.SetConfiguration(PrefetchConfiguration(kFramePattern, 2));
  MakeVolume();
  StartVolume();
  std::shared_ptr<FilenamePrefetchEngine> engine = volume()->GetFilenamePrefetchEngine();
  ASSERT_NE(engine, nullptr);
  // Set after Start, when the engine already exists. Set before, there would be no engine to
  // update.
  ScopedOption<bool> disable(&kDisableFilePreOpen, true);
  volume()->ApplyPrefetchConfiguration(PrefetchConfiguration("x([0-9]+)", 1));
  EXPECT_EQ(volume()->GetFilenamePrefetchEngine(), engine);
  EXPECT_EQ(engine->configuration().file_name_regex(), "x([0-9]+)");
}

TEST_F(VolumeHandleFilenamePrefetchTest, OpensInOrderPreOpenTheNextNamesAndReportCompletion) {
  // Files on both sides of the two opened numbers, so the names that follow 18 exist when the
  // pre-opens ask for them.
  for (int number = 15; number <= 40; ++number) metadata_.CreateFile(kRoot, Frame(number));
  management_.SetConfiguration(PrefetchConfiguration(kFramePattern, 2));
  StartVolume();
  // The counters are read before the opens and only differences are compared, so counts left by
  // earlier tests in the process do not matter.
  const int64_t triggered_before = MetricValue("/file/prefetches_triggered");
  const int64_t successful_before = MetricValue("/file/prefetches_successful");

  OpenFile(Frame(17), kReadOnly)->Close();
  // A single open is not yet a sequence. The second, with the next number, starts the pre-opens.
  EXPECT_EQ(MetricValue("/file/prefetches_triggered"), triggered_before);
  OpenFile(Frame(18), kReadOnly)->Close();
  // Read straight after the open returns: the names are counted during the open itself, while the
  // requests for them follow on the pool.
  const int64_t triggered = MetricValue("/file/prefetches_triggered") - triggered_before;
  ASSERT_GT(triggered, 0);

  // The names handed out are opened ahead, by name and as the user who opened.
  const size_t expected_opens = 2 + static_cast<size_t>(triggered);
  ASSERT_TRUE(metadata_.WaitForCalls(MetadataService::kCreateOrOpenProcId, expected_opens,
                                     std::chrono::seconds(30)));
  std::vector<std::string> opened = OpenedNames();
  ASSERT_GE(opened.size(), 3u);
  EXPECT_EQ(opened[0], Frame(17));
  EXPECT_EQ(opened[1], Frame(18));
  EXPECT_EQ(opened[2], Frame(19));
  EXPECT_EQ(UsersOpening(Frame(19)), std::set<std::string>{"alice"});
  // A request that has arrived is not yet a finished pre-open. Opening frame 19 before its result
  // is stored could send a second request and break the count below.
  ASSERT_TRUE(WaitUntil([&] {
    return MetricValue("/file/prefetches_successful") - successful_before >= triggered;
  }));

  // The pre-opened file serves the application's open without asking the service again.
  OpenFile(Frame(19), kReadOnly)->Close();
  opened = OpenedNames();
  // The one request is the pre-open's. OpenedNames also resolves opens by id, so a request from
  // the application's open would make this 2.
  EXPECT_EQ(std::count(opened.begin(), opened.end(), Frame(19)), 1);
}

TEST_F(VolumeHandleFilenamePrefetchTest, PreOpensNeverOpenWhatTheOpeningUserMayNotRead) {
  metadata_.SetCheckOpenAccess(true);
  metadata_.CreateFile(kRoot, Frame(1));
  metadata_.CreateFile(kRoot, Frame(2));
  // alice owns the file but may not read it.
  const int64_t forbidden = metadata_.CreateFile(kRoot, Frame(3), 0000);
  for (int number = 4; number <= 12; ++number) metadata_.CreateFile(kRoot, Frame(number));
  management_.SetConfiguration(PrefetchConfiguration(kFramePattern, 2));
  StartVolume();
  const int64_t triggered_before = MetricValue("/file/prefetches_triggered");

  OpenFile(Frame(1), kReadOnly)->Close();
  OpenFile(Frame(2), kReadOnly)->Close();
  const int64_t triggered = MetricValue("/file/prefetches_triggered") - triggered_before;
  // At least two names are needed, frame 3 that is refused and frame 4 that shows the task went on
  // after the refusal.
  ASSERT_GT(triggered, 1);
  ASSERT_TRUE(metadata_.WaitForCalls(MetadataService::kCreateOrOpenProcId,
                                     2 + static_cast<size_t>(triggered),
                                     std::chrono::seconds(30)));
  // The next name after the forbidden one was opened: the pre-open task has passed it.
  ASSERT_TRUE(WaitUntil([&] {
    return volume()->MaybeGetFileInfo(file_id_t(*metadata_.Lookup(kRoot, Frame(4))), false) !=
           nullptr;
  }));
  // The forbidden file was really asked for, and as alice. Without this check, the missing
  // FileInfo below could also mean that no pre-open was tried.
  EXPECT_EQ(UsersOpening(Frame(3)), std::set<std::string>{"alice"});
  // Frame 4 is in the volume's table with no handle open, so a successful pre-open of frame 3
  // would have left an entry as well.
  EXPECT_EQ(volume()->MaybeGetFileInfo(file_id_t(forbidden), false), nullptr);
}

}  // namespace volume_handle_filename_prefetch_test
}  // namespace kelvane::testing

/*
 * Exercises the client's table of open files, which is a tree of counters: file records under
 * directories, processes, users and volumes. The tests install an operation context on the calling
 * thread, register opens and other operations on the table, and read the counters back through
 * parent links, the table's caches and the metrics. Other tests cover path resolvers, moving a
 * record to a new file id, and starting and stopping the two timers. The fixture tests run real
 * child processes and compare the names the table reads for their pids. The last test registers,
 * closes and renames files from many threads and checks exact totals.
 */
#include "util/open_file_table_status_page.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <filesystem>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/feature_flag.h"
#include "base/process_util.h"
#include "testing/log_capture.h"
#include "testing/metric_values.h"
#include "testing/recording_timer_executor.h"
#include "testing/scoped_child_process.h"
#include "testing/scoped_feature_flags.h"
#include "testing/scoped_temp_dir.h"
#include "testing/test_operation_context.h"
#include "threads/operation_context.h"
#include "threads/registered_timer.h"
#include "threads/timer_executor.h"
#include "time/clock.h"
#include "util/open_file_info.h"

namespace kelvane::util::open_file_table_status_page_test {

using Kind = HierarchicalCounter::Kind;

// Installs a context (uid, pid, names) on the calling thread while it lives.
class CallerScope {
 public:
  // An omitted user_name leaves the context without user or group names, which several tests need
  // in order to see how unnamed users are shown.
  CallerScope(int32_t uid, int32_t pid, const char* process_name,
              const std::string& user_name = "") {
    context_.Update(uid, 100, pid, process_name, 022);
    if (!user_name.empty()) context_.SetNames(user_name, "group");
    SetCurrentOperationContext(&context_);
  }
  // The destructor body runs before context_ is destroyed, so the thread stops pointing at the
  // context while it still exists. It clears the slot instead of restoring an earlier context, so
  // scopes on one thread have to follow each other and must not nest.
  ~CallerScope() { ClearCurrentOperationContext(); }

 private:
  testing::TestOperationContext context_;
};

// Follows GetParent from the record to the root, so index 0 is the file itself and the last entry
// is the node without a parent. The returned shared pointers keep the nodes alive while a test
// inspects them.
std::vector<std::shared_ptr<HierarchicalCounter>> Chain(const std::shared_ptr<OpenFileInfo>& r) {
  std::vector<std::shared_ptr<HierarchicalCounter>> chain;
  for (std::shared_ptr<HierarchicalCounter> n = r; n != nullptr; n = n->GetParent()) {
    chain.push_back(n);
  }
  return chain;
}

TEST(OpenFileTableStatusPageTest, SameFileOpenedTwiceClosedOnceLeavesOneOpenOnTheChain) {
  OpenFileTableStatusPage table;
  CallerScope caller(1000, 4242, "cat", "alice");
  auto first = table.RegisterOpenFile("v:10", 0, std::string("/a/b/c.txt"), false, {"reg"});
  auto second = table.RegisterOpenFile("v:10", 0, std::string("/a/b/c.txt"), false, {"reg"});
  // The second registration of an id that is still open returns the existing record, so both
  // handles count on one object and closing through either lowers the same count.
  ASSERT_EQ(first, second);
  first->OnClose();

  const auto chain = Chain(first);
  ASSERT_EQ(chain.size(), 5u);  // file, directory, process, user, volume
  const HierarchicalCounter::Type types[] = {
      HierarchicalCounter::kFile, HierarchicalCounter::kDirectory, HierarchicalCounter::kProcess,
      HierarchicalCounter::kUser, HierarchicalCounter::kVolume};
  for (size_t i = 0; i < chain.size(); ++i) {
    EXPECT_EQ(chain[i]->GetType(), types[i]);
    // Two opens less one close leaves 1, and it has to be 1 on all five levels: a count changed on
    // the file but not passed up would show at the index printed here.
    EXPECT_EQ(chain[i]->GetOpenFiles(), 1) << i;
  }
  EXPECT_EQ(table.files().size(), 1);
  // The path is split after its last slash: "/a/b/c.txt" gives directory "/a/b/", with the slash
  // kept, and file name "c.txt".
  EXPECT_EQ(chain[1]->GetName(), "/a/b/");
  EXPECT_EQ(chain[0]->GetName(), "c.txt");
  EXPECT_EQ(chain[2]->GetName(), "cat");
  EXPECT_EQ(chain[2]->GetId(), 4242);
  // Opens accumulate, so the process still shows 2 after the close, while its number of open files
  // went back to 1.
  EXPECT_EQ(chain[2]->GetCount(HierarchicalCounter::kOpens), 2);
  EXPECT_EQ(chain[3]->GetName(), "alice");
  EXPECT_EQ(chain[4]->GetName(), "v");
  EXPECT_EQ(first->cluster(), std::vector<std::string>{"reg"});
}

// The key of a record's directory comes from one of three sources. A given path is cut after its
// last slash, so "c.txt" falls under "/". Without a path, the resolver's components are joined
// without the last one, so a, b, c becomes "/a/b/", with "..." in front when the resolver reports
// an incomplete answer. A known parent number is used in place of the resolver: parent 17 on
// volume v gives "v:17".
TEST(OpenFileTableStatusPageTest, DirectoryKeysFollowPathResolverAndParent) {
  struct Case {
    const char* name;
    std::optional<std::string> path;
    int64_t parent;
    std::vector<std::string> components;
    bool complete;
    const char* directory_key;
    const char* file_name;
  };
  // Parent number 0 stands for an unknown parent. In the row with dots, the entries ".", ".." and
  // the empty string are dropped rather than applied: ".." does not remove the "a" before it, so
  // a, b, c remain and the key is "/a/b/". A file name is set just in the rows that pass a path;
  // resolved components shape the directory and leave the name empty.
  const Case cases[] = {
      {"bare name", std::string("c.txt"), 0, {}, true, "/", "c.txt"},
      {"path", std::string("/a/b/c.txt"), 0, {}, true, "/a/b/", "c.txt"},
      {"path ending in slash", std::string("/a/b/"), 0, {}, true, "/a/b/", ""},
      {"resolved", std::nullopt, 0, {"a", "b", "c"}, true, "/a/b/", ""},
      {"partly resolved", std::nullopt, 0, {"a", "b", "c"}, false, ".../a/b/", ""},
      {"dots and empties", std::nullopt, 0, {".", "a", "", "..", "b", "c"}, true, "/a/b/", ""},
      {"parent", std::nullopt, 17, {"a", "b", "c"}, true, "v:17", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenFileTableStatusPage table;
    // The table's address serves as the key under which the resolver is stored. The table splits
    // the id "v:55" into volume "v" and number 55 before it calls the resolver.
    table.SetPathResolver(&table, [&c](const std::string& volume, int64_t number, int64_t) {
      EXPECT_EQ(volume, "v");
      EXPECT_EQ(number, 55);
      return std::make_pair(c.components, c.complete);
    });
    CallerScope caller(1, 2, "p");
    auto record = table.RegisterOpenFile("v:55", c.parent, c.path, false, {});
    ASSERT_NE(record->GetParent(), nullptr);
    EXPECT_EQ(record->GetName(), c.file_name);
    std::shared_ptr<HierarchicalCounter> directory;
    EXPECT_TRUE(table.directories().Find(c.directory_key, &directory));
    // Finding the key is not enough: the cached directory must be the very node the record hangs
    // under, or counts would go to a counter that the directory cache does not show.
    EXPECT_EQ(directory, record->GetParent());
    // The resolver refers to the loop's case by reference, so it is removed before that case goes
    // out of scope.
    table.RemovePathResolver(&table);
  }
}

TEST(OpenFileTableStatusPageTest, NameResolversAskEveryClientInTurn) {
  OpenFileTableStatusPage table;
  // With no resolver set, the file name is the empty string rather than the id.
  EXPECT_EQ(table.ResolveFileName("v:7"), "");
  int first_calls = 0;
  // The integers 1 to 3 are used as distinct client keys. They do not point at objects, so a key
  // may be compared but not dereferenced.
  table.SetPathResolver(reinterpret_cast<const void*>(1),
                        [&first_calls](const std::string&, int64_t, int64_t) {
                          ++first_calls;  // this client does not have the volume open
                          return std::make_pair(std::vector<std::string>{}, false);
                        });
  // An exception from one client counts as no answer and the search goes on, so a volume that
  // disappears in one client does not hide the name known to another. The lambda spells out its
  // return type because a body that just throws would be deduced as void.
  table.SetPathResolver(reinterpret_cast<const void*>(2),
                        [](const std::string&, int64_t, int64_t)
                            -> std::pair<std::vector<std::string>, bool> {
                          throw std::runtime_error("volume went away");
                        });
  table.SetPathResolver(reinterpret_cast<const void*>(3), [](const std::string&, int64_t, int64_t) {
    return std::make_pair(std::vector<std::string>{"x", "y", "f"}, false);
  });
  EXPECT_EQ(table.ResolveFileName("v:7"), "f");
  // The file name is the last component, whereas the directory path uses all three, because here
  // the id itself is taken to be a directory. The resolver returned false for completeness, hence
  // the leading "...".
  EXPECT_EQ(table.ResolveDirectoryPath("v:7"), ".../x/y/f/");
  // One call came from the file name lookup and one from the directory lookup, so an empty answer
  // is not remembered and the client is asked again.
  EXPECT_EQ(first_calls, 2);
  table.RemovePathResolver(reinterpret_cast<const void*>(3));
  // Nobody answers: the key itself names the directory.
  EXPECT_EQ(table.ResolveDirectoryPath("v:7"), "v:7");
  EXPECT_EQ(table.ResolveFileName("v:7"), "");
}

TEST(OpenFileTableStatusPageTest, UsersAndProcessesWithoutNames) {
  OpenFileTableStatusPage table;
  {
    CallerScope caller(-1, -1, nullptr);
    auto process = table.EstablishHierarchy(GetCurrentOperationContext(), "v", 1000);
    // With uid and pid both -1, fixed names stand in for the process and the user, so the
    // operation is still charged to a chain of counters.
    EXPECT_EQ(process->GetName(), "unknownX");
    EXPECT_EQ(process->GetParent()->GetName(), "unknown");
  }
  {
    // No pid known: the context's default pid, cached under its own decimal text.
    testing::TestOperationContext context;
    SetCurrentOperationContext(&context);
    auto process = table.EstablishHierarchy(&context, "v", 1000);
    ClearCurrentOperationContext();
    EXPECT_EQ(process->GetName(), "");
    EXPECT_FALSE(process->IsNameSet());
    // The context's default pid is INT_MAX. The counter itself stays unnamed, and the cache holds
    // the text "2147483647" for it.
    EXPECT_EQ(process->GetId(), INT_MAX);
    EXPECT_EQ(table.CachedProcessName(INT_MAX), std::to_string(INT_MAX));
  }
  {
    CallerScope caller(5, 6, nullptr);
    auto process = table.EstablishHierarchy(GetCurrentOperationContext(), "v", 1000);
    // A valid uid without a name leaves the user's name empty and keeps the uid as the id. The
    // fixed name "unknown" was seen above for uid -1.
    EXPECT_EQ(process->GetParent()->GetName(), "");
    EXPECT_EQ(process->GetParent()->GetId(), 5);
  }
}

// Uid 777 and pid 10 are the same in both scopes and just the user name differs. The name
// therefore has to be part of the key for users and for processes, or bob's operations would be
// added to alice's counters.
TEST(OpenFileTableStatusPageTest, UsersSharingAUidKeepTheirOwnCounters) {
  OpenFileTableStatusPage table;
  std::shared_ptr<HierarchicalCounter> alice;
  std::shared_ptr<HierarchicalCounter> bob;
  {
    CallerScope caller(777, 10, "java", "alice");
    table.RegisterStat("v");
    // The stat has already created the nodes, and EstablishHierarchy finds them again. The sizes
    // of 2 checked at the end show that these lookups added no further entries.
    alice = table.EstablishHierarchy(GetCurrentOperationContext(), "v", 1)->GetParent();
  }
  {
    CallerScope caller(777, 10, "java", "bob");
    table.RegisterStat("v");
    table.RegisterStat("v");
    bob = table.EstablishHierarchy(GetCurrentOperationContext(), "v", 1)->GetParent();
  }
  EXPECT_NE(alice, bob);
  EXPECT_EQ(alice->GetName(), "alice");
  EXPECT_EQ(bob->GetName(), "bob");
  EXPECT_EQ(table.users().size(), 2);
  EXPECT_EQ(table.processes().size(), 2);
  EXPECT_EQ(alice->GetParent(), bob->GetParent());
}

TEST(OpenFileTableStatusPageTest, WrappersChargeTheCallersProcessOnEachVolume) {
  OpenFileTableStatusPage table;
  // Without a context there is no caller to charge, so the call creates no counters at all.
  table.RegisterStat("v");  // no context: nothing
  EXPECT_EQ(table.processes().size(), 0);
  CallerScope caller(1, 2, "ls");
  table.RegisterStat("v");
  table.RegisterDelete("v");
  table.RegisterReaddir("v");
  table.RegisterReaddir("w");
  // Asking for the hierarchy returns the process node that the wrappers above charged, so its
  // counts can be read directly. The same pid has a separate node on "w".
  auto on_v = table.EstablishHierarchy(GetCurrentOperationContext(), "v", 1);
  auto on_w = table.EstablishHierarchy(GetCurrentOperationContext(), "w", 1);
  EXPECT_NE(on_v, on_w);
  EXPECT_EQ(on_v->GetCount(HierarchicalCounter::kStats), 1);
  EXPECT_EQ(on_v->GetCount(HierarchicalCounter::kDeletes), 1);
  EXPECT_EQ(on_v->GetCount(HierarchicalCounter::kReaddirs), 1);
  EXPECT_EQ(on_w->GetCount(HierarchicalCounter::kReaddirs), 1);
  // Ancestors get counts only by propagation.
  EXPECT_EQ(on_v->GetParent()->GetCount(HierarchicalCounter::kStats), 0);
  // There is one caller, yet two user counters: each volume is the root of its own tree, so the
  // user exists once under "v" and once under "w".
  EXPECT_EQ(table.users().size(), 2);
}

// Without a context the record is created and its open is counted, but it is not linked into any
// tree. The path "/d/f" and the parent number 9 are not used either: the name stays empty and no
// directory appears.
TEST(OpenFileTableStatusPageTest, RegistrationWithoutContextCreatesOnlyTheRecord) {
  OpenFileTableStatusPage table;
  auto record = table.RegisterOpenFile("v:3", 9, std::string("/d/f"), true, {});
  EXPECT_EQ(record->GetParent(), nullptr);
  EXPECT_EQ(record->GetName(), "");
  EXPECT_EQ(record->GetOpenFiles(), 1);
  EXPECT_EQ(table.directories().size(), 0);
  EXPECT_EQ(table.processes().size(), 0);
  EXPECT_EQ(table.volumes().size(), 0);
}

TEST(OpenFileTableStatusPageTest, MovedOntoATakenIdTheCloseChangesNoOtherRecord) {
  OpenFileTableStatusPage table;
  CallerScope caller(1, 2, "p");
  auto moved = table.RegisterOpenFile("v:1", 0, std::string("/x/one"), false, {});
  auto other = table.RegisterOpenFile("v:2", 0, std::string("/y/two"), false, {});
  table.RegisterUnderlay("v:2", "v:9");
  // The target id is already in use. The map keeps its present owner under "v:2" and drops the
  // entry for "v:1", while the moved record takes on the new id, so two live records now report
  // the same file_id. The underlay id that was stored for "v:2" stays with its owner.
  table.RegisterNewFileId("v:1", "v:2");
  EXPECT_EQ(table.FindFile("v:2"), other);
  EXPECT_EQ(table.FindFile("v:1"), nullptr);
  EXPECT_EQ(moved->file_id(), "v:2");
  EXPECT_EQ(other->underlay_file_id(), "v:9");

  testing::LogCapture log;
  // The close looks up "v:2" and finds a different record there, so it must compare the record as
  // well as the id. It logs the id as unknown and leaves the other entry in the map.
  moved->OnClose();
  EXPECT_EQ(log.Count("Deregistering unknown open file v:2"), 1);
  // Both files share the process, user and volume nodes. A count of 1 there means that the moved
  // record's open was taken off once and the other record's open is still counted.
  for (const auto& node : Chain(other)) EXPECT_EQ(node->GetOpenFiles(), 1);
  // Unknown ids are reported, never fatal.
  table.Deregister("v:404", nullptr);
  table.RegisterNewFileId("v:404", "v:405");
  // The message comes from Deregister. Renaming an unknown id does not add a second line with this
  // text.
  EXPECT_EQ(log.Count("Deregistering unknown open file v:404"), 1);
  // A free new id takes the record.
  table.RegisterNewFileId("v:2", "v:3");
  EXPECT_EQ(table.FindFile("v:3"), other);
  // The record closes under its new id: after a successful rename, the map key and the record's
  // file_id agree again, so its count drops to 0.
  other->OnClose();
  EXPECT_EQ(other->GetOpenFiles(), 0);
}

TEST(OpenFileTableStatusPageTest, ClosingARecordWithoutIoIsCounted) {
  OpenFileTableStatusPage table;
  auto record = table.RegisterOpenFile("v:1", 0, std::nullopt, false, {});
  // Metrics are shared by the whole process, so the test compares with the values read beforehand
  // and not with fixed numbers.
  const int64_t without_io = testing::MetricValue("/client/closed_file_without_io");
  const int64_t closes = testing::HistogramCount("/client/file_kept_open_duration");
  record->OnClose();
  EXPECT_EQ(testing::MetricValue("/client/closed_file_without_io"), without_io + 1);
  EXPECT_EQ(testing::HistogramCount("/client/file_kept_open_duration"), closes + 1);
  record->StartOperation(4096);
  record->FinishOperation();
  record->OnClose();
  // After an operation has run on the record, closing it leaves this metric at its earlier value
  // plus 1.
  EXPECT_EQ(testing::MetricValue("/client/closed_file_without_io"), without_io + 1);
}

TEST(OpenFileTableStatusPageTest, StartInstallsTimersAndASecondStartDisablesTheAnalysis) {
  OpenFileTableStatusPage table;
  table.Start();
  EXPECT_EQ(OpenFileTableStatusPage::GetInstalled(), &table);
  ASSERT_NE(table.analyze_timer(), nullptr);
  ASSERT_NE(table.process_names_timer(), nullptr);
  EXPECT_EQ(table.analyze_timer()->GetName(), "OpenFileTableStatusPage::AnalyzePeriodically");
  EXPECT_EQ(table.process_names_timer()->GetName(),
            "OpenFileTableStatusPage::ResolveProcessNames");
  EXPECT_FALSE(table.analyze_timer()->IsCancelled());
  // StopTimer cancels the analysis but keeps the table installed. Stop goes further: it removes
  // the installation and cancels the process name timer as well.
  table.StopTimer();
  EXPECT_TRUE(table.analyze_timer()->IsCancelled());
  EXPECT_EQ(OpenFileTableStatusPage::GetInstalled(), &table);
  table.Stop();
  EXPECT_EQ(OpenFileTableStatusPage::GetInstalled(), nullptr);
  EXPECT_TRUE(table.process_names_timer()->IsCancelled());

  // The table is installed again here, so the next Start finds an instance in place. The log
  // capture begins between the two calls and sees just the messages of the second one.
  table.Start();
  testing::LogCapture log;
  table.Start();
  EXPECT_EQ(log.Count("Disabling OFT analysis as multiple adapters are used"), 1);
  EXPECT_TRUE(table.IsAnalysisDisabled());
  // A second Start drops the analysis timer and the installed instance, but process names are
  // still resolved, so the other timer keeps running. From here on Stop has no effect on it.
  EXPECT_EQ(table.analyze_timer(), nullptr);
  EXPECT_FALSE(table.process_names_timer()->IsCancelled());
  EXPECT_EQ(OpenFileTableStatusPage::GetInstalled(), nullptr);
  table.Stop();  // disabled: nothing
  EXPECT_FALSE(table.process_names_timer()->IsCancelled());
}

// ---- Process names from /proc ----

class ProcessNamesTest : public ::testing::Test {
 protected:
  // Caches `pid` as an operation of that process does.
  void Touch(int32_t pid) {
    // The context carries no process name, so a name found later in the cache has to come from the
    // resolution run.
    CallerScope caller(1, pid, nullptr);
    table_.RegisterStat("v");
  }

  OpenFileTableStatusPage table_;
};

TEST_F(ProcessNamesTest, RunningProcessesGetTheirJobPrefixAndExitedOnesLeave) {
  testing::ScopedTempDir dir;
  const std::string solver = dir.path() + "/solver";
  // The copy gives the children a program name of their own, so the expected names end in "solver"
  // and cannot be mixed up with other sleep processes. The owner needs execute permission on the
  // copy to start it.
  std::filesystem::copy_file("/bin/sleep", solver);
  std::filesystem::permissions(solver, std::filesystem::perms::owner_all);
  testing::ScopedChildProcess slurm({solver, "60"},
                                    {"SLURM_JOB_ID=7", "SLURM_JOB_NAME=sim"});
  testing::ScopedChildProcess both({solver, "60"},
                                   {"PBS_JOBID=9", "PBS_JOBNAME=x", "SLURM_JOB_ID=42"});
  testing::ScopedChildProcess pbs({solver, "60"}, {"PBS_JOBID=9", "PBS_JOBNAME=x"});
  // bash: the system's sh may lack exec's -a.
  testing::ScopedChildProcess updatedb(
      {"/bin/bash", "-c", "exec -a updatedb.plocate /bin/sleep 60"}, {});
  testing::ScopedChildProcess exited({"/bin/true"}, {});
  // Waiting collects the child, after which its pid no longer has an entry under /proc. Without it
  // the pid could still be found and the check for a dropped entry would fail.
  exited.Wait();
  // The shell renames itself by its exec: wait for that before reading it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (GetProcessNameByPid(updatedb.pid()) != "updatedb.plocate" &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  // The exec keeps the pid and its -a option sets argument zero. The name must therefore be read
  // from the command line, since the executable is still sleep.
  ASSERT_EQ(GetProcessNameByPid(updatedb.pid()), "updatedb.plocate");
  for (pid_t pid : {slurm.pid(), both.pid(), pbs.pid(), updatedb.pid(), exited.pid()}) {
    Touch(pid);
  }
  const int64_t updatedb_before = testing::MetricValue("/client/access_by_updatedb");

  table_.ResolveProcessNames();

  // The form is scheduler, job id and job name, then the program: id 7 and name "sim" give
  // "/slurm:7:sim/solver". When both schedulers' variables are set, the SLURM ones win, and a
  // missing job name leaves its place empty, as in "/slurm:42:/solver".
  EXPECT_EQ(table_.CachedProcessName(slurm.pid()), "/slurm:7:sim/solver");
  EXPECT_EQ(table_.CachedProcessName(both.pid()), "/slurm:42:/solver");
  EXPECT_EQ(table_.CachedProcessName(pbs.pid()), "/pbs:9:x/solver");
  EXPECT_EQ(table_.CachedProcessName(exited.pid()), std::nullopt);
  EXPECT_EQ(testing::MetricValue("/client/access_by_updatedb"), updatedb_before + 1);
  table_.ResolveProcessNames();
  // The metric rises by one on each run that finds the process, so it counts sightings and not
  // distinct processes.
  EXPECT_EQ(testing::MetricValue("/client/access_by_updatedb"), updatedb_before + 2);

  testing::ScopedFeatureFlags flags;
  ASSERT_TRUE(DisableFeature("oft-job-id-aggregation"));
  table_.ResolveProcessNames();
  // With the feature off, the next run overwrites the cached name with the bare program name, so
  // the switch also reaches pids that are already cached.
  EXPECT_EQ(table_.CachedProcessName(slurm.pid()), "solver");
}

// The resolution runs from its own timer every 7.5 s: a pid cached before a firing has its
// name from /proc after it, and the timer is due again 7.5 s later.
TEST_F(ProcessNamesTest, TimerResolvesTheCachedPidsEverySevenAndAHalfSeconds) {
  FakeClock::Install();
  constexpr int64_t kStartMs = 5000000;
  FakeClock::SetMillis(kStartMs);
  // Start creates two timers. The executor is given the name of the resolution timer and records
  // one entry, so the analysis timer does not disturb the checks.
  testing::RecordingTimerExecutor timers("OpenFileTableStatusPage::ResolveProcessNames",
                                         testing::RecordingTimerExecutor::Arming::kNone);
  // The executor has to be the default before Start runs, because that is when the timers are
  // scheduled.
  ScopedDefaultTimer default_timer(&timers);
  table_.Start();
  ASSERT_EQ(timers.size(), 1u);
  EXPECT_EQ(timers.entries()[0].delay_ms, 7500);
  const std::shared_ptr<RegisteredTimer> timer = table_.process_names_timer();
  testing::ScopedChildProcess first({"/bin/sleep", "60"}, {});
  testing::ScopedChildProcess second({"/bin/sleep", "61"}, {});
  // A child carries this program's name until its exec.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The deadline uses the real steady clock, as the fake clock stays at the value the test set and
  // would not end the loop.
  for (const testing::ScopedChildProcess* child : {&first, &second}) {
    while (GetProcessNameByPid(child->pid()) != "sleep" &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    ASSERT_EQ(GetProcessNameByPid(child->pid()), "sleep");
  }
  const std::pair<testing::ScopedChildProcess*, int64_t> firings[] = {{&first, 0},
                                                                      {&second, 7500}};
  for (const auto& [child, at_ms] : firings) {
    SCOPED_TRACE(at_ms);
    FakeClock::SetMillis(kStartMs + at_ms);
    Touch(child->pid());
    // A touch caches the pid without reading /proc, so the proper name must not appear before the
    // timer has fired.
    EXPECT_NE(table_.CachedProcessName(child->pid()), "sleep");
    if (at_ms == 0) {
      timers.FireNext();
    } else {
      // Re-armed by its own body: fire its current schedule as the wheel would.
      const TimerSchedule schedule = timer->ScheduleLocked(0);
      timer->Fire(Clock::Get()->SteadyNow(), schedule.generation);
    }
    EXPECT_EQ(table_.CachedProcessName(child->pid()), "sleep");
    // The next due time counts from the moment of firing. For the second firing it is 5000000 +
    // 7500 + 7500 = 5015000, with a tolerance of 25 ms on both sides.
    EXPECT_GE(timer->GetNextDueMs(), kStartMs + at_ms + 7500 - 25);
    EXPECT_LE(timer->GetNextDueMs(), kStartMs + at_ms + 7500 + 25);
  }
  table_.Stop();
  // The shared pointer taken after Start keeps the timer alive, so its state can be read after
  // Stop.
  EXPECT_TRUE(timer->IsCancelled());
  FakeClock::Shutdown();
}

TEST_F(ProcessNamesTest, CacheKeepsTheHundredMostRecentPids) {
  // This makes 101 distinct pids, one more than the cache holds, so the least recently used one,
  // 1000001, has to leave.
  for (int32_t pid = 1000001; pid <= 1000101; ++pid) Touch(pid);
  std::vector<int32_t> pids = table_.CachedPids();
  ASSERT_EQ(pids.size(), 100u);
  EXPECT_EQ(pids.front(), 1000101);
  EXPECT_EQ(pids.back(), 1000002);  // 1000001 was evicted
  // Touching the oldest entry moves it to the front without changing the set of pids.
  Touch(1000002);
  EXPECT_EQ(table_.CachedPids().front(), 1000002);
  // No such processes: the next run empties the cache.
  table_.ResolveProcessNames();
  EXPECT_TRUE(table_.CachedPids().empty());
}

TEST_F(ProcessNamesTest, RepeatingCallersKeepTheirPidCachedAndRecent) {
  FakeClock::Install();
  // The fixed time places the following touches in the same millisecond, where a repeated caller
  // might be taken as already handled.
  FakeClock::SetMillis(5000);
  // A new thread carries no thread-local state from earlier touches, so it acts as a different
  // caller from the test's own thread.
  std::thread([this] { Touch(1000002); }).join();
  Touch(1000001);
  Touch(1000001);
  // No such process: the run drops the pid, and the next operation of the same caller, in
  // the same millisecond, caches it again.
  table_.ResolveProcessNames();
  ASSERT_TRUE(table_.CachedPids().empty());
  Touch(1000001);
  EXPECT_EQ(table_.CachedPids(), std::vector<int32_t>{1000001});
  std::thread([this] { Touch(1000002); }).join();
  // The order right after this repeat is not asserted, as it falls in the same millisecond as the
  // caller's previous touch. The new thread below settles the order.
  Touch(1000001);
  // Another caller, already cached, becomes the most recent.
  std::thread([this] { Touch(1000002); }).join();
  ASSERT_EQ(table_.CachedPids(), (std::vector<int32_t>{1000002, 1000001}));
  // A repeat in a later millisecond makes the caller's pid the most recent again.
  FakeClock::SetMillis(5001);
  Touch(1000001);
  EXPECT_EQ(table_.CachedPids(), (std::vector<int32_t>{1000001, 1000002}));
  FakeClock::Shutdown();
}

// ---- Concurrency (run under ThreadSanitizer) ----

TEST(OpenFileTableStatusPageTest, ConcurrentRegistrationsKeepTheOpenCountsExact) {
  OpenFileTableStatusPage table;
  table.SetPathResolver(&table, [](const std::string&, int64_t number, int64_t) {
    return std::make_pair(std::vector<std::string>{"d", std::to_string(number)}, true);
  });
  constexpr int kThreads = 8;
  constexpr int kRounds = 300;
  // The workers, the resolution thread and this one.
  std::latch start(kThreads + 2);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&table, &start, t] {
      CallerScope caller(t % 2, 100 + t, nullptr);
      // The latch releases the threads together, so that their first registrations of the shared
      // ids really overlap.
      start.arrive_and_wait();
      for (int i = 0; i < kRounds; ++i) {
        // Ids shared by all threads, opened, used and closed concurrently.
        const std::string id = "v:" + std::to_string(i % 16);
        auto record = table.RegisterOpenFile(id, 0, std::nullopt, i % 3 == 0, {});
        record->StartOperation(4096);
        record->FinishOperation();
        table.RegisterStat("v");
        record->OnClose();
        if (i % 50 == 0) {
          // A file of this thread gets a new id while the shared ones come and go.
          const std::string own = "v:" + std::to_string(100000 + t);
          auto renamed = table.RegisterOpenFile(own, 0, std::nullopt, false, {});
          // The new ids cannot collide: i stays below kRounds, so t * kRounds + i is different for
          // each pair of thread and round. The rename also frees the thread's own id, and the next
          // use of it creates a new record.
          table.RegisterNewFileId(own, "v:" + std::to_string(200000 + t * kRounds + i));
          renamed->OnClose();
        }
      }
    });
  }
  threads.emplace_back([&table, &start] {
    start.arrive_and_wait();
    for (int i = 0; i < 20; ++i) {
      // This adds and drops cached names while the workers touch the same cache. Pids 100 to 107
      // may or may not exist on the machine, so the test asserts no names.
      table.ResolveProcessNames();
      table.ResolveFileName("v:3");
    }
  });
  start.arrive_and_wait();
  for (std::thread& thread : threads) thread.join();

  // Every registration was matched by its close, on the record and on the volume.
  table.files().Iterate([](const std::shared_ptr<OpenFileInfo>* record, const std::string& id) {
    EXPECT_EQ((*record)->GetOpenFiles(), 0) << id;
  });
  // Closed records stay in the table at zero. There are 16 shared ids, and each of the 8 threads
  // renames 6 files, at rounds 0, 50 and so on to 250, which gives 16 + 48 = 64.
  EXPECT_EQ(table.files().size(), 16 + kThreads * (kRounds / 50));
  std::shared_ptr<HierarchicalCounter> volume;
  ASSERT_TRUE(table.volumes().Find("v", &volume));
  EXPECT_EQ(volume->GetOpenFiles(), 0);
  // One process counter per thread, holding every stat of that thread.
  int64_t stats = 0;
  size_t processes = 0;
  table.processes().Iterate(
      [&stats, &processes](const std::shared_ptr<HierarchicalCounter>* process,
                           const OpenFileTableStatusPage::ProcessKey&) {
        stats += (*process)->GetCount(Kind::kStats);
        ++processes;
      });
  // The threads share two uids but have distinct pids, so there are 8 process counters. Together
  // they hold 8 * 300 = 2400 stats, and a lost update would lower that sum.
  EXPECT_EQ(processes, static_cast<size_t>(kThreads));
  EXPECT_EQ(stats, kThreads * kRounds);
  table.RemovePathResolver(&table);
}

}  // namespace kelvane::util::open_file_table_status_page_test

// The open-file table driven through a path adapter on the stand-in cluster by callers of
// several users on a fake clock, with the table's analysis run by the test at its 15-second
// period: opens, creates, stats, listings and removals are charged to their caller's process
// and reach its user and the volume by propagation; a process stat'ing 20 times a second is
// published alone; a volume whose writes are spread over users below the threshold each is
// published, with its volume label alone, once out of its grace period; a process writing
// 1,048,577 bytes a second is published and one writing 1,048,576 is not.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "file/file_handle.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "metrics/metric_streams.h"
#include "posix/directory_handle.h"
#include "posix/adapter_fixture.h"
#include "time/clock.h"
#include "util/open_file_table_metrics.h"
#include "util/open_file_table_status_page.h"

namespace kelvane {
namespace open_file_table_top_consumers_test {

using Kind = HierarchicalCounter::Kind;
// "label=value,..." of a published entry (its non-empty labels) to its value.
using Entries = std::map<std::string, int64_t>;

// The entries of `kind`'s top-consumer metric that carry the label of volume `uuid`.
Entries TopEntriesOf(Kind kind, const std::string& uuid) {
  metrics::MetricStream stream;
  GetTopConsumerMetric(kind).GetData(&stream);
  Entries entries;
  for (const metrics::ValueSample& sample : stream.sample()) {
    std::string key;
    bool ours = false;
    for (const std::string& qualifier : sample.qualifier()) {
      key += (key.empty() ? "" : ",") + qualifier;
      ours = ours || qualifier == "volume-uuid=" + uuid;
    }
    if (ours) entries[key] = static_cast<int64_t>(sample.double_value());
  }
  return entries;
}

// The latest access any counter of `table` carries: tests before may have run a fake clock
// ahead of the process clock.
int64_t LatestAccessMs(const OpenFileTableStatusPage& table) {
  int64_t latest = 0;
  const auto visit = [&latest](const auto* counter, const auto&) {
    latest = std::max(latest, (*counter)->GetLastAccessMs());
  };
  table.volumes().Iterate(visit);
  table.users().Iterate(visit);
  table.processes().Iterate(visit);
  table.directories().Iterate(visit);
  table.files().Iterate(visit);
  return latest;
}

class OpenFileTableTopConsumersTest : public testing::AdapterFixture {
 protected:
  struct CallerState {
    int32_t uid;
    std::string user;
    int32_t pid;
    const char* process;
  };

  void SetUp() override {
    table_ = OpenFileTableStatusPage::GetInstance();
    // A table of one client (earlier tests of this process may have started others).
    table_->ResetForTesting();
    adapter_ = StartAdapter("alpha");
    // The test runs the analysis itself, at the times it chooses.
    table_->StopTimer();
    // What earlier tests of this process left behind leaves the table in two runs: the first,
    // a few seconds after the latest access the table knows, drops the closed records and
    // pushes their last counts up, which stamps their ancestors; the second drops those, and
    // a minute after the first it takes the samples, so that no run of the test takes any.
    now_ms_ = std::max(Clock::Get()->SteadyNow() / 1000000, LatestAccessMs(*table_)) + 4000;
    FakeClock::Install();
    FakeClock::SetMillis(now_ms_);
    table_->Analyze();
    Advance(61000);
    table_->Analyze();
    for (int k = 0; k < HierarchicalCounter::kKinds; ++k) {
      GetTopConsumerMetric(static_cast<Kind>(k)).Clear();
    }
  }
  void TearDown() override {
    ClearCurrentOperationContext();
    SetCurrentOperationContext(&context_);
    if (adapter_ != nullptr) {
      for (FileHandle*& fh : handles_) EXPECT_EQ(adapter_->release(0, &fh), 0);
    }
    // Nothing stamped ahead of the process clock stays behind: a later test's cluster hands
    // out the same file ids, whose registrations would find these closed records again.
    // The first run drops the records (stamping their ancestors), the second the rest.
    for (int run = 0; run < 2; ++run) {
      Advance(4000);
      table_->Analyze();
    }
    FakeClock::Shutdown();
  }

  void Advance(int64_t ms) {
    now_ms_ += ms;
    FakeClock::SetMillis(now_ms_);
  }
  // The caller of the next operations: user `user` (uid `uid`) in its process `pid`.
  void Caller(int32_t uid, const std::string& user, int32_t pid, const char* process) {
    caller_ = {uid, user, pid, process};
    context_.Update(uid, 100, pid, process, 022);
    context_.SetNames(user, "users");
  }
  // A new file of the current caller in a directory of its own (the table files a directory
  // below the process that opened a file in it first), opened for writing and kept open until
  // the test ends.
  FileHandle* Create(const std::string& directory) {
    const CallerState caller = caller_;
    Caller(1000, kCaller, 4242, "test");
    EXPECT_EQ(adapter_->mkdir(directory.c_str(), 0777), 0);
    Caller(caller.uid, caller.user, caller.pid, caller.process);
    const std::string path = directory + "/data";
    FileHandle* fh = nullptr;
    EXPECT_EQ(adapter_->open(path.c_str(), O_RDWR | O_CREAT, &fh, nullptr, false, false, nullptr,
                             false),
              0);
    if (fh != nullptr) handles_.push_back(fh);
    return fh;
  }
  void Write(FileHandle* fh, int64_t size, int64_t offset) {
    const std::string data(static_cast<size_t>(size), 'w');
    ASSERT_EQ(adapter_->write(data.data(), data.size(), offset, /*sync=*/false, fh,
                              FileIoCallback()),
              size);
  }

  // Closes a file that Create or Open returned.
  void Release(FileHandle* fh) {
    handles_.erase(std::find(handles_.begin(), handles_.end(), fh));
    EXPECT_EQ(adapter_->release(0, &fh), 0);
  }
  FileHandle* Open(const std::string& path) {
    FileHandle* fh = nullptr;
    EXPECT_EQ(adapter_->open(path.c_str(), O_RDONLY, &fh, nullptr, false, false, nullptr, false),
              0);
    if (fh != nullptr) handles_.push_back(fh);
    return fh;
  }
  void Stat(const std::string& path) {
    pbrpc::Stat stat;
    EXPECT_EQ(adapter_->getattr(path.c_str(), false, false, false, false, &stat), 0) << path;
  }
  // The current caller's process counter on the volume.
  std::shared_ptr<HierarchicalCounter> CallerProcess() {
    return table_->EstablishHierarchy(GetCurrentOperationContext(), alpha_uuid_, now_ms_);
  }

  CallerState caller_{1000, kCaller, 4242, "test"};
  OpenFileTableStatusPage* table_ = nullptr;
  HighlevelAdapter* adapter_ = nullptr;
  std::vector<FileHandle*> handles_;
  int64_t now_ms_ = 0;
};

// Two users' processes work on the volume: each count lands on its caller's process alone
// (a create counts as a create, a later open as an open), and the analysis pushes it up to
// the caller's user and the volume once the process holds no open file.
TEST_F(OpenFileTableTopConsumersTest, OperationsAreChargedToTheirCallersProcessAndPropagate) {
  Advance(1000);
  Caller(2101, "carol", 601, "lister");
  FileHandle* created = Create("/chains-carol");
  ASSERT_NE(created, nullptr);
  // An open of a file this client has open already registers nothing new.
  Release(created);
  FileHandle* opened = Open("/chains-carol/data");
  ASSERT_NE(opened, nullptr);
  for (int i = 0; i < 3; ++i) Stat("/chains-carol/data");
  DirectoryHandle* directory = nullptr;
  ASSERT_EQ(adapter_->opendir("/chains-carol", &directory), 0);
  int listed = 0;
  ASSERT_EQ(adapter_->readdir("/chains-carol", 0,
                              [&listed](const char*, const char*, const struct stat*, int64_t,
                                        int64_t, int64_t, int64_t) {
                                ++listed;
                                return true;
                              },
                              directory),
            0);
  EXPECT_GE(listed, 1);
  ASSERT_EQ(adapter_->releasedir(&directory), 0);
  const std::shared_ptr<HierarchicalCounter> carol = CallerProcess();
  Release(opened);

  Caller(2102, "dave", 602, "cleaner");
  FileHandle* removed = Create("/chains-dave");
  ASSERT_NE(removed, nullptr);
  Release(removed);
  ASSERT_EQ(adapter_->unlink("/chains-dave/data"), 0);
  const std::shared_ptr<HierarchicalCounter> dave = CallerProcess();
  ASSERT_NE(carol, dave);
  ASSERT_NE(carol->GetParent(), dave->GetParent());
  ASSERT_EQ(carol->GetParent()->GetParent(), dave->GetParent()->GetParent());

  const struct {
    Kind kind;
    int64_t carol;
    int64_t dave;
  } expected[] = {
      {Kind::kOpens, 1, 0},    {Kind::kCreates, 1, 1},  {Kind::kDeletes, 0, 1},
      {Kind::kStats, 3, 0},    {Kind::kReaddirs, 1, 0},
  };
  const std::shared_ptr<HierarchicalCounter> volume = carol->GetParent()->GetParent();
  std::vector<int64_t> volume_before;
  for (const auto& e : expected) {
    SCOPED_TRACE(e.kind);
    EXPECT_EQ(carol->GetCount(e.kind), e.carol);
    EXPECT_EQ(dave->GetCount(e.kind), e.dave);
    // Ancestors get nothing before the analysis.
    EXPECT_EQ(carol->GetParent()->GetCount(e.kind), 0);
    EXPECT_EQ(dave->GetParent()->GetCount(e.kind), 0);
    volume_before.push_back(volume->GetCount(e.kind));
  }
  Advance(1000);
  table_->Analyze();
  for (size_t i = 0; i < std::size(expected); ++i) {
    const auto& e = expected[i];
    SCOPED_TRACE(e.kind);
    EXPECT_EQ(carol->GetParent()->GetCount(e.kind), e.carol);
    EXPECT_EQ(dave->GetParent()->GetCount(e.kind), e.dave);
    EXPECT_EQ(volume->GetCount(e.kind) - volume_before[i], e.carol + e.dave);
  }
}

// A process stat'ing 20 times a second for 75 s is published at each run, from the first on,
// with its volume, user and process labels; its user and volume, as busy, are not.
TEST_F(OpenFileTableTopConsumersTest, BusyStattingProcessIsPublishedAndItsUserAndVolumeAreNot) {
  Caller(2201, "erin", 701, "stat-loop");
  FileHandle* fh = Create("/busy-erin");
  ASSERT_NE(fh, nullptr);
  Release(fh);
  for (int64_t s = 1; s <= 75; ++s) {
    Advance(1000);
    for (int i = 0; i < 20; ++i) Stat("/busy-erin/data");
    if (s % 15 != 0) continue;
    table_->Analyze();
    SCOPED_TRACE(s);
    EXPECT_EQ(TopEntriesOf(Kind::kStats, alpha_uuid_),
              (Entries{{"volume-uuid=" + alpha_uuid_ + ",user=erin,process=stat-loop", 20}}));
  }
  const std::shared_ptr<HierarchicalCounter> erin = CallerProcess();
  // The user's counter has every stat, by propagation, at the same rate.
  EXPECT_EQ(erin->GetParent()->GetCount(Kind::kStats), 75 * 20);
  EXPECT_EQ(erin->GetParent()->GetRate(Kind::kStats), 20);
}

// Four users write 5 times a second each, 20 for the volume: only the volume is busy, and it
// is published with its volume label alone from the first run after its 31 s of grace.
TEST_F(OpenFileTableTopConsumersTest, VolumeSpreadOverQuietUsersIsPublishedOnceOutOfGrace) {
  const char* const users[] = {"u1", "u2", "u3", "u4"};
  std::vector<FileHandle*> files;
  for (int u = 0; u < 4; ++u) {
    Caller(2000 + u, users[u], 300 + u, "io");
    files.push_back(Create("/spread-" + std::string(users[u])));
    ASSERT_NE(files.back(), nullptr);
  }
  int64_t offset = 0;
  for (int64_t s = 1; s <= 45; ++s) {
    Advance(1000);
    for (int u = 0; u < 4; ++u) {
      Caller(2000 + u, users[u], 300 + u, "io");
      for (int i = 0; i < 5; ++i) Write(files[static_cast<size_t>(u)], 100, offset + i * 100);
    }
    offset += 500;
    if (s % 15 != 0) continue;
    table_->Analyze();
    SCOPED_TRACE(s);
    const Entries expected = s < 31 ? Entries{} : Entries{{"volume-uuid=" + alpha_uuid_, 20}};
    EXPECT_EQ(TopEntriesOf(Kind::kIoOperations, alpha_uuid_), expected);
  }
}

// Two processes write for 15 s, one at exactly a mebibyte a second and one a byte faster: the
// threshold is exceeded only by the second, which is published at its rate.
TEST_F(OpenFileTableTopConsumersTest, ThroughputMustExceedAMebibytePerSecond) {
  const struct {
    const char* user;
    int32_t pid;
    int64_t bytes_per_second;
  } writers[] = {{"steady", 501, 1048576}, {"faster", 502, 1048577}};
  std::vector<FileHandle*> files;
  for (const auto& w : writers) {
    Caller(3000 + w.pid, w.user, w.pid, "copy");
    files.push_back(Create(std::string("/throughput-") + w.user));
    ASSERT_NE(files.back(), nullptr);
  }
  Advance(15000);
  for (size_t i = 0; i < std::size(writers); ++i) {
    Caller(3000 + writers[i].pid, writers[i].user, writers[i].pid, "copy");
    Write(files[i], writers[i].bytes_per_second * 15, 0);
  }
  table_->Analyze();
  EXPECT_EQ(TopEntriesOf(Kind::kIoBytes, alpha_uuid_),
            (Entries{{"volume-uuid=" + alpha_uuid_ + ",user=faster,process=copy", 1048577}}));
  // One write each: far below the operations threshold.
  EXPECT_EQ(TopEntriesOf(Kind::kIoOperations, alpha_uuid_), Entries{});
}

}  // namespace open_file_table_top_consumers_test
}  // namespace kelvane

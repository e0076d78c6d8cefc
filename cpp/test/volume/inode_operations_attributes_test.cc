/*
 * Drives the inode operations object through lookups, attribute reads and writes, access checks,
 * volume statistics and inode revalidation, with scripted metadata and registry services answering
 * its requests. A test typically scripts a reply or marks a file open on the volume, makes the
 * call through ops_, and then checks the answer, the requests the service received and the volume
 * calls recorded. Whether something was cached is judged by repeating a call and counting
 * requests. Where operations share a service or procedure, counts are compared with a reading
 * taken just before the step. One longer test runs under a fake clock and follows attribute reads
 * through the open-file table to the exported metrics.
 */
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/kelvane_exception.h"
#include "inode_operations_test_fixture.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "metadata_cache_test_time.h"
#include "metrics/metric_streams.h"
#include "metrics/prometheus_exporter.h"
#include "registry/DIRVOLUMES.pb.h"
#include "standin/scripted_service.h"
#include "testing/log_capture.h"
#include "testing/metric_values.h"
#include "testing/scoped_temp_dir.h"
#include "threads/mutex.h"
#include "threads/rpc_retry_mode.h"
#include "time/clock.h"
#include "util/open_file_table_status_page.h"
#include "volume/inode_operations.h"

namespace kelvane::testing {
namespace inode_operations_attributes_test {

using standin::MetadataService;
using standin::ReceivedRequest;
using standin::ScriptedReply;
using standin::VolumeRegistryService;

// The two latency paths are histograms and have to be read by sample count; the other four are
// read as plain values. MetricDeltas relies on this split in both its constructor and its lookup.
constexpr char kLookups[] = "/metadata/lowlevel/lookups";
constexpr char kCachedLookups[] = "/metadata/lowlevel/cached_lookups";
constexpr char kUpdates[] = "/metadata/lowlevel/updates";
constexpr char kReadLatency[] = "/lowlevel/metadata/read/latency";
constexpr char kWriteLatency[] = "/lowlevel/metadata/write/latency";
constexpr char kStatVolumeCalls[] = "/client/volume_list/stat_volume_calls";

// The metric values a step changed.
class MetricDeltas {
 public:
  // Takes the starting values, so an instance has to be created directly before the step it
  // measures. Metrics are global to the process and still hold what earlier steps and tests added.
  MetricDeltas() {
    for (const char* path : {kLookups, kCachedLookups, kUpdates, kStatVolumeCalls}) {
      before_[path] = MetricValue(path);
    }
    for (const char* path : {kReadLatency, kWriteLatency}) before_[path] = HistogramCount(path);
  }
  // Reads the metric afresh on each use, so the difference keeps growing if more operations run
  // while the instance lives. A path that the constructor did not record makes at() throw
  // std::out_of_range.
  int64_t operator[](const std::string& path) const {
    const bool histogram = path == kReadLatency || path == kWriteLatency;
    return (histogram ? HistogramCount(path) : MetricValue(path)) - before_.at(path);
  }

 private:
  std::map<std::string, int64_t> before_;
};

// Counts the attribute reads reported per volume.
// The stats that the process's open-file table charged to the processes of `volume_uuid`.
int64_t StatsChargedTo(const std::string& volume_uuid) {
  // Adds up the entries of all users and processes that share the volume, because only the first
  // element of the key is compared. Callers take one reading before and one after a step and
  // compare the two.
  int64_t stats = 0;
  OpenFileTableStatusPage::GetInstance()->processes().Iterate(
      [&](const std::shared_ptr<HierarchicalCounter>* process,
          const OpenFileTableStatusPage::ProcessKey& key) {
        if (std::get<0>(key) == volume_uuid) stats += (*process)->GetCount(HierarchicalCounter::kStats);
      });
  return stats;
}

// The record that MarkOpen takes as the client-side size of an open file, which the attribute
// calls must then show in place of the service's size.
pbrpc::OSDWriteResponse SizeRecord(int64_t size, int64_t truncate_epoch = 0) {
  pbrpc::OSDWriteResponse record;
  record.set_size_in_bytes(size);
  record.set_truncate_epoch(truncate_epoch);
  return record;
}

// True leaves a group of attributes out. All three fields are set even when false, because
// requests are compared as serialised bytes and a field that tracks presence is encoded once set,
// whatever its value.
pbrpc::StatFilter Filter(bool exclude_posix_attrs, bool exclude_xattrs, bool exclude_acl) {
  pbrpc::StatFilter filter;
  filter.set_exclude_posix_attrs(exclude_posix_attrs);
  filter.set_exclude_xattrs(exclude_xattrs);
  filter.set_exclude_acl(exclude_acl);
  return filter;
}

// A reply that surfaces from the operations as a PosixErrorException with the matching errno, for
// example EACCES. This differs from the switch error scripted with Fail(), which surfaces as an
// ErrorResponseException.
ScriptedReply ErrnoReply(pbrpc::POSIXErrno error) {
  pbrpc::RPCHeader::ErrorResponse response;
  response.set_error_type(pbrpc::ERRNO);
  response.set_posix_errno(error);
  response.set_error_message("scripted");
  return ScriptedReply::Error(response);
}

// Adds one file named "file" under the root to the base fixture, and a table of the read
// operations so that the same caching and retry checks can run over all of them.
class InodeAttributesTest : public InodeOperationsTest {
 protected:
  // One read operation as the table drives it.
  struct ReadOperation {
    std::string name;
    std::function<void()> call;
    // The service that answers this operation, needed to script a failure in the right place:
    // StatFS goes to the registry, the other operations to the metadata service.
    standin::ScriptedService* service;
    // Fetches the log of this operation's procedure at the moment it is called, so sizes taken
    // before and after a call can be compared.
    std::function<std::vector<ReceivedRequest>()> requests;
    // The request the first call must send, serialised.
    std::string expected_request;
    // Whether the second call raises kCachedLookups. It is false for Access alone, although that
    // second call sends no request either.
    bool counts_cache_hit;
    bool counts_stat_volume;
  };

  void SetUp() override {
    InodeOperationsTest::SetUp();
    file_ = service_.CreateFile(kRoot, "file");
  }

  // The expected requests contain file_, so this may run only after SetUp(). The calls reach ops_
  // through `this` when they are invoked, which matters because the loops build this list first
  // and run CreateOperations() afterwards.
  std::vector<ReadOperation> ReadOperations() {
    pbrpc::LookupRequest lookup;
    lookup.set_volume_uuid(kVolumeUuid);
    lookup.set_parent_id(kRoot);
    lookup.set_name("file");
    lookup.set_snapshot_version(0);
    *lookup.mutable_stat_filter() = Filter(false, true, true);

    pbrpc::GetAttrRequest getattr;
    getattr.set_volume_uuid(kVolumeUuid);
    getattr.set_file_or_directory_id(file_);
    getattr.set_snapshot_version(0);
    *getattr.mutable_stat_filter() = Filter(false, true, true);
    // Starts as a copy of the GetAttr request, so the two differ in the filter alone: GetAttrs is
    // called below with exclude_xattrs false and therefore has to ask for extended attributes as
    // well.
    pbrpc::GetAttrRequest getattrs = getattr;
    *getattrs.mutable_stat_filter() = Filter(false, false, true);

    pbrpc::AccessRequest access;
    access.set_volume_uuid(kVolumeUuid);
    access.set_file_or_directory_id(file_);
    // Must equal the flags passed to Access in the table below, or the byte comparison of the
    // requests fails.
    access.set_flags(4);
    access.set_snapshot_version(0);

    dir::StatVolumeRequest statvolume;
    statvolume.add_volume_uuid(kVolumeUuid);

    // The returned closure copies proc_id, since the parameter is gone by the time the closure
    // runs. GetAttr and GetAttrs share one procedure, so their logs are the same and only
    // differences in size mean something.
    auto metadata_requests = [this](uint32_t proc_id) {
      return [this, proc_id] { return service_.requests(proc_id); };
    };
    return {
        {"Lookup", [this] { ops_->Lookup(0, file_id_t(kRoot), "file"); }, &service_,
         metadata_requests(MetadataService::kLookupEntryProcId), lookup.SerializeAsString(),
         true, false},
        {"GetAttr",
         [this] {
           pbrpc::Stat stat;
           int32_t attribute_timeout = 0;
           int32_t entry_timeout = 0;
           ops_->GetAttr(0, file_id_t(file_), &stat, &attribute_timeout, &entry_timeout);
         },
         &service_, metadata_requests(MetadataService::kGetAttrProcId),
         getattr.SerializeAsString(), true, false},
        {"GetAttrs",
         [this] {
           pbrpc::Stat stat;
           ops_->GetAttrs(0, file_id_t(file_), &stat, false, false, true);
         },
         &service_, metadata_requests(MetadataService::kGetAttrProcId),
         getattrs.SerializeAsString(), true, false},
        // A granted access is remembered, but is no lookup served from the cache.
        {"Access", [this] { ops_->Access(0, file_id_t(file_), 4); }, &service_,
         metadata_requests(MetadataService::kAccessProcId), access.SerializeAsString(), false,
         false},
        {"StatFS", [this] { ops_->StatFS(); }, &registry_,
         [this] { return registry_.requests(VolumeRegistryService::kStatVolumeProcId); },
         statvolume.SerializeAsString(), true, true},
    };
  }

  int64_t file_ = 0;
};

TEST_F(InodeAttributesTest, ReadOperationsAskOnceThenAnswerFromTheCache) {
  for (const ReadOperation& op : ReadOperations()) {
    SCOPED_TRACE(op.name);
    // The operations work on the same file, so a stat cached by Lookup could answer the GetAttr
    // that follows. Creating the operations object anew makes the first call of each round go to
    // the service.
    CreateOperations();
    const size_t before = op.requests().size();
    {
      MetricDeltas deltas;
      op.call();
      const std::vector<ReceivedRequest> sent = op.requests();
      // Has to be an ASSERT: sent.back() below is undefined on an empty vector. The size also
      // shows that the call sent exactly one request.
      ASSERT_EQ(sent.size(), before + 1);
      EXPECT_EQ(sent.back().message, op.expected_request);
      const pbrpc::UserCredentials& credentials =
          sent.back().header.request_header().delegation_credentials();
      EXPECT_EQ(credentials.username(), "alice");
      ASSERT_EQ(credentials.groups_size(), 1);
      EXPECT_EQ(credentials.groups(0), "users");
      // Every operation in the table counts as one lookup with one read latency sample when it
      // goes to a service, Access and StatFS included.
      EXPECT_EQ(deltas[kLookups], 1);
      EXPECT_EQ(deltas[kReadLatency], 1);
      EXPECT_EQ(deltas[kCachedLookups], 0);
      EXPECT_EQ(deltas[kUpdates], 0);
      EXPECT_EQ(deltas[kWriteLatency], 0);
      EXPECT_EQ(deltas[kStatVolumeCalls], op.counts_stat_volume ? 1 : 0);
    }
    {
      // A second set of starting values, so that the first call's lookup and latency sample are
      // not counted here.
      MetricDeltas deltas;
      op.call();
      EXPECT_EQ(op.requests().size(), before + 1);
      EXPECT_EQ(deltas[kCachedLookups], op.counts_cache_hit ? 1 : 0);
      EXPECT_EQ(deltas[kLookups], 0);
      EXPECT_EQ(deltas[kReadLatency], 0);
      EXPECT_EQ(deltas[kStatVolumeCalls], 0);
    }
  }
}

TEST_F(InodeAttributesTest, ReadOperationsUseTheVolumesRetryMode) {
  // A switch error is retried at once unless the mode forbids retries; the thread's own mode
  // (forever) would retry it.
  struct Mode {
    RpcRetryMode mode;
    bool retried;
  };
  // The scripted failure hits one request. With kRetryInteractive the call sends that request and
  // a repeat, giving before + 2 and no error; with kRetryNever it sends one and the error reaches
  // the caller.
  for (const Mode& mode : {Mode{kRetryNever, false}, Mode{kRetryInteractive, true}}) {
    volume_.SetRetryMode(mode.mode);
    for (const ReadOperation& op : ReadOperations()) {
      SCOPED_TRACE(op.name + " in mode " + RpcRetryModeToString(mode.mode));
      // The call has to reach the service to meet the scripted failure. An answer from the cache
      // would send nothing and leave the failure waiting for a later request.
      CreateOperations();
      const size_t before = op.requests().size();
      op.service->Fail(pbrpc::RETRY_OTHER_IMMEDIATELY, "scripted");
      if (mode.retried) {
        EXPECT_NO_THROW(op.call());
        EXPECT_EQ(op.requests().size(), before + 2);
      } else {
        EXPECT_THROW(op.call(), ErrorResponseException);
        EXPECT_EQ(op.requests().size(), before + 1);
      }
    }
  }
}

// Both rounds must report ENOENT, yet one request and one counted lookup are expected in total:
// the second error comes from the entry the first answer left behind.
TEST_F(InodeAttributesTest, LookupOfAMissingNameLeavesANegativeEntry) {
  MetricDeltas deltas;
  for (int i = 0; i < 2; ++i) {
    try {
      ops_->Lookup(0, file_id_t(kRoot), "missing");
      ADD_FAILURE() << "no error";
    } catch (const PosixErrorException& e) {
      EXPECT_EQ(e.posix_errno(), ENOENT);
    }
  }
  EXPECT_EQ(service_.calls(MetadataService::kLookupEntryProcId), 1u);
  EXPECT_EQ(deltas[kLookups], 1);
}

// The scripted EACCES is used up by the first lookup. The second has to send a request of its own
// and succeed; had the failure been remembered like ENOENT, it would throw and the count would
// stay at 1.
TEST_F(InodeAttributesTest, LookupFailuresOtherThanEnoentLeaveNoEntry) {
  service_.Reply(ErrnoReply(pbrpc::POSIX_ERROR_EACCES));
  EXPECT_THROW(ops_->Lookup(0, file_id_t(kRoot), "file"), PosixErrorException);
  const LookupResult result = ops_->Lookup(0, file_id_t(kRoot), "file");
  EXPECT_EQ(result.stat_entry->stat.file_id(), file_);
  EXPECT_EQ(service_.calls(MetadataService::kLookupEntryProcId), 2u);
}

TEST_F(InodeAttributesTest, LookupResultCarriesTheStatAndTimeouts) {
  for (int i = 0; i < 2; ++i) {  // from the service, then from the cache
    SCOPED_TRACE(i);
    const LookupResult result = ops_->Lookup(0, file_id_t(kRoot), "file");
    EXPECT_EQ(result.type, LookupResult::STAT);
    EXPECT_FALSE(result.volume_entry.has_value());
    ASSERT_TRUE(result.stat_entry.has_value());
    EXPECT_EQ(result.stat_entry->stat.file_id(), file_);
    EXPECT_EQ(result.stat_entry->entry_timeout_s, 60);
    EXPECT_GT(result.stat_entry->attribute_timeout_s, 0);
    EXPECT_LE(result.stat_entry->attribute_timeout_s, 60);
  }
  EXPECT_EQ(service_.calls(MetadataService::kLookupEntryProcId), 1u);
}

// While a file is open, the three read calls lay its client-side size over the stat they return,
// and GetAttr and Lookup report an attribute timeout of 0. The pending time of 5'000'000'000 ns
// appears as 5 in mtime_s.
TEST_F(InodeAttributesTest, OpenFileShowsItsClientSideSizeWithoutAttributeTimeout) {
  volume_.MarkOpen(file_id_t(file_), SizeRecord(7777), /*mtime_ns=*/5'000'000'000);
  for (int i = 0; i < 2; ++i) {  // from the service, then from the cache
    SCOPED_TRACE(i);
    pbrpc::Stat stat;
    // Starts at -1 so that the expected 0 proves the call wrote the value; starting at 0 would
    // hide a missing write.
    int32_t attribute_timeout = -1;
    int32_t entry_timeout = -1;
    bool flag = false;
    ops_->GetAttr(0, file_id_t(file_), &stat, &attribute_timeout, &entry_timeout, &flag);
    EXPECT_EQ(stat.posix_attrs().size(), 7777);
    EXPECT_EQ(stat.posix_attrs().mtime_s(), 5);
    EXPECT_EQ(attribute_timeout, 0);
    EXPECT_EQ(entry_timeout, 60);
    EXPECT_TRUE(flag);

    const LookupResult result = ops_->Lookup(0, file_id_t(kRoot), "file");
    EXPECT_EQ(result.stat_entry->stat.posix_attrs().size(), 7777);
    EXPECT_EQ(result.stat_entry->attribute_timeout_s, 0);

    ops_->GetAttrs(0, file_id_t(file_), &stat, false, true, true);
    EXPECT_EQ(stat.posix_attrs().size(), 7777);
  }
  // The cache keeps the service's size.
  volume_.CloseFile(file_id_t(file_));
  pbrpc::Stat stat;
  int32_t attribute_timeout = 0;
  int32_t entry_timeout = 0;
  ops_->GetAttr(0, file_id_t(file_), &stat, &attribute_timeout, &entry_timeout);
  // The service still has the file at size 0. A result of 7777 here would mean that the open
  // file's size had been written into the cached stat and not just into the returned one.
  EXPECT_EQ(stat.posix_attrs().size(), 0);
  EXPECT_GT(attribute_timeout, 0);
}

// With the POSIX attributes excluded, the returned stat has no place for the open file's size. The
// call must neither fail nor create that part of the stat, and must still deliver the extended
// attributes.
TEST_F(InodeAttributesTest, GetAttrsWithoutPosixAttributesOfAnOpenFileSucceeds) {
  volume_.MarkOpen(file_id_t(file_), SizeRecord(7777));
  service_.SetXattr(file_, "user.a", "1");
  pbrpc::Stat stat;
  ASSERT_NO_THROW(ops_->GetAttrs(0, file_id_t(file_), &stat, /*exclude_posix_attrs=*/true,
                                 /*exclude_xattrs=*/false, /*exclude_acl=*/true));
  EXPECT_FALSE(stat.has_posix_attrs());
  ASSERT_EQ(stat.xattrs().xattrs_size(), 1);
  EXPECT_EQ(stat.xattrs().xattrs(0).name(), "user.a");
}

TEST_F(InodeAttributesTest, FaultyServiceAnswersAreNotCached) {
  // A complete stat with one part removed, so the missing system attributes are the one thing that
  // can keep the answer out of the cache.
  pbrpc::Stat without_system_attrs = *service_.GetStat(file_);
  without_system_attrs.clear_system_attrs();
  pbrpc::GetAttrResponse getattr_without_system_attrs;
  *getattr_without_system_attrs.mutable_stat() = without_system_attrs;
  pbrpc::LookupResponse lookup_without_system_attrs;
  *lookup_without_system_attrs.mutable_stat() = without_system_attrs;
  struct Case {
    const char* name;
    uint32_t proc_id;
    std::string answer;
    std::function<int64_t()> call;  // returns the file id answered
  };
  const std::vector<Case> cases = {
      {"getattr without stat", MetadataService::kGetAttrProcId, "",
       [this] {
         pbrpc::Stat stat;
         int32_t attribute_timeout = 0;
         int32_t entry_timeout = 0;
         ops_->GetAttr(0, file_id_t(file_), &stat, &attribute_timeout, &entry_timeout);
         return stat.file_id();
       }},
      {"getattr without system attributes", MetadataService::kGetAttrProcId,
       getattr_without_system_attrs.SerializeAsString(),
       [this] {
         pbrpc::Stat stat;
         ops_->GetAttrs(0, file_id_t(file_), &stat, false, true, true);
         return stat.file_id();
       }},
      {"lookup without stat", MetadataService::kLookupEntryProcId, "",
       [this] { return ops_->Lookup(0, file_id_t(kRoot), "file").stat_entry->stat.file_id(); }},
      {"lookup without system attributes", MetadataService::kLookupEntryProcId,
       lookup_without_system_attrs.SerializeAsString(),
       [this] { return ops_->Lookup(0, file_id_t(kRoot), "file").stat_entry->stat.file_id(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CreateOperations();
    const size_t before = service_.calls(c.proc_id);
    service_.Reply(ScriptedReply::Answer(c.answer));
    LogCapture log;
    // Uses up the faulty answer. Its result is ignored because the case is about what stays in the
    // cache, but the call must not throw.
    c.call();
    // The next call asks again and gets the whole stat.
    EXPECT_EQ(c.call(), file_);
    EXPECT_EQ(service_.calls(c.proc_id), before + 2);
  }
}

TEST_F(InodeAttributesTest, AttributeReadsAreReportedToTheOpenFileTable) {
  pbrpc::Stat stat;
  int32_t attribute_timeout = 0;
  int32_t entry_timeout = 0;
  // The starting value counts because earlier activity for the same volume may already have been
  // charged. GetAttr and GetAttrs must each add one to it.
  const int64_t before = StatsChargedTo(kVolumeUuid);
  ops_->GetAttr(0, file_id_t(file_), &stat, &attribute_timeout, &entry_timeout);
  ops_->GetAttrs(0, file_id_t(file_), &stat, false, true, true);
  EXPECT_EQ(StatsChargedTo(kVolumeUuid), before + 2);

  // Not inside a metadata or storage service.
  options_.in_metadata_or_storage_service_ = true;
  // The flag was changed on options_ without a new CreateOperations(), so the existing operations
  // object has to take it into account on its next call.
  ops_->GetAttr(0, file_id_t(file_), &stat, &attribute_timeout, &entry_timeout);
  EXPECT_EQ(StatsChargedTo(kVolumeUuid), before + 2);
}

// Runs `command` with a file holding `input` as its standard input; its output and exit code.
std::pair<std::string, int> RunWithInputFile(const std::string& command, const std::string& input) {
  // Must live until pclose() returns, since the command reads its input from this directory. The
  // line is run by a shell and `command` is not quoted, so it may hold several arguments; error
  // output is merged into the returned text.
  ScopedTempDir dir;
  const std::string line = command + " < " + dir.WriteFile("input", input) + " 2>&1";
  FILE* pipe = popen(line.c_str(), "r");
  if (pipe == nullptr) return {"popen failed", -1};
  std::string output;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) output.append(buffer, n);
  // Called after reading to the end of the output, because a command that fills the pipe would
  // otherwise block. A command ended by a signal has no exit code and yields -1, the same as a
  // failed popen().
  const int status = pclose(pipe);
  return {output, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST_F(InodeAttributesTest, BusyCallerIsPublishedAsTopStatConsumer) {
  if (access("/usr/bin/promtool", X_OK) != 0) GTEST_SKIP() << "promtool is not installed";
  // Past every steady time the table's older counters carry, so the first run drops them.
  constexpr int64_t kUsageStartMs = 1'000'000'000'000;
  MetadataCacheTestTime time(kUsageStartMs);
  OpenFileTableStatusPage* table = OpenFileTableStatusPage::GetInstance();
  table->Analyze();

  struct Caller {
    int32_t uid;
    const char* user;
    int32_t pid;
    const char* process;
    int per_second;
  };
  // The three callers differ clearly in rate and share the volume, so the one with 20 calls per
  // second must come out on top. The first two also share a user and are told apart by process.
  const Caller callers[] = {
      {1000, "alice", 7001, "stat-loop", 20}, {1000, "alice", 7002, "ls", 2},
      {1001, "bob", 7003, "du", 3}};
  // Sized once and not resized later, because pointers to its elements go to the table and become
  // the current context; a reallocation would leave those pointers dangling.
  std::vector<InodeTestContext> contexts(std::size(callers));
  for (size_t i = 0; i < std::size(callers); ++i) {
    contexts[i].Update(callers[i].uid, 100, callers[i].pid, callers[i].process, 022);
    contexts[i].SetNames(callers[i].user, "users");
    table->EstablishHierarchy(&contexts[i], kVolumeUuid, kUsageStartMs);
  }
  pbrpc::Stat stat;
  int32_t attribute_timeout = 0;
  int32_t entry_timeout = 0;
  // Simulates 75 seconds, with Analyze() after seconds 15, 30, 45, 60 and 75. The first caller
  // makes 20 * 75 = 1500 calls, which the table must report as a rate of 20 per second.
  for (int64_t s = 1; s <= 75; ++s) {
    FakeClock::SetMillis(kUsageStartMs + s * 1000);
    for (size_t i = 0; i < std::size(callers); ++i) {
      ClearCurrentOperationContext();
      SetCurrentOperationContext(&contexts[i]);
      for (int k = 0; k < callers[i].per_second; ++k) {
        ops_->GetAttr(0, file_id_t(file_), &stat, &attribute_timeout, &entry_timeout);
      }
    }
    // Puts the fixture's context back before the analysis, so that no pointer into the local
    // `contexts` remains current once this test ends.
    ClearCurrentOperationContext();
    SetCurrentOperationContext(&context_);
    if (s % 15 == 0) table->Analyze();
  }

  const std::string page = PrometheusMetricsExporterPage::GetInstance()->GenerateText("");
  std::vector<std::string> ours;
  // The leading newline ties the match to the start of a line, which keeps out comment lines that
  // mention the metric's name.
  for (size_t at = page.find("\nkelvane_client_top_stats {"); at != std::string::npos;
       at = page.find("\nkelvane_client_top_stats {", at + 1)) {
    // Cuts out the line without its newlines. With `at` at 10 and the next newline at 50, this
    // takes 50 - 10 - 1 = 39 characters from position 11, ending at 49.
    const std::string line = page.substr(at + 1, page.find('\n', at + 1) - at - 1);
    if (line.find("volume_uuid=\"volume-uuid-1\"") != std::string::npos) ours.push_back(line);
  }
  // One line for the volume means that the slower callers, "ls" and "du", were not published.
  // Lines of other volumes are filtered out above because the table is shared by the whole
  // process.
  ASSERT_EQ(ours.size(), 1u) << page;
  // After the process's global qualifiers, if any.
  const std::string labels =
      "volume_uuid=\"volume-uuid-1\",user=\"alice\",process=\"stat-loop\"}";
  // The surrounding spaces pin the whole value, so 120.000000 would not match. The search starts
  // at the volume label because other labels may come before it.
  EXPECT_NE(ours[0].find(labels + " 20.000000 "), std::string::npos) << ours[0];
  const auto [promtool_output, promtool_status] =
      RunWithInputFile("/usr/bin/promtool check metrics", page);
  EXPECT_TRUE(promtool_status == 0 || promtool_status == 3) << promtool_output;  // 3: style
  EXPECT_EQ(promtool_output.find("parsing error"), std::string::npos) << promtool_output;

  // Decodes the serialised stream with the .proto file from the source tree, which checks the
  // encoding independently of the linked message classes. Here the qualifier is spelled
  // volume-uuid, while the Prometheus label is volume_uuid.
  const auto [decoded, protoc_status] = RunWithInputFile(
      "protoc --decode=kelvane.metrics.MetricStreamList -I " KELVANE_SOURCE_DIR
      "/interface base/Metrics.proto",
      CollectMetricStreams({"/client/top_stats"}).SerializeAsString());
  EXPECT_EQ(protoc_status, 0) << decoded;
  // The newline after 20 makes the value exact; without it 20.5 would match too.
  for (const char* text :
       {"qualifier: \"volume-uuid=volume-uuid-1\"", "qualifier: \"user=alice\"",
        "qualifier: \"process=stat-loop\"", "double_value: 20\n"}) {
    EXPECT_NE(decoded.find(text), std::string::npos) << decoded;
  }
  EXPECT_EQ(decoded.find("process=ls"), std::string::npos) << decoded;
}

// The first GetAttr makes the cache know file_, and AbsorbNewSnapshot then records another file's
// stat as its newer version. The caller goes on passing the old id, but the request and the
// returned stat must carry the new one.
TEST_F(InodeAttributesTest, GetAttrOfASnapshottedFileAsksForTheNewestVersion) {
  const int64_t newer = service_.CreateFile(kRoot, "newer");
  pbrpc::Stat stat;
  int32_t attribute_timeout = 0;
  int32_t entry_timeout = 0;
  ops_->GetAttr(0, file_id_t(file_), &stat, &attribute_timeout, &entry_timeout);
  ops_->metadata_cache()->AbsorbNewSnapshot(0, file_id_t(file_), *service_.GetStat(newer));

  ops_->GetAttr(0, file_id_t(file_), &stat, &attribute_timeout, &entry_timeout);
  EXPECT_EQ(service_.last_request<pbrpc::GetAttrRequest>(MetadataService::kGetAttrProcId)
                .file_or_directory_id(),
            newer);
  EXPECT_EQ(stat.file_id(), newer);
}

// ---- SetAttr ----

TEST_F(InodeAttributesTest, SetAttrSendsTheRequestAndCountsAnUpdate) {
  // Both input and output: it carries the mode to set into SetAttr and holds the resulting
  // attributes afterwards.
  pbrpc::Stat stat;
  stat.mutable_posix_attrs()->set_mode(0600);
  int32_t attribute_timeout = 0;
  MetricDeltas deltas;
  // The first argument, 3, is unlike the 0 used elsewhere so that it can be recognised as
  // snapshot_version in the request.
  ops_->SetAttr(3, file_id_t(file_), &stat, pbrpc::SETATTR_MODE, true, &attribute_timeout);

  pbrpc::SetAttrRequest expected;
  expected.set_volume_uuid(kVolumeUuid);
  expected.set_file_or_directory_id(file_);
  expected.mutable_stbuf()->mutable_posix_attrs()->set_mode(0600);
  expected.set_to_set(pbrpc::SETATTR_MODE);
  expected.set_clear_special_capabilities(true);
  expected.set_snapshot_version(3);
  const std::vector<ReceivedRequest> sent = service_.requests(MetadataService::kSetAttrProcId);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].message, expected.SerializeAsString());
  EXPECT_EQ(sent[0].header.request_header().delegation_credentials().username(), "alice");
  // The mask removes the file type bits, which the returned mode may contain although the
  // requested 0600 has none.
  EXPECT_EQ(stat.posix_attrs().mode() & 07777, 0600u);
  EXPECT_EQ(attribute_timeout, 60);
  EXPECT_EQ(deltas[kUpdates], 1);
  EXPECT_EQ(deltas[kWriteLatency], 1);
  EXPECT_EQ(deltas[kLookups], 0);
  EXPECT_EQ(deltas[kReadLatency], 0);
}

// The cached entry may be refreshed from the answer only if the service says outright that
// permissions did not narrow. A missing statement is treated like a narrowing, so the next GetAttr
// has to ask again.
TEST_F(InodeAttributesTest, SetAttrRefreshesTheEntryOnlyWhenPermissionsDidNotNarrow) {
  struct Case {
    const char* name;
    std::optional<bool> narrowed;
    bool cached_after;
  };
  const std::vector<Case> cases = {
      {"not narrowed", false, true}, {"narrowed", true, false}, {"not said", std::nullopt, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CreateOperations();
    pbrpc::Stat stat;
    int32_t attribute_timeout = 0;
    int32_t entry_timeout = 0;
    // Puts the stat into the cache first, so that the later count tells whether SetAttr kept the
    // entry usable or dropped it.
    ops_->GetAttr(0, file_id_t(file_), &stat, &attribute_timeout, &entry_timeout);
    const size_t getattrs = service_.calls(MetadataService::kGetAttrProcId);

    pbrpc::SetAttrResponse answer;
    *answer.mutable_stbuf() = *service_.GetStat(file_);
    // This mode comes from the scripted answer, with the file type bits included. Finding 0100611
    // in a later GetAttr that sent no request shows that the entry was refreshed and not merely
    // left as it was.
    answer.mutable_stbuf()->mutable_posix_attrs()->set_mode(0100611);
    if (c.narrowed) answer.set_permissions_have_narrowed_for_user(*c.narrowed);
    service_.Reply(ScriptedReply::Answer(answer.SerializeAsString()));
    pbrpc::Stat change;
    change.mutable_posix_attrs()->set_mode(0611);
    ops_->SetAttr(0, file_id_t(file_), &change, pbrpc::SETATTR_MODE, false, &attribute_timeout);
    EXPECT_EQ(change.posix_attrs().mode(), 0100611u);

    ops_->GetAttr(0, file_id_t(file_), &stat, &attribute_timeout, &entry_timeout);
    EXPECT_EQ(service_.calls(MetadataService::kGetAttrProcId),
              getattrs + (c.cached_after ? 0 : 1));
    // The mode is checked only for a cached entry; after a new request the stat is whatever the
    // service itself holds.
    if (c.cached_after) {
      EXPECT_EQ(stat.posix_attrs().mode(), 0100611u);
    }
  }
}

TEST_F(InodeAttributesTest, SetAttrSendsTheNewestKnownVersion) {
  const int64_t newer = service_.CreateFile(kRoot, "newer");
  pbrpc::Stat stat;
  int32_t attribute_timeout = 0;
  int32_t entry_timeout = 0;
  ops_->GetAttr(0, file_id_t(file_), &stat, &attribute_timeout, &entry_timeout);
  ops_->metadata_cache()->AbsorbNewSnapshot(0, file_id_t(file_), *service_.GetStat(newer));

  pbrpc::Stat change;
  change.mutable_posix_attrs()->set_mode(0600);
  ops_->SetAttr(0, file_id_t(file_), &change, pbrpc::SETATTR_MODE, false, &attribute_timeout);
  EXPECT_EQ(service_.last_request<pbrpc::SetAttrRequest>(MetadataService::kSetAttrProcId)
                .file_or_directory_id(),
            newer);
  const std::vector<std::string> calls = volume_.calls();
  // The size merge must also use the newer id, and happen once. A merge under the old id would not
  // match this string.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "MergeOpenFileSize " + std::to_string(newer)),
            1);
  EXPECT_EQ(change.file_id(), newer);
}

TEST_F(InodeAttributesTest, SetAttrOfModificationTimeReachesTheOpenFile) {
  struct Case {
    int64_t mtime_s;
    int64_t expected_ns;
  };
  // 1234 s * 1'000'000'000 gives 1'234'000'000'000 ns. INT64_MAX / 1000 is about 9.2e15 s, far
  // beyond the roughly 9.2e9 s that fit into 64 bits as nanoseconds, so the result has to stop at
  // the limit and not wrap.
  const std::vector<Case> cases = {
      {1234, 1234'000'000'000},
      // Any value may come back; the conversion saturates.
      {INT64_MAX / 1000, INT64_MAX},
      {INT64_MIN / 1000, INT64_MIN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mtime_s);
    pbrpc::Stat change;
    change.mutable_posix_attrs()->set_mtime_s(c.mtime_s);
    int32_t attribute_timeout = 0;
    ops_->SetAttr(0, file_id_t(file_), &change, pbrpc::SETATTR_MTIME, false,
                  &attribute_timeout);
    ASSERT_FALSE(volume_.set_attr_mtimes_ns().empty());
    EXPECT_EQ(volume_.set_attr_mtimes_ns().back(), c.expected_ns);
  }
  // Other changes leave the open file's time alone.
  pbrpc::Stat change;
  change.mutable_posix_attrs()->set_mode(0600);
  int32_t attribute_timeout = 0;
  ops_->SetAttr(0, file_id_t(file_), &change, pbrpc::SETATTR_MODE, false, &attribute_timeout);
  // Equals the number of cases: every SETATTR_MTIME call reached the open file once and the mode
  // change added nothing.
  EXPECT_EQ(volume_.count("ApplySetAttrToOpenFile"), static_cast<int>(cases.size()));
}

TEST_F(InodeAttributesTest, SetAttrOfAnOpenFileShowsItsClientSideSize) {
  struct Case {
    const char* name;
    int32_t to_set;
    int64_t expected_mtime_s;
  };
  const std::vector<Case> cases = {
      {"mode: the open file's pending time", pbrpc::SETATTR_MODE, 9},
      {"mtime: the time just set", pbrpc::SETATTR_MTIME, 1000},
  };
  volume_.MarkOpen(file_id_t(file_), SizeRecord(5555), /*mtime_ns=*/9'000'000'000);
  // Both cases send mtime_s 1000, but it counts only when to_set names the time; otherwise the
  // open file's 9'000'000'000 ns shows as 9. The mode case comes first, while the time from
  // MarkOpen is still pending.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pbrpc::Stat change;
    change.mutable_posix_attrs()->set_mode(0600);
    change.mutable_posix_attrs()->set_mtime_s(1000);
    int32_t attribute_timeout = 0;
    ops_->SetAttr(0, file_id_t(file_), &change, c.to_set, false, &attribute_timeout);
    EXPECT_EQ(change.posix_attrs().size(), 5555);
    EXPECT_EQ(change.posix_attrs().mtime_s(), c.expected_mtime_s);
  }
}

// A change of mode, user or group must clear the remembered access modes, also when combined with
// other bits. Times and size do not affect them, and a change the service refused leaves them
// alone.
TEST_F(InodeAttributesTest, SetAttrOfModeOrOwnerMakesTheOpenFileForgetItsAccessModes) {
  struct Case {
    const char* name;
    int32_t to_set;
    bool fails;
    bool forgets;
  };
  const std::vector<Case> cases = {
      {"chmod", pbrpc::SETATTR_MODE, false, true},
      {"chown", pbrpc::SETATTR_UID, false, true},
      {"chgrp", pbrpc::SETATTR_GID, false, true},
      {"mode with times", pbrpc::SETATTR_MODE | pbrpc::SETATTR_MTIME, false, true},
      {"mtime only", pbrpc::SETATTR_MTIME, false, false},
      {"size and atime", pbrpc::SETATTR_SIZE | pbrpc::SETATTR_ATIME, false, false},
      {"refused chmod", pbrpc::SETATTR_MODE, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = volume_.count("ForgetAccessModes");
    if (c.fails) service_.Reply(ErrnoReply(pbrpc::POSIX_ERROR_EPERM));
    pbrpc::Stat change;
    change.mutable_posix_attrs()->set_mode(0640);
    change.mutable_posix_attrs()->set_mtime_s(1000);
    int32_t attribute_timeout = 0;
    try {
      ops_->SetAttr(0, file_id_t(file_), &change, c.to_set, false, &attribute_timeout);
      // Reached when SetAttr did not throw, so it fails the test if the case expected a refusal.
      // The handler below makes the opposite check.
      EXPECT_FALSE(c.fails) << "no error";
    } catch (const PosixErrorException& e) {
      EXPECT_TRUE(c.fails) << e.what();
    }
    EXPECT_EQ(volume_.count("ForgetAccessModes"), before + (c.forgets ? 1 : 0));
    if (c.forgets) {
      // Being the last recorded call means that the access modes are forgotten after the other
      // volume calls SetAttr makes.
      EXPECT_EQ(volume_.calls().back(), "ForgetAccessModes " + std::to_string(file_));
    }
  }
}

// ---- Access ----

TEST_F(InodeAttributesTest, AccessDenialPropagatesAndIsNotCached) {
  // The denial is used up by the first Access. The second asks again and is granted, giving 2
  // requests, and the third is answered from that grant. Grants count per set of flags, so asking
  // with 4 raises the count to 3.
  service_.Reply(ErrnoReply(pbrpc::POSIX_ERROR_EACCES));
  try {
    ops_->Access(0, file_id_t(file_), 2);
    ADD_FAILURE() << "no error";
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(e.posix_errno(), EACCES);
  }
  ops_->Access(0, file_id_t(file_), 2);
  ops_->Access(0, file_id_t(file_), 2);
  EXPECT_EQ(service_.calls(MetadataService::kAccessProcId), 2u);
  // Other flags are asked for.
  ops_->Access(0, file_id_t(file_), 4);
  EXPECT_EQ(service_.calls(MetadataService::kAccessProcId), 3u);
}

// ---- StatFS ----

TEST_F(InodeAttributesTest, StatFsReturnsTheRegistrysRecord) {
  dir::StatVolumeResponse::StatRecord record = VolumeRegistryService::DefaultStatRecord();
  // A value set apart from the default record, so the comparison shows that this very record came
  // back, both from the registry and from the cache.
  record.set_bavail(12345);
  registry_.SetStatRecords({record});
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ops_->StatFS().SerializeAsString(), record.SerializeAsString());
  }
  EXPECT_EQ(registry_.calls(VolumeRegistryService::kStatVolumeProcId), 1u);
}

// Neither no record nor two records give a usable answer. StatFS must then log the count and
// return an empty record without throwing, and the next call has to ask the registry again.
TEST_F(InodeAttributesTest, StatFsWithoutExactlyOneRecordAnswersAnEmptyRecord) {
  for (size_t count : {size_t{0}, size_t{2}}) {
    SCOPED_TRACE(count);
    CreateOperations();
    registry_.SetStatRecords(std::vector<dir::StatVolumeResponse::StatRecord>(
        count, VolumeRegistryService::DefaultStatRecord()));
    const size_t before = registry_.calls(VolumeRegistryService::kStatVolumeProcId);
    LogCapture log;
    EXPECT_EQ(ops_->StatFS().ByteSizeLong(), 0u);
    EXPECT_EQ(log.Count("Received " + std::to_string(count) +
                        " stat records for volume volume-uuid-1."),
              1);
    // Nothing was cached.
    ops_->StatFS();
    EXPECT_EQ(registry_.calls(VolumeRegistryService::kStatVolumeProcId), before + 2);
  }
}

// ---- RevalidateInode ----

class RevalidateInodeTest : public InodeAttributesTest {
 protected:
  // Gives the file a second name and makes the cache learn both.
  void LearnTwoNames() {
    // The link has to exist before the lookups, since it is through them that the cache learns
    // which names lead to the file. Revalidation depends on those known names.
    service_.Link(file_, kRoot, "second");
    ops_->Lookup(0, file_id_t(kRoot), "file");
    ops_->Lookup(0, file_id_t(kRoot), "second");
  }
  // Another file now has the name.
  int64_t Replace(const std::string& name) {
    // Removes just this name. The new file gets its own id, while the cache still connects the
    // name with the old file until it is looked up again.
    service_.Unlink(kRoot, name);
    return service_.CreateFile(kRoot, name);
  }

  pbrpc::Stat stat_;
  std::pair<file_id_t, std::string> link_{file_id_t(0), ""};
};

// Revalidation looks up the known names again and compares the ids found. "file" still leads to
// file_, "second" leads elsewhere, so exactly one name changed and its new file is taken as the
// current one.
TEST_F(RevalidateInodeTest, OneChangedNameGivesTheCurrentFile) {
  LearnTwoNames();
  const int64_t current = Replace("second");
  const size_t lookups = service_.calls(MetadataService::kLookupEntryProcId);

  EXPECT_TRUE(ops_->RevalidateInode(0, file_id_t(file_), &stat_, &link_));
  EXPECT_EQ(stat_.file_id(), current);
  EXPECT_EQ(link_.first, file_id_t(kRoot));
  EXPECT_EQ(link_.second, "second");
  // Both names were asked, bypassing the cache; the name now leads to the new file.
  EXPECT_EQ(service_.calls(MetadataService::kLookupEntryProcId), lookups + 2);
  // Must be answered without another request, which shows that revalidation also replaced the
  // outdated entry for the name.
  EXPECT_EQ(ops_->Lookup(0, file_id_t(kRoot), "second").stat_entry->stat.file_id(), current);
  EXPECT_EQ(service_.calls(MetadataService::kLookupEntryProcId), lookups + 2);
}

// With both names leading to new files there is no telling which one replaced the old file, so the
// result is false and a message is logged.
TEST_F(RevalidateInodeTest, TwoChangedNamesAreAmbiguous) {
  LearnTwoNames();
  Replace("file");
  Replace("second");
  LogCapture log;
  EXPECT_FALSE(ops_->RevalidateInode(0, file_id_t(file_), &stat_, &link_));
  EXPECT_EQ(log.Count("Cannot update stat for " + std::to_string(file_) +
                      " due to ambiguous links"),
            1);
}

// Without known names there is nothing to ask, so no request is sent. Afterwards the count is
// before + 4: two lookups from LearnTwoNames() and two from the revalidation, which finds both
// names unchanged.
TEST_F(RevalidateInodeTest, UnchangedOrUnknownNamesGiveFalse) {
  const size_t before = service_.calls(MetadataService::kLookupEntryProcId);
  EXPECT_FALSE(ops_->RevalidateInode(0, file_id_t(file_), &stat_, &link_));
  EXPECT_EQ(service_.calls(MetadataService::kLookupEntryProcId), before);

  LearnTwoNames();
  EXPECT_FALSE(ops_->RevalidateInode(0, file_id_t(file_), &stat_, &link_));
  EXPECT_EQ(service_.calls(MetadataService::kLookupEntryProcId), before + 4);
}

TEST_F(RevalidateInodeTest, LookupFailuresPropagate) {
  LearnTwoNames();
  // The name is removed and not replaced, so its lookup gives ENOENT. That error must reach the
  // caller and not be turned into a false result, although "second" still leads to the file.
  service_.Unlink(kRoot, "file");
  try {
    ops_->RevalidateInode(0, file_id_t(file_), &stat_, &link_);
    ADD_FAILURE() << "no error";
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(e.posix_errno(), ENOENT);
  }
}

}  // namespace inode_operations_attributes_test
}  // namespace kelvane::testing

// The plain file's open: the size check against the metadata service's answer, the repair of
// stale segments (on storage only once the file is opened for writing), the end-of-file
// search, reopen, the archive rule and the refusals of broken answers.
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/kelvane_exception.h"
#include "cache/cache_configuration.h"
#include "file/file_options.h"
#include "file/pattern_detector.h"
#include "file/plain_file.h"
#include "io/file_segment.h"
#include "metadata/GlobalTypes.pb.h"
#include "pbrpc/RPC.pb.h"
#include "testing/log_capture.h"
#include "util/open_file_info.h"

#include "file/plain_file_fixture.h"

namespace kelvane::testing {
namespace plain_file_open_test {

constexpr uint32_t kRead = pbrpc::SYSTEM_V_FCNTL_H_O_RDONLY;
constexpr uint32_t kReadWrite = pbrpc::SYSTEM_V_FCNTL_H_O_RDWR;
constexpr uint32_t kCreate = pbrpc::SYSTEM_V_FCNTL_H_O_CREAT | pbrpc::SYSTEM_V_FCNTL_H_O_RDWR;
constexpr int64_t kSegment = 1024 * 1024;

using Storage = standin::StorageCluster;

class PlainFileOpenTest : public PlainFileFixture {
 protected:
  // Creates `name` with `layout` and closes it.
  void Create(const std::string& name, const standin::MetadataService::StorageLayout& layout) {
    PlainFileSetup setup;
    setup.layout = layout;
    setup.file_name = name;
    setup.open_flags = kCreate;
    // Opened as an existing empty file: a new file has one segment only.
    setup.edit_answer = [](pbrpc::openResponse* answer) { answer->set_file_was_created(false); };
    OpenFile(setup);
    ASSERT_NE(file(), nullptr);
    ASSERT_EQ(CloseFile(), "");
  }

  // The size record every device of the stripe keeps.
  void SetStripeSize(int64_t segment_start, int32_t stripe, int64_t size, int64_t epoch) {
    const std::vector<int64_t> devices = StripeDevices(segment_start, stripe);
    ASSERT_FALSE(devices.empty());
    for (int64_t device : devices) {
      cluster_.SetSizeRecord(device, StripeFileId(segment_start, stripe), size, epoch);
    }
  }

  // An existing file opened with the metadata service reporting {size, epoch}.
  PlainFileSetup Existing(const std::string& name,
                          const standin::MetadataService::StorageLayout& layout, uint32_t flags,
                          int64_t size, int64_t epoch) {
    PlainFileSetup setup;
    setup.layout = layout;
    setup.file_name = name;
    setup.open_flags = flags;
    setup.edit_answer = [size, epoch](pbrpc::openResponse* answer) {
      answer->mutable_stat()->mutable_posix_attrs()->set_size(size);
      answer->mutable_stat()->mutable_system_attrs()->set_truncate_epoch(epoch);
    };
    return setup;
  }

  // {error type, errno} of what the last open threw; {0, 0} when it threw nothing of that kind.
  std::pair<int32_t, int32_t> LastErrorResponse(std::string* text) {
    if (last_error_ == nullptr) return {0, 0};
    try {
      std::rethrow_exception(last_error_);
    } catch (const ErrorResponseException& e) {
      *text = e.what();
      return {e.error_type(), e.posix_errno()};
    } catch (const std::exception& e) {
      *text = e.what();
    }
    return {-1, -1};
  }

  int32_t LastPosixErrno() {
    if (last_error_ == nullptr) return 0;
    try {
      std::rethrow_exception(last_error_);
    } catch (const PosixErrorException& e) {
      return e.posix_errno();
    } catch (...) {
    }
    return -1;
  }
};

TEST_F(PlainFileOpenTest, ExtensionListsMatchPlainSuffixes) {
  struct Case {
    const char* name;
    const char* list;
    bool matches;
  } cases[] = {
      {"data.tar.gz", ".zip,.npz,.lza,.tar,.tar.gz,.tgz", true},
      {"data.tar.gz", ".zip,.npz", false},
      {"a.zip", ".zip,.npz", true},
      {"A.ZIP", ".zip,.npz,.lza,.tar,.tar.gz,.tgz", false},
      {"archive.tgz.part", ".tgz", false},
      {"anything", ".zip,", true},       // trailing comma: an empty piece
      {"anything", ".zip,,.npz", true},  // two commas in a row
      {"a.zip", "", false},              // an empty list names nothing
      {"", ".zip", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FileNameMatchesExtensionList(c.name, c.list), c.matches)
        << c.name << " against \"" << c.list << "\"";
  }
}

TEST_F(PlainFileOpenTest, SizeCheckComparesTheComputedRecordWithTheReportedOne) {
  const auto layout = MakeLayout(1, 0, 1, 1, 128 * 1024, 4096, /*open_ended=*/true);
  struct Case {
    const char* what;
    int64_t stored_size, stored_epoch;      // on the stripe's device
    int64_t reported_size, reported_epoch;  // in the open answer
    uint32_t flags;
    bool may_retry;
    int32_t validation_mode;
    int32_t error_type;  // 0: the open succeeds
  } cases[] = {
      {"equal", 10000, 5, 10000, 5, kRead, false, 0, 0},
      {"one byte smaller", 9999, 5, 10000, 5, kRead, false, 0, pbrpc::INCONSISTENT_FILESIZE},
      {"one byte smaller, O_TRUNC", 9999, 5, 10000, 5,
       kReadWrite | pbrpc::SYSTEM_V_FCNTL_H_O_TRUNC, false, 0, 0},
      {"reported epoch older", 5, 6, 10000, 5, kRead, false, 0, 0},
      {"nothing stored, may retry", 0, 0, 10, 3, kRead, true, 0, pbrpc::CONCURRENT_MODIFICATION},
      {"nothing stored, no retry", 0, 0, 10, 3, kRead, false, 0, pbrpc::INCONSISTENT_FILESIZE},
      {"validation off", 9999, 5, 10000, 5, kRead, false, 1, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "checked-" + std::to_string(n++);
    Create(name, layout);
    SetStripeSize(0, 0, c.stored_size, c.stored_epoch);
    PlainFileSetup setup = Existing(name, layout, c.flags, c.reported_size, c.reported_epoch);
    setup.may_retry_open = c.may_retry;
    setup.validation_mode = c.validation_mode;
    const int64_t counted = GetFileIoMetrics().inconsistent_filesize.Get();

    TryOpenFile(setup);
    std::string text;
    const auto [type, posix_errno] = LastErrorResponse(&text);
    EXPECT_EQ(type, c.error_type) << text;
    EXPECT_EQ(GetFileIoMetrics().inconsistent_filesize.Get() - counted,
              c.error_type == pbrpc::INCONSISTENT_FILESIZE ? 1 : 0);
    if (c.error_type != 0) {
      EXPECT_EQ(posix_errno, pbrpc::POSIX_ERROR_NONE);
    }
    if (c.error_type == pbrpc::CONCURRENT_MODIFICATION) {
      EXPECT_EQ(text, "File seems to be deleted concurrently. Please doublecheck");
    }
    if (c.error_type == 0) {
      const FileSizeRecord record = file()->GetFileSizeRecord();
      EXPECT_EQ(record.logical_size_in_bytes(), c.stored_size);
      EXPECT_EQ(record.truncate_epoch(), c.stored_epoch);
    }
  }
}

TEST_F(PlainFileOpenTest, InconsistentSizeTextNamesIdsSizesAndEpochsOnly) {
  const auto layout = MakeLayout(1, 0, 1, 1, 128 * 1024, 4096, true);
  Create("mirrored", layout);
  SetStripeSize(0, 0, 9999, 5);
  TryOpenFile(Existing("mirrored", layout, kRead, 10000, 5));
  std::string text;
  ASSERT_EQ(LastErrorResponse(&text).first, pbrpc::INCONSISTENT_FILESIZE);
  EXPECT_EQ(text.rfind("Was about to open file " + global_file_id() +
                           " with smaller computed file size than reported by metadata service.",
                       0),
            0u)
      << text;
  EXPECT_NE(text.find("'kelvane-tool file-metadata " + global_file_id() +
                      "': reported file size: 10000; reported truncate epoch: 5; computed file "
                      "size: 9999; computed truncate epoch: 5; may retry open: false"),
            std::string::npos)
      << text;
  // The answer's capability must not leak into a message the caller may show or log.
  const std::string signature =
      open_response().file_storage_descriptor().access_capability().signature();
  ASSERT_FALSE(signature.empty());
  EXPECT_EQ(text.find(signature), std::string::npos);
  EXPECT_EQ(text.find("signature"), std::string::npos);
}

// Segment 0 missed the truncate that gave segment 1 epoch 5.
TEST_F(PlainFileOpenTest, StaleSegmentIsRepairedOnStorageOnlyForWriting) {
  const auto layout = MakeLayout(2, kSegment, 1, 1, 128 * 1024, 4096, true);
  Create("stale", layout);
  const int64_t size = kSegment + 100;
  SetStripeSize(0, 0, 300, 4);
  SetStripeSize(kSegment, 0, 100, 5);
  const std::string stale_stripe = StripeFileId(0, 0);
  const int64_t stale_device = StripeDevices(0, 0).front();

  cluster_.ClearRequests();
  {
    LogCapture log;
    OpenFile(Existing("stale", layout, kRead, size, 5));
    ASSERT_NE(file(), nullptr);
    EXPECT_TRUE(cluster_.requests(Storage::kTruncateProcId).empty());
    EXPECT_EQ(cluster_.SizeRecord(stale_device, stale_stripe).truncate_epoch(), 4);
    EXPECT_EQ(log.Count("Fixed inconsistent segment file size"), 0);
    EXPECT_FALSE(file()->SizeRepairedOnOpen());
    // Corrected in memory: the segment now believes the newest epoch.
    const FileSizeRecord first = file()->FindSegment(0).second->GetSegmentFileSizeRecord();
    EXPECT_EQ(first.truncate_epoch(), 5);
    EXPECT_EQ(first.logical_size_in_bytes(), kSegment);
    EXPECT_EQ(file()->GetFileSizeRecord().logical_size_in_bytes(), size);
    ASSERT_EQ(CloseFile(), "");
  }

  cluster_.ClearRequests();
  LogCapture log;
  OpenFile(Existing("stale", layout, kReadWrite, size, 5));
  ASSERT_NE(file(), nullptr);
  const std::vector<Storage::Request> truncates = cluster_.requests(Storage::kTruncateProcId);
  ASSERT_EQ(truncates.size(), 1u);
  EXPECT_EQ(truncates[0].device_id, stale_device);
  const pbrpc::OSDWriteResponse repaired = cluster_.SizeRecord(stale_device, stale_stripe);
  EXPECT_EQ(repaired.size_in_bytes(), kSegment);
  EXPECT_EQ(repaired.truncate_epoch(), 5);
  EXPECT_EQ(log.Count("Fixed inconsistent segment file size " + global_file_id() + "#0 to " +
                      std::to_string(size) + " with truncate epoch 5"),
            1);
  EXPECT_TRUE(file()->SizeRepairedOnOpen());
  EXPECT_EQ(file()->GetFileSizeRecord().logical_size_in_bytes(), size);
}

TEST_F(PlainFileOpenTest, CreatedFileSkipsTheSizeCheck) {
  cluster_.ClearRequests();
  PlainFileSetup setup;
  setup.edit_answer = [](pbrpc::openResponse* answer) {
    // A check would fail on these: the new file's stripes hold nothing.
    answer->mutable_stat()->mutable_posix_attrs()->set_size(10000);
    answer->mutable_stat()->mutable_system_attrs()->set_truncate_epoch(5);
  };
  OpenFile(setup);
  ASSERT_NE(file(), nullptr);
  EXPECT_TRUE(open_response().file_was_created());
  EXPECT_TRUE(cluster_.requests(Storage::kGetFileSizeProcId).empty());
  EXPECT_EQ(file()->GetFileSizeRecord().logical_size_in_bytes(), 0);
  // The stripes know they are new: their first request says so.
  ASSERT_EQ(Write(0, "new data", /*sync=*/true), 8) << last_exception();
  const std::vector<Storage::Request> writes = cluster_.requests(Storage::kWriteProcId);
  ASSERT_FALSE(writes.empty());
  EXPECT_TRUE(writes.front().request.initial_rpc_after_creation());
}

TEST_F(PlainFileOpenTest, BrokenAnswersAreRefusedWithEio) {
  // The metadata service claims to have created a file of two segments.
  PlainFileSetup two;
  two.layout = MakeLayout(2, kSegment, 1, 1, 128 * 1024, 4096, true);
  two.edit_answer = [](pbrpc::openResponse* answer) { answer->set_file_was_created(true); };
  EXPECT_NE(TryOpenFile(two), "");
  EXPECT_EQ(LastPosixErrno(), EIO);

  struct Case {
    const char* what;
    void (*edit)(pbrpc::openResponse*);
  } cases[] = {
      {"no segments",
       [](pbrpc::openResponse* a) {
         a->mutable_file_storage_descriptor()->mutable_file_layout()->clear_segment();
       }},
      {"no stat", [](pbrpc::openResponse* a) { a->clear_stat(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PlainFileSetup setup;
    setup.open = false;
    OpenFile(setup);
    ASSERT_NE(file(), nullptr);
    pbrpc::openResponse answer = open_response();
    c.edit(&answer);
    try {
      file()->OpenWithPrefetch(setup.open_flags, answer, false, nullptr, false, nullptr);
      ADD_FAILURE() << "opened";
    } catch (const PosixErrorException& e) {
      EXPECT_EQ(e.posix_errno(), EIO);
    }
  }
}

TEST_F(PlainFileOpenTest, FindEofSegmentTable) {
  PlainFileSetup setup;
  setup.layout = MakeLayout(3, kSegment, 1, 1, 128 * 1024, 4096, true);
  setup.open = false;
  OpenFile(setup);
  ASSERT_NE(file(), nullptr);
  struct Case {
    const char* what;
    int64_t sizes[3];  // relative to each segment
    int64_t epochs[3];
    int64_t expected_epoch;
    int64_t eof_size;
    std::vector<bool> needs_repair;
  } cases[] = {
      {"all current", {kSegment, kSegment, 100}, {5, 5, 5}, 5, 2 * kSegment + 100,
       {false, false, false}},
      {"only the first holds data", {300, 0, 0}, {5, 5, 5}, 5, 300, {false, false, false}},
      {"empty later segments, older epochs", {300, 0, 0}, {5, 4, 0}, 5, 300,
       {false, true, true}},
      {"stale data behind the end", {kSegment, 500, 700}, {5, 5, 4}, 5, kSegment + 500,
       {false, false, true}},
      {"nothing current: segment 0", {100, 0, 0}, {4, 5, 5}, 5, 100, {true, false, false}},
      {"nothing at all", {0, 0, 0}, {3, 3, 3}, 5, 0, {true, true, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (int i = 0; i < 3; ++i) {
      FileSizeRecord record;
      record.set_logical_size_in_bytes(i * kSegment + c.sizes[i]);
      record.set_truncate_epoch(c.epochs[i]);
      file()->FindSegment(i * kSegment).second->SetFileSizeRecord(record);
    }
    int64_t eof_size = -1;
    std::vector<bool> needs_repair;
    file()->FindEofSegment(kSegment, c.expected_epoch, &eof_size, &needs_repair);
    EXPECT_EQ(eof_size, c.eof_size);
    EXPECT_EQ(needs_repair, c.needs_repair);
  }
}

TEST_F(PlainFileOpenTest, ReopenSpreadsTheKnownRecordWithoutAskingStorage) {
  const auto layout = MakeLayout(2, kSegment, 1, 1, 128 * 1024, 4096, true);
  Create("reopened", layout);
  OpenFile(Existing("reopened", layout, kRead, 0, 0));
  ASSERT_NE(file(), nullptr);
  cluster_.ClearRequests();

  FileSizeRecord known;
  known.set_logical_size_in_bytes(kSegment + 100);
  known.set_truncate_epoch(2);
  pbrpc::openResponse answer = open_response();
  answer.mutable_stat()->mutable_posix_attrs()->set_size(kSegment + 100);
  answer.mutable_stat()->mutable_system_attrs()->set_truncate_epoch(2);
  file()->Reopen(kRead, answer, known, nullptr);

  EXPECT_TRUE(cluster_.requests(Storage::kGetFileSizeProcId).empty());
  const FileSizeRecord first = file()->FindSegment(0).second->GetSegmentFileSizeRecord();
  const FileSizeRecord second = file()->FindSegment(kSegment).second->GetSegmentFileSizeRecord();
  EXPECT_EQ(first.logical_size_in_bytes(), kSegment);
  EXPECT_EQ(second.logical_size_in_bytes(), 100);
  EXPECT_EQ(second.truncate_epoch(), 2);
  EXPECT_EQ(file()->GetFileSizeRecord().logical_size_in_bytes(), kSegment + 100);
  EXPECT_EQ(file()->GetFileSizeRecord().truncate_epoch(), 2);
}

TEST_F(PlainFileOpenTest, ArchiveRuleOnReadOnlyOpens) {
  constexpr int64_t kObject = 256 * 1024;
  constexpr int64_t kSize = 3 * kObject;
  const auto layout = MakeLayout(1, 0, 1, 1, kObject, 4096, true);
  struct Case {
    const char* name;
    uint32_t flags;
    bool aggressive;
    bool end_of_file;
  } cases[] = {
      {"data.tar.gz", kRead, true, false},
      {"a.zip", kRead, true, true},
      {"A.ZIP", kRead, false, false},
      {"b.zip", kReadWrite, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Create(c.name, layout);
    SetStripeSize(0, 0, kSize, 0);
    cluster_.ClearRequests();
    OpenFile(Existing(c.name, layout, c.flags, kSize, 0));
    ASSERT_NE(file(), nullptr);
    EXPECT_EQ(file()->pattern_detector()->GetIoMode() == PatternDetector::kIoModeReading,
              c.aggressive);
    EXPECT_EQ(file()->cache_configuration()->quorum_read_size_limit() == kObject, c.aggressive);
    // Close joins the background tasks: what the prefetch sent has arrived by then.
    ASSERT_EQ(CloseFile(), "");
    bool read_last_object = false;
    for (const Storage::Request& r : cluster_.requests()) {
      if ((r.proc_id == Storage::kReadProcId && r.request.read_request().object_number() == 2) ||
          (r.proc_id == Storage::kInconsistentReadProcId &&
           r.request.inconsistent_read_request().object_number() == 2)) {
        read_last_object = true;
      }
    }
    EXPECT_EQ(read_last_object, c.end_of_file);
  }
}

TEST_F(PlainFileOpenTest, QuorumReadsOffUnlessAPlainReadOnlyOpen) {
  const auto layout = MakeLayout(1, 0, 1, 1, 128 * 1024, 4096, true);
  struct Case {
    const char* what;
    uint32_t flags;
    void (*policy)(pbrpc::IoPolicy*);
    bool quorum;
  } cases[] = {
      {"read-only", kRead, [](pbrpc::IoPolicy*) {}, true},
      {"read-write", kReadWrite, [](pbrpc::IoPolicy*) {}, false},
      {"negative priority", kRead, [](pbrpc::IoPolicy* p) { p->set_io_priority_override(-1); },
       false},
      {"direct I/O always", kRead,
       [](pbrpc::IoPolicy* p) { p->set_direct_io(pbrpc::ENABLE_ALWAYS); }, false},
      {"prefetching off", kRead, [](pbrpc::IoPolicy* p) { p->set_enable_prefetching(false); },
       false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "quorum-" + std::to_string(n++);
    Create(name, layout);
    PlainFileSetup setup = Existing(name, layout, c.flags, 0, 0);
    pbrpc::IoPolicy policy;
    c.policy(&policy);
    setup.io_policy = policy;
    OpenFile(setup);
    ASSERT_NE(file(), nullptr);
    EXPECT_EQ(file()->cache_configuration()->quorum_read_enabled(), c.quorum);
  }
}

TEST_F(PlainFileOpenTest, EncryptionContextReachesTheOpenFileTable) {
  PlainFileSetup setup;
  setup.open = false;
  OpenFile(setup);
  ASSERT_NE(file(), nullptr);
  pbrpc::openResponse answer = open_response();
  answer.mutable_encryption_context()->set_key_owner(pbrpc::FileEncryptionContext::SYSTEM);
  answer.mutable_encryption_context()->set_file_encryption_method(pbrpc::AES_XTS_256);
  auto info = std::make_shared<OpenFileInfo>();
  file()->OpenWithPrefetch(setup.open_flags, answer, false, info, false, nullptr);
  EXPECT_EQ(info->encryption().key_owner(), pbrpc::FileEncryptionContext::SYSTEM);
  EXPECT_EQ(info->encryption().file_encryption_method(), pbrpc::AES_XTS_256);
}

}  // namespace plain_file_open_test
}  // namespace kelvane::testing

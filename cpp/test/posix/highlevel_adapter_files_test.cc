// The path adapter's files by handle on the stand-in cluster: what the opens send, data
// through handles, release, and the errors callers get.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/kelvane_exception.h"
#include "cache/read_result.h"
#include "file/file_handle.h"
#include "posix/adapter_fixture.h"
#include "posix/mock_file_handle.h"
#include "standin/metadata_service.h"
#include "standin/storage_service.h"
#include "testing/metric_values.h"

namespace kelvane {
namespace highlevel_adapter_files_test {

using standin::MetadataService;

// How many operations of `kind` the watchdogs counted so far ("fsync=3 ..." in the metric's
// text); 0 before the first.
int64_t OperationCount(int kind) {
  // The space in front lets the first entry match like the others, since every key is searched
  // with a leading space. That space in turn ties the match to a whole name: " sync=" is not found
  // inside " fsync=3".
  const std::string text = " " + testing::MetricText("/client/filesystem_operations/total");
  const std::string key = std::string(" ") + kOperationNames[kind] + "=";
  const size_t at = text.find(key);
  // Parsing stops at the first character that is no digit, so "3 " followed by further entries
  // yields 3.
  return at == std::string::npos ? 0 : std::stoll(text.substr(at + key.size()));
}

// The name given to StartAdapter decides how paths read. Without one, the first path component is
// the volume ("/alpha/d/f"); with "alpha", paths start at that volume's root ("/f").
class HighlevelAdapterFilesTest : public testing::AdapterFixture {
 protected:
  MetadataService* alpha() { return cluster_.metadata(alpha_uuid_); }

  // Creating opens and opens by id both arrive under this procedure, so tests look at file_name
  // and open_file_id to tell them apart. Call it right after the open in question, because a later
  // open replaces the answer.
  pbrpc::CreateOrOpenRequest LastOpenRequest() {
    return alpha()->last_request<pbrpc::CreateOrOpenRequest>(MetadataService::kCreateOrOpenProcId);
  }

  // The bytes [offset, offset + size) read through the adapter, or the errno as text.
  std::string ReadBack(HighlevelAdapter* adapter, FileHandle* fh, int64_t offset, int64_t size) {
    // The buffer starts at the full size asked for and is cut to the count returned, so a short
    // read at the end of the file is not padded with zeros. Asking for 64 bytes of a 13-byte file
    // gives 13.
    std::string data(static_cast<size_t>(size), '\0');
    // The collector is given the string's own memory, so the string must not be resized until the
    // read has returned.
    ReadResultCollector collector(size, reinterpret_cast<uint8_t*>(data.data()));
    const int result = adapter->read(collector.GetView(), static_cast<uint64_t>(size), offset, fh,
                                     FileIoCallback());
    // The adapter reports failure as a negative errno. Turning it into text lets one EXPECT_EQ
    // check either data or an error, as in "errno " followed by EPERM.
    if (result < 0) return "errno " + std::to_string(-result);
    data.resize(static_cast<size_t>(result));
    return data;
  }

  // Arguments are passed on unchecked, null path and null `fh` included, so the error tests can
  // use it too. The result is 0 or a negative errno.
  int Open(HighlevelAdapter* adapter, const char* path, int flags, FileHandle** fh) {
    return adapter->open(path, flags, fh, /*page_cache_mode=*/nullptr, false, false,
                         /*io_policy=*/nullptr, false);
  }
};

// This form of open has no mode argument, so the adapter has to supply one. Mode and umask travel
// separately and the mask is not applied beforehand: 0666 is sent beside 022, and the file ends up
// with 0666 & ~022 = 0644.
TEST_F(HighlevelAdapterFilesTest, OpenWithCreateSendsDefaultModeCallersUmaskAndNoEstimate) {
  HighlevelAdapter* adapter = StartAdapter();
  const int64_t directory = alpha()->MakeDirectory(MetadataService::kRootId, "d");
  FileHandle* fh = nullptr;
  ASSERT_EQ(Open(adapter, "/alpha/d/f", O_RDWR | O_CREAT, &fh), 0);
  ASSERT_NE(fh, nullptr);

  const pbrpc::CreateOrOpenRequest request = LastOpenRequest();
  EXPECT_EQ(request.volume_uuid(), alpha_uuid_);
  EXPECT_EQ(request.parent_id(), directory);
  EXPECT_EQ(request.file_name(), "f");
  EXPECT_FALSE(request.has_open_file_id());
  // The request carries the protocol's own flag values, not those of <fcntl.h>, because the latter
  // differ between platforms.
  EXPECT_EQ(request.flags(), static_cast<uint32_t>(pbrpc::SYSTEM_V_FCNTL_H_O_RDWR |
                                                   pbrpc::SYSTEM_V_FCNTL_H_O_CREAT));
  EXPECT_EQ(request.mode(), 0666u);
  ASSERT_TRUE(request.has_umask());
  EXPECT_EQ(request.umask(), 022u);  // the caller's (the fixture's context)
  EXPECT_FALSE(request.has_estimated_file_size());
  // The file a local open(2) would have made.
  const std::optional<int64_t> id = alpha()->Lookup(directory, "f");
  // An assertion and not an expectation, because the next line dereferences the id.
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(alpha()->GetStat(*id)->posix_attrs().mode() & 07777, 0644u);

  EXPECT_EQ(adapter->release(0, &fh), 0);
  EXPECT_EQ(fh, nullptr);
}

// Without O_CREAT the path is first resolved to a file id, and the request names the file by that
// id alone.
TEST_F(HighlevelAdapterFilesTest, OpenWithoutCreateOpensThePathById) {
  HighlevelAdapter* adapter = StartAdapter();
  const int64_t file = alpha()->CreateFile(MetadataService::kRootId, "f");
  FileHandle* fh = nullptr;
  ASSERT_EQ(Open(adapter, "/alpha/f", O_RDONLY | O_DIRECT, &fh), 0);
  const pbrpc::CreateOrOpenRequest request = LastOpenRequest();
  EXPECT_EQ(request.open_file_id(), file);
  EXPECT_FALSE(request.has_file_name());
  EXPECT_EQ(request.flags(), static_cast<uint32_t>(pbrpc::SYSTEM_V_FCNTL_H_O_RDONLY |
                                                   pbrpc::SYSTEM_V_FCNTL_H_O_DIRECT));
  EXPECT_EQ(adapter->release(0, &fh), 0);
}

// The umask comes from the options when set there, otherwise from the caller. An estimate of 0
// counts as none: the field is left out of the request instead of being sent as 0.
TEST_F(HighlevelAdapterFilesTest, CreateSendsModeUmaskAndEstimate) {
  const struct {
    const char* name;
    // -1 marks "unset" because 0 is itself a valid umask.
    int options_umask;  // -1: unset, the caller's applies
    int64_t estimate;   // -1: the short form `create`
    uint32_t expected_umask;
    std::optional<int64_t> expected_estimate;
  } cases[] = {
      {"estimate", -1, 1 << 20, 022, 1 << 20},
      {"short_form", -1, -1, 022, std::nullopt},
      {"zero_estimate", -1, 0, 022, std::nullopt},
      {"options_umask", 077, 4096, 077, 4096},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The umask is an option of the adapter and not of the call, so each case starts its own.
    HighlevelAdapter* adapter =
        StartAdapter("alpha", "", [&](FuseOptions* options) { options->umask_ = c.options_umask; });
    // Every case creates a file of its own, so none of them finds one left by the case before.
    const std::string path = std::string("/") + c.name;
    FileHandle* fh = nullptr;
    const int result =
        c.estimate < 0
            ? adapter->create(path.c_str(), 0640, O_WRONLY | O_CREAT, &fh, nullptr, "text")
            : adapter->createWithFileSizeEstimate(path.c_str(), 0640, O_WRONLY | O_CREAT,
                                                  c.estimate, &fh, nullptr, "text", nullptr);
    ASSERT_EQ(result, 0);
    const pbrpc::CreateOrOpenRequest request = LastOpenRequest();
    EXPECT_EQ(request.file_name(), c.name);
    EXPECT_EQ(request.parent_id(), MetadataService::kRootId);
    EXPECT_EQ(request.mode(), 0640u);
    EXPECT_EQ(request.umask(), c.expected_umask);
    if (c.expected_estimate.has_value()) {
      EXPECT_EQ(request.estimated_file_size(), *c.expected_estimate);
    } else {
      EXPECT_FALSE(request.has_estimated_file_size());
    }
    EXPECT_EQ(adapter->release(0, &fh), 0);
  }
}

TEST_F(HighlevelAdapterFilesTest, DataWrittenThroughOneHandleIsReadThroughAnother) {
  HighlevelAdapter* adapter = StartAdapter("alpha");
  FileHandle* writer = nullptr;
  ASSERT_EQ(Open(adapter, "/f", O_RDWR | O_CREAT, &writer), 0);
  const std::string data = "hello kelvane";
  EXPECT_EQ(adapter->write(data.data(), data.size(), 0, /*sync=*/false, writer, FileIoCallback()),
            static_cast<int64_t>(data.size()));
  // Counts are compared with a baseline, as earlier operations may already have been counted. The
  // two kinds must move separately: the datasync call raises only the fdatasync count, the other
  // call the fsync count.
  const int64_t fsyncs = OperationCount(kOpFsync);
  const int64_t fdatasyncs = OperationCount(kOpFdatasync);
  EXPECT_EQ(adapter->fsync(writer, /*datasync=*/true), 0);
  EXPECT_EQ(OperationCount(kOpFdatasync), fdatasyncs + 1);
  EXPECT_EQ(OperationCount(kOpFsync), fsyncs);
  EXPECT_EQ(adapter->fsync(writer, /*datasync=*/false), 0);
  EXPECT_EQ(OperationCount(kOpFsync), fsyncs + 1);
  EXPECT_EQ(adapter->flush(writer), 0);
  // On success this returns the file size, here 13, and not 0.
  EXPECT_EQ(adapter->MaybePushFileSizeToMetadata(writer), static_cast<int64_t>(data.size()));

  FileHandle* reader = nullptr;
  ASSERT_EQ(Open(adapter, "/f", O_RDONLY, &reader), 0);
  EXPECT_EQ(ReadBack(adapter, reader, 0, 64), data);
  // Offset 6 skips "hello " and the 7 bytes after it reach exactly to the end of the file.
  EXPECT_EQ(ReadBack(adapter, reader, 6, 7), "kelvane");

  // Truncation through the writer; the reader sees the shorter file.
  EXPECT_EQ(adapter->ftruncate(5, writer), 0);
  EXPECT_EQ(ReadBack(adapter, reader, 0, 64), "hello");
  // Growing by fallocate fills with zeros.
  EXPECT_EQ(adapter->fallocate(writer, /*zero_range=*/false, 0, 8, FileIoCallback()), 0);
  // The length is spelled out because a string built from the literal alone would stop at the
  // first zero byte. Five bytes were left by the truncation, so growing to 8 adds three zeros.
  EXPECT_EQ(ReadBack(adapter, reader, 0, 64), std::string("hello\0\0\0", 8));

  EXPECT_EQ(adapter->release(0, &reader), 0);
  EXPECT_EQ(adapter->release(0, &writer), 0);
  EXPECT_EQ(reader, nullptr);
  EXPECT_EQ(writer, nullptr);
}

// Release first gives up the owner's locks and then closes the handle. The close must happen even
// if the first step throws, and the caller's pointer is cleared in every case. Only the reported
// result depends on which step failed and how.
TEST_F(HighlevelAdapterFilesTest, ReleaseDestroysTheHandleWhateverFails) {
  HighlevelAdapter* adapter = StartAdapter("alpha");
  // The kind of exception matters: a KelvaneException from the unlock is tolerated and the result
  // stays 0, while a plain std::runtime_error is reported as -EIO, although the close itself
  // succeeds.
  enum class LockFailure { kNone, kKelvane, kForeign };
  const struct {
    const char* name;
    LockFailure lock_failure;
    bool close_fails;
    int expected;
  } cases[] = {
      {"clean", LockFailure::kNone, false, 0},
      // A failed lock release is only a warning.
      {"locks", LockFailure::kKelvane, false, 0},
      {"close", LockFailure::kNone, true, -EIO},
      {"locks_and_close", LockFailure::kKelvane, true, -EIO},
      {"foreign_lock_failure", LockFailure::kForeign, false, -EIO},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::NiceMock<testing::MockFileHandle> handle;
    // A default action and not an expectation: the adapter may ask for the id any number of times,
    // or not at all.
    ON_CALL(handle, GetGlobalFileId()).WillByDefault(::testing::Return("vol:7"));
    // The mock is declared inside the loop, so its expectations are verified at the end of each
    // case. Each branch expects exactly one unlock, for the owner 42 that is passed to release
    // below.
    switch (c.lock_failure) {
      case LockFailure::kNone:
        EXPECT_CALL(handle, ReleaseLocksOfOwner(42));
        break;
      case LockFailure::kKelvane:
        EXPECT_CALL(handle, ReleaseLocksOfOwner(42))
            .WillOnce(::testing::Throw(KelvaneException("lock service gone")));
        break;
      case LockFailure::kForeign:
        EXPECT_CALL(handle, ReleaseLocksOfOwner(42))
            .WillOnce(::testing::Throw(std::runtime_error("not ours")));
        break;
    }
    // Whatever the unlock did, one Release is expected, including after the foreign exception.
    if (c.close_fails) {
      EXPECT_CALL(handle, Release(nullptr))
          .WillOnce(::testing::Throw(PosixErrorException(EIO, "flush on close lost")));
    } else {
      EXPECT_CALL(handle, Release(nullptr));
    }
    // The mock lives on the stack, so release may end the handle only through Release() and must
    // not delete it.
    FileHandle* fh = &handle;
    EXPECT_EQ(adapter->release(42, &fh), c.expected);
    // Cleared on failure too, so a caller who gets -EIO holds no pointer to release a second time.
    EXPECT_EQ(fh, nullptr);
  }
}

TEST_F(HighlevelAdapterFilesTest, ReleaseClosesTheFileWhenTheStorageRefusesTheUnlock) {
  HighlevelAdapter* adapter = StartAdapter("alpha");
  FileHandle* fh = nullptr;
  ASSERT_EQ(Open(adapter, "/f", O_RDWR | O_CREAT, &fh), 0);
  // The lock is taken for the same owner, 42, that release names later; without a lock held there
  // would be no unlock to refuse.
  ASSERT_NE(fh->SetLock(42, 0, 100, /*exclusive=*/true, /*wait=*/false), nullptr);
  standin::StorageCluster::Fault refusal;
  refusal.kind = standin::StorageCluster::FaultKind::kError;
  // Only unlocks are refused, so the close that follows can still succeed.
  refusal.proc_id = standin::StorageCluster::kUnlockProcId;
  refusal.count = -1;
  refusal.posix_errno = EIO;
  refusal.message = "unlock refused";
  cluster_.storage().AddFault(refusal);

  EXPECT_EQ(adapter->release(42, &fh), 0);
  EXPECT_EQ(fh, nullptr);
  // Shows that the unlock was really sent. Otherwise the 0 above could come from a release that
  // never met the fault.
  EXPECT_FALSE(cluster_.storage().requests(standin::StorageCluster::kUnlockProcId).empty());
  cluster_.storage().ClearFaults();
}

// The length is end minus begin: 12288 - 4096 = 8192. Equal ends give length 0 and are still
// handed on, whereas an end before the begin is refused with -EINVAL (see
// NullHandlesAreInvalidArguments). The mock is strict, so any other call on the handle fails the
// test.
TEST_F(HighlevelAdapterFilesTest, MergeHandsTheFileLayerBeginAndLength) {
  HighlevelAdapter* adapter = StartAdapter("alpha");
  ::testing::StrictMock<testing::MockFileHandle> handle;
  // The caller gives [begin, end]; the file layer takes begin and length.
  EXPECT_CALL(handle, Merge(Range(4096, 8192), 7));
  EXPECT_EQ(adapter->merge(&handle, 4096, 12288, 7), 0);
  EXPECT_CALL(handle, Merge(Range(0, 0), 8))
      .WillOnce(::testing::Throw(PosixErrorException(ESTALE, "no underlay")));
  // The errno inside the exception reaches the caller negated.
  EXPECT_EQ(adapter->merge(&handle, 0, 0, 8), -ESTALE);
}

// Using a handle against its open mode gives EPERM, not the EBADF that read(2) and write(2) return
// for a descriptor opened the other way. Truncating and merging need write access just as writing
// does.
TEST_F(HighlevelAdapterFilesTest, AccessModeOfTheHandleIsEnforced) {
  HighlevelAdapter* adapter = StartAdapter("alpha");
  alpha()->CreateFile(MetadataService::kRootId, "f");
  FileHandle* reader = nullptr;
  ASSERT_EQ(Open(adapter, "/f", O_RDONLY, &reader), 0);
  const char byte = 'x';
  EXPECT_EQ(adapter->write(&byte, 1, 0, false, reader, FileIoCallback()), -EPERM);
  EXPECT_EQ(adapter->ftruncate(0, reader), -EPERM);
  EXPECT_EQ(adapter->merge(reader, 0, 4096, 0), -EPERM);

  FileHandle* writer = nullptr;
  ASSERT_EQ(Open(adapter, "/f", O_WRONLY, &writer), 0);
  EXPECT_EQ(ReadBack(adapter, writer, 0, 1), "errno " + std::to_string(EPERM));
  EXPECT_EQ(adapter->release(0, &writer), 0);
  EXPECT_EQ(adapter->release(0, &reader), 0);
}

TEST_F(HighlevelAdapterFilesTest, OpenErrorsLeaveTheCallersPointerAlone) {
  HighlevelAdapter* adapter = StartAdapter();
  alpha()->CreateFile(MetadataService::kRootId, "f");
  // A non-null marker that is never dereferenced. Starting from null would not show whether a
  // failed open had stored null or had left the pointer alone.
  FileHandle* const untouched = reinterpret_cast<FileHandle*>(0x1);
  // A missing parent is ENOENT and a file used as a parent is ENOTDIR. Paths that name no volume,
  // or climb above the root, are EINVAL: "/alpha/../../f" goes up two levels from a depth of one.
  const struct {
    const char* path;
    int flags;
    int expected;
  } cases[] = {
      {"/alpha/missing", O_RDONLY, -ENOENT},
      {"/alpha/missing/f", O_RDWR | O_CREAT, -ENOENT},
      {"/alpha/f/g", O_RDWR | O_CREAT, -ENOTDIR},
      {nullptr, O_RDONLY, -EINVAL},
      {nullptr, O_RDWR | O_CREAT, -EINVAL},
      {"/", O_RDWR | O_CREAT, -EINVAL},
      {"/..", O_RDONLY, -EINVAL},
      {"/alpha/../../f", O_RDONLY, -EINVAL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path == nullptr ? "(null)" : c.path);
    FileHandle* fh = untouched;
    EXPECT_EQ(Open(adapter, c.path, c.flags, &fh), c.expected);
    EXPECT_EQ(fh, untouched);
  }
  // The path is valid here, so the missing output pointer alone accounts for the error.
  EXPECT_EQ(Open(adapter, "/alpha/f", O_RDONLY, nullptr), -EINVAL);
}

TEST_F(HighlevelAdapterFilesTest, NullHandlesAreInvalidArguments) {
  HighlevelAdapter* adapter = StartAdapter("alpha");
  FileHandle* fh = nullptr;
  // A real, writable handle, so that cases such as "write from nothing" or "merge backwards" have
  // just one thing wrong with them.
  ASSERT_EQ(Open(adapter, "/f", O_RDWR | O_CREAT, &fh), 0);
  char buffer[8] = {};
  ReadResultCollector collector(sizeof(buffer), reinterpret_cast<uint8_t*>(buffer));
  struct stat st = {};
  const struct {
    const char* name;
    // int64_t is wide enough for the byte counts of read and write as well as the plain int
    // results of the other calls.
    std::function<int64_t()> call;
  } cases[] = {
      {"read", [&] { return adapter->read(collector.GetView(), 8, 0, nullptr, {}); }},
      {"read into nothing", [&] { return adapter->read(nullptr, 8, 0, fh, {}); }},
      {"write", [&] { return adapter->write(buffer, 8, 0, false, nullptr, {}); }},
      {"write from nothing", [&] { return adapter->write(nullptr, 8, 0, false, fh, {}); }},
      {"flush", [&] { return adapter->flush(nullptr); }},
      {"fsync", [&] { return adapter->fsync(nullptr, true); }},
      {"ftruncate", [&] { return adapter->ftruncate(0, nullptr); }},
      {"fallocate", [&] { return adapter->fallocate(nullptr, false, 0, 1, {}); }},
      {"merge", [&] { return adapter->merge(nullptr, 0, 1, 0); }},
      {"merge backwards", [&] { return adapter->merge(fh, 10, 1, 0); }},
      {"push size", [&] { return adapter->MaybePushFileSizeToMetadata(nullptr); }},
      {"release", [&] { return adapter->release(0, nullptr); }},
      {"stat handle", [&] { return adapter->StatHandle(nullptr, &st); }},
      {"stat path", [&] { return adapter->StatPath("/f", nullptr); }},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.call(), -EINVAL) << c.name;
  }
  // The table passed a null address to release; here the address is valid but the handle stored at
  // it is null.
  FileHandle* released = nullptr;
  EXPECT_EQ(adapter->release(0, &released), -EINVAL);
  // The refused calls have left the real handle usable, and it can still be released.
  EXPECT_EQ(adapter->release(0, &fh), 0);
}

// The volume may be given by name or by UUID. The stat is optional: with a null pointer the open
// still succeeds.
TEST_F(HighlevelAdapterFilesTest, OpenByIdFillsTheStatOnlyWhenAsked) {
  HighlevelAdapter* adapter = StartAdapter();
  FileHandle* writer = nullptr;
  ASSERT_EQ(Open(adapter, "/alpha/f", O_WRONLY | O_CREAT, &writer), 0);
  const std::string data(1234, 'x');
  ASSERT_EQ(adapter->write(data.data(), data.size(), 0, true, writer, FileIoCallback()), 1234);
  ASSERT_EQ(adapter->release(0, &writer), 0);
  const int64_t file = *alpha()->Lookup(MetadataService::kRootId, "f");

  FileHandle* fh = nullptr;
  struct stat st = {};
  ASSERT_EQ(adapter->openById("alpha", file, 0, O_RDONLY, 0, &fh, &st, false, false, false, nullptr,
                              false, 0),
            0);
  EXPECT_EQ(LastOpenRequest().open_file_id(), file);
  EXPECT_EQ(st.st_ino, static_cast<ino_t>(file));
  EXPECT_EQ(st.st_size, 1234);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(adapter->release(0, &fh), 0);

  // The same file by the volume's UUID, this time without a stat and with an estimate, which must
  // show up in the request.
  ASSERT_EQ(adapter->openById(alpha_uuid_.c_str(), file, 0, O_RDWR, 1 << 20, &fh, nullptr, false,
                              false, false, nullptr, false, 0),
            0);
  EXPECT_EQ(LastOpenRequest().estimated_file_size(), 1 << 20);
  EXPECT_EQ(adapter->release(0, &fh), 0);

  // Ids must be positive. An unknown volume is EINVAL like a null or empty one, while an unknown
  // file in a known volume is ENOENT.
  const struct {
    const char* volume;
    int64_t file_id;
    int expected;
  } errors[] = {
      {"alpha", 0, -EINVAL}, {"alpha", -3, -EINVAL},   {nullptr, file, -EINVAL},
      {"", file, -EINVAL},   {"gamma", file, -EINVAL}, {"alpha", file + 1000, -ENOENT},
  };
  for (const auto& c : errors) {
    FileHandle* untouched = nullptr;
    EXPECT_EQ(adapter->openById(c.volume, c.file_id, 0, O_RDONLY, 0, &untouched, &st, false, false,
                                false, nullptr, false, 0),
              c.expected)
        << (c.volume == nullptr ? "(null)" : c.volume) << " " << c.file_id;
    EXPECT_EQ(untouched, nullptr);
  }
}

TEST_F(HighlevelAdapterFilesTest, StatOfAPathAndOfItsOpenHandleAgree) {
  HighlevelAdapter* adapter = StartAdapter();
  FileHandle* fh = nullptr;
  ASSERT_EQ(Open(adapter, "/alpha/f", O_RDWR | O_CREAT, &fh), 0);
  const std::string data = "0123456789";
  ASSERT_EQ(adapter->write(data.data(), data.size(), 0, true, fh, FileIoCallback()), 10);
  const int64_t file = *alpha()->Lookup(MetadataService::kRootId, "f");

  struct stat by_path = {};
  struct stat by_handle = {};
  EXPECT_EQ(adapter->StatPath("/alpha/f", &by_path), 0);
  EXPECT_EQ(adapter->StatHandle(fh, &by_handle), 0);
  // Both results go through the same checks against the known id and size, which is how they are
  // shown to agree while the handle is still open.
  for (const struct stat& st : {by_path, by_handle}) {
    EXPECT_EQ(st.st_ino, static_cast<ino_t>(file));
    EXPECT_EQ(st.st_size, 10);
    EXPECT_TRUE(S_ISREG(st.st_mode));
  }
  struct stat st = {};
  EXPECT_EQ(adapter->StatPath("/alpha/missing", &st), -ENOENT);
  EXPECT_EQ(adapter->StatPath(nullptr, &st), -EINVAL);
  EXPECT_EQ(adapter->release(0, &fh), 0);
}

// The caller already holds the metadata service's answer, so the handle is built from it directly.
// The result is a pointer and not a status, which leaves exceptions as the way to report errors.
TEST_F(HighlevelAdapterFilesTest, OpenWithResponseBuildsAHandleWithoutAnotherRequest) {
  HighlevelAdapter* adapter = StartAdapter();
  FileHandle* writer = nullptr;
  ASSERT_EQ(Open(adapter, "/alpha/f", O_RDWR | O_CREAT, &writer), 0);
  const std::string data = "answer";
  ASSERT_EQ(adapter->write(data.data(), data.size(), 0, true, writer, FileIoCallback()),
            static_cast<int64_t>(data.size()));
  // The answer a Java caller got from its own open request.
  const int64_t file = *alpha()->Lookup(MetadataService::kRootId, "f");
  pbrpc::openResponse answer;
  *answer.mutable_file_storage_descriptor() =
      alpha()->StorageDescriptor(alpha_uuid_, file, /*writable=*/false);
  *answer.mutable_stat() = *alpha()->GetStat(file);

  // Counted after the writer's open, so that any further open request would show as a difference.
  const size_t opens = alpha()->calls(MetadataService::kCreateOrOpenProcId);
  FileHandle* reader = adapter->openWithResponse(answer, O_RDONLY, true, true);
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(alpha()->calls(MetadataService::kCreateOrOpenProcId), opens);
  EXPECT_EQ(ReadBack(adapter, reader, 0, 16), data);
  EXPECT_EQ(adapter->release(0, &reader), 0);
  EXPECT_EQ(adapter->release(0, &writer), 0);

  // An answer naming no valid file is refused with an exception, not the end of the process.
  pbrpc::openResponse bad = answer;
  bad.mutable_file_storage_descriptor()->mutable_access_capability()->set_global_file_id(
      "no file id");
  // Written out instead of using EXPECT_THROW because the errno in the exception is checked too.
  try {
    adapter->openWithResponse(bad, O_RDONLY, true, true);
    ADD_FAILURE() << "no exception";
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(e.posix_errno(), EIO);
  }
  // This id has the right "volume:number" form but names an unknown volume, so it fails at a
  // different point from the malformed one. Only the general exception type is required here.
  bad.mutable_file_storage_descriptor()->mutable_access_capability()->set_global_file_id(
      "no-such-volume:5");
  EXPECT_THROW(adapter->openWithResponse(bad, O_RDONLY, true, true), KelvaneException);
}

}  // namespace highlevel_adapter_files_test
}  // namespace kelvane

// The path adapter's maintenance of open files: on replicated files of the stand-in cluster
// (the file layer's refusals and answers), and the erasure-coding context messages through a
// mock handle that fails as a coded segment does (the stand-in has no coded files).
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "JNI/JNI.pb.h"
#include "base/kelvane_exception.h"
#include "file/file_handle.h"
#include "posix/adapter_fixture.h"
#include "posix/mock_file_handle.h"
#include "standin/metadata_service.h"
#include "standin/storage_service.h"

namespace kelvane {
namespace highlevel_adapter_maintenance_test {

using standin::MetadataService;
using ::testing::Return;
using ::testing::StartsWith;
using ::testing::Throw;

// Calls the path adapter's maintenance operations on open handles and tells apart the ways they
// end: a plain answer, a negative errno or an exception. Tests on real files write data through
// OpenFileWithData, pass the handle it returns to the adapter and release it afterwards. The last
// test passes a mock handle whose methods throw. Bad arguments and failures inside the size
// queries come back as negative errno values, whereas a coding operation that is refused or fails
// throws, so those tests have to catch by type.
constexpr int64_t kGiB = int64_t{1} << 30;

class HighlevelAdapterMaintenanceTest : public testing::AdapterFixture {
 protected:
  MetadataService* alpha() { return cluster_.metadata(alpha_uuid_); }

  // A new file "/<name>" of `size` bytes, opened with `flags` through `adapter`.
  FileHandle* OpenFileWithData(HighlevelAdapter* adapter, const std::string& name, int64_t size,
                               int flags) {
    // Starts null so that a failed open shows below. EXPECT_EQ lets the helper run on after a
    // failure, and the null it then returns stops the caller at its ASSERT_NE.
    FileHandle* writer = nullptr;
    const std::string path = "/" + name;
    EXPECT_EQ(adapter->open(path.c_str(), O_RDWR | O_CREAT, &writer, nullptr, false, false, nullptr,
                            false),
              0);
    if (writer == nullptr) return nullptr;
    const std::string data(static_cast<size_t>(size), 'd');
    // write answers with the number of bytes taken, not with 0, so the expected result is the full
    // size.
    EXPECT_EQ(adapter->write(data.data(), data.size(), 0, true, writer, FileIoCallback()), size);
    // O_ACCMODE strips flags other than the access mode. For O_RDWR the writing handle itself is
    // returned; otherwise it is released and the file opened a second time with the given flags,
    // since a read-only handle could not have written the data. In both cases the caller has to
    // release what it gets.
    if ((flags & O_ACCMODE) == O_RDWR) return writer;
    EXPECT_EQ(adapter->release(0, &writer), 0);
    FileHandle* fh = nullptr;
    EXPECT_EQ(adapter->open(path.c_str(), flags, &fh, nullptr, false, false, nullptr, false), 0);
    return fh;
  }
};

// The refused stripes 64 and -1 lie just outside 0 to 63. They are passed with a valid, writable
// handle, which leaves the stripe number as the one thing to refuse. The result must be a returned
// -EINVAL; a call that got as far as this replicated file would throw instead, as a later test
// shows.
TEST_F(HighlevelAdapterMaintenanceTest, NullHandlesAndBadStripesAreInvalidArguments) {
  HighlevelAdapter* adapter = StartAdapter("alpha");
  FileHandle* fh = OpenFileWithData(adapter, "f", 10, O_RDWR);
  ASSERT_NE(fh, nullptr);
  jni::EcRebuildState state;
  const struct {
    const char* name;
    // Results are converted to int64_t, so calls returning int and calls returning int64_t can
    // share one table.
    std::function<int64_t()> call;
  } cases[] = {
      {"CatchUp", [&] { return adapter->CatchUp(nullptr, 0, {1}); }},
      {"GetRebuildState", [&] { return adapter->GetRebuildState(nullptr, 0, &state); }},
      {"GetRebuildState into nothing", [&] { return adapter->GetRebuildState(fh, 0, nullptr); }},
      {"RebuildObject", [&] { return adapter->RebuildObject(nullptr, 0, 1, {0}); }},
      {"RebuildObject stripe 64", [&] { return adapter->RebuildObject(fh, 0, 1, {64}); }},
      {"RebuildStripes", [&] { return adapter->RebuildStripes(nullptr, 0, {0}); }},
      {"RebuildStripes stripe -1",
       [&] {
         // One bad entry spoils the list: 2 is in range, yet the -1 after it must still give
         // -EINVAL.
         return adapter->RebuildStripes(fh, 0, {2, -1});
       }},
      {"CovertEcEncrpytion", [&] { return adapter->CovertEcEncrpytion(nullptr, 0); }},
      {"CheckConsistencyAndRepair", [&] { return adapter->CheckConsistencyAndRepair(nullptr, 0); }},
      {"GetChangedObjects",
       [&] { return adapter->GetChangedObjects("/f", nullptr, nullptr, nullptr, 0, nullptr, 0); }},
      {"GetObjectSize", [&] { return adapter->GetObjectSize(nullptr, nullptr); }},
      {"GetNumberOfStorageFiles", [&] { return adapter->GetNumberOfStorageFiles("/f", nullptr); }},
      {"GetNumberOfAllocatedBytes", [&] { return adapter->GetNumberOfAllocatedBytes(nullptr); }},
      {"DeleteFileData", [&] { return adapter->DeleteFileData(nullptr, {}); }},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.call(), -EINVAL) << c.name;
  }
  EXPECT_EQ(adapter->release(0, &fh), 0);
}

TEST_F(HighlevelAdapterMaintenanceTest, QueriesAnswerForAReplicatedFile) {
  HighlevelAdapter* adapter = StartAdapter("alpha");
  const int64_t object_size = MetadataService::SegmentLayout{}.object_size;
  // Two full objects and 100 bytes of a third make objects 0, 1 and 2, the three that the query
  // for changed objects has to count below.
  FileHandle* fh = OpenFileWithData(adapter, "f", 2 * object_size + 100, O_RDONLY);
  ASSERT_NE(fh, nullptr);

  EXPECT_EQ(adapter->GetObjectSize("/f", fh), object_size);
  EXPECT_EQ(adapter->GetNumberOfStorageFiles("/f", fh), 1);
  // This rules out a negative errno and leaves the amount open.
  EXPECT_GE(adapter->GetNumberOfAllocatedBytes(fh), 0);

  // Every object changed since version 0: bits 0 to 2, and the newest version seen.
  int64_t file_versions[1] = {0};
  // Starts at -1 so that the check for a value above 0 proves the call wrote the newest version
  // here.
  int64_t base_versions[1] = {-1};
  // Filled with ones where the answer needs zeros. If the call just set bits, the first byte would
  // end as 0xf0 | 0x07 = 0xf7 and the second would stay 0xff; the expected 0x07 and 0x00 show that
  // the whole buffer is cleared first.
  uint8_t bitmap[2] = {0xf0, 0xff};
  EXPECT_EQ(
      adapter->GetChangedObjects("/f", fh, file_versions, base_versions, 1, bitmap, sizeof(bitmap)),
      3);
  EXPECT_EQ(bitmap[0], 0x07);
  EXPECT_EQ(bitmap[1], 0x00);
  EXPECT_GT(base_versions[0], 0);
  // Arrays too short for the file's stripes are the caller's mistake.
  EXPECT_EQ(
      adapter->GetChangedObjects("/f", fh, file_versions, base_versions, 0, bitmap, sizeof(bitmap)),
      -EINVAL);
  EXPECT_EQ(adapter->release(0, &fh), 0);
}

TEST_F(HighlevelAdapterMaintenanceTest,
       CodingOperationsOnReplicatedFilesRaiseTheFileLayersRefusal) {
  MetadataService::StorageLayout layout;
  // Bounds the one segment at 1 GiB, so that offset 2 * kGiB at the end of the test lies past it.
  // The layout is set before the files are created and opened.
  layout.segments[0].length = kGiB;
  alpha()->SetStorageLayout(layout);
  HighlevelAdapter* adapter = StartAdapter("alpha");
  FileHandle* writer = OpenFileWithData(adapter, "f", 100, O_RDWR);
  FileHandle* reader = OpenFileWithData(adapter, "g", 100, O_RDONLY);
  ASSERT_NE(writer, nullptr);
  ASSERT_NE(reader, nullptr);

  jni::EcRebuildState state;
  const struct {
    // The name as the file layer's message spells it, which for the conversion differs from the
    // adapter's method name.
    const char* operation;
    // The result is dropped on purpose. These calls must throw, and one that returned, even with a
    // negative errno, would run into the ADD_FAILURE behind it.
    std::function<void(FileHandle*)> call;
  } cases[] = {
      {"CatchUp", [&](FileHandle* fh) { adapter->CatchUp(fh, 0, {0}); }},
      {"RebuildObject",
       [&](FileHandle* fh) {
         // Stripes 0 and 2 are in range, so the argument check lets the call through to the
         // refusal under test.
         adapter->RebuildObject(fh, 0, 1, {0, 2});
       }},
      {"RebuildStripes", [&](FileHandle* fh) { adapter->RebuildStripes(fh, 0, {1}); }},
      {"ConvertEcEncryption", [&](FileHandle* fh) { adapter->CovertEcEncrpytion(fh, 0); }},
      {"CheckConsistencyAndRepair",
       [&](FileHandle* fh) { adapter->CheckConsistencyAndRepair(fh, 0); }},
  };
  for (const auto& c : cases) {
    // Not an erasure-coding error: it passes unchanged, without a context message.
    try {
      c.call(writer);
      ADD_FAILURE() << c.operation << " was not refused";
    } catch (const PosixErrorException& e) {
      // An exception that carries an errno is the wrong kind of refusal for the writable handle,
      // so it fails in its own handler ahead of the one for KelvaneException.
      ADD_FAILURE() << c.operation << ": " << e.what();
    } catch (const KelvaneException& e) {
      EXPECT_THAT(e.what(), StartsWith(std::string("Calling ") + c.operation +
                                       " on a file that does not support it:"));
    }
    // A read-only handle refuses before the file is asked.
    try {
      c.call(reader);
      ADD_FAILURE() << c.operation << " on a read-only handle was not refused";
    } catch (const PosixErrorException& e) {
      EXPECT_EQ(e.posix_errno(), EPERM) << c.operation;
      EXPECT_EQ(std::string(e.what()), "Trying to write on a read-only file handle.");
    }
  }
  // The rebuild state needs no write access; it is refused all the same.
  EXPECT_THROW(adapter->GetRebuildState(reader, 0, &state), KelvaneException);
  // Beyond the only segment there is nothing to convert.
  EXPECT_EQ(adapter->CovertEcEncrpytion(writer, 2 * kGiB), 0);

  EXPECT_EQ(adapter->release(0, &reader), 0);
  EXPECT_EQ(adapter->release(0, &writer), 0);
}

TEST_F(HighlevelAdapterMaintenanceTest, DeleteFileDataRemovesTheDataOfAnUnlinkedFile) {
  HighlevelAdapter* adapter = StartAdapter();
  // This adapter is started without a volume, so the path names it: the file is /alpha/f. For the
  // same reason DeleteFileData below takes a volume name.
  FileHandle* fh = OpenFileWithData(adapter, "alpha/f", 4096, O_RDWR);
  ASSERT_NE(fh, nullptr);
  // The id and the descriptor are fetched while the name still exists; after Unlink this lookup
  // could no longer find the file.
  const int64_t file = *alpha()->Lookup(MetadataService::kRootId, "f");
  const pbrpc::FileStorageDescriptor descriptor =
      alpha()->StorageDescriptor(alpha_uuid_, file, /*writable=*/true);
  EXPECT_EQ(adapter->release(0, &fh), 0);
  // The name is removed at the metadata service and not through the adapter, so the deletions
  // counted below are those DeleteFileData asked for.
  alpha()->Unlink(MetadataService::kRootId, "f");

  // Drops the requests of the earlier open and write, so that the wait below counts from zero.
  cluster_.storage().ClearRequests();
  EXPECT_EQ(adapter->DeleteFileData("gamma", descriptor), -EINVAL);
  EXPECT_EQ(adapter->DeleteFileData("alpha", descriptor), 0);
  // The deletions go out in the background, one per replica.
  EXPECT_TRUE(cluster_.storage().WaitForRequests(standin::StorageCluster::kDeleteFileProcId, 3,
                                                 std::chrono::seconds(60)));
}

TEST_F(HighlevelAdapterMaintenanceTest, ErasureCodingFailuresGetTheirContext) {
  HighlevelAdapter* adapter = StartAdapter("alpha");
  ::testing::NiceMock<testing::MockFileHandle> fh;
  ON_CALL(fh, GetGlobalFileId()).WillByDefault(Return("vol:12"));
  // One exception serves all expectations. Its errno, coding error and text "M" differ from each
  // other, so the checks can tell which of them survived.
  const EcErrorException failure(EAGAIN, EcErrorException::TOO_MANY_STRIPES_UNAVAILABLE, "M");
  // As a mask these stripes are 1 + 8 + 32 = 41, written 0b101001 below. CatchUp gets the list
  // itself, through a pointer.
  const std::vector<int32_t> stripes = {0, 3, 5};
  EXPECT_CALL(fh, CatchUp(7, ::testing::Pointee(stripes))).WillOnce(Throw(failure));
  // The file layer takes a rebuild's stripes as a mask: bit s for stripe s.
  EXPECT_CALL(fh, RebuildObject(7, 9, 0b101001)).WillOnce(Throw(failure));
  EXPECT_CALL(fh, RebuildStripes(7, 0b101001)).WillOnce(Throw(failure));
  EXPECT_CALL(fh, ConvertEcEncryption(7)).WillOnce(Throw(failure));

  const struct {
    std::function<void()> call;
    std::string message;
  } cases[] = {
      {[&] { adapter->CatchUp(&fh, 7, stripes); },
       "Failed to catch-up vol:12, segment offset 7: M"},
      {[&] { adapter->RebuildObject(&fh, 7, 9, stripes); },
       "Failed to rebuild object 9 of vol:12, segment offset 7: M"},
      {[&] { adapter->RebuildStripes(&fh, 7, stripes); },
       "Failed to rebuild stripes 0,3,5 of vol:12, segment offset 7: M"},
      {[&] { adapter->CovertEcEncrpytion(&fh, 7); },
       "Failed to convert EC encryption of vol:12, segment offset 7: M"},
  };
  for (const auto& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << "no exception for " << c.message;
    } catch (const EcErrorException& e) {
      // The adapter puts its context in front of the "M" and leaves the rest: type, errno and
      // coding error are those thrown, so a caller can still branch on them.
      EXPECT_EQ(std::string(e.what()), c.message);
      EXPECT_EQ(e.posix_errno(), EAGAIN);
      EXPECT_EQ(e.ec_error(), EcErrorException::TOO_MANY_STRIPES_UNAVAILABLE);
    }
  }

  // The consistency check passes its failure on unchanged; the queries map it to an errno.
  EXPECT_CALL(fh, CheckConsistencyAndRepair(7)).WillOnce(Throw(failure));
  try {
    adapter->CheckConsistencyAndRepair(&fh, 7);
    ADD_FAILURE() << "no exception";
  } catch (const EcErrorException& e) {
    EXPECT_EQ(std::string(e.what()), "M");
  }
  EXPECT_CALL(fh, GetObjectSize()).WillOnce(Throw(failure));
  // The query returns the errno held by the exception, negated, instead of letting the exception
  // out.
  EXPECT_EQ(adapter->GetObjectSize("/f", &fh), -EAGAIN);
  EXPECT_CALL(fh, GetFileSizeAsWriteResponse())
      .WillOnce(Throw(KelvaneException("size record lost")));
  // This exception is built from text alone and has no errno to pass on, so the answer falls back
  // to -EIO.
  EXPECT_EQ(adapter->GetNumberOfAllocatedBytes(&fh), -EIO);
  // A conversion's answer comes back as it is.
  EXPECT_CALL(fh, ConvertEcEncryption(8)).WillOnce(Return(3));
  // Offset 8 has its own expectation; the one for offset 7 was used up by its single WillOnce.
  EXPECT_EQ(adapter->CovertEcEncrpytion(&fh, 8), 3);
}

}  // namespace highlevel_adapter_maintenance_test
}  // namespace kelvane

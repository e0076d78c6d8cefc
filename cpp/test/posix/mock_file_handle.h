// `testing::MockFileHandle`: a gmock FileHandle for adapter tests that need failures the
// stand-in cluster cannot produce (erasure-coding errors, a failing close). Not thread-safe
// beyond what gmock gives.
#pragma once

#include <gmock/gmock.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "file/file_handle.h"

namespace kelvane::testing {

// A call without a configured action does nothing and returns gmock's default: zero, false, null
// or an empty object. Tests must therefore set up each result they rely on. Inside namespace
// kelvane, `testing::` finds this namespace first, so gmock's own names need `::testing::`.
class MockFileHandle : public FileHandle {
 public:
  MOCK_METHOD(int32_t, Read,
              (ReadResultView*, const Range&, const FileIoCallback&, BlockMarkerView*), (override));
  // Returns 0 by default, whatever range is passed, so a test that expects a byte count has to
  // supply it.
  MOCK_METHOD(int64_t, Write, (const char*, const Range&, bool, bool, const FileIoCallback&),
              (override));
  // Like the other void methods here, this has no error result; a test can make it fail by letting
  // the action throw.
  MOCK_METHOD(void, Merge, (const Range&, int64_t), (override));
  MOCK_METHOD(void, Fsync, (bool), (override));
  MOCK_METHOD(void, Flush, (), (override));
  MOCK_METHOD(void, Truncate, (int64_t, bool), (override));
  MOCK_METHOD(void, Fallocate, (bool, int64_t, int64_t, const FileIoCallback&), (override));
  // The default is a null pointer. The result is move-only, so an action that serves repeated
  // calls has to build a new lock each time.
  MOCK_METHOD(std::unique_ptr<osd::Lock>, SetLock, (uint64_t, int64_t, int64_t, bool, bool),
              (override));
  MOCK_METHOD(osd::Lock, TestLock, (uint64_t, int64_t, int64_t, bool), (override));
  MOCK_METHOD(void, ReleaseLock, (uint64_t, int64_t, int64_t, bool), (override));
  MOCK_METHOD(std::unique_ptr<osd::Lock>, SetShareModeLock, (uint64_t, bool, bool, bool, bool),
              (override));
  MOCK_METHOD(std::unique_ptr<osd::Lock>, CheckShareModeLock, (uint64_t), (override));
  MOCK_METHOD(void, ReleaseLocksOfOwner, (uint64_t), (override));
  MOCK_METHOD(void, Release, (std::string*), (override));
  MOCK_METHOD(void, Close, (), (override));
  MOCK_METHOD(std::unique_ptr<FileHandle>, Duplicate, (), (override));
  MOCK_METHOD(std::string, GetVolumeUuid, (), (override));
  MOCK_METHOD(file_id_t, GetFileId, (), (override));
  MOCK_METHOD(std::string, GetGlobalFileId, (), (override));
  MOCK_METHOD(pbrpc::OSDWriteResponse, GetFileSizeAsWriteResponse, (), (override));
  // By default this returns false and leaves the output string untouched.
  MOCK_METHOD(bool, GetClientXattr, (const std::string&, std::string*), (override));
  MOCK_METHOD(int32_t, GetChangedObjects, (int64_t*, int64_t*, int32_t, uint8_t*, int32_t),
              (override));
  MOCK_METHOD(int64_t, GetObjectSize, (), (override));
  MOCK_METHOD(int32_t, GetNumberOfStorageFiles, (), (override));
  MOCK_METHOD(int64_t, GetNumberOfAllocatedBytes, (), (override));
  MOCK_METHOD(int64_t, MaybePushFileSizeToMetadata, (), (override));
  MOCK_METHOD(bool, SizeRepairedOnOpen, (), (override));
  MOCK_METHOD(void, CatchUp, (int64_t, std::vector<int32_t>*), (override));
  // The parameter is the protobuf base class, so an action that fills it must cast to the concrete
  // message or use reflection.
  MOCK_METHOD(void, GetRebuildState, (int64_t, google::protobuf::Message*), (override));
  MOCK_METHOD(void, RebuildObject, (int64_t, int64_t, int64_t), (override));
  MOCK_METHOD(void, RebuildStripes, (int64_t, int64_t), (override));
  MOCK_METHOD(int64_t, ConvertEcEncryption, (int64_t), (override));
  MOCK_METHOD(void, CheckConsistencyAndRepair, (int64_t), (override));
};

}  // namespace kelvane::testing

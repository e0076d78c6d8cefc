// Maintenance of open files: catch-up, rebuild and check of erasure-coded segments, the
// conversion of their encryption, per-object queries and the deletion of a file's data. Each
// forwards to one FileHandle operation (DeleteFileData: to the volume's inode operations).
//
// Caller input the file layer cannot take (a null handle, a stripe outside 0..63) is -22 in
// every operation. Beyond that the erasure-coding operations let the file layer's failures
// reach their caller as exceptions: CatchUp, RebuildObject, RebuildStripes and
// CovertEcEncrpytion put a context message before an EcErrorException's text (same errno and
// code); GetRebuildState and CheckConsistencyAndRepair pass everything on unchanged. The
// queries and DeleteFileData return negative errno values from the common chain.
//
// Stripe lists: the file layer takes the stripes of a rebuild as one 64-bit mask (bit s for
// stripe s; a coded segment has at most 64 stripes) and the stripes of a catch-up as a list.
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "base/kelvane_exception.h"
#include "base/string_util.h"
#include "file/file_handle.h"
#include "posix/highlevel_adapter.h"
#include "posix/operation_frame.h"
#include "util/logging.h"
#include "volume/inode_operations.h"

namespace kelvane {
namespace {

constexpr int kMaxStripes = 64;

void RequireHandle(const char* function, const FileHandle* fh, const std::string& message) {
  if (fh == nullptr) ThrowInvalidArgument(function, message);
}

// The caller-input checks of an operation whose other failures propagate: 0 when they pass,
// else the chain's -22.
template <typename Checks>
int CheckInput(const char* function, Checks&& checks) {
  return RunInCatchChain(function, [&]() -> int {
    checks();
    return 0;
  });
}

int64_t StripeMask(const char* function, const std::vector<int32_t>& stripes) {
  uint64_t mask = 0;
  for (const int32_t stripe : stripes) {
    if (stripe < 0 || stripe >= kMaxStripes) {
      ThrowInvalidArgument(function, "stripe " + std::to_string(stripe) + " out of range");
    }
    mask |= uint64_t{1} << stripe;
  }
  return static_cast<int64_t>(mask);
}

// Runs `body`; an EcErrorException leaves with `context` (called only then) before its text.
template <typename Body, typename Context>
auto WithEcContext(Body&& body, Context&& context) {
  try {
    return body();
  } catch (const EcErrorException& e) {
    throw EcErrorException(e.posix_errno(), e.ec_error(), context() + ": " + e.what());
  }
}

std::string SegmentText(FileHandle* fh, int64_t segment_offset) {
  return fh->GetGlobalFileId() + ", segment offset " + std::to_string(segment_offset);
}

std::string PathText(const char* path) { return path == nullptr ? "" : path; }

}  // namespace

int HighlevelAdapter::CatchUp(FileHandle* fh, int64_t segment_offset,
                              const std::vector<int32_t>& stripes) {
  ScopedWatchedOperation operation(&watchdog_, kOpCatchup);
  const char* const function = __func__;
  const int checked = CheckInput(function, [&] {
    RequireHandle(function, fh,
                  "Crashing since CatchUp() was called on a file which was not opened.");
  });
  if (checked != 0) return checked;
  // The file layer reads the list and may rewrite it: hand it a copy.
  std::vector<int32_t> catch_up_stripes = stripes;
  WithEcContext([&] { fh->CatchUp(segment_offset, &catch_up_stripes); },
                [&] { return "Failed to catch-up " + SegmentText(fh, segment_offset); });
  return 0;
}

int HighlevelAdapter::GetRebuildState(FileHandle* fh, int64_t segment_offset,
                                      google::protobuf::Message* state) {
  ScopedWatchedOperation operation(&watchdog_, kOpGetRebuildState);
  const char* const function = __func__;
  const int checked = CheckInput(function, [&] {
    RequireHandle(function, fh,
                  "Crashing since GetRebuildState() was called on a file which was not opened.");
    if (state == nullptr) ThrowInvalidArgument(function, "no rebuild state to fill");
  });
  if (checked != 0) return checked;
  fh->GetRebuildState(segment_offset, state);
  return 0;
}

int HighlevelAdapter::RebuildObject(FileHandle* fh, int64_t segment_offset,
                                    int64_t object_number, const std::vector<int32_t>& stripes) {
  ScopedWatchedOperation operation(&watchdog_, kOpRebuildObject);
  const char* const function = __func__;
  int64_t mask = 0;
  const int checked = CheckInput(function, [&] {
    RequireHandle(function, fh,
                  "Crashing since RebuildObject() was called on a file which was not opened.");
    mask = StripeMask(function, stripes);
  });
  if (checked != 0) return checked;
  WithEcContext([&] { fh->RebuildObject(segment_offset, object_number, mask); },
                [&] {
                  return "Failed to rebuild object " + std::to_string(object_number) + " of " +
                         SegmentText(fh, segment_offset);
                });
  return 0;
}

int HighlevelAdapter::RebuildStripes(FileHandle* fh, int64_t segment_offset,
                                     const std::vector<int32_t>& stripes) {
  ScopedWatchedOperation operation(&watchdog_, kOpRebuildStripes);
  const char* const function = __func__;
  int64_t mask = 0;
  const int checked = CheckInput(function, [&] {
    RequireHandle(function, fh,
                  "Crashing since RebuildStripes() was called on a file which was not opened.");
    mask = StripeMask(function, stripes);
  });
  if (checked != 0) return checked;
  WithEcContext([&] { fh->RebuildStripes(segment_offset, mask); },
                [&] {
                  return "Failed to rebuild stripes " + JoinIntegers(stripes, ",") + " of " +
                         SegmentText(fh, segment_offset);
                });
  return 0;
}

int HighlevelAdapter::CovertEcEncrpytion(FileHandle* fh, int64_t segment_offset) {
  ScopedWatchedOperation operation(&watchdog_, kOpConvertEcEncryption);
  const char* const function = __func__;
  const int checked = CheckInput(function, [&] {
    RequireHandle(function, fh,
                  "Crashing since ConvertEcEncryption() was called on a file which was not "
                  "opened.");
  });
  if (checked != 0) return checked;
  return static_cast<int>(
      WithEcContext([&] { return fh->ConvertEcEncryption(segment_offset); },
                    [&] {
                      return "Failed to convert EC encryption of " +
                             SegmentText(fh, segment_offset);
                    }));
}

int HighlevelAdapter::CheckConsistencyAndRepair(FileHandle* fh, int64_t segment_offset) {
  ScopedWatchedOperation operation(&watchdog_, kOpCheckSegmentConsistency);
  const char* const function = __func__;
  const int checked = CheckInput(function, [&] {
    RequireHandle(function, fh,
                  "Crashing since CheckConsistencyAndRepair() was called on a file which was "
                  "not opened.");
  });
  if (checked != 0) return checked;
  fh->CheckConsistencyAndRepair(segment_offset);
  return 0;
}

int HighlevelAdapter::GetChangedObjects(const char* path, FileHandle* fh, int64_t* file_versions,
                                        int64_t* base_versions, int32_t versions_length,
                                        uint8_t* bitmap, int32_t bitmap_length) {
  ScopedWatchedOperation operation(&watchdog_, kOpGetChangedObjects);
  const char* const function = __func__;
  return RunInCatchChain(function, [&]() -> int {
    RequireHandle(function, fh,
                  "Crashing since GetChangedObjects()  was called on a file which was not "
                  "opened. Path: " +
                      PathText(path));
    return fh->GetChangedObjects(file_versions, base_versions, versions_length, bitmap,
                                 bitmap_length);
  });
}

int64_t HighlevelAdapter::GetObjectSize(const char* path, FileHandle* fh) {
  ScopedWatchedOperation operation(&watchdog_, kOpGetObjectSize);
  const char* const function = __func__;
  return RunInCatchChain(function, [&]() -> int64_t {
    RequireHandle(function, fh,
                  "Crashing since GetObjectSize()  was called on a file which was not opened. "
                  "Path: " +
                      PathText(path));
    return fh->GetObjectSize();
  });
}

int HighlevelAdapter::GetNumberOfStorageFiles(const char* path, FileHandle* fh) {
  ScopedWatchedOperation operation(&watchdog_, kOpGetNumberOfStorageFiles);
  const char* const function = __func__;
  return RunInCatchChain(function, [&]() -> int {
    RequireHandle(function, fh,
                  "Crashing since GetNumberOfStorageFiles()  was called on a file which was not "
                  "opened. Path: " +
                      PathText(path));
    return fh->GetNumberOfStorageFiles();
  });
}

int64_t HighlevelAdapter::GetNumberOfAllocatedBytes(FileHandle* fh) {
  ScopedWatchedOperation operation(&watchdog_, kOpGetNumberOfAllocatedBytes);
  const char* const function = __func__;
  return RunInCatchChain(function, [&]() -> int64_t {
    RequireHandle(function, fh,
                  "Crashing since GetNumberOfAllocatedBytes()  was called on a file which was "
                  "not opened.");
    try {
      return fh->GetFileSizeAsWriteResponse().allocated_size_in_bytes();
    } catch (const std::exception& e) {
      // 0 would read as "nothing allocated": the failure goes back as an errno instead.
      KLOG_ERROR << "Received unexpected exception for GetNumberOfAllocatedBytes on file "
                 << fh->GetGlobalFileId() << ": " << e.what();
      throw;
    }
  });
}

int HighlevelAdapter::DeleteFileData(const char* volume_name,
                                     const pbrpc::FileStorageDescriptor& descriptor) {
  ScopedWatchedOperation operation(&watchdog_, kOpDeleteFileData);
  const char* const function = __func__;
  return RunInCatchChain(function, [&]() -> int {
    // The volume is named, not a path: taken by name, the prefix and the single-volume
    // root cannot turn it into an entry lookup.
    RequireVolume(function, volume_name)->DeleteFileData(descriptor);
    return 0;
  });
}

}  // namespace kelvane

// Placeholder bodies; replaced by the implementation.
#include "file/snapshotted_file.h"
#include "file/snapshotted_file_retry.h"

#include "file/file_handle.h"

#include <cstdlib>

#pragma GCC diagnostic ignored "-Wunused-parameter"

namespace kelvane {

int32_t SnapshottedFile::Read(ReadResultView* view, const Range& range, bool direct, const FileIoCallback& callback, uint64_t stream_id, BlockMarkerView* block_marker) { std::abort(); }
int64_t SnapshottedFile::Write(const char* buf, const Range& range, bool sync, bool direct, const FileIoCallback& callback, bool deallocate, bool clear_special_capabilities, const std::optional<int64_t>& expected_truncate_epoch, uint64_t stream_id) { std::abort(); }
void SnapshottedFile::Merge(const Range& range, int64_t expected_truncate_epoch) { std::abort(); }
int32_t SnapshottedFile::ReadWithUnderlay(ReadResultView* view, const Range& range, bool direct, const FileIoCallback& callback, uint64_t stream_id, BlockMarkerView* already_read) { std::abort(); }
int32_t SnapshottedFile::ReadUnmutexed(ReadResultView* view, const Range& range, bool direct, const FileIoCallback& callback, uint64_t stream_id, BlockMarkerView* block_marker) { std::abort(); }
int64_t SnapshottedFile::WriteUnmutexed(const char* buf, const Range& range, bool sync, bool direct, const FileIoCallback& callback, bool deallocate, bool clear_special_capabilities, const std::optional<int64_t>& expected_truncate_epoch, uint64_t stream_id) { std::abort(); }
void SnapshottedFile::MaybeClearSpecialCapabilities() { std::abort(); }
void SnapshottedFile::TransferDirtyData(FileIO* previous, int64_t truncate_size) { std::abort(); }

}  // namespace kelvane

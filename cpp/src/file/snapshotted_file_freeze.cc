// Placeholder bodies; replaced by the implementation.
#include "file/snapshotted_file.h"
#include "file/snapshotted_file_retry.h"

#include "file/file_handle.h"

#include <cstdlib>

#pragma GCC diagnostic ignored "-Wunused-parameter"

namespace kelvane {

void SnapshottedFile::Truncate(int64_t new_size, bool clear_special_capabilities) { std::abort(); }
void SnapshottedFile::Truncate(int64_t new_size, int64_t truncate_epoch) { std::abort(); }
void SnapshottedFile::Sync(bool datasync) { std::abort(); }
void SnapshottedFile::Flush(bool report) { std::abort(); }
void SnapshottedFile::Reconfigure(const pbrpc::openResponse& open_response) { std::abort(); }
void SnapshottedFile::Freeze() { std::abort(); }
void SnapshottedFile::ReopenAfterFreeze(int32_t generation_seen) { std::abort(); }
void SnapshottedFile::FreezeUnmutexed() { std::abort(); }
void SnapshottedFile::SwitchToOverlayUnmutexed(const pbrpc::openResponse& open_response, int64_t truncate_size, bool transfer_dirty_data) { std::abort(); }
void SnapshottedFile::TruncateUnmutexed(int64_t new_size, bool clear_special_capabilities) { std::abort(); }
pbrpc::FTruncateResponse SnapshottedFile::TruncateAtMetadataService(int64_t new_size, bool confirm_freeze, bool clear_special_capabilities) { std::abort(); }
void SnapshottedFile::RewriteEofBlockForTruncate(int64_t new_size) { std::abort(); }
pbrpc::UserCredentials SnapshottedFile::FreezeCredentials() { std::abort(); }

}  // namespace kelvane

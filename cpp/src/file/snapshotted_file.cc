// Placeholder bodies; replaced by the implementation.
#include "file/snapshotted_file.h"

#include "file/file_handle.h"

#include <cstdlib>

#pragma GCC diagnostic ignored "-Wunused-parameter"

namespace kelvane {

SnapshottedFile::SnapshottedFile(std::unique_ptr<FileIO> file_io, VolumeInterface* volume,
                                 CredentialsHolder* credentials_holder, FileInfo* file_info,
                                 pbrpc::MRCService* mrc_service, FileIOFactory* factory,
                                 AdvisoryLockManager* lock_manager,
                                 FileSizeUpdater* file_size_updater, bool direct_io_requested,
                                 int32_t validation_mode, PagecacheStoreFunction pagecache_store_cb,
                                 LinkCallback link_callback)
    : volume_(volume),
      file_info_(file_info),
      mrc_service_(mrc_service),
      factory_(factory),
      lock_manager_(lock_manager),
      file_size_updater_(file_size_updater),
      direct_io_requested_(direct_io_requested),
      validation_mode_(validation_mode),
      pagecache_store_cb_(std::move(pagecache_store_cb)),
      link_callback_(std::move(link_callback)),
      credentials_holder_(credentials_holder),
      file_io_(std::move(file_io)) {
  std::abort();
}
SnapshottedFile::~SnapshottedFile() { std::abort(); }
int32_t SnapshottedFile::GetEffectiveBlockSize(const pbrpc::openResponse& open_response) { std::abort(); }
pbrpc::openResponse SnapshottedFile::BuildUnderlayOpenResponse(const pbrpc::openResponse& overlay) { std::abort(); }
void SnapshottedFile::OpenWithPrefetch(uint32_t open_flags, const pbrpc::openResponse& open_response, bool may_retry_open, const std::shared_ptr<OpenFileInfo>& open_file_info, bool preopen_prefetch, std::function<void()> preopen_done) { std::abort(); }
void SnapshottedFile::Reopen(uint32_t open_flags, const pbrpc::openResponse& open_response, const FileSizeRecord& file_size_record, const std::shared_ptr<OpenFileInfo>& open_file_info) { std::abort(); }
void SnapshottedFile::DeleteData() { std::abort(); }
osd::StorageService* SnapshottedFile::GetLockingOsdClient() { std::abort(); }
FileSizeRecord SnapshottedFile::GetFileSizeRecord() { std::abort(); }
void SnapshottedFile::UpdateFileSizeFromStorage() { std::abort(); }
void SnapshottedFile::MaybeReconfigure(const pbrpc::FileLayout& layout) { std::abort(); }
void SnapshottedFile::ReconfigureAsync(const pbrpc::FileLayout& layout) { std::abort(); }
void SnapshottedFile::CatchUpAll() { std::abort(); }
void SnapshottedFile::CatchUp(int64_t offset, std::vector<int32_t>* report) { std::abort(); }
void SnapshottedFile::GetRebuildState(int64_t segment_start_offset, google::protobuf::Message* state) { std::abort(); }
void SnapshottedFile::RebuildObject(int64_t offset, int64_t first, int64_t second) { std::abort(); }
void SnapshottedFile::RebuildStripes(int64_t offset, int64_t stripes) { std::abort(); }
int64_t SnapshottedFile::ConvertEcEncryption(int64_t offset) { std::abort(); }
void SnapshottedFile::CheckConsistencyAndRepair(int64_t segment_start_offset) { std::abort(); }
void SnapshottedFile::UpdateEcState() { std::abort(); }
void SnapshottedFile::Close() { std::abort(); }
void SnapshottedFile::OnLockAcquired() { std::abort(); }
int64_t SnapshottedFile::SetModificationTime(int64_t time_ns) { std::abort(); }
bool SnapshottedFile::GetClientXattr(const std::string& name, std::string* value) { std::abort(); }
int32_t SnapshottedFile::GetChangedObjects(int64_t* file_versions, int64_t* base_versions, int32_t versions_length, uint8_t* bitmap, int32_t bitmap_length) { std::abort(); }
int64_t SnapshottedFile::GetObjectSize() { std::abort(); }
int32_t SnapshottedFile::GetNumberOfStripes() { std::abort(); }
void SnapshottedFile::ResetDeferredWriteback() { std::abort(); }
const std::string& SnapshottedFile::GetGlobalFileId() { std::abort(); }
bool SnapshottedFile::SizeRepairedOnOpen() { std::abort(); }
int64_t SnapshottedFile::ValidateFileSize() { std::abort(); }
void SnapshottedFile::SetPrefetchHint(uint64_t hint) { std::abort(); }
int64_t SnapshottedFile::ReadDirtyAndDiscard(const Range& range, ReadResultView* view, BlockMarker* block_marker) { std::abort(); }
std::string SnapshottedFile::GetExternalUrl() { std::abort(); }
void SnapshottedFile::SetExternalLocationDetails(const std::string& url, int64_t expiration_ms) { std::abort(); }
void SnapshottedFile::ReleaseHandleState(uint64_t handle_id) { std::abort(); }
int32_t SnapshottedFile::overlay_generation() { std::abort(); }
int64_t SnapshottedFile::read_through_limit() { std::abort(); }
bool SnapshottedFile::has_underlay() { std::abort(); }
void SnapshottedFile::OpenUnmutexed(uint32_t open_flags, const pbrpc::openResponse& open_response, bool may_retry_open, const std::shared_ptr<OpenFileInfo>& open_file_info, bool preopen_prefetch, std::function<void()> preopen_done) { std::abort(); }
void SnapshottedFile::RefreshCachedFlags() { std::abort(); }

}  // namespace kelvane

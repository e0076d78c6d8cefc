// Placeholder bodies; replaced by the implementation.
#include "file/file_info.h"

#include <cstdlib>

#pragma GCC diagnostic ignored "-Wunused-parameter"

namespace kelvane {

void FileInfo::TruncateAtOSD(int64_t truncate_epoch, int64_t new_size) { std::abort(); }
void FileInfo::Flush(bool wait) { std::abort(); }
void FileInfo::FlushForClose() { std::abort(); }
void FileInfo::FlushBeforeForcedClose() { std::abort(); }
bool FileInfo::RegisterDeferredWritebackInFlight() { std::abort(); }
void FileInfo::AsyncFlush(std::shared_ptr<FileIO> file_io, int64_t bytes, int64_t key) { std::abort(); }
void FileInfo::CloseFileInfo() { std::abort(); }
void FileInfo::MaybeSendFileSizeUpdate() { std::abort(); }
void FileInfo::SetNewMtimeNs(int64_t mtime_ns) { std::abort(); }
bool FileInfo::IsDeferredWritebackPendingOrFailed() const { std::abort(); }
bool FileInfo::IsCloseDeferralExpired(int64_t default_seconds) const { std::abort(); }
std::string FileInfo::GetLinkPath() const { std::abort(); }
void FileInfo::UpdateLinkPath(const std::string& old_path, const std::string& new_path) { std::abort(); }
void FileInfo::ClearLinkPath() { std::abort(); }
file_id_t FileInfo::GetParentId() const { std::abort(); }
std::string FileInfo::GetFileName() const { std::abort(); }
void FileInfo::SetOnCloseCallback(std::function<void()> callback) { std::abort(); }
bool FileInfo::UpdateCredentialsFromOpenResponse(const pbrpc::openResponse& open_response) { std::abort(); }
void FileInfo::MarkVolumeDeleted() { std::abort(); }
void FileInfo::UpdateCredentials(const pbrpc::FileAccessCapability& capability, const pbrpc::FileLayout& layout, bool end_renewal) { std::abort(); }
void FileInfo::EndCredentialsRenewal(bool end) { std::abort(); }
void FileInfo::SetCredentialsRenewalState(int32_t state) { std::abort(); }
bool FileInfo::IsCredentialsRenewalBlocked() const { std::abort(); }

}  // namespace kelvane

#include "volume/volume_handle.h"

#include <cstdlib>

#include "file/file_handle.h"
#include "file/file_info.h"

namespace kelvane {

void VolumeHandle::RenewAllCredentials(int) { std::abort(); }
void VolumeHandle::RenewMultipleCredentials(std::unique_ptr<pbrpc::RenewMultipleCredentialsRequest>) { std::abort(); }
void VolumeHandle::RenewMultipleExternalUrls(std::unique_ptr<pbrpc::RenewMultipleExternalUrlsRequest>) { std::abort(); }
void VolumeHandle::RenewCredentials(const pbrpc::FileAccessCapability&) { std::abort(); }
void VolumeHandle::CredentialsRenewalFinished(pbrpc::RenewMultipleCredentialsRequest*, pbrpc::RenewMultipleCredentialsResponse*, RpcControl*, bool) { std::abort(); }
void VolumeHandle::ExternalUrlsRenewalFinished(pbrpc::RenewMultipleExternalUrlsRequest*, pbrpc::RenewMultipleExternalUrlsResponse*, RpcControl*, bool) { std::abort(); }
void VolumeHandle::TryReOpenFileInfo(FileInfo*) { std::abort(); }

}  // namespace kelvane

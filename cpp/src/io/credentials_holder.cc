// Placeholder bodies until the real ones land.
#include "io/credentials_holder.h"
#include "util/open_file_info.h"
#include <cstdlib>

namespace kelvane {

#define KELVANE_PLACEHOLDER std::abort()

int32_t AccessModeToValue(pbrpc::FileAccessCapability::Mode) { KELVANE_PLACEHOLDER; }
int32_t CompareAccessModes(pbrpc::FileAccessCapability::Mode, pbrpc::FileAccessCapability::Mode) { KELVANE_PLACEHOLDER; }
CredentialsHolder::CredentialsHolder(TriggerRenewalCallback) { KELVANE_PLACEHOLDER; }
CredentialsHolder::~CredentialsHolder() { KELVANE_PLACEHOLDER; }
void CredentialsHolder::GetFileAccessCapability(pbrpc::FileAccessCapability*) { KELVANE_PLACEHOLDER; }
pbrpc::FileAccessCapability::Mode CredentialsHolder::GetAccessMode() { KELVANE_PLACEHOLDER; }
void CredentialsHolder::GetReplicaSet(int64_t, int32_t, pbrpc::ReplicaSet*) { KELVANE_PLACEHOLDER; }
void CredentialsHolder::GetCapabilityAndLayout(pbrpc::FileAccessCapability*, pbrpc::FileLayout*) { KELVANE_PLACEHOLDER; }
bool CredentialsHolder::GetCredentialsForRequest(int64_t, int32_t, pbrpc::FileAccessCapability*, pbrpc::ReplicaSet*, pbrpc::RPCHeader::ErrorResponse*) { KELVANE_PLACEHOLDER; }
int64_t CredentialsHolder::GetLayoutVersion() { KELVANE_PLACEHOLDER; }
bool CredentialsHolder::IsFileGone() { KELVANE_PLACEHOLDER; }
std::string CredentialsHolder::GetExternalUrl() { KELVANE_PLACEHOLDER; }
std::string CredentialsHolder::GetGlobalFileId() { KELVANE_PLACEHOLDER; }
std::shared_ptr<OpenFileInfo> CredentialsHolder::GetOpenFileInfo() { KELVANE_PLACEHOLDER; }
void CredentialsHolder::UpdateFromOpenResponse(const pbrpc::openResponse&) { KELVANE_PLACEHOLDER; }
void CredentialsHolder::ResetFromOpenResponse(const pbrpc::openResponse&) { KELVANE_PLACEHOLDER; }
bool CredentialsHolder::AbsorbOpenResponse(const pbrpc::openResponse&) { KELVANE_PLACEHOLDER; }
bool CredentialsHolder::ResetCapabilityFromOpenResponse(const pbrpc::openResponse&) { KELVANE_PLACEHOLDER; }
void CredentialsHolder::UpdateFromSegmentResponse(const pbrpc::GetOrCreateSegmentResponse&) { KELVANE_PLACEHOLDER; }
void CredentialsHolder::UpdateCredentials(const pbrpc::FileAccessCapability&, const pbrpc::FileLayout&, bool) { KELVANE_PLACEHOLDER; }
void CredentialsHolder::SetRenewalError(pbrpc::RenewedCredentialsError) { KELVANE_PLACEHOLDER; }
void CredentialsHolder::MarkVolumeDeleted() { KELVANE_PLACEHOLDER; }
void CredentialsHolder::RenewalFinished() { KELVANE_PLACEHOLDER; }
void CredentialsHolder::SetExternalLocation(const std::string&, int64_t) { KELVANE_PLACEHOLDER; }
void CredentialsHolder::SetOpenFileInfo(std::shared_ptr<OpenFileInfo>) { KELVANE_PLACEHOLDER; }
void CredentialsHolder::SetLayoutUpdateCallback(LayoutUpdateCallback) { KELVANE_PLACEHOLDER; }
void CredentialsHolder::StopRenewals() { KELVANE_PLACEHOLDER; }
void CredentialsHolder::TriggerRenewal(pbrpc::ErrorType, int64_t, int32_t, int64_t) { KELVANE_PLACEHOLDER; }
void CredentialsHolder::ValidateOpenResponse(const pbrpc::openResponse&) { KELVANE_PLACEHOLDER; }

}  // namespace kelvane

// Placeholder bodies until the real ones land.
#include "io/base_file.h"
#include "cache/storage_io.h"
#include "base/block_crypto.h"
#include <cstdlib>

namespace kelvane {

#define KELVANE_PLACEHOLDER std::abort()

OsdClientFactory::OsdClientFactory(RpcChannelFactory* f) : rpc_channel_factory_(f) { KELVANE_PLACEHOLDER; }
std::unique_ptr<osd::StorageService> OsdClientFactory::CreateClient() { KELVANE_PLACEHOLDER; }
BaseFile::BaseFile(std::string, int64_t s, int32_t n, const pbrpc::OnDiskFormat&, CacheConfiguration* c, CredentialsHolder* h, std::unique_ptr<osd::StorageService>, bool e, FileKeyManager* k, StorageRequestCallback) : segment_start_offset_(s), stripe_no_(n), config_(c), credentials_holder_(h), is_erasure_coded_(e), key_manager_(k) { KELVANE_PLACEHOLDER; }
BaseFile::~BaseFile() { KELVANE_PLACEHOLDER; }
void BaseFile::CreateObjectCacheIO(FileSizeSink*, UpdateSegmentSizeCallback, ObjectEvictedCallback, PagecacheStoreCallback) { KELVANE_PLACEHOLDER; }
void BaseFile::PrepareRequest(google::protobuf::Message*, const std::string&, pbrpc::RPCHeader::ErrorResponse*) { KELVANE_PLACEHOLDER; }
void BaseFile::Initialize() { KELVANE_PLACEHOLDER; }
bool BaseFile::RequestStartOrWait() { KELVANE_PLACEHOLDER; }
void BaseFile::RequestFinished(bool) { KELVANE_PLACEHOLDER; }
void BaseFile::SetFileHasJustBeenCreated() { KELVANE_PLACEHOLDER; }
bool BaseFile::TakeFileHasJustBeenCreated() { KELVANE_PLACEHOLDER; }
bool BaseFile::HasFileJustBeenCreated() const { KELVANE_PLACEHOLDER; }
void BaseFile::UpdateReplicaSet(const pbrpc::ReplicaSet&) { KELVANE_PLACEHOLDER; }
void BaseFile::RefreshReplicaSet() { KELVANE_PLACEHOLDER; }
bool BaseFile::MaybeRaiseReplicaSetVersion(int64_t) { KELVANE_PLACEHOLDER; }
void BaseFile::GetChangedObjects(int64_t, int64_t, int64_t, int64_t*, Mutex*, uint8_t*, int64_t) { KELVANE_PLACEHOLDER; }
bool BaseFile::IsEncrypted() const { KELVANE_PLACEHOLDER; }
pbrpc::UpdateFileSizeRequest_FileSizeRecord BaseFile::GetCurrentLocalFileSize() { KELVANE_PLACEHOLDER; }
pbrpc::UpdateFileSizeRequest_FileSizeRecord BaseFile::GetFileSizeRecordForOffset(int64_t) { KELVANE_PLACEHOLDER; }
int64_t BaseFile::GetFileLayoutVersion() { KELVANE_PLACEHOLDER; }
void BaseFile::CloseObjectCache() { KELVANE_PLACEHOLDER; }
bool BaseFile::RejectModificationOfImmutableFile(const osd::StorageServiceRequest&, pbrpc::RPCHeader::ErrorResponse*) const { KELVANE_PLACEHOLDER; }
std::string BaseFile::DescribeForLogging(const google::protobuf::Message&) { KELVANE_PLACEHOLDER; }
void BaseFile::HandleErrorResponse(const google::protobuf::Message&, const pbrpc::RPCHeader::ErrorResponse&) { KELVANE_PLACEHOLDER; }
BaseFileFactory::BaseFileFactory(OsdClientFactory*, CredentialsHolder*, const pbrpc::OnDiskFormat&, CacheConfiguration*, FileKeyManager*) { KELVANE_PLACEHOLDER; }
std::unique_ptr<BaseFile> BaseFileFactory::Create(const std::string&, int64_t, int32_t, bool, StorageRequestCallback) const { KELVANE_PLACEHOLDER; }

}  // namespace kelvane

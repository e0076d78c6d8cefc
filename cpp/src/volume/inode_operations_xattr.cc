// The extended-attribute and ACL operations of InodeOperations. Attributes and ACLs live at
// the metadata service and are cached per file; names in the client's own namespace are
// either answered by this client from an open handle (the client-side attributes) or asked
// of the service one by one, never cached.
#include <cerrno>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "acls/acl_checks.h"
#include "base/kelvane_exception.h"
#include "file/file_handle.h"
#include "threads/rpc_retry_mode.h"
#include "util/logging.h"
#include "volume/inode_operations.h"
#include "volume/inode_operations_metrics.h"
#include "volume/xattr_names.h"

namespace kelvane {

namespace {

// Matched by the whole name, so "kelvane.locks" is in this list but "kelvane.locks.x" is not.
constexpr std::string_view kClientXattrNames[] = {
    "kelvane.ec_state", "kelvane.health", "kelvane.locks", "kelvane.ec_catchup",
    "kelvane.ec_check_consistency"};
// These carry an argument after the prefix.
constexpr std::string_view kClientXattrPrefixes[] = {"kelvane.ec_get_rebuild_state",
                                                     "kelvane.changed_objects"};
// Client-side attributes that act on the file and therefore need it open for writing.
constexpr std::string_view kReadWriteClientXattrNames[] = {"kelvane.ec_catchup",
                                                           "kelvane.ec_check_consistency"};

// Becomes the front of an attribute value, not of an error: GetXAttrFromClient appends the
// exception's text and hands the result back as if the attribute had been read.
constexpr char kClientXattrFailure[] = "Failed to retrieve xattr from open file: ";

}  // namespace

// Fills xattrs from the metadata cache when it can and otherwise asks the service, storing the
// answer in the cache for later calls. GetXAttr builds on this for names outside the client's own
// namespace, so one fetched list can serve many single lookups. If the call throws, neither the
// cache nor xattrs receives an answer.
void InodeOperations::ListXattrs(int64_t snapshot_version, file_id_t file_id,
                                 pbrpc::XAttrs* xattrs) {
  AssertOpenVolume(__FILE__, __func__, __LINE__);
  const std::string username = CallerUsername();
  file_id_t latest_id(0);
  if (metadata_cache_->GetXattrList(username, snapshot_version, file_id, xattrs, &latest_id)) {
    return;
  }
  // The file was snapshotted: ask for its newest version.
  if (latest_id.get() > 0) file_id = latest_id;

  const pbrpc::UserCredentials credentials = GenerateUserCredentials();
  InodeOperationsMetrics& metrics = GetInodeOperationsMetrics();
  pbrpc::ListXattrRequest request;
  pbrpc::ListXattrResponse response;
  {
    // The block ends the timer once the answer is there, so the cache update below is not
    // measured.
    LatencyHistogramMetric::ScopeTimer timer(&metrics.write_latency);
    ScopedRpcRetryMode retry_mode(VolumeRetryMode());
    request.set_volume_uuid(volume_uuid_);
    request.set_file_or_directory_id(file_id.get());
    request.set_snapshot_version(snapshot_version);
    RpcControl control;
    control.SetDelegationCredentials(credentials);
    posix_file_service_->listXattr(&control, &request, &response);
    control.Wait();
  }
  // Must come before the move below, which takes the attributes out of the response. The entry
  // goes under file_id, which by now may be the newer id that the cache named.
  metadata_cache_->UpdateXattrList(credentials.username(), snapshot_version, file_id,
                                   response.xattrs());
  *xattrs->mutable_xattrs() = std::move(*response.mutable_xattrs());
}

// Takes one of three routes by name: the attribute list, an open handle of this client, or a
// single request to the service. False means that the attribute does not exist and leaves value
// unwritten on the list and service routes; errors on those two routes are thrown.
bool InodeOperations::GetXAttr(int64_t snapshot_version, file_id_t file_id,
                               const std::string& name, std::string* value) {
  AssertOpenVolume(__FILE__, __func__, __LINE__);
  ScopedRpcRetryMode retry_mode(VolumeRetryMode());

  if (!IsKelvaneXAttrName(name)) {
    // Answered from the full (cached) list; such names are never asked one by one.
    pbrpc::XAttrs xattrs;
    ListXattrs(snapshot_version, file_id, &xattrs);
    for (const pbrpc::XAttr& xattr : xattrs.xattrs()) {
      if (xattr.name() != name) continue;
      // Presence is tested, not length: an attribute with an empty value is found and gives an
      // empty string, while a missing value field is an error.
      if (!xattr.has_value()) {
        KLOG_ERROR << "The attribute list of file " << file_id.get() << " of volume "
                   << volume_uuid_ << " has attribute " << name << " without a value";
        throw PosixErrorException(EIO, "Attribute " + name + " without value");
      }
      *value = xattr.value();
      return true;
    }
    return false;
  }

  // This test has to precede the request below, or names that this client answers itself would go
  // to the service. The snapshot version is not passed on; the open in GetXAttrFromClient uses
  // version 0.
  if (IsClientXattrName(name)) return GetXAttrFromClient(file_id, name, value);

  const pbrpc::UserCredentials credentials = GenerateUserCredentials();
  InodeOperationsMetrics& metrics = GetInodeOperationsMetrics();
  pbrpc::GetXattrRequest request;
  pbrpc::GetXattrResponse response;
  {
    LatencyHistogramMetric::ScopeTimer timer(&metrics.read_latency);
    request.set_volume_uuid(volume_uuid_);
    request.set_file_or_directory_id(file_id.get());
    request.set_snapshot_version(snapshot_version);
    request.set_name(name);
    metrics.lookups.Increment();
    RpcControl control;
    control.SetDelegationCredentials(credentials);
    posix_file_service_->getXattr(&control, &request, &response);
    control.Wait();
  }
  // An answer without the value field means that there is no such attribute; an empty value that
  // is present still counts as found.
  if (!response.has_value()) return false;
  *value = std::move(*response.mutable_value());
  return true;
}

// Reads the whole value through GetXAttr and measures it, so it costs as much as fetching the
// value: "abc" gives 3. When the attribute is not found, size keeps its old content. For a
// client-side attribute whose read failed, the size is that of the failure text.
bool InodeOperations::GetXAttrSize(int64_t snapshot_version, file_id_t file_id,
                                   const std::string& name, int32_t* size) {
  std::string value;
  const bool found = GetXAttr(snapshot_version, file_id, name, &value);
  if (found) *size = static_cast<int32_t>(value.size());
  return found;
}

// Tries whole names first, then prefixes. "kelvane.changed_objects" followed by any argument
// matches, as does the bare prefix.
bool InodeOperations::IsClientXattrName(const std::string& name) {
  for (std::string_view known : kClientXattrNames) {
    if (name == known) return true;
  }
  for (std::string_view prefix : kClientXattrPrefixes) {
    if (name.starts_with(prefix)) return true;
  }
  return false;
}

// Opens the file by id for this one query, asks the handle for the attribute and closes it again.
// A KelvaneException from the open or the query becomes the value with a return of true, so a
// caller cannot tell it from a real value except by its text.
bool InodeOperations::GetXAttrFromClient(file_id_t file_id, const std::string& name,
                                         std::string* value) {
  AssertOpenVolume(__FILE__, __func__, __LINE__);
  ScopedRpcRetryMode retry_mode(VolumeRetryMode());

  // Without a match below the flags stay 0, which is a read-only open; only the attributes that
  // act on the file ask for write access.
  uint32_t flags = 0;
  for (std::string_view read_write : kReadWriteClientXattrNames) {
    if (name == read_write) flags = pbrpc::SYSTEM_V_FCNTL_H_O_RDWR;
  }
  // Our own handle must neither take locks that the application's handles would see nor
  // keep an interactive caller waiting.
  pbrpc::IoPolicy io_policy;
  io_policy.set_implicit_locking_mode(pbrpc::NO_LOCKING);
  io_policy.set_rpc_retry_mode(pbrpc::RETRY_INTERACTIVE);
  pbrpc::Stat stat;
  OpenFileParameters parameters;
  parameters.snapshot_version = 0;
  parameters.file_id = file_id;
  parameters.flags = flags;
  // The parameters hold plain pointers to stat and io_policy, so both locals must outlive the
  // open.
  parameters.stat = &stat;
  parameters.no_atime_update = true;
  parameters.io_policy_override = &io_policy;

  // Declared outside the try block so that the catch branch can still close a handle whose query
  // threw.
  std::unique_ptr<FileHandle> handle;
  bool known = false;
  try {
    handle = OpenFileWithTruncateSize(parameters);
    KCHECK(handle != nullptr) << "an open by id without no_request_if_open gave no handle";
    known = handle->GetClientXattr(name, value);
  } catch (const KelvaneException& e) {
    // The handle is null here when the open itself failed, and then there is nothing to close.
    if (handle != nullptr) handle->Close();
    // The caller sees the failure as the attribute's value.
    *value = kClientXattrFailure + std::string(e.what());
    return true;
  }
  // Outside the try block, so an exception from this close reaches the caller and is not turned
  // into a value.
  handle->Close();
  return known;
}

// Sends all items in one request and then updates the cache for all of them together. If the
// service lacks that request, the items go one by one through SetXAttrSingleItem. Any other error
// leaves before the cache is touched.
void InodeOperations::SetXAttrs(int64_t snapshot_version, file_id_t file_id,
                                const std::vector<XAttrSetItem>& items) {
  AssertOpenVolume(__FILE__, __func__, __LINE__);
  InodeOperationsMetrics& metrics = GetInodeOperationsMetrics();
  LatencyHistogramMetric::ScopeTimer timer(&metrics.write_latency);
  ScopedRpcRetryMode retry_mode(VolumeRetryMode());
  const pbrpc::UserCredentials credentials = GenerateUserCredentials();

  pbrpc::SetXattrsRequest request;
  request.set_volume_uuid(volume_uuid_);
  request.set_file_or_directory_id(file_id.get());
  for (const XAttrSetItem& item : items) {
    pbrpc::XattrKeyValue* key_value = request.add_key_value();
    key_value->set_name(item.name);
    // An item without a value is sent with the field unset, while an empty value is sent as
    // present. The explicit length keeps zero bytes inside a value.
    if (item.value) key_value->set_value(item.value->data(), item.value->size());
    key_value->set_flags(item.flags);
  }
  request.set_snapshot_version(snapshot_version);
  pbrpc::SetXattrResponse response;
  metrics.updates.Increment();
  // Stays 0 when the fallback below is taken, since no joint answer then supplies a change time;
  // each single call passes its own to the cache.
  int64_t new_ctime_s = 0;
  try {
    RpcControl control;
    control.SetDelegationCredentials(credentials);
    posix_file_service_->setXattrs(&control, &request, &response);
    control.Wait();
    new_ctime_s = response.new_ctime_s();
  } catch (const ErrorResponseException& e) {
    if (e.error_type() != pbrpc::INVALID_PROC_ID) throw;
    // An older service without setXattrs: one setXattr per item, in order.
    for (const XAttrSetItem& item : items) {
      // If an item throws, the earlier ones remain set at the service and in their own cache
      // updates; the later items and the joint update below are skipped.
      SetXAttrSingleItem(snapshot_version, file_id, item.name,
                         item.value.value_or(std::string_view()), item.flags);
    }
  }
  metadata_cache_->UpdateAfterSetXAttrs(snapshot_version, file_id, items, new_ctime_s);
}

// Sets one attribute at the service, then updates the cache with the change time from the answer.
// SetXAttrs calls this once per item in its fallback.
void InodeOperations::SetXAttrSingleItem(int64_t snapshot_version, file_id_t file_id,
                                         const std::string& name, std::string_view value,
                                         int32_t flags) {
  AssertOpenVolume(__FILE__, __func__, __LINE__);
  InodeOperationsMetrics& metrics = GetInodeOperationsMetrics();
  LatencyHistogramMetric::ScopeTimer timer(&metrics.write_latency);
  ScopedRpcRetryMode retry_mode(VolumeRetryMode());
  const pbrpc::UserCredentials credentials = GenerateUserCredentials();

  pbrpc::SetXattrRequest request;
  request.set_volume_uuid(volume_uuid_);
  request.set_file_or_directory_id(file_id.get());
  request.set_name(name);
  // An empty value leaves the field unset, so a missing and an empty value look alike in this
  // request.
  if (!value.empty()) request.set_value(value.data(), value.size());
  request.set_flags(static_cast<uint32_t>(flags));
  request.set_snapshot_version(snapshot_version);
  pbrpc::SetXattrResponse response;
  metrics.updates.Increment();
  {
    RpcControl control;
    control.SetDelegationCredentials(credentials);
    posix_file_service_->setXattr(&control, &request, &response);
    control.Wait();
  }
  metadata_cache_->UpdateAfterSetXAttr(snapshot_version, file_id, name, value,
                                       response.new_ctime_s());
}

// Removes the attribute at the service first and from the cached state afterwards, so a failed
// call leaves the cache as it was.
void InodeOperations::RemoveXAttr(int64_t snapshot_version, file_id_t file_id,
                                  const std::string& name) {
  AssertOpenVolume(__FILE__, __func__, __LINE__);
  InodeOperationsMetrics& metrics = GetInodeOperationsMetrics();
  LatencyHistogramMetric::ScopeTimer timer(&metrics.write_latency);
  ScopedRpcRetryMode retry_mode(VolumeRetryMode());
  const pbrpc::UserCredentials credentials = GenerateUserCredentials();

  pbrpc::RemoveXattrRequest request;
  request.set_volume_uuid(volume_uuid_);
  request.set_file_or_directory_id(file_id.get());
  request.set_name(name);
  request.set_snapshot_version(snapshot_version);
  pbrpc::RemoveXattrResponse response;
  // Counted before the call, so failed attempts are included.
  metrics.updates.Increment();
  {
    RpcControl control;
    control.SetDelegationCredentials(credentials);
    posix_file_service_->removeXattr(&control, &request, &response);
    control.Wait();
  }
  metadata_cache_->UpdateAfterRemoveXAttr(snapshot_version, file_id, name,
                                          response.new_ctime_s());
}

// Replaces the ACL at the service and then drops cached state instead of storing the new ACL. Both
// cache steps follow the call, because dropping the entry earlier would let a concurrent read
// cache the old ACL again.
void InodeOperations::SetAcl(int64_t snapshot_version, file_id_t file_id,
                             const pbrpc::AccessControlList& acl) {
  AssertOpenVolume(__FILE__, __func__, __LINE__);
  InodeOperationsMetrics& metrics = GetInodeOperationsMetrics();
  LatencyHistogramMetric::ScopeTimer timer(&metrics.write_latency);
  ScopedRpcRetryMode retry_mode(VolumeRetryMode());
  const pbrpc::UserCredentials credentials = GenerateUserCredentials();

  pbrpc::SetAclRequest request;
  request.set_volume_uuid(volume_uuid_);
  request.set_file_or_directory_id(file_id.get());
  *request.mutable_acl() = acl;
  request.set_snapshot_version(snapshot_version);
  pbrpc::SetAclResponse response;
  metrics.updates.Increment();
  {
    RpcControl control;
    control.SetDelegationCredentials(credentials);
    posix_file_service_->setAcl(&control, &request, &response);
    control.Wait();
  }
  // The service may have derived the mode and other users' rights from the new ACL: the
  // next GetAcl or GetAttr asks it again.
  metadata_cache_->Invalidate(snapshot_version, file_id);
  open_volume_->ForgetAccessModes(file_id);
}

// Serves the ACL from the cache or fetches it, and caches it only after it has passed validation.
// Each call that gets past the cache lookup counts as either a hit or a miss.
void InodeOperations::GetAcl(int64_t snapshot_version, file_id_t file_id,
                             pbrpc::AccessControlList* acl) {
  AssertOpenVolume(__FILE__, __func__, __LINE__);
  InodeOperationsMetrics& metrics = GetInodeOperationsMetrics();
  const std::string username = CallerUsername();
  file_id_t latest_id(0);
  if (metadata_cache_->GetAcl(username, snapshot_version, file_id, acl, &latest_id)) {
    metrics.getacl_cache_hit.Increment();
    return;
  }
  // The file was snapshotted: ask for its newest version.
  if (latest_id.get() > 0) file_id = latest_id;
  metrics.getacl_cache_miss.Increment();

  const pbrpc::UserCredentials credentials = GenerateUserCredentials();
  pbrpc::GetAclRequest request;
  pbrpc::GetAclResponse response;
  {
    LatencyHistogramMetric::ScopeTimer timer(&metrics.read_latency);
    ScopedRpcRetryMode retry_mode(VolumeRetryMode());
    request.set_volume_uuid(volume_uuid_);
    request.set_file_or_directory_id(file_id.get());
    request.set_snapshot_version(snapshot_version);
    metrics.lookups.Increment();
    RpcControl control;
    control.SetDelegationCredentials(credentials);
    posix_file_service_->getAcl(&control, &request, &response);
    control.Wait();
  }
  // Points into the response, so it is valid only as long as the response lives.
  pbrpc::AccessControlList* answered = response.mutable_stat()->mutable_acl();
  // An ACL with principals beyond the allowed length is a faulty answer: neither cached nor
  // handed on.
  if (!checks::IsValid(*answered)) {
    KLOG_ERROR << "The ACL of file " << file_id.get() << " of volume " << volume_uuid_
               << " is invalid: " << answered->ShortDebugString();
    throw PosixErrorException(EIO, "Invalid ACL");
  }
  *acl = std::move(*answered);
  // Reads from acl, because the move above has already emptied the response's copy.
  metadata_cache_->UpdateAcl(credentials.username(), snapshot_version, file_id, *acl);
}

}  // namespace kelvane

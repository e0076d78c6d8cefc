// The namespace operations of InodeOperations: reading a symbolic link, creating links, nodes
// and directories, unlink, rename and rmdir, and the forget-and-delete of a file that lost
// its last name. Each sends one request under the caller's credentials and then applies the
// answer to the metadata cache in a fixed order, so that later reads of this client see the
// change without asking the service.
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "base/kelvane_exception.h"
#include "metrics/counter_metric.h"
#include "metrics/latency_histogram_metric.h"
#include "options/options.h"
#include "threads/operation_context.h"
#include "threads/rpc_retry_mode.h"
#include "util/logging.h"
#include "volume/inode_operations.h"
#include "volume/inode_operations_metrics.h"

namespace kelvane {
namespace {

// MarkDirectoryChanged masks: modification and change time of a directory, change time of
// the object that moved.
constexpr uint32_t kDirectoryChanged = 0x60;
// One of the two bits of kDirectoryChanged: 0x60 = 0x40 | 0x20, which leaves 0x20 for the
// modification time. kTakeChangeTime below has the same value, 64 = 0x40.
constexpr uint32_t kChangeTimeOnly = 0x40;
// AddLookupResult: record this stat's change time even when the entry had one.
constexpr uint32_t kTakeChangeTime = 64;

// Frame steps 7 to 10 of a synchronous call: counts the request, times it, sends it with the
// caller's delegation credentials and waits. Throws the call's error.
template <typename Request, typename Response>
void SendAndWait(pbrpc::PosixFileService* service,
                 void (pbrpc::PosixFileService::*method)(RpcControl*, const Request*, Response*),
                 const Request& request, Response* response,
                 const pbrpc::UserCredentials& credentials, HistogramMetric* latency,
                 CounterMetric* counter) {
  // Counted before sending, so a request that fails is in the counter too.
  counter->Increment();
  RpcControl control;
  // Has to precede the call, which takes the credentials from this control.
  control.SetDelegationCredentials(credentials);
  // Lives until the function is left, by return or by an exception from Wait, so the whole wait
  // falls within its lifetime.
  LatencyHistogramMetric::ScopeTimer timer(latency);
  (service->*method)(&control, &request, response);
  // The call works on the local `control` and on the caller's request and response. Returning
  // before it has completed would leave it with pointers to dead stack objects.
  control.Wait();
}

// Runs `call`; a PosixErrorException with one of `errnos` first drops the cached absence and
// listing of (parent, name). The exception leaves unchanged.
template <typename Call>
void WithStaleNameCorrection(LowlevelMetadataCache* cache, int64_t snapshot_version,
                             file_id_t parent_id, const std::string& name,
                             std::initializer_list<int> errnos, const Call& call) {
  // An errno such as EEXIST proves that the service knows a name this client may have cached as
  // absent. Without the correction, a lookup after the failed create could still answer from the
  // cache that the name does not exist. Exceptions of other types pass through without touching
  // the cache.
  try {
    call();
  } catch (const PosixErrorException& e) {
    for (int error : errnos) {
      if (e.posix_errno() == error) {
        // One invalidation is enough, hence the break after the first matching errno.
        cache->InvalidateDirEntries(snapshot_version, parent_id, name);
        break;
      }
    }
    // A bare throw passes on the original object; `throw e` would copy it and cut a derived
    // exception down to PosixErrorException.
    throw;
  }
}

// Marks a deleter's registration: a deleter that runs on the registering thread while the
// registration is going on ran at once, because the file was not open here.
struct DeleterRegistration {
  // Set when the object is constructed, so it names the thread that runs Unlink.
  const std::thread::id registrar = std::this_thread::get_id();
  std::atomic<bool> registering{true};

  // Both tests are needed. If another thread closes the file during the registration, the flag is
  // still true but the thread ids differ. If the registering thread itself closes the file later,
  // the ids match but the flag is already false. Both cases give false.
  bool RanAtOnce() const { return registering.load() && std::this_thread::get_id() == registrar; }
};

// Ends a registration, also when the deleter that ran at once threw.
class RegistrationScope {
 public:
  explicit RegistrationScope(DeleterRegistration* registration) : registration_(registration) {}
  // If the flag stayed true, a deleter that runs later on the same thread would look as if it had
  // run at once.
  ~RegistrationScope() { registration_->registering.store(false); }
  // A copy would clear the flag at its own destruction, while the registration may still be going
  // on.
  RegistrationScope(const RegistrationScope&) = delete;
  RegistrationScope& operator=(const RegistrationScope&) = delete;

 private:
  // Not owned. In Unlink the shared_ptr is declared before the scope and so outlives it.
  DeleterRegistration* const registration_;
};

// The forget after rmdir: lives on the heap until its completion frees it.
struct AsyncForget {
  // All three are used until the call completes, which can be after DeleteDirectory has returned.
  // Keeping them in one allocation lets a single delete release them.
  RpcControl control;
  pbrpc::ForgetRequest request;
  pbrpc::ForgetResponse response;
};

}  // namespace

// Answers from the cached stat if that holds a target, otherwise asks the service. A cached answer
// returns early, so this method then changes neither `lookups` nor `read_latency`. A target read
// from the service is not entered into the cache here.
void InodeOperations::ReadLink(int64_t snapshot_version, file_id_t file_id, std::string* target) {
  AssertOpenVolume(__FILE__, __func__, __LINE__);
  ScopedRpcRetryMode retry_mode(VolumeRetryMode());
  pbrpc::Stat cached;
  int32_t remaining_s = 0;
  // Stays 0 unless GetStat reports a newer id. With file_id 41 and latest_id 57 the request below
  // asks for 57; with latest_id 0 it asks for 41.
  file_id_t latest_id(0);
  // A cached stat without a target (not a link, or one entered without it) cannot answer.
  if (metadata_cache_->GetStat(CallerUsername(), CallerIpAddress(), snapshot_version, file_id,
                               &cached, /*exclude_posix_attrs=*/false, /*exclude_xattrs=*/true,
                               /*exclude_acl=*/true, &remaining_s, &latest_id) &&
      !cached.posix_attrs().symlink_target().empty()) {
    *target = cached.posix_attrs().symlink_target();
    return;
  }
  const pbrpc::UserCredentials credentials = GenerateUserCredentials();
  pbrpc::ReadlinkRequest request;
  request.set_volume_uuid(volume_uuid_);
  // A file snapshotted since is read under its newest id.
  request.set_file_or_directory_id(latest_id.get() >= 1 ? latest_id.get() : file_id.get());
  request.set_snapshot_version(snapshot_version);
  pbrpc::ReadlinkResponse response;
  InodeOperationsMetrics& metrics = GetInodeOperationsMetrics();
  // A read, so it goes to the read histogram and the lookup counter; the changing operations below
  // use write_latency and updates. There is no stale-name correction, because the request carries
  // an id and no name.
  SendAndWait(posix_file_service_, &pbrpc::PosixFileService::readlink, request, &response,
              credentials, &metrics.read_latency, &metrics.lookups);
  *target = response.link_target_path();
}

// Success and EEXIST both change the cache: success enters the new link through EnterCreatedEntry,
// EEXIST drops what was cached for the name. Other errors from the service leave the cache as it
// was.
void InodeOperations::Symlink(int64_t snapshot_version, file_id_t parent_id,
                              const std::string& name, const std::string& target,
                              pbrpc::Stat* stat) {
  AssertOpenVolume(__FILE__, __func__, __LINE__);
  ScopedRpcRetryMode retry_mode(VolumeRetryMode());
  const pbrpc::UserCredentials credentials = GenerateUserCredentials();
  pbrpc::SymlinkRequest request;
  request.set_volume_uuid(volume_uuid_);
  request.set_parent_id(parent_id.get());
  request.set_name(name);
  request.set_link(target);
  request.set_snapshot_version(snapshot_version);
  pbrpc::SymlinkResponse response;
  InodeOperationsMetrics& metrics = GetInodeOperationsMetrics();
  WithStaleNameCorrection(metadata_cache_.get(), snapshot_version, parent_id, name, {EEXIST}, [&] {
    SendAndWait(posix_file_service_, &pbrpc::PosixFileService::symlink, request, &response,
                credentials, &metrics.write_latency, &metrics.updates);
  });
  // Outside the correction above: an EIO thrown here means the service answered without a usable
  // id, not that the name was taken. The link may then exist although the caller gets an error.
  EnterCreatedEntry(snapshot_version, parent_id, name, credentials.username(), response.stat(),
                    "symlink", stat);
}

// Takes the same path as Symlink, with mode, umask and device number added to the request.
void InodeOperations::CreateSpecialFile(int64_t snapshot_version, file_id_t parent_id,
                                        const std::string& name, int32_t mode, int32_t umask,
                                        int64_t rdev, pbrpc::Stat* stat) {
  AssertOpenVolume(__FILE__, __func__, __LINE__);
  ScopedRpcRetryMode retry_mode(VolumeRetryMode());
  const pbrpc::UserCredentials credentials = GenerateUserCredentials();
  pbrpc::CreateSpecialFileRequest request;
  request.set_volume_uuid(volume_uuid_);
  request.set_parent_id(parent_id.get());
  request.set_name(name);
  request.set_snapshot_version(snapshot_version);
  // The request field is unsigned; the cast keeps the bit pattern, so the permission and type bits
  // arrive unchanged.
  request.set_mode(static_cast<uint32_t>(mode));
  request.set_rdev(rdev);
  // RequestUmask decides whether a umask is sent at all. If it returns nothing the field stays
  // unset, which differs from sending 0.
  if (std::optional<uint32_t> sent_umask = RequestUmask(umask)) request.set_umask(*sent_umask);
  pbrpc::CreateSpecialFileResponse response;
  InodeOperationsMetrics& metrics = GetInodeOperationsMetrics();
  WithStaleNameCorrection(metadata_cache_.get(), snapshot_version, parent_id, name, {EEXIST}, [&] {
    SendAndWait(posix_file_service_, &pbrpc::PosixFileService::createSpecialFile, request,
                &response, credentials, &metrics.write_latency, &metrics.updates);
  });
  EnterCreatedEntry(snapshot_version, parent_id, name, credentials.username(), response.stat(),
                    "createSpecialFile", stat);
}

// Common end of Symlink and CreateSpecialFile: copies the answer to the caller, checks it, then
// updates the cache. `method` only serves the texts of the log line and the exception. The copy is
// made before the check, so *stat is overwritten even when this throws.
void InodeOperations::EnterCreatedEntry(int64_t snapshot_version, file_id_t parent_id,
                                        const std::string& name, const std::string& username,
                                        const pbrpc::Stat& answered, const char* method,
                                        pbrpc::Stat* stat) {
  *stat = answered;
  // An id field that the service left out reads as 0. Checking before the cache calls keeps a name
  // without a file behind it out of the cache.
  if (stat->file_id() <= 0) {
    KLOG_ERROR << "The " << method << " answer for " << name << " in directory " << parent_id.get()
               << " of volume " << volume_uuid_
               << " has no file id: " << answered.ShortDebugString();
    throw PosixErrorException(
        EIO, "The metadata service's " + std::string(method) + " answer has no file id");
  }
  // The parent's new times are taken from the change time of the entry just created, since the
  // answer's stat is all this method has. The mask covers both times because a new name changes
  // the directory's content.
  metadata_cache_->MarkDirectoryChanged(snapshot_version, parent_id, stat->posix_attrs().ctime_s(),
                                        kDirectoryChanged);
  metadata_cache_->AddCreatedEntry(username, snapshot_version, parent_id, name, *stat,
                                   options_->readdir_chunk_size_);
}

// Adds a name to an existing file, so the cache needs three updates: the file's own stat, the
// times of the new parent, and the new entry in that directory. A failed request throws before any
// of them; with EEXIST the cached state of the new name is dropped first.
void InodeOperations::Link(int64_t snapshot_version, file_id_t file_id, const std::string& new_name,
                           file_id_t new_parent_id, pbrpc::Stat* stat) {
  AssertOpenVolume(__FILE__, __func__, __LINE__);
  ScopedRpcRetryMode retry_mode(VolumeRetryMode());
  const pbrpc::UserCredentials credentials = GenerateUserCredentials();
  pbrpc::LinkRequest request;
  request.set_volume_uuid(volume_uuid_);
  request.set_file_or_directory_id(file_id.get());
  request.set_new_parent_id(new_parent_id.get());
  request.set_new_name(new_name);
  request.set_snapshot_version(snapshot_version);
  pbrpc::LinkResponse response;
  InodeOperationsMetrics& metrics = GetInodeOperationsMetrics();
  WithStaleNameCorrection(
      metadata_cache_.get(), snapshot_version, new_parent_id, new_name, {EEXIST}, [&] {
        SendAndWait(posix_file_service_, &pbrpc::PosixFileService::link, request, &response,
                    credentials, &metrics.write_latency, &metrics.updates);
      });
  *stat = response.stat();
  // A further link raises the file's link count and moves its change time, so the stat cached
  // before is out of date. The answer is entered without extended attributes and ACL.
  metadata_cache_->AddLookupResult(credentials.username(), credentials.ip_address(),
                                   snapshot_version, file_id, new_parent_id, new_name, *stat,
                                   /*reset_other_users=*/false, kTakeChangeTime,
                                   /*exclude_posix_attrs=*/false, /*exclude_xattrs=*/true,
                                   /*exclude_acl=*/true, /*prefetch_time_ns=*/0);
  metadata_cache_->MarkDirectoryChanged(snapshot_version, new_parent_id,
                                        stat->posix_attrs().ctime_s(), kDirectoryChanged);
  metadata_cache_->AddCreatedEntry(credentials.username(), snapshot_version, new_parent_id,
                                   new_name, *stat, options_->readdir_chunk_size_);
}

// Removes one name. The service's answer carries the file's remaining link count: if names are
// left, only the cache changes; at zero the file must also be forgotten and its data deleted, but
// not while it is open here. That work is therefore packed into a deleter and handed to
// open_volume_. An error from the service throws before the cache is touched.
void InodeOperations::Unlink(int64_t snapshot_version, file_id_t parent_id, const std::string& name,
                             int64_t expected_atime, int64_t expected_ctime,
                             bool create_metadata_tombstone) {
  AssertOpenVolume(__FILE__, __func__, __LINE__);
  ScopedRpcRetryMode retry_mode(VolumeRetryMode());
  const pbrpc::UserCredentials credentials = GenerateUserCredentials();
  pbrpc::UnlinkRequest request;
  request.set_volume_uuid(volume_uuid_);
  request.set_parent_id(parent_id.get());
  request.set_name(name);
  request.set_snapshot_version(snapshot_version);
  // Zero or a negative value means that the caller expects nothing; the field then stays unset
  // instead of being sent as 0. The same holds for expected_ctime.
  if (expected_atime >= 1) request.set_expected_atime(expected_atime);
  if (expected_ctime > 0) request.set_expected_ctime(expected_ctime);
  request.set_create_metadata_tombstone(create_metadata_tombstone);
  pbrpc::UnlinkResponse response;
  InodeOperationsMetrics& metrics = GetInodeOperationsMetrics();
  SendAndWait(posix_file_service_, &pbrpc::PosixFileService::unlink, request, &response,
              credentials, &metrics.write_latency, &metrics.updates);

  const pbrpc::Stat& unlinked = response.stat();
  const file_id_t unlinked_id(unlinked.file_id());
  // Uses the answer's own unlink timestamp, so the parent's times do not depend on the stat of the
  // removed file.
  metadata_cache_->MarkDirectoryChanged(snapshot_version, parent_id, response.timestamp_unlink_s(),
                                        kDirectoryChanged);
  // The file may live on under other names. If it had two links, this stat now says one, and
  // lookups through the remaining name should see that.
  metadata_cache_->AddStat(credentials.username(), /*caller_ip=*/std::string(), snapshot_version,
                           unlinked_id, unlinked, /*reset_other_users=*/false, kTakeChangeTime,
                           /*exclude_posix_attrs=*/false,
                           /*exclude_xattrs=*/true, /*exclude_acl=*/true);
  metadata_cache_->UpdateAfterUnlink(snapshot_version, parent_id, name);
  // An answer without POSIX attributes reads as zero links.
  if (unlinked.posix_attrs().nlinks() == 0) {
    if (unlinked_id.get() >= 1) {
      // A std::function must be copyable, which rules out capturing a unique_ptr. The deleter can
      // run long after this method has returned, so it holds the credentials through shared
      // ownership and makes a fresh copy for ForgetAndDeleteData.
      auto shared_credentials = std::make_shared<const pbrpc::UserCredentials>(credentials);
      // A file open here may hold data the service has not heard of yet (a write-back still
      // pending); its close can even run the deleter during the registration below.
      pbrpc::OSDWriteResponse open_size;
      int64_t open_mtime_ns = 0;
      // Asked before the registration: afterwards the file may already have been closed, and the
      // answer would hide that it was open. Only the returned bool is used further on.
      const bool open_here = open_volume_->MergeOpenFileSize(unlinked_id, /*skip_refresh=*/true,
                                                             &open_size, &open_mtime_ns);
      // On the heap and shared, because a deleter that waits for the close reads it after this
      // stack frame is gone.
      auto registration = std::make_shared<DeleterRegistration>();
      // Everything but `this` is captured by value, as the locals of this method do not outlive
      // it.
      std::function<void()> deleter = [this, unlinked, shared_credentials, parent_id, name,
                                       registration, open_here] {
        // The service's stat says whether data were ever written; a file that was open here
        // may have been written since, so only a file that was not open may skip deletion.
        const bool never_written =
            unlinked.posix_attrs().size() == 0 && unlinked.system_attrs().truncate_epoch() == 0;
        // Data deletion is skipped only if all three conditions hold. Size 0, epoch 0 and not
        // open: skipped. Size 0, epoch 0 but open here: deleted, since a pending write may have
        // stored data. Size 0 with epoch 2: deleted, since the file was truncated and may have had
        // data before.
        ForgetAndDeleteData(file_id_t(unlinked.file_id()), parent_id, name,
                            never_written && !open_here && registration->RanAtOnce(),
                            std::make_unique<pbrpc::UserCredentials>(*shared_credentials));
      };
      // Must exist before the call below and ends with this block, so the flag is true exactly
      // while DeleteFileOnClose registers the deleter.
      RegistrationScope scope(registration.get());
      // For a file that is not open here the deleter runs inside this call, and Unlink then also
      // waits for the forget request.
      open_volume_->DeleteFileOnClose(unlinked_id, std::move(deleter));
    } else {
      // Logged and not thrown: the name is already gone at the service, so the unlink itself has
      // succeeded. An answer without any stat ends here, with zero links and id 0.
      KLOG_ERROR << "The unlink answer for " << name << " in directory " << parent_id.get()
                 << " of volume " << volume_uuid_
                 << " names no file to forget: " << unlinked.ShortDebugString();
    }
  }
  open_volume_->NotifyUnlink(std::string());
}

// Moves a name, possibly over an existing target. After the answer the cache is updated in this
// order: the replaced target goes, the moved object enters under its new name, the times are
// marked, and the old name goes last. The target's data is deleted once it is no longer open here.
void InodeOperations::Rename(int64_t snapshot_version, file_id_t parent_id, const std::string& name,
                             file_id_t new_parent_id, const std::string& new_name,
                             bool fail_if_target_exists, int64_t expected_target_atime,
                             int64_t expected_target_ctime,
                             bool no_update_target_parent_directory_timestamps,
                             bool create_metadata_tombstone_for_target, bool replace_all_links,
                             bool prepend_source_as_version) {
  AssertOpenVolume(__FILE__, __func__, __LINE__);
  // Renaming a name to itself succeeds without a request, even with fail_if_target_exists set. The
  // steps below would otherwise enter the name and, at the end, remove it again.
  if (new_parent_id == parent_id && new_name == name) return;
  ScopedRpcRetryMode retry_mode(VolumeRetryMode());
  const pbrpc::UserCredentials credentials = GenerateUserCredentials();
  pbrpc::RenameRequest request;
  request.set_volume_uuid(volume_uuid_);
  request.set_parent_id(parent_id.get());
  request.set_name(name);
  request.set_new_parent_id(new_parent_id.get());
  request.set_new_name(new_name);
  request.set_snapshot_version(snapshot_version);
  request.set_fail_if_target_exists(fail_if_target_exists);
  // As in Unlink, a value of 0 or less leaves the field unset, so no expectation is sent.
  if (expected_target_atime > 0) request.set_expected_target_atime(expected_target_atime);
  if (expected_target_ctime > 0) request.set_expected_target_ctime(expected_target_ctime);
  request.set_no_update_target_parent_directory_timestamps(
      no_update_target_parent_directory_timestamps);
  request.set_create_metadata_tombstone_for_target(create_metadata_tombstone_for_target);
  if (replace_all_links) request.set_replace_all_links(true);
  if (prepend_source_as_version) request.set_prepend_source_as_version(true);
  pbrpc::RenameResponse response;
  InodeOperationsMetrics& metrics = GetInodeOperationsMetrics();
  // These four errors tell of an existing target: it may not be replaced, has the wrong type or is
  // a directory with entries. That is why the new name is corrected and not the old one. An error
  // such as ENOENT leaves the cache alone.
  WithStaleNameCorrection(metadata_cache_.get(), snapshot_version, new_parent_id, new_name,
                          {EEXIST, ENOTDIR, EISDIR, ENOTEMPTY}, [&] {
                            SendAndWait(posix_file_service_, &pbrpc::PosixFileService::rename,
                                        request, &response, credentials, &metrics.write_latency,
                                        &metrics.updates);
                          });

  // 0 when no file has to be forgotten.
  const file_id_t forget_id(response.target_file_id_to_forget());
  if (forget_id.get() >= 1) metadata_cache_->UpdateAfterDelete(snapshot_version, forget_id);
  // Done even when forget_id is 0, as a replaced file with further links leaves an old entry but
  // nothing to forget. It has to come before AddCreatedEntry below, or it would remove the entry
  // of the moved object.
  metadata_cache_->RemoveDirEntry(snapshot_version, new_parent_id, new_name);
  // Without a replaced target (id 0) there is nothing to forget.
  if (forget_id.get() >= 1) {
    auto shared_credentials = std::make_shared<const pbrpc::UserCredentials>(credentials);
    // Data deletion is never skipped here: unlike Unlink, this path does not work out whether the
    // file was ever written. The deleter may outlive this call, so it holds copies of the ids and
    // the name.
    open_volume_->DeleteFileOnClose(
        forget_id, [this, forget_id, parent_id, name, shared_credentials] {
          ForgetAndDeleteData(forget_id, parent_id, name, /*skip_data_deletion=*/false,
                              std::make_unique<pbrpc::UserCredentials>(*shared_credentials));
        });
  }
  const pbrpc::Stat& moved = response.stat();
  metadata_cache_->AddCreatedEntry(credentials.username(), snapshot_version, new_parent_id,
                                   new_name, moved, options_->readdir_chunk_size_);
  // If the answer brings the replaced target's stat, the cache takes it over, so that the target's
  // other names do not show the state before the rename.
  if (response.has_target_stat_after_rename()) {
    const pbrpc::Stat& target = response.target_stat_after_rename();
    metadata_cache_->AddStat(credentials.username(), CallerIpAddress(), snapshot_version,
                             file_id_t(target.file_id()), target, /*reset_other_users=*/false,
                             /*changed_attributes=*/0, /*exclude_posix_attrs=*/false,
                             /*exclude_xattrs=*/true, /*exclude_acl=*/true);
  }
  // 0 means that the answer carries no time; marking with it would set the directories back to the
  // epoch.
  if (const int64_t timestamp_s = response.timestamp_rename_s(); timestamp_s != 0) {
    metadata_cache_->MarkDirectoryChanged(snapshot_version, parent_id, timestamp_s,
                                          kDirectoryChanged);
    // The moved object keeps its content, so only its change time moves.
    metadata_cache_->MarkDirectoryChanged(snapshot_version, file_id_t(moved.file_id()), timestamp_s,
                                          kChangeTimeOnly);
    // Within one directory the call for parent_id has already done this.
    if (new_parent_id != parent_id) {
      metadata_cache_->MarkDirectoryChanged(snapshot_version, new_parent_id, timestamp_s,
                                            kDirectoryChanged);
    }
  }
  // The old name goes last, when the moved object is already entered under the new one.
  metadata_cache_->UpdateAfterUnlink(snapshot_version, parent_id, name);
  metadata_cache_->RemoveDirEntry(snapshot_version, parent_id, name);
}

// Works like the other creating methods, but also tells the cache how the service orders the names
// in the new directory.
void InodeOperations::MakeDirectory(int64_t snapshot_version, file_id_t parent_id,
                                    const std::string& name, int32_t mode, int32_t umask,
                                    pbrpc::Stat* stat) {
  AssertOpenVolume(__FILE__, __func__, __LINE__);
  ScopedRpcRetryMode retry_mode(VolumeRetryMode());
  const pbrpc::UserCredentials credentials = GenerateUserCredentials();
  pbrpc::MkdirRequest request;
  request.set_volume_uuid(volume_uuid_);
  request.set_parent_id(parent_id.get());
  request.set_name(name);
  request.set_snapshot_version(snapshot_version);
  request.set_mode(static_cast<uint32_t>(mode));
  if (std::optional<uint32_t> sent_umask = RequestUmask(umask)) request.set_umask(*sent_umask);
  pbrpc::MkdirResponse response;
  InodeOperationsMetrics& metrics = GetInodeOperationsMetrics();
  WithStaleNameCorrection(metadata_cache_.get(), snapshot_version, parent_id, name, {EEXIST}, [&] {
    SendAndWait(posix_file_service_, &pbrpc::PosixFileService::mkdir, request, &response,
                credentials, &metrics.write_latency, &metrics.updates);
  });
  *stat = response.stat();
  metadata_cache_->MarkDirectoryChanged(snapshot_version, parent_id, stat->posix_attrs().ctime_s(),
                                        kDirectoryChanged);
  metadata_cache_->AddCreatedEntry(credentials.username(), snapshot_version, parent_id, name, *stat,
                                   options_->readdir_chunk_size_);
  // An answer without entry_order counts as unsigned order.
  bool signed_order = false;
  if (response.has_entry_order()) {
    signed_order = response.entry_order() == pbrpc::ORDER_SIGNED;
  } else {
    // Whatever the volume: the advice concerns the service, once is enough.
    static std::atomic<bool> warned{false};
    // exchange returns the previous value, so only the first caller in the process sees false and
    // logs, even if several threads get here together.
    if (!warned.exchange(true)) {
      KLOG_WARNING << "Mkdir response does not contain directory order information. Volumes "
                      "created with Kelvane 2.x may not be read correctly if non-ASCII "
                      "characters are used in filenames. Please update Kelvane server to "
                      "version 4.2 or greater.";
    }
  }
  // The order matters for names with non-ASCII bytes. The byte 0xC3 is -61 when read as signed and
  // sorts before 'a' (97); as unsigned it is 195 and sorts after it.
  metadata_cache_->UpdateAfterMakeDirectory(credentials.username(), snapshot_version, parent_id,
                                            file_id_t(stat->file_id()), *stat, signed_order);
}

// Waits for the rmdir, updates the cache and then sends a forget for the removed directory without
// waiting for it. The returned id is that of the removed directory. If the rmdir fails, the
// exception leaves before the cache changes and no forget is sent.
file_id_t InodeOperations::DeleteDirectory(int64_t snapshot_version, file_id_t parent_id,
                                           const std::string& name) {
  AssertOpenVolume(__FILE__, __func__, __LINE__);
  ScopedRpcRetryMode retry_mode(VolumeRetryMode());
  const pbrpc::UserCredentials credentials = GenerateUserCredentials();
  pbrpc::RmdirRequest request;
  request.set_volume_uuid(volume_uuid_);
  request.set_parent_id(parent_id.get());
  request.set_name(name);
  request.set_snapshot_version(snapshot_version);
  pbrpc::RmdirResponse response;
  InodeOperationsMetrics& metrics = GetInodeOperationsMetrics();
  SendAndWait(posix_file_service_, &pbrpc::PosixFileService::rmdir, request, &response, credentials,
              &metrics.write_latency, &metrics.updates);
  const file_id_t directory_id(response.directory_id());
  metadata_cache_->MarkDirectoryChanged(snapshot_version, parent_id, response.timestamp_s(),
                                        kDirectoryChanged);
  // Takes the directory's own cached state away by id; the next call removes its name from the
  // parent.
  metadata_cache_->UpdateAfterDelete(snapshot_version, directory_id);
  metadata_cache_->RemoveDirEntry(snapshot_version, parent_id, name);

  // The service may forget the directory whenever it likes; nobody waits for that.
  auto* forget = new AsyncForget();
  forget->control.SetRetryMode(kRetryInteractive);
  forget->request.set_volume_uuid(volume_uuid_);
  forget->request.add_file_or_directory_id(directory_id.get());
  forget->request.add_parent_id(parent_id.get());
  forget->request.add_name(name);
  // The completion uses `this`, so the reference must be held before the request goes out; the
  // completion can run before forgetEntry has even returned.
  references_.Increase();
  // Installed before sending, as a completion without a callback would free nothing and keep the
  // reference for good.
  forget->control.SetCallback(
      [this, forget] {
        // Parsing writes into the response inside *forget, so it has to come before the delete.
        forget->control.ParseResponse(&forget->response);
        delete forget;
        // Last, because it gives up the reference that this call held on the object.
        references_.Decrease();
      },
      "rmDirForget");
  try {
    // Once this has been sent, `forget` belongs to the completion and may already be freed; the
    // code after it uses only the local directory_id.
    posix_file_service_->forgetEntry(&forget->control, &forget->request, &forget->response);
  } catch (const std::exception& e) {
    // Not sent: no completion will come.
    KLOG_WARNING << "Could not send the forget of removed directory " << directory_id.get()
                 << " of volume " << volume_uuid_ << ": " << e.what();
    // Does by hand what the completion would have done: free the call and give back the reference.
    // The exception ends here because the directory is already removed, and the caller still gets
    // its id.
    delete forget;
    references_.Decrease();
  }
  return directory_id;
}

// Run by the deleters of Unlink and Rename, perhaps much later and on another thread. It therefore
// sets up its own retry mode and gets the credentials handed in instead of generating them for the
// current caller.
void InodeOperations::ForgetAndDeleteData(file_id_t file_id, file_id_t parent_id,
                                          const std::string& name, bool skip_data_deletion,
                                          std::unique_ptr<pbrpc::UserCredentials> credentials) {
  AssertOpenVolume(__FILE__, __func__, __LINE__);
  ScopedRpcRetryMode retry_mode(VolumeRetryMode());
  // Dereferenced for the request below.
  KCHECK(credentials != nullptr) << "credentials";
  pbrpc::ForgetRequest request;
  request.set_volume_uuid(volume_uuid_);
  // The three repeated fields run in parallel: the id, the parent and the name at the same index
  // describe one file, here index 0.
  request.add_file_or_directory_id(file_id.get());
  request.add_parent_id(parent_id.get());
  request.add_name(name);
  pbrpc::ForgetResponse response;
  InodeOperationsMetrics& metrics = GetInodeOperationsMetrics();
  // The forget comes first because only its answer tells where the data lies. If it fails, the
  // exception leaves before any data is deleted, so the service does not keep a file whose data is
  // gone.
  SendAndWait(posix_file_service_, &pbrpc::PosixFileService::forgetEntry, request, &response,
              *credentials, &metrics.write_latency, &metrics.updates);
  // The service has forgotten the file by now in either case; skipping saves the delete requests
  // for a file that never had data.
  if (skip_data_deletion) return;
  // An answer without descriptors deletes nothing. If one deletion throws, the descriptors after
  // it are not reached.
  for (const pbrpc::FileStorageDescriptor& descriptor : response.file_storage_descriptor()) {
    open_volume_->DeleteFileDataOnStorage(descriptor);
  }
}

}  // namespace kelvane

// Lookup, the kernel's lookup counts and the retry of operations whose inode went stale.
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "base/crc32.h"
#include "base/is_uuid.h"
#include "base/kelvane_exception.h"
#include "base/string_util.h"
#include "file/stat_utils.h"
#include "metrics/counter_metric.h"
#include "metrics/gauge_metric_with_stats.h"
#include "metrics/histogram_metric.h"
#include "metrics/metric_status_page_note_filter.h"
#include "posix/lowlevel_adapter.h"
#include "posix/operation_frame.h"
#include "posix/posix_helper.h"
#include "threads/hash.h"
#include "threads/trace_scope.h"
#include "util/logging.h"
#include "volume/client_implementation.h"
#include "volume/inode_operations.h"
#include "volume/lowlevel_metadata_cache_entry.h"
#include "volume/multivolume_address_translator.h"

namespace kelvane {
namespace {

// Resolves names to inode numbers, counts how many lookups the kernel holds on each inode, and
// repeats operations whose inode went stale. The counts live in two tables, one keyed by internal
// inode for global numbers and one keyed by volume and inode for named volumes. They also decide
// errors: EnoentIsStale reads them to tell a vanished id from a missing name. RunWithRevalidation
// acts on the resulting ESTALE by asking the volume for a replacement id and running the operation
// once more. Lookup itself leaves the counts alone; raising and lowering them are separate calls.
GaugeMetricWithStats& LookupCountTableSize() {
  static GaugeMetricWithStats* const metric = new GaugeMetricWithStats(
      "/lowlevel/lookup_count_table_size", "Number of entries in lookup_count_table");
  return *metric;
}

HistogramMetric& NlookupMismatch() {
  // The upper limit is 0, so the smallest possible mismatch, a delta of 1, already lies above it.
  static HistogramMetric* const metric = new HistogramMetric(
      "/client/lowlevel/nlookup_mismatch",
      "Histogram of deltas the nlookup count in the client was too low. This is a bug.",
      metrics::MetricDescription::NO_UNIT, {0, 1, 2, 4, 8, 16, 32, 64},
      {new MetricUpperLimit(kLogError, 0)});
  return *metric;
}

// Each ESTALE handled by RunWithRevalidation ends in either this counter or the failure counter,
// so their sum is the number of attempted recoveries.
CounterMetric& InodeRevalidations() {
  static CounterMetric* const metric =
      new CounterMetric("/lowlevel/inode_revalidation",
                        "Number of times the client revalidated an inode due to an ESTALE error");
  return *metric;
}

CounterMetric& InodeRevalidationFailures() {
  static CounterMetric* const metric = new CounterMetric(
      "/lowlevel/inode_revalidation_failure",
      "Number of times the client failed to revalidate an inode due to an ESTALE error");
  return *metric;
}

// Registered at load, as the status pages expect.
[[maybe_unused]] const bool kLowlevelAdapterLookupAtLoad =
    (LookupCountTableSize(), NlookupMismatch(), InodeRevalidations(), InodeRevalidationFailures(),
     true);

}  // namespace

size_t LowlevelAdapter::VolumeInodeKeyHash::operator()(const VolumeInodeKey& key) const {
  return kelvane::hash<VolumeInodeKey>()(key);
}

// ---- Lookup counts ----

void LowlevelAdapter::increment_lookup_count(const std::string& volume, uint64_t inode,
                                             uint64_t count) {
  // An entry lives only while its count is above zero.
  if (count == 0) return;
  // Both tables are keyed by internal numbers, so every access has to convert the kernel's number
  // first or it would miss the entry.
  const uint64_t internal = ToInternalInode(inode);
  // A new entry starts at 0 and gets the same addition as an existing one: a first call with 3
  // leaves 3, and a second with 2 leaves 5.
  const auto add = [count](uint64_t* current, bool /*created*/) { *current += count; };
  // A global number already contains its partition and is unique by itself. File ids repeat from
  // volume to volume, so a named volume has to be part of the key.
  const bool created = volume.empty() ? lookup_counts_.CreateAndOrUpdate(internal, add, uint64_t{0})
                                      : volume_lookup_counts_.CreateAndOrUpdate(
                                            VolumeInodeKey(volume, internal), add, uint64_t{0});
  if (created) LookupCountTableSize().Increment();
}

// Returns the lookups that remain. An inode without an entry gives 0, and the multi-volume root
// gives 1 so that it never appears forgotten.
uint64_t LowlevelAdapter::decrement_lookup_count(const std::string& volume, uint64_t inode,
                                                 uint64_t count) {
  const uint64_t internal = ToInternalInode(inode);
  // The multi-volume root is never forgotten; inside a named volume inode 1 is that volume's
  // root, which the kernel counts like any other directory.
  if (internal == 1 && (volume.empty() || volume == kMultiVolumeRootName)) return 1;

  uint64_t remaining = 0;
  uint64_t found = 0;
  bool mismatch = false;
  // Runs on the stored count during the table update, and returning true asks for the entry to be
  // erased. Comparing first matters because the count is unsigned: taking 5 from 2 would wrap to a
  // huge number, so the entry goes to 0 and the 2 is kept for the report.
  const auto forget = [&](uint64_t* current) {
    if (*current >= count) {
      *current -= count;
    } else {
      found = *current;
      mismatch = true;
      *current = 0;
    }
    remaining = *current;
    return remaining == 0;
  };
  const bool present = volume.empty() ? lookup_counts_.UpdateAndMaybeErase(internal, forget)
                                      : volume_lookup_counts_.UpdateAndMaybeErase(
                                            VolumeInodeKey(volume, internal), forget);
  // Nothing was changed, so the size gauge must stay as it is too.
  if (!present) return 0;
  // Matches the increment made when the entry was created, since an entry is erased exactly when
  // its count reaches 0.
  if (remaining == 0) LookupCountTableSize().DecrementBy(1);
  // Reported after the table update and not inside the callback, so translating and logging do not
  // prolong the update.
  if (mismatch) {
    // Records how far the count fell short: forgetting 5 where 2 were found adds a value of 3.
    NlookupMismatch().Add(static_cast<int64_t>(count - found), 1);
    std::string volume_name = volume;
    if (volume.empty() && translator_ != nullptr) {
      try {
        // The translator needs somewhere to put the version and file id, but only the volume name
        // is used in the message.
        int64_t snapshot_version = 0;
        file_id_t file_id{0};
        translator_->GetPartitionedAddress(global_ino_t(internal), &volume_name, &snapshot_version,
                                           &file_id);
      } catch (const KelvaneException&) {
        // The kernel may name any number; the warning then goes without a volume.
        volume_name.clear();
      }
    }
    KLOG_WARNING << "File/Directory " << volume_name << ":" << inode
                 << " is assumed to have at least " << count << " lookups but we found " << found
                 << " lookups. The new lookup count "
                 << "is now 0, continuing with normal operation";
  }
  return remaining;
}

int LowlevelAdapter::forget_multi(const std::vector<ForgetEntry>& entries) {
  for (const ForgetEntry& entry : entries) {
    // The remaining count is ignored. A count that is too high is logged by the callee and does
    // not stop the entries after it.
    decrement_lookup_count(entry.volume, entry.inode, entry.count);
  }
  return 0;
}

uint64_t LowlevelAdapter::GetLookupCount(const std::string& volume, uint64_t inode) {
  const uint64_t internal = ToInternalInode(inode);
  // An inode without an entry has to read as 0, and this relies on Find leaving the variable alone
  // when it finds nothing.
  uint64_t count = 0;
  if (volume.empty()) {
    lookup_counts_.Find(internal, &count);
  } else {
    volume_lookup_counts_.Find(VolumeInodeKey(volume, internal), &count);
  }
  return count;
}

// Builds the test that tells a stale id from an ordinary missing file. If the kernel still holds
// lookups on the inode, it was once found under this number, so ENOENT means the id is gone.
std::function<bool()> LowlevelAdapter::EnoentIsStale(const std::string& volume,
                                                     uint64_t internal_inode) {
  // Captures by value, and reads the count when the test is called, not when it is built. The
  // number is turned back into the kernel's form because GetLookupCount converts it again.
  return [this, volume, kernel_inode = ToKernelInode(internal_inode)] {
    return GetLookupCount(volume, kernel_inode) > 0;
  };
}

// ---- Lookup ----

int LowlevelAdapter::lookup(const std::string& volume, uint64_t parent, const char* name,
                            struct stat* stbuf, std::string* volume_out, int* attribute_timeout,
                            int* entry_timeout) {
  const char* const function = __func__;
  // Only the parent can be stale here, so a retry repeats the same name under the parent's
  // replacement number.
  return RunWithRevalidation(volume, parent, [&](uint64_t parent_inode) -> int {
    ScopedWatchedOperation operation(&watchdog_, kOpLookup);
    TraceScope trace("LowlevelAdapter::lookup::begin", "LowlevelAdapter::lookup::end");
    const uint64_t internal_parent = ToInternalInode(parent_inode);
    // A missing name is the ordinary answer of a lookup, not a sign that the parent went
    // stale: ENOENT stays ENOENT here. A replaced parent is answered ESTALE by the service.
    return RunInCatchChain(function, [&]() -> int {
      if (name == nullptr) ThrowInvalidArgument(function, "name != nullptr");
      if (stbuf == nullptr || attribute_timeout == nullptr || entry_timeout == nullptr) {
        ThrowInvalidArgument(function, "stbuf, attribute_timeout and entry_timeout != nullptr");
      }
      EffectiveVolumeAccess parent_access;
      // The multi-volume root is accepted here, unlike in open and create. It comes back with null
      // inode operations, and the branch below depends on that.
      GetVolumeByInode(volume, internal_parent, /*allow_multi_volume_root=*/true,
                       /*open_if_required=*/true, &parent_access);
      pbrpc::Stat stat;
      int32_t attribute_s = 0;
      int32_t entry_s = 0;
      // Stays 0 unless the name leads into another volume, so 0 means that the number built from
      // the parent's partition stands.
      uint64_t redirect_inode = 0;
      if (parent_access.inode_operations == nullptr) {
        LookupVolumeInMultiVolumeRoot(name, volume_out, &stat, &attribute_s, &entry_s);
      } else {
        InodeOperations& operations = *parent_access.inode_operations;
        // The default for the entry's lifetime, which a redirect or a positive timeout in the
        // result replaces below.
        entry_s = static_cast<int32_t>(operations.GetCacheTtlSeconds());
        LookupResult result = operations.Lookup(parent_access.snapshot_version,
                                                parent_access.file_or_directory_id, name);
        // Shares ownership, because the redirect's access object goes out of scope before the
        // volume's name is read.
        std::shared_ptr<InodeOperations> entry_volume = parent_access.inode_operations;
        // The name refers to a file or directory in another volume, so the attributes have to be
        // fetched there and not taken from this result.
        if (result.type == LookupResult::VOLUME) {
          if (!result.volume_entry.has_value()) ThrowUnusableAnswer("get_redirect");
          const auto& [target_volume, target_id] = *result.volume_entry;
          EffectiveVolumeAccess target;
          GetVolumeByNameOrUuid(target_volume, /*refresh=*/false, /*open_if_required=*/true,
                                &target);
          if (target.inode_operations == nullptr) {
            throw PosixErrorException(ENOENT, "No such volume " + target_volume);
          }
          target.inode_operations->GetAttr(target.snapshot_version, file_id_t(target_id), &stat,
                                           &attribute_s, &entry_s);
          // Needed only for global numbering, where the target lies in a different partition from
          // its parent. This may also register the target volume with the translator.
          if (volume.empty()) redirect_inode = GlobalInodeInVolume(target_volume, target_id);
          entry_volume = target.inode_operations;
        } else {
          if (!result.stat_entry.has_value()) ThrowUnusableAnswer("result.has_value()");
          stat = std::move(result.stat_entry->stat);
          attribute_s = result.stat_entry->attribute_timeout_s;
          // The inode operations leave the entry timeout unset (0): the cache's lifetime
          // stands then.
          if (result.stat_entry->entry_timeout_s > 0) entry_s = result.stat_entry->entry_timeout_s;
        }
        // Names the volume that holds the entry, which after a redirect is the target and not the
        // parent's volume.
        if (volume_out != nullptr) *volume_out = entry_volume->GetVolumeName();
      }
      *attribute_timeout = attribute_s;
      *entry_timeout = entry_s;
      ConvertAfterLookup(volume, internal_parent, name, parent_access, volume_out, stat, stbuf,
                         entry_timeout);
      // Has to follow the conversion, which places the file id in the parent's partition. For a
      // redirect that is the wrong volume, so the number is replaced.
      if (redirect_inode != 0) stbuf->st_ino = ToKernelInode(redirect_inode);
      return 0;
    });
  });
}

// Treats the name as a volume and answers with the attributes of that volume's root directory,
// opening the volume if required.
void LowlevelAdapter::LookupVolumeInMultiVolumeRoot(const char* name, std::string* volume_out,
                                                    pbrpc::Stat* stat, int32_t* attribute_timeout,
                                                    int32_t* entry_timeout) {
  const std::string volume_name(name);
  // Rejected before the name is resolved at all, so a plain volume name gets ENOENT whether or not
  // such a volume exists.
  if (multi_tenant_ && !IsUuid(volume_name)) {
    throw PosixErrorException(
        ENOENT, "Volumes in multi-tenant multi-volume client must be mounted by UUID");
  }
  EffectiveVolumeAccess access;
  GetVolumeByNameOrUuid(volume_name, /*refresh=*/false, /*open_if_required=*/true, &access);
  if (access.inode_operations != nullptr) {
    access.inode_operations->GetAttr(access.snapshot_version, file_id_t(kRootDirectoryId), stat,
                                     attribute_timeout, entry_timeout);
  } else {
    // Without inode operations there is no root directory to ask, so the attributes are made up
    // locally.
    MakeSyntheticRootStat(stat);
  }
  // Gives a UUID in either case: a multi-tenant name has passed the check above, and any other
  // name is resolved within the caller's tenant.
  if (volume_out != nullptr) {
    *volume_out =
        multi_tenant_ ? volume_name : client_->ResolveVolumeUuid(GetEffectiveTenant(), volume_name);
  }
}

// Tries the translation first and registers the volume only after a miss, so a volume that is
// already mapped needs no resolving.
uint64_t LowlevelAdapter::GlobalInodeInVolume(const std::string& name, int64_t file_id) {
  try {
    return translator_->GetGlobalAddressForVolume(name, 0, file_id_t(file_id)).get();
  } catch (const PosixErrorException& e) {
    // Only ENOENT means that the volume has no partition yet; other errors go on to the caller.
    if (e.posix_errno() != ENOENT) throw;
  }
  // The first sight of this volume: give it its partition, under its name and UUID.
  if (IsUuid(name)) {
    // The mapping wants the name first and the UUID second, so whichever of the two the caller did
    // not supply is resolved here.
    translator_->UpdateVolumeMapping(client_->ResolveVolumeByUuid(name).name(), name, 0);
  } else {
    translator_->UpdateVolumeMapping(name, client_->ResolveVolumeUuid(GetEffectiveTenant(), name),
                                     0);
  }
  // Outside the try block, so a second miss reaches the caller as an error instead of starting
  // another registration.
  return translator_->GetGlobalAddressForVolume(name, 0, file_id_t(file_id)).get();
}

// Turns the stat into the kernel's form and then works out the inode number, which depends on the
// kind of parent: the multi-volume root, a volume under global numbering, or a named volume.
void LowlevelAdapter::ConvertAfterLookup(const std::string& volume, uint64_t parent_internal,
                                         const char* name,
                                         const EffectiveVolumeAccess& parent_access,
                                         const std::string* volume_out, const pbrpc::Stat& stat,
                                         struct stat* stbuf, int* timeout) {
  const char* const function = __func__;
  if (name == nullptr) ThrowInvalidArgument(function, "name != nullptr");
  if (stbuf == nullptr) ThrowInvalidArgument(function, "stbuf != nullptr");
  InodeOperations* const operations = parent_access.inode_operations.get();
  // Null operations are acceptable only for the multi-volume root, so the parent must have id 1
  // and the client must serve several volumes.
  if (operations == nullptr) {
    if (parent_access.file_or_directory_id.get() != 1) {
      ThrowInvalidArgument(function, "parent_id.Get() == 1");
    }
    if (!multi_volume_) ThrowInvalidArgument(function, "multi_volume_client_");
  }
  // Owners that depend on the caller's explicit names must not stay in the kernel's cache.
  if (timeout != nullptr && CallerHasExplicitNames()) *timeout = 0;
  // Clears whatever the caller left there, so a field that is not filled in below reads as 0.
  std::memset(stbuf, 0, sizeof(*stbuf));
  // Rejects a stat without attributes or file id before anything is recorded.
  ConvertKelvaneStatToUnix(GetCredentialsCache(parent_access), stat, stbuf);

  const std::string entry_name(name);
  uint64_t inode = 0;
  if (operations == nullptr) {
    // In the multi-volume root both dot names lead back to the root itself. Any other name is a
    // volume and gets a number in that volume's partition.
    inode = entry_name == "." || entry_name == ".."
                ? ToKernelInode(parent_internal)
                : ToKernelInode(GlobalInodeInVolume(entry_name, stat.file_id()));
  } else if (entry_name == ".." && stat.file_id() == 0) {
    // The synthetic ".." of a volume's root: the multi-volume root above it, or the root itself.
    inode = multi_volume_ && volume.empty() ? 1 : ToKernelInode(parent_internal);
  } else {
    // The same name deeper in the tree is an ordinary entry, so the id is passed on only when the
    // parent is the volume's root.
    if (entry_name == ".snapshots" &&
        parent_access.file_or_directory_id == file_id_t(kRootDirectoryId)) {
      operations->SetSnapshotDirectoryId(file_id_t(stat.file_id()));
    }
    // With an empty volume name the number must carry the parent's partition; for a named volume
    // the file id is enough.
    inode = volume.empty()
                ? ToKernelInode(translator_
                                    ->GetGlobalAddressInSamePartition(global_ino_t(parent_internal),
                                                                      file_id_t(stat.file_id()))
                                    .get())
                : ToKernelInode(static_cast<uint64_t>(stat.file_id()));
  }
  // Written after the conversion, so this is the number that stands in the reply.
  stbuf->st_ino = inode;
  // Stores a checksum of the volume string as the device number. The same string gives the same
  // number, but two different strings can collide, so it does not identify a volume with
  // certainty.
  if (volume_out != nullptr && !volume_out->empty()) {
    stbuf->st_rdev = Crc32(volume_out->data(), static_cast<int32_t>(volume_out->size()));
  }
}

// ---- Revalidation ----

int LowlevelAdapter::RunWithRevalidation(const std::string& volume, uint64_t inode,
                                         const InodeBody& body) {
  // The body must bear being run twice and must work from the inode it is given, because the
  // second run gets a different one.
  int result = body(inode);
  // Success and every other error are final. An ENOENT gets past this line only if the body's
  // catch chain has already turned it into ESTALE.
  if (result != -ESTALE) return result;
  // Reports the old number before a replacement is sought, so this happens even if none is found.
  if (invalidate_inode_) invalidate_inode_(inode);
  const uint64_t new_inode = RevalidateId(volume, inode);
  // 0 stands for no replacement, and the caller then gets the original ESTALE.
  if (new_inode == 0) {
    InodeRevalidationFailures().Increment();
    return result;
  }
  result = body(new_inode);
  // Any other result shows that the new id was accepted. A second run ending in -EACCES therefore
  // counts as a successful revalidation, while -ENOENT and -ESTALE mean the replacement did not
  // help. There is no third attempt.
  if (result != -ENOENT && result != -ESTALE) {
    InodeRevalidations().Increment();
    return result;
  }
  KLOG_WARNING << "File or directory id " << inode << " was revalidated to " << new_inode
               << " but the operation did not succeed: " << ErrnoToString(-result);
  InodeRevalidationFailures().Increment();
  return result;
}

// Asks the volume which file now stands in for a stale id and returns its kernel number, or 0 if
// there is none. On success it also reports the directory entry that led to the file.
uint64_t LowlevelAdapter::RevalidateId(const std::string& volume, uint64_t inode) {
  const uint64_t internal = ToInternalInode(inode);
  uint64_t new_inode = 0;
  uint64_t parent_inode = 0;
  std::pair<file_id_t, std::string> link{file_id_t(0), std::string()};
  // Runs outside the operation's catch chain: nothing may leave it but the answer.
  try {
    EffectiveVolumeAccess access;
    GetVolumeByInode(volume, internal, /*allow_multi_volume_root=*/true,
                     /*open_if_required=*/true, &access);
    // The multi-volume root belongs to no volume, so nobody can supply a replacement for it.
    if (access.inode_operations == nullptr) return 0;
    pbrpc::Stat new_stat;
    // On success link holds the parent directory's file id and the entry's name, which are used
    // for the invalidation below.
    if (!access.inode_operations->RevalidateInode(access.snapshot_version,
                                                  access.file_or_directory_id, &new_stat, &link)) {
      return 0;
    }
    if (!new_stat.has_file_id()) {
      KLOG_WARNING << "Failed to revalidate id " << inode << ": the new stat has no file id";
      return 0;
    }
    // The new file lives where the stale one did.
    const auto convert = [&](int64_t file_id) -> uint64_t {
      if (!volume.empty()) return static_cast<uint64_t>(file_id);
      return ToKernelInode(
          translator_->GetGlobalAddressInSamePartition(global_ino_t(internal), file_id_t(file_id))
              .get());
    };
    // Both numbers are converted inside the try block, so a translation failure ends in 0 with no
    // entry reported.
    new_inode = convert(new_stat.file_id());
    parent_inode = convert(link.first.get());
  } catch (const KelvaneException& e) {
    KLOG_WARNING << "Failed to revalidate id " << inode << ": " << e.what();
    return 0;
  }
  // The cached name may still lead to the old id, so the listener is given its directory and name,
  // both in the form the kernel knows.
  if (invalidate_entry_) invalidate_entry_(parent_inode, link.second);
  return new_inode;
}

}  // namespace kelvane

/*
 * Turns a flat list of volumes into an in-memory directory tree and answers directory calls from
 * it. A delivered list goes through OnVolumeList, which marks the children unseen, walks the
 * listed paths in and sweeps what stayed unseen. Lookup and the directory listing first have the
 * list made current, then read the tree under the shared lock, while statfs asks the registry
 * about the UUIDs at the leaves. The subscription's lists reach the tree only after Start. Calls
 * that would change the tree end in Refuse, apart from MakeDirectory, which picks its own error.
 */
#include "volume/multi_volume_operations.h"

#include <cerrno>
#include <set>
#include <utility>

#include "base/feature_flag.h"
#include "base/kelvane_exception.h"
#include "file/stat_utils.h"
#include "options/options.h"
#include "pbrpc/RPC.pb.h"
#include "registry/DIRVOLUMES.rpc.h"
#include "rpc/rpc_control.h"
#include "time/clock.h"
#include "util/logging.h"
#include "volume/client_implementation.h"
#include "volume/client_settings.h"
#include "volume/lowlevel_metadata_cache_entry.h"
#include "volume/tenant_volumes.h"

namespace kelvane {

// On by default, which makes a non-null client a precondition for listing a known directory:
// ReadDirFullDirectory checks it even when the directory holds no volume.
GlobalConstant<bool> kKeepVolumesOpen("keep_volumes_open", true,
                                       "Open volumes instantly and keep them open");

namespace {

// Read once per list. With it on, volume "data" of tenant "acme" sits at "acme/data" instead of
// "data"; after a switch the next list builds the new path and sweeps the old one.
FeatureFlag kTenantHierarchy("tenant_hierarchy", false);

constexpr char kNotAvailable[] = "Operation is not available in multi-volume root";
constexpr char kVolumeListNoTenant[] =
    "VolumeList received from registry does not contain a proper tenant name. Please update "
    "the registry to the latest 2.0 release!";

// Being noreturn, it lets overrides with a result type end in this call without a return
// statement.
[[noreturn]] void Refuse(int32_t posix_errno = EPERM) {
  throw PosixErrorException(posix_errno, kNotAvailable);
}

// The path's components, or none when the path may not be a place in the tree (empty, or
// with an empty, "." or ".." component): such names come from the registry, not from us.
std::vector<std::string> SplitTreePath(const std::string& path) {
  // For "acme/logs/x" the slashes at 4 and 9 give "acme", "logs" and "x"; the last one has no
  // slash behind it and ends the loop.
  std::vector<std::string> components;
  size_t begin = 0;
  while (true) {
    const size_t slash = path.find('/', begin);
    const std::string component =
        path.substr(begin, slash == std::string::npos ? std::string::npos : slash - begin);
    // One bad component rejects the whole path. "a//b" fails on its middle part, and "a/" fails
    // because begin then equals the path's length, where substr yields an empty string rather than
    // throwing.
    if (component.empty() || component == "." || component == "..") return {};
    components.push_back(component);
    if (slash == std::string::npos) return components;
    begin = slash + 1;
  }
}

}  // namespace

// Keeps the subscription but does not register with it, so no list can arrive at a half-built
// object. Directory ids start one above the root's: with root id 1, the first directory gets 2.
MultiVolumeOperations::MultiVolumeOperations(Options* options,
                                             dir::VolumeRegistry* volume_registry,
                                             ClientImplementation* client,
                                             std::shared_ptr<VolumeListSubscription> subscription,
                                             const std::string& name,
                                             PrefetchExclusionCache* /*prefetch_exclusion*/)
    // The name doubles as the UUID, so that GetVolumeName reports it.
    : InodeOperations(nullptr, nullptr, volume_registry, nullptr, name, name, options,
                      "not a tenant", nullptr),
      no_volume_list_(options->no_volume_list_),
      volume_registry_(volume_registry),
      volume_list_subscription_(std::move(subscription)),
      client_(client),
      next_directory_id_(kRootDirectoryId + 1) {}

// The callback registered by Start holds a bare `this`, so it is taken off, under the same key,
// before the members are destroyed.
MultiVolumeOperations::~MultiVolumeOperations() {
  if (volume_list_subscription_) volume_list_subscription_->UnregisterCallback(kMultiVolumeName);
}

void MultiVolumeOperations::Start() {
  if (!volume_list_subscription_) return;
  volume_list_subscription_->RegisterCallback(
      kMultiVolumeName,
      [this](const VolumeListSubscription::VolumeTable& volumes) { OnVolumeList(volumes); });
  // Streaming starts after the registration, so that the first list finds its listener.
  volume_list_subscription_->StartStreaming();
}

// With the volume list off or no subscription, callers work on the tree as it stands, which may be
// empty.
void MultiVolumeOperations::MakeListCurrent() {
  if (no_volume_list_ || !volume_list_subscription_) return;
  volume_list_subscription_->WaitUntilCurrent();
}

void MultiVolumeOperations::OnVolumeList(const VolumeListSubscription::VolumeTable& volumes) {
  // Held across marking, building and sweeping, so readers see either the old tree or the new one.
  WriterLock lock(&volumes_mutex_);
  // A child that no path of the new list passes through keeps false here and is removed by the
  // sweep.
  for (auto& [id, node] : volume_tree_) {
    for (auto& [name, child] : node.children) child.seen = false;
  }
  const bool with_tenants = kTenantHierarchy.IsEnabled();
  for (const auto& [key, mapping] : volumes) {
    if (with_tenants && mapping.tenant_name().empty()) {
      // An old registry: keep the tree rather than sweep every volume away.
      KLOG_ERROR << kVolumeListNoTenant;
      // Leaves before the sweep, so children whose flag was just reset stay. The next list resets
      // the flags anyway. Paths already walked in from this list stay as well.
      return;
    }
    const std::string path =
        with_tenants ? mapping.tenant_name() + "/" + mapping.name() : mapping.name();
    const std::vector<std::string> components = SplitTreePath(path);
    // A skipped volume marks nothing as seen, so a place it held under an earlier, valid name is
    // swept.
    if (components.empty() || mapping.uuid().empty()) {
      KLOG_WARNING << "Skipped volume '" << path << "' (" << mapping.uuid()
                   << ") of the volume list: no place in the multi-volume root";
      continue;
    }
    EstablishPathUnmutexed(components, mapping.uuid());
  }
  SweepUnseenUnmutexed();
}

// Walks one path down from the root, adding what is missing. On an empty tree, "acme/logs/x" gives
// "acme" id 2 and "logs" id 3, and puts the UUID on child "x" of node 3.
void MultiVolumeOperations::EstablishPathUnmutexed(const std::vector<std::string>& components,
                                                   const std::string& volume_uuid) {
  if (!volume_tree_.contains(kRootDirectoryId)) {
    // The root is its own parent, so its ".." shows the root again. It may be missing here because
    // a sweep that leaves it without children removes its node too.
    volume_tree_[kRootDirectoryId].parent_id = kRootDirectoryId;
  }
  int64_t directory_id = kRootDirectoryId;
  for (size_t i = 0; i < components.size(); ++i) {
    const std::string& component = components[i];
    auto parent_it = volume_tree_.find(directory_id);
    KCHECK(parent_it != volume_tree_.end())
        << "path component " << component << " below missing directory " << directory_id;
    // An existing child is left untouched, so a directory keeps its id and stat from list to list.
    // The reference to it stays valid when volume_tree_ grows below, since unordered_map does not
    // move its elements; parent_it might not, and is looked up again for each component.
    auto [child_it, added] = parent_it->second.children.try_emplace(component);
    Child& child = child_it->second;
    if (added) child.entry.set_name(component);
    child.seen = true;
    if (i + 1 < components.size()) {
      // The presence of a stat is what marks a child as a directory with a node of its own.
      if (!child.entry.has_stbuf()) {
        // A new directory, or a volume's name turned into a directory: ids are never reused.
        const int64_t new_id = next_directory_id_++;
        child.entry.set_name(component);
        FillDirectoryStat(new_id, child.entry.mutable_stbuf());
        child.volume_uuid.clear();
        volume_tree_[new_id].parent_id = directory_id;
      }
      directory_id = child.entry.stbuf().file_id();
    } else {
      child.volume_uuid = volume_uuid;
      // Dropping the stat matters when a directory's name becomes a volume: should it turn back
      // into a directory later, it gets a fresh id and node.
      child.entry.Clear();
    }
  }
  // Entries are added here and not removed by the sweep, which is what the UUID check in
  // ReadDirFullDirectory relies on.
  if (!volumes_by_uuid_.contains(volume_uuid)) {
    volumes_by_uuid_[volume_uuid].set_name(volume_uuid);
  }
}

// Once "acme/logs/x" has gone from the list, "acme", "logs" and "x" are all unseen and are erased
// from their parents' maps, which leaves the nodes of "acme" and "logs" empty.
void MultiVolumeOperations::SweepUnseenUnmutexed() {
  for (auto& [id, node] : volume_tree_) {
    std::erase_if(node.children, [](const auto& item) { return !item.second.seen; });
  }
  // One pass is enough: a directory is marked seen only when a path continues below it, so its
  // node then has a seen child.
  std::erase_if(volume_tree_, [](const auto& item) { return item.second.children.empty(); });
}

void MultiVolumeOperations::FillDirectoryStat(int64_t directory_id, pbrpc::Stat* stat) {
  stat->Clear();
  if (directory_id == kRootDirectoryId) {
    MakeSyntheticRootStat(stat);
    return;
  }
  MakeSyntheticDirectoryStat(stat);
  // EstablishPathUnmutexed reads this id back from the stat to find the directory's node, so it
  // has to be the node's key.
  stat->set_file_id(directory_id);
}

void MultiVolumeOperations::GetAttr(int64_t /*snapshot_version*/, file_id_t file_id,
                                    pbrpc::Stat* stat, int32_t* attribute_timeout_s,
                                    int32_t* entry_timeout_s, bool* flag) {
  if (flag != nullptr) *flag = false;
  // The root is answered without looking at the tree, so it has attributes even before the first
  // list or when no volume is listed. Other ids are checked against the tree as it stands, without
  // making the list current.
  if (file_id.get() != kRootDirectoryId) {
    ReaderLock lock(&volumes_mutex_);
    if (!volume_tree_.contains(file_id.get())) {
      throw PosixErrorException(
          ENOENT, "No such multi-volume directory " + std::to_string(file_id.get()));
    }
  }
  FillDirectoryStat(file_id.get(), stat);
  *attribute_timeout_s = kTimeoutS;
  *entry_timeout_s = kTimeoutS;
}

void MultiVolumeOperations::GetAttrs(int64_t snapshot_version, file_id_t file_id,
                                     pbrpc::Stat* stat, bool /*exclude_posix_attrs*/,
                                     bool /*exclude_xattrs*/, bool /*exclude_acl*/) {
  // The timeouts have no place in this call's result and are dropped; the exclude flags have no
  // effect on a tree stat.
  int32_t attribute_timeout_s = 0;
  int32_t entry_timeout_s = 0;
  GetAttr(snapshot_version, file_id, stat, &attribute_timeout_s, &entry_timeout_s);
}

LookupResult MultiVolumeOperations::Lookup(int64_t /*snapshot_version*/, file_id_t parent_id,
                                           const std::string& name) {
  // Comes before the lock, because a newly fetched list needs volumes_mutex_ exclusively.
  MakeListCurrent();
  ReaderLock lock(&volumes_mutex_);
  const auto node_it = volume_tree_.find(parent_id.get());
  if (node_it != volume_tree_.end()) {
    const auto child_it = node_it->second.children.find(name);
    if (child_it != node_it->second.children.end()) {
      const Child& child = child_it->second;
      LookupResult result;
      // A non-empty UUID marks a volume: the caller then continues at that volume's own root
      // directory, as the tree holds no stat for it.
      if (!child.volume_uuid.empty()) {
        result.type = LookupResult::VOLUME;
        result.volume_entry.emplace(child.volume_uuid, kRootDirectoryId);
      } else {
        result.type = LookupResult::STAT;
        result.stat_entry.emplace(LookupStatEntry{child.entry.stbuf(), kTimeoutS, kTimeoutS});
      }
      return result;
    }
  }
  throw PosixErrorException(
      ENOENT, "No such volume path " + std::to_string(parent_id.get()) + ":" + name);
}

bool MultiVolumeOperations::LookupCachedIds(int64_t /*snapshot_version*/, file_id_t /*parent_id*/,
                                            const std::string& /*name*/, file_id_t* /*child_id*/,
                                            int64_t* /*child_snapshot_version*/) {
  return false;
}

LookupResult MultiVolumeOperations::LookupAfterCachedIdsMiss(int64_t snapshot_version,
                                                             file_id_t parent_id,
                                                             const std::string& name) {
  return Lookup(snapshot_version, parent_id, name);
}

// Works in two steps: it copies the directory's children under the shared lock, then opens the
// volumes among them and fills in their stats without it.
void MultiVolumeOperations::ReadDirFullDirectory(file_id_t directory_id,
                                                 std::vector<pbrpc::DirectoryEntry>* entries,
                                                 int64_t* validity_ms,
                                                 std::map<std::string, std::string>* volume_uuids) {
  MakeListCurrent();
  entries->clear();
  // (position in *entries, volume UUID) of the volumes, opened once the lock is released:
  // opening may refresh the list, which needs volumes_mutex_ exclusively.
  std::vector<std::pair<size_t, std::string>> volumes;
  {
    ReaderLock lock(&volumes_mutex_);
    const auto node_it = volume_tree_.find(directory_id.get());
    // An unknown id is not an error here, unlike in GetAttr: the result is an empty list without
    // even "." and "..".
    if (node_it == volume_tree_.end()) {
      *validity_ms = kListingValidityMs;
      return;
    }
    const DirectoryNode& node = node_it->second;
    // Two more than the children, for "." and "..".
    entries->reserve(node.children.size() + 2);
    pbrpc::DirectoryEntry& self = entries->emplace_back();
    self.set_name(".");
    FillDirectoryStat(directory_id.get(), self.mutable_stbuf());
    pbrpc::DirectoryEntry& parent = entries->emplace_back();
    parent.set_name("..");
    FillDirectoryStat(node.parent_id, parent.mutable_stbuf());
    for (const auto& [name, child] : node.children) {
      if (child.volume_uuid.empty()) {
        KCHECK(!child.entry.name().empty()) << "directory child without name below "
                                            << directory_id.get();
        entries->push_back(child.entry);
        continue;
      }
      const auto volume_it = volumes_by_uuid_.find(child.volume_uuid);
      KCHECK(volume_it != volumes_by_uuid_.end()) << "volume " << child.volume_uuid;
      // The stored entry is named by the UUID, so the copy gets the name under which the volume
      // appears in this directory.
      pbrpc::DirectoryEntry& entry = entries->emplace_back(volume_it->second);
      entry.set_name(name);
      // Records the index just filled. In a root with a single volume, "." is 0, ".." is 1 and the
      // volume is 2.
      volumes.emplace_back(entries->size() - 1, child.volume_uuid);
      // Names are added to the caller's map, which is not cleared first.
      if (volume_uuids != nullptr) (*volume_uuids)[name] = child.volume_uuid;
    }
  }
  // With the option off, volume entries go out with their name and no stat.
  if (kKeepVolumesOpen.Get()) {
    KCHECK(client_ != nullptr) << "keeping volumes open needs the client";
    for (const auto& [position, uuid] : volumes) {
      // Set anew for each volume, because the call below receives its address and could change it.
      std::string tenant = client_->GetTenantDomain();
      bool opened = false;
      std::shared_ptr<InodeOperations> operations = client_->GetInodeOperations(
          uuid, /*refresh_list=*/false, /*may_open=*/true, 0, &tenant, &opened);
      // One volume that cannot be found fails the whole listing.
      if (!operations) throw PosixErrorException(ENOENT, "No such volume " + uuid);
      int32_t attribute_timeout_s = 0;
      int32_t entry_timeout_s = 0;
      operations->GetAttr(0, file_id_t(kRootDirectoryId), (*entries)[position].mutable_stbuf(),
                          &attribute_timeout_s, &entry_timeout_s);
    }
  }
  *validity_ms = kListingValidityMs;
}

void MultiVolumeOperations::MakeDirectory(int64_t snapshot_version, file_id_t parent_id,
                                          const std::string& name, int32_t /*mode*/,
                                          int32_t /*umask*/, pbrpc::Stat* /*stat*/) {
  // A volume created elsewhere a moment ago is then known.
  if (volume_list_subscription_) volume_list_subscription_->MarkOutdated();
  // Lookup refetches the list just marked outdated. ENOENT, meaning the name is free, becomes
  // EPERM, while other errors pass through unchanged. A plain directory of the tree counts as
  // existing too, just like a volume.
  try {
    Lookup(snapshot_version, parent_id, name);
  } catch (const PosixErrorException& e) {
    if (e.posix_errno() != ENOENT) throw;
    throw PosixErrorException(EPERM, "mkdir not allowed on multi-volume root");
  }
  throw PosixErrorException(EEXIST, "Volume exists");
}

std::vector<std::string> MultiVolumeOperations::CurrentVolumeUuids() {
  // The set drops duplicates, as one UUID may be listed under several names, and gives the request
  // a sorted order.
  std::set<std::string> uuids;
  ReaderLock lock(&volumes_mutex_);
  for (const auto& [id, node] : volume_tree_) {
    for (const auto& [name, child] : node.children) {
      if (!child.volume_uuid.empty()) uuids.insert(child.volume_uuid);
    }
  }
  return {uuids.begin(), uuids.end()};
}

dir::StatVolumeResponse MultiVolumeOperations::StatVolumes() {
  dir::StatVolumeRequest request;
  // The UUIDs are copied out first, so volumes_mutex_ is not held during the registry call.
  for (const std::string& uuid : CurrentVolumeUuids()) request.add_volume_uuid(uuid);
  kStatVolumeCallsMetric.Increment();
  dir::StatVolumeResponse response;
  RpcControl control;
  control.SetPriority(kVolumeRpcPriority.Get());
  volume_registry_->statVolume(&control, &request, &response);
  // The request, response and control are locals handed to the call by address, so it must finish
  // before this method returns.
  control.Wait();
  return response;
}

dir::StatVolumeResponse::StatRecord MultiVolumeOperations::StatFS() {
  // A cached record is returned without a registry call or a look at the volume list.
  if (auto cached = statfs_cache_.Get()) return *cached;
  dir::StatVolumeResponse response;
  try {
    response = StatVolumes();
  } catch (const ErrorResponseException& e) {
    // Other error types go straight to the caller, since a newer list would not help with them.
    if (e.error_type() != pbrpc::ENTITY_NOT_FOUND) throw;
    // A volume of the tree is gone: the list is older than the registry's.
    KLOG_INFO << "Volume list of the multi-volume root is outdated, refreshing it: "
              << e.what();
    if (volume_list_subscription_) volume_list_subscription_->MarkOutdated();
    MakeListCurrent();
    // Asks with the UUIDs of the refreshed tree. There is no third try: an error here reaches the
    // caller.
    response = StatVolumes();
  }
  const dir::StatVolumeResponse::StatRecord record = AggregateVolumeStats(response);
  // Reached only after a successful call, so failures are not cached and the next StatFS asks
  // again.
  statfs_cache_.Put(record);
  return record;
}

// ---- Operations the tree cannot perform ----

void MultiVolumeOperations::ReadLink(int64_t, file_id_t, std::string*) { Refuse(); }

void MultiVolumeOperations::Symlink(int64_t, file_id_t, const std::string&, const std::string&,
                                    pbrpc::Stat*) {
  Refuse();
}

void MultiVolumeOperations::CreateSpecialFile(int64_t, file_id_t, const std::string&, int32_t,
                                              int32_t, int64_t, pbrpc::Stat*) {
  Refuse();
}

void MultiVolumeOperations::Link(int64_t, file_id_t, const std::string&, file_id_t,
                                 pbrpc::Stat*) {
  Refuse();
}

// Does not check the id either, so an unknown directory is granted as well.
void MultiVolumeOperations::Access(int64_t, file_id_t, int32_t) {}

std::unique_ptr<FileHandle> MultiVolumeOperations::Open(int64_t, file_id_t, uint32_t, bool,
                                                        int64_t, int32_t*, bool,
                                                        const pbrpc::IoPolicy*, bool) {
  Refuse();
}

std::unique_ptr<FileHandle> MultiVolumeOperations::OpenWithAttributes(
    int64_t, file_id_t, uint32_t, bool, int64_t, pbrpc::Stat*, int32_t*, int32_t*,
    const pbrpc::IoPolicy*, bool, bool) {
  Refuse();
}

// Refused before the invalidation callback or the outputs are touched.
std::unique_ptr<FileHandle> MultiVolumeOperations::Create(int64_t, file_id_t,
                                                          const std::string&, uint32_t, bool,
                                                          uint32_t, int32_t,
                                                          const InvalidateEntryCallback&,
                                                          pbrpc::Stat*, int32_t*) {
  Refuse();
}

void MultiVolumeOperations::Truncate(file_id_t, int64_t, bool, const InvalidateEntryCallback&) {
  Refuse();
}

void MultiVolumeOperations::Truncate(file_id_t, int64_t, bool) { Refuse(); }

void MultiVolumeOperations::SetAttr(int64_t, file_id_t, pbrpc::Stat*, int32_t, bool,
                                    int32_t*) {
  Refuse();
}

void MultiVolumeOperations::Unlink(int64_t, file_id_t, const std::string&, int64_t, int64_t,
                                   bool) {
  Refuse();
}

// Names in the tree come from the volume list, so a renamed volume shows up here with the next
// list.
void MultiVolumeOperations::Rename(int64_t, file_id_t, const std::string&, file_id_t,
                                   const std::string&, bool, int64_t, int64_t, bool, bool, bool,
                                   bool) {
  Refuse();
}

// Directories disappear through the sweep instead, once no listed volume lies below them.
file_id_t MultiVolumeOperations::DeleteDirectory(int64_t, file_id_t, const std::string&) {
  Refuse();
}

// Throws a general exception rather than a POSIX error, because a call here is a programming
// mistake and not a user's forbidden request.
void MultiVolumeOperations::ReadDirIncremental(int64_t, file_id_t, bool, bool, bool, bool,
                                               const std::string&, int32_t,
                                               const ReadDirCallback&) {
  throw KelvaneException("Not implemented. Use ReadDirFullDirectory.");
}

void MultiVolumeOperations::ListXattrs(int64_t, file_id_t, pbrpc::XAttrs*) {}

void MultiVolumeOperations::SetXAttrs(int64_t, file_id_t, const std::vector<XAttrSetItem>&) {
  Refuse();
}

// ENODATA is the errno Linux uses for an attribute that does not exist, so a reader sees "no such
// attribute" and not a denied operation.
bool MultiVolumeOperations::GetXAttr(int64_t, file_id_t, const std::string&, std::string*) {
  Refuse(ENODATA);
}

// Has to give the same error as GetXAttr, so that asking for the size first leads to the same
// answer.
bool MultiVolumeOperations::GetXAttrSize(int64_t, file_id_t, const std::string&, int32_t*) {
  Refuse(ENODATA);
}

void MultiVolumeOperations::RemoveXAttr(int64_t, file_id_t, const std::string&) { Refuse(); }

void MultiVolumeOperations::SetAcl(int64_t, file_id_t, const pbrpc::AccessControlList&) {
  Refuse();
}

// Cleared rather than left alone, so that a reused message does not show another file's entries.
void MultiVolumeOperations::GetAcl(int64_t, file_id_t, pbrpc::AccessControlList* acl) {
  acl->Clear();
}

// The tree's stats are made locally, so there is nothing to request and the rpc is left as it is.
void MultiVolumeOperations::GetAttrFromService(int64_t, file_id_t, GetAttrRpc*, bool, bool,
                                               bool) {}

// The counterpart of GetAttrFromService: as no request was sent, it does not wait and leaves *stat
// unchanged.
void MultiVolumeOperations::FinishGetAttrFromService(int64_t, file_id_t, GetAttrRpc*,
                                                     pbrpc::Stat*, bool, bool, bool) {}

}  // namespace kelvane

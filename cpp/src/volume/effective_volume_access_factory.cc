/*
 * Turns a path into an access in stages. `Create` sets the tenant domain and settles the "/" of a
 * multi-volume client itself; other paths go to `Lookup`, which gets the starting volume and the
 * unwalked rest from `InitialOpenVolume`. It then looks up one component at a time, each in the
 * directory the previous step found, and updates the same access object as it goes, so a step into
 * another volume swaps the inode operations used by the steps after it. The split helpers at the
 * end work on text alone.
 */
#include "volume/effective_volume_access_factory.h"

#include <utility>

#include "base/kelvane_exception.h"
#include "threads/operation_context.h"
#include "util/logging.h"
#include "volume/client_implementation.h"

namespace kelvane {

namespace {

// The multi-volume root's directory in the global inode space.
constexpr uint64_t kMultiVolumeRootInode = 1;

[[noreturn]] void ThrowBadPath(const char* condition, const std::string& path) {
  const std::string text = std::string(condition) + " has failed: not an absolute path: \"" +
                           path + "\"";
  KLOG_ERROR << "Throwing as " << text;
  throw KelvaneException(text);
}

[[noreturn]] void ThrowBadAnswer(const char* condition, const std::string& path,
                                 const std::string& component) {
  const std::string text = std::string(condition) + " has failed: the lookup of \"" +
                           component + "\" in " + path + " answered no file";
  KLOG_ERROR << "Throwing as " << text;
  throw KelvaneException(text);
}

// The feature flag comes from the options or the registry and may change while the client
// runs: a missing multi-volume root is an error, not a broken invariant.
[[noreturn]] void ThrowNoRoot(const char* condition) {
  const std::string text = std::string(condition) + " has failed: no multi-volume root";
  KLOG_ERROR << "Throwing as " << text;
  throw KelvaneException(text);
}

// Paths come from the Java caller: "/" or a longer text that starts with "/".
void RequireAbsolutePath(const std::string& path) {
  if (path.empty() || path[0] != '/') ThrowBadPath("path.length() > 0 && path[0] == '/'", path);
}

// A walk's step into a directory or file of the same volume.
void EnterChild(const std::string& component, file_id_t parent, file_id_t child,
                int64_t child_snapshot_version, EffectiveVolumeAccess* access) {
  // For "/vol/.snapshots/s1/f" the first component stores the id of ".snapshots" in the inode
  // operations, "s1" then has that id as its parent and switches the snapshot version, and "f"
  // matches neither branch, so it keeps the version of "s1".
  if (component == ".snapshots") {
    access->inode_operations->SetSnapshotDirectoryId(child);
  } else if (parent == access->inode_operations->GetSnapshotDirectoryId()) {
    // A name in the snapshot directory is a snapshot: what lies below lives in it.
    access->snapshot_version = child_snapshot_version;
  }
  access->file_or_directory_id = child;
}

}  // namespace

// `client` must not be null: the last initializer dereferences it. That initializer reads
// `client_`, not the moved-from parameter, and so depends on `client_` being declared before
// `address_translator_` in the class.
EffectiveVolumeAccessFactory::EffectiveVolumeAccessFactory(
    std::shared_ptr<ClientImplementation> client, bool multi_volume, bool multi_tenant)
    : client_(std::move(client)),
      multi_volume_(multi_volume),
      multi_tenant_(multi_tenant),
      address_translator_(&client_->GetAddressTranslator()) {}

EffectiveVolumeAccess EffectiveVolumeAccessFactory::Create(OperationContext* context,
                                                           const std::string& path,
                                                           bool allow_multi_volume_root,
                                                           bool force_volume_open) {
  EffectiveVolumeAccess access;
  // The thread may have no current context either; the path is then resolved without setting a
  // tenant domain anywhere.
  if (context == nullptr) context = GetCurrentOperationContext();
  if (context != nullptr && client_->HasTenantDomain()) {
    context->SetTenantDomain(client_->GetTenantDomain());
  }
  // A single-volume client skips this block: its "/" is an ordinary path that `Lookup` resolves to
  // the volume's root directory.
  if (multi_volume_) {
    RequireAbsolutePath(path);
    if (path == "/") {
      if (!allow_multi_volume_root) {
        throw KelvaneException("Operation on multi-volume root not allowed");
      }
      // Without hierarchical volumes the caller serves the root itself.
      if (!ClientImplementation::AreHierarchicalVolumesEnabled()) return access;
      client_->GetVolumeAccessForInode(kMultiVolumeRootInode, /*refresh_list=*/false,
                                       force_volume_open, &access);
      if (access.file_or_directory_id == file_id_t(0)) {
        ThrowNoRoot("effective_volume_access.file_or_directory_id != file_id_t(0)");
      }
      return access;
    }
  }
  return Lookup(path, force_volume_open);
}

EffectiveVolumeAccess EffectiveVolumeAccessFactory::InitialOpenVolume(const std::string& path,
                                                                      bool force_volume_open,
                                                                      std::string* rest_of_path) {
  EffectiveVolumeAccess access;
  // The path is not split here: its first component is looked up in the multi-volume root like the
  // others, and a volume is entered when a lookup answers with one.
  if (multi_tenant_) {
    if (!ClientImplementation::AreHierarchicalVolumesEnabled()) {
      ThrowNoRoot("ClientImplementation::AreHierarchicalVolumesEnabled()");
    }
    client_->GetVolumeAccessForInode(kMultiVolumeRootInode, /*refresh_list=*/false,
                                     force_volume_open, &access);
    if (!access.inode_operations) ThrowNoRoot("effective_volume_access.inode_operations");
    *rest_of_path = path;
    return access;
  }
  // The acquire load pairs with the release store below: a thread that reads true also sees the
  // finished `root_access_` and may copy it without the lock. The path is handed on with its
  // leading slash, which the walk skips as an empty component.
  if (!multi_volume_ && root_cached_.load(std::memory_order_acquire)) {
    *rest_of_path = path;
    return root_access_;
  }
  std::string volume_name;
  std::string rest;
  // A single-volume factory's first path names its volume ("/vol", the adapter's root);
  // later paths lie inside that volume.
  SplitVolumeNamePath(path, &volume_name, &rest);
  // A multi-volume path that names only a volume is not opened unless forced.
  const bool may_open = !multi_volume_ || force_volume_open || !rest.empty();
  // Filled because the call takes it; the value is not used here.
  bool opened = false;
  access.inode_operations =
      client_->GetInodeOperations(volume_name, /*refresh_list=*/false, may_open,
                                  /*snapshot_version=*/0, &access.tenant, &opened);
  // A missing volume is an error here even without force, so a single-volume factory never caches
  // or returns an access without inode operations. A multi-volume one returns it as it is and
  // leaves the decision to `Lookup`.
  if (!multi_volume_) {
    if (!access.inode_operations) {
      throw KelvaneException("Failed opening the volume: " + volume_name);
    }
    access.file_or_directory_id = file_id_t(kRootDirectoryId);
    // Several threads may get here before the root is cached. The second check lets the first of
    // them write; a later write would race with readers that already copy `root_access_` without
    // the lock.
    MutexLock lock(&root_mutex_);
    if (!root_cached_.load(std::memory_order_relaxed)) {
      root_access_ = access;
      root_cached_.store(true, std::memory_order_release);
    }
  }
  *rest_of_path = std::move(rest);
  return access;
}

EffectiveVolumeAccess EffectiveVolumeAccessFactory::Lookup(const std::string& path,
                                                           bool force_volume_open) {
  std::string rest;
  EffectiveVolumeAccess access = InitialOpenVolume(path, force_volume_open, &rest);
  if (!access.inode_operations) {
    if (force_volume_open) throw KelvaneException("Open" + path + " has failed");
    return access;
  }
  // With an empty rest the loop below does not run and the result is the volume's root directory.
  file_id_t parent(kRootDirectoryId);
  access.file_or_directory_id = parent;
  size_t begin = 0;
  // Empty components are skipped, so "a//b/" walks "a" and then "b". After the last component
  // `begin` is at or past the end, whether or not a slash follows it.
  while (begin < rest.size()) {
    size_t end = rest.find('/', begin);
    if (end == std::string::npos) end = rest.size();
    const std::string component = rest.substr(begin, end - begin);
    begin = end + 1;
    if (component.empty()) continue;
    // The walk needs only ids: a cached step costs no stat copy.
    file_id_t child(0);
    int64_t child_snapshot_version = 0;
    // On a hit `EnterChild` has already stored the id in the access, so the `continue` may skip
    // the assignments at the end of the loop.
    if (access.inode_operations->LookupCachedIds(access.snapshot_version, parent, component,
                                                 &child, &child_snapshot_version)) {
      EnterChild(component, parent, child, child_snapshot_version, &access);
      parent = child;
      continue;
    }
    LookupResult result = access.inode_operations->LookupAfterCachedIdsMiss(access.snapshot_version,
                                                                            parent, component);
    // Only the ids are read: the answer's stat is not moved out.
    file_id_t found(0);
    // The component leads into another volume. From here on ids belong to that volume, so the
    // inode operations are replaced before its root is read.
    if (result.type == LookupResult::VOLUME) {
      if (!result.volume_entry) ThrowBadAnswer("result.volume_entry", path, component);
      const std::string& volume_uuid = result.volume_entry->first;
      bool opened = false;
      access.inode_operations =
          client_->GetInodeOperations(volume_uuid, /*refresh_list=*/false, /*may_open=*/true,
                                      /*snapshot_version=*/0, &access.tenant, &opened);
      // Unlike a missing starting volume, a missing nested one is an error even without force.
      if (!access.inode_operations) {
        throw KelvaneException("Open" + path + " has failed");
      }
      int32_t attribute_timeout_s = 0;
      int32_t entry_timeout_s = 0;
      pbrpc::Stat root_stat;
      // The id to continue from is taken from the answered stat, not from the volume entry.
      access.inode_operations->GetAttr(/*snapshot_version=*/0,
                                       file_id_t(result.volume_entry->second), &root_stat,
                                       &attribute_timeout_s, &entry_timeout_s);
      found = file_id_t(root_stat.file_id());
      // The ids of the volume left behind say nothing about the new one's snapshot
      // directory: no snapshot check for this component.
      access.snapshot_version = 0;
    } else {
      if (!result.stat_entry || !result.stat_entry->stat.has_file_id()) {
        ThrowBadAnswer("stat.has_file_id()", path, component);
      }
      const pbrpc::Stat& stat = result.stat_entry->stat;
      found = file_id_t(stat.file_id());
      // Must run before `parent` moves on: the snapshot check compares the directory in which the
      // name was looked up.
      EnterChild(component, parent, found, stat.snapshot_version(), &access);
    }
    // Both branches meet here; for a nested volume this is where its id enters the access, as
    // `EnterChild` was not called.
    parent = found;
    access.file_or_directory_id = parent;
  }
  return access;
}

// Both "/vol" and "/vol/" give "vol" and an empty rest. The outputs are cleared before `path` is
// read, so neither may be the same string as `path`.
void SplitVolumeNamePath(const std::string& path, std::string* volume_name, std::string* rest) {
  RequireAbsolutePath(path);
  volume_name->clear();
  rest->clear();
  if (path == "/") return;
  const size_t slash = path.find('/', 1);
  if (slash == std::string::npos) {
    volume_name->assign(path, 1);
    return;
  }
  volume_name->assign(path, 1, slash - 1);
  rest->assign(path, slash + 1);
}

// Splits twice: "/t/v/x/y" gives "t" and "v/x/y", which gets its slash back and gives "v" and
// "x/y". With "/t" alone, `second` and `rest` end up empty.
void SplitTenantVolumePath(const std::string& path, std::string* first, std::string* second,
                           std::string* rest) {
  std::string first_rest;
  SplitVolumeNamePath(path, first, &first_rest);
  second->clear();
  if (first->empty() || first_rest.empty()) {
    *rest = std::move(first_rest);
    return;
  }
  SplitVolumeNamePath("/" + first_rest, second, rest);
}

void SplitPathFileName(const std::string& path, std::string* parent, std::string* file_name) {
  RequireAbsolutePath(path);
  parent->clear();
  file_name->clear();
  if (path == "/") return;
  // One trailing slash names the same file ("/a/b/" is "/a/b").
  const size_t end = path.back() == '/' ? path.size() - 1 : path.size();
  // For "/a/b/" `end` is 4 and the search from index 3 finds the slash at 2, giving "/a" and "b".
  // The leading slash is found at the latest, so an absolute path does not reach the throw below.
  const size_t last_slash = path.rfind('/', end - 1);
  if (last_slash == std::string::npos) ThrowBadPath("last_slash != std::string::npos", path);
  parent->assign(path, 0, last_slash);
  file_name->assign(path, last_slash + 1, end - last_slash - 1);
}

// With multi-tenancy "/t" counts as a root as well, while "/t/v" does not; otherwise "/" is the
// single root path.
bool IsVolumeRootPath(const std::string& path, bool multi_tenant) {
  RequireAbsolutePath(path);
  if (path == "/") return true;
  return multi_tenant && path.find('/', 1) == std::string::npos;
}

}  // namespace kelvane

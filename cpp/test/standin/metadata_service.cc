/*
 * Answers metadata RPCs from an in-memory tree of nodes, which tests can also read and change
 * directly. RecordUnmutexed counts and stores a call, then returns a closure that later dispatches
 * it by interface and procedure, changes the nodes and serializes the answer; refusals are thrown
 * and become error replies there. Tree, settings and call records share one mutex: methods named
 * Unmutexed expect it to be held. Open, segment and truncate answers all draw on
 * StorageDescriptorUnmutexed, which builds the layout and signs the capability. Freezing and
 * overlays link nodes into chains of versions.
 */
#include "standin/metadata_service.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <exception>
#include <iterator>
#include <string>
#include <tuple>
#include <utility>

#include "acls/acl_checks.h"
#include "base/kelvane_exception.h"
#include "standin/storage_service.h"
#include "time/clock.h"
#include "volume/iteration_cursor.h"
#include "volume/lowlevel_metadata_cache_dir_entries.h"

namespace kelvane::standin {
namespace {

// The inode-level procedures. The constructor registers this list, the destructor leaves fallback
// replies for it, and KeyOf uses it to pick an interface. A new procedure belongs here and also
// needs a case in DispatchUnmutexed.
constexpr std::initializer_list<uint32_t> kMetadataProcIds = {
    MetadataService::kSetAttrProcId,     MetadataService::kGetAttrProcId,
    MetadataService::kReadlinkProcId,    MetadataService::kMkdirProcId,
    MetadataService::kUnlinkProcId,      MetadataService::kRmdirProcId,
    MetadataService::kSymlinkProcId,     MetadataService::kRenameProcId,
    MetadataService::kLinkProcId,        MetadataService::kCreateOrOpenProcId,
    MetadataService::kReaddirProcId,     MetadataService::kSetXattrProcId,
    MetadataService::kGetXattrProcId,    MetadataService::kListXattrProcId,
    MetadataService::kRemoveXattrProcId, MetadataService::kLookupEntryProcId,
    MetadataService::kForgetEntryProcId, MetadataService::kAccessProcId,
    MetadataService::kSetAclProcId,      MetadataService::kGetAclProcId,
    MetadataService::kSetXattrsProcId,   MetadataService::kCreateSpecialFileProcId};

// Whole seconds, rounded down: 1999 ms gives 1. Two changes within one second therefore get equal
// timestamps.
int64_t NowSeconds() { return Clock::Get()->GetRealtimeCoarseMillis() / 1000; }

// Leaves the current step by exception. For an RPC the closure turns it into an error reply, while
// a direct call passes it on to the test. Nothing is rolled back, so checks have to stand before
// the first change.
[[noreturn]] void Refuse(int error, const std::string& message) {
  throw PosixErrorException(error, message);
}

// The caller names the message type. Bytes that do not parse, or that lack a required field, are
// refused with EINVAL before a handler sees them.
template <typename Message>
Message Parse(const std::string& bytes) {
  Message message;
  if (!message.ParseFromString(bytes)) {
    Refuse(EINVAL, "The request does not parse as " + message.GetTypeName());
  }
  return message;
}

// A name a new directory entry may have.
void CheckNewName(const std::string& name) {
  // Both names are present in each directory's listing, so they count as existing and not as
  // malformed. Whether an ordinary name is already taken is for the caller to check, since this
  // function does not know the directory.
  if (name == "." || name == "..") Refuse(EEXIST, "The name " + name + " exists");
  // A slash separates path components and a NUL ends a C string, so neither can be part of a
  // single name.
  if (name.empty() || name.find('/') != std::string::npos || name.find('\0') != std::string::npos) {
    Refuse(EINVAL, "Invalid file name");
  }
}

// A filter with no exclusion set, so StatUnmutexed includes the attributes, the xattrs and the
// ACL.
pbrpc::StatFilter NoFilter() { return pbrpc::StatFilter(); }

// A refusal with an error type other than ERRNO.
struct TypedRefusal {
  // Thrown from high-level procedures, whose closure in RecordUnmutexed catches it.
  // AnswerUnmutexed catches PosixErrorException alone, so an inode-level procedure must not throw
  // this type.
  pbrpc::ErrorType type;
  std::string message;
};

// The volume uuid of a global file id "<volume uuid>:<file id>".
std::string VolumeOf(const std::string& global_file_id) {
  // Splits at the last colon, so a volume name may contain colons itself: "a:b:7" gives "a:b".
  // Without a colon the whole string is returned.
  return global_file_id.substr(0, global_file_id.rfind(':'));
}

// The ERRNO error response carrying the exception's errno (EIO when it has no wire value).
ScriptedReply ErrnoReply(const PosixErrorException& e) {
  pbrpc::RPCHeader::ErrorResponse error;
  error.set_error_type(pbrpc::ERRNO);
  // The errno is checked before the cast, because the enum knows only certain values and another
  // number must not go out as one of them.
  error.set_posix_errno(pbrpc::POSIXErrno_IsValid(e.posix_errno())
                            ? static_cast<pbrpc::POSIXErrno>(e.posix_errno())
                            : pbrpc::POSIX_ERROR_EIO);
  error.set_error_message(e.what());
  return ScriptedReply::Error(error);
}

// HMAC-SHA256 of the capability's fields (the signature left out) under `key`.
std::string CapabilitySignature(const pbrpc::FileAccessCapability& capability,
                                const std::string& key) {
  // Works on a copy without the signature, so signing and checking hash the same bytes whether or
  // not the capability is already signed. All other fields count, and a change made after signing
  // makes the signature stale.
  pbrpc::FileAccessCapability unsigned_capability = capability;
  unsigned_capability.clear_signature();
  const std::string fields = unsigned_capability.SerializeAsString();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // OpenSSL returns null on failure and otherwise writes the digest and its length, 32 bytes for
  // SHA-256.
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(fields.data()), fields.size(), digest,
           &length) == nullptr) {
    Refuse(EIO, "Cannot sign the capability");
  }
  // The length is passed explicitly, since a digest may contain zero bytes that would end a C
  // string.
  return std::string(reinterpret_cast<const char*>(digest), length);
}

}  // namespace

// The mask is needed because the file types share bits: a block device (060000) contains the
// directory bit (040000), so testing that bit alone would take it for a directory.
bool MetadataService::Node::is_directory() const { return (posix.mode() & S_IFMT) == S_IFDIR; }

// Builds the root directory first and registers the procedures last, so that a call arriving at
// once finds a complete tree.
MetadataService::MetadataService(RpcServer* server, std::string owner)
    : ScriptedService(server), owner_(std::move(owner)) {
  Node& root = nodes_[kRootId];
  root.id = kRootId;
  const int64_t now = NowSeconds();
  root.posix.set_owner(owner_);
  root.posix.set_group(owner_);
  root.posix.set_mode(S_IFDIR | 0755);
  // The two links of an empty directory: its name and its own ".". NewNodeUnmutexed adds one for
  // each subdirectory. The root gets no entry in links, and the code that climbs to parents stops
  // on that.
  root.posix.set_nlinks(2);
  root.posix.set_size(0);
  root.posix.set_atime_s(now);
  root.posix.set_mtime_s(now);
  root.posix.set_ctime_s(now);
  Serve(kInterfaceId, kMetadataProcIds);
  Serve(kHighLevelInterfaceId,
        {kFTruncateProcId, kUpdateFileSizeProcId, kGetOrCreateSegmentProcId,
         kGetFileSizeAndTruncateEpochProcId, kRenewMultipleCredentialsProcId,
         kRenewMultipleExternalUrlsProcId});
}

// Replaces the handlers by fixed replies that hold no pointer to this object, so calls arriving
// afterwards do not reach it. This has to happen in the destructor's body, while the members still
// exist.
MetadataService::~MetadataService() {
  std::vector<std::pair<uint32_t, RpcServer::Handler>> fallbacks;
  for (uint32_t proc_id : kMetadataProcIds) {
    fallbacks.emplace_back(proc_id, RpcServer::FixedHandler(ScriptedReply::Error(
                                        pbrpc::INTERNAL_SERVER_ERROR, "shutting down")));
  }
  std::vector<std::pair<uint32_t, RpcServer::Handler>> high_level_fallbacks;
  // Must name the same procedures as the second Serve call in the constructor.
  for (uint32_t proc_id : {kFTruncateProcId, kUpdateFileSizeProcId, kGetOrCreateSegmentProcId,
                           kGetFileSizeAndTruncateEpochProcId, kRenewMultipleCredentialsProcId,
                           kRenewMultipleExternalUrlsProcId}) {
    high_level_fallbacks.emplace_back(proc_id, RpcServer::FixedHandler(ScriptedReply::Error(
                                                   pbrpc::INTERNAL_SERVER_ERROR, "shutting down")));
  }
  StopServing(kHighLevelInterfaceId, std::move(high_level_fallbacks));
  StopServing(kInterfaceId, std::move(fallbacks));
}

// The order decides how listings are sorted, how a cursor is compared and which order the answers
// announce. Changing it between two pages of one listing can therefore skip or repeat names.
void MetadataService::SetEntryOrder(EntryOrder order) {
  std::lock_guard<std::mutex> lock(mutex_);
  order_ = order;
}

// Takes effect in CreateOrOpenUnmutexed for files that already exist; the open that creates a file
// is not checked.
void MetadataService::SetCheckOpenAccess(bool check) {
  std::lock_guard<std::mutex> lock(mutex_);
  check_open_access_ = check;
}

// When switched off, AnswerUnmutexed replies as if the procedure had no handler, which lets a test
// see how a client copes with a server that lacks it. The call is still counted.
void MetadataService::SetOffersSetXattrs(bool offered) {
  std::lock_guard<std::mutex> lock(mutex_);
  offers_set_xattrs_ = offered;
}

// ---- createOrOpen answers ----

void MetadataService::SetCapabilityKey(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Capabilities already handed out keep the signature made under the old key, so SignCapability
  // no longer reproduces it for them.
  capability_key_ = key;
}

// Takes the mutex, which is not recursive; code that already holds it uses the Unmutexed variant
// below.
std::string MetadataService::SignCapability(const pbrpc::FileAccessCapability& capability) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return CapabilitySignature(capability, capability_key_);
}

std::string MetadataService::SignCapabilityUnmutexed(
    const pbrpc::FileAccessCapability& capability) const {
  return CapabilitySignature(capability, capability_key_);
}

// The policy is attached to each later open answer; nullopt takes it out again.
void MetadataService::SetEffectiveIoPolicy(const std::optional<pbrpc::IoPolicy>& policy) {
  std::lock_guard<std::mutex> lock(mutex_);
  effective_io_policy_ = policy;
}

// Replaces the layout for all files at once. What single nodes have collected (their segment
// count, moved stripes and added version) stays and is applied on top of the new layout.
void MetadataService::SetStorageLayout(const StorageLayout& layout) {
  std::lock_guard<std::mutex> lock(mutex_);
  storage_layout_ = layout;
}

// Returns a copy. When no layout is configured this is a default StorageLayout, although files are
// then described by the fixed one-stripe layout of StorageDescriptorUnmutexed.
MetadataService::StorageLayout MetadataService::storage_layout() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return storage_layout_.value_or(StorageLayout());
}

// Moves a stripe of one file and leaves the shared layout as it is. The move is stored in the node
// and laid over the configured devices when a descriptor is built.
void MetadataService::MoveStripe(int64_t file_id, size_t segment_index, int32_t stripe_no,
                                 const std::vector<int64_t>& devices) {
  std::lock_guard<std::mutex> lock(mutex_);
  Node& node = NodeUnmutexed(file_id);
  if (!storage_layout_ || segment_index >= storage_layout_->segments.size()) {
    Refuse(EINVAL, "No configured segment " + std::to_string(segment_index));
  }
  if (stripe_no < 0 || stripe_no >= storage_layout_->segments[segment_index].total_stripes()) {
    Refuse(EINVAL, "No stripe " + std::to_string(stripe_no));
  }
  // The first move creates the entry with a count of zero. Each move replaces the devices and
  // raises the count, which is added to the stripe's configured version: version 1 moved twice is
  // answered as 3.
  auto& moved = node.moved_stripes[{segment_index, stripe_no}];
  moved.first = devices;
  ++moved.second;
  // The file's layout version rises with the move, so a client can tell that its cached layout is
  // older.
  ++node.layout_version_added;
}

// Changes a stripe in the shared layout and so for all files, in contrast to MoveStripe. Both the
// stripe's version and the layout's version go up by one.
void MetadataService::ChangeReplicaSet(size_t segment_index, int32_t stripe_no,
                                       const std::vector<int64_t>& devices) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!storage_layout_ || segment_index >= storage_layout_->segments.size()) {
    Refuse(EINVAL, "No configured segment " + std::to_string(segment_index));
  }
  SegmentLayout& segment = storage_layout_->segments[segment_index];
  if (stripe_no < 0 || stripe_no >= segment.total_stripes()) {
    Refuse(EINVAL, "No stripe " + std::to_string(stripe_no));
  }
  // The devices of the other stripes stay where they were, also when they were implicit.
  int64_t first_device = 1;
  // Derived device numbers run on across segments. If segment 0 has 2 stripes of 2 replicas it
  // takes 1 to 4, so segment 1 starts at 5. The sum must agree with next_device in
  // ConfiguredDescriptorUnmutexed.
  for (size_t i = 0; i < segment_index; ++i) {
    const SegmentLayout& before = storage_layout_->segments[i];
    first_device += int64_t{before.total_stripes()} * before.replication_factor;
  }
  // Writes out the derived devices before one list is replaced. With 3 stripes of 2 replicas this
  // gives {1, 2}, {3, 4} and {5, 6}, after which stripe 1 alone can change.
  if (segment.devices.empty()) {
    for (int32_t s = 0; s < segment.total_stripes(); ++s) {
      std::vector<int64_t> stripe_devices;
      for (int32_t r = 0; r < segment.replication_factor; ++r) {
        stripe_devices.push_back(first_device + int64_t{s} * segment.replication_factor + r);
      }
      segment.devices.push_back(std::move(stripe_devices));
    }
  }
  segment.devices.resize(segment.total_stripes());
  segment.devices[stripe_no] = devices;
  // Stripes without a version of their own get the segment's common one, while versions raised
  // earlier are kept. The increment below then touches this stripe alone.
  segment.replica_set_versions.resize(segment.total_stripes(), segment.replica_set_version);
  ++segment.replica_set_versions[stripe_no];
  ++storage_layout_->version;
}

// Describes a file without an RPC. An id without a node is described too, and then with all
// configured segments.
pbrpc::FileStorageDescriptor MetadataService::StorageDescriptor(const std::string& volume_uuid,
                                                                int64_t file_id,
                                                                bool writable) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return StorageDescriptorUnmutexed(volume_uuid, file_id, writable);
}

void MetadataService::EditNextOpenAnswer(std::function<void(pbrpc::openResponse*)> edit) {
  // The step receives the answer the service has already produced, so the edit changes what the
  // client sees and not the tree. Errors, closed connections and messages that are not an
  // openResponse pass through untouched.
  AddStep([edit = std::move(edit)](ScriptedReply own_answer) {
    pbrpc::openResponse response;
    if (own_answer.kind() != ScriptedReply::Kind::kAnswer ||
        !response.ParseFromString(own_answer.message())) {
      return own_answer;
    }
    edit(&response);
    return ScriptedReply::Answer(response.SerializeAsString());
  });
}

// ---- Direct changes and reads ----

int64_t MetadataService::MakeDirectory(int64_t parent_id, const std::string& name, uint32_t mode) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The mask drops file type bits from the given mode, so the node stays a directory whatever the
  // caller passes. Without a creator it belongs to the volume's owner.
  return NewNodeUnmutexed(parent_id, name, S_IFDIR | (mode & 07777)).id;
}

int64_t MetadataService::CreateFile(int64_t parent_id, const std::string& name, uint32_t mode) {
  std::lock_guard<std::mutex> lock(mutex_);
  return NewNodeUnmutexed(parent_id, name, S_IFREG | (mode & 07777)).id;
}

int64_t MetadataService::MakeSymlink(int64_t parent_id, const std::string& name,
                                     const std::string& target) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The node is created empty and completed under the same lock, so no call can see the link
  // without its target.
  Node& node = NewNodeUnmutexed(parent_id, name, S_IFLNK | 0777);
  node.posix.set_symlink_target(target);
  // As lstat reports it, the size of a symbolic link is the length of its target.
  node.posix.set_size(static_cast<int64_t>(target.size()));
  return node.id;
}

void MetadataService::Unlink(int64_t parent_id, const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Behaves as the unlink call does, except that no tombstone can be asked for. When the last name
  // goes, the id waits for forgetEntry to hand out the file's data.
  RemoveNameUnmutexed(parent_id, name, /*directory=*/false);
}

void MetadataService::RemoveDirectory(int64_t parent_id, const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  RemoveNameUnmutexed(parent_id, name, /*directory=*/true);
}

void MetadataService::Rename(int64_t parent_id, const std::string& name, int64_t new_parent_id,
                             const std::string& new_name) {
  std::lock_guard<std::mutex> lock(mutex_);
  // An existing target is replaced, and the null response says that nobody waits for an answer.
  RenameUnmutexed(parent_id, name, new_parent_id, new_name, /*fail_if_target_exists=*/false,
                  nullptr);
}

void MetadataService::Link(int64_t file_id, int64_t new_parent_id, const std::string& new_name) {
  std::lock_guard<std::mutex> lock(mutex_);
  Node& node = NodeUnmutexed(file_id);
  // As POSIX systems do, hard links to directories are refused. Climbing to the root relies on
  // each directory having a single parent.
  if (node.is_directory()) Refuse(EPERM, "Cannot link a directory");
  Node& directory = DirectoryUnmutexed(new_parent_id);
  CheckNewName(new_name);
  if (directory.children.contains(new_name)) Refuse(EEXIST, "The name " + new_name + " exists");
  // The name is entered twice, in the directory's children and in the file's links. The two must
  // agree, since removal, overlays and open answers work from links.
  directory.children[new_name] = file_id;
  node.links.emplace(new_parent_id, new_name);
  node.posix.set_nlinks(node.posix.nlinks() + 1);
  // The directory's content has changed, so its mtime moves. The file got one more link, which is
  // a change of its ctime alone.
  TouchUnmutexed(directory, /*modified=*/true);
  TouchUnmutexed(node, /*modified=*/false);
}

// Acts as a truncation, even when the file grows: the raised epoch makes later size reports under
// the old epoch ineffective.
void MetadataService::SetSize(int64_t file_id, int64_t size) {
  std::lock_guard<std::mutex> lock(mutex_);
  Node& node = NodeUnmutexed(file_id);
  if (node.is_directory()) Refuse(EISDIR, "Is a directory");
  node.posix.set_size(size);
  ++node.truncate_epoch;
  CutReadThroughLimit(node);
  TouchUnmutexed(node, /*modified=*/true);
}

// Acts as a finished write: the size changes under the same epoch, so reports still under way for
// this epoch can raise it further.
void MetadataService::SetWrittenSize(int64_t file_id, int64_t size) {
  std::lock_guard<std::mutex> lock(mutex_);
  Node& node = NodeUnmutexed(file_id);
  if (node.is_directory()) Refuse(EISDIR, "Is a directory");
  node.posix.set_size(size);
  TouchUnmutexed(node, /*modified=*/true);
}

void MetadataService::SetXattr(int64_t file_id, const std::string& name, const std::string& value) {
  std::lock_guard<std::mutex> lock(mutex_);
  Node& node = NodeUnmutexed(file_id);
  node.xattrs[name] = value;
  TouchUnmutexed(node, /*modified=*/false);
}

// Stores the list as given; the setAcl procedure is the place that validates.
void MetadataService::SetAcl(int64_t file_id, const pbrpc::AccessControlList& acl) {
  std::lock_guard<std::mutex> lock(mutex_);
  Node& node = NodeUnmutexed(file_id);
  node.acl = acl;
  TouchUnmutexed(node, /*modified=*/false);
}

// Returns a copy taken under the lock, so it does not follow later changes. An unknown id gives
// nullopt instead of an exception, as with the other direct reads.
std::optional<pbrpc::Stat> MetadataService::GetStat(int64_t file_id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = nodes_.find(file_id);
  if (it == nodes_.end()) return std::nullopt;
  return StatUnmutexed(it->second, NoFilter());
}

std::optional<int64_t> MetadataService::Lookup(int64_t parent_id, const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = nodes_.find(parent_id);
  if (it == nodes_.end() || !it->second.is_directory()) return std::nullopt;
  // Searches the full listing and not the children map, so that "." and ".." are found as well.
  for (const auto& [child_name, id] : ListUnmutexed(it->second)) {
    if (child_name == name) return id;
  }
  return std::nullopt;
}

// Counts are kept by id outside the node, so they can still be read after the file is deleted. An
// open that is refused is not counted.
size_t MetadataService::OpenCount(int64_t file_id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = open_counts_.find(file_id);
  return it == open_counts_.end() ? 0 : it->second;
}

// The offsets in the order they were reported, repeated ones included.
std::vector<int64_t> MetadataService::CaughtUpSegments(int64_t file_id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = nodes_.find(file_id);
  return it == nodes_.end() ? std::vector<int64_t>{} : it->second.caught_up_segments;
}

std::vector<std::pair<std::string, int64_t>> MetadataService::List(int64_t directory_id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = nodes_.find(directory_id);
  if (it == nodes_.end() || !it->second.is_directory()) return {};
  return ListUnmutexed(it->second);
}

bool MetadataService::Exists(int64_t file_id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return nodes_.contains(file_id);
}

// A tombstone is set when an unlink or rename call asks for it and the file has lost its last
// name; with another hard link left there is none.
bool MetadataService::HasTombstone(int64_t file_id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return tombstones_.contains(file_id);
}

// An interface of 0 means the caller left it open. Ids from the inode-level list then go to that
// interface and the rest to the high-level one. An id used by both, such as that of getAcl and
// get_or_create_segment, therefore needs the interface spelled out.
MetadataService::ProcKey MetadataService::KeyOf(uint32_t proc_id, uint32_t interface_id) {
  if (interface_id != 0) return {interface_id, proc_id};
  const bool inode_level = std::find(kMetadataProcIds.begin(), kMetadataProcIds.end(), proc_id) !=
                           kMetadataProcIds.end();
  return {inode_level ? kInterfaceId : kHighLevelInterfaceId, proc_id};
}

// Counts calls as they arrive, so refused calls and calls whose answer is still held back are
// included.
size_t MetadataService::calls(uint32_t proc_id, uint32_t interface_id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = calls_.find(KeyOf(proc_id, interface_id));
  return it == calls_.end() ? 0 : it->second;
}

size_t MetadataService::total_calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t total = 0;
  for (const auto& [proc_id, count] : calls_) total += count;
  return total;
}

std::vector<pbrpc::ReaddirRequest> MetadataService::readdir_requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return readdirs_;
}

bool MetadataService::WaitForCalls(uint32_t proc_id, size_t count,
                                   std::chrono::milliseconds timeout,
                                   uint32_t interface_id) const {
  const ProcKey key = KeyOf(proc_id, interface_id);
  std::unique_lock<std::mutex> lock(mutex_);
  // The condition is tested before the first wait, so a count reached earlier returns at once.
  // False means that the timeout passed first. A matching call may still be unanswered when this
  // returns.
  return changed_.wait_for(lock, timeout, [&] {
    auto it = calls_.find(key);
    return it != calls_.end() && it->second >= count;
  });
}

// ---- update_file_size ----

void MetadataService::AddUpdateFileSizeFault(const UpdateFileSizeFault& fault) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Faults form a queue, and the first one is used until its count is spent.
  update_faults_.push_back(fault);
}

void MetadataService::ClearUpdateFileSizeFaults() {
  std::lock_guard<std::mutex> lock(mutex_);
  update_faults_.clear();
}

void MetadataService::SetUpdateFileSizeDelay(std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Applies to successful and injected answers alike. A call that was held for longer than the
  // delay is answered without further waiting.
  update_delay_ = delay;
}

void MetadataService::SetReadThroughLimit(std::optional<int64_t> limit) {
  std::lock_guard<std::mutex> lock(mutex_);
  // While set, this limit is answered for each file in place of the file's own; nullopt goes back
  // to the limit kept in the node.
  read_through_limit_ = limit;
}

std::vector<pbrpc::UpdateFileSizeRequest> MetadataService::update_file_size_requests() const {
  std::vector<pbrpc::UpdateFileSizeRequest> parsed;
  // No lock is taken here, because requests() takes the mutex itself and a second lock on the same
  // thread would hang. Partial parsing keeps an entry for a request even when required fields are
  // missing.
  for (const ReceivedRequest& request : requests(kUpdateFileSizeProcId, kHighLevelInterfaceId)) {
    parsed.emplace_back().ParsePartialFromString(request.message);
  }
  return parsed;
}

size_t MetadataService::update_file_size_calls_in_flight() const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  // Two groups are in flight: calls without an answer yet, and answers whose sending time is still
  // ahead. The search for entries later than now skips those that are due.
  return unanswered_updates_.size() +
         static_cast<size_t>(
             std::distance(update_answers_due_.upper_bound(now), update_answers_due_.end()));
}

size_t MetadataService::max_update_file_size_calls_in_flight() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return max_update_calls_in_flight_;
}

// Measures the overlap of calls first, then injects a fault or applies the update. The measuring
// also happens for faulty answers, since those calls occupied the client just the same.
ScriptedReply MetadataService::AnswerUpdateFileSizeUnmutexed(const ReceivedRequest& request,
                                                             size_t index) {
  // The server sends the reply at arrival + delay, or at once after a longer hold: never
  // before `due`, so a call that arrives earlier was sent before this one was answered.
  const auto due = std::max(request.arrival + update_delay_, std::chrono::steady_clock::now());
  // In flight beside this call: the earlier calls still unanswered and those answered to be
  // sent after this one arrived. Both are few, however long the run.
  size_t in_flight = 1 + static_cast<size_t>(std::distance(unanswered_updates_.begin(),
                                                           unanswered_updates_.lower_bound(index)));
  // Looks at answers due after this call arrived. The index test leaves out calls that arrived
  // later but were answered earlier because this one was held.
  for (auto it = update_answers_due_.upper_bound(request.arrival);
       it != update_answers_due_.end(); ++it) {
    if (it->second < index) ++in_flight;
  }
  max_update_calls_in_flight_ = std::max(max_update_calls_in_flight_, in_flight);
  // From here on the call is represented by its due time, entered below. It must leave the
  // unanswered group first, or it would be counted twice.
  unanswered_updates_.erase(index);
  // A call still to be counted is unanswered or arrives later; the slack covers one whose
  // arrival is stamped but which is not yet registered.
  constexpr std::chrono::seconds kArrivalSlack{10};
  // The earliest arrival that may still have to be counted. Answers due well before it cannot
  // overlap such a call: if it is second 100, entries due before second 90 are dropped.
  auto earliest = request.arrival;
  for (const auto& [unanswered, arrival] : unanswered_updates_) {
    earliest = std::min(earliest, arrival);
  }
  update_answers_due_.erase(update_answers_due_.begin(),
                            update_answers_due_.lower_bound(earliest - kArrivalSlack));
  update_answers_due_.emplace(due, index);

  if (!update_faults_.empty()) {
    // Copied before the count is reduced, because the entry may be erased on the next line and its
    // values are still needed. A count of 0 is never reduced, so such a fault stays until it is
    // cleared.
    const UpdateFileSizeFault fault = update_faults_.front();
    if (fault.count > 0 && --update_faults_.front().count == 0) {
      update_faults_.erase(update_faults_.begin());
    }
    // Faults return before the size record is applied, so a failed update leaves the file as it
    // was.
    if (fault.close) return ScriptedReply::Close().After(update_delay_);
    pbrpc::RPCHeader::ErrorResponse error;
    error.set_error_type(fault.error_type);
    // The errno has a meaning only together with the ERRNO type.
    if (fault.error_type == pbrpc::ERRNO) error.set_posix_errno(fault.posix_errno);
    error.set_error_message("injected update_file_size failure");
    return ScriptedReply::Error(error).After(update_delay_);
  }
  pbrpc::UpdateFileSizeRequest parsed;
  parsed.ParsePartialFromString(request.message);
  // Applied before the answer is built, so a read-through limit cut by this update is already the
  // smaller one below.
  ApplyFileSizeRecordUnmutexed(parsed);
  pbrpc::UpdateFileSizeResponse response;
  // Echoes the client's time when it sent one and falls back to the service's clock otherwise.
  response.set_new_mtime_s(parsed.has_new_mtime_s() ? parsed.new_mtime_s() : NowSeconds());
  // The limit set by the test wins over the one stored with the file.
  if (read_through_limit_) {
    response.set_read_through_limit(*read_through_limit_);
  } else {
    try {
      const Node& node = CapabilityFileUnmutexed(parsed.access_capability());
      if (node.read_through_limit) response.set_read_through_limit(*node.read_through_limit);
    } catch (const PosixErrorException&) {
      // a file the stand-in does not know: no limit
    }
  }
  return ScriptedReply::Answer(response.SerializeAsString()).After(update_delay_);
}

// ---- Segments, sizes and truncation ----

void MetadataService::SetOmitSegmentLayout(bool omit) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Affects the answer of get_or_create_segment alone; open answers keep their layout.
  omit_segment_layout_ = omit;
}

size_t MetadataService::segment_count(int64_t file_id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = nodes_.find(file_id);
  if (it == nodes_.end()) return 0;
  // Without a configured layout a file is described by the one fixed segment.
  return storage_layout_ ? ExistingSegmentsUnmutexed(it->second) : 1;
}

// Requires a configured layout. The file's own count comes first, then the layout's initial count,
// then all segments. The minimum covers a layout that was later replaced by one with fewer
// segments: a file at 3 then has 2 if 2 are configured.
size_t MetadataService::ExistingSegmentsUnmutexed(const Node& node) const {
  const size_t configured = storage_layout_->segments.size();
  return std::min(configured, node.existing_segments.value_or(
                                  storage_layout_->initial_segments.value_or(configured)));
}

// Finds the file by the number after the last colon of the global id. The volume part is not
// compared with anything, so one file can be reached under several volume names.
MetadataService::Node& MetadataService::CapabilityFileUnmutexed(
    const pbrpc::FileAccessCapability& capability) {
  const std::string& global_file_id = capability.global_file_id();
  const size_t colon = global_file_id.rfind(':');
  int64_t id = 0;
  try {
    // The conversion throws when no number can be read or when it does not fit. That is caught and
    // turned into the ordinary refusal, so a malformed id yields ENOENT instead of an unexpected
    // exception.
    if (colon != std::string::npos) id = std::stoll(global_file_id.substr(colon + 1));
  } catch (const std::exception&) {
    id = 0;
  }
  auto it = nodes_.find(id);
  // A capability stands for file data, so a directory's id is refused in the same way as an
  // unknown one.
  if (it == nodes_.end() || it->second.is_directory()) {
    Refuse(ENOENT, "No such file " + global_file_id);
  }
  return it->second;
}

void MetadataService::ApplyFileSizeRecordUnmutexed(const pbrpc::UpdateFileSizeRequest& request) {
  auto it = nodes_.end();
  try {
    it = nodes_.find(CapabilityFileUnmutexed(request.access_capability()).id);
  } catch (const PosixErrorException&) {
    return;  // a file the stand-in does not know: only recorded
  }
  Node& node = it->second;
  // Caught-up offsets are kept whatever becomes of the size record below, even when its epoch is
  // too old.
  for (int64_t offset : request.ec_catchup_record().catched_up_segment_offsets()) {
    node.caught_up_segments.push_back(offset);
  }
  const auto& record = request.file_size_record();
  // A newer epoch wins whatever the size; under the same epoch the size can only grow. From size
  // 100 at epoch 1, a report of 50 at epoch 0 is ignored, 500 at epoch 1 gives 500, and 20 at
  // epoch 2 then gives 20.
  if (record.truncate_epoch() > node.truncate_epoch ||
      (record.truncate_epoch() == node.truncate_epoch &&
       record.logical_size_in_bytes() > node.posix.size())) {
    node.truncate_epoch = record.truncate_epoch();
    node.posix.set_size(record.logical_size_in_bytes());
    CutReadThroughLimit(node);
  }
}

// Extends the file's segments as far as the offset needs, then describes the file afresh. The
// capability is new as well, so its layout version and allowed devices match the layout.
std::string MetadataService::GetOrCreateSegmentUnmutexed(
    const pbrpc::GetOrCreateSegmentRequest& request) {
  Node& node = CapabilityFileUnmutexed(request.access_capability());
  const std::string& global_file_id = request.access_capability().global_file_id();
  const std::string volume_uuid = global_file_id.substr(0, global_file_id.rfind(':'));
  // Without an offset, or without a configured layout, nothing is created and the present state is
  // answered.
  if (storage_layout_ && request.has_offset()) {
    const std::vector<SegmentLayout>& configured = storage_layout_->segments;
    // Up to the segment covering the offset; every segment when none does.
    size_t wanted = configured.size();
    for (size_t i = 0; i < configured.size(); ++i) {
      const int64_t start = configured[i].start_offset;
      // Compares the distance from the start with the length, so start + length is never formed
      // and cannot overflow. A segment without a length covers everything from its start.
      if (request.offset() >= start &&
          (!configured[i].length || request.offset() - start < *configured[i].length)) {
        wanted = i + 1;
        break;
      }
    }
    // The count only grows: an offset in an existing segment changes nothing. One call raises the
    // version once, even when it adds several segments.
    if (wanted > ExistingSegmentsUnmutexed(node)) {
      node.existing_segments = wanted;
      ++node.layout_version_added;
    }
  }
  // Any mode but READ_ONLY asks for a writable capability. A mode set on the file or in the layout
  // still takes precedence, as AccessModeUnmutexed decides.
  const bool writable = request.access_capability().access_mode() !=
                        pbrpc::FileAccessCapability::READ_ONLY;
  pbrpc::FileStorageDescriptor descriptor =
      StorageDescriptorUnmutexed(volume_uuid, node.id, writable);
  pbrpc::GetOrCreateSegmentResponse response;
  if (!omit_segment_layout_) *response.mutable_file_layout() = descriptor.file_layout();
  *response.mutable_access_capability() = descriptor.access_capability();
  return response.SerializeAsString();
}

std::string MetadataService::DispatchHighLevelUnmutexed(uint32_t proc_id,
                                                        const std::string& message) {
  // update_file_size has no case here, because RecordUnmutexed sends it to
  // AnswerUpdateFileSizeUnmutexed, which also needs the arrival time and the index.
  switch (proc_id) {
    case kGetOrCreateSegmentProcId:
      return GetOrCreateSegmentUnmutexed(Parse<pbrpc::GetOrCreateSegmentRequest>(message));
    case kGetFileSizeAndTruncateEpochProcId: {
      const auto request = Parse<pbrpc::GetFileSizeAndTruncateEpochRequest>(message);
      const Node& node = CapabilityFileUnmutexed(request.access_capability());
      pbrpc::GetFileSizeAndTruncateEpochResponse response;
      response.set_file_size(node.posix.size());
      response.set_truncate_epoch(node.truncate_epoch);
      return response.SerializeAsString();
    }
    case kFTruncateProcId:
      return FTruncateUnmutexed(Parse<pbrpc::FTruncateRequest>(message));
    case kRenewMultipleCredentialsProcId:
      return RenewCredentialsUnmutexed(Parse<pbrpc::RenewMultipleCredentialsRequest>(message));
    case kRenewMultipleExternalUrlsProcId:
      return RenewExternalUrlsUnmutexed(Parse<pbrpc::RenewMultipleExternalUrlsRequest>(message));
    default:
      Refuse(EINVAL, "Unknown procedure " + std::to_string(proc_id));
  }
}

// ---- Calls ----

std::vector<ReceivedRequest> MetadataService::requests(uint32_t proc_id,
                                                      uint32_t interface_id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = requests_.find(KeyOf(proc_id, interface_id));
  return it == requests_.end() ? std::vector<ReceivedRequest>{} : it->second;
}

// Splits a call in two. Counting and storing happen now, so tests can see a call that is being
// held; the returned closure does the work when the answer is due. The closures hold a copy of the
// request, since they may outlive the caller's.
ScriptedService::Answerer MetadataService::RecordUnmutexed(const ReceivedRequest& request) {
  const ProcKey key{request.interface_id, request.proc_id};
  ++calls_[key];
  requests_[key].push_back(request);
  if (request.interface_id == kHighLevelInterfaceId &&
      request.proc_id != kUpdateFileSizeProcId) {
    return [this, request] {
      try {
        // Both kinds of refusal are turned into replies here, so that neither leaves the closure.
        return ScriptedReply::Answer(DispatchHighLevelUnmutexed(request.proc_id, request.message));
      } catch (const PosixErrorException& e) {
        return ErrnoReply(e);
      } catch (const TypedRefusal& refusal) {
        return ScriptedReply::Error(refusal.type, refusal.message);
      }
    };
  }
  if (request.interface_id == kHighLevelInterfaceId) {
    // Numbered and entered on arrival, not when answered. A held call is thus visible to the calls
    // after it, and the index tells which of two calls came first.
    const size_t index = next_update_index_++;
    unanswered_updates_.emplace(index, request.arrival);
    return [this, request, index] { return AnswerUpdateFileSizeUnmutexed(request, index); };
  }
  if (request.proc_id == kReaddirProcId) {
    pbrpc::ReaddirRequest parsed;
    // A request that does not parse is stored as an empty one, so readdir_requests() keeps one
    // entry for each call received. The refusal follows when the call is answered.
    if (!parsed.ParseFromString(request.message)) parsed.Clear();
    readdirs_.push_back(std::move(parsed));
  }
  // The namespace changes when the call is answered, after a hold.
  return [this, request] { return AnswerUnmutexed(request); };
}

ScriptedReply MetadataService::ClosingReplyUnmutexed(const ReceivedRequest& /*request*/) {
  // Calls still held at shutdown get the same error that the destructor installs for later ones.
  return ScriptedReply::Error(pbrpc::INTERNAL_SERVER_ERROR, "shutting down");
}

ScriptedReply MetadataService::AnswerUnmutexed(const ReceivedRequest& request) {
  // Checked when answering, so the setting in force at that moment counts and not the one at
  // arrival.
  if (request.proc_id == kSetXattrsProcId && !offers_set_xattrs_) {
    // What the RPC server answers for a procedure without handler.
    return ScriptedReply::Error(pbrpc::INVALID_PROC_ID,
                                "no handler for interface " + std::to_string(kInterfaceId) +
                                    " procedure " + std::to_string(request.proc_id));
  }
  try {
    // Handled apart from the dispatch, because it takes the whole request; the other procedures
    // get the message and the caller's credentials.
    if (request.proc_id == kAccessProcId) return ScriptedReply::Answer(AccessUnmutexed(request));
    return ScriptedReply::Answer(
        DispatchUnmutexed(request.proc_id, request.message,
                          request.header.request_header().delegation_credentials()));
  } catch (const PosixErrorException& e) {
    return ErrnoReply(e);
  }
}

std::string MetadataService::AccessUnmutexed(const ReceivedRequest& request) {
  const auto parsed = Parse<pbrpc::AccessRequest>(request.message);
  const Node& node = NodeUnmutexed(parsed.file_or_directory_id());
  const pbrpc::UserCredentials& caller =
      request.header.request_header().delegation_credentials();
  // Keeps the read, write and execute bits. With none of them set the test below passes for
  // anyone, so the call merely checks that the node exists.
  const uint32_t wanted = parsed.flags() & 07;
  if ((GrantedUnmutexed(node, caller) & wanted) != wanted) Refuse(EACCES, "Permission denied");
  return pbrpc::AccessResponse().SerializeAsString();
}

// Returns the rwx bits of the one class the caller falls into. The classes are not combined: with
// mode 0077 the owner gets nothing, although others get everything. The ACL is not consulted.
uint32_t MetadataService::GrantedUnmutexed(const Node& node,
                                           const pbrpc::UserCredentials& caller) {
  const uint32_t mode = node.posix.mode();
  if (caller.username() == "root") return 07;
  if (caller.username() == node.posix.owner()) return (mode >> 6) & 07;
  if (std::find(caller.groups().begin(), caller.groups().end(), node.posix.group()) !=
      caller.groups().end()) {
    return (mode >> 3) & 07;
  }
  return mode & 07;
}

// Runs one inode-level procedure and returns the serialized response. Each case parses its
// request, looks up its nodes and checks before it changes something, so a refused call leaves the
// tree as it was.
std::string MetadataService::DispatchUnmutexed(uint32_t proc_id, const std::string& message,
                                               const pbrpc::UserCredentials& caller) {
  switch (proc_id) {
    case kSetAttrProcId: {
      const auto request = Parse<pbrpc::SetAttrRequest>(message);
      Node& node = NodeUnmutexed(request.file_or_directory_id());
      const pbrpc::PosixAttributes& wanted = request.stbuf().posix_attrs();
      const uint32_t to_set = request.to_set();
      // Size comes first because it is the one attribute here that can be refused; the others are
      // then not half applied. It counts as a truncation and raises the epoch.
      if (to_set & pbrpc::SETATTR_SIZE) {
        if (node.is_directory()) Refuse(EISDIR, "Is a directory");
        if (node.immutable) Refuse(EPERM, "Operation not permitted");
        node.posix.set_size(wanted.size());
        ++node.truncate_epoch;
        CutReadThroughLimit(node);
      }
      if (to_set & pbrpc::SETATTR_MODE) {
        // Keeps the file type and takes the permission bits alone, so a client cannot turn a file
        // into a directory.
        node.posix.set_mode((node.posix.mode() & S_IFMT) | (wanted.mode() & 07777));
      }
      if (to_set & pbrpc::SETATTR_UID) node.posix.set_owner(wanted.owner());
      if (to_set & pbrpc::SETATTR_GID) node.posix.set_group(wanted.group());
      // Any setattr moves the ctime. It is set before the explicit times so that a requested
      // ctime, applied three lines further down, wins.
      node.posix.set_ctime_s(NowSeconds());
      if (to_set & pbrpc::SETATTR_ATIME) node.posix.set_atime_s(wanted.atime_s());
      if (to_set & pbrpc::SETATTR_MTIME) node.posix.set_mtime_s(wanted.mtime_s());
      if (to_set & pbrpc::SETATTR_CTIME) node.posix.set_ctime_s(wanted.ctime_s());
      if (to_set & pbrpc::SETATTR_IMMUTABLE) {
        // Set after the size, so a request that carries both can still truncate the file it makes
        // immutable.
        node.immutable = request.stbuf().system_attrs().immutable();
      }
      pbrpc::SetAttrResponse response;
      *response.mutable_stbuf() = StatUnmutexed(node, NoFilter());
      response.set_permissions_have_narrowed_for_user(false);
      return response.SerializeAsString();
    }
    case kGetAttrProcId: {
      const auto request = Parse<pbrpc::GetAttrRequest>(message);
      pbrpc::GetAttrResponse response;
      *response.mutable_stat() =
          StatUnmutexed(NodeUnmutexed(request.file_or_directory_id()), request.stat_filter());
      return response.SerializeAsString();
    }
    case kReadlinkProcId: {
      const auto request = Parse<pbrpc::ReadlinkRequest>(message);
      const Node& node = NodeUnmutexed(request.file_or_directory_id());
      // The type bits are compared in full, as a symbolic link shares a bit with a regular file.
      if ((node.posix.mode() & S_IFMT) != S_IFLNK) Refuse(EINVAL, "Not a symbolic link");
      pbrpc::ReadlinkResponse response;
      response.set_link_target_path(node.posix.symlink_target());
      return response.SerializeAsString();
    }
    case kMkdirProcId: {
      const auto request = Parse<pbrpc::MkdirRequest>(message);
      // A missing umask removes nothing. With mode 0777 and umask 022 the directory gets 0755.
      const uint32_t umask = request.has_umask() ? request.umask() : 0;
      const Node& node = NewNodeUnmutexed(request.parent_id(), request.name(),
                                          S_IFDIR | (request.mode() & 07777 & ~umask), &caller);
      pbrpc::MkdirResponse response;
      *response.mutable_stat() = StatUnmutexed(node, NoFilter());
      // The field is left out in the kAbsent setting, so a test can see how a client handles an
      // answer without it.
      if (order_ != EntryOrder::kAbsent) {
        response.set_entry_order(order_ == EntryOrder::kSigned ? pbrpc::ORDER_SIGNED
                                                               : pbrpc::ORDER_UNSIGNED);
      }
      return response.SerializeAsString();
    }
    case kUnlinkProcId: {
      const auto request = Parse<pbrpc::UnlinkRequest>(message);
      pbrpc::UnlinkResponse response;
      // The stat is written by the removal itself, because the node may be gone when it returns.
      const int64_t id = RemoveNameUnmutexed(request.parent_id(), request.name(),
                                             /*directory=*/false, response.mutable_stat());
      // Tested after the removal: a node that still exists has another hard link and needs no
      // tombstone.
      if (request.create_metadata_tombstone() && !nodes_.contains(id)) tombstones_.insert(id);
      response.set_timestamp_unlink_s(NowSeconds());
      return response.SerializeAsString();
    }
    case kRmdirProcId: {
      const auto request = Parse<pbrpc::RmdirRequest>(message);
      pbrpc::RmdirResponse response;
      response.set_directory_id(
          RemoveNameUnmutexed(request.parent_id(), request.name(), /*directory=*/true));
      response.set_timestamp_s(NowSeconds());
      return response.SerializeAsString();
    }
    case kSymlinkProcId: {
      const auto request = Parse<pbrpc::SymlinkRequest>(message);
      Node& node = NewNodeUnmutexed(request.parent_id(), request.name(), S_IFLNK | 0777, &caller);
      node.posix.set_symlink_target(request.link());
      // Set after creation, since NewNodeUnmutexed gives each node a size of 0.
      node.posix.set_size(static_cast<int64_t>(request.link().size()));
      pbrpc::SymlinkResponse response;
      response.set_timestamp_s(NowSeconds());
      *response.mutable_stat() = StatUnmutexed(node, NoFilter());
      return response.SerializeAsString();
    }
    case kRenameProcId:
      return RenameUnmutexed(Parse<pbrpc::RenameRequest>(message));
    case kLinkProcId: {
      const auto request = Parse<pbrpc::LinkRequest>(message);
      Node& node = NodeUnmutexed(request.file_or_directory_id());
      if (node.is_directory()) Refuse(EPERM, "Cannot link a directory");
      Node& directory = DirectoryUnmutexed(request.new_parent_id());
      CheckNewName(request.new_name());
      // Checked before the first change, so a refused link leaves the link count and both
      // timestamps alone.
      if (directory.children.contains(request.new_name())) {
        Refuse(EEXIST, "The name " + request.new_name() + " exists");
      }
      directory.children[request.new_name()] = node.id;
      node.links.emplace(request.new_parent_id(), request.new_name());
      node.posix.set_nlinks(node.posix.nlinks() + 1);
      TouchUnmutexed(directory, /*modified=*/true);
      TouchUnmutexed(node, /*modified=*/false);
      pbrpc::LinkResponse response;
      *response.mutable_stat() = StatUnmutexed(node, NoFilter());
      return response.SerializeAsString();
    }
    case kCreateOrOpenProcId:
      return CreateOrOpenUnmutexed(Parse<pbrpc::CreateOrOpenRequest>(message), caller);
    case kReaddirProcId:
      return ReaddirUnmutexed(Parse<pbrpc::ReaddirRequest>(message));
    case kSetXattrProcId: {
      const auto request = Parse<pbrpc::SetXattrRequest>(message);
      Node& node = NodeUnmutexed(request.file_or_directory_id());
      // Looked up before the write, because both flags refer to the state before it: CREATE wants
      // a new name and REPLACE an existing one. With neither flag the value is set in any case.
      const bool exists = node.xattrs.contains(request.name());
      if ((request.flags() & pbrpc::XATTR_FLAGS_CREATE) && exists) {
        Refuse(EEXIST, "The attribute " + request.name() + " exists");
      }
      if ((request.flags() & pbrpc::XATTR_FLAGS_REPLACE) && !exists) {
        Refuse(ENODATA, "No attribute " + request.name());
      }
      node.xattrs[request.name()] = request.value();
      TouchUnmutexed(node, /*modified=*/false);
      pbrpc::SetXattrResponse response;
      response.set_new_ctime_s(node.posix.ctime_s());
      return response.SerializeAsString();
    }
    case kSetXattrsProcId: {
      const auto request = Parse<pbrpc::SetXattrsRequest>(message);
      Node& node = NodeUnmutexed(request.file_or_directory_id());
      for (const pbrpc::XattrKeyValue& item : request.key_value()) {
        // An item without a value removes the attribute. In contrast to the single removal, a name
        // that is not there is no error.
        if (item.has_value()) {
          node.xattrs[item.name()] = item.value();
        } else {
          node.xattrs.erase(item.name());
        }
      }
      // One change of the ctime for the whole batch.
      TouchUnmutexed(node, /*modified=*/false);
      pbrpc::SetXattrResponse response;
      response.set_new_ctime_s(node.posix.ctime_s());
      return response.SerializeAsString();
    }
    case kGetXattrProcId: {
      const auto request = Parse<pbrpc::GetXattrRequest>(message);
      const Node& node = NodeUnmutexed(request.file_or_directory_id());
      auto it = node.xattrs.find(request.name());
      // ENODATA is the Linux errno for a missing attribute and lets a client tell it from a
      // missing file.
      if (it == node.xattrs.end()) Refuse(ENODATA, "No attribute " + request.name());
      pbrpc::GetXattrResponse response;
      response.set_value(it->second);
      return response.SerializeAsString();
    }
    case kListXattrProcId: {
      const auto request = Parse<pbrpc::ListXattrRequest>(message);
      const Node& node = NodeUnmutexed(request.file_or_directory_id());
      pbrpc::ListXattrResponse response;
      for (const auto& [name, value] : node.xattrs) {
        pbrpc::XAttr* xattr = response.add_xattrs();
        xattr->set_name(name);
        if (!request.names_only()) xattr->set_value(value);
      }
      return response.SerializeAsString();
    }
    case kRemoveXattrProcId: {
      const auto request = Parse<pbrpc::RemoveXattrRequest>(message);
      Node& node = NodeUnmutexed(request.file_or_directory_id());
      // The number of erased entries shows whether the attribute existed, which saves a separate
      // lookup.
      if (node.xattrs.erase(request.name()) == 0) Refuse(ENODATA, "No attribute " + request.name());
      TouchUnmutexed(node, /*modified=*/false);
      pbrpc::RemoveXattrResponse response;
      response.set_new_ctime_s(node.posix.ctime_s());
      return response.SerializeAsString();
    }
    case kLookupEntryProcId: {
      const auto request = Parse<pbrpc::LookupRequest>(message);
      const Node& directory = DirectoryUnmutexed(request.parent_id());
      int64_t id = 0;
      if (request.name() == ".") {
        id = directory.id;
      } else if (request.name() == "..") {
        // A directory has one name, so its first link names the parent. The root has no link and
        // is its own parent, as in POSIX.
        id = directory.links.empty() ? directory.id : directory.links.begin()->first;
      } else {
        id = ChildUnmutexed(request.parent_id(), request.name());
      }
      pbrpc::LookupResponse response;
      *response.mutable_stat() = StatUnmutexed(NodeUnmutexed(id), request.stat_filter());
      return response.SerializeAsString();
    }
    case kForgetEntryProcId: {
      // Hands out the data of files that lost their last name, once.
      const auto request = Parse<pbrpc::ForgetRequest>(message);
      pbrpc::ForgetResponse response;
      for (int64_t id : request.file_or_directory_id()) {
        // Erasing doubles as the test: the first call for an id gets the descriptor, and a
        // repeated one finds nothing. Ids that were never unlinked are passed over without an
        // error.
        if (unforgotten_files_.erase(id) > 0) {
          *response.add_file_storage_descriptor() =
              StorageDescriptorUnmutexed(request.volume_uuid(), id, /*writable=*/true);
        }
      }
      return response.SerializeAsString();
    }
    case kCreateSpecialFileProcId: {
      const auto request = Parse<pbrpc::CreateSpecialFileRequest>(message);
      const uint32_t umask = request.has_umask() ? request.umask() : 0;
      // As mknod: no file type makes a regular file.
      const uint32_t type = (request.mode() & S_IFMT) == 0 ? S_IFREG : request.mode() & S_IFMT;
      // Directories and symbolic links have their own procedures, which set up more than the mode,
      // so they are refused here.
      if (type != S_IFIFO && type != S_IFCHR && type != S_IFBLK && type != S_IFSOCK &&
          type != S_IFREG) {
        Refuse(EINVAL, "Not a special file type");
      }
      Node& node = NewNodeUnmutexed(request.parent_id(), request.name(),
                                    type | (request.mode() & 07777 & ~umask), &caller);
      node.posix.set_rdev(request.rdev());
      pbrpc::CreateSpecialFileResponse response;
      *response.mutable_stat() = StatUnmutexed(node, NoFilter());
      return response.SerializeAsString();
    }
    case kSetAclProcId: {
      const auto request = Parse<pbrpc::SetAclRequest>(message);
      Node& node = NodeUnmutexed(request.file_or_directory_id());
      // Validated before it is stored, so an invalid list leaves the old one in place.
      if (!checks::IsValid(request.acl())) Refuse(EINVAL, "Invalid ACL");
      node.acl = request.acl();
      TouchUnmutexed(node, /*modified=*/false);
      return pbrpc::SetAclResponse().SerializeAsString();
    }
    case kGetAclProcId: {
      const auto request = Parse<pbrpc::GetAclRequest>(message);
      pbrpc::GetAclResponse response;
      *response.mutable_stat() =
          StatUnmutexed(NodeUnmutexed(request.file_or_directory_id()), NoFilter());
      return response.SerializeAsString();
    }
    default:
      Refuse(EINVAL, "Unknown procedure " + std::to_string(proc_id));
  }
}

// Lists one page. It sorts the whole directory anew for each call and finds its place by name, so
// names added or removed between two pages do not shift the rest.
std::string MetadataService::ReaddirUnmutexed(const pbrpc::ReaddirRequest& request) {
  const Node& directory = DirectoryUnmutexed(request.directory_id());
  std::string start;
  if (!request.iteration_cursor().empty()) {
    auto cursor = FromNetworkIterationCursor(request.iteration_cursor());
    if (!cursor) Refuse(EINVAL, "Invalid iteration cursor: " + cursor.error());
    // The cursor holds the name of the first entry not yet sent. If that name has been deleted
    // meanwhile, the next greater one takes its place.
    start = cursor->name();
  }
  const std::vector<std::pair<std::string, int64_t>> names = ListUnmutexed(directory);
  // A limit that is absent or 0 means the default page size.
  const size_t limit = request.limit_directory_entries_count() > 0
                           ? request.limit_directory_entries_count()
                           : kDefaultReaddirLimit;
  size_t first = 0;
  while (first < names.size() && LessUnmutexed(names[first].first, start)) ++first;
  // With 5 names and a limit of 2 the pages are 0 to 1, 2 to 3 and 4. The first two carry a
  // cursor, and the last has none.
  const size_t end = std::min(names.size(), first + limit);

  pbrpc::ReaddirResponse response;
  for (size_t i = first; i < end; ++i) {
    pbrpc::DirectoryEntry* entry = response.add_entries();
    entry->set_name(names[i].first);
    if (!request.names_only()) {
      *entry->mutable_stbuf() =
          StatUnmutexed(NodeUnmutexed(names[i].second), request.stat_filter());
    }
  }
  // A missing cursor tells the client that the listing is complete.
  if (end < names.size()) {
    response.set_iteration_cursor(ToNetworkIterationCursor(directory.id, names[end].first));
  }
  if (order_ != EntryOrder::kAbsent) {
    response.set_entry_order(order_ == EntryOrder::kSigned ? pbrpc::ORDER_SIGNED
                                                           : pbrpc::ORDER_UNSIGNED);
  }
  return response.SerializeAsString();
}

// Builds the descriptor from the configured layout and adds what the single file has changed: its
// segment count, its moved stripes and its version. It must run with a layout set.
pbrpc::FileStorageDescriptor MetadataService::ConfiguredDescriptorUnmutexed(
    const std::string& volume_uuid, int64_t id, bool writable) const {
  const StorageLayout& layout = *storage_layout_;
  // A file that is gone (its data handed out by forgetEntry) has every segment.
  size_t existing = layout.segments.size();
  int64_t version = layout.version;
  const Node* file_node = nullptr;
  // Files no longer in the tree keep the layout's plain values set above.
  if (auto it = nodes_.find(id); it != nodes_.end()) {
    existing = ExistingSegmentsUnmutexed(it->second);
    version += it->second.layout_version_added;
    file_node = &it->second;
  }
  pbrpc::FileStorageDescriptor descriptor;
  pbrpc::FileLayout* file_layout = descriptor.mutable_file_layout();
  file_layout->set_version(version);
  std::vector<int64_t> allowed;
  // The first device number of the current segment when the devices are derived.
  int64_t next_device = 1;
  for (size_t i = 0; i < existing; ++i) {
    const SegmentLayout& configured = layout.segments[i];
    pbrpc::Segment* segment = file_layout->add_segment();
    segment->set_start_offset(configured.start_offset);
    if (configured.length) segment->set_length(*configured.length);
    segment->set_replication_factor(configured.replication_factor);
    pbrpc::OnDiskFormat* format = segment->mutable_on_disk_format();
    format->set_block_size_bytes(configured.block_size);
    format->set_object_size_bytes(configured.object_size);
    format->set_crc_method(configured.crc_method);
    format->set_persistent_format(configured.persistent_format);
    // The field is sent for segments with a key only, so its absence means that the segment is not
    // encrypted.
    if (!configured.encryption_key.empty()) {
      segment->mutable_encryption_key()->set_segment_key(configured.encryption_key);
    }
    pbrpc::DistributionSchema* distribution = segment->mutable_distribution();
    distribution->set_data_stripe_count(configured.stripe_count);
    distribution->set_code_stripe_count(configured.code_stripe_count);
    distribution->set_coding_method(configured.code_stripe_count > 0
                                        ? pbrpc::DistributionSchema::REED_SOLOMON
                                        : pbrpc::DistributionSchema::NONE);
    distribution->set_striping_method(configured.striping_method);
    if (configured.code_stripe_count > 0) {
      // The protocol marks the field deprecated; the service still sends r in it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
      distribution->set_required_code_stripe_writes(configured.required_code_stripe_writes);
#pragma GCC diagnostic pop
    }
    for (int32_t s = 0; s < configured.total_stripes(); ++s) {
      pbrpc::ReplicaSet* stripe = segment->add_stripe();
      // A stripe's own version exists once ChangeReplicaSet has filled the list; otherwise the
      // segment's common one applies.
      stripe->set_version(static_cast<size_t>(s) < configured.replica_set_versions.size()
                              ? configured.replica_set_versions[s]
                              : configured.replica_set_version);
      if (static_cast<size_t>(s) < configured.devices.size()) {
        for (int64_t device : configured.devices[s]) stripe->add_device_id(device);
      } else {
        for (int32_t r = 0; r < configured.replication_factor; ++r) {
          // With next_device 1 and 2 replicas, stripe 1 gets 1 + 1 * 2 + 0 = 3 and then 4.
          stripe->add_device_id(next_device + int64_t{s} * configured.replication_factor + r);
        }
      }
      // The file's own moves are laid over the shared layout last. They replace the devices
      // completely, and the number of moves is added to the version.
      if (file_node != nullptr) {
        if (auto moved = file_node->moved_stripes.find({i, s});
            moved != file_node->moved_stripes.end()) {
          stripe->clear_device_id();
          for (int64_t device : moved->second.first) stripe->add_device_id(device);
          stripe->set_version(stripe->version() + moved->second.second);
        }
      }
      // Read from the finished stripe, so moved devices are allowed and the ones they replaced are
      // not. Each device is listed once, in order of first appearance.
      for (int64_t device : stripe->device_id()) {
        if (std::find(allowed.begin(), allowed.end(), device) == allowed.end()) {
          allowed.push_back(device);
        }
      }
    }
    // Advances for segments with explicit devices too, so listing devices for one segment does not
    // renumber the next. ChangeReplicaSet counts in the same way.
    next_device += int64_t{configured.total_stripes()} * configured.replication_factor;
  }
  // The file's format and distribution are those of its first segment.
  if (file_layout->segment_size() > 0) {
    // Repeated at file level; a file without segments leaves these fields unset.
    const pbrpc::Segment& first = file_layout->segment(0);
    *descriptor.mutable_on_disk_format() = first.on_disk_format();
    *descriptor.mutable_distribution() = first.distribution();
    descriptor.set_replication_factor(first.replication_factor());
  }
  pbrpc::FileAccessCapability* capability = descriptor.mutable_access_capability();
  capability->set_global_file_id(volume_uuid + ":" + std::to_string(id));
  // Valid for 600 seconds from now, with seconds turned into the milliseconds of the field.
  capability->set_global_expiration_timestamp_ms((NowSeconds() + 600) * 1000);
  for (int64_t device : allowed) capability->add_allowed_device_id(device);
  capability->set_access_mode(AccessModeUnmutexed(id, writable));
  capability->set_file_layout_version(version);
  // Must come last, because the signature covers all fields set above.
  capability->set_signature(CapabilitySignature(*capability, capability_key_));
  return descriptor;
}

pbrpc::FileStorageDescriptor MetadataService::StorageDescriptorUnmutexed(
    const std::string& volume_uuid, int64_t id, bool writable) const {
  // A configured layout takes over completely; what follows is the fixed answer for tests that do
  // not care about storage.
  if (storage_layout_) return ConfiguredDescriptorUnmutexed(volume_uuid, id, writable);
  pbrpc::FileStorageDescriptor descriptor;
  descriptor.set_replication_factor(3);
  pbrpc::Segment* segment = descriptor.mutable_file_layout()->add_segment();
  segment->set_start_offset(0);
  // 1 TiB, so ordinary test offsets all fall into this one segment.
  segment->set_length(int64_t{1} << 40);
  segment->set_replication_factor(3);
  pbrpc::ReplicaSet* stripe = segment->add_stripe();
  stripe->set_version(1);
  for (int64_t device_id = 1; device_id <= 3; ++device_id) stripe->add_device_id(device_id);
  pbrpc::FileAccessCapability* capability = descriptor.mutable_access_capability();
  capability->set_global_file_id(volume_uuid + ":" + std::to_string(id));
  capability->set_global_expiration_timestamp_ms((NowSeconds() + 600) * 1000);
  capability->set_access_mode(AccessModeUnmutexed(id, writable));
  // No layout version is set in this branch. The signature is again made after the other fields.
  capability->set_signature(CapabilitySignature(*capability, capability_key_));
  return descriptor;
}

// Finds or creates the file, checks the flags, applies O_TRUNC and answers with descriptor and
// stat. The file is named either by id, possibly moving on to a newer version, or by parent and
// name.
std::string MetadataService::CreateOrOpenUnmutexed(const pbrpc::CreateOrOpenRequest& request,
                                                   const pbrpc::UserCredentials& caller) {
  const uint32_t flags = request.flags();
  int64_t id = 0;
  bool created = false;
  bool with_underlays = true;
  int64_t parent_id = request.parent_id();
  std::string name = request.file_name();
  // A file id takes precedence over the name in the request.
  if (request.open_file_id() > 0) {
    Node* opened = &NodeUnmutexed(request.open_file_id());
    const auto mode = request.open_by_id_mode();
    // The client confirms that the file may be frozen: the open moves to the newest version and
    // adds an overlay if that one cannot be written. A repeated confirmation finds the overlay and
    // creates no second one.
    if (request.confirm_freeze_and_create_overlay()) {
      opened = &NewestUnmutexed(*opened);
      if (NeedsOverlayUnmutexed(*opened)) {
        opened = &CreateOverlayUnmutexed(*opened, request.volume_uuid());
      }
    } else if (mode == pbrpc::CreateOrOpenRequest::LATEST_OVERLAY_WITH_UNDERLAYS) {
      opened = &NewestUnmutexed(*opened);
    }
    with_underlays = mode != pbrpc::CreateOrOpenRequest::THIS_OVERLAY_ONLY;
    id = opened->id;
    // The answer reports the file's current first name. A file without a name, such as a frozen
    // version, keeps what the request said.
    if (!opened->links.empty()) std::tie(parent_id, name) = *opened->links.begin();
  } else {
    Node& directory = DirectoryUnmutexed(parent_id);
    auto it = directory.children.find(name);
    if (it != directory.children.end()) {
      // O_EXCL counts together with O_CREAT only, as in POSIX.
      if ((flags & pbrpc::SYSTEM_V_FCNTL_H_O_CREAT) && (flags & pbrpc::SYSTEM_V_FCNTL_H_O_EXCL)) {
        Refuse(EEXIST, "The name " + name + " exists");
      }
      id = it->second;
    } else {
      if (!(flags & pbrpc::SYSTEM_V_FCNTL_H_O_CREAT)) Refuse(ENOENT, "No such file " + name);
      const uint32_t umask = request.has_umask() ? request.umask() : 0;
      id = NewNodeUnmutexed(parent_id, name, S_IFREG | (request.mode() & 07777 & ~umask), &caller)
               .id;
      created = true;
    }
  }
  // Looked up again, since the id may come from any of the branches above.
  Node& node = NodeUnmutexed(id);
  // The two lowest bits hold the access mode: 0 read only, 1 write only, 2 both. Any value but 0
  // wants to write, which a directory refuses.
  if (node.is_directory() && (flags & 3) != 0) Refuse(EISDIR, "Is a directory");
  // O_TRUNC is tested separately because it changes the file even in an open that is otherwise
  // read only.
  if (node.immutable && ((flags & 3) != 0 || (flags & pbrpc::SYSTEM_V_FCNTL_H_O_TRUNC))) {
    Refuse(EPERM, "Operation not permitted");
  }
  // The file's creator is let through, as in POSIX: a file made with mode 0444 can still be
  // written through the open that created it.
  if (check_open_access_ && !created) {
    const uint32_t access_mode = flags & 3;
    // Translates the access mode into permission bits: 0 needs r (04), 1 needs w (02), and the
    // rest need both (06).
    uint32_t wanted = access_mode == 0 ? 04 : access_mode == 1 ? 02 : 06;
    if (flags & pbrpc::SYSTEM_V_FCNTL_H_O_TRUNC) wanted |= 02;
    if ((GrantedUnmutexed(node, caller) & wanted) != wanted) Refuse(EACCES, "Permission denied");
  }
  NoteVolumeUnmutexed(node, request.volume_uuid());
  // Counted after all checks, so refused opens do not appear.
  ++open_counts_[node.id];
  int64_t issued_truncate_epoch = -1;
  // The answer's stat shows the file as it was before the truncation: the client cuts the
  // storage to the truncate size under the issued epoch, which must be newer than the stat's.
  const int64_t size_before = node.posix.size();
  const int64_t epoch_before = node.truncate_epoch;
  // A file created by this call is already empty and needs no new epoch.
  if ((flags & pbrpc::SYSTEM_V_FCNTL_H_O_TRUNC) && !created && !node.is_directory()) {
    node.posix.set_size(0);
    ++node.truncate_epoch;
    CutReadThroughLimit(node);
    TouchUnmutexed(node, /*modified=*/true);
    issued_truncate_epoch = node.truncate_epoch;
  }
  // A confirmed re-open sends no flags: it opens the overlay for writing.
  const bool writable = (flags & 3) != 0 || request.confirm_freeze_and_create_overlay();
  pbrpc::openResponse response =
      OpenResponseUnmutexed(request.volume_uuid(), node, writable, with_underlays);
  // Puts the old values back into the stat. A file of 100 bytes at epoch 2 is answered with 100
  // and 2 and the issued epoch 3, while the node already holds 0 and 3.
  if (issued_truncate_epoch >= 0) {
    response.set_issued_truncate_epoch(issued_truncate_epoch);
    response.mutable_stat()->mutable_posix_attrs()->set_size(size_before);
    response.mutable_stat()->mutable_system_attrs()->set_truncate_epoch(epoch_before);
  }
  response.set_file_was_created(created);
  response.set_parent_id(parent_id);
  response.set_file_name(name);
  return response.SerializeAsString();
}

// ---- Snapshots ----

void MetadataService::AttachStorage(StorageCluster* cluster) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Kept as a plain pointer and not owned, so the cluster must outlive its use here. Files frozen
  // before this call are not frozen in the cluster afterwards by it.
  storage_ = cluster;
}

void MetadataService::FreezeFile(int64_t file_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The public entry to the step that overlays use as well. An unknown id or a directory is
  // refused.
  FreezeUnmutexed(NodeUnmutexed(file_id));
}

void MetadataService::SetAccessMode(int64_t file_id,
                                    std::optional<pbrpc::FileAccessCapability::Mode> access_mode) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The mode overrides the one that would follow from freezing or from the layout; nullopt returns
  // to those.
  NodeUnmutexed(file_id).access_mode = access_mode;
}

void MetadataService::SetEncryptionContext(
    int64_t file_id, const std::optional<pbrpc::FileEncryptionContext>& context) {
  std::lock_guard<std::mutex> lock(mutex_);
  NodeUnmutexed(file_id).encryption_context = context;
}

// Follows the overlay links to their end. An id that does not exist is returned unchanged, so the
// caller cannot tell it from a file without overlays.
int64_t MetadataService::NewestVersion(int64_t file_id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = nodes_.find(file_id);
  if (it == nodes_.end()) return file_id;
  while (it->second.overlay_id) {
    auto next = nodes_.find(*it->second.overlay_id);
    if (next == nodes_.end()) break;
    it = next;
  }
  return it->first;
}

std::optional<int64_t> MetadataService::UnderlayOf(int64_t file_id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = nodes_.find(file_id);
  // nullopt stands both for an unknown file and for one that lies over nothing.
  return it == nodes_.end() ? std::nullopt : it->second.underlay_id;
}

// The file's own setting wins, then the frozen state, then the layout's mode, and the request's
// wish comes last. A frozen file is thus answered as frozen even if it is opened for writing.
pbrpc::FileAccessCapability::Mode MetadataService::AccessModeUnmutexed(int64_t id,
                                                                       bool writable) const {
  if (auto it = nodes_.find(id); it != nodes_.end()) {
    if (it->second.access_mode) return *it->second.access_mode;
    if (it->second.frozen) return pbrpc::FileAccessCapability::READ_ONLY_FROZEN;
  }
  if (storage_layout_ && storage_layout_->access_mode) return *storage_layout_->access_mode;
  return writable ? pbrpc::FileAccessCapability::READ_WRITE
                  : pbrpc::FileAccessCapability::READ_ONLY;
}

// Assembles the part that opens and truncations share. CreateOrOpenUnmutexed adds the name, the
// parent and the truncate epoch afterwards.
pbrpc::openResponse MetadataService::OpenResponseUnmutexed(const std::string& volume_uuid,
                                                           const Node& node, bool writable,
                                                           bool with_underlays) const {
  pbrpc::openResponse response;
  *response.mutable_file_storage_descriptor() =
      StorageDescriptorUnmutexed(volume_uuid, node.id, writable);
  if (storage_layout_ && storage_layout_->ec_version != 0) {
    response.set_ec_version(storage_layout_->ec_version);
  }
  if (effective_io_policy_) *response.mutable_effective_io_policy() = *effective_io_policy_;
  *response.mutable_stat() = StatUnmutexed(node, NoFilter());
  // The file's own encryption context goes before the layout's.
  if (node.encryption_context) {
    *response.mutable_encryption_context() = *node.encryption_context;
  } else if (storage_layout_ && storage_layout_->encryption_context) {
    *response.mutable_encryption_context() = *storage_layout_->encryption_context;
  }
  for (const auto& [link_parent, link_name] : node.links) {
    pbrpc::HardLink* link = response.add_links();
    link->set_parent_id(link_parent);
    link->set_file_name(link_name);
  }
  if (!with_underlays) return response;
  // Nearest first; a version that is gone ends the chain.
  for (std::optional<int64_t> underlay = node.underlay_id; underlay;) {
    // The loop moves down by one version at each turn and stops at the first without an underlay.
    // Underlays are described as not writable.
    auto it = nodes_.find(*underlay);
    if (it == nodes_.end()) break;
    const Node& frozen = it->second;
    *response.add_underlay_file_storage_descriptor() =
        StorageDescriptorUnmutexed(volume_uuid, frozen.id, /*writable=*/false);
    *response.add_underlay_stat() = StatUnmutexed(frozen, NoFilter());
    // An entry is added for each underlay, empty if that version has no context, so that the lists
    // stay aligned by index. Without a context on the opened file the list is left out.
    if (node.encryption_context) {
      *response.add_underlay_encryption_context() =
          frozen.encryption_context.value_or(pbrpc::FileEncryptionContext());
    }
    underlay = frozen.underlay_id;
  }
  return response;
}

// Takes a node that may already be the newest and then returns it as it is. The reference points
// into nodes_ and must not be used after that node is erased.
MetadataService::Node& MetadataService::NewestUnmutexed(Node& node) {
  Node* newest = &node;
  while (newest->overlay_id) {
    auto it = nodes_.find(*newest->overlay_id);
    if (it == nodes_.end()) break;
    newest = &it->second;
  }
  return *newest;
}

// Looks at the mode set on the file itself, not at the layout's. A node without a mode compares
// unequal, so an ordinary file needs no overlay.
bool MetadataService::NeedsOverlayUnmutexed(const Node& node) const {
  return node.frozen ||
         node.access_mode == pbrpc::FileAccessCapability::READ_ONLY_REOPEN_ON_WRITE;
}

// Can be repeated without harm to the node. The mode that asked for a reopen is dropped because it
// would otherwise hide the frozen state in AccessModeUnmutexed.
void MetadataService::FreezeUnmutexed(Node& node) {
  if (node.is_directory()) Refuse(EISDIR, "Cannot freeze a directory");
  node.frozen = true;
  // Reopened: from now on the file answers as frozen.
  if (node.access_mode == pbrpc::FileAccessCapability::READ_ONLY_REOPEN_ON_WRITE) {
    node.access_mode.reset();
  }
  if (storage_ == nullptr) return;
  // The storage knows a file by its global id, which includes the volume. It is therefore told
  // once for each volume name under which the file was opened.
  for (const std::string& volume_uuid : node.volume_uuids) {
    storage_->FreezeFile(volume_uuid + ":" + std::to_string(node.id));
  }
}

// Makes a writable version above a frozen one and hands it the names. The old node stays in nodes_
// under its id, reachable through underlay_id.
MetadataService::Node& MetadataService::CreateOverlayUnmutexed(Node& frozen,
                                                               const std::string& volume_uuid) {
  // Comes first, because it refuses directories before a new node exists.
  FreezeUnmutexed(frozen);
  const int64_t id = next_id_++;
  // Inserts while the reference to the frozen node is held, so the code relies on nodes_ keeping
  // references valid when it grows.
  Node& overlay = nodes_[id];
  overlay.id = id;
  overlay.posix = frozen.posix;
  overlay.xattrs = frozen.xattrs;
  overlay.acl = frozen.acl;
  overlay.encryption_context = frozen.encryption_context;
  overlay.volume_uuids = frozen.volume_uuids;
  overlay.volume_uuids.insert(volume_uuid);
  overlay.underlay_id = frozen.id;
  // Reads below the old size may fall through to the frozen data; beyond it there is nothing
  // underneath. A version of 100 bytes gives a limit of 100.
  overlay.read_through_limit = frozen.posix.size();
  // The names now lead to the overlay; the frozen version is reached through it only.
  overlay.links = std::move(frozen.links);
  // A moved-from container has no guaranteed content, so it is emptied explicitly.
  frozen.links.clear();
  for (const auto& [parent_id, name] : overlay.links) {
    // The directories' entries must follow the links, or a lookup by name would still find the
    // frozen version.
    DirectoryUnmutexed(parent_id).children[name] = id;
  }
  frozen.overlay_id = id;
  TouchUnmutexed(overlay, /*modified=*/false);
  return overlay;
}

void MetadataService::NoteVolumeUnmutexed(Node& node, const std::string& volume_uuid) {
  // A frozen file's data are frozen under every global file id it is known by.
  if (node.volume_uuids.insert(volume_uuid).second && node.frozen && storage_ != nullptr) {
    storage_->FreezeFile(volume_uuid + ":" + std::to_string(node.id));
  }
}

// Lowers the limit to the file's size and never raises it. If a file with limit 100 is cut to 30
// and grows to 80 again, the limit stays 30, so the old bytes below do not reappear.
void MetadataService::CutReadThroughLimit(Node& node) {
  if (node.read_through_limit && *node.read_through_limit > node.posix.size()) {
    node.read_through_limit = node.posix.size();
  }
}

// Truncates the file a capability names, or a newer version of it once the client has confirmed
// the overlay. Without confirmation a file that needs an overlay is refused with an error type
// that tells the client which case it is.
std::string MetadataService::FTruncateUnmutexed(const pbrpc::FTruncateRequest& request) {
  Node* node = &CapabilityFileUnmutexed(request.access_capability());
  if (request.new_file_size() < 0) Refuse(EINVAL, "Negative file size");
  // Remembered because node may point to another version below.
  const int64_t named_id = node->id;
  NoteVolumeUnmutexed(*node, VolumeOf(request.access_capability().global_file_id()));
  if (request.confirm_freeze_and_create_overlay()) {
    node = &NewestUnmutexed(*node);
    if (NeedsOverlayUnmutexed(*node)) {
      node = &CreateOverlayUnmutexed(
          *node, VolumeOf(request.access_capability().global_file_id()));
    }
  } else if (node->frozen) {
    // The file is already frozen, so the client has to open the newer version.
    throw TypedRefusal{pbrpc::FILE_IS_FROZEN,
                       "File " + request.access_capability().global_file_id() + " is frozen"};
  } else if (NeedsOverlayUnmutexed(*node)) {
    // Reached for a file that is not frozen yet but whose mode asks for a reopen before a write.
    throw TypedRefusal{pbrpc::FILE_IS_NOT_FROZEN,
                       "File " + request.access_capability().global_file_id() +
                           " must be reopened to create an overlay"};
  }
  node->posix.set_size(request.new_file_size());
  ++node->truncate_epoch;
  CutReadThroughLimit(*node);
  TouchUnmutexed(*node, /*modified=*/true);
  pbrpc::FTruncateResponse response;
  response.set_truncate_epoch(node->truncate_epoch);
  // A truncate that landed on another version than the capability's tells the client which.
  if (node->id != named_id) {
    // The client still holds a capability for the old version, so it gets a full open answer,
    // underlays included, to go on with.
    const std::string volume_uuid = VolumeOf(request.access_capability().global_file_id());
    *response.mutable_open_response() =
        OpenResponseUnmutexed(volume_uuid, *node, /*writable=*/true, /*with_underlays=*/true);
    if (!node->links.empty()) {
      response.mutable_open_response()->set_parent_id(node->links.begin()->first);
      response.mutable_open_response()->set_file_name(node->links.begin()->second);
    }
  }
  return response.SerializeAsString();
}

std::string MetadataService::RenameUnmutexed(const pbrpc::RenameRequest& request) {
  pbrpc::RenameResponse response;
  RenameUnmutexed(request.parent_id(), request.name(), request.new_parent_id(), request.new_name(),
                  request.fail_if_target_exists(), &response);
  // The response holds an id greater than 0 only if the replaced target lost its last name.
  if (request.create_metadata_tombstone_for_target() && response.target_file_id_to_forget() > 0) {
    tombstones_.insert(response.target_file_id_to_forget());
  }
  return response.SerializeAsString();
}

// Shared by the direct call, which passes no response, and the RPC. Checks come first, then a
// replaced target is removed, then the name moves.
void MetadataService::RenameUnmutexed(int64_t parent_id, const std::string& name,
                                      int64_t new_parent_id, const std::string& new_name,
                                      bool fail_if_target_exists, pbrpc::RenameResponse* response) {
  Node& from = DirectoryUnmutexed(parent_id);
  Node& to = DirectoryUnmutexed(new_parent_id);
  if (name == "." || name == "..") Refuse(EINVAL, "Cannot rename " + name);
  const int64_t id = ChildUnmutexed(parent_id, name);
  Node& node = NodeUnmutexed(id);
  const int64_t now = NowSeconds();
  // Renaming to the same place succeeds without a change. The source was looked up before, so a
  // missing name is still refused.
  if (parent_id == new_parent_id && name == new_name) {
    if (response != nullptr) {
      *response->mutable_stat() = StatUnmutexed(node, NoFilter());
      response->set_timestamp_rename_s(now);
    }
    return;
  }
  CheckNewName(new_name);
  if (node.is_directory()) {
    // A directory cannot move below itself.
    for (int64_t up = new_parent_id;;) {
      // Climbs from the new parent to the root. Moving /a into /a/b meets a's own id on the way
      // and is refused, since it would cut the subtree off from the root.
      if (up == id) Refuse(EINVAL, "Cannot move a directory below itself");
      const Node& step = NodeUnmutexed(up);
      if (step.links.empty()) break;
      up = step.links.begin()->first;
    }
  }
  if (auto target = to.children.find(new_name); target != to.children.end()) {
    const int64_t target_id = target->second;
    if (target_id == id) return;  // two names of one file: nothing to do
    // All refusals about the target stand before its removal, so a refused rename leaves both
    // names in place.
    if (fail_if_target_exists) Refuse(EEXIST, "The name " + new_name + " exists");
    const Node& replaced = NodeUnmutexed(target_id);
    // Directories replace empty directories and files replace files, as rename does in POSIX.
    if (node.is_directory() && !replaced.is_directory()) Refuse(ENOTDIR, "Not a directory");
    if (!node.is_directory() && replaced.is_directory()) Refuse(EISDIR, "Is a directory");
    if (replaced.is_directory() && !replaced.children.empty()) {
      Refuse(ENOTEMPTY, "Directory not empty");
    }
    pbrpc::Stat replaced_stat;
    // May erase the target's node, which ends the life of the replaced reference; the code below
    // works with target_id. The stat is taken during the removal for the same reason.
    RemoveNameUnmutexed(new_parent_id, new_name, replaced.is_directory(), &replaced_stat);
    // Remembered so that later calls with this id get ESTALE instead of ENOENT.
    if (!nodes_.contains(target_id)) replaced_.insert(target_id);
    if (response != nullptr) {
      // A target that lives on under another hard link is answered with its new stat. Otherwise
      // the client gets the id to forget.
      if (nodes_.contains(target_id)) {
        *response->mutable_target_stat_after_rename() = replaced_stat;
      } else {
        response->set_target_file_id_to_forget(target_id);
      }
    }
  }
  from.children.erase(name);
  to.children[new_name] = id;
  // The old pair of parent and name goes and the new one is added, so links and children agree
  // again.
  node.links.erase({parent_id, name});
  node.links.emplace(new_parent_id, new_name);
  // The ".." of a directory counts as a link to its parent, so the count moves along when the
  // parent changes.
  if (node.is_directory() && parent_id != new_parent_id) {
    from.posix.set_nlinks(from.posix.nlinks() - 1);
    to.posix.set_nlinks(to.posix.nlinks() + 1);
  }
  TouchUnmutexed(from, /*modified=*/true);
  TouchUnmutexed(to, /*modified=*/true);
  TouchUnmutexed(node, /*modified=*/false);
  if (response != nullptr) {
    *response->mutable_stat() = StatUnmutexed(node, NoFilter());
    response->set_timestamp_rename_s(now);
  }
}

// ---- Namespace steps ----

MetadataService::Node& MetadataService::NodeUnmutexed(int64_t id) {
  auto it = nodes_.find(id);
  if (it == nodes_.end()) {
    // A file another took the name of is stale, not merely gone.
    if (replaced_.contains(id)) Refuse(ESTALE, "Stale file id " + std::to_string(id));
    Refuse(ENOENT, "No such file id " + std::to_string(id));
  }
  return it->second;
}

// As NodeUnmutexed, and refuses with ENOTDIR what is not a directory, so callers can use children
// directly.
MetadataService::Node& MetadataService::DirectoryUnmutexed(int64_t id) {
  Node& node = NodeUnmutexed(id);
  if (!node.is_directory()) Refuse(ENOTDIR, "Not a directory: " + std::to_string(id));
  return node;
}

// Looks at stored children alone: "." and ".." are not found here, and callers handle them before.
int64_t MetadataService::ChildUnmutexed(int64_t parent_id, const std::string& name) {
  const Node& directory = DirectoryUnmutexed(parent_id);
  auto it = directory.children.find(name);
  if (it == directory.children.end()) Refuse(ENOENT, "No such file " + name);
  return it->second;
}

// Creates a node, enters its name and returns it for the caller to complete. Parent, name and
// duplicate are checked before an id is taken, so a refusal changes nothing.
MetadataService::Node& MetadataService::NewNodeUnmutexed(int64_t parent_id, const std::string& name,
                                                         uint32_t mode,
                                                         const pbrpc::UserCredentials* creator) {
  Node& directory = DirectoryUnmutexed(parent_id);
  CheckNewName(name);
  if (directory.children.contains(name)) Refuse(EEXIST, "The name " + name + " exists");
  // The counter moves on with each use, so a deleted file's id is not given to a new one.
  const int64_t id = next_id_++;
  Node& node = nodes_[id];
  node.id = id;
  const int64_t now = NowSeconds();
  // The creating caller owns the node, its first group is the node's group; a request without
  // credentials (and a direct change) leaves both to the volume's owner.
  const bool has_user = creator != nullptr && !creator->username().empty();
  node.posix.set_owner(has_user ? creator->username() : owner_);
  node.posix.set_group(has_user && !creator->groups().empty() ? creator->groups(0) : owner_);
  node.posix.set_mode(mode);
  node.posix.set_size(0);
  node.posix.set_atime_s(now);
  node.posix.set_mtime_s(now);
  node.posix.set_ctime_s(now);
  // Recorded in both directions: the node knows its parent and name, and the directory knows the
  // child's id.
  node.links.emplace(parent_id, name);
  directory.children[name] = id;
  if (node.is_directory()) {
    // A new directory starts with two links, its name and ".", and adds one to its parent through
    // "..".
    node.posix.set_nlinks(2);
    directory.posix.set_nlinks(directory.posix.nlinks() + 1);
  } else {
    node.posix.set_nlinks(1);
  }
  TouchUnmutexed(directory, /*modified=*/true);
  return node;
}

// Removes one name and, with the last one, the node. It returns the id even then, and callers ask
// nodes_ whether the file still exists.
int64_t MetadataService::RemoveNameUnmutexed(int64_t parent_id, const std::string& name,
                                             bool directory, pbrpc::Stat* last_stat) {
  Node& parent = DirectoryUnmutexed(parent_id);
  if (name == "." || name == "..") Refuse(EINVAL, "Cannot remove " + name);
  const int64_t id = ChildUnmutexed(parent_id, name);
  Node& node = NodeUnmutexed(id);
  if (directory && !node.is_directory()) Refuse(ENOTDIR, "Not a directory: " + name);
  if (!directory && node.is_directory()) Refuse(EISDIR, "Is a directory: " + name);
  // Type and content are checked before the first change. A directory must be empty, or its
  // children would remain without a path to the root.
  if (directory && !node.children.empty()) Refuse(ENOTEMPTY, "Directory not empty: " + name);
  parent.children.erase(name);
  node.links.erase({parent_id, name});
  TouchUnmutexed(parent, /*modified=*/true);
  if (directory) {
    // Mirrors creation: the parent loses the link of "..", and the directory's own count drops
    // from 2 to 0 at once.
    parent.posix.set_nlinks(parent.posix.nlinks() - 1);
    node.posix.set_nlinks(0);
  } else {
    node.posix.set_nlinks(node.posix.nlinks() - 1);
  }
  TouchUnmutexed(node, /*modified=*/false);
  // Must stand before the erase below. The stat already shows the reduced link count.
  if (last_stat != nullptr) *last_stat = StatUnmutexed(node, NoFilter());
  if (node.posix.nlinks() <= 0) {
    // A file leaves data on the storage devices, so its id waits here for forgetEntry. Directories
    // have none.
    if (!node.is_directory()) unforgotten_files_.insert(id);
    nodes_.erase(id);
  }
  return id;
}

// Content changes move both times; changes to attributes, links or names of the node itself move
// the ctime alone.
void MetadataService::TouchUnmutexed(Node& node, bool modified) {
  const int64_t now = NowSeconds();
  node.posix.set_ctime_s(now);
  if (modified) node.posix.set_mtime_s(now);
}

// The one comparison for sorting and for finding a cursor's place. If the two differed, pages
// could skip or repeat names.
bool MetadataService::LessUnmutexed(const std::string& a, const std::string& b) const {
  return DirectoryOrderLess(a, b, order_ == EntryOrder::kSigned);
}

std::vector<std::pair<std::string, int64_t>> MetadataService::ListUnmutexed(
    const Node& directory) const {
  std::vector<std::pair<std::string, int64_t>> names;
  names.reserve(directory.children.size() + 2);
  // ".." and "." are put in front by hand and kept out of the sort, since they are not stored as
  // children. For the root both carry its own id.
  names.emplace_back("..", directory.links.empty() ? directory.id : directory.links.begin()->first);
  names.emplace_back(".", directory.id);
  const size_t first_child = names.size();
  for (const auto& child : directory.children) names.push_back(child);
  std::sort(names.begin() + static_cast<std::ptrdiff_t>(first_child), names.end(),
            [this](const auto& a, const auto& b) { return LessUnmutexed(a.first, b.first); });
  return names;
}

// Turns a node into the message sent to clients. File id and truncate epoch go out whatever the
// filter says; attributes, xattrs and ACL can be left out.
pbrpc::Stat MetadataService::StatUnmutexed(const Node& node,
                                           const pbrpc::StatFilter& filter) const {
  pbrpc::Stat stat;
  stat.set_file_id(node.id);
  if (!filter.exclude_posix_attrs()) *stat.mutable_posix_attrs() = node.posix;
  stat.mutable_system_attrs()->set_truncate_epoch(node.truncate_epoch);
  if (node.read_through_limit) {
    stat.mutable_system_attrs()->set_read_through_limit(*node.read_through_limit);
  }
  // Set only when true; a reader sees the field's default for other files.
  if (node.frozen) stat.mutable_system_attrs()->set_frozen(true);
  if (node.immutable) stat.mutable_system_attrs()->set_immutable(true);
  if (!filter.exclude_xattrs()) {
    pbrpc::XAttrs* xattrs = stat.mutable_xattrs();
    for (const auto& [name, value] : node.xattrs) {
      pbrpc::XAttr* xattr = xattrs->add_xattrs();
      xattr->set_name(name);
      xattr->set_value(value);
    }
  }
  // A node without an ACL leaves the field unset, which differs from an ACL without entries.
  if (!filter.exclude_acl() && node.acl) *stat.mutable_acl() = *node.acl;
  return stat;
}

}  // namespace kelvane::standin

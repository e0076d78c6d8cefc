// `standin::MetadataService`: the metadata service's inode-level interface (PosixFileService)
// on a stand-in RPC server, over an in-memory namespace of one volume: directories, regular
// files and symbolic links with file ids (the root directory is 1), POSIX and system
// attributes, hard links, extended attributes and ACLs. Times are whole seconds of the
// process clock (a fake clock when the test installed one).
//
// It answers lookupEntry, getAttr, setAttr, readlink, readdir, mkdir, createOrOpen, unlink,
// rmdir, rename, link, symlink, createSpecialFile, the extended-attribute procedures, access
// (by the caller's mode bits), getAcl, setAcl and forgetEntry; a failure is an ERRNO error
// response with the errno. A request naming the id of a file that a rename replaced (its last
// name taken over) is answered ESTALE; other unknown ids ENOENT.
// Of the high-level interface it answers update_file_size, get_or_create_segment,
// getFileSizeAndTruncateEpoch and ftruncate (see below); their calls are recorded per
// interface and procedure (ids 3 and 23 exist on both interfaces).
// Listings come in the directory order ("..", "." first), in chunks of the request's limit,
// continued through iteration cursors. forgetEntry hands out, once, the data descriptor of a
// file that lost its last name (capability global file id "<volume uuid>:<file id>"). A test
// can change the namespace directly, as another host would, and script faulty answers or hold
// a call in flight (see ScriptedService); a held call changes the namespace when it is let go.
// A file can be frozen, as by a snapshot, and replaced by an overlay that reads through to
// the frozen version (see "Snapshots" below). An immutable file (setAttr's immutable flag)
// refuses opens for writing and size changes with EPERM. A node a request creates belongs to
// the request's caller (its user, and its first group as group); the root and the nodes of
// direct changes belong to the volume's owner.
//
// Registers its handlers on the server it is given, which must outlive it; they run on the
// server's connection threads. One mutex guards the namespace. All methods are thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "metadata/FILEDATAMODEL.pb.h"
#include "metadata/GlobalTypes.pb.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "pbrpc/RPC.pb.h"
#include "standin/rpc_server.h"
#include "standin/scripted_reply.h"
#include "standin/scripted_service.h"

namespace kelvane::standin {

class StorageCluster;

class MetadataService : public ScriptedService {
 public:
  static constexpr uint32_t kInterfaceId = 22001;
  static constexpr uint32_t kSetAttrProcId = 1;
  static constexpr uint32_t kGetAttrProcId = 2;
  static constexpr uint32_t kReadlinkProcId = 3;
  static constexpr uint32_t kMkdirProcId = 4;
  static constexpr uint32_t kUnlinkProcId = 5;
  static constexpr uint32_t kRmdirProcId = 6;
  static constexpr uint32_t kSymlinkProcId = 7;
  static constexpr uint32_t kRenameProcId = 8;
  static constexpr uint32_t kLinkProcId = 9;
  static constexpr uint32_t kCreateOrOpenProcId = 10;
  static constexpr uint32_t kReaddirProcId = 11;
  static constexpr uint32_t kSetXattrProcId = 13;
  static constexpr uint32_t kGetXattrProcId = 14;
  static constexpr uint32_t kListXattrProcId = 15;
  static constexpr uint32_t kRemoveXattrProcId = 16;
  static constexpr uint32_t kLookupEntryProcId = 17;
  static constexpr uint32_t kForgetEntryProcId = 18;
  static constexpr uint32_t kAccessProcId = 19;
  static constexpr uint32_t kSetAclProcId = 20;
  static constexpr uint32_t kGetAclProcId = 23;
  static constexpr uint32_t kSetXattrsProcId = 25;
  static constexpr uint32_t kCreateSpecialFileProcId = 27;

  static constexpr int64_t kRootId = 1;
  // The chunk size of a readdir whose request names no limit.
  static constexpr uint32_t kDefaultReaddirLimit = 1024;

  // The order in which readdir lists names, and what its answers and mkdir's say about it.
  enum class EntryOrder { kSigned, kUnsigned, kAbsent };

  // An empty volume: the root directory only, owned by `owner`.
  explicit MetadataService(RpcServer* server, std::string owner = "root");
  // Lets a held call go, leaves the server handlers that refuse every call, and waits until no
  // call of its own handlers runs.
  ~MetadataService() override;
  MetadataService(const MetadataService&) = delete;
  MetadataService& operator=(const MetadataService&) = delete;

  // Signed by default. Absent lists in unsigned order and leaves entry_order out.
  void SetEntryOrder(EntryOrder order);
  // Offered by default. When not, setXattrs calls are recorded and answered as by a service
  // that lacks the procedure: an INVALID_PROC_ID error response.
  void SetOffersSetXattrs(bool offered);
  // Off by default. When on, createOrOpen of an existing file refuses (EACCES) a caller whom
  // the mode bits do not grant what the flags ask (read, write, or both; O_TRUNC writes), the
  // way `access` decides.
  void SetCheckOpenAccess(bool check);

  // ---- Direct changes and reads, as another host's client would make them ----
  // The changes throw PosixErrorException with the errno the service would answer; each
  // returns the id of the file it made or changed.

  int64_t MakeDirectory(int64_t parent_id, const std::string& name, uint32_t mode = 0755);
  int64_t CreateFile(int64_t parent_id, const std::string& name, uint32_t mode = 0644);
  int64_t MakeSymlink(int64_t parent_id, const std::string& name, const std::string& target);
  void Unlink(int64_t parent_id, const std::string& name);
  void RemoveDirectory(int64_t parent_id, const std::string& name);
  // Replaces a target of the same kind (a directory only when empty).
  void Rename(int64_t parent_id, const std::string& name, int64_t new_parent_id,
              const std::string& new_name);
  void Link(int64_t file_id, int64_t new_parent_id, const std::string& new_name);
  void SetSize(int64_t file_id, int64_t size);
  // The size a writer's size update reports (data stored on the devices meanwhile, as by
  // StorageCluster::Store): the truncate epoch stays.
  void SetWrittenSize(int64_t file_id, int64_t size);
  void SetXattr(int64_t file_id, const std::string& name, const std::string& value);
  // Stores any ACL, also one the service would refuse.
  void SetAcl(int64_t file_id, const pbrpc::AccessControlList& acl);

  // The file's full stat (xattrs and ACL included); nothing when there is no such file.
  std::optional<pbrpc::Stat> GetStat(int64_t file_id) const;
  // The id a name refers to ("." and ".." included); nothing when absent.
  std::optional<int64_t> Lookup(int64_t parent_id, const std::string& name) const;
  // The createOrOpen calls that opened the file so far (refused ones not counted).
  size_t OpenCount(int64_t file_id) const;
  // The segment offsets that update_file_size calls of the file reported caught up, in
  // arrival order (kept whether or not requests are recorded).
  std::vector<int64_t> CaughtUpSegments(int64_t file_id) const;
  // A directory's names with their ids in the readdir order, ".." and "." first; empty when
  // there is no such directory.
  std::vector<std::pair<std::string, int64_t>> List(int64_t directory_id) const;
  bool Exists(int64_t file_id) const;
  // Whether an unlink or a replacing rename asked to keep a tombstone of the removed file.
  bool HasTombstone(int64_t file_id) const;

  // ---- Snapshots: frozen files and overlays ----
  // A frozen file keeps its data as they are: its answers carry READ_ONLY_FROZEN (unless
  // SetAccessMode says otherwise) and system_attrs.frozen, and ftruncate without the freeze
  // confirmation is refused with FILE_IS_FROZEN (FILE_IS_NOT_FROZEN for a file answered with
  // READ_ONLY_REOPEN_ON_WRITE, which is not frozen yet).
  // A createOrOpen by open_file_id, or an ftruncate, with confirm_freeze_and_create_overlay
  // acts on the newest version of the file, opened for writing; when that is frozen or
  // reopen-on-write it is frozen and replaced by a new overlay file: a new id that takes over
  // the names (links), attributes, xattrs, ACL and size, whose stat carries
  // system_attrs.read_through_limit = the frozen size. Answers for an overlay list its
  // underlays nearest first (underlay_file_storage_descriptor with READ_ONLY_FROZEN
  // capabilities, underlay_stat, and underlay_encryption_context when the file has an
  // encryption context); the frozen version stays as it is, without names. A confirmation for
  // a file that needs no freeze is a plain open (truncate) of the newest version. An ftruncate
  // that truncated another version than its capability names answers with that version's
  // open_response.
  // An open by open_file_id follows open_by_id_mode: the newest version with its underlays
  // (the default), this version with them, or this version alone.
  // Size changes of an overlay (ftruncate, update_file_size, setAttr, O_TRUNC, SetSize) lower
  // its read-through limit to the new size; update_file_size answers carry the limit of an
  // overlay unless SetReadThroughLimit set one.

  // Drives the storage cluster's FreezeFile for every global file id ("<volume>:<id>") the
  // service hands out for a frozen file, before or after the freeze. The cluster must outlive
  // the service.
  void AttachStorage(StorageCluster* cluster);
  // Freezes the file (and, with AttachStorage, its data on the storage cluster). Throws
  // PosixErrorException ENOENT for an unknown file.
  void FreezeFile(int64_t file_id);
  // The capability mode of the file's later answers, READ_ONLY_REOPEN_ON_WRITE included (a
  // freeze ends that one); none: the usual one. Does not pass to an overlay. Confirmations
  // look at this mode, not at the StorageLayout's, which overlays get as well. Throws
  // PosixErrorException ENOENT.
  void SetAccessMode(int64_t file_id,
                     std::optional<pbrpc::FileAccessCapability::Mode> access_mode);
  // The encryption context of the file's later answers (and of its overlays); none: none.
  void SetEncryptionContext(int64_t file_id,
                            const std::optional<pbrpc::FileEncryptionContext>& context);
  // The newest version of the file: the id of its latest overlay, itself when it has none.
  int64_t NewestVersion(int64_t file_id) const;
  // The frozen version an overlay reads through; nothing for a file without underlay.
  std::optional<int64_t> UnderlayOf(int64_t file_id) const;

  // ---- createOrOpen answers ----
  // Each answer carries a storage descriptor: one segment of one stripe on devices 1 to 3
  // and a capability for "<volume uuid of the request>:<file id>" with an expiry ten
  // minutes ahead, the access mode of the flags and a signature under the capability key.
  // Once a test sets a StorageLayout, the descriptor describes that layout instead (below).

  // One segment of a configured layout.
  struct SegmentLayout {
    int64_t start_offset = 0;
    std::optional<int64_t> length;  // none: the open-ended last segment
    // Data stripes (k). With parity stripes (m > 0) the segment is coded (Reed-Solomon):
    // k + m stripes, one device each with replication_factor 1, and r parity writes per
    // commit.
    int32_t stripe_count = 1;
    int32_t code_stripe_count = 0;
    int32_t required_code_stripe_writes = 0;
    int32_t replication_factor = 3;
    // The devices of each stripe's replica set; empty: stripe s gets devices
    // s * replication_factor + 1 .. (s + 1) * replication_factor (counted across segments).
    std::vector<std::vector<int64_t>> devices;
    int64_t replica_set_version = 1;
    // Per stripe, the version of its replica set; empty or short: replica_set_version.
    std::vector<int64_t> replica_set_versions;
    pbrpc::DistributionSchema::StripingMethod striping_method =
        pbrpc::DistributionSchema::BLOCK_LEVEL;
    int32_t block_size = 4096;
    int64_t object_size = 128 * 1024;
    pbrpc::OnDiskFormat::CrcMethod crc_method = pbrpc::OnDiskFormat::CRC_32C;
    pbrpc::PersistentFormat persistent_format = pbrpc::V2_METADATA_HEADER_4K;
    // The segment key of an encrypted file's answers (with StorageLayout's
    // encryption_context); empty: none.
    std::string encryption_key;

    int32_t total_stripes() const { return stripe_count + code_stripe_count; }
  };
  // The storage descriptor of later answers: segments, the capability's access mode (none:
  // the mode of the open flags; any mode, READ_ONLY_FROZEN and READ_ONLY_REOPEN_ON_WRITE
  // included; SetAccessMode of a file and a freeze come first) and the layout version. The
  // capability allows every device of the layout and names the layout version.
  // `initial_segments`: how many of the segments a file has when it is created (none: all);
  // get_or_create_segment creates the others. The layout version of a file's answers is
  // `version` plus one per get_or_create_segment call that created segments of that file.
  struct StorageLayout {
    std::vector<SegmentLayout> segments = {SegmentLayout{}};
    std::optional<pbrpc::FileAccessCapability::Mode> access_mode;
    int64_t version = 1;
    std::optional<size_t> initial_segments;
    // The EC version the open answers carry; 0 leaves it out.
    int32_t ec_version = 0;
    // The encryption context of the answers of files without one of their own; none: none.
    std::optional<pbrpc::FileEncryptionContext> encryption_context;
  };
  void SetStorageLayout(const StorageLayout& layout);
  // The configured layout; a default StorageLayout when none was set.
  StorageLayout storage_layout() const;
  // Moves the replica set of one stripe to `devices`: that stripe's replica-set version and
  // the layout version rise by one. Later answers (and StorageDescriptor) carry the change.
  // Needs a configured layout; throws PosixErrorException EINVAL for a stripe it lacks.
  void ChangeReplicaSet(size_t segment_index, int32_t stripe_no,
                        const std::vector<int64_t>& devices);
  // Moves the replica set of one stripe of this file alone to `devices` (a spare device taking
  // a regenerated stripe): the stripe's replica-set version and the file's layout version rise
  // by one; the other files keep the configured devices. Throws PosixErrorException ENOENT for
  // an unknown file, EINVAL without a configured layout or for a stripe it lacks.
  void MoveStripe(int64_t file_id, size_t segment_index, int32_t stripe_no,
                  const std::vector<int64_t>& devices);
  // Lays `data` onto `storage` as the whole content of the file, as another client wrote and
  // committed it under `commit_id` with the file's configured coded layout: in every segment
  // the data reaches, block j of the segment goes to data stripe j mod k at stripe offset
  // (j / k) x block size, and each parity stripe holds its Reed-Solomon blocks of every block
  // row (the rows' last data blocks zero-padded), on every device of the stripe's replica
  // set. Every stripe file of those segments, an empty one too, is committed: its size record
  // (at the file's truncate epoch), commit id `commit_id`, clean, and `commit_id` for each of
  // its objects (the objects' own and the state's list). The file's size becomes the data's
  // size at the same epoch. Segments beyond the data get nothing. Throws PosixErrorException:
  // ENOENT for an unknown file, EINVAL without a configured layout, for data reaching a
  // segment that is not coded or not block-level striped, or beyond the file's segments.
  void LayCodedFile(StorageCluster* storage, const std::string& volume_uuid, int64_t file_id,
                    const std::string& data, int64_t commit_id = 1);
  // How the blocks of an encrypted row that hold no data (data stripes the file's data do not
  // reach in a block row) were coded into the parity: encrypted at their place in the stripe
  // file (as clients code them), encrypted at object 0 (the legacy form of older clients), or
  // as plain zeros (no client codes so: a code word of neither form).
  enum class ZeroBlockForm { kAtPlace, kLegacy, kPlain };
  // LayCodedFile for an encrypted file, whose configured layout carries a segment key, an
  // encryption context and the block-length format: each data block, zero-padded to the block
  // size, is stored as its AES-XTS encryption under the segment's key (XtsEncryptBlock, the
  // tweak the block's number in its stripe file) with its data bytes as block length; the
  // parity blocks code the encrypted blocks, and the blocks without data in the form
  // `zero_block_forms` names for their row (stripe object number; kAtPlace where none).
  // Throws as LayCodedFile, and EINVAL without a key, a context or that format.
  void LayEncryptedCodedFile(StorageCluster* storage, const std::string& volume_uuid,
                             int64_t file_id, const std::string& data,
                             const std::map<int64_t, ZeroBlockForm>& zero_block_forms,
                             int64_t commit_id = 1);
  // One block's AES-XTS encryption (AES-128 with a 32-byte key, AES-256 with 64 bytes) whose
  // tweak is `block_number`, little-endian, and zeros; computed by OpenSSL here, not by the
  // client's cipher. Throws PosixErrorException EINVAL for a key of the wrong size.
  static std::string XtsEncryptBlock(pbrpc::FileEncryptionMethod method, const std::string& key,
                                     uint32_t block_number, const std::string& plaintext);
  // The descriptor an answer would carry now for the file: what a renewal hands out.
  pbrpc::FileStorageDescriptor StorageDescriptor(const std::string& volume_uuid, int64_t file_id,
                                                 bool writable) const;

  // The key of the capability signatures; a test setting.
  void SetCapabilityKey(const std::string& key);
  // HMAC-SHA256 under the capability key of `capability` without its signature.
  std::string SignCapability(const pbrpc::FileAccessCapability& capability) const;
  // The effective I/O policy of later answers; none leaves it out.
  void SetEffectiveIoPolicy(const std::optional<pbrpc::IoPolicy>& policy);
  // The own answer of the next call, which must be a createOrOpen, passes through `edit`
  // (drop the descriptor, name another file, add an external location ...).
  void EditNextOpenAnswer(std::function<void(pbrpc::openResponse*)> edit);

  // ---- update_file_size, on the high-level interface ----
  // Each call is recorded and answered with new_mtime_s (the request's, else now) and the
  // read-through limit a test set, unless a fault is due. Every answer, an error too, comes
  // the set delay after the call arrived.

  static constexpr uint32_t kHighLevelInterfaceId = 20001;
  static constexpr uint32_t kFTruncateProcId = 3;
  static constexpr uint32_t kUpdateFileSizeProcId = 22;
  static constexpr uint32_t kGetOrCreateSegmentProcId = 23;
  static constexpr uint32_t kGetFileSizeAndTruncateEpochProcId = 28;

  // An error response of `error_type` to the next `count` update_file_size calls (-1: until
  // cleared); an ERRNO error carries `posix_errno`. With `close`, the server closes the
  // connection instead of answering.
  struct UpdateFileSizeFault {
    pbrpc::ErrorType error_type = pbrpc::ERRNO;
    pbrpc::POSIXErrno posix_errno = pbrpc::POSIX_ERROR_EIO;
    int32_t count = 1;
    bool close = false;
  };
  // Faults apply in the order added.
  void AddUpdateFileSizeFault(const UpdateFileSizeFault& fault);
  void ClearUpdateFileSizeFaults();
  void SetUpdateFileSizeDelay(std::chrono::milliseconds delay);
  // None leaves read_through_limit out of later answers (the default).
  void SetReadThroughLimit(std::optional<int64_t> limit);
  // The update_file_size requests received, in arrival order; one that does not parse is
  // kept as far as it parsed.
  std::vector<pbrpc::UpdateFileSizeRequest> update_file_size_requests() const;
  // Calls whose answer is not due yet, now; and the most there were when a call arrived
  // (that call included). A client that waits for each answer before the next call keeps
  // the maximum at 1 whatever the delay.
  size_t update_file_size_calls_in_flight() const;
  size_t max_update_file_size_calls_in_flight() const;

  // ---- Segments, sizes and truncation, on the high-level interface ----
  // The file is the one the request's capability names ("<volume>:<file id>"); an unknown
  // one is answered with ENOENT. The capability's signature is not checked.
  // get_or_create_segment answers the file's existing segments and a new capability; with
  // `offset` it first creates every configured segment up to the one covering the offset
  // (all when none covers it). getFileSizeAndTruncateEpoch answers the file's size and
  // truncate epoch; ftruncate sets the size and answers the raised truncate epoch.
  // update_file_size takes a record of a newer truncate epoch, or a larger size under the
  // same epoch, as the file's size.

  // While set, get_or_create_segment answers leave file_layout out.
  void SetOmitSegmentLayout(bool omit);
  // The number of segments the file has now; 0 when there is no such file.
  size_t segment_count(int64_t file_id) const;

  // ---- Renewals, on the high-level interface ----
  // renew_multiple_credentials answers each capability with a renewal for its file: the
  // capability StorageDescriptor gives now, keeping the request's access mode, expiring later
  // than the request's and signed again, with the file's current layout. A file with a
  // renewal error set gets that permanent error instead, an unknown file DELETED_FILE and a
  // malformed global file id INVALID_GLOBAL_FILE_ID. renew_multiple_external_urls answers
  // each url as it came, expiring ten minutes ahead, or the file's renewal error. Errors of
  // the whole call are scripted as for any call (Fail, Reply); interface_id must be given to
  // the observations (27 is an inode-level procedure too).
  static constexpr uint32_t kRenewMultipleCredentialsProcId = 27;
  static constexpr uint32_t kRenewMultipleExternalUrlsProcId = 29;
  // The permanent error of the file's later renewals; none: renewed again.
  void SetRenewalError(int64_t file_id, std::optional<pbrpc::RenewedCredentialsError> error);

  // ---- Observations ----

  // `interface_id` 0 stands for the interface that serves `proc_id`, the inode-level one
  // when both do.

  // The calls of one procedure received so far (held and scripted ones included).
  size_t calls(uint32_t proc_id, uint32_t interface_id = 0) const;
  size_t total_calls() const;
  // True once `count` calls of one procedure have been received; false after `timeout`.
  bool WaitForCalls(uint32_t proc_id, size_t count, std::chrono::milliseconds timeout,
                    uint32_t interface_id = 0) const;
  // The readdir requests received, in arrival order.
  std::vector<pbrpc::ReaddirRequest> readdir_requests() const;
  // Every call of one procedure received so far (header, message bytes), in arrival order.
  std::vector<ReceivedRequest> requests(uint32_t proc_id, uint32_t interface_id = 0) const;
  // The last call of one procedure parsed as `Request`; an empty message when none came.
  template <typename Request>
  Request last_request(uint32_t proc_id, uint32_t interface_id = 0) const {
    Request request;
    auto received = requests(proc_id, interface_id);
    if (!received.empty()) request.ParsePartialFromString(received.back().message);
    return request;
  }

 private:
  struct Node {
    int64_t id = 0;
    pbrpc::PosixAttributes posix;
    int64_t truncate_epoch = 0;
    std::map<std::string, std::string> xattrs;
    std::optional<pbrpc::AccessControlList> acl;
    std::set<std::pair<int64_t, std::string>> links;  // (parent id, name); one for a directory
    std::map<std::string, int64_t> children;          // directories only
    // Of a configured layout: the segments that exist (none: the layout's initial count)
    // and the layout version added by creating segments.
    std::optional<size_t> existing_segments;
    int64_t layout_version_added = 0;
    // Stripes of this file moved to other devices (MoveStripe): by (segment index, stripe),
    // the devices and how often the stripe moved.
    std::map<std::pair<size_t, int32_t>, std::pair<std::vector<int64_t>, int64_t>> moved_stripes;
    // The immutable flag (setAttr with SETATTR_IMMUTABLE; stats carry it when set).
    bool immutable = false;
    // Snapshots.
    bool frozen = false;
    std::optional<pbrpc::FileAccessCapability::Mode> access_mode;  // SetAccessMode
    std::optional<pbrpc::FileEncryptionContext> encryption_context;
    std::optional<int64_t> underlay_id;         // the frozen version this overlay reads through
    std::optional<int64_t> overlay_id;          // the overlay that took this version's place
    std::optional<int64_t> read_through_limit;  // of an overlay
    // The volume uuids of the global file ids handed out for the file.
    std::set<std::string> volume_uuids;
    // Segment offsets update_file_size reported caught up.
    std::vector<int64_t> caught_up_segments;
    bool is_directory() const;
  };
  // (interface id, procedure id): the key of the per-procedure records.
  using ProcKey = std::pair<uint32_t, uint32_t>;
  static ProcKey KeyOf(uint32_t proc_id, uint32_t interface_id);

  Answerer RecordUnmutexed(const ReceivedRequest& request) override;
  ScriptedReply ClosingReplyUnmutexed(const ReceivedRequest& request) override;
  // The reply to one call; changes the namespace. Needs mutex_.
  ScriptedReply AnswerUnmutexed(const ReceivedRequest& request);
  // The reply to the `index`th update_file_size call; notes when it is due. Needs mutex_.
  ScriptedReply AnswerUpdateFileSizeUnmutexed(const ReceivedRequest& request, size_t index);
  // The serialised response of one procedure; throws PosixErrorException. Need mutex_.
  // `caller`: the request's delegation credentials, which own the nodes it creates.
  std::string DispatchUnmutexed(uint32_t proc_id, const std::string& message,
                                const pbrpc::UserCredentials& caller);
  std::string DispatchHighLevelUnmutexed(uint32_t proc_id, const std::string& message);
  std::string GetOrCreateSegmentUnmutexed(const pbrpc::GetOrCreateSegmentRequest& request);
  // The file a capability names; throws PosixErrorException ENOENT.
  Node& CapabilityFileUnmutexed(const pbrpc::FileAccessCapability& capability);
  // How many configured segments the node has. Needs mutex_.
  size_t ExistingSegmentsUnmutexed(const Node& node) const;
  // Takes a size record reported by update_file_size. Needs mutex_.
  void ApplyFileSizeRecordUnmutexed(const pbrpc::UpdateFileSizeRequest& request);
  // access under the caller's delegation credentials: the mode bits of the owner's class
  // for the owner, the group's for a member of the file's group, else the others'; "root"
  // passes. Refusals are EACCES. Needs mutex_.
  std::string AccessUnmutexed(const ReceivedRequest& request);
  // The rwx bits (07) the mode of `node` grants `caller`.
  static uint32_t GrantedUnmutexed(const Node& node, const pbrpc::UserCredentials& caller);
  std::string ReaddirUnmutexed(const pbrpc::ReaddirRequest& request);
  std::string CreateOrOpenUnmutexed(const pbrpc::CreateOrOpenRequest& request,
                                    const pbrpc::UserCredentials& caller);
  // Where a file's data live: one segment of one replica set on devices 1-3, and a signed
  // capability for "<volume>:<id>". Needs mutex_.
  pbrpc::FileStorageDescriptor StorageDescriptorUnmutexed(const std::string& volume_uuid,
                                                          int64_t id, bool writable) const;
  std::string RenameUnmutexed(const pbrpc::RenameRequest& request);

  // Namespace steps shared by the procedures and the direct changes; all need mutex_ and
  // throw PosixErrorException.
  Node& NodeUnmutexed(int64_t id);
  Node& DirectoryUnmutexed(int64_t id);
  int64_t ChildUnmutexed(int64_t parent_id, const std::string& name);
  // Owned by `creator`'s user and first group; by the volume's owner without a creator (or
  // when the creator names no user).
  Node& NewNodeUnmutexed(int64_t parent_id, const std::string& name, uint32_t mode,
                         const pbrpc::UserCredentials* creator = nullptr);
  // Removes one name; a file whose last name goes is dropped. Returns the node's id;
  // *last_stat (may be null) receives the file's stat after the change.
  int64_t RemoveNameUnmutexed(int64_t parent_id, const std::string& name, bool directory,
                              pbrpc::Stat* last_stat = nullptr);
  void RenameUnmutexed(int64_t parent_id, const std::string& name, int64_t new_parent_id,
                       const std::string& new_name, bool fail_if_target_exists,
                       pbrpc::RenameResponse* response);
  void TouchUnmutexed(Node& node, bool modified);
  bool LessUnmutexed(const std::string& a, const std::string& b) const;
  std::vector<std::pair<std::string, int64_t>> ListUnmutexed(const Node& directory) const;
  // The stat as the service returns it, without the parts the filter excludes.
  pbrpc::Stat StatUnmutexed(const Node& node, const pbrpc::StatFilter& filter) const;

  // Snapshot steps; all need mutex_.
  // The capability mode of an answer for the file.
  pbrpc::FileAccessCapability::Mode AccessModeUnmutexed(int64_t id, bool writable) const;
  // The open answer for the node with its underlay lists (unless `with_underlays` is false).
  pbrpc::openResponse OpenResponseUnmutexed(const std::string& volume_uuid, const Node& node,
                                            bool writable, bool with_underlays) const;
  // The newest version of a file: follows the overlays.
  Node& NewestUnmutexed(Node& node);
  bool NeedsOverlayUnmutexed(const Node& node) const;
  void FreezeUnmutexed(Node& node);
  // Remembers a volume uuid the file was handed out under (freezing it there when frozen).
  void NoteVolumeUnmutexed(Node& node, const std::string& volume_uuid);
  // Freezes `frozen` and puts a new overlay in its place; returns the overlay.
  Node& CreateOverlayUnmutexed(Node& frozen, const std::string& volume_uuid);
  // After a size change: an overlay reads through no further than its size.
  static void CutReadThroughLimit(Node& node);
  std::string FTruncateUnmutexed(const pbrpc::FTruncateRequest& request);

  // Renewals (metadata_service_renewal.cc); need mutex_.
  std::string RenewCredentialsUnmutexed(const pbrpc::RenewMultipleCredentialsRequest& request);
  std::string RenewExternalUrlsUnmutexed(const pbrpc::RenewMultipleExternalUrlsRequest& request);
  // The permanent error a renewal of `global_file_id` gets, if any; *file_id: its file.
  std::optional<pbrpc::RenewedCredentialsError> RenewalErrorUnmutexed(
      const std::string& global_file_id, int64_t* file_id) const;
  std::string SignCapabilityUnmutexed(const pbrpc::FileAccessCapability& capability) const;

  // The descriptor of a configured layout. Needs mutex_.
  pbrpc::FileStorageDescriptor ConfiguredDescriptorUnmutexed(const std::string& volume_uuid,
                                                             int64_t id, bool writable) const;

  const std::string owner_;
  std::optional<StorageLayout> storage_layout_;                 // guarded by mutex_
  std::string capability_key_ = "standin capability key";     // guarded by mutex_
  std::optional<pbrpc::IoPolicy> effective_io_policy_;          // guarded by mutex_
  std::map<int64_t, Node> nodes_;                // guarded by mutex_
  int64_t next_id_ = kRootId + 1;                // guarded by mutex_
  EntryOrder order_ = EntryOrder::kSigned;       // guarded by mutex_
  bool offers_set_xattrs_ = true;                // guarded by mutex_
  bool check_open_access_ = false;               // guarded by mutex_
  std::map<int64_t, size_t> open_counts_;        // guarded by mutex_
  std::map<ProcKey, size_t> calls_;              // guarded by mutex_
  std::vector<pbrpc::ReaddirRequest> readdirs_;  // guarded by mutex_
  std::map<ProcKey, std::vector<ReceivedRequest>> requests_;  // guarded by mutex_
  bool omit_segment_layout_ = false;             // guarded by mutex_
  // Files whose last name went and whose data forgetEntry has not yet handed out.
  std::set<int64_t> unforgotten_files_;  // guarded by mutex_
  std::set<int64_t> tombstones_;         // guarded by mutex_
  // Files a rename replaced: requests naming them are answered ESTALE.
  std::set<int64_t> replaced_;           // guarded by mutex_
  std::vector<UpdateFileSizeFault> update_faults_;           // guarded by mutex_
  std::chrono::milliseconds update_delay_{0};                // guarded by mutex_
  std::optional<int64_t> read_through_limit_;                // guarded by mutex_
  // The update_file_size calls not yet answered (index in the order they came in -> arrival)
  // and when the answers of the others are due (due -> index). Dues long before every arrival
  // still to be answered are dropped: they count for no call any more.
  std::map<size_t, std::chrono::steady_clock::time_point>
      unanswered_updates_;                                   // guarded by mutex_
  size_t next_update_index_ = 0;                             // guarded by mutex_
  std::multimap<std::chrono::steady_clock::time_point, size_t>
      update_answers_due_;                                   // guarded by mutex_
  size_t max_update_calls_in_flight_ = 0;                    // guarded by mutex_
  StorageCluster* storage_ = nullptr;                        // guarded by mutex_
  std::map<int64_t, pbrpc::RenewedCredentialsError> renewal_errors_;  // guarded by mutex_
};

}  // namespace kelvane::standin

// `standin::StorageCluster`: storage devices in place of the storage services, for every
// data-path test. Each device is a StorageService (interface 30004) on its own stand-in RPC
// server; a cluster registers its devices with a stand-in resolver so that the target
// "storage_device:<id>" resolves to the device's loopback port.
//
// Per device and stripe file (keyed by the request's `storage_file_id`): objects of blocks
// with data, the CRC under the file's method (from the request's `on_disk_format`), a block
// version, padding and deallocated flags and the stored block length; a size record
// (size, truncate epoch); a frozen flag; object versions and commit ids. A frozen stripe file
// (by the freezeFile procedure, or every stripe of a file the test froze by its global file
// id) refuses writes, truncates and syncs with FILE_IS_FROZEN; reads, size queries, locks and
// freezeFile itself still work. The devices of one
// replica set (the request's `replica_set`) keep their copies in step: a change sent to one
// device is applied to that device and to every other device of the set that is up and not
// stale.
//
// Offsets are stripe-file offsets: object n holds [n * object size, (n + 1) * object size).
// The geometry of a request comes from its `on_disk_format` (block_size_bytes,
// object_size_bytes; 4096 and 128 KiB when unset); persistent format 3 keeps block lengths.
//
// Read answers list every block of the requested range below the file's end (whole blocks
// from the one holding `offset_in_object`); the i-th block's data is at i * block size in the
// data part, the last one ends at the file's end. Blocks without stored data are padding
// blocks (zeros), deallocated blocks are flagged and read as zeros. CRCs cover a block's
// bytes followed by zeros up to the block size. An expected object commit id (reads, commit-id
// updates) is checked only against an object that has one.
//
// Locks (setLock, checkLock, unlock): per device and file a table of granted locks, each
// with its timeout (global ms: the lock clock, by default the process's time synchronisation,
// plus the lock lifetime, 60 s unless the test sets it); expired locks drop out. Two locks
// conflict in the same namespace, of different owners, not both shared, with overlapping
// half-open ranges (length -1: to the end). setLock grants all listed locks or answers ERRNO
// EAGAIN (also with `wait_for_lock`: the client retries); a lock of the same owner, namespace
// and range replaces the held one. `is_lock_renew` refreshes the listed locks, re-granting
// those the table no longer holds unless one conflicts. An empty setLock lists the file's
// locks; setLock and unlock answers list every lock of the file. checkLock answers the first
// conflicting lock, else the asked lock itself. unlock removes the owner's locks of that
// namespace that lie inside the range. A getFileSize that carries a `set_lock_request` (a
// coded segment's lease) takes those locks as setLock would and adds its `set_lock_response`
// to the size answer; on a conflict the whole call is refused with ERRNO EAGAIN. In the
// EC_LEASE namespace a renewal (`is_lock_renew`) whose lock expired and is now held by
// another owner is refused with LOST_LOCK (31); in the other namespaces with ERRNO EAGAIN.
// A device switched to an old service answers such a getFileSize with the size alone: no
// `set_lock_response`, no `ec_state`, no lock taken.
//
// Coded segments: a stripe file may carry an EC state (dirty, commit id, object commit ids,
// ungracefully closed, regenerate_truncate_zero) that a test sets as another client left it;
// getFileSize answers it in `get_file_size_response.ec_state`, and leaves it out for a file
// whose state was never set. A write with `write_ec_options.object_commit_id` c, and
// updateEcObjectCommitId, set the object's commit id to c and make the file dirty; an
// expected object commit id of a write must equal the object's (when it has one), else
// COMMIT_ID_MISMATCH (30). commitEcState (13): `expected_object_commit_id` must equal the
// file's list of object commit ids, else COMMIT_ID_MISMATCH; stores the commit id, clears
// dirty, and `all_objects_restored` clears ungracefully closed. getEcState (12) answers the
// state (object commit ids only with `include_object_commit_ids`; commit id 0 for a file
// without one) and frozen. With RequireEcLeases, EC writes, EC truncates, commitEcState and
// updateEcObjectCommitId on an existing stripe file need a live EC_LEASE lock of the
// request's `lock_owner_id` on that device, else LOCK_EXPECTED (41); a lease's expiry changes
// no EC state, and `ungracefully_closed` is only ever set by a test.
//
// Faults are set per device, file and procedure (see Fault) and count down per matching
// call; the first matching fault applies. Every request is recorded with its data part and
// priority (the frame carries no retry mode). Handlers run on the servers' connection
// threads. What a call needs from its request alone (parsing, the checksums of a write's
// blocks, the memory its object's bytes go into; a write from the object's start brings that
// memory in its data part) is worked out before any lock. Each stripe file id has a lock
// (striped by a hash of the id) over its copies on every device; the cluster's mutex guards
// the rest (faults, records, holds, device states, lock tables, the devices' file maps). A
// call takes its file's lock, then the cluster's mutex; a read or write lets go of the
// cluster's mutex once it has what it needs of it, so that calls on different files run side
// by side. Lock order: one file's lock (or all files' locks in index order) before the
// cluster's mutex, before the buffer pool's (a leaf). Object buffers and buffers for data parts
// come from the process's BufferPool, and a deleted, cut or overwritten object's buffer goes
// back to it. All methods are thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "data/STORAGESERVICE.pb.h"
#include "pbrpc/RPC.pb.h"
#include "standin/rpc_server.h"

namespace kelvane::standin {

class ResolverService;

// A lock record as the lock procedures carry it.
osd::Lock MakeLock(const std::string& owner, int64_t offset, int64_t length, bool exclusive,
                   osd::Lock::LockNamespace lock_namespace = osd::Lock::POSIX);

class StorageCluster {
 public:
  static constexpr uint32_t kInterfaceId = 30004;
  static constexpr uint32_t kReadProcId = 1;
  static constexpr uint32_t kWriteProcId = 2;
  static constexpr uint32_t kTruncateProcId = 3;
  static constexpr uint32_t kDeleteFileProcId = 4;
  static constexpr uint32_t kGetFileSizeProcId = 5;
  static constexpr uint32_t kSetLockProcId = 6;
  static constexpr uint32_t kCheckLockProcId = 7;
  static constexpr uint32_t kUnlockProcId = 8;
  static constexpr uint32_t kSyncFileProcId = 10;
  static constexpr uint32_t kGetEcStateProcId = 12;
  static constexpr uint32_t kCommitEcStateProcId = 13;
  static constexpr uint32_t kNotifyCloseProcId = 14;
  static constexpr uint32_t kInconsistentReadProcId = 15;
  static constexpr uint32_t kGetObjectVersionsProcId = 16;
  static constexpr uint32_t kResetFileForEcRebuildProcId = 18;
  static constexpr uint32_t kUpdateEcObjectCommitIdProcId = 19;
  static constexpr uint32_t kFreezeFileProcId = 20;

  static constexpr int32_t kDefaultBlockSize = 4096;
  static constexpr int64_t kDefaultObjectSize = 128 * 1024;
  // The byte another writer appends under kConcurrentModification.
  static constexpr char kGrowByte = 'G';

  // What a fault does to a matching call. Kinds that shape a read answer match only reads
  // (read, inconsistentRead); kinds that refuse a write match only writes; the others match
  // every procedure the fault names.
  enum class FaultKind {
    kDeviceDown,            // the connection is closed without an answer
    kSlow,                  // answered after `delay`
    kCorruptBlock,          // read: the CRC of block number `block` is wrong in the answer
    kStaleVersion,          // write: BLOCK_VERSION_MISMATCH
    kConcurrentModification,  // write: CONCURRENT_MODIFICATION after the file grew by
                              // `grow_bytes` of kGrowByte, stored at its end by another
                              // client (on every device of the set)
    kOutOfQuota,            // OUT_OF_QUOTA
    kFrozen,                // FILE_IS_FROZEN
    kDeallocateBehindEof,   // write: INVALID_ARGUMENTS "Deallocate behind EoF"
    kShortData,             // read: the data part is `bytes` shorter than the blocks need
    kLongData,              // read: `bytes` zeros more data than the blocks need
    kOutOfOrder,            // read: the block list is reversed
    kNoBlockLength,         // read: the last entry lacks block_length
    kMissingFirstBlock,     // read: the first entry and its data are left out
    kError,                 // any error response (`error_type`, `posix_errno`, `message`)
    kAnswerSize,            // the call is applied, but its answer carries the size record
                            // {`bytes`, `truncate_epoch`}, or none when `bytes` < 0
  };
  struct Fault {
    FaultKind kind = FaultKind::kError;
    int64_t device_id = -1;     // -1: every device
    std::string file_id;        // empty: every file
    uint32_t proc_id = 0;       // 0: every procedure
    int32_t count = 1;          // matching calls affected; -1: until cleared
    std::chrono::milliseconds delay{0};
    int32_t block = 0;
    int64_t grow_bytes = 0;
    int64_t bytes = 0;
    int64_t truncate_epoch = 0;
    pbrpc::ErrorType error_type = pbrpc::ERRNO;
    int32_t posix_errno = 0;    // 0: none (POSIX_ERROR_NONE)
    std::string message;
  };

  // A request as it arrived, with its data part. A message that does not parse is kept
  // empty (and refused with INVALID_ARGUMENTS).
  struct Request {
    int64_t device_id = 0;
    uint32_t proc_id = 0;
    osd::StorageServiceRequest request;
    std::string data;
    int32_t priority = 0;
  };

  // `devices` devices with ids 1..devices, each on its own server listening on `address`
  // (IPv4), registered with `resolver` (may be null: targets are then
  // "direct:<address>:<port>" only), which must outlive the cluster. With `record` false no
  // request is kept (requests() stays empty): benchmarks would otherwise keep every byte they
  // move. The devices' servers never keep requests: ClearRequests drops all there is.
  // `rdma_completion_threads` as in RpcServerOptions.
  explicit StorageCluster(int devices, ResolverService* resolver = nullptr, bool record = true,
                          const std::string& address = "127.0.0.1",
                          int rdma_completion_threads = RpcServerOptions{}.rdma_completion_threads);
  // Stops the servers (waiting for running handlers) and unregisters the devices.
  ~StorageCluster();
  StorageCluster(const StorageCluster&) = delete;
  StorageCluster& operator=(const StorageCluster&) = delete;

  int devices() const;
  uint16_t port(int64_t device_id) const;
  // "direct:<address>:<port>" of the device.
  std::string DirectTarget(int64_t device_id) const;
  // The device listening on `port`; 0 when none.
  int64_t DeviceOfPort(uint16_t port) const;

  // ---- Stored state, as the devices keep it ----
  // Writes `data` at `offset` of the file on every device of `device_ids`, as another client
  // would, with CRCs under `crc_method` and `block_size`; bumps block and object versions and
  // grows the size record.
  void Store(const std::vector<int64_t>& device_ids, const std::string& file_id,
             int64_t object_size, int32_t block_size, int32_t crc_method, int64_t offset,
             const std::string& data);
  // Stores one block as a client of a format with block lengths sends it: `data` as it
  // stands (an encrypted block whole), of which `block_length` bytes are file data; grows the
  // size record to the end of those bytes.
  void StoreBlock(const std::vector<int64_t>& device_ids, const std::string& file_id,
                  int64_t object_size, int32_t block_size, int32_t crc_method, int64_t object_no,
                  int32_t block_no, const std::string& data, int32_t block_length);
  // The file's bytes on the device from offset 0 (zeros in holes) up to its size record.
  std::string Contents(int64_t device_id, const std::string& file_id, int64_t object_size,
                       int32_t block_size) const;
  // The stored block: data (its stored bytes), CRC, version and flags; nothing when absent.
  struct StoredBlock {
    std::string data;
    uint32_t crc = 0;
    int64_t version = 0;
    bool padding = false;
    bool deallocated = false;
    int32_t block_length = 0;
  };
  std::optional<StoredBlock> Block(int64_t device_id, const std::string& file_id,
                                   int64_t object_no, int32_t block_no) const;
  // The bytes the devices hold for all files: one copy per replica, whatever requests are
  // recorded; truncates and deletes free theirs.
  int64_t StoredBytes() const;
  // The size record: size and truncate epoch (both 0 for an unknown file).
  pbrpc::OSDWriteResponse SizeRecord(int64_t device_id, const std::string& file_id) const;
  void SetSizeRecord(int64_t device_id, const std::string& file_id, int64_t size,
                     int64_t truncate_epoch);
  // Whether the stripe file is frozen, by freezeFile or by FreezeFile.
  bool Frozen(int64_t device_id, const std::string& file_id) const;
  // Freezes every stripe file of the file ("<global file id>#<segment start>,<stripe>") on
  // every device, those written later included, as a snapshot taken on another host does.
  void FreezeFile(const std::string& global_file_id);
  // Lifts FreezeFile and the frozen flags that freezeFile set on the file's stripe files.
  void UnfreezeFile(const std::string& global_file_id);
  // The object's version (bumped by each change of it) and commit id; 0 when unknown.
  int64_t ObjectVersion(int64_t device_id, const std::string& file_id, int64_t object_no) const;
  int64_t ObjectCommitId(int64_t device_id, const std::string& file_id, int64_t object_no) const;
  // Marks one device's copy stale (it misses later changes sent to its peers) or brings it
  // back in step (it takes the files of a peer that is up and not stale).
  void SetStale(int64_t device_id, bool stale);
  // Marks a device down (its connections are closed, new connections are refused and calls
  // already read get no answer) or up again.
  void SetDown(int64_t device_id, bool down);

  // ---- Locks ----
  // How long a granted or renewed lock lives (default 60 s).
  void SetLockLifetime(std::chrono::milliseconds lifetime);
  // The global clock (ms) of lock timeouts; default TimeSync's global time.
  void SetLockClock(std::function<int64_t()> now_ms);
  // The file's unexpired locks on the device, in grant order.
  std::vector<osd::Lock> Locks(int64_t device_id, const std::string& file_id) const;
  // Puts a lock into the table as another client would hold it, without conflict checks.
  void PutLock(int64_t device_id, const std::string& file_id, const osd::Lock& lock);
  // Forgets the file's locks on the device, as after their expiry.
  void ClearLocks(int64_t device_id, const std::string& file_id);
  // Ends every lock of the namespace on every device, as after its lifetime.
  void ExpireLocks(osd::Lock::LockNamespace lock_namespace);
  // Makes the device answer lease requests like a service without leases, or as now again.
  void SetOldService(int64_t device_id, bool old_service);

  // ---- Coded segments ----
  // The stripe file's EC state, as another client left it.
  void SetEcState(int64_t device_id, const std::string& file_id, const osd::EcState& ec_state);
  // The object's commit id, as another client's committed write left it (the file's EC state
  // stays as it is).
  void SetObjectCommitId(int64_t device_id, const std::string& file_id, int64_t object_no,
                         int64_t commit_id);
  // The stripe file's EC state on the device; empty when it has none.
  osd::EcState EcState(int64_t device_id, const std::string& file_id) const;
  // Whether changes of coded stripe files need the writer's EC lease (default: no).
  void RequireEcLeases(bool require);

  // ---- Data lost or damaged at rest, calls held in flight ----
  // The device loses every stripe file it holds (LoseFiles) or the one named (LoseFile): later
  // calls for them but the lock procedures are answered ENTITY_NOT_FOUND, until
  // resetFileForEcRebuild or deleteFile makes the file anew. Files made later are kept.
  void LoseFiles(int64_t device_id);
  void LoseFile(int64_t device_id, const std::string& file_id);
  // Changes one byte of the stored block and keeps its CRC, as a disk that damages data at
  // rest; false when no such block with data is stored. The device's answers then carry the
  // old CRC, and a verifying read is refused with OBJECT_CHECKSUM_MISMATCH.
  bool CorruptBlock(int64_t device_id, const std::string& file_id, int64_t object_no,
                    int32_t block_no);
  // CorruptBlock of the first stored block with data of every stripe file of the device;
  // returns how many changed.
  int32_t CorruptFirstBlocks(int64_t device_id);
  // Changes one byte of the stored block and its CRC with it, as a faulty writer leaves it: no
  // CRC check finds it, only a comparison with the other stripes of its row. The CRC follows
  // `crc_method` over the block's bytes and zeros up to `block_size`. False when no such
  // block with data is stored.
  bool ScrambleBlock(int64_t device_id, const std::string& file_id, int64_t object_no,
                     int32_t block_no, int32_t crc_method, int32_t block_size);
  // ScrambleBlock of the first stored block with data of every stripe file of the device;
  // returns how many changed.
  int32_t ScrambleFirstBlocks(int64_t device_id, int32_t crc_method, int32_t block_size);
  // Every stripe file of the device with an EC state reports it ungracefully closed, as a
  // writer that ended without closing left it; returns how many.
  int32_t MarkUngracefullyClosed(int64_t device_id);
  // The stripe file's EC state says `regenerate_truncate_zero` (none: the field is cleared);
  // false when the file has no EC state on the device.
  bool SetRegenerateTruncateZero(int64_t device_id, const std::string& file_id,
                                 std::optional<bool> value);
  // Holds every later call of `proc_id` (0: every procedure) to the device (-1: every
  // device) in flight: neither applied nor answered until ReleaseHeldCalls (then applied and
  // answered) or DropHeldCalls (never answered, as by a device that went away). A held call
  // keeps its connection's thread: release or drop before SetDown of its device; the
  // destructor drops them.
  void HoldCalls(int64_t device_id, uint32_t proc_id);
  size_t HeldCalls() const;
  // True once `count` calls are held at once; false after `timeout`.
  bool WaitForHeldCalls(size_t count, std::chrono::milliseconds timeout) const;
  void ReleaseHeldCalls();
  void DropHeldCalls();

  // ---- Faults and records ----
  void AddFault(const Fault& fault);
  void ClearFaults();
  // Forgets the faults set for this one device; those for every device stay.
  void ClearFaults(int64_t device_id);
  std::vector<Request> requests() const;
  std::vector<Request> requests(uint32_t proc_id) const;
  void ClearRequests();
  // True once `count` calls of the procedure were recorded; false after `timeout`.
  bool WaitForRequests(uint32_t proc_id, size_t count, std::chrono::milliseconds timeout) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kelvane::standin

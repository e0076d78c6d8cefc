// `standin::StorageCluster`: storage devices in place of the storage services, for every
// data-path test. Each device is a StorageService (interface 30004) on its own stand-in RPC
// server; a cluster registers its devices with a stand-in resolver so that the target
// "storage_device:<id>" resolves to the device's loopback port.
//
// Per device and stripe file (keyed by the request's `storage_file_id`): objects of blocks
// with data, the CRC under the file's method (from the request's `on_disk_format`), a block
// version, padding and deallocated flags and the stored block length; a size record
// (size, truncate epoch); a frozen flag; object commit ids and the erasure-coding options of
// every request as sent. The devices of one replica set (the request's `replica_set`) keep
// their copies in step: a write to one is applied to every device of the set that is up.
//
// Faults are set per device, file and procedure (see Fault) and count down per matching
// call. Every request is recorded with its data part. Handlers run on the servers'
// connection threads; one mutex guards the cluster's state. All methods are thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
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

class StorageCluster {
 public:
  static constexpr uint32_t kInterfaceId = 30004;
  static constexpr uint32_t kReadProcId = 1;
  static constexpr uint32_t kWriteProcId = 2;
  static constexpr uint32_t kTruncateProcId = 3;
  static constexpr uint32_t kDeleteFileProcId = 4;
  static constexpr uint32_t kGetFileSizeProcId = 5;
  static constexpr uint32_t kSyncFileProcId = 10;
  static constexpr uint32_t kNotifyCloseProcId = 14;
  static constexpr uint32_t kGetObjectVersionsProcId = 15;
  static constexpr uint32_t kInconsistentReadProcId = 16;
  static constexpr uint32_t kResetFileForEcRebuildProcId = 18;
  static constexpr uint32_t kUpdateEcObjectCommitIdProcId = 19;
  static constexpr uint32_t kFreezeFileProcId = 20;

  // What a fault does to a matching call.
  enum class FaultKind {
    kDeviceDown,            // the connection is closed without an answer
    kSlow,                  // answered after `delay`
    kCorruptBlock,          // read: the CRC of `block` is wrong in the answer
    kStaleVersion,          // write: BLOCK_VERSION_MISMATCH
    kConcurrentModification,  // write: CONCURRENT_MODIFICATION after the object grew by
                              // `grow_bytes` written by another client
    kOutOfQuota,            // OUT_OF_QUOTA
    kFrozen,                // FILE_IS_FROZEN
    kDeallocateBehindEof,   // INVALID_ARGUMENTS "Deallocate behind EoF"
    kShortData,             // read: the data part is `bytes` shorter than the blocks need
    kLongData,              // read: `bytes` more data than requested
    kOutOfOrder,            // read: the block list is reversed
    kNoBlockLength,         // read: the last entry lacks block_length
    kError,                 // any error response (`error_type`, `posix_errno`, `message`)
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
    pbrpc::ErrorType error_type = pbrpc::ERRNO;
    int32_t posix_errno = 0;
    std::string message;
  };

  // A request as it arrived, with its data part.
  struct Request {
    int64_t device_id = 0;
    uint32_t proc_id = 0;
    osd::StorageServiceRequest request;
    std::string data;
    int32_t priority = 0;
  };

  // `devices` devices with ids 1..devices, each on its own server, registered with
  // `resolver` (may be null: targets are then "direct:127.0.0.1:<port>" only).
  explicit StorageCluster(int devices, ResolverService* resolver = nullptr);
  ~StorageCluster();
  StorageCluster(const StorageCluster&) = delete;
  StorageCluster& operator=(const StorageCluster&) = delete;

  int devices() const;
  uint16_t port(int64_t device_id) const;
  // "direct:127.0.0.1:<port>" of the device.
  std::string DirectTarget(int64_t device_id) const;

  // ---- Stored state, as the devices keep it ----
  // Writes `data` at `offset` of the file (stripe-file offsets: object = offset / object
  // size) on every device of `device_ids`, as another client would, with CRCs under
  // `crc_method` and `block_size`; grows the size record.
  void Store(const std::vector<int64_t>& device_ids, const std::string& file_id,
             int64_t object_size, int32_t block_size, int32_t crc_method, int64_t offset,
             const std::string& data);
  // The file's bytes on the device from `offset` (zeros in holes), up to its size record.
  std::string Contents(int64_t device_id, const std::string& file_id, int64_t object_size,
                       int32_t block_size) const;
  // The stored block: data, CRC, version and flags; nothing when absent.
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
  // The size record: size and truncate epoch.
  pbrpc::OSDWriteResponse SizeRecord(int64_t device_id, const std::string& file_id) const;
  void SetSizeRecord(int64_t device_id, const std::string& file_id, int64_t size,
                     int64_t truncate_epoch);
  bool Frozen(int64_t device_id, const std::string& file_id) const;
  // Marks one device's copy stale (it misses later writes) or brings it back in step.
  void SetStale(int64_t device_id, bool stale);
  // Marks a device down (its connections are closed and new calls get no answer) or up.
  void SetDown(int64_t device_id, bool down);

  // ---- Faults and records ----
  void AddFault(const Fault& fault);
  void ClearFaults();
  std::vector<Request> requests() const;
  std::vector<Request> requests(uint32_t proc_id) const;
  void ClearRequests();
  // True once `count` calls of the procedure arrived; false after `timeout`.
  bool WaitForRequests(uint32_t proc_id, size_t count, std::chrono::milliseconds timeout) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kelvane::standin

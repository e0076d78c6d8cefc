// `MultiVolumeAddressTranslator`: one 64-bit inode number per file across all volumes,
// snapshots and the multi-volume root of a client. The space is split into 65,536 equal
// partitions; every (volume name, snapshot version) pair gets its own partition (its namespace
// id) on first registration, for the life of the translator. Global inode g of file id f in
// partition p is f + offset + p × partition size. Nothing of it is stored or sent.
//
// Owned by the client object, which hands references to the adapters. All methods are
// thread-safe: name and UUID lookups share a reader lock and registrations take it
// exclusively; decoding reads the append-only partition table without a lock, and encoding
// from a partition number and IsInSamePartition read only constants.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/strong_type.h"
#include "registry/DIRVOLUMES.pb.h"
#include "threads/mutex.h"

namespace kelvane {

class MultiVolumeAddressTranslator {
 public:
  static constexpr uint32_t kPartitionCount = 65536;

  // `end_of_address_space` is the last usable number (2^64 − 1 for a client); `address_offset`
  // (r) is 1 for a multi-volume client without hierarchical volumes, else 0. Every partition
  // holds file ids 1 to partition_size() − r − 1.
  MultiVolumeAddressTranslator(uint64_t end_of_address_space, uint32_t partition_count,
                               uint64_t address_offset);
  MultiVolumeAddressTranslator(const MultiVolumeAddressTranslator&) = delete;
  MultiVolumeAddressTranslator& operator=(const MultiVolumeAddressTranslator&) = delete;
  virtual ~MultiVolumeAddressTranslator() = default;

  uint64_t partition_size() const { return partition_size_; }
  uint64_t address_offset() const { return address_offset_; }

  // Encoding. Throws KelvaneException (and counts a translation error) for file ids that do
  // not decode back into their own partition and for partitions beyond the address space.
  global_ino_t GetGlobalAddress(uint64_t namespace_id, file_id_t file_id) const;
  virtual global_ino_t GetGlobalAddressInSamePartition(global_ino_t global,
                                                       file_id_t file_id) const;
  // By registered name, else by registered UUID; PosixErrorException ENOENT "No such volume".
  virtual global_ino_t GetGlobalAddressForVolume(const std::string& name_or_uuid,
                                                 int64_t snapshot_version, file_id_t file_id);
  // Decoding of a number this translator produced. Throws KelvaneException for a number of a
  // free partition, beyond the last partition or below the partition's first file id (the
  // kernel may hand back anything). Null outputs are fatal. Takes no lock.
  void GetPartitionedAddress(global_ino_t global, std::string* volume_name,
                             int64_t* snapshot_version, file_id_t* partitioned_address);
  bool IsInSamePartition(global_ino_t a, global_ino_t b) const;

  // Registration (name, UUID or empty, snapshot version). A known (name, version) with the
  // same UUID changes nothing; with another UUID it gets a new partition and leaves a
  // tombstone. Throws KelvaneException, changing nothing, when every partition is taken or
  // the name is empty (an empty name marks a free partition).
  void UpdateVolumeMapping(const std::string& volume_name, const std::string& volume_uuid,
                           int64_t snapshot_version);
  // Registers every mapping with snapshot version 0, in order, then marks the mapping changed.
  // A mapping that cannot be registered (see UpdateVolumeMapping) is logged and skipped: the
  // caller is a list listener that must not throw.
  void ApplyVolumeList(const std::vector<dir::VolumeNameMapping>& volumes);

  // True before the first registration and while no whole volume list was applied since the
  // last TakeMappingChanged.
  bool IsMappingOutdated();
  // The previous value of the "mapping changed" mark, which is cleared.
  bool TakeMappingChanged();

 private:
  struct NameKey {
    std::string name;
    int64_t snapshot_version;
    bool operator==(const NameKey&) const = default;
  };
  struct NameKeyHash {
    size_t operator()(const NameKey& key) const;
  };

  // Caller holds mutex_ exclusively.
  void InternalUpdateVolumeMapping(const std::string& volume_name, const std::string& volume_uuid,
                                   int64_t snapshot_version);

  // Read by every decode; written by nobody after construction except the publication count.
  const uint64_t end_of_address_space_;
  const uint32_t partition_count_;
  const uint64_t partition_size_;
  const uint64_t address_offset_;
  // Namespace id → (name, version), partition_count_ entries allocated once. Entry n is
  // written once, under mutex_ held exclusively, before namespaces_published_ is raised past
  // n with a release store; it is never written again. A decoder that acquire-loads the count
  // and reads only entries below it therefore reads finished, immutable entries and needs no
  // lock (and writes no line that other readers share).
  std::vector<std::pair<std::string, int64_t>> namespace_to_name_;
  // Number of namespace ids handed out (they are dense from 0 and never reused).
  std::atomic<uint64_t> namespaces_published_{0};

  // Writers and name lookups touch this line; kept off the decoders' line.
  alignas(64) ReaderWriterMutex mutex_;
  // (name, version) → (UUID, namespace id); tombstones of replaced volumes included. Guarded
  // by mutex_.
  std::unordered_map<NameKey, std::pair<std::string, uint64_t>, NameKeyHash> volumes_by_name_;
  // (UUID, version) → namespace id. Guarded by mutex_.
  std::unordered_map<NameKey, uint64_t, NameKeyHash> namespaces_by_uuid_;

  alignas(64) std::atomic<bool> mapping_changed_{true};
};

}  // namespace kelvane

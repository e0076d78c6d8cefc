// `MultiVolumeAddressTranslator`: one 64-bit inode number per file across all volumes,
// snapshots and the multi-volume root of a client. The space is split into 65,536 equal
// partitions; every (volume name, snapshot version) pair gets its own partition (its namespace
// id) on first registration, for the life of the translator. Global inode g of file id f in
// partition p is f + offset + p × partition size. Nothing of it is stored or sent.
//
// Thread-safe: decoding and name lookups share a reader lock, registrations take it
// exclusively; encoding from a partition number and IsInSamePartition take no lock.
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
  // (r) is 1 for a multi-volume client without hierarchical volumes, else 0.
  MultiVolumeAddressTranslator(uint64_t end_of_address_space, uint32_t partition_count,
                               uint64_t address_offset);
  MultiVolumeAddressTranslator(const MultiVolumeAddressTranslator&) = delete;
  MultiVolumeAddressTranslator& operator=(const MultiVolumeAddressTranslator&) = delete;

  uint64_t partition_size() const { return partition_size_; }
  uint64_t address_offset() const { return address_offset_; }

  // Encoding. Throws KelvaneException (and counts a translation error) for file ids that do
  // not decode back into their own partition.
  global_ino_t GetGlobalAddress(uint64_t namespace_id, file_id_t file_id) const;
  global_ino_t GetGlobalAddressInSamePartition(global_ino_t global, file_id_t file_id) const;
  // By registered name, else by registered UUID; PosixErrorException ENOENT "No such volume".
  global_ino_t GetGlobalAddressForVolume(const std::string& name_or_uuid,
                                         int64_t snapshot_version, file_id_t file_id);
  // Decoding of a number this translator produced. Throws KelvaneException for a number of a
  // free partition (the kernel may hand back anything).
  void GetPartitionedAddress(global_ino_t global, std::string* volume_name,
                             int64_t* snapshot_version, file_id_t* partitioned_address);
  bool IsInSamePartition(global_ino_t a, global_ino_t b) const;

  // Registration (name, UUID or empty, snapshot version). A known (name, version) with the
  // same UUID changes nothing; with another UUID it gets a new partition and leaves a
  // tombstone. Throws KelvaneException when every partition is taken.
  void UpdateVolumeMapping(const std::string& volume_name, const std::string& volume_uuid,
                           int64_t snapshot_version);
  // Registers every mapping with snapshot version 0, in order, then marks the mapping changed.
  void ApplyVolumeList(const std::vector<dir::VolumeNameMapping>& volumes);

  bool IsMappingOutdated();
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
  void InternalUpdateVolumeMapping(const std::string& volume_name,
                                   const std::string& volume_uuid, int64_t snapshot_version);

  const uint64_t end_of_address_space_;
  const uint32_t partition_count_;
  const uint64_t partition_size_;
  const uint64_t address_offset_;

  ReaderWriterMutex mutex_;
  // (name, version) → (UUID, namespace id); tombstones of replaced volumes included.
  std::unordered_map<NameKey, std::pair<std::string, uint64_t>, NameKeyHash> volumes_by_name_;
  // (UUID, version) → namespace id.
  std::unordered_map<NameKey, uint64_t, NameKeyHash> namespaces_by_uuid_;
  // Namespace id → (name, version); an empty name marks a free partition.
  std::vector<std::pair<std::string, int64_t>> namespace_to_name_;
  std::atomic<bool> mapping_changed_{true};
};

}  // namespace kelvane

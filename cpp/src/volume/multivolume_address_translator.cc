/*
 * Packs a partition number and a per-volume file id into one 64-bit inode number and splits such
 * numbers again. Registration gives a (name, version) pair the next free partition number, fills
 * two lookup maps and a name table, then raises the published count. Encoding by name or UUID goes
 * through the maps to the arithmetic in GetGlobalAddress; decoding divides by the partition size
 * and reads the table. A volume must therefore be registered before its numbers can be decoded.
 */
#include "volume/multivolume_address_translator.h"

#include <cerrno>
#include <functional>

#include "base/kelvane_exception.h"
#include "base/murmur_hash.h"
#include "metrics/counter_metric.h"
#include "metrics/metric_status_page_note_filter.h"
#include "threads/trace_scope.h"
#include "util/logging.h"

namespace kelvane {

namespace {

// Never destroyed: adapter threads may still translate while the process exits.
CounterMetric& AddressShortage() {
  static CounterMetric* const metric = new CounterMetric(
      "/lowlevel/address_translation/address_shortage",
      "Number of times the multi-volume address translator translated an address near the end "
      "of an address space.",
      {new MetricUpperLimit(kLogWarning, 0)});
  return *metric;
}

CounterMetric& TranslationError() {
  static CounterMetric* const metric = new CounterMetric(
      "/lowlevel/address_translation/translation_error",
      "Number of times the multi-volume address translator failed to translate an address which "
      "was lying out of address space.",
      {new MetricUpperLimit(kLogError, 0)});
  return *metric;
}

// The comma expression calls both accessors while the program loads, so the metrics exist before
// the first shortage or error is counted.
[[maybe_unused]] const bool kMultivolumeAddressTranslatorAtLoad =
    (AddressShortage(), TranslationError(), true);

[[noreturn]] void Refuse(const std::string& condition, const std::string& message) {
  const std::string text = condition + " has failed: " + message;
  KLOG_ERROR << "Throwing as " << text;
  throw KelvaneException(text);
}

}  // namespace

// The initializers run before the checks in the body, so a partition count of 0 has to be caught
// here to avoid dividing by zero. With end 2^64 − 1, offset 1 and 65,536 partitions, (2^64 − 3) /
// 65,536 rounds down to a size of 2^48 − 1.
MultiVolumeAddressTranslator::MultiVolumeAddressTranslator(uint64_t end_of_address_space,
                                                           uint32_t partition_count,
                                                           uint64_t address_offset)
    : end_of_address_space_(end_of_address_space),
      partition_count_(partition_count),
      partition_size_(
          partition_count == 0 ? 0 : (end_of_address_space - 1 - address_offset) / partition_count),
      address_offset_(address_offset),
      namespace_to_name_(partition_count) {
  KCHECK(partition_count > 0 && partition_count <= kPartitionCount) << partition_count;
  KCHECK(address_offset <= 1) << address_offset;
  // Leaves room for at least one file id per partition and keeps s − r − 1 in GetGlobalAddress
  // from wrapping below zero.
  KCHECK(partition_size_ > address_offset + 1) << partition_size_;
}

// With s = 100 and r = 1, ids 1 to 98 are accepted: id 98 in partition 2 becomes 98 + 1 + 200 =
// 299, and 299 / 100 leads back to 2. Id 99 would give 300, which belongs to partition 3.
global_ino_t MultiVolumeAddressTranslator::GetGlobalAddress(uint64_t namespace_id,
                                                            file_id_t file_id) const {
  const uint64_t s = partition_size_;
  const int64_t f = file_id.get();
  if (namespace_id >= partition_count_) {
    TranslationError().Increment();
    throw KelvaneException("Partition " + std::to_string(namespace_id) + " out of address space (" +
                           std::to_string(partition_count_) + " partitions)");
  }
  // Only ids that decode back into their own partition are handed out: 1 to s − r − 1.
  if (f < 1 || static_cast<uint64_t>(f) > s - address_offset_ - 1) {
    TranslationError().Increment();
    throw KelvaneException("Address ( " + std::to_string(f) + ") out of partition address space (" +
                           std::to_string(s) + ")");
  }
  // The address is counted but still returned; with s = 100, counting starts at id 96.
  if (static_cast<double>(f) > static_cast<double>(s) * 0.95) AddressShortage().Increment();
  return global_ino_t(static_cast<uint64_t>(f) + address_offset_ + namespace_id * s);
}

global_ino_t MultiVolumeAddressTranslator::GetGlobalAddressInSamePartition(
    global_ino_t global, file_id_t file_id) const {
  return GetGlobalAddress(global.get() / partition_size_, file_id);
}

global_ino_t MultiVolumeAddressTranslator::GetGlobalAddressForVolume(
    const std::string& name_or_uuid, int64_t snapshot_version, file_id_t file_id) {
  uint64_t namespace_id = 0;
  {
    // The lock covers just the map search; the id stays valid afterwards because partitions are
    // not reassigned. Once a volume is replaced, its name leads to the new partition while the old
    // UUID still leads to the old one.
    ReaderLock lock(&mutex_);
    const NameKey key{name_or_uuid, snapshot_version};
    if (auto by_name = volumes_by_name_.find(key); by_name != volumes_by_name_.end()) {
      namespace_id = by_name->second.second;
    } else if (auto by_uuid = namespaces_by_uuid_.find(key); by_uuid != namespaces_by_uuid_.end()) {
      namespace_id = by_uuid->second;
    } else {
      throw PosixErrorException(ENOENT, "No such volume");
    }
  }
  return GetGlobalAddress(namespace_id, file_id);
}

void MultiVolumeAddressTranslator::GetPartitionedAddress(global_ino_t global,
                                                         std::string* volume_name,
                                                         int64_t* snapshot_version,
                                                         file_id_t* partitioned_address) {
  TraceScope trace("MultiVolumeAddressTranslator::GetPartitionedAddress::begin",
                   "MultiVolumeAddressTranslator::GetPartitionedAddress::end");
  KCHECK(volume_name != nullptr);
  KCHECK(snapshot_version != nullptr);
  KCHECK(partitioned_address != nullptr);
  const uint64_t g = global.get();
  // The published count cannot exceed the partition count, so the one comparison below rejects
  // both free partitions and numbers past the end of the table before it is indexed.
  const uint64_t partition_no = g / partition_size_;
  // Entries below the published count are complete and immutable (see the header).
  if (partition_no >= namespaces_published_.load(std::memory_order_acquire)) {
    Refuse("namespace_to_name_[partition_no].first.length() > 0",
           "global inode " + std::to_string(g));
  }
  const uint64_t in_partition = g - partition_no * partition_size_;
  // With s = 100 and r = 1, 200 and 201 are refused and 202 decodes to file id 1. The outputs are
  // still untouched here.
  if (in_partition <= address_offset_) {
    Refuse("partitioned_address > 0", "global inode " + std::to_string(g));
  }
  const auto& entry = namespace_to_name_[partition_no];
  *volume_name = entry.first;
  *snapshot_version = entry.second;
  *partitioned_address = file_id_t(static_cast<int64_t>(in_partition - address_offset_));
}

// Expects numbers made by GetGlobalAddress: the smallest is 1 + r, so the subtraction does not
// wrap. With s = 100 and r = 1, 202 and 299 become 200 and 297, both in partition 2.
bool MultiVolumeAddressTranslator::IsInSamePartition(global_ino_t a, global_ino_t b) const {
  return (a.get() - 1 - address_offset_) / partition_size_ ==
         (b.get() - 1 - address_offset_) / partition_size_;
}

void MultiVolumeAddressTranslator::UpdateVolumeMapping(const std::string& volume_name,
                                                       const std::string& volume_uuid,
                                                       int64_t snapshot_version) {
  TraceScope trace("MultiVolumeAddressTranslator::UpdateVolumeMapping::begin",
                   "MultiVolumeAddressTranslator::UpdateVolumeMapping::end");
  WriterLock lock(&mutex_);
  InternalUpdateVolumeMapping(volume_name, volume_uuid, snapshot_version);
}

void MultiVolumeAddressTranslator::ApplyVolumeList(
    const std::vector<dir::VolumeNameMapping>& volumes) {
  {
    // Held across the whole list, so a name lookup sees the mappings from before it or after it,
    // not a part of it.
    WriterLock lock(&mutex_);
    for (const dir::VolumeNameMapping& mapping : volumes) {
      try {
        InternalUpdateVolumeMapping(mapping.name(), mapping.uuid(), 0);
      } catch (const KelvaneException& e) {
        KLOG_ERROR << "Volume " << mapping.name() << " with UUID " << mapping.uuid()
                   << " gets no inode numbers: " << e.what();
      }
    }
  }
  mapping_changed_.store(true);
}

// The mark starts out true, so on a new translator it is the empty map that makes the answer true.
// UpdateVolumeMapping does not set the mark.
bool MultiVolumeAddressTranslator::IsMappingOutdated() {
  ReaderLock lock(&mutex_);
  return !mapping_changed_.load() || volumes_by_name_.empty();
}

bool MultiVolumeAddressTranslator::TakeMappingChanged() { return mapping_changed_.exchange(false); }

size_t MultiVolumeAddressTranslator::NameKeyHash::operator()(const NameKey& key) const {
  return static_cast<size_t>(MurmurHashCombine(std::hash<std::string>()(key.name),
                                               static_cast<uint64_t>(key.snapshot_version)));
}

// The refusals and checks come before the first change, which is what leaves the maps and the
// table untouched when this throws.
void MultiVolumeAddressTranslator::InternalUpdateVolumeMapping(const std::string& volume_name,
                                                               const std::string& volume_uuid,
                                                               int64_t snapshot_version) {
  if (volume_name.empty()) {
    Refuse("!volume_name.empty()", "volume UUID " + volume_uuid + " has no name");
  }
  const NameKey key{volume_name, snapshot_version};
  auto found = volumes_by_name_.find(key);
  if (found != volumes_by_name_.end()) {
    const uint64_t old_id = found->second.second;
    KCHECK(namespace_to_name_[old_id].first == volume_name)
        << old_id << " " << namespace_to_name_[old_id].first;
    // Returning ahead of the capacity check lets known volumes be registered again when every
    // partition is taken.
    if (found->second.first == volume_uuid) return;
  }
  // Ids come from a count of their own rather than the table size, so that an id is never
  // handed out twice even if a tombstone key were already taken.
  const uint64_t namespace_id = namespaces_published_.load(std::memory_order_relaxed);
  if (namespace_id >= partition_count_) {
    Refuse("namespace_id < partition_count_",
           "every partition is taken, volume " + volume_name + " with UUID " + volume_uuid +
               " and snapshot version " + std::to_string(snapshot_version) +
               " cannot be registered");
  }
  KCHECK(namespace_to_name_[namespace_id].first.empty())
      << namespace_id << " " << volume_name << " " << namespace_to_name_[namespace_id].first;

  // Say "vol" with UUID A has partition 3 and returns with UUID B when 7 ids are published: B gets
  // partition 7, and A is kept under ("/DELETED/vol/A", 3), with the old id in the version field.
  // Table entry 3 stays, so old inode numbers still decode to "vol".
  if (found != volumes_by_name_.end()) {
    const std::string old_uuid = found->second.first;
    const uint64_t old_id = found->second.second;
    KLOG_INFO << "Volume " << volume_name << " with UUID " << old_uuid
              << " has been replaced by a new volume with the same name and UUID " << volume_uuid;
    volumes_by_name_.try_emplace(
        NameKey{"/DELETED/" + volume_name + "/" + old_uuid, static_cast<int64_t>(old_id)},
        std::make_pair(old_uuid, old_id));
    volumes_by_name_.erase(found);
  }
  volumes_by_name_[key] = {volume_uuid, namespace_id};
  // Volumes without a UUID would share one key per version and overwrite each other here.
  if (!volume_uuid.empty())
    namespaces_by_uuid_[NameKey{volume_uuid, snapshot_version}] = namespace_id;
  namespace_to_name_[namespace_id] = {volume_name, snapshot_version};
  // Has to follow the table write: a decoder that sees the raised count reads the entry without a
  // lock, and could otherwise meet a half-written name.
  namespaces_published_.store(namespace_id + 1, std::memory_order_release);
}

}  // namespace kelvane

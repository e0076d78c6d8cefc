#include "standin/storage_service.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory_resource>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/crc32.h"
#include "base/crc32c.h"
#include "base/scoped_cleanup.h"
#include "standin/buffer_pool.h"
#include "standin/resolver_service.h"
#include "time/time_sync.h"

// In a unity build this file is included into another, and GCC then takes it for a header and
// warns that classes here hold members of this file's anonymous namespace. They never leave
// the file; the warning is GCC's false positive for unity builds.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsubobject-linkage"
#endif

namespace kelvane::standin {

osd::Lock MakeLock(const std::string& owner, int64_t offset, int64_t length, bool exclusive,
                   osd::Lock::LockNamespace lock_namespace) {
  osd::Lock lock;
  lock.set_owner_id(owner);
  lock.set_offset(offset);
  lock.set_length(length);
  lock.set_exclusive(exclusive);
  lock.set_lock_namespace(lock_namespace);
  return lock;
}

namespace {

using StoredBlock = StorageCluster::StoredBlock;

constexpr std::initializer_list<uint32_t> kStorageProcIds = {
    StorageCluster::kReadProcId,
    StorageCluster::kWriteProcId,
    StorageCluster::kTruncateProcId,
    StorageCluster::kDeleteFileProcId,
    StorageCluster::kGetFileSizeProcId,
    StorageCluster::kSetLockProcId,
    StorageCluster::kCheckLockProcId,
    StorageCluster::kUnlockProcId,
    StorageCluster::kSyncFileProcId,
    StorageCluster::kNotifyCloseProcId,
    StorageCluster::kInconsistentReadProcId,
    StorageCluster::kGetObjectVersionsProcId,
    StorageCluster::kResetFileForEcRebuildProcId,
    StorageCluster::kUpdateEcObjectCommitIdProcId,
    StorageCluster::kFreezeFileProcId,
    StorageCluster::kGetEcStateProcId,
    StorageCluster::kCommitEcStateProcId};

// A refused call: becomes an error response.
struct Refusal {
  pbrpc::ErrorType type;
  std::string message;
  pbrpc::POSIXErrno posix_errno = pbrpc::POSIX_ERROR_NONE;
};

[[noreturn]] void Refuse(pbrpc::ErrorType type, std::string message) {
  throw Refusal{type, std::move(message)};
}

ScriptedReply ErrorReply(const Refusal& refusal) {
  pbrpc::RPCHeader::ErrorResponse error;
  error.set_error_type(refusal.type);
  error.set_posix_errno(refusal.posix_errno);
  error.set_error_message(refusal.message);
  return ScriptedReply::Error(error);
}

// The layout a request names.
struct Geometry {
  int32_t block_size = StorageCluster::kDefaultBlockSize;
  int64_t object_size = StorageCluster::kDefaultObjectSize;
  int32_t crc_method = pbrpc::OnDiskFormat::NO_CRC;
  bool keeps_lengths = false;

  int32_t blocks_per_object() const { return static_cast<int32_t>(object_size / block_size); }
};

Geometry GeometryOf(const osd::StorageServiceRequest& request) {
  Geometry geometry;
  const pbrpc::OnDiskFormat& format = request.on_disk_format();
  if (format.block_size_bytes() > 0) geometry.block_size = format.block_size_bytes();
  if (format.object_size_bytes() > 0) geometry.object_size = format.object_size_bytes();
  if (format.has_crc_method()) geometry.crc_method = format.crc_method();
  geometry.keeps_lengths = format.persistent_format() == pbrpc::V3_METADATA_HEADER_4K_BLOCK_LENGTH;
  if (geometry.object_size % geometry.block_size != 0) {
    Refuse(pbrpc::INVALID_ARGUMENTS, "The object size is no multiple of the block size");
  }
  return geometry;
}

// The CRC of `bytes` followed by `trailing_zeros` zeros; 0 for files without CRCs.
uint32_t BlockCrc(int32_t method, std::string_view bytes, int64_t trailing_zeros) {
  const auto length = static_cast<int32_t>(bytes.size());
  const auto zeros = static_cast<int32_t>(std::max<int64_t>(trailing_zeros, 0));
  switch (method) {
    case pbrpc::OnDiskFormat::CRC_32C:
      return Crc32WithZeros(bytes.data(), length, zeros);
    case pbrpc::OnDiskFormat::CRC_32_ISCSI:
      return Crc32cWithZeros(bytes.data(), length, zeros);
    default:
      return 0;
  }
}

bool HasCrcs(int32_t method) {
  return method == pbrpc::OnDiskFormat::CRC_32C || method == pbrpc::OnDiskFormat::CRC_32_ISCSI;
}

// The CRC a written block's bytes are checked against: of the bytes alone when the entry
// names an offset, else of the bytes followed by zeros to the block's end.
uint32_t SentBlockCrc(const Geometry& geometry, const osd::BlockMetadata& entry,
                      std::string_view bytes) {
  const int64_t zeros =
      entry.has_block_offset() ? 0 : geometry.block_size - static_cast<int64_t>(bytes.size());
  return BlockCrc(geometry.crc_method, bytes, zeros);
}

// Writes whose object buffer reaches this far get it made before the cluster's lock.
constexpr int64_t kPreparedBufferMinimum = 32 * 1024;

// What a write needs that depends on the request alone, worked out before the cluster's lock
// so that the device's connections (and the devices) do it in parallel: each block's
// SentBlockCrc (nullopt where its entry carries no CRC to check), and a buffer, its memory
// already touched, with room for the object's bytes up to the write's end. Both stay empty
// when the request is one the write refuses or has nothing to check: the write then finds
// that out itself under the lock, as before.
// A write whose blocks run on from the object's start without a gap, and whose data part
// they use whole, takes the data part itself as the buffer (`placed`): under the lock the
// buffer then only takes the object's older bytes behind the write's end.
struct PreparedWrite {
  std::vector<std::optional<uint32_t>> sent_crcs;
  std::string buffer;
  bool placed = false;
  // The buffer a placed write replaced, freed once the locks are given up.
  std::shared_ptr<std::string> released;
};

// Fills `prepared` for a write request, splitting the data part `*data_part` as the write
// splits it; a placed write moves the data part into the buffer. Else the buffer comes from
// the buffer pool.
void PrepareWrite(const osd::StorageServiceRequest& request, std::string* data_part,
                  PreparedWrite* prepared) {
  const std::string_view data = *data_part;
  const osd::WriteRequest& write = request.write_request();
  const int size = write.block_metadata_size();
  if (write.deallocate_blocks() || size == 0) return;
  std::optional<Geometry> geometry;
  try {
    geometry = GeometryOf(request);
  } catch (const Refusal&) {
    return;
  }
  const bool check = HasCrcs(geometry->crc_method);
  std::vector<std::optional<uint32_t>> crcs(size);
  int64_t bytes_end = 0;
  // Whether each block starts where the one before it ended, the first at the object's start.
  bool contiguous = !write.overwrite_only_padding_blocks() && !write.has_piggy_backed_truncate();
  std::string_view rest = data;
  for (int i = 0; i < size; ++i) {
    const osd::BlockMetadata& entry = write.block_metadata(i);
    if (entry.block_number() < 0 || entry.block_number() >= geometry->blocks_per_object() ||
        entry.block_offset() < 0 || entry.block_offset() >= geometry->block_size) {
      return;
    }
    const size_t room = geometry->block_size - entry.block_offset();
    const size_t take = i + 1 == size ? rest.size() : std::min(room, rest.size());
    if (take == 0 || take > room) return;
    if (check && entry.has_crc()) crcs[i] = SentBlockCrc(*geometry, entry, rest.substr(0, take));
    const int64_t start = int64_t{entry.block_number()} * geometry->block_size + entry.block_offset();
    contiguous = contiguous && start == (i == 0 ? 0 : bytes_end);
    bytes_end = std::max(bytes_end, start + static_cast<int64_t>(take));
    rest.remove_prefix(take);
  }
  if (check) prepared->sent_crcs = std::move(crcs);
  if (bytes_end < kPreparedBufferMinimum) return;
  if (contiguous && bytes_end == static_cast<int64_t>(data.size())) {
    prepared->buffer = std::move(*data_part);
    prepared->placed = true;
    return;
  }
  // Its pages are in memory: none fault in under the lock while the bytes go in.
  prepared->buffer = BufferPool::Shared().Take(static_cast<size_t>(bytes_end));
}

// The record of one stored block. Its bytes lie in its object's buffer, in the block's slot
// (block number * slot size): `stored` bytes, the rest of the slot zeros.
struct BlockState {
  uint32_t crc = 0;
  int64_t version = 0;
  bool padding = false;
  bool deallocated = false;
  int32_t block_length = 0;
  int32_t stored = 0;
};

// Where the records of stored objects and blocks live: each is a few dozen bytes, and taking
// each from the C library would grow its heap by a page at a time, each growth a change of
// the address space that stalls the page faults of every other thread (and, under the
// cluster's lock, every other device connection). Records of erased objects and blocks go
// back to it for the next ones. Never destroyed: records may outlive any cluster.
std::pmr::memory_resource* RecordPool() {
  static auto* const pool = new std::pmr::synchronized_pool_resource();
  return pool;
}

// An object's block records in block order, in one array: a write of a whole object makes
// its records one after the other, where a tree took a node each from the record pool (and a
// delete gave each back). A record for a block behind the last one, the usual order of
// writes, goes to the end without a search. Inserts and erases move the later records.
class BlockTable {
 public:
  using Entry = std::pair<int32_t, BlockState>;
  using iterator = std::pmr::vector<Entry>::iterator;
  using const_iterator = std::pmr::vector<Entry>::const_iterator;

  BlockTable() : entries_(RecordPool()) {}
  BlockTable(const BlockTable& other) : entries_(other.entries_, RecordPool()) {}
  BlockTable& operator=(const BlockTable&) = default;
  BlockTable(BlockTable&&) = default;
  BlockTable& operator=(BlockTable&&) = default;

  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  bool empty() const { return entries_.empty(); }
  void reserve(size_t records) { entries_.reserve(records); }

  // The first record of a block numbered `block_no` or higher.
  iterator lower_bound(int32_t block_no) {
    return std::lower_bound(entries_.begin(), entries_.end(), block_no,
                            [](const Entry& entry, int32_t no) { return entry.first < no; });
  }
  const_iterator lower_bound(int32_t block_no) const {
    return const_cast<BlockTable*>(this)->lower_bound(block_no);
  }
  iterator find(int32_t block_no) {
    const iterator at = lower_bound(block_no);
    return at != end() && at->first == block_no ? at : end();
  }
  const_iterator find(int32_t block_no) const {
    return const_cast<BlockTable*>(this)->find(block_no);
  }
  // The block's record, made empty when there was none. Valid until the next insert or erase.
  BlockState& operator[](int32_t block_no) {
    if (entries_.empty() || entries_.back().first < block_no) {
      return entries_.emplace_back(block_no, BlockState{}).second;
    }
    const iterator at = lower_bound(block_no);
    if (at != end() && at->first == block_no) return at->second;
    return entries_.emplace(at, block_no, BlockState{})->second;
  }
  iterator erase(iterator at) { return entries_.erase(at); }

 private:
  std::pmr::vector<Entry> entries_;
};

// A buffer of an object's bytes, from the buffer pool and given back to it when its last
// holder (the object, an answer being sent) lets go: a deleted or cut object's memory takes
// the next new data. `bytes` go in, or when empty just room for `room` bytes.
std::shared_ptr<std::string> PooledBytes(std::string_view bytes, size_t room = 0) {
  BufferPool& pool = BufferPool::Shared();
  std::string buffer = pool.Take(std::max(bytes.size(), room));
  buffer.assign(bytes);
  return pool.Share(std::move(buffer));
}

// One object of a stripe file: one buffer for all its blocks, as a device keeps an object in
// one place. Bytes the buffer does not reach, and the parts of slots behind a block's stored
// bytes, are zeros. Once the buffer was handed to a read answer (or to a copy of the object),
// it is never changed again: the next change works on a copy, so an answer still being sent
// keeps the bytes it was given. Everything here is guarded by the cluster's mutex.
struct StoredObject {
  StoredObject() = default;
  StoredObject(const StoredObject& other)
      : bytes(other.bytes), slot(other.slot), blocks(other.blocks), shared(true) {
    other.shared = true;
  }
  StoredObject& operator=(const StoredObject& other) {
    if (this == &other) return *this;
    bytes = other.bytes;
    slot = other.slot;
    blocks = other.blocks;
    shared = true;
    other.shared = true;
    return *this;
  }
  StoredObject(StoredObject&&) = default;
  StoredObject& operator=(StoredObject&&) = default;

  std::shared_ptr<std::string> bytes = std::make_shared<std::string>();
  int64_t slot = 0;  // the block size the object was laid out with
  BlockTable blocks;
  // The buffer went to a read answer or another copy of the object.
  mutable bool shared = false;

  int64_t SlotStart(int32_t block_no) const { return int64_t{block_no} * slot; }
  std::string_view BlockBytes(int32_t block_no, const BlockState& block) const {
    return std::string_view(*bytes).substr(SlotStart(block_no), block.stored);
  }
  // The buffer, for an answer to send from: from now on it is not changed in place.
  std::shared_ptr<const std::string> Share() const {
    shared = true;
    return bytes;
  }
  // The buffer, for a change: a copy of its own first when it was shared.
  std::string& Mutable() {
    if (shared) {
      bytes = PooledBytes(*bytes, bytes->capacity());
      shared = false;
    }
    return *bytes;
  }
  // Room for `size` bytes without a reallocation on the way there. `prepared`, when it has
  // the room, becomes the buffer (holding the object's bytes) instead of a new allocation.
  void Reserve(int64_t size, std::string* prepared) {
    if (static_cast<int64_t>(bytes->capacity()) >= size) return;
    if (prepared == nullptr || static_cast<int64_t>(prepared->capacity()) < size) {
      bytes = PooledBytes(*bytes, static_cast<size_t>(size));
    } else {
      prepared->assign(*bytes);
      bytes = BufferPool::Shared().Share(std::move(*prepared));
      prepared->clear();
    }
    shared = false;
  }
  // Takes `placed` (the object's new bytes from its start) as the buffer, with the old bytes
  // behind its end. The old buffer goes to `released`, so that its memory is given back after
  // the lock (an answer being sent may still hold it).
  void Adopt(std::string* placed, std::shared_ptr<std::string>* released) {
    const size_t end = placed->size();
    if (bytes->size() > end) placed->append(*bytes, end, std::string::npos);
    *released = std::exchange(bytes, BufferPool::Shared().Share(std::move(*placed)));
    placed->clear();
    shared = false;
  }
  // Puts `data` at `at`; a gap behind the old end becomes zeros.
  void Put(int64_t at, std::string_view data) {
    std::string& buffer = Mutable();
    const size_t from = static_cast<size_t>(at);
    const size_t end = from + data.size();
    if (buffer.size() < end) {
      const size_t old_size = buffer.size();
      buffer.resize_and_overwrite(end, [&](char* out, size_t size) {
        if (from > old_size) std::memset(out + old_size, 0, from - old_size);
        return size;
      });
    }
    if (!data.empty()) std::memcpy(buffer.data() + from, data.data(), data.size());
  }
  // Zeros [at, at + length) where the buffer reaches.
  void Zero(int64_t at, int64_t length) {
    const auto size = static_cast<int64_t>(bytes->size());
    if (length <= 0 || at >= size) return;
    std::string& buffer = Mutable();
    std::memset(buffer.data() + at, 0, static_cast<size_t>(std::min(length, size - at)));
  }
  // Lays the object out again for another block size, each block's bytes kept (as far as
  // the new slot holds them).
  void Relayout(int64_t new_slot) {
    if (slot == new_slot) return;
    if (!blocks.empty()) {
      auto laid = PooledBytes({}, bytes->size());
      for (auto& [block_no, block] : blocks) {
        const std::string_view kept = std::string_view(*bytes).substr(
            std::min<size_t>(SlotStart(block_no), bytes->size()),
            std::min<int64_t>(block.stored, new_slot));
        const int64_t at = int64_t{block_no} * new_slot;
        if (static_cast<int64_t>(laid->size()) < at) laid->resize(at, '\0');
        laid->replace(at, kept.size(), kept);
        block.stored = static_cast<int32_t>(kept.size());
      }
      bytes = std::move(laid);
      shared = false;
    }
    slot = new_slot;
  }
  // Gives back the memory behind the last stored byte.
  void Shrink() {
    int64_t end = 0;
    for (const auto& [block_no, block] : blocks) {
      end = std::max(end, SlotStart(block_no) + block.stored);
    }
    if (end < static_cast<int64_t>(bytes->size())) {
      bytes = PooledBytes(std::string_view(*bytes).substr(0, end));
      shared = false;
    }
  }
};

// One device's copy of one stripe file.
struct StoredFile {
  std::pmr::map<int64_t, StoredObject> objects{RecordPool()};
  std::pmr::map<int64_t, int64_t> object_versions{RecordPool()};
  std::pmr::map<int64_t, int64_t> commit_ids{RecordPool()};
  int64_t size = 0;
  int64_t truncate_epoch = 0;
  bool frozen = false;
  // The coded segment's record of this stripe file, as a writer left it; none when never set.
  std::optional<osd::EcState> ec_state;

  pbrpc::OSDWriteResponse SizeRecord() const {
    pbrpc::OSDWriteResponse record;
    record.set_size_in_bytes(size);
    record.set_truncate_epoch(truncate_epoch);
    return record;
  }
  const StoredObject* FindObject(int64_t object_no) const {
    auto object = objects.find(object_no);
    return object == objects.end() ? nullptr : &object->second;
  }
  const BlockState* FindBlock(int64_t object_no, int32_t block_no) const {
    const StoredObject* object = FindObject(object_no);
    if (object == nullptr) return nullptr;
    auto block = object->blocks.find(block_no);
    return block == object->blocks.end() ? nullptr : &block->second;
  }
  int64_t BlockVersion(int64_t object_no, int32_t block_no) const {
    const BlockState* block = FindBlock(object_no, block_no);
    return block == nullptr ? 0 : block->version;
  }
  // The object's bytes below the size record.
  int64_t ObjectEnd(const Geometry& geometry, int64_t object_no) const {
    return std::clamp<int64_t>(size - object_no * geometry.object_size, 0, geometry.object_size);
  }
  // The object, laid out for the geometry's block size, for a change.
  StoredObject& MutableObject(int64_t object_no, const Geometry& geometry) {
    StoredObject& object = objects[object_no];
    object.Relayout(geometry.block_size);
    return object;
  }
};

// The CRC a block gets once it holds `bytes`, the rest of it zeros.
uint32_t SealedCrc(const Geometry& geometry, std::string_view bytes) {
  return BlockCrc(geometry.crc_method, bytes,
                  geometry.block_size - static_cast<int64_t>(bytes.size()));
}

// Puts `bytes` at `offset_in_block` of the block, keeping its other bytes. With a block
// length (formats that keep them) the block is replaced by the bytes as sent, which may be
// longer than its length (an encrypted block is sent whole). `sealed_crc`, when given, is
// the CRC of `bytes` as a whole block (checked on arrival): a block that then holds just
// these bytes takes it instead of computing it again. With `in_place` the object's buffer
// already holds the bytes (see StoredObject::Adopt). Counts a new version of the block.
// `object` is the block's object, laid out for the geometry (StoredFile::MutableObject).
BlockState& WriteBlockOf(StoredObject& object, const Geometry& geometry, int32_t block_no,
                         int32_t offset_in_block, std::string_view bytes,
                         std::optional<int32_t> block_length,
                         std::optional<uint32_t> sealed_crc = std::nullopt,
                         bool in_place = false) {
  BlockState& block = object.blocks[block_no];
  const int64_t slot_start = object.SlotStart(block_no);
  if (block_length.has_value() && offset_in_block == 0) {
    if (!in_place) object.Put(slot_start, bytes);
    object.Zero(slot_start + static_cast<int64_t>(bytes.size()),
                block.stored - static_cast<int64_t>(bytes.size()));
    block.stored = static_cast<int32_t>(bytes.size());
    block.block_length = *block_length;
  } else {
    if (!in_place) object.Put(slot_start + offset_in_block, bytes);
    block.stored = std::max(block.stored, offset_in_block + static_cast<int32_t>(bytes.size()));
    block.block_length = block.stored;
  }
  block.deallocated = false;
  block.padding = false;
  const bool just_these = offset_in_block == 0 && block.stored == static_cast<int32_t>(bytes.size());
  block.crc = sealed_crc.has_value() && just_these
                  ? *sealed_crc
                  : SealedCrc(geometry, object.BlockBytes(block_no, block));
  ++block.version;
  return block;
}

void WriteBlock(StoredFile* file, const Geometry& geometry, int64_t object_no, int32_t block_no,
                int32_t offset_in_block, std::string_view bytes,
                std::optional<int32_t> block_length) {
  WriteBlockOf(file->MutableObject(object_no, geometry), geometry, block_no, offset_in_block,
               bytes, block_length);
}

// Makes the block a deallocated one: no bytes, zeros when read.
void DeallocateBlock(StoredFile* file, const Geometry& geometry, int64_t object_no,
                     int32_t block_no) {
  StoredObject& object = file->MutableObject(object_no, geometry);
  BlockState& block = object.blocks[block_no];
  object.Zero(object.SlotStart(block_no), block.stored);
  block.stored = 0;
  block.deallocated = true;
  block.padding = false;
  block.crc = SealedCrc(geometry, {});
  ++block.version;
}

// Writes `data` at stripe-file `offset`, block by block; grows the size record.
void WriteRange(StoredFile* file, const Geometry& geometry, int64_t offset, std::string_view data) {
  int64_t done = 0;
  while (done < static_cast<int64_t>(data.size())) {
    const int64_t position = offset + done;
    const int64_t object_no = position / geometry.object_size;
    const int64_t in_object = position % geometry.object_size;
    const auto block_no = static_cast<int32_t>(in_object / geometry.block_size);
    const auto in_block = static_cast<int32_t>(in_object % geometry.block_size);
    const int64_t take =
        std::min<int64_t>(geometry.block_size - in_block, static_cast<int64_t>(data.size()) - done);
    file->MutableObject(object_no, geometry)
        .Reserve(std::min<int64_t>(geometry.object_size,
                                   in_object + static_cast<int64_t>(data.size()) - done),
                 nullptr);
    WriteBlock(file, geometry, object_no, block_no, in_block, data.substr(done, take),
               std::nullopt);
    ++file->object_versions[object_no];
    done += take;
  }
  file->size = std::max<int64_t>(file->size, offset + static_cast<int64_t>(data.size()));
}

// Cuts or extends the file to `new_size`: blocks behind it go, the block holding it is cut;
// an object left without blocks goes, and the memory behind the last byte kept is freed.
void TruncateFile(StoredFile* file, const Geometry& geometry, int64_t new_size,
                  int64_t truncate_epoch) {
  for (auto entry = file->objects.begin(); entry != file->objects.end();) {
    StoredObject& object = entry->second;
    const int64_t object_start = entry->first * geometry.object_size;
    // An object wholly behind the end goes whole: its buffer back to the pool, not zeroed first.
    if (object_start >= new_size) {
      if (!object.blocks.empty()) ++file->object_versions[entry->first];
      entry = file->objects.erase(entry);
      continue;
    }
    object.Relayout(geometry.block_size);
    bool changed = false;
    for (auto block = object.blocks.begin(); block != object.blocks.end();) {
      const int64_t slot_start = object.SlotStart(block->first);
      const int64_t block_start = object_start + slot_start;
      BlockState& stored = block->second;
      if (block_start >= new_size) {
        object.Zero(slot_start, stored.stored);
        block = object.blocks.erase(block);
        changed = true;
        continue;
      }
      // A format with block lengths keeps the bytes (an encrypted block stays whole) and
      // shortens the length; the others cut the bytes.
      const int64_t keep = new_size - block_start;
      if (stored.block_length > keep) {
        stored.block_length = static_cast<int32_t>(keep);
        if (!geometry.keeps_lengths) {
          if (stored.stored > keep) {
            object.Zero(slot_start + keep, stored.stored - keep);
          } else {
            object.Put(slot_start + keep, {});  // zeros up to the cut
          }
          stored.stored = static_cast<int32_t>(keep);
        }
        stored.crc = SealedCrc(geometry, object.BlockBytes(block->first, stored));
        ++stored.version;
        changed = true;
      }
      ++block;
    }
    if (changed) {
      ++file->object_versions[entry->first];
      object.Shrink();
    }
    entry = object.blocks.empty() ? file->objects.erase(entry) : std::next(entry);
  }
  file->size = new_size;
  file->truncate_epoch = std::max(file->truncate_epoch, truncate_epoch);
}

// The EC side of a coded stripe file's truncate at `commit_id`: objects past the new end lose
// their commit ids, the new last object takes `commit_id`, objects the file grew by hold none
// yet (0 in the state's list), and the file is dirty until the next commit.
void ApplyEcTruncate(StoredFile* file, const Geometry& geometry, int64_t new_size,
                     int64_t commit_id) {
  const int64_t objects = new_size <= 0 ? 0 : (new_size - 1) / geometry.object_size + 1;
  std::erase_if(file->commit_ids, [objects](const auto& entry) { return entry.first >= objects; });
  osd::EcState& ec_state = file->ec_state.has_value() ? *file->ec_state : file->ec_state.emplace();
  if (ec_state.object_commit_ids_size() > objects) {
    ec_state.mutable_object_commit_ids()->Truncate(static_cast<int>(objects));
  }
  while (ec_state.object_commit_ids_size() < objects) ec_state.add_object_commit_ids(0);
  if (objects > 0) {
    file->commit_ids[objects - 1] = commit_id;
    ec_state.set_object_commit_ids(static_cast<int>(objects - 1), commit_id);
  }
  ec_state.set_dirty(true);
}

// Refuses a coded truncate its options do not allow on this stripe file: listed expected
// object commit ids must be the file's; without repair_overwrite the truncate must not go back
// behind the stripe's last commit (a writer that missed commits sees the stripe as it was).
void CheckEcTruncate(const StoredFile& file, const osd::TruncateEcOptions& options) {
  if (options.repair_overwrite()) return;
  if (options.expected_object_commit_id_size() > 0) {
    const std::vector<int64_t> expected(options.expected_object_commit_id().begin(),
                                        options.expected_object_commit_id().end());
    std::vector<int64_t> held;
    if (file.ec_state.has_value()) {
      held.assign(file.ec_state->object_commit_ids().begin(),
                  file.ec_state->object_commit_ids().end());
    }
    if (expected != held) {
      Refuse(pbrpc::COMMIT_ID_MISMATCH,
             "The expected object commit ids differ from the held ones of the truncate");
    }
  }
  if (file.ec_state.has_value() && file.ec_state->commit_id() >= options.ec_commit_id()) {
    Refuse(pbrpc::COMMIT_ID_MISMATCH,
           "Truncate at commit id " + std::to_string(options.ec_commit_id()) +
               " on a stripe committed at " + std::to_string(file.ec_state->commit_id()));
  }
}

// The block list and data part of a read of [offset, offset + bytes) of the object. The data
// is the object's own buffer when the answer covers all of it.
struct ReadAnswer {
  google::protobuf::RepeatedPtrField<osd::BlockMetadata> blocks;
  std::shared_ptr<const std::string> data;

  // The data, for a change (faults shape answers).
  std::string& MutableData() {
    auto copy = std::make_shared<std::string>(data != nullptr ? *data : std::string());
    data = copy;
    return *copy;
  }
};

ReadAnswer AnswerRead(const StoredFile& file, const Geometry& geometry, int64_t object_no,
                      int64_t offset, int64_t bytes, bool include_versions) {
  ReadAnswer answer;
  const int64_t object_end = file.ObjectEnd(geometry, object_no);
  const int64_t end = std::min(offset + bytes, object_end);
  const int64_t block_size = geometry.block_size;
  const StoredObject* object = file.FindObject(object_no);
  const int64_t first = offset / block_size * block_size;
  if (first < end) answer.blocks.Reserve(static_cast<int>((end - first - 1) / block_size + 1));
  // The blocks are visited in order: one walk of the object's block map, not a search each.
  BlockTable::const_iterator next_stored;
  if (object != nullptr) {
    next_stored = object->blocks.lower_bound(static_cast<int32_t>(first / block_size));
  }
  int64_t length = 0;
  for (int64_t start = first; start < end; start += block_size) {
    const auto block_no = static_cast<int32_t>(start / block_size);
    const int64_t in_file = std::min(block_size, object_end - start);
    // Every slot is a whole block, except that the data end at the file's end in formats
    // without block lengths.
    const bool last = start + block_size >= end;
    const int64_t slot = last && !geometry.keeps_lengths ? in_file : block_size;
    osd::BlockMetadata* entry = answer.blocks.Add();
    entry->set_block_number(block_no);
    const BlockState* stored = nullptr;
    if (object != nullptr) {
      while (next_stored != object->blocks.end() && next_stored->first < block_no) ++next_stored;
      if (next_stored != object->blocks.end() && next_stored->first == block_no) {
        stored = &next_stored->second;
      }
    }
    if (stored == nullptr || stored->padding) {
      entry->set_padding_block(true);
      entry->set_crc(static_cast<int32_t>(SealedCrc(geometry, {})));
    } else if (stored->deallocated) {
      entry->set_deallocated(true);
      entry->set_crc(static_cast<int32_t>(SealedCrc(geometry, {})));
    } else {
      const std::string_view kept = object->BlockBytes(block_no, *stored).substr(0, slot);
      const bool whole = static_cast<int32_t>(kept.size()) == stored->stored;
      entry->set_crc(static_cast<int32_t>(whole ? stored->crc : SealedCrc(geometry, kept)));
    }
    if (geometry.keeps_lengths) entry->set_block_length(static_cast<int32_t>(in_file));
    if (include_versions) entry->set_block_version(stored == nullptr ? 0 : stored->version);
    length += slot;
  }
  if (length == 0) return answer;
  // The slots' bytes lie one after the other in the object's buffer (zeros where it ends).
  if (object != nullptr && object->slot == block_size && first == 0 &&
      length == static_cast<int64_t>(object->bytes->size())) {
    answer.data = object->Share();
    return answer;
  }
  auto data = std::make_shared<std::string>();
  data->resize_and_overwrite(length, [&](char* out, size_t size) {
    size_t copied = 0;
    if (object != nullptr && object->slot == block_size &&
        first < static_cast<int64_t>(object->bytes->size())) {
      copied = std::min<size_t>(size, object->bytes->size() - first);
      std::memcpy(out, object->bytes->data() + first, copied);
    } else if (object != nullptr) {
      // Laid out for another block size: slot by slot.
      for (int64_t start = first; start < first + length; start += block_size) {
        const auto block_no = static_cast<int32_t>(start / block_size);
        const BlockState* stored = file.FindBlock(object_no, block_no);
        const size_t at = static_cast<size_t>(start - first);
        const size_t room = std::min<size_t>(block_size, size - at);
        std::memset(out + at, 0, room);
        if (stored == nullptr || stored->padding || stored->deallocated) continue;
        const std::string_view kept = object->BlockBytes(block_no, *stored).substr(0, room);
        std::memcpy(out + at, kept.data(), kept.size());
      }
      copied = size;
    }
    std::memset(out + copied, 0, size - copied);
    return size;
  });
  answer.data = std::move(data);
  return answer;
}

// Re-checks the stored CRCs of the object's blocks that the answer lists.
void VerifyStoredCrcs(const StoredFile& file, const Geometry& geometry, int64_t object_no,
                      const ReadAnswer& answer) {
  if (!HasCrcs(geometry.crc_method)) return;
  const StoredObject* object = file.FindObject(object_no);
  for (const osd::BlockMetadata& entry : answer.blocks) {
    const BlockState* stored = file.FindBlock(object_no, entry.block_number());
    if (stored == nullptr || stored->padding || stored->deallocated) continue;
    const uint32_t crc = SealedCrc(geometry, object->BlockBytes(entry.block_number(), *stored));
    if (crc != stored->crc) {
      Refuse(pbrpc::OBJECT_CHECKSUM_MISMATCH,
             "Stored CRC mismatch in block " + std::to_string(entry.block_number()));
    }
  }
}

// Records the object's commit id in the file's EC state too and makes the file dirty: the
// change is not committed yet.
void SetEcObjectCommitId(StoredFile* file, int64_t object_no, int64_t commit_id) {
  file->commit_ids[object_no] = commit_id;
  osd::EcState& ec_state = file->ec_state.has_value() ? *file->ec_state : file->ec_state.emplace();
  while (ec_state.object_commit_ids_size() <= object_no) ec_state.add_object_commit_ids(0);
  ec_state.set_object_commit_ids(static_cast<int>(object_no), commit_id);
  ec_state.set_dirty(true);
}

// Whether the request changes a coded stripe file and so needs the writer's lease.
bool NeedsEcLease(uint32_t proc_id, const osd::StorageServiceRequest& request) {
  switch (proc_id) {
    case StorageCluster::kWriteProcId:
      return request.write_request().has_write_ec_options();
    case StorageCluster::kTruncateProcId:
      return request.truncate_request().has_truncate_ec_options();
    case StorageCluster::kCommitEcStateProcId:
    case StorageCluster::kUpdateEcObjectCommitIdProcId:
      return true;
    default:
      return false;
  }
}

// Refuses an expected commit id that differs from the one the device keeps for the object;
// an object without one (none written or set yet) takes any.
void CheckCommitId(const StoredFile& file, int64_t object_no, int64_t expected) {
  auto kept = file.commit_ids.find(object_no);
  if (kept == file.commit_ids.end() || kept->second == expected) return;
  Refuse(pbrpc::COMMIT_ID_MISMATCH, "Object " + std::to_string(object_no) + " has commit id " +
                                        std::to_string(kept->second) + ", expected " +
                                        std::to_string(expected));
}

// A freeze of a coded stripe file expects the commit the writer saw.
void CheckFreezeCommitId(const StoredFile& file, const osd::FreezeFileRequest& freeze) {
  if (!freeze.has_expected_ec_commit_id()) return;
  const int64_t held = file.ec_state.has_value() ? file.ec_state->commit_id() : 0;
  if (held != freeze.expected_ec_commit_id()) {
    Refuse(pbrpc::COMMIT_ID_MISMATCH, "The stripe is committed at " + std::to_string(held) +
                                          ", expected " +
                                          std::to_string(freeze.expected_ec_commit_id()));
  }
}

// Shapes a read answer as a read fault asks.
void ApplyReadFault(const StorageCluster::Fault& fault, int32_t block_size, ReadAnswer* answer) {
  using Kind = StorageCluster::FaultKind;
  switch (fault.kind) {
    case Kind::kCorruptBlock:
      for (osd::BlockMetadata& entry : answer->blocks) {
        if (entry.block_number() == fault.block) entry.set_crc(entry.crc() ^ 0x5a5a5a5a);
      }
      break;
    case Kind::kShortData: {
      std::string& data = answer->MutableData();
      data.resize(std::max<int64_t>(0, static_cast<int64_t>(data.size()) - fault.bytes));
      break;
    }
    case Kind::kLongData:
      answer->MutableData().append(fault.bytes, '\0');
      break;
    case Kind::kOutOfOrder:
      std::reverse(answer->blocks.begin(), answer->blocks.end());
      break;
    case Kind::kNoBlockLength:
      if (!answer->blocks.empty()) answer->blocks.rbegin()->clear_block_length();
      break;
    case Kind::kMissingFirstBlock: {
      if (answer->blocks.empty()) break;
      answer->blocks.erase(answer->blocks.begin());
      std::string& data = answer->MutableData();
      data.erase(0, std::min<size_t>(data.size(), static_cast<size_t>(block_size)));
      break;
    }
    default:
      break;
  }
}

// The global file id of a stripe file id "<global file id>#<segment start>,<stripe>".
std::string_view GlobalFileIdOf(std::string_view storage_file_id) {
  return storage_file_id.substr(0, storage_file_id.rfind('#'));
}

// The procedures that change a file's data or make it durable: refused on a frozen file.
bool ChangesData(uint32_t proc_id) {
  return proc_id == StorageCluster::kWriteProcId || proc_id == StorageCluster::kTruncateProcId ||
         proc_id == StorageCluster::kSyncFileProcId;
}

bool IsReadProc(uint32_t proc_id) {
  return proc_id == StorageCluster::kReadProcId || proc_id == StorageCluster::kInconsistentReadProcId;
}

// Whether a fault of `kind` may apply to a call of `proc_id`.
bool KindMatches(StorageCluster::FaultKind kind, uint32_t proc_id) {
  using Kind = StorageCluster::FaultKind;
  switch (kind) {
    case Kind::kCorruptBlock:
    case Kind::kShortData:
    case Kind::kLongData:
    case Kind::kOutOfOrder:
    case Kind::kNoBlockLength:
    case Kind::kMissingFirstBlock:
      return IsReadProc(proc_id);
    case Kind::kStaleVersion:
    case Kind::kConcurrentModification:
    case Kind::kDeallocateBehindEof:
      return proc_id == StorageCluster::kWriteProcId;
    default:
      return true;
  }
}

// A granted lock and when it expires (global ms).
struct HeldLock {
  osd::Lock lock;
  int64_t timeout_ms = 0;
};

// Whether `offset` lies in [start, start + length); length -1 has no end. Unsigned, so no
// range can overflow.
bool RangeContains(int64_t start, int64_t length, int64_t offset) {
  if (offset < start) return false;
  return length == -1 || static_cast<uint64_t>(offset) - static_cast<uint64_t>(start) <
                             static_cast<uint64_t>(length);
}

// Half-open ranges meet when one contains the other's start (empty ranges meet nothing).
bool RangesOverlap(const osd::Lock& a, const osd::Lock& b) {
  if (a.length() == 0 || b.length() == 0) return false;
  return RangeContains(a.offset(), a.length(), b.offset()) ||
         RangeContains(b.offset(), b.length(), a.offset());
}

bool Conflicts(const osd::Lock& held, const osd::Lock& wanted) {
  return held.lock_namespace() == wanted.lock_namespace() &&
         held.owner_id() != wanted.owner_id() && (held.exclusive() || wanted.exclusive()) &&
         RangesOverlap(held, wanted);
}

// The same owner's lock of the same namespace and range.
bool SameSlot(const osd::Lock& a, const osd::Lock& b) {
  return a.owner_id() == b.owner_id() && a.lock_namespace() == b.lock_namespace() &&
         a.offset() == b.offset() && a.length() == b.length();
}

// Whether `inner` lies inside the range of `outer`.
bool RangeInside(const osd::Lock& outer, const osd::Lock& inner) {
  if (!RangeContains(outer.offset(), outer.length(), inner.offset())) return false;
  if (outer.length() == -1) return true;
  if (inner.length() == -1) return false;
  // inner end <= outer end, written on offsets from outer's start.
  const uint64_t inner_from_start =
      static_cast<uint64_t>(inner.offset()) - static_cast<uint64_t>(outer.offset());
  return static_cast<uint64_t>(inner.length()) <=
         static_cast<uint64_t>(outer.length()) - inner_from_start;
}

[[noreturn]] void RefuseLock(const osd::Lock& conflicting) {
  Refusal refusal{pbrpc::ERRNO, "Lock conflicts with a lock of " + conflicting.owner_id()};
  refusal.posix_errno = pbrpc::POSIX_ERROR_EAGAIN;
  throw refusal;
}

}  // namespace

struct StorageCluster::State {
  struct Device {
    int64_t id = 0;
    std::unique_ptr<RpcServer> server;
    bool down = false;
    bool stale = false;
    bool old_service = false;  // answers lease requests without a set_lock_response
    std::map<std::string, StoredFile> files;
    std::map<std::string, std::vector<HeldLock>> locks;  // by file id
    std::set<std::string> lost_files;  // lost at rest until made anew
  };
  struct Hold {
    int64_t device_id = -1;
    uint32_t proc_id = 0;
  };

  ResolverService* resolver = nullptr;
  bool record_requests = true;                     // fixed after construction
  std::string address;                             // fixed after construction
  int64_t lock_lifetime_ms = 60000;                // guarded by mutex
  bool require_ec_leases = false;                  // guarded by mutex
  std::function<int64_t()> lock_clock = [] {       // guarded by mutex
    return TimeSync::GetInstance()->GetGlobalTimeMs();
  };
  // The stripe files' locks, by a hash of the file id: one lock covers a file's copies on
  // every device (a change reaches all copies of its replica set). A device's stored file,
  // its contents and its place in the device's map, is guarded by its file's lock; adding to
  // or walking a device's map needs mutex too, removing from it both.
  // Few enough that a walk holding all of them stays within ThreadSanitizer's 64 locks held
  // at once.
  static constexpr size_t kFileLocks = 32;
  mutable std::array<std::mutex, kFileLocks> file_mutexes;
  std::mutex& FileMutex(std::string_view file_id) const {
    return file_mutexes[std::hash<std::string_view>{}(file_id) % kFileLocks];
  }
  // Every file's lock, in index order, for walks over all stored files.
  class AllFilesLock {
   public:
    explicit AllFilesLock(const State& state) : state_(state) {
      for (std::mutex& file_mutex : state_.file_mutexes) file_mutex.lock();
    }
    ~AllFilesLock() {
      for (auto it = state_.file_mutexes.rbegin(); it != state_.file_mutexes.rend(); ++it) {
        it->unlock();
      }
    }
    AllFilesLock(const AllFilesLock&) = delete;
    AllFilesLock& operator=(const AllFilesLock&) = delete;

   private:
    const State& state_;
  };

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  // Fixed after construction; the devices' state is guarded by mutex (stored files also by
  // their file's lock, see file_mutexes).
  std::vector<std::unique_ptr<Device>> devices;
  std::vector<Fault> faults;      // guarded by mutex
  std::vector<Request> requests;  // guarded by mutex
  // Global file ids frozen by FreezeFile.
  std::set<std::string, std::less<>> frozen_files;  // guarded by mutex
  // Calls held in flight: the holds, how many wait now, and per release or drop (numbered
  // from 0) whether it dropped them. Guarded by mutex.
  std::vector<Hold> holds;
  size_t held_calls = 0;
  std::vector<bool> hold_endings_dropped;

  // Whether a call of `proc_id` to the device is held. Expects mutex held.
  bool IsHeldUnmutexed(int64_t device_id, uint32_t proc_id) const {
    return std::any_of(holds.begin(), holds.end(), [&](const Hold& hold) {
      return (hold.device_id == -1 || hold.device_id == device_id) &&
             (hold.proc_id == 0 || hold.proc_id == proc_id);
    });
  }
  // Waits, with the cluster's lock given up, until the holds end; true when they were
  // dropped (the call gets no answer).
  bool WaitWhileHeld(std::unique_lock<std::mutex>* lock) {
    const size_t ending = hold_endings_dropped.size();
    ++held_calls;
    changed.notify_all();
    changed.wait(*lock, [&] { return hold_endings_dropped.size() > ending; });
    --held_calls;
    return hold_endings_dropped[ending];
  }
  void EndHoldsUnmutexed(bool dropped) {
    holds.clear();
    hold_endings_dropped.push_back(dropped);
    changed.notify_all();
  }
  // A call for a stripe file the device lost. Expects mutex held.
  void RefuseLostFileUnmutexed(Device& target, const Request& record) {
    const std::string& file_id = record.request.storage_file_id();
    if (!target.lost_files.contains(file_id)) return;
    switch (record.proc_id) {
      case kResetFileForEcRebuildProcId:
      case kDeleteFileProcId:
        target.lost_files.erase(file_id);
        return;
      case kSetLockProcId:
      case kCheckLockProcId:
      case kUnlockProcId:
        return;
      default:
        Refuse(pbrpc::ENTITY_NOT_FOUND, "No such stripe file " + file_id);
    }
  }

  Device& device(int64_t device_id) const {
    if (device_id < 1 || device_id > static_cast<int64_t>(devices.size())) {
      throw std::out_of_range("No storage device " + std::to_string(device_id));
    }
    return *devices[device_id - 1];
  }

  // The first fault for the call, counted down. Expects mutex held.
  std::optional<Fault> TakeFaultUnmutexed(int64_t device_id, const std::string& file_id,
                                          uint32_t proc_id) {
    for (auto fault = faults.begin(); fault != faults.end(); ++fault) {
      if ((fault->device_id != -1 && fault->device_id != device_id) ||
          (!fault->file_id.empty() && fault->file_id != file_id) ||
          (fault->proc_id != 0 && fault->proc_id != proc_id) ||
          !KindMatches(fault->kind, proc_id)) {
        continue;
      }
      Fault taken = *fault;
      if (fault->count > 0 && --fault->count == 0) faults.erase(fault);
      return taken;
    }
    return std::nullopt;
  }

  // The copies a change sent to `target` reaches: the target's and those of the other
  // devices of the request's replica set that are up and not stale. Expects mutex held.
  std::vector<StoredFile*> CopiesUnmutexed(Device& target, const osd::StorageServiceRequest& request) {
    std::vector<StoredFile*> copies = {&target.files[request.storage_file_id()]};
    for (int64_t peer_id : request.replica_set().device_id()) {
      if (peer_id == target.id || peer_id < 1 || peer_id > static_cast<int64_t>(devices.size())) {
        continue;
      }
      Device& peer = device(peer_id);
      if (peer.down || peer.stale) continue;
      StoredFile* copy = &peer.files[request.storage_file_id()];
      if (std::find(copies.begin(), copies.end(), copy) == copies.end()) copies.push_back(copy);
    }
    return copies;
  }

  // A connection thread parses each of its requests into the same record: parsing clears it
  // and its block list and strings keep their memory, so that a write's block entries cost no
  // allocation each. A nested call on the thread would take a record of its own.
  struct ThreadRecord {
    Request record;
    bool busy = false;
  };

  ScriptedReply Handle(int64_t device_id, const ReceivedRequest& received) {
    static thread_local ThreadRecord reused;
    std::optional<Request> own;
    ThreadRecord* const taken = reused.busy ? nullptr : &reused;
    Request& record = taken != nullptr ? taken->record : own.emplace();
    if (taken != nullptr) taken->busy = true;
    const ScopedCleanup give_back([taken] {
      if (taken != nullptr) taken->busy = false;
    });
    record.device_id = device_id;
    record.proc_id = received.proc_id;
    const bool parsed = record.request.ParseFromString(received.message);
    if (!parsed) record.request.Clear();
    record.priority = received.header.request_header().priority();
    PreparedWrite prepared;
    if (parsed && record.proc_id == kWriteProcId) {
      PrepareWrite(record.request, &received.data, &prepared);
    }
    // The data part, wherever it is now; it stays there until the write is applied.
    const std::string_view data =
        prepared.placed ? std::string_view(prepared.buffer) : std::string_view(received.data);
    ScriptedReply reply = HandleLocked(record, parsed, data, &prepared);
    // A buffer the write did not need, and the object's old one (when no answer being sent
    // holds it any more), go back to the pool here, not under the locks.
    BufferPool::Shared().Give(std::move(prepared.buffer));
    prepared.released.reset();
    return reply;
  }

  // Handle's part under the file's lock and the cluster's lock; reads and writes give up the
  // cluster's lock once they need only the file.
  ScriptedReply HandleLocked(Request& record, bool parsed, std::string_view data,
                             PreparedWrite* prepared) {
    const int64_t device_id = record.device_id;
    std::unique_lock<std::mutex> file_lock(FileMutex(record.request.storage_file_id()));
    std::unique_lock<std::mutex> lock(mutex);
    if (record_requests) {
      // The kept record is the only copy of the data besides the stored blocks.
      requests.push_back(record);
      requests.back().data = std::string(data);
      changed.notify_all();
    }

    // A call that reaches a device before the cluster has made all of them finds it down.
    if (device_id > static_cast<int64_t>(devices.size())) return ScriptedReply::Close();
    Device& target = device(device_id);
    if (target.down) return ScriptedReply::Close();
    if (IsHeldUnmutexed(device_id, record.proc_id)) {
      // A held call keeps no file locked: tests look at the file meanwhile.
      file_lock.unlock();
      if (WaitWhileHeld(&lock)) return ScriptedReply::Close();
      lock.unlock();
      file_lock.lock();
      lock.lock();
    }
    if (!parsed) {
      return ErrorReply(Refusal{pbrpc::INVALID_ARGUMENTS, "The request does not parse"});
    }
    const std::optional<Fault> fault =
        TakeFaultUnmutexed(device_id, record.request.storage_file_id(), record.proc_id);
    std::optional<ScriptedReply> reply;
    try {
      reply = AnswerUnmutexed(target, record, data, fault, prepared, &lock);
    } catch (const Refusal& refusal) {
      reply = ErrorReply(refusal);
    }
    if (fault.has_value() && fault->kind == FaultKind::kSlow) {
      reply = std::move(*reply).After(fault->delay);
    }
    return std::move(*reply);
  }

  // Frozen by freezeFile or by FreezeFile. Expects mutex held.
  bool IsFrozenUnmutexed(const StoredFile& file, const std::string& storage_file_id) const {
    return file.frozen || frozen_files.contains(GlobalFileIdOf(storage_file_id));
  }

  // Refuses a change of a coded stripe file without a live EC_LEASE lock of the request's
  // owner. Expects mutex held.
  void CheckEcLeaseUnmutexed(Device& device, const osd::StorageServiceRequest& request) const {
    for (const HeldLock& held : LiveLocksUnmutexed(device, request.storage_file_id())) {
      if (held.lock.lock_namespace() == osd::Lock::EC_LEASE &&
          held.lock.owner_id() == request.lock_owner_id()) {
        return;
      }
    }
    Refuse(pbrpc::LOCK_EXPECTED, "No EC lease of " + request.lock_owner_id());
  }

  // The file's lock table without its expired locks. Expects mutex held.
  std::vector<HeldLock>& LiveLocksUnmutexed(Device& device, const std::string& file_id) const {
    std::vector<HeldLock>& table = device.locks[file_id];
    const int64_t now = lock_clock();
    std::erase_if(table, [now](const HeldLock& held) { return held.timeout_ms <= now; });
    return table;
  }

  static void ListLocks(const std::vector<HeldLock>& table,
                        google::protobuf::RepeatedPtrField<osd::Lock>* out) {
    for (const HeldLock& held : table) *out->Add() = held.lock;
  }

  // setLock: grants (or renews) every listed lock, or none on a conflict.
  void SetLocks(Device& target, const osd::StorageServiceRequest& request,
                osd::StorageServiceResponse* response) {
    const osd::SetLockRequest& set = request.set_lock_request();
    std::vector<HeldLock>& table = LiveLocksUnmutexed(target, request.storage_file_id());
    osd::SetLockResponse* out = response->mutable_set_lock_response();
    if (set.lock_size() == 0) {
      ListLocks(table, out->mutable_locks());
      return;
    }
    for (const osd::Lock& wanted : set.lock()) {
      for (const HeldLock& held : table) {
        if (!Conflicts(held.lock, wanted)) continue;
        // A lease whose lock expired and went to another owner is lost, not merely busy.
        if (set.is_lock_renew() && wanted.lock_namespace() == osd::Lock::EC_LEASE) {
          Refuse(pbrpc::LOST_LOCK, "Lock was taken by " + held.lock.owner_id());
        }
        RefuseLock(held.lock);
      }
    }
    const int64_t timeout = lock_clock() + lock_lifetime_ms;
    for (const osd::Lock& wanted : set.lock()) {
      auto slot = std::find_if(table.begin(), table.end(), [&wanted](const HeldLock& held) {
        return SameSlot(held.lock, wanted);
      });
      if (slot == table.end()) {
        table.push_back(HeldLock{wanted, timeout});
      } else {
        // A renewal keeps the lock as held; a new request replaces its type.
        if (!set.is_lock_renew()) slot->lock = wanted;
        slot->timeout_ms = timeout;
      }
    }
    out->set_lock_timeout_timestamp_ms(timeout);
    ListLocks(table, out->mutable_locks());
  }

  void CheckLock(Device& target, const osd::StorageServiceRequest& request,
                 osd::StorageServiceResponse* response) {
    const osd::Lock& wanted = request.check_lock_request().lock();
    const std::vector<HeldLock>& table = LiveLocksUnmutexed(target, request.storage_file_id());
    osd::Lock* out = response->mutable_check_lock_response()->mutable_lock();
    *out = wanted;
    for (const HeldLock& held : table) {
      if (Conflicts(held.lock, wanted)) {
        *out = held.lock;
        return;
      }
    }
  }

  void Unlock(Device& target, const osd::StorageServiceRequest& request,
              osd::StorageServiceResponse* response) {
    const osd::Lock& range = request.unlock_request().lock();
    std::vector<HeldLock>& table = LiveLocksUnmutexed(target, request.storage_file_id());
    std::erase_if(table, [&range](const HeldLock& held) {
      return held.lock.owner_id() == range.owner_id() &&
             held.lock.lock_namespace() == range.lock_namespace() &&
             RangeInside(range, held.lock);
    });
    ListLocks(table, response->mutable_unlock_response()->mutable_locks());
  }

  // Refuses the call when the fault says so; the fault's message replaces the default text.
  void ApplyRefusingFaultUnmutexed(Device& target, const Request& record, const Fault& fault) {
    auto text = [&fault](const char* default_text) {
      return fault.message.empty() ? std::string(default_text) : fault.message;
    };
    switch (fault.kind) {
      case FaultKind::kStaleVersion:
        Refuse(pbrpc::BLOCK_VERSION_MISMATCH, text("Block version mismatch"));
      case FaultKind::kConcurrentModification: {
        const Geometry geometry = GeometryOf(record.request);
        const std::string grown(fault.grow_bytes, kGrowByte);
        for (StoredFile* copy : CopiesUnmutexed(target, record.request)) {
          WriteRange(copy, geometry, copy->size, grown);
        }
        Refuse(pbrpc::CONCURRENT_MODIFICATION, text("The object was modified concurrently"));
      }
      case FaultKind::kOutOfQuota:
        Refuse(pbrpc::OUT_OF_QUOTA, text("Quota exceeded"));
      case FaultKind::kFrozen:
        Refuse(pbrpc::FILE_IS_FROZEN, text("File is frozen"));
      case FaultKind::kDeallocateBehindEof:
        Refuse(pbrpc::INVALID_ARGUMENTS, text("Deallocate behind EoF"));
      case FaultKind::kError: {
        Refusal refusal{fault.error_type, fault.message};
        if (fault.posix_errno != 0 && pbrpc::POSIXErrno_IsValid(fault.posix_errno)) {
          refusal.posix_errno = static_cast<pbrpc::POSIXErrno>(fault.posix_errno);
        }
        throw refusal;
      }
      default:
        return;
    }
  }

  // `prepared` (may be null) holds what PrepareWrite worked out for a write. Expects the
  // file's lock and `lock` (the cluster's) held; a read or write unlocks `lock` once it has
  // what it needs of the cluster's state.
  ScriptedReply AnswerUnmutexed(Device& target, const Request& record,
                                std::string_view received_data, const std::optional<Fault>& fault,
                                PreparedWrite* prepared, std::unique_lock<std::mutex>* lock) {
    if (fault.has_value()) {
      if (fault->kind == FaultKind::kDeviceDown) return ScriptedReply::Close();
      ApplyRefusingFaultUnmutexed(target, record, *fault);
    }
    const osd::StorageServiceRequest& request = record.request;
    const Geometry geometry = GeometryOf(request);
    RefuseLostFileUnmutexed(target, record);
    if (require_ec_leases && target.files.contains(request.storage_file_id()) &&
        NeedsEcLease(record.proc_id, request)) {
      CheckEcLeaseUnmutexed(target, request);
    }
    StoredFile& file = target.files[request.storage_file_id()];
    const bool frozen = IsFrozenUnmutexed(file, request.storage_file_id());
    if (frozen && ChangesData(record.proc_id)) Refuse(pbrpc::FILE_IS_FROZEN, "File is frozen");
    osd::StorageServiceResponse response;
    std::shared_ptr<const std::string> data;
    switch (record.proc_id) {
      case kReadProcId: {
        lock->unlock();
        const osd::ReadRequest& read = request.read_request();
        if (read.read_ec_options().has_expected_object_commit_id()) {
          CheckCommitId(file, read.object_number(),
                        read.read_ec_options().expected_object_commit_id());
        }
        ReadAnswer answer = AnswerRead(file, geometry, read.object_number(),
                                       read.offset_in_object(), read.bytes_to_read(),
                                       read.include_block_versions());
        if (read.verify_crc()) VerifyStoredCrcs(file, geometry, read.object_number(), answer);
        if (fault.has_value()) ApplyReadFault(*fault, geometry.block_size, &answer);
        response.mutable_read_response()->mutable_block_metadata()->Swap(&answer.blocks);
        data = std::move(answer.data);
        break;
      }
      case kInconsistentReadProcId: {
        const osd::InconsistentReadRequest& read = request.inconsistent_read_request();
        lock->unlock();
        osd::InconsistentReadResponse* out = response.mutable_inconsistent_read_response();
        out->set_object_version(file.object_versions[read.object_number()]);
        out->set_device_id(target.id);
        if (!read.read_only_object_version()) {
          ReadAnswer answer = AnswerRead(file, geometry, read.object_number(),
                                         read.offset_in_object(), read.bytes_to_read(),
                                         read.include_block_versions());
          if (fault.has_value()) ApplyReadFault(*fault, geometry.block_size, &answer);
          out->mutable_block_metadata()->Swap(&answer.blocks);
          data = std::move(answer.data);
        }
        break;
      }
      case kWriteProcId: {
        const std::vector<StoredFile*> copies = CopiesUnmutexed(target, request);
        lock->unlock();
        Write(copies, record, received_data, geometry, prepared);
        response.mutable_write_response();
        break;
      }
      case kTruncateProcId: {
        const osd::TruncateRequest& truncate = request.truncate_request();
        if (truncate.has_truncate_ec_options()) CheckEcTruncate(file, truncate.truncate_ec_options());
        for (StoredFile* copy : CopiesUnmutexed(target, request)) {
          TruncateFile(copy, geometry, truncate.new_file_size(), truncate.truncate_epoch());
          if (truncate.has_truncate_ec_options()) {
            ApplyEcTruncate(copy, geometry, truncate.new_file_size(),
                            truncate.truncate_ec_options().ec_commit_id());
          }
        }
        response.mutable_truncate_response();
        break;
      }
      case kDeleteFileProcId:
        for (StoredFile* copy : CopiesUnmutexed(target, request)) *copy = StoredFile();
        response.mutable_delete_file_response();
        break;
      case kGetFileSizeProcId:
        response.mutable_get_file_size_response()->set_frozen(frozen);
        if (file.ec_state.has_value() && !target.old_service) {
          *response.mutable_get_file_size_response()->mutable_ec_state() = *file.ec_state;
        }
        // A size query that also asks for locks (a coded segment's lease) grants or refuses
        // them exactly as setLock does; an old service ignores the lock request.
        if (request.has_set_lock_request() && !target.old_service) {
          SetLocks(target, request, &response);
        }
        break;
      case kSetLockProcId:
        SetLocks(target, request, &response);
        break;
      case kCheckLockProcId:
        CheckLock(target, request, &response);
        break;
      case kUnlockProcId:
        Unlock(target, request, &response);
        break;
      case kSyncFileProcId:
        response.mutable_sync_file_response();
        break;
      case kNotifyCloseProcId:
        response.mutable_notify_close_response();
        break;
      case kGetObjectVersionsProcId: {
        const int64_t minimum = request.get_object_versions_request().minimum_object_version();
        auto* out = response.mutable_get_object_versions_response();
        for (const auto& [object_no, version] : file.object_versions) {
          if (version < minimum) continue;
          auto* entry = out->add_object_version();
          entry->set_object_number(object_no);
          entry->set_object_version(version);
        }
        break;
      }
      case kResetFileForEcRebuildProcId:
        for (StoredFile* copy : CopiesUnmutexed(target, request)) {
          *copy = StoredFile();
          copy->truncate_epoch = request.reset_ec_file_request().truncate_epoch();
        }
        response.mutable_reset_ec_file_response();
        break;
      case kUpdateEcObjectCommitIdProcId: {
        const osd::UpdateEcObjectCommitIdRequest& update =
            request.update_ec_object_commit_id_request();
        if (update.has_expected_object_commit_id()) {
          CheckCommitId(file, update.object_number(), update.expected_object_commit_id());
        }
        for (StoredFile* copy : CopiesUnmutexed(target, request)) {
          SetEcObjectCommitId(copy, update.object_number(), update.new_object_commit_id());
        }
        response.mutable_update_ec_object_commit_id_response();
        break;
      }
      case kGetEcStateProcId: {
        osd::GetEcStateResponse* out = response.mutable_get_ec_state_response();
        osd::EcState* ec_state = out->mutable_ec_state();
        if (file.ec_state.has_value()) {
          *ec_state = *file.ec_state;
        } else {
          ec_state->set_commit_id(0);
          ec_state->set_dirty(false);
        }
        if (!request.get_ec_state_request().include_object_commit_ids()) {
          ec_state->clear_object_commit_ids();
        }
        out->set_frozen(frozen);
        break;
      }
      case kCommitEcStateProcId: {
        const osd::CommitEcStateRequest& commit = request.commit_ec_state_request();
        const std::vector<int64_t> expected(commit.expected_object_commit_id().begin(),
                                            commit.expected_object_commit_id().end());
        std::vector<int64_t> held;
        if (file.ec_state.has_value()) {
          held.assign(file.ec_state->object_commit_ids().begin(),
                      file.ec_state->object_commit_ids().end());
        }
        if (expected != held) {
          Refuse(pbrpc::COMMIT_ID_MISMATCH,
                 "The expected object commit ids differ from the " + std::to_string(held.size()) +
                     " held ones");
        }
        for (StoredFile* copy : CopiesUnmutexed(target, request)) {
          osd::EcState& ec_state =
              copy->ec_state.has_value() ? *copy->ec_state : copy->ec_state.emplace();
          ec_state.set_commit_id(commit.commit_id());
          ec_state.set_dirty(false);
          if (commit.all_objects_restored()) ec_state.set_ungracefully_closed(false);
        }
        response.mutable_commit_ec_state_response();
        break;
      }
      case kFreezeFileProcId:
        CheckFreezeCommitId(file, request.freeze_file_request());
        for (StoredFile* copy : CopiesUnmutexed(target, request)) copy->frozen = true;
        response.mutable_freeze_file_response();
        break;
      default:
        Refuse(pbrpc::INVALID_PROC_ID, "Unknown procedure " + std::to_string(record.proc_id));
    }
    *response.mutable_file_size_update() = file.SizeRecord();
    if (fault.has_value() && fault->kind == FaultKind::kAnswerSize) {
      if (fault->bytes < 0) {
        response.clear_file_size_update();
      } else {
        response.mutable_file_size_update()->set_size_in_bytes(fault->bytes);
        response.mutable_file_size_update()->set_truncate_epoch(fault->truncate_epoch);
      }
    }
    return ScriptedReply::Answer(response.SerializeAsString(), std::move(data));
  }

  // Checks the write on the target's copy (the first of `copies`), then applies it to every
  // copy. Expects the file's lock held; needs no cluster state.
  static void Write(const std::vector<StoredFile*>& copies, const Request& record,
                    std::string_view data, const Geometry& geometry, PreparedWrite* prepared) {
    const osd::StorageServiceRequest& request = record.request;
    const osd::WriteRequest& write = request.write_request();
    const StoredFile& file = *copies.front();
    const int64_t object_no = write.object_number();
    if (write.write_ec_options().expected_object_commit_id_size() > 0) {
      CheckCommitId(file, object_no, write.write_ec_options().expected_object_commit_id(0));
    }
    if (write.expected_filesize().has_truncate_epoch() &&
        write.expected_filesize().truncate_epoch() != file.truncate_epoch) {
      Refuse(pbrpc::CONCURRENT_MODIFICATION,
             "Truncate epoch " + std::to_string(file.truncate_epoch) + " differs from the expected " +
                 std::to_string(write.expected_filesize().truncate_epoch()));
    }

    // The data part, split into the listed blocks' bytes.
    const bool deallocate = write.deallocate_blocks();
    if (deallocate && !data.empty()) {
      Refuse(pbrpc::INVALID_ARGUMENTS, "A deallocation carries data");
    }
    const int size = write.block_metadata_size();
    // Sized once: grown entry by entry, an object's block list cost six allocations.
    std::vector<std::string_view> chunks;
    chunks.reserve(static_cast<size_t>(size));
    std::string_view rest = data;
    for (int i = 0; i < size; ++i) {
      const osd::BlockMetadata& entry = write.block_metadata(i);
      if (entry.block_number() < 0 || entry.block_number() >= geometry.blocks_per_object() ||
          entry.block_offset() < 0 || entry.block_offset() >= geometry.block_size) {
        Refuse(pbrpc::INVALID_ARGUMENTS, "Block " + std::to_string(entry.block_number()) +
                                             " at offset " + std::to_string(entry.block_offset()) +
                                             " lies outside the object");
      }
      if (deallocate) {
        chunks.emplace_back();
        continue;
      }
      const size_t room = geometry.block_size - entry.block_offset();
      const size_t take = i + 1 == size ? rest.size() : std::min(room, rest.size());
      if (take == 0) Refuse(pbrpc::INVALID_ARGUMENTS, "The data part is shorter than the blocks");
      if (take > room) Refuse(pbrpc::INVALID_ARGUMENTS, "The data part is longer than the blocks");
      chunks.push_back(rest.substr(0, take));
      rest.remove_prefix(take);
    }
    if (!rest.empty()) Refuse(pbrpc::INVALID_ARGUMENTS, "Data without blocks");

    // Checks against the target's copy.
    const int64_t object_end = file.ObjectEnd(geometry, object_no);
    for (int i = 0; i < size; ++i) {
      const osd::BlockMetadata& entry = write.block_metadata(i);
      const int32_t block_no = entry.block_number();
      if (entry.has_expected_block_version() &&
          entry.expected_block_version() != file.BlockVersion(object_no, block_no)) {
        Refuse(pbrpc::BLOCK_VERSION_MISMATCH,
               "Block " + std::to_string(block_no) + " has version " +
                   std::to_string(file.BlockVersion(object_no, block_no)) + ", expected " +
                   std::to_string(entry.expected_block_version()));
      }
      if (deallocate) {
        if ((int64_t{block_no} + 1) * geometry.block_size > object_end) {
          Refuse(pbrpc::INVALID_ARGUMENTS, "Deallocate behind EoF");
        }
        continue;
      }
      if (entry.has_crc() && HasCrcs(geometry.crc_method)) {
        const bool known = prepared != nullptr &&
                           static_cast<int>(prepared->sent_crcs.size()) == size &&
                           prepared->sent_crcs[i].has_value();
        const auto crc = static_cast<int32_t>(known ? *prepared->sent_crcs[i]
                                                    : SentBlockCrc(geometry, entry, chunks[i]));
        if (crc != entry.crc()) {
          Refuse(pbrpc::OBJECT_CHECKSUM_MISMATCH,
                 "CRC mismatch of written block " + std::to_string(block_no) + ": sent " +
                     std::to_string(entry.crc()) + ", computed " + std::to_string(crc));
        }
      }
    }

    // Each block's CRC as a whole block of just the sent bytes: computed once (or taken from
    // the check above) and shared by the copies whose block then holds just those bytes.
    std::vector<std::optional<uint32_t>> sealed(size);
    int64_t bytes_end = 0;
    for (int i = 0; i < size; ++i) {
      const osd::BlockMetadata& entry = write.block_metadata(i);
      bytes_end = std::max(bytes_end, int64_t{entry.block_number()} * geometry.block_size +
                                          entry.block_offset() +
                                          static_cast<int64_t>(chunks[i].size()));
      if (!deallocate && entry.has_crc() && HasCrcs(geometry.crc_method) &&
          (!entry.has_block_offset() ||
           static_cast<int64_t>(chunks[i].size()) == geometry.block_size)) {
        sealed[i] = static_cast<uint32_t>(entry.crc());
      }
    }
    // A placed data part becomes the object's buffer where it has one copy to go to; `chunks`
    // point into it, so with more copies every copy takes the bytes block by block.
    const bool in_place =
        !deallocate && prepared != nullptr && prepared->placed && copies.size() == 1;
    std::string* room = prepared != nullptr && !prepared->placed ? &prepared->buffer : nullptr;
    for (StoredFile* copy : copies) {
      if (write.has_piggy_backed_truncate()) {
        TruncateFile(copy, geometry, write.piggy_backed_truncate().new_file_size(),
                     write.piggy_backed_truncate().truncate_epoch());
        if (write.write_ec_options().has_object_commit_id()) {
          ApplyEcTruncate(copy, geometry, write.piggy_backed_truncate().new_file_size(),
                          write.write_ec_options().object_commit_id());
        }
      }
      // Looked up once for all its blocks (a map's elements stay where they are).
      StoredObject* object = nullptr;
      if (in_place) {
        object = &copy->MutableObject(object_no, geometry);
        object->Adopt(&prepared->buffer, &prepared->released);
      } else if (!deallocate) {
        object = &copy->MutableObject(object_no, geometry);
        object->Reserve(bytes_end, room);
      }
      // A new object's records in one allocation.
      if (object != nullptr && object->blocks.empty()) object->blocks.reserve(size);
      const int64_t object_start = object_no * geometry.object_size;
      for (int i = 0; i < size; ++i) {
        const osd::BlockMetadata& entry = write.block_metadata(i);
        const int32_t block_no = entry.block_number();
        if (deallocate) {
          DeallocateBlock(copy, geometry, object_no, block_no);
          continue;
        }
        if (write.overwrite_only_padding_blocks()) {
          const auto existing = object->blocks.find(block_no);
          if (existing != object->blocks.end() && !existing->second.padding &&
              !existing->second.deallocated) {
            continue;
          }
        }
        std::optional<int32_t> block_length;
        if (entry.has_block_length()) block_length = entry.block_length();
        const BlockState& written_block =
            WriteBlockOf(*object, geometry, block_no, entry.block_offset(), chunks[i],
                         block_length, sealed[i], in_place);
        if (!sealed[i].has_value() && entry.block_offset() == 0 &&
            written_block.stored == static_cast<int32_t>(chunks[i].size())) {
          sealed[i] = written_block.crc;
        }
        const int64_t written = block_length.value_or(static_cast<int32_t>(chunks[i].size()));
        copy->size = std::max(copy->size, object_start + int64_t{block_no} * geometry.block_size +
                                              entry.block_offset() + written);
      }
      ++copy->object_versions[object_no];
      if (write.write_ec_options().has_object_commit_id()) {
        SetEcObjectCommitId(copy, object_no, write.write_ec_options().object_commit_id());
      }
    }
  }
};

StorageCluster::StorageCluster(int devices, ResolverService* resolver, bool record,
                               const std::string& address, int rdma_completion_threads)
    : state_(std::make_unique<State>()) {
  state_->resolver = resolver;
  state_->record_requests = record;
  state_->address = address;
  for (int i = 1; i <= devices; ++i) {
    auto device = std::make_unique<State::Device>();
    device->id = i;
    RpcServerOptions server_options;
    // The cluster records the requests it parses (requests()); the servers' own records of
    // them could neither be read nor cleared, and held a second copy of every data part.
    server_options.record = false;
    server_options.address = address;
    server_options.rdma_completion_threads = rdma_completion_threads;
    device->server = std::make_unique<RpcServer>(server_options);
    for (uint32_t proc_id : kStorageProcIds) {
      device->server->SetHandler(kInterfaceId, proc_id,
                                 [state = state_.get(), i](const ReceivedRequest& request) {
                                   return state->Handle(i, request);
                                 });
    }
    if (resolver != nullptr) {
      resolver->SetTarget("storage_device:" + std::to_string(i), resolver::RESOLVED,
                          {ResolverService::Endpoint(address, device->server->port())});
    }
    // Under the lock: the servers already made take connections (a client of an earlier
    // cluster may reconnect to a reused port), and their handlers read the list.
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->devices.push_back(std::move(device));
  }
}

StorageCluster::~StorageCluster() {
  DropHeldCalls();
  for (auto& device : state_->devices) {
    device->server->Stop();
    if (state_->resolver != nullptr) {
      state_->resolver->RemoveTarget("storage_device:" + std::to_string(device->id));
    }
  }
}

int StorageCluster::devices() const { return static_cast<int>(state_->devices.size()); }

uint16_t StorageCluster::port(int64_t device_id) const {
  return state_->device(device_id).server->port();
}

std::string StorageCluster::DirectTarget(int64_t device_id) const {
  return "direct:" + state_->address + ":" + std::to_string(port(device_id));
}

int64_t StorageCluster::DeviceOfPort(uint16_t port) const {
  for (const auto& device : state_->devices) {
    if (device->server->port() == port) return device->id;
  }
  return 0;
}

void StorageCluster::Store(const std::vector<int64_t>& device_ids, const std::string& file_id,
                           int64_t object_size, int32_t block_size, int32_t crc_method,
                           int64_t offset, const std::string& data) {
  Geometry geometry;
  geometry.object_size = object_size;
  geometry.block_size = block_size;
  geometry.crc_method = crc_method;
  std::lock_guard<std::mutex> file_lock(state_->FileMutex(file_id));
  std::lock_guard<std::mutex> lock(state_->mutex);
  for (int64_t device_id : device_ids) {
    WriteRange(&state_->device(device_id).files[file_id], geometry, offset, data);
  }
}

void StorageCluster::StoreBlock(const std::vector<int64_t>& device_ids,
                                const std::string& file_id, int64_t object_size,
                                int32_t block_size, int32_t crc_method, int64_t object_no,
                                int32_t block_no, const std::string& data, int32_t block_length) {
  Geometry geometry;
  geometry.object_size = object_size;
  geometry.block_size = block_size;
  geometry.crc_method = crc_method;
  geometry.keeps_lengths = true;
  if (static_cast<int64_t>(data.size()) > block_size) {
    throw std::invalid_argument("A stored block longer than the block size");
  }
  std::lock_guard<std::mutex> file_lock(state_->FileMutex(file_id));
  std::lock_guard<std::mutex> lock(state_->mutex);
  for (int64_t device_id : device_ids) {
    StoredFile& file = state_->device(device_id).files[file_id];
    WriteBlock(&file, geometry, object_no, block_no, 0, data, block_length);
    ++file.object_versions[object_no];
    file.size = std::max(file.size, object_no * object_size + int64_t{block_no} * block_size +
                                        block_length);
  }
}

std::string StorageCluster::Contents(int64_t device_id, const std::string& file_id,
                                     int64_t object_size, int32_t block_size) const {
  std::lock_guard<std::mutex> file_lock(state_->FileMutex(file_id));
  std::lock_guard<std::mutex> lock(state_->mutex);
  const auto& files = state_->device(device_id).files;
  auto file = files.find(file_id);
  if (file == files.end()) return {};
  std::string contents(file->second.size, '\0');
  for (const auto& [object_no, object] : file->second.objects) {
    for (const auto& [block_no, block] : object.blocks) {
      const int64_t start = object_no * object_size + int64_t{block_no} * block_size;
      if (start >= file->second.size || block.deallocated) continue;
      const std::string_view bytes = object.BlockBytes(block_no, block);
      const auto length = std::min<int64_t>({static_cast<int64_t>(bytes.size()),
                                             int64_t{block.block_length},
                                             file->second.size - start});
      contents.replace(start, length, bytes.substr(0, length));
    }
  }
  return contents;
}

std::optional<StorageCluster::StoredBlock> StorageCluster::Block(int64_t device_id,
                                                                 const std::string& file_id,
                                                                 int64_t object_no,
                                                                 int32_t block_no) const {
  std::lock_guard<std::mutex> file_lock(state_->FileMutex(file_id));
  std::lock_guard<std::mutex> lock(state_->mutex);
  const auto& files = state_->device(device_id).files;
  auto file = files.find(file_id);
  if (file == files.end()) return std::nullopt;
  const BlockState* block = file->second.FindBlock(object_no, block_no);
  if (block == nullptr) return std::nullopt;
  StoredBlock copy;
  copy.data = std::string(file->second.FindObject(object_no)->BlockBytes(block_no, *block));
  copy.crc = block->crc;
  copy.version = block->version;
  copy.padding = block->padding;
  copy.deallocated = block->deallocated;
  copy.block_length = block->block_length;
  return copy;
}

pbrpc::OSDWriteResponse StorageCluster::SizeRecord(int64_t device_id,
                                                   const std::string& file_id) const {
  std::lock_guard<std::mutex> file_lock(state_->FileMutex(file_id));
  std::lock_guard<std::mutex> lock(state_->mutex);
  const auto& files = state_->device(device_id).files;
  auto file = files.find(file_id);
  return file == files.end() ? StoredFile().SizeRecord() : file->second.SizeRecord();
}

void StorageCluster::SetSizeRecord(int64_t device_id, const std::string& file_id, int64_t size,
                                   int64_t truncate_epoch) {
  std::lock_guard<std::mutex> file_lock(state_->FileMutex(file_id));
  std::lock_guard<std::mutex> lock(state_->mutex);
  StoredFile& file = state_->device(device_id).files[file_id];
  file.size = size;
  file.truncate_epoch = truncate_epoch;
}

bool StorageCluster::Frozen(int64_t device_id, const std::string& file_id) const {
  std::lock_guard<std::mutex> file_lock(state_->FileMutex(file_id));
  std::lock_guard<std::mutex> lock(state_->mutex);
  const auto& files = state_->device(device_id).files;
  auto file = files.find(file_id);
  return state_->frozen_files.contains(GlobalFileIdOf(file_id)) ||
         (file != files.end() && file->second.frozen);
}

void StorageCluster::FreezeFile(const std::string& global_file_id) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->frozen_files.insert(global_file_id);
}

void StorageCluster::UnfreezeFile(const std::string& global_file_id) {
  State::AllFilesLock file_locks(*state_);
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->frozen_files.erase(global_file_id);
  for (const std::unique_ptr<State::Device>& device : state_->devices) {
    for (auto& [file_id, file] : device->files) {
      if (GlobalFileIdOf(file_id) == global_file_id) file.frozen = false;
    }
  }
}

int64_t StorageCluster::ObjectVersion(int64_t device_id, const std::string& file_id,
                                      int64_t object_no) const {
  std::lock_guard<std::mutex> file_lock(state_->FileMutex(file_id));
  std::lock_guard<std::mutex> lock(state_->mutex);
  const auto& files = state_->device(device_id).files;
  auto file = files.find(file_id);
  if (file == files.end()) return 0;
  auto version = file->second.object_versions.find(object_no);
  return version == file->second.object_versions.end() ? 0 : version->second;
}

int64_t StorageCluster::ObjectCommitId(int64_t device_id, const std::string& file_id,
                                       int64_t object_no) const {
  std::lock_guard<std::mutex> file_lock(state_->FileMutex(file_id));
  std::lock_guard<std::mutex> lock(state_->mutex);
  const auto& files = state_->device(device_id).files;
  auto file = files.find(file_id);
  if (file == files.end()) return 0;
  auto commit_id = file->second.commit_ids.find(object_no);
  return commit_id == file->second.commit_ids.end() ? 0 : commit_id->second;
}

int64_t StorageCluster::StoredBytes() const {
  State::AllFilesLock file_locks(*state_);
  std::lock_guard<std::mutex> lock(state_->mutex);
  int64_t bytes = 0;
  for (const auto& device : state_->devices) {
    for (const auto& [file_id, file] : device->files) {
      for (const auto& [object_no, object] : file.objects) {
        for (const auto& [block_no, block] : object.blocks) bytes += block.stored;
      }
    }
  }
  return bytes;
}

void StorageCluster::SetStale(int64_t device_id, bool stale) {
  State::AllFilesLock file_locks(*state_);
  std::lock_guard<std::mutex> lock(state_->mutex);
  State::Device& device = state_->device(device_id);
  device.stale = stale;
  if (stale) return;
  // Back in step: every file a healthy peer holds, as the first such peer holds it.
  std::map<std::string, StoredFile> files;
  for (const auto& peer : state_->devices) {
    if (peer->id == device_id || peer->down || peer->stale) continue;
    for (const auto& [file_id, file] : peer->files) files.emplace(file_id, file);
  }
  for (auto& [file_id, file] : files) device.files[file_id] = std::move(file);
}

void StorageCluster::SetDown(int64_t device_id, bool down) {
  RpcServer* server;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    State::Device& device = state_->device(device_id);
    device.down = down;
    server = device.server.get();
  }
  // Outside the cluster's lock: closing waits for the connection threads, whose handlers
  // take it.
  if (down) {
    server->SetAcceptPolicy(RpcServer::AcceptPolicy::kRefuse);
    server->CloseAllConnections();
  } else {
    server->SetAcceptPolicy(RpcServer::AcceptPolicy::kAccept);
  }
}

void StorageCluster::ExpireLocks(osd::Lock::LockNamespace lock_namespace) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  for (const std::unique_ptr<State::Device>& device : state_->devices) {
    for (auto& [file_id, table] : device->locks) {
      std::erase_if(table, [lock_namespace](const HeldLock& held) {
        return held.lock.lock_namespace() == lock_namespace;
      });
    }
  }
}

void StorageCluster::LoseFiles(int64_t device_id) {
  State::AllFilesLock file_locks(*state_);
  std::lock_guard<std::mutex> lock(state_->mutex);
  State::Device& device = state_->device(device_id);
  for (const auto& [file_id, file] : device.files) device.lost_files.insert(file_id);
  device.files.clear();
}

void StorageCluster::LoseFile(int64_t device_id, const std::string& file_id) {
  std::lock_guard<std::mutex> file_lock(state_->FileMutex(file_id));
  std::lock_guard<std::mutex> lock(state_->mutex);
  State::Device& device = state_->device(device_id);
  device.files.erase(file_id);
  device.lost_files.insert(file_id);
}

bool StorageCluster::CorruptBlock(int64_t device_id, const std::string& file_id,
                                  int64_t object_no, int32_t block_no) {
  std::lock_guard<std::mutex> file_lock(state_->FileMutex(file_id));
  std::lock_guard<std::mutex> lock(state_->mutex);
  State::Device& device = state_->device(device_id);
  auto file = device.files.find(file_id);
  if (file == device.files.end()) return false;
  auto object = file->second.objects.find(object_no);
  if (object == file->second.objects.end()) return false;
  StoredObject& stored = object->second;
  auto block = stored.blocks.find(block_no);
  if (block == stored.blocks.end() || block->second.padding || block->second.deallocated ||
      block->second.stored == 0) {
    return false;
  }
  // The stored CRC stays: only the bytes change. Mutable keeps answers already sent intact.
  const int64_t at = stored.SlotStart(block_no);
  std::string& bytes = stored.Mutable();
  bytes[at] = static_cast<char>(bytes[at] ^ 0x5a);
  return true;
}

int32_t StorageCluster::CorruptFirstBlocks(int64_t device_id) {
  std::vector<std::tuple<std::string, int64_t, int32_t>> first_blocks;
  {
    State::AllFilesLock file_locks(*state_);
  std::lock_guard<std::mutex> lock(state_->mutex);
    for (const auto& [file_id, file] : state_->device(device_id).files) {
      bool found = false;
      for (const auto& [object_no, object] : file.objects) {
        for (const auto& [block_no, block] : object.blocks) {
          if (block.padding || block.deallocated || block.stored == 0) continue;
          first_blocks.emplace_back(file_id, object_no, block_no);
          found = true;
          break;
        }
        if (found) break;
      }
    }
  }
  int32_t changed = 0;
  for (const auto& [file_id, object_no, block_no] : first_blocks) {
    if (CorruptBlock(device_id, file_id, object_no, block_no)) ++changed;
  }
  return changed;
}

bool StorageCluster::ScrambleBlock(int64_t device_id, const std::string& file_id,
                                   int64_t object_no, int32_t block_no, int32_t crc_method,
                                   int32_t block_size) {
  std::lock_guard<std::mutex> file_lock(state_->FileMutex(file_id));
  std::lock_guard<std::mutex> lock(state_->mutex);
  State::Device& device = state_->device(device_id);
  auto file = device.files.find(file_id);
  if (file == device.files.end()) return false;
  auto object = file->second.objects.find(object_no);
  if (object == file->second.objects.end()) return false;
  StoredObject& stored = object->second;
  auto block = stored.blocks.find(block_no);
  if (block == stored.blocks.end() || block->second.padding || block->second.deallocated ||
      block->second.stored == 0) {
    return false;
  }
  const int64_t at = stored.SlotStart(block_no);
  std::string& bytes = stored.Mutable();
  bytes[at] = static_cast<char>(bytes[at] ^ 0x3c);
  // The CRC is the writer's own: computed over the changed bytes, without a new version.
  block->second.crc = BlockCrc(crc_method, stored.BlockBytes(block_no, block->second),
                               block_size - static_cast<int64_t>(block->second.stored));
  return true;
}

int32_t StorageCluster::ScrambleFirstBlocks(int64_t device_id, int32_t crc_method,
                                            int32_t block_size) {
  std::vector<std::tuple<std::string, int64_t, int32_t>> first_blocks;
  {
    State::AllFilesLock file_locks(*state_);
  std::lock_guard<std::mutex> lock(state_->mutex);
    for (const auto& [file_id, file] : state_->device(device_id).files) {
      for (const auto& [object_no, object] : file.objects) {
        const auto with_data =
            std::find_if(object.blocks.begin(), object.blocks.end(), [](const auto& entry) {
              return !entry.second.padding && !entry.second.deallocated && entry.second.stored > 0;
            });
        if (with_data == object.blocks.end()) continue;
        first_blocks.emplace_back(file_id, object_no, with_data->first);
        break;
      }
    }
  }
  int32_t changed = 0;
  for (const auto& [file_id, object_no, block_no] : first_blocks) {
    if (ScrambleBlock(device_id, file_id, object_no, block_no, crc_method, block_size)) ++changed;
  }
  return changed;
}

int32_t StorageCluster::MarkUngracefullyClosed(int64_t device_id) {
  State::AllFilesLock file_locks(*state_);
  std::lock_guard<std::mutex> lock(state_->mutex);
  int32_t marked = 0;
  for (auto& [file_id, file] : state_->device(device_id).files) {
    if (!file.ec_state.has_value()) continue;
    file.ec_state->set_ungracefully_closed(true);
    ++marked;
  }
  return marked;
}

bool StorageCluster::SetRegenerateTruncateZero(int64_t device_id, const std::string& file_id,
                                               std::optional<bool> value) {
  std::lock_guard<std::mutex> file_lock(state_->FileMutex(file_id));
  std::lock_guard<std::mutex> lock(state_->mutex);
  auto& files = state_->device(device_id).files;
  auto file = files.find(file_id);
  if (file == files.end() || !file->second.ec_state.has_value()) return false;
  if (value.has_value()) {
    file->second.ec_state->set_regenerate_truncate_zero(*value);
  } else {
    file->second.ec_state->clear_regenerate_truncate_zero();
  }
  return true;
}

void StorageCluster::HoldCalls(int64_t device_id, uint32_t proc_id) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->holds.push_back(State::Hold{device_id, proc_id});
}

size_t StorageCluster::HeldCalls() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->held_calls;
}

bool StorageCluster::WaitForHeldCalls(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->held_calls >= count; });
}

void StorageCluster::ReleaseHeldCalls() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->EndHoldsUnmutexed(/*dropped=*/false);
}

void StorageCluster::DropHeldCalls() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->EndHoldsUnmutexed(/*dropped=*/true);
}

void StorageCluster::SetLockLifetime(std::chrono::milliseconds lifetime) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->lock_lifetime_ms = lifetime.count();
}

void StorageCluster::SetLockClock(std::function<int64_t()> now_ms) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->lock_clock = std::move(now_ms);
}

std::vector<osd::Lock> StorageCluster::Locks(int64_t device_id, const std::string& file_id) const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  std::vector<osd::Lock> locks;
  for (const HeldLock& held : state_->LiveLocksUnmutexed(state_->device(device_id), file_id)) {
    locks.push_back(held.lock);
  }
  return locks;
}

void StorageCluster::PutLock(int64_t device_id, const std::string& file_id,
                             const osd::Lock& lock) {
  std::lock_guard<std::mutex> guard(state_->mutex);
  const int64_t timeout = state_->lock_clock() + state_->lock_lifetime_ms;
  state_->device(device_id).locks[file_id].push_back(HeldLock{lock, timeout});
}

void StorageCluster::ClearLocks(int64_t device_id, const std::string& file_id) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->device(device_id).locks.erase(file_id);
}

void StorageCluster::SetOldService(int64_t device_id, bool old_service) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->device(device_id).old_service = old_service;
}

void StorageCluster::RequireEcLeases(bool require) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->require_ec_leases = require;
}

osd::EcState StorageCluster::EcState(int64_t device_id, const std::string& file_id) const {
  std::lock_guard<std::mutex> file_lock(state_->FileMutex(file_id));
  std::lock_guard<std::mutex> lock(state_->mutex);
  const auto& files = state_->device(device_id).files;
  auto file = files.find(file_id);
  if (file == files.end() || !file->second.ec_state.has_value()) return osd::EcState();
  return *file->second.ec_state;
}

void StorageCluster::SetEcState(int64_t device_id, const std::string& file_id,
                                const osd::EcState& ec_state) {
  std::lock_guard<std::mutex> file_lock(state_->FileMutex(file_id));
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->device(device_id).files[file_id].ec_state = ec_state;
}

void StorageCluster::SetObjectCommitId(int64_t device_id, const std::string& file_id,
                                       int64_t object_no, int64_t commit_id) {
  std::lock_guard<std::mutex> file_lock(state_->FileMutex(file_id));
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->device(device_id).files[file_id].commit_ids[object_no] = commit_id;
}

void StorageCluster::AddFault(const Fault& fault) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (fault.count != 0) state_->faults.push_back(fault);
}

void StorageCluster::ClearFaults() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->faults.clear();
}

void StorageCluster::ClearFaults(int64_t device_id) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  std::erase_if(state_->faults, [device_id](const Fault& fault) {
    return fault.device_id == device_id;
  });
}

std::vector<StorageCluster::Request> StorageCluster::requests() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->requests;
}

std::vector<StorageCluster::Request> StorageCluster::requests(uint32_t proc_id) const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  std::vector<Request> matching;
  for (const Request& request : state_->requests) {
    if (request.proc_id == proc_id) matching.push_back(request);
  }
  return matching;
}

void StorageCluster::ClearRequests() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->requests.clear();
}

bool StorageCluster::WaitForRequests(uint32_t proc_id, size_t count,
                                     std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] {
    return static_cast<size_t>(std::count_if(
               state_->requests.begin(), state_->requests.end(),
               [proc_id](const Request& request) { return request.proc_id == proc_id; })) >=
           count;
  });
}

}  // namespace kelvane::standin

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

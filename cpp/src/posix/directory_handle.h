// The state of one open directory between opendir and releasedir, created by either adapter.
// A handle hands the directory's entries to a caller-supplied filler, one at a time, and
// remembers where the caller stopped. `FullDirectoryHandle` serves a whole listing from memory
// while the listing function declared it valid; `IncrementalDirectoryHandle` reads a volume
// directory chunk by chunk through `InodeOperations::ReadDirIncremental`.
//
// Owned by whoever holds the pointer opendir returned. Several threads may call FillBuffer on
// one handle: the handle's mutex serialises the calls completely (listing function, service
// reads and filler calls run with it held).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/strong_type.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "registry/DIRVOLUMES.pb.h"
#include "threads/mutex.h"
#include "volume/effective_volume_access_factory.h"

namespace kelvane {

class InodeOperations;

class DirectoryHandle {
 public:
  // Fills the stat structure from the entry's stat (entry name, stat, out).
  using ConvertStat = std::function<void(const char*, const pbrpc::Stat&, struct stat*)>;
  // (name, UUID or null, stat, snapshot version, offset, entry validity ms, attribute validity
  // ms) -> true when the entry was taken; false: the buffer is full, the entry was NOT taken.
  using FillHelper = std::function<bool(const char*, const char*, const struct stat*, int64_t,
                                        int64_t, int64_t, int64_t)>;

  explicit DirectoryHandle(file_id_t directory_id) : directory_id_(directory_id) {}
  virtual ~DirectoryHandle() = default;
  DirectoryHandle(const DirectoryHandle&) = delete;
  DirectoryHandle& operator=(const DirectoryHandle&) = delete;

  // Hands entries from `offset` on to `fill_helper` until it refuses one or the listing ends
  // (then *readdir_completed is true). `add_dotdot` asks the incremental handle for a
  // synthetic ".." at offset 0. Failures of the listing leave as exceptions; an entry without
  // a name is a service answer we cannot use (KelvaneException).
  virtual void FillBuffer(const ConvertStat& convert_stat, int64_t offset,
                          const FillHelper& fill_helper, bool add_dotdot,
                          bool* readdir_completed) = 0;

  file_id_t directory_id() const { return directory_id_; }

 protected:
  // With mutex_ held: the filler's answer for one entry (UUID from the map, st_rdev = CRC-32
  // of the UUID).
  bool EmitDirectoryEntry(const pbrpc::DirectoryEntry& entry, int64_t offset,
                          int64_t entry_validity_ms, int64_t attribute_validity_ms,
                          const ConvertStat& convert_stat, const FillHelper& fill_helper);

  const file_id_t directory_id_;
  // Entry name to volume UUID; filled by listings of the multi-volume root.
  std::map<std::string, std::string> multi_volume_root_uuids_;  // guarded by mutex_
  Mutex mutex_;
};

// Resets `entry` to name "..", a stat with file id 0 and mode 0, nothing else.
void MakeDotDotEntry(pbrpc::DirectoryEntry* entry);

class FullDirectoryHandle : public DirectoryHandle {
 public:
  // (directory id, entries to fill, validity ms out, name-to-UUID map)
  using ReadDirectory = std::function<void(file_id_t, std::vector<pbrpc::DirectoryEntry>*, int64_t*,
                                           std::map<std::string, std::string>*)>;

  FullDirectoryHandle(file_id_t directory_id, ReadDirectory read_directory);

  void FillBuffer(const ConvertStat& convert_stat, int64_t offset, const FillHelper& fill_helper,
                  bool add_dotdot, bool* readdir_completed) override;

 private:
  const ReadDirectory read_directory_;
  std::vector<pbrpc::DirectoryEntry> entries_;  // guarded by mutex_
  // Wall clock; before any time at first, so that the first call always reads.
  int64_t valid_until_ms_ = std::numeric_limits<int64_t>::min();  // guarded by mutex_
};

// Holds the volume's inode operations for as long as the handle lives. The listing ends only
// after a chunk that was read successfully came back without a cursor. A failure (of the read
// or of the filler) leaves the position and the cursor after the last entry handled, so the
// next call continues there. From the third call in a row that continues exactly where the
// previous one stopped, the chunk at the cursor is read ahead (not once the listing ended).
class IncrementalDirectoryHandle : public DirectoryHandle {
 public:
  // `inode_operations` must read incrementally (a fatal check: the adapters choose the handle
  // by asking exactly that).
  IncrementalDirectoryHandle(std::string volume_uuid, file_id_t directory_id,
                             int64_t snapshot_version,
                             std::shared_ptr<InodeOperations> inode_operations, bool exclude_acl);

  void FillBuffer(const ConvertStat& convert_stat, int64_t offset, const FillHelper& fill_helper,
                  bool add_dotdot, bool* readdir_completed) override;

 private:
  const std::string volume_uuid_;
  const int64_t snapshot_version_;
  const std::shared_ptr<InodeOperations> inode_operations_;
  const bool exclude_acl_;
  int64_t position_ = 0;           // guarded by mutex_
  std::string iteration_cursor_;   // guarded by mutex_
  bool listing_complete_ = false;  // guarded by mutex_
  int32_t sequential_calls_ = 0;   // guarded by mutex_
};

// The handle of a volume's directory: incremental when the volume reads incrementally, else a
// full handle over ReadDirFullDirectory. Both hold the inode operations while they live.
std::unique_ptr<DirectoryHandle> MakeVolumeDirectoryHandle(const EffectiveVolumeAccess& access,
                                                           bool exclude_acl);

// The listing of a virtual root over its volumes: ".", "..", then what `add_volume` appends for
// each volume in list order (possibly nothing); the listing is valid for 10 s.
using AddVolumeEntry =
    std::function<void(const dir::VolumeNameMapping&, std::vector<pbrpc::DirectoryEntry>*)>;
void ListVolumesAsDirectory(const std::vector<dir::VolumeNameMapping>& volumes,
                            const AddVolumeEntry& add_volume,
                            std::vector<pbrpc::DirectoryEntry>* entries, int64_t* validity_ms);

}  // namespace kelvane

/*
 * Serves directory reads that start at a caller-given offset by pushing entries into a filler
 * until it refuses one or the listing ends. The full handle refills a vector through its listing
 * function once the old content has expired and uses the offset as index. The incremental handle
 * pulls chunks from the volume and keeps a position and a service cursor between calls, so that a
 * sequential reader continues without rereading. Both pass entries to the filler through
 * EmitDirectoryEntry. MakeVolumeDirectoryHandle picks the kind of handle, and
 * ListVolumesAsDirectory builds a listing in the form the full handle stores.
 */
#include "posix/directory_handle.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <utility>

#include "base/crc32.h"
#include "file/stat_utils.h"
#include "metrics/counter_metric.h"
#include "metrics/histogram_metric.h"
#include "posix/operation_frame.h"
#include "time/clock.h"
#include "util/logging.h"
#include "util/open_file_table_status_page.h"
#include "volume/inode_operations.h"

namespace kelvane {
namespace {

// The ".." a handle synthesises is valid this long (entry and attributes).
constexpr int64_t kDotDotValidityMs = 10000;
// How long a listing of the volumes of a virtual root is served from the handle.
constexpr int64_t kVolumeListValidityMs = 10000;

// Created on first use and never destroyed: handles may be released at exit.
CounterMetric& ForwardSeeks() {
  static CounterMetric* const metric =
      new CounterMetric("/client/readdir/forward_seek",
                        "Number of times the upper layer continued reading from a higher offset");
  return *metric;
}

CounterMetric& BackwardSeeks() {
  static CounterMetric* const metric =
      new CounterMetric("/client/readdir/backward_seek",
                        "Number of times the upper layer continued reading from a lower offset");
  return *metric;
}

HistogramMetric& ReaddirSize() {
  static HistogramMetric* const metric = new HistogramMetric(
      "/client/readdir/size", "The number of entries the upper layer fetched by one readdir call",
      metrics::MetricDescription::NO_UNIT, {0, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024});
  return *metric;
}

// Registered at load, as the status pages expect.
[[maybe_unused]] const bool kDirectoryHandleAtLoad =
    (ForwardSeeks(), BackwardSeeks(), ReaddirSize(), true);

}  // namespace

bool DirectoryHandle::EmitDirectoryEntry(const pbrpc::DirectoryEntry& entry, int64_t offset,
                                         int64_t entry_validity_ms, int64_t attribute_validity_ms,
                                         const ConvertStat& convert_stat,
                                         const FillHelper& fill_helper) {
  const std::string& name = entry.name();
  if (name.empty()) {
    ThrowUnusableAnswer("Directory entry without a name in directory " +
                        std::to_string(directory_id_.get()) + " at offset " +
                        std::to_string(offset));
  }
  const auto uuid = multi_volume_root_uuids_.find(name);
  const char* const volume_uuid =
      uuid != multi_volume_root_uuids_.end() ? uuid->second.c_str() : nullptr;

  struct stat stbuf;
  // An entry without POSIX attributes reaches the filler with this all-zero stat, as convert_stat
  // is then not called.
  std::memset(&stbuf, 0, sizeof(stbuf));
  if (entry.has_stbuf() && entry.stbuf().has_posix_attrs()) {
    convert_stat(name.c_str(), entry.stbuf(), &stbuf);
    if (volume_uuid != nullptr) {
      stbuf.st_rdev = Crc32(volume_uuid, static_cast<int32_t>(std::strlen(volume_uuid)));
    }
  }
  return fill_helper(name.c_str(), volume_uuid, &stbuf, entry.snapshot_version(), offset,
                     entry_validity_ms, attribute_validity_ms);
}

void MakeDotDotEntry(pbrpc::DirectoryEntry* entry) {
  entry->Clear();
  entry->set_name("..");
  pbrpc::Stat* stat = entry->mutable_stbuf();
  stat->set_file_id(0);
  // Creating posix_attrs makes has_posix_attrs() true, so EmitDirectoryEntry runs convert_stat for
  // ".." too.
  stat->mutable_posix_attrs()->set_mode(0);
}

FullDirectoryHandle::FullDirectoryHandle(file_id_t directory_id, ReadDirectory read_directory)
    : DirectoryHandle(directory_id), read_directory_(std::move(read_directory)) {}

// The offset is an index into entries_, and one at or past the end completes at once with no
// entry. add_dotdot is ignored, so ".." appears only if the listing function delivers it.
void FullDirectoryHandle::FillBuffer(const ConvertStat& convert_stat, int64_t offset,
                                     const FillHelper& fill_helper, bool /*add_dotdot*/,
                                     bool* readdir_completed) {
  KCHECK(convert_stat);
  KCHECK(fill_helper);
  MutexLock lock(&mutex_);
  const int64_t now_ms = Clock::Get()->GetRealtimeCoarseMillis();
  int64_t remaining_ms = 0;
  // A listing read at 1000 with a validity of 10000 is served through 11000; a call at 4000 passes
  // the remaining 7000 to the filler, so the upper layer does not keep entries longer than the
  // handle does.
  if (valid_until_ms_ < now_ms) {
    entries_.clear();
    multi_volume_root_uuids_.clear();
    int64_t ttl_ms = 0;
    try {
      read_directory_(directory_id_, &entries_, &ttl_ms, &multi_volume_root_uuids_);
    } catch (...) {
      // Expired and empty: the next call reads again.
      entries_.clear();
      multi_volume_root_uuids_.clear();
      throw;
    }
    // Set only after a successful read, so a failure leaves the old expiry in place. The addition
    // saturates because a huge validity would otherwise overflow into the past.
    valid_until_ms_ = SaturatingAdd(now_ms, ttl_ms);
    remaining_ms = ttl_ms;
  } else {
    remaining_ms = valid_until_ms_ - now_ms;
  }

  *readdir_completed = false;
  const auto count = static_cast<int64_t>(entries_.size());
  // Nothing lies before the first entry.
  for (int64_t i = std::max<int64_t>(offset, 0); i < count; ++i) {
    if (!EmitDirectoryEntry(entries_[static_cast<size_t>(i)], i, remaining_ms, remaining_ms,
                            convert_stat, fill_helper)) {
      return;
    }
  }
  *readdir_completed = true;
}

IncrementalDirectoryHandle::IncrementalDirectoryHandle(
    std::string volume_uuid, file_id_t directory_id, int64_t snapshot_version,
    std::shared_ptr<InodeOperations> inode_operations, bool exclude_acl)
    : DirectoryHandle(directory_id),
      volume_uuid_(std::move(volume_uuid)),
      snapshot_version_(snapshot_version),
      inode_operations_(std::move(inode_operations)),
      exclude_acl_(exclude_acl) {
  KCHECK(inode_operations_ != nullptr);
  KCHECK(inode_operations_->uses_incremental_readdir());
}

// position_ is the offset of the next entry and iteration_cursor_ the place where the service
// resumes; they must move together, or entries would be repeated or lost. Callers should pass the
// same add_dotdot throughout a handle's life, since it shifts the offsets of all real entries by
// one.
void IncrementalDirectoryHandle::FillBuffer(const ConvertStat& convert_stat, int64_t offset,
                                            const FillHelper& fill_helper, bool add_dotdot,
                                            bool* readdir_completed) {
  KCHECK(convert_stat);
  KCHECK(fill_helper);
  MutexLock lock(&mutex_);

  if (position_ < offset) {
    // The entries in between are read and skipped below.
    sequential_calls_ = 0;
    ForwardSeeks().Increment();
  } else if (position_ > offset) {
    // The cursor only leads forward, so a lower offset means starting over: an empty cursor reads
    // from the beginning, and the loop skips entries below the offset. With listing_complete_
    // still set, the check further down would return without an entry.
    position_ = 0;
    iteration_cursor_.clear();
    listing_complete_ = false;
    sequential_calls_ = 0;
    BackwardSeeks().Increment();
  } else if (sequential_calls_ > 1) {
    // A reader going straight through: read the next chunk ahead.
    if (!listing_complete_) {
      // Uses the cursor and attribute flags with which the loop below starts its first read. Two
      // calls in sequence raise sequential_calls_ from 0 to 2, so the third is the first to get
      // here.
      inode_operations_->PrefetchReadDirChunk(snapshot_version_, directory_id_,
                                              /*exclude_posix_attrs=*/false,
                                              /*exclude_xattrs=*/true, exclude_acl_,
                                              iteration_cursor_);
    }
  } else {
    ++sequential_calls_;
  }

  if (listing_complete_) {
    *readdir_completed = true;
    return;
  }
  if (!volume_uuid_.empty()) OpenFileTableStatusPage::GetInstance()->RegisterReaddir(volume_uuid_);

  *readdir_completed = false;
  bool filler_is_satisfied = false;

  // A refused ".." leaves position_ at 0, so the next call offers it again. When the offset is
  // already past it, the slot is still counted, which keeps the first real entry at offset 1.
  if (add_dotdot && position_ == 0) {
    if (offset <= 0) {
      pbrpc::DirectoryEntry dotdot;
      MakeDotDotEntry(&dotdot);
      if (!EmitDirectoryEntry(dotdot, 0, kDotDotValidityMs, kDotDotValidityMs, convert_stat,
                              fill_helper)) {
        return;
      }
    }
    // The ".." slot is offset 0, handed out or skipped.
    position_ = 1;
  }

  while (!*readdir_completed && !filler_is_satisfied) {
    int64_t entries_seen = 0;
    // Where to continue when the chunk breaks off after an entry that was not its last.
    std::string resume_cursor;
    bool chunk_ended = false;
    // Runs during ReadDirIncremental, and the code after that call relies on its results. With
    // ".." at 0 and a, b, c at 1 to 3, a filler that refuses c leaves position_ at 3 and the
    // cursor at "c", so a call with offset 3 continues there. Entries below the offset skip the
    // filler but still advance the position.
    const auto on_entry = [&](const pbrpc::DirectoryEntry& entry, int64_t entry_validity_ms,
                              int64_t attribute_validity_ms, bool is_last,
                              const std::string& next_cursor) -> bool {
      ++entries_seen;
      if (position_ >= offset &&
          !EmitDirectoryEntry(entry, position_, entry_validity_ms, attribute_validity_ms,
                              convert_stat, fill_helper)) {
        // The refused entry comes first, at the same offset, in the next call.
        filler_is_satisfied = true;
        iteration_cursor_ = entry.name();
        chunk_ended = true;
        return false;
      }
      ++position_;
      if (is_last) {
        iteration_cursor_ = next_cursor;
        chunk_ended = true;
      } else {
        resume_cursor = next_cursor;
      }
      return true;
    };
    try {
      inode_operations_->ReadDirIncremental(snapshot_version_, directory_id_,
                                            /*exclude_posix_attrs=*/false,
                                            /*exclude_xattrs=*/true, exclude_acl_,
                                            /*bypass_cache=*/false, iteration_cursor_,
                                            /*limit=*/0, on_entry);
    } catch (...) {
      // Keep the cursor in step with the position, so the next call continues after the last
      // entry handled.
      if (!chunk_ended && !resume_cursor.empty()) iteration_cursor_ = resume_cursor;
      throw;
    }
    if (filler_is_satisfied) break;
    if (!chunk_ended && !resume_cursor.empty()) iteration_cursor_ = resume_cursor;
    // An empty cursor would restart the listing from the beginning, and a chunk without entries
    // would leave the cursor unchanged and repeat forever, so both end the loop.
    if (entries_seen == 0 || iteration_cursor_.empty()) {
      // Only a chunk that came back whole ends the listing.
      listing_complete_ = true;
      *readdir_completed = true;
    }
  }
  KCHECK(*readdir_completed || filler_is_satisfied);
}

std::unique_ptr<DirectoryHandle> MakeVolumeDirectoryHandle(const EffectiveVolumeAccess& access,
                                                           bool exclude_acl) {
  // Only a reference, but the constructor argument and the lambda capture below copy the
  // shared_ptr, so the handle does not need `access` to stay alive.
  const std::shared_ptr<InodeOperations>& volume = access.inode_operations;
  if (volume->uses_incremental_readdir()) {
    return std::make_unique<IncrementalDirectoryHandle>(
        volume->GetVolumeName(), access.file_or_directory_id, access.snapshot_version, volume,
        exclude_acl);
  }
  // The listing function holds the inode operations for as long as the handle lives.
  return std::make_unique<FullDirectoryHandle>(
      access.file_or_directory_id,
      [volume](file_id_t directory_id, std::vector<pbrpc::DirectoryEntry>* entries,
               int64_t* validity_ms, std::map<std::string, std::string>* volume_uuids) {
        volume->ReadDirFullDirectory(directory_id, entries, validity_ms, volume_uuids);
      });
}

void ListVolumesAsDirectory(const std::vector<dir::VolumeNameMapping>& volumes,
                            const AddVolumeEntry& add_volume,
                            std::vector<pbrpc::DirectoryEntry>* entries, int64_t* validity_ms) {
  entries->clear();
  // This reference may dangle after the next emplace_back, so "." is finished before ".." is
  // added.
  pbrpc::DirectoryEntry& dot = entries->emplace_back();
  dot.set_name(".");
  MakeSyntheticRootStat(dot.mutable_stbuf());
  MakeDotDotEntry(&entries->emplace_back());
  *validity_ms = kVolumeListValidityMs;
  // In a full handle the volumes therefore start at offset 2, after "." at 0 and ".." at 1.
  for (const dir::VolumeNameMapping& volume : volumes) add_volume(volume, entries);
}

}  // namespace kelvane

/*
 * Keeps a directory's cached listing as a run of sorted chunks that readers can go on using while
 * the listing changes. Readdir answers are checked, then appended to the run or used to restart
 * it; Find locates names by binary search. Edits change a chunk in place when no reader can be
 * looking at it and otherwise replace it with a copy. The code relies on chunks being non-empty
 * and ascending, on next_name_ (empty when the listing reaches its end) and on
 * starts_at_beginning_. No lock is taken here, so callers must serialize calls that change a
 * listing.
 */
#include "volume/lowlevel_metadata_cache_dir_entries.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <utility>

#include "base/string_util.h"
#include "util/logging.h"
#include "volume/iteration_cursor.h"

namespace kelvane {

namespace {

using ChunkPtr = std::shared_ptr<CachedReaddirChunk>;

// A chunk may be changed in place only while the pointer at hand is its only holder and no
// reader was ever handed a position in it.
bool EditableInPlace(const ChunkPtr& chunk) {
  // The count alone is not enough: use_count() does not synchronize with a reader on another
  // thread that has just dropped its pointer, so a count of 1 does not prove that its last reads
  // are over. The flag rules out such chunks altogether.
  return chunk.use_count() == 1 && !chunk->handed_out.load(std::memory_order_relaxed);
}

int64_t Size(const CachedReaddirChunk& chunk) {
  return static_cast<int64_t>(chunk.entries.size());
}

bool StartsWithZeroByte(std::string_view name) { return !name.empty() && name[0] == '\0'; }

// The directory entry of a readdir answer as the listing keeps it.
CachedDirEntry ToCachedDirEntry(const pbrpc::DirectoryEntry& entry) {
  CachedDirEntry result;
  // An entry that came without a stat gets file id 0. The snapshot version is the entry's own, not
  // the stat's.
  result.file_id = file_id_t(entry.has_stbuf() ? entry.stbuf().file_id() : 0);
  result.snapshot_version = entry.snapshot_version();
  result.name = entry.name();
  return result;
}

}  // namespace

// Find uses this name as the chunk's search key, so a chunk in the listing must never become
// empty. Code that takes out a chunk's last entry has to drop the chunk, as RemoveEntry does.
const std::string& CachedReaddirChunk::first_filename() const {
  KCHECK(!entries.empty()) << "CachedDirEntry entries should never be empty";
  return entries.front().name;
}

// Reads from the chunk the position holds, not from the listing, so a position kept by a reader
// still gives its old entry after the listing has replaced that chunk.
const CachedDirEntry& LowlevelMetadataCacheDirEntries::EntryPointer::entry() const {
  KCHECK(chunk != nullptr);
  KCHECK(index_in_chunk >= 0) << index_in_chunk;
  KCHECK_AS(index_in_chunk < Size(*chunk), "index_in_chunk < chunk->entries.size()")
      << index_in_chunk;
  return chunk->entries[static_cast<size_t>(index_in_chunk)];
}

// A strict order: the empty name first, then "..", then ".", then the rest by bytes, a prefix
// before the longer name. The byte 0xC3 shows why the flag matters: signed it is -61 and sorts
// before "a" (97), unsigned it is 195 and sorts after it. Equal names are settled first, so the
// special cases below deal only with different ones.
bool DirectoryOrderLess(std::string_view a, std::string_view b, bool signed_order) {
  if (a == b) return false;
  if (a.empty()) return true;
  if (b.empty()) return false;
  if (a == "..") return true;
  if (b == "..") return false;
  if (a == ".") return true;
  if (b == ".") return false;
  const size_t common = std::min(a.size(), b.size());
  if (signed_order) {
    for (size_t i = 0; i < common; ++i) {
      const auto x = static_cast<int8_t>(a[i]);
      const auto y = static_cast<int8_t>(b[i]);
      if (x != y) return x < y;
    }
  } else {
    // memcmp compares bytes as unsigned values, which is exactly the other order.
    const int cmp = std::memcmp(a.data(), b.data(), common);
    if (cmp != 0) return cmp < 0;
  }
  return a.size() < b.size();
}

bool DirectoryOrderLessEqual(std::string_view a, std::string_view b, bool signed_order) {
  return a == b || DirectoryOrderLess(a, b, signed_order);
}

// Returns an empty string for a valid answer, else a description of the problem. The cursor is
// decoded first, so after a pass UpdateDirEntries can decode it again and use the result without a
// test.
std::string CheckReaddirResponse(const pbrpc::ReaddirResponse& response, bool signed_order) {
  const std::string& cursor = response.iteration_cursor();
  if (auto decoded = FromNetworkIterationCursor(cursor); !decoded) return decoded.error();
  if (response.entries().empty()) {
    if (!cursor.empty()) {
      return "Empty response but non-empty iteration cursor: " + HexDump(cursor);
    }
    return std::string();
  }
  const std::string* previous = nullptr;
  for (int i = 0; i < response.entries_size(); ++i) {
    const std::string& name = response.entries(i).name();
    if (name.empty()) return "Entry " + std::to_string(i) + " has an empty name";
    if (StartsWithZeroByte(name)) {
      return "Name of entry " + std::to_string(i) + " starts with a zero byte: " + HexDump(name);
    }
    // Strictly ascending also excludes duplicates: "a", "b", "b" fails at entry 2. The binary
    // searches in Find depend on this order.
    if (previous != nullptr && !DirectoryOrderLess(*previous, name, signed_order)) {
      return "Names not in strictly ascending " +
             std::string(signed_order ? "signed" : "unsigned") + " order at entry " +
             std::to_string(i) + ": " + HexDump(*previous) + " then " + HexDump(name);
    }
    previous = &name;
  }
  return std::string();
}

LowlevelMetadataCacheDirEntries::LowlevelMetadataCacheDirEntries(bool signed_order)
    : signed_order_(signed_order) {}

// Searches and edits compare through this method, which applies the byte order fixed at
// construction. A listing built in one order and searched in the other would miss names it
// contains.
bool LowlevelMetadataCacheDirEntries::Less(std::string_view a, std::string_view b) const {
  return DirectoryOrderLess(a, b, signed_order_);
}

bool LowlevelMetadataCacheDirEntries::LessEqual(std::string_view a, std::string_view b) const {
  return DirectoryOrderLessEqual(a, b, signed_order_);
}

void LowlevelMetadataCacheDirEntries::Clear() {
  chunks_.clear();
  next_name_.clear();
  starts_at_beginning_ = false;
}

// Returns false only for an invalid answer; an empty one clears the listing and still counts as
// success. Otherwise the entries become one new chunk, whatever their number.
bool LowlevelMetadataCacheDirEntries::UpdateDirEntries(const std::string& requested_name_or_empty,
                                                       const pbrpc::ReaddirResponse& response) {
  if (const std::string problem = CheckReaddirResponse(response, signed_order_);
      !problem.empty()) {
    KLOG_ERROR << "Dropping the cached listing after an invalid readdir response: " << problem;
    Clear();
    return false;
  }
  if (response.entries().empty()) {
    // Nothing (more) to list here: whatever was cached no longer holds.
    Clear();
    return true;
  }

  auto chunk = std::make_shared<CachedReaddirChunk>();
  chunk->entries.reserve(static_cast<size_t>(response.entries_size()));
  for (const auto& entry : response.entries()) chunk->entries.push_back(ToCachedDirEntry(entry));

  // Only an answer to a request for exactly next_name_ extends the run. With next_name_ "n", an
  // answer for "n" is appended, while one for "p" replaces everything cached, because the names
  // between would be unknown. An empty request name starts from the top and also replaces.
  bool continues = !requested_name_or_empty.empty() && requested_name_or_empty == next_name_;
  // The binary searches need every chunk after the one before it; an answer that overlaps
  // what is cached starts the listing anew.
  if (continues && !chunks_.empty() &&
      !Less(chunks_.back()->entries.back().name, chunk->first_filename())) {
    KLOG_WARNING << "Readdir continuation at " << HexDump(requested_name_or_empty)
                 << " does not follow the cached listing; restarting it";
    continues = false;
  }
  // Has to come before the lines below, since Clear resets all three fields they set. When the run
  // continues, starts_at_beginning_ keeps its earlier value.
  if (!continues) Clear();
  chunks_.push_back(std::move(chunk));
  next_name_ = FromNetworkIterationCursor(response.iteration_cursor())->name();
  if (requested_name_or_empty.empty()) starts_at_beginning_ = true;
  return true;
}

void LowlevelMetadataCacheDirEntries::InitializeEmpty(const pbrpc::Stat& parent_stat,
                                                      const pbrpc::Stat& dir_stat) {
  auto chunk = std::make_shared<CachedReaddirChunk>();
  chunk->entries.reserve(2);
  // ".." goes in before "." because DirectoryOrderLess puts them that way round; swapped, the
  // chunk would not be sorted.
  chunk->entries.push_back(
      CachedDirEntry{file_id_t(parent_stat.file_id()), parent_stat.snapshot_version(), ".."});
  chunk->entries.push_back(
      CachedDirEntry{file_id_t(dir_stat.file_id()), dir_stat.snapshot_version(), "."});
  chunks_.clear();
  chunks_.push_back(std::move(chunk));
  // An empty next_name_ and starts_at_beginning_ together mark the listing as complete, so a name
  // not found in it is known to be absent.
  next_name_.clear();
  starts_at_beginning_ = true;
}

// Picks a chunk by its first name, then an entry inside it. With chunks [a, c] and [f, h], the
// name "d" gives nothing for kExact, "c" for kPrevious and kExactOrPrevious, and "f" for
// kFirstNotBefore. The returned position shares ownership of its chunk, so while it lives
// EditableInPlace is false for that chunk.
LowlevelMetadataCacheDirEntries::EntryPointer LowlevelMetadataCacheDirEntries::Find(
    const std::string& name_or_empty, FindMode mode) const {
  // Such a name can only be a cursor of the service that was taken for a name.
  if (StartsWithZeroByte(name_or_empty)) return EntryPointer();
  if (chunks_.empty()) return EntryPointer();
  const std::string& name = name_or_empty;

  // The last chunk whose first name is equal to or before the name (upper bound - 1).
  const auto chunk_after = [&] {
    return std::upper_bound(chunks_.begin(), chunks_.end(), name,
                            [this](const std::string& n, const ChunkPtr& chunk) {
                              return Less(n, chunk->first_filename());
                            });
  };
  // The first entry of a chunk that is not before the name.
  const auto first_not_before_in = [&](const CachedReaddirChunk& chunk) {
    return std::lower_bound(chunk.entries.begin(), chunk.entries.end(), name,
                            [this](const CachedDirEntry& entry, const std::string& n) {
                              return Less(entry.name, n);
                            });
  };
  const auto position = [&](int64_t chunk_index, int64_t index_in_chunk) {
    return EntryPointer{chunks_[static_cast<size_t>(chunk_index)], chunk_index, index_in_chunk};
  };

  switch (mode) {
    case kExact:
    case kExactOrPrevious: {
      const auto after = chunk_after();
      if (after != chunks_.begin()) {
        const auto chunk_index = std::distance(chunks_.begin(), after) - 1;
        const CachedReaddirChunk& chunk = **std::prev(after);
        const auto it = first_not_before_in(chunk);
        if (it != chunk.entries.end() && it->name == name) {
          return position(chunk_index, std::distance(chunk.entries.begin(), it));
        }
      }
      if (mode == kExact) return EntryPointer();
      return Find(name, kPrevious);
    }
    case kPrevious: {
      // A lower bound, unlike in chunk_after: a chunk that begins with the name itself is passed
      // over, because the predecessor is in the chunk before. For "f" in [a, c] and [f, h] this
      // selects the first chunk and returns "c".
      const auto not_before = std::lower_bound(
          chunks_.begin(), chunks_.end(), name, [this](const ChunkPtr& chunk, const std::string& n) {
            return Less(chunk->first_filename(), n);
          });
      if (not_before == chunks_.begin()) return EntryPointer();
      const auto chunk_index = std::distance(chunks_.begin(), not_before) - 1;
      const CachedReaddirChunk& chunk = **std::prev(not_before);
      const auto it = first_not_before_in(chunk);
      if (it == chunk.entries.end()) return position(chunk_index, Size(chunk) - 1);
      // The chunk was chosen because its first name is before the searched one, so the bound
      // cannot be the first entry and the index below cannot become -1.
      KCHECK(it != chunk.entries.begin());
      return position(chunk_index, std::distance(chunk.entries.begin(), it) - 1);
    }
    case kFirstNotBefore: {
      // The listing does not know what precedes its first name.
      if (!starts_at_beginning_ && Less(name, chunks_.front()->first_filename())) {
        return EntryPointer();
      }
      const auto after = chunk_after();
      if (after == chunks_.begin()) return position(0, 0);
      const auto chunk_index = std::distance(chunks_.begin(), after) - 1;
      const CachedReaddirChunk& chunk = **std::prev(after);
      const auto it = first_not_before_in(chunk);
      if (it != chunk.entries.end()) {
        return position(chunk_index, std::distance(chunk.entries.begin(), it));
      }
      // The name is after everything cached. What follows, if anything, has to be fetched.
      if (after == chunks_.end()) return EntryPointer();
      // The name falls between two chunks. They follow each other without a gap in the listing, so
      // the next chunk's first entry is the answer.
      return position(chunk_index + 1, 0);
    }
  }
  KLOG_FATAL << "Should never reach here";
  return EntryPointer();
}

// The caller reads from the returned position to the end of that chunk and continues at the output
// name. With [a, c], [f, h] and next_name_ "k", asking for "b" gives "c" and continues at "f";
// asking for "g" gives "h" and continues at "k". Without a result the output is left untouched.
LowlevelMetadataCacheDirEntries::EntryPointer LowlevelMetadataCacheDirEntries::GetDirEntries(
    const std::string& name_or_empty, std::string* next_name_after_output) const {
  KCHECK(next_name_after_output != nullptr);
  EntryPointer result = Find(name_or_empty, kFirstNotBefore);
  if (result.empty()) return result;
  // Set before the position leaves, so later edits copy this chunk even after the reader has let
  // go of it.
  result.chunk->handed_out.store(true, std::memory_order_relaxed);
  const auto next_chunk = static_cast<size_t>(result.chunk_index) + 1;
  if (next_chunk < chunks_.size()) {
    KCHECK(!chunks_[next_chunk]->entries.empty());
    *next_name_after_output = chunks_[next_chunk]->first_filename();
    KCHECK(!next_name_after_output->empty());
  } else {
    *next_name_after_output = next_name_;
  }
  return result;
}

void LowlevelMetadataCacheDirEntries::AddEntry(CachedDirEntry entry, int64_t max_chunk) {
  // With a limit of at least 1, a chunk is split only when it has two or more entries, so neither
  // half can be empty.
  KCHECK(max_chunk >= 1) << max_chunk;
  EntryPointer found = Find(entry.name, kExactOrPrevious);
  if (found.empty()) return;
  // Beyond the cached run: a later readdir delivers it.
  if (!next_name_.empty() && !Less(entry.name, next_name_)) return;

  const int64_t chunk_index = found.chunk_index;
  const int64_t index = found.index_in_chunk;
  // Must be worked out before found is released below, as it reads the entry through found.
  const bool replaces = found.entry().name == entry.name;
  // Only the listing and actual readers may hold the chunk when the use count is decided.
  found = EntryPointer();
  if (!replaces) {
    // The position found is the name's predecessor, so inserting right after it keeps the chunk
    // sorted.
    AddEntryToChunk(std::move(entry), max_chunk, chunk_index, index + 1);
    return;
  }
  ChunkPtr& chunk = chunks_[static_cast<size_t>(chunk_index)];
  // A replacement keeps the number of entries, so no split is needed. Assigning through the
  // reference puts the copy into the listing, while readers keep the old chunk.
  if (!EditableInPlace(chunk)) chunk = std::make_shared<CachedReaddirChunk>(*chunk);
  chunk->entries[static_cast<size_t>(index)] = std::move(entry);
}

// An absent name changes nothing. next_name_ stays as it is even when the last chunk goes, so a
// following readdir answer can still continue the run.
void LowlevelMetadataCacheDirEntries::RemoveEntry(const std::string& name) {
  EntryPointer found = FindExact(name);
  if (found.empty()) return;
  if (found.chunk->entries.size() == 1) {
    chunks_.erase(chunks_.begin() + found.chunk_index);
    return;
  }
  RemoveRangeFromChunk(&found, 1);
}

void LowlevelMetadataCacheDirEntries::AddEntryToChunk(CachedDirEntry entry, int64_t max_chunk,
                                                      int64_t chunk_index, int64_t insert_index) {
  KCHECK(chunk_index >= 0);
  KCHECK_AS(chunk_index < static_cast<int64_t>(chunks_.size()), "chunk_index < chunks_.size()");
  ChunkPtr& old_chunk = chunks_[static_cast<size_t>(chunk_index)];
  KCHECK(insert_index >= 0);
  // Equality is allowed: it appends after the last entry.
  KCHECK_AS(insert_index <= Size(*old_chunk), "insert_index <= old_chunk->entries.size()");

  if (EditableInPlace(old_chunk)) {
    old_chunk->entries.insert(old_chunk->entries.begin() + insert_index, std::move(entry));
  } else {
    // A reader holds the chunk: it keeps the old entries.
    auto new_chunk = std::make_shared<CachedReaddirChunk>();
    new_chunk->entries.reserve(old_chunk->entries.size() + 1);
    const auto split = old_chunk->entries.begin() + insert_index;
    new_chunk->entries.insert(new_chunk->entries.end(), old_chunk->entries.begin(), split);
    new_chunk->entries.push_back(std::move(entry));
    new_chunk->entries.insert(new_chunk->entries.end(), split, old_chunk->entries.end());
    old_chunk = std::move(new_chunk);
  }

  const int64_t n = Size(*old_chunk);
  if (n <= max_chunk) return;
  // An insertion splits at most once. With a limit of 4, five entries become 2 and 3. A readdir
  // chunk can be far larger: 1001 entries with a limit of 100 become 500 and 501, and later
  // insertions divide those further.
  const int64_t half = n / 2;
  // The first half is copied while the full chunk is still held; the second is then cut from
  // the full chunk itself, in place when no reader holds it.
  ChunkPtr full = std::move(old_chunk);
  ChunkPtr first = GetChunkWithRangeRemoved(EntryPointer{full, chunk_index, half}, n - half);
  ChunkPtr second = GetChunkWithRangeRemoved(EntryPointer{std::move(full), chunk_index, 0}, half);
  // The slot has been null since the move above and is filled before the insert. The insert may
  // reallocate chunks_, after which the reference old_chunk must not be used.
  chunks_[static_cast<size_t>(chunk_index)] = std::move(first);
  chunks_.insert(chunks_.begin() + chunk_index + 1, std::move(second));
}

// The position must point into the chunk the listing holds now; an index into a replaced chunk
// could remove the wrong entries. The position is used up: its chunk pointer is null afterwards.
void LowlevelMetadataCacheDirEntries::RemoveRangeFromChunk(EntryPointer* entry,
                                                           int64_t num_to_remove) {
  KCHECK(entry != nullptr);
  KCHECK(entry->chunk_index >= 0);
  KCHECK_AS(entry->chunk_index < static_cast<int64_t>(chunks_.size()) &&
                chunks_[static_cast<size_t>(entry->chunk_index)] == entry->chunk,
            "chunks_[entry.chunk_index] == entry.chunk");
  ChunkPtr& slot = chunks_[static_cast<size_t>(entry->chunk_index)];
  // Without the listing's own pointer the position may be the chunk's only holder.
  slot.reset();
  slot = GetChunkWithRangeRemoved(std::move(*entry), num_to_remove);
}

// Takes the position by value, so the caller decides what happens: moving in the only pointer
// allows an edit in place, passing a copy forces a new chunk. The range must be smaller than the
// chunk, so the result is never empty.
std::shared_ptr<CachedReaddirChunk> LowlevelMetadataCacheDirEntries::GetChunkWithRangeRemoved(
    EntryPointer entry, int64_t num_to_remove) {
  // Moved, not copied: a second pointer left in entry would raise the use count and rule out the
  // edit in place.
  ChunkPtr old_chunk = std::move(entry.chunk);
  KCHECK(old_chunk != nullptr);
  KCHECK(num_to_remove >= 0);
  KCHECK(entry.chunk_index >= 0);
  KCHECK(entry.index_in_chunk >= 0);
  KCHECK_AS(num_to_remove < Size(*old_chunk), "num_to_remove < old_chunk->entries.size()");
  KCHECK_AS(entry.index_in_chunk + num_to_remove <= Size(*old_chunk),
            "entry.index_in_chunk + num_to_remove <= old_chunk->entries.size()");
  if (num_to_remove == 0) return old_chunk;
  const auto begin = old_chunk->entries.begin() + entry.index_in_chunk;
  const auto end = begin + num_to_remove;
  if (EditableInPlace(old_chunk)) {
    old_chunk->entries.erase(begin, end);
    return old_chunk;
  }
  auto new_chunk = std::make_shared<CachedReaddirChunk>();
  new_chunk->entries.reserve(old_chunk->entries.size() - static_cast<size_t>(num_to_remove));
  // Copies the entries on both sides of the range into a fresh chunk and leaves the old one
  // untouched for its readers.
  new_chunk->entries.insert(new_chunk->entries.end(), old_chunk->entries.begin(), begin);
  new_chunk->entries.insert(new_chunk->entries.end(), end, old_chunk->entries.end());
  return new_chunk;
}

}  // namespace kelvane

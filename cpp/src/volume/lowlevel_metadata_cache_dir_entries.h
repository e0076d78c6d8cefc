// `LowlevelMetadataCacheDirEntries`: the cached listing of one directory, as far as the client
// has read it from the metadata service. A sequence of chunks (`CachedReaddirChunk`), each a
// run of consecutive entries in the service's directory order, found by its first name. A
// listing that starts at the beginning of the directory and reached its end is complete.
//
// Ownership and threads: owned by the directory's `LowlevelStatCacheEntry`; it has no lock
// of its own and every method runs under the lock of the owning entry's stripe. Chunks are
// shared: a reader takes an `EntryPointer` under that lock and reads the chunk's entries
// after releasing it. A chunk held by anybody besides the listing is therefore never changed:
// changes are made on a copy that replaces it (copy-on-write, decided by the shared
// pointer's use count).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/strong_type.h"
#include "metadata/MRCLOWLEVEL.pb.h"

namespace kelvane {

// One directory entry of a cached listing.
struct CachedDirEntry {
  file_id_t file_id{0};  // from the entry's stat; 0 when the readdir entry carried none
  int64_t snapshot_version = 0;
  std::string name;  // never empty
};

struct CachedReaddirChunk {
  CachedReaddirChunk() = default;
  // A copy is a new chunk that no reader has seen.
  CachedReaddirChunk(const CachedReaddirChunk& other) : entries(other.entries) {}
  CachedReaddirChunk& operator=(const CachedReaddirChunk&) = delete;

  std::vector<CachedDirEntry> entries;  // never empty inside a listing; strictly ascending
  // Set when GetDirEntries hands a position in the chunk to a reader, who reads the entries
  // after the entry's lock is released; from then on the listing only replaces the chunk. The
  // use count alone cannot tell: a reader's release of its pointer does not order its reads
  // before a later edit. Set and tested under the owning entry's lock, so relaxed suffices.
  mutable std::atomic<bool> handed_out{false};

  // Fatal ("!entries.empty()", "CachedDirEntry entries should never be empty") when empty.
  const std::string& first_filename() const;
};

// The directory order. Equal names are not before each other; then the empty name comes
// first, then "..", then ".", then all other names byte by byte (the shorter of two names
// with equal bytes first). Signed order compares bytes as int8_t (0x80..0xFF before ASCII),
// unsigned order as uint8_t (memcmp order).
bool DirectoryOrderLess(std::string_view a, std::string_view b, bool signed_order);
// True when `a` equals `b` or comes before it.
bool DirectoryOrderLessEqual(std::string_view a, std::string_view b, bool signed_order);

// Checks a readdir answer of the metadata service before anything of it is cached or handed
// on: its iteration cursor decodes (FromNetworkIterationCursor), an answer without entries
// carries no cursor, every entry's name is non-empty and does not start with a zero byte, and
// the names are strictly ascending in the given order. Returns an empty text when the answer
// is sound, else what is wrong with it.
std::string CheckReaddirResponse(const pbrpc::ReaddirResponse& response, bool signed_order);

class LowlevelMetadataCacheDirEntries {
 public:
  enum FindMode {
    kExact = 0,            // the entry with exactly that name
    kExactOrPrevious = 1,  // kExact, else kPrevious
    kPrevious = 2,         // the last entry before the name
    kFirstNotBefore = 3,   // the first entry not before the name
  };

  // A position in the listing; `chunk` null means none was found (then all fields are zero).
  struct EntryPointer {
    // Readers only read through it; the listing edits a chunk in place only while it is the
    // sole holder.
    std::shared_ptr<CachedReaddirChunk> chunk;
    int64_t chunk_index = 0;
    int64_t index_in_chunk = 0;

    bool empty() const { return chunk == nullptr; }
    // The addressed entry; fatal on an empty position or an index outside the chunk.
    const CachedDirEntry& entry() const;
  };

  explicit LowlevelMetadataCacheDirEntries(bool signed_order);

  bool signed_order() const { return signed_order_; }
  bool empty() const { return chunks_.empty(); }
  // Starts at the beginning of the directory and reached its end.
  bool IsComplete() const { return starts_at_beginning_ && next_name_.empty(); }
  const std::string& next_name() const { return next_name_; }
  bool starts_at_beginning() const { return starts_at_beginning_; }
  size_t chunk_count() const { return chunks_.size(); }

  void Clear();

  // Adds one readdir answer to a request sent with the cursor name `requested_name_or_empty`
  // (empty: from the beginning). An answer that continues the listing exactly where it ends
  // (the requested name equals next_name()) and whose first name comes after the listing's
  // last name is appended as a new chunk; any other answer restarts the listing with it. An
  // answer without entries clears the listing. The answer must have passed
  // CheckReaddirResponse in this listing's order; an answer that did not is refused: the
  // listing is cleared and false returned. True when the answer was taken.
  bool UpdateDirEntries(const std::string& requested_name_or_empty,
                        const pbrpc::ReaddirResponse& response);

  // Makes this the complete listing of a new, empty directory: ".." (the parent's file id and
  // snapshot version) and "." (the directory's own).
  void InitializeEmpty(const pbrpc::Stat& parent_stat, const pbrpc::Stat& dir_stat);

  // Finds a position. A name that starts with a zero byte (it can only come from a cursor of
  // the service) finds nothing. An empty name is allowed.
  EntryPointer Find(const std::string& name_or_empty, FindMode mode) const;
  EntryPointer FindExact(const std::string& name) const { return Find(name, kExact); }

  // Where a readdir that continues at `name_or_empty` can be answered from: the first entry not
  // before the name, the caller emitting from there to the end of that one chunk.
  // *next_name_after_output receives the name that follows the chunk (the next chunk's first
  // name, or next_name() after the last chunk; empty when the directory ends there). Empty
  // position when the listing cannot answer.
  EntryPointer GetDirEntries(const std::string& name_or_empty,
                             std::string* next_name_after_output) const;

  // Inserts a name the client created, or replaces the entry of that name; nothing when the
  // name lies before the first cached name or not before next_name(). Chunks that grow beyond
  // `max_chunk` (at least 1) entries are split in halves.
  void AddEntry(CachedDirEntry entry, int64_t max_chunk);
  // Removes a name; an emptied chunk is erased.
  void RemoveEntry(const std::string& name);

  // Building blocks of AddEntry and RemoveEntry, public for their tests.
  void AddEntryToChunk(CachedDirEntry entry, int64_t max_chunk, int64_t chunk_index,
                       int64_t insert_index);
  void RemoveRangeFromChunk(EntryPointer* entry, int64_t num_to_remove);
  static std::shared_ptr<CachedReaddirChunk> GetChunkWithRangeRemoved(EntryPointer entry,
                                                                      int64_t num_to_remove);

  // The chunk at `index` (< chunk_count()), for inspection.
  const CachedReaddirChunk& chunk(size_t index) const { return *chunks_.at(index); }

 private:
  bool Less(std::string_view a, std::string_view b) const;
  bool LessEqual(std::string_view a, std::string_view b) const;

  const bool signed_order_;
  std::vector<std::shared_ptr<CachedReaddirChunk>> chunks_;
  std::string next_name_;
  bool starts_at_beginning_ = false;
};

}  // namespace kelvane

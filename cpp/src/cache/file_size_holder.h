// `FileSizeHolder`: a stripe cache's own view of the file size (a file-size record that grows
// with local writes and is replaced by newer records from storage answers), the end-of-file
// token that serialises the writers of the object holding the end of file, and the reporting
// of records to the segment layer's sink. Also `CompareFileSizeRecords`, the one ordering of
// file-size records. Embedded in its ObjectCacheIO; thread-safe. The logical size alone is
// also kept in an atomic, which the read paths read without the lock. Lock order: a cached object's
// mutex, then the holder's; the holder takes no other lock and calls the sink without its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "base/range.h"
#include "metadata/GlobalTypes.pb.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "threads/mutex.h"

namespace kelvane {

class FileSizeSink;

using FileSizeRecord = pbrpc::UpdateFileSizeRequest_FileSizeRecord;

// 1 when `a` is newer than `b`, else 0 (or -1 when `b` is newer by epoch or size): greater
// truncate epoch, then greater size; on a tie, different space accounting counts as newer,
// but a record without accounting never replaces one with it. It answers "is a newer?" and is
// not a sort order (not antisymmetric); nothing sorts with it. An absent record (null) is
// older than any present one.
int CompareFileSizeRecords(const FileSizeRecord* a, const FileSizeRecord* b);
// The record a storage answer carries: each field only when present in the answer.
FileSizeRecord FileSizeRecordFromResponse(const pbrpc::OSDWriteResponse& response);

class FileSizeHolder {
 public:
  // `sink` (not owned, may be null) receives every record reported. With `has_object_offset`
  // the stripe's objects are shifted by one object, and sizes leaving the holder shrink by it.
  FileSizeHolder(int64_t object_size, std::string file_id, bool handle_concurrent_appends,
                 FileSizeSink* sink, bool has_object_offset);
  FileSizeHolder(const FileSizeHolder&) = delete;
  FileSizeHolder& operator=(const FileSizeHolder&) = delete;

  // The bytes of object `object_no` below the current size (0, the partial end, or a whole
  // object). Takes the end-of-file token when the object holds or lies beyond the end of file,
  // waiting while another writer holds it. Requires an initialised size (fatal otherwise).
  int64_t PrepareWriteAndMaybeLockEofObject(int64_t object_no);
  // The same without waiting: nothing when the token is needed and held by another writer.
  std::optional<int64_t> TryPrepareWriteAndMaybeLockEofObject(int64_t object_no);
  // The bytes of object `object_no` below the current size, without the token.
  int64_t BytesInObject(int64_t object_no);
  // Gives the token back when `object_no` holds it and grows the size to the end of `range`
  // (a range of negative size only gives the token back). Reached on every path after
  // PrepareWriteAndMaybeLockEofObject, failures included.
  void CommitWrite(int64_t object_no, const Range& range);
  // Sets size and epoch (the size may shrink). Runs with every write excluded: a held token is
  // fatal ("Truncate was not executed with barrier").
  void CommitTruncate(int64_t new_size, int64_t truncate_epoch);
  // Takes the answer's record when it is newer (the first one always), warning of a
  // concurrent truncation unless suppressed or concurrent appends are handled.
  void Update(const pbrpc::OSDWriteResponse& response, bool suppress_truncate_warning,
              bool quiet);
  // Reports the answer's record to the sink (outside the holder's lock).
  void NotifySink(const pbrpc::OSDWriteResponse& response);
  // Update(response, false, false), then NotifySink(response).
  void UpdateAndReport(const pbrpc::OSDWriteResponse& response);
  // A storage write answer: UpdateAndReport of its size record, or, when it carries none,
  // the sink is told that the size changed.
  void AbsorbWriteAnswer(const pbrpc::OSDWriteResponse* file_size_update);
  // Takes the answer's record unconditionally and marks the size initialised.
  void SetFromResponse(const pbrpc::OSDWriteResponse& response);

  // The current record, adjusted for the object offset.
  FileSizeRecord GetFileSize();
  // The current record as stored.
  FileSizeRecord GetRealFileSize();
  // Its logical size alone, without copying the record (the read and write paths).
  int64_t GetRealLogicalFileSize();
  bool file_size_initialized();
  // Whether the last Update was quiet (records absorbed from coding operations).
  bool quiet();
  // The sink given at construction (may be null); told directly of writes whose answer
  // carried no size.
  FileSizeSink* file_size_sink() const { return file_size_sink_; }
  // With the object offset, a size above 0 shrinks by one object; a size between 0 and one
  // object is fatal.
  void MaybeAdjustFileSize(FileSizeRecord* record) const;

 private:
  // Expects mutex_ held.
  int64_t BytesInObjectUnmutexed(int64_t object_no) const;
  // Whether a write-back of the object needs the end-of-file token: it holds the end of file
  // or lies beyond it. Expects mutex_ held.
  bool NeedsTokenUnmutexed(int64_t object_no) const;
  int64_t BytesInObjectOfSize(int64_t object_no, int64_t logical_size) const;
  // Mirrors the record's logical size into logical_size_; after every change of it, under
  // mutex_.
  void PublishUnmutexed();

  const int64_t object_size_;
  const std::string file_id_;
  const bool handle_concurrent_appends_;
  FileSizeSink* const file_size_sink_;
  const bool has_object_offset_;

  Mutex mutex_;
  ConditionVariable eof_token_released_;  // with mutex_
  FileSizeRecord file_size_;              // guarded by mutex_
  bool file_size_initialized_ = false;    // guarded by mutex_
  int64_t eof_token_ = -1;                // guarded by mutex_; object holding the token
  bool quiet_ = false;                    // guarded by mutex_
  // The logical size of file_size_, for the read and write paths without the lock: a reader
  // sees the size of one of the records the holder has held.
  std::atomic<int64_t> logical_size_{0};
};

}  // namespace kelvane

/*
 * Tracks how large a stripe's file is while local writes and storage answers both change it. A
 * writer calls one of the prepare methods, which may hand it the end-of-file token, and ends with
 * CommitWrite, which returns the token and may grow the size. Answers become records, and
 * CompareFileSizeRecords decides in Update whether one replaces the held record. The prepare
 * methods need a first record from Update or SetFromResponse. Changes to the record happen under
 * mutex_ and end in PublishUnmutexed, which keeps the lock-free readers current.
 */
#include "cache/file_size_holder.h"

#include <algorithm>
#include <utility>

#include "cache/file_size_sink.h"
#include "util/logging.h"

namespace kelvane {

int CompareFileSizeRecords(const FileSizeRecord* a, const FileSizeRecord* b) {
  if (a == nullptr || b == nullptr) {
    if (a == b) return 0;
    return a != nullptr ? 1 : -1;
  }
  // The epoch outranks the size because a truncation may shrink the file: epoch 2 with 10 bytes
  // beats epoch 1 with 100.
  if (a->truncate_epoch() != b->truncate_epoch()) {
    return a->truncate_epoch() > b->truncate_epoch() ? 1 : -1;
  }
  if (a->logical_size_in_bytes() != b->logical_size_in_bytes()) {
    return a->logical_size_in_bytes() > b->logical_size_in_bytes() ? 1 : -1;
  }
  // Equal epoch and size: only a change of the space accounting makes `a` newer, and a record
  // without accounting never wipes out accounting that is already known.
  const int a_count = a->allocated_size_record_size();
  const int b_count = b->allocated_size_record_size();
  if (a_count == 0 && b_count > 0) return 0;
  // Fewer entries count as a change too: one entry in `a` against two in `b` gives 1.
  if (a_count != b_count) return 1;
  // Entries are compared by position, so the same entries in another order also give 1.
  for (int i = 0; i < a_count; ++i) {
    const auto& x = a->allocated_size_record(i);
    const auto& y = b->allocated_size_record(i);
    if (x.device_class() != y.device_class() ||
        x.allocated_size_in_bytes() != y.allocated_size_in_bytes() ||
        x.physical_size_in_bytes() != y.physical_size_in_bytes()) {
      return 1;
    }
  }
  return 0;
}

FileSizeRecord FileSizeRecordFromResponse(const pbrpc::OSDWriteResponse& response) {
  FileSizeRecord record;
  if (response.has_size_in_bytes()) {
    record.set_logical_size_in_bytes(response.size_in_bytes());
  }
  if (response.has_truncate_epoch()) {
    record.set_truncate_epoch(response.truncate_epoch());
  }
  // An answer yields at most one accounting entry, and its physical size stays unset.
  if (response.has_allocated_size_in_bytes()) {
    auto* allocated = record.add_allocated_size_record();
    allocated->set_device_class(response.device_class());
    allocated->set_allocated_size_in_bytes(response.allocated_size_in_bytes());
  }
  return record;
}

FileSizeHolder::FileSizeHolder(int64_t object_size, std::string file_id,
                               bool handle_concurrent_appends, FileSizeSink* sink,
                               bool has_object_offset)
    : object_size_(object_size),
      file_id_(std::move(file_id)),
      handle_concurrent_appends_(handle_concurrent_appends),
      file_size_sink_(sink),
      has_object_offset_(has_object_offset) {}

// The need for the token is worked out afresh after each wait, since the previous holder may have
// moved the end of file. With objects of 100 bytes and a size of 150, a second writer of object 1
// waits; once the first commits up to 200, object 1 is full, and the second goes on without the
// token and gets 100.
int64_t FileSizeHolder::PrepareWriteAndMaybeLockEofObject(int64_t object_no) {
  MutexLock lock(&mutex_);
  KCHECK(file_size_initialized_) << file_id_ << " object " << object_no;
  while (true) {
    if (NeedsTokenUnmutexed(object_no)) {
      // The token is not reentrant: a second writer of the same object waits as well.
      if (eof_token_ != -1) {
        eof_token_released_.Wait(&lock);
        continue;
      }
      eof_token_ = object_no;
    }
    return BytesInObjectUnmutexed(object_no);
  }
}

std::optional<int64_t> FileSizeHolder::TryPrepareWriteAndMaybeLockEofObject(int64_t object_no) {
  MutexLock lock(&mutex_);
  KCHECK(file_size_initialized_) << file_id_ << " object " << object_no;
  if (NeedsTokenUnmutexed(object_no)) {
    if (eof_token_ != -1) return std::nullopt;
    eof_token_ = object_no;
  }
  // Counted under the same lock as the token decision, so both rest on one size.
  return BytesInObjectUnmutexed(object_no);
}

int64_t FileSizeHolder::BytesInObject(int64_t object_no) {
  return BytesInObjectOfSize(object_no, logical_size_.load(std::memory_order_acquire));
}

bool FileSizeHolder::NeedsTokenUnmutexed(int64_t object_no) const {
  // A storage answer may carry a negative size; no byte count is made of it.
  const int64_t size = std::max<int64_t>(file_size_.logical_size_in_bytes(), 0);
  const int64_t last_object = size > 0 ? (size - 1) / object_size_ : 0;
  // With objects of 100 bytes and a size of 250, object 2 is partial, so it and later objects need
  // the token. At 200, object 1 is exactly full and needs none, while object 2 does.
  return object_no > last_object || (object_no == last_object && size % object_size_ != 0);
}

int64_t FileSizeHolder::BytesInObjectUnmutexed(int64_t object_no) const {
  return BytesInObjectOfSize(object_no, file_size_.logical_size_in_bytes());
}

void FileSizeHolder::PublishUnmutexed() {
  logical_size_.store(file_size_.logical_size_in_bytes(), std::memory_order_release);
}

int64_t FileSizeHolder::BytesInObjectOfSize(int64_t object_no, int64_t logical_size) const {
  const int64_t size = std::max<int64_t>(logical_size, 0);
  // Also the number of the object where the size ends: for 250 bytes in objects of 100 it is 2, so
  // object 1 has 100 bytes, object 2 has 50 and object 3 has none.
  const int64_t full_objects = size / object_size_;
  if (object_no > full_objects) return 0;
  if (object_no == full_objects) return size % object_size_;
  return object_size_;
}

void FileSizeHolder::CommitWrite(int64_t object_no, const Range& range) {
  MutexLock lock(&mutex_);
  if (eof_token_ == object_no) {
    eof_token_ = -1;
    // Waiters may want different objects, so all of them check again. They cannot run before
    // mutex_ is released, and by then the new size below is in place.
    eof_token_released_.NotifyAll();
  }
  if (range.size() >= 0) {
    const int64_t new_file_size = object_no * object_size_ + range.End();
    KCHECK(new_file_size >= 0) << file_id_ << " object " << object_no << " " << range;
    // A write inside the file leaves the size alone; only CommitTruncate or a replaced record can
    // lower it.
    if (new_file_size > file_size_.logical_size_in_bytes()) {
      file_size_.set_logical_size_in_bytes(new_file_size);
      PublishUnmutexed();
    }
  }
}

void FileSizeHolder::CommitTruncate(int64_t new_size, int64_t truncate_epoch) {
  MutexLock lock(&mutex_);
  // A token still out belongs to a write whose CommitWrite could grow the size again after the
  // cut.
  KCHECK(eof_token_ == -1) << "Truncate was not executed with barrier";
  file_size_.set_logical_size_in_bytes(new_size);
  file_size_.set_truncate_epoch(truncate_epoch);
  PublishUnmutexed();
}

void FileSizeHolder::Update(const pbrpc::OSDWriteResponse& response,
                            bool suppress_truncate_warning, bool quiet) {
  FileSizeRecord record = FileSizeRecordFromResponse(response);
  bool warn = false;
  std::string old_text;
  std::string new_text;
  {
    MutexLock lock(&mutex_);
    if (!file_size_initialized_) {
      // Nothing is held yet to compare with, so the first record is taken as it is.
      file_size_ = std::move(record);
      file_size_initialized_ = true;
      PublishUnmutexed();
    } else if (CompareFileSizeRecords(&record, &file_size_) == 1) {
      if (!handle_concurrent_appends_ && !suppress_truncate_warning &&
          record.has_truncate_epoch() && file_size_.has_truncate_epoch() &&
          record.truncate_epoch() != file_size_.truncate_epoch()) {
        warn = true;
        // Both texts are made before the move below, which overwrites the old record and empties
        // the new one.
        old_text = file_size_.ShortDebugString();
        new_text = record.ShortDebugString();
      }
      file_size_ = std::move(record);
      PublishUnmutexed();
    }
    // Set even when the record was not taken, so it describes the last call and not the held
    // record.
    quiet_ = quiet;
  }
  // Logged after the lock: the log path may run hooks.
  if (warn) {
    KLOG_WARNING << "File " << file_id_ << " was truncated concurrently! "
                 << "Old size " << old_text << ", new size: " << new_text;
  }
}

// Builds the record from the answer, not from the held one, so the sink also hears of answers that
// Update passed over.
void FileSizeHolder::NotifySink(const pbrpc::OSDWriteResponse& response) {
  FileSizeRecord record = FileSizeRecordFromResponse(response);
  if (has_object_offset_ && response.size_in_bytes() > 0) {
    record.set_logical_size_in_bytes(response.size_in_bytes() - object_size_);
  }
  if (file_size_sink_ != nullptr) {
    file_size_sink_->HandleNewFileSizeRecord(record);
  }
}

void FileSizeHolder::AbsorbWriteAnswer(const pbrpc::OSDWriteResponse* file_size_update) {
  if (file_size_update != nullptr) {
    UpdateAndReport(*file_size_update);
  } else if (file_size_sink_ != nullptr) {
    // Without a record there is nothing to compare or store, so the held size stays as it is.
    file_size_sink_->MarkFileSizeDirty();
  }
}

void FileSizeHolder::UpdateAndReport(const pbrpc::OSDWriteResponse& response) {
  Update(response, false, false);
  NotifySink(response);
}

void FileSizeHolder::SetFromResponse(const pbrpc::OSDWriteResponse& response) {
  FileSizeRecord record = FileSizeRecordFromResponse(response);
  MutexLock lock(&mutex_);
  file_size_initialized_ = true;
  // No comparison is made here, so size and epoch may go backwards.
  file_size_ = std::move(record);
  PublishUnmutexed();
}

FileSizeRecord FileSizeHolder::GetFileSize() {
  FileSizeRecord record = GetRealFileSize();
  // Works on the copy; the held record keeps the unshifted size that the token and byte counts
  // use.
  MaybeAdjustFileSize(&record);
  return record;
}

int64_t FileSizeHolder::GetRealLogicalFileSize() {
  // Reads 0 until a first record or commit publishes a size.
  return logical_size_.load(std::memory_order_acquire);
}

FileSizeRecord FileSizeHolder::GetRealFileSize() {
  MutexLock lock(&mutex_);
  return file_size_;
}

bool FileSizeHolder::file_size_initialized() {
  MutexLock lock(&mutex_);
  return file_size_initialized_;
}

bool FileSizeHolder::quiet() {
  MutexLock lock(&mutex_);
  return quiet_;
}

void FileSizeHolder::MaybeAdjustFileSize(FileSizeRecord* file_size) const {
  // With objects of 100 bytes, a size of 250 becomes 150 and 100 becomes 0; an empty file stays at
  // 0.
  if (!has_object_offset_ || file_size->logical_size_in_bytes() <= 0) return;
  KCHECK(file_size->logical_size_in_bytes() >= object_size_)
      << "BUG: file size must mot be 0 < file_size < object_size: "
      << file_size->logical_size_in_bytes();
  file_size->set_logical_size_in_bytes(file_size->logical_size_in_bytes() - object_size_);
}

}  // namespace kelvane

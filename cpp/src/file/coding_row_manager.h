// `CodingRowManager`: the open coding rows of one coded segment (the rows that buffer, encode
// and write back a segment's writes). Owned by its `CodedSegment`, built by the segment's
// constructor and destroyed with it. Rows are not kept yet: the table starts and stays empty
// until the segment's write path creates rows, so `HasRows` answers false and `Close` has
// nothing to write back.
//
// Thread-safe. Lock order: the segment's flush mutex, then `access_mutex_`, then `mutex_`,
// then the segment mutex; `mutex_` guards the row table.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "threads/mutex.h"

namespace kelvane {

class CodedSegment;
class EcStateHolder;

class CodingRowManager {
 public:
  // `state_holder` and `segment` are not owned and outlive the manager. `max_open_rows` is
  // the limit of rows open at once (at least 1 is used).
  CodingRowManager(int32_t data_stripes, int32_t code_stripes, int64_t object_size,
                   int32_t block_size, int64_t max_open_rows, EcStateHolder* state_holder,
                   CodedSegment* segment);
  ~CodingRowManager();
  CodingRowManager(const CodingRowManager&) = delete;
  CodingRowManager& operator=(const CodingRowManager&) = delete;

  // Whether any coding row is open. Takes mutex_.
  bool HasRows();
  // Writes back and drops every open row; afterwards no row is open. Takes access_mutex_,
  // then mutex_.
  void Close();

  int32_t data_stripes() const { return data_stripes_; }
  int32_t code_stripes() const { return code_stripes_; }
  int64_t object_size() const { return object_size_; }
  int32_t block_size() const { return block_size_; }
  int64_t max_open_rows() const { return max_open_rows_; }
  EcStateHolder* state_holder() const { return state_holder_; }
  CodedSegment* segment() const { return segment_; }

 private:
  // A row of the table; its contents arrive with the write path.
  struct Row {};

  const int32_t data_stripes_;
  const int32_t code_stripes_;
  const int64_t object_size_;
  const int32_t block_size_;
  const int64_t max_open_rows_;
  EcStateHolder* const state_holder_;
  CodedSegment* const segment_;

  Mutex access_mutex_;
  Mutex mutex_;
  std::map<int64_t, std::unique_ptr<Row>> rows_;  // guarded by mutex_; key: row number
};

}  // namespace kelvane

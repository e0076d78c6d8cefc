// `ReedSolomonEncoder`: the parity computation and the rebuild of erased blocks of one coding
// row (k data blocks, m parity blocks, all `block_size` bytes) over the ISA-L erasure-code
// primitives. The generator is ISA-L's Cauchy matrix: rows 0..k-1 the identity, rows k..k+m-1
// the parity rows. Block i of a row is data block i for i < k, parity block i - k otherwise.
//
// The matrix and the encode tables never change after construction. `Repair` builds decode
// tables per erasure pattern and keeps those of the last few patterns (the read path repairs
// one block row after another with the same pattern); results are identical either way.
// Thread-safe: any number of Encode and Repair calls may run at once; the pattern cache has a
// mutex of its own that is never held while coding.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "threads/mutex.h"

namespace kelvane {

class ReedSolomonEncoder {
 public:
  // 1 <= k, 1 <= m, k + m <= 255, block_size > 0 (fatal otherwise: a caller's invariant).
  ReedSolomonEncoder(int k, int m, int block_size);
  ~ReedSolomonEncoder();
  ReedSolomonEncoder(const ReedSolomonEncoder&) = delete;
  ReedSolomonEncoder& operator=(const ReedSolomonEncoder&) = delete;

  // Overwrites the m parity blocks `coding[0..m-1]` with the code of the k data blocks
  // `data[0..k-1]`, each block_size bytes.
  void Encode(uint8_t** data, uint8_t** coding) const;
  // Rebuilds in place the blocks listed in `erased_blocks` (ascending block indices; fatal
  // when unsorted, duplicated or out of range) from the others. False, touching no buffer,
  // when more than m are listed; true otherwise (an empty list changes nothing).
  bool Repair(const std::vector<int>& erased_blocks, uint8_t** data, uint8_t** coding);

  int k() const { return k_; }
  int m() const { return m_; }
  int block_size() const { return block_size_; }
  // The (k + m) x k generator, row-major.
  const uint8_t* encode_matrix() const { return encode_matrix_.get(); }

 private:
  // Decode tables for one erasure pattern: e rows expanded for ec_encode_data.
  struct DecodeTables {
    std::vector<int> erased;  // the pattern, ascending
    std::vector<uint8_t> tables;
  };
  static constexpr size_t kCachedPatterns = 4;

  std::shared_ptr<const DecodeTables> GetDecodeTables(const std::vector<int>& erased,
                                                      const std::vector<int>& sources);

  const int k_;
  const int m_;
  const int block_size_;
  std::unique_ptr<uint8_t[]> encode_matrix_;
  std::unique_ptr<uint8_t[]> gf_tables_;

  Mutex cache_mutex_;
  std::array<std::shared_ptr<const DecodeTables>, kCachedPatterns> cache_;  // guarded
  size_t next_victim_ = 0;                                                  // guarded
};

}  // namespace kelvane

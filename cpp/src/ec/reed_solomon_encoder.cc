/*
 * Computes parity and rebuilds lost blocks with ISA-L. The constructor expands the parity rows of
 * the generator into tables that Encode uses as they are. Repair splits a row's blocks into
 * sources and outputs, gets matching tables from GetDecodeTables, and runs the same ISA-L coding
 * routine with them. Those tables come from a small cache shared between calls under cache_mutex_,
 * or from inverting the generator rows of the sources.
 */
#include "ec/reed_solomon_encoder.h"

#include <isa-l.h>

#include <algorithm>
#include <utility>

#include "base/backtrace.h"
#include "metrics/memory_bandwidth_monitor.h"
#include "util/logging.h"

namespace kelvane {

ReedSolomonEncoder::ReedSolomonEncoder(int k, int m, int block_size)
    : k_(k),
      m_(m),
      block_size_(block_size),
      encode_matrix_(new uint8_t[static_cast<size_t>(k + m) * k]),
      gf_tables_(new uint8_t[static_cast<size_t>(k) * m * 32]) {
  KCHECK(k >= 1 && m >= 1 && k + m <= 255 && block_size > 0)
      << "k " << k << " m " << m << " block size " << block_size;
  gf_gen_cauchy1_matrix(encode_matrix_.get(), k + m, k);
  // Skips the k identity rows, which would only copy data. For k = 4 and m = 2 the matrix has 24
  // bytes and the parity rows start at byte 16.
  ec_init_tables(k, m, encode_matrix_.get() + static_cast<size_t>(k) * k, gf_tables_.get());
}

ReedSolomonEncoder::~ReedSolomonEncoder() = default;

void ReedSolomonEncoder::Encode(uint8_t** data, uint8_t** coding) const {
  // Reads the k data blocks, writes the m parity blocks.
  MemoryBandwidthMonitor::RecordRead(static_cast<uint64_t>(k_) * block_size_);
  MemoryBandwidthMonitor::RecordWrite(static_cast<uint64_t>(m_) * block_size_);
  ec_encode_data(block_size_, k_, m_, gf_tables_.get(), data, coding);
}

std::shared_ptr<const ReedSolomonEncoder::DecodeTables> ReedSolomonEncoder::GetDecodeTables(
    const std::vector<int>& erased, const std::vector<int>& sources) {
  {
    MutexLock lock(&cache_mutex_);
    for (const std::shared_ptr<const DecodeTables>& entry : cache_) {
      // Comparing the erased blocks is enough, since Repair derives the sources from them alone.
      // The shared pointer keeps the tables alive for the caller even after their slot is reused.
      if (entry != nullptr && entry->erased == erased) return entry;
    }
  }
  const size_t k = static_cast<size_t>(k_);
  const size_t e = erased.size();
  // B: the rows of the sources; D = B^-1.
  std::vector<uint8_t> b(k * k);
  std::vector<uint8_t> d(k * k);
  for (size_t j = 0; j < k; ++j) {
    std::copy_n(encode_matrix_.get() + static_cast<size_t>(sources[j]) * k, k, b.begin() + j * k);
  }
  // Any k rows of a Cauchy generator are linearly independent, so this inversion succeeds for
  // distinct sources.
  KCHECK_AS(gf_invert_matrix(b.data(), d.data(), k_) >= 0,
            "gf_invert_matrix(b.get(), d.get(), k_) >= 0");
  // C: one row per erased block, applied to the sources.
  std::vector<uint8_t> c(e * k);
  for (size_t p = 0; p < e; ++p) {
    const size_t x = static_cast<size_t>(erased[p]);
    // Row x of the inverse gives data block x directly from the sources.
    if (x < k) {
      std::copy_n(d.begin() + x * k, k, c.begin() + p * k);
      continue;
    }
    // A lost parity block is its generator row applied to the data, and the data is the inverse
    // applied to the sources. Multiplying the two gives one row that works on the sources
    // directly, even if data blocks are lost too.
    const uint8_t* parity_row = encode_matrix_.get() + x * k;
    for (size_t l = 0; l < k; ++l) {
      uint8_t s = 0;
      for (size_t j = 0; j < k; ++j) s ^= gf_mul(d[j * k + l], parity_row[j]);
      c[p * k + l] = s;
    }
  }
  auto entry = std::make_shared<DecodeTables>();
  entry->erased = erased;
  entry->tables.resize(k * std::max<size_t>(e, 1) * 32);
  if (e > 0) ec_init_tables(k_, static_cast<int>(e), c.data(), entry->tables.data());
  MutexLock lock(&cache_mutex_);
  // The mutex was free during the computation, so two threads may build the same pattern and store
  // it twice; that costs a slot but both results are equal. Slots are replaced in turn: 0, 1, 2,
  // 3, 0.
  cache_[next_victim_] = entry;
  next_victim_ = (next_victim_ + 1) % kCachedPatterns;
  return entry;
}

bool ReedSolomonEncoder::Repair(const std::vector<int>& erased_blocks, uint8_t** data,
                                uint8_t** coding) {
  KCHECK_AS(std::is_sorted(erased_blocks.cbegin(), erased_blocks.cend()),
            "std::is_sorted(erased_blocks.cbegin(), erased_blocks.cend())")
      << "Repair requires list of erased_blocks to be sorted. " << DumpStackString();
  const int n = k_ + m_;
  for (size_t i = 0; i < erased_blocks.size(); ++i) {
    KCHECK(erased_blocks[i] >= 0 && erased_blocks[i] < n &&
           (i == 0 || erased_blocks[i] != erased_blocks[i - 1]))
        << "erased block " << erased_blocks[i] << " of " << n;
  }
  const int e = static_cast<int>(erased_blocks.size());
  if (e > m_) return false;
  if (e == 0) return true;

  // Sources: the k lowest-indexed surviving blocks; outputs: the erased ones, ascending.
  std::vector<int> sources;
  sources.reserve(k_);
  std::vector<uint8_t*> source_buffers;
  source_buffers.reserve(k_);
  std::vector<uint8_t*> outputs;
  outputs.reserve(e);
  size_t next_erased = 0;
  // With k = 4, m = 2 and blocks 1 and 4 erased, the sources become 0, 2, 3, 5 and the outputs 1,
  // 4. At most m erased blocks leave at least k survivors, so the sources always fill up.
  for (int i = 0; i < n && (static_cast<int>(sources.size()) < k_ || static_cast<int>(outputs.size()) < e);
       ++i) {
    uint8_t* buffer = i < k_ ? data[i] : coding[i - k_];
    if (next_erased < erased_blocks.size() && erased_blocks[next_erased] == i) {
      outputs.push_back(buffer);
      ++next_erased;
    } else if (static_cast<int>(sources.size()) < k_) {
      sources.push_back(i);
      source_buffers.push_back(buffer);
    }
  }
  const std::shared_ptr<const DecodeTables> tables = GetDecodeTables(erased_blocks, sources);
  // The ISA-L signature takes a non-const pointer but only reads the tables, which other threads
  // may be using.
  ec_encode_data(block_size_, k_, e, const_cast<uint8_t*>(tables->tables.data()),
                 source_buffers.data(), outputs.data());
  return true;
}

}  // namespace kelvane

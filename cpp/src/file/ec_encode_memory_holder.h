// `EcEncodeMemoryHolder`: the table of buffer pointers that one encode or repair of one block
// row of a coding row works on: k data buffers and m parity buffers, indexed by stripe. The
// buffers are not owned (they belong to the stripes' cached objects); `EcRepairMemoryHolder`
// additionally owns the buffers a repair allocated for itself.
//
// Filled by one thread before the coding tasks run, then only read; no lock of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/buffer_view.h"

namespace kelvane {

class EcEncodeMemoryHolder {
 public:
  // `name` (the file name) appears in assertion texts. `encrypted`: some buffer holds the
  // ciphertext of an encrypted stripe, so its bytes are never dumped.
  EcEncodeMemoryHolder(std::string name, int32_t num_data, int32_t num_parity,
                       uint32_t block_row, bool encrypted = false);
  virtual ~EcEncodeMemoryHolder();
  EcEncodeMemoryHolder(const EcEncodeMemoryHolder&) = delete;
  EcEncodeMemoryHolder& operator=(const EcEncodeMemoryHolder&) = delete;

  // Stripe numbers below k address the data table, the others the parity table at
  // stripe_no - k. Fatal for a null pointer and, in GetData, for a buffer never set.
  virtual void SetData(int32_t stripe_no, char* ptr);
  virtual char* GetData(int32_t stripe_no);
  // The tables as the encoder takes them.
  virtual uint8_t** data();
  virtual uint8_t** parity();

  // Logs the first bytes of every buffer at Error level, as signed decimals. File content in
  // the log: only with the option "ec.debug_dump_block_data" on, at most 64 bytes per buffer,
  // and never for encrypted stripes (then only a note is logged).
  virtual void DumpData(const std::string& prefix, int32_t num_bytes);
  // Logs the CRC-32C of the first `num_bytes` bytes of every buffer at Error level.
  virtual void DumpChecksums(const std::string& prefix, int32_t num_bytes);
  // The text DumpData logs; empty when dumping is not allowed.
  std::string DataDumpText(const std::string& prefix, int32_t num_bytes);
  std::string ChecksumDumpText(const std::string& prefix, int32_t num_bytes);

  int32_t num_data() const { return num_data_; }
  int32_t num_parity() const { return num_parity_; }
  uint32_t block_row() const { return block_row_; }

  // The most bytes of one buffer DumpData writes.
  static constexpr int32_t kMaxDumpedBytes = 64;

 protected:
  const std::string name_;
  const uint32_t block_row_;
  const int32_t num_data_;
  const int32_t num_parity_;
  const bool encrypted_;
  std::unique_ptr<char*[]> data_;
  std::unique_ptr<char*[]> parity_;
};

// The table of a repair, which owns the buffers it allocated (released with it).
class EcRepairMemoryHolder : public EcEncodeMemoryHolder {
 public:
  // A pooled block of `block_size` bytes for every stripe, contents not initialised.
  EcRepairMemoryHolder(std::string name, int32_t num_data, int32_t num_parity,
                       int32_t block_size);
  // A zeroed pooled block for each stripe of `erased`; the other stripes are the caller's to
  // set. Fatal for a stripe outside the row.
  EcRepairMemoryHolder(std::string name, int32_t num_data, int32_t num_parity,
                       const std::vector<int32_t>& erased, int32_t block_size);
  ~EcRepairMemoryHolder() override;

  // Keeps `buffer` alive as long as the table.
  void AddOwnedBuffer(BufferView buffer) { owned_buffers_.push_back(std::move(buffer)); }

 private:
  std::vector<BufferView> owned_buffers_;
};

}  // namespace kelvane

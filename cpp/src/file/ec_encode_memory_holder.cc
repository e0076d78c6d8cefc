/*
 * Keeps two pointer tables, one for data and one for parity, that present a block row's buffers to
 * an encoder as plain arrays. A caller fills the slots by stripe number, then passes both arrays
 * to the encoder or looks up single buffers. The dump methods walk the same slots, data first, and
 * number the parity entries after the data ones, so log output uses stripe numbers throughout. The
 * repair variant fills slots with pooled blocks and holds their views, which keeps the raw
 * pointers in the tables valid.
 */
#include "file/ec_encode_memory_holder.h"

#include <algorithm>
#include <sstream>

#include "base/crc32c.h"
#include "file/file_options.h"
#include "net/buffer_pool.h"
#include "net/scoped_global_buffer_pool.h"
#include "util/logging.h"

namespace kelvane {

// The trailing `()` on each array sets every slot to null, which is how GetData and the dumps
// recognise a stripe that was never set.
EcEncodeMemoryHolder::EcEncodeMemoryHolder(std::string name, int32_t num_data,
                                           int32_t num_parity, uint32_t block_row,
                                           bool encrypted)
    : name_(std::move(name)),
      block_row_(block_row),
      num_data_(num_data),
      num_parity_(num_parity),
      encrypted_(encrypted),
      data_(new char*[static_cast<size_t>(num_data)]()),
      parity_(new char*[static_cast<size_t>(num_parity)]()) {}

EcEncodeMemoryHolder::~EcEncodeMemoryHolder() = default;

// With 6 data and 3 parity stripes, stripe 7 lands in parity_[1]. Setting a stripe again only
// replaces the pointer; the earlier buffer is not freed.
void EcEncodeMemoryHolder::SetData(int32_t stripe_no, char* ptr) {
  KCHECK(ptr != nullptr) << name_ << " " << stripe_no;
  KCHECK(stripe_no >= 0 && stripe_no < num_data_ + num_parity_) << name_ << " " << stripe_no;
  if (stripe_no < num_data_) {
    data_[stripe_no] = ptr;
  } else {
    parity_[stripe_no - num_data_] = ptr;
  }
}

char* EcEncodeMemoryHolder::GetData(int32_t stripe_no) {
  KCHECK(stripe_no >= 0 && stripe_no < num_data_ + num_parity_) << name_ << " " << stripe_no;
  if (stripe_no < num_data_) {
    KCHECK(data_[stripe_no] != nullptr) << name_ << " " << stripe_no;
    return data_[stripe_no];
  }
  KCHECK(parity_[stripe_no - num_data_] != nullptr) << name_ << " " << stripe_no;
  return parity_[stripe_no - num_data_];
}

// Unlike GetData, this does not check for null slots, so every stripe the encoder will touch must
// be set first.
uint8_t** EcEncodeMemoryHolder::data() { return reinterpret_cast<uint8_t**>(data_.get()); }

uint8_t** EcEncodeMemoryHolder::parity() { return reinterpret_cast<uint8_t**>(parity_.get()); }

std::string EcEncodeMemoryHolder::DataDumpText(const std::string& prefix, int32_t num_bytes) {
  if (!kEcDebugDumpBlockData.Get() || encrypted_) return "";
  // A request for 200 bytes is cut to 64 and a negative one becomes 0. Buffer sizes are unknown
  // here, so each buffer must hold at least this many bytes.
  const int32_t bytes = std::clamp(num_bytes, 0, kMaxDumpedBytes);
  std::ostringstream text;
  text << prefix << " ";
  const auto dump = [&](int32_t index, const char* buffer) {
    text << "[" << index << " | " << static_cast<const void*>(buffer) << "] ";
    if (buffer == nullptr) return;
    for (int32_t i = 0; i < bytes; ++i) {
      // The inner cast makes byte 0xFF print as -1 even where char is unsigned; the outer one
      // makes the stream print a number, not a character.
      text << static_cast<int32_t>(static_cast<int8_t>(buffer[i])) << " ";
    }
  };
  for (int32_t i = 0; i < num_data_; ++i) dump(i, data_[i]);
  for (int32_t j = 0; j < num_parity_; ++j) dump(num_data_ + j, parity_[j]);
  return text.str();
}

// Has no 64-byte cap: every set buffer must hold `num_bytes` bytes. An unset slot prints 0 as its
// checksum.
std::string EcEncodeMemoryHolder::ChecksumDumpText(const std::string& prefix,
                                                   int32_t num_bytes) {
  std::ostringstream text;
  text << prefix << " " << block_row_ << " ";
  const auto dump = [&](int32_t index, const char* buffer) {
    text << "[" << index << " | " << static_cast<const void*>(buffer) << "] ";
    text << (buffer == nullptr ? 0u : Crc32c(buffer, std::max(0, num_bytes))) << " ";
  };
  for (int32_t i = 0; i < num_data_; ++i) dump(i, data_[i]);
  for (int32_t j = 0; j < num_parity_; ++j) dump(num_data_ + j, parity_[j]);
  return text.str();
}

void EcEncodeMemoryHolder::DumpData(const std::string& prefix, int32_t num_bytes) {
  if (!Logging::ShouldLogAt(kLogError)) return;
  const std::string text = DataDumpText(prefix, num_bytes);
  // Permitted text contains at least the prefix and a space, so empty means that dumping was
  // refused.
  if (text.empty()) {
    KLOG_ERROR << prefix << " (block contents of " << name_ << " not logged)";
  } else {
    KLOG_ERROR << text;
  }
}

void EcEncodeMemoryHolder::DumpChecksums(const std::string& prefix, int32_t num_bytes) {
  if (!Logging::ShouldLogAt(kLogError)) return;
  KLOG_ERROR << ChecksumDumpText(prefix, num_bytes);
}

EcRepairMemoryHolder::EcRepairMemoryHolder(std::string name, int32_t num_data,
                                           int32_t num_parity, int32_t block_size)
    : EcEncodeMemoryHolder(std::move(name), num_data, num_parity, /*block_row=*/0) {
  owned_buffers_.reserve(static_cast<size_t>(num_data + num_parity));
  for (int32_t stripe = 0; stripe < num_data + num_parity; ++stripe) {
    BufferView block = ScopedGlobalBufferPool::GetBufferPool()->AllocateView(block_size);
    // The table keeps a raw pointer while the view moves into the list, so the block must stay at
    // the same address across the move.
    SetData(stripe, reinterpret_cast<char*>(block.data()));
    owned_buffers_.push_back(std::move(block));
  }
}

EcRepairMemoryHolder::EcRepairMemoryHolder(std::string name, int32_t num_data,
                                           int32_t num_parity,
                                           const std::vector<int32_t>& erased,
                                           int32_t block_size)
    : EcEncodeMemoryHolder(std::move(name), num_data, num_parity, /*block_row=*/0) {
  owned_buffers_.reserve(erased.size());
  // Stripes not listed stay null, and GetData on them is fatal until the caller sets them.
  for (int32_t stripe : erased) {
    BufferView block = ScopedGlobalBufferPool::GetBufferPool()->AllocateView(block_size);
    block.ZeroRange(Range(0, block_size));
    SetData(stripe, reinterpret_cast<char*>(block.data()));
    owned_buffers_.push_back(std::move(block));
  }
}

// The views go before the tables (the base's members) that point into them.
EcRepairMemoryHolder::~EcRepairMemoryHolder() { owned_buffers_.clear(); }

}  // namespace kelvane

#include "cache/crypto_buffer_operations.h"

#include <cerrno>
#include <cstdint>
#include <limits>
#include <string>

#include "base/kelvane_exception.h"

namespace kelvane {
namespace {

constexpr int64_t kTweakLimit = int64_t{1} << 31;

}  // namespace

int32_t EncryptionBlockNumber(int64_t object_no, int32_t first_block_in_object,
                              int64_t object_size, int32_t block_size) {
  if (block_size <= 0 || object_size < 0) {
    throw PosixErrorException(EINVAL, "Invalid encryption geometry: object size " +
                                          std::to_string(object_size) + ", block size " +
                                          std::to_string(block_size));
  }
  const int64_t blocks_per_object = object_size / block_size;
  int64_t block_no = 0;
  if (__builtin_mul_overflow(object_no, blocks_per_object, &block_no) ||
      __builtin_add_overflow(block_no, int64_t{first_block_in_object}, &block_no) ||
      block_no < 0 || block_no >= kTweakLimit) {
    throw PosixErrorException(
        EFBIG, "Block " + std::to_string(first_block_in_object) + " of object " +
                   std::to_string(object_no) + " lies beyond the encrypted part of a file");
  }
  return static_cast<int32_t>(block_no);
}

}  // namespace kelvane

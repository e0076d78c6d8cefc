// The block layer of every exchange of file data with a storage service: per-block CRCs
// (`ComputeCrc`), turning a read answer's block list and data part into bytes in the right
// buffers (`BlockChecksummer`), assembling the block list and data views of a write or
// deallocation request (`BlockMetadataBuilder`, `WriteDataContext`), and the two adaptors
// through which uncached reads and writes use the same code as the cached objects
// (`DirectReadTarget`, `DirectWriteSource`).
//
// A stripe's BlockChecksummer and BlockMetadataBuilder are immutable after construction and
// used by all operations of the stripe at once. A WriteDataContext belongs to one request.
// Read answers come from outside: a malformed one is refused with an error, never asserted on.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cache/cached_object.h"
#include "data/STORAGESERVICE.pb.h"
#include "net/buffer_view.h"

#include <google/protobuf/arena.h>

namespace kelvane {

class BlockMarkerView;
class CacheConfiguration;

using BlockMetadataList = google::protobuf::RepeatedPtrField<osd::BlockMetadata>;

// The arena options of one storage request and its answer: 256-byte first block, blocks of
// up to 8 KiB (or `max_block_size` when above 0); `initial_block` (may be null) is a caller's
// first block, e.g. on the stack.
google::protobuf::ArenaOptions StorageMessageArenaOptions(char* initial_block = nullptr,
                                                          size_t initial_block_size = 0,
                                                          size_t max_block_size = 0);

// The CRC of `length` bytes at `data` followed by `trailing_zeros` zero bytes: method 1
// (named CRC_32C on the wire, but the zlib CRC-32, which stored data depend on) or method 3
// (CRC-32C). Counts `length` bytes as read in the memory-bandwidth monitor. Any other method
// throws KelvaneException "Unsupported CRC method " + the method's name.
uint32_t ComputeCrc(int32_t crc_method, const void* data, int64_t length,
                    int64_t trailing_zeros);
// The CRC of `length` zero bytes, without touching memory (O(log length)); the values of
// power-of-two lengths (block sizes) are computed once per method and remembered.
uint32_t ComputeZeroCrc(int32_t crc_method, int64_t length);

// Processes read answers of one stripe.
class BlockChecksummer {
 public:
  // `config` is the file's, not owned, and must outlive the checksummer.
  BlockChecksummer(int32_t block_size, const CacheConfiguration* config);
  virtual ~BlockChecksummer() = default;

  // Delivers the blocks of `blocks` (data of the i-th entry at i * block_size in `data`) into
  // the views `target` gives, zero-filling padding and deallocated blocks and short views,
  // and checks each block's CRC when the file asks for it. With `requested_blocks`, only
  // those block numbers (ascending) are taken and the walk ends when they are consumed. With
  // `data_in_place`, the target's views already are the answer's data: nothing is copied.
  // Blocks whose range `already_present` marks are neither copied nor checked. Returns the
  // bytes delivered, or -1 on a CRC mismatch with the reason in `error_text` (may be null).
  // A malformed answer (blocks out of order, a block list needing more data than `data`
  // holds, a last block without `block_length`, or with one outside [0, block size], where
  // the format keeps block lengths) throws ErrorResponseException (IO_ERROR, EIO) after
  // logging it, before the offending block is touched; nothing negative reaches the buffers
  // or the CRC. Only the last listed slot may be short or empty; padding and deallocated
  // blocks need no data.
  virtual int64_t Process(const BufferView& data, const BlockMetadataList& blocks,
                          const std::vector<int32_t>* requested_blocks,
                          ReadToCacheTarget* target, bool data_in_place,
                          BlockMarkerView* already_present, std::string* error_text) const;

  int32_t block_size() const { return block_size_; }

 private:
  const int32_t block_size_;
  const CacheConfiguration* const config_;
};

// Assembles one write or deallocation request. The caller moves block_list() into
// WriteRequest.block_metadata (same arena) and sends data_views() as the data part; the
// views refer to the source's buffers, which must stay unchanged until the request ended.
class WriteDataContext {
 public:
  // Built by BlockMetadataBuilder::Create. `arena` may be null: the context then owns one.
  WriteDataContext(int32_t block_size, const CacheConfiguration* config, int64_t data_length,
                   uint32_t zero_block_crc, WriteFromCacheSource* source,
                   google::protobuf::Arena* arena);
  ~WriteDataContext();
  WriteDataContext(const WriteDataContext&) = delete;
  WriteDataContext& operator=(const WriteDataContext&) = delete;

  // Lists the source's blocks from `first_block` on (a block whose view is empty is left
  // out), with lengths, offsets and CRCs; counts "/client/storage/unaligned_write" for an
  // unaligned write.
  void Process(int32_t first_block);
  // Lists, from `first_block` on, the blocks that lie wholly below `bytes_below_eof` bytes
  // of the object as deallocated zero blocks; no data.
  void ProcessDeallocate(int32_t first_block, int64_t bytes_below_eof);

  // 0 means there is nothing to send.
  int64_t blocks_added() const { return blocks_added_; }
  int64_t number_of_blocks() const { return number_of_blocks_; }
  BlockMetadataList* block_list() { return block_list_; }
  const std::vector<BufferView>& data_views() const { return data_views_; }
  google::protobuf::Arena* arena() const { return arena_; }

 private:
  const int32_t block_size_;
  const CacheConfiguration* const config_;
  const int64_t data_length_;
  int64_t number_of_blocks_ = 0;
  const uint32_t zero_block_crc_;
  std::unique_ptr<google::protobuf::Arena> owned_arena_;
  google::protobuf::Arena* arena_;
  BlockMetadataList* block_list_;  // on arena_
  int64_t blocks_added_ = 0;
  WriteFromCacheSource* const source_;
  std::vector<BufferView> data_views_;
};

// Creates the WriteDataContexts of one stripe.
class BlockMetadataBuilder {
 public:
  // Computes the zero-block CRC under the file's CRC method (when the file computes CRCs).
  BlockMetadataBuilder(int32_t block_size, const CacheConfiguration* config);
  virtual ~BlockMetadataBuilder() = default;

  virtual std::unique_ptr<WriteDataContext> Create(int64_t data_length,
                                                   WriteFromCacheSource* source,
                                                   google::protobuf::Arena* arena) const;

 private:
  const int32_t block_size_;
  const CacheConfiguration* const config_;
  const uint32_t zero_block_crc_;
};

// The caller's buffer of a direct read as a read target: `target` (not owned) holds the
// range that begins at byte `range_begin` of the object.
class DirectReadTarget : public ReadToCacheTarget {
 public:
  DirectReadTarget(int32_t block_size, int64_t range_begin, const BufferView* target);
  BufferView GetBlockDataForRead(int32_t block_no, int64_t* offset_in_block) override;

 private:
  const int32_t block_size_;
  const int64_t range_begin_;
  const BufferView* const target_;
};

// The caller's memory of a direct write as a write source, without copying. `no_data` for a
// deallocation.
class DirectWriteSource : public WriteFromCacheSource {
 public:
  DirectWriteSource(int32_t block_size, int32_t first_block_no, int64_t offset_in_first_block,
                    int64_t data_length, const char* data, bool no_data);
  BufferView GetBlockDataForWrite(int32_t block_no) override;
  int64_t GetOffsetInFirstBlock() override { return offset_in_first_block_; }
  // The current value of "enable-unaligned-direct-io".
  bool AllowsUnalignedWrite() override;

 private:
  const int32_t block_size_;
  const int32_t first_block_no_;
  const int64_t offset_in_first_block_;
  const int64_t data_length_;
  BufferView data_;
};

}  // namespace kelvane

// `QuorumReadHandler`: one quorum read of the first object of a small replicated file. The
// data is read from one replica and the object's version from another, both with
// `inconsistentRead` (which does not go through the primary), on two clones of the stripe's
// channel. When both replicas agree (same object version and size record, different devices)
// the data and the size are current and the separate size request and first read are saved.
//
// Lives on the caller's stack for one DoRead; used by one thread. Nothing it holds outlives
// it; the cache and configuration it is given must outlive it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include <google/protobuf/arena.h>

#include "cache/block_marker.h"
#include "data/STORAGESERVICE.pb.h"
#include "data/STORAGESERVICE.rpc.h"
#include "metadata/GlobalTypes.pb.h"
#include "net/buffer_view.h"
#include "rpc/rpc_control.h"

namespace kelvane {

class BlockChecksummer;
class CacheConfiguration;
class ObjectCacheIO;

class QuorumReadHandler {
 public:
  // Clones the stripe client's channel twice (each clone forgets its target choice) and puts
  // the two stubs in a random order that is the same for every handler of the process.
  QuorumReadHandler(const std::string& file_name, osd::StorageService* storage_service,
                    int64_t object_size, int32_t block_size, CacheConfiguration* config,
                    BlockChecksummer* block_checksummer, ObjectCacheIO* cache);
  ~QuorumReadHandler();
  QuorumReadHandler(const QuorumReadHandler&) = delete;
  QuorumReadHandler& operator=(const QuorumReadHandler&) = delete;

  // Reads `bytes_to_read` bytes of object 0 from one replica and its version from the other.
  // True when both agree and the data passed its CRC check. Any failure (an RPC error, a CRC
  // mismatch, a malformed answer) is false: the quorum read is only an optimisation and the
  // caller then asks for the size in the ordinary way.
  bool DoRead(int64_t bytes_to_read, int64_t expected_size);

  // Valid after a DoRead that returned true.
  pbrpc::OSDWriteResponse GetFileSizeUpdate() const;
  const char* GetData() const;
  int64_t GetBytesRead() const { return bytes_read_; }
  BlockMarker GetPaddingBlocks() const { return padding_blocks_; }

 private:
  void ReadPrimaryAsync(int64_t bytes_to_read, int64_t expected_size);
  void ReadSecondaryAsync();
  // Checks the first answer's CRCs into data_; false (with `error`) on a mismatch or an
  // answer that is not whole blocks where it must be.
  bool VerifyResponseCrc(std::string* error);
  // Marks the first answer's padding blocks; false when its block list does not start at
  // block 0.
  bool SetPaddingBlocks(std::string* error);

  const std::string& file_name_;
  const int64_t object_size_;
  const int32_t block_size_;
  CacheConfiguration* const config_;
  osd::StorageService* first_channel_ = nullptr;
  osd::StorageService* second_channel_ = nullptr;
  // In the handler, not on the heap; each owns its clone of the channel.
  std::array<std::optional<osd::StorageService>, 2> owned_stubs_;
  RpcControl first_control_;
  RpcControl second_control_;
  // The first block of arena_: the two requests and answers of a small file fit in it, so a
  // quorum read allocates no arena memory from the heap.
  alignas(16) char first_block_[4096];
  google::protobuf::Arena arena_;
  osd::StorageServiceResponse* first_response_ = nullptr;
  osd::StorageServiceResponse* second_response_ = nullptr;
  BlockChecksummer* const block_checksummer_;
  ObjectCacheIO* const cache_;
  BufferView data_;
  int64_t bytes_read_ = 0;
  BlockMarker padding_blocks_;
};

}  // namespace kelvane

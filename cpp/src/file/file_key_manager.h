// `FileKeyManager`: the encryption context of one encrypted file and one key per segment (by
// the segment's start offset), as the metadata service hands them out with the layout; makes
// the block crypter of a segment. Only keys owned by the system are supported. Key bytes are
// wiped when the manager goes.
//
// No lock of its own: the file fills it while applying a layout and reads it afterwards, and
// its own locking orders the two.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "metadata/FILEDATAMODEL.pb.h"

namespace kelvane {

class BlockCrypto;

class FileKeyManager {
 public:
  // `global_file_id` (not owned) names the file in assertion messages. The context's key
  // owner must be SYSTEM (fatal otherwise; the file refuses others before).
  FileKeyManager(const pbrpc::FileEncryptionContext& context, const std::string* global_file_id);
  // Wipes the keys.
  virtual ~FileKeyManager();
  FileKeyManager(const FileKeyManager&) = delete;
  FileKeyManager& operator=(const FileKeyManager&) = delete;

  // Stores a copy of the segment's key; a key already stored for the offset stays. The key
  // must not be empty (fatal).
  void SetSegmentKey(int64_t segment_start_offset, const pbrpc::SegmentEncryptionKey& key);
  // The key bytes of the segment starting exactly at the offset; fatal when not loaded.
  const std::string& GetKey(int64_t segment_start_offset) const;
  // A new crypter over the segment's key with the context's method (AES-XTS 128 or 256).
  virtual std::unique_ptr<BlockCrypto> CreateBlockCrypto(int64_t segment_start_offset) const;
  // Forgets every key (without wiping).
  void ClearKeys();
  // Overwrites every key's bytes with zeros.
  void WipeKeys();

  bool uses_system_keys() const;

 private:
  pbrpc::FileEncryptionContext encryption_context_;
  const std::string* global_file_id_;
  std::map<int64_t, pbrpc::SegmentEncryptionKey> keys_;
};

}  // namespace kelvane

/*
 * Keeps the segment keys of an encrypted file and builds block crypters from them. SetSegmentKey
 * must run for a segment before GetKey or CreateBlockCrypto asks for it, and the offset is looked
 * up exactly, not by range.
 */
#include "file/file_key_manager.h"

#include <openssl/crypto.h>

#include "base/block_crypto.h"
#include "base/openssl_aes_crypt.h"
#include "util/logging.h"

namespace kelvane {

FileKeyManager::FileKeyManager(const pbrpc::FileEncryptionContext& context,
                               const std::string* global_file_id)
    : encryption_context_(context), global_file_id_(global_file_id) {
  KCHECK(encryption_context_.key_owner() == pbrpc::FileEncryptionContext_FileKeyOwner_SYSTEM);
}

FileKeyManager::~FileKeyManager() { WipeKeys(); }

bool FileKeyManager::uses_system_keys() const {
  return encryption_context_.key_owner() == pbrpc::FileEncryptionContext_FileKeyOwner_SYSTEM;
}

void FileKeyManager::SetSegmentKey(int64_t segment_start_offset,
                                   const pbrpc::SegmentEncryptionKey& segment_key) {
  KCHECK(uses_system_keys()) << "Only SYSTEM keys supported";
  KCHECK(!segment_key.segment_key().empty());
  // A segment keeps its first key: the cipher of a cache may already use it.
  keys_.try_emplace(segment_start_offset, segment_key);
}

// The reference points into the map. Adding other segments leaves it valid, as map nodes do not
// move, but ClearKeys ends it.
const std::string& FileKeyManager::GetKey(int64_t segment_start_offset) const {
  KCHECK(uses_system_keys()) << "Only SYSTEM keys supported";
  const auto search = keys_.find(segment_start_offset);
  KCHECK(search != keys_.end()) << (global_file_id_ != nullptr ? *global_file_id_ : "")
                                << " Requested key for segment " << segment_start_offset
                                << " not loaded";
  return search->second.segment_key();
}

std::unique_ptr<BlockCrypto> FileKeyManager::CreateBlockCrypto(
    int64_t segment_start_offset) const {
  return std::make_unique<OpenSslAesCrypt>(GetKey(segment_start_offset),
                                           encryption_context_.file_encryption_method());
}

void FileKeyManager::ClearKeys() { keys_.clear(); }

void FileKeyManager::WipeKeys() {
  for (auto& [offset, key] : keys_) {
    std::string* bytes = key.mutable_segment_key();
    // OPENSSL_cleanse is used because a plain memset just before the memory is freed may be
    // optimized away. The entries stay in the map with their length, so GetKey would then return
    // zeros.
    OPENSSL_cleanse(bytes->data(), bytes->size());
  }
}

}  // namespace kelvane

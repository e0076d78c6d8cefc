/*
 * Keeps one file's segment keys in a map by start offset and builds block crypters from them, each
 * using the file-wide encryption method. SetSegmentKey must have stored an offset before GetKey or
 * CreateBlockCrypto asks for it. ClearKeys and the destructor share ReleaseKeys, which wipes
 * first, then reports to the observer, then frees.
 */
#include "io/file_key_manager.h"

#include <openssl/crypto.h>

#include <atomic>

#include "base/block_crypto.h"
#include "base/kelvane_exception.h"
#include "base/openssl_aes_crypt.h"
#include "util/logging.h"

namespace kelvane {

namespace {

// One for the whole process, hence atomic: it may be set on one thread while a manager releases
// keys on another.
std::atomic<FileKeyManager::KeyReleaseObserver> key_release_observer{nullptr};

}  // namespace

// The context and the keys come from the metadata service: a bad one is refused, never fatal.
FileKeyManager::FileKeyManager(const pbrpc::FileEncryptionContext& context,
                               const std::string* global_file_id)
    : encryption_context_(context), global_file_id_(global_file_id) {
  if (!uses_system_keys()) throw KelvaneException("Unsupported key owner scheme");
}

FileKeyManager::~FileKeyManager() { ReleaseKeys(); }

void FileKeyManager::SetKeyReleaseObserverForTesting(KeyReleaseObserver observer) {
  key_release_observer.store(observer);
}

bool FileKeyManager::uses_system_keys() const {
  return encryption_context_.key_owner() == pbrpc::FileEncryptionContext_FileKeyOwner_SYSTEM;
}

const std::string& FileKeyManager::FileIdText() const {
  static const std::string* const kNone = new std::string();
  return global_file_id_ != nullptr ? *global_file_id_ : *kNone;
}

void FileKeyManager::SetSegmentKey(int64_t segment_start_offset,
                                   const pbrpc::SegmentEncryptionKey& segment_key) {
  KCHECK(uses_system_keys()) << "Only SYSTEM keys supported";
  if (segment_key.segment_key().empty()) {
    throw KelvaneException("Received empty segment key for " + FileIdText());
  }
  // A segment keeps its first key: the cipher of a cache may already use it. Looking first
  // means a refused key is never copied, so there is nothing of it to wipe.
  if (keys_.contains(segment_start_offset)) return;
  keys_.emplace(segment_start_offset, segment_key);
}

const std::string& FileKeyManager::GetKey(int64_t segment_start_offset) const {
  KCHECK(uses_system_keys()) << "Only SYSTEM keys supported";
  // Only the exact start offset matches: with a key stored for 0, asking for 4096 throws even if
  // that byte lies in the same segment.
  const auto search = keys_.find(segment_start_offset);
  if (search == keys_.end()) {
    throw KelvaneException(FileIdText() + " Requested key for segment " +
                           std::to_string(segment_start_offset) + " not loaded");
  }
  // The reference points into the map entry: WipeKeys zeroes the bytes behind it, and ClearKeys
  // leaves it dangling.
  return search->second.segment_key();
}

std::unique_ptr<BlockCrypto> FileKeyManager::CreateBlockCrypto(int64_t segment_start_offset) const {
  return std::make_unique<OpenSslAesCrypt>(GetKey(segment_start_offset),
                                           encryption_context_.file_encryption_method());
}

void FileKeyManager::ClearKeys() { ReleaseKeys(); }

void FileKeyManager::WipeKeys() {
  for (auto& [offset, key] : keys_) {
    std::string* bytes = key.mutable_segment_key();
    // A plain memset just before the memory is freed could be dropped as a dead store;
    // OPENSSL_cleanse is not.
    OPENSSL_cleanse(bytes->data(), bytes->size());
  }
}

void FileKeyManager::ReleaseKeys() {
  WipeKeys();
  // Loaded once, so a concurrent change cannot swap in null between the test and the calls.
  if (KeyReleaseObserver observer = key_release_observer.load(); observer != nullptr) {
    for (const auto& [offset, key] : keys_) observer(key.segment_key());
  }
  keys_.clear();
}

}  // namespace kelvane

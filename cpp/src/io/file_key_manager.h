// `FileKeyManager`: the encryption context of one encrypted file and one key per segment (by
// the segment's start offset), as the metadata service hands them out with the layout; makes
// the block crypter of a segment. Only keys owned by the system are supported. Key bytes are
// secrets: they are wiped before their memory is given back.
//
// No lock of its own: the file fills it while applying a layout and reads it afterwards, and
// its own locking orders the two.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "metadata/FILEDATAMODEL.pb.h"

namespace kelvane {

class BlockCrypto;

class FileKeyManager {
 public:
  // `global_file_id` (not owned, may be null) names the file in error messages. Throws
  // KelvaneException "Unsupported key owner scheme" unless the context's key owner is SYSTEM.
  FileKeyManager(const pbrpc::FileEncryptionContext& context, const std::string* global_file_id);
  // Wipes the keys, then frees them.
  virtual ~FileKeyManager();
  FileKeyManager(const FileKeyManager&) = delete;
  FileKeyManager& operator=(const FileKeyManager&) = delete;

  // Stores a copy of the segment's key; when the offset already has a key, that one stays
  // and the new one is never copied. Throws KelvaneException "Received empty segment key
  // for <global file id>" for an empty key.
  void SetSegmentKey(int64_t segment_start_offset, const pbrpc::SegmentEncryptionKey& key);
  // The key bytes of the segment starting exactly at the offset. Throws KelvaneException
  // "<global file id> Requested key for segment <offset> not loaded" when there is none.
  const std::string& GetKey(int64_t segment_start_offset) const;
  // A new crypter over the segment's key with the context's method (AES-XTS 128 or 256).
  // Throws as GetKey does, and as OpenSslAesCrypt does for a key that does not fit.
  virtual std::unique_ptr<BlockCrypto> CreateBlockCrypto(int64_t segment_start_offset) const;
  // Wipes every key, then forgets them all.
  void ClearKeys();
  // Overwrites every key's bytes with zeros, in offset order; the entries stay.
  void WipeKeys();

  bool uses_system_keys() const;

  // Test seam: called with each key's bytes after the wipe, just before ClearKeys or the
  // destructor frees them. Process-wide; null (the default) for none.
  using KeyReleaseObserver = void (*)(std::string_view key_bytes);
  static void SetKeyReleaseObserverForTesting(KeyReleaseObserver observer);

 private:
  // Wipes, reports and frees every key.
  void ReleaseKeys();
  const std::string& FileIdText() const;

  pbrpc::FileEncryptionContext encryption_context_;
  const std::string* global_file_id_;
  std::map<int64_t, pbrpc::SegmentEncryptionKey> keys_;
};

}  // namespace kelvane

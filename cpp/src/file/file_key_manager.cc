// Placeholder bodies until the real ones land.
#include "file/file_key_manager.h"
#include "base/block_crypto.h"
#include <cstdlib>

namespace kelvane {

#define KELVANE_PLACEHOLDER std::abort()

FileKeyManager::FileKeyManager(const pbrpc::FileEncryptionContext&, const std::string*) { KELVANE_PLACEHOLDER; }
FileKeyManager::~FileKeyManager() { KELVANE_PLACEHOLDER; }
void FileKeyManager::SetSegmentKey(int64_t, const pbrpc::SegmentEncryptionKey&) { KELVANE_PLACEHOLDER; }
const std::string& FileKeyManager::GetKey(int64_t) const { KELVANE_PLACEHOLDER; }
std::unique_ptr<BlockCrypto> FileKeyManager::CreateBlockCrypto(int64_t) const { KELVANE_PLACEHOLDER; }
void FileKeyManager::ClearKeys() { KELVANE_PLACEHOLDER; }
void FileKeyManager::WipeKeys() { KELVANE_PLACEHOLDER; }
bool FileKeyManager::uses_system_keys() const { KELVANE_PLACEHOLDER; }

}  // namespace kelvane

// Placeholder bodies until the real ones land.
#include "io/file_stripe.h"
#include "io/base_file.h"
#include <cstdlib>

namespace kelvane {

#define KELVANE_PLACEHOLDER std::abort()

FileStripe::FileStripe(int32_t n, int64_t w, int64_t c, std::unique_ptr<BaseFile>, FileSizeSinkWithSource* s, UpdateSegmentSizeCallback, StripeObjectCallback, PagecacheStoreCallback) : stripe_no_(n), data_stripes_(w), chunk_size_(c), segment_(s), is_coding_stripe_(n >= w) { KELVANE_PLACEHOLDER; }
FileStripe::~FileStripe() { KELVANE_PLACEHOLDER; }
int64_t FileStripe::GetStripeSize(int64_t) const { KELVANE_PLACEHOLDER; }
int64_t FileStripe::GetSegmentSize(int64_t) const { KELVANE_PLACEHOLDER; }
bool FileStripe::MarkFileSizeDirty() { KELVANE_PLACEHOLDER; }
void FileStripe::HandleNewFileSizeRecord(const pbrpc::UpdateFileSizeRequest_FileSizeRecord&) { KELVANE_PLACEHOLDER; }
ObjectCacheIO* FileStripe::GetObjectCacheIO() const { KELVANE_PLACEHOLDER; }

}  // namespace kelvane

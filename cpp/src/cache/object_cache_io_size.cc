// The stripe's file size as the storage service knows it: refreshed by a quorum read where
// the stripe and file allow it, else by a size request; and the size of a new file.
#include <algorithm>

#include "cache/cache_configuration.h"
#include "cache/object_cache_io.h"
#include "cache/object_cache_metrics.h"
#include "cache/quorum_read_handler.h"
#include "data/STORAGESERVICE.rpc.h"
#include "rpc/rpc_channel_interface.h"
#include "util/logging.h"

namespace kelvane {
namespace {

// A quorum read needs a replica for the data and another for the version besides the
// stripe's own channel.
constexpr int kQuorumTargets = 3;

}  // namespace

FileSizeRecord ObjectCacheIO::RefreshFileSizeFromStorage(int64_t known_size) {
  const bool size_known = file_size_holder_.file_size_initialized();
  // Only the very start of the file is worth reading along with its size.
  int64_t bytes_to_read = 0;
  if (!size_known && stripe_no_ <= 0 && segment_offset_ <= 0) {
    const int64_t limit = std::min<int64_t>(config_->quorum_read_size_limit(),
                                            static_cast<int32_t>(object_size_));
    bytes_to_read = limit <= known_size ? limit : object_size_;
  }

  if (service_->channel()->GetNumberOfTargets() == kQuorumTargets &&
      config_->quorum_read_enabled()) {
    ObjectCacheMetrics& metrics = GetObjectCacheMetrics();
    metrics.cache_quorum_read.Increment();
    QuorumReadHandler handler(file_id_, service_, object_size_, block_size_, config_,
                              block_checksummer_, this);
    if (handler.DoRead(bytes_to_read, std::min(bytes_to_read, known_size))) {
      file_size_holder_.Update(handler.GetFileSizeUpdate(), /*suppress_truncate_warning=*/false,
                               /*quiet=*/false);
      if (handler.GetBytesRead() > 0 && !has_object_offset_) {
        WriteVolatile(0, Range(0, handler.GetBytesRead()), handler.GetData(), /*inject=*/true,
                      handler.GetPaddingBlocks());
      }
      return file_size_holder_.GetFileSize();
    }
    metrics.cache_quorum_read_fallback.Increment();
  }

  file_size_holder_.Update(GetCurrentFileSizeFromStorage(), /*suppress_truncate_warning=*/false,
                           /*quiet=*/false);
  return file_size_holder_.GetFileSize();
}

void ObjectCacheIO::UpdateCurrentFileSizeFromStorage(bool skip_eof_check) {
  KCHECK(!is_ec_file_);
  const FileSizeRecord old_record = file_size_holder_.GetFileSize();
  const FileSizeRecord new_record =
      RefreshFileSizeFromStorage(old_record.logical_size_in_bytes());
  if (skip_eof_check || CompareFileSizeRecords(&new_record, &old_record) != 1) return;

  // The object that held the old end of file may cache bytes behind it that are stale now.
  const int64_t old_eof_object = old_record.logical_size_in_bytes() / object_size_;
  bool dropped = false;
  {
    CacheLock lock(this);
    auto position = cache_.find(old_eof_object);
    if (position != cache_.end()) {
      dropped = DropIfClean(&position, /*ignore_pin=*/false, /*wait=*/false,
                            /*holding_reference=*/false);
    }
  }
  if (!dropped) GetObjectCacheMetrics().cache_update_filesize_with_dirty_eof.Increment();
}

void ObjectCacheIO::SetEmptyFileSize() {
  file_size_holder_.Update(pbrpc::OSDWriteResponse(), /*suppress_truncate_warning=*/false,
                           /*quiet=*/false);
}

}  // namespace kelvane

// The snapshotted file's answer to a freeze: the re-open that obtains the new overlay, the
// switch of the wrapped FileIO to it, and the truncates that go through the metadata service.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/kelvane_exception.h"
#include "base/secret_replace_printer.h"
#include "cache/read_result.h"
#include "file/advisory_lock_manager.h"
#include "file/file_handle.h"
#include "file/file_info.h"
#include "file/file_io_factory.h"
#include "file/file_options.h"
#include "file/file_size_updater.h"
#include "file/helper.h"
#include "file/snapshotted_file.h"
#include "file/snapshotted_file_retry.h"
#include "file/volume_interface.h"
#include "io/credentials_holder.h"
#include "metadata/MRCHIGHLEVEL.rpc.h"
#include "rpc/rpc_control.h"
#include "util/logging.h"

namespace kelvane {
namespace {

std::string FreezeAnswerText(const google::protobuf::Message& message) {
  return rpc::MessageToMaskedText(message, /*single_line=*/true);
}

// The metadata service's answer cannot be worked with: logged, then raised.
[[noreturn]] void RefuseFreezeAnswer(const std::string& condition, const std::string& message) {
  const std::string text = condition + " has failed: " + message;
  KLOG_ERROR << "Throwing as " << text;
  throw KelvaneException(text);
}

}  // namespace

void SnapshottedFile::Sync(bool datasync) {
  RunWithFreezeRetry([&] { file_io_->Sync(datasync); });
}

void SnapshottedFile::Flush(bool report) {
  RunWithFreezeRetry([&] { file_io_->Flush(report); });
}

void SnapshottedFile::Truncate(int64_t new_size, bool clear_special_capabilities) {
  WriterLock lock(&file_io_mutex_);
  TruncateUnmutexed(new_size, clear_special_capabilities);
}

void SnapshottedFile::Truncate(int64_t new_size, int64_t truncate_epoch) {
  WriterLock lock(&file_io_mutex_);
  try {
    file_io_->Truncate(new_size, truncate_epoch);
    return;
  } catch (const ErrorResponseException& e) {
    if (!IsFreezeError(e)) throw;
    KLOG_INFO << "Truncate of " << file_io_->GetGlobalFileId()
              << " met a frozen file; truncating through the metadata service: " << e.what();
  }
  TruncateUnmutexed(new_size, /*clear_special_capabilities=*/false);
}

void SnapshottedFile::Reconfigure(const pbrpc::openResponse& open_response) {
  // The switch replaces `file_io_`: no call may be using it meanwhile.
  WriterLock lock(&file_io_mutex_);
  SwitchToOverlayUnmutexed(open_response, /*truncate_size=*/-1, /*transfer_dirty_data=*/false);
}

void SnapshottedFile::Freeze() {
  ReaderLock lock(&file_io_mutex_);
  FreezeUnmutexed();
}

void SnapshottedFile::FreezeUnmutexed() {
  file_io_->Freeze();
  // The overlay reads through below the frozen file's size: that size must be final at the
  // metadata service before the overlay is made.
  if (file_size_updater_ != nullptr) file_size_updater_->Flush(/*wait=*/true);
}

pbrpc::UserCredentials SnapshottedFile::FreezeCredentials() {
  if (std::optional<pbrpc::UserCredentials> caller = volume_->GetCallerCredentials()) {
    return *std::move(caller);
  }
  KLOG_INFO << "Re-opening " << file_info_->GetGlobalFileId()
            << " after its freeze outside a caller's operation: using the credentials of its "
               "last successful open";
  return file_info_->GetLastSuccessfulOpenParameters().first;
}

void SnapshottedFile::ReopenAfterFreeze(int32_t generation_seen) {
  WriterLock lock(&file_io_mutex_);
  // Another caller has switched already; the caller retries on that overlay.
  if (overlay_generation_ != generation_seen) return;
  LatencyHistogramMetric::ScopeTimer timer(&GetSnapshotMetrics().overlay_add_latency);
  FreezeUnmutexed();

  const std::string global_file_id = file_info_->GetGlobalFileId();
  pbrpc::CreateOrOpenRequest request;
  request.set_volume_uuid(global_file_id.substr(0, global_file_id.find(':')));
  request.set_open_file_id(static_cast<int64_t>(ExtractFileIdFromGlobalFileId(global_file_id)));
  request.set_confirm_freeze_and_create_overlay(true);
  const pbrpc::openResponse response = volume_->SendOpenRequest(request, FreezeCredentials());

  if (response.stat().system_attrs().read_through_limit() != 0 &&
      response.underlay_file_storage_descriptor_size() == 0) {
    RefuseFreezeAnswer("new_open_response.stat().system_attrs().read_through_limit() == 0 || "
           "new_open_response.underlay_file_storage_descriptor_size() > 0",
           "Did not receive underlay information after freeze of file " + global_file_id +
               ". Open request: " + FreezeAnswerText(request) + ". Open response: " + FreezeAnswerText(response));
  }
  if (response.stat().file_id() == request.open_file_id()) {
    RefuseFreezeAnswer("new_open_response.stat().file_id() != request.open_file_id()",
           "Unexpected identical file id after freeze for " + global_file_id +
               ". Open request: " + FreezeAnswerText(request) + ". Open response: " + FreezeAnswerText(response));
  }
  SwitchToOverlayUnmutexed(response, /*truncate_size=*/-1, /*transfer_dirty_data=*/true);
}

void SnapshottedFile::SwitchToOverlayUnmutexed(const pbrpc::openResponse& open_response,
                                               int64_t truncate_size, bool transfer_dirty_data) {
  if (!transfer_dirty_data) file_io_->Flush(/*report=*/true);
  volume_->AddSnapshot(file_info_->GetGlobalFileId(), file_info_->GetLinkPath(), open_response);
  file_info_->Reconfigure(open_response);

  // The factory opens an overlay without checking its size against its (nearly empty) storage.
  std::unique_ptr<FileIO> previous = std::exchange(
      file_io_, factory_->CreatePlainFileIO(open_response, direct_io_requested_,
                                            validation_mode_, pagecache_store_cb_));
  bool previous_closing = false;
  // From here on `file_io_` is the new overlay: even a failed switch counts as one, so that
  // callers who saw the old generation retry there instead of freezing the new overlay.
  struct EndOfSwitch {
    SnapshottedFile* file;
    FileIO* previous;
    const bool* previous_closing;
    ~EndOfSwitch() {
      ++file->overlay_generation_;
      if (*previous_closing) return;
      try {
        previous->Close();
      } catch (const std::exception& e) {
        KLOG_WARNING << "Closing the frozen version " << previous->GetGlobalFileId()
                     << " after a failed overlay switch failed: " << e.what();
      }
    }
  } end_of_switch{this, previous.get(), &previous_closing};

  RefreshCachedFlags();
  OpenUnmutexed(pbrpc::SYSTEM_V_FCNTL_H_O_RDWR, open_response, /*may_retry_open=*/false,
                /*open_file_info=*/nullptr, /*preopen_prefetch=*/false,
                /*preopen_done=*/nullptr);
  if (transfer_dirty_data) TransferDirtyData(previous.get(), truncate_size);
  if (lock_manager_ != nullptr) lock_manager_->TransferLocks(file_io_->GetLockingOsdClient());
  previous_closing = true;
  previous->Close();
  if (link_callback_) {
    for (const pbrpc::HardLink& link : open_response.links()) {
      link_callback_(file_id_t(link.parent_id()), link.file_name());
    }
  }
}

void SnapshottedFile::TruncateUnmutexed(int64_t new_size, bool clear_special_capabilities) {
  bool confirm_freeze = false;
  if (credentials_holder_->GetAccessMode() ==
      pbrpc::FileAccessCapability::READ_ONLY_REOPEN_ON_WRITE) {
    FreezeUnmutexed();
    confirm_freeze = true;
  }
  for (;;) {
    try {
      const pbrpc::FTruncateResponse response =
          TruncateAtMetadataService(new_size, confirm_freeze, clear_special_capabilities);
      if (response.has_open_response()) {
        const pbrpc::openResponse& open_response = response.open_response();
        if (new_size != 0 && open_response.stat().system_attrs().read_through_limit() != 0 &&
            open_response.underlay_file_storage_descriptor_size() == 0) {
          RefuseFreezeAnswer("new_file_size == 0 || "
                 "open_response.stat().system_attrs().read_through_limit() == 0 || "
                 "open_response.underlay_file_storage_descriptor_size() > 0",
                 "Did not receive underlay information after freeze of file " +
                     file_info_->GetGlobalFileId() + ". Truncate to file size: " +
                     std::to_string(new_size) + ". Open response: " + FreezeAnswerText(open_response));
        }
        SwitchToOverlayUnmutexed(open_response, new_size, /*transfer_dirty_data=*/true);
      }
      RewriteEofBlockForTruncate(new_size);
      file_io_->Truncate(new_size, response.truncate_epoch());

      read_through_limit_ = ReadThroughLimitAfterTruncate(new_size);
      return;
    } catch (const ErrorResponseException& e) {
      if (!IsFreezeError(e)) throw;
      KLOG_INFO << "Truncate of " << file_info_->GetGlobalFileId()
                << " met a frozen file; confirming the freeze: " << e.what();
    }
    FreezeUnmutexed();
    confirm_freeze = true;
  }
}

int64_t SnapshottedFile::ReadThroughLimitAfterTruncate(int64_t new_size) {
  const int64_t reported =
      file_size_updater_ != nullptr ? file_size_updater_->GetReadThroughLimit() : -1;
  if (underlay_file_handle_ == nullptr) return reported;
  // Nothing at or past the new end may come from the underlay again: a later extension reads
  // zeros there. The service's limit counts only when it is lower: the updater keeps the last
  // one it got, which need not be an answer to this truncate.
  int64_t limit = std::min(read_through_limit_, new_size);
  if (reported >= 0) limit = std::min(limit, reported);
  return limit;
}

pbrpc::FTruncateResponse SnapshottedFile::TruncateAtMetadataService(
    int64_t new_size, bool confirm_freeze, bool clear_special_capabilities) {
  pbrpc::FTruncateRequest request;
  request.set_new_file_size(new_size);
  request.set_clear_special_capabilities(clear_special_capabilities);
  if (confirm_freeze) request.set_confirm_freeze_and_create_overlay(true);
  RpcControl control;
  // Every attempt, a retry too, carries the capability as it is then.
  control.SetPerRequestCallback([this](google::protobuf::Message* message,
                                       const std::string& /*target*/,
                                       pbrpc::RPCHeader::ErrorResponse* /*error*/) {
    auto* rq = dynamic_cast<pbrpc::FTruncateRequest*>(message);
    KCHECK_AS(rq != nullptr, "rq != nullptr");
    credentials_holder_->GetFileAccessCapability(rq->mutable_access_capability());
  });
  KCHECK_AS(mrc_service_ != nullptr, "mrc_service_ != nullptr");
  pbrpc::FTruncateResponse response;
  mrc_service_->ftruncate(&control, &request, &response);
  control.Wait();
  if (confirm_freeze && !response.has_open_response()) {
    RefuseFreezeAnswer("!confirm_freeze || response.has_open_response()",
           "Did not receive open response after freeze");
  }
  return response;
}

void SnapshottedFile::RewriteEofBlockForTruncate(int64_t new_size) {
  if (new_size == 0 || underlay_file_handle_ == nullptr) return;
  // Set by the open that attached the underlay, which refuses a block size below 1.
  KCHECK_AS(block_size_ > 0, "block_size_ > 0") << file_io_->GetGlobalFileId();
  const int64_t block_size = block_size_;
  const int64_t block_start = (new_size - 1) / block_size * block_size;
  std::vector<uint8_t> block(static_cast<size_t>(block_size), 0);
  int64_t bytes_read = 0;
  {
    ReadResultCollector collector(block_size, block.data());
    bytes_read = ReadUnmutexed(collector.GetView(), Range(block_start, block_size),
                               /*direct=*/false, /*callback=*/{}, /*stream_id=*/0,
                               /*block_marker=*/nullptr);
  }
  if (bytes_read <= 0) return;
  file_io_->Write(reinterpret_cast<const char*>(block.data()), Range(block_start, bytes_read),
                  /*sync=*/false, /*direct=*/false, /*callback=*/{}, /*deallocate=*/false,
                  /*clear_special_capabilities=*/false, /*expected_truncate_epoch=*/std::nullopt,
                  /*stream_id=*/0);
}

}  // namespace kelvane

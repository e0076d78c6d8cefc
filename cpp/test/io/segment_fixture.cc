#include "io/segment_fixture.h"

#include <chrono>
#include <future>
#include <limits>
#include <utility>

#include "base/access_pattern.h"
#include "base/kelvane_exception.h"
#include "cache/read_result.h"
#include "io/striped_segment.h"
#include "net/ssl_options.h"
#include "rpc/rpc_channel_factory.h"
#include "rpc/rpc_options.h"
#include "threads/rpc_retry_mode.h"

namespace kelvane::testing {
namespace {

constexpr auto kWaitLimit = std::chrono::seconds(60);
// Without O_EXCL an existing file is opened rather than refused, so a named file can be built for
// writing more than once.
constexpr uint32_t kCreateFlags = pbrpc::SYSTEM_V_FCNTL_H_O_CREAT | pbrpc::SYSTEM_V_FCNTL_H_O_RDWR;

// A callback's value, awaited by the test's thread.
struct Awaited {
  // Shared with every callback, so one that arrives after Get has given up still finds a live
  // promise, even when the Awaited itself is gone.
  std::shared_ptr<std::promise<int64_t>> promise = std::make_shared<std::promise<int64_t>>();
  // Initialised from promise, so it must stay declared after it. A future yields its value once,
  // which limits Get to one successful call.
  std::future<int64_t> future = promise->get_future();

  IoCallback Callback() const {
    // Captures the shared pointer, not this. The promise takes one value; a second call would
    // throw std::future_error on the calling thread.
    return [promise = promise](int64_t result) { promise->set_value(result); };
  }
  // The value; a failure (and INT64_MIN) when the callback does not come in time.
  int64_t Get() {
    if (future.wait_for(kWaitLimit) != std::future_status::ready) {
      // Marks the test as failed without stopping it. The caller goes on with the minimum value,
      // which is the same number as kThrew.
      ADD_FAILURE() << "The callback did not come";
      return std::numeric_limits<int64_t>::min();
    }
    return future.get();
  }
};

}  // namespace

// ---- RecordingFile ----

bool RecordingFile::MarkFileSizeDirty() {
  std::lock_guard<std::mutex> lock(mutex_);
  // The post-increment makes the first mark answer false and later ones true. Nothing resets the
  // count, and the fixture has one RecordingFile, so a second build carries on from the earlier
  // marks.
  return dirty_marks_++ > 0;
}

void RecordingFile::HandleNewDataStripeFileSizeRecord(
    int64_t source, const pbrpc::UpdateFileSizeRequest_FileSizeRecord& record) {
  std::lock_guard<std::mutex> lock(mutex_);
  records_.emplace_back(source, record);
}

void RecordingFile::HandleNewCodingStripeFileSizeRecord(
    int64_t /*source*/, const pbrpc::UpdateFileSizeRequest_FileSizeRecord& /*record*/) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++coding_records_;
}

void RecordingFile::AddLocalRecord(const pbrpc::UpdateFileSizeRequest_FileSizeRecord& record) {
  std::lock_guard<std::mutex> lock(mutex_);
  local_records_.push_back(record);
}

int RecordingFile::dirty_marks() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dirty_marks_;
}

std::vector<std::pair<int64_t, pbrpc::UpdateFileSizeRequest_FileSizeRecord>>
RecordingFile::records() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // A copy made under the lock, so a test can walk it while other threads keep appending.
  return records_;
}

std::vector<pbrpc::UpdateFileSizeRequest_FileSizeRecord> RecordingFile::local_records() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return local_records_;
}

int RecordingFile::coding_records() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return coding_records_;
}

// ---- SegmentSetup ----

standin::MetadataService::StorageLayout SegmentSetup::ToLayout() const {
  standin::MetadataService::SegmentLayout segment;
  segment.start_offset = 0;
  segment.length = segment_length;
  segment.stripe_count = stripes;
  segment.replication_factor = replication;
  segment.striping_method = striping;
  segment.block_size = block_size;
  segment.object_size = object_size;
  segment.crc_method = crc_method;
  standin::MetadataService::StorageLayout layout;
  layout.segments = {segment};
  layout.access_mode = access_mode;
  return layout;
}

// ---- SegmentFixture ----

SegmentFixture::SegmentFixture() {
  // The server members are constructed before this body runs, so their ports can be read here and
  // for the channel factory below.
  metadata_client_ =
      std::make_unique<standin::MetadataServiceClient>(metadata_server_.port(), kVolumeUuid);
  RPCOptions options;
  // A refused call surfaces at once instead of being retried against the stand-in.
  options.retry_mode = kRetryNever;
  options.request_timeout_s = 30;
  channel_factory_.reset(CreateRpcChannelFactory(
      "segment_fixture", {"127.0.0.1:" + std::to_string(registry_server_.port())},
      RpcConnectionTimeouts{/*connect_timeout_s=*/5, /*linger_timeout_s=*/600}, options,
      std::make_shared<rpc::SSLOptions>(), /*resolve_for_client=*/true));
  channel_factory_->Start();
  client_factory_ = std::make_unique<OsdClientFactory>(channel_factory_.get());
  renewal_thread_ = std::thread([this] { RenewalLoop(); });
}

SegmentFixture::~SegmentFixture() {
  // The segment goes first, while channels, clients and the renewal thread still run. Were the
  // thread joined earlier, a renewal queued during the close would leave the teardown waiting
  // without end.
  const std::string close_error = TearDownSegment();
  EXPECT_EQ(close_error, "") << "Closing the segment failed";
  {
    std::lock_guard<std::mutex> lock(renewal_mutex_);
    // Set under the mutex so that the loop cannot miss the wake-up between testing its condition
    // and going to sleep.
    stopping_ = true;
  }
  renewal_cv_.notify_all();
  renewal_thread_.join();
  client_factory_.reset();
  channel_factory_->Stop();
  metadata_client_.reset();
}

void SegmentFixture::BuildSegment(const SegmentSetup& setup) {
  BuildSegmentFromLayout(setup.ToLayout(), setup.writable, setup.file_name);
}

void SegmentFixture::BuildSegmentFromLayout(const standin::MetadataService::StorageLayout& layout,
                                            bool writable, const std::string& file_name) {
  // Must come before open_response_ is overwritten: the renewal thread reads it without a lock,
  // and the teardown waits until that thread is idle.
  const std::string close_error = TearDownSegment();
  EXPECT_EQ(close_error, "") << "Closing the previous segment failed";
  metadata_.SetStorageLayout(layout);
  // Counts named builds too: after one build with a name, the next unnamed file is segment-file-2.
  ++builds_;
  open_response_ = metadata_client_->Open(
      standin::MetadataService::kRootId,
      file_name.empty() ? "segment-file-" + std::to_string(builds_) : file_name,
      writable ? kCreateFlags : static_cast<uint32_t>(pbrpc::SYSTEM_V_FCNTL_H_O_RDONLY));

  credentials_ = std::make_unique<CredentialsHolder>(
      [this](const pbrpc::FileAccessCapability& capability) { TriggerRenewal(capability); });
  credentials_->UpdateFromOpenResponse(open_response_);

  const pbrpc::FileStorageDescriptor& descriptor = open_response_.file_storage_descriptor();
  // ASSERT_GT returns from this function only, so the calling test runs on, with segment() still
  // null.
  ASSERT_GT(descriptor.file_layout().segment_size(), 0);
  layout_segment_ = descriptor.file_layout().segment(0);
  global_file_id_ = descriptor.access_capability().global_file_id();
  const pbrpc::OnDiskFormat& format = layout_segment_.on_disk_format();

  pbrpc::IoPolicy policy = open_response_.effective_io_policy();
  // A layout with checksums turns on both computing and verifying in this copy of the policy;
  // NO_CRC leaves what the open answer said.
  if (format.crc_method() != pbrpc::OnDiskFormat::NO_CRC) {
    policy.set_enable_client_checksum_computation_before_write(true);
    policy.set_enable_client_checksum_verification_after_read(true);
  }
  config_ = std::make_unique<CacheConfiguration>(policy, /*odirect_requested=*/false,
                                                 open_response_.stat().posix_attrs().size(),
                                                 /*has_file_key=*/false);
  config_->ApplyOnDiskFormat(format);
  base_file_factory_ = std::make_unique<BaseFileFactory>(
      client_factory_.get(), credentials_.get(), format, config_.get(), /*key_manager=*/nullptr);

  const int64_t start = layout_segment_.start_offset();
  const int64_t length = layout_segment_.has_length() ? layout_segment_.length()
                                                      : std::numeric_limits<int64_t>::max();
  auto striped = std::make_unique<StripedSegment>(
      *base_file_factory_, global_file_id_, start, length, format.object_size_bytes(),
      format.block_size_bytes(), layout_segment_.replication_factor(),
      layout_segment_.distribution(), writable, object_callback_, /*pagecache_store_cb=*/nullptr);
  // Ownership moves into the FileSegment below, but the sink and the listener still have to be set
  // on the striped segment afterwards.
  StripedSegment* segment = striped.get();
  file_segment_ = std::make_unique<FileSegment>(
      global_file_id_, start, length, format.object_size_bytes(), format.block_size_bytes(),
      std::move(striped), &file_,
      [this](const pbrpc::UpdateFileSizeRequest_FileSizeRecord& record) {
        file_.AddLocalRecord(record);
      });
  // The two segments refer to each other: the FileSegment owns the striped one, which reports back
  // through this raw pointer. It can be set only once both exist.
  segment->file_size_sink(file_segment_.get());
  FileSegment* file_segment = file_segment_.get();
  segment->SetLocalFileSizeListener(
      [file_segment](const SegmentFileSizeRecord& record) {
        file_segment->HandleSegmentFileSizeRecord(record);
      });
  if (open_response_.file_was_created()) {
    file_segment_->SetFileHasJustBeenCreated();
  } else {
    bool wrong_size_found = false;
    bool second_flag = false;
    // An existing file takes its size and truncate epoch from the stat of the open answer. Only a
    // writable segment asks for a fix; the two output flags are not examined.
    file_segment_->InitializeFileSize(open_response_.stat().posix_attrs().size(),
                                      open_response_.stat().system_attrs().truncate_epoch(),
                                      /*fix=*/writable, &wrong_size_found, &second_flag);
  }
}

std::string SegmentFixture::TearDownSegment() {
  std::string close_error;
  if (file_segment_ != nullptr) {
    // A failed close is returned as text so that the rest of the teardown still runs. Since empty
    // means success, an exception without text becomes "unnamed error".
    try {
      file_segment_->Close();
    } catch (const std::exception& e) {
      close_error = e.what();
      if (close_error.empty()) close_error = "unnamed error";
    }
    file_segment_.reset();
  }
  if (credentials_ != nullptr) {
    credentials_->StopRenewals();
    // A renewal may still be inside the holder after its count went down.
    std::unique_lock<std::mutex> lock(renewal_mutex_);
    // An entry leaves the queue before its renewal runs, so an empty queue alone is not enough;
    // renewing_ covers the one in flight. Without this wait the holder could be destroyed while
    // the thread is using it.
    renewal_cv_.wait(lock, [this] { return pending_renewals_.empty() && !renewing_; });
  }
  base_file_factory_.reset();
  config_.reset();
  credentials_.reset();
  return close_error;
}

// ---- I/O ----

int64_t SegmentFixture::Write(int64_t offset, const std::string& data, bool sync) {
  last_exception_.clear();
  Awaited done;
  try {
    file_segment_->Write(Range(offset, static_cast<int64_t>(data.size())), data.data(), sync,
                         /*odirect=*/false, done.Callback(), /*deallocate=*/false, std::nullopt,
                         AccessPattern::kSequential);
  } catch (const std::exception& e) {
    last_exception_ = e.what();
  }
  // The steps issued before a failure still answer; `data` must outlive them.
  const int64_t result = done.Get();
  // After an exception the callback's value is dropped in favour of kThrew. If no callback comes
  // either, Get adds its own failure after kWaitLimit.
  return last_exception_.empty() ? result : kThrew;
}

int64_t SegmentFixture::Read(int64_t offset, int64_t size, std::string* out) {
  last_exception_.clear();
  out->assign(static_cast<size_t>(size), '\0');
  // The collector points into the buffer of `out`, so the string is sized first and must not be
  // resized until the read has ended.
  ReadResultCollector collector(size, reinterpret_cast<uint8_t*>(out->data()));
  try {
    // With an empty IoCallback the return value is the result; ReadAsync ignores the return value
    // and takes the callback's.
    return file_segment_->Read(Range(offset, size), *collector.GetView(), /*odirect=*/false,
                               IoCallback(), AccessPattern::kSequential, /*markers=*/nullptr);
  } catch (const std::exception& e) {
    last_exception_ = e.what();
    return kThrew;
  }
}

int64_t SegmentFixture::ReadAsync(int64_t offset, int64_t size, std::string* out) {
  last_exception_.clear();
  out->assign(static_cast<size_t>(size), '\0');
  ReadResultCollector collector(size, reinterpret_cast<uint8_t*>(out->data()));
  Awaited done;
  try {
    file_segment_->Read(Range(offset, size), *collector.GetView(), /*odirect=*/false,
                        done.Callback(), AccessPattern::kSequential, /*markers=*/nullptr);
  } catch (const std::exception& e) {
    last_exception_ = e.what();
  }
  // The steps issued before a failure still deliver into the collector.
  const int64_t result = done.Get();
  return last_exception_.empty() ? result : kThrew;
}

std::string SegmentFixture::WriteAndReadBack(int64_t offset, const std::string& data) {
  const int64_t written = Write(offset, data);
  EXPECT_EQ(written, static_cast<int64_t>(data.size()));
  file_segment_->Sync();
  std::string back;
  const int64_t read = Read(offset, static_cast<int64_t>(data.size()), &back);
  EXPECT_EQ(read, static_cast<int64_t>(data.size()));
  return back;
}

// ---- Stored state ----

std::string SegmentFixture::StripeFileId(int32_t stripe_no) const {
  // Stripe 2 of a segment starting at 8388608 gives "<global file id>#8388608,2". StripeContents
  // looks stored data up by this id, so the format has to match the one the stripes use.
  return global_file_id_ + "#" + std::to_string(layout_segment_.start_offset()) + "," +
         std::to_string(stripe_no);
}

std::vector<int64_t> SegmentFixture::StripeDevices(int32_t stripe_no) {
  pbrpc::ReplicaSet replica_set;
  credentials_->GetReplicaSet(layout_segment_.start_offset(), stripe_no, &replica_set);
  return {replica_set.device_id().begin(), replica_set.device_id().end()};
}

std::string SegmentFixture::StripeContents(int32_t stripe_no, int64_t device_id) const {
  const pbrpc::OnDiskFormat& format = layout_segment_.on_disk_format();
  return cluster_.Contents(device_id, StripeFileId(stripe_no), format.object_size_bytes(),
                           format.block_size_bytes());
}

// ---- Renewals ----

void SegmentFixture::SetRenewal(std::function<void(const pbrpc::FileAccessCapability&)> renew) {
  std::lock_guard<std::mutex> lock(renewal_mutex_);
  // The loop copies renew_ under the same lock, so a replacement applies from the next renewal
  // taken off the queue; one already running keeps the old function.
  renew_ = std::move(renew);
}

bool SegmentFixture::WaitForRenewals(int count) {
  std::unique_lock<std::mutex> lock(renewal_mutex_);
  // The count runs from the fixture's construction and is not reset, so after one completed
  // renewal a test waits for the next with a count of 2.
  return renewal_cv_.wait_for(lock, std::chrono::seconds(60),
                              [&] { return completed_renewals_ >= count; });
}

void SegmentFixture::TriggerRenewal(const pbrpc::FileAccessCapability& capability) {
  // Runs under the holder's writer lock: only hand the work over.
  ++renewals_;
  {
    std::lock_guard<std::mutex> lock(renewal_mutex_);
    pending_renewals_.push_back(capability);
  }
  renewal_cv_.notify_all();
}

void SegmentFixture::RenewalLoop() {
  std::unique_lock<std::mutex> lock(renewal_mutex_);
  while (true) {
    renewal_cv_.wait(lock, [this] { return stopping_ || !pending_renewals_.empty(); });
    // An empty queue here means stopping_ is set. Renewals already queued are therefore finished
    // before the thread ends.
    if (pending_renewals_.empty()) return;
    const pbrpc::FileAccessCapability capability = pending_renewals_.front();
    pending_renewals_.erase(pending_renewals_.begin());
    const auto renew = renew_;
    // Set in the same locked stretch that shortened the queue, so the teardown cannot see an empty
    // queue and an idle thread while this renewal is about to run.
    renewing_ = true;
    // TriggerRenewal takes this mutex under the holder's lock. Calling into the holder with the
    // mutex held could take the two locks in the opposite order and deadlock.
    lock.unlock();
    if (renew) {
      renew(capability);
    } else {
      const pbrpc::FileStorageDescriptor descriptor = metadata_.StorageDescriptor(
          kVolumeUuid, open_response_.stat().file_id(),
          capability.access_mode() != pbrpc::FileAccessCapability::READ_ONLY);
      credentials_->UpdateCredentials(descriptor.access_capability(), descriptor.file_layout(),
                                      /*renewal_triggered=*/true);
    }
    lock.lock();
    renewing_ = false;
    ++completed_renewals_;
    // The loop, WaitForRenewals and TearDownSegment wait on one condition variable for different
    // conditions, hence notify_all.
    renewal_cv_.notify_all();
  }
}

}  // namespace kelvane::testing

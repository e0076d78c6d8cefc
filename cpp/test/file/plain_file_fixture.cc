#include "file/plain_file_fixture.h"

#include <chrono>
#include <exception>
#include <future>
#include <limits>
#include <memory>
#include <utility>

#include "base/kelvane_exception.h"
#include "cache/read_result.h"
#include "file/advisory_lock_manager.h"
#include "file/file_size_updater.h"
#include "io/base_file.h"
#include "io/credentials_holder.h"
#include "io/delete_file_limiter.h"
#include "metadata/MRCHIGHLEVEL.rpc.h"
#include "net/ssl_options.h"
#include "rpc/rpc_channel.h"
#include "rpc/rpc_channel_factory.h"
#include "rpc/rpc_options.h"
#include "threads/rpc_retry_mode.h"

namespace kelvane::testing {
namespace {

constexpr auto kWaitLimit = std::chrono::seconds(60);

// A callback's value, awaited by the calling thread.
struct Awaited {
  // Shared with the callback, so a callback that comes after Get has given up still sets a live
  // promise. Must be declared before `future`, whose initializer uses it.
  std::shared_ptr<std::promise<int>> promise = std::make_shared<std::promise<int>>();
  std::future<int> future = promise->get_future();

  // A promise takes one value and throws on a second, so each Awaited serves a single operation.
  FileIoCallback Callback() const {
    return [promise = promise](int result) { promise->set_value(result); };
  }
  // Call it once, since get() empties the future. The wider return type keeps the timeout mark,
  // the smallest int64_t, apart from every int a callback can deliver.
  int64_t Get() {
    if (future.wait_for(kWaitLimit) != std::future_status::ready) {
      ADD_FAILURE() << "The callback did not come";
      return std::numeric_limits<int64_t>::min();
    }
    return future.get();
  }
};

}  // namespace

// Functions handed out by one record append to the same list, so a callback that runs twice shows
// up in count().
FileIoCallback CallbackRecord::Callback() {
  return [this](int result) {
    std::lock_guard<std::mutex> lock(mutex_);
    values_.push_back(result);
    // Notified with the mutex held: a waiter can't see the value, return and destroy the record
    // before notify_all is done.
    changed_.notify_all();
  };
}

bool CallbackRecord::Wait() {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, kWaitLimit, [this] { return !values_.empty(); });
}

int CallbackRecord::First() {
  if (!Wait()) {
    ADD_FAILURE() << "The callback did not come";
    return 0;
  }
  // Wait has released the mutex by now. Locking again is enough, because values are only appended
  // and the front stays the same.
  std::lock_guard<std::mutex> lock(mutex_);
  return values_.front();
}

size_t CallbackRecord::count() {
  std::lock_guard<std::mutex> lock(mutex_);
  return values_.size();
}

// Segment i starts at i * segment_length, so the segments join without gaps: two of 1 MiB start at
// 0 and 1048576.
standin::MetadataService::StorageLayout MakeLayout(
    int count, int64_t segment_length, int32_t stripes, int32_t replication, int64_t object_size,
    int32_t block_size, bool open_ended, pbrpc::DistributionSchema::StripingMethod striping) {
  standin::MetadataService::StorageLayout layout;
  layout.segments.clear();
  for (int i = 0; i < count; ++i) {
    standin::MetadataService::SegmentLayout segment;
    segment.start_offset = i * segment_length;
    // An open-ended segment has no length set at all. With count 1 and segment_length 0, the
    // default of PlainFileSetup, the zero is therefore not stored as a length.
    if (!(open_ended && i == count - 1)) segment.length = segment_length;
    segment.stripe_count = stripes;
    segment.replication_factor = replication;
    segment.object_size = object_size;
    segment.block_size = block_size;
    segment.striping_method = striping;
    layout.segments.push_back(segment);
  }
  return layout;
}

PlainFileFixture::PlainFileFixture() {
  metadata_client_ =
      std::make_unique<standin::MetadataServiceClient>(metadata_server_.port(), kVolumeUuid);
  RPCOptions options;
  // A refused call surfaces at once instead of being retried against the stand-in.
  options.retry_mode = kRetryNever;
  // Half of kWaitLimit, so one call that times out can fail before the waiting test gives up.
  options.request_timeout_s = 30;
  channel_factory_.reset(CreateRpcChannelFactory(
      "plain_file_fixture", {"127.0.0.1:" + std::to_string(registry_server_.port())},
      RpcConnectionTimeouts{/*connect_timeout_s=*/5, /*linger_timeout_s=*/600}, options,
      std::make_shared<rpc::SSLOptions>(), /*resolve_for_client=*/true));
  channel_factory_->Start();
  client_factory_ = std::make_unique<OsdClientFactory>(channel_factory_.get());
  mrc_client_ = std::make_unique<pbrpc::MRCService>(channel_factory_->CreateRpcChannel(
      {"direct:127.0.0.1:" + std::to_string(metadata_server_.port())}));
}

// The file goes first because it borrows the clients, then the clients made from the channel
// factory, then the factory is stopped. The servers are members and outlive this body, so calls
// made while closing still reach them.
PlainFileFixture::~PlainFileFixture() {
  const std::string close_error = CloseFile();
  EXPECT_EQ(close_error, "") << "Closing the file failed";
  mrc_client_.reset();
  client_factory_.reset();
  channel_factory_->Stop();
  metadata_client_.reset();
}

// ADD_FAILURE lets the test run on. Afterwards file() is null if the build threw, but points to a
// built file if only the open threw.
void PlainFileFixture::OpenFile(const PlainFileSetup& setup) {
  const std::string error = TryOpenFile(setup);
  if (!error.empty()) ADD_FAILURE() << "Opening the plain file failed: " << error;
}

std::string PlainFileFixture::TryOpenFile(const PlainFileSetup& setup) {
  const std::string close_error = CloseFile();
  EXPECT_EQ(close_error, "") << "Closing the previous file failed";
  last_error_ = nullptr;
  uint32_t flags = 0;
  // `flags` receives what was really sent, which lacks O_CREAT when the file was created
  // beforehand; OpenWithPrefetch below must get the same value.
  open_response_ = FetchOpenAnswer(setup, &flags);
  global_file_id_ = open_response_.file_storage_descriptor().access_capability().global_file_id();

  credentials_ = std::make_unique<CredentialsHolder>(nullptr);
  credentials_->UpdateFromOpenResponse(open_response_);
  updater_ = std::make_shared<FileSizeUpdater>(
      mrc_client_.get(), [](uint64_t, const pbrpc::OSDWriteResponse&, int64_t) {});
  updater_->SetCredentialsUpdater(credentials_.get());
  // CloseFile has reset the pointer, so without a lock manager the context gets null and not the
  // previous file's manager.
  if (setup.with_lock_manager) {
    lock_manager_ = std::make_unique<AdvisoryLockManager>(kClientUuid, global_file_id_);
  }
  delete_limiter_ = std::make_unique<DeleteFileLimiter>();

  FileIOCreationContext context;
  context.mrc_service = mrc_client_.get();
  context.osd_client_factory = client_factory_.get();
  context.credentials_holder = credentials_.get();
  context.file_size_updater = updater_.get();
  context.lock_manager = lock_manager_.get();
  context.delete_file_limiter = delete_limiter_.get();
  try {
    if (setup.shared_answer) {
      // A separate copy, so open_response() still has the answer after this pointer is gone.
      auto shared = std::make_shared<const pbrpc::openResponse>(open_response_);
      file_io_ = CreatePlainFile(context, *shared, setup.direct_io_requested, setup.validation_mode,
                                 PagecacheStoreFunction(), shared);
    } else {
      file_io_ = CreatePlainFile(context, open_response_, setup.direct_io_requested,
                                 setup.validation_mode, PagecacheStoreFunction());
    }
    file_ = static_cast<PlainFile*>(file_io_.get());
    // The locking client comes from the built file, while the context needs the manager before
    // that; hence the client is set afterwards.
    if (lock_manager_ != nullptr) {
      lock_manager_->SetClient(file_->GetLockingOsdClient(), /*local_only=*/false);
    }
    if (setup.open) {
      file_->OpenWithPrefetch(flags, open_response_, setup.may_retry_open,
                              /*open_file_info=*/nullptr, /*preopen_prefetch=*/false, nullptr);
    }
  } catch (...) {
    // Nothing is torn down here; the next CloseFile cleans up whatever was built.
    last_error_ = std::current_exception();
    return DescribeCurrentException();
  }
  return "";
}

pbrpc::openResponse PlainFileFixture::FetchOpenAnswer(const PlainFileSetup& setup,
                                                      uint32_t* flags) {
  metadata_.SetStorageLayout(setup.layout);
  // Without a policy in the setup, one set by an earlier open stays in force.
  if (setup.io_policy) metadata_.SetEffectiveIoPolicy(setup.io_policy);
  ++opens_;
  const std::string name =
      setup.file_name.empty() ? "plain-file-" + std::to_string(opens_) : setup.file_name;
  *flags = setup.open_flags;
  // A file created by its open holds one segment: a new file of a layout with more segments
  // is created first and opened as an existing file.
  if ((*flags & pbrpc::SYSTEM_V_FCNTL_H_O_CREAT) != 0 && setup.file_name.empty() &&
      setup.layout.segments.size() > 1 && !setup.layout.initial_segments.has_value()) {
    metadata_.CreateFile(standin::MetadataService::kRootId, name);
    *flags &= ~static_cast<uint32_t>(pbrpc::SYSTEM_V_FCNTL_H_O_CREAT);
  }
  pbrpc::openResponse answer =
      metadata_client_->Open(standin::MetadataService::kRootId, name, *flags);
  // Changes the received answer only: the service keeps its own state, and open_response() shows
  // the edited values.
  if (setup.edit_answer) setup.edit_answer(&answer);
  return answer;
}

PlainFileSetup PlainFileFixture::ExistingFile(
    const std::string& name, const standin::MetadataService::StorageLayout& layout) {
  // Only the name is registered now. `layout` reaches the service when the returned setup is
  // opened.
  metadata_.CreateFile(standin::MetadataService::kRootId, name);
  PlainFileSetup setup;
  setup.file_name = name;
  setup.open_flags = pbrpc::SYSTEM_V_FCNTL_H_O_RDWR;
  setup.layout = layout;
  return setup;
}

// Does nothing when no file is open, so it can be called at any time. A throwing Close is recorded
// and the teardown still runs to its end.
std::string PlainFileFixture::CloseFile() {
  std::string close_error;
  if (file_io_ != nullptr) {
    try {
      file_io_->Close();
    } catch (...) {
      close_error = DescribeCurrentException();
    }
  }
  // Must precede the resets: the updater holds the credentials by raw pointer, so its work has to
  // end while they exist. For the same reason the credentials are destroyed last.
  if (updater_ != nullptr) updater_->BlockUpdatesAndWait();
  file_io_.reset();
  file_ = nullptr;
  lock_manager_.reset();
  updater_.reset();
  delete_limiter_.reset();
  credentials_.reset();
  return close_error;
}

// The empty callback makes the call synchronous. `file_` is not checked, so a file must have been
// built.
int64_t PlainFileFixture::Write(int64_t offset, const std::string& data, bool sync) {
  last_exception_.clear();
  try {
    return file_->Write(data.data(), Range(offset, static_cast<int64_t>(data.size())), sync,
                        /*direct=*/false, FileIoCallback(), /*deallocate=*/false,
                        /*ignored=*/false, std::nullopt, /*stream_id=*/0);
  } catch (...) {
    last_exception_ = DescribeCurrentException();
    return kThrew;
  }
}

int64_t PlainFileFixture::WriteAsync(int64_t offset, const std::string& data, bool sync) {
  last_exception_.clear();
  Awaited awaited;
  try {
    file_->Write(data.data(), Range(offset, static_cast<int64_t>(data.size())), sync,
                 /*direct=*/false, awaited.Callback(), /*deallocate=*/false, /*ignored=*/false,
                 std::nullopt, /*stream_id=*/0);
  } catch (...) {
    // Returns without waiting for the callback, unlike ReadAsync.
    last_exception_ = DescribeCurrentException();
    return kThrew;
  }
  return awaited.Get();
}

int64_t PlainFileFixture::Read(int64_t offset, int64_t size, std::string* out, bool direct) {
  last_exception_.clear();
  // The zero fill removes old content, so bytes the read leaves untouched are zero. The collector
  // writes straight into this buffer, which must not be resized until the read ends.
  out->assign(static_cast<size_t>(size), '\0');
  ReadResultCollector collector(size, reinterpret_cast<uint8_t*>(out->data()));
  ReadResultView* view = collector.GetView();
  try {
    return file_->Read(view, Range(offset, size), direct, FileIoCallback(), /*stream_id=*/0,
                       /*block_marker=*/nullptr);
  } catch (...) {
    last_exception_ = DescribeCurrentException();
    return kThrew;
  }
}

int64_t PlainFileFixture::ReadAsync(int64_t offset, int64_t size, std::string* out,
                                    bool direct) {
  last_exception_.clear();
  out->assign(static_cast<size_t>(size), '\0');
  ReadResultCollector collector(size, reinterpret_cast<uint8_t*>(out->data()));
  ReadResultView* view = collector.GetView();
  Awaited awaited;
  try {
    file_->Read(view, Range(offset, size), direct, awaited.Callback(), /*stream_id=*/0,
                /*block_marker=*/nullptr);
  } catch (...) {
    last_exception_ = DescribeCurrentException();
    // Pieces already submitted still complete into the callback.
  }
  // Also reached after a throw, so kThrew is not returned here and last_exception() must be
  // checked too. Waiting keeps the collector and its view alive for pieces still under way.
  return awaited.Get();
}

std::string PlainFileFixture::StripeFileId(int64_t segment_start, int32_t stripe_no) const {
  return global_file_id_ + "#" + std::to_string(segment_start) + "," + std::to_string(stripe_no);
}

std::vector<int64_t> PlainFileFixture::StripeDevices(int64_t segment_start,
                                                     int32_t stripe_no) const {
  for (const pbrpc::Segment& segment :
       open_response_.file_storage_descriptor().file_layout().segment()) {
    // Looks in the answer of the last open, edits included. An unknown start or a stripe number
    // past the end gives an empty list.
    if (segment.start_offset() != segment_start) continue;
    if (stripe_no >= segment.stripe_size()) break;
    const auto& ids = segment.stripe(stripe_no).device_id();
    return std::vector<int64_t>(ids.begin(), ids.end());
  }
  return {};
}

}  // namespace kelvane::testing

#include "io/base_file.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/arena.h>

#include "base/block_crypto.h"
#include "base/kelvane_exception.h"
#include "base/openssl_aes_crypt.h"
#include "base/process_util.h"
#include "cache/cache_configuration.h"
#include "cache/object_cache_io.h"
#include "data/STORAGESERVICE.pb.h"
#include "io/credentials_holder.h"
#include "io/file_key_manager.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "net/scoped_global_buffer_pool.h"
#include "net/ssl_options.h"
#include "rpc/rpc_channel_factory.h"
#include "rpc/rpc_channel_interface.h"
#include "rpc/rpc_control.h"
#include "rpc/rpc_options.h"
#include "standin/resolver_service.h"
#include "standin/rpc_server.h"
#include "standin/storage_service.h"
#include "testing/metric_values.h"
#include "testing/thread_state.h"
#include "threads/mutex.h"
#include "threads/rpc_retry_mode.h"

namespace kelvane {
namespace base_file_test {

using standin::StorageCluster;

constexpr char kGlobalFileId[] = "volume-1:4711";
constexpr int32_t kBlockSize = 4096;
constexpr int64_t kObjectSize = 128 * 1024;
constexpr char kDelayMetric[] = "/file/initial_rpc_delay_latency";
constexpr char kImmutableText[] =
    "File volume-1:4711 is immutable and will be reopend internally to create an overlay.";

// Keeps the devices in the given order, which the target-order checks and the byte-wise
// comparisons of replica sets rely on.
pbrpc::ReplicaSet Replicas(int64_t version, const std::vector<int64_t>& devices) {
  pbrpc::ReplicaSet replicas;
  replicas.set_version(version);
  for (int64_t device : devices) replicas.add_device_id(device);
  return replicas;
}

// The persistent format is the one part that depends on encryption; block size, object size and
// the lack of checksums are the same for both.
pbrpc::OnDiskFormat Format(bool encrypted) {
  pbrpc::OnDiskFormat format;
  format.set_block_size_bytes(kBlockSize);
  format.set_object_size_bytes(kObjectSize);
  format.set_crc_method(pbrpc::OnDiskFormat::NO_CRC);
  format.set_persistent_format(encrypted ? pbrpc::V3_METADATA_HEADER_4K_BLOCK_LENGTH
                                         : pbrpc::V2_METADATA_HEADER_4K);
  return format;
}

// An open answer for a file of one segment at offset 0 with the given stripes.
pbrpc::openResponse OpenAnswer(pbrpc::FileAccessCapability::Mode mode,
                               const std::vector<pbrpc::ReplicaSet>& stripes) {
  pbrpc::openResponse answer;
  pbrpc::FileStorageDescriptor* descriptor = answer.mutable_file_storage_descriptor();
  pbrpc::FileAccessCapability* capability = descriptor->mutable_access_capability();
  capability->set_global_file_id(kGlobalFileId);
  capability->set_access_mode(mode);
  capability->set_global_expiration_timestamp_ms(4102444800000);  // far ahead
  capability->set_signature("signed");
  capability->set_file_layout_version(1);
  pbrpc::FileLayout* layout = descriptor->mutable_file_layout();
  layout->set_version(1);
  pbrpc::Segment* segment = layout->add_segment();
  segment->set_start_offset(0);
  // 64 objects of 128 KiB make a segment of 8 MiB, which covers every offset the tests store at.
  segment->set_length(64 * kObjectSize);
  for (const pbrpc::ReplicaSet& stripe : stripes) {
    *segment->add_stripe() = stripe;
    // The capability allows the devices of all stripes together, so one capability serves
    // whichever stripe file is made from this answer.
    for (int64_t device : stripe.device_id()) capability->add_allowed_device_id(device);
  }
  return answer;
}

// A holder that records the renewals the stripes ask for instead of starting them.
class RecordingCredentialsHolder : public CredentialsHolder {
 public:
  // The members follow the parameter order of TriggerRenewal, which fills them by position.
  struct Renewal {
    pbrpc::ErrorType error_type;
    int64_t segment_start_offset;
    int32_t stripe_no;
    int64_t replica_set_version;
  };

  // The base class can do with an empty callback because the override below records the call and
  // does not forward it.
  RecordingCredentialsHolder() : CredentialsHolder(TriggerRenewalCallback()) {}

  void TriggerRenewal(pbrpc::ErrorType error_type, int64_t segment_start_offset,
                      int32_t stripe_no, int64_t replica_set_version) override {
    // The lock lets a renewal be recorded on one thread while the test reads the list on another.
    std::lock_guard<std::mutex> lock(mutex_);
    renewals_.push_back({error_type, segment_start_offset, stripe_no, replica_set_version});
  }

  // Returns a copy, so the caller can go through it without holding the lock.
  std::vector<Renewal> renewals() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return renewals_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Renewal> renewals_;
};

// The outcome of one call: 0 when it succeeded, else the error type it failed with.
struct CallOutcome {
  int32_t error_type = 0;
  std::string text;
};

using testing::Worker;

// Stripe files of one file over the stand-in storage devices 1..3, reached as
// "storage_device:<id>" through the stand-in registry.
class BaseFileTest : public ::testing::Test {
 protected:
  BaseFileTest() {
    RPCOptions options;
    // A refused call surfaces at once instead of being retried against the stand-in.
    options.retry_mode = kRetryNever;
    options.request_timeout_s = 30;
    channel_factory_.reset(CreateRpcChannelFactory(
        "base_file_test", {"127.0.0.1:" + std::to_string(registry_server_.port())},
        RpcConnectionTimeouts{/*connect_timeout_s=*/5, /*linger_timeout_s=*/600}, options,
        std::make_shared<rpc::SSLOptions>(), /*resolve_for_client=*/true));
    channel_factory_->Start();
    client_factory_ = std::make_unique<OsdClientFactory>(channel_factory_.get());
    Open(pbrpc::FileAccessCapability::READ_WRITE, {Replicas(9, {1, 2}), Replicas(5, {3})});
  }

  // The order matters: cached objects are discarded while their files still exist, and the files
  // go before the channel factory they send through is stopped. The explicit clear is needed
  // because members are destroyed only after this body, when the factory would already be stopped.
  ~BaseFileTest() override {
    for (auto& file : files_) {
      if (file->GetObjectCacheIO() != nullptr) file->GetObjectCacheIO()->DiscardAllObjects();
    }
    files_.clear();
    channel_factory_->Stop();
  }

  // The file is (re)opened with a new holder; stripe files made before keep the old one.
  void Open(pbrpc::FileAccessCapability::Mode mode, const std::vector<pbrpc::ReplicaSet>& stripes,
            bool encrypted = false) {
    // Stripe files got the holder as a raw pointer, so the previous one is kept until the fixture
    // goes away instead of being destroyed here.
    if (holder_ != nullptr) old_holders_.push_back(std::move(holder_));
    holder_ = std::make_unique<RecordingCredentialsHolder>();
    holder_->UpdateFromOpenResponse(OpenAnswer(mode, stripes));
    format_ = Format(encrypted);
    config_ = std::make_unique<CacheConfiguration>(pbrpc::IoPolicy(), false, 0, encrypted);
    config_->ApplyOnDiskFormat(format_);
  }

  // Stripe 1 gives "volume-1:4711#0,1".
  static std::string StorageFileId(int32_t stripe_no) {
    return std::string(kGlobalFileId) + "#0," + std::to_string(stripe_no);
  }

  // The returned pointer is owned by files_ and stays valid until teardown; a growing vector moves
  // the unique_ptrs, not the files. Without a key manager set beforehand the factory gets a null
  // one, which is the normal case for unencrypted files.
  BaseFile* MakeFile(int32_t stripe_no, StorageRequestCallback callback = {}) {
    BaseFileFactory factory(client_factory_.get(), holder_.get(), format_, config_.get(),
                            key_manager_.get());
    files_.push_back(factory.Create(StorageFileId(stripe_no), 0, stripe_no, false,
                                    std::move(callback)));
    return files_.back().get();
  }

  // Sends `request` as procedure `proc_id` through the stripe file's client.
  static CallOutcome Send(BaseFile* file, uint32_t proc_id, osd::StorageServiceRequest request) {
    osd::StorageServiceResponse response;
    RpcControl control;
    osd::StorageService* client = file->GetOsdClient();
    switch (proc_id) {
      case StorageCluster::kReadProcId:
        client->read(&control, &request, &response, 0);
        break;
      case StorageCluster::kWriteProcId:
        client->write(&control, &request, &response, {});
        break;
      case StorageCluster::kTruncateProcId:
        client->truncate(&control, &request, &response);
        break;
      default:
        // The returned value looks like a success, but the recorded failure already fails the
        // test.
        ADD_FAILURE() << "no such procedure in this test: " << proc_id;
        return {};
    }
    try {
      // Wait blocks until the call ends and throws if it failed. An error response keeps its own
      // error type, while a POSIX error is reported as ERRNO.
      control.Wait();
      return {};
    } catch (const ErrorResponseException& e) {
      return {e.error_type(), e.what()};
    } catch (const PosixErrorException& e) {
      return {pbrpc::ERRNO, e.what()};
    }
  }

  static osd::StorageServiceRequest ReadRequest() {
    osd::StorageServiceRequest request;
    request.mutable_read_request()->set_object_number(0);
    request.mutable_read_request()->set_bytes_to_read(kBlockSize);
    return request;
  }

  // The device a read sent through the file's client arrived at.
  int64_t DeviceOfNextRead(BaseFile* file) {
    cluster_.ClearRequests();
    Send(file, StorageCluster::kReadProcId, ReadRequest());
    const auto reads = cluster_.requests(StorageCluster::kReadProcId);
    return reads.size() == 1 ? reads[0].device_id : -1;
  }

  // The declaration order is significant: the resolver takes the address of the registry server
  // and the cluster that of the resolver, so each has to come after what it uses. Destruction runs
  // the other way round.
  ScopedGlobalBufferPool buffer_pool_;
  standin::RpcServer registry_server_;
  standin::ResolverService resolver_{&registry_server_};
  StorageCluster cluster_{3, &resolver_};
  std::unique_ptr<RpcChannelFactory> channel_factory_;
  std::unique_ptr<OsdClientFactory> client_factory_;
  std::vector<std::unique_ptr<RecordingCredentialsHolder>> old_holders_;
  std::unique_ptr<RecordingCredentialsHolder> holder_;
  pbrpc::OnDiskFormat format_;
  std::unique_ptr<CacheConfiguration> config_;
  // Stays null unless a test installs a key manager before it calls MakeFile.
  std::unique_ptr<FileKeyManager> key_manager_;
  std::vector<std::unique_ptr<BaseFile>> files_;
};

// ReadRequest sets only an object number and a size, so everything else found in the received
// request was added by the stripe file.
TEST_F(BaseFileTest, RequestsCarryTheStripesEnvelope) {
  std::vector<int32_t> hooked_stripes;
  // The hook already sees the storage file id, so it has to run after that part of the envelope is
  // filled in.
  BaseFile* file = MakeFile(1, [&](osd::StorageServiceRequest* request, int32_t stripe_no) {
    EXPECT_EQ(request->storage_file_id(), StorageFileId(1));
    hooked_stripes.push_back(stripe_no);
  });
  EXPECT_EQ(file->replica_set_version(), 5);

  EXPECT_EQ(Send(file, StorageCluster::kReadProcId, ReadRequest()).error_type, 0);
  const auto reads = cluster_.requests(StorageCluster::kReadProcId);
  ASSERT_EQ(reads.size(), 1u);
  const osd::StorageServiceRequest& sent = reads[0].request;
  // Stripe 1 lives on device 3 alone. The first check looks at where the request arrived, the next
  // at the id written into it.
  EXPECT_EQ(reads[0].device_id, 3);
  EXPECT_EQ(sent.device_id(), 3);
  EXPECT_EQ(sent.storage_file_id(), StorageFileId(1));
  EXPECT_EQ(sent.access_capability().global_file_id(), kGlobalFileId);
  EXPECT_EQ(sent.access_capability().signature(), "signed");
  EXPECT_EQ(sent.replica_set().SerializeAsString(), Replicas(5, {3}).SerializeAsString());
  EXPECT_EQ(sent.on_disk_format().SerializeAsString(), format_.SerializeAsString());
  EXPECT_FALSE(sent.initial_rpc_after_creation());
  // One send calls the hook exactly once, with the stripe's number.
  EXPECT_EQ(hooked_stripes, std::vector<int32_t>{1});

  // The device id is the number after the target's first colon.
  const struct {
    const char* target;
    int64_t device_id;
  } cases[] = {{"storage_device:42", 42}, {"storage_device:", 0}, {"set:in_next_line", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    osd::StorageServiceRequest request = ReadRequest();
    // A preset id of 7 shows that the target's id overwrites it, even when the target has no
    // number after the colon and the result is 0.
    request.set_device_id(7);
    pbrpc::RPCHeader::ErrorResponse error;
    file->PrepareRequest(&request, c.target, &error);
    EXPECT_FALSE(error.has_error_type());
    EXPECT_EQ(request.device_id(), c.device_id);
  }
}

TEST_F(BaseFileTest, ArenaRequestsKeepTheCredentialsTheyWerePreparedWith) {
  BaseFile* file = MakeFile(1);
  pbrpc::RPCHeader::ErrorResponse error;
  // A request outside any arena serves as the reference for the bytes the arena requests have to
  // produce.
  osd::StorageServiceRequest heap_request = ReadRequest();
  file->PrepareRequest(&heap_request, "storage_device:3", &error);
  ASSERT_FALSE(error.has_error_type());
  google::protobuf::Arena arena;
  // The arena owns the requests made here, so they are not deleted by hand and live until the end
  // of the test.
  auto prepare_on_arena = [&] {
    auto* request = google::protobuf::Arena::CreateMessage<osd::StorageServiceRequest>(&arena);
    *request->mutable_read_request() = ReadRequest().read_request();
    file->PrepareRequest(request, "storage_device:3", &error);
    EXPECT_FALSE(error.has_error_type());
    return request;
  };
  // Shared or copied, the credentials go out as the same bytes.
  osd::StorageServiceRequest* request = prepare_on_arena();
  const std::string prepared = request->SerializeAsString();
  EXPECT_EQ(prepared, heap_request.SerializeAsString());

  // A renewal replaces the holder's capability and layout (their only owner): the prepared
  // request still carries the capability and replica set it was prepared with, and the next
  // one carries the renewed ones.
  pbrpc::FileAccessCapability renewed = heap_request.access_capability();
  // The renewal differs from what the holder has in every respect checked later: signature, an
  // expiry one second later, layout version 2 instead of 1, and replica set 6 on devices 2 and 3
  // for stripe 1.
  renewed.set_signature("renewed");
  renewed.set_global_expiration_timestamp_ms(renewed.global_expiration_timestamp_ms() + 1000);
  pbrpc::FileLayout layout = OpenAnswer(pbrpc::FileAccessCapability::READ_WRITE,
                                        {Replicas(9, {1, 2}), Replicas(6, {2, 3})})
                                 .file_storage_descriptor()
                                 .file_layout();
  layout.set_version(2);
  holder_->UpdateCredentials(renewed, layout, /*renewal_triggered=*/false);
  // Makes sure the holder took the renewal; otherwise the checks on the old request would pass
  // without proving anything.
  ASSERT_EQ(holder_->GetLayoutVersion(), 2);
  EXPECT_EQ(request->SerializeAsString(), prepared);
  EXPECT_EQ(request->access_capability().signature(), "signed");
  EXPECT_EQ(request->replica_set().SerializeAsString(),
            heap_request.replica_set().SerializeAsString());
  // The same stripe file, made before the renewal, is used again, so it has to read the
  // credentials when it prepares a request and not when it is created.
  osd::StorageServiceRequest* next = prepare_on_arena();
  EXPECT_EQ(next->access_capability().signature(), "renewed");
  EXPECT_EQ(next->replica_set().SerializeAsString(), Replicas(6, {2, 3}).SerializeAsString());
}

TEST_F(BaseFileTest, OnlyNewerReplicaSetsReplaceTheTargets) {
  Open(pbrpc::FileAccessCapability::READ_WRITE,
       {Replicas(9, {1}), Replicas(1, {2}), Replicas(1, {3})});
  // Devices 2 and 3 are resolved once before, so that the resolver keeps a list's order.
  EXPECT_EQ(DeviceOfNextRead(MakeFile(1)), 2);
  EXPECT_EQ(DeviceOfNextRead(MakeFile(2)), 3);
  BaseFile* file = MakeFile(0);
  EXPECT_EQ(DeviceOfNextRead(file), 1);

  // Version 7 is older than the installed 9, so neither the version nor the target may change.
  file->UpdateReplicaSet(Replicas(7, {3}));
  EXPECT_EQ(file->replica_set_version(), 9);
  EXPECT_EQ(DeviceOfNextRead(file), 1);

  // Version 10 installs its devices in order; the holder's older set does not undo it.
  file->UpdateReplicaSet(Replicas(10, {3, 2}));
  EXPECT_EQ(file->replica_set_version(), 10);
  EXPECT_EQ(file->GetOsdClient()->channel()->GetNumberOfTargets(), 2);
  EXPECT_EQ(DeviceOfNextRead(file), 3);
  // Moving on by hand reaches device 2, which shows that both devices were installed in the order
  // given and not just the first one.
  file->GetOsdClient()->channel()->MoveToNextTarget();
  EXPECT_EQ(DeviceOfNextRead(file), 2);

  // Raising the version only works before any set was installed.
  EXPECT_FALSE(file->MaybeRaiseReplicaSetVersion(20));
  EXPECT_EQ(file->replica_set_version(), 10);
}

// RequestStartOrWait is a gate: the caller that gets true goes ahead alone, and later callers
// block until the first request is through and then get false. PrepareRequest puts the mark on the
// first request and RequestFinished opens the gate.
TEST_F(BaseFileTest, FirstRequestAfterCreationGoesAloneAndIsMarked) {
  BaseFile* file = MakeFile(0);
  file->SetFileHasJustBeenCreated();
  EXPECT_TRUE(file->HasFileJustBeenCreated());
  // The histogram may already hold samples from other tests in the process, so the check below
  // looks at the increase and not at the total.
  const int64_t waits = testing::HistogramCount(kDelayMetric);

  ASSERT_TRUE(file->RequestStartOrWait());
  // -1 means the thread has not come back yet, 1 that it was told to start as the first request, 0
  // that it was let through after waiting.
  std::atomic<int> second_started{-1};
  Worker second([&] { second_started.store(file->RequestStartOrWait() ? 1 : 0); });
  // Waits until the thread has really blocked or returned; without this, "not returned" could just
  // mean that it had not run yet.
  second.AwaitBlockedOrReturned();
  EXPECT_FALSE(second.returned());

  osd::StorageServiceRequest initial = ReadRequest();
  pbrpc::RPCHeader::ErrorResponse error;
  file->PrepareRequest(&initial, "storage_device:1", &error);
  EXPECT_TRUE(initial.initial_rpc_after_creation());
  // Preparing the request uses up the just-created state, so the mark goes out once.
  EXPECT_FALSE(file->HasFileJustBeenCreated());
  // Preparing the initial request itself releases nobody.
  second.AwaitBlockedOrReturned();
  EXPECT_FALSE(second.returned());

  file->RequestFinished(true);
  second.Join();
  EXPECT_EQ(second_started.load(), 0);
  // Just the second thread waited, so one sample is added; the first caller passed without a
  // delay.
  EXPECT_EQ(testing::HistogramCount(kDelayMetric), waits + 1);

  osd::StorageServiceRequest following = ReadRequest();
  file->PrepareRequest(&following, "storage_device:1", &error);
  EXPECT_FALSE(following.initial_rpc_after_creation());
  // With the gate open, a later caller returns at once with false and does not become a new first
  // request.
  EXPECT_FALSE(file->RequestStartOrWait());
}

// Covers the other way to open the gate: preparing the initial request a second time lets the
// waiters go before RequestFinished is called.
TEST_F(BaseFileTest, RetryOfTheInitialRequestReleasesTheWaiters) {
  BaseFile* file = MakeFile(0);
  file->SetFileHasJustBeenCreated();
  ASSERT_TRUE(file->RequestStartOrWait());
  osd::StorageServiceRequest initial = ReadRequest();
  pbrpc::RPCHeader::ErrorResponse error;
  file->PrepareRequest(&initial, "storage_device:1", &error);
  ASSERT_TRUE(initial.initial_rpc_after_creation());

  std::atomic<int> waiter_started{-1};
  Worker waiter([&] { waiter_started.store(file->RequestStartOrWait() ? 1 : 0); });
  waiter.AwaitBlockedOrReturned();
  EXPECT_FALSE(waiter.returned());

  // The retry no longer carries the mark.
  file->PrepareRequest(&initial, "storage_device:2", &error);
  EXPECT_FALSE(initial.initial_rpc_after_creation());
  // Join comes before RequestFinished, so it would hang here if the retry had not released the
  // waiter.
  waiter.Join();
  EXPECT_EQ(waiter_started.load(), 0);
  // Finishing the request after the gate is already open is part of the normal course of a retry
  // and has to be accepted.
  file->RequestFinished(true);
}

TEST_F(BaseFileTest, CacheRequestsPassTheGateAndStartFromAnEmptyStripe) {
  BaseFile* file = MakeFile(0);
  file->CreateObjectCacheIO(nullptr, [](const FileSizeRecord&) {}, {}, {});
  file->SetFileHasJustBeenCreated();
  // The size is 0 before anything was written, so the cache starts from an empty stripe.
  EXPECT_EQ(file->GetCurrentLocalFileSize().logical_size_in_bytes(), 0);

  const std::string data(kBlockSize, 'd');
  ObjectCacheIO* cache = file->GetObjectCacheIO();
  // Both writes are synchronous, so each request has reached the device when the call returns and
  // the log has a fixed order: object 0 with the mark, object 1 without it.
  cache->Write(0, Range(0, kBlockSize), data.data(), /*sync=*/true, /*odirect=*/false, {},
               /*deallocate=*/false, std::nullopt, AccessPattern::kSequential);
  cache->Write(1, Range(0, kBlockSize), data.data(), /*sync=*/true, /*odirect=*/false, {},
               /*deallocate=*/false, std::nullopt, AccessPattern::kSequential);
  const auto writes = cluster_.requests(StorageCluster::kWriteProcId);
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_TRUE(writes[0].request.initial_rpc_after_creation());
  EXPECT_FALSE(writes[1].request.initial_rpc_after_creation());
  // Device 1 is the first replica of stripe 0. One block is compared, because object 1 starts 128
  // KiB further on.
  EXPECT_EQ(cluster_.Contents(1, StorageFileId(0), kObjectSize, kBlockSize).substr(0, kBlockSize),
            data);
}

TEST_F(BaseFileTest, EncryptedStripeUsesTheSegmentsKey) {
  // AES-XTS with 128-bit strength takes two 16-byte keys, 32 bytes in total. The halves differ
  // because OpenSSL may refuse an XTS key whose halves are equal.
  const std::string key = std::string(16, 'k') + std::string(16, 'K');
  pbrpc::FileEncryptionContext context;
  context.set_key_owner(pbrpc::FileEncryptionContext_FileKeyOwner_SYSTEM);
  context.set_file_encryption_method(pbrpc::AES_XTS_128);
  const std::string global_file_id = kGlobalFileId;
  // Has to come before MakeFile, which passes on the pointer held at that moment. The key is then
  // set for the segment at offset 0, the one the open answer describes.
  key_manager_ = std::make_unique<FileKeyManager>(context, &global_file_id);
  pbrpc::SegmentEncryptionKey segment_key;
  segment_key.set_segment_key(key);
  key_manager_->SetSegmentKey(0, segment_key);
  Open(pbrpc::FileAccessCapability::READ_WRITE, {Replicas(9, {1})}, /*encrypted=*/true);
  ASSERT_TRUE(config_->is_file_encrypted());

  BaseFile* file = MakeFile(0);
  ASSERT_TRUE(file->IsEncrypted());
  file->CreateObjectCacheIO(nullptr, [](const FileSizeRecord&) {}, {}, {});
  file->SetFileHasJustBeenCreated();
  const std::string data(kBlockSize, 'p');
  file->GetObjectCacheIO()->Write(0, Range(0, kBlockSize), data.data(), /*sync=*/true,
                                  /*odirect=*/false, {}, /*deallocate=*/false, std::nullopt,
                                  AccessPattern::kSequential);

  // Reads the block as the device holds it, without going through the stripe file, so no
  // decryption can hide what was stored.
  const auto stored = cluster_.Block(1, StorageFileId(0), 0, 0);
  ASSERT_TRUE(stored.has_value());
  ASSERT_EQ(stored->data.size(), data.size());
  EXPECT_NE(stored->data, data);
  OpenSslAesCrypt crypt(key, pbrpc::AES_XTS_128);
  std::string plain(kBlockSize, '\0');
  // Decrypting with nothing but the segment key gives back the data, which shows that this very
  // key was used. A mere difference from the plain text would not prove that.
  crypt.Decrypt(0, reinterpret_cast<unsigned char*>(plain.data()),
                reinterpret_cast<const unsigned char*>(stored->data.data()), kBlockSize);
  EXPECT_EQ(plain, data);
}

// A file that is read-only by its access mode refuses writes and truncates before they leave the
// client. Repair writes, writes of padding blocks alone, and reads still go out.
TEST_F(BaseFileTest, ImmutableFilesRefuseModificationsLocally) {
  osd::StorageServiceRequest write;
  write.mutable_write_request()->set_object_number(0);
  osd::StorageServiceRequest repair_write = write;
  repair_write.mutable_write_request()->mutable_write_ec_options()->set_repair_overwrite(true);
  osd::StorageServiceRequest padding_write = write;
  padding_write.mutable_write_request()->set_overwrite_only_padding_blocks(true);
  osd::StorageServiceRequest truncate;
  truncate.mutable_truncate_request()->set_new_file_size(0);
  const osd::StorageServiceRequest read = ReadRequest();

  using Mode = pbrpc::FileAccessCapability;
  // The table holds references to the requests above, so these have to be named variables that
  // outlive the loop.
  const struct {
    const char* name;
    pbrpc::FileAccessCapability::Mode mode;
    uint32_t proc_id;
    const osd::StorageServiceRequest& request;
    int32_t refused_with;  // 0: sent
  } cases[] = {
      {"frozen write", Mode::READ_ONLY_FROZEN, StorageCluster::kWriteProcId, write,
       pbrpc::FILE_IS_FROZEN},
      {"frozen truncate", Mode::READ_ONLY_FROZEN, StorageCluster::kTruncateProcId, truncate,
       pbrpc::FILE_IS_FROZEN},
      {"reopen-on-write write", Mode::READ_ONLY_REOPEN_ON_WRITE, StorageCluster::kWriteProcId,
       write, pbrpc::FILE_IS_NOT_FROZEN},
      {"frozen repair write", Mode::READ_ONLY_FROZEN, StorageCluster::kWriteProcId, repair_write,
       0},
      {"frozen padding write", Mode::READ_ONLY_FROZEN, StorageCluster::kWriteProcId,
       padding_write, 0},
      {"frozen read", Mode::READ_ONLY_FROZEN, StorageCluster::kReadProcId, read, 0},
      {"writable write", Mode::READ_WRITE, StorageCluster::kWriteProcId, write, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The access mode is part of the capability, so every case opens the file anew and makes a
    // fresh stripe file.
    Open(c.mode, {Replicas(9, {1})});
    BaseFile* file = MakeFile(0);
    cluster_.ClearRequests();
    const CallOutcome outcome = Send(file, c.proc_id, c.request);
    if (c.refused_with != 0) {
      EXPECT_EQ(outcome.error_type, c.refused_with);
      EXPECT_NE(outcome.text.find(kImmutableText), std::string::npos) << outcome.text;
      // An empty log shows that the refusal came from the client itself and not from a device.
      EXPECT_TRUE(cluster_.requests().empty());
    } else {
      // Success is not demanded here, since what the device answers to such a bare request is
      // beside the point. What counts is that neither local refusal occurred and that one request
      // arrived.
      EXPECT_NE(outcome.error_type, pbrpc::FILE_IS_FROZEN);
      EXPECT_NE(outcome.error_type, pbrpc::FILE_IS_NOT_FROZEN);
      EXPECT_EQ(cluster_.requests(c.proc_id).size(), 1u);
    }
  }
}

// Errors that point to outdated credentials make the stripe file ask its holder for a renewal; an
// unrelated server error must not. Either way the caller still gets the original error.
TEST_F(BaseFileTest, OutdatedCredentialsAnswersAskForARenewal) {
  const struct {
    pbrpc::ErrorType error_type;
    bool renews;
  } cases[] = {
      {pbrpc::REPLICA_SET_OUTDATED, true},
      {pbrpc::CAPABILITY_INVALID, true},
      {pbrpc::INTERNAL_SERVER_ERROR, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(pbrpc::ErrorType_Name(c.error_type));
    // The stripes have different versions, 9 and 4, so a renewal reported with the wrong stripe's
    // version would be noticed.
    Open(pbrpc::FileAccessCapability::READ_WRITE, {Replicas(9, {1}), Replicas(4, {2})});
    BaseFile* file = MakeFile(1);
    StorageCluster::Fault fault;
    fault.kind = StorageCluster::FaultKind::kError;
    fault.proc_id = StorageCluster::kReadProcId;
    fault.error_type = c.error_type;
    fault.message = "stand-in refusal";
    cluster_.AddFault(fault);
    EXPECT_EQ(Send(file, StorageCluster::kReadProcId, ReadRequest()).error_type, c.error_type);
    cluster_.ClearFaults();

    // Read right after the call returned, so the stripe file has to ask for the renewal before
    // Wait ends.
    const auto renewals = holder_->renewals();
    if (!c.renews) {
      EXPECT_TRUE(renewals.empty());
      continue;
    }
    ASSERT_EQ(renewals.size(), 1u);
    EXPECT_EQ(renewals[0].error_type, c.error_type);
    EXPECT_EQ(renewals[0].segment_start_offset, 0);
    EXPECT_EQ(renewals[0].stripe_no, 1);
    // The version the failed request carried.
    EXPECT_EQ(renewals[0].replica_set_version, 4);
  }
}

TEST_F(BaseFileTest, ChangedObjectsSetTheirBitsAndReportTheHighestVersion) {
  BaseFile* file = MakeFile(0);
  const std::string data(kBlockSize, 'c');
  // Object 0 is stored once and object 3 twice, so object 3 ends up with the higher version.
  // Objects 1 and 2 are left out so that their bits have to stay clear.
  cluster_.Store({1, 2}, StorageFileId(0), kObjectSize, kBlockSize, 2, 0, data);
  cluster_.Store({1, 2}, StorageFileId(0), kObjectSize, kBlockSize, 2, 3 * kObjectSize, data);
  cluster_.Store({1, 2}, StorageFileId(0), kObjectSize, kBlockSize, 2, 3 * kObjectSize, data);
  const int64_t highest = cluster_.ObjectVersion(1, StorageFileId(0), 3);
  ASSERT_GT(highest, cluster_.ObjectVersion(1, StorageFileId(0), 0));

  Mutex bitmap_mutex;
  uint8_t bitmap[2] = {0, 0};
  int64_t max_version = -1;
  // Object n owns bit bit_offset + n * stride. Object 0 gives 2 + 0 * 4 = 2, in the first byte;
  // object 3 gives 2 + 3 * 4 = 14, which is bit 6 of the second byte.
  file->GetChangedObjects(/*bit_offset=*/2, /*stride=*/4, /*minimal_version=*/0, &max_version,
                          &bitmap_mutex, bitmap, sizeof(bitmap));
  EXPECT_EQ(bitmap[0], 1 << 2);
  EXPECT_EQ(bitmap[1], 1 << (14 - 8));
  EXPECT_EQ(max_version, highest);
  const auto asked = cluster_.requests(StorageCluster::kGetObjectVersionsProcId);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].request.get_object_versions_request().minimum_object_version(), 0);
  EXPECT_EQ(asked[0].request.storage_file_id(), StorageFileId(0));

  // Object 8 lies beyond a one-byte bitmap; the bit of object 0 set before stays set.
  cluster_.Store({1, 2}, StorageFileId(0), kObjectSize, kBlockSize, 2, 8 * kObjectSize, data);
  uint8_t small[1] = {0};
  try {
    // With offset 0 and stride 1 the bit is the object number itself. A one-byte bitmap holds bits
    // 0 to 7, so objects 0 and 3 fit and object 8 is refused with EINVAL.
    file->GetChangedObjects(0, 1, 0, &max_version, &bitmap_mutex, small, sizeof(small));
    ADD_FAILURE() << "no exception";
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(e.posix_errno(), EINVAL);
    EXPECT_STREQ(e.what(), "Bitmap too small");
  }
  // Bits 0 and 3 remain from the objects handled before the failure, so a caller that catches the
  // exception finds a partly filled bitmap.
  EXPECT_EQ(small[0], 0b1001);
}

// Each answer is broken in one respect, and each has to fail with EIO while leaving the bitmap and
// the highest version untouched.
TEST_F(BaseFileTest, MalformedChangedObjectsAnswersAreErrors) {
  // A device that answers getObjectVersions as scripted.
  standin::RpcServer device;
  osd::StorageServiceResponse answer;
  std::mutex answer_mutex;
  device.SetHandler(StorageCluster::kInterfaceId, StorageCluster::kGetObjectVersionsProcId,
                    [&](const standin::ReceivedRequest&) {
                      // The handler runs while the test thread waits for the call, so the answer
                      // is shared between threads and both sides take the lock.
                      std::lock_guard<std::mutex> lock(answer_mutex);
                      return standin::ScriptedReply::Answer(answer.SerializeAsString());
                    });
  // Device 99 lies outside the cluster's devices 1 to 3, so registering it does not replace one of
  // them.
  resolver_.SetTarget("storage_device:99", resolver::RESOLVED,
                      {standin::ResolverService::Endpoint("127.0.0.1", device.port())});
  Open(pbrpc::FileAccessCapability::READ_WRITE, {Replicas(2, {99})});
  BaseFile* file = MakeFile(0);

  // Valid versions are strictly greater than the minimum: 5 itself is refused. The object number
  // cases use 6, so that the object number is their only defect.
  constexpr int64_t kMinimum = 5;
  const struct {
    const char* name;
    int64_t object_no;
    int64_t version;
  } cases[] = {
      {"negative object number", -1, 6},
      {"version at the minimum", 1, kMinimum},
      {"version below the minimum", 1, 2},
      {"overflowing bit index", std::numeric_limits<int64_t>::max() / 2, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> lock(answer_mutex);
      answer.Clear();
      auto* entry = answer.mutable_get_object_versions_response()->add_object_version();
      entry->set_object_number(c.object_no);
      entry->set_object_version(c.version);
    }
    Mutex bitmap_mutex;
    uint8_t bitmap[4] = {0, 0, 0, 0};
    int64_t max_version = -1;
    try {
      // With stride 4 the last case needs about 4 * 4.6e18 = 1.8e19 for its bit index, more than
      // the 9.2e18 an int64_t can hold, so the range has to be checked without relying on the
      // wrapped product.
      file->GetChangedObjects(1, 4, kMinimum, &max_version, &bitmap_mutex, bitmap,
                              sizeof(bitmap));
      ADD_FAILURE() << "no exception";
    } catch (const PosixErrorException& e) {
      // EIO marks a bad answer from the device, in contrast to the EINVAL for a bitmap the caller
      // made too small.
      EXPECT_EQ(e.posix_errno(), EIO) << e.what();
    }
    // The -1 set before the call is still there, so the version of a refused entry does not reach
    // the caller.
    EXPECT_EQ(max_version, -1);
    EXPECT_EQ(bitmap[0] | bitmap[1] | bitmap[2] | bitmap[3], 0);
  }
  // Takes the entry out while the server behind it still exists, so the registry does not point to
  // a closed port.
  resolver_.RemoveTarget("storage_device:99");
}

}  // namespace base_file_test
}  // namespace kelvane

// Truncation of stripes whose blocks store their length: the new end-of-file block is read,
// cut, zero-filled and written again, by a truncate request and a write through the cache or
// by one version-guarded write that carries the truncation, against the stand-in devices.
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/block_crypto.h"
#include "base/feature_flag.h"
#include "base/kelvane_exception.h"
#include "base/secret_replace_printer.h"
#include "cache/object_cache_fixture.h"
#include "cache/object_cache_io.h"
#include "data/STORAGESERVICE.rpc.h"
#include "net/buffer_pool.h"
#include "net/scoped_global_buffer_pool.h"
#include "pbrpc/RPC.pb.h"
#include "rpc/rpc_channel.h"
#include "rpc/rpc_channel_factory.h"
#include "standin/rpc_server.h"
#include "standin/scripted_reply.h"
#include "standin/storage_service.h"
#include "testing/byte_pattern.h"
#include "testing/log_capture.h"
#include "testing/scoped_feature_flags.h"
#include "threads/mutex.h"

namespace kelvane {
namespace eof_rewrite_test {

using standin::StorageCluster;
using testing::Pattern;

constexpr int32_t kBlockSize = 4096;
constexpr int64_t kObjectSize = 16 * 1024;
constexpr char kPiggybackFlag[] = "encryption_piggyback_truncate_on_write";

// A stripe cache whose unaligned-direct lock a test can take like an unaligned writer.
class EofCache : public ObjectCacheIO {
 public:
  using ObjectCacheIO::ObjectCacheIO;

  // Holds the lock exclusively until `release` is ready; `acquired` is set once it is held.
  void HoldUnalignedLockExclusively(std::shared_future<void> release,
                                    std::promise<void>* acquired) {
    WriterLock lock(&annex_->unaligned_direct_lock);
    acquired->set_value();
    release.wait();
  }
};

// Equal byte strings, or where they part (the strings are too long to print).
::testing::AssertionResult SameBytes(const std::string& actual, const std::string& expected) {
  if (actual == expected) return ::testing::AssertionSuccess();
  size_t at = 0;
  while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
  return ::testing::AssertionFailure()
         << "sizes " << actual.size() << " and " << expected.size() << ", first difference at "
         << at;
}

class EofRewriteTest : public testing::ObjectCacheFixture {
 protected:
  // A stripe of 4 KiB blocks and 16 KiB objects that keeps block lengths, with `size` bytes
  // of pattern stored; `piggyback` chooses the single-request rewrite.
  void SetUpEofStripe(int64_t size, bool encrypted, bool piggyback) {
    if (piggyback) {
      ASSERT_TRUE(SetFeatureByName(kPiggybackFlag));
    } else {
      ASSERT_TRUE(DisableFeature(kPiggybackFlag));
    }
    testing::StripeSetup setup;
    setup.object_size = kObjectSize;
    setup.block_size = kBlockSize;
    setup.persistent_block_length = true;
    setup.encrypted = encrypted;
    setup.initial_size = size;
    // The devices keep what earlier stripes of the test stored: each stripe gets its own file.
    setup.file_id = "eof-file-" + std::to_string(++stripes_);
    SetUpStripe(setup);
    // The flag is sampled when a cache is built: this one sees the value set above.
    cache_.reset();
    eof_cache_ = std::make_shared<EofCache>(CacheParameters());
    cache_ = eof_cache_;
    pbrpc::OSDWriteResponse record;
    record.set_size_in_bytes(size);
    record.set_truncate_epoch(0);
    cache_->file_size_holder()->SetFromResponse(record);
    contents_ = Pattern('t', size);
    if (size > 0) Store(0, contents_);
    cluster_.ClearRequests();
  }

  // The block as the file holds it: decrypted for encrypted stripes.
  std::string PlainBlock(int64_t object_no, int32_t block_no) {
    const auto stored = cluster_.Block(1, setup_.file_id, object_no, block_no);
    if (!stored.has_value()) return {};
    if (!setup_.encrypted) return stored->data;
    EXPECT_EQ(stored->data.size(), static_cast<size_t>(kBlockSize));
    std::string plain(stored->data.size(), '\0');
    crypto_->Decrypt(Tweak(object_no, block_no), reinterpret_cast<unsigned char*>(plain.data()),
                     reinterpret_cast<const unsigned char*>(stored->data.data()),
                     static_cast<int>(stored->data.size()));
    return plain;
  }

  testing::ScopedFeatureFlags flags_;
  std::shared_ptr<EofCache> eof_cache_;
  std::string contents_;
  int stripes_ = 0;
};

// Where the new end-of-file block lies and how each way rewrites it.
struct RewriteCase {
  const char* name;
  int64_t old_size;
  int64_t new_size;
  int64_t object_no;
  int32_t block_in_object;
  int32_t write_length;
  int64_t truncated_first_to;  // the truncate request of the two-request way
  bool keeps_data;             // the old block lay below the old end of file
};

constexpr RewriteCase kRewriteCases[] = {
    {"inside a block", 100'000, 50'000, 3, 0, 848, 49'153, true},
    {"object aligned", 100'000, 49'152, 2, 3, 4096, 45'057, true},
    {"block aligned inside an object", 100'000, 53'248, 3, 0, 4096, 49'153, true},
    {"growing", 10'000, 50'000, 3, 0, 848, 49'153, false},
};

TEST_F(EofRewriteTest, RewritesTheNewEndOfFileBlockWithItsLength) {
  for (const RewriteCase& c : kRewriteCases) {
    for (const bool piggyback : {false, true}) {
      for (const bool encrypted : {false, true}) {
        SCOPED_TRACE(std::string(c.name) + (piggyback ? " piggy-backed" : " two requests") +
                     (encrypted ? " encrypted" : ""));
        SetUpEofStripe(c.old_size, encrypted, piggyback);
        const auto version_before =
            cluster_.Block(1, setup_.file_id, c.object_no, c.block_in_object);

        cache_->Truncate(c.new_size, 1);

        const std::vector<StorageCluster::Request> truncates =
            cluster_.requests(StorageCluster::kTruncateProcId);
        const std::vector<StorageCluster::Request> writes =
            cluster_.requests(StorageCluster::kWriteProcId);
        ASSERT_EQ(writes.size(), 1u);
        const osd::WriteRequest& write = writes[0].request.write_request();
        EXPECT_EQ(write.object_number(), c.object_no);
        ASSERT_EQ(write.block_metadata_size(), 1);
        EXPECT_EQ(write.block_metadata(0).block_number(), c.block_in_object);
        if (piggyback) {
          EXPECT_TRUE(truncates.empty());
          ASSERT_TRUE(write.has_piggy_backed_truncate());
          EXPECT_EQ(write.piggy_backed_truncate().new_file_size(), c.new_size);
          EXPECT_EQ(write.piggy_backed_truncate().truncate_epoch(), 1);
          EXPECT_EQ(write.block_metadata(0).block_length(), c.write_length);
          // Guarded by the version the read saw (0 for a block never written).
          ASSERT_TRUE(write.block_metadata(0).has_expected_block_version());
          EXPECT_EQ(write.block_metadata(0).expected_block_version(),
                    version_before.has_value() ? version_before->version : 0);
          EXPECT_EQ(writes[0].data.size(), static_cast<size_t>(kBlockSize));
        } else {
          ASSERT_EQ(truncates.size(), 1u);
          EXPECT_EQ(truncates[0].request.truncate_request().new_file_size(),
                    c.truncated_first_to);
          EXPECT_EQ(truncates[0].request.truncate_request().truncate_epoch(), 1);
          EXPECT_FALSE(write.has_piggy_backed_truncate());
          // The truncation reached the device before the block did.
          const std::vector<StorageCluster::Request> all = cluster_.requests();
          size_t truncate_at = all.size();
          size_t write_at = all.size();
          for (size_t i = 0; i < all.size(); ++i) {
            if (all[i].proc_id == StorageCluster::kTruncateProcId) truncate_at = i;
            if (all[i].proc_id == StorageCluster::kWriteProcId) write_at = i;
          }
          EXPECT_LT(truncate_at, write_at);
          // Nothing below the old end of file: the old block is not read.
          if (!c.keeps_data) {
            EXPECT_TRUE(cluster_.requests(StorageCluster::kReadProcId).empty());
          }
        }

        // The block holds the kept bytes, zeros behind them, and its new length.
        const auto stored = cluster_.Block(1, setup_.file_id, c.object_no, c.block_in_object);
        ASSERT_TRUE(stored.has_value());
        EXPECT_EQ(stored->block_length, c.write_length);
        const int64_t block_begin = c.new_size - c.write_length;
        std::string expected = c.keeps_data ? contents_.substr(block_begin, c.write_length)
                                            : std::string(c.write_length, '\0');
        const std::string plain = PlainBlock(c.object_no, c.block_in_object);
        ASSERT_GE(plain.size(), expected.size());
        expected.resize(plain.size(), '\0');
        EXPECT_TRUE(SameBytes(plain, expected));

        std::string file = c.keeps_data ? contents_.substr(0, c.new_size) : contents_;
        file.resize(c.new_size, '\0');
        EXPECT_TRUE(SameBytes(Stored(), file));
        EXPECT_EQ(cluster_.SizeRecord(1, setup_.file_id).size_in_bytes(), c.new_size);
        const FileSizeRecord local = cache_->file_size_holder()->GetRealFileSize();
        EXPECT_EQ(local.logical_size_in_bytes(), c.new_size);
        EXPECT_EQ(local.truncate_epoch(), 1);
        // Both ways leave the end-of-file object out of the cache.
        EXPECT_EQ(cache_->cached_object_count(), 0);
        EXPECT_EQ(prepare_calls(), finish_calls());
      }
    }
  }
}

TEST_F(EofRewriteTest, OutdatedVersionsAreRetriedAndTheLastMismatchFailsTheTruncation) {
  struct Case {
    int32_t stale_writes;
    bool succeeds;
  };
  for (const Case c : {Case{3, true}, Case{100, false}}) {
    SCOPED_TRACE(c.stale_writes);
    SetUpEofStripe(100'000, /*encrypted=*/true, /*piggyback=*/true);
    StorageCluster::Fault fault;
    fault.kind = StorageCluster::FaultKind::kStaleVersion;
    fault.proc_id = StorageCluster::kWriteProcId;
    fault.count = c.stale_writes;
    cluster_.AddFault(fault);
    testing::LogCapture log;

    if (c.succeeds) {
      cache_->Truncate(50'000, 1);
      EXPECT_EQ(cluster_.requests(StorageCluster::kWriteProcId).size(), 4u);
      EXPECT_TRUE(SameBytes(Stored(), contents_.substr(0, 50'000)));
      EXPECT_EQ(cache_->file_size_holder()->GetRealFileSize().logical_size_in_bytes(), 50'000);
    } else {
      try {
        cache_->Truncate(50'000, 1);
        ADD_FAILURE() << "the truncation reported success";
      } catch (const ErrorResponseException& e) {
        EXPECT_EQ(e.error_type(), pbrpc::BLOCK_VERSION_MISMATCH);
      }
      EXPECT_EQ(cluster_.requests(StorageCluster::kWriteProcId).size(), 100u);
      EXPECT_EQ(log.Count("Retrying (99/100)"), 1);
      // Neither the devices nor the stripe moved.
      EXPECT_TRUE(SameBytes(Stored(), contents_));
      const FileSizeRecord local = cache_->file_size_holder()->GetRealFileSize();
      EXPECT_EQ(local.logical_size_in_bytes(), 100'000);
      EXPECT_EQ(local.truncate_epoch(), 0);
    }
    EXPECT_EQ(log.Count("Encrypted EOF rewrite: read outdated at write."),
              c.succeeds ? c.stale_writes : 100);
    cluster_.ClearFaults();
  }
}

// A device that answers every write with `answer`, reached through a channel whose requests
// carry a signed capability.
class ScriptedWriteTarget {
 public:
  ScriptedWriteTarget(RpcChannelFactory* factory, const std::string& file_id,
                      const osd::StorageServiceResponse& answer) {
    server_.SetDefaultHandler([answer](const standin::ReceivedRequest&) {
      return standin::ScriptedReply::Answer(answer.SerializeAsString());
    });
    rpc::RpcChannel* channel =
        factory->CreateRpcChannel({"direct:127.0.0.1:" + std::to_string(server_.port())});
    channel->SetPrepareCallback([file_id](google::protobuf::Message* message, const std::string&,
                                          pbrpc::RPCHeader::ErrorResponse*) {
      auto* request = dynamic_cast<osd::StorageServiceRequest*>(message);
      if (request == nullptr) return;
      request->set_storage_file_id(file_id);
      request->mutable_access_capability()->set_signature(kSignature);
    });
    client_ = std::make_unique<osd::StorageService>(channel);
  }
  osd::StorageService* client() { return client_.get(); }

  static constexpr char kSignature[] = "capability-signature-3141";

 private:
  standin::RpcServer server_;
  std::unique_ptr<osd::StorageService> client_;
};

TEST_F(EofRewriteTest, WriteAnswersWithoutAConfirmedSizeAreErrorsWithMaskedTexts) {
  struct Case {
    const char* name;
    std::optional<pbrpc::OSDWriteResponse> update;
    bool io_error;
    const char* text;
  };
  pbrpc::OSDWriteResponse older;
  older.set_size_in_bytes(40'000);
  older.set_truncate_epoch(1);
  const Case cases[] = {
      {"no size update", std::nullopt, true, "write response has no file size update"},
      {"smaller size at the epoch", older, false,
       "IsValidTruncateResponse(response, truncate_epoch, truncate_to_size) has failed: "
       "Truncate (f:eof-file-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUpEofStripe(100'000, /*encrypted=*/false, /*piggyback=*/true);
    osd::StorageServiceResponse answer;
    if (c.update.has_value()) *answer.mutable_file_size_update() = *c.update;
    ScriptedWriteTarget target(factory_.get(), setup_.file_id, answer);
    ObjectCacheIOParameters parameters = CacheParameters();
    parameters.storage_service = target.client();
    auto cache = std::make_shared<ObjectCacheIO>(parameters);
    BufferView block = ScopedGlobalBufferPool::GetBufferPool()->AllocateView(kBlockSize);
    block.ZeroRange(Range(0, kBlockSize));
    testing::LogCapture log;

    std::string text;
    try {
      cache->WriteTruncateDirectlyToDataService(3, 0, 848, block, 50'000, 1, 7, nullptr,
                                                nullptr);
      ADD_FAILURE() << "the answer was accepted";
    } catch (const ErrorResponseException& e) {
      EXPECT_TRUE(c.io_error) << e.what();
      EXPECT_EQ(e.error_type(), pbrpc::IO_ERROR);
      EXPECT_EQ(e.posix_errno(), pbrpc::POSIX_ERROR_EIO);
      text = e.what();
    } catch (const KelvaneException& e) {
      EXPECT_FALSE(c.io_error) << e.what();
      text = e.what();
    }
    EXPECT_NE(text.find(c.text), std::string::npos) << text;
    EXPECT_NE(text.find(rpc::kSecretMask), std::string::npos) << text;
    EXPECT_EQ(text.find(ScriptedWriteTarget::kSignature), std::string::npos) << text;
    EXPECT_EQ(log.Count(ScriptedWriteTarget::kSignature), 0);
    EXPECT_GE(log.Count(c.text), 1);
    EXPECT_EQ(prepare_calls(), finish_calls());
  }
}

TEST_F(EofRewriteTest, AQueuedUnalignedWriterDoesNotBlockARewrite) {
  for (const bool piggyback : {false, true}) {
    SCOPED_TRACE(piggyback ? "piggy-backed" : "two requests");
    SetUpEofStripe(100'000, /*encrypted=*/false, piggyback);
    // The first request of the rewrite is slow, so that the writer queues behind the
    // truncation's shared hold of the lock while the rewrite still has work to do.
    const uint32_t slow_proc =
        piggyback ? StorageCluster::kReadProcId : StorageCluster::kTruncateProcId;
    StorageCluster::Fault slow;
    slow.kind = StorageCluster::FaultKind::kSlow;
    slow.proc_id = slow_proc;
    slow.delay = std::chrono::milliseconds(500);
    cluster_.AddFault(slow);

    auto truncation = std::async(std::launch::async, [this] { cache_->Truncate(50'000, 1); });
    ASSERT_TRUE(cluster_.WaitForRequests(slow_proc, 1, std::chrono::seconds(60)));
    std::promise<void> release;
    std::promise<void> acquired;
    std::future<void> writer_acquired = acquired.get_future();
    std::thread writer([this, shared = release.get_future().share(), &acquired] {
      eof_cache_->HoldUnalignedLockExclusively(shared, &acquired);
    });
    // The truncation holds the lock shared for the whole rewrite: the writer waits.
    EXPECT_EQ(writer_acquired.wait_for(std::chrono::milliseconds(50)),
              std::future_status::timeout);

    const bool finished =
        truncation.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    EXPECT_TRUE(finished) << "the truncation waits behind the queued writer";
    release.set_value();
    if (!finished) {
      // Nothing can free a deadlocked truncation: stop here rather than hang the run.
      writer.detach();
      std::abort();
    }
    truncation.get();
    EXPECT_EQ(writer_acquired.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    writer.join();
    EXPECT_TRUE(SameBytes(Stored(), contents_.substr(0, 50'000)));
    cluster_.ClearFaults();
  }
}

}  // namespace eof_rewrite_test
}  // namespace kelvane

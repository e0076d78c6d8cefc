// A file segment writes and reads 64 MiB on stand-in storage devices whose endpoints the
// stand-in registry answers first as TCP and then as RDMA ones: the same bytes come back both
// ways, and only the second run moves them over queue pairs of the loopback provider.
#include <gtest/gtest.h>

#include <cstdint>
#include <future>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "base/access_pattern.h"
#include "base/range.h"
#include "cache/cache_configuration.h"
#include "cache/file_size_sink.h"
#include "cache/read_result.h"
#include "io/base_file.h"
#include "io/credentials_holder.h"
#include "io/file_segment.h"
#include "io/striped_segment.h"
#include "rdma/loopback_rdma.h"
#include "rpc/rpc_channel_factory.h"
#include "rpc/rpc_options.h"
#include "standin/metadata_service.h"
#include "standin/metadata_service_client.h"
#include "standin/resolver_service.h"
#include "standin/rpc_server.h"
#include "standin/storage_service.h"
#include "testing/metric_values.h"

namespace kelvane::rdma::file_segment_over_rdma_test {
namespace {

using testing::MetricValue;

// The layout works out to 4 * 2 = 8 devices, one for each replica of each stripe. An object holds
// 1 MiB / 128 KiB = 8 chunks, and the file is 64 whole objects or 512 chunks, so no write ends in
// a partial chunk.
constexpr int32_t kStripes = 4;
constexpr int32_t kReplicas = 2;
constexpr int64_t kChunk = 128 * 1024;
constexpr int64_t kObject = 1024 * 1024;
constexpr int64_t kBytes = 64 * 1024 * 1024;

// Bytes whose position shows in their value, so that a misplaced chunk would not compare.
std::string FileBytes(int64_t size) {
  std::string bytes(static_cast<size_t>(size), '\0');
  // A fixed non-zero start makes the bytes the same on every run; from zero, the shifts and xors
  // below would yield zero forever. The 32-bit state does not repeat within the 2^26 bytes drawn
  // here.
  uint32_t state = 2463534242u;
  for (char& byte : bytes) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    byte = static_cast<char>(state & 0xff);
  }
  return bytes;
}

// The file segment needs a sink for its file size records. This one discards them, because the
// test takes the size from the data it wrote.
class NoFile : public FileSizeSinkWithSource {
 public:
  bool MarkFileSizeDirty() override { return false; }
  void HandleNewDataStripeFileSizeRecord(
      int64_t, const pbrpc::UpdateFileSizeRequest_FileSizeRecord&) override {}
  void HandleNewCodingStripeFileSizeRecord(
      int64_t, const pbrpc::UpdateFileSizeRequest_FileSizeRecord&) override {}
};

class FileSegmentOverRdmaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each service is handed a raw pointer to the server or resolver it works with, so those are
    // built first. The pool exists before any device or channel does.
    pool_ = std::make_unique<LoopbackRdmaPool>();
    registry_ = std::make_unique<standin::RpcServer>();
    resolver_ = std::make_unique<standin::ResolverService>(registry_.get());
    cluster_ = std::make_unique<standin::StorageCluster>(kStripes * kReplicas, resolver_.get(),
                                                         /*record=*/false);
    metadata_server_ = std::make_unique<standin::RpcServer>();
    metadata_ = std::make_unique<standin::MetadataService>(metadata_server_.get());
    standin::MetadataService::SegmentLayout segment_layout;
    segment_layout.stripe_count = kStripes;
    segment_layout.replication_factor = kReplicas;
    segment_layout.block_size = static_cast<int32_t>(kChunk);
    segment_layout.object_size = kObject;
    standin::MetadataService::StorageLayout layout;
    layout.segments = {segment_layout};
    metadata_->SetStorageLayout(layout);
  }

  void TearDown() override {
    // Exact reverse of SetUp, so that nothing outlives an object it holds a raw pointer to, and
    // the pool goes last.
    metadata_.reset();
    metadata_server_.reset();
    cluster_.reset();
    resolver_.reset();
    registry_.reset();
    pool_.reset();
  }

  // Creates `name`, writes `data` through a file segment, syncs, drops the cache and reads the
  // whole segment back; what came back. A factory of its own resolves the devices afresh.
  std::string WriteAndRead(const std::string& name, const std::string& data) {
    std::unique_ptr<RpcChannelFactory> factory(CreateRpcChannelFactory(
        "segments", {"127.0.0.1:" + std::to_string(registry_->port())},
        RpcConnectionTimeouts{5, 600}, RPCOptions(), nullptr, /*resolve_for_client=*/true));
    factory->Start();
    // The segment, credentials and client factory are locals of this call, so they are gone before
    // the factory whose channels they use is stopped.
    std::string back = WriteAndReadWith(factory.get(), name, data);
    factory->Stop();
    return back;
  }

  std::string WriteAndReadWith(RpcChannelFactory* factory, const std::string& name,
                               const std::string& data) {
    pbrpc::openResponse open;
    {
      // The client is needed for the open only; everything after this block works from the
      // response.
      standin::MetadataServiceClient client(metadata_server_->port(), "volume");
      open = client.Open(standin::MetadataService::kRootId, name,
                         pbrpc::SYSTEM_V_FCNTL_H_O_CREAT | pbrpc::SYSTEM_V_FCNTL_H_O_RDWR);
    }
    const pbrpc::FileStorageDescriptor& descriptor = open.file_storage_descriptor();
    // SetUp configures a single segment, so index 0 covers the whole file.
    const pbrpc::Segment& entry = descriptor.file_layout().segment(0);
    const pbrpc::OnDiskFormat& format = entry.on_disk_format();
    const std::string file_id = descriptor.access_capability().global_file_id();
    OsdClientFactory client_factory(factory);
    // The renewal callback needs the holder it is passed to, which does not exist yet, so it
    // captures this pointer by reference. The pointer must be set before anything can trigger a
    // renewal, which is then reported finished at once with the capability unchanged.
    CredentialsHolder* holder = nullptr;
    CredentialsHolder credentials([&holder](const pbrpc::FileAccessCapability&) {
      holder->RenewalFinished();
    });
    holder = &credentials;
    credentials.UpdateFromOpenResponse(open);
    CacheConfiguration config(open.effective_io_policy(), /*odirect_requested=*/false,
                              open.stat().posix_attrs().size(), /*has_file_key=*/false);
    config.ApplyOnDiskFormat(format);
    BaseFileFactory base_files(&client_factory, &credentials, format, &config,
                               /*key_manager=*/nullptr);
    const int64_t start = entry.start_offset();
    const int64_t length =
        entry.has_length() ? entry.length() : std::numeric_limits<int64_t>::max();
    auto striped = std::make_unique<StripedSegment>(
        base_files, file_id, start, length, format.object_size_bytes(), format.block_size_bytes(),
        entry.replication_factor(), entry.distribution(), /*writeable=*/true,
        /*object_callback=*/nullptr, /*pagecache_store_cb=*/nullptr);
    // Kept because the unique_ptr is moved into the file segment below, while the striped segment
    // still has to be wired to it.
    StripedSegment* segment = striped.get();
    NoFile file;
    FileSegment file_segment(file_id, start, length, format.object_size_bytes(),
                             format.block_size_bytes(), std::move(striped), &file,
                             [](const pbrpc::UpdateFileSizeRequest_FileSizeRecord&) {});
    // The two segments refer to each other: the striped one goes into the file segment's
    // constructor, so its sink and size listener can be set only afterwards, and before the first
    // write.
    segment->file_size_sink(&file_segment);
    segment->SetLocalFileSizeListener([&file_segment](const SegmentFileSizeRecord& record) {
      file_segment.HandleSegmentFileSizeRecord(record);
    });
    file_segment.SetFileHasJustBeenCreated();

    const int64_t size = static_cast<int64_t>(data.size());
    // A promise can only be moved; sharing it lets the callback be copied and keeps the promise
    // alive until set_value has returned, even if the waiting thread has already gone on.
    auto written = std::make_shared<std::promise<int64_t>>();
    std::future<int64_t> written_result = written->get_future();
    file_segment.Write(Range(0, size), data.data(), /*sync=*/false, /*odirect=*/false,
                       [written](int64_t result) { written->set_value(result); },
                       /*deallocate=*/false, std::nullopt, AccessPattern::kSequential);
    // Waits for the write's callback. The checks here are EXPECT because ASSERT cannot be used in
    // a function that returns a value.
    EXPECT_EQ(written_result.get(), size);
    file_segment.Sync();
    std::string back(static_cast<size_t>(size), '\0');
    ReadResultCollector collector(size, reinterpret_cast<uint8_t*>(back.data()));
    // Comes after Sync, so that no unwritten data is dropped, and before the read, which could
    // otherwise be answered from memory without reaching a device.
    file_segment.DropCachedObjects();
    // With an empty callback the byte count is the return value, so the buffer can be compared
    // once the call is back.
    EXPECT_EQ(file_segment.Read(Range(0, size), *collector.GetView(), /*odirect=*/false,
                                IoCallback(), AccessPattern::kSequential, /*markers=*/nullptr),
              size);
    file_segment.Close();
    credentials.StopRenewals();
    return back;
  }

  std::unique_ptr<LoopbackRdmaPool> pool_;
  std::unique_ptr<standin::RpcServer> registry_;
  std::unique_ptr<standin::ResolverService> resolver_;
  std::unique_ptr<standin::StorageCluster> cluster_;
  std::unique_ptr<standin::RpcServer> metadata_server_;
  std::unique_ptr<standin::MetadataService> metadata_;
};

TEST_F(FileSegmentOverRdmaTest, SixtyFourMebibytesComeBackTheSameOverRdmaAsOverTcp) {
  const std::string data = FileBytes(kBytes);
  // The counters may already have moved in this process, so only differences are checked.
  const int64_t before_tcp = MetricValue("/rpc_client/rdma/bytes_tx");
  const std::string over_tcp = WriteAndRead("over-tcp", data);
  EXPECT_EQ(MetricValue("/rpc_client/rdma/bytes_tx"), before_tcp);

  // Must precede the second WriteAndRead, whose new factory then resolves the same devices to RDMA
  // endpoints.
  resolver_->SetRdmaEndpoints(true);
  const int64_t before_rdma = MetricValue("/rpc_client/rdma/bytes_tx");
  const int64_t read_before = MetricValue("/rpc_client/rdma/bytes_remote_read");
  const std::string over_rdma = WriteAndRead("over-rdma", data);
  // Every replica's writes travelled as headers whose data the devices read; the reads came
  // back the same way.
  EXPECT_GT(MetricValue("/rpc_client/rdma/bytes_tx"), before_rdma);
  // The bound is one full copy of the data, 67108864 bytes, whatever the replica count adds.
  EXPECT_GE(MetricValue("/rpc_client/rdma/bytes_remote_read") - read_before, kBytes);
  // Compared as a bool so that a mismatch does not print two 64 MiB strings.
  EXPECT_TRUE(over_tcp == data);
  EXPECT_TRUE(over_rdma == data);
}

}  // namespace
}  // namespace kelvane::rdma::file_segment_over_rdma_test

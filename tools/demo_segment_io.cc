#include "demo_segment_io.h"

#include <chrono>
#include <cstdint>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/access_pattern.h"
#include "base/kelvane_exception.h"
#include "cache/cache_configuration.h"
#include "cache/file_size_sink.h"
#include "base/range.h"
#include "cache/read_result.h"
#include "io/base_file.h"
#include "io/credentials_holder.h"
#include "io/file_segment.h"
#include "io/striped_segment.h"
#include "net/ssl_options.h"
#include "rpc/rpc_channel_factory.h"
#include "rpc/rpc_options.h"
#include "standin/metadata_service.h"
#include "standin/metadata_service_client.h"
#include "standin/resolver_service.h"
#include "standin/rpc_server.h"
#include "standin/storage_service.h"
#include "util/logging.h"

namespace kelvane::demo {
namespace {

// With these values 4 MiB makes 64 chunks of 64 KiB, or 16 chunks per stripe. That is 1 MiB per
// stripe, exactly one object, and 4 stripes of 3 replicas need 12 devices.
constexpr int32_t kStripes = 4;
constexpr int32_t kReplicas = 3;
constexpr int64_t kChunk = 64 * 1024;
constexpr int64_t kObject = 1024 * 1024;
constexpr int64_t kBytes = 4 * 1024 * 1024;

// The file above the segment: it only logs the sizes it hears of.
class LoggingFile : public FileSizeSinkWithSource {
 public:
  bool MarkFileSizeDirty() override { return false; }
  // The record is only logged; nothing is stored or passed on.
  void HandleNewDataStripeFileSizeRecord(
      int64_t source, const pbrpc::UpdateFileSizeRequest_FileSizeRecord& record) override {
    KLOG_INFO << "The segment at " << source << " reports file size "
              << record.logical_size_in_bytes();
  }
  void HandleNewCodingStripeFileSizeRecord(
      int64_t /*source*/, const pbrpc::UpdateFileSizeRequest_FileSizeRecord& /*record*/) override {}
};

// Bytes whose position shows in their value, so that a misplaced chunk would not compare.
std::string DemoBytes(int64_t size) {
  std::string bytes(static_cast<size_t>(size), '\0');
  // The fixed seed gives the same bytes in each run. It must not be zero, because the shifts and
  // XORs would then produce nothing but zeros.
  uint32_t state = 2463534242u;
  for (char& byte : bytes) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    byte = static_cast<char>(state & 0xff);
  }
  return bytes;
}

}  // namespace

// Returns true only if the write, the read, the comparison, the stored sizes and the close all
// went as expected. Exceptions from the segment's input and output and from its close are caught
// and turn the result false.
bool WriteAndReadThroughAFileSegment() {
  // The stand-ins: a registry whose resolver knows the devices, twelve devices, and a
  // metadata service that lays files out in 4 stripes of 3 replicas.
  standin::RpcServer registry;
  // The services hold pointers to what is declared above them, so the order of declaration
  // matters: destruction runs in reverse and takes the cluster before the resolver, and the
  // resolver before its server.
  standin::ResolverService resolver(&registry);
  standin::StorageCluster cluster(kStripes * kReplicas, &resolver);
  standin::RpcServer metadata_server;
  standin::MetadataService metadata(&metadata_server);
  standin::MetadataService::SegmentLayout segment_layout;
  segment_layout.stripe_count = kStripes;
  segment_layout.replication_factor = kReplicas;
  segment_layout.block_size = static_cast<int32_t>(kChunk);
  segment_layout.object_size = kObject;
  standin::MetadataService::StorageLayout layout;
  layout.segments = {segment_layout};
  // Has to precede the open below, whose reply carries the layout used from there on.
  metadata.SetStorageLayout(layout);
  KLOG_INFO << "Stand-in metadata service on 127.0.0.1:" << metadata_server.port() << ", "
            << cluster.devices() << " stand-in storage devices behind the registry on 127.0.0.1:"
            << registry.port();

  bool as_expected = true;
  // Declared outside the block because the references taken below point into this message; it must
  // stay alive and unchanged while they are in use.
  pbrpc::openResponse open;
  {
    // The metadata client is needed for this one call only and is gone before any data is written.
    standin::MetadataServiceClient client(metadata_server.port(), "demo-volume");
    open = client.Open(standin::MetadataService::kRootId, "demo-file",
                       pbrpc::SYSTEM_V_FCNTL_H_O_CREAT | pbrpc::SYSTEM_V_FCNTL_H_O_RDWR);
  }
  const pbrpc::FileStorageDescriptor& descriptor = open.file_storage_descriptor();
  // One segment was configured, so index 0 is the whole layout.
  const pbrpc::Segment& segment_entry = descriptor.file_layout().segment(0);
  const pbrpc::OnDiskFormat& format = segment_entry.on_disk_format();
  const std::string file_id = descriptor.access_capability().global_file_id();
  KLOG_INFO << "Created " << file_id << ": layout version " << descriptor.file_layout().version()
            << ", " << segment_entry.stripe_size() << " stripes of "
            << segment_entry.replication_factor() << " replicas, "
            << format.block_size_bytes() / 1024 << " KiB chunks, "
            << format.object_size_bytes() / 1024 << " KiB objects";

  // The glue the file layer will own.
  std::unique_ptr<RpcChannelFactory> channel_factory(CreateRpcChannelFactory(
      "demo_segments", {"127.0.0.1:" + std::to_string(registry.port())},
      RpcConnectionTimeouts{/*connect_timeout_s=*/5, /*linger_timeout_s=*/600}, RPCOptions(),
      std::make_shared<rpc::SSLOptions>(), /*resolve_for_client=*/true));
  channel_factory->Start();
  {
    OsdClientFactory client_factory(channel_factory.get());
    // The callback needs the holder it is being passed to, which does not exist yet. It therefore
    // captures this pointer by reference, and the pointer is filled in right after construction,
    // before the holder is given to anything that could trigger a renewal.
    CredentialsHolder* holder_for_renewal = nullptr;
    CredentialsHolder credentials([&holder_for_renewal](const pbrpc::FileAccessCapability&) {
      // Nothing here renews credentials; end the attempt so that nobody waits for it.
      KLOG_WARNING << "A storage device asked for new credentials";
      holder_for_renewal->RenewalFinished();
    });
    holder_for_renewal = &credentials;
    // Supplies the capability from the open before the base files start using the holder.
    credentials.UpdateFromOpenResponse(open);
    CacheConfiguration config(open.effective_io_policy(), /*odirect_requested=*/false,
                              open.stat().posix_attrs().size(), /*has_file_key=*/false);
    config.ApplyOnDiskFormat(format);
    BaseFileFactory base_files(&client_factory, &credentials, format, &config,
                               /*key_manager=*/nullptr);
    const int64_t start = segment_entry.start_offset();
    // A segment without a length is treated as open-ended, shown by the largest 64-bit value.
    const int64_t length = segment_entry.has_length() ? segment_entry.length()
                                                      : std::numeric_limits<int64_t>::max();
    auto striped = std::make_unique<StripedSegment>(
        base_files, file_id, start, length, format.object_size_bytes(), format.block_size_bytes(),
        segment_entry.replication_factor(), segment_entry.distribution(), /*writeable=*/true,
        /*object_callback=*/nullptr, /*pagecache_store_cb=*/nullptr);
    // Ownership moves into the FileSegment below, which leaves `striped` empty. This plain pointer
    // is kept for the wiring that follows and is valid only as long as the FileSegment keeps the
    // object.
    StripedSegment* segment = striped.get();
    // Declared before the FileSegment that receives its address, so it is destroyed after it.
    LoggingFile file;
    FileSegment file_segment(file_id, start, length, format.object_size_bytes(),
                             format.block_size_bytes(), std::move(striped), &file,
                             [](const pbrpc::UpdateFileSizeRequest_FileSizeRecord&) {});
    // The two objects refer to each other, so this direction can only be connected once both
    // exist. It is done before the first write, so that size records from that write find their
    // receiver.
    segment->file_size_sink(&file_segment);
    segment->SetLocalFileSizeListener([&file_segment](const SegmentFileSizeRecord& record) {
      file_segment.HandleSegmentFileSizeRecord(record);
    });
    file_segment.SetFileHasJustBeenCreated();

    try {
      const std::string data = DemoBytes(kBytes);
      // The callback shares ownership of the promise, so the promise lives until the callback is
      // done with it, wherever it runs.
      auto written = std::make_shared<std::promise<int64_t>>();
      std::future<int64_t> written_result = written->get_future();
      file_segment.Write(Range(0, kBytes), data.data(), /*sync=*/false, /*odirect=*/false,
                         [written](int64_t result) { written->set_value(result); },
                         /*deallocate=*/false, std::nullopt, AccessPattern::kSequential);
      // Blocks until the callback delivers the result, which turns the asynchronous write into a
      // sequential step. `data` stays alive meanwhile, as the write was given only a pointer to
      // it.
      const int64_t write_result = written_result.get();
      file_segment.Sync();
      KLOG_INFO << "Wrote " << write_result << " bytes through the file segment and synced";

      std::string back(static_cast<size_t>(kBytes), '\0');
      ReadResultCollector collector(kBytes, reinterpret_cast<uint8_t*>(back.data()));
      // Without this the read could be answered from objects still cached from the write, and
      // would say nothing about what the devices return.
      file_segment.DropCachedObjects();
      const int64_t read_result =
          file_segment.Read(Range(0, kBytes), *collector.GetView(), /*odirect=*/false,
                            IoCallback(), AccessPattern::kSequential, /*markers=*/nullptr);
      // The buffer began as zeros and has the full length, so bytes that were not delivered show
      // up as a difference.
      const bool equal = back == data;
      KLOG_INFO << "Read " << read_result << " bytes back from the devices: "
                << (equal ? "equal to what was written" : "DIFFERENT from what was written");
      as_expected = write_result == kBytes && read_result == kBytes && equal;

      // What each stripe file holds on each replica, and the writes each device received.
      std::map<int64_t, int> writes_per_device;
      // Tallies the recorded write requests by device. A device without any gets a zero entry when
      // it is looked up for the log below.
      for (const auto& request : cluster.requests(standin::StorageCluster::kWriteProcId)) {
        ++writes_per_device[request.device_id];
      }
      for (int32_t stripe = 0; stripe < segment_entry.stripe_size(); ++stripe) {
        // The name joins file id, segment start and stripe number: for start 0 and stripe 2 it
        // ends in "#0,2".
        const std::string stripe_file =
            file_id + "#" + std::to_string(start) + "," + std::to_string(stripe);
        for (int64_t device : segment_entry.stripe(stripe).device_id()) {
          const std::string stored = cluster.Contents(device, stripe_file,
                                                      format.object_size_bytes(),
                                                      format.block_size_bytes());
          KLOG_INFO << "Stripe " << stripe << " on device " << device << ": " << stored.size()
                    << " bytes stored, " << writes_per_device[device] << " write requests";
          // Each replica must hold the stripe's full share, 4 MiB / 4 = 1048576 bytes. Only the
          // length is checked here; the content was compared through the read. The number of write
          // requests is logged but not judged.
          as_expected &= static_cast<int64_t>(stored.size()) == kBytes / kStripes;
        }
      }
    } catch (const std::exception& e) {
      KLOG_ERROR << "The file segment failed: " << e.what();
      as_expected = false;
    }
    // A try block of its own, so that the close is attempted even after the work above has failed,
    // and a failing close still reaches the lines below.
    try {
      file_segment.Close();
    } catch (const std::exception& e) {
      KLOG_ERROR << "Closing the file segment failed: " << e.what();
      as_expected = false;
    }
    // Comes after the close, which may still need valid credentials, and before the holder is
    // destroyed.
    credentials.StopRenewals();
  }
  // By now the objects built on this factory have been destroyed with the block above.
  channel_factory->Stop();
  return as_expected;
}

}  // namespace kelvane::demo

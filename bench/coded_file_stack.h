// One coded (or striped, or replicated) file on stand-in services of its own, opened through
// PlainFile: the set-up that the coded-file benchmarks share (4 KiB blocks, 1 MiB objects,
// 256 MiB files; 4+2 unless a benchmark asks for another code).
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "file/file_size_updater.h"
#include "file/plain_file.h"
#include "io/credentials_holder.h"
#include "io/delete_file_limiter.h"
#include "io/file_segment.h"
#include "standin/metadata_service.h"
#include "standin_file_services.h"

namespace kelvane::bench {

constexpr int32_t kBlockSize = 4096;
constexpr int64_t kObjectSize = 1 << 20;
constexpr int64_t kFileSize = 256LL << 20;
constexpr int64_t kReadSize = 1 << 20;
constexpr char kVolume[] = "bench-volume";

// The numeric values matter: coded_read_bench.cc casts its benchmark argument to Kind and uses
// Kind as an array index, so 0 is coded, 1 striped and 2 replicated.
enum class Kind { kCoded, kStriped, kReplicated };

// k and m count only for kCoded; the other kinds have fixed layouts: four stripes with one copy,
// or one stripe with three.
inline standin::MetadataService::StorageLayout LayoutOf(Kind kind, int32_t k = 4, int32_t m = 2) {
  standin::MetadataService::SegmentLayout segment;
  segment.object_size = kObjectSize;
  segment.block_size = kBlockSize;
  segment.replication_factor = 1;
  switch (kind) {
    case Kind::kCoded:
      segment.stripe_count = k;
      segment.code_stripe_count = m;
      segment.required_code_stripe_writes = 1;
      segment.length = kFileSize;
      break;
    case Kind::kStriped:
      segment.stripe_count = 4;
      break;
    case Kind::kReplicated:
      segment.stripe_count = 1;
      segment.replication_factor = 3;
      break;
  }
  standin::MetadataService::StorageLayout layout;
  layout.segments = {segment};
  layout.ec_version = kind == Kind::kCoded ? 2 : 0;
  return layout;
}

inline std::string Pattern(int64_t size) {
  std::string data(static_cast<size_t>(size), '\0');
  // 7 * 4096 is a multiple of 256, so i * 7 alone would make all 4 KiB blocks equal. The second
  // term shifts them: blocks 0, 1 and 2 start with 0, 1 and 2.
  for (int64_t i = 0; i < size; ++i) data[static_cast<size_t>(i)] = static_cast<char>(i * 7 + i / 4093);
  return data;
}

// The process's buffer pool: one for every stack.
inline void EnsureBufferPool() { static ScopedGlobalBufferPool* const pool = new ScopedGlobalBufferPool(); (void)pool; }

// StandinFileServices without a buffer pool of its own: several stacks live in one process.
struct Services {
  Services(const std::string& name, int devices) : cluster(devices, &resolver, /*record=*/false) {
    metadata_client =
        std::make_unique<standin::MetadataServiceClient>(metadata_server.port(), kVolume);
    RPCOptions options;
    options.retry_mode = kRetryNever;
    options.request_timeout_s = 60;
    channel_factory.reset(CreateRpcChannelFactory(
        name, {"127.0.0.1:" + std::to_string(registry_server.port())},
        RpcConnectionTimeouts{/*connect_timeout_s=*/5, /*linger_timeout_s=*/600}, options,
        std::make_shared<rpc::SSLOptions>(), /*resolve_for_client=*/true));
    channel_factory->Start();
    client_factory = std::make_unique<OsdClientFactory>(channel_factory.get());
    mrc_client = std::make_unique<pbrpc::MRCService>(channel_factory->CreateRpcChannel(
        {"direct:127.0.0.1:" + std::to_string(metadata_server.port())}));
  }

  // Declaration order matters: the servers come first because the clients built in the constructor
  // need their ports. Destruction in reverse removes the clients before the servers, and
  // client_factory before the channel_factory it was given.
  standin::RpcServer registry_server;
  standin::ResolverService resolver{&registry_server};
  standin::StorageCluster cluster;
  standin::RpcServer metadata_server;
  standin::MetadataService metadata{&metadata_server};
  std::unique_ptr<standin::MetadataServiceClient> metadata_client;
  std::unique_ptr<RpcChannelFactory> channel_factory;
  std::unique_ptr<OsdClientFactory> client_factory;
  std::unique_ptr<pbrpc::MRCService> mrc_client;
};

// One file of one layout on services of its own (a device taken down keeps its connections in
// back-off; nothing else shares them).
class Stack {
 public:
  // The comma expression makes the buffer pool exist before services_ is built. Eleven devices
  // match the widest layout in use, 8 + 3 stripes.
  Stack(const std::string& name, Kind kind, int64_t size, int32_t k = 4, int32_t m = 2)
      : services_((EnsureBufferPool(), name), 11), kind_(kind) {
    services_.metadata.SetStorageLayout(LayoutOf(kind, k, m));
    answer_ = services_.metadata_client->Open(
        standin::MetadataService::kRootId, "file",
        pbrpc::SYSTEM_V_FCNTL_H_O_CREAT | pbrpc::SYSTEM_V_FCNTL_H_O_RDWR);
    const std::string data = Pattern(size);
    if (kind == Kind::kCoded) {
      services_.metadata.LayCodedFile(&services_.cluster, kVolume, answer_.stat().file_id(), data);
      return;
    }
    const pbrpc::Segment& segment = answer_.file_storage_descriptor().file_layout().segment(0);
    const std::string gfid = answer_.file_storage_descriptor().access_capability().global_file_id();
    const int32_t stripes = segment.stripe_size();
    // Round-robin placement: with four stripes, object 5 goes to stripe 1 at offset (5 / 4) * 1
    // MiB = 1 MiB. The last object may be short: of a 2.5 MiB file, object 2 stores 0.5 MiB.
    for (int64_t object = 0; object * kObjectSize < size; ++object) {
      const int32_t stripe = static_cast<int32_t>(object % stripes);
      const auto& ids = segment.stripe(stripe).device_id();
      services_.cluster.Store(
          std::vector<int64_t>(ids.begin(), ids.end()), gfid + "#0," + std::to_string(stripe),
          kObjectSize, kBlockSize, pbrpc::OnDiskFormat::CRC_32C, (object / stripes) * kObjectSize,
          data.substr(static_cast<size_t>(object * kObjectSize),
                      static_cast<size_t>(std::min(kObjectSize, size - object * kObjectSize))));
    }
  }

  struct File {
    std::unique_ptr<CredentialsHolder> credentials;
    std::shared_ptr<FileSizeUpdater> updater;
    std::unique_ptr<DeleteFileLimiter> limiter;
    std::shared_ptr<FileIO> io;
    PlainFile* plain = nullptr;
    // io was created with raw pointers to the other members, so it goes first: close it, block the
    // updater and wait, then destroy io while updater, limiter and credentials still exist. The
    // null checks cover a File that Open left half built by throwing.
    ~File() {
      if (io != nullptr) io->Close();
      if (updater != nullptr) updater->BlockUpdatesAndWait();
      io.reset();
    }
  };
  std::unique_ptr<File> Open() {
    const pbrpc::openResponse answer = services_.metadata_client->Open(
        standin::MetadataService::kRootId, "file", pbrpc::SYSTEM_V_FCNTL_H_O_RDWR);
    auto file = std::make_unique<File>();
    file->credentials = std::make_unique<CredentialsHolder>(nullptr);
    file->credentials->UpdateFromOpenResponse(answer);
    file->updater = std::make_shared<FileSizeUpdater>(
        services_.mrc_client.get(), [](uint64_t, const pbrpc::OSDWriteResponse&, int64_t) {});
    file->updater->SetCredentialsUpdater(file->credentials.get());
    file->limiter = std::make_unique<DeleteFileLimiter>();
    FileIOCreationContext context;
    context.mrc_service = services_.mrc_client.get();
    context.osd_client_factory = services_.client_factory.get();
    context.credentials_holder = file->credentials.get();
    context.file_size_updater = file->updater.get();
    context.delete_file_limiter = file->limiter.get();
    file->io = CreatePlainFile(context, answer, false, 0, PagecacheStoreFunction());
    // The cast is unchecked and relies on CreatePlainFile returning a PlainFile. plain does not
    // own the object and dangles once io is reset.
    file->plain = static_cast<PlainFile*>(file->io.get());
    file->io->OpenWithPrefetch(pbrpc::SYSTEM_V_FCNTL_H_O_RDWR, answer, false, nullptr, false,
                               nullptr);
    return file;
  }
  // Takes a device id, not a stripe number; coded_read_bench.cc counts stripe 0's device as 1.
  void SetDown(int64_t device, bool down) { services_.cluster.SetDown(device, down); }
  Kind kind() const { return kind_; }
  // The device of `stripe` loses its stripe file.
  void LoseStripe(int32_t stripe) {
    const pbrpc::Segment& segment = answer_.file_storage_descriptor().file_layout().segment(0);
    const std::string gfid = answer_.file_storage_descriptor().access_capability().global_file_id();
    // Same naming as in the constructor's Store call. Only the stripe's first device is touched,
    // so a replicated stripe would keep its other copies.
    services_.cluster.LoseFile(segment.stripe(stripe).device_id(0),
                               gfid + "#0," + std::to_string(stripe));
  }
  // The file's stripes laid anew with `size` bytes.
  void Relay(int64_t size) {
    // Uses the coded placement whatever kind_ is, so it is for coded stacks only. The truncate
    // benchmark calls it to restore the full length before each round.
    services_.metadata.LayCodedFile(&services_.cluster, kVolume, answer_.stat().file_id(),
                                    Pattern(size));
  }
  // One round trip to the metadata stand-in.
  void RoundTrip() {
    services_.metadata_client->Open(standin::MetadataService::kRootId, "file",
                                    pbrpc::SYSTEM_V_FCNTL_H_O_RDWR);
  }

 private:
  Services services_;
  Kind kind_;
  pbrpc::openResponse answer_;
};

}  // namespace kelvane::bench

// The stand-in services of one benchmark process on loopback and the client stack wired to
// them as the file layer wires it: a registry whose resolver knows the storage devices, a
// storage cluster, a metadata service, a registry-resolving channel factory whose calls are
// never retried, the storage-client factory and the metadata-service client. Benchmarks keep
// it until exit (pool threads may still reach it).
#pragma once

#include <memory>
#include <string>

#include "file/file_size_updater.h"
#include "file/plain_file.h"
#include "io/base_file.h"
#include "io/credentials_holder.h"
#include "io/delete_file_limiter.h"
#include "metadata/MRCHIGHLEVEL.rpc.h"
#include "net/scoped_global_buffer_pool.h"
#include "net/ssl_options.h"
#include "rpc/rpc_channel.h"
#include "rpc/rpc_channel_factory.h"
#include "rpc/rpc_options.h"
#include "standin/metadata_service.h"
#include "standin/metadata_service_client.h"
#include "standin/resolver_service.h"
#include "standin/rpc_server.h"
#include "standin/storage_service.h"
#include "threads/rpc_retry_mode.h"

namespace kelvane::bench {

struct StandinFileServices {
  // `name` names the channel factory; `devices` storage devices; the volume is "bench-volume".
  // `record`: the cluster keeps every request (and its bytes) for the benchmark to look at.
  StandinFileServices(const std::string& name, int devices, bool record = true)
      : cluster(devices, &resolver, record) {
    metadata_client =
        std::make_unique<standin::MetadataServiceClient>(metadata_server.port(), "bench-volume");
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
  ~StandinFileServices() {
    mrc_client.reset();
    client_factory.reset();
    channel_factory->Stop();
  }

  ScopedGlobalBufferPool buffer_pool;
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

// A file of the stand-in services opened from its open answer as the file layer opens it,
// with the credentials, size updater and delete limiter it refers to. Kept as long as the file.
struct OpenedPlainFile {
  // Opens the file of `answer` read-write; returns its plain file.
  PlainFile* Open(StandinFileServices& services, const pbrpc::openResponse& answer) {
    credentials = std::make_unique<CredentialsHolder>(nullptr);
    credentials->UpdateFromOpenResponse(answer);
    updater = std::make_shared<FileSizeUpdater>(
        services.mrc_client.get(), [](uint64_t, const pbrpc::OSDWriteResponse&, int64_t) {});
    updater->SetCredentialsUpdater(credentials.get());
    limiter = std::make_unique<DeleteFileLimiter>();
    FileIOCreationContext context;
    context.mrc_service = services.mrc_client.get();
    context.osd_client_factory = services.client_factory.get();
    context.credentials_holder = credentials.get();
    context.file_size_updater = updater.get();
    context.delete_file_limiter = limiter.get();
    io = CreatePlainFile(context, answer, false, 0, PagecacheStoreFunction());
    io->OpenWithPrefetch(pbrpc::SYSTEM_V_FCNTL_H_O_RDWR, answer, false, nullptr, false, nullptr);
    return static_cast<PlainFile*>(io.get());
  }

  std::unique_ptr<CredentialsHolder> credentials;
  std::shared_ptr<FileSizeUpdater> updater;
  std::unique_ptr<DeleteFileLimiter> limiter;
  std::unique_ptr<FileIO> io;
};

}  // namespace kelvane::bench

// `standin::Cluster`: a whole stand-in cluster on one address (127.0.0.1 unless the options
// say otherwise), ports chosen by the kernel: a
// registry server (target resolver, volume registry, directory registry, user management,
// time source), K storage devices the resolver knows, and one metadata server (inode-level and
// high-level interfaces plus management) per volume, which "volume:<uuid>" resolves to.
// Volumes carry a tenant; the volume registry answers per tenant.
//
// Used by end-to-end tests, benchmarks and the cluster program. The services' own test knobs
// stay reachable through the accessors. Thread-safe: CreateVolume and DeleteVolume may run
// while clients call in. Destruction stops every server (waiting for running handlers).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "standin/directory_service_registry.h"
#include "standin/management_service.h"
#include "standin/metadata_service.h"
#include "standin/resolver_service.h"
#include "standin/rpc_server.h"
#include "standin/storage_service.h"
#include "standin/time_source_service.h"
#include "standin/user_management_service.h"
#include "standin/volume_registry_service.h"

namespace kelvane::standin {

struct ClusterOptions {
  int storage_devices = 3;
  // Owner of every new volume's root directory.
  std::string volume_owner = "root";
  // Whether the servers keep every request they get (see RpcServerOptions::record); off for
  // benchmarks, which would otherwise keep every byte they move.
  bool record_requests = true;
  // The IPv4 address every server listens on and the resolver answers.
  std::string address = "127.0.0.1";
};

class Cluster {
 public:
  explicit Cluster(ClusterOptions options = {});
  ~Cluster();
  Cluster(const Cluster&) = delete;
  Cluster& operator=(const Cluster&) = delete;

  // "<address>:<port>" of the registry, the one address a client needs.
  std::string registry_address() const;

  // A new, empty volume with a metadata server of its own; returns its UUID.
  std::string CreateVolume(const std::string& name, const std::string& tenant_id = "",
                           const std::string& tenant_name = "");
  // The registry forgets the volume (its metadata server keeps answering those who know it).
  void DeleteVolume(const std::string& uuid);
  // The metadata stand-in of a volume; null for an unknown UUID.
  MetadataService* metadata(const std::string& uuid);
  // The management stand-in (effective volume configuration) of a volume; null for an
  // unknown UUID.
  ManagementService* management(const std::string& uuid);
  // The port of a volume's metadata server; 0 for an unknown UUID.
  uint16_t metadata_port(const std::string& uuid);

  RpcServer& registry_server() { return registry_server_; }
  ResolverService& resolver() { return resolver_; }
  VolumeRegistryService& volume_registry() { return volume_registry_; }
  DirectoryServiceRegistryService& directory() { return directory_; }
  UserManagementService& users() { return users_; }
  TimeSourceService& time_source() { return time_source_; }
  StorageCluster& storage() { return storage_; }

 private:
  static RpcServerOptions ServerOptions(bool record, const std::string& address) {
    RpcServerOptions options;
    options.record = record;
    options.address = address;
    return options;
  }

  struct VolumeServers {
    RpcServer server;
    MetadataService metadata;
    ManagementService management;
    VolumeServers(const std::string& owner, bool record, const std::string& address)
        : server(ServerOptions(record, address)), metadata(&server, owner), management(&server) {}
  };

  const ClusterOptions options_;
  RpcServer registry_server_{ServerOptions(options_.record_requests, options_.address)};
  ResolverService resolver_{&registry_server_};
  VolumeRegistryService volume_registry_{&registry_server_};
  DirectoryServiceRegistryService directory_{&registry_server_};
  UserManagementService users_{&registry_server_};
  TimeSourceService time_source_{&registry_server_};
  StorageCluster storage_;

  std::mutex mutex_;
  std::map<std::string, std::unique_ptr<VolumeServers>> volumes_;  // guarded by mutex_
};

}  // namespace kelvane::standin

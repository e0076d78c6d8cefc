#include "standin/cluster.h"

#include <cstdio>
#include <utility>

namespace kelvane::standin {

Cluster::Cluster(ClusterOptions options)
    : options_(std::move(options)),
      storage_(options_.storage_devices, &resolver_, options_.record_requests, options_.address) {}

Cluster::~Cluster() {
  // Metadata servers first: they answer for the volumes the registry names.
  std::lock_guard<std::mutex> lock(mutex_);
  volumes_.clear();
}

std::string Cluster::registry_address() const {
  return options_.address + ":" + std::to_string(registry_server_.port());
}

std::string Cluster::CreateVolume(const std::string& name, const std::string& tenant_id,
                                  const std::string& tenant_name) {
  auto servers = std::make_unique<VolumeServers>(options_.volume_owner, options_.record_requests,
                                                 options_.address);
  // A configured layout: its answers carry the layout version the credentials holder needs.
  servers->metadata.SetStorageLayout(MetadataService::StorageLayout{});
  const uint16_t port = servers->server.port();
  std::lock_guard<std::mutex> lock(mutex_);
  // The resolver knows the volume before the registry lists it, so no client finds a listed
  // volume it cannot reach.
  const size_t n = volumes_.size() + 1;
  char uuid_text[40];
  std::snprintf(uuid_text, sizeof(uuid_text), "%08zx-0000-4000-8000-%012zx", n, n);
  const std::string uuid = uuid_text;
  resolver_.SetTarget("volume:" + uuid, resolver::RESOLVED,
                      {ResolverService::Endpoint(options_.address, port)});
  volumes_.emplace(uuid, std::move(servers));
  volume_registry_.CreateVolume(name, tenant_id, tenant_name, uuid);
  return uuid;
}

void Cluster::DeleteVolume(const std::string& uuid) { volume_registry_.DeleteVolume(uuid); }

MetadataService* Cluster::metadata(const std::string& uuid) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = volumes_.find(uuid);
  return it == volumes_.end() ? nullptr : &it->second->metadata;
}

ManagementService* Cluster::management(const std::string& uuid) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = volumes_.find(uuid);
  return it == volumes_.end() ? nullptr : &it->second->management;
}

uint16_t Cluster::metadata_port(const std::string& uuid) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = volumes_.find(uuid);
  return it == volumes_.end() ? 0 : it->second->server.port();
}

}  // namespace kelvane::standin

// The stand-in storage calls that the RPC transport benchmarks time over TCP and RDMA: one
// file of 1 MiB objects on device 1, its empty call (getFileSize) and its 1 MiB read.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include "data/STORAGESERVICE.pb.h"
#include "data/STORAGESERVICE.rpc.h"
#include "rpc/rpc_control.h"
#include "threads/rpc_retry_mode.h"

namespace kelvane::bench {

inline constexpr char kTransportBenchFile[] = "bench-file";
inline constexpr int64_t kTransportBenchObjectSize = 1 << 20;
inline constexpr int32_t kTransportBenchBlockSize = 128 * 1024;
inline constexpr int32_t kTransportBenchReadSize = 1 << 20;

enum class Transport { kTcp, kRdma };

// "direct:" or "rdma:" before `address` ("<ipv4>:<port>").
inline std::string TransportTarget(Transport transport, const std::string& address) {
  return (transport == Transport::kTcp ? "direct:" : "rdma:") + address;
}

// A request for the bench file on device 1, without its operation.
inline osd::StorageServiceRequest TransportBenchEnvelope() {
  osd::StorageServiceRequest request;
  request.set_storage_file_id(kTransportBenchFile);
  request.set_device_id(1);
  pbrpc::OnDiskFormat* format = request.mutable_on_disk_format();
  format->set_block_size_bytes(kTransportBenchBlockSize);
  format->set_object_size_bytes(kTransportBenchObjectSize);
  format->set_crc_method(pbrpc::OnDiskFormat::CRC_32C);
  format->set_persistent_format(pbrpc::V2_METADATA_HEADER_4K);
  request.mutable_replica_set()->add_device_id(1);
  return request;
}

// One getFileSize call; false when it failed.
inline bool EmptyStorageCall(osd::StorageService* storage,
                             const osd::StorageServiceRequest& request) {
  RpcControl control;
  control.SetRetryMode(kRetryNever);
  osd::StorageServiceResponse response;
  storage->getFileSize(&control, &request, &response);
  try {
    control.Wait();
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

// The 1 MiB read of object 0.
inline osd::StorageServiceRequest TransportBenchRead() {
  osd::StorageServiceRequest request = TransportBenchEnvelope();
  osd::ReadRequest* read = request.mutable_read_request();
  read->set_object_number(0);
  read->set_offset_in_object(0);
  read->set_bytes_to_read(kTransportBenchReadSize);
  return request;
}

// One read of `request`; empty when it brought the whole 1 MiB, else what went wrong.
inline std::string StorageReadCall(osd::StorageService* storage,
                                   const osd::StorageServiceRequest& request) {
  RpcControl control;
  control.SetRetryMode(kRetryNever);
  osd::StorageServiceResponse response;
  storage->read(&control, &request, &response, kTransportBenchReadSize);
  try {
    control.Wait();
  } catch (const std::exception&) {
    return "the read failed";
  }
  if (control.data().size() != kTransportBenchReadSize) return "short read";
  return "";
}

}  // namespace kelvane::bench

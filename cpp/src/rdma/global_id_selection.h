// `rdma::GlobalIdSelection`: which verbs device, port and GID index a device context opens.
// Takes a snapshot of every device, port and GID table slot of the host once, ranks the
// usable slots (active port, non-null value) and answers either the automatic or forced
// choice of the operator's `RdmaConfig` or which active port carries a given GID. `ToString`
// renders the snapshot and the outcome as the report an operator reads, with the settings
// that would choose every other GID.
//
// Lives only while the device contexts start; single-threaded, not synchronised. The
// snapshot never changes after construction, so the pointers into it stay valid as long as
// the object.
#pragma once

#include <infiniband/verbs.h>

#include <cstdint>
#include <string>
#include <vector>

#include "rdma/global_id.h"
#include "rdma/rdma_config.h"

namespace kelvane::rdma {

class GlobalIdSelection {
 public:
  // The verbs port attribute `link_layer`.
  static constexpr uint32_t kLinkLayerUnspecified = 0;
  static constexpr uint32_t kLinkLayerInfiniBand = 1;
  static constexpr uint32_t kLinkLayerEthernet = 2;

  struct Device;
  struct Port;

  // One GID table slot.
  struct GidEntry {
    GlobalId gid;
    Port* port = nullptr;     // back link
    uint32_t gid_index = 0;   // slot index, from 0
    bool is_roce_v2 = false;  // the kernel reports the slot as "RoCE v2" (Ethernet only)
  };

  struct Port {
    Device* device = nullptr;  // back link
    uint32_t port_id = 0;      // from 1
    bool active = false;
    uint32_t link_layer = kLinkLayerUnspecified;
    int32_t gid_table_length = 0;
    uint16_t lid = 0;
    std::vector<GidEntry> gids;  // every slot in index order, null values included
  };

  struct Device {
    std::string name;
    int32_t index = 0;       // position in the device list
    int32_t port_count = 0;  // physical ports of the device
    std::vector<Port> ports;  // the ports that could be queried, in number order
  };

  struct ChosenConfiguration {
    int32_t device_index = 0;
    ibv_device* device = nullptr;
    int32_t port = 0;
    int32_t gid_index = 0;
  };

  // Collects the snapshot through the installed verbs table (`IbVerbs::Get()`, which must be
  // set). `device_list` is null-terminated and stays owned by the caller; it must outlive
  // the object. Devices that cannot be opened or queried and ports that cannot be queried
  // are left out with an Error line. Precondition: `input_config.enabled()`.
  GlobalIdSelection(ibv_device** device_list, const RdmaConfig& input_config);
  // Takes a ready snapshot without touching the verbs library: indexes, port numbers, slot
  // indexes, counts and back links are set from the positions. The device list is then the
  // object's own, of null handles.
  GlobalIdSelection(std::vector<Device> devices, const RdmaConfig& input_config);
  ~GlobalIdSelection();
  GlobalIdSelection(const GlobalIdSelection&) = delete;
  GlobalIdSelection& operator=(const GlobalIdSelection&) = delete;

  // The automatic or forced choice of `input_config`; afterwards `success()` and either the
  // chosen configuration or the error text hold.
  void AutoSelectConfiguration();
  // The best slot holding `wanted` on an active port of `wanted_link_layer`. Warns about the
  // value on inactive ports, on ports of another link layer and on a second device.
  void SelectConfigurationForGid(const GlobalId& wanted, uint32_t wanted_link_layer);

  bool success() const { return success_; }
  // Why the last automatic selection failed; empty otherwise.
  const std::string& error() const { return error_; }
  // Precondition: success().
  ChosenConfiguration chosen_confiuration() const;
  // Clears the outcome of the previous selection.
  void Reset();
  // The best usable slot of `device` (all when null) and `port` (all of the device when
  // null), or null.
  GidEntry* FindBestGid(Device* device, Port* port);
  // The multi-line report of the current state; runs FindBestGid for the defaults shown.
  std::string ToString();

  const std::vector<Device>& devices() const { return devices_; }

 private:
  void CollectPorts(Device& device);
  void CollectGids(const std::string& device_name, ibv_context* context, Port& port);
  void LinkSnapshot();

  ibv_device** device_list_ = nullptr;
  RdmaConfig input_config_;
  std::vector<Device> devices_;
  bool owns_list_ = false;
  bool success_ = false;
  std::string error_;
  GidEntry* default_gid_ = nullptr;
  GidEntry* best_gid_given_device_ = nullptr;
  GidEntry* best_gid_given_port_ = nullptr;
  GidEntry* chosen_gid_ = nullptr;
  Device* chosen_device_ = nullptr;
  Port* chosen_port_ = nullptr;
};

// "Infiniband", "Ethernet", "unspecified" or "unknown".
const char* LinkLayerName(uint32_t link_layer);

}  // namespace kelvane::rdma

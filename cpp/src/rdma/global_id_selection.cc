/*
 * Takes a snapshot of the verbs devices with their ports and GID tables, and picks one GID slot
 * from it together with its port and device. A constructor builds the snapshot, and LinkSnapshot
 * then gives slots and ports pointers back to their owners, which ranking and selection follow.
 * AutoSelectConfiguration narrows the choice from device to port to index, taking the configured
 * value or else the best-ranked slot; SelectConfigurationForGid searches for one given value
 * instead. Both start with Reset and store pointers into the snapshot, so chosen_confiuration and
 * ToString describe the latest selection.
 */
#include "rdma/global_id_selection.h"

#include <fstream>
#include <string>
#include <utility>

#include "base/string_util.h"
#include "rdma/ib_verbs.h"
#include "util/logging.h"

namespace kelvane::rdma {

namespace {

constexpr char kGidTypesRoot[] = "/sys/class/infiniband/";

// Follows entry.port, so LinkSnapshot must have run before. An all-zero GID marks an unused table
// slot.
bool IsUsableGidEntry(const GlobalIdSelection::GidEntry& entry) {
  return entry.port->active && !entry.gid.IsZero();
}

// Whether `candidate` ranks above `current` (null: none yet).
bool IsBetterGidEntry(const GlobalIdSelection::GidEntry& candidate,
                      const GlobalIdSelection::GidEntry* current) {
  if (!IsUsableGidEntry(candidate)) return false;
  // `current` needs no check of its own: FindBestGid only passes an entry that was accepted here
  // earlier.
  if (current == nullptr) return true;
  const uint32_t layer = candidate.port->link_layer;
  const uint32_t current_layer = current->port->link_layer;
  if (layer != current_layer) {
    // InfiniBand replaces every other layer, while Ethernet replaces only an unspecified one; a
    // candidate of any other layer does not displace a current entry of a different layer.
    return layer == GlobalIdSelection::kLinkLayerInfiniBand ||
           (layer == GlobalIdSelection::kLinkLayerEthernet &&
            current_layer == GlobalIdSelection::kLinkLayerUnspecified);
  }
  // Of one non-Ethernet link layer the first usable slot stays.
  if (layer != GlobalIdSelection::kLinkLayerEthernet) return false;
  // Both entries are on Ethernet from here on, and the first difference decides: a RoCE v2
  // link-local address beats a RoCE v1 IPv4 one, because the version is compared before the
  // address kind.
  if (candidate.is_roce_v2 != current->is_roce_v2) return candidate.is_roce_v2;
  if (candidate.gid.IsLinkLocal() != current->gid.IsLinkLocal()) {
    // A link-local address does not reach beyond its own link, so a routable one is preferred.
    return !candidate.gid.IsLinkLocal();
  }
  if (candidate.gid.IsIpv4Mapped() != current->gid.IsIpv4Mapped()) {
    return candidate.gid.IsIpv4Mapped();
  }
  if (candidate.gid != current->gid) return candidate.gid < current->gid;
  // The same value in the next slot of one port: the later slot wins.
  return candidate.port == current->port && candidate.gid_index == current->gid_index + 1;
}

// Looks at the port state alone. A device whose active ports hold only zero GIDs passes, which is
// why the callers still test the result of FindBestGid for null.
bool HasActivePort(const GlobalIdSelection::Device& device) {
  for (const auto& port : device.ports) {
    if (port.active) return true;
  }
  return false;
}

// A file that cannot be opened or read counts as "not v2", so such a slot stays selectable but
// ranks lower. getline drops the newline, which lets the whole line be compared.
bool ReadsAsRoceV2(const std::string& path) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  std::getline(in, line);
  return line == "RoCE v2";
}

}  // namespace

const char* LinkLayerName(uint32_t link_layer) {
  switch (link_layer) {
    case GlobalIdSelection::kLinkLayerUnspecified:
      return "unspecified";
    case GlobalIdSelection::kLinkLayerInfiniBand:
      return "Infiniband";
    case GlobalIdSelection::kLinkLayerEthernet:
      return "Ethernet";
    default:
      return "unknown";
  }
}

GlobalIdSelection::GlobalIdSelection(ibv_device** device_list, const RdmaConfig& input_config)
    : device_list_(device_list), input_config_(input_config) {
  // The list ends with a null pointer. A null list gives an empty snapshot, which
  // AutoSelectConfiguration reports as an error.
  for (int32_t i = 0; device_list_ != nullptr && device_list_[i] != nullptr; ++i) {
    Device device;
    device.name = device_list_[i]->name;
    device.index = i;
    devices_.push_back(std::move(device));
  }
  for (auto& device : devices_) CollectPorts(device);
  // Must come last: the links are addresses of vector elements, and a push_back after this point
  // could move the elements and leave the links dangling.
  LinkSnapshot();
}

// Builds the snapshot from ready-made records without touching a device. Indexes, port numbers,
// counts and table lengths are overwritten from the positions in the vectors, so whatever the
// caller put there is ignored.
GlobalIdSelection::GlobalIdSelection(std::vector<Device> devices, const RdmaConfig& input_config)
    : input_config_(input_config), devices_(std::move(devices)), owns_list_(true) {
  // One more element than devices, for the terminating null. The trailing parentheses zero the
  // whole array, so chosen_confiuration returns a null device pointer for a snapshot built this
  // way.
  device_list_ = new ibv_device*[devices_.size() + 1]();
  for (size_t d = 0; d < devices_.size(); ++d) {
    Device& device = devices_[d];
    device.index = static_cast<int32_t>(d);
    device.port_count = static_cast<int32_t>(device.ports.size());
    for (size_t p = 0; p < device.ports.size(); ++p) {
      Port& port = device.ports[p];
      // Verbs numbers ports from 1, so the port at position 0 gets id 1; GID indexes below start
      // from 0.
      port.port_id = static_cast<uint32_t>(p + 1);
      port.gid_table_length = static_cast<int32_t>(port.gids.size());
      for (size_t g = 0; g < port.gids.size(); ++g) {
        port.gids[g].gid_index = static_cast<uint32_t>(g);
      }
    }
  }
  LinkSnapshot();
}

GlobalIdSelection::~GlobalIdSelection() {
  // Frees the array made by the constructor that takes records; a list passed in by the caller is
  // left to the caller.
  if (owns_list_) delete[] device_list_;
}

// The pointers stay valid only while devices_ and the vectors inside it keep their elements in
// place, so code that adds or removes entries has to link again.
void GlobalIdSelection::LinkSnapshot() {
  for (auto& device : devices_) {
    for (auto& port : device.ports) {
      port.device = &device;
      for (auto& entry : port.gids) entry.port = &port;
    }
  }
}

// Fills device.ports with the ports that could be read completely. A device that fails stays in
// devices_ without ports, so positions still match device_list_ and a config naming it gets a "no
// active port" error instead of "not found".
void GlobalIdSelection::CollectPorts(Device& device) {
  IbVerbs* verbs = IbVerbs::Get();
  ibv_context* context = verbs->ibv_open_device(device_list_[device.index]);
  if (context == nullptr) {
    KLOG_ERROR << "Couldn't get context for " << device.name;
    return;
  }
  ibv_device_attr device_attr{};
  int rc = verbs->ibv_query_device(context, &device_attr);
  if (rc != 0) {
    // Treated as impossible by the collection; the device is left out rather than trusted.
    KLOG_ERROR << "Could not query device " << device.name << ": " << ErrnoToString(rc)
               << ", skipping it";
    verbs->ibv_close_device(context);
    return;
  }
  // The counter is wider than the 8-bit port count, so the loop also ends for a count of 255.
  for (uint32_t number = 1; number <= device_attr.phys_port_cnt; ++number) {
    ibv_port_attr port_attr{};
    rc = verbs->ibv_query_port(context, static_cast<uint8_t>(number), &port_attr);
    if (rc != 0) {
      KLOG_ERROR << "Could not query port " << number << ": " << ErrnoToString(rc)
                 << ", trying next";
      continue;
    }
    Port port;
    port.port_id = number;
    port.active = port_attr.state == IBV_PORT_ACTIVE;
    port.link_layer = port_attr.link_layer;
    port.gid_table_length = port_attr.gid_tbl_len;
    port.lid = port_attr.lid;
    CollectGids(device.name, context, port);
    // A short table means that a slot could not be read, and the whole port is dropped. This keeps
    // gid_table_length equal to the size of gids, so the length that a configured index is
    // compared with is the number of slots really held.
    if (static_cast<int32_t>(port.gids.size()) != port.gid_table_length) continue;
    device.ports.push_back(std::move(port));
  }
  rc = verbs->ibv_close_device(context);
  if (rc != 0) {
    KLOG_ERROR << "Could not close device " << device.name << ": " << ErrnoToString(rc)
               << ", skipping it";
    // Without ports the device can no longer be selected, although its queries succeeded.
    device.ports.clear();
    return;
  }
  // The physical count, not the number of ports kept. If port 1 of a two-port device could not be
  // read, asking for port 1 yields "was not queried" and asking for port 3 yields "has only 2
  // ports".
  device.port_count = device_attr.phys_port_cnt;
}

// Leaves `port.gids` short of the table length when a slot cannot be read.
void GlobalIdSelection::CollectGids(const std::string& device_name, ibv_context* context,
                                    Port& port) {
  IbVerbs* verbs = IbVerbs::Get();
  for (int32_t index = 0; index < port.gid_table_length; ++index) {
    ibv_gid gid{};
    int rc = verbs->ibv_query_gid(context, static_cast<uint8_t>(port.port_id), index, &gid);
    if (rc != 0) {
      KLOG_ERROR << "Could not read GID index " << index << " of device " << device_name
                 << " port " << port.port_id << ": " << ErrnoToString(rc) << ", skipping port";
      return;
    }
    GidEntry entry;
    entry.gid = GlobalId(gid.raw);
    entry.gid_index = static_cast<uint32_t>(index);
    // The RoCE version exists only on Ethernet and is read from sysfs, for instance
    // /sys/class/infiniband/dev0/ports/1/gid_attrs/types/3 for slot 3 of port 1.
    if (port.link_layer == kLinkLayerEthernet) {
      entry.is_roce_v2 = ReadsAsRoceV2(kGidTypesRoot + device_name + "/ports/" +
                                       std::to_string(port.port_id) + "/gid_attrs/types/" +
                                       std::to_string(index));
    }
    port.gids.push_back(entry);
  }
}

// Clears the pointers as well as the result, because ToString marks "[Chosen]" and "[Default]" by
// pointer even after a failed selection and would otherwise show marks of the previous one.
void GlobalIdSelection::Reset() {
  success_ = false;
  error_.clear();
  default_gid_ = nullptr;
  best_gid_given_device_ = nullptr;
  best_gid_given_port_ = nullptr;
  chosen_gid_ = nullptr;
  chosen_device_ = nullptr;
  chosen_port_ = nullptr;
}

// Scans the slots in snapshot order and keeps the best so far. A null `device` or `port` means no
// restriction; the result is null when no slot within the limits is usable. The order matters
// where IsBetterGidEntry keeps the earlier of two entries, as it does within InfiniBand.
GlobalIdSelection::GidEntry* GlobalIdSelection::FindBestGid(Device* device, Port* port) {
  GidEntry* best = nullptr;
  for (auto& d : devices_) {
    if (device != nullptr && &d != device) continue;
    for (auto& p : d.ports) {
      if (port != nullptr && &p != port) continue;
      for (auto& entry : p.gids) {
        if (IsBetterGidEntry(entry, best)) best = &entry;
      }
    }
  }
  return best;
}

// Goes from the widest condition to the narrowest, so that error_ names the first one that fails.
// A failure returns with success_ still false, but choices made up to then remain set and appear
// in ToString.
void GlobalIdSelection::AutoSelectConfiguration() {
  Reset();
  if (devices_.empty()) {
    error_ = "No ibverbs device found.";
    return;
  }
  bool any_active = false;
  for (const auto& device : devices_) any_active = any_active || HasActivePort(device);
  if (!any_active) {
    error_ = "There is no active port on any ibverbs device.";
    return;
  }
  // Computed without regard to the config, even when the config decides everything, because
  // ToString marks this slot and derives its suggested settings from it.
  default_gid_ = FindBestGid(nullptr, nullptr);
  if (default_gid_ == nullptr) {
    error_ = "There is no non-null GID on an active port.";
    return;
  }

  const std::string& device_name = input_config_.device();
  if (device_name.empty()) {
    best_gid_given_device_ = default_gid_;
    chosen_device_ = default_gid_->port->device;
  } else {
    for (auto& device : devices_) {
      if (device.name == device_name) chosen_device_ = &device;
    }
    if (chosen_device_ == nullptr) {
      error_ = "Device " + device_name + " specified in config was not found.";
      return;
    }
    if (!HasActivePort(*chosen_device_)) {
      error_ = "There is no active port on the device " + device_name + " specified in config.";
      return;
    }
    best_gid_given_device_ = FindBestGid(chosen_device_, nullptr);
    if (best_gid_given_device_ == nullptr) {
      error_ = "There is no non-null GID on an active port of the device " + device_name +
               " specified in config.";
      return;
    }
  }

  const int32_t port_number = input_config_.port();
  const std::string& chosen_name = chosen_device_->name;
  // Without a configured port, the port follows from the best slot of the device, which is known
  // to be non-null here.
  if (port_number == RdmaConfig::PORT_UNSPECIFIED) {
    best_gid_given_port_ = best_gid_given_device_;
    chosen_port_ = best_gid_given_port_->port;
  } else {
    const std::string port_text = std::to_string(port_number);
    if (port_number > chosen_device_->port_count) {
      error_ = "Port " + port_text + " was specified in config, but device " + chosen_name +
               " has only " + std::to_string(chosen_device_->port_count) + " ports.";
      return;
    }
    for (auto& port : chosen_device_->ports) {
      // Compares ids, not positions, since unreadable ports leave gaps. Both sides are 64 bits
      // wide, so a negative configured number matches no port.
      if (static_cast<int64_t>(port.port_id) == port_number) chosen_port_ = &port;
    }
    std::string failure;
    if (chosen_port_ == nullptr) {
      failure = "Device + " + chosen_name + " port " + port_text +
                " specified in config was not queried.";
    } else if (!chosen_port_->active) {
      failure = "Device + " + chosen_name + " port " + port_text +
                " specified in config is not active.";
    } else {
      best_gid_given_port_ = FindBestGid(chosen_device_, chosen_port_);
      if (best_gid_given_port_ == nullptr) {
        failure = "There is no non-null GID on device + " + chosen_name + " port " + port_text +
                  " specified in config.";
      }
    }
    if (!failure.empty()) {
      error_ = std::move(failure);
      return;
    }
  }

  const int32_t gid_index = input_config_.gid_index();
  // -1 stands for "not configured" and takes the best slot of the chosen port.
  if (gid_index == -1) {
    chosen_gid_ = best_gid_given_port_;
  } else {
    if (gid_index >= chosen_port_->gid_table_length) {
      error_ = "GID index " + std::to_string(gid_index) + " was specified in config, but device " +
               chosen_name + " port " + std::to_string(chosen_port_->port_id) + " has only " +
               std::to_string(chosen_port_->gid_table_length) + " GIDs.";
      return;
    }
    // A forced index may name a null slot.
    chosen_gid_ = &chosen_port_->gids[static_cast<size_t>(gid_index)];
  }
  success_ = true;
}

// Looks for one exact value on active ports of the wanted link layer and ignores the config.
// Matches on unsuitable ports are only logged, because another port may hold the same value. When
// nothing fits, success_ stays false.
void GlobalIdSelection::SelectConfigurationForGid(const GlobalId& wanted,
                                                  uint32_t wanted_link_layer) {
  Reset();
  GidEntry* best = nullptr;
  for (auto& device : devices_) {
    for (auto& port : device.ports) {
      for (auto& entry : port.gids) {
        if (entry.gid != wanted) continue;
        if (!port.active) {
          KLOG_WARNING << "GID " << wanted << " exists on inactive port " << port.port_id
                       << " on device " << device.name;
          continue;
        }
        if (port.link_layer != wanted_link_layer) {
          KLOG_WARNING << "GID " << wanted << " exists on port " << port.port_id
                       << " on device " << device.name << ", which is "
                       << LinkLayerName(port.link_layer) << ", while looking for "
                       << LinkLayerName(wanted_link_layer);
          continue;
        }
        if (best == nullptr) {
          best = &entry;
          continue;
        }
        // An Ethernet port often lists one address twice, once per RoCE version. With v1 in slot 2
        // and v2 in slot 3, slot 3 wins, and a v1 entry met after a v2 one is passed over
        // silently.
        if (wanted_link_layer == kLinkLayerEthernet && entry.is_roce_v2 != best->is_roce_v2) {
          if (entry.is_roce_v2) best = &entry;
          continue;
        }
        // Same rule as at the end of IsBetterGidEntry. As `best` moves along, equal entries in
        // slots 4, 5 and 6 end with slot 6.
        if (wanted_link_layer == kLinkLayerEthernet && entry.port == best->port &&
            entry.gid_index == best->gid_index + 1) {
          best = &entry;
          continue;
        }
        // A true ambiguity: the entry found earlier stays. With v1 and v2 alternating over slots 4
        // to 7, slot 5 is kept and slot 7 is reported here, as it does not directly follow slot 5.
        KLOG_WARNING << "Identical GID " << wanted << " found both at "
                     << best->port->device->name << " port " << best->port->port_id
                     << " gid_index " << best->gid_index << " and " << device.name << " port "
                     << port.port_id << " gid_index " << entry.gid_index;
      }
    }
  }
  if (best == nullptr) return;
  chosen_gid_ = best;
  chosen_port_ = best->port;
  chosen_device_ = best->port->device;
  success_ = true;
}

GlobalIdSelection::ChosenConfiguration GlobalIdSelection::chosen_confiuration() const {
  if (!success_ || chosen_gid_ == nullptr) {
    KLOG_FATAL << "chosen_confiuration without a successful selection";
  }
  ChosenConfiguration chosen;
  chosen.device_index = chosen_device_->index;
  // The device index is the position in device_list_, so the pointer returned is usable only as
  // long as that list and its devices are.
  chosen.device = device_list_[chosen_device_->index];
  chosen.port = static_cast<int32_t>(chosen_port_->port_id);
  chosen.gid_index = static_cast<int32_t>(chosen_gid_->gid_index);
  return chosen;
}

// Can be called after a failure too: the list below relies on pointer comparisons, and the chosen
// pointers are followed only when success_ is set.
std::string GlobalIdSelection::ToString() {
  std::string out;
  if (success_) {
    out += "Selected device " + chosen_device_->name + " port " +
           std::to_string(chosen_port_->port_id) + " GID index " +
           std::to_string(chosen_gid_->gid_index) + " value " + chosen_gid_->gid.ToString();
  } else {
    out += "Failed to select a usable GID: " + error_;
  }
  out += "\n\nConsidered devices, ports and GIDs:\n\n";
  for (auto& device : devices_) {
    out += " * ";
    if (&device == chosen_device_) {
      out += "[Chosen]";
      if (!input_config_.device().empty()) out += "[From Config]";
    }
    if (default_gid_ != nullptr && default_gid_->port->device == &device) out += "[Default]";
    out += "Device " + device.name + "\n\n";

    const GidEntry* device_best = FindBestGid(&device, nullptr);
    // The port that would be selected if only this device were configured; null when the device
    // has no usable slot.
    const Port* default_port = device_best != nullptr ? device_best->port : nullptr;
    for (auto& port : device.ports) {
      const std::string port_text = std::to_string(port.port_id);
      out += "    * ";
      if (&port == chosen_port_) {
        out += "[Chosen]";
        if (input_config_.port() != RdmaConfig::PORT_UNSPECIFIED) out += "[From Config]";
      }
      if (default_gid_ != nullptr && default_gid_->port == &port) {
        out += "[Default]";
      } else if (&port == default_port) {
        out += "[Default for device " + device.name + "]";
      }
      out += "Port " + port_text + "\n";
      out += "      ";
      if (!port.active) out += "not ";
      out += "active, LID: " + std::to_string(port.lid) + ", link layer: " +
             LinkLayerName(port.link_layer) + "\n\n";
      // Slots of an inactive port cannot win in FindBestGid, so they are not offered.
      if (!port.active) continue;

      const GidEntry* port_best = FindBestGid(&device, &port);
      for (auto& entry : port.gids) {
        // A chosen zero GID, possible with a configured index, therefore shows up only in the
        // first line of the report.
        if (entry.gid.IsZero()) continue;
        const std::string index_text = std::to_string(entry.gid_index);
        out += "       - ";
        if (&entry == chosen_gid_) {
          out += "[Chosen]";
          if (input_config_.gid_index() != -1) out += "[From Config]";
        }
        if (&entry == default_gid_) {
          out += "[Default]";
        } else if (&entry == port_best) {
          out += "[Default for port " + port_text + "]";
        }
        out += "GID index " + index_text + "\n";
        out += "         " + entry.gid.ToString() + "\n";
        if (port.link_layer == kLinkLayerInfiniBand) {
          out += "         InfiniBand\n";
        } else if (port.link_layer == kLinkLayerEthernet) {
          out += "         ";
          if (entry.is_roce_v2) out += "RoCEv2, ";
          if (entry.gid.IsLinkLocal()) {
            out += "Link-Local";
          } else if (entry.gid.IsIpv4Mapped()) {
            out += "IPv4";
          } else {
            out += "IPv6";
          }
          out += "\n";
        }
        // Prints just the settings that differ from the automatic choice. If dev0 port 1 index 3
        // is the default, index 1 of that port needs only rdma.gid_index=1, and the best slot of
        // dev1 needs only rdma.device=dev1.
        if (&entry != chosen_gid_) {
          out += "         use the following settings in config file to choose this GID:\n";
          if (default_gid_ != nullptr && default_gid_->port->device != &device) {
            out += "           rdma.device=" + device.name + "\n";
          }
          if (&port != default_port) out += "           rdma.port=" + port_text + "\n";
          if (&entry != port_best) out += "           rdma.gid_index=" + index_text + "\n";
        }
        out += "\n";
      }
    }
  }
  return out;
}

}  // namespace kelvane::rdma

/*
 * Stores hardware addresses of different lengths in one zero-filled 20-byte array; the factories
 * pair each type with its length and share one checked constructor.
 */
#include "net/link_layer_address.h"

#include <cstring>

#include "util/logging.h"

namespace kelvane::rpc {

LinkLayerAddress::LinkLayerAddress(int32_t type, const uint8_t* data, size_t size)
    : type_(type) {
  // Lets Loopback pass a null pointer.
  if (size == 0) return;
  KCHECK(data != nullptr);
  KCHECK(size <= MAX_SIZE);
  std::memcpy(bytes_.data(), data, size);
}

LinkLayerAddress LinkLayerAddress::Ethernet(const uint8_t* data) {
  return LinkLayerAddress(TYPE_ETHERNET, data, MAC_ADDRESS_SIZE);
}

LinkLayerAddress LinkLayerAddress::InfiniBand(const uint8_t* data) {
  return LinkLayerAddress(TYPE_INFINIBAND, data, INFINIBAND_COMBINED_ADDRESS_SIZE);
}

LinkLayerAddress LinkLayerAddress::Loopback() { return LinkLayerAddress(TYPE_LOOPBACK, nullptr, 0); }

LinkLayerAddress::Gid LinkLayerAddress::GetInfiniBandGid() const {
  Gid gid;
  // Starts at byte 20 - 16 = 4. The type is not checked, so callers must know that the address is
  // InfiniBand.
  std::memcpy(gid.data(), bytes_.data() + (INFINIBAND_COMBINED_ADDRESS_SIZE - GID_SIZE),
              GID_SIZE);
  return gid;
}

}  // namespace kelvane::rpc

// `rpc::LinkLayerAddress`: the hardware address of a network interface (Ethernet MAC or
// InfiniBand) as netlink reports it, used to match RDMA devices to interfaces. A plain
// value; not synchronised.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace kelvane::rpc {

class LinkLayerAddress {
 public:
  static constexpr int32_t TYPE_UNSET = 0;
  static constexpr int32_t TYPE_ETHERNET = 1;
  static constexpr int32_t TYPE_INFINIBAND = 2;
  static constexpr int32_t TYPE_LOOPBACK = 3;

  static constexpr size_t MAC_ADDRESS_SIZE = 6;
  // 4 leading bytes followed by the 16-byte GID.
  static constexpr size_t INFINIBAND_COMBINED_ADDRESS_SIZE = 20;
  static constexpr size_t MAX_SIZE = 20;
  static constexpr size_t GID_SIZE = 16;

  // No RDMA GID type exists in this tree, so the GID is its 16 raw bytes.
  using Gid = std::array<uint8_t, GID_SIZE>;

  // Type 0, zero bytes.
  LinkLayerAddress() = default;
  // Copies `size` bytes and zero-fills the rest. With size 0, `data` may be null; otherwise it
  // must not be null and size must be at most MAX_SIZE (both fatal).
  LinkLayerAddress(int32_t type, const uint8_t* data, size_t size);

  // Type 1 from 6 MAC bytes.
  static LinkLayerAddress Ethernet(const uint8_t* data);
  // Type 2 from 20 InfiniBand bytes.
  static LinkLayerAddress InfiniBand(const uint8_t* data);
  // Type 3, no bytes.
  static LinkLayerAddress Loopback();

  int32_t type() const { return type_; }
  const std::array<uint8_t, MAX_SIZE>& bytes() const { return bytes_; }
  // The last 16 of the 20 InfiniBand bytes.
  Gid GetInfiniBandGid() const;

  bool operator==(const LinkLayerAddress& other) const = default;

 private:
  int32_t type_ = TYPE_UNSET;
  std::array<uint8_t, MAX_SIZE> bytes_{};
};

}  // namespace kelvane::rpc

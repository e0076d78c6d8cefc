/*
 * Copies, classifies and prints a 16-byte GID by looking only at its bytes, which stay in network
 * order, so the results do not depend on the host's byte order.
 */
#include "rdma/global_id.h"

#include <algorithm>
#include <cstring>

namespace kelvane::rdma {

GlobalId::GlobalId(const uint8_t* bytes) { std::memcpy(bytes_.data(), bytes, kSize); }

bool GlobalId::IsZero() const {
  return std::all_of(bytes_.begin(), bytes_.end(), [](uint8_t b) { return b == 0; });
}

bool GlobalId::IsIpv4Mapped() const {
  static constexpr uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(bytes_.data(), kPrefix, sizeof(kPrefix)) == 0;
}

bool GlobalId::IsLinkLocal() const {
  return bytes_[0] == 0xfe && bytes_[1] == 0x80 && bytes_[2] == 0 && bytes_[3] == 0;
}

std::string GlobalId::ToString() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(60);
  for (size_t i = 0; i < kSize; ++i) {
    if (i > 0 && i % 2 == 0) text.push_back(':');
    // High digit first with zeros kept: 0x0a gives "0a".
    text.push_back(kHex[bytes_[i] >> 4]);
    text.push_back(kHex[bytes_[i] & 0xf]);
  }
  if (IsIpv4Mapped()) {
    text += '(' + std::to_string(bytes_[12]) + '.' + std::to_string(bytes_[13]) + '.' +
            std::to_string(bytes_[14]) + '.' + std::to_string(bytes_[15]) + ')';
  }
  return text;
}

std::ostream& operator<<(std::ostream& out, const GlobalId& gid) { return out << gid.ToString(); }

}  // namespace kelvane::rdma

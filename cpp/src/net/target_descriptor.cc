/*
 * Builds endpoint descriptors, compares them and prints them, and supplies the hashes used to look
 * up connections. A descriptor folds its fields into a hash once, when it is constructed, and
 * copies or moves carry that value along. Moving resets the source to the default state, so its
 * stored hash still matches its fields. A connection key adds the priority to the descriptor's
 * stored hash.
 */
#include "net/target_descriptor.h"

#include <charconv>
#include <functional>
#include <string_view>
#include <utility>

#include "base/murmur_hash.h"

namespace kelvane {
namespace {

// Widens through int64_t, so a negative value keeps its sign bits: -1 becomes 64 one bits, while 5
// stays 5.
uint64_t SignExtended(int32_t value) { return static_cast<uint64_t>(static_cast<int64_t>(value)); }

// std::hash promises equal results only within one run of the program, so hashes built on this
// must not be stored or sent elsewhere.
uint64_t StringHash(const std::string& text) { return std::hash<std::string>()(text); }

}  // namespace

std::string QosSettings::ToString() const {
  return "QosSettings(ib_traffic_class: " + std::to_string(ib_traffic_class) +
         ", ib_service_level: " + std::to_string(ib_service_level) +
         ", roce_dscp: " + std::to_string(roce_dscp) + ")";
}

uint64_t QosSettings::Hash() const {
  uint64_t seed = 0;
  seed = MurmurHashCombine(seed, SignExtended(ib_traffic_class));
  seed = MurmurHashCombine(seed, SignExtended(ib_service_level));
  seed = MurmurHashCombine(seed, SignExtended(roce_dscp));
  return seed;
}

namespace rpc {

// FoldHash reads the other members, so hash_ must stay the last one declared: members are
// initialised in declaration order, whatever the order of the initialiser list.
TargetDescriptor::TargetDescriptor() : hash_(FoldHash()) {}

TargetDescriptor::TargetDescriptor(std::string address, uint16_t port, std::string rpc_target,
                                   bool use_encryption, bool use_rdma,
                                   const QosSettings& qos_settings)
    : rpc_target_(std::move(rpc_target)),
      address_(std::move(address)),
      port_(port),
      use_encryption_(use_encryption),
      use_rdma_(use_rdma),
      qos_settings_(qos_settings),
      hash_(FoldHash()) {}

// A defaulted move would leave the source with its old hash beside emptied strings.
TargetDescriptor::TargetDescriptor(TargetDescriptor&& other) noexcept
    : rpc_target_(std::move(other.rpc_target_)),
      address_(std::move(other.address_)),
      port_(other.port_),
      use_encryption_(other.use_encryption_),
      use_rdma_(other.use_rdma_),
      qos_settings_(other.qos_settings_),
      hash_(other.hash_) {
  other.BecomeEmpty();
}

TargetDescriptor& TargetDescriptor::operator=(TargetDescriptor&& other) noexcept {
  // Without this test a self-move would end in BecomeEmpty and wipe the descriptor.
  if (this == &other) return *this;
  rpc_target_ = std::move(other.rpc_target_);
  address_ = std::move(other.address_);
  port_ = other.port_;
  use_encryption_ = other.use_encryption_;
  use_rdma_ = other.use_rdma_;
  qos_settings_ = other.qos_settings_;
  hash_ = other.hash_;
  other.BecomeEmpty();
  return *this;
}

void TargetDescriptor::BecomeEmpty() {
  // Folded once, on the first move, and then reused, so later moves do no hashing.
  static const uint64_t kEmptyHash = TargetDescriptor().hash_;
  // A moved-from string has unspecified content, so it is cleared explicitly.
  rpc_target_.clear();
  address_.clear();
  port_ = 0;
  use_encryption_ = false;
  use_rdma_ = false;
  qos_settings_ = QosSettings();
  hash_ = kEmptyHash;
}

TargetDescriptor::TargetDescriptor(std::string address, uint16_t port, std::string rpc_target,
                                   bool use_encryption, bool use_rdma)
    : TargetDescriptor(std::move(address), port, std::move(rpc_target), use_encryption, use_rdma,
                       QosSettings()) {}

TargetDescriptor::TargetDescriptor(const HostAndPort& host_and_port, std::string rpc_target,
                                   bool use_encryption, bool use_rdma,
                                   const QosSettings& qos_settings)
    : TargetDescriptor(host_and_port.host, host_and_port.port, std::move(rpc_target),
                       use_encryption, use_rdma, qos_settings) {}

// Only the address text is checked. An empty rpc_target still yields a descriptor, one whose
// IsValid() is false. The QoS settings take their defaults.
std::expected<TargetDescriptor, std::string> TargetDescriptor::FromAddressString(
    const std::string& text, const std::string& rpc_target, bool use_encryption) {
  std::expected<HostAndPort, std::string> parsed = ParseHostAndPort(text);
  if (!parsed) return std::unexpected(parsed.error());
  return TargetDescriptor(*parsed, rpc_target, use_encryption, /*use_rdma=*/false);
}

// hash_ is left out, as it follows from the compared fields. A new field belongs here, in
// FoldHash, in both move operations and in BecomeEmpty.
bool TargetDescriptor::operator==(const TargetDescriptor& other) const {
  return port_ == other.port_ && rpc_target_ == other.rpc_target_ &&
         address_ == other.address_ && use_encryption_ == other.use_encryption_ &&
         use_rdma_ == other.use_rdma_ && qos_settings_ == other.qos_settings_;
}

uint64_t TargetDescriptor::FoldHash() const {
  uint64_t seed = 0;
  seed = MurmurHashCombine(seed, StringHash(address_));
  seed = MurmurHashCombine(seed, port_);
  seed = MurmurHashCombine(seed, StringHash(rpc_target_));
  seed = MurmurHashCombine(seed, use_encryption_ ? 1 : 0);
  seed = MurmurHashCombine(seed, use_rdma_ ? 1 : 0);
  seed = MurmurHashCombine(seed, qos_settings_.Hash());
  return seed;
}

std::string TargetDescriptor::AddressAndPort() const {
  return address_ + ":" + std::to_string(port_);
}

std::string TargetDescriptor::ToString() const {
  // Built in one buffer: every completed call names its connection so.
  char port[8];
  // A 16-bit port has at most five digits (65535), so the buffer is large enough. to_chars writes
  // no terminator, hence the explicit length.
  const size_t port_length =
      static_cast<size_t>(std::to_chars(port, port + sizeof(port), port_).ptr - port);
  const std::string_view transport = use_rdma_ ? ", RDMA)" : ")";
  std::string text;
  // The 4 covers '@', ':' and the two characters of "(E" or "(P". For "svc@h:80(P)" that is 3 + 1
  // + 2 + 1 + 4 = 11.
  text.reserve(rpc_target_.size() + address_.size() + port_length + transport.size() + 4);
  text.append(rpc_target_).append(1, '@').append(address_).append(1, ':');
  text.append(port, port_length).append(use_encryption_ ? "(E" : "(P").append(transport);
  return text;
}

std::ostream& operator<<(std::ostream& out, const TargetDescriptor& descriptor) {
  return out << descriptor.ToString();
}

// Keys that differ only in is_fifo_ get the same hash, and equality tells them apart.
uint64_t ConnectionKey::Hash() const {
  uint64_t seed = 0;
  seed = MurmurHashCombine(seed, target_descriptor_.Hash());
  seed = MurmurHashCombine(seed, SignExtended(priority_));
  return seed;
}

}  // namespace rpc
}  // namespace kelvane

/*
 * Checks how a link-layer address is built, compared and read. A table runs the factories and the
 * raw constructor against an expected type number and a full-length byte array, while equality,
 * the InfiniBand GID and the fatal argument checks have tests of their own.
 */
#include "net/link_layer_address.h"

#include <gtest/gtest.h>

#include <array>

namespace kelvane::rpc {
namespace link_layer_address_test {

using Bytes = std::array<uint8_t, LinkLayerAddress::MAX_SIZE>;

TEST(LinkLayerAddressTest, ConstructorsSetTypeAndZeroFill) {
  const uint8_t mac[] = {0x02, 0x42, 0xac, 0x11, 0x00, 0x02};
  uint8_t infiniband[20];
  for (int i = 0; i < 20; ++i) infiniband[i] = static_cast<uint8_t>(i + 1);
  const struct {
    const char* name;
    LinkLayerAddress address;
    int32_t type;
    // Elements left out of the initializer are zero, so comparing whole arrays also checks the
    // unused tail: the six Ethernet bytes must be followed by zeros up to MAX_SIZE.
    Bytes bytes;
  } cases[] = {
      {"default", LinkLayerAddress(), 0, {}},
      {"ethernet", LinkLayerAddress::Ethernet(mac), 1, {0x02, 0x42, 0xac, 0x11, 0x00, 0x02}},
      {"infiniband", LinkLayerAddress::InfiniBand(infiniband), 2,
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}},
      {"loopback", LinkLayerAddress::Loopback(), 3, {}},
      {"empty of any type, null data", LinkLayerAddress(1, nullptr, 0), 1, {}},
      {"shorter than the storage", LinkLayerAddress(7, mac, 3), 7, {0x02, 0x42, 0xac}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.address.type(), c.type);
    EXPECT_EQ(c.address.bytes(), c.bytes);
  }
}

TEST(LinkLayerAddressTest, EqualWhenTypeAndBytesAreEqual) {
  const uint8_t mac[] = {0x02, 0x42, 0xac, 0x11, 0x00, 0x02};
  const uint8_t other[] = {0x02, 0x42, 0xac, 0x11, 0x00, 0x03};
  EXPECT_EQ(LinkLayerAddress::Ethernet(mac), LinkLayerAddress(1, mac, 6));
  EXPECT_NE(LinkLayerAddress::Ethernet(mac), LinkLayerAddress::Ethernet(other));
  EXPECT_NE(LinkLayerAddress::Ethernet(mac), LinkLayerAddress(2, mac, 6));
  // Both hold nothing but zero bytes, so the type alone, 3 against 0, has to tell them apart.
  EXPECT_NE(LinkLayerAddress::Loopback(), LinkLayerAddress());
}

TEST(LinkLayerAddressTest, InfiniBandGidIsTheLastSixteenBytes) {
  uint8_t infiniband[20];
  for (int i = 0; i < 20; ++i) infiniband[i] = static_cast<uint8_t>(0xa0 + i);
  const auto gid = LinkLayerAddress::InfiniBand(infiniband).GetInfiniBandGid();
  // Source byte i is 0xa0 + i, so a GID that starts at offset 4 runs from 0xa4 to 0xb3.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(gid[i], 0xa4 + i) << i;
}

TEST(LinkLayerAddressDeathTest, ProgramErrorsAreFatal) {
  const uint8_t bytes[21] = {};
  EXPECT_DEATH(LinkLayerAddress(1, nullptr, 6), "Assertion has failed data != nullptr: ");
  EXPECT_DEATH(LinkLayerAddress(1, bytes, 21), "Assertion has failed size <= MAX_SIZE: ");
}

}  // namespace link_layer_address_test
}  // namespace kelvane::rpc

// Feeds arbitrary bytes as a socket-diagnostics answer to the netlink record walk and to the
// connection decoder. The first four bytes are the sequence number the answer must carry.
// Neither may crash or read past the bytes given.
#include <linux/sock_diag.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "net/netlink_socket.h"
#include "net/tcp_statistics.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint32_t seq = 0;
  if (size < sizeof(seq)) return 0;
  std::memcpy(&seq, data, sizeof(seq));
  const std::span<const uint8_t> datagram(data + sizeof(seq), size - sizeof(seq));
  (void)kelvane::ParseNetlinkReply(
      datagram, 0, seq, SOCK_DIAG_BY_FAMILY, [](const nlmsghdr* record, uint32_t length) {
        (void)kelvane::rpc::DecodeSockDiagRecord(record, length, 3);
      });
  return 0;
}

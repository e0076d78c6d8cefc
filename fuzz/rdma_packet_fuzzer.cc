// Feeds arbitrary bytes to the receipt check of RDMA packets and to the summary of their
// header. Neither may crash or read past the received bytes, and an accepted packet must keep
// its table inside the bytes received.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz_support.h"
#include "rdma/message_format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelvane::rdma;
  // An exact-size copy so that any read past the received bytes is caught.
  auto packet = std::make_unique<uint8_t[]>(size == 0 ? 1 : size);
  if (size > 0) std::memcpy(packet.get(), data, size);
  const int64_t length = static_cast<int64_t>(size);
  const std::string reason = CheckMessageFormat(packet.get(), length);
  const std::string summary = MessageFormatSummary(packet.get(), length);
  kelvane::fuzz::Require(summary.rfind("id=", 0) == 0, "summary starts with the id");
  if (reason.empty()) {
    const MessageFormat header = MessageFormat::ReadFrom(packet.get());
    kelvane::fuzz::Require(GetDirectDataOffset(header) <= length, "table inside the packet");
    kelvane::fuzz::Require(header.num_rdma_parts != kMaxNumRdmaEntriesInHeader + 1,
                           "639 parts never accepted");
  }
  return 0;
}

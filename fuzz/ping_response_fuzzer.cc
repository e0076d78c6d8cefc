// Feeds arbitrary bytes as a service's answer datagram to the ping client's parse, and the
// token of an accepted answer to the token reader. Neither may crash, abort or read past the
// bytes given; an accepted answer's token comes out of those bytes.
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz_support.h"
#include "net/ping_response.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto response = kelvane::rpc::ParsePingResponse(std::span<const uint8_t>(data, size));
  if (!response) return 0;
  kelvane::fuzz::Require(response->token.size() + 12 <= size, "token longer than the datagram");
  (void)kelvane::rpc::ParsePingTokenTime(response->token);
  return 0;
}

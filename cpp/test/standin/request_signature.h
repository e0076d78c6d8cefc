// The stand-in servers' check of a request's access-key signature: the SipHash that the
// client stores in the header, recomputed over the received header without its signature and
// checksum field, keyed with the 16-byte signing key. Stateless functions; thread-safe.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "pbrpc/RPC.pb.h"

namespace kelvane::standin {

// True when the header carries a signature of any kind.
bool IsSigned(const pbrpc::RPCHeader& header);

// Nothing when `header` is signed (SIPHASH_16, 8 bytes) with `signing_key`; otherwise why
// not: unsigned, another signature type or size, a key that is not 16 bytes, a mismatch.
std::expected<void, std::string> VerifyRequestSignature(const pbrpc::RPCHeader& header,
                                                        std::string_view signing_key);

}  // namespace kelvane::standin

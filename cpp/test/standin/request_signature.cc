/*
 * Checks the signature on an RPC header by computing it again with the given key and comparing the
 * bytes. The first check that fails ends the work and returns a text naming the cause; success
 * returns an empty expected.
 */
#include "standin/request_signature.h"

#include <cstdint>
#include <cstring>

#include "base/siphash.h"

namespace kelvane::standin {
namespace {

constexpr size_t kSigningKeyBytes = 16;
constexpr size_t kSignatureBytes = 8;

}  // namespace

bool IsSigned(const pbrpc::RPCHeader& header) { return header.has_request_header_signature(); }

std::expected<void, std::string> VerifyRequestSignature(const pbrpc::RPCHeader& header,
                                                        std::string_view signing_key) {
  if (!IsSigned(header)) return std::unexpected("the request is not signed");
  const pbrpc::MessageSignature& signature = header.request_header_signature();
  if (signature.signature_type() != pbrpc::MessageSignature::SIPHASH_16) {
    return std::unexpected("signature type " + std::to_string(signature.signature_type()));
  }
  // The comparison at the end reads exactly this many bytes from the signature.
  if (signature.signature().size() != kSignatureBytes) {
    return std::unexpected("a signature of " + std::to_string(signature.signature().size()) +
                           " bytes");
  }
  // siphash gets the key as a bare pointer without a length, so the size has to be settled here.
  if (signing_key.size() != kSigningKeyBytes) {
    return std::unexpected("a signing key of " + std::to_string(signing_key.size()) + " bytes");
  }
  // The client signs the header as it stands before the signature and the checksum field
  // are set.
  pbrpc::RPCHeader unsigned_header = header;
  // Cleared on a copy, because `signature` still refers into the caller's header.
  unsigned_header.clear_request_header_signature();
  unsigned_header.clear_crc_iscsi();
  const std::string signed_bytes = unsigned_header.SerializePartialAsString();
  uint8_t expected[kSignatureBytes];
  siphash(signed_bytes.data(), signed_bytes.size(), signing_key.data(), expected, sizeof(expected));
  if (std::memcmp(expected, signature.signature().data(), kSignatureBytes) != 0) {
    return std::unexpected("the signature does not match the key");
  }
  return {};
}

}  // namespace kelvane::standin

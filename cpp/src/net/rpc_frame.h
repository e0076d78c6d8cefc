// The RPC frame: a record marker, a checksummed RPC header, a checksummed message and the
// unchecksummed data. The frame prefix (marker, checksum records, header and message) is
// written into one pooled buffer; the data views follow it on the wire uncopied. Each checksum
// record is the protobuf encoding of an `RPCHeaderChecksum` (bytes D5 29 and the CRC-32C, least
// significant byte first), so record and header parse together as one `RPCHeader`. On receipt
// CheckResponseChecksums verifies a response before anything trusts it. Stateless functions;
// thread-safe (they touch only atomic counters).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "net/buffer_view.h"
#include "pbrpc/RPC.pb.h"

namespace google::protobuf {
class Message;
}

namespace kelvane::rpc {

// The size of one checksum record.
inline constexpr size_t kChecksumRecordSize = 6;
// The largest data part a frame can announce (its length is a 32-bit field).
inline constexpr int64_t kMaxFrameDataSize = 0xFFFFFFFF;

// Writes the frame prefix of `header` and `message` for a data part of `data_size` bytes into a
// new pooled view of the process-wide pool, replacing what `out` held. Returns false when a
// part does not serialise or when the data part does not fit the marker's 32 bits (nothing is
// truncated). An uninitialised message, or a header beyond the marker's 24 bits, is fatal.
bool SerializeRpcMessageToBuffer(const pbrpc::RPCHeader& header,
                                 const google::protobuf::Message* message, int64_t data_size,
                                 BufferView* out);

// Computes the CRC-32C of the `header_size` header bytes at frame + 18 and of the
// `message_size` message bytes after the second record, and writes both checksum records.
// The bytes read are added to the memory-read total.
void WriteFrameChecksums(uint8_t* frame, size_t header_size, size_t message_size);

// The header of a serialised frame as one-line text with secret values masked, or a text
// naming the marker and dumping the bytes when it does not parse. An empty list or a first
// view shorter than a record marker is fatal (the frame is our own).
std::string GetRPCHeaderAsString(const std::vector<BufferView>& send_buffers);

// The number of bytes that a message area begins with as its checksum record: kChecksumRecordSize
// when `data` starts with one, else 0. A response is parsed from behind it, so that the record
// does not stay in the message as an unknown field (a heap allocation in each parse).
size_t LeadingChecksumRecordSize(const uint8_t* data, size_t size);

// Verifies a received response: `header` and `message` are the header and message areas of
// the frame, each starting with its checksum record. Parses the header into `out_header`.
// Returns 0, or NETWORK_ERROR (10) for a header that does not parse, or RPC_CHECKSUM_ERROR
// (33, counted in "/rpc_client/rpc_checksum_error") for a missing or wrong checksum; then
// `out_error` says why, naming `peer`. Never fatal: the bytes come from the network.
int32_t CheckResponseChecksums(const BufferView& header, const BufferView& message,
                               const std::string& peer, pbrpc::RPCHeader* out_header,
                               std::string* out_error);
// The same with the peer's name made only for an error text, so that a good response costs
// no name.
int32_t CheckResponseChecksums(const BufferView& header, const BufferView& message,
                               const std::function<std::string()>& peer_name,
                               pbrpc::RPCHeader* out_header, std::string* out_error);

}  // namespace kelvane::rpc

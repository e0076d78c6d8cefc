// RPC frames as the stand-in servers and their tests build and read them: the record marker,
// the header and message areas each opened by its checksum record, and the data part. The
// checksums are written by the same code the library uses, so a frame built here passes the
// client's response check. Stateless functions; thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "net/record_marker.h"
#include "pbrpc/RPC.pb.h"

namespace kelvane::standin {

// The twelve zero bytes of an empty frame: a keep-alive from a server, or a client's request
// for keep-alives right after it connects.
std::string EmptyFrame();

// The bytes of a frame up to its data part: marker (data_len = `data_size`), header checksum
// record, `header`, message checksum record and `message`. Without a message area the marker
// announces a message length of 0 and neither record nor message follows the header. Throws
// std::invalid_argument when `header` does not serialise or a length does not fit the marker.
std::string BuildFramePrefix(const pbrpc::RPCHeader& header, std::string_view message,
                             uint64_t data_size, bool with_message_area = true);
// The same into `*out` (replacing what it held), reusing its capacity. On a throw `*out` is
// unspecified.
void BuildFramePrefix(const pbrpc::RPCHeader& header, std::string_view message,
                      uint64_t data_size, bool with_message_area, std::string* out);
// The whole frame: the prefix above followed by `data`.
std::string BuildFrame(const pbrpc::RPCHeader& header, std::string_view message,
                       std::string_view data = {}, bool with_message_area = true);

// Headers of the frames a server and a client send.
pbrpc::RPCHeader RequestHeader(uint32_t call_id, uint32_t interface_id, uint32_t proc_id);
pbrpc::RPCHeader SuccessHeader(uint32_t call_id, bool interim = false);
pbrpc::RPCHeader ErrorHeader(uint32_t call_id, const pbrpc::RPCHeader::ErrorResponse& error);

// A frame split into its parts; the areas keep their checksum records.
struct FrameParts {
  rpc::RecordMarker marker;
  std::string header_area;
  std::string message_area;
  std::string data;
};

// Splits the frame at the start of `bytes` (which may hold more after it) by its marker.
// An error text when the bytes end before the frame does or the marker has a version other
// than 0. Checks no checksum.
std::expected<FrameParts, std::string> SplitFrame(std::string_view bytes);

// The checked header of a frame's parts: the client's response check over the two areas
// (so the same rules hold for requests and responses), or its error text.
std::expected<pbrpc::RPCHeader, std::string> CheckFrame(const FrameParts& parts);

// Frames of arbitrary bytes for tests of the receive path: a marker of any version and
// lengths, and a frame whose header, message and data are taken as they are (no checksums).
std::string RawMarker(uint32_t header_len, uint32_t message_len, uint32_t data_len,
                      uint8_t version = 0);
struct RawParts {
  std::string header;
  std::string message;
  std::string data;
  bool operator==(const RawParts&) const = default;
};
std::string RawFrame(const RawParts& parts);

}  // namespace kelvane::standin

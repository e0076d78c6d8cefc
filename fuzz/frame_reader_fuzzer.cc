// Feeds an arbitrary received byte stream, cut into reads of arbitrary sizes, to the frame
// reader of the socket transport. The reader may refuse the stream, but it must never crash,
// never allocate more than a chunk or a frame the marker limit allows, and every frame it hands
// out must be exactly the next bytes of the stream, with the part sizes its marker announced.
//
// Input: byte 0 picks the chunk size (12 to 267), byte 1 the largest frame accepted (0 to 4080
// bytes), byte 2 seeds the read sizes; the rest is the stream.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "net/buffer_view.h"
#include "net/frame_reader.h"
#include "net/record_marker.h"

namespace {

using kelvane::BufferView;
using kelvane::fuzz::Require;
using kelvane::rpc::FrameReader;
using kelvane::rpc::RecordMarker;

// The part's bytes as the stream must hold them at `offset`.
bool Matches(const BufferView& part, uint32_t length, const uint8_t* stream, size_t offset) {
  if (part.size() != length) return false;
  return length == 0 || std::memcmp(part.data(), stream + offset, length) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const int64_t chunk_bytes = 12 + data[0];
  const uint64_t max_frame_bytes = uint64_t{data[1]} * 16;
  uint32_t seed = data[2] | 1u;
  const uint8_t* stream = data + 3;
  const size_t stream_size = size - 3;
  const int64_t largest_allocation =
      std::max<int64_t>(chunk_bytes, RecordMarker::kSize + static_cast<int64_t>(max_frame_bytes));

  FrameReader reader(FrameReader::Settings{
      [largest_allocation](int64_t length) {
        Require(length > 0 && length <= largest_allocation, "allocation above the limits");
        return BufferView::CreateOwned(length);
      },
      [chunk_bytes] { return chunk_bytes; }, [max_frame_bytes] { return max_frame_bytes; }});

  size_t received = 0;  // bytes committed
  size_t consumed = 0;  // bytes handed out as frames
  while (true) {
    auto next = reader.NextFrame();
    if (!next) return 0;  // a refused marker ends the connection
    if (next->has_value()) {
      const FrameReader::Frame& frame = **next;
      const RecordMarker& marker = frame.marker;
      const uint64_t frame_size = RecordMarker::kSize + marker.content_len();
      Require(consumed + frame_size <= received, "frame beyond the received bytes");
      Require(marker.content_len() <= max_frame_bytes, "frame above the limit");
      RecordMarker on_wire;
      on_wire.Parse(stream + consumed);
      Require(on_wire.header_len() == marker.header_len() &&
                  on_wire.message_len() == marker.message_len() &&
                  on_wire.data_len() == marker.data_len(),
              "marker differs from the stream");
      size_t offset = consumed + RecordMarker::kSize;
      Require(Matches(frame.header, marker.header_len(), stream, offset), "header differs");
      offset += marker.header_len();
      Require(Matches(frame.message, marker.message_len(), stream, offset), "message differs");
      offset += marker.message_len();
      Require(Matches(frame.data, marker.data_len(), stream, offset), "data differs");
      consumed += frame_size;
      Require(reader.buffered_bytes() == static_cast<int64_t>(received - consumed),
              "buffered byte count");
      continue;
    }
    if (received == stream_size) return 0;
    const FrameReader::ReadTarget target = reader.PrepareRead();
    Require(target.size > 0, "empty read target");
    seed ^= seed << 13;
    seed ^= seed >> 17;
    seed ^= seed << 5;
    const size_t wanted = 1 + seed % 97;
    const size_t bytes =
        std::min({static_cast<size_t>(target.size), wanted, stream_size - received});
    std::memcpy(target.data, stream + received, bytes);
    reader.Commit(static_cast<int64_t>(bytes));
    received += bytes;
  }
}

// `rpc::FrameReader`: cuts the byte stream received on one connection into RPC frames (record
// marker, header, message, data) without copying it: reads land in chunk buffers, and every
// complete frame is handed out as three views of its buffer. Reads go on into a chunk behind
// the frames handed out from it while at least half of it is free. Only a frame that straddles
// the end of a chunk is copied: fewer than 12 bytes of a marker move to the start of a fresh
// chunk, and the present part of a frame whose rest does not fit into the chunk moves to a
// buffer sized for the whole frame. Every marker goes through RecordMarker::ParseReceived
// before anything is allocated for its frame, so a buffer is never larger than a chunk or
// than 12 bytes plus the largest frame accepted. The reader does no I/O: its owner asks where
// the next read goes, reads, commits the byte count and takes the complete frames.
// Not thread-safe: one reader at a time (its owner hands it from read to read).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "net/buffer_view.h"
#include "net/record_marker.h"
#include "threads/request_trace.h"

namespace kelvane::rpc {

class FrameReader {
 public:
  // Where buffers come from; the sizes are asked at each use, so changed settings take
  // effect with the next chunk or marker.
  struct Settings {
    // A writable view of exactly `size` bytes.
    std::function<BufferView(int64_t size)> allocate;
    // Size of a chunk read; must be at least 12 (a fatal assertion: the owner clamps it).
    std::function<int64_t()> chunk_bytes;
    // Largest header + message + data accepted from the peer.
    std::function<uint64_t()> max_frame_bytes;
  };

  struct Frame {
    RecordMarker marker;
    // Empty views for parts of length 0; otherwise views of the frame's buffer.
    BufferView header;
    BufferView message;
    BufferView data;
    TraceEventList trace;
  };

  // The memory the next read may fill.
  struct ReadTarget {
    uint8_t* data = nullptr;
    int64_t size = 0;  // always at least 1
    // The exact missing rest of one frame (filling it completes the frame); otherwise the free
    // part of a chunk, which a read fills as far as bytes are there.
    bool frame_rest = false;
  };

  explicit FrameReader(Settings settings);

  // Where the next read goes; allocates a chunk or moves a partial frame first when needed.
  // Call it only when NextFrame returned no frame (fatal after a reported error).
  ReadTarget PrepareRead();
  // `bytes` (0 up to the size of the last target) arrived in the last target.
  void Commit(int64_t bytes);
  // The next complete frame; std::nullopt when more bytes are needed; the marker's error text
  // when the peer sent a bad marker (the reader must not be used afterwards).
  std::expected<std::optional<Frame>, std::string> NextFrame();

  // Bytes received and not yet handed out as frames.
  int64_t buffered_bytes() const { return end_ - begin_; }

 private:
  BufferView NewChunk();

  const Settings settings_;
  BufferView chunk_;   // the whole current buffer; empty before the first read
  int64_t begin_ = 0;  // first byte of the frame not yet handed out
  int64_t end_ = 0;    // end of the bytes received into `chunk_`
  int64_t last_target_size_ = 0;
  // The current frame's marker once its 12 bytes are there, with the frame's whole size.
  std::optional<RecordMarker> marker_;
  int64_t frame_bytes_ = 0;
  // The frame needed a read of its rest.
  bool frame_rest_read_ = false;
  TraceEventList trace_;
  bool failed_ = false;
};

}  // namespace kelvane::rpc

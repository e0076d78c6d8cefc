/*
 * Cuts frames out of one buffer with two cursors: the bytes from begin_ to end_ have arrived but
 * are not yet handed out. The owner repeats PrepareRead, a read and Commit, then calls NextFrame
 * until it yields nothing, since one read may bring several frames. NextFrame parses a marker once
 * and keeps it in marker_, which also picks the mode of PrepareRead: the exact rest of a known
 * frame, or the free part of a chunk while the marker is incomplete.
 */
#include "net/frame_reader.h"

#include <utility>

#include "base/range.h"
#include "metrics/memory_bandwidth_monitor.h"
#include "util/logging.h"

namespace kelvane::rpc {

namespace {

constexpr int64_t kMarkerBytes = static_cast<int64_t>(RecordMarker::kSize);

BufferView PartOf(const BufferView& buffer, int64_t begin, uint32_t length) {
  if (length == 0) return BufferView();
  return buffer.CreateView(Range(begin, static_cast<int64_t>(length)));
}

}  // namespace

FrameReader::FrameReader(Settings settings) : settings_(std::move(settings)) {
  KCHECK(settings_.allocate && settings_.chunk_bytes && settings_.max_frame_bytes);
}

BufferView FrameReader::NewChunk() {
  const int64_t size = settings_.chunk_bytes();
  // A smaller chunk could never hold a whole marker, so a partial one moved into it would never
  // complete.
  KCHECK(size >= kMarkerBytes) << "Chunk size " << size;
  BufferView chunk = settings_.allocate(size);
  KCHECK(chunk.size() == size) << "Allocated " << chunk.size() << " of " << size;
  return chunk;
}

FrameReader::ReadTarget FrameReader::PrepareRead() {
  KCHECK(!failed_);
  const int64_t present = end_ - begin_;
  if (marker_.has_value()) {
    // frame_bytes_ counts the marker too: with 100 content bytes it is 112, and with 40 bytes
    // present 72 are missing. Zero would mean that NextFrame was not called first.
    const int64_t missing = frame_bytes_ - present;
    KCHECK(missing > 0) << "Frame of " << frame_bytes_ << " bytes already complete";
    if (chunk_.size() - end_ < missing) {
      // Sized for the whole frame, so the missing rest ends exactly at the end of the buffer and
      // the read cannot take bytes of the next frame.
      BufferView whole = settings_.allocate(frame_bytes_);
      KCHECK(whole.size() == frame_bytes_);
      MemoryBandwidthMonitor::RecordRead(static_cast<uint64_t>(present));
      whole.CopyRpcIn(Range(0, present), chunk_.data() + begin_);
      chunk_ = std::move(whole);
      begin_ = 0;
      end_ = present;
      AddTraceEvent(&trace_,
                    "rpc::TransportAsioImplementation::ParseRegion Reading remaining data into "
                    "new buffer");
    } else {
      AddTraceEvent(&trace_,
                    "rpc::TransportAsioImplementation::ParseRegion Reading remaining data into "
                    "current buffer");
    }
    // Affects only the trace label that NextFrame picks for the segments.
    frame_rest_read_ = true;
    last_target_size_ = missing;
    return ReadTarget{chunk_.data() + end_, missing, true};
  }
  KCHECK(present < kMarkerBytes) << "A whole marker waits to be parsed";
  // Reads go on behind the frames handed out while at least half of the chunk is free, so
  // that small answers share a chunk instead of taking one each.
  const bool roomy = chunk_.size() - end_ >= chunk_.size() / 2;
  // With nothing pending, the chunk can be replaced without copying any bytes.
  if (present == 0) {
    if (chunk_.empty() || !roomy) {
      chunk_ = NewChunk();
      begin_ = 0;
      end_ = 0;
    }
  } else if ((begin_ != 0 && !roomy) || end_ == chunk_.size()) {
    // The start of a marker at the end of the chunk moves to the start of a fresh one.
    BufferView fresh = NewChunk();
    // A partial marker at the very start of a chunk stays there while space is left, since moving
    // it would gain nothing. A full chunk forces the move, or the read target would be empty.
    MemoryBandwidthMonitor::RecordRead(static_cast<uint64_t>(present));
    fresh.CopyRpcIn(Range(0, present), chunk_.data() + begin_);
    chunk_ = std::move(fresh);
    begin_ = 0;
    end_ = present;
  }
  last_target_size_ = chunk_.size() - end_;
  KCHECK(last_target_size_ > 0);
  return ReadTarget{chunk_.data() + end_, last_target_size_, false};
}

void FrameReader::Commit(int64_t bytes) {
  KCHECK(bytes >= 0 && bytes <= last_target_size_)
      << "Committed " << bytes << " of " << last_target_size_;
  MemoryBandwidthMonitor::RecordWrite(static_cast<uint64_t>(bytes));
  end_ += bytes;
  // Shrinking the target keeps several commits after one PrepareRead within the space it offered.
  last_target_size_ -= bytes;
}

std::expected<std::optional<FrameReader::Frame>, std::string> FrameReader::NextFrame() {
  KCHECK(!failed_);
  const int64_t present = end_ - begin_;
  if (!marker_.has_value()) {
    if (present < kMarkerBytes) return std::nullopt;
    auto parsed = RecordMarker::ParseReceived(chunk_.data() + begin_, settings_.max_frame_bytes());
    if (!parsed) {
      // The lengths of a bad marker cannot locate the next one, so the stream position is lost;
      // the flag makes later PrepareRead and NextFrame calls fatal.
      failed_ = true;
      return std::unexpected(parsed.error().message);
    }
    // Kept across calls: if the frame is still incomplete below, the next call skips the parsing
    // and only compares sizes again.
    marker_ = *parsed;
    frame_bytes_ = kMarkerBytes + static_cast<int64_t>(parsed->content_len());
    frame_rest_read_ = false;
    trace_.clear();
    AddTraceEvent(&trace_,
                  "rpc::TransportAsioImplementation::PostReadChunk RecordMarker fully received");
  }
  if (present < frame_bytes_) return std::nullopt;

  Frame frame;
  frame.marker = *marker_;
  const char* const segment_label =
      frame_rest_read_ ? "rpc::TransportAsioImplementation::ParseRegion Remaining data received"
                       : "rpc::TransportAsioImplementation::ParseRegion Data already fully "
                         "received";
  // The parts follow the marker without gaps. With begin_ 0 and lengths 10, 20 and 30, the header
  // starts at 12, the message at 22 and the data at 42, and the frame ends at 72.
  int64_t offset = begin_ + kMarkerBytes;
  frame.header = PartOf(chunk_, offset, marker_->header_len());
  offset += marker_->header_len();
  if (marker_->header_len() > 0) AddTraceEvent(&trace_, segment_label);
  AddTraceEvent(&trace_, "rpc::TransportAsioImplementation::PostReadChunk header segment received");
  frame.message = PartOf(chunk_, offset, marker_->message_len());
  offset += marker_->message_len();
  if (marker_->message_len() > 0) AddTraceEvent(&trace_, segment_label);
  AddTraceEvent(&trace_,
                "rpc::TransportAsioImplementation::PostReadChunk message segment received");
  frame.data = PartOf(chunk_, offset, marker_->data_len());
  if (marker_->data_len() > 0) AddTraceEvent(&trace_, segment_label);
  AddTraceEvent(&trace_, "rpc::TransportAsioImplementation::PostReadChunk data segment received");
  frame.trace = std::move(trace_);
  trace_.clear();

  // Moves to the next marker, which may already be in the buffer; resetting marker_ makes the next
  // call parse it.
  begin_ += frame_bytes_;
  marker_.reset();
  frame_bytes_ = 0;
  return frame;
}

}  // namespace kelvane::rpc

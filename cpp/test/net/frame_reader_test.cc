// The frame reader against byte streams cut into reads of chosen sizes: frames sliced out of a
// chunk without copies, markers and frames that straddle chunk ends, large frames read into a
// buffer of their own, and markers that must be refused before anything is allocated.
#include "net/frame_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "net/record_marker.h"
#include "standin/rpc_frames.h"

namespace kelvane::rpc {
namespace frame_reader_test {

using standin::RawFrame;
using standin::RawMarker;
using standin::RawParts;

std::string Text(const BufferView& view) {
  return std::string(reinterpret_cast<const char*>(view.data()), static_cast<size_t>(view.size()));
}

// Runs a reader over `stream`, each read taking at most the next of `read_sizes` (cycled)
// bytes, and keeps what it handed out and allocated.
struct ReaderRun {
  ReaderRun(const std::string& stream, std::vector<int64_t> read_sizes, int64_t chunk_bytes,
            uint64_t max_frame_bytes = 1 << 24)
      : reader(FrameReader::Settings{[this](int64_t size) {
                                       allocations.push_back(size);
                                       return BufferView::CreateOwned(size);
                                     },
                                     [chunk_bytes] { return chunk_bytes; },
                                     [max_frame_bytes] { return max_frame_bytes; }}) {
    size_t offset = 0;
    size_t read = 0;
    while (true) {
      auto next = reader.NextFrame();
      if (!next) {
        error = next.error();
        return;
      }
      if (next->has_value()) {
        const FrameReader::Frame& frame = **next;
        frames.push_back({Text(frame.header), Text(frame.message), Text(frame.data)});
        buffers.push_back({frame.header.buffer(), frame.message.buffer(), frame.data.buffer()});
        continue;
      }
      if (offset == stream.size()) return;
      const FrameReader::ReadTarget target = reader.PrepareRead();
      targets.push_back(target);
      const int64_t size = std::min<int64_t>({target.size, read_sizes[read++ % read_sizes.size()],
                                              static_cast<int64_t>(stream.size() - offset)});
      std::memcpy(target.data, stream.data() + offset, static_cast<size_t>(size));
      reader.Commit(size);
      offset += static_cast<size_t>(size);
    }
  }

  std::vector<int64_t> allocations;
  std::vector<FrameReader::ReadTarget> targets;
  std::vector<RawParts> frames;
  std::vector<std::vector<Buffer*>> buffers;
  std::string error;
  FrameReader reader;
};

constexpr int64_t kLarge = 1 << 20;

TEST(FrameReaderTest, CutsStreamsIntoFrames) {
  const RawParts small{"head", "message", "data"};
  const RawParts keep_alive{};
  const RawParts big{"h", "m", std::string(kLarge, 'x')};
  const struct {
    const char* name;
    std::vector<RawParts> frames;
    std::vector<int64_t> read_sizes;
    int64_t chunk_bytes;
    std::vector<int64_t> allocations;
  } kCases[] = {
      {"three frames in one read", {small, keep_alive, small}, {4000}, 4000, {4000}},
      {"one byte per read", {small, small}, {1}, 4000, {4000}},
      // Reads go on in a chunk while at least half of it is free: after two frames of 27
      // bytes a chunk of 60 has 6 left, and the third frame takes a fresh one.
      {"one frame per read", {small, small, small}, {27}, 4000, {4000}},
      {"chunk less than half free", {small, small, small}, {27}, 60, {60, 60}},
      {"marker behind frames in a roomy chunk", {small, small}, {30}, 60, {60}},
      // A frame is 27 bytes: the first read brings one and 7 bytes of the next marker, which
      // move to a fresh chunk.
      {"marker across the chunk end", {small, small}, {4000}, 34, {34, 34}},
      {"frame rest fits the chunk", {small}, {15}, 4000, {4000}},
      {"large frame gets its own buffer",
       {big, small},
       {4000},
       4000,
       {4000, 12 + 2 + kLarge, 4000}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string stream;
    for (const RawParts& parts : c.frames) stream += RawFrame(parts);
    ReaderRun run(stream, c.read_sizes, c.chunk_bytes);
    EXPECT_EQ(run.error, "");
    EXPECT_EQ(run.frames, c.frames);
    EXPECT_EQ(run.allocations, c.allocations);
    EXPECT_EQ(run.reader.buffered_bytes(), 0);
  }
}

TEST(FrameReaderTest, FramesOfOneReadAreViewsOfTheChunk) {
  const RawParts parts{"head", "message", "data"};
  ReaderRun run(RawFrame(parts) + RawFrame(parts) + RawFrame(parts), {4000}, 4000);
  ASSERT_EQ(run.frames.size(), 3u);
  ASSERT_EQ(run.allocations.size(), 1u);
  for (const std::vector<Buffer*>& buffers : run.buffers) {
    EXPECT_EQ(buffers, run.buffers[0]);
  }
  // Empty parts are empty views without a buffer.
  ReaderRun keep_alive(std::string(RecordMarker::kSize, '\0'), {4000}, 4000);
  ASSERT_EQ(keep_alive.frames.size(), 1u);
  EXPECT_EQ(keep_alive.buffers[0], (std::vector<Buffer*>{nullptr, nullptr, nullptr}));
}

TEST(FrameReaderTest, RestOfAFrameIsReadExactly) {
  const RawParts big{"h", "m", std::string(kLarge, 'x')};
  ReaderRun run(RawFrame(big), {4000, kLarge}, 4000);
  ASSERT_EQ(run.targets.size(), 2u);
  EXPECT_FALSE(run.targets[0].frame_rest);
  EXPECT_EQ(run.targets[0].size, 4000);
  EXPECT_TRUE(run.targets[1].frame_rest);
  EXPECT_EQ(run.targets[1].size, 12 + 2 + kLarge - 4000);
  // A rest that fits stays in the chunk: no allocation for it.
  const RawParts small{"head", "message", "data"};
  ReaderRun in_place(RawFrame(small), {15, 1000}, 4000);
  ASSERT_EQ(in_place.targets.size(), 2u);
  EXPECT_TRUE(in_place.targets[1].frame_rest);
  EXPECT_EQ(in_place.targets[1].size, 27 - 15);
  EXPECT_EQ(in_place.allocations, (std::vector<int64_t>{4000}));
}

TEST(FrameReaderTest, RefusesBadMarkersBeforeAllocating) {
  const struct {
    const char* name;
    std::string stream;
    const char* error;
  } kCases[] = {
      {"version 1", RawMarker(1, 0, 0, 1) + "x", "Unsupported frame version 1"},
      {"above the limit", RawMarker(0, 0, 0xFFFFFFFFu), "Frame too large"},
      {"limit plus one", RawMarker(1000, 24, 1), "Frame too large"},
      {"HTTP text", "HTTP/1.1 400 Bad Request\r\n", "HTTP protocol detected"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ReaderRun run(c.stream, {4000}, 64, /*max_frame_bytes=*/1024);
    EXPECT_NE(run.error.find(c.error), std::string::npos) << run.error;
    EXPECT_TRUE(run.frames.empty());
    EXPECT_EQ(run.allocations, (std::vector<int64_t>{64}));
  }
  // Exactly at the limit is accepted.
  ReaderRun at_limit(RawMarker(1000, 24, 0) + std::string(1024, 'a'), {4000}, 64, 1024);
  EXPECT_EQ(at_limit.error, "");
  EXPECT_EQ(at_limit.frames.size(), 1u);
}

}  // namespace frame_reader_test
}  // namespace kelvane::rpc

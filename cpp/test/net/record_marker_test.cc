/*
 * Checks the 12-byte record marker: three big-endian 32-bit fields, with the version in the top
 * byte of the first and the header length in its lower 24 bits. A table compares wire bytes and
 * text in both directions. Received bytes go through ParseObserved, which runs the checking parser
 * and, in an address sanitizer build, measures its largest allocation. The death tests cover
 * values supplied by the program itself, where a bad one ends the process instead of returning an
 * error.
 */
#include "net/record_marker.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <string>

#include "base/sanitizers.h"

#if defined(KELVANE_ADDRESS_SANITIZER)
// From the sanitizer runtime (its header is not installed here).
extern "C" int __sanitizer_install_malloc_and_free_hooks(
    void (*malloc_hook)(const volatile void*, size_t), void (*free_hook)(const volatile void*));
#endif

namespace kelvane::rpc {
namespace record_marker_test {

using Bytes = std::array<uint8_t, 12>;

Bytes Serialized(const RecordMarker& marker) {
  Bytes bytes{};
  marker.Serialize(bytes.data());
  return bytes;
}

TEST(RecordMarkerTest, SerialisesBigEndianAndParsesBack) {
  // 0xFFFFFF is the largest header length that leaves the version byte 0. 258 is 0x000102, so it
  // shows up as the bytes 0, 1, 2 after that version byte.
  const struct {
    uint32_t header_len, message_len, data_len;
    Bytes bytes;
    const char* text;
  } cases[] = {
      {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "(v0,0,0,0)"},
      {258, 5, 0, {0, 0, 1, 2, 0, 0, 0, 5, 0, 0, 0, 0}, "(v0,258,5,0)"},
      {0xFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF,
       {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
       "(v0,16777215,4294967295,4294967295)"},
      {1, 0x01020304, 0x0A0B0C0D, {0, 0, 0, 1, 1, 2, 3, 4, 0x0A, 0x0B, 0x0C, 0x0D},
       "(v0,1,16909060,168496141)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const RecordMarker marker(c.header_len, c.message_len, c.data_len);
    EXPECT_EQ(Serialized(marker), c.bytes);
    EXPECT_EQ(marker.ToString(), c.text);
    RecordMarker parsed;
    parsed.Parse(c.bytes.data());
    EXPECT_EQ(parsed.version(), 0u);
    EXPECT_EQ(parsed.header_len(), c.header_len);
    EXPECT_EQ(parsed.message_len(), c.message_len);
    EXPECT_EQ(parsed.data_len(), c.data_len);
  }
  EXPECT_EQ(RecordMarker::get_size(), 12u);
}

#if defined(KELVANE_ADDRESS_SANITIZER)
// The largest allocation made on this thread while recording.
thread_local bool recording = false;
thread_local size_t largest_allocation = 0;
// Runs inside malloc, so it must not allocate: it only compares and stores. The thread-local flag
// leaves out allocations of other threads and those made by the test framework around the parse.
void OnMalloc(const volatile void* /*pointer*/, size_t size) {
  if (recording && size > largest_allocation) largest_allocation = size;
}
// Runs during static initialization, so the hook is in place before the first test starts.
const bool kHookInstalled =
    __sanitizer_install_malloc_and_free_hooks(OnMalloc, [](const volatile void*) {}) != 0;
#endif

// ParseReceived, and the largest allocation it made (0 when that cannot be observed).
std::expected<RecordMarker, RecordMarkerError> ParseObserved(const std::string& bytes,
                                                             uint64_t max, size_t* largest) {
#if defined(KELVANE_ADDRESS_SANITIZER)
  // Comes before recording starts, because reporting a failure allocates and would be counted.
  EXPECT_TRUE(kHookInstalled);
  largest_allocation = 0;
  recording = true;
#endif
  auto result = RecordMarker::ParseReceived(reinterpret_cast<const uint8_t*>(bytes.data()), max);
#if defined(KELVANE_ADDRESS_SANITIZER)
  recording = false;
  *largest = largest_allocation;
#else
  *largest = 0;
#endif
  return result;
}

TEST(RecordMarkerTest, ReceivedMarkersWithAWrongVersionOrTooLargeAreRefused) {
  constexpr uint64_t kMax = 64 * 1024 * 1024;
  // The maximum is 67108864 bytes: 16 + 67108848 meets it exactly and passes, 17 + 67108848 is one
  // more and is refused. Strings with zero bytes need the explicit length 12, since a plain C
  // string ends at the first zero. In the HTTP text the letter H, 72, lands in the version byte.
  const struct {
    const char* name;
    std::string bytes;
    bool accepted;
    RecordMarkerError::Kind kind;
    const char* message;
  } cases[] = {
      {"keep-alive frame", std::string(12, '\0'), true, {}, ""},
      {"exactly the maximum", std::string("\x00\x00\x00\x10\x03\xff\xff\xf0\x00\x00\x00\x00", 12),
       true, {}, ""},
      {"an HTTP answer", "HTTP/1.1 200 OK\r\n", false, RecordMarkerError::kUnsupportedVersion,
       "Unsupported frame version 72 in record marker (v72,5526608,791752241,540160048). "
       "HTTP protocol detected: probably talking to wrong port."},
      {"version 1", std::string("\x01\x00\x00\x10\x00\x00\x00\x05\x00\x00\x00\x00", 12), false,
       RecordMarkerError::kUnsupportedVersion,
       "Unsupported frame version 1 in record marker (v1,16,5,0)."},
      {"one byte above the maximum",
       std::string("\x00\x00\x00\x11\x03\xff\xff\xf0\x00\x00\x00\x00", 12), false,
       RecordMarkerError::kFrameTooLarge,
       "Frame too large: record marker (v0,17,67108848,0) announces 67108865 bytes, more than "
       "the maximum of 67108864."},
      {"data part of 4 GiB", std::string("\x00\x00\x00\x00\x00\x00\x00\x00\xff\xff\xff\xff", 12),
       false, RecordMarkerError::kFrameTooLarge,
       "Frame too large: record marker (v0,0,0,4294967295) announces 4294967295 bytes, more than "
       "the maximum of 67108864."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t largest = 0;
    const auto result = ParseObserved(c.bytes, kMax, &largest);
    // The limit leaves room for the error text, which is allocated too.
    EXPECT_LT(largest, 4096u);  // nothing sized by the announced lengths
    // Must stop the test on a mismatch, since error() may not be called on a result that holds a
    // value.
    ASSERT_EQ(result.has_value(), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(result.error().kind, c.kind);
      EXPECT_EQ(result.error().message, c.message);
    }
  }
}

TEST(RecordMarkerTest, TheDefaultMaximumRefusesWhatGarbageAnnounces) {
  // Version 0 followed by the lengths an HTTP status line would give.
  const std::string bytes("\x00TTP/1.1 200", 12);
  const auto result =
      RecordMarker::ParseReceived(reinterpret_cast<const uint8_t*>(bytes.data()));
  ASSERT_FALSE(result.has_value());
  // The three lengths are 5526608, 791752241 and 540160048. Their sum, 1337438897, is above the
  // default maximum of 268435456.
  EXPECT_EQ(result.error().kind, RecordMarkerError::kFrameTooLarge);
  EXPECT_EQ(RecordMarker::MaxReceivedFrameBytes(), 256u * 1024 * 1024);
}

using RecordMarkerDeathTest = ::testing::Test;

TEST(RecordMarkerDeathTest, OurOwnHeaderMustFit24Bits) {
  // 16777216 is 2^24, the first length that spills into the version byte, where it would read as
  // version 1.
  EXPECT_DEATH(RecordMarker(16777216, 0, 0),
               "Assertion has failed GetVersion\\(header_len\\) == 0: 16777216");
  // 256 masked with 0xff gives 0, so it does not survive the check for an 8-bit version.
  EXPECT_DEATH(AssembleFirstField(256, 0), "\\(version & 0xff\\) == version");
}

}  // namespace record_marker_test
}  // namespace kelvane::rpc

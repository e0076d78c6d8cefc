// The immutable-flag ioctls on the stand-in cluster: which requests and buffer sizes are
// refused before any service call, how many bytes each request reads and writes, and the
// setAttr request that changes the flag.
#include "posix/ioctl_handler.h"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "base/kelvane_exception.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "posix/adapter_fixture.h"
#include "standin/metadata_service.h"
#include "volume/effective_volume_access_factory.h"
#include "volume/inode_operations.h"

namespace kelvane {
namespace ioctl_handler_test {

using standin::MetadataService;

// SetUp starts the adapter, creates one file "f" in the root of alpha and puts alpha's inode
// operations and the file's id into access_. The tests hand access_ straight to HandleIoctl, so no
// path or open handle is involved. They judge a call by its result, by the bytes left in the
// buffer, by a second ioctl that reads the flag back, or by what alpha() recorded.
class IoctlHandlerTest : public testing::AdapterFixture {
 protected:
  void SetUp() override {
    HighlevelAdapter* adapter = StartAdapter();
    access_.inode_operations = adapter->GetVolumeInodeOperations("alpha");
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs with null inode
    // operations by accident.
    ASSERT_NE(access_.inode_operations, nullptr);
    access_.file_or_directory_id = file_id_t(alpha().CreateFile(MetadataService::kRootId, "f"));
  }
  MetadataService& alpha() { return *cluster_.metadata(alpha_uuid_); }

  int SetFlags(uint32_t flags) {
    return HandleIoctl(access_, kIoctlSetFlags, &flags, nullptr, sizeof(flags), 0);
  }
  // FS_IOC_GETFLAGS into a buffer of 8 0xAA bytes.
  std::array<uint8_t, 8> GetFlags() {
    std::array<uint8_t, 8> out;
    // A pattern other than 0 tells bytes the handler wrote as zero from bytes it left alone.
    out.fill(0xAA);
    EXPECT_EQ(HandleIoctl(access_, kIoctlGetFlags, nullptr, out.data(), 0, out.size()), 0);
    return out;
  }
  // Copies the word out because a byte buffer need not be aligned for uint32_t; the result is in
  // host byte order.
  static uint32_t FirstWord(const uint8_t* buffer) {
    uint32_t word = 0;
    std::memcpy(&word, buffer, sizeof(word));
    return word;
  }

  EffectiveVolumeAccess access_;
};

TEST_F(IoctlHandlerTest, RefusesUnknownRequestsAndWrongSizesWithoutServiceCalls) {
  struct Case {
    const char* name;
    uint32_t request;
    size_t in_size;
    size_t out_size;
  };
  // The size a row does not test stays at a generous 64, so only the named request or size can
  // cause the refusal. FSSETXATTR is tried below and above its 28 bytes (24 and 32), because a
  // longer buffer is refused too, unlike for SETFLAGS.
  const Case cases[] = {
      {"unknown request", 0x80086603, 64, 64},
      {"zero request", 0, 64, 64},
      {"SETFLAGS 3 bytes", kIoctlSetFlags, 3, 64},
      {"SETFLAGS no input", kIoctlSetFlags, 0, 64},
      {"GETFLAGS 3 bytes", kIoctlGetFlags, 64, 3},
      {"FSSETXATTR 24 bytes", kIoctlFsSetXattr, 24, 64},
      {"FSSETXATTR 32 bytes", kIoctlFsSetXattr, 32, 64},
      {"FSGETXATTR 24 bytes", kIoctlFsGetXattr, 64, 24},
      {"FSGETXATTR 29 bytes", kIoctlFsGetXattr, 64, 29},
  };
  std::array<uint8_t, 64> in{};
  // Makes the first word nonzero, so a set request that got past the size check would carry flag
  // bits.
  in[0] = 0xFF;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::array<uint8_t, 64> out;
    out.fill(0xAA);
    const size_t calls_before = alpha().total_calls();
    EXPECT_EQ(HandleIoctl(access_, c.request, in.data(), out.data(), c.in_size, c.out_size),
              -EINVAL);
    EXPECT_EQ(alpha().total_calls(), calls_before);
    // ASSERT ends the test at the first changed byte instead of reporting up to 64 of them.
    for (uint8_t byte : out) ASSERT_EQ(byte, 0xAA);
  }
  // Null buffers a request needs are refused the same way.
  EXPECT_EQ(HandleIoctl(access_, kIoctlSetFlags, nullptr, nullptr, 4, 4), -EINVAL);
  // The sizes here are sufficient (4 for an int, 28 for fsxattr), which leaves the null pointer as
  // the only reason to refuse.
  EXPECT_EQ(HandleIoctl(access_, kIoctlGetFlags, nullptr, nullptr, 4, 4), -EINVAL);
  EXPECT_EQ(HandleIoctl(access_, kIoctlFsGetXattr, nullptr, nullptr, 28, 28), -EINVAL);
}

TEST_F(IoctlHandlerTest, FlagsMoveExactlyOneInt) {
  // Not immutable: the first int is 0, the other four bytes stay as they were.
  std::array<uint8_t, 8> out = GetFlags();
  EXPECT_EQ(FirstWord(out.data()), 0u);
  for (size_t i = 4; i < out.size(); ++i) EXPECT_EQ(out[i], 0xAA) << i;

  // SETFLAGS reads one int of a longer buffer; only FS_IMMUTABLE_FL counts.
  const std::array<uint32_t, 2> in = {kImmutableFlag | 0x80000 | 0x1, 0};
  // The input is 8 bytes long, twice what is needed. Its second word is 0, so a handler that read
  // that one would clear the flag instead of setting it.
  ASSERT_EQ(HandleIoctl(access_, kIoctlSetFlags, in.data(), nullptr, sizeof(in), 0), 0);
  const auto request = alpha().last_request<pbrpc::SetAttrRequest>(MetadataService::kSetAttrProcId);
  // The mask holds the immutable bit alone, so the ioctl changes no other attribute of the file.
  EXPECT_EQ(request.to_set(), static_cast<uint32_t>(pbrpc::SETATTR_IMMUTABLE));
  EXPECT_EQ(request.file_or_directory_id(), access_.file_or_directory_id.get());
  EXPECT_TRUE(request.stbuf().system_attrs().immutable());

  out = GetFlags();
  // The bits 0x80000 and 0x1 sent above do not come back; only the immutable flag is kept.
  EXPECT_EQ(FirstWord(out.data()), kImmutableFlag);
  for (size_t i = 4; i < out.size(); ++i) EXPECT_EQ(out[i], 0xAA) << i;
}

TEST_F(IoctlHandlerTest, OtherFlagBitsAreIgnoredAndZeroClears) {
  // The flag is set before each clearing, so the 0 read afterwards shows a change and not the
  // initial state.
  ASSERT_EQ(SetFlags(kImmutableFlag), 0);
  // Bits other than FS_IMMUTABLE_FL clear the flag as 0 does.
  ASSERT_EQ(SetFlags(~kImmutableFlag), 0);
  EXPECT_EQ(FirstWord(GetFlags().data()), 0u);
  ASSERT_EQ(SetFlags(kImmutableFlag), 0);
  ASSERT_EQ(SetFlags(0), 0);
  EXPECT_EQ(FirstWord(GetFlags().data()), 0u);
  // Clearing is an explicit setAttr too, with the immutable field sent as false.
  EXPECT_FALSE(alpha()
                   .last_request<pbrpc::SetAttrRequest>(MetadataService::kSetAttrProcId)
                   .stbuf()
                   .system_attrs()
                   .immutable());
}

TEST_F(IoctlHandlerTest, FsxattrTakesExactly28Bytes) {
  std::array<uint8_t, kFsxattrSize> out;
  out.fill(0xAA);
  ASSERT_EQ(HandleIoctl(access_, kIoctlFsGetXattr, nullptr, out.data(), 0, out.size()), 0);
  // All 28 bytes are written, even when there is nothing to report, whereas GETFLAGS leaves the
  // bytes after its int untouched.
  for (uint8_t byte : out) ASSERT_EQ(byte, 0);

  // fsx_xflags is the first word; FS_XFLAG_IMMUTABLE alone sets the flag.
  std::array<uint8_t, kFsxattrSize> in{};
  const uint32_t xflags = kImmutableXflag;
  std::memcpy(in.data(), &xflags, sizeof(xflags));
  ASSERT_EQ(HandleIoctl(access_, kIoctlFsSetXattr, in.data(), nullptr, in.size(), 0), 0);
  // Set through FSSETXATTR and read through GETFLAGS: both pairs of requests work on the same
  // flag, each with its own constant for it.
  EXPECT_EQ(FirstWord(GetFlags().data()), kImmutableFlag);

  // Filled again so that the zeros after the first word must come from this call.
  out.fill(0xAA);
  ASSERT_EQ(HandleIoctl(access_, kIoctlFsGetXattr, nullptr, out.data(), 0, out.size()), 0);
  EXPECT_EQ(FirstWord(out.data()), kImmutableXflag);
  for (size_t i = 4; i < out.size(); ++i) ASSERT_EQ(out[i], 0) << i;
}

TEST_F(IoctlHandlerTest, AccessWithoutInodeOperationsIsAnUnusableAnswer) {
  EffectiveVolumeAccess none;
  uint32_t flags = 0;
  // The output size is valid, so the call gets past the size check and fails on the missing inode
  // operations, with an exception rather than a negative errno.
  EXPECT_THROW(HandleIoctl(none, kIoctlGetFlags, nullptr, &flags, 0, sizeof(flags)),
               KelvaneException);
}

}  // namespace ioctl_handler_test
}  // namespace kelvane

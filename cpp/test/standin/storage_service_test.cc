#include "standin/storage_service.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <string>
#include <thread>
#include <vector>

#include "base/crc32.h"
#include "base/crc32c.h"
#include "base/kelvane_exception.h"
#include "base/sanitizers.h"
#include "data/STORAGESERVICE.rpc.h"
#include "net/buffer_view.h"
#include "net/scoped_global_buffer_pool.h"
#include "net/ssl_options.h"
#include "rpc/rpc_channel.h"
#include "rpc/rpc_channel_factory.h"
#include "rpc/rpc_control.h"
#include "rpc/rpc_options.h"
#include "standin/buffer_pool.h"
#include "testing/loopback_channel_factory.h"
#include "threads/rpc_retry_mode.h"

#if defined(KELVANE_ADDRESS_SANITIZER) || defined(KELVANE_THREAD_SANITIZER)
#include <sanitizer/allocator_interface.h>
#endif

namespace kelvane::standin {
namespace storage_service_test {

using namespace std::chrono_literals;

constexpr int32_t kBlockSize = 4096;
// Eight blocks, 32768 bytes. Expected sizes below are derived from this: object n starts at file
// offset n * 32768.
constexpr int64_t kObjectSize = 8 * kBlockSize;
const std::string kFile = "file-1";

// Computes the value the tests expect for a block. `zeros` is the number of bytes missing from a
// full block, so callers pass 3996 for a block of 100 bytes and 0 for a whole one. Both counts are
// narrowed to 32 bits, which is enough for pieces of at most a block.
uint32_t Crc(int32_t method, const std::string& bytes, int64_t zeros) {
  const auto length = static_cast<int32_t>(bytes.size());
  return method == pbrpc::OnDiskFormat::CRC_32C
             ? Crc32WithZeros(bytes.data(), length, static_cast<int32_t>(zeros))
             : Crc32cWithZeros(bytes.data(), length, static_cast<int32_t>(zeros));
}

// `size` bytes that differ from block to block.
std::string Pattern(int64_t size, char first = 'a') {
  std::string bytes(size, '\0');
  // The letter changes after 97 bytes and the sequence repeats after 97 * 23 = 2231. That is no
  // divisor of 4096, so in one long pattern block 1 starts with 'a' + 19 = 't', not with 'a'. A
  // shorter pattern with the same `first` is a prefix of a longer one, which lets tests expect
  // Pattern(10) after cutting a block to 10 bytes.
  for (int64_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(first + (i / 97) % 23);
  return bytes;
}

// One block of a write: number, bytes, and what else the entry says.
struct BlockToWrite {
  BlockToWrite(int32_t block_no, std::string bytes) : block_no(block_no), bytes(std::move(bytes)) {}
  // The modifiers work on a temporary and hand it on by move, so they chain inside a braced list:
  // BlockToWrite(0, bytes).At(100). A named block would need std::move first.
  BlockToWrite At(int32_t offset) && {
    block_offset = offset;
    return std::move(*this);
  }
  BlockToWrite Expecting(int64_t version) && {
    expected_version = version;
    return std::move(*this);
  }
  BlockToWrite WithWrongCrc() && {
    wrong_crc = true;
    return std::move(*this);
  }

  int32_t block_no;
  std::string bytes;
  // Offset inside the block. Unset means that the bytes start at the block's beginning, and the
  // CRC is then computed as if zeros filled the block; see WriteAs.
  std::optional<int32_t> block_offset;
  // Unset leaves the field out of the request, which is different from expecting version 0: an
  // expected 0 is refused once the block has version 1.
  std::optional<int64_t> expected_version;
  bool wrong_crc = false;
};

// What a read returned. The data part is copied into a string, so an Answer stays usable after the
// RpcControl of its call is gone.
struct Answer {
  osd::StorageServiceResponse response;
  std::string data;
};

// Talks to the devices through the generated client, as the file layer does, without retries.
class StorageClusterTest : public ::testing::Test {
 protected:
  StorageClusterTest() {
    // Retries must be off: an injected fault shows once and the next call succeeds, so a retrying
    // client would hide the very error a test waits for.
    factory_ = testing::StartLoopbackChannelFactory(kRetryNever);
    // Device ids start at 1 while the vector starts at 0, hence the `device - 1` in the helpers
    // below.
    for (int64_t device = 1; device <= cluster_.devices(); ++device) {
      clients_.push_back(std::make_unique<osd::StorageService>(
          factory_->CreateRpcChannel({cluster_.DirectTarget(device)})));
    }
  }
  ~StorageClusterTest() override {
    // The clients use channels made by the factory, so they go before it is stopped. The cluster
    // is a member and outlives this body, so the devices still exist while the connections close.
    clients_.clear();
    factory_->Stop();
  }

  // The envelope of a request of the file on `device`.
  osd::StorageServiceRequest Envelope(int64_t device) const { return Envelope(device, file_id_); }
  // Builds the part shared by the requests from the fixture fields as they are at this moment.
  // Changing a field later has no effect on a request already built, but it does affect the next
  // one.
  osd::StorageServiceRequest Envelope(int64_t device, const std::string& file_id) const {
    osd::StorageServiceRequest request;
    request.set_storage_file_id(file_id);
    request.set_device_id(device);
    // Left unset when empty, so that tests without locks send no owner at all.
    if (!lock_owner_id_.empty()) request.set_lock_owner_id(lock_owner_id_);
    pbrpc::OnDiskFormat* format = request.mutable_on_disk_format();
    format->set_block_size_bytes(kBlockSize);
    format->set_object_size_bytes(object_size_);
    format->set_crc_method(static_cast<pbrpc::OnDiskFormat::CrcMethod>(crc_method_));
    // The format decides how a short block is treated: with kept lengths a block entry also states
    // its length, and a read fills the block's slot up to 4096 bytes.
    format->set_persistent_format(keeps_lengths_ ? pbrpc::V3_METADATA_HEADER_4K_BLOCK_LENGTH
                                                 : pbrpc::V2_METADATA_HEADER_4K);
    // Names the devices that shall hold a copy. A write or truncate sent to one of them reaches
    // the others too, so tests call one device and then look at the rest.
    for (int64_t replica : replica_set_) request.mutable_replica_set()->add_device_id(replica);
    return request;
  }

  // Reads `bytes` bytes from `offset` within one object. A failed call throws out of here, so
  // there is no Answer that stands for an error. With `verify_crc` the device checks its stored
  // CRCs and refuses damaged blocks; without it the bytes come back as they are.
  Answer Read(int64_t device, int64_t object_no, int32_t offset, int32_t bytes,
              bool verify_crc = false) {
    osd::StorageServiceRequest request = Envelope(device);
    osd::ReadRequest* read = request.mutable_read_request();
    read->set_object_number(object_no);
    read->set_offset_in_object(offset);
    read->set_bytes_to_read(bytes);
    read->set_include_block_versions(true);
    if (verify_crc) read->set_verify_crc(true);
    Answer answer;
    RpcControl control;
    clients_[device - 1]->read(&control, &request, &answer.response, bytes);
    control.Wait();
    const BufferView data = control.data();
    // Copied while `control` still lives, since the view is obtained from it.
    answer.data.assign(reinterpret_cast<const char*>(data.data()), data.size());
    return answer;
  }

  osd::StorageServiceResponse Write(int64_t device, int64_t object_no,
                                    const std::vector<BlockToWrite>& blocks,
                                    const std::function<void(osd::WriteRequest*)>& edit = {}) {
    return WriteAs(file_id_, object_no, blocks, device, edit);
  }
  // Write of another file than file_id_ (callable from several threads at once).
  osd::StorageServiceResponse WriteAs(const std::string& file_id, int64_t object_no,
                                      const std::vector<BlockToWrite>& blocks, int64_t device = 1,
                                      const std::function<void(osd::WriteRequest*)>& edit = {}) {
    // Everything built here is local and the fixture is only read, which is what lets several
    // threads call this for different files. Write passes file_id_ instead, so that field must not
    // change while such a call is being built.
    osd::StorageServiceRequest request = Envelope(device, file_id);
    osd::WriteRequest* write = request.mutable_write_request();
    write->set_object_number(object_no);
    std::string data;
    for (const BlockToWrite& block : blocks) {
      osd::BlockMetadata* entry = write->add_block_metadata();
      entry->set_block_number(block.block_no);
      if (block.block_offset.has_value()) entry->set_block_offset(*block.block_offset);
      // An entry without this field is not guarded: the write goes through whatever version the
      // block has.
      if (block.expected_version.has_value()) {
        entry->set_expected_block_version(*block.expected_version);
      }
      if (keeps_lengths_) entry->set_block_length(static_cast<int32_t>(block.bytes.size()));
      // A piece placed by an explicit offset carries the CRC of just its own bytes. A piece
      // without an offset is summed as a full block: 100 bytes get 4096 - 100 = 3996 zeros.
      const int64_t zeros = block.block_offset.has_value()
                                ? 0
                                : kBlockSize - static_cast<int64_t>(block.bytes.size());
      // Flipping the lowest bit is enough to make the CRC differ from the right one for any bytes.
      const uint32_t crc = Crc(crc_method_, block.bytes, zeros) ^ (block.wrong_crc ? 1 : 0);
      entry->set_crc(static_cast<int32_t>(crc));
      data += block.bytes;
    }
    // Runs after the entries are filled in, so it can add entries of its own, as the deallocation
    // test does, or set options for coded files without this helper knowing them.
    if (edit) edit(write);
    std::vector<BufferView> views;
    // A write without bytes, such as a deallocation, is sent with no data part rather than with an
    // empty buffer.
    if (!data.empty()) {
      views.push_back(BufferView::CreateOwned(static_cast<int64_t>(data.size())));
      views.back().CopyIn(Range(0, static_cast<int64_t>(data.size())), data.data());
    }
    osd::StorageServiceResponse response;
    RpcControl control;
    clients_[device - 1]->write(&control, &request, &response, views);
    control.Wait();
    return response;
  }

  // Calls a procedure without data; `fill` sets its sub-request.
  osd::StorageServiceResponse Call(
      int64_t device,
      void (osd::StorageService::*method)(RpcControl*, const osd::StorageServiceRequest*,
                                          osd::StorageServiceResponse*),
      const std::function<void(osd::StorageServiceRequest*)>& fill) {
    osd::StorageServiceRequest request = Envelope(device);
    // Runs after the envelope is complete and may therefore override it; the coded commit test
    // replaces the lock owner this way.
    fill(&request);
    osd::StorageServiceResponse response;
    RpcControl control;
    (clients_[device - 1].get()->*method)(&control, &request, &response);
    control.Wait();
    return response;
  }

  // The error type a call ended with; nothing when it succeeded.
  static std::optional<int32_t> ErrorOf(const std::function<void()>& call,
                                        std::string* message = nullptr) {
    // Handles ErrorResponseException and types derived from it. Other exceptions pass through to
    // the test, so errors that arrive as a PosixErrorException are caught separately where they
    // are expected.
    try {
      call();
    } catch (const ErrorResponseException& error) {
      if (message != nullptr) *message = error.what();
      return error.error_type();
    }
    return std::nullopt;
  }

  // Declared before the cluster so that it is constructed earlier and destroyed later than the
  // members that follow.
  ScopedGlobalBufferPool buffer_pool_;
  // Three devices, with ids 1 to 3. It has to be declared before the clients are made, because the
  // constructor asks it for its targets.
  StorageCluster cluster_{3};
  std::string file_id_ = kFile;  // the storage file id of the requests
  std::string lock_owner_id_;    // the lock owner of the requests; empty: none
  std::unique_ptr<RpcChannelFactory> factory_;
  std::vector<std::unique_ptr<osd::StorageService>> clients_;
  int32_t crc_method_ = pbrpc::OnDiskFormat::CRC_32C;
  // Sent in the envelope. Tests that raise it must also use it, not kObjectSize, in their
  // expectations.
  int64_t object_size_ = kObjectSize;
  bool keeps_lengths_ = false;
  // By default a write to device 1 is stored there alone. Tests about copies list more devices.
  std::vector<int64_t> replica_set_ = {1};
};

TEST_F(StorageClusterTest, WrittenBlocksReadBackWithTheirCrcs) {
  struct Case {
    int32_t crc_method;
    bool keeps_lengths;
  };
  const Case cases[] = {{pbrpc::OnDiskFormat::CRC_32C, false},
                        {pbrpc::OnDiskFormat::CRC_32_ISCSI, false},
                        {pbrpc::OnDiskFormat::CRC_32C, true},
                        {pbrpc::OnDiskFormat::CRC_32_ISCSI, true}};
  // Every case writes to an object of its own, so its blocks start at version 1 although the file
  // is shared by the four cases.
  int64_t object_no = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "method " << c.crc_method << " lengths "
                                      << c.keeps_lengths);
    crc_method_ = c.crc_method;
    keeps_lengths_ = c.keeps_lengths;
    // Two whole blocks and 100 bytes of a third, in a fresh object at the file's end.
    const std::string first = Pattern(kBlockSize, 'a');
    const std::string second = Pattern(kBlockSize, 'k');
    const std::string tail = Pattern(100, 'A');
    const osd::StorageServiceResponse written =
        Write(1, object_no, {BlockToWrite(0, first), BlockToWrite(1, second), BlockToWrite(2, tail)});
    // Case 1, for instance, ends at 32768 + 8192 + 100 = 41060. The file grows with each case, so
    // the end just written is the file's size.
    const int64_t end = object_no * kObjectSize + 2 * kBlockSize + 100;
    EXPECT_EQ(written.file_size_update().size_in_bytes(), end);

    // Asks for four blocks although three exist, to show that the answer stops at the file's end.
    const Answer answer = Read(1, object_no, 0, 4 * kBlockSize);
    const auto& blocks = answer.response.read_response().block_metadata();
    ASSERT_EQ(blocks.size(), 3);
    // With kept lengths the third slot is a full block, 100 bytes and 3996 zeros; without them the
    // data part ends after the 100 bytes.
    const std::string slot_of_tail = c.keeps_lengths ? tail + std::string(kBlockSize - 100, '\0')
                                                     : tail;
    EXPECT_EQ(answer.data, first + second + slot_of_tail);
    const std::string contents[] = {first, second, tail};
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(blocks[i].block_number(), i);
      EXPECT_FALSE(blocks[i].padding_block());
      // The CRC is the same in both formats: it covers the 100 bytes and the zeros up to the
      // block's end, whether or not those zeros were sent back.
      EXPECT_EQ(static_cast<uint32_t>(blocks[i].crc()),
                Crc(c.crc_method, contents[i], kBlockSize - static_cast<int64_t>(contents[i].size())));
      EXPECT_EQ(blocks[i].has_block_length(), c.keeps_lengths);
      EXPECT_EQ(blocks[i].block_version(), 1);
    }
    if (c.keeps_lengths) {
      EXPECT_EQ(blocks[2].block_length(), 100);
    }
    // Contents returns the whole file, so the part of earlier cases is cut off first. Here the
    // tail has 100 bytes in both formats.
    EXPECT_EQ(cluster_.Contents(1, kFile, kObjectSize, kBlockSize).substr(object_no * kObjectSize),
              first + second + tail);
    ++object_no;
  }
}

TEST_F(StorageClusterTest, WriteWithAWrongCrcIsRefusedAndStoresNothing) {
  EXPECT_EQ(ErrorOf([&] { Write(1, 0, {BlockToWrite(0, Pattern(kBlockSize)).WithWrongCrc()}); }),
            pbrpc::OBJECT_CHECKSUM_MISMATCH);
  // Neither the block nor the size may have changed: the check has to come before anything is
  // stored, or a refused write would still grow the file.
  EXPECT_FALSE(cluster_.Block(1, kFile, 0, 0).has_value());
  EXPECT_EQ(cluster_.SizeRecord(1, kFile).size_in_bytes(), 0);
}

TEST_F(StorageClusterTest, BlocksWithoutDataInsideTheFileArePadding) {
  cluster_.Store({1}, kFile, kObjectSize, kBlockSize, crc_method_, kBlockSize, Pattern(kBlockSize));
  // Stores block 1 alone, then moves the end to 8192 + 10 = 8202. Block 0 becomes a gap before the
  // data and block 2 a gap of 10 bytes after it.
  cluster_.SetSizeRecord(1, kFile, 2 * kBlockSize + 10, 0);
  const Answer answer = Read(1, 0, 0, static_cast<int32_t>(kObjectSize));
  const auto& blocks = answer.response.read_response().block_metadata();
  ASSERT_EQ(blocks.size(), 3);
  EXPECT_TRUE(blocks[0].padding_block());
  EXPECT_FALSE(blocks[1].padding_block());
  EXPECT_TRUE(blocks[2].padding_block());
  // The data part ends at the file's end.
  EXPECT_EQ(answer.data,
            std::string(kBlockSize, '\0') + Pattern(kBlockSize) + std::string(10, '\0'));
  // Nothing is listed behind the file's end.
  EXPECT_EQ(Read(1, 1, 0, kBlockSize).response.read_response().block_metadata_size(), 0);
}

// Each window of an object with stored blocks between gaps lists its own blocks: stored ones
// with their version, the others as padding, wherever the window starts.
TEST_F(StorageClusterTest, ReadWindowsOfASparseObjectListTheirOwnBlocks) {
  const std::string one = Pattern(kBlockSize, 'b');
  const std::string three = Pattern(kBlockSize, 'd');
  Write(1, 0, {BlockToWrite(1, one), BlockToWrite(3, three)});
  // Writing block 3 again lifts it to version 2 while block 1 stays at 1. An answer that listed
  // the wrong stored block would therefore show in the versions, not just in the bytes.
  Write(1, 0, {BlockToWrite(3, three)});
  const std::string zeros(kBlockSize, '\0');
  struct Case {
    int32_t first_block;
    int32_t blocks;
    std::vector<int64_t> versions;  // per listed block; 0: padding
    std::string data;
  };
  const Case cases[] = {
      {0, 4, {0, 1, 0, 2}, zeros + one + zeros + three},
      {1, 1, {1}, one},
      {2, 2, {0, 2}, zeros + three},
      {3, 1, {2}, three},
      {2, 1, {0}, zeros},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "from block " << c.first_block << ", " << c.blocks);
    const Answer answer = Read(1, 0, c.first_block * kBlockSize, c.blocks * kBlockSize);
    const auto& blocks = answer.response.read_response().block_metadata();
    ASSERT_EQ(blocks.size(), static_cast<int>(c.versions.size()));
    // Block numbers count from the object's start, not the window's: the window of two blocks from
    // block 2 lists 2 and 3.
    for (int i = 0; i < blocks.size(); ++i) {
      EXPECT_EQ(blocks[i].block_number(), c.first_block + i);
      EXPECT_EQ(blocks[i].padding_block(), c.versions[i] == 0);
      EXPECT_EQ(blocks[i].block_version(), c.versions[i]);
    }
    EXPECT_EQ(answer.data, c.data);
  }
}

TEST_F(StorageClusterTest, UnalignedWriteIsMergedIntoTheStoredBlock) {
  // The stored block is 300 bytes long, and the write covers bytes 100 to 149 of it. The merged
  // block keeps its length: 100 old, 50 new, 150 old.
  cluster_.Store({1}, kFile, kObjectSize, kBlockSize, crc_method_, 0, std::string(300, 'a'));
  Write(1, 0, {BlockToWrite(0, std::string(50, 'b')).At(100)});
  const std::string expected = std::string(100, 'a') + std::string(50, 'b') + std::string(150, 'a');
  EXPECT_EQ(cluster_.Contents(1, kFile, kObjectSize, kBlockSize), expected);
  const auto block = cluster_.Block(1, kFile, 0, 0);
  ASSERT_TRUE(block.has_value());
  // The CRC that came with the write covered just 50 bytes, so the stored one has to be computed
  // anew over the merged 300 bytes and 3796 zeros.
  EXPECT_EQ(block->crc, Crc(crc_method_, expected, kBlockSize - 300));
  EXPECT_EQ(block->version, 2);
}

// A write reaching far into its object gets the object's memory made before the cluster's
// lock; the bytes the object held, and those an earlier answer carries, stay as they were.
TEST_F(StorageClusterTest, WritesIntoNewMemoryKeepTheObjectsEarlierBytes) {
  replica_set_ = {1, 2};
  const std::string head = Pattern(kBlockSize, 'a');
  const std::string tail = Pattern(4 * kBlockSize, 'k');
  struct Case {
    const char* name;
    bool read_first;  // an answer holds the object's bytes while the write changes them
    bool tail_first;  // the tail is written before the head
  };
  for (const Case& c : {Case{"head then tail", false, false}, Case{"answer held", true, false},
                        Case{"tail then head", false, true}}) {
    SCOPED_TRACE(c.name);
    file_id_ = std::string("file-") + c.name;
    std::vector<BlockToWrite> tail_blocks;
    // Blocks 4 to 7 form the object's second half. Blocks 1 to 3 are never written, so they must
    // read as zeros whichever half came first.
    for (int32_t i = 0; i < 4; ++i) {
      tail_blocks.emplace_back(4 + i, tail.substr(i * kBlockSize, kBlockSize));
    }
    if (c.tail_first) Write(1, 0, tail_blocks);
    Write(1, 0, {BlockToWrite(0, head)});
    std::optional<Answer> earlier;
    if (c.read_first) earlier = Read(1, 0, 0, kBlockSize);
    if (!c.tail_first) Write(1, 0, tail_blocks);
    const std::string expected = head + std::string(3 * kBlockSize, '\0') + tail;
    for (int64_t device : {1, 2}) {
      EXPECT_EQ(cluster_.Contents(device, file_id_, kObjectSize, kBlockSize), expected);
    }
    if (earlier.has_value()) EXPECT_EQ(earlier->data, head);
    EXPECT_EQ(Read(1, 0, 0, static_cast<int32_t>(kObjectSize), /*verify_crc=*/true).data,
              expected);
  }
  // One copy per replica of the five written blocks of each file.
  EXPECT_EQ(cluster_.StoredBytes(), 3 * 2 * 5 * kBlockSize);
}

// A write from the object's start hands its data part over as the object's memory; the
// object's older bytes behind the write's end stay (zeroed within the last block where the
// format keeps block lengths), on every copy, and an earlier answer keeps the bytes it had.
TEST_F(StorageClusterTest, WritesFromTheObjectsStartKeepTheBytesBehindTheirEnd) {
  object_size_ = 16 * kBlockSize;
  struct Case {
    const char* name;
    bool keeps_lengths;
    bool read_first;
    std::vector<int64_t> replicas;
  };
  const Case cases[] = {{"plain", false, false, {1}},
                        {"block lengths", true, false, {1}},
                        {"answer held", false, true, {1}},
                        {"two copies", false, false, {1, 2}},
                        {"two copies with lengths", true, true, {1, 2}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    file_id_ = std::string("file-") + c.name;
    keeps_lengths_ = c.keeps_lengths;
    replica_set_ = c.replicas;
    // Before: 12 blocks of one pattern (block 8 whole), then 4 blocks of another.
    const std::string before = Pattern(12 * kBlockSize, 'a') + Pattern(4 * kBlockSize, 'k');
    std::vector<BlockToWrite> old_blocks;
    for (int32_t i = 0; i < 16; ++i) {
      old_blocks.emplace_back(i, before.substr(i * kBlockSize, kBlockSize));
    }
    Write(1, 0, old_blocks);
    std::optional<Answer> earlier;
    if (c.read_first) earlier = Read(1, 0, 0, static_cast<int32_t>(object_size_));
    // Then blocks 0..7 whole and 100 bytes of block 8 from the start.
    const std::string head = Pattern(8 * kBlockSize + 100, 'A');
    std::vector<BlockToWrite> new_blocks;
    for (int32_t i = 0; i <= 8; ++i) {
      new_blocks.emplace_back(i, head.substr(i * kBlockSize, i < 8 ? kBlockSize : 100));
    }
    Write(1, 0, new_blocks);
    // With kept lengths block 8 is now a block of 100 bytes, so what lay behind them reads as
    // zeros. Without lengths nothing marks where the new bytes stop, and the old 3996 bytes remain
    // part of the block.
    const std::string kept_in_block_8 =
        c.keeps_lengths ? std::string(kBlockSize - 100, '\0')
                        : before.substr(8 * kBlockSize + 100, kBlockSize - 100);
    const std::string expected = head + kept_in_block_8 + before.substr(9 * kBlockSize);
    for (int64_t device : c.replicas) {
      SCOPED_TRACE(device);
      const Answer answer = Read(device, 0, 0, static_cast<int32_t>(object_size_),
                                 /*verify_crc=*/true);
      EXPECT_EQ(answer.data, expected);
      const auto& blocks = answer.response.read_response().block_metadata();
      ASSERT_EQ(blocks.size(), 16);
      // The write raised the versions of the blocks it named; block 9 lies behind its end and
      // keeps version 1.
      EXPECT_EQ(blocks[8].block_version(), 2);
      EXPECT_EQ(blocks[9].block_version(), 1);
      // The range the stored CRC has to cover. With lengths it is 100 bytes plus zeros, just as
      // the write sent it. Without them it is the full merged block, so the CRC sent for the 100
      // bytes cannot simply be kept.
      const std::string block_8 = expected.substr(8 * kBlockSize, c.keeps_lengths ? 100 : kBlockSize);
      EXPECT_EQ(static_cast<uint32_t>(blocks[8].crc()),
                Crc(crc_method_, block_8, kBlockSize - static_cast<int64_t>(block_8.size())));
    }
    if (earlier.has_value()) {
      EXPECT_EQ(earlier->data, before);
    }
  }
}

// Calls on many files at once, and walks over all stored files beside them, leave each file
// exactly as its own writer wrote it.
TEST_F(StorageClusterTest, WritersOfManyFilesAtOnceKeepEachFilesBytes) {
  constexpr int kFiles = 6;
  constexpr int64_t kObjects = 12;
  std::atomic<int> running{kFiles};
  std::vector<std::thread> writers;
  for (int f = 0; f < kFiles; ++f) {
    // `f` is captured by value because the loop goes on while the thread runs. The rest is
    // captured by reference and lives until the threads are joined.
    writers.emplace_back([&, f] {
      for (int64_t object_no = 0; object_no < kObjects; ++object_no) {
        // Each object whole, then its first block again: both kinds of write, in order.
        std::vector<BlockToWrite> blocks;
        for (int32_t i = 0; i < kObjectSize / kBlockSize; ++i) {
          blocks.emplace_back(i, Pattern(kBlockSize, static_cast<char>('a' + f)));
        }
        WriteAs("many-" + std::to_string(f), object_no, blocks);
        // Replaces bytes 5 to 14 of block 0 with a digit. It adds no bytes, so the total stays
        // within the bound checked below.
        WriteAs("many-" + std::to_string(f), object_no,
                {BlockToWrite(0, std::string(10, static_cast<char>('0' + f))).At(5)});
      }
      --running;
    });
  }
  int64_t walks = 0;
  // Walks at least once, even when the writers are done before the loop starts. The upper bound, 6
  // * 12 * 32768 = 2359296 bytes, holds at any moment; the exact total is checked after the join.
  // A failed EXPECT goes on to that join, whereas an ASSERT would leave with threads still
  // running.
  while (running.load() > 0 || walks == 0) {
    EXPECT_LE(cluster_.StoredBytes(), kFiles * kObjects * kObjectSize);
    ++walks;
  }
  for (std::thread& writer : writers) writer.join();
  for (int f = 0; f < kFiles; ++f) {
    // Rebuilds one object as its writer made it: block 0 with the digits, then seven blocks that
    // each restart the pattern. One Pattern of the object's size would not match, since it runs on
    // across blocks.
    std::string object = Pattern(kBlockSize, static_cast<char>('a' + f));
    object.replace(5, 10, std::string(10, static_cast<char>('0' + f)));
    for (int32_t i = 1; i < kObjectSize / kBlockSize; ++i) {
      object += Pattern(kBlockSize, static_cast<char>('a' + f));
    }
    std::string expected;
    for (int64_t object_no = 0; object_no < kObjects; ++object_no) expected += object;
    EXPECT_EQ(cluster_.Contents(1, "many-" + std::to_string(f), kObjectSize, kBlockSize),
              expected) << f;
    EXPECT_EQ(cluster_.SizeRecord(1, "many-" + std::to_string(f)).size_in_bytes(),
              kObjects * kObjectSize);
  }
  EXPECT_EQ(cluster_.StoredBytes(), kFiles * kObjects * kObjectSize);
}

TEST_F(StorageClusterTest, ReplicaSetKeepsItsCopiesInStepExceptAStaleOne) {
  replica_set_ = {1, 2, 3};
  // A stale device answers as if it had missed the write: no contents and no listed blocks. No
  // write follows before the flag is cleared, yet the bytes are there afterwards.
  cluster_.SetStale(3, true);
  Write(1, 0, {BlockToWrite(0, Pattern(kBlockSize))});
  EXPECT_EQ(cluster_.Contents(2, kFile, kObjectSize, kBlockSize), Pattern(kBlockSize));
  EXPECT_EQ(cluster_.Contents(3, kFile, kObjectSize, kBlockSize), "");
  EXPECT_EQ(Read(3, 0, 0, kBlockSize).response.read_response().block_metadata_size(), 0);

  cluster_.SetStale(3, false);
  EXPECT_EQ(cluster_.Contents(3, kFile, kObjectSize, kBlockSize), Pattern(kBlockSize));
  // Sent to device 2 although the write went to device 1: any member of the replica set takes a
  // change and brings it to the others.
  Call(2, &osd::StorageService::truncate, [](osd::StorageServiceRequest* request) {
    request->mutable_truncate_request()->set_new_file_size(10);
    request->mutable_truncate_request()->set_truncate_epoch(1);
  });
  for (int64_t device = 1; device <= 3; ++device) {
    EXPECT_EQ(cluster_.Contents(device, kFile, kObjectSize, kBlockSize), Pattern(10)) << device;
    EXPECT_EQ(cluster_.SizeRecord(device, kFile).truncate_epoch(), 1) << device;
  }
}

TEST_F(StorageClusterTest, BlockVersionsGuardWrites) {
  Write(1, 0, {BlockToWrite(0, Pattern(kBlockSize))});
  // The block has version 1, so expecting 0 is refused. The next write expects 1 and succeeds,
  // which also shows that the refused one did not raise the version.
  EXPECT_EQ(ErrorOf([&] { Write(1, 0, {BlockToWrite(0, Pattern(kBlockSize, 'x')).Expecting(0)}); }),
            pbrpc::BLOCK_VERSION_MISMATCH);
  Write(1, 0, {BlockToWrite(0, Pattern(kBlockSize, 'x')).Expecting(1)});
  EXPECT_EQ(cluster_.Block(1, kFile, 0, 0)->version, 2);
  EXPECT_EQ(cluster_.Contents(1, kFile, kObjectSize, kBlockSize), Pattern(kBlockSize, 'x'));
}

TEST_F(StorageClusterTest, DeallocationZeroesWholeBlocksBelowTheEnd) {
  cluster_.Store({1}, kFile, kObjectSize, kBlockSize, crc_method_, 0, Pattern(kBlockSize + 10));
  // Sends no blocks, and so no data; the entry made in the edit callback carries just the block's
  // number.
  auto deallocate = [&](int32_t block_no) {
    Write(1, 0, {}, [block_no](osd::WriteRequest* write) {
      write->set_deallocate_blocks(true);
      write->add_block_metadata()->set_block_number(block_no);
    });
  };
  std::string message;
  // The file ends at 4106. Block 1 holds its last 10 bytes but reaches to 8192, beyond the end, so
  // it cannot be deallocated. Block 0 lies wholly below the end and can.
  EXPECT_EQ(ErrorOf([&] { deallocate(1); }, &message), pbrpc::INVALID_ARGUMENTS);
  EXPECT_NE(message.find("Deallocate behind EoF"), std::string::npos) << message;
  deallocate(0);
  const Answer answer = Read(1, 0, 0, 2 * kBlockSize);
  EXPECT_TRUE(answer.response.read_response().block_metadata(0).deallocated());
  // Deallocating keeps the file's size: block 0 reads as zeros and the 10 bytes of block 1 stay in
  // place.
  EXPECT_EQ(cluster_.Contents(1, kFile, kObjectSize, kBlockSize),
            std::string(kBlockSize, '\0') + Pattern(kBlockSize + 10).substr(kBlockSize));
}

TEST_F(StorageClusterTest, FrozenFileRefusesWrites) {
  Call(1, &osd::StorageService::freezeFile,
       [](osd::StorageServiceRequest* request) { request->mutable_freeze_file_request(); });
  EXPECT_TRUE(cluster_.Frozen(1, kFile));
  EXPECT_TRUE(Call(1, &osd::StorageService::getFileSize, [](osd::StorageServiceRequest* request) {
                request->mutable_get_file_size_request();
              }).get_file_size_response().frozen());
  EXPECT_EQ(ErrorOf([&] { Write(1, 0, {BlockToWrite(0, Pattern(10))}); }), pbrpc::FILE_IS_FROZEN);
}

// A snapshot taken elsewhere freezes every stripe file of the file, also one not written yet:
// changes and syncs are refused, reads and queries go on; unfreezing lifts freezeFile's flag too.
TEST_F(StorageClusterTest, FileFrozenByItsGlobalIdRefusesChangesOfEveryStripe) {
  const std::string global_file_id = "volume-1:7";
  file_id_ = global_file_id + "#0,0";
  Write(1, 0, {BlockToWrite(0, Pattern(10))});
  cluster_.FreezeFile(global_file_id);
  // Device 2 has no such stripe file yet. The freeze is looked up by the part of the name before
  // '#', so it holds for stripes that do not exist.
  EXPECT_TRUE(cluster_.Frozen(2, global_file_id + "#1048576,1"));
  // Guards against matching by plain prefix: "volume-1:70" begins with "volume-1:7" but is another
  // file.
  EXPECT_FALSE(cluster_.Frozen(1, "volume-1:70#0,0"));
  EXPECT_FALSE(cluster_.Frozen(1, kFile));

  auto write = [&] { Write(1, 0, {BlockToWrite(0, Pattern(20, 'x'))}); };
  auto truncate = [&] {
    Call(1, &osd::StorageService::truncate, [](osd::StorageServiceRequest* request) {
      request->mutable_truncate_request()->set_new_file_size(0);
      request->mutable_truncate_request()->set_truncate_epoch(1);
    });
  };
  auto sync = [&] {
    Call(1, &osd::StorageService::syncFile,
         [](osd::StorageServiceRequest* request) { request->mutable_sync_file_request(); });
  };
  auto freeze = [&] {
    Call(1, &osd::StorageService::freezeFile,
         [](osd::StorageServiceRequest* request) { request->mutable_freeze_file_request(); });
  };
  struct Case {
    const char* name;
    std::function<void()> call;
    std::optional<int32_t> error;
  };
  // The order matters. The read comes after the three refused changes and still expects the first
  // 10 bytes, so it proves that none of them took effect. A freezeFile on the frozen file succeeds
  // and sets the device's own flag, which the unfreeze below has to lift as well.
  const Case cases[] = {
      {"write", write, pbrpc::FILE_IS_FROZEN},
      {"truncate", truncate, pbrpc::FILE_IS_FROZEN},
      {"sync", sync, pbrpc::FILE_IS_FROZEN},
      {"read", [&] { EXPECT_EQ(Read(1, 0, 0, kBlockSize).data, Pattern(10)); }, std::nullopt},
      {"freezeFile", freeze, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorOf(c.call), c.error);
  }
  EXPECT_TRUE(Call(1, &osd::StorageService::getFileSize, [](osd::StorageServiceRequest* request) {
                request->mutable_get_file_size_request();
              }).get_file_size_response().frozen());
  file_id_ = global_file_id + "#0,1";
  EXPECT_EQ(ErrorOf([&] { Write(2, 0, {BlockToWrite(0, Pattern(10))}); }), pbrpc::FILE_IS_FROZEN);
  EXPECT_EQ(cluster_.SizeRecord(2, file_id_).size_in_bytes(), 0);

  cluster_.UnfreezeFile(global_file_id);
  // The `write` lambda uses file_id_ as it is when called, so the field goes back to the first
  // stripe before the lambda runs again.
  file_id_ = global_file_id + "#0,0";
  EXPECT_FALSE(cluster_.Frozen(1, file_id_));
  EXPECT_EQ(ErrorOf(write), std::nullopt);
  EXPECT_EQ(cluster_.Contents(1, file_id_, kObjectSize, kBlockSize), Pattern(20, 'x'));
}

TEST_F(StorageClusterTest, ExpectedCommitIdsMustMatchOnceTheObjectHasOne) {
  auto update = [&](int64_t expected, int64_t next) {
    Call(1, &osd::StorageService::updateEcObjectCommitId,
         [expected, next](osd::StorageServiceRequest* request) {
           auto* update = request->mutable_update_ec_object_commit_id_request();
           update->set_object_number(0);
           update->set_expected_object_commit_id(expected);
           update->set_new_object_commit_id(next);
         });
  };
  // The object has no commit id yet, so the wrong expectation of 4 is accepted and 6 is stored.
  // From then on 4 no longer matches.
  update(4, 6);
  EXPECT_EQ(cluster_.ObjectCommitId(1, kFile, 0), 6);
  EXPECT_EQ(ErrorOf([&] { update(4, 7); }), pbrpc::COMMIT_ID_MISMATCH);
  EXPECT_EQ(cluster_.ObjectCommitId(1, kFile, 0), 6);

  // Builds its request by hand because the Read helper has no way to set the options for coded
  // files.
  auto read = [&](int64_t expected) {
    osd::StorageServiceRequest request = Envelope(1);
    request.mutable_read_request()->set_object_number(0);
    request.mutable_read_request()->set_bytes_to_read(kBlockSize);
    request.mutable_read_request()->mutable_read_ec_options()->set_expected_object_commit_id(
        expected);
    osd::StorageServiceResponse response;
    RpcControl control;
    clients_[0]->read(&control, &request, &response, kBlockSize);
    control.Wait();
  };
  EXPECT_EQ(ErrorOf([&] { read(5); }), pbrpc::COMMIT_ID_MISMATCH);
  // The object has a commit id but no bytes. The matching id alone decides whether the read is let
  // through.
  EXPECT_EQ(ErrorOf([&] { read(6); }), std::nullopt);
}

TEST_F(StorageClusterTest, RequestsAreRecordedWithTheirData) {
  Write(1, 2, {BlockToWrite(0, Pattern(10))});
  // Waits up to 60 seconds for one recorded write; on a timeout the test stops here instead of
  // indexing an empty list.
  ASSERT_TRUE(cluster_.WaitForRequests(StorageCluster::kWriteProcId, 1, 60s));
  const auto writes = cluster_.requests(StorageCluster::kWriteProcId);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].device_id, 1);
  EXPECT_EQ(writes[0].request.write_request().object_number(), 2);
  EXPECT_EQ(writes[0].data, Pattern(10));
  EXPECT_TRUE(cluster_.requests(StorageCluster::kReadProcId).empty());
}

TEST_F(StorageClusterTest, UnrecordedClusterStoresWritesAndKeepsNoRequest) {
  StorageCluster quiet(1, nullptr, /*record=*/false);
  // Puts a client of the other cluster in slot 0, so that Write and Read for device 1 go there
  // without any change to the helpers.
  clients_[0] =
      std::make_unique<osd::StorageService>(factory_->CreateRpcChannel({quiet.DirectTarget(1)}));
  Write(1, 0, {BlockToWrite(0, Pattern(kBlockSize))});
  EXPECT_EQ(Read(1, 0, 0, kBlockSize).data, Pattern(kBlockSize));
  EXPECT_EQ(quiet.Contents(1, kFile, kObjectSize, kBlockSize), Pattern(kBlockSize));
  EXPECT_TRUE(quiet.requests().empty());
  // `quiet` ends with this test body, before the fixture's destructor clears the clients. Its
  // client has to go first.
  clients_[0].reset();
}

// The bytes the application holds on the heap, as the allocator in use counts them.
size_t LiveHeapBytes() {
#if defined(KELVANE_ADDRESS_SANITIZER) || defined(KELVANE_THREAD_SANITIZER)
  // The sanitizer runtimes replace the allocator, so glibc's own counters would not see the
  // allocations.
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = mallinfo2();
  // glibc serves large requests by mmap and leaves those out of uordblks, so both counters are
  // needed to notice a kept buffer of a megabyte. mallinfo2 is used because its fields are size_t,
  // not int.
  return info.uordblks + info.hblkhd;
#endif
}

// A recording cluster keeps a request once, in its own records: once they are cleared,
// rewriting an object leaves the heap where it was, however much data went through.
TEST_F(StorageClusterTest, ClearedRequestsLeaveNoCopyOfTheirData) {
  // One object is 256 * 4096 bytes, 1 MiB, large enough that kept copies stand out from ordinary
  // heap noise.
  object_size_ = 256 * kBlockSize;
  std::vector<BlockToWrite> blocks;
  for (int32_t block_no = 0; block_no < object_size_ / kBlockSize; ++block_no) {
    blocks.emplace_back(block_no, Pattern(kBlockSize));
  }
  const auto rewrite = [&] {
    Write(1, 0, blocks);
    cluster_.ClearRequests();
  };
  // The stored object, the buffers the pools keep and the records' room exist from here on.
  rewrite();
  rewrite();
  const size_t before = LiveHeapBytes();
  constexpr int kRewrites = 32;
  for (int i = 0; i < kRewrites; ++i) rewrite();
  const size_t after = LiveHeapBytes();
  // 32 rewrites push 32 MiB through. One copy kept per rewrite would add about that much, four
  // times the 8 MiB allowed here; the slack covers buffers that come and go.
  EXPECT_LT(after, before + 8 * static_cast<size_t>(object_size_))
      << "live heap bytes went from " << before << " to " << after << " over " << kRewrites
      << " rewrites of " << object_size_ << " bytes";
  EXPECT_EQ(cluster_.StoredBytes(), object_size_);
}

// Each replica keeps one copy of what was written, whether requests are recorded or not; a
// truncate frees what lies behind the new end and a delete frees the rest.
TEST_F(StorageClusterTest, StoredBytesAreOneCopyPerReplicaAndFreedByTruncateAndDelete) {
  replica_set_ = {1, 2, 3};
  constexpr int64_t kObjects = 4;
  for (int64_t object_no = 0; object_no < kObjects; ++object_no) {
    std::vector<BlockToWrite> blocks;
    for (int32_t block_no = 0; block_no < kObjectSize / kBlockSize; ++block_no) {
      blocks.emplace_back(block_no, Pattern(kBlockSize));
    }
    Write(1, object_no, blocks);
  }
  // 3 copies * 4 objects * 32768 = 393216 bytes.
  EXPECT_EQ(cluster_.StoredBytes(), 3 * kObjects * kObjectSize);
  Call(1, &osd::StorageService::truncate, [](osd::StorageServiceRequest* request) {
    request->mutable_truncate_request()->set_new_file_size(kObjectSize + 10);
    request->mutable_truncate_request()->set_truncate_epoch(1);
  });
  // The new end leaves object 0 whole and 10 bytes of object 1, 32778 bytes a copy and 98334 in
  // all. Objects 2 and 3 count no more on any replica.
  EXPECT_EQ(cluster_.StoredBytes(), 3 * (kObjectSize + 10));
  Call(1, &osd::StorageService::deleteFile,
       [](osd::StorageServiceRequest* request) { request->mutable_delete_file_request(); });
  EXPECT_EQ(cluster_.StoredBytes(), 0);
}

// The memory of objects that a truncate or delete drops goes back to the process's buffer
// pool, none of it left with the file, and a new file's data then lands in it.
TEST_F(StorageClusterTest, DroppedObjectsGiveTheirMemoryToTheNextNewData) {
  object_size_ = 32 * kBlockSize;
  constexpr int64_t kObjects = 4;
  const auto object_bytes = static_cast<size_t>(object_size_);
  BufferPool& pool = BufferPool::Shared();
  // The first element spells out its type so that the list's element type can be deduced; {1, 2,
  // 3} is then converted to it.
  for (const std::vector<int64_t>& replicas : {std::vector<int64_t>{1}, {1, 2, 3}}) {
    SCOPED_TRACE(replicas.size());
    replica_set_ = replicas;
    const size_t copies = replicas.size();
    const auto write_file = [&](const std::string& file_id) {
      file_id_ = file_id;
      for (int64_t object_no = 0; object_no < kObjects; ++object_no) {
        std::vector<BlockToWrite> blocks;
        for (int32_t block_no = 0; block_no < object_size_ / kBlockSize; ++block_no) {
          blocks.emplace_back(block_no, Pattern(kBlockSize));
        }
        Write(1, object_no, blocks);
      }
    };
    write_file("dropped-" + std::to_string(copies));
    // The pool is shared by the whole process and may hold other buffers already, so the checks
    // compare against earlier readings, not against fixed numbers.
    const size_t written = pool.kept_bytes();
    Call(1, &osd::StorageService::truncate, [&](osd::StorageServiceRequest* request) {
      request->mutable_truncate_request()->set_new_file_size(object_size_ + 10);
      request->mutable_truncate_request()->set_truncate_epoch(1);
    });
    // Objects 2 and 3 went; object 1 keeps 10 bytes in a small buffer of its own.
    const size_t cut = pool.kept_bytes();
    // Three buffers of 131072 bytes per copy come back: those of objects 2 and 3, and the
    // full-size one that object 1 gave up. Leaving object 1's ten bytes in their old buffer would
    // make this fall short by one.
    EXPECT_GE(cut, written + copies * 3 * object_bytes);
    Call(1, &osd::StorageService::deleteFile,
         [](osd::StorageServiceRequest* request) { request->mutable_delete_file_request(); });
    const size_t deleted = pool.kept_bytes();
    // Object 0 kept its full buffer through the truncate, so the delete returns one more per copy.
    EXPECT_GE(deleted, cut + copies * object_bytes);
    write_file("new-" + std::to_string(copies));
    // The new file needs four buffers per copy, as many as were returned, and has to take them
    // from the pool. The two checks above put `deleted` at no less than that amount, so the
    // unsigned subtraction does not wrap when they hold.
    EXPECT_LE(pool.kept_bytes(), deleted - copies * kObjects * object_bytes);
    EXPECT_EQ(cluster_.Contents(1, file_id_, object_size_, kBlockSize),
              [&] {
                std::string expected;
                // 32 blocks * 4 objects = 128 blocks, each restarting the pattern as the writes
                // did.
                for (int64_t i = 0; i < object_size_ / kBlockSize * kObjects; ++i) {
                  expected += Pattern(kBlockSize);
                }
                return expected;
              }());
  }
}

TEST_F(StorageClusterTest, EachFaultKindShowsOnce) {
  using Kind = StorageCluster::FaultKind;
  cluster_.Store({1}, kFile, kObjectSize, kBlockSize, crc_method_, 0, Pattern(2 * kBlockSize));
  const std::string stored = Pattern(2 * kBlockSize);
  auto read = [&] { return Read(1, 0, 0, 2 * kBlockSize); };
  auto write = [&] { Write(1, 0, {BlockToWrite(0, Pattern(kBlockSize, 'z'))}); };
  // One fault with the check that provokes it. The loop at the end adds the fault, runs the check
  // once and then expects normal service, so a check must make exactly one call that the fault
  // applies to.
  struct Case {
    const char* name;
    StorageCluster::Fault fault;
    std::function<void()> check;
  };
  std::vector<Case> cases;
  auto fault = [](Kind kind) {
    StorageCluster::Fault f;
    f.kind = kind;
    return f;
  };
  auto refuses = [&](std::function<void()> call, pbrpc::ErrorType type) {
    // `call` and `type` are captured by value because they are parameters and are gone when the
    // returned lambda runs.
    return [call, type] { EXPECT_EQ(ErrorOf(call), type); };
  };
  cases.push_back({"down", fault(Kind::kDeviceDown), [&] { EXPECT_ANY_THROW(read()); }});
  {
    auto f = fault(Kind::kSlow);
    f.delay = 200ms;
    cases.push_back({"slow", f, [&] {
                       const auto start = std::chrono::steady_clock::now();
                       EXPECT_EQ(read().data, stored);
                       // A lower bound only: a busy machine can make the call slower, but never
                       // faster than the injected delay.
                       EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
                     }});
  }
  {
    auto f = fault(Kind::kCorruptBlock);
    f.block = 1;
    cases.push_back({"corrupt", f, [&] {
                       // Copied out of the answer on purpose: read() returns a temporary, and a
                       // reference into it would dangle after this statement.
                       const auto blocks = read().response.read_response().block_metadata();
                       EXPECT_EQ(static_cast<uint32_t>(blocks[0].crc()),
                                 Crc(crc_method_, stored.substr(0, kBlockSize), 0));
                       // The listed CRC of block 1 no longer fits the stored bytes, while block 0
                       // in the same answer is untouched: the fault hits just the block it names.
                       EXPECT_NE(static_cast<uint32_t>(blocks[1].crc()),
                                 Crc(crc_method_, stored.substr(kBlockSize), 0));
                     }});
  }
  cases.push_back({"stale", fault(Kind::kStaleVersion),
                   refuses(write, pbrpc::BLOCK_VERSION_MISMATCH)});
  cases.push_back({"quota", fault(Kind::kOutOfQuota), [&] {
                     // The RPC layer turns OUT_OF_QUOTA into EDQUOT.
                     try {
                       write();
                       ADD_FAILURE() << "no error";
                     } catch (const PosixErrorException& error) {
                       EXPECT_EQ(error.posix_errno(), EDQUOT);
                     }
                   }});
  cases.push_back({"frozen", fault(Kind::kFrozen), refuses(write, pbrpc::FILE_IS_FROZEN)});
  cases.push_back({"behind eof", fault(Kind::kDeallocateBehindEof), [&] {
                     std::string message;
                     EXPECT_EQ(ErrorOf(write, &message), pbrpc::INVALID_ARGUMENTS);
                     EXPECT_NE(message.find("Deallocate behind EoF"), std::string::npos);
                   }});
  {
    auto f = fault(Kind::kShortData);
    f.bytes = 10;
    // 8192 stored bytes come back as 8182; the long variant below returns 8202, the extra ten
    // being zeros.
    cases.push_back({"short", f, [&] { EXPECT_EQ(read().data, stored.substr(0, stored.size() - 10)); }});
  }
  {
    auto f = fault(Kind::kLongData);
    f.bytes = 10;
    cases.push_back({"long", f, [&] { EXPECT_EQ(read().data, stored + std::string(10, '\0')); }});
  }
  cases.push_back({"out of order", fault(Kind::kOutOfOrder), [&] {
                     const auto blocks = read().response.read_response().block_metadata();
                     ASSERT_EQ(blocks.size(), 2);
                     EXPECT_EQ(blocks[0].block_number(), 1);
                     EXPECT_EQ(blocks[1].block_number(), 0);
                   }});
  cases.push_back({"no block length", fault(Kind::kNoBlockLength), [&] {
                     // Lengths are listed only for the format that keeps them, so it is switched
                     // on for this one call. It is switched back before the ASSERT, which may
                     // leave early, since the read after the check relies on the plain format.
                     keeps_lengths_ = true;
                     const auto blocks = read().response.read_response().block_metadata();
                     keeps_lengths_ = false;
                     ASSERT_EQ(blocks.size(), 2);
                     EXPECT_TRUE(blocks[0].has_block_length());
                     EXPECT_FALSE(blocks[1].has_block_length());
                   }});
  {
    auto f = fault(Kind::kError);
    f.error_type = pbrpc::ERRNO;
    f.posix_errno = pbrpc::POSIX_ERROR_ENOENT;
    f.message = "gone";
    cases.push_back({"error", f, [&] {
                       try {
                         read();
                         ADD_FAILURE() << "no error";
                       } catch (const PosixErrorException& error) {
                         EXPECT_EQ(error.posix_errno(), ENOENT);
                       }
                     }});
  }
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.fault.device_id = 1;
    c.fault.file_id = kFile;
    cluster_.AddFault(c.fault);
    c.check();
    // The fault counted down: the next call is answered normally.
    EXPECT_EQ(read().data, stored);
    // Checks the writes among the faults: each is refused, so the 'z' block must not have reached
    // the store.
    EXPECT_EQ(cluster_.Contents(1, kFile, kObjectSize, kBlockSize), stored);
  }
}

TEST_F(StorageClusterTest, ConcurrentModificationStoresTheOtherWritersBytes) {
  cluster_.Store({1}, kFile, kObjectSize, kBlockSize, crc_method_, 0, Pattern(100));
  StorageCluster::Fault fault;
  fault.kind = StorageCluster::FaultKind::kConcurrentModification;
  fault.grow_bytes = 100;
  cluster_.AddFault(fault);
  // The write is refused, and 100 bytes of another writer appear behind the 100 stored ones. The
  // file ends up with 200 bytes, none of them from the 150 sent here.
  EXPECT_EQ(ErrorOf([&] { Write(1, 0, {BlockToWrite(0, Pattern(150, 'x'))}); }),
            pbrpc::CONCURRENT_MODIFICATION);
  EXPECT_EQ(cluster_.Contents(1, kFile, kObjectSize, kBlockSize),
            Pattern(100) + std::string(100, StorageCluster::kGrowByte));
}

TEST_F(StorageClusterTest, DownDeviceMissesReplicatedWritesAndAnswersNothing) {
  replica_set_ = {1, 2};
  cluster_.SetDown(2, true);
  Write(1, 0, {BlockToWrite(0, Pattern(10))});
  EXPECT_EQ(cluster_.Contents(2, kFile, kObjectSize, kBlockSize), "");
  EXPECT_ANY_THROW(Read(2, 0, 0, kBlockSize));
  cluster_.SetDown(2, false);
  // A device that was down really lacks the write after it returns, unlike the stale device above,
  // whose bytes show up once the flag is cleared.
  EXPECT_EQ(Read(2, 0, 0, kBlockSize).response.read_response().block_metadata_size(), 0);
}

// A read answer of a whole object goes out from the object's own bytes; a write arriving
// while it is sent changes the object, never the answer on its way.
TEST_F(StorageClusterTest, ReadsOfAnObjectBeingRewrittenSeeOneWholeWrite) {
  const auto whole = [this](char fill) {
    std::vector<BlockToWrite> blocks;
    for (int32_t block_no = 0; block_no < object_size_ / kBlockSize; ++block_no) {
      blocks.emplace_back(block_no, std::string(kBlockSize, fill));
    }
    return blocks;
  };
  // Whole objects of one letter: an answer mixed from two writes would contain both letters and so
  // equal neither string.
  const std::string all_a(object_size_, 'a');
  const std::string all_b(object_size_, 'b');
  Write(1, 0, whole('a'));
  std::atomic<bool> written{false};
  std::thread writer([&] {
    for (int i = 0; i < 500; ++i) Write(1, 0, whole(i % 2 == 0 ? 'b' : 'a'));
    written = true;
  });
  int torn = 0;
  // Goes on until the writer is done and makes at least 20 reads even if it finishes early. Torn
  // answers are counted rather than asserted, so that the thread is joined before anything is
  // judged.
  for (int reads = 0; !written.load() || reads < 20; ++reads) {
    const std::string data = Read(1, 0, 0, static_cast<int32_t>(object_size_)).data;
    if (data != all_a && data != all_b) ++torn;
  }
  writer.join();
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(cluster_.StoredBytes(), object_size_);
}

// ---- Locks ----

class StorageClusterLockTest : public StorageClusterTest {
 protected:
  StorageClusterLockTest() {
    // The cluster asks this function for the time, so a lock expires when a test moves now_ms_,
    // not when real time passes.
    cluster_.SetLockClock([this] { return now_ms_.load(); });
    // One second of lock lifetime; the tests step the clock by 600, 1000 or 2000 ms around it.
    cluster_.SetLockLifetime(1000ms);
  }

  osd::StorageServiceResponse SetLocks(const std::vector<osd::Lock>& locks, bool renew = false) {
    // An empty `locks` still sends the set-lock request, which then changes nothing and just lists
    // the file's locks.
    return Call(1, &osd::StorageService::setLock, [&](osd::StorageServiceRequest* request) {
      osd::SetLockRequest* set = request->mutable_set_lock_request();
      for (const osd::Lock& lock : locks) *set->add_lock() = lock;
      if (renew) set->set_is_lock_renew(true);
    });
  }
  // The errno of a refused setLock; nothing when it was granted.
  std::optional<int32_t> SetLockErrno(const std::vector<osd::Lock>& locks, bool renew = false) {
    try {
      SetLocks(locks, renew);
    } catch (const PosixErrorException& error) {
      return error.posix_errno();
    }
    return std::nullopt;
  }
  static std::vector<std::string> Owners(
      const google::protobuf::RepeatedPtrField<osd::Lock>& locks) {
    std::vector<std::string> owners;
    for (const osd::Lock& lock : locks) owners.push_back(lock.owner_id());
    return owners;
  }

  // Atomic because the cluster's callback reads it while the test changes it. The tests use
  // differences only, so the start value does not matter to them.
  std::atomic<int64_t> now_ms_{1'000'000};
};

TEST_F(StorageClusterLockTest, ConflictRulesDecideGrants) {
  // "a" holds bytes 0 to 9 exclusively. The arguments are owner, offset, length and exclusive; a
  // length of -1 reaches to the end of the file.
  ASSERT_FALSE(SetLockErrno({MakeLock("a", 0, 10, true)}));
  struct Case {
    const char* name;
    osd::Lock wanted;
    bool granted;
  };
  // The shared request for byte 9 is refused because the held lock is exclusive, while byte 10 is
  // just past its end. The last case starts one below the largest offset and is open-ended, so
  // computing its end by plain addition would overflow.
  const Case cases[] = {
      {"overlapping exclusive", MakeLock("b", 5, 10, true), false},
      {"overlapping shared", MakeLock("b", 9, 1, false), false},
      {"adjacent", MakeLock("b", 10, 10, true), true},
      {"open-ended from before", MakeLock("b", 0, -1, false), false},
      {"same owner", MakeLock("a", 5, 10, true), true},
      {"other namespace", MakeLock("b", 0, 10, true, osd::Lock::IMPLICIT), true},
      {"near the largest offset", MakeLock("b", INT64_MAX - 1, -1, true), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<int32_t> refused = SetLockErrno({c.wanted});
    if (c.granted) {
      EXPECT_FALSE(refused.has_value());
      // Gives the lock back so that the next case meets a single lock again. For the same owner
      // this removes bytes 5 to 14 and still leaves one lock of "a".
      Call(1, &osd::StorageService::unlock, [&](osd::StorageServiceRequest* request) {
        *request->mutable_unlock_request()->mutable_lock() = c.wanted;
      });
    } else {
      EXPECT_EQ(refused, pbrpc::POSIX_ERROR_EAGAIN);
    }
    EXPECT_EQ(cluster_.Locks(1, kFile).size(), 1u);
  }
  // Shared locks of different owners share a range.
  ASSERT_FALSE(SetLockErrno({MakeLock("c", 100, 10, false)}));
  // Bytes 105 to 109 are held by "c" as well; neither lock is exclusive, so both stand.
  EXPECT_FALSE(SetLockErrno({MakeLock("d", 105, 10, false)}));
}

TEST_F(StorageClusterLockTest, AnswersListTheFileLocksAndCheckNamesTheConflict) {
  const osd::StorageServiceResponse granted =
      SetLocks({MakeLock("a", 0, 10, true), MakeLock("a", 20, 5, false)});
  EXPECT_EQ(granted.set_lock_response().lock_timeout_timestamp_ms(), now_ms_ + 1000);
  // Placed directly, without a request, so it does not appear among the recorded set-lock calls
  // counted at the end.
  cluster_.PutLock(1, kFile, MakeLock("x", 50, 1, false));
  EXPECT_EQ(Owners(SetLocks({}).set_lock_response().locks()),
            (std::vector<std::string>{"a", "a", "x"}));

  auto check = [&](const osd::Lock& lock) {
    return Call(1, &osd::StorageService::checkLock, [&](osd::StorageServiceRequest* request) {
             *request->mutable_check_lock_request()->mutable_lock() = lock;
           })
        .check_lock_response()
        .lock();
  };
  // A conflict is answered with the lock in the way, here that of "a". Without one the answer is
  // the wanted lock itself, so the next line sees the asker "b": bytes 10 to 19 lie between the
  // two locks of "a".
  EXPECT_EQ(check(MakeLock("b", 5, 1, false)).owner_id(), "a");
  EXPECT_EQ(check(MakeLock("b", 10, 10, true)).owner_id(), "b");

  // A whole-file unlock of "a" removes both of its locks.
  const osd::StorageServiceResponse unlocked =
      Call(1, &osd::StorageService::unlock, [&](osd::StorageServiceRequest* request) {
        *request->mutable_unlock_request()->mutable_lock() = MakeLock("a", 0, -1, false);
      });
  EXPECT_EQ(Owners(unlocked.unlock_response().locks()), std::vector<std::string>{"x"});
  const auto sets = cluster_.requests(StorageCluster::kSetLockProcId);
  // Two calls: the one with two locks and the empty one used for listing.
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_EQ(sets[0].request.set_lock_request().lock_size(), 2);
}

TEST_F(StorageClusterLockTest, LocksExpireAndRenewalsRefreshOrReGrantThem) {
  SetLocks({MakeLock("a", 0, 10, true)});
  // Counted from the grant, the lock would end at 1000. Renewed at 600 it lasts until 1600, so it
  // is still there at 1200 and gone at 2200.
  now_ms_ += 600;
  EXPECT_EQ(SetLocks({MakeLock("a", 0, 10, true)}, /*renew=*/true)
                .set_lock_response()
                .lock_timeout_timestamp_ms(),
            now_ms_ + 1000);
  now_ms_ += 600;
  EXPECT_EQ(cluster_.Locks(1, kFile).size(), 1u);
  now_ms_ += 1000;
  EXPECT_TRUE(cluster_.Locks(1, kFile).empty());

  // A lost lock comes back with the renewal unless another owner took the range meanwhile.
  EXPECT_FALSE(SetLockErrno({MakeLock("a", 0, 10, true)}, /*renew=*/true));
  EXPECT_EQ(cluster_.Locks(1, kFile).size(), 1u);
  // Lets "b" in: after the renewal above "a" holds the range again, and its lock would refuse the
  // request that follows.
  cluster_.ClearLocks(1, kFile);
  SetLocks({MakeLock("b", 5, 1, true)});
  EXPECT_EQ(SetLockErrno({MakeLock("a", 0, 10, true)}, /*renew=*/true), pbrpc::POSIX_ERROR_EAGAIN);
}

// A coded segment's lease: taken with the size query, lost when another owner took it after
// expiry, and ignored by a device that answers like an old service.
TEST_F(StorageClusterLockTest, LeaseRequestsOfCodedSegments) {
  const osd::Lock lease = MakeLock("a", 0, -1, true, osd::Lock::EC_LEASE);
  auto size_with_lease = [&] {
    // One request with two parts: the size query and the lease. The answer has a part for each,
    // unless the device acts like an old service.
    return Call(1, &osd::StorageService::getFileSize, [&](osd::StorageServiceRequest* request) {
      request->mutable_get_file_size_request();
      *request->mutable_set_lock_request()->add_lock() = lease;
    });
  };
  osd::StorageServiceResponse first = size_with_lease();
  EXPECT_FALSE(first.get_file_size_response().has_ec_state());  // never written
  ASSERT_EQ(first.set_lock_response().locks_size(), 1);
  EXPECT_EQ(first.set_lock_response().lock_timeout_timestamp_ms(), now_ms_ + 1000);

  osd::EcState state;
  state.set_commit_id(7);
  state.add_object_commit_ids(7);
  state.add_object_commit_ids(6);
  state.set_dirty(true);
  cluster_.SetEcState(1, kFile, state);
  // Comparing the serialized form covers all the fields set above at once, the order of the object
  // commit ids included.
  EXPECT_EQ(size_with_lease().get_file_size_response().ec_state().SerializeAsString(),
            state.SerializeAsString());

  // Expired and taken by "b": the renewal hears LOST_LOCK; a new request is merely refused.
  now_ms_ += 2000;
  cluster_.PutLock(1, kFile, MakeLock("b", 0, -1, true, osd::Lock::EC_LEASE));
  // The owner renewing a lease must learn that somebody else had it in between. A renewed ordinary
  // lock in the same position gets EAGAIN, as the test above shows.
  EXPECT_EQ(ErrorOf([&] { SetLocks({lease}, /*renew=*/true); }), pbrpc::LOST_LOCK);
  EXPECT_EQ(SetLockErrno({lease}), pbrpc::POSIX_ERROR_EAGAIN);
  EXPECT_THROW(size_with_lease(), PosixErrorException);

  cluster_.ClearLocks(1, kFile);
  cluster_.SetOldService(1, true);
  // The lease part is ignored without an error. A client can tell this only by the absent set-lock
  // answer, and no lock is left behind.
  const osd::StorageServiceResponse old = size_with_lease();
  EXPECT_FALSE(old.has_set_lock_response());
  EXPECT_FALSE(old.get_file_size_response().has_ec_state());
  EXPECT_TRUE(cluster_.Locks(1, kFile).empty());
  cluster_.SetOldService(1, false);
  EXPECT_EQ(size_with_lease().set_lock_response().locks_size(), 1);
}

TEST_F(StorageClusterLockTest, FaultsApplyToLockCalls) {
  StorageCluster::Fault lost;
  // Bound to one procedure. The fault for unlock below is added before a SetLocks call, which
  // succeeds because it does not match.
  lost.proc_id = StorageCluster::kSetLockProcId;
  lost.error_type = pbrpc::LOST_LOCK;
  cluster_.AddFault(lost);
  EXPECT_EQ(ErrorOf([&] { SetLocks({MakeLock("a", 0, 10, true)}); }), pbrpc::LOST_LOCK);
  EXPECT_TRUE(cluster_.Locks(1, kFile).empty());

  StorageCluster::Fault busy;
  busy.proc_id = StorageCluster::kUnlockProcId;
  busy.posix_errno = pbrpc::POSIX_ERROR_EAGAIN;
  cluster_.AddFault(busy);
  SetLocks({MakeLock("a", 0, 10, true)});
  try {
    Call(1, &osd::StorageService::unlock, [&](osd::StorageServiceRequest* request) {
      *request->mutable_unlock_request()->mutable_lock() = MakeLock("a", 0, 10, true);
    });
    ADD_FAILURE() << "the unlock was not refused";
  } catch (const PosixErrorException& error) {
    EXPECT_EQ(error.posix_errno(), pbrpc::POSIX_ERROR_EAGAIN);
  }
  // A refused unlock leaves the lock in place.
  EXPECT_EQ(cluster_.Locks(1, kFile).size(), 1u);
}

}  // namespace storage_service_test
}  // namespace kelvane::standin

namespace kelvane::standin {
namespace storage_service_test {

// Writes, commits and state queries of a coded stripe file, with and without the writer's
// lease.
TEST_F(StorageClusterLockTest, CodedStripeFileCommitsUnderTheWritersLease) {
  cluster_.RequireEcLeases(true);
  const std::string owner = "writer-1";
  // Goes into the envelope of the requests that follow. The commit lambda sets the owner again,
  // which lets one call pose as somebody else.
  lock_owner_id_ = owner;
  auto write_ec = [&](int64_t commit_id, std::optional<int64_t> expected) {
    Write(1, 0, {{0, std::string(kBlockSize, 'e')}}, [&](osd::WriteRequest* write) {
      write->mutable_write_ec_options()->set_object_commit_id(commit_id);
      if (expected) write->mutable_write_ec_options()->add_expected_object_commit_id(*expected);
    });
  };
  auto commit = [&](int64_t commit_id, const std::vector<int64_t>& expected,
                    const std::string& lock_owner) {
    return Call(1, &osd::StorageService::commitEcState, [&](osd::StorageServiceRequest* r) {
      r->set_lock_owner_id(lock_owner);
      r->mutable_commit_ec_state_request()->set_commit_id(commit_id);
      for (int64_t id : expected) {
        r->mutable_commit_ec_state_request()->add_expected_object_commit_id(id);
      }
    });
  };
  auto state = [&](bool include_ids) {
    return Call(1, &osd::StorageService::getEcState, [&](osd::StorageServiceRequest* r) {
                 r->mutable_get_ec_state_request()->set_include_object_commit_ids(include_ids);
               }).get_ec_state_response();
  };

  // A new stripe file needs no lease; it answers commit id 0 until its first commit.
  write_ec(5, std::nullopt);
  EXPECT_EQ(state(true).ec_state().commit_id(), 0);
  EXPECT_TRUE(state(true).ec_state().dirty());
  EXPECT_EQ(state(true).ec_state().object_commit_ids_size(), 1);
  EXPECT_EQ(state(false).ec_state().object_commit_ids_size(), 0);

  // The file exists now: changes need the lease.
  EXPECT_EQ(ErrorOf([&] { write_ec(6, 5); }), pbrpc::LOCK_EXPECTED);
  EXPECT_EQ(ErrorOf([&] { commit(5, {5}, owner); }), pbrpc::LOCK_EXPECTED);
  SetLocks({MakeLock(owner, 0, -1, true, osd::Lock::EC_LEASE)});
  EXPECT_EQ(ErrorOf([&] { commit(5, {5}, "someone-else"); }), pbrpc::LOCK_EXPECTED);

  struct Case {
    std::vector<int64_t> expected;
    std::optional<int32_t> error;
  };
  // The expected ids must match the file's list exactly: nothing listed is too few, 4 is the wrong
  // value, and {5, 0} is one too many for a file with one object.
  const Case cases[] = {{{}, pbrpc::COMMIT_ID_MISMATCH},
                        {{4}, pbrpc::COMMIT_ID_MISMATCH},
                        {{5, 0}, pbrpc::COMMIT_ID_MISMATCH},
                        {{5}, std::nullopt}};
  for (const Case& c : cases) {
    EXPECT_EQ(ErrorOf([&] { commit(5, c.expected, owner); }), c.error) << c.expected.size();
  }
  osd::GetEcStateResponse committed = state(true);
  EXPECT_EQ(committed.ec_state().commit_id(), 5);
  EXPECT_FALSE(committed.ec_state().dirty());

  // A write under a wrong expected object commit id is refused and changes nothing.
  EXPECT_EQ(ErrorOf([&] { write_ec(6, 4); }), pbrpc::COMMIT_ID_MISMATCH);
  // Still clean after the refusal; a write that had gone through would have made the file dirty
  // again.
  EXPECT_FALSE(state(true).ec_state().dirty());
  write_ec(6, 5);
  EXPECT_EQ(cluster_.EcState(1, kFile).object_commit_ids(0), 6);
  EXPECT_TRUE(cluster_.EcState(1, kFile).dirty());

  // The lease expires: the file stays dirty, and the writer is refused.
  now_ms_ += 2000;
  EXPECT_EQ(ErrorOf([&] { commit(6, {6}, owner); }), pbrpc::LOCK_EXPECTED);
  EXPECT_TRUE(cluster_.EcState(1, kFile).dirty());
}

}  // namespace storage_service_test
}  // namespace kelvane::standin

namespace kelvane::standin {
namespace storage_service_test {

TEST_F(StorageClusterTest, ALostFileIsNotFoundUntilItIsMadeAnew) {
  Write(1, 0, {BlockToWrite(0, Pattern(kBlockSize))});
  file_id_ = "file-2";
  Write(1, 0, {BlockToWrite(0, Pattern(kBlockSize, 'b'))});
  cluster_.LoseFile(1, "file-2");
  EXPECT_EQ(ErrorOf([&] { Read(1, 0, 0, kBlockSize); }), pbrpc::ENTITY_NOT_FOUND);
  EXPECT_EQ(ErrorOf([&] {
              Call(1, &osd::StorageService::getEcState,
                   [](osd::StorageServiceRequest* r) { r->mutable_get_ec_state_request(); });
            }),
            pbrpc::ENTITY_NOT_FOUND);
  EXPECT_EQ(ErrorOf([&] {
              Call(1, &osd::StorageService::getFileSize, [](osd::StorageServiceRequest* r) {
                r->mutable_get_file_size_request();
                *r->mutable_set_lock_request()->add_lock() =
                    MakeLock("w", 0, -1, true, osd::Lock::EC_LEASE);
              });
            }),
            pbrpc::ENTITY_NOT_FOUND);
  // Even a write does not bring a lost file back. It takes the reset below, so data cannot
  // silently land in a file whose other contents are gone.
  EXPECT_EQ(ErrorOf([&] { Write(1, 0, {BlockToWrite(0, Pattern(kBlockSize))}); }),
            pbrpc::ENTITY_NOT_FOUND);
  // The other file stays; a reset makes the lost one anew, empty.
  file_id_ = kFile;
  EXPECT_EQ(Read(1, 0, 0, kBlockSize).data, Pattern(kBlockSize));
  file_id_ = "file-2";
  Call(1, &osd::StorageService::resetFileForEcRebuild,
       [](osd::StorageServiceRequest* r) { r->mutable_reset_ec_file_request(); });
  EXPECT_EQ(Read(1, 0, 0, kBlockSize).data, "");

  // Losing everything: every file of the device, none of another device.
  replica_set_ = {2};
  Write(2, 0, {BlockToWrite(0, Pattern(kBlockSize, 'c'))});
  cluster_.LoseFiles(1);
  // The file made anew by the reset is lost again, and so is "file-1", which had never been lost
  // before.
  EXPECT_EQ(ErrorOf([&] { Read(1, 0, 0, kBlockSize); }), pbrpc::ENTITY_NOT_FOUND);
  file_id_ = kFile;
  EXPECT_EQ(ErrorOf([&] { Read(1, 0, 0, kBlockSize); }), pbrpc::ENTITY_NOT_FOUND);
  file_id_ = "file-2";
  EXPECT_EQ(Read(2, 0, 0, kBlockSize).data, Pattern(kBlockSize, 'c'));
}

TEST_F(StorageClusterTest, DamageAtRestKeepsTheStoredCrcAndFailsAVerifyingRead) {
  Write(1, 0, {BlockToWrite(0, Pattern(kBlockSize)), BlockToWrite(1, Pattern(kBlockSize, 'x'))});
  // Object 0 has no block 5, so there is nothing to damage. The next call damages the first block
  // of the one file on the device and returns how many it changed.
  EXPECT_FALSE(cluster_.CorruptBlock(1, kFile, 0, 5));
  EXPECT_EQ(cluster_.CorruptFirstBlocks(1), 1);
  const Answer damaged = Read(1, 0, 0, 2 * kBlockSize);
  ASSERT_EQ(damaged.response.read_response().block_metadata_size(), 2);
  // The answer carries the CRC of the bytes as written, which the damaged bytes fail.
  EXPECT_EQ(static_cast<uint32_t>(damaged.response.read_response().block_metadata(0).crc()),
            Crc(crc_method_, Pattern(kBlockSize), 0));
  EXPECT_NE(damaged.data.substr(0, kBlockSize), Pattern(kBlockSize));
  // Block 1 was left alone, so a damaged block does not spoil its neighbours in the same answer.
  EXPECT_EQ(damaged.data.substr(kBlockSize), Pattern(kBlockSize, 'x'));
  std::string message;
  EXPECT_EQ(ErrorOf([&] { Read(1, 0, 0, kBlockSize, /*verify_crc=*/true); }, &message),
            pbrpc::OBJECT_CHECKSUM_MISMATCH);
  EXPECT_NE(message.find("Stored CRC mismatch in block 0"), std::string::npos) << message;
}

TEST_F(StorageClusterTest, CodedTruncatesMoveTheObjectCommitIdsAndCheckTheirOptions) {
  for (int64_t object_no = 0; object_no < 3; ++object_no) {
    Write(1, object_no, {BlockToWrite(0, Pattern(kBlockSize))}, [](osd::WriteRequest* write) {
      write->mutable_write_ec_options()->set_object_commit_id(3);
    });
  }
  // Commits 3 for a file whose three objects hold id 3. This is the last commit that the truncates
  // and the freeze below are measured against.
  Call(1, &osd::StorageService::commitEcState, [](osd::StorageServiceRequest* r) {
    osd::CommitEcStateRequest* commit = r->mutable_commit_ec_state_request();
    commit->set_commit_id(3);
    for (int i = 0; i < 3; ++i) commit->add_expected_object_commit_id(3);
  });
  auto truncate = [&](int64_t size, int64_t commit_id, bool repair,
                      std::vector<int64_t> expected) {
    Call(1, &osd::StorageService::truncate, [&](osd::StorageServiceRequest* r) {
      osd::TruncateRequest* request = r->mutable_truncate_request();
      request->set_new_file_size(size);
      request->set_truncate_epoch(2);
      osd::TruncateEcOptions* options = request->mutable_truncate_ec_options();
      options->set_ec_commit_id(commit_id);
      options->set_repair_overwrite(repair);
      for (int64_t id : expected) options->add_expected_object_commit_id(id);
    });
  };
  auto commit_ids = [&] {
    // Kept in a local so that begin and end come from the same object.
    const osd::EcState state = cluster_.EcState(1, kFile);
    return std::vector<int64_t>(state.object_commit_ids().begin(), state.object_commit_ids().end());
  };
  // Shrunk into object 1: object 2 is gone, object 1 takes the truncate's commit id.
  truncate(kObjectSize + 100, 4, false, {3, 3, 3});
  EXPECT_EQ(commit_ids(), (std::vector<int64_t>{3, 4}));
  EXPECT_TRUE(cluster_.EcState(1, kFile).dirty());
  EXPECT_EQ(cluster_.SizeRecord(1, kFile).size_in_bytes(), kObjectSize + 100);
  EXPECT_EQ(cluster_.ObjectCommitId(1, kFile, 1), 4);
  EXPECT_EQ(cluster_.ObjectCommitId(1, kFile, 2), 0);
  // Refused: listed ids that are not the file's, and a commit id not above the last commit.
  EXPECT_EQ(ErrorOf([&] { truncate(10, 5, false, {3, 3}); }), pbrpc::COMMIT_ID_MISMATCH);
  EXPECT_EQ(ErrorOf([&] { truncate(10, 3, false, {}); }), pbrpc::COMMIT_ID_MISMATCH);
  EXPECT_EQ(commit_ids(), (std::vector<int64_t>{3, 4}));
  // A repair may do either; grown, the new objects hold no commit id yet.
  truncate(3 * kObjectSize + 1, 3, true, {7});
  EXPECT_EQ(commit_ids(), (std::vector<int64_t>{3, 4, 0, 3}));
  truncate(0, 5, false, {});
  EXPECT_TRUE(commit_ids().empty());
  EXPECT_EQ(cluster_.SizeRecord(1, kFile).size_in_bytes(), 0);

  // A freeze expects the commit the writer saw.
  EXPECT_EQ(ErrorOf([&] {
              Call(1, &osd::StorageService::freezeFile, [](osd::StorageServiceRequest* r) {
                r->mutable_freeze_file_request()->set_expected_ec_commit_id(4);
              });
            }),
            pbrpc::COMMIT_ID_MISMATCH);
  EXPECT_FALSE(cluster_.Frozen(1, kFile));
  Call(1, &osd::StorageService::freezeFile, [](osd::StorageServiceRequest* r) {
    // The expected commit is still 3: the truncates changed object ids up to 5 but committed
    // nothing.
    r->mutable_freeze_file_request()->set_expected_ec_commit_id(3);
  });
  EXPECT_TRUE(cluster_.Frozen(1, kFile));
}

TEST_F(StorageClusterTest, SilentCorruptionChangesBytesAndCrcTogether) {
  Write(1, 0, {BlockToWrite(0, Pattern(kBlockSize)), BlockToWrite(1, Pattern(100, 'x'))});
  EXPECT_FALSE(cluster_.ScrambleBlock(1, kFile, 0, 5, crc_method_, kBlockSize));
  EXPECT_TRUE(cluster_.ScrambleBlock(1, kFile, 0, 1, crc_method_, kBlockSize));
  // Returns 1 for the one file on the device. Block 0 is scrambled here, block 1 by the call
  // before.
  EXPECT_EQ(cluster_.ScrambleFirstBlocks(1, crc_method_, kBlockSize), 1);
  // A verifying read passes: no CRC tells the changed bytes.
  const Answer scrambled = Read(1, 0, 0, 2 * kBlockSize, /*verify_crc=*/true);
  ASSERT_EQ(scrambled.response.read_response().block_metadata_size(), 2);
  const std::string first = scrambled.data.substr(0, kBlockSize);
  const std::string second = scrambled.data.substr(kBlockSize, 100);
  EXPECT_NE(first, Pattern(kBlockSize));
  EXPECT_NE(second, Pattern(100, 'x'));
  // In block 0 only the first byte differs from what was written.
  EXPECT_EQ(first.substr(1), Pattern(kBlockSize).substr(1));
  // Unlike the damage at rest above, the stored CRC was recomputed over the changed bytes, which
  // is why the verifying read did not refuse them.
  EXPECT_EQ(static_cast<uint32_t>(scrambled.response.read_response().block_metadata(0).crc()),
            Crc(crc_method_, first, 0));
  EXPECT_EQ(static_cast<uint32_t>(scrambled.response.read_response().block_metadata(1).crc()),
            Crc(crc_method_, second, kBlockSize - 100));
}

TEST_F(StorageClusterTest, EcStatesOfADeviceCanBeLeftUngracefullyClosedOrToRegenerate) {
  Write(1, 0, {BlockToWrite(0, Pattern(kBlockSize))}, [](osd::WriteRequest* write) {
    write->mutable_write_ec_options()->set_object_commit_id(1);
  });
  file_id_ = "file-2";
  Write(1, 0, {BlockToWrite(0, Pattern(kBlockSize))});  // no EC state
  EXPECT_FALSE(cluster_.SetRegenerateTruncateZero(1, "file-2", true));
  // Counts files with EC state, so "file-2", written without a commit id, is neither marked nor
  // counted.
  EXPECT_EQ(cluster_.MarkUngracefullyClosed(1), 1);
  EXPECT_TRUE(cluster_.EcState(1, kFile).ungracefully_closed());
  // The flag has three states. False is stored and differs from unset, which std::nullopt restores
  // below.
  EXPECT_TRUE(cluster_.SetRegenerateTruncateZero(1, kFile, false));
  EXPECT_TRUE(cluster_.EcState(1, kFile).has_regenerate_truncate_zero());
  EXPECT_FALSE(cluster_.EcState(1, kFile).regenerate_truncate_zero());
  EXPECT_TRUE(cluster_.SetRegenerateTruncateZero(1, kFile, std::nullopt));
  EXPECT_FALSE(cluster_.EcState(1, kFile).has_regenerate_truncate_zero());
  // A reset makes the file anew: empty, at the epoch asked, without EC state.
  file_id_ = kFile;
  Call(1, &osd::StorageService::resetFileForEcRebuild,
       [](osd::StorageServiceRequest* r) { r->mutable_reset_ec_file_request()->set_truncate_epoch(6); });
  EXPECT_EQ(cluster_.SizeRecord(1, kFile).size_in_bytes(), 0);
  EXPECT_EQ(cluster_.SizeRecord(1, kFile).truncate_epoch(), 6);
  // The reset drops the EC state from before, including the object commit id set by the first
  // write.
  EXPECT_FALSE(cluster_.EcState(1, kFile).has_commit_id());
}

TEST_F(StorageClusterTest, HeldCallsWaitUntilReleasedOrDropped) {
  cluster_.HoldCalls(1, StorageCluster::kWriteProcId);
  std::atomic<bool> answered{false};
  std::thread writer([&] {
    Write(1, 0, {BlockToWrite(0, Pattern(kBlockSize))});
    answered.store(true);
  });
  // Once the call is held its request has been built and sent, so the test may change replica_set_
  // below without disturbing the writer thread.
  ASSERT_TRUE(cluster_.WaitForHeldCalls(1, 30s));
  // Held: not applied, not answered; other procedures go on.
  EXPECT_EQ(cluster_.Contents(1, kFile, kObjectSize, kBlockSize), "");
  EXPECT_FALSE(answered.load());
  replica_set_ = {2};
  // The hold covers writes to device 1. This one goes to device 2 and returns while the other
  // still waits.
  Write(2, 0, {BlockToWrite(0, Pattern(kBlockSize, 'b'))});
  cluster_.ReleaseHeldCalls();
  writer.join();
  EXPECT_TRUE(answered.load());
  EXPECT_EQ(cluster_.Contents(1, kFile, kObjectSize, kBlockSize), Pattern(kBlockSize));

  // Dropped: never applied; the caller sees the call fail as with a device gone.
  cluster_.HoldCalls(-1, StorageCluster::kCommitEcStateProcId);
  // A plain bool is enough: the thread writes it, and the test reads it only after the join.
  bool threw = false;
  std::thread committer([&] {
    try {
      Call(2, &osd::StorageService::commitEcState, [](osd::StorageServiceRequest* r) {
        r->mutable_commit_ec_state_request()->set_commit_id(1);
      });
    } catch (const std::exception&) {
      threw = true;
    }
  });
  ASSERT_TRUE(cluster_.WaitForHeldCalls(1, 30s));
  EXPECT_EQ(cluster_.HeldCalls(), 1u);
  // The call gets no answer: its connection is closed.
  cluster_.DropHeldCalls();
  committer.join();
  EXPECT_TRUE(threw);
  // No commit id was stored, so the dropped call left no trace on the device.
  EXPECT_EQ(cluster_.EcState(2, kFile).commit_id(), 0);
}

}  // namespace storage_service_test
}  // namespace kelvane::standin

// The metadata stand-in's lay-out of a coded file: data blocks on their stripes, parity by the
// Cauchy rule computed without ISA-L, committed states, size records and the file size; and of
// an encrypted one: its cipher against the published XTS vectors, encrypted data blocks with
// their lengths and parity over them with the zero blocks of each row's form.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/kelvane_exception.h"
#include "net/scoped_global_buffer_pool.h"
#include "standin/metadata_service.h"
#include "standin/rpc_server.h"
#include "standin/storage_service.h"
#include "testing/gf256_reference.h"
#include "testing/ieee1619_vectors.h"

namespace kelvane {
namespace metadata_coded_file_test {

using standin::MetadataService;
using standin::StorageCluster;

constexpr char kVolume[] = "volume-1";
constexpr int64_t kObject = 16 * 1024;
constexpr int32_t kBlock = 4096;

MetadataService::SegmentLayout Coded(int64_t start, std::optional<int64_t> length, int32_t k,
                                     int32_t m) {
  MetadataService::SegmentLayout segment;
  segment.start_offset = start;
  segment.length = length;
  segment.stripe_count = k;
  segment.code_stripe_count = m;
  segment.required_code_stripe_writes = 1;
  segment.replication_factor = 1;
  segment.block_size = kBlock;
  segment.object_size = kObject;
  return segment;
}

std::string Pattern(int64_t size) {
  std::string data(static_cast<size_t>(size), '\0');
  for (int64_t i = 0; i < size; ++i) data[static_cast<size_t>(i)] = static_cast<char>(i % 251 + i / 4096);
  return data;
}

// What each stripe of a segment must hold, from the segment's byte mapping alone: byte x is in
// block j = x / block size, on data stripe j mod k at (j / k) x block size + x mod block size;
// parity byte y of stripe k + p is the sum of c(p, i) x (data stripe i's zero-padded byte y).
std::vector<std::string> ExpectedStripes(const std::string& slice, int32_t k, int32_t m,
                                         const std::vector<int64_t>& sizes) {
  std::vector<std::string> stripes;
  for (int64_t size : sizes) stripes.emplace_back(static_cast<size_t>(size), '\0');
  for (size_t x = 0; x < slice.size(); ++x) {
    const size_t j = x / kBlock;
    stripes[j % static_cast<size_t>(k)].at((j / static_cast<size_t>(k)) * kBlock + x % kBlock) =
        slice[x];
  }
  for (int32_t p = 0; p < m; ++p) {
    std::string& parity = stripes[static_cast<size_t>(k + p)];
    std::vector<uint8_t> coefficients;
    for (int32_t i = 0; i < k; ++i) {
      coefficients.push_back(testing::CauchyCoefficient(k, p, i));
    }
    for (size_t y = 0; y < parity.size(); ++y) {
      uint8_t sum = 0;
      for (int32_t i = 0; i < k; ++i) {
        const std::string& data = stripes[static_cast<size_t>(i)];
        const uint8_t byte = y < data.size() ? static_cast<uint8_t>(data[y]) : 0;
        sum ^= testing::GfMul(coefficients[static_cast<size_t>(i)], byte);
      }
      parity[y] = static_cast<char>(sum);
    }
  }
  return stripes;
}

class MetadataCodedFileTest : public ::testing::Test {
 protected:
  std::string StripeFile(int64_t id, int64_t start, int32_t stripe) const {
    return std::string(kVolume) + ":" + std::to_string(id) + "#" + std::to_string(start) + "," +
           std::to_string(stripe);
  }

  ScopedGlobalBufferPool buffer_pool_;
  standin::RpcServer server_;
  MetadataService metadata_{&server_};
  StorageCluster storage_{8};
};

TEST_F(MetadataCodedFileTest, StripesHoldTheirBlocksParityAndCommittedState) {
  struct SegmentCase {
    int64_t start;
    int32_t k;
    int32_t m;
    int64_t length;  // -1: to the data's end
    int64_t first_device;
    std::vector<int64_t> stripe_sizes;  // data stripes, then parity stripes
  };
  struct Case {
    const char* name;
    std::vector<MetadataService::SegmentLayout> layout;
    int64_t size;
    std::vector<SegmentCase> segments;
  };
  const Case cases[] = {
      // Two full rows, then one full block row and one of a whole block and 100 bytes.
      {"4+2 with a partial block row",
       {Coded(0, 8 * 4 * kObject, 4, 2)},
       2 * 4 * kObject + 5 * kBlock + 100,
       {{0, 4, 2, -1, 1, {40960, 36964, 36864, 36864, 40960, 40960}}}},
      // Smaller than one block: the other data stripes stay empty but committed.
      {"4+2 of ten bytes", {Coded(0, 8 * 4 * kObject, 4, 2)}, 10,
       {{0, 4, 2, -1, 1, {10, 0, 0, 0, 4096, 4096}}}},
      // A full 2+1 segment, then one byte past three blocks in an open-ended 3+2 segment
      // (devices counted across segments).
      {"2+1 then open-ended 3+2",
       {Coded(0, 2 * 2 * kObject, 2, 1), Coded(2 * 2 * kObject, std::nullopt, 3, 2)},
       2 * 2 * kObject + 3 * kBlock + 1,
       {{0, 2, 1, 2 * 2 * kObject, 1, {32768, 32768, 32768}},
        {2 * 2 * kObject, 3, 2, -1, 4, {4097, 4096, 4096, 8192, 8192}}}},
  };
  int64_t commit_id = 4;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MetadataService::StorageLayout layout;
    layout.segments = c.layout;
    metadata_.SetStorageLayout(layout);
    const int64_t id = metadata_.CreateFile(MetadataService::kRootId, c.name);
    metadata_.SetSize(id, 0);  // truncate epoch 1
    const std::string data = Pattern(c.size);
    metadata_.LayCodedFile(&storage_, kVolume, id, data, commit_id);
    ASSERT_EQ(metadata_.GetStat(id)->posix_attrs().size(), static_cast<uint64_t>(c.size));

    for (const SegmentCase& segment : c.segments) {
      const std::string slice =
          data.substr(static_cast<size_t>(segment.start),
                      segment.length < 0 ? std::string::npos : static_cast<size_t>(segment.length));
      const std::vector<std::string> expected =
          ExpectedStripes(slice, segment.k, segment.m, segment.stripe_sizes);
      for (int32_t s = 0; s < segment.k + segment.m; ++s) {
        SCOPED_TRACE("segment " + std::to_string(segment.start) + " stripe " + std::to_string(s));
        const int64_t device = segment.first_device + s;
        const std::string file = StripeFile(id, segment.start, s);
        const int64_t size = segment.stripe_sizes[static_cast<size_t>(s)];
        const pbrpc::OSDWriteResponse record = storage_.SizeRecord(device, file);
        EXPECT_EQ(record.size_in_bytes(), size);
        EXPECT_EQ(record.truncate_epoch(), 1);
        EXPECT_TRUE(storage_.Contents(device, file, kObject, kBlock) ==
                    expected[static_cast<size_t>(s)]);
        const osd::EcState state = storage_.EcState(device, file);
        EXPECT_EQ(state.commit_id(), commit_id);
        EXPECT_FALSE(state.dirty());
        const int64_t objects = (size + kObject - 1) / kObject;
        ASSERT_EQ(state.object_commit_ids_size(), objects);
        for (int64_t o = 0; o < objects; ++o) {
          EXPECT_EQ(state.object_commit_ids(static_cast<int>(o)), commit_id);
          EXPECT_EQ(storage_.ObjectCommitId(device, file, o), commit_id);
        }
      }
    }
    ++commit_id;
  }
}

// The coder's own vectors: blocks filled with 1, 2, 3, 4 code to 0x48 and 0x0f.
TEST_F(MetadataCodedFileTest, ParityMatchesTheCodersVectors) {
  MetadataService::StorageLayout layout;
  layout.segments = {Coded(0, 4 * kObject, 4, 2)};
  metadata_.SetStorageLayout(layout);
  const int64_t id = metadata_.CreateFile(MetadataService::kRootId, "vectors");
  std::string data;
  for (int32_t row = 0; row < 2; ++row) {
    for (char fill = 1; fill <= 4; ++fill) data.append(kBlock, fill);
  }
  metadata_.LayCodedFile(&storage_, kVolume, id, data);
  EXPECT_TRUE(storage_.Contents(5, StripeFile(id, 0, 4), kObject, kBlock) ==
              std::string(2 * kBlock, '\x48'));
  EXPECT_TRUE(storage_.Contents(6, StripeFile(id, 0, 5), kObject, kBlock) ==
              std::string(2 * kBlock, '\x0f'));
  EXPECT_TRUE(storage_.Contents(3, StripeFile(id, 0, 2), kObject, kBlock) ==
              std::string(2 * kBlock, '\x03'));
}

TEST_F(MetadataCodedFileTest, RefusalsLayNothing) {
  struct Case {
    const char* name;
    std::optional<std::vector<MetadataService::SegmentLayout>> layout;  // none: not configured
    bool known_file;
    int64_t size;
    int expected_errno;
  };
  MetadataService::SegmentLayout replicated;
  replicated.length = 4 * kObject;
  const Case cases[] = {
      {"unknown file", std::vector{Coded(0, 4 * kObject, 4, 2)}, false, 10, ENOENT},
      {"no layout", std::nullopt, true, 10, EINVAL},
      {"replicated segment", std::vector{replicated}, true, 10, EINVAL},
      {"beyond the last segment", std::vector{Coded(0, 4 * kObject, 4, 2)}, true,
       4 * kObject + 1, EINVAL},
      {"coded then replicated",
       std::vector{Coded(0, 4 * kObject, 4, 2), [] {
                     MetadataService::SegmentLayout second;
                     second.start_offset = 4 * kObject;
                     return second;
                   }()},
       true, 4 * kObject + 1, EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    standin::RpcServer server;
    MetadataService metadata(&server);
    if (c.layout.has_value()) {
      MetadataService::StorageLayout layout;
      layout.segments = *c.layout;
      metadata.SetStorageLayout(layout);
    }
    const int64_t id = c.known_file ? metadata.CreateFile(MetadataService::kRootId, "f") : 99;
    int error = 0;
    try {
      metadata.LayCodedFile(&storage_, kVolume, id, Pattern(c.size));
    } catch (const PosixErrorException& e) {
      error = e.posix_errno();
    }
    EXPECT_EQ(error, c.expected_errno);
    EXPECT_EQ(storage_.StoredBytes(), 0);
    if (c.known_file) EXPECT_EQ(metadata.GetStat(id)->posix_attrs().size(), 0u);
  }
}

TEST(MetadataEncryptedCodedFileTest, TheCipherMatchesThePublishedVectors) {
  for (const testing::XtsVector& vector : testing::kIeee1619Vectors) {
    SCOPED_TRACE(vector.name);
    EXPECT_EQ(MetadataService::XtsEncryptBlock(vector.method, testing::FromHex(vector.key),
                                               vector.block_number,
                                               testing::FromHex(vector.plaintext)),
              testing::FromHex(vector.ciphertext));
  }
  EXPECT_THROW(MetadataService::XtsEncryptBlock(pbrpc::AES_XTS_256, std::string(32, 'k'), 0,
                                                std::string(16, 'p')),
               PosixErrorException);
}

TEST_F(MetadataCodedFileTest, EncryptedStripesHoldCipherBlocksAndParityOfEachRowsForm) {
  // The halves differ: XTS refuses a key whose two halves are equal.
  const std::string key = "0123456789abcdefghijklmnopqrstuv";
  MetadataService::SegmentLayout segment = Coded(0, 8 * 4 * kObject, 4, 2);
  segment.persistent_format = pbrpc::V3_METADATA_HEADER_4K_BLOCK_LENGTH;
  segment.encryption_key = key;
  MetadataService::StorageLayout layout;
  layout.segments = {segment};
  pbrpc::FileEncryptionContext context;
  context.set_key_owner(pbrpc::FileEncryptionContext::SYSTEM);
  context.set_file_encryption_method(pbrpc::AES_XTS_128);
  layout.encryption_context = context;
  metadata_.SetStorageLayout(layout);
  using Form = MetadataService::ZeroBlockForm;
  const int64_t blocks_per_object = kObject / kBlock;
  // Each case: one row and a block row of data on stripes 0 and 1 (the last 100 bytes long):
  // stripes 2 and 3 hold nothing in that block row of row 1.
  const int64_t size = 4 * kObject + kBlock + 100;
  const std::string data = Pattern(size);
  for (const Form form : {Form::kAtPlace, Form::kLegacy, Form::kPlain}) {
    SCOPED_TRACE(static_cast<int>(form));
    const int64_t id =
        metadata_.CreateFile(MetadataService::kRootId, "e" + std::to_string(static_cast<int>(form)));
    const int64_t first_device = 1;
    metadata_.LayEncryptedCodedFile(&storage_, kVolume, id, data, {{1, form}});
    ASSERT_EQ(metadata_.GetStat(id)->posix_attrs().size(), static_cast<uint64_t>(size));
    // Block row 0 of row 1: stripe block 4 of every stripe.
    const int64_t t = blocks_per_object;
    std::vector<std::string> coded;
    for (int32_t i = 0; i < 4; ++i) {
      const int64_t j = t * 4 + i;
      const std::optional<StorageCluster::StoredBlock> stored =
          storage_.Block(first_device + i, StripeFile(id, 0, i), 1, 0);
      if (j * kBlock >= size) {
        EXPECT_FALSE(stored.has_value()) << "stripe " << i;
        const std::string zeros(kBlock, '\0');
        coded.push_back(form == Form::kPlain ? zeros
                                             : MetadataService::XtsEncryptBlock(
                                                   pbrpc::AES_XTS_128, key,
                                                   form == Form::kLegacy ? 0 : 4, zeros));
        continue;
      }
      ASSERT_TRUE(stored.has_value()) << "stripe " << i;
      std::string plain = data.substr(static_cast<size_t>(j * kBlock), kBlock);
      EXPECT_EQ(stored->block_length, static_cast<int32_t>(plain.size()));
      plain.resize(kBlock, '\0');
      EXPECT_EQ(stored->data, MetadataService::XtsEncryptBlock(pbrpc::AES_XTS_128, key, 4, plain));
      coded.push_back(stored->data);
    }
    for (int32_t p = 0; p < 2; ++p) {
      const std::optional<StorageCluster::StoredBlock> stored =
          storage_.Block(first_device + 4 + p, StripeFile(id, 0, 4 + p), 1, 0);
      ASSERT_TRUE(stored.has_value());
      std::string parity(kBlock, '\0');
      for (size_t y = 0; y < parity.size(); ++y) {
        uint8_t sum = 0;
        for (int32_t i = 0; i < 4; ++i) {
          sum ^= testing::GfMul(testing::CauchyCoefficient(4, p, i),
                                static_cast<uint8_t>(coded[static_cast<size_t>(i)][y]));
        }
        parity[y] = static_cast<char>(sum);
      }
      EXPECT_TRUE(stored->data == parity) << "parity stripe " << p;
    }
    // Sizes: data bytes on the data stripes, whole block rows on the parity stripes.
    EXPECT_EQ(storage_.SizeRecord(first_device + 1, StripeFile(id, 0, 1)).size_in_bytes(),
              kObject + 100);
    EXPECT_EQ(storage_.SizeRecord(first_device + 2, StripeFile(id, 0, 2)).size_in_bytes(),
              kObject);
    EXPECT_EQ(storage_.SizeRecord(first_device + 5, StripeFile(id, 0, 5)).size_in_bytes(),
              kObject + kBlock);
    EXPECT_EQ(storage_.EcState(first_device + 5, StripeFile(id, 0, 5)).object_commit_ids_size(),
              2);
  }
  // Without a key nothing is laid.
  segment.encryption_key.clear();
  layout.segments = {segment};
  metadata_.SetStorageLayout(layout);
  const int64_t keyless = metadata_.CreateFile(MetadataService::kRootId, "keyless");
  const int64_t before = storage_.StoredBytes();
  EXPECT_THROW(metadata_.LayEncryptedCodedFile(&storage_, kVolume, keyless, data, {}),
               PosixErrorException);
  EXPECT_EQ(storage_.StoredBytes(), before);
}

}  // namespace metadata_coded_file_test
}  // namespace kelvane

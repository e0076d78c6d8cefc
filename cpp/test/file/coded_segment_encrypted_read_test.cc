// Reads of an encrypted 4+2 coded file laid by the stand-in (AES-XTS per block computed there
// by OpenSSL, parity over the encrypted blocks from the erasure-code library), with a data
// stripe lost so that its pieces come from the recovery: a row whose blocks without data were
// coded as encrypted zeros at their place, one in the legacy form (encrypted at object 0),
// which reads with a single warning, and one of neither form, which no read accepts.
#include <cerrno>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/kelvane_exception.h"
#include "cache/read_result.h"
#include "ec/ec_state_holder.h"
#include "file/coded_segment.h"
#include "file/coded_test_geometry.h"
#include "file/file_options.h"
#include "file/plain_file.h"
#include "file/plain_file_fixture.h"
#include "io/file_segment.h"
#include "testing/log_capture.h"
#include "threads/mutex.h"

namespace kelvane {
namespace coded_segment_encrypted_read_test {

using standin::MetadataService;

using namespace testing::coded_geometry;
// Two full rows, then one full block and 100 bytes: in block row 0 of row 2 stripes 2 and 3
// hold nothing, so a decode of that block row checks the form of their zero blocks.
constexpr int64_t kSize = 2 * kRowBytes + kB + 100;

std::string Pattern(int64_t size) {
  std::string bytes(static_cast<size_t>(size), '\0');
  for (int64_t i = 0; i < size; ++i) bytes[static_cast<size_t>(i)] = static_cast<char>(i % 253 + i / 9000);
  return bytes;
}

class CodedSegmentEncryptedReadTest : public testing::PlainFileFixture {
 protected:
  static MetadataService::StorageLayout Layout() {
    MetadataService::StorageLayout layout = testing::MakeLayout(1, kSegment, kK, 1, kObject, kB);
    layout.segments[0].code_stripe_count = kM;
    layout.segments[0].required_code_stripe_writes = 1;
    layout.segments[0].persistent_format = pbrpc::V3_METADATA_HEADER_4K_BLOCK_LENGTH;
    // The halves differ: XTS refuses a key whose two halves are equal.
    layout.segments[0].encryption_key = "0123456789abcdefghijklmnopqrstuv";
    pbrpc::FileEncryptionContext context;
    context.set_key_owner(pbrpc::FileEncryptionContext::SYSTEM);
    context.set_file_encryption_method(pbrpc::AES_XTS_128);
    layout.encryption_context = context;
    layout.ec_version = 2;
    return layout;
  }
  void TearDown() override {
    cluster_.ClearFaults();
    if (file() != nullptr) {
      EXPECT_EQ(CloseFile(), "");
    }
  }
  // The encrypted file laid with row 2's zero blocks in `form`, opened read-write.
  void OpenLaid(const std::string& name, MetadataService::ZeroBlockForm form) {
    const testing::PlainFileSetup setup = ExistingFile(name, Layout());
    const std::optional<int64_t> id = metadata_.Lookup(MetadataService::kRootId, name);
    ASSERT_TRUE(id.has_value());
    metadata_.SetStorageLayout(Layout());
    metadata_.LayEncryptedCodedFile(&cluster_, kVolumeUuid, *id, Pattern(kSize), {{2, form}});
    OpenFile(setup);
    ASSERT_NE(segment(), nullptr);
  }
  CodedSegment* segment() {
    ReaderLock lock(file()->layout_lock_for_testing());
    FileSegment* found = file()->FindSegment(0).second;
    if (found == nullptr) return nullptr;
    return dynamic_cast<CodedSegment*>(found->base_segment());
  }
  // Every call to the stripe's device is answered ENTITY_NOT_FOUND.
  void LoseStripe(int32_t stripe) {
    standin::StorageCluster::Fault fault;
    fault.device_id = StripeDevices(0, stripe).at(0);
    fault.count = -1;
    fault.error_type = pbrpc::ENTITY_NOT_FOUND;
    fault.message = "No such stripe file";
    cluster_.AddFault(fault);
  }
  // A read of the range through the plain file; `*error` gets what it threw.
  int64_t ReadRange(int64_t offset, int64_t size, std::string* out,
                    std::optional<EcErrorException>* error) {
    out->assign(static_cast<size_t>(size), static_cast<char>(0xAA));
    ReadResultCollector collector(size, reinterpret_cast<uint8_t*>(out->data()));
    try {
      return file()->Read(collector.GetView(), Range(offset, size), false, FileIoCallback(), 0,
                          nullptr);
    } catch (const EcErrorException& e) {
      error->emplace(e);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "not an erasure-coding error: " << e.what();
    }
    return kThrew;
  }
};

TEST_F(CodedSegmentEncryptedReadTest, ReadsThroughRecoveryAndALegacyRowWarnsOnce) {
  struct Case {
    const char* name;
    MetadataService::ZeroBlockForm form;
    int warnings;
  };
  const Case cases[] = {{"zero blocks at their place", MetadataService::ZeroBlockForm::kAtPlace, 0},
                        {"legacy zero blocks", MetadataService::ZeroBlockForm::kLegacy, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenLaid(c.name, c.form);
    const std::string expected = Pattern(kSize);
    std::string healthy;
    std::optional<EcErrorException> error;
    ASSERT_EQ(ReadRange(0, kSize, &healthy, &error), kSize);
    EXPECT_TRUE(healthy == expected) << "the stripes do not decrypt to the laid bytes";
    ASSERT_EQ(CloseFile(), "");

    // Data stripe 1 lost: its pieces (the 100 bytes of row 2 among them) are decoded from
    // the others; the cache keeps the decoded ciphertext, the read decrypts it.
    testing::PlainFileSetup setup;
    setup.layout = Layout();
    setup.file_name = c.name;
    setup.open_flags = pbrpc::SYSTEM_V_FCNTL_H_O_RDWR;
    LoseStripe(1);
    const CounterMetric& inconsistent = GetErasureCodingMetrics().inconsistent_erasure_coding;
    const int64_t inconsistent_before = inconsistent.Get();
    testing::LogCapture log;
    OpenFile(setup);
    std::string recovered;
    ASSERT_EQ(ReadRange(0, kSize, &recovered, &error), kSize) << (error ? error->what() : "");
    EXPECT_TRUE(recovered == expected) << "the recovered stripe does not decrypt to the laid bytes";
    EXPECT_EQ(segment()->ec_state_holder()->GetStripeHealth(1), StripeHealth::LOST);
    // One decode of the legacy block row: one warning, and nothing counted as inconsistent.
    EXPECT_EQ(log.Count("uses legacy erasure code zero block encryption"), c.warnings);
    EXPECT_EQ(inconsistent.Get(), inconsistent_before);
    // Read again, alone: the row was let go, so it is decoded (and told) again.
    ASSERT_EQ(ReadRange(2 * kRowBytes, kB + 100, &recovered, &error), kB + 100);
    EXPECT_TRUE(recovered == expected.substr(2 * kRowBytes));
    EXPECT_EQ(log.Count("uses legacy erasure code zero block encryption"), 2 * c.warnings);
    cluster_.ClearFaults();
    ASSERT_EQ(CloseFile(), "");
  }
}

TEST_F(CodedSegmentEncryptedReadTest, ACodeWordOfNeitherFormFailsAndIsCounted) {
  OpenLaid("neither", MetadataService::ZeroBlockForm::kPlain);
  const std::string expected = Pattern(kSize);
  LoseStripe(1);
  const CounterMetric& inconsistent = GetErasureCodingMetrics().inconsistent_erasure_coding;
  const int64_t before = inconsistent.Get();
  testing::LogCapture log;
  // The rows coded as clients code them still read through the recovery.
  std::string bytes;
  std::optional<EcErrorException> error;
  ASSERT_EQ(ReadRange(0, 2 * kRowBytes, &bytes, &error), 2 * kRowBytes);
  EXPECT_TRUE(bytes == expected.substr(0, 2 * kRowBytes));
  // Row 2's block of stripe 1 cannot be decoded in either form.
  EXPECT_EQ(ReadRange(2 * kRowBytes + kB, 100, &bytes, &error), kThrew);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->ec_error(), EcErrorException::CONSISTENCY_CHECK_SEGMENT_INCONSISTENT)
      << error->what();
  EXPECT_NE(std::string(error->what()).find("has inconsistent erasure code"), std::string::npos)
      << error->what();
  EXPECT_EQ(inconsistent.Get(), before + 1);
  EXPECT_EQ(log.Count("uses legacy erasure code zero block encryption"), 1);
  // Nothing of the failed decode was kept: the bytes of the healthy stripe still read.
  ASSERT_EQ(ReadRange(2 * kRowBytes, kB, &bytes, &error), kB);
  EXPECT_TRUE(bytes == expected.substr(2 * kRowBytes, kB));
}

}  // namespace coded_segment_encrypted_read_test
}  // namespace kelvane

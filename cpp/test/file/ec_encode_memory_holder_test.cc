// The buffer table of one block row's encode: stripe numbers address data then parity, and
// the dump of block contents stays out of the log unless asked for, short, and never shows
// encrypted stripes.
#include "file/ec_encode_memory_holder.h"

#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "base/crc32c.h"
#include "file/file_options.h"
#include "testing/scoped_option.h"

namespace kelvane {
namespace ec_encode_memory_holder_test {

TEST(EcEncodeMemoryHolderTest, StripeNumbersAddressDataThenParity) {
  char buffers[6][4] = {};
  EcEncodeMemoryHolder table("file", 4, 2, 3);
  for (int32_t s = 0; s < 6; ++s) table.SetData(s, buffers[s]);
  for (int32_t s = 0; s < 6; ++s) EXPECT_EQ(table.GetData(s), buffers[s]) << s;
  EXPECT_EQ(table.data()[3], reinterpret_cast<uint8_t*>(buffers[3]));
  // Stripe k + j is parity block j.
  EXPECT_EQ(table.parity()[0], reinterpret_cast<uint8_t*>(buffers[4]));
  EXPECT_EQ(table.parity()[1], reinterpret_cast<uint8_t*>(buffers[5]));
}

TEST(EcEncodeMemoryHolderDeathTest, ABufferIsSetBeforeItIsRead) {
  EcEncodeMemoryHolder table("some_file", 2, 1, 0);
  EXPECT_DEATH(table.GetData(1), "Assertion has failed data_\\[stripe_no\\] != nullptr: some_file 1");
  EXPECT_DEATH(table.GetData(2),
               "Assertion has failed parity_\\[stripe_no - num_data_\\] != nullptr: some_file 2");
  EXPECT_DEATH(table.SetData(0, nullptr), "Assertion has failed ptr != nullptr: some_file 0");
}

TEST(EcEncodeMemoryHolderTest, BlockContentsAreDumpedOnlyWhenAskedShortAndNeverEncrypted) {
  std::string data(100, '\x01');
  data[0] = '\xff';  // a signed byte: -1
  std::string parity(100, '\x02');
  const auto fill = [&](EcEncodeMemoryHolder* table) {
    table->SetData(0, data.data());
    table->SetData(1, parity.data());
  };
  EcEncodeMemoryHolder plain("file", 1, 1, 5);
  fill(&plain);
  EcEncodeMemoryHolder encrypted("file", 1, 1, 5, /*encrypted=*/true);
  fill(&encrypted);

  EXPECT_EQ(plain.DataDumpText("row", 100), "") << "off by default";
  {
    testing::ScopedOption<bool> dump(&kEcDebugDumpBlockData, true);
    const std::string text = plain.DataDumpText("row", 100);
    ASSERT_EQ(text.rfind("row [0 | ", 0), 0u) << text;
    EXPECT_NE(text.find("] -1 1 1 "), std::string::npos) << text;
    // At most 64 bytes of each buffer; the parity buffer is numbered k + 0.
    std::ostringstream parity_part;
    parity_part << "[1 | " << static_cast<const void*>(parity.data()) << "] ";
    for (int32_t i = 0; i < EcEncodeMemoryHolder::kMaxDumpedBytes; ++i) parity_part << "2 ";
    ASSERT_GE(text.size(), parity_part.str().size());
    EXPECT_EQ(text.substr(text.size() - parity_part.str().size()), parity_part.str());
    EXPECT_EQ(encrypted.DataDumpText("row", 100), "");
  }
  const std::string sums = plain.ChecksumDumpText("row", 100);
  EXPECT_NE(sums.find("row 5 [0 | "), std::string::npos) << sums;
  EXPECT_NE(sums.find(std::to_string(Crc32c(parity.data(), 100))), std::string::npos) << sums;
}

}  // namespace ec_encode_memory_holder_test
}  // namespace kelvane

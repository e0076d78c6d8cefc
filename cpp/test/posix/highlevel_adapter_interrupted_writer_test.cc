// A writer of a coded 4+2 file killed between write-back and commit, as a real process: the
// child (this test program, running its one disabled test) overwrites 8 MiB of a committed
// 16 MiB file over the test's stand-in cluster while the devices hold some of its calls; the
// test kills it with SIGKILL, lets its leases end and writes through an adapter of its own,
// whose first write restores the segment. What the devices hold afterwards is checked against
// the data placement and parity computed here with the erasure-code library.
#include <isa-l.h>
#include <signal.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cache/read_result.h"
#include "file/file_options.h"
#include "posix/adapter_fixture.h"
#include "standin/storage_service.h"
#include "testing/scoped_child_process.h"
#include "testing/scoped_option.h"

extern char** environ;

namespace kelvane {
namespace highlevel_adapter_interrupted_writer_test {

using namespace std::chrono_literals;
using standin::StorageCluster;

constexpr int32_t kK = 4;
constexpr int32_t kM = 2;
constexpr int32_t kN = kK + kM;
constexpr int32_t kB = 4096;
constexpr int64_t kObject = 256 * 1024;
constexpr int64_t kRowBytes = kK * kObject;  // 1 MiB of file data per row
constexpr int64_t kFileBytes = 16 * kRowBytes;
constexpr int64_t kOverwriteAt = 4 * kRowBytes;
constexpr int64_t kOverwriteBytes = 8 * kRowBytes;

constexpr char kRegistryVariable[] = "KELVANE_TEST_WRITER_REGISTRY";
constexpr char kFastOverwritesVariable[] = "KELVANE_TEST_WRITER_FAST_OVERWRITES";

std::string Content(int64_t offset, int64_t size, int32_t seed) {
  std::string bytes(static_cast<size_t>(size), '\0');
  for (int64_t i = 0; i < size; ++i) {
    bytes[static_cast<size_t>(i)] =
        static_cast<char>(((offset + i) * 131 + seed * 29 + (offset + i) / 4093) & 0xff);
  }
  return bytes;
}

standin::MetadataService::StorageLayout CodedLayout() {
  standin::MetadataService::SegmentLayout coded;
  coded.stripe_count = kK;
  coded.code_stripe_count = kM;
  coded.replication_factor = 1;
  coded.block_size = kB;
  coded.object_size = kObject;
  coded.required_code_stripe_writes = 1;
  coded.length = kFileBytes;
  standin::MetadataService::StorageLayout layout;
  layout.segments = {coded};
  layout.ec_version = 2;
  return layout;
}

class InterruptedWriterTest : public testing::AdapterFixture {
 protected:
  InterruptedWriterTest() : AdapterFixture(kN) {}

  void SetUp() override {
    standin::MetadataService* metadata = cluster_.metadata(alpha_uuid_);
    metadata->SetStorageLayout(CodedLayout());
    file_id_ = metadata->CreateFile(standin::MetadataService::kRootId, "f");
    laid_ = Content(0, kFileBytes, 1);
    metadata->LayCodedFile(&cluster_.storage(), alpha_uuid_, file_id_, laid_);
  }

  std::string StripeFile(int32_t stripe) const {
    return alpha_uuid_ + ":" + std::to_string(file_id_) + "#0," + std::to_string(stripe);
  }

  // The writer: this program running the disabled child test against our cluster.
  std::unique_ptr<testing::ScopedChildProcess> StartWriter(bool fast_overwrites) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
    environment.push_back(std::string(kRegistryVariable) + "=" + cluster_.registry_address());
    environment.push_back(std::string(kFastOverwritesVariable) + "=" +
                          (fast_overwrites ? "1" : "0"));
    return std::make_unique<testing::ScopedChildProcess>(
        std::vector<std::string>{"/proc/self/exe",
                                 "--gtest_filter=InterruptedWriterChild.DISABLED_Overwrites",
                                 "--gtest_also_run_disabled_tests"},
        environment);
  }

  // Kills the writer once `held` of its calls are held, then ends the holds and its leases.
  void KillWriterWhenHeld(testing::ScopedChildProcess* writer, size_t held) {
    ASSERT_TRUE(cluster_.storage().WaitForHeldCalls(held, 120s));
    ASSERT_EQ(kill(writer->pid(), SIGKILL), 0);
    const int status = writer->Wait();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    cluster_.storage().DropHeldCalls();
    cluster_.storage().ExpireLocks(osd::Lock::EC_LEASE);
  }

  // Another client's first write: 1000 bytes at `offset`, synced. Returns them.
  std::string WriteAsAnotherClient(int64_t offset) {
    HighlevelAdapter* adapter = StartAdapter();
    FileHandle* file = nullptr;
    EXPECT_EQ(adapter->open("/alpha/f", O_RDWR, &file, nullptr, false, false, nullptr, false), 0);
    const std::string bytes = Content(offset, 1000, 3);
    EXPECT_EQ(adapter->write(bytes.data(), bytes.size(), offset, false, file, {}),
              static_cast<int64_t>(bytes.size()));
    EXPECT_EQ(adapter->fsync(file, false), 0);
    EXPECT_EQ(adapter->release(0, &file), 0);
    return bytes;
  }

  std::string ReadBack() {
    HighlevelAdapter* adapter = StartAdapter();
    FileHandle* file = nullptr;
    EXPECT_EQ(adapter->open("/alpha/f", O_RDONLY, &file, nullptr, false, false, nullptr, false),
              0);
    std::string back(static_cast<size_t>(kFileBytes + 1), '\0');
    ReadResultCollector collector(static_cast<int64_t>(back.size()),
                                  reinterpret_cast<uint8_t*>(back.data()));
    const int read = adapter->read(collector.GetView(), back.size(), 0, file, {});
    EXPECT_EQ(adapter->release(0, &file), 0);
    back.resize(static_cast<size_t>(std::max(read, 0)));
    return back;
  }

  // Every row on the devices: all stripes at one object commit id, the data stripes holding
  // the row's bytes of `expected` (the whole file) and the parity stripes the code of them.
  void ExpectRowsConsistent(const std::string& expected) {
    std::vector<std::string> stored(kN);
    for (int32_t s = 0; s < kN; ++s) {
      stored[s] = cluster_.storage().Contents(s + 1, StripeFile(s), kObject, kB);
      stored[s].resize(static_cast<size_t>(kFileBytes / kK), '\0');
      EXPECT_FALSE(cluster_.storage().EcState(s + 1, StripeFile(s)).dirty()) << s;
    }
    std::vector<uint8_t> matrix(kN * kK);
    std::vector<uint8_t> tables(kK * kM * 32);
    gf_gen_cauchy1_matrix(matrix.data(), kN, kK);
    ec_init_tables(kK, kM, matrix.data() + kK * kK, tables.data());
    for (int64_t row = 0; row < kFileBytes / kRowBytes; ++row) {
      std::set<int64_t> ids;
      std::string listed;
      for (int32_t s = 0; s < kN; ++s) {
        const int64_t id = cluster_.storage().ObjectCommitId(s + 1, StripeFile(s), row);
        ids.insert(id);
        listed += " " + std::to_string(id);
      }
      EXPECT_EQ(ids.size(), 1u) << "row " << row << " holds several versions:" << listed;
      int data_mismatches = 0;
      int parity_mismatches = 0;
      for (int64_t j = 0; j < kObject / kB; ++j) {
        const int64_t at = row * kObject + j * kB;
        uint8_t* in[kK];
        std::string parity[kM];
        uint8_t* out[kM];
        for (int32_t i = 0; i < kK; ++i) {
          const int64_t file_offset = row * kRowBytes + (j * kK + i) * kB;
          if (stored[i].compare(static_cast<size_t>(at), kB, expected, file_offset, kB) != 0) {
            ++data_mismatches;
          }
          in[i] = reinterpret_cast<uint8_t*>(stored[i].data() + at);
        }
        for (int32_t p = 0; p < kM; ++p) {
          parity[p].assign(kB, '\0');
          out[p] = reinterpret_cast<uint8_t*>(parity[p].data());
        }
        ec_encode_data(kB, kK, kM, tables.data(), in, out);
        for (int32_t p = 0; p < kM; ++p) {
          if (stored[kK + p].compare(static_cast<size_t>(at), kB, parity[p]) != 0) {
            ++parity_mismatches;
          }
        }
      }
      EXPECT_EQ(data_mismatches, 0) << "row " << row;
      EXPECT_EQ(parity_mismatches, 0) << "row " << row;
    }
  }

  int64_t file_id_ = 0;
  std::string laid_;
};

TEST_F(InterruptedWriterTest, RowsThatReachedEveryDeviceAreRolledForward) {
  // The writer's commit never reaches a device: every row it wrote back is on all stripes.
  cluster_.storage().HoldCalls(-1, StorageCluster::kCommitEcStateProcId);
  std::unique_ptr<testing::ScopedChildProcess> writer = StartWriter(/*fast_overwrites=*/true);
  KillWriterWhenHeld(writer.get(), kN);
  CounterMetric& restored = GetErasureCodingMetrics().restored_segments;
  const int64_t before = restored.Get();
  const std::string other = WriteAsAnotherClient(100);
  EXPECT_EQ(restored.Get(), before + 1);
  bool told = false;
  for (const pbrpc::UpdateFileSizeRequest& sent :
       cluster_.metadata(alpha_uuid_)->update_file_size_requests()) {
    told |= sent.restored_ec_file();
  }
  EXPECT_TRUE(told);

  std::string expected = laid_;
  expected.replace(kOverwriteAt, kOverwriteBytes, Content(kOverwriteAt, kOverwriteBytes, 2));
  expected.replace(100, other.size(), other);
  const std::string back = ReadBack();
  ASSERT_EQ(back.size(), expected.size());
  EXPECT_TRUE(back == expected) << "the file does not read back as written";
  ExpectRowsConsistent(expected);
}

TEST_F(InterruptedWriterTest, ARowOnTwoStripesOnlyIsRolledBack) {
  // Full-row write-backs whose calls to the four data stripes never arrive (writes of new data
  // and moves of the others' object commit ids alike): the new version reaches the two parity
  // stripes alone.
  for (int64_t device = 1; device <= kK; ++device) {
    cluster_.storage().HoldCalls(device, StorageCluster::kWriteProcId);
    cluster_.storage().HoldCalls(device, StorageCluster::kUpdateEcObjectCommitIdProcId);
  }
  std::unique_ptr<testing::ScopedChildProcess> writer = StartWriter(/*fast_overwrites=*/false);
  // The parity stripes' writes are not held but may still be on their way when the data
  // stripes' are: the writer dies only once both parity stripes took the new version.
  ASSERT_TRUE(cluster_.storage().WaitForHeldCalls(kK, 120s));
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  auto parity_written = [&] {
    for (int32_t s = kK; s < kN; ++s) {
      if (!cluster_.storage().EcState(s + 1, StripeFile(s)).dirty()) return false;
    }
    return true;
  };
  while (!parity_written() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(parity_written()) << "the parity stripes never took the writer's rows";
  KillWriterWhenHeld(writer.get(), kK);
  CounterMetric& restored = GetErasureCodingMetrics().restored_segments;
  const int64_t before = restored.Get();
  const std::string other = WriteAsAnotherClient(kFileBytes - 3000);
  EXPECT_EQ(restored.Get(), before + 1);

  // Nothing of the writer was synced: the file is what was laid, and the other write.
  std::string expected = laid_;
  expected.replace(kFileBytes - 3000, other.size(), other);
  const std::string back = ReadBack();
  ASSERT_EQ(back.size(), expected.size());
  EXPECT_TRUE(back == expected) << "the file does not read back as laid";
  ExpectRowsConsistent(expected);
}

// The writer process: overwrites [4 MiB, 12 MiB) in pieces of 1 MiB and syncs; the test kills
// it while its calls are held. Skipped unless started by the test above.
TEST(InterruptedWriterChild, DISABLED_Overwrites) {
  const char* registry = std::getenv(kRegistryVariable);
  if (registry == nullptr) GTEST_SKIP() << "started by InterruptedWriterTest only";
  const char* fast = std::getenv(kFastOverwritesVariable);
  testing::ScopedOption<bool> fast_overwrites(&kEcEnableFastOverwrites,
                                              fast == nullptr || std::string(fast) != "0");
  ScopedGlobalBufferPool buffer_pool;
  testing::TestOperationContext context;
  context.Update(1000, 100, 4242, "writer", 022);
  context.SetNames("alice", "users");
  SetCurrentOperationContext(&context);
  FuseOptions options;
  options.registry_addresses_ = {registry};
  options.hostname_ = "localhost";
  options.no_statuspage_server_ = true;
  options.no_timesync_ = true;
  options.no_metric_pushes_ = true;
  options.connect_timeout_ = 5;
  HighlevelAdapter adapter("interrupted_writer", &options, kServiceTypeClient, nullptr, nullptr);
  adapter.CreateClient();
  FileHandle* file = nullptr;
  ASSERT_EQ(adapter.open("/alpha/f", O_RDWR, &file, nullptr, false, false, nullptr, false), 0);
  for (int64_t done = 0; done < kOverwriteBytes; done += kRowBytes) {
    const std::string piece = Content(kOverwriteAt + done, kRowBytes, 2);
    ASSERT_EQ(adapter.write(piece.data(), piece.size(), kOverwriteAt + done, false, file, {}),
              static_cast<int64_t>(piece.size()));
  }
  adapter.fsync(file, false);
  // Never reached while the calls are held; the test kills the process first.
  ADD_FAILURE() << "the writer's sync returned";
}

}  // namespace highlevel_adapter_interrupted_writer_test
}  // namespace kelvane

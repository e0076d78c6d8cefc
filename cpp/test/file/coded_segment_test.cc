// The coded segment of a 4+2 file over six stand-in devices, built by the plain file from the
// metadata stand-in's coded layout: construction, stripe states from the devices, sizes
// derived and repaired from the stripes' answers, health and the refused truncate.
#include <cerrno>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/kelvane_exception.h"
#include "cache/object_cache_io.h"
#include "cache/read_result.h"
#include "ec/ec_lease_holder.h"
#include "ec/ec_state_holder.h"
#include "file/coded_segment.h"
#include "file/plain_file.h"
#include "file/plain_file_fixture.h"
#include "io/file_segment.h"
#include "testing/log_capture.h"
#include "threads/mutex.h"

namespace kelvane {
namespace coded_segment_test {

using standin::MetadataService;
using standin::StorageCluster;

// One row of the segment is four data objects of 128 KiB, 512 KiB in all, and the segment holds
// ten rows, 5242880 bytes. A stripe file therefore ends at ten objects, 1310720 bytes, and carries
// at most ten object commit ids; the tests below rely on both limits.
constexpr int32_t kCodedData = 4;
constexpr int32_t kCodedStripes = 6;
constexpr int64_t kCodedObject = 128 * 1024;
constexpr int32_t kCodedBlock = 4096;
constexpr int64_t kCodedLength = 10 * kCodedData * kCodedObject;

// MakeLayout is given the four data stripes, and the two code stripes are added to the segment
// afterwards, which makes the six stripes the tests count. One required code stripe write is fewer
// than the two code stripes there are.
MetadataService::StorageLayout CodedLayout() {
  MetadataService::StorageLayout layout =
      testing::MakeLayout(1, kCodedLength, kCodedData, 1, kCodedObject, kCodedBlock);
  layout.segments[0].code_stripe_count = kCodedStripes - kCodedData;
  layout.segments[0].required_code_stripe_writes = 1;
  layout.ec_version = 2;
  return layout;
}

// Builds a clean state with no object commit ids, so it says nothing about single rows. The
// ungraceful flag is set just when asked for and otherwise stays unset.
osd::EcState Committed(int64_t commit_id, bool ungracefully_closed = false) {
  osd::EcState state;
  state.set_commit_id(commit_id);
  state.set_dirty(false);
  if (ungracefully_closed) state.set_ungracefully_closed(true);
  return state;
}

// The size is the length of one stripe file, not of the whole file: 8192 from each of the four
// data stripes stands for 32 KiB of file data.
pbrpc::OSDWriteResponse SizeAnswer(int64_t size, int64_t epoch) {
  pbrpc::OSDWriteResponse response;
  response.set_size_in_bytes(size);
  response.set_truncate_epoch(epoch);
  return response;
}

// Prepares what the devices hold and then opens the file, so that a test can watch the segment
// pick up states and sizes. The usual order is to create and close the file, lay the stripes,
// reopen, and check that segment() is not null before using state(). Device numbers start at 1 and
// stripe numbers at 0, so a fault meant for stripe 3 goes to device 4.
class CodedSegmentTest : public testing::PlainFileFixture {
 protected:
  // Creates the file and closes it, so that later opens find an existing file.
  void CreateFile(const std::string& name) {
    testing::PlainFileSetup setup;
    setup.layout = CodedLayout();
    setup.file_name = name;
    OpenFile(setup);
    ASSERT_EQ(CloseFile(), "");
  }
  void OpenExisting(const std::string& name) {
    testing::PlainFileSetup setup;
    setup.layout = CodedLayout();
    setup.file_name = name;
    setup.open_flags = pbrpc::SYSTEM_V_FCNTL_H_O_RDWR;
    OpenFile(setup);
  }
  // Every stripe file committed at `commit_id`, `size` bytes at `epoch` (stripe s on device
  // s + 1).
  void LayStripes(int64_t commit_id, int64_t size, int64_t epoch) {
    // The states laid here have no object commit ids. Tests that need different stripes overwrite
    // single records after this call and before the file is opened.
    for (int32_t s = 0; s < kCodedStripes; ++s) {
      cluster_.SetEcState(s + 1, StripeFileId(0, s), Committed(commit_id));
      cluster_.SetSizeRecord(s + 1, StripeFileId(0, s), size, epoch);
    }
  }

  // The layout lock covers just the lookup and is released on return, so the pointer must be
  // fetched again after a close and reopen. The result is null when no segment starts at offset 0
  // or when the one found is not a coded segment.
  CodedSegment* segment() {
    ReaderLock lock(file()->layout_lock_for_testing());
    FileSegment* found = file()->FindSegment(0).second;
    if (found == nullptr) return nullptr;
    return dynamic_cast<CodedSegment*>(found->base_segment());
  }
  // Dereferences segment() unchecked, which is why the tests assert that it is not null right
  // after opening.
  EcStateHolder* state() { return segment()->ec_state_holder(); }

  // Every stripe HEALTHY at commit id 1, except those in `lost`.
  void InstallHealthy(const std::vector<int32_t>& lost = {}) {
    // Replaces what the state holder knows without asking a device. A stripe in `lost` changes its
    // health alone and still carries the state committed at id 1.
    auto states = std::make_unique<StripeStates>(kCodedStripes);
    for (StripeState& s : *states) {
      s.health = StripeHealth::HEALTHY;
      s.ec_state = Committed(1);
    }
    for (int32_t s : lost) (*states)[s].health = StripeHealth::LOST;
    state()->Update(&states);
  }

  size_t MetadataSizeCalls() {
    return metadata_
        .requests(MetadataService::kGetFileSizeAndTruncateEpochProcId,
                  MetadataService::kHighLevelInterfaceId)
        .size();
  }

  // The errno of what `call` threw (0: nothing), its text in `*text`.
  static int32_t ErrnoOf(const std::function<void()>& call, std::string* text) {
    // The POSIX handler has to stand first, because the general handler after it would otherwise
    // take the same exceptions and turn their errno into -1.
    try {
      call();
    } catch (const PosixErrorException& e) {
      *text = e.what();
      return e.posix_errno();
    } catch (const std::exception& e) {
      *text = e.what();
      return -1;
    }
    // On success `*text` is left as it was, so it can still hold the message of an earlier call
    // that used the same string.
    return 0;
  }
};

TEST_F(CodedSegmentTest, ANewFileIsBuiltWithUnusedStripesWithoutAsking) {
  testing::PlainFileSetup setup;
  setup.layout = CodedLayout();
  OpenFile(setup);
  ASSERT_NE(segment(), nullptr);
  EXPECT_TRUE(file()->IsErasureCoded());
  EXPECT_EQ(segment()->GetNumberOfStripes(), kCodedStripes);
  EXPECT_EQ(segment()->required_code_stripe_writes(), 1);
  // ec_version 2 of the answer is version 1 of the stripes.
  EXPECT_EQ(state()->GetEcVersion(), 1);
  for (int32_t s = 0; s < kCodedStripes; ++s) {
    EXPECT_EQ(state()->GetStripeHealth(s), StripeHealth::UNUSED) << s;
  }
  const nlohmann::json health = segment()->GetHealth();
  EXPECT_EQ(health["redundancy"], "EC4+2");
  EXPECT_EQ(health["status"], "OK");
  EXPECT_EQ(health["segment_start_offset"], 0);
  EXPECT_EQ(health["segment_length"], kCodedLength);
  // These counts come after GetHealth, so they also show that the health of unused stripes is told
  // without a request to the devices.
  EXPECT_TRUE(cluster_.requests(StorageCluster::kGetEcStateProcId).empty());
  EXPECT_TRUE(cluster_.requests(StorageCluster::kGetFileSizeProcId).empty());
  // The request at 4096 is widened to the whole segment, not to the 4096-byte block around it.
  EXPECT_EQ(segment()->GetBlockAlignedRange(4096, 1), Range(0, kCodedLength));

  // The file's health attribute carries the segment's document.
  std::string document;
  ASSERT_TRUE(file()->GetClientXattr("kelvane.health", &document));
  const nlohmann::json parsed = nlohmann::json::parse(document);
  ASSERT_EQ(parsed.at("segments").size(), 1u);
  EXPECT_EQ(parsed.at("segments")[0].at("redundancy"), "EC4+2");
  EXPECT_EQ(parsed.at("segments")[0].at("status"), "OK");
  std::string ec_state;
  ASSERT_TRUE(file()->GetClientXattr("kelvane.ec_state", &ec_state));
  EXPECT_NE(ec_state.find(state()->DebugString()), std::string::npos) << ec_state;
}

TEST_F(CodedSegmentTest, ANewFileReadsAsEmptyAndTruncatesToZero) {
  testing::PlainFileSetup setup;
  setup.layout = CodedLayout();
  OpenFile(setup);
  ASSERT_NE(segment(), nullptr);
  std::string out;
  std::string text;
  // The buffer starts as 'x' so that the zeros found afterwards must have been put there by the
  // read, even though it reports 0 bytes. In the same way `read` starts at -1, so a 0 can come
  // just from the call.
  out.assign(4096, 'x');
  int64_t read = -1;
  EXPECT_EQ(ErrnoOf([&] {
              ReadResultCollector collector(4096, reinterpret_cast<uint8_t*>(out.data()));
              read = file()->Read(collector.GetView(), Range(0, 4096), false, FileIoCallback(),
                                  0, nullptr);
            }, &text),
            0)
      << text;
  EXPECT_EQ(read, 0);
  EXPECT_EQ(out, std::string(4096, '\0'));
  EXPECT_EQ(ErrnoOf([&] { segment()->Truncate(0, 1); }, &text), 0) << text;
  EXPECT_EQ(segment()->GetFileSizeRecord().truncate_epoch(), 1);
  // Truncating an empty file still sends one request for each of the six stripes, code stripes
  // included, because the new truncate epoch has to reach them too.
  EXPECT_EQ(cluster_.requests(StorageCluster::kTruncateProcId).size(), 6u);
  EXPECT_EQ(ErrnoOf([&] { segment()->ReadDirtyAndDiscard(0, Range(0, 1), nullptr, nullptr, false); },
                    &text),
            -1);
  EXPECT_EQ(text, "EC underlays not implemented yet");
  // Nothing was buffered: sync and close have nothing to do.
  EXPECT_EQ(ErrnoOf([&] { segment()->Sync(); segment()->Flush(); }, &text), 0) << text;
  // The counts cover the whole test, so the read of the empty file above also went without a read
  // request to a device.
  EXPECT_TRUE(cluster_.requests(StorageCluster::kWriteProcId).empty());
  EXPECT_TRUE(cluster_.requests(StorageCluster::kReadProcId).empty());
}

TEST_F(CodedSegmentTest, HealthComesFromTheStripesStates) {
  struct Case {
    const char* name;
    std::function<void(StorageCluster*, CodedSegmentTest*)> fault;
    std::string status;
    std::string details_end;
  };
  // Four stripes are enough to recover the data of a 4+2 file. With device 6 down five remain, so
  // the status is still OK and the details tell of the loss; with stripes 0, 1 and 2 missing just
  // three remain and the status is ERROR.
  const std::vector<Case> cases = {
      {"all answer", nullptr, "OK", ""},
      {"one device down",
       [](StorageCluster* cluster, CodedSegmentTest*) { cluster->SetDown(6, true); }, "OK",
       "5 healthy stripes, 1 stripes on unavailable devices"},
      {"three stripe files missing",
       [](StorageCluster* cluster, CodedSegmentTest*) {
         for (int64_t device : {1, 2, 3}) {
           StorageCluster::Fault fault;
           fault.kind = StorageCluster::FaultKind::kError;
           fault.device_id = device;
           fault.proc_id = StorageCluster::kGetEcStateProcId;
           fault.error_type = pbrpc::ENTITY_NOT_FOUND;
           fault.count = -1;
           cluster->AddFault(fault);
         }
       },
       "ERROR", ""},
  };
  // The file is created and laid once. Each case then reopens it, so the states are loaded again
  // under that case's faults and not taken over from the case before.
  CreateFile("health-file");
  LayStripes(1, 0, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.fault) c.fault(&cluster_, this);
    OpenExisting("health-file");
    ASSERT_NE(segment(), nullptr);
    const nlohmann::json health = segment()->GetHealth();
    EXPECT_EQ(health["redundancy"], "EC4+2");
    EXPECT_EQ(health["status"], c.status) << health.dump();
    const std::string details = health["details"].get<std::string>();
    // An empty `details_end` means that the details are not checked for that case, not that they
    // must be empty.
    if (!c.details_end.empty()) {
      EXPECT_TRUE(details.ends_with(c.details_end)) << details;
    }
    // The state text is the state holder's dump, now loaded.
    EXPECT_EQ(segment()->GetEcStateString(), state()->DebugString());
    ASSERT_EQ(CloseFile(), "");
    // Both kinds of fault are undone whichever case ran, so the next open starts with all devices
    // answering.
    cluster_.SetDown(6, false);
    cluster_.ClearFaults();
  }
}

TEST_F(CodedSegmentTest, StatesFromTheDevicesAreMergedAndRefreshed) {
  CreateFile("state-file");
  LayStripes(3, 0, 0);
  // Stripe 4 comes back ungracefully closed: not healthy until restored.
  cluster_.SetEcState(5, StripeFileId(0, 4), Committed(3, /*ungracefully_closed=*/true));
  OpenExisting("state-file");
  ASSERT_NE(segment(), nullptr);
  segment()->UpdateEcState();
  EXPECT_EQ(state()->GetCurrentCommitId(), 3);
  EXPECT_EQ(state()->GetStripeHealth(0), StripeHealth::HEALTHY);
  // Stripe 4 has the same commit id 3 as the others, so it is the ungraceful flag alone that makes
  // it OUTDATED.
  EXPECT_EQ(state()->GetStripeHealth(4), StripeHealth::OUTDATED);
  EXPECT_EQ(cluster_.requests(StorageCluster::kGetEcStateProcId).size(), 6u);

  // A refresh takes a stripe one commit behind, marks a stranger one outdated and keeps
  // what an unavailable device would have said.
  cluster_.SetEcState(1, StripeFileId(0, 0), Committed(2));
  // The current commit id is 3. Stripe 0 at 2 is one behind and stays HEALTHY, while stripe 1 at 1
  // is two behind and becomes OUTDATED. Device 3 gives no answer, so stripe 2 keeps the HEALTHY it
  // had from the first load.
  cluster_.SetEcState(2, StripeFileId(0, 1), Committed(1));
  cluster_.SetDown(3, true);
  segment()->RefreshEcState({0, 1, 2});
  EXPECT_EQ(state()->GetStripeHealth(0), StripeHealth::HEALTHY);
  EXPECT_EQ(state()->GetStripeHealth(1), StripeHealth::OUTDATED);
  EXPECT_EQ(state()->GetStripeHealth(2), StripeHealth::HEALTHY);
  cluster_.SetDown(3, false);

  // A stripe outside the segment is refused before anything is sent.
  cluster_.ClearRequests();
  // The valid stripe 0 stands before the bad index 6 in the list, so the empty request log shows
  // that the whole list is checked first and not stripe by stripe while sending.
  EXPECT_THROW(segment()->RefreshEcState({0, kCodedStripes}), std::out_of_range);
  EXPECT_TRUE(cluster_.requests(StorageCluster::kGetEcStateProcId).empty());
}

TEST_F(CodedSegmentTest, AStateThatCannotBeLegalIsOutdatedNotFatal) {
  CreateFile("illegal-file");
  LayStripes(2, 0, 0);
  // One commit behind, which a refresh would take, but with more object commit ids than the
  // segment has rows.
  osd::EcState too_long = Committed(1);
  // Eleven ids are one more than the ten rows of the segment, the smallest count that breaks the
  // limit.
  for (int i = 0; i < 11; ++i) too_long.add_object_commit_ids(1);
  cluster_.SetEcState(2, StripeFileId(0, 1), too_long);
  OpenExisting("illegal-file");
  ASSERT_NE(segment(), nullptr);
  segment()->UpdateEcState();
  EXPECT_EQ(state()->GetStripeHealth(1), StripeHealth::OUTDATED);
  EXPECT_EQ(state()->GetStripeHealth(0), StripeHealth::HEALTHY);
  // The same answer in a refresh changes nothing.
  segment()->RefreshEcState({1});
  EXPECT_EQ(state()->GetStripeHealth(1), StripeHealth::OUTDATED);
}

// One call has to return three things that agree: the raw answers by stripe, the flags of
// ungracefully closed stripes, and the healths in the state holder. The stripes are laid so that
// each reason for being outdated shows on a different stripe.
TEST_F(CodedSegmentTest, SizesAndStatesFromGetFileSize) {
  CreateFile("size-state-file");
  // All healthy at epoch 5 except stripe 2 at epoch 4; stripes 1 and 4 closed ungracefully;
  // stripe 5 has data but no usable state.
  LayStripes(1, 8192, 5);
  cluster_.SetSizeRecord(3, StripeFileId(0, 2), 8192, 4);
  cluster_.SetEcState(2, StripeFileId(0, 1), Committed(1, true));
  cluster_.SetEcState(5, StripeFileId(0, 4), Committed(1, true));
  cluster_.SetEcState(6, StripeFileId(0, 5), Committed(0));
  OpenExisting("size-state-file");
  ASSERT_NE(segment(), nullptr);
  testing::LogCapture log;
  WriteResponses responses(kCodedStripes);
  std::vector<int32_t> closed(kCodedStripes, 0);
  segment()->RetrieveFileSizeAndEcStateFromStorage(&responses, &closed);
  // Just stripes 1 and 4 are flagged. Stripes 2 and 5 also end OUTDATED, but for their epoch and
  // their commit id, so this vector must not be read as the list of unhealthy stripes.
  EXPECT_EQ(closed, (std::vector<int32_t>{0, 1, 0, 0, 1, 0}));
  EXPECT_EQ(log.Count("revealed ungracefully closed stripes: [1,4] "), 1);
  EXPECT_EQ(state()->GetStripeHealth(0), StripeHealth::HEALTHY);
  EXPECT_EQ(state()->GetStripeHealth(1), StripeHealth::OUTDATED);
  EXPECT_EQ(state()->GetStripeHealth(2), StripeHealth::OUTDATED);
  EXPECT_EQ(state()->GetStripeHealth(5), StripeHealth::OUTDATED);
  // The expected epoch 5 is the highest one answered; stripe 2 at epoch 4 lags behind it.
  EXPECT_EQ(log.Count("Stripe 2 of file " + global_file_id() +
                      " has outdated truncate epoch 4 (expected: 5). Marked as empty and "
                      "outdated. Scrub/Catchup required."),
            1);
  // A single message in total shows that stripes 1, 4 and 5 were not marked down for their epoch,
  // which is 5 like the others'.
  EXPECT_EQ(log.Count("has outdated truncate epoch"), 1);
  ASSERT_TRUE(responses[3].has_value());
  EXPECT_EQ(responses[3]->truncate_epoch(), 5);
}

// A file laid and committed by another client: every stripe healthy at its commit id, the
// stripes' sizes giving the file's size, the stripes complete for it.
TEST_F(CodedSegmentTest, AFileLaidByAnotherClientIsHealthyAtItsSize) {
  CreateFile("laid-file");
  // This comes to 1069156 bytes: two full rows of 524288, then five blocks and 100 bytes of a
  // third. The begun third row is why each stripe is expected to have three object commit ids
  // below, not two.
  const int64_t size = 2 * kCodedData * kCodedObject + 5 * kCodedBlock + 100;
  // The global id is the volume, a colon and the file id, so cutting at the last colon leaves the
  // volume.
  const std::string volume = global_file_id().substr(0, global_file_id().rfind(':'));
  metadata_.LayCodedFile(&cluster_, volume, file_id(), std::string(size, 'x'), 7);
  OpenExisting("laid-file");
  ASSERT_NE(segment(), nullptr);
  WriteResponses responses(kCodedStripes);
  std::vector<int32_t> closed(kCodedStripes, 0);
  segment()->RetrieveFileSizeAndEcStateFromStorage(&responses, &closed);
  {
    CodedSegment* const coded = segment();
    // ApplyFileSizeUpdates is called with the segment mutex held. The pointer is fetched first
    // because segment() takes the layout lock, so that lock is already released when the mutex is
    // taken.
    MutexLock lock(coded->segment_mutex());
    coded->ApplyFileSizeUpdates(responses);
  }
  EXPECT_EQ(closed, std::vector<int32_t>(kCodedStripes, 0));
  for (int32_t s = 0; s < kCodedStripes; ++s) {
    EXPECT_EQ(state()->GetStripeHealth(s), StripeHealth::HEALTHY) << s;
    EXPECT_EQ(state()->GetNumObjectCommitIdsForStripe(s), 3) << s;
  }
  EXPECT_EQ(state()->GetCurrentCommitId(), 7);
  // The text gives the current commit id in brackets, then the commit id and health letter of each
  // stripe, with the bars between the four data stripes and the two code stripes.
  EXPECT_EQ(state()->ShortDebugString(), "[7] 7H 7H 7H 7H || 7H 7H");
  EXPECT_EQ(segment()->GetFileSizeRecord().logical_size_in_bytes(), size);
  EXPECT_EQ(MetadataSizeCalls(), 0u);
}

// A renewal answer that finds stripe s gone races a refresh of stripes s and t, whose device
// went one commit back: whichever comes first, s ends lost (a refresh keeps what a missing
// stripe file held) and t takes the fresh state.
TEST_F(CodedSegmentTest, AStateRefreshRacesARenewalAnswer) {
  CreateFile("race-file");
  const std::string volume = global_file_id().substr(0, global_file_id().rfind(':'));
  metadata_.LayCodedFile(&cluster_, volume, file_id(), std::string(3 * kCodedBlock, 'r'));
  for (int32_t s = 0; s < kCodedStripes; ++s) {
    SCOPED_TRACE("stripe " + std::to_string(s));
    // The neighbour wraps round, so for s = 5 it is stripe 0, and over the six rounds each stripe
    // plays both parts once.
    const int32_t t = (s + 1) % kCodedStripes;
    OpenExisting("race-file");
    ASSERT_NE(segment(), nullptr);
    WriteResponses answers(kCodedStripes);
    // The reference sits in an optional so that it can be dropped by hand before the unlock, while
    // the file is still open.
    std::optional<EcLeaseReference> lease(
        segment()->lease_holder()->TryAcquireFastLease(true, &answers));
    ASSERT_EQ(state()->ShortDebugString(), "[1] 1H 1H 1H 1H || 1H 1H");
    const osd::EcState laid = cluster_.EcState(t + 1, StripeFileId(0, t));
    // The device is set back after the lease has loaded commit id 1 for all stripes. Id 0 is then
    // one commit behind, which a refresh accepts, so t stays HEALTHY.
    cluster_.SetEcState(t + 1, StripeFileId(0, t), Committed(0));
    // No procedure is named, so the fault meets the renewal, the state refresh and the unlock of
    // this device alike. It is added after the lease was taken, since the round must begin with s
    // healthy.
    StorageCluster::Fault missing;
    missing.device_id = s + 1;
    missing.error_type = pbrpc::ENTITY_NOT_FOUND;
    missing.count = -1;
    cluster_.AddFault(missing);

    std::thread refresher([this, s, t] { segment()->RefreshEcState({s, t}); });
    segment()->lease_holder()->RenewLeaseForStripeIfNotUnlocking(s);
    refresher.join();
    // The unlock waits for the renewal's answer.
    lease.reset();
    segment()->lease_holder()->Unlock();

    for (int32_t other = 0; other < kCodedStripes; ++other) {
      const StripeHealth expected = other == s ? StripeHealth::LOST : StripeHealth::HEALTHY;
      EXPECT_EQ(state()->GetStripeHealth(other), expected) << other;
    }
    // Health alone could not show that the refresh took effect, as t was HEALTHY before; the
    // commit id going from 1 to 0 does.
    EXPECT_EQ(state()->GetStripeCommitIds()[t], 0);
    ASSERT_EQ(CloseFile(), "");
    cluster_.ClearFaults();
    // The unlock could not reach the missing stripe: its lock goes as after its expiry.
    cluster_.ClearLocks(s + 1, StripeFileId(0, s));
    // Without the laid state put back, the next round would not find the six stripes at commit id
    // 1 that it asserts after taking its lease.
    cluster_.SetEcState(t + 1, StripeFileId(0, t), laid);
  }
}

TEST_F(CodedSegmentTest, ApplyingTheStripesAnswersDemotesLaggingEpochsAndClipsSizes) {
  constexpr int64_t kHuge = int64_t{1} << 50;
  struct Case {
    const char* name;
    std::vector<std::optional<pbrpc::OSDWriteResponse>> answers;
    int64_t size;
    int64_t epoch;
    int32_t demoted;  // -1: none
  };
  // In the first case stripe 2 lags and its size is dropped. Stripes 0 and 1 hold two blocks each,
  // and the last block of stripe 1 is the file's sixth, so the size is 6 * 4096 = 24576. In the
  // second case stripe 0 is cut to 1310720 bytes, or 320 blocks. Its last block is followed by
  // three blocks of the other data stripes, which gives 5242880 - 12288 = 5230592.
  const Case cases[] = {
      {"epochs 4, 4 and 3", {SizeAnswer(8192, 4), SizeAnswer(8192, 4), SizeAnswer(8192, 3),
                             std::nullopt, std::nullopt, std::nullopt},
       24576, 4, 2},
      {"a device reports beyond the segment", {SizeAnswer(kHuge, 1), SizeAnswer(4096, 1),
                                               std::nullopt, std::nullopt, std::nullopt,
                                               std::nullopt},
       // Stripe 0 full: the segment up to the last row's first block.
       kCodedLength - 3 * kCodedBlock, 1, -1},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CreateFile("apply-file-" + std::to_string(++n));
    OpenExisting("apply-file-" + std::to_string(n));
    ASSERT_NE(segment(), nullptr);
    // The states are installed by hand so that the stripes without an answer count as healthy too;
    // the size then comes from the stripes and not from the metadata service.
    InstallHealthy();
    testing::LogCapture log;
    {
      CodedSegment* const coded = segment();
      MutexLock lock(coded->segment_mutex());
      coded->ApplyFileSizeUpdates(c.answers);
    }
    const SegmentFileSizeRecord record = segment()->GetFileSizeRecord();
    EXPECT_EQ(record.logical_size_in_bytes(), c.size);
    EXPECT_EQ(record.truncate_epoch(), c.epoch);
    EXPECT_EQ(log.Count("has outdated truncate epoch"), c.demoted < 0 ? 0 : 1);
    if (c.demoted >= 0) {
      EXPECT_EQ(state()->GetStripeHealth(c.demoted), StripeHealth::OUTDATED);
      // Being demoted also takes away the commit id: InstallHealthy had set it to 1.
      EXPECT_EQ(state()->GetStripeCommitIds()[c.demoted], 0);
    }
    EXPECT_EQ(MetadataSizeCalls(), 0u) << "healthy data stripes tell the size";
    ASSERT_EQ(CloseFile(), "");
  }
}

TEST_F(CodedSegmentTest, WithADataStripeLostTheSizeComesFromMetadataOncePerLease) {
  CreateFile("lost-file");
  LayStripes(1, 0, 0);
  OpenExisting("lost-file");
  ASSERT_NE(segment(), nullptr);
  // The metadata service knows more than the segment holds: clipped to it.
  metadata_.SetSize(file_id(), kCodedLength + 12345);
  WriteResponses lease_answers(kCodedStripes);
  EcLeaseReference lease = segment()->lease_holder()->TryAcquireFastLease(true, &lease_answers);
  // This comes after the lease, because taking the lease loads the states from the devices, where
  // stripe 1 is healthy.
  InstallHealthy({1});
  const WriteResponses answers(kCodedStripes);
  // Earlier steps may already have asked the metadata service, so the count is compared with this
  // starting value.
  const size_t calls_before = MetadataSizeCalls();
  // Both rounds run under the same lease with no stripe answering. The first has to ask for the
  // size, and the second must reuse what the first learned.
  for (int round = 0; round < 2; ++round) {
    CodedSegment* const coded = segment();
    MutexLock lock(coded->segment_mutex());
    coded->ApplyFileSizeUpdates(answers);
  }
  EXPECT_EQ(MetadataSizeCalls(), calls_before + 1);
  EXPECT_EQ(segment()->GetFileSizeRecord().logical_size_in_bytes(), kCodedLength);
}

TEST_F(CodedSegmentTest, RestoreTruncatesOnlyWhatDiffersAndAFailedTruncateKeepsTheStripeLost) {
  CreateFile("restore-file");
  LayStripes(1, 8192, 1);
  OpenExisting("restore-file");
  ASSERT_NE(segment(), nullptr);
  WriteResponses lease_answers(kCodedStripes);
  EcLeaseReference lease = segment()->lease_holder()->TryAcquireFastLease(true, &lease_answers);
  InstallHealthy({3});

  // Every stripe already has its length for 32 KiB at epoch 1: nothing is sent.
  WriteResponses right(kCodedStripes, SizeAnswer(8192, 1));
  cluster_.ClearRequests();
  {
    CodedSegment* const coded = segment();
    MutexLock lock(coded->segment_mutex());
    // 32768 bytes over four data stripes are 8192 for each, and the epoch is 1 as answered, so
    // neither size nor epoch differs on a stripe. The file size record is still set.
    coded->TruncateStripesForRestore(32768, 1, 2, right);
  }
  EXPECT_TRUE(cluster_.requests(StorageCluster::kTruncateProcId).empty());
  EXPECT_EQ(segment()->GetFileSizeRecord().logical_size_in_bytes(), 32768);

  // Stripe 3's file is gone: its truncate fails and it stays lost.
  StorageCluster::Fault gone;
  gone.device_id = 4;
  gone.proc_id = StorageCluster::kTruncateProcId;
  gone.error_type = pbrpc::ENTITY_NOT_FOUND;
  gone.count = -1;
  cluster_.AddFault(gone);
  WriteResponses shorter(kCodedStripes, SizeAnswer(8192, 1));
  std::string text;
  {
    CodedSegment* const coded = segment();
    MutexLock lock(coded->segment_mutex());
    // The exception is caught inside the lambda while the mutex is held, and its text is checked
    // after release. If nothing is thrown the text is empty and the search below fails the test.
    text = [&] {
      try {
        // 16384 bytes make 4096 for each data stripe, and the epoch goes from 1 to 2, so this time
        // the answers differ in both and truncates must be sent.
        coded->TruncateStripesForRestore(16384, 2, 2, shorter);
      } catch (const KelvaneException& e) {
        return std::string(e.what());
      }
      return std::string();
    }();
  }
  EXPECT_NE(text.find("Cannot truncate stripe 3 on file " + global_file_id() +
                      " which was detected and expected to be available: "),
            std::string::npos)
      << text;
  EXPECT_EQ(state()->GetStripeHealth(3), StripeHealth::LOST);
  EXPECT_FALSE(state()->IsStripeDirty(3));
  // Stripe 0 was cut from 8192 to 4096 even though stripe 3 failed, so one failed truncate does
  // not hold back the others.
  EXPECT_EQ(cluster_.SizeRecord(1, StripeFileId(0, 0)).size_in_bytes(), 4096);
  cluster_.ClearFaults();
}

TEST_F(CodedSegmentTest, AStripeTruncateReportsWhatTheDeviceAnswered) {
  struct Case {
    const char* name;
    std::optional<pbrpc::ErrorType> error;
    EcIOResponse result;
  };
  // Just two errors say something about the stripe itself: a commit id mismatch makes it outdated
  // and a missing file makes it lost. The other errors give FAILED, which leaves open what the
  // device holds.
  const Case cases[] = {
      {"done", std::nullopt, EcIOResponse::SUCCESS},
      {"another commit id", pbrpc::COMMIT_ID_MISMATCH, EcIOResponse::STRIPE_OUTDATED},
      {"file gone", pbrpc::ENTITY_NOT_FOUND, EcIOResponse::STRIPE_LOST},
      {"lease not seen", pbrpc::LOCK_EXPECTED, EcIOResponse::FAILED},
      {"any other", pbrpc::ERRNO, EcIOResponse::FAILED},
  };
  CreateFile("truncate-file");
  LayStripes(1, 8192, 1);
  OpenExisting("truncate-file");
  ASSERT_NE(segment(), nullptr);
  WriteResponses lease_answers(kCodedStripes);
  // The lease is taken before a fault is added and is held through the loop, so each case sees the
  // answer to its own truncate and not a failed lock.
  EcLeaseReference lease = segment()->lease_holder()->TryAcquireFastLease(true, &lease_answers);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cluster_.ClearFaults();
    if (c.error.has_value()) {
      StorageCluster::Fault fault;
      fault.device_id = 1;
      fault.proc_id = StorageCluster::kTruncateProcId;
      fault.error_type = *c.error;
      fault.count = -1;
      cluster_.AddFault(fault);
    }
    // Starting from NONE, which no case expects, shows that the call does set the result.
    EcIOResponse result = EcIOResponse::NONE;
    segment()->TruncateStripeOnStorage(0, 4096, 2, 2, true, &result);
    EXPECT_EQ(result, c.result);
  }
  cluster_.ClearFaults();
}

TEST_F(CodedSegmentTest, EnablingWritesSetsTheFlagAndRepairSizesAreNotTheUsers) {
  testing::PlainFileSetup setup;
  setup.layout = CodedLayout();
  OpenFile(setup);
  ASSERT_NE(segment(), nullptr);
  EXPECT_NO_THROW(segment()->EnableWrites());
  EXPECT_TRUE(segment()->is_writeable());
  // The flag is raised by hand, with no rebuild running, to reach the path that MarkFileSizeDirty
  // takes during a repair, and it is lowered again before the test ends.
  segment()->repair_in_progress()->store(true);
  EXPECT_TRUE(segment()->MarkFileSizeDirty());
  segment()->repair_in_progress()->store(false);
}

}  // namespace coded_segment_test
}  // namespace kelvane

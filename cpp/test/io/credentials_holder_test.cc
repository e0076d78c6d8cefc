/*
 * Exercises a CredentialsHolder through its public calls: which capability and layout updates it
 * keeps, how it answers requests, and when it starts and ends renewals. Small helpers build the
 * protobuf messages, and a test normally feeds an open response first, because that gives the
 * holder the capability and layout that later updates are compared with. Results are read back
 * through the getters, captured log lines and metrics. Metrics keep their values between tests, so
 * counters are checked as differences. Renewals finish when a test calls UpdateCredentials with
 * true or RenewalFinished, often from another thread.
 */
#include "io/credentials_holder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/kelvane_exception.h"
#include "base/secret_replace_printer.h"
#include "testing/log_capture.h"
#include "testing/metric_values.h"
#include "threads/mutex.h"
#include "time/clock.h"
#include "time/time_sync.h"
#include "util/open_file_info.h"

namespace kelvane {
namespace credentials_holder_test {

using pbrpc::FileAccessCapability;
using pbrpc::FileLayout;
using Mode = pbrpc::FileAccessCapability::Mode;

constexpr char kFileId[] = "vol:17";
// The signature and the segment key are distinctive strings because tests search the captured log
// for them and expect zero hits.
constexpr char kSignature[] = "SIG-7f3a9c";
constexpr char kSegmentKey[] = "KEY-d41d8c";
// These strings are passed to MetricValue as they stand; the first also gets "_timestamp" appended
// to read the time of the last drop.
constexpr char kOutdatedCapabilities[] = "/client/file/dropped_outdated_capabilty";
constexpr char kInvalidCapabilities[] = "/client/file/dropped_invalid_capabilty";
constexpr char kOutdatedLayouts[] = "/client/file/dropped_outdated_file_layout";

// Capability expiry is given in this global time, so tests must build expiries from it rather than
// from the local clock. It stands still while a ScopedFrozenTime lives.
int64_t GlobalNowMs() { return TimeSync::GetInstance()->GetGlobalTimeMs(); }

// Sets every field the tests rely on; cases that need an incomplete capability clear a field
// afterwards. The allowed devices 1 to 4 are the ones in the two default stripes of Layout.
FileAccessCapability Capability(Mode mode, int64_t layout_version, int64_t expiry_ms,
                                const std::string& signature = kSignature) {
  FileAccessCapability xcap;
  xcap.set_global_file_id(kFileId);
  xcap.set_access_mode(mode);
  xcap.set_file_layout_version(layout_version);
  xcap.set_global_expiration_timestamp_ms(expiry_ms);
  xcap.set_signature(signature);
  for (int64_t device : {1, 2, 3, 4}) xcap.add_allowed_device_id(device);
  return xcap;
}

// One hour of validity is far above the one minute at which the holder starts to warn. Each call
// reads the clock again, so two results may differ in expiry; tests that need an exact tie use
// Capability with a shared timestamp.
FileAccessCapability FarCapability(Mode mode = FileAccessCapability::READ_WRITE,
                                   int64_t layout_version = 4) {
  return Capability(mode, layout_version, GlobalNowMs() + 3600 * 1000);
}

// One segment at offset 0 with two stripes; stripe 1's devices are given.
FileLayout Layout(int64_t version, int64_t replica_set_version = 4,
                  std::vector<int64_t> stripe1 = {3, 4}) {
  // The layout version and the replica set version are independent: Layout(5) is a newer layout
  // whose stripes still carry version 4, while Layout(5, 5) raises both. TriggerRenewal compares
  // the replica set version, not the layout version.
  FileLayout layout;
  layout.set_version(version);
  pbrpc::Segment* segment = layout.add_segment();
  segment->set_start_offset(0);
  segment->set_length(1 << 20);
  // The key is present so that tests can prove it is masked in logs and removed from what
  // OpenFileInfo shows.
  segment->mutable_encryption_key()->set_segment_key(kSegmentKey);
  segment->mutable_encryption_key()->set_key_version(1);
  pbrpc::ReplicaSet* first = segment->add_stripe();
  first->set_version(replica_set_version);
  first->add_device_id(1);
  first->add_device_id(2);
  pbrpc::ReplicaSet* second = segment->add_stripe();
  second->set_version(replica_set_version);
  for (int64_t device : stripe1) second->add_device_id(device);
  return layout;
}

// Both messages are copied into the response, so a test can damage or reuse its inputs without
// affecting the other side.
pbrpc::openResponse OpenResponse(const FileAccessCapability& xcap, const FileLayout& layout) {
  pbrpc::openResponse response;
  *response.mutable_file_storage_descriptor()->mutable_access_capability() = xcap;
  *response.mutable_file_storage_descriptor()->mutable_file_layout() = layout;
  return response;
}

// Carries a capability and no layout, which lets a test check the capability rules alone.
pbrpc::GetOrCreateSegmentResponse SegmentResponse(const FileAccessCapability& xcap) {
  pbrpc::GetOrCreateSegmentResponse response;
  *response.mutable_access_capability() = xcap;
  return response;
}

// Returns the message of a KelvaneException, or a marker text that matches no expected message, so
// a missing exception shows up as a failed comparison. Exceptions of other types are not caught
// and reach the test framework.
std::string ExceptionText(const std::function<void()>& action) {
  try {
    action();
  } catch (const KelvaneException& e) {
    return e.what();
  }
  return "<no exception>";
}

// Freezes global time: the coarse monotonic clock stands still, the offset is the real one.
class ScopedFrozenTime {
 public:
  ScopedFrozenTime() {
    TimeSync::GetInstance();  // the offset comes from the real clocks
    // The real reading has to be taken before the fake clock is installed. The fake clock then
    // continues from the same value, and global time, which is that value plus the offset, does
    // not jump.
    const int64_t now_ms = Clock::Get()->GetSteadyCoarseMillis();
    FakeClock::Install();
    FakeClock::SetMillis(now_ms);
  }
  // Ends the fake clock on every way out of the scope, so the next case or test runs on real time
  // again.
  ~ScopedFrozenTime() { FakeClock::Shutdown(); }
};

// Records triggered renewals; the test decides when and from where they finish.
class RenewalRecorder {
 public:
  // The callback only records and returns, so the renewal stays in flight until the test ends it.
  // It captures this, so the recorder must outlive the holder; tests declare it first for that
  // reason.
  CredentialsHolder::TriggerRenewalCallback Callback() {
    return [this](const FileAccessCapability& xcap) {
      MutexLock lock(&mutex_);
      triggered_.push_back(xcap);
      cv_.NotifyAll();
    };
  }
  size_t count() {
    MutexLock lock(&mutex_);
    return triggered_.size();
  }

 private:
  Mutex mutex_;
  ConditionVariable cv_;
  std::vector<FileAccessCapability> triggered_;  // guarded by mutex_
};

// Both read-write modes share rank 2, so neither counts as stronger than the other and switching
// between them is decided by version and expiry alone.
TEST(AccessModeTest, RanksAndComparisons) {
  const struct {
    Mode mode;
    int32_t rank;
  } kRanks[] = {
      {FileAccessCapability::READ_ONLY, 1},
      {FileAccessCapability::READ_WRITE, 2},
      {FileAccessCapability::READ_WRITE_NO_EXTEND, 2},
      {FileAccessCapability::READ_ONLY_FROZEN, 4},
      {FileAccessCapability::READ_ONLY_REOPEN_ON_WRITE, 3},
  };
  for (const auto& c : kRanks) EXPECT_EQ(AccessModeToValue(c.mode), c.rank) << c.mode;

  // The expected values follow the ranks above: 2 against 2 gives 0, 4 against 3 gives 1, and 2
  // against 3 gives -1.
  const struct {
    Mode a;
    Mode b;
    int32_t expected;
  } kComparisons[] = {
      {FileAccessCapability::READ_WRITE, FileAccessCapability::READ_WRITE_NO_EXTEND, 0},
      {FileAccessCapability::READ_WRITE, FileAccessCapability::READ_ONLY, 1},
      {FileAccessCapability::READ_ONLY, FileAccessCapability::READ_WRITE, -1},
      {FileAccessCapability::READ_ONLY_FROZEN, FileAccessCapability::READ_ONLY_REOPEN_ON_WRITE,
       1},
      {FileAccessCapability::READ_WRITE, FileAccessCapability::READ_ONLY_REOPEN_ON_WRITE, -1},
  };
  for (const auto& c : kComparisons) {
    EXPECT_EQ(CompareAccessModes(c.a, c.b), c.expected) << c.a << " vs " << c.b;
  }
}

// A mode value outside the known ones has to surface as an exception the caller can catch. The log
// is searched for the very text of the exception, so both must agree.
TEST(AccessModeTest, UnknownModeIsRefusedNotFatal) {
  testing::LogCapture log;
  const std::string text = ExceptionText([] { AccessModeToValue(static_cast<Mode>(9)); });
  EXPECT_NE(text.find("Unknown file access mode: 9"), std::string::npos) << text;
  EXPECT_EQ(log.Count("Throwing as " + text), 1);
  // Here the first mode is valid and the second is not, which shows that the second argument is
  // checked as well.
  EXPECT_NE(ExceptionText([] {
              CompareAccessModes(FileAccessCapability::READ_ONLY, static_cast<Mode>(0));
            }).find("Unknown file access mode: 0"),
            std::string::npos);
}

TEST(CredentialsHolderTest, CapabilityUpdatesKeepOnlyNewerOrStronger) {
  // One timestamp shared by all cases makes equal expiries exactly equal; reading the clock per
  // case would turn ties into later expiries.
  const int64_t far = GlobalNowMs() + 3600 * 1000;
  const FileAccessCapability rw = Capability(FileAccessCapability::READ_WRITE, 4, far);
  // A stronger mode is taken whatever its age and is the case that returns true. Between equal
  // ranks the update must be newer: layout version 5 with expiry far - 1 beats version 4 with
  // expiry far, and at equal versions the later expiry wins. A weaker mode is dropped even with a
  // later expiry. Dropped updates raise the outdated counter, except for an identical one, which
  // is no real update.
  const struct {
    const char* name;
    FileAccessCapability current;
    FileAccessCapability update;
    bool result;
    bool taken;
    int64_t outdated_counted;
  } kCases[] = {
      {"same mode, later expiry", rw, Capability(FileAccessCapability::READ_WRITE, 4, far + 1),
       false, true, 0},
      {"same mode, newer layout version", rw,
       Capability(FileAccessCapability::READ_WRITE, 5, far - 1), false, true, 0},
      {"same mode, not newer, other signature", rw,
       Capability(FileAccessCapability::READ_WRITE, 4, far, "SIG-other"), false, false, 1},
      {"same mode, older", rw, Capability(FileAccessCapability::READ_WRITE, 3, far - 1), false,
       false, 1},
      {"identical", rw, rw, false, false, 0},
      {"read-only to read-write", Capability(FileAccessCapability::READ_ONLY, 4, far), rw, true,
       true, 0},
      {"read-write to read-only", rw, Capability(FileAccessCapability::READ_ONLY, 4, far + 1),
       false, false, 1},
      {"read-write to no-extend, later", rw,
       Capability(FileAccessCapability::READ_WRITE_NO_EXTEND, 4, far + 1), false, true, 0},
      {"read-write to no-extend, not newer", rw,
       Capability(FileAccessCapability::READ_WRITE_NO_EXTEND, 4, far), false, false, 1},
      {"no-extend to read-write, not newer",
       Capability(FileAccessCapability::READ_WRITE_NO_EXTEND, 4, far), rw, false, false, 1},
      {"frozen over read-write", rw, Capability(FileAccessCapability::READ_ONLY_FROZEN, 4, far),
       true, true, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    CredentialsHolder holder(nullptr);
    holder.UpdateFromOpenResponse(OpenResponse(c.current, Layout(4)));
    // Taken after the open response, so the difference below belongs to the one update under test.
    const int64_t outdated = testing::MetricValue(kOutdatedCapabilities);
    // Read before the update, so the timestamp metric written when a capability is dropped cannot
    // be smaller.
    const int64_t seconds = Clock::Get()->GetRealtimeCoarseSeconds();

    EXPECT_EQ(holder.AbsorbOpenResponse(OpenResponse(c.update, Layout(4))), c.result);

    FileAccessCapability now;
    holder.GetFileAccessCapability(&now);
    // Comparing the serialized bytes covers all fields, so a mix of old and new capability would
    // fail too.
    EXPECT_EQ(now.SerializeAsString(),
              (c.taken ? c.update : c.current).SerializeAsString());
    EXPECT_EQ(testing::MetricValue(kOutdatedCapabilities) - outdated, c.outdated_counted);
    if (c.outdated_counted > 0) {
      EXPECT_GE(testing::MetricValue(std::string(kOutdatedCapabilities) + "_timestamp"),
                seconds);
    }
  }
}

TEST(CredentialsHolderTest, CapabilityWithoutFileIdIsDroppedAndCounted) {
  CredentialsHolder holder(nullptr);
  holder.UpdateFromOpenResponse(OpenResponse(FarCapability(), Layout(4)));
  // The frozen mode outranks the held read-write mode, so this update would win the comparison if
  // it had a file id. That the mode stays read-write therefore proves the drop came from the
  // missing id.
  FileAccessCapability incomplete = FarCapability(FileAccessCapability::READ_ONLY_FROZEN);
  incomplete.clear_global_file_id();
  const int64_t invalid = testing::MetricValue(kInvalidCapabilities);
  testing::LogCapture log;

  holder.UpdateFromSegmentResponse(SegmentResponse(incomplete));

  EXPECT_EQ(testing::MetricValue(kInvalidCapabilities) - invalid, 1);
  EXPECT_EQ(holder.GetAccessMode(), FileAccessCapability::READ_WRITE);
  EXPECT_EQ(log.Count("Ignoring incomplete file access capability update: "), 1);
  EXPECT_EQ(log.Count(kSignature), 0);
}

TEST(CredentialsHolderTest, CapabilityWithoutModeIsRefusedWithException) {
  CredentialsHolder holder(nullptr);
  holder.UpdateFromOpenResponse(OpenResponse(FarCapability(), Layout(4)));
  FileAccessCapability modeless = FarCapability();
  modeless.clear_access_mode();
  // A later expiry makes the update newer than the held capability, so it cannot be passed over as
  // outdated before the missing mode is noticed.
  modeless.set_global_expiration_timestamp_ms(modeless.global_expiration_timestamp_ms() + 1);
  testing::LogCapture log;

  const std::string text =
      ExceptionText([&] { holder.UpdateFromSegmentResponse(SegmentResponse(modeless)); });

  EXPECT_EQ(text,
            "xcap.has_access_mode() has failed: File access capability is missing access mode.");
  EXPECT_EQ(log.Count("Throwing as " + text), 1);
  FileAccessCapability now;
  holder.GetFileAccessCapability(&now);
  // The exception must leave the old capability in place, not a half-applied one without a mode.
  EXPECT_TRUE(now.has_access_mode());
}

TEST(CredentialsHolderTest, SoonExpiringCapabilityIsAcceptedWithWarningUpToOneMinute) {
  // The limit is inclusive: exactly 60000 ms left gives the warning, 60001 ms does not.
  const struct {
    int64_t left_ms;
    int warnings;
  } kCases[] = {{60000, 1}, {60001, 0}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.left_ms);
    CredentialsHolder holder(nullptr);
    holder.UpdateFromOpenResponse(OpenResponse(FarCapability(), Layout(4)));
    // Without frozen time a single millisecond passing between building the update and checking it
    // would turn 60001 into 60000 and bring an unexpected warning.
    ScopedFrozenTime frozen;
    const FileAccessCapability update =
        Capability(FileAccessCapability::READ_WRITE, 5, GlobalNowMs() + c.left_ms);
    testing::LogCapture log;

    holder.UpdateFromSegmentResponse(SegmentResponse(update));

    FileAccessCapability now;
    holder.GetFileAccessCapability(&now);
    // Layout version 5 beats the held version 4, so the update is taken although it expires much
    // sooner than the hour left on the old one.
    EXPECT_EQ(now.file_layout_version(), 5);
    EXPECT_EQ(log.Count("Received capability that expires soon! Accepting anyway "), c.warnings);
    // The logged capability shows the mask, never the signature.
    EXPECT_EQ(log.Count(rpc::kSecretMask), c.warnings);
    EXPECT_EQ(log.Count(kSignature), 0);
  }
}

TEST(CredentialsHolderTest, ValidateOpenResponseNamesTheFirstMissingPart) {
  const pbrpc::openResponse full = OpenResponse(FarCapability(), Layout(4));
  // The cases follow the order of the checks. The second one removes both the capability and the
  // layout and expects the message about the capability, which pins that order.
  const struct {
    std::function<void(pbrpc::openResponse*)> damage;
    const char* expected;
  } kCases[] = {
      {[](pbrpc::openResponse* r) { r->clear_file_storage_descriptor(); },
       "open_response.has_file_storage_descriptor() has failed: Open response is missing file "
       "storage descriptor"},
      {[](pbrpc::openResponse* r) {
         r->mutable_file_storage_descriptor()->clear_access_capability();
         r->mutable_file_storage_descriptor()->clear_file_layout();
       },
       "file_storage_descriptor.has_access_capability() has failed: File storage descriptor is "
       "missing access capability"},
      {[](pbrpc::openResponse* r) {
         r->mutable_file_storage_descriptor()->mutable_access_capability()->clear_access_mode();
       },
       "file_storage_descriptor.access_capability().has_access_mode() has failed: File access "
       "capability is missing a access mode"},
      {[](pbrpc::openResponse* r) { r->mutable_file_storage_descriptor()->clear_file_layout(); },
       "file_storage_descriptor.has_file_layout() has failed: File storage descriptor is missing "
       "file layout"},
      {[](pbrpc::openResponse* r) {
         r->mutable_file_storage_descriptor()->mutable_file_layout()->clear_version();
       },
       "file_storage_descriptor.file_layout().has_version() has failed: File storage descriptor "
       "is missing file layout version"},
  };
  for (const auto& c : kCases) {
    // Each case damages its own copy, so the damage does not add up from case to case.
    pbrpc::openResponse response = full;
    c.damage(&response);
    testing::LogCapture log;
    EXPECT_EQ(ExceptionText([&] { CredentialsHolder::ValidateOpenResponse(response); }),
              c.expected);
    EXPECT_EQ(log.Count(std::string("Throwing as ") + c.expected), 1) << c.expected;
  }

  // Data at an external location needs no layout.
  pbrpc::openResponse external = full;
  external.mutable_file_storage_descriptor()->clear_file_layout();
  external.mutable_external_location()->set_object_url("https://bucket/object?sig=abc");
  EXPECT_EQ(ExceptionText([&] { CredentialsHolder::ValidateOpenResponse(external); }),
            "<no exception>");
}

TEST(CredentialsHolderTest, RequestsOfAGoneFileFailWithoutCredentials) {
  // A deleted volume gives ENTITY_NOT_FOUND without an errno, while both renewal errors give ERRNO
  // with ENOENT and the same message.
  const struct {
    const char* name;
    std::function<void(CredentialsHolder*)> make_gone;
    pbrpc::ErrorType type;
    pbrpc::POSIXErrno posix_errno;
    std::string message;
  } kCases[] = {
      {"volume deleted", [](CredentialsHolder* h) { h->MarkVolumeDeleted(); },
       pbrpc::ENTITY_NOT_FOUND, pbrpc::POSIX_ERROR_NONE,
       std::string("Failing IO to ") + kFileId + " as volume has been deleted."},
      {"file deleted", [](CredentialsHolder* h) { h->SetRenewalError(pbrpc::DELETED_FILE); },
       pbrpc::ERRNO, pbrpc::POSIX_ERROR_ENOENT, std::string("File unknown ") + kFileId},
      {"file id unknown",
       [](CredentialsHolder* h) { h->SetRenewalError(pbrpc::INVALID_GLOBAL_FILE_ID); },
       pbrpc::ERRNO, pbrpc::POSIX_ERROR_ENOENT, std::string("File unknown ") + kFileId},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    CredentialsHolder holder(nullptr);
    holder.UpdateFromOpenResponse(OpenResponse(FarCapability(), Layout(4)));
    FileAccessCapability xcap;
    pbrpc::ReplicaSet replica_set;
    pbrpc::RPCHeader::ErrorResponse error;
    // The request has to succeed first; otherwise the failure below could have a cause other than
    // the file being gone. Stripe 1 of the default layout starts with device 3.
    ASSERT_TRUE(holder.GetCredentialsForRequest(0, 1, &xcap, &replica_set, &error));
    EXPECT_EQ(xcap.signature(), kSignature);
    EXPECT_EQ(replica_set.device_id(0), 3);
    EXPECT_FALSE(holder.IsFileGone());

    c.make_gone(&holder);

    EXPECT_TRUE(holder.IsFileGone());
    EXPECT_FALSE(holder.GetCredentialsForRequest(0, 1, &xcap, &replica_set, &error));
    EXPECT_EQ(error.error_type(), c.type);
    EXPECT_EQ(error.posix_errno(), c.posix_errno);
    EXPECT_EQ(error.error_message(), c.message);
  }
}

// A renewed layout from the service may lack a segment or stripe an open segment still asks
// for: the request fails with an error, the process goes on.
TEST(CredentialsHolderTest, RequestsForStripesTheLayoutLacksFailWithAnError) {
  CredentialsHolder holder(nullptr);
  holder.UpdateFromOpenResponse(OpenResponse(FarCapability(), Layout(4)));
  // Version 5 makes the holder adopt this layout over version 4. Its only segment now starts at
  // 1048576, so nothing starts at offset 0 any more.
  FileLayout moved = Layout(5);
  moved.mutable_segment(0)->set_start_offset(1 << 20);
  holder.UpdateCredentials(FarCapability(), moved, /*renewal_triggered=*/false);
  // If the old layout were still in place, the cases below would ask for stripes that exist, so
  // the test stops here.
  ASSERT_EQ(holder.GetLayoutVersion(), 5);

  // The cases are a segment start the layout lacks, stripe 2 where only stripes 0 and 1 exist, and
  // a negative stripe number.
  const struct {
    int64_t segment;
    int32_t stripe;
  } kCases[] = {{0, 0}, {1 << 20, 2}, {1 << 20, -1}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.segment << "/" << c.stripe);
    FileAccessCapability xcap;
    pbrpc::ReplicaSet replica_set;
    pbrpc::RPCHeader::ErrorResponse error;
    EXPECT_FALSE(holder.GetCredentialsForRequest(c.segment, c.stripe, &xcap, &replica_set, &error));
    EXPECT_EQ(error.error_type(), pbrpc::ERRNO);
    EXPECT_EQ(error.posix_errno(), pbrpc::POSIX_ERROR_EIO);
    EXPECT_EQ(replica_set.device_id_size(), 0);
  }
  // A stripe that does exist is still served after the failures: the error belongs to the single
  // request and does not mark the file as broken.
  pbrpc::ReplicaSet present;
  pbrpc::RPCHeader::ErrorResponse error;
  FileAccessCapability xcap;
  EXPECT_TRUE(holder.GetCredentialsForRequest(1 << 20, 1, &xcap, &present, &error));
  EXPECT_EQ(present.device_id(0), 3);
}

TEST(CredentialsHolderTest, OneRenewalForRepeatedReportsAndNoneForAStaleOne) {
  RenewalRecorder renewals;
  CredentialsHolder holder(renewals.Callback());
  holder.UpdateFromOpenResponse(OpenResponse(FarCapability(), Layout(4)));
  testing::LogCapture log;

  // The local replica sets are already at version 4, so a failure with version 3 only says that
  // the request was sent with old data. Renewing would bring nothing new.
  holder.TriggerRenewal(pbrpc::REPLICA_SET_OUTDATED, 0, 1, 3);  // the request used version 3
  EXPECT_EQ(renewals.count(), 0u);
  EXPECT_EQ(log.Count("Outdated replica set version 3 does not match local one 4 no update "
                      "triggered"),
            1);

  // Both reports name the current version 4. The first starts a renewal and the second finds it in
  // flight, so the count stays at 1.
  holder.TriggerRenewal(pbrpc::REPLICA_SET_OUTDATED, 0, 1, 4);
  holder.TriggerRenewal(pbrpc::REPLICA_SET_OUTDATED, 0, 1, 4);
  EXPECT_EQ(renewals.count(), 1u);
  EXPECT_EQ(log.Count("Not triggering renewal as renew is already in flight. start_offset 0 "
                      "stripe 1"),
            1);

  // The renewal ends on another thread; a later report starts a new one.
  std::thread renewer([&] {
    holder.UpdateCredentials(FarCapability(FileAccessCapability::READ_WRITE, 5), Layout(5, 5),
                             true);
  });
  renewer.join();
  EXPECT_EQ(holder.GetLayoutVersion(), 5);
  // The stripes are now at version 5, so this report is current, and passing true above ended the
  // earlier renewal. Had that not happened, the count would stay at 1.
  holder.TriggerRenewal(pbrpc::CAPABILITY_INVALID, 0, 0, 5);
  EXPECT_EQ(renewals.count(), 2u);
  // Ends the second renewal without delivering credentials; this alone must not make the file
  // count as gone.
  holder.RenewalFinished();
  EXPECT_FALSE(holder.IsFileGone());
}

TEST(CredentialsHolderTest, OutdatedReplicaSetOfADeletedFileMakesTheFileGone) {
  RenewalRecorder renewals;
  CredentialsHolder holder(renewals.Callback());
  FileAccessCapability deleted = FarCapability();
  // The mark travels in the capability itself. Together with a report for the current replica set
  // version 4 it means that no renewal can supply usable replicas.
  deleted.set_file_deleted(true);
  holder.UpdateFromOpenResponse(OpenResponse(deleted, Layout(4)));
  testing::LogCapture log;

  holder.TriggerRenewal(pbrpc::REPLICA_SET_OUTDATED, 0, 0, 4);

  EXPECT_EQ(log.Count(std::string("File ") + kFileId +
                      " was deleted and replicas have been moved. Unable to proceed"),
            1);
  FileAccessCapability xcap;
  pbrpc::ReplicaSet replica_set;
  pbrpc::RPCHeader::ErrorResponse error;
  EXPECT_FALSE(holder.GetCredentialsForRequest(0, 0, &xcap, &replica_set, &error));
  EXPECT_EQ(error.error_type(), pbrpc::ERRNO);
  EXPECT_EQ(error.error_message(), std::string("File unknown ") + kFileId);
  holder.RenewalFinished();
}

TEST(CredentialsHolderTest, NewerLayoutReachesTheFileOutsideTheLock) {
  CredentialsHolder holder(nullptr);
  holder.UpdateFromOpenResponse(OpenResponse(FarCapability(), Layout(4)));
  std::vector<int64_t> seen_versions;
  // Set after the open response, so the versions recorded below come from the later updates.
  holder.SetLayoutUpdateCallback([&](const FileLayout& layout) {
    // Reading the holder here would fail while its writer lock is held.
    seen_versions.push_back(layout.version());
    seen_versions.push_back(holder.GetLayoutVersion());
    pbrpc::ReplicaSet replica_set;
    holder.GetReplicaSet(0, 1, &replica_set);
    seen_versions.push_back(replica_set.device_id(1));
  });

  holder.UpdateCredentials(FarCapability(FileAccessCapability::READ_WRITE, 5),
                           Layout(5, 5, {3, 9}), false);
  // The first 5 is the layout handed to the callback, the second 5 and device 9 are read back from
  // the holder. The new layout is therefore in place before the callback runs.
  EXPECT_EQ(seen_versions, (std::vector<int64_t>{5, 5, 9}));

  // An older layout is counted and not passed on.
  testing::LogCapture log;
  const int64_t dropped = testing::MetricValue(kOutdatedLayouts);
  holder.UpdateCredentials(FarCapability(FileAccessCapability::READ_WRITE, 5), Layout(4), false);
  EXPECT_EQ(testing::MetricValue(kOutdatedLayouts) - dropped, 1);
  EXPECT_EQ(seen_versions.size(), 3u);
  EXPECT_EQ(holder.GetLayoutVersion(), 5);
  EXPECT_EQ(log.Count("Renewed file layout version (4)"), 0);  // not a renewal: not logged
}

TEST(CredentialsHolderTest, EqualLayoutVersionKeepsTheLocalLayout) {
  // Devices are compared without regard to order, so {4, 3} agrees with {3, 4}. A different device
  // or a different count is logged with the text of the failed condition.
  const struct {
    const char* name;
    std::vector<int64_t> stripe1;
    const char* disagreement;  // null: the layouts agree
  } kCases[] = {
      {"same devices in another order", {4, 3}, nullptr},
      {"other devices", {3, 9}, "devices_in_layout == devices_in_update"},
      {"more devices", {3, 4, 5},
       "layout_.segment(segment_no).stripe(stripe_no).device_id_size() == "
       "update.segment(segment_no).stripe(stripe_no).device_id_size()"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    CredentialsHolder holder(nullptr);
    holder.UpdateFromOpenResponse(OpenResponse(FarCapability(), Layout(4)));
    int callbacks = 0;
    holder.SetLayoutUpdateCallback([&](const FileLayout&) { ++callbacks; });
    testing::LogCapture log;

    holder.UpdateCredentials(FarCapability(), Layout(4, 4, c.stripe1), false);

    pbrpc::ReplicaSet replica_set;
    holder.GetReplicaSet(0, 1, &replica_set);
    // Two devices with 4 in second place identify the local layout in all cases: the updates would
    // give 3, 9, or a size of 3.
    EXPECT_EQ(replica_set.device_id_size(), 2);
    EXPECT_EQ(replica_set.device_id(1), 4);
    EXPECT_EQ(callbacks, 0);
    if (c.disagreement == nullptr) {
      EXPECT_EQ(log.Count("Keeping the local file layout"), 0);
    } else {
      EXPECT_EQ(log.Count(c.disagreement), 1);
      // Both layouts are shown, their segment keys masked.
      EXPECT_EQ(log.Count(kSegmentKey), 0);
      EXPECT_EQ(log.Count(rpc::kSecretMask), 1);
    }
  }
}

TEST(CredentialsHolderTest, OpenWithSoonExpiringCapabilityWaitsForTheRenewal) {
  std::thread renewer;
  // The callback is written before the holder exists, so it reaches the holder through this
  // pointer, which must be set before the open response can trigger a renewal.
  CredentialsHolder* holder_pointer = nullptr;
  const FileAccessCapability renewed = FarCapability(FileAccessCapability::READ_WRITE, 4);
  std::atomic<int> triggered{0};
  CredentialsHolder holder([&](const FileAccessCapability&) {
    ++triggered;
    // Must only start the renewal: it finishes on another thread, a little later.
    renewer = std::thread([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      // The empty layout shows that a renewal may bring a capability alone. The capability has the
      // same version 4 and wins through its expiry, an hour away instead of 30 seconds. Passing
      // true ends the renewal and releases the waiting open call.
      holder_pointer->UpdateCredentials(renewed, FileLayout(), true);
    });
  });
  holder_pointer = &holder;
  const FileAccessCapability soon =
      Capability(FileAccessCapability::READ_WRITE, 4, GlobalNowMs() + 30000);

  holder.UpdateFromOpenResponse(OpenResponse(soon, Layout(4)));

  EXPECT_EQ(triggered.load(), 1);
  FileAccessCapability now;
  holder.GetFileAccessCapability(&now);
  // Finding the renewed expiry right after the open call proves that the call waited for the
  // result and did not merely start the renewal.
  EXPECT_EQ(now.global_expiration_timestamp_ms(), renewed.global_expiration_timestamp_ms());
  // A std::thread that is still joinable when destroyed terminates the process, so it is joined as
  // soon as its work is known to be done.
  renewer.join();

  // After StopRenewals no renewal starts.
  holder.StopRenewals();
  // Neither a current storage error report nor another open response may start a renewal now; the
  // open call must also return instead of waiting for one.
  holder.TriggerRenewal(pbrpc::REPLICA_SET_OUTDATED, 0, 0, 4);
  holder.UpdateFromOpenResponse(OpenResponse(soon, Layout(4)));
  EXPECT_EQ(triggered.load(), 1);
}

TEST(CredentialsHolderTest, OpenFileInfoGetsTheStateWithoutSegmentKeys) {
  CredentialsHolder holder(nullptr);
  auto info = std::make_shared<OpenFileInfo>();
  // The record is attached before the open response so that this update is already published to
  // it.
  holder.SetOpenFileInfo(info);
  // A stale error is planted here to show that a successful update clears it.
  info->SetLastUpdateError("renewal failed");
  const FileAccessCapability xcap = FarCapability();

  holder.UpdateFromOpenResponse(OpenResponse(xcap, Layout(4)));

  EXPECT_EQ(holder.GetOpenFileInfo(), info);
  EXPECT_EQ(info->access(), "R/W");
  EXPECT_EQ(info->capability_expiry_ms(), xcap.global_expiration_timestamp_ms());
  EXPECT_EQ(info->last_update_error(), "");
  const FileLayout shown = info->layout();
  ASSERT_EQ(shown.segment_size(), 1);
  EXPECT_FALSE(shown.segment(0).has_encryption_key());
  FileLayout expected = Layout(4);
  // Comparing with the same layout minus its key shows that the key is the one thing removed and
  // the rest is passed on unchanged.
  expected.mutable_segment(0)->clear_encryption_key();
  EXPECT_EQ(shown.SerializeAsString(), expected.SerializeAsString());

  // The query part of the URL holds a signature. The holder needs the full URL for access, while
  // the record shows it cut off before the question mark.
  holder.SetExternalLocation("https://bucket/object?signature=abc", 12345);
  EXPECT_EQ(holder.GetExternalUrl(), "https://bucket/object?signature=abc");
  EXPECT_EQ(info->external_location(), "https://bucket/object");
  EXPECT_EQ(info->external_location_expiry_ms(), 12345);
}

TEST(CredentialsHolderTest, ASharedOpenAnswerServesItsLayoutUntilANewerOneReplacesIt) {
  // The record must show a layout without segment keys whether or not there were any to remove, so
  // both kinds of answer are tried.
  for (const bool keyed : {true, false}) {
    SCOPED_TRACE(keyed ? "segment keys" : "no segment keys");
    CredentialsHolder holder(nullptr);
    auto info = std::make_shared<OpenFileInfo>();
    holder.SetOpenFileInfo(info);
    FileLayout layout = Layout(4);
    if (!keyed) layout.mutable_segment(0)->clear_encryption_key();
    auto answer =
        std::make_shared<const pbrpc::openResponse>(OpenResponse(FarCapability(), layout));

    holder.UpdateFromOpenResponse(answer);
    // Only the holder and the record keep the answer now.
    answer.reset();

    // The test has given up its own reference, so these reads work only if the holder keeps the
    // shared answer alive itself.
    pbrpc::ReplicaSet replica_set;
    holder.GetReplicaSet(0, 1, &replica_set);
    ASSERT_EQ(replica_set.device_id_size(), 2);
    EXPECT_EQ(replica_set.device_id(1), 4);
    EXPECT_EQ(info->layout().version(), 4);
    EXPECT_FALSE(info->layout().segment(0).has_encryption_key());

    // After the newer layout arrives, both the holder and the record have to move on to it; the
    // record must not stay with the old answer.
    holder.UpdateCredentials(FarCapability(FileAccessCapability::READ_WRITE, 5),
                             Layout(5, 5, {3, 9}), false);
    holder.GetReplicaSet(0, 1, &replica_set);
    EXPECT_EQ(replica_set.device_id(1), 9);
    EXPECT_EQ(holder.GetLayoutVersion(), 5);
    EXPECT_EQ(info->layout().version(), 5);
    EXPECT_FALSE(info->layout().segment(0).has_encryption_key());
  }
}

// Storage errors on many threads while renewals finish on another: one renewal at a time,
// every one of them ends, and closing waits for the last.
TEST(CredentialsHolderTest, ConcurrentReportsAndRenewals) {
  Mutex mutex;
  ConditionVariable cv;
  std::deque<FileAccessCapability> pending;  // guarded by mutex
  bool done = false;                          // guarded by mutex
  std::atomic<int> in_flight{0};
  std::atomic<int> max_in_flight{0};
  std::atomic<int> started{0};
  CredentialsHolder holder([&](const FileAccessCapability& xcap) {
    // The count goes up when a renewal starts and down in the renewer thread, so a value of 2
    // would mean that two renewals overlapped.
    const int now = ++in_flight;
    if (now > max_in_flight.load()) max_in_flight.store(now);
    ++started;
    MutexLock lock(&mutex);
    // The callback just queues the capability; the renewer thread finishes the renewal, as a
    // callback must not do that itself.
    pending.push_back(xcap);
    cv.NotifyAll();
  });
  holder.UpdateFromOpenResponse(OpenResponse(FarCapability(), Layout(4)));

  std::thread renewer([&] {
    int64_t version = 4;
    while (true) {
      FileAccessCapability xcap;
      {
        MutexLock lock(&mutex);
        while (pending.empty() && !done) cv.Wait(&lock);
        // Returns only when the queue is empty and done is set, so renewals queued before the end
        // are still finished.
        if (pending.empty()) return;
        xcap = pending.front();
        pending.pop_front();
      }
      // Each renewal raises the version by one and makes the expiry later, so the holder accepts
      // it as newer. Reports that still carry the previous replica set version then count as
      // stale.
      ++version;
      xcap.set_file_layout_version(version);
      xcap.set_global_expiration_timestamp_ms(xcap.global_expiration_timestamp_ms() + 1);
      // This has to come before UpdateCredentials. That call ends the renewal, and a reporter may
      // start the next one at once; counting down afterwards could show two in flight when there
      // was one.
      --in_flight;
      holder.UpdateCredentials(xcap, Layout(version, version), true);
    }
  });
  std::vector<std::thread> reporters;
  for (int t = 0; t < 4; ++t) {
    reporters.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        FileAccessCapability xcap;
        pbrpc::ReplicaSet replica_set;
        pbrpc::RPCHeader::ErrorResponse error;
        ASSERT_TRUE(holder.GetCredentialsForRequest(0, t % 2, &xcap, &replica_set, &error));
        // Reports the version just read. If a renewal finished in between, the version is stale
        // and nothing starts; if one is running, the report is absorbed.
        holder.TriggerRenewal(pbrpc::REPLICA_SET_OUTDATED, 0, t % 2, replica_set.version());
      }
    });
  }
  for (std::thread& t : reporters) t.join();
  // The renewer must still be running here, because it is what finishes the last renewal. This is
  // why done is set only afterwards.
  holder.StopRenewals();
  {
    MutexLock lock(&mutex);
    done = true;
    cv.NotifyAll();
  }
  renewer.join();

  EXPECT_GT(started.load(), 0);
  EXPECT_EQ(max_in_flight.load(), 1);
  // Each started renewal adds exactly one version, so three renewals would end at version 7. A
  // lower number would mean that a renewal was lost or its layout dropped.
  EXPECT_EQ(holder.GetLayoutVersion(), 4 + started.load());
}

}  // namespace credentials_holder_test
}  // namespace kelvane

#include "file/file_size_updater.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/kelvane_exception.h"
#include "io/credentials_holder.h"
#include "metadata/MRCHIGHLEVEL.rpc.h"
#include "net/scoped_global_buffer_pool.h"
#include "net/ssl_options.h"
#include "rpc/rpc_channel.h"
#include "rpc/rpc_channel_factory.h"
#include "rpc/rpc_options.h"
#include "standin/metadata_service.h"
#include "standin/rpc_server.h"
#include "testing/log_capture.h"
#include "testing/loopback_channel_factory.h"
#include "threads/mutex.h"
#include "threads/rpc_retry_mode.h"
#include "time/time_sync.h"

namespace kelvane {
namespace file_size_updater_test {

using namespace std::chrono_literals;
using Capability = pbrpc::FileAccessCapability;
using Mode = pbrpc::FileAccessCapability::Mode;
using standin::MetadataService;

constexpr uint32_t kUpdate = MetadataService::kUpdateFileSizeProcId;
constexpr char kGlobalFileId[] = "volume-uuid:17";
constexpr char kSignature[] = "SIG-5be1d07c";
constexpr int64_t kNanosPerSecond = 1000 * 1000 * 1000;

// Sets size and epoch even when they are 0, so both count as present when records are compared as
// text. A number in allocated becomes one entry that uses it as both the allocated and the
// physical size.
FileSizeRecord Record(int64_t size, int64_t epoch, std::vector<int64_t> allocated = {}) {
  FileSizeRecord record;
  record.set_logical_size_in_bytes(size);
  record.set_truncate_epoch(epoch);
  for (int64_t bytes : allocated) {
    auto* entry = record.add_allocated_size_record();
    entry->set_allocated_size_in_bytes(bytes);
    entry->set_physical_size_in_bytes(bytes);
  }
  return record;
}

// Builds the answer to an open for one file whose layout has a single segment, stripe and device.
// The capability and the layout get the same version, which the catch-up test relies on when it
// tells current marks from stale ones.
pbrpc::openResponse OpenResponse(Mode mode, int64_t layout_version,
                                 const std::string& signature = kSignature) {
  pbrpc::openResponse response;
  auto* descriptor = response.mutable_file_storage_descriptor();
  auto* capability = descriptor->mutable_access_capability();
  capability->set_global_file_id(kGlobalFileId);
  capability->set_access_mode(mode);
  capability->set_file_layout_version(layout_version);
  // The expiry is 3600 * 1000 ms, one hour, ahead of the global clock, so the capability stays
  // valid for the length of a test.
  capability->set_global_expiration_timestamp_ms(TimeSync::GetInstance()->GetGlobalTimeMs() +
                                                 3600 * 1000);
  capability->set_signature(signature);
  capability->add_allowed_device_id(1);
  auto* layout = descriptor->mutable_file_layout();
  layout->set_version(layout_version);
  auto* segment = layout->add_segment();
  segment->set_start_offset(0);
  auto* stripe = segment->add_stripe();
  stripe->set_version(1);
  stripe->add_device_id(1);
  return response;
}

// What the file layer's size cache was told after each successful update.
struct CachedSize {
  uint64_t file_id = 0;
  pbrpc::OSDWriteResponse response;
  int64_t new_mtime_ns = 0;
};

// Collects what the updater reports on success. Completions can run on a pool thread while the
// test thread reads, so access goes through the mutex and the getters return copies. The callback
// holds a bare this pointer, so the recorder has to outlive the updates that use it.
class CachedSizeRecorder {
 public:
  FileSizeUpdater::UpdateCachedFileSizeCallback Callback() {
    return [this](uint64_t file_id, const pbrpc::OSDWriteResponse& response, int64_t mtime_ns) {
      // Both vectors grow under the same lock, so entry i of threads_ belongs to entry i of
      // updates_.
      MutexLock lock(&mutex_);
      updates_.push_back({file_id, response, mtime_ns});
      threads_.push_back(std::this_thread::get_id());
    };
  }
  std::vector<CachedSize> updates() {
    MutexLock lock(&mutex_);
    return updates_;
  }
  // The thread each update's completion ran on.
  std::vector<std::thread::id> threads() {
    MutexLock lock(&mutex_);
    return threads_;
  }

 private:
  Mutex mutex_;
  std::vector<CachedSize> updates_;         // guarded by mutex_
  std::vector<std::thread::id> threads_;    // guarded by mutex_
};

// One open file's updater against the stand-in metadata service on loopback. The channel
// retries as persistently as the file layer's, so only the updater's own retry mode keeps a
// background update from being retried.
class FileSizeUpdaterTest : public ::testing::Test {
 protected:
  FileSizeUpdaterTest() : saved_retry_mode_(GetCurrentRpcRetryMode()) {
    // The retry mode has been saved in the initializer list by now, before the factory is started;
    // the destructor puts it back so that later tests in the process are unaffected.
    factory_ = testing::StartLoopbackChannelFactory(kRetryForever);
    client_ = std::make_unique<pbrpc::MRCService>(
        factory_->CreateRpcChannel({"direct:127.0.0.1:" + std::to_string(server_.port())}));
    Open(Capability::READ_WRITE);
  }

  ~FileSizeUpdaterTest() override {
    // Teardown runs from user to used. Blocking first waits for an update in flight, which may
    // still need the client, the credentials and the recorder; then the updater goes before the
    // credentials and client it has raw pointers to, and the channel factory stops last.
    updater_->BlockUpdatesAndWait();
    updater_.reset();
    credentials_.reset();
    client_.reset();
    factory_->Stop();
    SetDefaultRpcRetryMode(saved_retry_mode_);
  }

  // A new updater over new credentials of the given mode and layout version.
  void Open(Mode mode, int64_t layout_version = 4) {
    // An update still running would use the credentials and the recorder replaced below, so the
    // old updater is drained and dropped first. The tables call Open() once per case and thereby
    // start with no known record and an empty recorder.
    if (updater_ != nullptr) updater_->BlockUpdatesAndWait();
    updater_.reset();
    credentials_ = std::make_unique<CredentialsHolder>(nullptr);
    credentials_->UpdateFromOpenResponse(OpenResponse(mode, layout_version));
    recorder_ = std::make_unique<CachedSizeRecorder>();
    updater_ = std::make_shared<FileSizeUpdater>(client_.get(), recorder_->Callback());
    updater_->SetCredentialsUpdater(credentials_.get());
  }

  size_t Calls() const { return service_.calls(kUpdate); }
  pbrpc::UpdateFileSizeRequest LastRequest() const {
    return service_.last_request<pbrpc::UpdateFileSizeRequest>(kUpdate);
  }

  // The errno that WaitForUpdateAndCheckError throws; 0 when it does not.
  int ThrownErrno() {
    try {
      updater_->WaitForUpdateAndCheckError();
    } catch (const PosixErrorException& e) {
      // A non-fatal check, so the errno is still returned and compared by the caller when the text
      // differs.
      EXPECT_STREQ(e.what(), "Update file size on metadata service failed");
      return e.posix_errno();
    }
    return 0;
  }

  // Declaration order matters here: the buffer pool is built first and destroyed last, around the
  // server and channels, and service_ needs the address of a server_ that already exists.
  ScopedGlobalBufferPool buffer_pool_;
  const RpcRetryMode saved_retry_mode_;
  standin::RpcServer server_;
  MetadataService service_{&server_};
  std::unique_ptr<RpcChannelFactory> factory_;
  std::unique_ptr<pbrpc::MRCService> client_;
  std::unique_ptr<CachedSizeRecorder> recorder_;
  std::unique_ptr<CredentialsHolder> credentials_;
  std::shared_ptr<FileSizeUpdater> updater_;
};

// The request as any protobuf tool reads it off the wire, whitespace collapsed.
std::string DecodeRaw(const std::string& bytes) {
  // The process id in the name keeps test processes running in parallel from overwriting each
  // other's file.
  const std::string path = ::testing::TempDir() + "update_file_size_request." +
                           std::to_string(getpid());
  {
    // The stream lives in its own scope so that it is closed, and the bytes are on disk, before
    // protoc opens the file.
    std::ofstream out(path, std::ios::binary);
    out << bytes;
  }
  // With --decode_raw, protoc prints field numbers instead of names and knows no schema. The test
  // thus pins the numbers on the wire, which a round trip through the generated classes could not
  // show.
  const std::string command = std::string(KELVANE_PROTOC) + " --decode_raw < " + path;
  FILE* pipe = popen(command.c_str(), "r");
  std::string text;
  if (pipe != nullptr) {
    char buffer[4096];
    size_t read = 0;
    while ((read = fread(buffer, 1, sizeof(buffer), pipe)) > 0) text.append(buffer, read);
    // pclose waits for protoc and gives its exit status. If popen failed, text stays empty and the
    // caller's searches fail instead.
    EXPECT_EQ(pclose(pipe), 0) << text;
  }
  std::remove(path.c_str());
  // Line breaks and indentation become single blanks, so a nested message spread over four lines
  // can be searched for as "2 { 1: 4096 2: 1 }".
  return std::regex_replace(text, std::regex("\\s+"), " ");
}

TEST_F(FileSizeUpdaterTest, RequestCarriesRecordMtimeAndCapabilityOnTheWire) {
  // This is the state known from the open and causes no update. The second record grows the file
  // from 0 to 4096 at the same epoch, and its time replaces the 5 seconds.
  updater_->SetFileSizeRecord(Record(0, 1), 5 * kNanosPerSecond);
  updater_->SetFileSizeRecord(Record(4096, 1), int64_t{1700000000} * kNanosPerSecond);
  updater_->Flush(true);

  ASSERT_EQ(Calls(), 1u);
  const std::string decoded = DecodeRaw(service_.requests(kUpdate).back().message);
  // Field 2 is the size record, with the logical size as its field 1 and the truncate epoch as its
  // field 2. Field 3 is written out although it is 0. Field 4 is the mtime in whole seconds:
  // 1700000000 * 10^9 ns arrives as 1700000000.
  EXPECT_NE(decoded.find("2 { 1: 4096 2: 1 }"), std::string::npos) << decoded;
  EXPECT_NE(decoded.find(" 3: 0 "), std::string::npos) << decoded;
  EXPECT_NE(decoded.find(" 4: 1700000000"), std::string::npos) << decoded;
  const pbrpc::UpdateFileSizeRequest request = LastRequest();
  EXPECT_EQ(request.access_capability().global_file_id(), kGlobalFileId);
  EXPECT_EQ(request.access_capability().signature(), kSignature);
  // A plain size update leaves the optional freeze and erasure coding fields absent, not merely
  // false or zero.
  EXPECT_FALSE(request.has_restored_ec_file());
  EXPECT_FALSE(request.has_confirm_freeze());
  EXPECT_FALSE(request.has_ec_catchup_record());
  EXPECT_FALSE(request.has_ec_version());
}

TEST_F(FileSizeUpdaterTest, EachUpdateCarriesTheCapabilityHeldAtItsSend) {
  updater_->SetFileSizeRecord(Record(0, 1), 0);
  updater_->SetFileSizeRecord(Record(4096, 1), 0);
  updater_->Flush(true);
  ASSERT_EQ(Calls(), 1u);
  EXPECT_EQ(LastRequest().access_capability().signature(), kSignature);
  // A renewal replaces the holder's capability: the next update goes out with the new one.
  credentials_->UpdateFromOpenResponse(OpenResponse(Capability::READ_WRITE, 4, "SIG-renewed"));
  updater_->SetFileSizeRecord(Record(8192, 1), 0);
  updater_->Flush(true);
  ASSERT_EQ(Calls(), 2u);
  EXPECT_EQ(LastRequest().access_capability().signature(), "SIG-renewed");
  EXPECT_EQ(LastRequest().access_capability().global_file_id(), kGlobalFileId);
  const std::vector<CachedSize> updates = recorder_->updates();
  ASSERT_EQ(updates.size(), 2u);
  // The completions read the file id from the capability their request went with.
  EXPECT_EQ(updates[0].file_id, 17u);
  // The id is the number after the colon in "volume-uuid:17"; the renewed capability names the
  // same file.
  EXPECT_EQ(updates[1].file_id, 17u);
  EXPECT_EQ(updates[1].response.size_in_bytes(), 8192u);
}

TEST_F(FileSizeUpdaterTest, SendsOnlyRecordsThatChangeTheKnownState) {
  // Each case applies one record on top of size 100 at epoch 2. A higher epoch wins even with a
  // smaller size, while at the same epoch only a larger size counts. In the last case 50 is below
  // 100, so the size stays 100, yet the new allocated size of 8192 is taken over and makes the
  // state worth sending.
  struct Case {
    const char* name;
    FileSizeRecord record;
    std::optional<FileSizeRecord> sent;  // none: nothing goes out
  };
  // The file was opened with size 100 at truncate epoch 2.
  const Case cases[] = {
      {"newer epoch, smaller size", Record(50, 3), Record(50, 3)},
      {"same epoch, larger size", Record(150, 2), Record(150, 2)},
      {"same epoch, smaller size", Record(50, 2), std::nullopt},
      {"same record", Record(100, 2), std::nullopt},
      {"older epoch, larger size", Record(150, 1), std::nullopt},
      {"smaller, but new allocated sizes", Record(50, 2, {8192}), Record(100, 2, {8192})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Open(Capability::READ_WRITE);
    const size_t before = Calls();
    updater_->SetFileSizeRecord(Record(100, 2), 7 * kNanosPerSecond);
    updater_->Flush(false);
    EXPECT_EQ(Calls(), before) << "the size at open is no update";

    updater_->SetFileSizeRecord(c.record, 9 * kNanosPerSecond);
    updater_->Flush(false);
    // Fatal on a mismatch, because without a new call LastRequest() would return the request of an
    // earlier case.
    ASSERT_EQ(Calls(), before + (c.sent ? 1 : 0));
    if (c.sent) {
      // Comparing the text form covers the whole record, including fields that should be absent.
      EXPECT_EQ(LastRequest().file_size_record().ShortDebugString(), c.sent->ShortDebugString());
    }
  }
}

TEST_F(FileSizeUpdaterTest, AFlushedUpdateCompletesOnTheFlushingThread) {
  // Flush waits at once, so its update's completion needs no pool thread; a background
  // update's runs on one.
  const std::thread::id here = std::this_thread::get_id();
  updater_->SetFileSizeRecord(Record(0, 1), kNanosPerSecond);
  updater_->SetFileSizeRecord(Record(4096, 1), 2 * kNanosPerSecond);
  updater_->Flush(true);
  updater_->SetFileSizeRecord(Record(8192, 1), 3 * kNanosPerSecond);
  updater_->Flush(false);
  updater_->SetFileSizeRecord(Record(12288, 1), 4 * kNanosPerSecond);
  updater_->SendUpdate(false, false);
  // SendUpdate(false, false) may return before the answer is in. This wait lets the third
  // completion finish, so the recorder holds three entries when it is read.
  updater_->WaitForUpdateAndCheckError();

  ASSERT_EQ(Calls(), 3u);
  const std::vector<CachedSize> updates = recorder_->updates();
  ASSERT_EQ(updates.size(), 3u);
  EXPECT_EQ(updates[0].response.size_in_bytes(), 4096u);
  EXPECT_EQ(updates[2].response.size_in_bytes(), 12288u);
  const std::vector<std::thread::id> threads = recorder_->threads();
  EXPECT_EQ(threads[0], here);
  EXPECT_EQ(threads[1], here);
  EXPECT_NE(threads[2], here);
}

TEST_F(FileSizeUpdaterTest, FailedUpdatesReachTheWaiterAndAreResent) {
  using Fault = MetadataService::UpdateFileSizeFault;
  // One failure and how it should surface. The last number in a fault is how many calls it hits;
  // -1 keeps it active until the faults are cleared.
  struct Case {
    const char* name;
    Fault fault;      // lasts until the resend
    bool wait;        // SendUpdate(true): the channel's own retries (only for final errors)
    int thrown_errno;  // 0: the waiter sees no error
    bool resent;      // a later SendUpdate sends the state again
  };
  // Most failures leave the state dirty and reach the waiter, as EIO where the answer carries no
  // errno of its own. ENOENT is the exception: the waiter sees no error, nothing is sent again,
  // and the cached size is not refreshed either.
  const Case cases[] = {
      {"errno EIO", {pbrpc::ERRNO, pbrpc::POSIX_ERROR_EIO, -1}, true, EIO, true},
      {"errno EACCES", {pbrpc::ERRNO, pbrpc::POSIX_ERROR_EACCES, -1}, true, EACCES, true},
      {"errno ENOENT", {pbrpc::ERRNO, pbrpc::POSIX_ERROR_ENOENT, -1}, true, 0, false},
      {"invalid arguments", {pbrpc::INVALID_ARGUMENTS, pbrpc::POSIX_ERROR_NONE, -1}, true, EIO,
       true},
      {"server error, retries given up",
       {pbrpc::INTERNAL_SERVER_ERROR, pbrpc::POSIX_ERROR_NONE, -1}, false, EIO, true},
      {"connection closed", {pbrpc::ERRNO, pbrpc::POSIX_ERROR_NONE, -1, /*close=*/true}, false,
       EIO, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Open(Capability::READ_WRITE);
    testing::LogCapture log;
    updater_->SetFileSizeRecord(Record(0, 1), 0);
    updater_->SetFileSizeRecord(Record(4096, 1), 3 * kNanosPerSecond);
    service_.AddUpdateFileSizeFault(c.fault);
    const size_t before = Calls();

    // The cases with a server error or a closed connection must not wait: the channel retries such
    // errors forever and the fault stays, so a waiting send would not come back.
    updater_->SendUpdate(c.wait, false);
    EXPECT_EQ(ThrownErrno(), c.thrown_errno);
    EXPECT_EQ(ThrownErrno(), c.thrown_errno) << "the error stays until the next update";
    const size_t attempts = Calls() - before;
    // A lower bound only, since the channel may make more than one attempt for a single update.
    // The exact number is kept in attempts, and the count after the resend builds on it.
    EXPECT_GE(attempts, 1u);
    // The failure is logged once per update, not per attempt or per waiter, even though two
    // waiters have seen it by now.
    EXPECT_EQ(log.Count("File size update in metadata service failed, retrying. Error: "), 1);
    EXPECT_EQ(log.Count(kSignature), 0);
    EXPECT_TRUE(recorder_->updates().empty());

    service_.ClearUpdateFileSizeFaults();
    updater_->Flush(false);  // as the periodic pass does
    // With one failed attempt this expects before + 2 calls when the state is resent, and before +
    // 1 after ENOENT, where the state no longer counts as dirty.
    EXPECT_EQ(Calls(), before + attempts + (c.resent ? 1 : 0));
    EXPECT_EQ(ThrownErrno(), 0) << "a successful resend clears the error";
    if (c.resent) {
      EXPECT_EQ(LastRequest().file_size_record().logical_size_in_bytes(), 4096);
      EXPECT_EQ(recorder_->updates().size(), 1u);
    }
  }
}

TEST_F(FileSizeUpdaterTest, OnlyAWaitingUpdateIsRetriedByTheChannel) {
  updater_->SetFileSizeRecord(Record(0, 1), 0);
  updater_->SetFileSizeRecord(Record(4096, 1), 0);
  // The next three calls fail, whichever flush makes them.
  service_.AddUpdateFileSizeFault({pbrpc::INTERNAL_SERVER_ERROR, pbrpc::POSIX_ERROR_NONE, 3});

  // In the background the channel gives up at once (a redirect aside), and the failure is
  // the waiter's.
  EXPECT_THROW(updater_->Flush(false), PosixErrorException);
  EXPECT_LE(Calls(), 2u);
  // A waiting caller lets the channel retry until the service takes it.
  EXPECT_NO_THROW(updater_->Flush(true));
  // The three faults are shared by both flushes. If the first used one, the second fails twice and
  // succeeds on its third try, 1 + 3 = 4; if the first used two, it is 2 + 2 = 4.
  EXPECT_EQ(Calls(), 4u);
  EXPECT_EQ(recorder_->updates().size(), 1u);
}

TEST_F(FileSizeUpdaterTest, SuccessRefreshesTheCachedSizeAndStoresTheReadThroughLimit) {
  // Until an update has succeeded there is no limit, which reads as -1.
  EXPECT_EQ(updater_->GetReadThroughLimit(), -1);
  service_.SetReadThroughLimit(1 << 20);
  updater_->SetFileSizeRecord(Record(0, 1), 0);
  // The epoch and the size both rise, two allocated sizes are added, and the time has 999 ns
  // beyond the full second to show that the fraction is dropped.
  updater_->SetFileSizeRecord(Record(5000, 2, {4096, 8192}), 1234 * kNanosPerSecond + 999);
  updater_->Flush(true);

  EXPECT_EQ(updater_->GetReadThroughLimit(), 1 << 20);
  const std::vector<CachedSize> updates = recorder_->updates();
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].file_id, 17u);
  EXPECT_EQ(updates[0].response.size_in_bytes(), 5000);
  EXPECT_EQ(updates[0].response.truncate_epoch(), 2);
  // The service answers with the sum of the allocated sizes, 4096 + 8192 = 12288, and the callback
  // gets that answer.
  EXPECT_EQ(updates[0].response.allocated_size_in_bytes(), 4096 + 8192);
  // Whole seconds, as the request carried them.
  EXPECT_EQ(updates[0].new_mtime_ns, 1234 * kNanosPerSecond);
}

TEST_F(FileSizeUpdaterTest, TouchSendsTheGlobalTimeAndSetNewMtimeDoesNotMarkDirty) {
  updater_->SetFileSizeRecord(Record(10, 1), 0);
  // Changes the time held by the updater, but by itself gives the flush nothing to send.
  updater_->SetNewMtimeNs(77 * kNanosPerSecond);
  updater_->Flush(true);
  EXPECT_EQ(Calls(), 0u);

  // The clock is read on both sides of Touch, so the touched time can be bounded without knowing
  // it exactly.
  const int64_t before_ms = TimeSync::GetInstance()->GetGlobalTimeMs();
  updater_->Touch();
  const int64_t after_ms = TimeSync::GetInstance()->GetGlobalTimeMs();
  EXPECT_GE(updater_->GetNewMtimeNs(), before_ms * 1000 * 1000);
  EXPECT_LE(updater_->GetNewMtimeNs(), after_ms * 1000 * 1000);
  updater_->Flush(true);
  ASSERT_EQ(Calls(), 1u);
  EXPECT_EQ(LastRequest().new_mtime_s(), updater_->GetNewMtimeNs() / kNanosPerSecond);
  // A touch without a size change still carries the known record, here the 10 bytes from the open.
  EXPECT_EQ(LastRequest().file_size_record().logical_size_in_bytes(), 10);
}

TEST_F(FileSizeUpdaterTest, AnUpdateInFlightLeavesNewStateDirtyForTheNextCall) {
  updater_->SetFileSizeRecord(Record(0, 1), 0);
  updater_->SetFileSizeRecord(Record(100, 1), 0);
  service_.HoldNext();
  updater_->SendUpdate(false, false);
  // Once the service holds the request, its content is fixed. Without this wait the record of 200
  // could get in before the send and the first update would carry it.
  ASSERT_TRUE(service_.WaitUntilHolding(60s));

  updater_->SetFileSizeRecord(Record(200, 1), 0);
  updater_->SendUpdate(false, false);  // returns at once: one update at a time
  service_.Release();
  updater_->WaitForUpdateAndCheckError();
  // The end of an update does not start another one by itself; the 200 stays dirty until someone
  // calls SendUpdate again.
  EXPECT_EQ(Calls(), 1u);
  EXPECT_EQ(LastRequest().file_size_record().logical_size_in_bytes(), 100);

  updater_->SendUpdate(false, false);
  updater_->WaitForUpdateAndCheckError();
  ASSERT_EQ(Calls(), 2u);
  EXPECT_EQ(LastRequest().file_size_record().logical_size_in_bytes(), 200);
}

TEST_F(FileSizeUpdaterTest, NothingIsSentAfterBlockUpdatesAndWait) {
  updater_->SetFileSizeRecord(Record(0, 1), 0);
  updater_->SetFileSizeRecord(Record(100, 1), 0);
  // The delay keeps the update running when BlockUpdatesAndWait is called, so the one recorded
  // completion shows that the call did wait.
  service_.SetUpdateFileSizeDelay(300ms);
  updater_->SendUpdate(false, false);
  updater_->BlockUpdatesAndWait();
  EXPECT_EQ(recorder_->updates().size(), 1u) << "the close waits for the update in flight";

  // The state is dirty again, both by time and by size, and still none of the calls below reaches
  // the service or throws. The count stays at the one update sent before the block.
  updater_->Touch();
  updater_->SetFileSizeRecord(Record(300, 1), 0);
  updater_->SendUpdate(true, false);
  EXPECT_NO_THROW(updater_->Flush(true));
  EXPECT_NO_THROW(updater_->ConfirmFreeze());
  EXPECT_EQ(Calls(), 1u);
}

TEST_F(FileSizeUpdaterTest, OnlyWritableCapabilitiesSendUpdatesButAnyConfirmsAFreeze) {
  struct Case {
    Mode mode;
    bool sends;
  };
  const Case cases[] = {
      {Capability::READ_WRITE, true},
      {Capability::READ_WRITE_NO_EXTEND, true},
      {Capability::READ_ONLY, false},
      {Capability::READ_ONLY_FROZEN, false},
      {Capability::READ_ONLY_REOPEN_ON_WRITE, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(pbrpc::FileAccessCapability::Mode_Name(c.mode));
    Open(c.mode);
    const size_t before = Calls();
    updater_->SetFileSizeRecord(Record(0, 1), 0);
    // The first record is only the known state, so the touch is what makes it dirty and gives
    // writable modes a reason to send.
    updater_->Touch();
    updater_->Flush(true);
    ASSERT_EQ(Calls(), before + (c.sends ? 1 : 0));
    if (c.sends) {
      EXPECT_FALSE(LastRequest().has_confirm_freeze());
    }

    updater_->Touch();
    updater_->ConfirmFreeze();
    // A writable mode has sent one update for the flush and one for the freeze. A read-only mode
    // skipped the flush, so the freeze confirmation is its first and only call.
    ASSERT_EQ(Calls(), before + (c.sends ? 2 : 1));
    EXPECT_TRUE(LastRequest().confirm_freeze());
  }
}

TEST_F(FileSizeUpdaterTest, CatchUpStateFollowsTheCurrentLayoutVersion) {
  constexpr int64_t kFirst = 0;
  constexpr int64_t kSecond = 64 << 20;
  // Flushes and returns the pending offsets, the caught-up offsets and the layout version of the
  // last request, with -1 for an absent version. Sets make the order of the offsets irrelevant.
  // Something must have changed before the call, or the request it reads is an older one.
  auto catch_up = [&] {
    updater_->Flush(true);
    const pbrpc::UpdateFileSizeRequest request = LastRequest();
    const auto& record = request.ec_catchup_record();
    return std::make_tuple(
        std::set<int64_t>(record.segment_offsets_to_catchup().begin(),
                          record.segment_offsets_to_catchup().end()),
        std::set<int64_t>(record.catched_up_segment_offsets().begin(),
                          record.catched_up_segment_offsets().end()),
        record.has_file_layout_version() ? record.file_layout_version() : -1);
  };
  using Sets = std::tuple<std::set<int64_t>, std::set<int64_t>, int64_t>;

  updater_->AddSegmentToCatchUp(kFirst);
  updater_->AddSegmentToCatchUp(kSecond);
  updater_->MarkSegmentCaughtUp(kFirst, 3);  // the credentials hold version 4: stale
  // The stale mark was dropped: both segments are still pending and no layout version is sent.
  EXPECT_EQ(catch_up(), (Sets{{kFirst, kSecond}, {}, -1}));

  // With the current version the segment moves from the pending set to the caught-up set, and the
  // version goes along.
  updater_->MarkSegmentCaughtUp(kFirst, 4);
  EXPECT_EQ(catch_up(), (Sets{{kSecond}, {kFirst}, 4}));

  // A renewal brings layout 5: what was caught up under 4 goes.
  credentials_->UpdateCredentials(
      OpenResponse(Capability::READ_WRITE, 5)
          .file_storage_descriptor()
          .access_capability(),
      OpenResponse(Capability::READ_WRITE, 5)
          .file_storage_descriptor()
          .file_layout(),
      false);
  updater_->MarkSegmentCaughtUp(kSecond, 5);
  // The first segment is in neither set: its mark belonged to layout 4, and it is not put back
  // among the pending ones.
  EXPECT_EQ(catch_up(), (Sets{{}, {kSecond}, 5}));

  const size_t before = Calls();
  updater_->MarkSegmentCaughtUp(kFirst, 4);  // stale now: no change, nothing to send
  updater_->Flush(true);
  EXPECT_EQ(Calls(), before);

  updater_->MarkEcFileRestored();
  updater_->SetEcVersion(7);
  updater_->Flush(true);
  // Both changes were collected before the flush and go out in the same request.
  EXPECT_TRUE(LastRequest().restored_ec_file());
  EXPECT_EQ(LastRequest().ec_version(), 7);
}

TEST_F(FileSizeUpdaterTest, ResetForgetsRecordAndError) {
  updater_->SetFileSizeRecord(Record(0, 1), 0);
  updater_->SetFileSizeRecord(Record(100, 1), 0);
  // Hits one call only, which leaves the error and the dirty record of 100 for Reset to drop.
  service_.AddUpdateFileSizeFault({pbrpc::ERRNO, pbrpc::POSIX_ERROR_EIO, 1});
  EXPECT_THROW(updater_->Flush(true), PosixErrorException);

  updater_->Reset();
  EXPECT_EQ(ThrownErrno(), 0);
  EXPECT_FALSE(updater_->GetFileSizeRecord().has_logical_size_in_bytes());
  // The record of the new open answer is taken over as the first one was.
  updater_->SetFileSizeRecord(Record(10, 5), 0);
  EXPECT_EQ(updater_->GetFileSizeRecord().ShortDebugString(), Record(10, 5).ShortDebugString());
}

// Writers on many threads report sizes and times and push updates while the service answers
// slowly: the service never sees two updates of the file at once, and the last state arrives.
TEST_F(FileSizeUpdaterTest, NeverMoreThanOneUpdateInFlight) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 100;
  // The slow answer makes calls from the writers overlap an update in flight.
  service_.SetUpdateFileSizeDelay(3ms);
  updater_->SetFileSizeRecord(Record(0, 1), 0);
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 1; i <= kRounds; ++i) {
        // With eight threads, i * 8 + t gives a different size for each round and thread, from 8
        // up to 100 * 8 + 7 = 807. The epoch is the same throughout, so the largest size wins in
        // whatever order the threads run.
        updater_->SetFileSizeRecord(Record(int64_t{i} * kThreads + t, 1), i * kNanosPerSecond);
        updater_->Touch();
        // Half the writers wait for an update in flight, as flushes do.
        updater_->SendUpdate(/*wait=*/t % 2 == 0, false);
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  // After the joins no more state can arrive. This flush waits out an update in flight and sends
  // what is still dirty, so the last request must carry 807.
  updater_->Flush(true);

  EXPECT_GT(Calls(), 1u);
  EXPECT_EQ(service_.max_update_file_size_calls_in_flight(), 1u);
  EXPECT_EQ(LastRequest().file_size_record().logical_size_in_bytes(),
            int64_t{kRounds} * kThreads + kThreads - 1);
}

// The metadata client whose sends fail before anything goes out, as many times as asked.
class RefusingMrcService : public pbrpc::MRCService {
 public:
  using pbrpc::MRCService::MRCService;
  void update_file_size(RpcControl* control, const pbrpc::UpdateFileSizeRequest* request,
                        pbrpc::UpdateFileSizeResponse* response) override {
    // Throws before the base class is reached, so a refused update never shows in the service's
    // call count. Once the refusals are used up, sends go through as usual.
    if (refusals > 0) {
      --refusals;
      throw KelvaneException("no connection to send on");
    }
    pbrpc::MRCService::update_file_size(control, request, response);
  }
  int refusals = 0;  // the test thread's only
};

TEST_F(FileSizeUpdaterTest, AnUpdateThatCannotBeSentFailsItsWaiterAndIsResent) {
  RefusingMrcService refusing(
      factory_->CreateRpcChannel({"direct:127.0.0.1:" + std::to_string(server_.port())}));
  // A separate updater is needed for the refusing client. It shares the fixture's credentials and
  // recorder, while the fixture's own updater stays idle.
  auto updater = std::make_shared<FileSizeUpdater>(&refusing, recorder_->Callback());
  updater->SetCredentialsUpdater(credentials_.get());
  updater->SetFileSizeRecord(Record(0, 1), 0);
  updater->SetFileSizeRecord(Record(4096, 1), 3 * kNanosPerSecond);
  testing::LogCapture log;
  const size_t before = Calls();

  refusing.refusals = 1;
  try {
    updater->Flush(true);
    ADD_FAILURE() << "a flush whose update was never sent passed";
  } catch (const PosixErrorException& e) {
    // The exception thrown by the client at the send reaches the waiter as an errno error with
    // EIO, like a failure reported by the service.
    EXPECT_EQ(e.posix_errno(), EIO);
  }
  EXPECT_EQ(Calls(), before);
  EXPECT_EQ(log.Count("File size update in metadata service failed, retrying. Error: "), 1);
  EXPECT_TRUE(recorder_->updates().empty());

  updater->Flush(true);
  EXPECT_EQ(Calls(), before + 1) << "the state stayed dirty and went out with the next flush";
  EXPECT_EQ(LastRequest().file_size_record().logical_size_in_bytes(), 4096);
  EXPECT_EQ(recorder_->updates().size(), 1u);
  // The fixture drains only its own updater, so this one is drained here, before the local client
  // goes out of scope.
  updater->BlockUpdatesAndWait();
}

TEST(FileSizeUpdaterDeathTest, RequiresTheCachedSizeCallback) {
  // Both arguments are null, but the expected message names the callback. The constructor runs in
  // a child process, so its abort does not end the test run.
  EXPECT_DEATH(FileSizeUpdater(nullptr, nullptr),
               "Assertion has failed update_cached_filesize_cb_");
}

TEST(MakeFileSizeRecordFromOpenResponseTest, TakesSizeEpochAndAllocatedSizes) {
  pbrpc::openResponse response;
  // An empty answer gives a record with size and epoch present and 0, not a record without them.
  EXPECT_EQ(MakeFileSizeRecordFromOpenResponse(response).ShortDebugString(),
            Record(0, 0).ShortDebugString());

  // Size and epoch come from different parts of the stat, and the allocated sizes come from the
  // answer itself, in their order.
  response.mutable_stat()->mutable_posix_attrs()->set_size(4096);
  response.mutable_stat()->mutable_system_attrs()->set_truncate_epoch(3);
  for (int64_t bytes : {100, 200}) {
    auto* entry = response.add_allocated_size_record();
    entry->set_allocated_size_in_bytes(bytes);
    entry->set_physical_size_in_bytes(bytes);
  }
  EXPECT_EQ(MakeFileSizeRecordFromOpenResponse(response).ShortDebugString(),
            Record(4096, 3, {100, 200}).ShortDebugString());
}

}  // namespace file_size_updater_test
}  // namespace kelvane

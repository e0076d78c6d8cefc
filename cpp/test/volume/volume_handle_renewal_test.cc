// The volume's renewal of its open files' capabilities on the stand-in services: batches of
// the renewal pass, answers applied to the files, permanent errors, failed calls, and the
// reopen after a refused signature with the right credentials.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "file/file_handle.h"
#include "file/file_info.h"
#include "io/credentials_holder.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "standin/metadata_service.h"
#include "standin/scripted_reply.h"
#include "standin/storage_service.h"
#include "testing/file_handle_io.h"
#include "testing/log_capture.h"
#include "testing/metric_values.h"
#include "threads/operation_context.h"
#include "util/open_file_info.h"
#include "volume/volume_handle_fixture.h"

namespace kelvane::testing {
namespace volume_handle_renewal_test {

using standin::MetadataService;
using namespace std::chrono_literals;

constexpr uint32_t kHighLevel = MetadataService::kHighLevelInterfaceId;
constexpr uint32_t kRenewProc = MetadataService::kRenewMultipleCredentialsProcId;
constexpr auto kTimeout = 30s;

class VolumeHandleRenewalTest : public VolumeHandleFixture {
 protected:
  VolumeHandleRenewalTest() {
    // A configured layout gives complete descriptors (with a layout version), as the real
    // service hands them out.
    metadata_.SetStorageLayout(MetadataService::StorageLayout{});
  }
  void SetUp() override { StartVolume(); }

  // Polls `condition` until it holds; false after a generous timeout.
  static bool Eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + kTimeout;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  // The volume's FileInfo of an open file.
  std::shared_ptr<FileInfo> Info(int64_t file_id) {
    return volume()->MaybeGetFileInfo(file_id_t(file_id), /*wait=*/false);
  }

  // A file of the stand-in open in the volume without handle or FileIO, holding the
  // capability and layout an open answer would give: cheap enough for thousands.
  std::shared_ptr<FileInfo> OpenWithoutHandle(const std::string& name) {
    const int64_t id = metadata_.CreateFile(kRoot, name);
    auto file = std::static_pointer_cast<FileInfo>(volume()->GetFileInfoOrCreate(
        GlobalFileId(id), file_id_t(kRoot), nullptr, /*preopen=*/false, name,
        /*file_was_created=*/false, {}, /*deferred_writeback=*/false, /*no_data_access=*/false,
        /*no_atime_update=*/false, {}));
    pbrpc::openResponse response;
    *response.mutable_file_storage_descriptor() =
        metadata_.StorageDescriptor(kVolumeUuid, id, /*writable=*/true);
    file->UpdateCredentialsFromOpenResponse(response);
    return file;
  }

  // The credentials batches the stand-in received, in arrival order.
  std::vector<pbrpc::RenewMultipleCredentialsRequest> CredentialBatches() const {
    std::vector<pbrpc::RenewMultipleCredentialsRequest> batches;
    for (const auto& received : metadata_.requests(kRenewProc, kHighLevel)) {
      batches.emplace_back().ParseFromString(received.message);
    }
    return batches;
  }

  static std::string LastUpdateError(FileInfo* file) {
    return file->GetOpenFileInfo() != nullptr ? file->GetOpenFileInfo()->last_update_error()
                                              : "<no record>";
  }
};

TEST_F(VolumeHandleRenewalTest, PassSendsFullBatchesThenTheRest) {
  std::vector<std::shared_ptr<FileInfo>> files;
  for (int i = 0; i < 2500; ++i) files.push_back(OpenWithoutHandle("f" + std::to_string(i)));

  volume()->RenewAllCredentials(1000);
  ASSERT_TRUE(metadata_.WaitForCalls(kRenewProc, 3, kTimeout, kHighLevel));
  files.clear();
  StopVolume();  // waits for the completions

  std::vector<int> sizes;
  for (const auto& batch : CredentialBatches())
    sizes.push_back(batch.file_access_capability_size());
  std::sort(sizes.begin(), sizes.end());
  EXPECT_EQ(sizes, (std::vector<int>{500, 1000, 1000}));
  EXPECT_EQ(metadata_.calls(MetadataService::kRenewMultipleExternalUrlsProcId, kHighLevel), 0u);
}

// Files kept at an external location renew their urls in batches of their own, sent as soon
// as one is full; the capability batch follows at the end of the pass.
TEST_F(VolumeHandleRenewalTest, ExternalFilesRenewTheirUrls) {
  std::vector<std::unique_ptr<FileHandle>> handles;
  std::vector<std::shared_ptr<FileInfo>> external;
  std::vector<std::string> external_ids;
  for (int i = 0; i < 3; ++i) {
    const std::string url = "https://127.0.0.1:1/object-" + std::to_string(i) + "?signature=s";
    metadata_.EditNextOpenAnswer([url](pbrpc::openResponse* response) {
      pbrpc::openResponse::ExternalLocation* location = response->mutable_external_location();
      location->set_object_url(url);
      location->set_location_type(pbrpc::openResponse::ExternalLocation::S3);
      location->set_location_id("location-1");
      location->set_expiration_timestamp_ms(1000);
    });
    int64_t id = 0;
    handles.push_back(OpenFile("external-" + std::to_string(i), kCreateFlags, &id));
    ASSERT_NE(handles.back(), nullptr);
    external.push_back(Info(id));
    external_ids.push_back(GlobalFileId(id));
  }
  int64_t plain_id = 0;
  handles.push_back(OpenFile("plain", kCreateFlags, &plain_id));
  ASSERT_NE(handles.back(), nullptr);

  volume()->RenewAllCredentials(2);
  for (const auto& file : external) {
    ASSERT_TRUE(
        Eventually([&] { return file->GetOpenFileInfo()->external_location_expiry_ms() > 1000; }));
  }
  handles.clear();
  external.clear();
  StopVolume();

  std::vector<std::vector<std::string>> url_batches;
  for (const auto& received :
       metadata_.requests(MetadataService::kRenewMultipleExternalUrlsProcId, kHighLevel)) {
    pbrpc::RenewMultipleExternalUrlsRequest batch;
    ASSERT_TRUE(batch.ParseFromString(received.message));
    url_batches.emplace_back();
    for (const auto& url : batch.current_external_url()) {
      EXPECT_NE(url.url().find("?signature=s"), std::string::npos);
      url_batches.back().push_back(url.global_file_id());
    }
  }
  std::sort(url_batches.begin(), url_batches.end(),
            [](const auto& a, const auto& b) { return a.size() > b.size(); });
  EXPECT_EQ(url_batches, (std::vector<std::vector<std::string>>{{external_ids[0], external_ids[1]},
                                                                {external_ids[2]}}));
  const auto batches = CredentialBatches();
  ASSERT_EQ(batches.size(), 1u);
  ASSERT_EQ(batches[0].file_access_capability_size(), 1);
  EXPECT_EQ(batches[0].file_access_capability(0).global_file_id(), GlobalFileId(plain_id));
}

TEST_F(VolumeHandleRenewalTest, RenewedCapabilityIsCarriedByTheNextWrite) {
  int64_t id = 0;
  std::unique_ptr<FileHandle> handle = OpenFile("renewed", kCreateFlags, &id);
  ASSERT_NE(handle, nullptr);
  const std::shared_ptr<FileInfo> file = Info(id);
  ASSERT_NE(file, nullptr);
  const pbrpc::FileAccessCapability old_capability = file->GetFileAccessCapability();

  volume()->RenewAllCredentials(1000);
  ASSERT_TRUE(Eventually([&] {
    return file->GetFileAccessCapability().global_expiration_timestamp_ms() >
           old_capability.global_expiration_timestamp_ms();
  }));
  const pbrpc::FileAccessCapability renewed = file->GetFileAccessCapability();
  EXPECT_EQ(renewed.signature(), metadata_.SignCapability(renewed));
  EXPECT_NE(renewed.signature(), old_capability.signature());

  cluster_.ClearRequests();
  ASSERT_EQ(WriteThroughHandle(handle.get(), 0, "data", /*sync=*/true, nullptr), 4);
  const auto writes = cluster_.requests(standin::StorageCluster::kWriteProcId);
  ASSERT_FALSE(writes.empty());
  EXPECT_EQ(writes.back().request.access_capability().signature(), renewed.signature());
  handle.reset();
}

// A refused renewal other than a refused signature disables the file's renewals for good;
// the other files are renewed as before.
TEST_F(VolumeHandleRenewalTest, PermanentErrorStopsTheFilesRenewals) {
  for (const pbrpc::RenewedCredentialsError error :
       {pbrpc::DELETED_FILE, pbrpc::INVALID_GLOBAL_FILE_ID, pbrpc::INVALID_FILE_STATE}) {
    SCOPED_TRACE(pbrpc::RenewedCredentialsError_Name(error));
    const std::string suffix = pbrpc::RenewedCredentialsError_Name(error);
    std::shared_ptr<FileInfo> refused = OpenWithoutHandle("refused-" + suffix);
    std::shared_ptr<FileInfo> healthy = OpenWithoutHandle("healthy-" + suffix);
    metadata_.SetRenewalError(refused->GetFileId().get(), error);
    const size_t batches = metadata_.calls(kRenewProc, kHighLevel);

    volume()->RenewAllCredentials(1000);
    ASSERT_TRUE(Eventually([&] { return refused->IsCredentialsRenewalBlocked(); }));
    EXPECT_EQ(LastUpdateError(refused.get()), suffix);
    EXPECT_FALSE(healthy->IsCredentialsRenewalBlocked());

    volume()->RenewAllCredentials(1000);
    ASSERT_TRUE(metadata_.WaitForCalls(kRenewProc, batches + 2, kTimeout, kHighLevel));
    const auto second = CredentialBatches().back();
    ASSERT_EQ(second.file_access_capability_size(), 1);
    EXPECT_EQ(second.file_access_capability(0).global_file_id(), healthy->GetGlobalFileId());
  }
}

TEST_F(VolumeHandleRenewalTest, PassStillSendsSizeUpdatesOfAFileWithoutRenewals) {
  int64_t id = 0;
  std::unique_ptr<FileHandle> handle = OpenFile("blocked", kCreateFlags, &id);
  ASSERT_NE(handle, nullptr);
  const std::shared_ptr<FileInfo> file = Info(id);
  metadata_.SetRenewalError(id, pbrpc::INVALID_FILE_STATE);
  volume()->RenewAllCredentials(1000);
  ASSERT_TRUE(Eventually([&] { return file->IsCredentialsRenewalBlocked(); }));

  // A write only marks the size as pending; the pass sends it.
  ASSERT_EQ(WriteThroughHandle(handle.get(), 0, "grown", /*sync=*/true, nullptr), 5);
  volume()->RenewAllCredentials(1000);
  EXPECT_TRUE(Eventually([&] {
    for (const auto& update : metadata_.update_file_size_requests()) {
      if (update.file_size_record().logical_size_in_bytes() == 5) return true;
    }
    return false;
  }));
  handle.reset();
}

TEST_F(VolumeHandleRenewalTest, DeletedVolumeMarksEveryFileOfTheBatch) {
  int64_t first_id = 0;
  int64_t second_id = 0;
  std::unique_ptr<FileHandle> first = OpenFile("first", kCreateFlags, &first_id);
  std::unique_ptr<FileHandle> second = OpenFile("second", kCreateFlags, &second_id);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);

  metadata_.Fail(pbrpc::ENTITY_NOT_FOUND, "no such volume");
  volume()->RenewAllCredentials(1000);
  for (int64_t id : {first_id, second_id}) {
    const std::shared_ptr<FileInfo> file = Info(id);
    ASSERT_TRUE(Eventually([&] { return file->IsCredentialsRenewalBlocked(); }));
    EXPECT_NE(LastUpdateError(file.get()).find("ENTITY_NOT_FOUND"), std::string::npos);
  }
  std::string out;
  std::string error;
  EXPECT_EQ(ReadThroughHandle(first.get(), 0, 4, &out, &error), kHandleIoThrew);
  EXPECT_NE(error.find("volume has been deleted"), std::string::npos) << error;
  first.reset();
  second.reset();
}

// A refused signature reopens the file by id: with the credentials of the caller whose I/O
// triggered the renewal, or, for the periodic pass, with those of the file's last open.
TEST_F(VolumeHandleRenewalTest, RefusedSignatureReopensWithTheRightCredentials) {
  const struct {
    bool triggered;
    const char* expected_user;
  } kCases[] = {{true, "bob"}, {false, "alice"}};
  for (const auto& test_case : kCases) {
    SCOPED_TRACE(test_case.expected_user);
    LogCapture log;
    int64_t id = 0;
    std::unique_ptr<FileHandle> handle =
        OpenFile(std::string("resigned-") + test_case.expected_user, kCreateFlags, &id);
    ASSERT_NE(handle, nullptr);
    const std::shared_ptr<FileInfo> file = Info(id);
    metadata_.SetRenewalError(id, pbrpc::INVALID_SIGNATURE);
    const size_t opens = metadata_.calls(MetadataService::kCreateOrOpenProcId);
    const int64_t attempts = MetricValue("/file/reopen_invalid_signature");

    if (test_case.triggered) {
      // The I/O of another user's operation finds the capability invalid.
      std::thread io_thread([&] {
        InodeTestContext bob;
        bob.Update(1001, 100, 4343, "test", 022);
        bob.SetNames("bob", "users");
        SetCurrentOperationContext(&bob);
        pbrpc::ReplicaSet replica_set;
        file->credentials_holder()->GetReplicaSet(0, 0, &replica_set);
        file->credentials_holder()->TriggerRenewal(pbrpc::CAPABILITY_INVALID, 0, 0,
                                                   replica_set.version());
        ClearCurrentOperationContext();
      });
      io_thread.join();
    } else {
      volume()->RenewAllCredentials(1000);
    }

    ASSERT_TRUE(metadata_.WaitForCalls(MetadataService::kCreateOrOpenProcId, opens + 1, kTimeout));
    const auto reopen = metadata_.requests(MetadataService::kCreateOrOpenProcId).back();
    pbrpc::CreateOrOpenRequest request;
    ASSERT_TRUE(request.ParseFromString(reopen.message));
    EXPECT_EQ(request.open_file_id(), id);
    EXPECT_EQ(request.volume_uuid(), kVolumeUuid);
    EXPECT_EQ(reopen.header.request_header().delegation_credentials().username(),
              test_case.expected_user);
    EXPECT_TRUE(
        Eventually([&] { return MetricValue("/file/reopen_invalid_signature") == attempts + 1; }));
    EXPECT_EQ(log.Count(" failed with invalid signature. Trying to reopen the file."), 1);
    // The refusal shows in the file's record until the reopen's answer replaces the
    // capability; a file that reopened is healthy again.
    EXPECT_TRUE(Eventually([&] { return LastUpdateError(file.get()).empty(); }));
    EXPECT_FALSE(file->IsCredentialsRenewalBlocked());
    metadata_.SetRenewalError(id, std::nullopt);
    handle.reset();
  }
}

// The reopen after a refused signature takes the answer's capability, signed with the
// service's new key, even though it expires no later than the refused one.
TEST_F(VolumeHandleRenewalTest, ReopenReplacesTheRefusedCapability) {
  int64_t id = 0;
  std::unique_ptr<FileHandle> handle = OpenFile("rotated", kCreateFlags, &id);
  ASSERT_NE(handle, nullptr);
  const std::shared_ptr<FileInfo> file = Info(id);
  const pbrpc::FileAccessCapability refused = file->GetFileAccessCapability();
  metadata_.SetCapabilityKey("a rotated key");
  metadata_.SetRenewalError(id, pbrpc::INVALID_SIGNATURE);
  const size_t opens = metadata_.calls(MetadataService::kCreateOrOpenProcId);
  volume()->RenewAllCredentials(1000);
  ASSERT_TRUE(metadata_.WaitForCalls(MetadataService::kCreateOrOpenProcId, opens + 1, kTimeout));
  ASSERT_TRUE(Eventually([&] {
    const pbrpc::FileAccessCapability current = file->GetFileAccessCapability();
    return current.signature() == metadata_.SignCapability(current);
  }));
  EXPECT_NE(file->GetFileAccessCapability().signature(), refused.signature());
  metadata_.SetRenewalError(id, std::nullopt);
  handle.reset();
}

// I/O of a closing file that meets an outdated capability starts no renewal: the file's
// renewals stop when its close begins.
TEST_F(VolumeHandleRenewalTest, AClosingFileStartsNoRenewal) {
  int64_t id = 0;
  std::unique_ptr<FileHandle> handle = OpenFile("closing", kCreateFlags, &id);
  ASSERT_NE(handle, nullptr);
  std::shared_ptr<FileInfo> file = Info(id);
  CredentialsHolder* holder = file->credentials_holder();
  pbrpc::ReplicaSet replica_set;
  holder->GetReplicaSet(0, 0, &replica_set);
  std::atomic<bool> closed{false};
  // Runs inside the close, where the file's last flushes and unlocks run.
  file->SetOnCloseCallback([holder, &closed, version = replica_set.version()] {
    holder->TriggerRenewal(pbrpc::CAPABILITY_INVALID, 0, 0, version);
    closed = true;
  });
  LogCapture log;
  file.reset();
  handle.reset();
  ASSERT_TRUE(closed.load());
  EXPECT_EQ(log.Count("Trigger renew"), 0);
}

// Answers the client cannot place are logged and skipped; the rest of the answer applies.
TEST_F(VolumeHandleRenewalTest, MalformedAnswerEntriesAreSkipped) {
  const std::shared_ptr<FileInfo> file = OpenWithoutHandle("kept");
  const pbrpc::FileAccessCapability current = file->GetFileAccessCapability();
  pbrpc::RenewMultipleCredentialsResponse answer;
  for (const char* malformed : {"vol", "a:b:c", ""}) {
    answer.add_renewed_credentials()->set_file_id(malformed);
  }
  pbrpc::RenewedCredentials* renewed = answer.add_renewed_credentials();
  renewed->set_file_id(file->GetGlobalFileId());
  *renewed->mutable_file_access_capability() = current;
  renewed->mutable_file_access_capability()->set_global_expiration_timestamp_ms(
      current.global_expiration_timestamp_ms() + 5000);
  renewed->mutable_file_access_capability()->set_signature(
      metadata_.SignCapability(renewed->file_access_capability()));
  LogCapture log;
  metadata_.Reply(standin::ScriptedReply::Answer(answer.SerializeAsString()));

  volume()->RenewAllCredentials(1000);
  ASSERT_TRUE(Eventually([&] {
    return file->GetFileAccessCapability().global_expiration_timestamp_ms() ==
           current.global_expiration_timestamp_ms() + 5000;
  }));
  EXPECT_EQ(log.Count("Not a valid global file id: vol"), 1);
  EXPECT_EQ(log.Count("Not a valid global file id: a:b:c"), 1);
  EXPECT_EQ(log.Count("Received invalid file ID with capability update."), 1);
}

// A triggered renewal ends in the file's credentials holder whatever the answer names, so
// that the file can still close.
TEST_F(VolumeHandleRenewalTest, TriggeredRenewalEndsWhenTheAnswerNamesAnotherFile) {
  int64_t id = 0;
  std::unique_ptr<FileHandle> handle = OpenFile("triggering", kCreateFlags, &id);
  ASSERT_NE(handle, nullptr);
  std::shared_ptr<FileInfo> file = Info(id);
  pbrpc::RenewMultipleCredentialsResponse answer;
  answer.add_renewed_credentials()->set_file_id(GlobalFileId(id + 1000));
  LogCapture log;
  metadata_.Reply(standin::ScriptedReply::Answer(answer.SerializeAsString()));
  pbrpc::ReplicaSet replica_set;
  file->credentials_holder()->GetReplicaSet(0, 0, &replica_set);
  file->credentials_holder()->TriggerRenewal(pbrpc::CAPABILITY_INVALID, 0, 0,
                                             replica_set.version());
  ASSERT_TRUE(Eventually(
      [&] { return log.Count("The renewal answer lacks the file that triggered it") == 1; }));

  file.reset();
  handle.reset();  // closes the file: its holder waits for no renewal
  EXPECT_TRUE(Eventually([&] { return volume()->GetOpenFileTableSize() == 0; }));
}

TEST_F(VolumeHandleRenewalTest, TriggeredRenewalOfAFileNotOpenIsSkipped) {
  pbrpc::FileAccessCapability capability;
  capability.set_global_file_id(GlobalFileId(4242));
  LogCapture log;
  volume()->RenewCredentials(capability);
  EXPECT_EQ(log.Count("Triggered renewal of " + GlobalFileId(4242) + " skipped"), 1);
  StopVolume();
  EXPECT_EQ(metadata_.calls(kRenewProc, kHighLevel), 0u);
}

// A volume that was never started: it has no inode operations yet.
class VolumeHandleRenewalUnstartedTest : public VolumeHandleRenewalTest {
 protected:
  void SetUp() override { MakeVolume(); }
};

TEST_F(VolumeHandleRenewalUnstartedTest, ReopenIsSkipped) {
  const std::shared_ptr<FileInfo> file = OpenWithoutHandle("early");
  const int64_t failures = MetricValue("/file/reopen_invalid_signature_failures");
  LogCapture log;
  volume()->TryReOpenFileInfo(file.get());
  EXPECT_EQ(log.Count("the volume is not started"), 1);
  EXPECT_EQ(MetricValue("/file/reopen_invalid_signature_failures"), failures + 1);
  EXPECT_EQ(metadata_.calls(MetadataService::kCreateOrOpenProcId), 0u);
}

}  // namespace volume_handle_renewal_test
}  // namespace kelvane::testing

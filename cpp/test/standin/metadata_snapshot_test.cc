// The stand-in metadata service's frozen files and overlays, through the real RPC stack: a
// freeze reaches the storage cluster, confirmed re-opens and truncates put an overlay with its
// underlay chain in the file's place, and an overlay's read-through limit follows its size.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/kelvane_exception.h"
#include "metadata/MRCHIGHLEVEL.rpc.h"
#include "net/scoped_global_buffer_pool.h"
#include "rpc/rpc_channel.h"
#include "rpc/rpc_control.h"
#include "standin/metadata_high_level_test.h"
#include "standin/metadata_service.h"
#include "standin/metadata_service_client.h"
#include "standin/rpc_server.h"
#include "standin/storage_service.h"
#include "testing/loopback_channel_factory.h"
#include "threads/rpc_retry_mode.h"

namespace kelvane {
namespace metadata_snapshot_test {

using standin::MetadataService;
using Mode = pbrpc::FileAccessCapability;

constexpr int64_t kRoot = MetadataService::kRootId;
constexpr uint32_t kReadWrite = pbrpc::SYSTEM_V_FCNTL_H_O_RDWR;

// Fixture whose tests freeze files through service_, open and truncate them through the client,
// and then compare the answers with the state held by service_ and cluster_.
class MetadataSnapshotTest : public standin::MetadataHighLevelTest {
 protected:
  // The tests ask cluster_ whether a freeze arrived there, so the fixture is set up with storage.
  MetadataSnapshotTest() : MetadataHighLevelTest(/*with_storage=*/true) {}

  // A file of `size` bytes named "f" and "g" in the root, opened once read-write.
  pbrpc::openResponse MakeFile(int64_t size) {
    // Both names lead to one file id, which lets a test check that an overlay takes over every
    // link and not just the name that was opened. Links and size are in place before the open.
    const int64_t id = service_.CreateFile(kRoot, "f");
    service_.Link(id, kRoot, "g");
    service_.SetSize(id, size);
    return client_.Open(kRoot, "f", kReadWrite);
  }

  // Without `confirm` and `mode` the two request fields stay unset instead of being sent as false
  // or a default, so the service sees a plain open by id.
  pbrpc::openResponse OpenById(int64_t file_id, bool confirm,
                               std::optional<pbrpc::CreateOrOpenRequest::OpenByIdMode> mode = {}) {
    pbrpc::CreateOrOpenRequest request;
    request.set_volume_uuid(client_.volume_uuid());
    request.set_open_file_id(file_id);
    if (confirm) request.set_confirm_freeze_and_create_overlay(true);
    if (mode) request.set_open_by_id_mode(*mode);
    return client_.Call(&pbrpc::PosixFileService::createOrOpen, request);
  }

  // Sends the capability exactly as an earlier open handed it out, so a test can truncate with one
  // that was issued before the freeze. An error answer surfaces as an ErrorResponseException,
  // which FTruncateError turns into a value.
  pbrpc::FTruncateResponse FTruncate(const pbrpc::FileAccessCapability& capability, int64_t size,
                                     bool confirm) {
    pbrpc::FTruncateRequest request;
    *request.mutable_access_capability() = capability;
    request.set_new_file_size(size);
    if (confirm) request.set_confirm_freeze_and_create_overlay(true);
    return Call(&pbrpc::MRCService::ftruncate, request);
  }

  // The error type of an ftruncate; nothing when it was answered.
  std::optional<int32_t> FTruncateError(const pbrpc::FileAccessCapability& capability,
                                        int64_t size) {
    // Only an error answer is caught; another kind of exception still fails the test. An answered
    // truncate gives nullopt, which equals no error code, so comparing the result with a code
    // fails as it should.
    try {
      FTruncate(capability, size, /*confirm=*/false);
    } catch (const ErrorResponseException& e) {
      return e.error_type();
    }
    return std::nullopt;
  }

  // File 7 on volume "volume-1" gives "volume-1:7". The tests append "#0,0" to it when they ask
  // cluster_ about the file.
  std::string GlobalId(int64_t file_id) const {
    return client_.volume_uuid() + ":" + std::to_string(file_id);
  }

  // The file ids of an answer's underlay list: from the descriptors' capabilities and from the
  // stats, which must agree.
  static std::vector<int64_t> UnderlayIds(const pbrpc::openResponse& response) {
    std::vector<int64_t> ids;
    EXPECT_EQ(response.underlay_file_storage_descriptor_size(), response.underlay_stat_size());
    for (int i = 0; i < response.underlay_stat_size(); ++i) {
      const int64_t id = response.underlay_stat(i).file_id();
      const auto& capability = response.underlay_file_storage_descriptor(i).access_capability();
      // A static method has no client_ to ask, so the volume is spelled out here and has to match
      // client_.volume_uuid().
      EXPECT_EQ(capability.global_file_id(), "volume-1:" + std::to_string(id));
      EXPECT_EQ(capability.access_mode(), Mode::READ_ONLY_FROZEN);
      ids.push_back(id);
    }
    return ids;
  }

  // Keeps the order of the answer, so comparing the result with a list checks the order of the
  // links too.
  static std::vector<std::pair<int64_t, std::string>> Links(const pbrpc::openResponse& response) {
    std::vector<std::pair<int64_t, std::string>> links;
    for (const pbrpc::HardLink& link : response.links()) {
      links.emplace_back(link.parent_id(), link.file_name());
    }
    return links;
  }

};

TEST_F(MetadataSnapshotTest, FreezeReachesTheStorageAndLaterAnswersAreFrozen) {
  // The whole answer is kept because its capability, issued before the freeze, is used again below
  // for the truncate that must be refused.
  const pbrpc::openResponse open = MakeFile(100);
  const int64_t id = open.stat().file_id();
  // Checked before the freeze as well, so that the true results below can only come from
  // FreezeFile.
  EXPECT_FALSE(cluster_->Frozen(1, GlobalId(id) + "#0,0"));

  service_.FreezeFile(id);
  EXPECT_TRUE(cluster_->Frozen(1, GlobalId(id) + "#0,0"));
  EXPECT_TRUE(cluster_->Frozen(3, GlobalId(id) + "#0,0"));
  // Opened through the other name and without a confirmation: the frozen state belongs to the
  // file, not to a link, and a plain open keeps the id instead of creating an overlay.
  const pbrpc::openResponse reopened = client_.Open(kRoot, "g", kReadWrite);
  EXPECT_EQ(reopened.stat().file_id(), id);
  EXPECT_EQ(reopened.file_storage_descriptor().access_capability().access_mode(),
            Mode::READ_ONLY_FROZEN);
  EXPECT_TRUE(reopened.stat().system_attrs().frozen());
  // Without the confirmation the holder of the old capability cannot truncate.
  EXPECT_EQ(FTruncateError(open.file_storage_descriptor().access_capability(), 0),
            pbrpc::FILE_IS_FROZEN);
  // The refused truncate to 0 must not have touched the size.
  EXPECT_EQ(service_.GetStat(id)->posix_attrs().size(), 100);

  // A file frozen before its first open is frozen under the id that open hands out.
  const int64_t unopened = service_.CreateFile(kRoot, "h");
  service_.FreezeFile(unopened);
  // Still false after FreezeFile; it is the open below that brings the freeze to the storage.
  EXPECT_FALSE(cluster_->Frozen(1, GlobalId(unopened) + "#0,0"));
  client_.Open(kRoot, "h", kReadWrite);
  EXPECT_TRUE(cluster_->Frozen(1, GlobalId(unopened) + "#0,0"));
}

TEST_F(MetadataSnapshotTest, ConfirmedOpenPutsAnOverlayInTheFrozenFilesPlace) {
  const int64_t id = MakeFile(10000).stat().file_id();
  pbrpc::FileEncryptionContext encryption;
  encryption.set_file_encryption_method(pbrpc::AES_XTS_256);
  // Set before the freeze so that the overlay's answer has an underlay context to carry. The next
  // test sets none and expects that list to be empty.
  service_.SetEncryptionContext(id, encryption);
  service_.FreezeFile(id);

  const pbrpc::openResponse overlay = OpenById(id, /*confirm=*/true);
  const int64_t overlay_id = overlay.stat().file_id();
  EXPECT_NE(overlay_id, id);
  const auto& capability = overlay.file_storage_descriptor().access_capability();
  EXPECT_EQ(capability.global_file_id(), GlobalId(overlay_id));
  EXPECT_EQ(capability.access_mode(), Mode::READ_WRITE);
  // The limit starts at the size of the frozen file, and the overlay begins with that same size,
  // so both are 10000 here.
  EXPECT_EQ(overlay.stat().system_attrs().read_through_limit(), 10000);
  EXPECT_EQ(overlay.stat().posix_attrs().size(), 10000);
  EXPECT_EQ(UnderlayIds(overlay), std::vector<int64_t>{id});
  EXPECT_EQ(overlay.underlay_stat(0).posix_attrs().size(), 10000);
  // An ASSERT, because the next line reads element 0 and must not run on an empty list.
  ASSERT_EQ(overlay.underlay_encryption_context_size(), 1);
  EXPECT_EQ(overlay.underlay_encryption_context(0).file_encryption_method(), pbrpc::AES_XTS_256);
  EXPECT_EQ(Links(overlay), (std::vector<std::pair<int64_t, std::string>>{{kRoot, "f"},
                                                                          {kRoot, "g"}}));
  // Both names now lead to the overlay, although the open went by id and named neither of them.
  EXPECT_EQ(service_.Lookup(kRoot, "f"), overlay_id);
  EXPECT_EQ(service_.Lookup(kRoot, "g"), overlay_id);
  EXPECT_EQ(service_.UnderlayOf(overlay_id), id);
  // Looks at the request as the service received it, which shows that the confirmation travelled
  // through the RPC stack.
  EXPECT_TRUE(service_.last_request<pbrpc::CreateOrOpenRequest>(MetadataService::kCreateOrOpenProcId)
                  .confirm_freeze_and_create_overlay());

  // A second confirmation, from a client that saw the freeze late, gets the same overlay.
  EXPECT_EQ(OpenById(id, /*confirm=*/true).stat().file_id(), overlay_id);
  EXPECT_EQ(service_.NewestVersion(id), overlay_id);
  // Opens by id follow the mode: the newest version, this one, this one without underlays.
  EXPECT_EQ(OpenById(id, false).stat().file_id(), overlay_id);
  const pbrpc::openResponse frozen =
      OpenById(id, false, pbrpc::CreateOrOpenRequest::THIS_OVERLAY_ONLY);
  EXPECT_EQ(frozen.stat().file_id(), id);
  EXPECT_EQ(frozen.underlay_stat_size(), 0);
  // The overlay does have an underlay, but this mode leaves it out. UnderlayIds also checks that
  // the descriptor list is equally empty.
  EXPECT_EQ(UnderlayIds(OpenById(overlay_id, false,
                                 pbrpc::CreateOrOpenRequest::THIS_OVERLAY_ONLY)),
            std::vector<int64_t>{});
}

TEST_F(MetadataSnapshotTest, OverlaysOfOverlaysListTheirUnderlaysNearestFirst) {
  const int64_t id = MakeFile(10000).stat().file_id();
  service_.FreezeFile(id);
  const int64_t first = OpenById(id, true).stat().file_id();
  // Growing the first overlay sets its size apart from its limit: the size becomes 25000 while the
  // limit stays 10000. The second overlay must then take its limit from the size, 25000, and not
  // from the limit below it.
  service_.SetSize(first, 25000);
  service_.FreezeFile(first);
  // The confirmation names the first overlay, not the original file, so the chain becomes second,
  // first, id.
  const pbrpc::openResponse second = OpenById(first, true);

  EXPECT_EQ(UnderlayIds(second), (std::vector<int64_t>{first, id}));
  EXPECT_EQ(second.stat().system_attrs().read_through_limit(), 25000);
  // The nearest underlay's own limit travels in its stat.
  EXPECT_EQ(second.underlay_stat(0).system_attrs().read_through_limit(), 10000);
  // The file at the bottom of the chain is no overlay, so its limit is absent rather than 0.
  EXPECT_FALSE(second.underlay_stat(1).system_attrs().has_read_through_limit());
  EXPECT_EQ(second.underlay_encryption_context_size(), 0);
  // Later opens of the overlay, by name, carry the same lists.
  const pbrpc::openResponse by_name = client_.Open(kRoot, "g", kReadWrite);
  EXPECT_EQ(by_name.stat().file_id(), second.stat().file_id());
  EXPECT_EQ(UnderlayIds(by_name), (std::vector<int64_t>{first, id}));
  // Asked about the oldest file, the service has to follow two steps, from id to first and from
  // first to second.
  EXPECT_EQ(service_.NewestVersion(id), second.stat().file_id());
}

TEST_F(MetadataSnapshotTest, OnlyFrozenOrReopenOnWriteFilesGetAnOverlay) {
  const int64_t id = MakeFile(100).stat().file_id();
  // A confirmation for a file that needs no freeze opens it as it is.
  const pbrpc::openResponse plain = OpenById(id, true);
  EXPECT_EQ(plain.stat().file_id(), id);
  EXPECT_EQ(plain.underlay_stat_size(), 0);
  EXPECT_FALSE(plain.stat().system_attrs().has_read_through_limit());

  // The file is now reopen-on-write but not frozen. The checks below tell the two states apart:
  // the frozen flag stays false, and an unconfirmed truncate fails with FILE_IS_NOT_FROZEN instead
  // of FILE_IS_FROZEN.
  service_.SetAccessMode(id, Mode::READ_ONLY_REOPEN_ON_WRITE);
  const pbrpc::openResponse reopen = client_.Open(kRoot, "f", kReadWrite);
  EXPECT_EQ(reopen.file_storage_descriptor().access_capability().access_mode(),
            Mode::READ_ONLY_REOPEN_ON_WRITE);
  EXPECT_FALSE(reopen.stat().system_attrs().frozen());
  EXPECT_EQ(FTruncateError(reopen.file_storage_descriptor().access_capability(), 0),
            pbrpc::FILE_IS_NOT_FROZEN);

  // No FreezeFile call comes before this. The confirmed open itself freezes the file and creates
  // the overlay, which the last check confirms at the storage.
  const pbrpc::openResponse overlay = OpenById(id, true);
  EXPECT_NE(overlay.stat().file_id(), id);
  EXPECT_EQ(overlay.file_storage_descriptor().access_capability().access_mode(),
            Mode::READ_WRITE);
  EXPECT_EQ(UnderlayIds(overlay), std::vector<int64_t>{id});
  EXPECT_TRUE(cluster_->Frozen(2, GlobalId(id) + "#0,0"));
}

TEST_F(MetadataSnapshotTest, ConfirmedTruncateAnswersTheOverlayAndCutsItsLimit) {
  const pbrpc::openResponse open = MakeFile(10000);
  const int64_t id = open.stat().file_id();
  service_.FreezeFile(id);

  // Uses the capability from before the freeze. The first test shows such a truncate refused
  // without the confirmation; with it, the answer carries an overlay to go on with.
  const pbrpc::FTruncateResponse truncated =
      FTruncate(open.file_storage_descriptor().access_capability(), 4000, /*confirm=*/true);
  // An ASSERT, since everything below works on the open response.
  ASSERT_TRUE(truncated.has_open_response());
  const pbrpc::openResponse& overlay = truncated.open_response();
  const int64_t overlay_id = overlay.stat().file_id();
  EXPECT_NE(overlay_id, id);
  EXPECT_EQ(service_.Lookup(kRoot, "f"), overlay_id);
  EXPECT_EQ(truncated.truncate_epoch(), overlay.stat().system_attrs().truncate_epoch());
  EXPECT_EQ(overlay.stat().posix_attrs().size(), 4000);
  // The limit would be 10000, the frozen file's size, but the truncate cuts it to 4000. The frozen
  // file itself keeps its 10000 bytes, as its stat shows below.
  EXPECT_EQ(overlay.stat().system_attrs().read_through_limit(), 4000);
  EXPECT_EQ(UnderlayIds(overlay), std::vector<int64_t>{id});
  EXPECT_EQ(overlay.underlay_stat(0).posix_attrs().size(), 10000);
  EXPECT_EQ(Links(overlay).size(), 2u);

  // Truncates of the overlay raise its epoch and cut its limit; size reports carry the limit.
  const pbrpc::FileAccessCapability& capability =
      overlay.file_storage_descriptor().access_capability();
  struct Case {
    int64_t size;
    bool confirm;
    int64_t limit;
  };
  // The rows run in order on the same overlay, so each starts from the limit the one before left:
  // 4000, then 4000, 1000 and 0. A limit that was cut does not grow back.
  const Case cases[] = {
      {6000, false, 4000},  // growing leaves the limit
      {1000, true, 1000},   // a confirmation needs no new overlay
      {0, false, 0},
  };
  int64_t epoch = truncated.truncate_epoch();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const pbrpc::FTruncateResponse response = FTruncate(capability, c.size, c.confirm);
    EXPECT_FALSE(response.has_open_response());
    // Each truncate raises the epoch by exactly one, the growing one and the confirmed one
    // included.
    EXPECT_EQ(response.truncate_epoch(), ++epoch);
    EXPECT_EQ(service_.GetStat(overlay_id)->system_attrs().read_through_limit(), c.limit);
    // Reports the new size under the epoch just received; the answer must repeat the limit that
    // the stat shows.
    pbrpc::UpdateFileSizeRequest update;
    *update.mutable_access_capability() = capability;
    update.mutable_file_size_record()->set_logical_size_in_bytes(c.size);
    update.mutable_file_size_record()->set_truncate_epoch(epoch);
    EXPECT_EQ(Call(&pbrpc::MRCService::update_file_size, update).read_through_limit(), c.limit);
  }
  // The confirmed truncate in the loop made no further overlay, so the newest version is still the
  // first one.
  EXPECT_EQ(service_.NewestVersion(id), overlay_id);
}

}  // namespace metadata_snapshot_test
}  // namespace kelvane

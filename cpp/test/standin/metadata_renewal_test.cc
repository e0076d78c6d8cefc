// The stand-in metadata service's renewals of capabilities and external urls, read through
// the real RPC stack: what a renewed capability carries and which permanent error each kind
// of file gets.
#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include "metadata/MRCHIGHLEVEL.rpc.h"
#include "net/scoped_global_buffer_pool.h"
#include "rpc/rpc_channel.h"
#include "rpc/rpc_control.h"
#include "standin/metadata_high_level_test.h"
#include "standin/metadata_service.h"
#include "standin/metadata_service_client.h"
#include "standin/rpc_server.h"
#include "testing/loopback_channel_factory.h"
#include "threads/rpc_retry_mode.h"

namespace kelvane {
namespace metadata_renewal_test {

using standin::MetadataService;

// Creates missing files and opens them for writing, so the capability under test is a writable
// one.
constexpr uint32_t kCreate = pbrpc::SYSTEM_V_FCNTL_H_O_CREAT | pbrpc::SYSTEM_V_FCNTL_H_O_RDWR;
// Passed to calls() to count under the high-level interface explicitly instead of letting the
// service choose one by procedure id.
constexpr uint32_t kHighLevel = MetadataService::kHighLevelInterfaceId;

// Adds nothing to the base fixture; it gives these tests a suite name of their own.
class MetadataRenewalTest : public standin::MetadataHighLevelTest {};

// Sends one good capability and four refused ones in a single request. This checks that a refused
// entry does not spoil its neighbours and that the answers keep the order of the request.
TEST_F(MetadataRenewalTest, RenewsOpenFilesAndAnswersPermanentErrors) {
  const pbrpc::openResponse opened = client_.Open(MetadataService::kRootId, "a", kCreate);
  const pbrpc::FileAccessCapability& current = opened.file_storage_descriptor().access_capability();
  // Created directly, without an open call, because only the id is needed: the capability sent for
  // this file is a copy of the good one with another id.
  const int64_t refused_id = service_.CreateFile(MetadataService::kRootId, "refused");
  service_.SetRenewalError(refused_id, pbrpc::INVALID_SIGNATURE);

  pbrpc::RenewMultipleCredentialsRequest request;
  *request.add_file_access_capability() = current;
  // The four kinds of refusal: an error set for an existing file, a well-formed id that no file
  // has, an id without a colon and an id with one colon too many.
  const struct {
    std::string global_file_id;
    pbrpc::RenewedCredentialsError error;
  } kRefused[] = {
      {"volume-1:" + std::to_string(refused_id), pbrpc::INVALID_SIGNATURE},
      {"volume-1:9999", pbrpc::DELETED_FILE},
      {"volume-1", pbrpc::INVALID_GLOBAL_FILE_ID},
      {"a:b:c", pbrpc::INVALID_GLOBAL_FILE_ID},
  };
  for (const auto& refused : kRefused) {
    // The entries differ from the good one in the id alone, so the differing answers can be put
    // down to it.
    pbrpc::FileAccessCapability* capability = request.add_file_access_capability();
    *capability = current;
    capability->set_global_file_id(refused.global_file_id);
  }
  const auto response = Call(&pbrpc::MRCService::renew_multiple_credentials, request);

  const int refused_count = static_cast<int>(std::size(kRefused));
  // Has to be an ASSERT, since the checks below index into the answer: 1 + 4 entries.
  ASSERT_EQ(response.renewed_credentials_size(), 1 + refused_count);
  const pbrpc::RenewedCredentials& renewed = response.renewed_credentials(0);
  EXPECT_EQ(renewed.file_id(), current.global_file_id());
  EXPECT_FALSE(renewed.has_permanent_error());
  // Newer than the one it replaces, even when renewed within the same second.
  EXPECT_GT(renewed.file_access_capability().global_expiration_timestamp_ms(),
            current.global_expiration_timestamp_ms());
  EXPECT_EQ(renewed.file_access_capability().access_mode(), current.access_mode());
  EXPECT_EQ(renewed.file_access_capability().signature(),
            service_.SignCapability(renewed.file_access_capability()));
  // The signature covers the expiration time, so a later expiration must give a new signature.
  EXPECT_NE(renewed.file_access_capability().signature(), current.signature());
  // Compared as bytes, which covers segments, stripes and version at once.
  EXPECT_EQ(renewed.file_layout().SerializeAsString(),
            opened.file_storage_descriptor().file_layout().SerializeAsString());
  for (int i = 0; i < refused_count; ++i) {
    SCOPED_TRACE(kRefused[i].global_file_id);
    // Shifted by one, because entry 0 belongs to the good capability.
    const pbrpc::RenewedCredentials& entry = response.renewed_credentials(1 + i);
    EXPECT_EQ(entry.file_id(), kRefused[i].global_file_id);
    EXPECT_EQ(entry.permanent_error(), kRefused[i].error);
    EXPECT_FALSE(entry.has_file_access_capability());
  }
  // All five capabilities travelled in one call.
  EXPECT_EQ(service_.calls(MetadataService::kRenewMultipleCredentialsProcId, kHighLevel), 1u);

  // Cleared, the file is renewed again.
  service_.SetRenewalError(refused_id, std::nullopt);
  // Entry 1 of the first request is the file whose error was set through SetRenewalError. The
  // other three refusals come from their ids and would remain.
  pbrpc::RenewMultipleCredentialsRequest again;
  *again.add_file_access_capability() = request.file_access_capability(1);
  EXPECT_FALSE(Call(&pbrpc::MRCService::renew_multiple_credentials, again)
                   .renewed_credentials(0)
                   .has_permanent_error());
}

// Pairs a file without an error with one that has an error set, again in one request, and expects
// one answer for each in the same order.
TEST_F(MetadataRenewalTest, RenewsExternalUrlsOrAnswersTheFilesError) {
  const int64_t kept = service_.CreateFile(MetadataService::kRootId, "kept");
  const int64_t deleted = service_.CreateFile(MetadataService::kRootId, "deleted");
  // Set by hand: the file still exists in the tree, so the refusal comes from the setting and not
  // from a missing node.
  service_.SetRenewalError(deleted, pbrpc::DELETED_FILE);
  pbrpc::RenewMultipleExternalUrlsRequest request;
  pbrpc::CurrentExternalUrl* url = request.add_current_external_url();
  url->set_global_file_id("volume-1:" + std::to_string(kept));
  url->set_url("http://127.0.0.1:1/kept?sig=1");
  url = request.add_current_external_url();
  url->set_global_file_id("volume-1:" + std::to_string(deleted));
  url->set_url("http://127.0.0.1:1/deleted?sig=1");

  const auto response = Call(&pbrpc::MRCService::renew_multiple_external_urls, request);

  ASSERT_EQ(response.external_url_size(), 2);
  // The url comes back unchanged; the renewal shows in the expiration time.
  EXPECT_EQ(response.external_url(0).url(), "http://127.0.0.1:1/kept?sig=1");
  EXPECT_GT(response.external_url(0).expiration_timestamp_ms(), 0);
  EXPECT_FALSE(response.external_url(0).has_permanent_error());
  // The refused entry still names its file, so a client can tell which url has failed.
  EXPECT_EQ(response.external_url(1).global_file_id(),
            request.current_external_url(1).global_file_id());
  EXPECT_EQ(response.external_url(1).permanent_error(), pbrpc::DELETED_FILE);
  EXPECT_EQ(service_.calls(MetadataService::kRenewMultipleExternalUrlsProcId, kHighLevel), 1u);
}

}  // namespace metadata_renewal_test
}  // namespace kelvane

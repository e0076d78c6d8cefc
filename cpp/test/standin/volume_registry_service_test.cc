#include "standin/volume_registry_service.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/kelvane_exception.h"
#include "net/scoped_global_buffer_pool.h"
#include "registry/DIRVOLUMES.pb.h"
#include "rpc/rpc_control.h"
#include "standin/rpc_server.h"
#include "standin/volume_registry_client.h"
#include "threads/rpc_retry_mode.h"

namespace kelvane::standin {
namespace {

class VolumeRegistryServiceTest : public ::testing::Test {
 protected:
  // Runs one call of `method` and returns its error type, nothing on success.
  template <typename Request, typename Response>
  std::optional<int32_t> Call(void (dir::VolumeRegistry::*method)(RpcControl*, const Request*,
                                                                  Response*),
                              const Request& request, Response* response) {
    RpcControl control;
    control.SetRetryMode(kRetryNever);
    try {
      (client_.service()->*method)(&control, &request, response);
      control.Wait();
    } catch (const ErrorResponseException& error) {
      return error.error_type();
    }
    return std::nullopt;
  }

  std::vector<std::string> ListNames(const std::string& tenant) {
    dir::GetVolumeListRequest request;
    request.set_tenant_domain(tenant);
    dir::GetVolumeListResponse response;
    EXPECT_EQ(Call(&dir::VolumeRegistry::getVolumeList, request, &response), std::nullopt);
    std::vector<std::string> names;
    for (const auto& volume : response.volume()) names.push_back(volume.name());
    return names;
  }

  std::optional<int32_t> Stat(const std::vector<std::string>& uuids,
                              dir::StatVolumeResponse* response) {
    dir::StatVolumeRequest request;
    for (const auto& uuid : uuids) request.add_volume_uuid(uuid);
    return Call(&dir::VolumeRegistry::statVolume, request, response);
  }

  ScopedGlobalBufferPool buffer_pool_;
  RpcServer server_;
  VolumeRegistryService service_{&server_};
  VolumeRegistryClient client_{server_.port()};
};

TEST_F(VolumeRegistryServiceTest, VolumeListSelectsTheTenantAndFollowsChanges) {
  const std::string a = service_.CreateVolume("a", "t1", "tenant one");
  const std::string b = service_.CreateVolume("b", "t2");
  service_.CreateVolume("c", "t1", "", "given-uuid");
  EXPECT_EQ(a, "vol-uuid-1");
  EXPECT_EQ(b, "vol-uuid-2");
  EXPECT_EQ(ListNames("t1"), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(ListNames(""), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(ListNames("nobody").empty());

  service_.RenameVolume(a, "a2");
  service_.DeleteVolume("given-uuid");
  EXPECT_EQ(ListNames("t1"), (std::vector<std::string>{"a2"}));

  const auto volumes = service_.Volumes();
  ASSERT_EQ(volumes.size(), 2u);
  EXPECT_EQ(volumes[0].uuid(), a);
  EXPECT_EQ(volumes[0].tenant_id(), "t1");
  EXPECT_EQ(volumes[0].tenant_name(), "tenant one");
  EXPECT_FALSE(volumes[0].deleted());
  EXPECT_EQ(service_.calls(VolumeRegistryService::kGetVolumeListProcId), 4u);
}

TEST_F(VolumeRegistryServiceTest, VolumeTenantIsTheTenantIdAndUnknownVolumesAreNotFound) {
  const std::string a = service_.CreateVolume("a", "t1");
  const std::string gone = service_.CreateVolume("gone", "t1");
  service_.DeleteVolume(gone);
  for (const auto& [uuid, error] : std::vector<std::pair<std::string, std::optional<int32_t>>>{
           {a, std::nullopt},
           {gone, pbrpc::ENTITY_NOT_FOUND},
           {"never-there", pbrpc::ENTITY_NOT_FOUND}}) {
    dir::GetVolumeTenantRequest request;
    request.set_volume_uuid(uuid);
    dir::GetVolumeTenantResponse response;
    EXPECT_EQ(Call(&dir::VolumeRegistry::getVolumeTenant, request, &response), error) << uuid;
    if (!error) {
      EXPECT_EQ(response.tenant_domain(), "t1");
    }
  }
}

TEST_F(VolumeRegistryServiceTest, StatChecksUuidsOnlyOnceTheTableHeldAVolume) {
  dir::StatVolumeResponse response;
  EXPECT_EQ(Stat({"anything"}, &response), std::nullopt);
  EXPECT_EQ(response.stat_record_size(), 1);

  const std::string a = service_.CreateVolume("a", "t1");
  const std::string b = service_.CreateVolume("b", "t1");
  service_.DeleteVolume(b);
  EXPECT_EQ(Stat({a}, &response), std::nullopt);
  EXPECT_EQ(Stat({a, b}, &response), pbrpc::ENTITY_NOT_FOUND);
  EXPECT_EQ(Stat({"anything"}, &response), pbrpc::ENTITY_NOT_FOUND);

  // Deleting the last volume does not make the table unused.
  service_.DeleteVolume(a);
  EXPECT_EQ(Stat({a}, &response), pbrpc::ENTITY_NOT_FOUND);
}

}  // namespace
}  // namespace kelvane::standin

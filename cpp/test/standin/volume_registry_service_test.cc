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
namespace volume_registry_service_test {

class VolumeRegistryServiceTest : public ::testing::Test {
 protected:
  // Runs one call of `method` and returns its error type, nothing on success.
  template <typename Request, typename Response>
  std::optional<int32_t> Call(void (dir::VolumeRegistry::*method)(RpcControl*, const Request*,
                                                                  Response*),
                              const Request& request, Response* response) {
    // Retries are off so that an error answer comes back as the result of this one call, and so
    // that each Call counts once in the service's call counters.
    RpcControl control;
    control.SetRetryMode(kRetryNever);
    try {
      (client_.service()->*method)(&control, &request, response);
      // Starting the call and waiting for it share the try block, so an error is caught whichever
      // of them raises it. Exceptions of other types are not caught here and fail the test.
      control.Wait();
    } catch (const ErrorResponseException& error) {
      return error.error_type();
    }
    return std::nullopt;
  }

  // An empty tenant asks for all volumes. The names keep the order of the answer, so tests can
  // compare creation order too. A failed call is recorded as a test failure but does not stop the
  // test.
  std::vector<std::string> ListNames(const std::string& tenant) {
    dir::GetVolumeListRequest request;
    request.set_tenant_domain(tenant);
    dir::GetVolumeListResponse response;
    EXPECT_EQ(Call(&dir::VolumeRegistry::getVolumeList, request, &response), std::nullopt);
    std::vector<std::string> names;
    for (const auto& volume : response.volume()) names.push_back(volume.name());
    return names;
  }

  // Puts all UUIDs into one request, so a single unknown one decides the result of the whole call.
  std::optional<int32_t> Stat(const std::vector<std::string>& uuids,
                              dir::StatVolumeResponse* response) {
    dir::StatVolumeRequest request;
    for (const auto& uuid : uuids) request.add_volume_uuid(uuid);
    return Call(&dir::VolumeRegistry::statVolume, request, response);
  }

  // Opens a volume-mapping stream on `control`, which then takes its answers one by one.
  void OpenStream(RpcControl* control, dir::StreamVolumeMappingsResponse* response,
                  const std::string& stream_id = "stream-1") {
    // The request is a member because the call goes on after this method returns, when a local
    // would be gone. A second OpenStream overwrites it, so tests open one stream after the other.
    request_.set_stream_id(stream_id);
    control->SetAcceptsInterimResponses(true);
    control->SetRetryMode(kRetryNever);
    client_.service()->streamVolumeMappings(control, &request_, response);
  }

  // The next answer of the stream: its mappings as "name:uuid" ("-" marks deleted ones), and
  // whether it was the full list and the stream's last answer.
  struct StreamAnswer {
    std::vector<std::string> mappings;
    bool full_update = false;
    bool final = false;
  };
  // Blocks until an answer arrives; if the stream fails, the exception from Wait passes to the
  // caller. The response object is reused for each answer, so it is emptied first to keep earlier
  // mappings out of the result.
  static StreamAnswer Next(RpcControl* control, dir::StreamVolumeMappingsResponse* response) {
    response->Clear();
    control->Wait();
    StreamAnswer answer;
    for (const auto& mapping : response->volume_name_mapping()) {
      // A deleted volume "b" with UUID "vol-uuid-2" becomes "-b:vol-uuid-2".
      answer.mappings.push_back((mapping.deleted() ? "-" : "") + mapping.name() + ":" +
                                mapping.uuid());
    }
    answer.full_update = response->full_update();
    // Read after Wait, because it tells about the answer just taken.
    answer.final = control->final_response_taken();
    return answer;
  }

  // Members are destroyed in reverse order: the client goes first, then the service, then the
  // server it is registered on, and the request last. Keep this order, as the server must outlive
  // the service.
  dir::StreamVolumeMappingsRequest request_;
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
  // An unknown tenant gives an empty list, not an error.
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
  // One call for each of the four ListNames above; changes made directly on the service do not
  // count.
  EXPECT_EQ(service_.calls(VolumeRegistryService::kGetVolumeListProcId), 4u);
}

TEST_F(VolumeRegistryServiceTest, VolumeTenantIsTheTenantIdAndUnknownVolumesAreNotFound) {
  const std::string a = service_.CreateVolume("a", "t1");
  const std::string gone = service_.CreateVolume("gone", "t1");
  service_.DeleteVolume(gone);
  // A deleted volume must answer just like one that never existed. The error is empty where the
  // call should succeed, and only then is the tenant compared.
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
  // No volume has been created yet, so an arbitrary UUID is accepted and the one default record
  // comes back.
  EXPECT_EQ(Stat({"anything"}, &response), std::nullopt);
  EXPECT_EQ(response.stat_record_size(), 1);

  const std::string a = service_.CreateVolume("a", "t1");
  const std::string b = service_.CreateVolume("b", "t1");
  service_.DeleteVolume(b);
  EXPECT_EQ(Stat({a}, &response), std::nullopt);
  // "a" is still in the table, but the missing "b" fails the whole request.
  EXPECT_EQ(Stat({a, b}, &response), pbrpc::ENTITY_NOT_FOUND);
  EXPECT_EQ(Stat({"anything"}, &response), pbrpc::ENTITY_NOT_FOUND);

  // Deleting the last volume does not make the table unused.
  service_.DeleteVolume(a);
  EXPECT_EQ(Stat({a}, &response), pbrpc::ENTITY_NOT_FOUND);
}

TEST_F(VolumeRegistryServiceTest, AStreamSendsTheFullListThenEachChangeUntilTerminated) {
  const std::string a = service_.CreateVolume("a", "t1");
  RpcControl control;
  dir::StreamVolumeMappingsResponse response;
  OpenStream(&control, &response, "mine");
  StreamAnswer answer = Next(&control, &response);
  EXPECT_EQ(answer.mappings, std::vector<std::string>{"a:" + a});
  EXPECT_TRUE(answer.full_update);
  EXPECT_FALSE(answer.final);
  // Changes go only to streams that are open when they happen, so the stream must be counted
  // before the table is changed.
  ASSERT_TRUE(service_.WaitForOpenStreams(1, std::chrono::seconds(60)));

  // All changes are made before the first is read, so they must arrive as separate answers in this
  // order. Deleting the unknown UUID must send nothing: an extra answer would turn up where the
  // final one is expected.
  const std::string b = service_.CreateVolume("b", "t2");
  service_.RenameVolume(a, "a2");
  service_.DeleteVolume(b);
  service_.DeleteVolume("never-there");
  for (const std::string& expected : {"b:" + b, "a2:" + a, "-b:" + b}) {
    answer = Next(&control, &response);
    EXPECT_EQ(answer.mappings, std::vector<std::string>{expected});
    EXPECT_FALSE(answer.full_update);
  }

  // Another stream's id ends nothing.
  for (const char* id : {"other", "mine"}) {
    // A terminate that matches no open stream still succeeds; its id is kept for a stream that may
    // yet arrive.
    dir::TerminateStreamVolumeMappingsRequest terminate;
    terminate.set_stream_id(id);
    dir::TerminateStreamVolumeMappingsResponse terminated;
    EXPECT_EQ(Call(&dir::VolumeRegistry::terminateStreamVolumeMappings, terminate, &terminated),
              std::nullopt);
  }
  answer = Next(&control, &response);
  EXPECT_TRUE(answer.mappings.empty());
  EXPECT_TRUE(answer.final);
  EXPECT_EQ(service_.open_streams(), 0u);
}

TEST_F(VolumeRegistryServiceTest, ATerminateThatOvertakesItsStreamEndsItOnArrival) {
  service_.CreateVolume("a", "t1");
  dir::TerminateStreamVolumeMappingsRequest terminate;
  terminate.set_stream_id("late");
  dir::TerminateStreamVolumeMappingsResponse terminated;
  EXPECT_EQ(Call(&dir::VolumeRegistry::terminateStreamVolumeMappings, terminate, &terminated),
            std::nullopt);

  RpcControl control;
  dir::StreamVolumeMappingsResponse response;
  OpenStream(&control, &response, "late");
  StreamAnswer answer = Next(&control, &response);
  // The very first answer is already the last one.
  EXPECT_TRUE(answer.final);
  EXPECT_EQ(service_.open_streams(), 0u);

  // Only once: a later stream of that id lives as usual.
  RpcControl again;
  OpenStream(&again, &response, "late");
  EXPECT_FALSE(Next(&again, &response).final);
  // EndStreams reaches only open streams. Without this wait it could come too early, and the Next
  // after it would block.
  ASSERT_TRUE(service_.WaitForOpenStreams(1, std::chrono::seconds(60)));
  service_.EndStreams();
  EXPECT_TRUE(Next(&again, &response).final);
}

TEST_F(VolumeRegistryServiceTest, AClientsStreamCarriesOnlyTheTenantItsIdNames) {
  const std::string a = service_.CreateVolume("a", "t1");
  service_.CreateVolume("b", "t2");
  RpcControl control;
  dir::StreamVolumeMappingsResponse response;
  // The second field between the "#" signs, "t1", selects the tenant. An id without such fields,
  // like the default "stream-1", sees every volume.
  OpenStream(&control, &response, "volumeList#t1#client-1#7");
  StreamAnswer answer = Next(&control, &response);
  EXPECT_EQ(answer.mappings, std::vector<std::string>{"a:" + a});
  ASSERT_TRUE(service_.WaitForOpenStreams(1, std::chrono::seconds(60)));

  // A change of another tenant is not sent; the next answer is the tenant's own.
  service_.CreateVolume("c", "t2");
  // "c" is created before "d", so if its change were sent it would be the next answer and the
  // comparison would fail.
  const std::string d = service_.CreateVolume("d", "t1");
  answer = Next(&control, &response);
  EXPECT_EQ(answer.mappings, std::vector<std::string>{"d:" + d});
  service_.EndStreams();
  EXPECT_TRUE(Next(&control, &response).final);
}

TEST_F(VolumeRegistryServiceTest, StreamKnobsEndRefuseOrSilenceStreams) {
  service_.CreateVolume("a", "t1");
  {
    RpcControl control;
    dir::StreamVolumeMappingsResponse response;
    OpenStream(&control, &response);
    EXPECT_TRUE(Next(&control, &response).full_update);
    service_.EndStreams();
    EXPECT_TRUE(Next(&control, &response).final);
    EXPECT_EQ(service_.open_streams(), 0u);
  }
  {
    // A closed connection ends the stream on both sides.
    RpcControl control;
    dir::StreamVolumeMappingsResponse response;
    OpenStream(&control, &response);
    EXPECT_TRUE(Next(&control, &response).full_update);
    server_.CloseAllConnections();
    EXPECT_THROW(control.Wait(), ErrorResponseException);
    // The service may notice the closed connection later than the client does, hence a wait
    // instead of a direct check.
    EXPECT_TRUE(service_.WaitForOpenStreams(0, std::chrono::seconds(60)));
  }
  for (const bool fail : {false, true}) {
    // A silent stream is open but hears nothing until it ends.
    service_.SilenceStreams(true);
    RpcControl control;
    dir::StreamVolumeMappingsResponse response;
    OpenStream(&control, &response);
    // A silent stream sends no first answer, so the open count is the only sign that it has
    // arrived. It must have arrived before silence is switched off below, or it would start as a
    // normal stream.
    ASSERT_TRUE(service_.WaitForOpenStreams(1, std::chrono::seconds(60)));
    service_.CreateVolume(fail ? "c" : "b", "t1");
    // Affects later streams only. The open one stays silent, so its final answer carries neither
    // the full list nor the volume just created.
    service_.SilenceStreams(false);
    if (fail) {
      service_.FailStreams(pbrpc::INVALID_ARGUMENTS);
      try {
        control.Wait();
        // Reached only when Wait returns normally; it makes a missing exception a failure.
        ADD_FAILURE() << "the stream did not fail";
      } catch (const ErrorResponseException& error) {
        EXPECT_EQ(error.error_type(), pbrpc::INVALID_ARGUMENTS);
      }
    } else {
      service_.EndStreams();
      const StreamAnswer answer = Next(&control, &response);
      EXPECT_TRUE(answer.final);
      EXPECT_TRUE(answer.mappings.empty());
    }
    EXPECT_EQ(service_.open_streams(), 0u);
  }
  // Comes last because it refuses every later stream, and the setting is not restored in this
  // test.
  service_.SetStreamingSupported(false);
  RpcControl control;
  dir::StreamVolumeMappingsResponse response;
  OpenStream(&control, &response);
  try {
    control.Wait();
    ADD_FAILURE() << "the stream was answered";
  } catch (const ErrorResponseException& error) {
    EXPECT_EQ(error.error_type(), pbrpc::INVALID_PROC_ID);
  }
}

}  // namespace volume_registry_service_test
}  // namespace kelvane::standin

// The generated service clients: what each method hands to its channel, the response message
// it leaves on the control, and the client's ownership of its channel.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "data/STORAGESERVICE.rpc.h"
#include "foundation/RESOLVERSERVICE.rpc.h"
#include "metadata/MRCHIGHLEVEL.rpc.h"
#include "metadata/MRCLOWLEVEL.rpc.h"
#include "metadata/MRCMANAGEMENT.rpc.h"
#include "net/buffer_view.h"
#include "net/scoped_global_buffer_pool.h"
#include "pbrpc/PBRPC.pb.h"
#include "pbrpc/VERBS.rpc.h"
#include "registry/DIRREGISTRY.rpc.h"
#include "registry/DIRVOLUMES.rpc.h"
#include "registry/TENANTSERVICE.rpc.h"
#include "registry/TIMESOURCE.rpc.h"
#include "registry/USERMGMT.rpc.h"
#include "rpc/rpc_channel_interface.h"
#include "rpc/rpc_control.h"

namespace kelvane {
namespace generated_client_test {

using google::protobuf::Message;

// What one SendRequest received; outlives the channel so that deletion can be observed.
struct Recording {
  // A count, not a flag, so that a client which sent one request twice would fail the check for
  // exactly 1.
  int sends = 0;
  std::string method_name;
  uint32_t interface_id = 0;
  uint32_t proc_id = 0;
  // Kept for comparing addresses and not to be dereferenced later: the request is a local of
  // InvokeOn and is gone once that returns.
  const Message* request = nullptr;
  // The views' data pointers in call order. Equal pointers show that the client passed the buffers
  // on without copying them, which comparing bytes could not show.
  std::vector<const uint8_t*> data;
  RpcControl* control = nullptr;
  uint32_t estimated_response_data_size = 0;
  bool channel_deleted = false;
};

// A channel that completes nothing: SendRequest notes its arguments in the Recording and returns,
// and the control stays pending until the test body completes it. The remaining overrides do
// nothing or return a fixed neutral value.
class RecordingChannel : public RpcChannel {
 public:
  explicit RecordingChannel(Recording* recording) : recording_(recording) {}
  // The client deletes the channel, so the deletion has to be noted outside it. The Recording must
  // therefore still exist when the client goes.
  ~RecordingChannel() override { recording_->channel_deleted = true; }

  void SendRequest(const char* method_name, uint32_t interface_id, uint32_t proc_id,
                   const Message& request, const std::vector<BufferView>& data,
                   RpcControl* control, uint32_t estimated_response_data_size) override {
    ++recording_->sends;
    recording_->method_name = method_name;
    recording_->interface_id = interface_id;
    recording_->proc_id = proc_id;
    recording_->request = &request;
    // Without this a second send would append its views to those of the first, while every other
    // field describes the latest call.
    recording_->data.clear();
    for (const BufferView& view : data) {
      recording_->data.push_back(view.data());
    }
    recording_->control = control;
    recording_->estimated_response_data_size = estimated_response_data_size;
  }
  std::unique_ptr<RpcChannel> Clone() override { return nullptr; }
  void SetTargets(std::vector<std::string>) override {}
  int GetNumberOfTargets() override { return 0; }
  void MoveToNextTarget() override {}
  void SetPrepareCallback(PrepareCallback) override {}
  void SetLoggingDetailsCallback(LoggingDetailsCallback) override {}
  std::string GetLoggingDetails(const Message&) override { return ""; }
  void SetErrorCallback(ErrorCallback) override {}
  bool IsEndpointDead(const std::string&, uint16_t) override { return false; }
  int GetEndpointCount() override { return 0; }
  bool AbsorbRedirect(const std::string&) override { return false; }
  void MoveToNextEndpoint(const rpc::ConnectionKey&, bool) override {}
  void PrepareRequest(const PrepareCallback&, Message*, const std::string&,
                      pbrpc::RPCHeader::ErrorResponse*) override {}
  void NotifyError(const Message&, const pbrpc::RPCHeader::ErrorResponse&) override {}

 private:
  // Not owned. It points to a local of the test loop that is declared before the channel is
  // created.
  Recording* recording_;
};

// The extra argument a method takes after control, request and response: none, the views to send,
// or the expected response size. It also selects the expectations: kDataIn wants both view
// pointers and an estimate of 0, kDataOut wants no views and the estimate 1 << 20.
enum class Shape { kNoData, kDataIn, kDataOut };

// Builds a client around `channel`, calls one method with `data` or `size` where it takes
// them, checks what the client itself promises, destroys the client and returns the response
// message given to the method.
using Invoke = std::function<std::unique_ptr<Message>(
    RecordingChannel* channel, RpcControl* control, const std::vector<BufferView>& data,
    uint32_t size, const Recording& recording)>;

// Runs one call through a real Client and returns the response for later use. The request dies
// with this function, so its address is checked here; the response has to survive, because the
// control parses the answer into it only after the client is gone.
template <class Client, class Request, class Response, class Call>
std::unique_ptr<Message> InvokeOn(RecordingChannel* channel, const Recording& recording,
                                  const Call& call) {
  // The client takes ownership of the raw pointer, so `channel` may be used here only until
  // client.reset().
  auto client = std::make_unique<Client>(channel);
  EXPECT_EQ(client->channel(), channel);
  Request request;
  auto response = std::make_unique<Response>();
  call(*client, request, response.get());
  EXPECT_EQ(recording.request, &request);
  EXPECT_EQ(client->channel(), channel);
  // Destroying the client while the control is still pending lets the caller check the channel's
  // deletion, and shows that completing the call needs neither client nor channel.
  client.reset();
  return response;
}

// Wraps one client method as an Invoke. The variadic part is `size`, `data` or nothing, and
// __VA_OPT__ adds the comma only if something is there: read with `size` becomes
// client.read(control, &request, response, size), while truncate ends after response. A method
// uses at most one of the two, hence maybe_unused on both.
#define CLIENT_CALL(Client, method, Request, Response, ...)                                  \
  [](RecordingChannel* channel, RpcControl* control,                                         \
     [[maybe_unused]] const std::vector<BufferView>& data, [[maybe_unused]] uint32_t size,   \
     const Recording& recording) {                                                           \
    return InvokeOn<Client, Request, Response>(                                              \
        channel, recording, [&](Client& client, const Request& request, Response* response) { \
          client.method(control, &request, response __VA_OPT__(, ) __VA_ARGS__);              \
        });                                                                                  \
  }

// One row of literal expectations. The name has to match what the client sends exactly, in the
// form "Service::method", and also labels failures.
struct MethodCase {
  const char* name;
  uint32_t interface_id;
  uint32_t proc_id;
  Shape shape;
  Invoke invoke;
};

TEST(GeneratedClientTest, MethodsSendTheirNameIdsDataAndResponse) {
  // Completed controls report to the RPC status page, which keeps pooled buffers.
  ScopedGlobalBufferPool buffers;
  // Ids are written out because they cannot be derived from a method's position or count:
  // TenantService has 5 methods in the table of the next test, yet streamTenantEvents has proc id
  // 6.
  const MethodCase cases[] = {
      {"StorageService::read", 30004, 1, Shape::kDataOut,
       CLIENT_CALL(osd::StorageService, read, osd::StorageServiceRequest,
                   osd::StorageServiceResponse, size)},
      {"StorageService::write", 30004, 2, Shape::kDataIn,
       CLIENT_CALL(osd::StorageService, write, osd::StorageServiceRequest,
                   osd::StorageServiceResponse, data)},
      {"StorageService::truncate", 30004, 3, Shape::kNoData,
       CLIENT_CALL(osd::StorageService, truncate, osd::StorageServiceRequest,
                   osd::StorageServiceResponse)},
      {"StorageService::inconsistentRead", 30004, 15, Shape::kDataOut,
       CLIENT_CALL(osd::StorageService, inconsistentRead, osd::StorageServiceRequest,
                   osd::StorageServiceResponse, size)},
      {"PosixFileService::lookupEntry", 22001, 17, Shape::kNoData,
       CLIENT_CALL(pbrpc::PosixFileService, lookupEntry, pbrpc::LookupRequest,
                   pbrpc::LookupResponse)},
      {"MrcManagement::setVolumeMode", 23001, 28, Shape::kNoData,
       CLIENT_CALL(mrc::MrcManagement, setVolumeMode, mrc::SetVolumeModeRequest,
                   mrc::SetVolumeModeResponse)},
      {"TimeSource::getGlobalTime", 11001, 1, Shape::kNoData,
       CLIENT_CALL(dir::TimeSource, getGlobalTime, dir::GetGlobalTimeRequest,
                   dir::GetGlobalTimeResponse)},
      {"TenantService::deleteTenant", 80001, 2, Shape::kNoData,
       CLIENT_CALL(registry::TenantService, deleteTenant, registry::DeleteTenantRequest,
                   registry::DeleteTenantResponse)},
      {"TenantService::streamTenantEvents", 80001, 6, Shape::kNoData,
       CLIENT_CALL(registry::TenantService, streamTenantEvents,
                   registry::StreamTenantEventsRequest, registry::StreamTenantEventsResponse)},
      {"TargetResolver::resolveTarget", 12001, 1, Shape::kNoData,
       CLIENT_CALL(resolver::TargetResolver, resolveTarget, resolver::ResolveTargetRequest,
                   resolver::ResolveTargetResponse)},
      {"TargetResolver::resolveTargetBatch", 12001, 2, Shape::kNoData,
       CLIENT_CALL(resolver::TargetResolver, resolveTargetBatch,
                   resolver::ResolveTargetBatchRequest, resolver::ResolveTargetBatchResponse)},
      {"VerbsService::connectQueuePair", 2, 1, Shape::kNoData,
       CLIENT_CALL(pbrpc::VerbsService, connectQueuePair, pbrpc::ConnectQueuePairRequest,
                   pbrpc::ConnectQueuePairResponse)},
  };
  // Two views whose bytes the channel must see, not copies of them.
  const std::vector<BufferView> data = {BufferView::CreateOwned(8), BufferView::CreateOwned(3)};
  // 1048576, which differs from the 0 expected of methods without a size, so an estimate that got
  // lost on the way would be noticed.
  constexpr uint32_t kSize = 1 << 20;
  // A response with an unknown field: it parses into any message type and shows where it went.
  const std::string response_bytes = std::string("\xb8\x3e\x2a", 3);  // field 999, varint 42

  for (const MethodCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Recording and control are fresh for each case and live to the end of the iteration, past the
    // client and its channel, which are destroyed inside invoke.
    Recording recording;
    RpcControl control;
    // Ownership goes to the client inside invoke, so this pointer dangles once that call returns
    // and must not be deleted here.
    auto* channel = new RecordingChannel(&recording);
    std::unique_ptr<Message> response = c.invoke(channel, &control, data, kSize, recording);

    EXPECT_TRUE(recording.channel_deleted);
    EXPECT_EQ(recording.sends, 1);
    EXPECT_EQ(recording.method_name, c.name);
    EXPECT_EQ(recording.interface_id, c.interface_id);
    EXPECT_EQ(recording.proc_id, c.proc_id);
    EXPECT_EQ(recording.control, &control);
    if (c.shape == Shape::kDataIn) {
      // Compares addresses in order, so swapped views would fail as well as copied ones.
      EXPECT_EQ(recording.data, (std::vector<const uint8_t*>{data[0].data(), data[1].data()}));
    } else {
      EXPECT_TRUE(recording.data.empty());
    }
    EXPECT_EQ(recording.estimated_response_data_size, c.shape == Shape::kDataOut ? kSize : 0);

    // Completing the control parses the answer into the message the method was given.
    BufferView message = BufferView::CreateOwned(static_cast<int64_t>(response_bytes.size()));
    std::copy(response_bytes.begin(), response_bytes.end(), message.data());
    // The null third argument stands where an error response would go, so this completes the call
    // as a success.
    control.RequestCompleted(message, BufferView(), nullptr, "request ", nullptr, 0, true, 1, 0,
                             "", true);
    control.Wait();
    // The tag is 999 * 8 + 0 = 7992, as a varint b8 3e, followed by 2a for 42. Protobuf keeps
    // unknown fields when parsing and writes them back, so equal bytes show that the answer
    // reached this very message.
    EXPECT_EQ(response->SerializeAsString(), response_bytes);
  }
}

// Every service the library calls has a client with one method per RPC of its schema.
TEST(GeneratedClientTest, ClientsCoverEveryMethodOfTheirService) {
  // Holds literal expectations next to the client's own constants. The loop compares the literals
  // with the linked schema and with the client, so a failure tells which of the two has moved.
  struct ClientCase {
    const char* service;
    uint32_t interface_id;
    int methods;
    uint32_t client_interface_id;
    int client_methods;
  };
// Expands to two initializers, which fill client_interface_id and client_methods; it has to stay
// last in a row and keep this order.
#define CLIENT(Class) Class::kInterfaceId, Class::kMethodCount
  const ClientCase cases[] = {
      {"osd.StorageService", 30004, 18, CLIENT(osd::StorageService)},
      {"kelvane.pbrpc.PosixFileService", 22001, 24, CLIENT(pbrpc::PosixFileService)},
      {"kelvane.pbrpc.MRCService", 20001, 6, CLIENT(pbrpc::MRCService)},
      {"kelvane.mrc.MrcManagement", 23001, 26, CLIENT(mrc::MrcManagement)},
      {"kelvane.dir.DirectoryServiceRegistry", 13001, 20, CLIENT(dir::DirectoryServiceRegistry)},
      {"kelvane.dir.VolumeRegistry", 14001, 24, CLIENT(dir::VolumeRegistry)},
      {"kelvane.dir.TimeSource", 11001, 1, CLIENT(dir::TimeSource)},
      {"kelvane.dir.UserManagement", 41001, 13, CLIENT(dir::UserManagement)},
      {"kelvane.registry.TenantService", 80001, 5, CLIENT(registry::TenantService)},
      {"kelvane.resolver.TargetResolver", 12001, 2, CLIENT(resolver::TargetResolver)},
      {"kelvane.pbrpc.VerbsService", 2, 1, CLIENT(pbrpc::VerbsService)},
  };
#undef CLIENT
  for (const ClientCase& c : cases) {
    SCOPED_TRACE(c.service);
    // The generated pool knows the schemas linked into this binary and finds services by full
    // name, package included, which is why osd.StorageService stands without the kelvane prefix.
    const google::protobuf::ServiceDescriptor* service =
        google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(c.service);
    // The lookup yields null for an unknown name. ASSERT leaves the test here, since the lines
    // below dereference the descriptor.
    ASSERT_NE(service, nullptr);
    EXPECT_EQ(service->method_count(), c.methods);
    // The id is a custom option on the service in the schema, separate from the constant in the
    // client.
    EXPECT_EQ(service->options().GetExtension(pbrpc::interface_id), c.interface_id);
    EXPECT_EQ(c.client_methods, c.methods);
    EXPECT_EQ(c.client_interface_id, c.interface_id);
  }
}

}  // namespace generated_client_test
}  // namespace kelvane

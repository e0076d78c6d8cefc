/*
 * Sends whoAmI calls through a real RPC channel to a server in the same process and checks both
 * the replies and the keys that the service recorded. The fixture owns the server, the service and
 * the client side, and its WhoAmI helper turns an error response into a value that the test can
 * compare.
 */
#include "standin/user_management_service.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "base/kelvane_exception.h"
#include "net/scoped_global_buffer_pool.h"
#include "net/ssl_options.h"
#include "registry/USERMGMT.rpc.h"
#include "rpc/rpc_channel.h"
#include "rpc/rpc_channel_factory.h"
#include "rpc/rpc_control.h"
#include "rpc/rpc_options.h"
#include "standin/rpc_server.h"
#include "threads/rpc_retry_mode.h"

namespace kelvane::standin {
namespace user_management_service_test {

class UserManagementServiceTest : public ::testing::Test {
 protected:
  UserManagementServiceTest()
      : factory_(CreateStandaloneRpcChannelFactory(
            RpcConnectionTimeouts{/*connect_timeout_s=*/5, /*linger_timeout_s=*/600}, RPCOptions(),
            std::make_shared<rpc::SSLOptions>())) {
    // The server member is built before this body runs, so its port is known when the channel is
    // created.
    factory_->Start();
    client_ = std::make_unique<dir::UserManagement>(
        factory_->CreateRpcChannel({"direct:127.0.0.1:" + std::to_string(server_.port())}));
  }
  ~UserManagementServiceTest() override {
    // The client goes before its factory stops, and both while the server and the buffer pool
    // still exist.
    client_.reset();
    factory_->Stop();
  }

  // The error type of a whoAmI carrying `key_id` (none when null); nothing on success.
  std::optional<int32_t> WhoAmI(const char* key_id, dir::WhoAmIResponse* response) {
    RpcControl control;
    // A retried call would be recorded again and break the exact comparison of access_key_ids().
    control.SetRetryMode(kRetryNever);
    if (key_id != nullptr) {
      pbrpc::UserCredentials credentials;
      credentials.set_access_key_id(key_id);
      control.SetDelegationCredentials(credentials);
    }
    dir::WhoAmIRequest request;
    try {
      client_->whoAmI(&control, &request, response);
      // Only an error response becomes a return value; other exceptions leave the helper and fail
      // the test.
      control.Wait();
    } catch (const ErrorResponseException& error) {
      return error.error_type();
    }
    return std::nullopt;
  }

  // Declaration order matters: the pool is built first and destroyed last, and the service is
  // destroyed before the server it is registered on.
  ScopedGlobalBufferPool buffer_pool_;
  RpcServer server_;
  UserManagementService service_{&server_};
  std::unique_ptr<RpcChannelFactory> factory_;
  std::unique_ptr<dir::UserManagement> client_;
};

TEST_F(UserManagementServiceTest, AnswersTheIdentityOfTheCallersKeyAndRefusesOtherCallers) {
  dir::WhoAmIResponse identity;
  identity.set_username("dave");
  identity.add_group("wheel");
  identity.set_tenant_id("tenant-3");
  service_.SetIdentity("AKIDSTANDIN000000001", identity);

  dir::WhoAmIResponse response;
  EXPECT_EQ(WhoAmI("AKIDSTANDIN000000001", &response), std::nullopt);
  EXPECT_EQ(response.username(), "dave");
  ASSERT_EQ(response.group_size(), 1);
  EXPECT_EQ(response.group(0), "wheel");
  EXPECT_EQ(response.tenant_id(), "tenant-3");

  EXPECT_EQ(WhoAmI("AKIDSTANDIN000000002", &response), pbrpc::AUTH_FAILED);
  EXPECT_EQ(WhoAmI(nullptr, &response), pbrpc::AUTH_FAILED);
  // Refused calls are recorded too, and the call without credentials appears as "".
  EXPECT_EQ(service_.access_key_ids(),
            (std::vector<std::string>{"AKIDSTANDIN000000001", "AKIDSTANDIN000000002", ""}));
}

}  // namespace user_management_service_test
}  // namespace kelvane::standin

// Requests signed with access keys, end to end: the repository's keys, the retry context's
// signing, the real network client and a stand-in server that checks each received header's
// signature as a service would.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/kelvane_exception.h"
#include "net/client.h"
#include "net/scoped_global_buffer_pool.h"
#include "net/ssl_options.h"
#include "registry/TIMESOURCE.pb.h"
#include "registry/TIMESOURCE.rpc.h"
#include "rpc/access_key_repository.h"
#include "rpc/rpc_channel.h"
#include "rpc/rpc_control.h"
#include "rpc/target_resolver.h"
#include "standin/request_signature.h"
#include "standin/rpc_server.h"
#include "testing/log_capture.h"
#include "testing/recording_target_resolver.h"
#include "testing/test_operation_context.h"
#include "threads/mutex.h"
#include "threads/operation_context.h"

namespace kelvane::rpc {
namespace access_key_signing_test {

constexpr uint32_t kTimeSourceInterface = 11001;
constexpr int kNeverRetry = 5;
// Ids no other test of this program registers: the repository is the process's own.
const std::string kUserKeyId = "AKIDsigning000000001";
const std::string kContextKeyId = "AKIDsigning000000002";
const std::string kUserSecret = "useruseruseruseruseruseruseruser+/+/1234";
const std::string kContextSecret = "contextcontextcontextcontextcontext/++/0";
constexpr uid_t kContextOwner = 4243;

// Resolves as the direct-only resolver does, but answers on a thread of its own, as a
// resolver that asks the registry would: the first attempt is then sent from that thread.
class OtherThreadResolver : public testing::RecordingTargetResolver {
 public:
  ~OtherThreadResolver() override { JoinAll(); }
  // Waits for every answer given so far.
  void JoinAll() {
    MutexLock lock(&mutex_);
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
  }
  void ResolveTarget(const std::string& target, ResolveTargetCallback callback) override {
    MutexLock lock(&mutex_);
    threads_.emplace_back([this, target, callback = std::move(callback)]() mutable {
      direct_.ResolveTarget(target, std::move(callback));
    });
  }

 private:
  DirectOnlyTargetResolver direct_;
  Mutex mutex_;
  std::vector<std::thread> threads_;  // guarded by mutex_
};

using testing::ScopedCaller;

class AccessKeySigningTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    AccessKeyRepository& repository = AccessKeyRepository::GetInstance();
    ASSERT_TRUE(repository.RegisterAccessKeyForUser(1000, kUserKeyId, kUserSecret));
    ASSERT_TRUE(repository.RegisterAccessKeyForContext("signing", kContextKeyId, kContextSecret,
                                                       kContextOwner));
  }

  void SetUp() override {
    server_.SetHandler(kTimeSourceInterface, 1,
                       standin::RpcServer::FixedHandler(standin::ScriptedReply::Answer(
                           dir::GetGlobalTimeResponse().SerializeAsString())));
    client_->Start();
  }
  void TearDown() override {
    // A resolver thread may still be returning through the channel that it called.
    resolver_.JoinAll();
    channels_.clear();
    client_->Stop();
  }

  // A new channel to the server; its first call resolves the target on another thread.
  RpcChannel* NewChannel() {
    channels_.push_back(std::make_unique<RpcChannel>(
        client_, &resolver_,
        std::vector<std::string>{"direct:127.0.0.1:" + std::to_string(server_.port())},
        RPCOptions()));
    return channels_.back().get();
  }

  // One getGlobalTime call whose credentials carry `access_key_id`, made by the calling
  // thread; the call must succeed.
  void Call(RpcChannel* channel, const std::string& access_key_id) {
    pbrpc::UserCredentials credentials;
    credentials.set_username("alice");
    credentials.set_access_key_id(access_key_id);
    RpcControl control;
    control.SetRetryMode(kNeverRetry);
    control.SetDelegationCredentials(credentials);
    dir::GetGlobalTimeRequest request;
    dir::GetGlobalTimeResponse response;
    control.SetResponseMessage(&response);
    channel->SendRequest("TimeSource::getGlobalTime", kTimeSourceInterface, 1, request, {},
                         &control, 0);
    control.Wait();
  }

  pbrpc::RPCHeader LastHeader() const { return server_.requests().back().header; }

  ScopedGlobalBufferPool pool_;
  standin::RpcServer server_;
  OtherThreadResolver resolver_;
  std::shared_ptr<Client> client_ = std::make_shared<Client>(
      10, 1, 600, std::make_shared<SSLOptions>(), /*endpoint_monitor=*/nullptr, nullptr);
  std::vector<std::unique_ptr<RpcChannel>> channels_;
};

TEST_F(AccessKeySigningTest, RequestsWithARegisteredKeyArriveSignedWithItsSigningKey) {
  const struct {
    std::string credentials_id;
    uid_t caller;
    std::string sent_id;
    std::string secret;
  } kCases[] = {
      {kUserKeyId, 1000, kUserKeyId, kUserSecret},
      // Any caller may name a plain key id; the credentials builder decides which.
      {kUserKeyId, 1001, kUserKeyId, kUserSecret},
      // A context handle is replaced by its key's id.
      {"@signing", kContextOwner, kContextKeyId, kContextSecret},
  };
  for (const auto& c : kCases) {
    const std::string label = c.credentials_id + " by " + std::to_string(c.caller);
    {
      ScopedCaller caller(c.caller);
      Call(NewChannel(), c.credentials_id);
    }
    const pbrpc::RPCHeader header = LastHeader();
    EXPECT_EQ(header.request_header().delegation_credentials().access_key_id(), c.sent_id) << label;
    EXPECT_NE(header.request_header().timestamp_s(), 0) << label;
    const auto verified = standin::VerifyRequestSignature(header, SigningKeyOf(c.secret));
    EXPECT_TRUE(verified.has_value()) << label << ": " << verified.error();
    // The signature covers the header: another key, or a changed field, does not verify.
    EXPECT_FALSE(standin::VerifyRequestSignature(header, SigningKeyOf(std::string(40, 'x'))))
        << label;
    pbrpc::RPCHeader changed = header;
    changed.mutable_request_header()->mutable_delegation_credentials()->set_username("mallory");
    EXPECT_FALSE(standin::VerifyRequestSignature(changed, SigningKeyOf(c.secret))) << label;
  }
}

TEST_F(AccessKeySigningTest, RequestsWithAnUnknownKeyArriveUnsignedWithARateLimitedWarning) {
  const struct {
    std::string credentials_id;
    uid_t caller;
    std::string warning;
  } kCases[] = {
      {"AKIDunknown000000001", 1000,
       "Access key id AKIDunknown000000001 not yet registered with client"},
      {"@nosuchcontext", 1000,
       "Access key for context nosuchcontext not yet registered with client"},
      // A context key answers to no uid but the one that registered it.
      {"@signing", 1000, "Access key for context signing not yet registered with client"},
  };
  for (const auto& c : kCases) {
    ScopedCaller caller(c.caller);
    testing::LogCapture log;
    // The warnings are counted per process: of any 100 in a row exactly one is logged.
    RpcChannel* channel = NewChannel();
    for (int i = 0; i < 100; ++i) {
      Call(channel, c.credentials_id);
      const pbrpc::RPCHeader header = LastHeader();
      ASSERT_FALSE(standin::IsSigned(header)) << c.credentials_id;
      ASSERT_EQ(header.request_header().delegation_credentials().access_key_id(), c.credentials_id);
    }
    EXPECT_EQ(log.Count(c.warning), 1) << c.credentials_id;
  }
}

TEST(RequestSignatureTest, UnsignedAndMalformedSignaturesDoNotVerify) {
  const std::string key(16, 'k');
  pbrpc::RPCHeader header;
  header.set_call_id(1);
  EXPECT_EQ(standin::VerifyRequestSignature(header, key).error(), "the request is not signed");
  header.mutable_request_header_signature()->set_signature_type(
      pbrpc::MessageSignature::SIPHASH_16);
  header.mutable_request_header_signature()->set_signature("1234567");
  EXPECT_EQ(standin::VerifyRequestSignature(header, key).error(), "a signature of 7 bytes");
  header.mutable_request_header_signature()->set_signature("12345678");
  EXPECT_EQ(standin::VerifyRequestSignature(header, "short").error(), "a signing key of 5 bytes");
  EXPECT_EQ(standin::VerifyRequestSignature(header, key).error(),
            "the signature does not match the key");
}

}  // namespace access_key_signing_test
}  // namespace kelvane::rpc

// Encryption of real connections made by a factory's channels against a stand-in server with
// TLS: what the resolver says of an endpoint, the registry exception, redirects and the bound
// on redirects per call.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/global_constant.h"
#include "base/kelvane_exception.h"
#include "metrics/gauge_metric.h"
#include "net/abstract_socket_channel.h"
#include "net/scoped_global_buffer_pool.h"
#include "net/ssl_options.h"
#include "pbrpc/RPC.pb.h"
#include "registry/TIMESOURCE.pb.h"
#include "registry/TIMESOURCE.rpc.h"
#include "rpc/retry_context.h"
#include "rpc/rpc_channel.h"
#include "rpc/rpc_channel_factory.h"
#include "rpc/rpc_control.h"
#include "standin/rpc_server.h"
#include "testing/recording_target_resolver.h"
#include "testing/test_certificate_authority.h"
#include "threads/mutex.h"
#include "threads/rpc_retry_mode.h"

namespace kelvane {
namespace rpc_channel_encryption_test {

using rpc::ResolveTargetResult;
using rpc::ServiceEndpoint;
using rpc::ServiceEndpoints;
using standin::ReceivedRequest;
using standin::RpcServer;
using standin::ScriptedReply;

constexpr uint32_t kTimeSourceInterface = 11001;
constexpr uint32_t kGetGlobalTimeProc = 1;

// Answers each target with the endpoints set for it; unknown targets resolve to nothing.
class MappedResolver : public testing::RecordingTargetResolver {
 public:
  void ResolveTarget(const std::string& target, rpc::ResolveTargetCallback callback) override {
    ServiceEndpoints endpoints;
    {
      MutexLock lock(&mutex_);
      const auto found = endpoints_.find(target);
      if (found != endpoints_.end()) endpoints = found->second;
    }
    callback(target, ResolveTargetResult::RESOLVED, std::move(endpoints));
  }
  void Map(const std::string& target, ServiceEndpoints endpoints) {
    MutexLock lock(&mutex_);
    endpoints_[target] = std::move(endpoints);
  }

 private:
  Mutex mutex_;
  std::map<std::string, ServiceEndpoints> endpoints_;  // guarded by mutex_
};

// Sets "force-unencrypted-traffic-to-registry" for a scope; the default (true) afterwards.
class ScopedRegistryEncryptionSetting {
 public:
  explicit ScopedRegistryEncryptionSetting(bool force_unencrypted) {
    EXPECT_TRUE(SetGlobalConstantValue("force-unencrypted-traffic-to-registry",
                                       force_unencrypted ? "true" : "false"));
  }
  ~ScopedRegistryEncryptionSetting() {
    SetGlobalConstantValue("force-unencrypted-traffic-to-registry", "true");
  }
};

std::string TimeResponse(int64_t millis) {
  dir::GetGlobalTimeResponse response;
  response.set_time_in_milliseconds(millis);
  return response.SerializeAsString();
}

ScriptedReply Redirect(const std::string& target) {
  pbrpc::RPCHeader::ErrorResponse error;
  error.set_error_type(pbrpc::REDIRECT);
  error.set_redirect_target(target);
  error.set_error_message("elsewhere");
  return ScriptedReply::Error(error);
}

// The outcome of one call: the time answered, or the error the control holds.
struct CallOutcome {
  bool ok = false;
  int64_t time = 0;
  pbrpc::RPCHeader::ErrorResponse error;
};

class RpcChannelEncryptionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    authority_ = new testing::TestCertificateAuthority("kelvane channel test CA");
    server_certificate_ = new testing::IssuedCertificate(
        authority_->Issue("server", "localhost", "DNS:localhost,IP:127.0.0.1"));
  }
  static void TearDownTestSuite() {
    delete server_certificate_;
    delete authority_;
  }

  void SetUp() override {
    standin::RpcServerOptions tls_options;
    tls_options.tls = standin::TlsServerSettings{server_certificate_->cert_path,
                                                 server_certificate_->key_path, "", ""};
    tls_server_ = std::make_unique<RpcServer>(tls_options);
    tls_server_->SetHandler(kTimeSourceInterface, kGetGlobalTimeProc,
                            RpcServer::FixedHandler(ScriptedReply::Answer(TimeResponse(4711))));
    auto ssl = std::make_shared<rpc::SSLOptions>(true, authority_->cert_path(), "", "", "", "",
                                                 "", "", "", "", "", /*negotiate_mode=*/true);
    factory_ = std::make_unique<RpcChannelFactory>("encryption_test", resolver_, RpcConnectionTimeouts{5, 600},
                                                   RPCOptions(), ssl,
                                                   /*with_completion_handler_pool=*/false);
    factory_->Start();
  }
  void TearDown() override { factory_->Stop(); }

  static CallOutcome Call(rpc::RpcChannel* channel, int retry_mode) {
    dir::TimeSource time_source(channel);
    dir::GetGlobalTimeRequest request;
    dir::GetGlobalTimeResponse response;
    RpcControl control;
    control.SetRetryMode(retry_mode);
    time_source.getGlobalTime(&control, &request, &response);
    CallOutcome outcome;
    try {
      control.Wait();
      outcome.ok = true;
      outcome.time = response.time_in_milliseconds();
    } catch (const KelvaneException&) {
      outcome.error = control.error();
    }
    return outcome;
  }

  static testing::TestCertificateAuthority* authority_;
  static testing::IssuedCertificate* server_certificate_;

  ScopedGlobalBufferPool pool_;
  std::unique_ptr<RpcServer> tls_server_;
  std::shared_ptr<MappedResolver> resolver_ = std::make_shared<MappedResolver>();
  std::unique_ptr<RpcChannelFactory> factory_;
};

testing::TestCertificateAuthority* RpcChannelEncryptionTest::authority_ = nullptr;
testing::IssuedCertificate* RpcChannelEncryptionTest::server_certificate_ = nullptr;

// With TLS on, every connection is a TLS connection; in negotiate mode one that is not to be
// encrypted offers only the suites without encryption, which the stand-in server refuses. So
// a call succeeds here exactly when its connection was to be encrypted. Services are
// encrypted whatever the resolver states; only the registry may go without, as
// "force-unencrypted-traffic-to-registry" says.
TEST_F(RpcChannelEncryptionTest, TlsChannelsEncryptServicesAndLeaveOnlyTheRegistryPlain) {
  ASSERT_TRUE(factory_->default_options().tls_enabled);
  const struct {
    const char* target;
    char stated;
    bool force_unencrypted_registry;
    bool encrypted;
  } kCases[] = {
      {"service-unstated", '?', true, true},
      {"service-stated-plain", 'P', true, true},
      {"service-stated-encrypted", 'E', true, true},
      {"registry:", '?', true, false},
      {"registry-client:", '?', true, false},
      {"registry:", 'E', true, true},
      {"registry:", '?', false, true},
      {"registry-client:", 'P', false, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.target << " " << c.stated << " "
                                      << c.force_unencrypted_registry);
    ScopedRegistryEncryptionSetting force(c.force_unencrypted_registry);
    resolver_->Map(c.target, {ServiceEndpoint("127.0.0.1", tls_server_->port(), c.stated, false)});
    const CallOutcome outcome = Call(factory_->CreateRpcChannel({c.target}), kRetryNever);
    if (c.encrypted) {
      EXPECT_TRUE(outcome.ok) << outcome.error.ShortDebugString();
      EXPECT_EQ(outcome.time, 4711);
    } else {
      EXPECT_FALSE(outcome.ok);
      EXPECT_EQ(outcome.error.error_type(), pbrpc::AUTH_FAILED)
          << outcome.error.ShortDebugString();
    }
  }
  EXPECT_EQ(tls_server_->counters().requests, 6u);
}

// A service reached encrypted redirects to an address: the redirected attempt is encrypted
// too, even on a channel whose own setting would leave that address in the clear.
TEST_F(RpcChannelEncryptionTest, RedirectFromAnEncryptedEndpointStaysEncrypted) {
  auto answered = std::make_shared<std::atomic<int>>(0);
  const std::string redirect = "direct:127.0.0.1:" + std::to_string(tls_server_->port());
  tls_server_->SetHandler(kTimeSourceInterface, kGetGlobalTimeProc,
                          [answered, redirect](const ReceivedRequest&) {
                            if (answered->fetch_add(1) == 0) return Redirect(redirect);
                            return ScriptedReply::Answer(TimeResponse(4712));
                          });
  resolver_->Map("svc", {ServiceEndpoint("127.0.0.1", tls_server_->port(), 'E', false)});
  RPCOptions plain;
  plain.tls_enabled = false;
  const CallOutcome outcome =
      Call(factory_->CreateRpcChannel({"svc"}, plain), kRetryOnlyRedirect);
  EXPECT_TRUE(outcome.ok) << outcome.error.ShortDebugString();
  EXPECT_EQ(outcome.time, 4712);
  EXPECT_EQ(tls_server_->counters().requests, 2u);
}

// Services that keep redirecting: the call follows a bounded number of redirects, then fails
// with the last redirect's error. Enough endpoints keep the retries immediate.
TEST_F(RpcChannelEncryptionTest, RedirectsPerCallAreBounded) {
  const std::string self = "direct:127.0.0.1:" + std::to_string(tls_server_->port());
  tls_server_->SetHandler(kTimeSourceInterface, kGetGlobalTimeProc,
                          RpcServer::FixedHandler(Redirect(self)));
  resolver_->Map("svc", ServiceEndpoints(20, ServiceEndpoint("127.0.0.1", tls_server_->port(),
                                                             '?', false)));
  const CallOutcome outcome = Call(factory_->CreateRpcChannel({"svc"}), kRetryInteractive);
  ASSERT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.error.error_type(), pbrpc::REDIRECT) << outcome.error.ShortDebugString();
  EXPECT_EQ(outcome.error.redirect_target(), self);
  EXPECT_EQ(tls_server_->counters().requests,
            static_cast<uint64_t>(rpc::RetryContext::kMaxRedirectsPerCall) + 1);
}

// The trusted authority as a file or as PEM text, with negotiate mode on or off. With it off,
// TLS only authenticates and the frames then travel in plain text, which a server that
// expects TLS records after the handshake cannot read: it drops the connection before any
// request reaches it.
TEST_F(RpcChannelEncryptionTest, AuthorityAsFileOrTextInBothModes) {
  const struct {
    bool ca_as_text;
    bool negotiate_mode;
    bool server_authenticates_only;
    bool ok;
  } kCases[] = {
      {false, true, false, true},  {true, true, false, true},  {false, false, true, true},
      {true, false, true, true},   {true, false, false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << "CA as text " << c.ca_as_text << ", negotiate "
                                      << c.negotiate_mode << ", server authenticates only "
                                      << c.server_authenticates_only);
    standin::RpcServerOptions server_options;
    server_options.tls = standin::TlsServerSettings{server_certificate_->cert_path,
                                                    server_certificate_->key_path, "", ""};
    server_options.tls_authenticate_only = c.server_authenticates_only;
    RpcServer server(server_options);
    server.SetHandler(kTimeSourceInterface, kGetGlobalTimeProc,
                      RpcServer::FixedHandler(ScriptedReply::Answer(TimeResponse(4713))));
    auto ssl = std::make_shared<rpc::SSLOptions>(
        true, c.ca_as_text ? "" : authority_->cert_path(), "", "", "", "", "",
        c.ca_as_text ? authority_->cert_pem() : "", "", "", "", c.negotiate_mode);
    auto resolver = std::make_shared<MappedResolver>();
    resolver->Map("svc", {ServiceEndpoint("127.0.0.1", server.port(), '?', false)});
    RpcChannelFactory factory("authority_test", resolver, RpcConnectionTimeouts{5, 600},
                              RPCOptions(), ssl, /*with_completion_handler_pool=*/false);
    factory.Start();
    const int64_t encrypted = rpc::EncryptedConnectionsGauge().Get();
    const int64_t plaintext = rpc::PlaintextConnectionsGauge().Get();

    const CallOutcome outcome = Call(factory.CreateRpcChannel({"svc"}), kRetryNever);
    if (c.ok) {
      EXPECT_TRUE(outcome.ok) << outcome.error.ShortDebugString();
      EXPECT_EQ(outcome.time, 4713);
      EXPECT_EQ(server.counters().requests, 1u);
      // Negotiate mode encrypts a service's connection; otherwise TLS only authenticated it.
      EXPECT_EQ(rpc::EncryptedConnectionsGauge().Get(), encrypted + (c.negotiate_mode ? 1 : 0));
      EXPECT_EQ(rpc::PlaintextConnectionsGauge().Get(), plaintext + (c.negotiate_mode ? 0 : 1));
    } else {
      EXPECT_FALSE(outcome.ok);
      EXPECT_EQ(outcome.error.error_type(), pbrpc::NETWORK_ERROR)
          << outcome.error.ShortDebugString();
      EXPECT_EQ(server.counters().requests, 0u);
    }
    factory.Stop();
  }
}

// A TLS 1.3 server that only authenticates may still send session tickets and a key update
// after the handshake, ahead of its first plain frame: the client drops them, and every
// answer of a long run of calls arrives intact on connections that stay up.
TEST_F(RpcChannelEncryptionTest, AuthenticationOnlyTls13SkipsTicketsAndKeyUpdates) {
  standin::RpcServerOptions server_options;
  server_options.tls = standin::TlsServerSettings{server_certificate_->cert_path,
                                                  server_certificate_->key_path, "", ""};
  server_options.tls_authenticate_only = true;
  server_options.tls_records_after_authentication = true;
  server_options.keep_alive_period = std::chrono::milliseconds(0);
  server_options.record = false;
  RpcServer server(server_options);
  auto answered = std::make_shared<std::atomic<int64_t>>(0);
  server.SetHandler(kTimeSourceInterface, kGetGlobalTimeProc, [answered](const ReceivedRequest&) {
    return ScriptedReply::Answer(TimeResponse(++*answered));
  });
  auto ssl = std::make_shared<rpc::SSLOptions>(true, authority_->cert_path(), "", "", "", "", "",
                                               "", "", "", "", /*negotiate_mode=*/false);
  auto resolver = std::make_shared<MappedResolver>();
  resolver->Map("svc", {ServiceEndpoint("127.0.0.1", server.port(), '?', false)});
  RpcChannelFactory factory("tickets_test", resolver, RpcConnectionTimeouts{5, 600}, RPCOptions(),
                            ssl, /*with_completion_handler_pool=*/false);
  factory.Start();
  {
    dir::TimeSource time_source(factory.CreateRpcChannel({"svc"}));
    constexpr int64_t kCalls = 1000;
    for (int64_t call = 1; call <= kCalls; ++call) {
      dir::GetGlobalTimeRequest request;
      dir::GetGlobalTimeResponse response;
      RpcControl control;
      control.SetRetryMode(kRetryNever);
      time_source.getGlobalTime(&control, &request, &response);
      ASSERT_NO_THROW(control.Wait()) << "call " << call;
      ASSERT_EQ(response.time_in_milliseconds(), call);
    }
    EXPECT_EQ(server.counters().requests, static_cast<uint64_t>(kCalls));
    // No connection was given up on bytes it could not read.
    EXPECT_EQ(server.counters().connections_closed, 0u);
  }
  factory.Stop();
}

}  // namespace rpc_channel_encryption_test
}  // namespace kelvane

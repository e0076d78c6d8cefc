#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/global_constant.h"
#include "base/kelvane_exception.h"
#include "base/secret_replace_printer.h"
#include "base/version.h"
#include "net/host_name.h"
#include "registry/DIRTYPES.pb.h"
#include "rpc/access_key_repository.h"
#include "rpc/target_resolver.h"
#include "standin/directory_service_registry.h"
#include "standin/user_management_service.h"
#include "testing/http_get.h"
#include "testing/log_capture.h"
#include "testing/metric_values.h"
#include "testing/test_operation_context.h"
#include "util/logging.h"
#include "util/status_server.h"
#include "volume/client_fixture.h"
#include "volume/client_settings.h"

namespace kelvane {
namespace client_registration_test {

// A setting whose name marks its value as secret, for the masking of pushed values.
GlobalConstant<std::string> kStandinAccessToken("registration_test.access_token", "",
                                                "Test setting holding a secret");

// Logged after "Failed to register as service: " when the registry names no metadata service of
// revision 1 or above, and also, as a second line, when the host name can't be resolved.
constexpr char kTooNew[] =
    "This client is too new and not compatible with the metadata service version. Update your "
    "Kelvane services!";

// Installs a host-name override for one test and removes it afterwards.
class ScopedHostname {
 public:
  explicit ScopedHostname(const std::string& hostname) {
    // The override is only taken once logging is set up.
    Logging::Get()->InitializeConsoleIfNeeded(kLogWarning);
    SetLocalHostnameOverride(hostname);
  }
  ~ScopedHostname() { SetLocalHostnameOverride(""); }
  // A copy would clear the override in its own destructor while the first object still relies on
  // it.
  ScopedHostname(const ScopedHostname&) = delete;
  ScopedHostname& operator=(const ScopedHostname&) = delete;
};

dir::SetupServiceResponse::ServiceRevision Revision(dir::ServiceOrDeviceType type,
                                                    int64_t revision) {
  dir::SetupServiceResponse::ServiceRevision entry;
  entry.set_service_type(type);
  entry.set_revision(revision);
  return entry;
}

class ClientRegistrationTest : public testing::ClientFixture {
 protected:
  ClientRegistrationTest() : saved_level_(Logging::Get()->verbosity()) {
    // Most lines of the registration are logged at level 6.
    Logging::Get()->SetLogLevel(kLogInfo);
  }
  ~ClientRegistrationTest() override { Logging::Get()->SetLogLevel(saved_level_); }

  // A client whose HTTP status server listens on `bind_address` once started; no volume list.
  ClientImplementation* MakeClientWithStatusServer(const std::string& bind_address) {
    return MakeClient(kServiceTypeClient, [&](Options* options) {
      options->no_statuspage_server_ = false;
      options->http_bind_address_ = bind_address;
      options->http_port_ = 0;
      options->no_volume_list_ = true;
    });
  }

  // Starts from the default answer so that the rest of the response stays complete, and clears its
  // revisions first, so the given entries are the only ones. An empty vector gives an answer that
  // names no service at all.
  void SetMinimalRevisions(
      const std::vector<dir::SetupServiceResponse::ServiceRevision>& revisions) {
    dir::SetupServiceResponse response =
        standin::DirectoryServiceRegistryService::DefaultSetupResponse();
    response.clear_minimal_revision();
    for (const auto& revision : revisions) *response.add_minimal_revision() = revision;
    directory_.SetSetupResponse(response);
  }

  // The one registerService request of a test that expects exactly one.
  dir::RegisterServiceRequest OnlyRegisterRequest() const {
    // An ASSERT can't be used in a function that returns a value, so the count is only an EXPECT.
    // The empty request returned for an empty vector avoids calling front() on it and lets the
    // caller's own comparisons fail normally.
    const std::vector<dir::RegisterServiceRequest> requests = directory_.register_requests();
    EXPECT_EQ(requests.size(), 1u);
    return requests.empty() ? dir::RegisterServiceRequest() : requests.front();
  }

  standin::DirectoryServiceRegistryService directory_{&registry_server_};
  standin::UserManagementService users_{&registry_server_};
  // An address used as the host name resolves without DNS, which keeps the registration
  // independent of how the test machine is named.
  ScopedHostname hostname_{"127.0.0.1"};

 private:
  // Declared after hostname_ on purpose of order: members are initialised as declared, so logging
  // is already set up by ScopedHostname when the level to restore is read, and the constructor
  // body changes the level only after that.
  const int saved_level_;
};

TEST_F(ClientRegistrationTest, RegistersOnlyWhenTheRegistryNamesAMetadataServiceOfRevisionOne) {
  struct Case {
    const char* name;
    std::vector<dir::SetupServiceResponse::ServiceRevision> revisions;
    bool registers;
  };
  // The entry that counts is the metadata service's, wherever it stands in the list. Storage at
  // revision 5 doesn't make up for a missing metadata entry, and metadata at 0 falls just short of
  // the required 1.
  const std::vector<Case> cases = {
      {"metadata 1", {Revision(dir::METADATA_SERVICE, 1)}, true},
      {"metadata 7 after storage",
       {Revision(dir::STORAGE_SERVICE, 5), Revision(dir::METADATA_SERVICE, 7)},
       true},
      {"storage only", {Revision(dir::STORAGE_SERVICE, 5)}, false},
      {"metadata 0", {Revision(dir::METADATA_SERVICE, 0)}, false},
      {"none", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetMinimalRevisions(c.revisions);
    const size_t setups_before = directory_.setup_requests().size();
    const size_t registers_before = directory_.register_requests().size();
    testing::LogCapture log;
    ClientImplementation* client = MakeClient();

    EXPECT_EQ(client->RegisterAndCheckVersion(nullptr, 0), c.registers);
    EXPECT_EQ(directory_.setup_requests().size(), setups_before + 1);
    EXPECT_EQ(directory_.register_requests().size(), registers_before + (c.registers ? 1 : 0));
    // Counted before the second call, because a client that stays unregistered goes through the
    // whole attempt again there.
    EXPECT_EQ(log.Count(std::string("Failed to register as service: ") + kTooNew),
              c.registers ? 0 : 1);

    // Once registered nothing more is sent; unregistered, the next call asks again.
    EXPECT_EQ(client->RegisterAndCheckVersion(nullptr, 0), c.registers);
    // For "metadata 1" the setup count stays at one more than before. For "storage only" it
    // reaches two more, as the refusal isn't remembered.
    EXPECT_EQ(directory_.setup_requests().size(), setups_before + (c.registers ? 1 : 2));
    EXPECT_EQ(directory_.register_requests().size(), registers_before + (c.registers ? 1 : 0));
  }
}

TEST_F(ClientRegistrationTest, AnnouncesWhoTheClientIsAndTheClusterItJoined) {
  ClientImplementation* client = MakeClient();
  // The address and port given here come back in the request as the additional NFS endpoint. The
  // other tests pass null and 0, having no such endpoint to announce.
  ASSERT_TRUE(client->RegisterAndCheckVersion("10.1.2.3", 2049));

  const std::vector<dir::SetupServiceRequest> setups = directory_.setup_requests();
  ASSERT_EQ(setups.size(), 1u);
  EXPECT_EQ(setups[0].hostname(), "127.0.0.1");
  EXPECT_EQ(setups[0].service_uuid(), client->GetClientUuid());
  EXPECT_EQ(setups[0].service_type(), dir::CLIENT);
  EXPECT_EQ(setups[0].release_version(), GetShortVersion());
  EXPECT_EQ(setups[0].service_revision(), 1);

  const dir::RegisterServiceRequest request = OnlyRegisterRequest();
  EXPECT_EQ(request.service_uuid(), client->GetClientUuid());
  EXPECT_EQ(request.additional_service_address().ip_address(), "10.1.2.3");
  EXPECT_EQ(request.additional_service_address().port(), 2049);
  EXPECT_EQ(request.additional_service_address().protocol(), dir::db::NetworkEndpoint::NFS);
  EXPECT_FALSE(request.has_status_server()) << "the HTTP server does not run";
  // The field must be present even though its value is false, so the registry can tell a client
  // without RDMA from one that says nothing about it.
  EXPECT_TRUE(request.has_rdma_enabled());
  EXPECT_FALSE(request.rdma_enabled());
  EXPECT_EQ(kClusterUuidMetric.Get(), standin::DirectoryServiceRegistryService::kClusterUuid);
  EXPECT_EQ(kServiceUuidMetric.Get(), client->GetClientUuid());
}

// For these types the call returns false without contacting the registry, unlike a refused client,
// which does send a setup request. The single check after the loop covers all three.
TEST_F(ClientRegistrationTest, OtherServiceTypesNeverRegister) {
  for (int32_t type : {dir::S3_PROXY, dir::METADATA_SERVICE, dir::API_PROXY}) {
    SCOPED_TRACE(type);
    ClientImplementation* client = MakeClient(type);
    EXPECT_FALSE(client->RegisterAndCheckVersion(nullptr, 0));
  }
  EXPECT_TRUE(
      directory_.requests(standin::DirectoryServiceRegistryService::kSetupServiceProcId).empty());
}

TEST_F(ClientRegistrationTest, AFailedSetupIsReportedAndTheNextCallTriesAgain) {
  ClientImplementation* client = MakeClient();
  directory_.Fail(pbrpc::ERRNO, "registry is busy");
  testing::LogCapture log;
  EXPECT_FALSE(client->RegisterAndCheckVersion(nullptr, 0));
  EXPECT_EQ(log.Count("Failed to register as service: "), 1);
  EXPECT_TRUE(directory_.register_requests().empty());

  EXPECT_TRUE(client->RegisterAndCheckVersion(nullptr, 0));
  EXPECT_EQ(directory_.register_requests().size(), 1u);
}

TEST_F(ClientRegistrationTest, AnUnresolvableHostRegistersOnlyWithAnHttpBindAddress) {
  // The "invalid" top-level domain is reserved and never resolves, so the lookup fails whatever
  // name server the machine uses.
  ScopedHostname hostname("no-such-host.invalid");
  {
    ClientImplementation* client = MakeClient();
    testing::LogCapture log;
    EXPECT_FALSE(client->RegisterAndCheckVersion(nullptr, 0));
    EXPECT_EQ(log.Count("Failed to register as service: Cannot resolve hostname "
                        "no-such-host.invalid. Use mount option http-bind-address"),
              1);
    EXPECT_EQ(log.Count(std::string("Failed to register as service: ") + kTooNew), 1);
    // The host's address is worked out before anything is sent, so the registry doesn't even see a
    // setup request from this client.
    EXPECT_TRUE(directory_.setup_requests().empty());
  }
  // The configured address stands in for the host's.
  ClientImplementation* client = MakeClient(
      kServiceTypeClient, [](Options* options) { options->http_bind_address_ = "10.9.8.7"; });
  ASSERT_TRUE(client->RegisterAndCheckVersion(nullptr, 0));
  const std::vector<dir::SetupServiceRequest> setups = directory_.setup_requests();
  ASSERT_EQ(setups.size(), 1u);
  // The bind address replaces only the failed lookup. The setup request still carries the host
  // name as it is, unresolvable or not.
  EXPECT_EQ(setups[0].hostname(), "no-such-host.invalid");
  EXPECT_EQ(OnlyRegisterRequest().service_uuid(), client->GetClientUuid());
}

TEST_F(ClientRegistrationTest, HandsTheFailureDomainToTheTargetResolver) {
  dir::SetupServiceResponse response =
      standin::DirectoryServiceRegistryService::DefaultSetupResponse();
  response.set_failure_domain_path("/dc1/rack7");
  directory_.SetSetupResponse(response);
  ClientImplementation* client = MakeClient();
  testing::LogCapture log;
  ASSERT_TRUE(client->RegisterAndCheckVersion(nullptr, 0));
  // The failure domain ends up in the resolver of the channel factory, outside the client itself.
  // The cast gives null if the factory holds another kind of resolver, which the next line stops
  // on before it is used.
  auto* resolver = dynamic_cast<rpc::TargetResolver*>(channel_factory_->resolver());
  ASSERT_NE(resolver, nullptr);
  EXPECT_EQ(resolver->failure_domain(), "/dc1/rack7");
  EXPECT_EQ(log.Count("Located in failure domain /dc1/rack7"), 1);
}

TEST_F(ClientRegistrationTest, AppliesPushedSettingsButNeverThoseThatOnlyTheHostMayChoose) {
  dir::SetupServiceResponse response =
      standin::DirectoryServiceRegistryService::DefaultSetupResponse();
  const auto push = [&](const std::string& name, const std::string& value) {
    auto* constant = response.add_global_constant();
    constant->set_name(name);
    constant->set_value(value);
  };
  push("volume_rpc_priority", "3");
  push("registration_test.access_token", "hunter2-token-value");
  // These names must be refused even though the registry sends them, each with its own log line.
  // The same list is repeated in the checks below, and a name added here needs adding there too.
  for (const char* kept_local :
       {"uuid", "hostname", "as-user", "enable-access-contexts", "http-bind-address", "http-port",
        "key", "key-passphrase", "cert-file", "ca"}) {
    push(kept_local, "pushed");
  }
  // Names that match no constant are logged and skipped without stopping the registration. The
  // second one shows that a name has to match in full: beginning with volume_rpc_priority isn't
  // enough.
  push("no_such_setting", "1");
  push("volume_rpc_priority_typo", "x");
  directory_.SetSetupResponse(response);
  ClientImplementation* client = MakeClient();
  testing::LogCapture log;

  ASSERT_TRUE(client->RegisterAndCheckVersion(nullptr, 0));
  EXPECT_EQ(kVolumeRpcPriority.Get(), 3);
  EXPECT_EQ(log.Count("GlobalConstant volume_rpc_priority set to 3"), 1);
  // The setting receives the real value, and only the log line replaces it with the mask. The
  // check that follows searches all captured lines for the value, not just the one about this
  // setting.
  EXPECT_EQ(kStandinAccessToken.Get(), "hunter2-token-value");
  EXPECT_EQ(log.Count(std::string("GlobalConstant registration_test.access_token set to ") +
                      rpc::kSecretMask),
            1);
  EXPECT_EQ(log.Count("hunter2-token-value"), 0) << "a secret value was logged in clear";
  for (const char* kept_local :
       {"uuid", "hostname", "as-user", "enable-access-contexts", "http-bind-address", "http-port",
        "key", "key-passphrase", "cert-file", "ca"}) {
    EXPECT_EQ(log.Count(std::string("Ignoring ") + kept_local + " sent by the registry"), 1)
        << kept_local;
  }
  EXPECT_EQ(log.Count("Could not override constant no_such_setting"), 1);
  EXPECT_EQ(log.Count("Could not override constant volume_rpc_priority_typo"), 1);
  EXPECT_EQ(OnlyRegisterRequest().service_uuid(), client->GetClientUuid());
  // Both constants are global and would keep the pushed values for later tests.
  kVolumeRpcPriority.Set(kVolumeRpcPriority.GetDefault());
  kStandinAccessToken.Set("");
}

TEST_F(ClientRegistrationTest, AnnouncesTheStatusServerAddressAPeerCanReach) {
  struct Case {
    const char* bind_address;
    const char* hostname;
    const char* announced;
    const char* warning;
  };
  // A wildcard can't be reached by a peer, so the address is taken from the host name instead. A
  // specific address is announced as configured: "::1" stays "::1" although the host name gives
  // 127.0.0.1. Each row also names the warning that a loopback address must cause.
  const Case cases[] = {
      // Wildcards, however written, announce the host's smallest address.
      {"0.0.0.0", "localhost", "127.0.0.1",
       "Hostname resolves to a localhost address. Status Pages will not be accessible from the "
       "Web Console. Please ensure that \"localhost\" resolves to the public ip address of the "
       "machine. This is likely an issue with /etc/hosts or DNS."},
      {"::", "127.0.0.1", "127.0.0.1", "Hostname resolves to a localhost address."},
      {"::0", "127.0.0.1", "127.0.0.1", "Hostname resolves to a localhost address."},
      {"127.0.0.1", "127.0.0.1", "127.0.0.1",
       "HTTP status page server is bound to 127.0.0.1 which is not reachable from the "
       "WebConsole"},
      {"::1", "127.0.0.1", "::1",
       "HTTP status page server is bound to ::1 which is not reachable from the WebConsole"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bind_address);
    ScopedHostname hostname(c.hostname);
    ClientImplementation* client = MakeClientWithStatusServer(c.bind_address);
    // The server has to run before the client registers, because the port was configured as 0 and
    // the one to announce is known only once it listens.
    client->Start();
    ASSERT_NE(client->GetStatusServerPort(), 0);
    const size_t before = directory_.register_requests().size();
    testing::LogCapture log;

    ASSERT_TRUE(client->RegisterAndCheckVersion(nullptr, 0));
    const std::vector<dir::RegisterServiceRequest> requests = directory_.register_requests();
    ASSERT_EQ(requests.size(), before + 1);
    const dir::db::NetworkEndpoint& endpoint = requests.back().status_server();
    EXPECT_EQ(endpoint.ip_address(), c.announced);
    EXPECT_EQ(endpoint.port(), client->GetStatusServerPort());
    EXPECT_EQ(endpoint.protocol(), dir::db::NetworkEndpoint::HTTP);
    // Count also matches part of a line: the short text for "::" is the beginning of the long
    // warning spelled out in the first row.
    EXPECT_EQ(log.Count(c.warning), 1);
    EXPECT_EQ(log.Count(std::string("Announcing HTTP status server address ") + c.announced), 1);
    // Stops this row's server before the next row starts one of its own.
    client->Shutdown();
  }
}

TEST_F(ClientRegistrationTest, DeletesTheServiceOnlyWhileRegistered) {
  ClientImplementation* client = MakeClient();
  // Without a registration there is nothing to take back, so this sends no request. The same holds
  // for the second call after a successful delete, which leaves the count at 1.
  client->DeleteService();
  EXPECT_TRUE(directory_.delete_requests().empty());

  ASSERT_TRUE(client->RegisterAndCheckVersion(nullptr, 0));
  testing::LogCapture log;
  client->DeleteService();
  const std::vector<dir::DeleteServiceRequest> deletes = directory_.delete_requests();
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].service_uuid(), client->GetClientUuid());
  EXPECT_TRUE(deletes[0].deregister_available_service());
  EXPECT_EQ(log.Count("Unregistered from Registry (uuid " + client->GetClientUuid() + ")"), 1);

  client->DeleteService();
  EXPECT_EQ(directory_.delete_requests().size(), 1u);
  // Unregistered, the client may register again.
  EXPECT_TRUE(client->RegisterAndCheckVersion(nullptr, 0));
  EXPECT_EQ(directory_.register_requests().size(), 2u);
}

TEST_F(ClientRegistrationTest, AFailedDeleteLeavesTheClientRegistered) {
  ClientImplementation* client = MakeClient();
  ASSERT_TRUE(client->RegisterAndCheckVersion(nullptr, 0));
  // A failed delete throws, while a failed registration only returns false. The client must keep
  // its registered state here, or the retry at the end would send nothing and leave the service in
  // the registry.
  directory_.Fail(pbrpc::INTERNAL_SERVER_ERROR, "registry restarting");
  EXPECT_THROW(client->DeleteService(), KelvaneException);
  // Still registered: registering sends nothing, deleting sends again.
  EXPECT_TRUE(client->RegisterAndCheckVersion(nullptr, 0));
  EXPECT_EQ(directory_.register_requests().size(), 1u);
  client->DeleteService();
  // The refused request was recorded too, so the failed delete and its retry make two.
  EXPECT_EQ(directory_.delete_requests().size(), 2u);
}

TEST_F(ClientRegistrationTest, WhoAmIAsksWithTheCallersAccessKey) {
  ClientImplementation* client = MakeClient();
  // The fixture's caller (uid 1000) has no key.
  try {
    client->WhoAmI();
    ADD_FAILURE() << "no exception";
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(e.posix_errno(), EINVAL);
    EXPECT_STREQ(e.what(), "No access key registered");
  }
  // The missing key is noticed in the client, before any request is sent. That is why the error is
  // a PosixErrorException, while refusals by the registry below arrive as ErrorResponseException.
  EXPECT_TRUE(users_.access_key_ids().empty());

  constexpr uid_t kUid = 31001;
  constexpr char kKeyId[] = "AKIDREGISTRATION0001";
  ASSERT_TRUE(rpc::AccessKeyRepository::GetInstance().RegisterAccessKeyForUser(
      kUid, kKeyId, std::string(40, 'S')));
  dir::WhoAmIResponse identity;
  identity.set_username("carol");
  identity.add_group("staff");
  identity.add_group("ops");
  identity.set_tenant_id("tenant-9");
  users_.SetIdentity(kKeyId, identity);

  // The fixture's context is the current one up to here. It is cleared so that ScopedCaller can
  // act as another user, and set again at the end of the test.
  ClearCurrentOperationContext();
  {
    testing::ScopedCaller caller(kUid);
    const dir::WhoAmIResponse answer = client->WhoAmI();
    EXPECT_EQ(answer.username(), "carol");
    EXPECT_EQ(std::vector<std::string>(answer.group().begin(), answer.group().end()),
              (std::vector<std::string>{"staff", "ops"}));
    EXPECT_EQ(answer.tenant_id(), "tenant-9");
    // Exactly one entry shows that the request carried this user's key and that the earlier call
    // without a key never arrived.
    EXPECT_EQ(users_.access_key_ids(), std::vector<std::string>{kKeyId});
    // The registry's refusal reaches the caller.
    users_.Fail(pbrpc::AUTH_FAILED, "key revoked");
    EXPECT_THROW(client->WhoAmI(), ErrorResponseException);
  }
  // A key the registry does not know is refused there.
  constexpr uid_t kOtherUid = 31002;
  constexpr char kUnknownKeyId[] = "AKIDREGISTRATION0002";
  ASSERT_TRUE(rpc::AccessKeyRepository::GetInstance().RegisterAccessKeyForUser(
      kOtherUid, kUnknownKeyId, std::string(40, 'T')));
  {
    testing::ScopedCaller caller(kOtherUid);
    EXPECT_THROW(client->WhoAmI(), ErrorResponseException);
  }
  EXPECT_EQ(users_.access_key_ids().back(), kUnknownKeyId);
  // The repository is a singleton, so keys left in it would still be found for these uids
  // afterwards.
  rpc::AccessKeyRepository::GetInstance().DeregisterAccessKeyForUser(kOtherUid, kUnknownKeyId);
  SetCurrentOperationContext(&context_);
  rpc::AccessKeyRepository::GetInstance().DeregisterAccessKeyForUser(kUid, kKeyId);
}

TEST_F(ClientRegistrationTest, NestedUnderAParentTheClientsPagesAreServedBelowTheUri) {
  ClientImplementation* client = MakeClient();
  client->RegisterLandingPages();
  // The parent is never started: its pages are requested by calling HandleRequest directly, and
  // the client runs no server either. It must outlive the nesting, which the Shutdown below ends
  // while this local still exists.
  StatusServer parent;
  client->RegisterStatusServerAsChild(&parent, "/client0", "Client 0");

  std::string content_type;
  const std::string page = parent.HandleRequest("/client0/internal", &content_type);
  EXPECT_NE(page.find(client->GetClientUuid()), std::string::npos) << page;
  // Links of the nested pages point below the uri.
  EXPECT_NE(page.find("href=\"/client0/"), std::string::npos) << page;
  const std::string json = parent.HandleRequest("/client0/internal/json", &content_type);
  // Links on the HTML pages get the "/client0" prefix, but the JSON list still contains the page
  // under its plain name.
  EXPECT_NE(json.find("\"/internal\""), std::string::npos) << json;
  client->Shutdown();
  // Shutdown ends the nesting.
  EXPECT_EQ(parent.HandleRequest("/client0/internal", &content_type).find(client->GetClientUuid()),
            std::string::npos);
}

TEST_F(ClientRegistrationTest, LandingPagesAnswerOverHttp) {
  ClientImplementation* client = MakeClientWithStatusServer("127.0.0.1");
  // Start makes the server listen on a port chosen by the system, since the options ask for port
  // 0. The requests below need that number, so a 0 here ends the test.
  client->Start();
  const int port = client->GetStatusServerPort();
  ASSERT_NE(port, 0);

  const testing::HttpGetResult landing = testing::HttpGet(port, "/");
  ASSERT_EQ(landing.status, 200) << landing.curl_error;
  EXPECT_NE(landing.body.find(client->GetClientUuid()), std::string::npos) << landing.body;
  const testing::HttpGetResult internal = testing::HttpGet(port, "/internal");
  ASSERT_EQ(internal.status, 200) << internal.curl_error;
  EXPECT_NE(internal.body.find(client->GetClientUuid()), std::string::npos);

  // "/" lists the visible pages, "/internal" the hidden ones (such as itself) too. The root
  // page's own sub-path is "//json": "/json" names a page of that name, and there is none.
  EXPECT_EQ(testing::HttpGet(port, "/json").status, 404);
  const testing::HttpGetResult visible = testing::HttpGet(port, "//json");
  const testing::HttpGetResult all = testing::HttpGet(port, "/internal/json");
  ASSERT_EQ(visible.status, 200);
  ASSERT_EQ(all.status, 200);
  // The names are searched with their quotes so that only a complete page name matches. "/metrics"
  // is the counterpart that proves the visible list isn't simply empty when "/internal" is absent
  // from it.
  EXPECT_NE(visible.body.find("\"/metrics\""), std::string::npos) << visible.body;
  EXPECT_EQ(visible.body.find("\"/internal\""), std::string::npos) << visible.body;
  EXPECT_NE(all.body.find("\"/internal\""), std::string::npos) << all.body;
}

}  // namespace client_registration_test
}  // namespace kelvane

/*
 * Makes a client known to the registry and withdraws it again, and attaches its status pages to
 * the web servers. Registration takes two calls: setupService brings back the cluster's settings
 * and the oldest revisions still served, and registerService follows only if the metadata
 * service's revision is acceptable. The answer flows into the crash handler, the channel factory,
 * the process's global constants and minimal_metadata_revision_, which RegisterAndCheckVersion
 * reads to judge the outcome. registered_ is set at the end of a full registration, stops a second
 * one, and is what DeleteService requires.
 */
#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "base/global_constant.h"
#include "base/kelvane_exception.h"
#include "base/secret_replace_printer.h"
#include "base/version.h"
#include "net/host_name.h"
#include "options/config_file.h"
#include "options/options.h"
#include "registry/DIRREGISTRY.rpc.h"
#include "registry/DIRTYPES.pb.h"
#include "registry/USERMGMT.rpc.h"
#include "rpc/access_key_repository.h"
#include "rpc/metrics_pusher.h"
#include "rpc/rpc_channel.h"
#include "rpc/rpc_channel_factory.h"
#include "rpc/rpc_control.h"
#include "threads/operation_context.h"
#include "threads/rpc_retry_mode.h"
#include "util/http_landing_page.h"
#include "util/logging.h"
#include "util/break_pad.h"
#include "util/nested_status_server.h"
#include "volume/client_implementation.h"
#include "volume/client_settings.h"

namespace kelvane {

namespace {

// This client's revision; the registry names the oldest metadata service it still serves.
constexpr int64_t kServiceRevision = 1;

constexpr char kTooNewMessage[] =
    "This client is too new and not compatible with the metadata service version. Update your "
    "Kelvane services!";

// What only the local configuration may decide: TLS material, the client's identity and where
// its status pages listen. A registry that pushes these is ignored for them.
bool IsLocalOnlySetting(const std::string& name) {
  static const std::set<std::string> kLocalOnly = {"ca",
                                                   "ca-file",
                                                   "cert",
                                                   "cert-file",
                                                   "key-file",
                                                   "pkcs12-file",
                                                   "uuid",
                                                   "u",
                                                   "hostname",
                                                   "as-user",
                                                   "enable-access-contexts",
                                                   "http-bind-address",
                                                   "http-port"};
  return IsSecretOption(name) || kLocalOnly.count(name) > 0;
}

// Values of settings whose names say they hold a secret are never logged in clear.
bool LooksSecret(const std::string& name) {
  static constexpr std::array<const char*, 5> kMarks = {"passphrase", "password", "secret", "token",
                                                        "private_key"};
  // The known secret options are tested first, then the marks. A mark counts anywhere in the name,
  // so "db_password_file" is masked because it contains "password".
  if (IsSecretOption(name)) return true;
  for (const char* mark : kMarks) {
    if (name.find(mark) != std::string::npos) return true;
  }
  return false;
}

// Scans the process-wide constants for exactly this name; nullptr means there is none. The pointer
// refers to the shared constant itself, so a value set through it changes the setting for the
// whole process.
GlobalConstantInterface* FindGlobalConstant(const std::string& name) {
  for (GlobalConstantInterface* constant : *GetGlobalConstants()) {
    if (constant->GetName() == name) return constant;
  }
  return nullptr;
}

// Applies one setting the registry pushed. Set directly rather than by name so that the only
// log line of the change is ours, with a secret value masked.
void ApplyRegistryConstant(const dir::SetupServiceResponse::GlobalConstantValue& pushed) {
  const std::string& name = pushed.name();
  if (IsLocalOnlySetting(name)) {
    KLOG_WARNING << "Ignoring " << name << " sent by the registry: it is only taken from the "
                 << "local configuration";
    return;
  }
  GlobalConstantInterface* constant = FindGlobalConstant(name);
  // An unknown name and a value the constant does not accept end the same way: the function
  // returns without an error, and the caller goes on with the next setting.
  if (constant == nullptr || !constant->SetValueFromString(pushed.value())) {
    if (name.find("featureManager") == std::string::npos) {
      KLOG_INFO << "Could not override constant " << name;
    }
    return;
  }
  const std::string shown = LooksSecret(name) ? rpc::kSecretMask : constant->GetValueAsString();
  KLOG_INFO << "GlobalConstant " << name << " set to " << shown << " by the registry";
}

// Parses an IPv4 or IPv6 literal into its bytes; false for anything else.
bool ParseAddress(const std::string& text, int* family, std::array<unsigned char, 16>* bytes) {
  bytes->fill(0);
  if (inet_pton(AF_INET, text.c_str(), bytes->data()) == 1) {
    *family = AF_INET;
    return true;
  }
  if (inet_pton(AF_INET6, text.c_str(), bytes->data()) == 1) {
    *family = AF_INET6;
    return true;
  }
  return false;
}

// Any spelling of the IPv4 or IPv6 wildcard ("0.0.0.0", "::", "::0", ...).
bool IsWildcardAddress(const std::string& text) {
  int family = 0;
  std::array<unsigned char, 16> bytes;
  if (!ParseAddress(text, &family, &bytes)) return false;
  for (unsigned char byte : bytes) {
    if (byte != 0) return false;
  }
  return true;
}

// 127.0.0.1 or ::1, however written.
bool IsLoopbackAddress(const std::string& text) {
  int family = 0;
  std::array<unsigned char, 16> bytes;
  if (!ParseAddress(text, &family, &bytes)) return false;
  if (family == AF_INET) return bytes[0] == 127 && bytes[1] == 0 && bytes[2] == 0 && bytes[3] == 1;
  // ::1 is fifteen zero bytes followed by a one: the loop covers bytes 0 to 14, and the return
  // tests the last.
  for (size_t i = 0; i < 15; ++i) {
    if (bytes[i] != 0) return false;
  }
  return bytes[15] == 1;
}

}  // namespace

// Registers and turns the outcome into a bool: a KelvaneException from the exchange, or the one
// thrown below over the revision, is logged and becomes false. Service types other than the client
// and the NFS proxy get false without a call to the registry.
bool ClientImplementation::RegisterAndCheckVersion(const char* additional_address,
                                                   int additional_port) {
  if (service_type_ != kServiceTypeClient && service_type_ != kServiceTypeNfsProxy) return false;
  try {
    RegisterAsService(additional_address, additional_port);
    int64_t minimal_revision = 0;
    {
      MutexLock lock(&tenant_lookup_mutex_);
      minimal_revision = minimal_metadata_revision_;
    }
    // RegisterAsService stores 0 when the registry names no metadata service, and 0 < 1 is refused
    // just like a service that is too old. A revision of 1 or more passes.
    if (minimal_revision < kServiceRevision) {
      KLOG_ERROR << kTooNewMessage;
      throw KelvaneException(kTooNewMessage);
    }
  } catch (const KelvaneException& e) {
    KLOG_ERROR << "Failed to register as service: " << e.what();
    return false;
  }
  return true;
}

// Does nothing once registered_ is set. A null additional_address leaves the extra endpoint out,
// and additional_port is then ignored. A plain return does not by itself mean success, since a
// missing UUID, an unresolvable host and a low metadata revision also end in one; registered_ is
// what tells.
void ClientImplementation::RegisterAsService(const char* additional_address, int additional_port) {
  if (registered_) return;
  if (client_uuid_.empty()) {
    KLOG_ERROR << "Could not register as service. Please set UUID in service configuration.";
    return;
  }
  KCHECK(service_client_ != nullptr) << "Registry client is NULL";

  // GetLocalHostname answers the --hostname override when one is installed.
  const std::string hostname = GetLocalHostname();
  if (hostname.empty()) {
    const std::string text = std::string("!hostname.empty()") + " has failed: " +
                             "Can't determine hostname: fix host setup or set manually with "
                             "--hostname";
    KLOG_ERROR << "Throwing as " << text;
    throw KelvaneException(text);
  }
  std::set<std::string> addresses = ResolveHostname(hostname);
  if (addresses.empty()) {
    // An unresolvable host is tolerated only if the user named a bind address, which then takes
    // the place of the resolved ones. Past this point addresses has at least one entry, as the
    // KCHECK further down asserts.
    if (options_->http_bind_address_.empty()) {
      KLOG_ERROR << "Failed to register as service: Cannot resolve hostname " << hostname
                 << ". Use mount option http-bind-address";
      return;
    }
    addresses.insert(options_->http_bind_address_);
  }

  // The first call sends hostname, identity and revision, and the cluster's settings come back.
  // They are applied even if the revision check below then ends the registration.
  dir::SetupServiceRequest setup_request;
  setup_request.set_hostname(hostname);
  setup_request.set_service_uuid(client_uuid_);
  setup_request.set_service_type(static_cast<dir::ServiceOrDeviceType>(service_type_));
  setup_request.set_release_version(GetShortVersion());
  setup_request.set_service_revision(kServiceRevision);
  dir::SetupServiceResponse setup;
  {
    RpcControl control;
    service_client_->setupService(&control, &setup_request, &setup);
    control.Wait();
  }

  if (setup.has_cluster_uuid() && crash_handler_ != nullptr) {
    crash_handler_->SetClusterUuid(setup.cluster_uuid());
  }
  if (setup.has_client_config() && setup.client_config().has_upload_minidumps()) {
    const bool upload = setup.client_config().upload_minidumps();
    KLOG_INFO << "Automatic minidump upload " << (upload ? "enabled" : "disabled")
              << " by global system configuration";
    // A user's "disallow-minidump-upload" still holds.
    if (crash_handler_ != nullptr) {
      // With true from the registry and false from the user the result is false, although the line
      // logged above says "enabled": it reports the registry's side alone.
      crash_handler_->SetUploadEnabled(upload && options_->allow_minidump_upload_);
    }
  }
  if (!setup.failure_domain_path().empty()) {
    KLOG_INFO << "Located in failure domain " << setup.failure_domain_path();
    channel_factory_->SetFailureDomain(setup.failure_domain_path());
  }
  for (const auto& pushed : setup.global_constant()) ApplyRegistryConstant(pushed);

  {
    MutexLock lock(&tenant_lookup_mutex_);
    // Reset first, so that an answer naming no metadata service leaves 0 and counts as too old,
    // rather than keeping a revision from an earlier attempt.
    minimal_metadata_revision_ = 0;
    for (const auto& revision : setup.minimal_revision()) {
      if (revision.service_type() == dir::METADATA_SERVICE) {
        minimal_metadata_revision_ = revision.revision();
        break;
      }
    }
    // RegisterAndCheckVersion reports an old or unnamed metadata service.
    if (minimal_metadata_revision_ < kServiceRevision) return;
  }

  dir::RegisterServiceRequest request;
  request.set_service_uuid(client_uuid_);
  if (setup.has_cluster_uuid()) kClusterUuidMetric.Set(setup.cluster_uuid());
  if (additional_address != nullptr) {
    dir::db::NetworkEndpoint* endpoint = request.mutable_additional_service_address();
    endpoint->set_ip_address(additional_address);
    endpoint->set_port(additional_port);
    endpoint->set_protocol(dir::db::NetworkEndpoint::NFS);
  }
  // The address is taken from a running server, so the server must be started before registration
  // to be announced. Otherwise the request carries no status endpoint.
  if (http_server_.IsRunning()) {
    const std::string bind_address = http_server_.GetBindAddress();
    std::string announced;
    if (IsWildcardAddress(bind_address)) {
      KCHECK(!addresses.empty());
      announced = *addresses.begin();
      if (IsLoopbackAddress(announced)) {
        KLOG_WARNING << "Hostname resolves to a localhost address. Status Pages will not be "
                        "accessible from the Web Console. Please ensure that \""
                     << hostname
                     << "\" resolves to the public ip address of the machine. This is likely "
                        "an issue with /etc/hosts or DNS.";
      }
    } else {
      announced = bind_address;
      if (IsLoopbackAddress(announced)) {
        KLOG_WARNING << "HTTP status page server is bound to " << announced
                     << " which is not reachable from the WebConsole";
      }
    }
    dir::db::NetworkEndpoint* endpoint = request.mutable_status_server();
    endpoint->set_ip_address(announced);
    endpoint->set_port(http_server_.GetPort());
    endpoint->set_protocol(dir::db::NetworkEndpoint::HTTP);
    KLOG_INFO << "Announcing HTTP status server address " << announced;
  }
  // This build has no RDMA devices.
  request.set_rdma_enabled(false);
  {
    dir::RegisterServiceResponse response;
    RpcControl control;
    service_client_->registerService(&control, &request, &response);
    control.Wait();
  }

  if (metric_pusher_ != nullptr) metric_pusher_->SetServiceUuid(client_uuid_);
  kServiceUuidMetric.Set(client_uuid_);
  // Set last: an exception from either call leaves it false, so a later attempt runs the whole
  // exchange again and DeleteService has nothing to withdraw.
  registered_ = true;
  KLOG_INFO << "Registered as service (uuid " << client_uuid_ << ")";
}

// Withdraws what RegisterAsService registered, and does nothing without a registration or after a
// first success. An exception from the call leaves registered_ set; Shutdown catches a
// KelvaneException and carries on.
void ClientImplementation::DeleteService() {
  if (!registered_ || client_uuid_.empty()) return;
  KCHECK(service_client_ != nullptr) << "Registry client is NULL";
  dir::DeleteServiceRequest request;
  request.set_service_uuid(client_uuid_);
  request.set_deregister_available_service(true);
  dir::DeleteServiceResponse response;
  RpcControl control;
  // Fail fast: this runs during shutdown, and a registry that is away would hold it up.
  control.SetRetryMode(kRetryOnlyRedirect);
  service_client_->deleteService(&control, &request, &response);
  control.Wait();
  registered_ = false;
  KLOG_INFO << "Unregistered from Registry (uuid " << client_uuid_ << ")";
}

// Asks the registry who the calling user is. The uid comes from the current operation context,
// which must exist; it picks an access key id that goes along as delegation credentials. A uid
// without a key gets EINVAL before the request is sent. The mutex is held until return, so calls
// on one client run one after another.
dir::WhoAmIResponse ClientImplementation::WhoAmI() {
  MutexLock lock(&user_management_mutex_);
  if (user_management_ == nullptr) {
    user_management_ = std::make_unique<dir::UserManagement>(
        channel_factory_->CreateRpcChannel({registry_target_}));
  }
  OperationContext* context = GetCurrentOperationContext();
  KCHECK(context != nullptr);
  const std::string key_id = rpc::AccessKeyRepository::GetInstance().GetAccessKeyIdForUser(
      static_cast<uid_t>(context->GetUid()));
  if (key_id.empty()) throw PosixErrorException(EINVAL, "No access key registered");

  pbrpc::UserCredentials credentials;
  credentials.set_access_key_id(key_id);
  dir::WhoAmIRequest request;
  dir::WhoAmIResponse response;
  RpcControl control;
  control.SetDelegationCredentials(credentials);
  user_management_->whoAmI(&control, &request, &response);
  control.Wait();
  return response;
}

// Shows this client's status pages beneath another server's, under uri. It may be called once per
// client, as the checks fail on a second parent. The parent is not owned and must stay alive until
// Shutdown has unregistered the nested page from it.
void ClientImplementation::RegisterStatusServerAsChild(StatusServer* parent, const std::string& uri,
                                                       const std::string& title) {
  KCHECK(parent_status_server_ == nullptr);
  KCHECK(nested_status_server_page_ == nullptr);
  KCHECK(parent != nullptr);
  parent_status_server_ = parent;
  nested_status_server_page_ = std::make_unique<NestedStatusServer>(&status_server_, uri, title);
  parent_status_server_->Register(nested_status_server_page_.get());
}

// The two pages are made on the first call and kept; a later call registers the same ones again.
// The client UUID in place at that first call is the one handed to them.
void ClientImplementation::RegisterLandingPages() {
  // Per client rather than per process: a page keeps the registry it lists, and a process
  // may outlive a client (and so its registry) and make another.
  if (landing_page_ == nullptr) {
    landing_page_ =
        std::make_unique<HttpLandingPage>(&status_server_, "/", client_uuid_, /*show_all=*/false);
    internal_landing_page_ = std::make_unique<HttpLandingPage>(
        &status_server_, HttpLandingPage::kInternalLandingUri, client_uuid_, /*show_all=*/true);
  }
  status_server_.Register(landing_page_.get());
  status_server_.Register(internal_landing_page_.get());
}

}  // namespace kelvane

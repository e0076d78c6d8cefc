// Start, an already built client, and the small services the Java bridge calls directly:
// status pages, service registration, TLS settings and volume name lookups.
#include <cerrno>

#include "base/kelvane_exception.h"
#include "posix/fuse_options.h"
#include "posix/highlevel_adapter.h"
#include "posix/operation_frame.h"
#include "util/logging.h"
#include "volume/client_implementation.h"
#include "volume/effective_volume_access_factory.h"
#include "volume/inode_operations.h"

namespace kelvane {
namespace {

// The bridge may call in any order; a missing client is its error, not a broken invariant.
ClientImplementation& RequireClient(const std::shared_ptr<ClientImplementation>& client,
                                    const char* function) {
  if (client == nullptr) {
    // For GetClientUuid the text reads "client_ has failed: GetClientUuid needs a client; none was
    // created". It is logged before the throw, so the log has it even if the caller drops the
    // exception.
    const std::string message =
        std::string("client_ has failed: ") + function + " needs a client; none was created";
    KLOG_ERROR << "Throwing as " << message;
    throw KelvaneException(message);
  }
  // The reference takes no share in ownership: the adapter must keep its client for as long as the
  // caller uses it.
  return *client;
}

}  // namespace

// Failures leave as exceptions, not as negative errno values, because no catch chain wraps the
// body. The client has to exist before the root can be resolved, so CreateClient comes first.
void HighlevelAdapter::Start(bool warm_root) {
  ScopedWatchedOperation operation(&watchdog_, kOpStart);
  CreateClient();
  // With several volumes there is no single root to probe, so creating the client completes the
  // start.
  if (multi_volume_) return;
  try {
    const EffectiveVolumeAccess access =
        Resolve("/", /*allow_multi_volume_root=*/false, /*force_volume_open=*/true);
    if (access.inode_operations == nullptr) {
      throw KelvaneException("The root of volume " + options_->volume_ +
                             " has no inode operations");
    }
    if (warm_root) {
      // This throw and the one above are plain KelvaneExceptions. The handler below takes only
      // PosixErrorException, so both end the start instead of reaching the fallback by name.
      if (!access.inode_operations->uses_incremental_readdir()) {
        throw KelvaneException("The root of volume " + options_->volume_ +
                               " cannot be listed in chunks");
      }
      // Only fills the metadata cache; the entries themselves are not needed.
      access.inode_operations->ReadDirIncremental(
          access.snapshot_version, access.file_or_directory_id, /*exclude_posix_attrs=*/false,
          /*exclude_xattrs=*/true, /*exclude_acl=*/!options_->IncludeAclsInReaddir(),
          /*bypass_cache=*/false, /*cursor=*/"", /*limit=*/0, /*callback=*/{});
    }
    // The three results are dropped; the call is made to see whether the root's attributes can be
    // read. An ENOENT from here, from Resolve or from the warming leads to the same fallback.
    pbrpc::Stat stat;
    int32_t attribute_timeout_s = 0;
    int32_t entry_timeout_s = 0;
    access.inode_operations->GetAttr(access.snapshot_version, access.file_or_directory_id, &stat,
                                     &attribute_timeout_s, &entry_timeout_s);
  } catch (const PosixErrorException& e) {
    if (e.posix_errno() != ENOENT) throw;
    // The root's lookup failed: opening the volume by name is all a start needs.
    KLOG_WARNING << "The root of volume " << options_->volume_
                 << " could not be read at start: " << e.what();
    // Neither output is read afterwards. Start succeeds if GetVolume returns, and an exception
    // from it goes to the caller.
    std::string tenant;
    bool opened = false;
    client_->GetVolume(options_->volume_, /*refresh_list=*/false, /*may_open=*/true,
                       /*snapshot_version=*/0, &tenant, &opened);
  }
}

// Passing the client already in use does not stop it; it only gets a new factory, translator
// pointer and root access.
void HighlevelAdapter::SetClient(std::shared_ptr<ClientImplementation> client) {
  if (client == nullptr) throw KelvaneException("client has failed: SetClient needs a client");
  // A running pair of an earlier creation is stopped, as by a second CreateClient.
  if (client != client_) StopClientAndFactory();
  // Built before the move below, which leaves `client` empty.
  volume_factory_ = std::make_unique<EffectiveVolumeAccessFactory>(client, multi_volume_,
                                                                   options_->multi_tenant_);
  client_ = std::move(client);
  // A raw pointer obtained from the client, so it has to be set again whenever client_ is
  // replaced.
  translator_ = &client_->GetAddressTranslator();
  stopped_ = false;
  CreateRootVolumeAccess();
}

void HighlevelAdapter::RegisterStatusServerAsChild(StatusServer* parent,
                                                   const std::string& uri_prefix,
                                                   const std::string& title) {
  ClientImplementation& client = RequireClient(client_, __func__);
  if (parent == nullptr) {
    const std::string message = "parent has failed: no parent status server";
    KLOG_ERROR << "Throwing as " << message;
    throw KelvaneException(message);
  }
  client.RegisterStatusServerAsChild(parent, uri_prefix, title);
}

bool HighlevelAdapter::RegisterAsService() {
  // Stands outside the try, so a missing client is reported as such and does not pass through
  // RethrowStartupFailure.
  ClientImplementation& client = RequireClient(client_, __func__);
  try {
    return client.RegisterAndCheckVersion(nullptr, 0);
  } catch (...) {
    // Must not return, since no value follows it in this bool function.
    RethrowStartupFailure();
  }
}

// Works without a client; the caller gets a share in the ownership of the options.
std::shared_ptr<rpc::SSLOptions> HighlevelAdapter::GetSslOptions() { return ssl_options_; }

std::string HighlevelAdapter::GetClientUuid() {
  return RequireClient(client_, __func__).GetClientUuid();
}

int HighlevelAdapter::resolve_volume_name(const std::string& tenant, const std::string& volume,
                                          std::string* name) {
  // Taken outside the lambda, where __func__ would give "operator()" instead of the method's name.
  const char* const function = __func__;
  return RunInCatchChain(function, [&]() -> int {
    // Checked inside the chain, as is the client, so both errors come back as a return value and
    // not as an exception. The output is assigned only once the lookup has returned, so a failed
    // lookup leaves the caller's string as it was.
    if (name == nullptr) ThrowInvalidArgument(function, "no output string");
    *name = RequireClient(client_, function).GetVolumeName(tenant, volume);
    return 0;
  });
}

int HighlevelAdapter::resolve_volume_uuid(const std::string& tenant, const std::string& volume_name,
                                          std::string* uuid) {
  const char* const function = __func__;
  return RunInCatchChain(function, [&]() -> int {
    if (uuid == nullptr) ThrowInvalidArgument(function, "no output string");
    *uuid = RequireClient(client_, function).ResolveVolumeUuid(tenant, volume_name);
    return 0;
  });
}

// Takes no tenant, unlike the two lookups above, because the tenant is the answer here.
int HighlevelAdapter::resolve_volume_tenant(const std::string& volume, std::string* tenant) {
  const char* const function = __func__;
  return RunInCatchChain(function, [&]() -> int {
    if (tenant == nullptr) ThrowInvalidArgument(function, "no output string");
    *tenant = RequireClient(client_, function).GetVolumeTenant(volume);
    return 0;
  });
}

}  // namespace kelvane

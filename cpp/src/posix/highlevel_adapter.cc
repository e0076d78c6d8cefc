/*
 * Builds, starts and tears down the client behind the adapter, and turns callers' paths and volume
 * names into something an operation can use. CreateClient brings up the RPC channel factory, the
 * client and the path-resolution factory, then proves that the root can be opened;
 * StopClientAndFactory undoes this for Stop, for a repeated creation and for a failed one. Resolve
 * and GetVolumeInodeOperations need those objects and throw without them. The Require helpers and
 * SplitEntryPath reject bad caller input by exception, so they belong inside an operation's catch
 * chain.
 */
#include "posix/highlevel_adapter.h"

#include <cerrno>
#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "acls/system_user_mapping_unix.h"
#include "base/kelvane_exception.h"
#include "net/ssl_options.h"
#include "posix/adapter_helper.h"
#include "posix/fuse_options.h"
#include "posix/operation_frame.h"
#include "posix/path_translation.h"
#include "registry/DIRTYPES.pb.h"
#include "rpc/rpc_channel_factory.h"
#include "threads/rpc_retry_mode.h"
#include "time/clock.h"
#include "time/time_sync.h"
#include "util/logging.h"
#include "volume/client_implementation.h"
#include "volume/effective_volume_access_factory.h"
#include "volume/inode_operations.h"

namespace kelvane {
namespace {

// Operations before CreateClient or after Stop are the bridge's mistake: they fail, the
// process goes on.
[[noreturn]] void ThrowNotStarted(const char* function) {
  const std::string message =
      std::string("volume_factory_ has failed: ") + function + " before the client was created";
  KLOG_ERROR << "Throwing as " << message;
  throw KelvaneException(message);
}

}  // namespace

int64_t HighlevelAdapter::StartupDeadlineNs() const {
  // Zero or less means no deadline. Widening to 64 bits before multiplying matters: 3 s is already
  // 3000000000 ns, more than a 32-bit int holds.
  if (options_->startup_timeout_ <= 0) return 0;
  return Clock::Get()->SteadyNow() + int64_t{options_->startup_timeout_} * 1000000000;
}

void HighlevelAdapter::RethrowStartupFailure() const {
  // The deadline is the thread's current one, so CreateClient calls this while its
  // ScopedRpcDeadline is still alive. The bare throw passes on the exception being handled;
  // outside a catch handler it would end the process.
  const int64_t deadline_ns = GetThreadRpcDeadlineNs();
  if (deadline_ns == 0 || Clock::Get()->SteadyNow() < deadline_ns) throw;
  std::string registries;
  for (const std::string& address : options_->registry_addresses_) {
    registries += (registries.empty() ? "" : ",") + address;
  }
  throw KelvaneException(
      "The client could not start within its start-up deadline (startup-timeout=" +
      std::to_string(options_->startup_timeout_) + " s): registry " + registries +
      " did not answer in time. Last error: " + CurrentExceptionText());
}

// Nothing is started yet, and stopped_ begins as true, so destroying an unused adapter skips Stop.
// An empty configured volume makes the adapter serve all volumes. The options are dereferenced
// here and must not be null.
HighlevelAdapter::HighlevelAdapter(const std::string& name, FuseOptions* options, int service_type,
                                   BreakPad* crash_reporter, MountEventListener* mount_notifier)
    : name_(name),
      options_(options),
      credentials_cache_(CreateCredentialsCacheUnix(options->cache_mappings_)),
      multi_volume_(options->volume_.empty()),
      service_type_(service_type),
      crash_reporter_(crash_reporter),
      mount_notifier_(mount_notifier),
      watchdog_(service_type) {}

HighlevelAdapter::~HighlevelAdapter() {
  if (!stopped_) {
    try {
      Stop();
    } catch (...) {
      // A destructor must not throw; the creator learns nothing more from it here.
      KLOG_ERROR << "Stopping adapter " << name_ << " failed: " << CurrentExceptionText();
    }
  }
}

void HighlevelAdapter::StopClientAndFactory() {
  // Everything is released whatever fails; the first failure is passed on at the end.
  std::exception_ptr failure;
  // The client was built with a raw pointer to the channel factory, so it is shut down and
  // released before that factory is stopped and deleted.
  if (client_ != nullptr && !client_->IsShutdown()) {
    try {
      client_->Shutdown();
    } catch (...) {
      failure = std::current_exception();
    }
  }
  // This drops just the adapter's own share; volume_factory_ holds the client too. translator_
  // points at an object obtained from the client, hence it is nulled along with it.
  client_.reset();
  volume_factory_.reset();
  translator_ = nullptr;
  // Stop is called only if Start returned; a factory that was created but failed to start is just
  // deleted.
  if (rpc_channel_factory_ != nullptr && rpc_channel_factory_started_) {
    try {
      rpc_channel_factory_->Stop();
    } catch (...) {
      if (failure == nullptr) failure = std::current_exception();
    }
  }
  rpc_channel_factory_started_ = false;
  rpc_channel_factory_.reset();
  // By now the members are reset, so a repeated call finds nothing to do even after a failure.
  if (failure != nullptr) std::rethrow_exception(failure);
}

void HighlevelAdapter::CreateClient() {
  // A second creation replaces a running pair: stop it first so that nothing leaks.
  StopClientAndFactory();
  stopped_ = false;
  // The calls the start waits for end at the deadline, and so do those of the stop after a
  // failed start; the client's later calls keep their retry mode.
  const ScopedRpcDeadline deadline(StartupDeadlineNs());
  try {
    const RpcConnectionTimeouts timeouts{options_->connect_timeout_, options_->linger_timeout_};
    ssl_options_ = options_->CreateSSLOptions();
    rpc_channel_factory_.reset(CreateRpcChannelFactory(
        name_, options_->registry_addresses_, timeouts, options_->GetRPCOptions(), ssl_options_,
        /*resolve_for_client=*/true));
    rpc_channel_factory_->Start();
    rpc_channel_factory_started_ = true;
    // The client owns the listener from here on, even when its constructor throws; a later
    // client gets none.
    MountEventListener* const listener = mount_notifier_handed_ ? nullptr : mount_notifier_;
    mount_notifier_handed_ = true;
    client_ = std::make_shared<ClientImplementation>(rpc_channel_factory_.get(), options_,
                                                     service_type_, crash_reporter_, listener);
    volume_factory_ = std::make_unique<EffectiveVolumeAccessFactory>(client_, multi_volume_,
                                                                     options_->multi_tenant_);
    client_->Start();
    translator_ = &client_->GetAddressTranslator();
    start_time_ms_ = TimeSync::GetInstance()->GetGlobalTimeMs();
    // A root that can't be opened counts as a failed start, so the handler below tears everything
    // down again.
    CreateRootVolumeAccess();
  } catch (...) {
    try {
      StopClientAndFactory();
    } catch (...) {
      // The creation's own failure is the one the creator needs to see.
      KLOG_ERROR << "Stopping the client after a failed creation failed: "
                 << CurrentExceptionText();
    }
    // Everything is already released, so the destructor has no Stop left to run.
    stopped_ = true;
    // With the inner handler finished, the exception being handled is the creation's again, and
    // that is the one rethrown or quoted.
    RethrowStartupFailure();
  }
}

void HighlevelAdapter::CreateRootVolumeAccess() {
  const std::string root = TranslatePath("/");
  if (!multi_volume_) {
    // With the volume "vol1" this resolves "/vol1". The result serves the check only; forcing the
    // open makes an unusable volume fail at start and not in a later operation.
    const EffectiveVolumeAccess access = volume_factory_->Create("/" + options_->volume_,
                                                                 /*allow_multi_volume_root=*/false,
                                                                 /*force_volume_open=*/true);
    if (access.inode_operations == nullptr) {
      throw KelvaneException("Volume " + options_->volume_ + " has no inode operations");
    }
    return;
  }
  // A virtual directory (the multi-volume root or, multi-tenant, a tenant) needs no volume.
  if (IsVolumeRootPath(root, options_->multi_tenant_)) return;
  // The path prefix leads into a volume here, so that volume has to open now, as in the
  // single-volume case.
  const EffectiveVolumeAccess access = volume_factory_->Create(root, false, true);
  if (access.inode_operations == nullptr) {
    throw KelvaneException("The root " + root + " of the adapter has no inode operations");
  }
}

void HighlevelAdapter::Stop() {
  ScopedWatchedOperation operation(&watchdog_, kOpStop);
  // Set first, so that a Stop that throws is not run again by the destructor; StopClientAndFactory
  // releases everything before it passes a failure on.
  stopped_ = true;
  StopClientAndFactory();
}

std::string HighlevelAdapter::TranslatePath(std::string_view path) const {
  // The qualifier is needed because the member function hides the free function of the same name.
  return kelvane::TranslatePath(options_->volume_subpath_, path);
}

EffectiveVolumeAccess HighlevelAdapter::Resolve(const std::string& effective_path,
                                                bool allow_multi_volume_root,
                                                bool force_volume_open) {
  if (volume_factory_ == nullptr) ThrowNotStarted("Resolve");
  return volume_factory_->Create(effective_path, allow_multi_volume_root, force_volume_open);
}

std::shared_ptr<InodeOperations> HighlevelAdapter::GetVolumeInodeOperations(
    const std::string& volume_name) {
  if (client_ == nullptr) ThrowNotStarted("GetVolumeInodeOperations");
  // The call takes both out parameters, but their values are not used here.
  std::string tenant;
  bool opened = false;
  return client_->GetInodeOperations(volume_name, /*refresh_list=*/false, /*may_open=*/true,
                                     /*snapshot_version=*/0, &tenant, &opened);
}

std::shared_ptr<InodeOperations> HighlevelAdapter::RequireVolume(const char* function,
                                                                 const char* volume_name) {
  // The null test comes first, since reading the first character and the string conversion below
  // need a real pointer.
  if (volume_name == nullptr || *volume_name == '\0') {
    ThrowInvalidArgument(function, "no volume name");
  }
  std::shared_ptr<InodeOperations> volume;
  try {
    volume = GetVolumeInodeOperations(volume_name);
  } catch (const PosixErrorException& e) {
    // Only ENOENT is remapped: an unknown volume yields -22, while EIO, for example, keeps its own
    // errno.
    if (e.posix_errno() != ENOENT) throw;
    ThrowInvalidArgument(function, std::string("unknown volume ") + volume_name);
  }
  if (volume == nullptr) {
    // The client answers no volume at all to services that may not use this interface.
    const std::string type_name =
        dir::ServiceOrDeviceType_IsValid(service_type_)
            ? dir::ServiceOrDeviceType_Name(static_cast<dir::ServiceOrDeviceType>(service_type_))
            : std::to_string(service_type_);
    // A service type outside the enum has no name, so the message shows its number instead.
    ThrowInvalidArgument(function, "Interface disabled for service type " + type_name);
  }
  return volume;
}

std::string_view HighlevelAdapter::RequirePath(const char* function, const char* path) {
  if (path == nullptr) ThrowInvalidArgument(function, "no path");
  // The view borrows the caller's buffer and is valid no longer than that buffer.
  return path;
}

std::string HighlevelAdapter::RequireName(const char* function, const char* name) {
  if (name == nullptr) ThrowInvalidArgument(function, "no entry name");
  const std::string text = name;
  // An entry name must be a single path component: "f" passes, while "a/b" would reach into
  // another directory and ".." would leave the parent.
  if (text.empty() || text == "." || text == ".." || text.find('/') != std::string::npos) {
    ThrowInvalidArgument(function, "invalid entry name \"" + text + "\"");
  }
  return text;
}

void HighlevelAdapter::SplitEntryPath(const char* function, const char* path,
                                      std::string* effective_parent, std::string* name) const {
  // Normalising before the prefix is added keeps ".." from climbing into the prefix. With the
  // prefix "/p", the path "/d/f" gives the parent "/p/d" and the name "f".
  const std::string normalized = NormalizePath(RequirePath(function, path));
  if (normalized == "/") ThrowInvalidArgument(function, "the root has no entry name");
  std::string parent;
  SplitPathFileName(normalized, &parent, name);
  *effective_parent = TranslateNormalPath(options_->volume_subpath_, std::move(parent));
}

// Before a client exists this passes null and leaves that case to the helper.
std::string HighlevelAdapter::GetEffectiveTenant() { return GetEffectiveTenantOf(client_.get()); }

}  // namespace kelvane

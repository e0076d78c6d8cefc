// createAdapter and releaseAdapter: a complete client per adapter handle, built from a pseudo
// command line under the process-wide adapter lock, and the one shared (global) adapter that
// later shared creations reuse. Both exports run on the calling Java thread. The adapter lock
// serialises them, except while a release waits for its adapter's asynchronous tasks and for
// the pool's shutdown: those run Java callbacks, which may call in again.
#include <jni.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/kelvane_exception.h"
#include "base/string_util.h"
#include "cache/object_cache_allocator.h"
#include "global_status_server.h"
#include "jni_adapter_handle.h"
#include "jni_adapter_lifecycle.h"
#include "jni_frame.h"
#include "jni_thread_pool_executor.h"
#include "net/host_name.h"
#include "net/scoped_global_buffer_pool.h"
#include "options/command_line_redaction.h"
#include "posix/fuse_options.h"
#include "posix/highlevel_adapter.h"
#include "registry/DIRTYPES.pb.h"
#include "registry/REMOTECONFIGURATION.pb.h"
#include "threads/mutex.h"
#include "threads/rpc_retry_mode.h"
#include "util/abort_dump_handler.h"
#include "util/break_pad.h"
#include "util/logging.h"

namespace kelvane {

void BreakPadDeleter::operator()(BreakPad* crash_handler) const { delete crash_handler; }

namespace {

// Serialises createAdapter and releaseAdapter. Never destroyed: Java threads may release while
// the library unloads.
Mutex& AdapterLock() {
  static Mutex* const mutex = new Mutex();
  return *mutex;
}

JniAdapterHandle* global_adapter = nullptr;  // guarded by AdapterLock()
// Set while a released global adapter's client stops outside the adapter lock: its pages
// still hold "/global_adapter", so a new shared creation waits for it.
bool global_adapter_stopping = false;  // guarded by AdapterLock()

ConditionVariable& GlobalAdapterStopped() {
  static ConditionVariable* const condition = new ConditionVariable();
  return *condition;
}
std::atomic<int> live_adapters{0};
std::atomic<int> next_adapter_number{1};

// What a failed creation leaves for Java, thrown once the adapter lock is released (the
// exception's constructor is Java code).
struct CreateFailure {
  enum Kind { kIllegalArgument, kException } kind;
  std::string message;
};

struct CreateResult {
  JniAdapterHandle* handle = nullptr;
  std::optional<CreateFailure> failure;
};

// The strings of a Java String[]; nothing when an element is null (a null array is empty).
std::optional<std::vector<std::string>> StringsOf(JNIEnv* env, jobjectArray array) {
  std::vector<std::string> strings;
  if (array == nullptr) return strings;
  const jsize length = env->GetArrayLength(array);
  for (jsize i = 0; i < length; ++i) {
    auto element = static_cast<jstring>(env->GetObjectArrayElement(array, i));
    std::optional<std::string> text = JStringToString(env, element);
    if (element != nullptr) env->DeleteLocalRef(element);
    if (!text) return std::nullopt;
    strings.push_back(std::move(*text));
  }
  return strings;
}

// Frees a handle that never went live; its client, if any, is stopped first.
void DestroyHandle(std::unique_ptr<JniAdapterHandle> handle) {
  if (handle->adapter != nullptr) {
    try {
      handle->adapter->Stop();
    } catch (const std::exception& e) {
      KLOG_ERROR << "Stopping adapter " << handle->name << " failed: " << e.what();
    }
    handle->adapter.reset();
  }
  handle.reset();
}

// Steps 9 to 13: the settings a client inside a Java service must have.
void FixOptions(FuseOptions* options, int service_type, bool shared) {
  options->user_xattrs_ = true;
  // The Java service serves the status pages itself.
  options->no_statuspage_server_ = true;
  if (!shared) options->no_metric_pushes_ = true;
  options->in_metadata_or_storage_service_ =
      service_type == dir::METADATA_SERVICE || service_type == dir::STORAGE_SERVICE;
}

// Creates the adapter under the adapter lock; the Java exception is left to the caller.
CreateResult CreateAdapterLocked(JNIEnv* env, jobjectArray registry_array,
                                 jobjectArray argument_array, int service_type, bool shared,
                                 jbyteArray remote_configuration) {
  CreateResult result;
  if (shared && global_adapter != nullptr) {
    KLOG_WARNING << "Reusing JNI adapter. You should not see this message outside tests";
    MutexLock lock(&global_adapter->mutex);
    ++global_adapter->users;
    result.handle = global_adapter;
    return result;
  }

  // A Java service that never sets logging up itself still gets the client's log into the
  // journal while it runs, not at exit; a set-up the service made first stays.
  Logging::Get()->InitializeWithDefaultsIfNeeded(/*to_stdout=*/false, "");

  std::optional<std::vector<std::string>> registries = StringsOf(env, registry_array);
  std::optional<std::vector<std::string>> arguments = StringsOf(env, argument_array);
  if (!registries || !arguments) {
    result.failure = CreateFailure{CreateFailure::kIllegalArgument,
                                   "Failed to parse commandline arguments: null element"};
    return result;
  }
  dir::RemoteClientConfiguration remote;
  if (!ParseFromJByteArray(env, remote_configuration, &remote)) {
    result.failure =
        CreateFailure{CreateFailure::kIllegalArgument, "Unparsable remote client configuration"};
    return result;
  }

  std::vector<std::string> command_line = {"PSEUDO_COMMAND", JoinStrings(*registries, ",") + "/",
                                           "PSEUDO_MOUNTPOINT"};
  for (std::string& argument : *arguments) command_line.push_back(std::move(argument));

  auto handle = std::make_unique<JniAdapterHandle>();
  handle->name = shared ? "shared" : std::to_string(next_adapter_number.fetch_add(1));
  handle->options = std::make_unique<FuseOptions>();
  FuseOptions* options = handle->options.get();

  // The parser may overwrite passphrases in place, so it gets copies of its own.
  std::vector<std::string> parse_copies = command_line;
  std::vector<char*> argv;
  for (std::string& entry : parse_copies) argv.push_back(entry.data());
  argv.push_back(nullptr);
  try {
    options->ParseArguments(static_cast<int>(parse_copies.size()), argv.data(),
                            /*read_default_file=*/false);
  } catch (const std::exception& e) {
    KLOG_ERROR << "Failed to parse commandline arguments due to: " << e.what();
    // Secret option values never reach the log.
    KLOG_ERROR << "Arguments were: " << JoinStrings(RedactSecretArguments(command_line), " ");
    result.failure =
        CreateFailure{CreateFailure::kIllegalArgument,
                      std::string("Failed to parse commandline arguments: ") + e.what()};
    DestroyHandle(std::move(handle));
    return result;
  }
  if (options->help_ || options->version_) {
    // Either switch stops the parse before the checks: an adapter made from it would run on
    // options nobody chose. The usage goes to the log (at warning level, which the default
    // level shows), the caller gets an error.
    const char* option = options->help_ ? "--help" : "--version";
    if (options->help_) {
      KLOG_WARNING << "The options of an adapter:\n" << options->GetHelpText();
    }
    KLOG_ERROR << "Adapter options contain " << option << ", which creates no adapter";
    result.failure = CreateFailure{CreateFailure::kIllegalArgument,
                                   std::string("Failed to parse commandline arguments: ") + option +
                                       " creates no adapter" +
                                       (options->help_ ? " (the options are in the log)" : "")};
    DestroyHandle(std::move(handle));
    return result;
  }
  if (!dir::ServiceOrDeviceType_IsValid(service_type)) {
    KLOG_ERROR << "Invalid service type " << service_type << " for adapter " << handle->name;
    result.failure = CreateFailure{CreateFailure::kIllegalArgument,
                                   "Invalid service type: " + std::to_string(service_type)};
    DestroyHandle(std::move(handle));
    return result;
  }

  FixOptions(options, service_type, shared);
  try {
    ObjectCacheAllocator::GetInstance()->SetTotalCacheSize(ParseSize(options->cache_size_));
  } catch (const std::exception& e) {
    KLOG_ERROR << "Invalid cache size " << options->cache_size_ << ": " << e.what();
    result.failure = CreateFailure{CreateFailure::kIllegalArgument,
                                   std::string("Failed to parse commandline arguments: ") +
                                       "invalid cache-size " + options->cache_size_};
    DestroyHandle(std::move(handle));
    return result;
  }
  if (!options->hostname_.empty()) SetLocalHostnameOverride(options->hostname_);
  // The client names itself after the kind of service, not after a mount point.
  options->mount_point_.clear();
  options->canonical_mount_path_.clear();
  options->mount_path_ =
      dir::ServiceOrDeviceType_Name(static_cast<dir::ServiceOrDeviceType>(service_type));

  KLOG_INFO << "Starting adapter " << handle->name;
  if (IsBreakpadEnabled()) {
    InstallAbortDumpHandler();
    // A user's "disallow-minidump-upload" still holds against the cluster's setting.
    handle->crash_handler.reset(
        new BreakPad(options->minidump_path_,
                     remote.upload_minidumps() && options->allow_minidump_upload_,
                     /*catch_signals=*/false, nullptr,
                     MinidumpUploadSettings{options->minidump_upload_url_,
                                            options->minidump_upload_bucket_,
                                            options->minidump_upload_credentials_file_,
                                            options->minidump_upload_ca_file_}));
  }
  handle->adapter = std::make_unique<HighlevelAdapter>("jni_adapter_" + handle->name, options,
                                                       service_type, handle->crash_handler.get(),
                                                       nullptr);
  const std::string page = shared ? "/global_adapter" : "/adapter_" + handle->name;
  const std::string title = shared ? "Global Adapter" : "Adapter " + handle->name;
  try {
    JniOperationContext context;
    // The Java service sets the pool up before any adapter; without it the client cannot run.
    if (!ScopedGlobalBufferPool::IsActive()) {
      throw KelvaneException("the process's buffer pool is not initialized");
    }
    {
      // One deadline for the start and the registration: a dead or silent registry fails
      // the creation instead of holding it for ever.
      const ScopedRpcDeadline deadline(handle->adapter->StartupDeadlineNs());
      handle->adapter->CreateClient();
      handle->adapter->RegisterAsService();
    }
    KLOG_INFO << "Kelvane Client running for adapter " << handle->name;
    handle->adapter->RegisterStatusServerAsChild(GetGlobalStatusServer(), page, title);
  } catch (const PosixErrorException& e) {
    KLOG_ERROR << "Failed to create adapter. Code:" << e.posix_errno() << ". Message: " << e.what();
    result.failure =
        CreateFailure{CreateFailure::kException, "Posix error: " + std::to_string(e.posix_errno())};
  } catch (const KelvaneException& e) {
    KLOG_ERROR << "A Kelvane exception occurred: " << e.what();
    result.failure =
        CreateFailure{CreateFailure::kException, std::string("KelvaneException: ") + e.what()};
  } catch (const std::exception& e) {
    KLOG_ERROR << "A language exception occurred: " << e.what();
    result.failure =
        CreateFailure{CreateFailure::kException, std::string("Exception: ") + e.what()};
  } catch (...) {
    KLOG_ERROR << "Unknown error while creating adapter";
    DestroyHandle(std::move(handle));
    return result;
  }
  if (result.failure) {
    // The client may already run: it is shut down before its options go.
    DestroyHandle(std::move(handle));
    return result;
  }

  {
    MutexLock lock(&handle->mutex);
    handle->users = 1;
  }
  live_adapters.fetch_add(1);
  if (shared) {
    global_adapter = handle.get();
    SetAbortDumpCrashHandler(handle->crash_handler.get());
  }
  result.handle = handle.release();
  return result;
}

}  // namespace

bool RunWithoutLiveJniAdapters(const std::function<void()>& body) {
  MutexLock lock(&AdapterLock());
  if (live_adapters.load() != 0) return false;
  body();
  return true;
}

}  // namespace kelvane

extern "C" JNIEXPORT jlong JNICALL Java_com_kelvane_client_JniAdapterBridge_createAdapter(
    JNIEnv* env, jclass, jobjectArray registries, jobjectArray arguments, jint service_type,
    jboolean shared, jbyteArray remote_configuration) {
  using namespace kelvane;
  return RunJniExport("createAdapter", jlong{0}, [&]() -> jlong {
    // A Java thread: the classes the pool's threads will need are resolved here too.
    ResolveJniClasses(env);
    CreateResult result;
    {
      MutexLock lock(&AdapterLock());
      while (shared == JNI_TRUE && global_adapter_stopping) GlobalAdapterStopped().Wait(&lock);
      result = CreateAdapterLocked(env, registries, arguments, service_type, shared == JNI_TRUE,
                                   remote_configuration);
    }
    if (result.failure) {
      if (result.failure->kind == CreateFailure::kIllegalArgument) {
        ThrowIllegalArgumentException(env, result.failure->message);
      } else {
        ThrowJavaException(env, result.failure->message);
      }
      return 0;
    }
    return static_cast<jlong>(reinterpret_cast<intptr_t>(result.handle));
  });
}

extern "C" JNIEXPORT jboolean JNICALL
Java_com_kelvane_client_JniAdapterBridge_releaseAdapter(JNIEnv*, jclass, jlong handle_value) {
  using namespace kelvane;
  return RunJniExport("releaseAdapter", jboolean{JNI_FALSE}, [&]() -> jboolean {
    JniAdapterHandle* handle = HandleOf(handle_value);
    if (handle == nullptr) return JNI_FALSE;
    bool was_global = false;
    {
      MutexLock lock(&AdapterLock());
      MutexLock users_lock(&handle->mutex);
      if (--handle->users != 0) return JNI_FALSE;
      KLOG_INFO << "Stopping adapter " << handle->name;
      // A shared creation from now on builds a new global adapter.
      was_global = handle == global_adapter;
      if (was_global) {
        global_adapter = nullptr;
        global_adapter_stopping = true;
        // The record stays allocated, but an abort from now on dumps without its client.
        SetAbortDumpCrashHandler(nullptr);
      }
    }
    // The adapter's asynchronous tasks run Java callbacks: no lock of ours is held meanwhile.
    FinishAdapterTasks(handle);
    bool last = false;
    {
      MutexLock lock(&AdapterLock());
      try {
        handle->adapter->Stop();
      } catch (const std::exception& e) {
        KLOG_ERROR << "Stopping adapter " << handle->name << " failed: " << e.what();
      }
      last = live_adapters.fetch_sub(1) == 1;
      if (was_global) {
        // The record stays: a stale shared handle never points at freed memory.
        KLOG_INFO << "Releasing global adapter";
        global_adapter_stopping = false;
        GlobalAdapterStopped().NotifyAll();
      } else {
        delete handle;
      }
    }
    if (last) ShutdownJniThreadPool();
    return JNI_TRUE;
  });
}

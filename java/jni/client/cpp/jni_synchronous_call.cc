/*
 * Validates what Java passes to an export and converts it to native values, raising
 * ThrowInvalidArgument when something does not fit. Constructing a JniSynchronousCall checks the
 * retry mode and resolves the handle to an adapter; the Require functions then convert single
 * arguments. Caller credentials take a shorter path: the thread's last-used record is tried first,
 * then a table shared by all threads under a mutex, and finally a parse for that call alone. Table
 * messages are never changed or freed, so pointers to them can be used without the lock.
 */
#include "jni_synchronous_call.h"

#include <google/protobuf/message.h>

#include <cstring>
#include <unordered_map>

#include "posix/operation_frame.h"
#include "threads/mutex.h"

namespace kelvane {

namespace {

// Checked before the frame takes the mode: ScopedRpcRetryMode accepts valid modes only.
jint RequireRetryMode(const char* export_name, jint retry_mode) {
  if (!IsValidJavaRetryMode(retry_mode)) {
    ThrowInvalidArgument(export_name, "unknown retry mode " + std::to_string(retry_mode));
  }
  return retry_mode;
}

HighlevelAdapter* RequireAdapterArguments(const char* export_name, jlong adapter_handle,
                                          jint retry_mode) {
  // Every call of the data path passes here: the message is built only for a refusal.
  if (IsValidJavaRetryMode(retry_mode)) {
    if (HighlevelAdapter* const adapter = AdapterOf(adapter_handle)) return adapter;
  }
  std::string problem;
  // Repeats the checks to find out which one failed. The mode is judged first, so if both are bad
  // the message names the mode.
  HighlevelAdapter* const adapter = CheckAdapterArguments(adapter_handle, retry_mode, &problem);
  if (adapter == nullptr) ThrowInvalidArgument(export_name, problem);
  return adapter;
}

constexpr jsize kKeptCredentialsBytes = 256;
// Bounds the memory held for good, since entries are never removed.
constexpr size_t kMaxKeptCredentials = 1024;

// Parsed credentials by their serialised form; the messages are never freed, because the
// threads' last-credentials records point at them.
struct KeptCredentialsTable {
  Mutex mutex;
  std::unordered_map<std::string, const pbrpc::UserCredentials*> messages;  // under mutex
};

KeptCredentialsTable& KeptCredentials() {
  // Allocated once and never destroyed, so threads still running at process exit can go on using
  // it.
  static KeptCredentialsTable* const table = new KeptCredentialsTable();
  return *table;
}

// The kept message of `bytes`, parsed and added when new; null when the bytes do not parse or
// the table is full.
const pbrpc::UserCredentials* KeepCredentials(const unsigned char* bytes, size_t size) {
  KeptCredentialsTable& table = KeptCredentials();
  // The key is copied before the lock is taken, which keeps this work out of the critical section.
  std::string key(reinterpret_cast<const char*>(bytes), size);
  MutexLock lock(&table.mutex);
  const auto found = table.messages.find(key);
  if (found != table.messages.end()) return found->second;
  // Checked after the lookup, so a full table still serves the credentials it holds; only the
  // 1025th distinct one gets null.
  if (table.messages.size() >= kMaxKeptCredentials) return nullptr;
  auto* message = new pbrpc::UserCredentials();
  // Parsing under the lock keeps two threads with the same new bytes from both adding a message.
  if (!message->ParseFromArray(bytes, static_cast<int>(size))) {
    delete message;
    return nullptr;
  }
  table.messages.emplace(std::move(key), message);
  return message;
}

// The credentials a thread passed last. Plain data: no destructor runs at thread exit.
struct LastCredentials {
  const pbrpc::UserCredentials* message;
  jsize size;
  unsigned char bytes[kKeptCredentialsBytes];
};
// Starts with a null message, which marks the record as empty; constinit rules out initialisation
// at run time.
constinit thread_local LastCredentials last_credentials = {};

}  // namespace

HighlevelAdapter* CheckAdapterArguments(jlong adapter_handle, jint retry_mode,
                                        std::string* problem) {
  if (!IsValidJavaRetryMode(retry_mode)) {
    *problem = "unknown retry mode " + std::to_string(retry_mode);
    return nullptr;
  }
  HighlevelAdapter* const adapter = AdapterOf(adapter_handle);
  if (adapter == nullptr) {
    *problem = "no client adapter for handle " + std::to_string(adapter_handle);
  }
  return adapter;
}

JniSynchronousCall::JniSynchronousCall(const char* export_name, const char* operation_name,
                                       jint retry_mode, jlong adapter_handle)
    : frame_(operation_name, RequireRetryMode(export_name, retry_mode)),
      adapter_(RequireAdapterArguments(export_name, adapter_handle, retry_mode)) {}

JniSynchronousCall::JniSynchronousCall(const char* export_name,
                                       const JniOperationCounters& counters, jint retry_mode,
                                       jlong adapter_handle)
    : frame_(counters, RequireRetryMode(export_name, retry_mode)),
      adapter_(RequireAdapterArguments(export_name, adapter_handle, retry_mode)) {}

std::string RequirePathArgument(JNIEnv* env, jbyteArray array, const char* export_name,
                                const char* what) {
  std::optional<std::string> path = JByteArrayToPath(env, array);
  if (!path) ThrowInvalidArgument(export_name, std::string(what) + " is null or holds a NUL byte");
  return std::move(*path);
}

void RequireMessageArgument(JNIEnv* env, jbyteArray array, google::protobuf::Message* message,
                            const char* export_name, const char* what) {
  if (!ParseFromJByteArray(env, array, message)) {
    ThrowInvalidArgument(export_name, std::string(what) + ": the bytes are no complete " +
                                          std::string(message->GetTypeName()));
  }
}

pbrpc::UserCredentials RequireCredentials(JNIEnv* env, jbyteArray array, const char* export_name) {
  pbrpc::UserCredentials credentials;
  RequireMessageArgument(env, array, &credentials, export_name, "the credentials");
  return credentials;
}

// Returns either a pointer to a kept message or a freshly parsed one, with the other member empty.
JniCallerCredentials RequireCallerCredentials(JNIEnv* env, jbyteArray array,
                                              const char* export_name) {
  const jsize size = array != nullptr ? env->GetArrayLength(array) : 0;
  if (size > 0 && size <= kKeptCredentialsBytes) {
    unsigned char bytes[kKeptCredentialsBytes];
    env->GetByteArrayRegion(array, 0, size, reinterpret_cast<jbyte*>(bytes));
    LastCredentials& last = last_credentials;
    // Sizes are compared first, so memcmp looks only at bytes both sides have. A match needs
    // neither lock nor parse.
    if (last.message != nullptr && last.size == size && std::memcmp(last.bytes, bytes, size) == 0) {
      return {last.message, std::nullopt};
    }
    if (const pbrpc::UserCredentials* kept = KeepCredentials(bytes, static_cast<size_t>(size))) {
      last.message = kept;
      last.size = size;
      std::memcpy(last.bytes, bytes, static_cast<size_t>(size));
      return {kept, std::nullopt};
    }
  }
  // Absent, large, unparsable (-22) or beyond the table: parsed for this call alone.
  return {nullptr, RequireCredentials(env, array, export_name)};
}

std::string RequireStringArgument(JNIEnv* env, jstring text, const char* export_name,
                                  const char* what) {
  std::optional<std::string> value = JStringToString(env, text);
  // Only null is refused; an empty string is returned as it is, which chown relies on.
  if (!value) ThrowInvalidArgument(export_name, std::string(what) + " is null");
  return std::move(*value);
}

}  // namespace kelvane

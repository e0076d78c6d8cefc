/*
 * Implements what a native export needs around its body: looking up Java classes, counting the
 * call, giving the thread an identity, converting arguments and reporting failures. Loading the
 * library stores the JVM pointer and publishes a record of classes and method ids; the buffer and
 * exception helpers read that record without a lock. Operation counters go through a small
 * per-thread cache before they reach the shared metrics. A context object installs itself on the
 * thread when built and restores the earlier one when destroyed. Failures leave a Java exception
 * pending, which Java sees once the native call returns.
 */
#include "jni_frame.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <functional>
#include <string_view>
#include <utility>

#include "base/kelvane_exception.h"
#include "jni_adapter_handle.h"
#include "metrics/striped_qualified_gauge_metric.h"
#include "threads/mutex.h"

namespace kelvane {

namespace {

// ---- Classes ----

std::atomic<JavaVM*> java_vm{nullptr};

// The published classes. A resolution that finds more than the last one publishes a new
// record; the old one stays allocated because other threads may still read it.
std::atomic<const JniClasses*> published_classes{nullptr};

// Allocated once and never destroyed, so a resolution that runs during process exit still finds a
// live mutex.
Mutex& ResolveMutex() {
  static Mutex* const mutex = new Mutex();
  return *mutex;
}

// A global reference to the class, or null (the pending NoClassDefFoundError is cleared).
jclass FindGlobalClass(JNIEnv* env, const char* name) {
  jclass local = env->FindClass(name);
  if (local == nullptr) {
    env->ExceptionClear();
    return nullptr;
  }
  // A local reference dies when the native call returns and belongs to one thread. The record is
  // read from other threads later, so it needs a global one.
  auto global = static_cast<jclass>(env->NewGlobalRef(local));
  env->DeleteLocalRef(local);
  return global;
}

// A null class gives a null id, so the methods of a class that was not found stay null without a
// JNI call on a null class.
jmethodID FindMethod(JNIEnv* env, jclass cls, const char* name, const char* signature,
                     bool is_static) {
  if (cls == nullptr) return nullptr;
  jmethodID id = is_static ? env->GetStaticMethodID(cls, name, signature)
                           : env->GetMethodID(cls, name, signature);
  // A failed lookup leaves a Java exception pending, and further lookups must not run while one
  // is.
  if (id == nullptr) env->ExceptionClear();
  return id;
}

// Fills the members that `classes` lacks; true when one was added.
bool ResolveMissing(JNIEnv* env, JniClasses* classes) {
  bool added = false;
  auto cls = [&](jclass* slot, const char* name) {
    // Filled slots are left alone, so a second pass keeps the earlier global references and looks
    // up just the gaps.
    if (*slot == nullptr) {
      *slot = FindGlobalClass(env, name);
      added |= *slot != nullptr;
    }
  };
  auto method = [&](jmethodID* slot, jclass owner, const char* name, const char* signature,
                    bool is_static) {
    if (*slot == nullptr) {
      *slot = FindMethod(env, owner, name, signature, is_static);
      added |= *slot != nullptr;
    }
  };
  // Each class comes before its methods, because the method lookup is handed the class slot as it
  // stands at that moment.
  cls(&classes->exception, "java/lang/Exception");
  cls(&classes->illegal_argument_exception, "java/lang/IllegalArgumentException");
  cls(&classes->illegal_state_exception, "java/lang/IllegalStateException");
  cls(&classes->unsupported_operation_exception, "java/lang/UnsupportedOperationException");
  cls(&classes->buffer, "java/nio/Buffer");
  method(&classes->buffer_limit, classes->buffer, "limit", "(I)Ljava/nio/Buffer;", false);
  cls(&classes->posix_errno, "com/kelvane/proto/RPC$POSIXErrno");
  method(&classes->posix_errno_for_number, classes->posix_errno, "forNumber",
         "(I)Lcom/kelvane/proto/RPC$POSIXErrno;", true);
  cls(&classes->posix_error_exception, "com/kelvane/foundation/PosixErrorException");
  method(&classes->posix_error_exception_init, classes->posix_error_exception, "<init>",
         "(Lcom/kelvane/proto/RPC$POSIXErrno;Ljava/lang/String;[Ljava/lang/Object;)V", false);
  cls(&classes->callback, "com/kelvane/client/JniCallback");
  method(&classes->callback_on_success, classes->callback, "callOnSuccess",
         "(Ljava/nio/ByteBuffer;)V", false);
  method(&classes->callback_on_error, classes->callback, "callOnError", "(Ljava/nio/ByteBuffer;)V",
         false);
  cls(&classes->buffer_pool, "com/kelvane/foundation/buffer/BufferPool");
  method(&classes->buffer_pool_allocate, classes->buffer_pool, "allocate",
         "(I)Lcom/kelvane/foundation/buffer/ReusableBuffer;", true);
  method(&classes->buffer_pool_free, classes->buffer_pool, "free",
         "(Lcom/kelvane/foundation/buffer/ReusableBuffer;)V", true);
  cls(&classes->reusable_buffer, "com/kelvane/foundation/buffer/ReusableBuffer");
  method(&classes->reusable_buffer_get_buffer, classes->reusable_buffer, "getBuffer",
         "()Ljava/nio/ByteBuffer;", false);
  return added;
}

// ---- Metrics ----

struct JniMetrics {
  StripedQualifiedGaugeMetric ops_total{"/jni/ops_total", "Total number of JNI operations"};
  StripedQualifiedGaugeMetric ops_in_flight{
      "/jni/ops_in_flight", "Number of JNI operations that are currently in flight"};
};

// Created on first use and never destroyed: Java threads may still call while the library
// unloads.
JniMetrics& GetJniMetrics() {
  static JniMetrics* const metrics = new JniMetrics();
  return *metrics;
}

// Registered at load, like every metric of the library.
[[maybe_unused]] JniMetrics& kJniFrameAtLoad = GetJniMetrics();

// Each thread keeps the entries of the operations it called last, so a call's counting takes
// no lock and touches only the thread's own cells. Found by the name's address (exports pass
// literals), then checked against the entry's text, since a caller's string may reuse an
// address. Plain data: no destructor runs at thread exit.
struct CachedOperation {
  // The key is the pointer itself; the text behind it is not copied here.
  const char* name;
  JniOperationCounters counters;
};
// The slots form a ring: with eight of them, the ninth different operation on a thread overwrites
// the first.
constexpr unsigned kCachedOperations = 8;
constexpr std::string_view kOpPrefix = "op=";
// Constant initialisation lets a call reach the array without a lazy-initialisation check. An
// empty slot has a null name, so a non-null operation name never matches it and its null `total`
// is not followed.
constinit thread_local CachedOperation cached_operations[kCachedOperations] = {};
// Counts insertions and is reduced modulo the ring size on use. Its wrap at 2^32 is a multiple of
// 8, so the slot order continues unbroken.
constinit thread_local unsigned next_cached_operation = 0;

}  // namespace

// Both metrics get the same qualifier: "stat" becomes "op=stat" in each. The name must not be
// null, since it is appended as a C string.
JniOperationCounters ResolveJniOperationCounters(const char* operation_name) {
  const std::string qualifier = std::string(kOpPrefix) + operation_name;
  return {GetJniMetrics().ops_total.GetEntry(qualifier),
          GetJniMetrics().ops_in_flight.GetEntry(qualifier)};
}

namespace {

// Scans the thread's ring and, on a miss, resolves the entries and stores them over the oldest
// slot. The name must not be null; `JniCallFrame` checks for that before it calls.
JniOperationCounters CountersOf(const char* operation_name) {
  for (const CachedOperation& cached : cached_operations) {
    // Comparing addresses first keeps the text comparison to likely hits. The text check skips the
    // prefix, so "op=stat" is compared from its fourth character. A slot with the right address
    // but other text is passed over, and the scan goes on, as a later slot may hold the current
    // text.
    if (cached.name == operation_name &&
        std::strcmp(cached.counters.total->qualifier().c_str() + kOpPrefix.size(),
                    operation_name) == 0) {
      return cached.counters;
    }
  }
  const JniOperationCounters counters = ResolveJniOperationCounters(operation_name);
  cached_operations[next_cached_operation++ % kCachedOperations] = {operation_name, counters};
  return counters;
}

// ---- Strings ----

// Appends the UTF-16 units of UTF-8 or modified UTF-8 text; bytes that are neither become
// U+FFFD, so any C++ text (a path in a message, say) makes a well-formed Java string.
void Utf8ToUtf16(const std::string& text, std::u16string* out) {
  // Unsigned bytes keep the mask and shift arithmetic below free of sign extension.
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char lead = bytes[i];
    // These defaults are the failure result: one U+FFFD for one byte. A stray continuation byte, a
    // cut sequence or an overlong form leaves them in place, and decoding resumes at the very next
    // byte.
    uint32_t code = 0xFFFD;
    size_t length = 1;
    size_t extra = 0;
    uint32_t value = 0;
    uint32_t minimum = 0;
    if (lead < 0x80) {
      code = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      // `minimum` is the smallest code that needs this many bytes; anything below it is an
      // overlong form. For C3 A9 the lead gives 0x03, and the next byte makes it (0x03 << 6) |
      // 0x29 = 0xE9.
      extra = 1, value = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      extra = 2, value = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      extra = 3, value = lead & 0x07, minimum = 0x10000;
    }
    // Requires the lead and all its continuation bytes to lie inside the text. With n = 5, i = 3
    // and extra = 2, two bytes remain where three are needed, so nothing is read past the end.
    if (extra > 0 && n - i > extra) {
      bool valid = true;
      for (size_t k = 1; k <= extra && valid; ++k) {
        valid = (bytes[i + k] & 0xC0) == 0x80;
        value = (value << 6) | (bytes[i + k] & 0x3F);
      }
      // The JVM's modified UTF-8 writes NUL as two bytes and a supplementary character as two
      // encoded surrogates: both pass (a surrogate as its own UTF-16 unit).
      if (valid && (value >= minimum || (extra == 1 && value == 0)) && value <= 0x10FFFF) {
        // Reached by C0 80, which decodes to 0 and is let through as NUL; C1 81 decodes to 0x41,
        // is below 0x80 and stays U+FFFD.
        code = value;
        length = extra + 1;
      }
    }
    // Codes above 0xFFFF need two units. For U+1F600 the remainder is 0xF600: its upper bits 0x3D
    // give D83D and its low ten bits 0x200 give DE00.
    if (code >= 0x10000) {
      code -= 0x10000;
      out->push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
      out->push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
    } else {
      out->push_back(static_cast<char16_t>(code));
    }
    i += length;
  }
}

// Leaves a pending exception of `cls` built with its (String) constructor.
void ThrowWithMessage(JNIEnv* env, jclass cls, const char* class_name, const std::string& message) {
  // Without the class no Java exception is raised: the message goes to the log and the caller
  // carries on with nothing pending.
  if (cls == nullptr) {
    KLOG_ERROR << "Cannot throw " << class_name << " (class not found): " << message;
    return;
  }
  jmethodID init = env->GetMethodID(cls, "<init>", "(Ljava/lang/String;)V");
  if (init == nullptr) {
    env->ExceptionClear();
    KLOG_ERROR << "Cannot throw " << class_name << " (no constructor): " << message;
    return;
  }
  // The text goes through `NewJavaString` because the JNI's own `ThrowNew` expects modified UTF-8,
  // while messages may hold any bytes.
  jstring text = NewJavaString(env, message);
  if (text == nullptr) {
    // Out of memory: the OutOfMemoryError stays pending for the caller.
    return;
  }
  auto exception = static_cast<jthrowable>(env->NewObject(cls, init, text));
  env->DeleteLocalRef(text);
  // A null object means the construction itself raised an exception. That one stays pending and
  // reaches Java in place of the intended one.
  if (exception == nullptr) return;
  // The JVM holds on to the thrown object itself, so the local reference can go right after.
  env->Throw(exception);
  env->DeleteLocalRef(exception);
}

}  // namespace

// ---- Classes ----

void ResolveJniClasses(JNIEnv* env) {
  // Held over the whole copy, fill and publish sequence; two threads resolving at once could
  // otherwise each publish a record that lacks the other's finds.
  MutexLock lock(&ResolveMutex());
  const JniClasses* current = published_classes.load(std::memory_order_acquire);
  // The copy shares its global references with the current record, so those references belong to
  // both.
  auto next = current != nullptr ? new JniClasses(*current) : new JniClasses();
  // `JNI_OnLoad` stores the pointer before it calls this, so the lookup here serves a call made
  // while none is stored.
  if (java_vm.load() == nullptr) {
    JavaVM* vm = nullptr;
    if (env->GetJavaVM(&vm) == JNI_OK) java_vm.store(vm);
  }
  // Keep a pending exception of the caller out of the lookups, and give it back afterwards.
  jthrowable pending = env->ExceptionOccurred();
  if (pending != nullptr) env->ExceptionClear();
  bool added = ResolveMissing(env, next);
  if (pending != nullptr) {
    env->Throw(pending);
    env->DeleteLocalRef(pending);
  }
  // The first record is published even when nothing was found. The release store pairs with the
  // acquire load in `GetJniClasses`, so a reader that sees the pointer also sees the filled
  // members.
  if (added || current == nullptr) {
    published_classes.store(next, std::memory_order_release);
  } else {
    // This copy was never published, so no reader can hold it. Deleting it releases no global
    // reference; the current record still uses them.
    delete next;
  }
}

// Takes no lock. The returned reference stays valid because published records are not freed,
// though a later resolution may publish a fuller one; fetch it again for each use instead of
// keeping it.
const JniClasses& GetJniClasses() {
  static const JniClasses kNone;
  const JniClasses* classes = published_classes.load(std::memory_order_acquire);
  return classes != nullptr ? *classes : kNone;
}

JavaVM* GetJavaVm() { return java_vm.load(); }

// ---- The caller's identity ----

namespace {

// getpid is a system call, and every export's context wants the pid: kept, and refreshed in
// a forked child (which keeps the library).
std::atomic<pid_t> process_id{0};

// Runs in the child after a fork, where the kept value would still be the parent's pid.
void RefreshProcessId() { process_id.store(getpid(), std::memory_order_relaxed); }

// Zero means the pid has not been read yet. Threads racing through the first call all store the
// same value, so relaxed ordering is enough.
pid_t ProcessId() {
  const pid_t pid = process_id.load(std::memory_order_relaxed);
  if (pid != 0) return pid;
  // The static's initialiser runs once even when threads race, so the fork handler is registered a
  // single time. It comes before the first store: once a pid is kept, the handler that refreshes
  // it is in place.
  [[maybe_unused]] static const bool registered = [] {
    pthread_atfork(nullptr, nullptr, &RefreshProcessId);
    return true;
  }();
  RefreshProcessId();
  return process_id.load(std::memory_order_relaxed);
}

}  // namespace

// `credentials_` stays null here, so the user name is empty and the generated credentials are an
// empty message.
JniOperationContext::JniOperationContext() {
  Update(-1, -1, ProcessId(), "S3", 0);
  Install();
}

// The message is moved into the member first, so the pointer that `Adopt` keeps refers to storage
// that lives as long as the context.
JniOperationContext::JniOperationContext(pbrpc::UserCredentials credentials)
    : owned_credentials_(std::move(credentials)) {
  Adopt(&*owned_credentials_);
}

// An owned message wins over a kept one. A kept one is referenced in place and must outlive the
// context.
JniOperationContext::JniOperationContext(JniCallerCredentials credentials)
    : owned_credentials_(std::move(credentials.owned)) {
  Adopt(owned_credentials_ ? &*owned_credentials_ : credentials.kept);
}

void JniOperationContext::Adopt(const pbrpc::UserCredentials* credentials) {
  if (credentials != nullptr && credentials->has_username()) {
    // The mask keeps the uid between 0 and 65535, so it never equals the -1 of a caller without a
    // name. A hash ending in 0x5678 gives uid 22136. Different names can share a uid, so it does
    // not identify a user by itself.
    int32_t uid = static_cast<int32_t>(std::hash<std::string>{}(credentials->username()) & 0xFFFF);
    Update(uid, -1, ProcessId(), "S3", 0);
    credentials_ = credentials;
    SetStoredUsername(credentials->username());
  } else {
    Update(-1, -1, ProcessId(), "Internal Client", 0);
    // `credentials` may point into this very member, so it must not be read after the reset.
    owned_credentials_.reset();
  }
  Install();
}

// Called last by the constructors that install, so the thread never carries a context whose
// identity is still being set.
void JniOperationContext::Install() {
  // Contexts never stack: one that a Java callback's thread already carries steps aside for
  // the export's call and comes back afterwards.
  previous_ = GetCurrentOperationContext();
  if (previous_ != nullptr) ClearCurrentOperationContext();
  SetCurrentOperationContext(this);
  installed_ = true;
}

// The owned message is copied before the pointer is set, which relies on the members' declaration
// order. The clone then points at its own copy; the original's address would dangle once the
// original is destroyed.
JniOperationContext::JniOperationContext(const JniOperationContext& other, CloneTag)
    : OperationContext(other),
      owned_credentials_(other.owned_credentials_),
      credentials_(owned_credentials_ ? &*owned_credentials_ : other.credentials_) {
  // The base copy starts the process name and umask afresh; a clone keeps them.
  Update(other.GetUid(), other.GetGid(), other.GetPid(), other.GetProcessName(), other.GetUmask());
}

// Works on the current thread's context, so an installed context must be destroyed on the thread
// that built it, and nested ones in reverse order. A clone returns early and leaves the thread's
// context alone.
JniOperationContext::~JniOperationContext() {
  if (!installed_) return;
  ClearCurrentOperationContext();
  if (previous_ != nullptr) SetCurrentOperationContext(previous_);
}

// Returns a newly allocated message on each call, to which the context keeps no pointer; it is
// empty, not null, for a caller without a user name.
pbrpc::UserCredentials* JniOperationContext::GenerateUserCredentials(CredentialsCache*) {
  return credentials_ ? new pbrpc::UserCredentials(*credentials_) : new pbrpc::UserCredentials();
}

std::string JniOperationContext::GetUsername(CredentialsCache*) {
  return credentials_ ? credentials_->username() : std::string();
}

void JniOperationContext::GetSupplementaryGroupIds(std::vector<uint32_t>*) {
  // The credentials name their groups; there are no numeric ids to add.
}

// The clone is separate from the thread's current context and can outlive this one, provided a
// kept message it shares stays alive.
OperationContext* JniOperationContext::Clone() {
  return new JniOperationContext(*this, CloneTag{});
}

// ---- The per-call frame ----

JniOperationScope::JniOperationScope(const char* operation_name)
    : JniOperationScope(CountersOf(operation_name)) {}

// A null name leaves the counters empty, and starting and ending then do nothing. Counting starts
// in the body, after the retry mode is set, so a frame whose construction fails is not counted as
// in flight.
JniCallFrame::JniCallFrame(const char* operation_name, jint retry_mode)
    : counters_(operation_name != nullptr ? CountersOf(operation_name) : JniOperationCounters{}),
      retry_mode_(JavaRetryMode(retry_mode)) {
  counters_.Start();
}

// The pointer is borrowed from the record and does not keep the adapter alive by itself.
HighlevelAdapter* AdapterOf(jlong handle) {
  JniAdapterHandle* record = HandleOf(handle);
  return record != nullptr ? record->adapter.get() : nullptr;
}

// ---- Arguments ----

std::string JByteArrayToString(JNIEnv* env, jbyteArray array) {
  if (array == nullptr) return {};
  jsize length = env->GetArrayLength(array);
  std::string bytes(static_cast<size_t>(length), '\0');
  // The region call copies straight into the string, so there are no array elements to release. A
  // zero-length array needs no call.
  if (length > 0) {
    env->GetByteArrayRegion(array, 0, length, reinterpret_cast<jbyte*>(bytes.data()));
  }
  return bytes;
}

std::optional<std::string> JByteArrayToPath(JNIEnv* env, jbyteArray array) {
  if (array == nullptr) return std::nullopt;
  std::string bytes = JByteArrayToString(env, array);
  // A C string would end at the NUL, so "a\0b" would name a different file, "a". An empty array
  // passes and gives an empty path, unlike a null one.
  if (bytes.find('\0') != std::string::npos) return std::nullopt;
  return bytes;
}

std::optional<std::string> JStringToString(JNIEnv* env, jstring text) {
  if (text == nullptr) return std::nullopt;
  const char* chars = env->GetStringUTFChars(text, nullptr);
  // The JVM could not provide the characters. The pending exception is cleared, so the caller
  // cannot tell this from a null string.
  if (chars == nullptr) {
    env->ExceptionClear();
    return std::nullopt;
  }
  // The length comes from the JVM in modified UTF-8 bytes: a NUL in the Java string arrives as C0
  // 80 and a supplementary character as two three-byte surrogates. `Utf8ToUtf16` accepts both
  // forms on the way back.
  std::string result(chars, static_cast<size_t>(env->GetStringUTFLength(text)));
  env->ReleaseStringUTFChars(text, chars);
  return result;
}

bool ParseFromJByteArray(JNIEnv* env, jbyteArray array, google::protobuf::Message* message) {
  // Cleared before the null check, so a reused message does not keep old fields when the array is
  // null.
  message->Clear();
  if (array == nullptr) return true;
  return message->ParseFromString(JByteArrayToString(env, array));
}

jstring NewJavaString(JNIEnv* env, const std::string& text) {
  // Plain ASCII without NUL (most pages and messages) is already modified UTF-8: the JVM
  // builds its compact string from the bytes in one step.
  if (std::all_of(text.begin(), text.end(),
                  [](char c) { return c > 0 && static_cast<unsigned char>(c) < 0x80; })) {
    // The test `c > 0` rejects NUL, which would end the C string early; the second test rejects
    // high bytes where `char` is unsigned. Empty text passes and gives an empty Java string.
    return env->NewStringUTF(text.c_str());
  }
  std::u16string units;
  // One unit per byte is the upper bound: a four-byte sequence makes two units and a bad byte
  // makes one. The string therefore does not grow while it is filled.
  units.reserve(text.size());
  Utf8ToUtf16(text, &units);
  // The length is passed explicitly, so NUL units inside the text survive.
  return env->NewString(reinterpret_cast<const jchar*>(units.data()),
                        static_cast<jsize>(units.size()));
}

// ---- Results and failures ----

bool SetBufferLimit(JNIEnv* env, jobject buffer, int limit) {
  const JniClasses& classes = GetJniClasses();
  if (classes.buffer_limit == nullptr) {
    KLOG_ERROR << "Cannot set a buffer's limit: java/nio/Buffer.limit was not found";
    return false;
  }
  jobject self = env->CallObjectMethod(buffer, classes.buffer_limit, static_cast<jint>(limit));
  // Checked before any other JNI work, since `limit` throws when the value exceeds the buffer's
  // capacity.
  if (env->ExceptionCheck()) {
    env->ExceptionClear();
    KLOG_ERROR << "Setting a buffer's limit to " << limit << " raised a Java exception";
    return false;
  }
  // `limit` returns the buffer as a fresh local reference; without this, references would pile up
  // over repeated calls in one native frame.
  if (self != nullptr) env->DeleteLocalRef(self);
  return true;
}

uint8_t* GetDirectBufferData(JNIEnv* env, jobject buffer) {
  if (buffer == nullptr) return nullptr;
  return static_cast<uint8_t*>(env->GetDirectBufferAddress(buffer));
}

DirectBuffer GetDirectBuffer(JNIEnv* env, jobject buffer) {
  uint8_t* const data = GetDirectBufferData(env, buffer);
  if (data == nullptr) return {};
  return {data, static_cast<int64_t>(env->GetDirectBufferCapacity(buffer))};
}

int WriteMessageToBuffer(JNIEnv* env, jobject buffer, const google::protobuf::Message& message,
                         const char* log_text, int error_value) {
  const size_t size = message.ByteSizeLong();
  const DirectBuffer target = GetDirectBuffer(env, buffer);
  // The null test comes first, and the size must fit an int because both the Java limit and the
  // result are ints. A 120-byte message for a 100-byte buffer is refused before a byte is written.
  if (target.data == nullptr || size > static_cast<size_t>(INT_MAX) ||
      static_cast<int64_t>(size) > target.capacity ||
      !message.SerializeToArray(target.data, static_cast<int>(size))) {
    KLOG_ERROR << log_text << size << " " << target.capacity;
    return error_value;
  }
  // The bytes are already in the buffer here, yet a failed limit still counts as failure. An empty
  // message succeeds with 0, so `error_value` should differ from any valid size.
  if (!SetBufferLimit(env, buffer, static_cast<int>(size))) return error_value;
  return static_cast<int>(size);
}

// Like the other throwing helpers, this just leaves the exception pending and returns normally;
// the C++ caller must then return to Java without further ordinary JNI calls.
void ThrowJavaException(JNIEnv* env, const std::string& message) {
  ThrowWithMessage(env, GetJniClasses().exception, "java/lang/Exception", message);
}

void ThrowIllegalArgumentException(JNIEnv* env, const std::string& message) {
  ThrowWithMessage(env, GetJniClasses().illegal_argument_exception,
                   "java/lang/IllegalArgumentException", message);
}

void ThrowIllegalStateException(JNIEnv* env, const std::string& message) {
  ThrowWithMessage(env, GetJniClasses().illegal_state_exception,
                   "java/lang/IllegalStateException", message);
}

void ThrowUnsupportedOperationException(JNIEnv* env, const std::string& message) {
  ThrowWithMessage(env, GetJniClasses().unsupported_operation_exception,
                   "java/lang/UnsupportedOperationException", message);
}

void throwPosixErrorException(JNIEnv* env, int errno_value, const std::string& message) {
  const JniClasses& classes = GetJniClasses();
  // Testing the two method ids covers both classes, because an id is resolved only from a class
  // that was found.
  if (classes.posix_errno_for_number == nullptr || classes.posix_error_exception_init == nullptr) {
    KLOG_ERROR << "Cannot throw PosixErrorException (class not found), errno " << errno_value
               << ": " << message;
    return;
  }
  jobject errno_object = env->CallStaticObjectMethod(
      classes.posix_errno, classes.posix_errno_for_number, static_cast<jint>(errno_value));
  // A failed conversion does not stop the throw: the exception is built with a null errno and
  // still carries the message.
  if (env->ExceptionCheck()) {
    env->ExceptionClear();
    errno_object = nullptr;
  }
  jstring text = NewJavaString(env, message);
  // The string could not be created, so the JVM's own exception stays pending and replaces this
  // one.
  if (text == nullptr) {
    if (errno_object != nullptr) env->DeleteLocalRef(errno_object);
    return;
  }
  auto exception = static_cast<jthrowable>(
      env->NewObject(classes.posix_error_exception, classes.posix_error_exception_init,
                     errno_object, text, static_cast<jobjectArray>(nullptr)));
  env->DeleteLocalRef(text);
  if (errno_object != nullptr) env->DeleteLocalRef(errno_object);
  if (exception == nullptr) return;
  env->Throw(exception);
  env->DeleteLocalRef(exception);
}

void CallWithPosixErrorException(JNIEnv* env, const std::function<void()>& body) {
  // Handlers are tried in order, so the specific type comes first to keep its own errno. Anything
  // not caught here travels on to `RunJniExport` in an export, which logs it.
  try {
    body();
  } catch (const PosixErrorException& e) {  // EcErrorException too
    throwPosixErrorException(env, e.posix_errno(), e.what());
  } catch (const KelvaneException& e) {
    throwPosixErrorException(env, 5, std::string("Unexpected error: ") + e.what());
  }
}

}  // namespace kelvane

// ---- Exports ----

extern "C" JNIEXPORT jint JNICALL JNI_OnLoad(JavaVM* vm, void*) {
  JNIEnv* env = nullptr;
  // Returning `JNI_ERR` makes the library load fail in Java, before any class has been looked up.
  if (vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_8) != JNI_OK) return JNI_ERR;
  kelvane::java_vm.store(vm);
  // During loading, `FindClass` uses the class loader of the class that loads the library, so the
  // application's own classes can be found here.
  kelvane::ResolveJniClasses(env);
  return JNI_VERSION_1_8;
}

extern "C" JNIEXPORT void JNICALL Java_com_kelvane_client_JniAdapterBridge_throwPosixException(
    JNIEnv* env, jclass, jint errno_value, jstring message) {
  // A null message, or one that cannot be read, becomes an empty text. The exception takes effect
  // in Java when this function returns.
  kelvane::RunJniExport("throwPosixException", [&] {
    kelvane::throwPosixErrorException(env, errno_value,
                                      kelvane::JStringToString(env, message).value_or(""));
  });
}

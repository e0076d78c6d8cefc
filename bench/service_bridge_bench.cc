// The service bridge from Java against the same work in C++. The program embeds a JVM,
// registers the bridge's natives (linked into this program) and drives the loops of the Java
// class com.kelvane.bench.ServiceBridgeBench. Compare sides of one invocation only.
//  - Journal/java: Bridge.logToJournald of one message from 1 and 8 Java threads (attached
//    benchmark threads running Java loops); Journal/cpp: JournaldLogger::Log of the same
//    message with the service's fields from as many C++ threads. Needs a running journald
//    (scripts/start-journald.sh); items are records.
//  - StatusPage/java: Bridge.getStatusPage("/metrics"); StatusPage/cpp:
//    StatusServer::HandleRequest of the same page on the same registry.
//  - MetricStreams/java: Bridge.serializeMetricStreams of every metric; MetricStreams/cpp:
//    CollectMetricStreams plus serialisation.
// journald rate-limits a burst of records and then drops them cheaply, so whichever side runs
// first pays more: compare with --benchmark_repetitions=5
// --benchmark_enable_random_interleaving=true and the medians.
#include <benchmark/benchmark.h>
#include <jni.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "global_status_server.h"
#include "metrics/metric_streams.h"
#include "net/scoped_global_buffer_pool.h"
#include "util/journald_logger.h"
#include "util/status_server.h"

// The bridge's exports the Java loops call, linked in from its objects.
extern "C" {
// C linkage carries no parameter types, so a declaration here that drifts from the bridge's
// definition still links and fails only when called. JNI_OnLoad is declared because the JVM runs
// it by itself only for libraries it loads; with the bridge linked in, ServiceStack has to call
// it.
jint JNI_OnLoad(JavaVM* vm, void* reserved);
void Java_com_kelvane_bridge_Bridge_logToJournald(JNIEnv*, jclass, jint, jstring, jstring, jstring);
void Java_com_kelvane_bridge_Bridge_setupStatusServer(JNIEnv*, jclass);
jstring Java_com_kelvane_bridge_Bridge_getStatusPage(JNIEnv*, jclass, jstring);
jbyteArray Java_com_kelvane_bridge_Bridge_serializeMetricStreams(JNIEnv*, jclass, jobjectArray);
}

namespace kelvane::bench {
namespace {

// Calls made inside one benchmark iteration. The Java side crosses from C++ into Java once per
// iteration and passes this count to the loop there, which spreads the cost of that crossing; the
// C++ side loops as often, so items per second compare.
constexpr int kJournalCallsPerIteration = 100;
// Shared by the status page and the metric streams benchmarks, on both their sides.
constexpr int kPageCallsPerIteration = 10;
constexpr char kMessage[] = "service bridge benchmark record with a few words of text";
constexpr char kPage[] = "/metrics";

// JNINativeMethod keeps its function as a void*, and a function pointer converts to that only
// through reinterpret_cast.
template <typename F>
void* BridgeFn(F* f) {
  return reinterpret_cast<void*>(f);
}

// A benchmark thread's JNI environment: attached for the run unless it already was.
class AttachedThread {
 public:
  // GetEnv answers JNI_EDETACHED on a thread the JVM does not know. The thread that created the
  // JVM is attached already, so attached_ stays false there and the destructor leaves it attached.
  // The local frame collects the references a benchmark makes; without it they would pile up on a
  // thread that stays attached, as no return to Java frees them.
  explicit AttachedThread(JavaVM* vm) : vm_(vm) {
    if (vm->GetEnv(reinterpret_cast<void**>(&env_), JNI_VERSION_10) == JNI_EDETACHED) {
      if (vm->AttachCurrentThread(reinterpret_cast<void**>(&env_), nullptr) != JNI_OK) {
        throw std::runtime_error("cannot attach a thread to the JVM");
      }
      attached_ = true;
    }
    env_->PushLocalFrame(16);
  }
  // Must run on the thread that ran the constructor, as env_ belongs to that thread alone. The
  // frame is popped first because env_ is no longer valid once the thread is detached.
  ~AttachedThread() {
    env_->PopLocalFrame(nullptr);
    if (attached_) vm_->DetachCurrentThread();
  }
  // A copy would pop the frame and detach the thread a second time.
  AttachedThread(const AttachedThread&) = delete;
  AttachedThread& operator=(const AttachedThread&) = delete;
  JNIEnv* env() const { return env_; }

 private:
  JavaVM* const vm_;
  JNIEnv* env_ = nullptr;
  bool attached_ = false;
};

// Prints and clears a pending exception and answers whether there was one. Clearing matters
// because most JNI calls are not allowed while an exception is pending.
bool TakePendingJavaException(JNIEnv* env) {
  if (!env->ExceptionCheck()) return false;
  env->ExceptionDescribe();
  env->ExceptionClear();
  return true;
}

// The pool, the JVM and the Java class; kept until exit.
class ServiceStack {
 public:
  ServiceStack() {
    // The option points into this string, so it has to live until JNI_CreateJavaVM returns.
    std::string class_path = std::string("-Djava.class.path=") + KELVANE_BENCH_CLASSPATH;
    JavaVMOption options[] = {{class_path.data(), nullptr}};
    JavaVMInitArgs arguments{JNI_VERSION_10, 1, options, JNI_FALSE};
    JNIEnv* env = nullptr;
    if (JNI_CreateJavaVM(&vm_, reinterpret_cast<void**>(&env), &arguments) != JNI_OK) {
      throw std::runtime_error("cannot create the JVM");
    }
    // Each signature must match the native method declared in Java, or RegisterNatives fails:
    // "(ILjava/lang/String;...)V" takes an int and strings and returns nothing. The count given to
    // RegisterNatives is written by hand, so a new entry here needs a higher count there.
    const JNINativeMethod natives[] = {
        {const_cast<char*>("logToJournald"),
         const_cast<char*>("(ILjava/lang/String;Ljava/lang/String;Ljava/lang/String;)V"),
         BridgeFn(&Java_com_kelvane_bridge_Bridge_logToJournald)},
        {const_cast<char*>("setupStatusServer"), const_cast<char*>("()V"),
         BridgeFn(&Java_com_kelvane_bridge_Bridge_setupStatusServer)},
        {const_cast<char*>("getStatusPage"),
         const_cast<char*>("(Ljava/lang/String;)Ljava/lang/String;"),
         BridgeFn(&Java_com_kelvane_bridge_Bridge_getStatusPage)},
        {const_cast<char*>("serializeMetricStreams"), const_cast<char*>("([Ljava/lang/String;)[B"),
         BridgeFn(&Java_com_kelvane_bridge_Bridge_serializeMetricStreams)},
    };
    jclass bridge = env->FindClass("com/kelvane/bridge/Bridge");
    if (bridge == nullptr || env->RegisterNatives(bridge, natives, 4) != 0) {
      TakePendingJavaException(env);
      throw std::runtime_error("cannot register the bridge's natives");
    }
    // JNI_OnLoad answers a JNI version, a positive number, on success and a negative one on
    // failure.
    if (JNI_OnLoad(vm_, nullptr) < 0) throw std::runtime_error("the bridge did not load");
    jclass local = env->FindClass("com/kelvane/bench/ServiceBridgeBench");
    if (local == nullptr) {
      TakePendingJavaException(env);
      throw std::runtime_error("cannot find the bench's Java class");
    }
    // A local reference is valid only on the thread that made it, while the benchmark threads all
    // call through bench_. The global reference also keeps the class loaded, and with it the
    // method IDs below valid.
    bench_ = static_cast<jclass>(env->NewGlobalRef(local));
    journal_loop_ = env->GetStaticMethodID(bench_, "journalLoop", "(Ljava/lang/String;I)J");
    page_loop_ = env->GetStaticMethodID(bench_, "statusPageLoop", "(Ljava/lang/String;I)J");
    streams_loop_ = env->GetStaticMethodID(bench_, "metricStreamsLoop", "(I)J");
    // Goes through Java into the native registered above, so it has to come after RegisterNatives
    // and JNI_OnLoad.
    env->CallStaticVoidMethod(bridge, env->GetStaticMethodID(bridge, "setupStatusServer", "()V"));
    if (TakePendingJavaException(env)) throw std::runtime_error("setupStatusServer failed");
  }

  JavaVM* vm() const { return vm_; }
  jclass bench() const { return bench_; }
  jmethodID journal_loop() const { return journal_loop_; }
  jmethodID page_loop() const { return page_loop_; }
  jmethodID streams_loop() const { return streams_loop_; }

 private:
  // Declared first, so the pool exists before the constructor body starts the JVM and the bridge.
  ScopedGlobalBufferPool buffer_pool_;
  JavaVM* vm_ = nullptr;
  jclass bench_ = nullptr;
  jmethodID journal_loop_ = nullptr;
  jmethodID page_loop_ = nullptr;
  jmethodID streams_loop_ = nullptr;
};

// With 8 threads the first caller builds the stack and the others wait in the static's
// initialisation. The benchmarks call this before their timed loop, so starting the JVM is not
// measured.
ServiceStack& GetServiceStack() {
  static ServiceStack* const stack = new ServiceStack();
  return *stack;
}

void BM_JournalJava(benchmark::State& state) {
  ServiceStack& stack = GetServiceStack();
  AttachedThread thread(stack.vm());
  JNIEnv* env = thread.env();
  // Made once per thread outside the timed loop; the frame in AttachedThread releases it.
  jstring message = env->NewStringUTF(kMessage);
  for (auto _ : state) {
    env->CallStaticLongMethod(stack.bench(), stack.journal_loop(), message,
                              kJournalCallsPerIteration);
    if (TakePendingJavaException(env)) state.SkipWithError("journalLoop threw");
  }
  // Each thread reports its own share and the library adds them up: 50 iterations on each of 8
  // threads give 8 * 50 * 100 = 40,000 records.
  state.SetItemsProcessed(state.iterations() * kJournalCallsPerIteration);
}
BENCHMARK(BM_JournalJava)->Name("Journal/java")->Threads(1)->Threads(8)->UseRealTime();

void BM_JournalCpp(benchmark::State& state) {
  // Nothing below uses Java, but the JVM and the pool are up on this side too, whichever benchmark
  // the run starts with.
  GetServiceStack();
  // One logger for all threads, as the static is initialised once, so the 8-thread run includes
  // any contention inside it.
  static JournaldLogger* const logger = new JournaldLogger("java", "not-available", "");
  const std::string message = kMessage;
  const std::string prefix;
  for (auto _ : state) {
    for (int i = 0; i < kJournalCallsPerIteration; ++i) {
      logger->Log(6, __FILE__, __func__, __LINE__, prefix, message, "");
    }
  }
  state.SetItemsProcessed(state.iterations() * kJournalCallsPerIteration);
}
BENCHMARK(BM_JournalCpp)->Name("Journal/cpp")->Threads(1)->Threads(8)->UseRealTime();

void BM_StatusPageJava(benchmark::State& state) {
  ServiceStack& stack = GetServiceStack();
  AttachedThread thread(stack.vm());
  JNIEnv* env = thread.env();
  jstring uri = env->NewStringUTF(kPage);
  int64_t characters = 0;
  for (auto _ : state) {
    characters +=
        env->CallStaticLongMethod(stack.bench(), stack.page_loop(), uri, kPageCallsPerIteration);
    if (TakePendingJavaException(env)) state.SkipWithError("statusPageLoop threw");
  }
  benchmark::DoNotOptimize(characters);
  state.SetItemsProcessed(state.iterations() * kPageCallsPerIteration);
}
BENCHMARK(BM_StatusPageJava)->Name("StatusPage/java")->UseRealTime();

void BM_StatusPageCpp(benchmark::State& state) {
  GetServiceStack();
  StatusServer* server = GetGlobalStatusServer();
  int64_t characters = 0;
  for (auto _ : state) {
    for (int i = 0; i < kPageCallsPerIteration; ++i) {
      // A fresh string for each call, so its construction and filling count as part of the call.
      std::string content_type;
      characters += static_cast<int64_t>(server->HandleRequest(kPage, &content_type).size());
    }
  }
  benchmark::DoNotOptimize(characters);
  state.SetItemsProcessed(state.iterations() * kPageCallsPerIteration);
  // Average page size: 4,000,000 bytes over 200 iterations of 10 calls give 2,000. The casts come
  // before the division to keep the fraction.
  state.counters["bytes_per_call"] =
      static_cast<double>(characters) /
      static_cast<double>(state.iterations() * kPageCallsPerIteration);
}
BENCHMARK(BM_StatusPageCpp)->Name("StatusPage/cpp")->UseRealTime();

void BM_MetricStreamsJava(benchmark::State& state) {
  ServiceStack& stack = GetServiceStack();
  AttachedThread thread(stack.vm());
  JNIEnv* env = thread.env();
  int64_t bytes = 0;
  for (auto _ : state) {
    bytes += env->CallStaticLongMethod(stack.bench(), stack.streams_loop(), kPageCallsPerIteration);
    if (TakePendingJavaException(env)) state.SkipWithError("metricStreamsLoop threw");
  }
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(state.iterations() * kPageCallsPerIteration);
}
BENCHMARK(BM_MetricStreamsJava)->Name("MetricStreams/java")->UseRealTime();

void BM_MetricStreamsCpp(benchmark::State& state) {
  GetServiceStack();
  int64_t bytes = 0;
  for (auto _ : state) {
    for (int i = 0; i < kPageCallsPerIteration; ++i) {
      // The collected message and its serialised string are built and dropped in every call, so
      // their allocation is in the measured time; only the size is kept.
      bytes += static_cast<int64_t>(CollectMetricStreams({}).SerializeAsString().size());
    }
  }
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(state.iterations() * kPageCallsPerIteration);
  state.counters["bytes_per_call"] =
      static_cast<double>(bytes) / static_cast<double>(state.iterations() * kPageCallsPerIteration);
}
BENCHMARK(BM_MetricStreamsCpp)->Name("MetricStreams/cpp")->UseRealTime();

}  // namespace
}  // namespace kelvane::bench

// No setup is needed in main: the pool and the JVM come up with the first benchmark that runs, so
// merely listing the benchmarks starts no JVM.
BENCHMARK_MAIN();

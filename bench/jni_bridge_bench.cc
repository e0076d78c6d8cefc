// The JNI client bridge from Java against its yardsticks. The program embeds a JVM, registers
// the bridge's natives (linked into this program) and the peer native of the Java class
// com.kelvane.bench.BridgeBench, and drives that class's loops; the stand-in clusters and the
// C++ adapter run in this process. Compare sides of one invocation only.
//  - Frame/read: JniAdapterBridge.read of length 0, each thread on an open file of its own,
//    the whole frame (scope and metrics, retry mode, handle, buffer checks, operation
//    context, adapter read);
//    Frame/empty: a native of ours with read's arguments and an empty body. Both from 1, 8
//    and 16 Java threads (attached benchmark threads running Java loops); items are calls.
//  - Sequential/*: 1 MiB reads and writes (each iteration's 64 writes end with an fsync) of a
//    1 GiB file (replication 1, one storage device) from Java through the bridge, from C++
//    through HighlevelAdapter, and raw loopback TCP 1 MiB request/response (a 64-byte answer
//    to a 1 MiB write, a 1 MiB answer to a 64-byte read). Each side's file is written whole
//    and synced, untimed, before its first write or read run, so that a write run overwrites
//    data the device holds whatever ran before it (else the first run to come was a first
//    write); the one-thread write rows report what the first-write rows report (below).
//    .../threads:8 the same from eight
//    threads, each on a file of its own (128 MiB, written whole and synced untimed before its
//    first run as above) or a connection of its own; the Java rows of
//    eight threads report CPU milliseconds and context switches per MiB of the calling
//    threads, the library's threads and the stand-in's, and the reads that missed the cache
//    and the objects prefetched per MiB.
//  - FirstWrite/cpp: 64 MiB of new data into a new file per iteration, 48 iterations (write,
//    fsync, close; the file is created untimed before, as the overwrite's is open before its
//    loop, and removed untimed afterwards, its data's deletion on the device awaited; one such
//    file is written untimed before the first run; "close_us" is the close's time per file),
//    against FirstWrite/cpp_overwrite: the same 64 MiB written again over an existing file's
//    data (written once before its loop), as many times; FirstWrite/cpp_overwrite_reopened:
//    that overwrite with its file opened anew (untimed) and closed (timed) per iteration, as
//    the first write's is, so that both start with a new stripe cache and its dirty-object
//    limit. After each new file FirstWrite/cpp also runs both overwrites once, outside its
//    time and counts, and reports their times per 64 MiB ("overwrite_ms",
//    "overwrite_reopened_ms") and the first write's speed over theirs
//    ("speed_over_overwrite", "speed_over_reopened"): the row's ratios with all sides under
//    the same load and after the same earlier rows. All report page faults and context
//    switches (over the loop, untimed steps included) and CPU time (timed steps only) per MiB
//    of the library's threads and of the stand-in's, and the requests the stand-ins received
//    per MiB.
//  - SmallFiles/java: create, write 4 KiB and close of a new file from Java;
//    SmallFiles/java_getattr: the same with a getAttr (attributes, xattrs, ACL) after the
//    close; SmallFiles/java_files_shm: create, write, close and stat with java.nio.file.Files
//    on /dev/shm; SmallFiles/bare: the requests the Java run (SmallFiles/java) sent per file
//    (counted at the stand-ins), replayed through the generated clients; after every 50 bare
//    files it makes 50 Java files as SmallFiles/java does (outside its time) and reports
//    their time per file ("java_us") and "java_over_bare": the row's ratio with both sides
//    under the same conditions. The rows of both report the calling thread's CPU time,
//    sleeps, preemptions and page faults per file (the bare row's of its bare files only),
//    and the context switches of the library's threads and of the stand-in's, so that
//    hand-offs show beside the time.
//  - ReadFiles/java: open, read 4 KiB and close of an existing file from Java, against
//    ReadFiles/bare (its requests replayed, paired with Java reads of the same files as
//    SmallFiles/bare is with Java files: "java_us", "java_over_bare") and
//    ReadFiles/java_files_shm (java.nio on /dev/shm); the first two report as the small-file
//    rows do.
//    The bridge's small-file and read rows first run 300 files of their own untimed, one per
//    call as their loops do, so that no repetition measures the JVM's loading and compiling.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <jni.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <barrier>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cache/object_cache_metrics.h"
#include "cache/read_result.h"
#include "inode_bench_support.h"
#include "net/scoped_global_buffer_pool.h"
#include "pbrpc/RPC.pb.h"
#include "posix/fuse_options.h"
#include "posix/highlevel_adapter.h"
#include "rpc/rpc_channel_factory.h"
#include "rpc_bench_support.h"
#include "small_file_recipe.h"
#include "standin/cluster.h"
#include "standin/metadata_service.h"
#include "standin/storage_service.h"
#include "standin_client_options.h"
#include "volume/client_implementation.h"
#include "standin_cpu_reporter.h"
#include "thread_cpu.h"

// The bridge's exports the Java loops call, linked in from its objects.
extern "C" {
jint JNI_OnLoad(JavaVM* vm, void* reserved);
jlong Java_com_kelvane_client_JniAdapterBridge_createAdapter(JNIEnv*, jclass, jobjectArray,
                                                             jobjectArray, jint, jboolean,
                                                             jbyteArray);
jboolean Java_com_kelvane_client_JniAdapterBridge_releaseAdapter(JNIEnv*, jclass, jlong);
jlong Java_com_kelvane_client_JniAdapterBridge_create(JNIEnv*, jclass, jlong, jint, jbyteArray,
                                                      jbyteArray, jint, jint, jlong, jbyteArray);
jint Java_com_kelvane_client_JniAdapterBridge_open(JNIEnv*, jclass, jlong, jint, jbyteArray,
                                                   jbyteArray, jint, jobject, jboolean, jboolean,
                                                   jbyteArray, jboolean);
jint Java_com_kelvane_client_JniAdapterBridge_read(JNIEnv*, jclass, jlong, jint, jlong, jlong,
                                                   jint, jobject);
jint Java_com_kelvane_client_JniAdapterBridge_nativeWrite(JNIEnv*, jclass, jlong, jint, jlong,
                                                          jlong, jobject, jlong, jlong);
jint Java_com_kelvane_client_JniAdapterBridge_close(JNIEnv*, jclass, jlong, jint, jbyteArray,
                                                    jlong);
jint Java_com_kelvane_client_JniAdapterBridge_getAttr(JNIEnv*, jclass, jlong, jint, jbyteArray,
                                                      jbyteArray, jboolean, jboolean, jboolean,
                                                      jobject);
jint Java_com_kelvane_client_JniAdapterBridge_fsync(JNIEnv*, jclass, jlong, jint, jlong,
                                                    jboolean);
}

namespace kelvane::bench {
namespace {

constexpr char kUser[] = "bench-user";
constexpr int kFrameCallsPerIteration = 1000;
constexpr int kMaxFrameThreads = 16;
constexpr int64_t kChunk = 1 << 20;
constexpr int kChunksPerIteration = 64;
constexpr int64_t kFileSize = int64_t{1} << 30;
constexpr int kSequentialIterations = static_cast<int>(kFileSize / (kChunk * kChunksPerIteration));
// 3 GiB per first-write row: on a shared machine their ratio is otherwise mostly the load's.
constexpr int kFirstWriteIterations = 3 * kSequentialIterations;
constexpr size_t kSmallFileSize = 4096;
constexpr int64_t kSmallFiles = 2000;
constexpr int kThreads = 8;
constexpr int64_t kThreadFileSize = int64_t{128} << 20;
constexpr int kThreadIterations = 4;

using standin::MetadataService;
using standin::StorageCluster;

// The peer of the frame: read's arguments, nothing done.
jint EmptyRead(JNIEnv*, jclass, jlong, jint, jlong, jlong, jint, jobject) { return 0; }

template <typename F>
void* Fn(F* f) {
  return reinterpret_cast<void*>(f);
}

standin::ClusterOptions ClusterOptionsFor(int devices, bool record) {
  standin::ClusterOptions options;
  options.storage_devices = devices;
  options.volume_owner = kUser;
  options.record_requests = record;
  return options;
}

// A benchmark thread's JNI environment: attached for the run unless it already was.
class JavaThread {
 public:
  explicit JavaThread(JavaVM* vm) : vm_(vm) {
    if (vm->GetEnv(reinterpret_cast<void**>(&env_), JNI_VERSION_10) == JNI_EDETACHED) {
      if (vm->AttachCurrentThread(reinterpret_cast<void**>(&env_), nullptr) != JNI_OK) {
        throw std::runtime_error("cannot attach a thread to the JVM");
      }
      attached_ = true;
    }
    env_->PushLocalFrame(16);
  }
  ~JavaThread() {
    env_->PopLocalFrame(nullptr);
    if (attached_) vm_->DetachCurrentThread();
  }
  JavaThread(const JavaThread&) = delete;
  JavaThread& operator=(const JavaThread&) = delete;
  JNIEnv* env() const { return env_; }

 private:
  JavaVM* const vm_;
  JNIEnv* env_ = nullptr;
  bool attached_ = false;
};

// A pending Java exception is described on stderr and cleared; true when there was one.
bool TakeJavaException(JNIEnv* env) {
  if (!env->ExceptionCheck()) return false;
  env->ExceptionDescribe();
  env->ExceptionClear();
  return true;
}

// The clusters, the JVM, the adapters and the Java classes' methods; kept until exit (the
// clients' threads may still reach them).
class Stack {
 public:
  Stack() {
    big_uuid_ = big_cluster_.CreateVolume("big");
    MetadataService::StorageLayout layout;
    layout.segments[0].replication_factor = 1;
    layout.segments[0].devices = {{1}};
    big_cluster_.metadata(big_uuid_)->SetStorageLayout(layout);
    small_uuid_ = small_cluster_.CreateVolume("small");
    small_cluster_.metadata(small_uuid_)->MakeDirectory(MetadataService::kRootId, "files");

    UseStandinRegistry(&options_, big_cluster_.registry_address());
    {
      ScopedExplicitNamesContext context(kUser);
      adapter_ = std::make_unique<HighlevelAdapter>("bench_adapter", &options_,
                                                    kServiceTypeClient, nullptr, nullptr);
      adapter_->CreateClient();
    }
    pbrpc::UserCredentials credentials;
    credentials.set_username(kUser);
    credentials.add_groups(kUser);
    credentials_ = credentials.SerializeAsString();
    StartJvm();
  }

  JavaVM* vm() const { return vm_; }
  jclass bench() const { return bench_; }
  jmethodID method(const char* name, const char* signature) const {
    JNIEnv* env = nullptr;
    vm_->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_10);
    return env->GetStaticMethodID(bench_, name, signature);
  }
  HighlevelAdapter* adapter() { return adapter_.get(); }
  jlong java_big_adapter() const { return java_big_adapter_; }
  jlong java_small_adapter() const { return java_small_adapter_; }
  jbyteArray credentials() const { return credentials_array_; }
  MetadataService* small_metadata() { return small_cluster_.metadata(small_uuid_); }
  StorageCluster& small_storage() { return small_cluster_.storage(); }
  StorageCluster& big_storage() { return big_cluster_.storage(); }
  const std::string& small_uuid() const { return small_uuid_; }

  RpcChannelFactory* bare_channels() {
    if (bare_channels_ == nullptr) {
      bare_channels_ = MakeBareChannels(small_cluster_.registry_address());
    }
    return bare_channels_.get();
  }

 private:
  void StartJvm() {
    std::string class_path = std::string("-Djava.class.path=") + KELVANE_BENCH_CLASSPATH;
    JavaVMOption options[] = {{class_path.data(), nullptr}};
    JavaVMInitArgs arguments{JNI_VERSION_10, 1, options, JNI_FALSE};
    JNIEnv* env = nullptr;
    if (JNI_CreateJavaVM(&vm_, reinterpret_cast<void**>(&env), &arguments) != JNI_OK) {
      throw std::runtime_error("cannot create the JVM");
    }
    // The natives, as the library's loading would bind them.
    const JNINativeMethod bridge[] = {
        {const_cast<char*>("createAdapter"),
         const_cast<char*>("([Ljava/lang/String;[Ljava/lang/String;IZ[B)J"),
         Fn(&Java_com_kelvane_client_JniAdapterBridge_createAdapter)},
        {const_cast<char*>("releaseAdapter"), const_cast<char*>("(J)Z"),
         Fn(&Java_com_kelvane_client_JniAdapterBridge_releaseAdapter)},
        {const_cast<char*>("create"), const_cast<char*>("(JI[B[BIIJ[B)J"),
         Fn(&Java_com_kelvane_client_JniAdapterBridge_create)},
        {const_cast<char*>("open"), const_cast<char*>("(JI[B[BILjava/nio/ByteBuffer;ZZ[BZ)I"),
         Fn(&Java_com_kelvane_client_JniAdapterBridge_open)},
        {const_cast<char*>("read"), const_cast<char*>("(JIJJILjava/nio/ByteBuffer;)I"),
         Fn(&Java_com_kelvane_client_JniAdapterBridge_read)},
        {const_cast<char*>("nativeWrite"), const_cast<char*>("(JIJJLjava/nio/ByteBuffer;JJ)I"),
         Fn(&Java_com_kelvane_client_JniAdapterBridge_nativeWrite)},
        {const_cast<char*>("close"), const_cast<char*>("(JI[BJ)I"),
         Fn(&Java_com_kelvane_client_JniAdapterBridge_close)},
        {const_cast<char*>("getAttr"), const_cast<char*>("(JI[B[BZZZLjava/nio/ByteBuffer;)I"),
         Fn(&Java_com_kelvane_client_JniAdapterBridge_getAttr)},
        {const_cast<char*>("fsync"), const_cast<char*>("(JIJZ)I"),
         Fn(&Java_com_kelvane_client_JniAdapterBridge_fsync)},
    };
    jclass bridge_class = env->FindClass("com/kelvane/client/JniAdapterBridge");
    if (bridge_class == nullptr ||
        env->RegisterNatives(bridge_class, bridge, sizeof(bridge) / sizeof(bridge[0])) != 0) {
      TakeJavaException(env);
      throw std::runtime_error("cannot register the bridge's natives");
    }
    if (JNI_OnLoad(vm_, nullptr) < 0) throw std::runtime_error("the bridge did not load");
    jclass local = env->FindClass("com/kelvane/bench/BridgeBench");
    const JNINativeMethod peer[] = {{const_cast<char*>("emptyRead"),
                                     const_cast<char*>("(JIJJILjava/nio/ByteBuffer;)I"),
                                     Fn(&EmptyRead)}};
    if (local == nullptr || env->RegisterNatives(local, peer, 1) != 0) {
      TakeJavaException(env);
      throw std::runtime_error("cannot find the bench's Java class");
    }
    bench_ = static_cast<jclass>(env->NewGlobalRef(local));

    const jmethodID create_adapter =
        method("createAdapter", "(Ljava/lang/String;)J");
    const auto java_adapter = [&](const std::string& registry) {
      jstring text = env->NewStringUTF(registry.c_str());
      const jlong handle = env->CallStaticLongMethod(bench_, create_adapter, text);
      if (TakeJavaException(env) || handle == 0) {
        throw std::runtime_error("createAdapter failed");
      }
      return handle;
    };
    java_big_adapter_ = java_adapter(big_cluster_.registry_address());
    java_small_adapter_ = java_adapter(small_cluster_.registry_address());

    credentials_array_ = static_cast<jbyteArray>(
        env->NewGlobalRef(env->NewByteArray(static_cast<jsize>(credentials_.size()))));
    env->SetByteArrayRegion(credentials_array_, 0, static_cast<jsize>(credentials_.size()),
                            reinterpret_cast<const jbyte*>(credentials_.data()));
  }

  ScopedGlobalBufferPool buffer_pool_;
  standin::Cluster big_cluster_{ClusterOptionsFor(1, /*record=*/false)};
  standin::Cluster small_cluster_{ClusterOptionsFor(3, /*record=*/true)};
  std::string big_uuid_;
  std::string small_uuid_;
  FuseOptions options_;
  std::unique_ptr<HighlevelAdapter> adapter_;
  std::string credentials_;
  JavaVM* vm_ = nullptr;
  jclass bench_ = nullptr;
  jlong java_big_adapter_ = 0;
  jlong java_small_adapter_ = 0;
  jbyteArray credentials_array_ = nullptr;
  std::unique_ptr<RpcChannelFactory> bare_channels_;
};

Stack& GetStack() {
  static Stack* const stack = new Stack();
  return *stack;
}

// ---- The call frame ----

void FrameLoop(benchmark::State& state, const char* loop) {
  Stack& stack = GetStack();
  JavaThread thread(stack.vm());
  JNIEnv* env = thread.env();
  const jmethodID method = stack.method(loop, "(JJLjava/nio/ByteBuffer;I)I");
  static thread_local uint8_t memory[16];
  jobject buffer = env->NewDirectByteBuffer(memory, sizeof(memory));
  // A file per thread, as separate requests of a service read separate files: what the
  // threads share is then the frame and the adapter, not one open file's state.
  static jlong files[kMaxFrameThreads] = {};
  const int index = state.thread_index();
  if (index >= kMaxFrameThreads) {
    state.SkipWithError("more threads than files");
    return;
  }
  if (files[index] == 0) {
    files[index] = env->CallStaticLongMethod(
        stack.bench(), stack.method("create", "(J[BLjava/lang/String;)J"),
        stack.java_big_adapter(), stack.credentials(),
        env->NewStringUTF(("/big/frame-" + std::to_string(index)).c_str()));
    if (TakeJavaException(env) || files[index] <= 0) {
      files[index] = 0;
      state.SkipWithError("cannot create a thread's file");
      return;
    }
  }
  int64_t failures = 0;
  for (auto _ : state) {
    failures += env->CallStaticIntMethod(stack.bench(), method, stack.java_big_adapter(),
                                         files[index], buffer, kFrameCallsPerIteration);
    if (TakeJavaException(env)) ++failures;
  }
  if (failures != 0) state.SkipWithError("a call failed");
  state.SetItemsProcessed(state.iterations() * kFrameCallsPerIteration);
}

void BM_FrameRead(benchmark::State& state) { FrameLoop(state, "readLoop"); }
BENCHMARK(BM_FrameRead)->Name("Frame/read")->Threads(1)->Threads(8)->Threads(16)->UseRealTime();

void BM_FrameEmpty(benchmark::State& state) { FrameLoop(state, "emptyLoop"); }
BENCHMARK(BM_FrameEmpty)->Name("Frame/empty")->Threads(1)->Threads(8)->Threads(16)->UseRealTime();

// ---- Sequential 1 MiB calls ----

// Page faults, context switches and CPU time per MiB of the library's threads (all but the
// stand-in's) and of the stand-in's, the requests the stand-ins received, and the cache's
// write-backs forced by its dirty-object limit, its waits for a write-back in flight and its
// evictions of idle objects (of any file), per MiB from construction to Report; the CPU time
// leaves out what was spent between Pause and Resume (a row's untimed steps: a removal's
// deletion on the device costs about as much CPU as the writes did), and every count leaves
// out what happened between Leave and Return (another side's work run inside the row).
class WriteEvents {
 public:
  // Stops the row's clock (when `state` is not null) and the CPU time counted here.
  void Pause(benchmark::State* state) {
    if (state != nullptr) state->PauseTiming();
    paused_process_ns_ -= ProcessCpuNanos();
    paused_standin_ns_ -= StandinCpuNanos();
  }
  void Resume(benchmark::State* state) {
    paused_process_ns_ += ProcessCpuNanos();
    paused_standin_ns_ += StandinCpuNanos();
    if (state != nullptr) state->ResumeTiming();
  }
  // Stops the row's clock and every count here.
  void Leave(benchmark::State& state) {
    state.PauseTiming();
    left_at_ = Counts::Now(/*clocks_first=*/true);
  }
  void Return(benchmark::State& state) {
    left_ += Counts::Now() - left_at_;
    state.ResumeTiming();
  }

  WriteEvents() : start_(Counts::Now()) {}

  void Report(benchmark::State& state, int64_t bytes) const {
    if (bytes <= 0) return;
    const double mib = static_cast<double>(bytes) / (1 << 20);
    const Counts counts = Counts::Now(/*clocks_first=*/true) - start_ - left_;
    const auto per_mib = [mib](int64_t count) { return static_cast<double>(count) / mib; };
    state.counters["lib_faults_per_mib"] = per_mib(counts.library.minor_faults);
    state.counters["standin_faults_per_mib"] = per_mib(counts.standin.minor_faults);
    state.counters["lib_switches_per_mib"] = per_mib(counts.library.switches);
    state.counters["standin_switches_per_mib"] = per_mib(counts.standin.switches);
    const int64_t standin_ns = counts.standin_ns - paused_standin_ns_;
    state.counters["lib_cpu_us_per_mib"] =
        per_mib(counts.process_ns - paused_process_ns_ - standin_ns) / 1e3;
    state.counters["standin_cpu_us_per_mib"] = per_mib(standin_ns) / 1e3;
    state.counters["rpcs_per_mib"] = per_mib(counts.requests);
    state.counters["forced_writebacks_per_mib"] = per_mib(counts.forced);
    state.counters["writeback_waits_per_mib"] = per_mib(counts.waits);
    state.counters["idle_evictions_per_mib"] = per_mib(counts.idle_evictions);
  }

 private:
  static constexpr char kStandinPrefix[] = "standin-";
  static int64_t ProcessCpuNanos() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
  }

  // What Report counts, read at one moment, or the difference of two readings.
  struct Counts {
    ThreadEvents library;
    ThreadEvents standin;
    int64_t requests = 0;
    int64_t process_ns = 0;
    int64_t standin_ns = 0;
    int64_t forced = 0;
    int64_t waits = 0;
    int64_t idle_evictions = 0;

    // The threads' events are read from /proc, which costs milliseconds of CPU with the
    // JVM's hundreds of threads: `clocks_first` reads the CPU clocks before them (where a
    // span to leave out starts), else after them (where one ends).
    static Counts Now(bool clocks_first = false) {
      Counts counts;
      if (clocks_first) counts.ReadClocks();
      counts.library = ThreadEventsOf(kStandinPrefix, false);
      counts.standin = ThreadEventsOf(kStandinPrefix, true);
      if (!clocks_first) counts.ReadClocks();
      ObjectCacheMetrics& cache = GetObjectCacheMetrics();
      counts.requests = static_cast<int64_t>(standin::RpcServer::RequestsOfAllServers());
      counts.forced = cache.cache_evict_dirty_object.Get();
      counts.waits = cache.cache_blocked_waiting_for_async_write.Get();
      counts.idle_evictions = cache.cache_evict_unused_object.Get();
      return counts;
    }
    void ReadClocks() {
      process_ns = ProcessCpuNanos();
      standin_ns = StandinCpuNanos();
    }
    Counts operator-(const Counts& other) const { return Plus(other, -1); }
    Counts& operator+=(const Counts& other) { return *this = Plus(other, 1); }
    Counts Plus(const Counts& other, int64_t sign) const {
      Counts counts = *this;
      counts.library.minor_faults += sign * other.library.minor_faults;
      counts.library.switches += sign * other.library.switches;
      counts.standin.minor_faults += sign * other.standin.minor_faults;
      counts.standin.switches += sign * other.standin.switches;
      counts.requests += sign * other.requests;
      counts.process_ns += sign * other.process_ns;
      counts.standin_ns += sign * other.standin_ns;
      counts.forced += sign * other.forced;
      counts.waits += sign * other.waits;
      counts.idle_evictions += sign * other.idle_evictions;
      return counts;
    }
  };

  const Counts start_;
  Counts left_;     // summed over the Leave-Return spans
  Counts left_at_;  // at the last Leave
  int64_t paused_process_ns_ = 0;
  int64_t paused_standin_ns_ = 0;
};

// One handle per side, kept between its write and read benchmarks.
jlong java_file = 0;
FileHandle* cpp_file = nullptr;
// Whether all of a side's file holds data (a whole write run or a fill).
bool java_filled = false;
bool cpp_filled = false;

// Opens (creating) the Java side's file once; with `fill`, writes all of it and syncs
// (untimed) unless that was done: a read then never runs before any write, and a write run
// always overwrites data the storage already holds (interleaved repetitions). False when a
// step failed.
bool EnsureJavaFile(Stack& stack, JNIEnv* env, bool fill) {
  bool& filled = java_filled;
  if (java_file <= 0) {
    java_file = env->CallStaticLongMethod(
        stack.bench(), stack.method("create", "(J[BLjava/lang/String;)J"),
        stack.java_big_adapter(), stack.credentials(), env->NewStringUTF("/big/java-file"));
    if (TakeJavaException(env) || java_file <= 0) return false;
  }
  if (!fill || filled) return true;
  std::vector<uint8_t> memory(kChunk, 'w');
  jobject buffer = env->NewDirectByteBuffer(memory.data(), kChunk);
  const jint failures = env->CallStaticIntMethod(
      stack.bench(), stack.method("writeChunksAndSync", "(JJLjava/nio/ByteBuffer;JI)I"),
      stack.java_big_adapter(), java_file, buffer, jlong{0},
      static_cast<jint>(kFileSize / kChunk));
  filled = !TakeJavaException(env) && failures == 0;
  return filled;
}

void BM_JavaWrite(benchmark::State& state) {
  Stack& stack = GetStack();
  JavaThread thread(stack.vm());
  JNIEnv* env = thread.env();
  if (!EnsureJavaFile(stack, env, /*fill=*/true)) {
    state.SkipWithError("cannot write the Java side's file");
    return;
  }
  const jmethodID write = stack.method("writeChunksAndSync", "(JJLjava/nio/ByteBuffer;JI)I");
  std::vector<uint8_t> memory(kChunk, 'w');
  jobject buffer = env->NewDirectByteBuffer(memory.data(), kChunk);
  int64_t offset = 0;
  int64_t failures = 0;
  const WriteEvents events;
  for (auto _ : state) {
    failures += env->CallStaticIntMethod(stack.bench(), write, stack.java_big_adapter(),
                                         java_file, buffer, offset, kChunksPerIteration);
    if (TakeJavaException(env)) ++failures;
    offset = (offset + kChunk * kChunksPerIteration) % kFileSize;
  }
  if (failures != 0) state.SkipWithError("a write failed");
  state.SetBytesProcessed(state.iterations() * kChunksPerIteration * kChunk);
  events.Report(state, state.iterations() * kChunksPerIteration * kChunk);
}
BENCHMARK(BM_JavaWrite)->Name("Sequential/write/java")->Iterations(kSequentialIterations)
    ->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_JavaRead(benchmark::State& state) {
  Stack& stack = GetStack();
  JavaThread thread(stack.vm());
  JNIEnv* env = thread.env();
  if (!EnsureJavaFile(stack, env, /*fill=*/true)) {
    state.SkipWithError("cannot write the Java side's file");
    return;
  }
  const jmethodID read = stack.method("readChunks", "(JJLjava/nio/ByteBuffer;JI)I");
  std::vector<uint8_t> memory(kChunk);
  jobject buffer = env->NewDirectByteBuffer(memory.data(), kChunk);
  int64_t offset = 0;
  int64_t failures = 0;
  for (auto _ : state) {
    failures += env->CallStaticIntMethod(stack.bench(), read, stack.java_big_adapter(), java_file,
                                         buffer, offset, kChunksPerIteration);
    if (TakeJavaException(env)) ++failures;
    offset = (offset + kChunk * kChunksPerIteration) % kFileSize;
  }
  if (failures != 0 || memory[0] != 'w') state.SkipWithError("a read failed");
  state.SetBytesProcessed(state.iterations() * kChunksPerIteration * kChunk);
}
BENCHMARK(BM_JavaRead)->Name("Sequential/read/java")->Iterations(kSequentialIterations)
    ->UseRealTime()->Unit(benchmark::kMillisecond);

// As EnsureJavaFile, for the C++ side's file.
bool EnsureCppFile(HighlevelAdapter* adapter, bool fill) {
  bool& filled = cpp_filled;
  int32_t page_cache_mode = 0;
  if (cpp_file == nullptr && adapter->create("/big/cpp-file", 0644, O_CREAT | O_RDWR, &cpp_file,
                                             &page_cache_mode, "") != 0) {
    return false;
  }
  if (!fill || filled) return true;
  const std::string data(kChunk, 'w');
  for (int64_t offset = 0; offset < kFileSize; offset += kChunk) {
    if (adapter->write(data.data(), kChunk, offset, false, cpp_file, {}) != kChunk) return false;
  }
  if (adapter->fsync(cpp_file, false) != 0) return false;
  filled = true;
  return true;
}

void BM_CppWrite(benchmark::State& state) {
  Stack& stack = GetStack();
  ScopedExplicitNamesContext context(kUser);
  HighlevelAdapter* adapter = stack.adapter();
  if (!EnsureCppFile(adapter, /*fill=*/true)) {
    state.SkipWithError("cannot write the C++ side's file");
    return;
  }
  const std::string data(kChunk, 'w');
  int64_t offset = 0;
  int64_t failures = 0;
  const WriteEvents events;
  for (auto _ : state) {
    for (int i = 0; i < kChunksPerIteration; ++i) {
      if (adapter->write(data.data(), kChunk, offset, false, cpp_file, {}) != kChunk) ++failures;
      offset = (offset + kChunk) % kFileSize;
    }
    if (adapter->fsync(cpp_file, false) != 0) ++failures;
  }
  if (failures != 0) state.SkipWithError("a write failed");
  state.SetBytesProcessed(state.iterations() * kChunksPerIteration * kChunk);
  events.Report(state, state.iterations() * kChunksPerIteration * kChunk);
}
BENCHMARK(BM_CppWrite)->Name("Sequential/write/cpp")->Iterations(kSequentialIterations)
    ->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_CppRead(benchmark::State& state) {
  Stack& stack = GetStack();
  ScopedExplicitNamesContext context(kUser);
  HighlevelAdapter* adapter = stack.adapter();
  if (!EnsureCppFile(adapter, /*fill=*/true)) {
    state.SkipWithError("cannot write the C++ side's file");
    return;
  }
  std::vector<uint8_t> memory(kChunk);
  int64_t offset = 0;
  int64_t failures = 0;
  for (auto _ : state) {
    for (int i = 0; i < kChunksPerIteration; ++i) {
      ReadResultCollector collector(kChunk, memory.data());
      if (adapter->read(collector.GetView(), kChunk, offset, cpp_file, {}) != kChunk) ++failures;
      offset = (offset + kChunk) % kFileSize;
    }
  }
  if (failures != 0 || memory[0] != 'w') state.SkipWithError("a read failed");
  state.SetBytesProcessed(state.iterations() * kChunksPerIteration * kChunk);
}
BENCHMARK(BM_CppRead)->Name("Sequential/read/cpp")->Iterations(kSequentialIterations)
    ->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_RawTcpWrite(benchmark::State& state) {
  RawServer server(kSmallSize, kLargeSize);
  const int fd = ConnectLoopback(server.port());
  PingPong(state, fd, std::string(kLargeSize, 'q'), kSmallSize, 1);
  close(fd);
}
BENCHMARK(BM_RawTcpWrite)->Name("Sequential/write/raw_tcp")->UseRealTime();

void BM_RawTcpRead(benchmark::State& state) { RawTcpMebibyteResponse(state); }
BENCHMARK(BM_RawTcpRead)->Name("Sequential/read/raw_tcp")->UseRealTime();

// ---- Eight threads, each on a file or a connection of its own ----

// Each thread's file, kept between the write and read runs; filled once wholly written.
jlong thread_files[kThreads] = {};
bool thread_filled[kThreads] = {};

// Passed once per run by each of its threads after its file is ready.
std::barrier<>& FillBarrier() {
  static std::barrier<>* const barrier = new std::barrier<>(kThreads);
  return *barrier;
}

// Opens (creating) the calling thread's file; with `fill`, writes all of it first (untimed).
bool EnsureThreadFile(Stack& stack, JNIEnv* env, int index, bool fill) {
  if (thread_files[index] <= 0) {
    thread_files[index] = env->CallStaticLongMethod(
        stack.bench(), stack.method("create", "(J[BLjava/lang/String;)J"),
        stack.java_big_adapter(), stack.credentials(),
        env->NewStringUTF(("/big/java-thread-" + std::to_string(index)).c_str()));
    if (TakeJavaException(env) || thread_files[index] <= 0) return false;
  }
  if (!fill || thread_filled[index]) return true;
  std::vector<uint8_t> memory(kChunk, 't');
  jobject buffer = env->NewDirectByteBuffer(memory.data(), kChunk);
  const jint failures = env->CallStaticIntMethod(
      stack.bench(), stack.method("writeChunksAndSync", "(JJLjava/nio/ByteBuffer;JI)I"),
      stack.java_big_adapter(), thread_files[index], buffer, jlong{0},
      static_cast<jint>(kThreadFileSize / kChunk));
  thread_filled[index] = !TakeJavaException(env) && failures == 0;
  return thread_filled[index];
}

// Where the CPU of the eight-thread rows goes: the library's pool and I/O threads (named
// "K-..."), the stand-in's threads, and the calling threads, with their context switches.
// Pool threads that end during a run are not counted.
struct ThreadGroups {
  double library_cpu_s = 0;
  int64_t library_switches = 0;
  int64_t standin_cpu_ns = 0;
  int64_t standin_switches = 0;
  // Reads that found their blocks missing and asked the storage service on the reading
  // thread, and objects the prefetchers read.
  int64_t misses = 0;
  int64_t prefetched = 0;

  static ThreadGroups Now() {
    ObjectCacheMetrics& cache = GetObjectCacheMetrics();
    return {ThreadCpuSeconds("K-"),
            ThreadEventsOf("K-", true).switches,
            StandinCpuNanos(),
            ThreadEventsOf("standin-", true).switches,
            cache.storage_read_cache_misses.Get(),
            cache.cache_objects_prefetched.Get()};
  }
};

// Per MiB of the whole run: each thread adds its own share of the callers' counters (the
// framework sums counters over threads); thread 0 adds the groups'.
void ReportThreadGroups(benchmark::State& state, const ThreadUsage& caller_start,
                        const std::optional<ThreadGroups>& groups_start) {
  const double mib = static_cast<double>(state.iterations() * kChunksPerIteration * kThreads);
  if (mib <= 0) return;
  const ThreadUsage caller = ThreadUsage::Now() - caller_start;
  state.counters["caller_cpu_ms_per_mib"] = caller.cpu_us / 1e3 / mib;
  state.counters["caller_switches_per_mib"] = (caller.waits + caller.preemptions) / mib;
  if (!groups_start.has_value()) return;
  const ThreadGroups groups = ThreadGroups::Now();
  state.counters["lib_cpu_ms_per_mib"] =
      (groups.library_cpu_s - groups_start->library_cpu_s) * 1e3 / mib;
  state.counters["lib_switches_per_mib"] =
      static_cast<double>(groups.library_switches - groups_start->library_switches) / mib;
  state.counters["standin_cpu_ms_per_mib"] =
      static_cast<double>(groups.standin_cpu_ns - groups_start->standin_cpu_ns) / 1e6 / mib;
  state.counters["standin_switches_per_mib"] =
      static_cast<double>(groups.standin_switches - groups_start->standin_switches) / mib;
  state.counters["read_misses_per_mib"] =
      static_cast<double>(groups.misses - groups_start->misses) / mib;
  state.counters["prefetched_per_mib"] =
      static_cast<double>(groups.prefetched - groups_start->prefetched) / mib;
}

void ThreadSequential(benchmark::State& state, bool write) {
  Stack& stack = GetStack();
  JavaThread thread(stack.vm());
  JNIEnv* env = thread.env();
  const int index = state.thread_index();
  // Writes too overwrite a file written and synced before their first run, as the one-thread
  // rows do: otherwise the first run to come writes new data, at a fraction of the speed.
  const bool ready = EnsureThreadFile(stack, env, index, /*fill=*/true);
  // The groups' counters are read after every thread's fill, which spends CPU untimed.
  FillBarrier().arrive_and_wait();
  if (!ready) {
    state.SkipWithError("cannot prepare a thread's file");
    return;
  }
  std::optional<ThreadGroups> groups_start;
  if (index == 0) groups_start = ThreadGroups::Now();
  const ThreadUsage caller_start = ThreadUsage::Now();
  const jmethodID method =
      write ? stack.method("writeChunksAndSync", "(JJLjava/nio/ByteBuffer;JI)I")
            : stack.method("readChunks", "(JJLjava/nio/ByteBuffer;JI)I");
  std::vector<uint8_t> memory(kChunk, 't');
  jobject buffer = env->NewDirectByteBuffer(memory.data(), kChunk);
  int64_t offset = 0;
  int64_t failures = 0;
  for (auto _ : state) {
    failures += env->CallStaticIntMethod(stack.bench(), method, stack.java_big_adapter(),
                                         thread_files[index], buffer, offset,
                                         kChunksPerIteration);
    if (TakeJavaException(env)) ++failures;
    offset = (offset + kChunk * kChunksPerIteration) % kThreadFileSize;
  }
  if (failures != 0 || memory[0] != 't') state.SkipWithError("a call failed");
  ReportThreadGroups(state, caller_start, groups_start);
  if (write && failures == 0 &&
      state.iterations() * kChunksPerIteration * kChunk >= kThreadFileSize) {
    thread_filled[index] = true;
  }
  state.SetBytesProcessed(state.iterations() * kChunksPerIteration * kChunk);
}

void BM_JavaWriteThreads(benchmark::State& state) { ThreadSequential(state, /*write=*/true); }
BENCHMARK(BM_JavaWriteThreads)->Name("Sequential/write/java")->Threads(kThreads)
    ->Iterations(kThreadIterations)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_JavaReadThreads(benchmark::State& state) { ThreadSequential(state, /*write=*/false); }
BENCHMARK(BM_JavaReadThreads)->Name("Sequential/read/java")->Threads(kThreads)
    ->Iterations(kThreadIterations)->UseRealTime()->Unit(benchmark::kMillisecond);

// One server for all threads of a run; each thread calls on a connection of its own.
void RawTcpThreads(benchmark::State& state, size_t request_size, size_t response_size) {
  static RawServer* write_server = new RawServer(kSmallSize, kLargeSize);
  static RawServer* read_server = new RawServer(kLargeSize);
  RawServer* server = request_size == kLargeSize ? write_server : read_server;
  const int fd = ConnectLoopback(server->port());
  PingPong(state, fd, std::string(request_size, 'q'), response_size, 1);
  close(fd);
}

void BM_RawTcpWriteThreads(benchmark::State& state) {
  RawTcpThreads(state, kLargeSize, kSmallSize);
}
BENCHMARK(BM_RawTcpWriteThreads)->Name("Sequential/write/raw_tcp")->Threads(kThreads)
    ->UseRealTime();

void BM_RawTcpReadThreads(benchmark::State& state) {
  RawTcpThreads(state, kSmallSize, kLargeSize);
}
BENCHMARK(BM_RawTcpReadThreads)->Name("Sequential/read/raw_tcp")->Threads(kThreads)
    ->UseRealTime();

// ---- First writes ----

using WriteClock = std::chrono::steady_clock;

// 64 MiB in 1 MiB writes from `offset` on, then an fsync; the number of failed calls.
int64_t WriteAndSync(HighlevelAdapter* adapter, FileHandle* file, int64_t offset) {
  static const std::string data(kChunk, 'f');
  int64_t failures = 0;
  for (int i = 0; i < kChunksPerIteration; ++i) {
    if (adapter->write(data.data(), kChunk, offset + i * kChunk, false, file, {}) != kChunk) {
      ++failures;
    }
  }
  if (adapter->fsync(file, false) != 0) ++failures;
  return failures;
}

// Writes and syncs the file's data, then closes it, adding the close's time to `close_ns`
// unless it is null and the whole time to `total_ns` unless it is null. The number of failed
// steps.
int64_t WriteSyncAndClose(HighlevelAdapter* adapter, FileHandle* file, int64_t* close_ns,
                          int64_t* total_ns = nullptr) {
  const auto start = WriteClock::now();
  int64_t failures = WriteAndSync(adapter, file, 0);
  const auto close_start = WriteClock::now();
  if (adapter->release(0, &file) != 0) ++failures;
  const auto end = WriteClock::now();
  const auto ns = [](WriteClock::duration time) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(time).count();
  };
  if (close_ns != nullptr) *close_ns += ns(end - close_start);
  if (total_ns != nullptr) *total_ns += ns(end - start);
  return failures;
}

// Creates `path` (untimed: the overwrite's file is open before its loop), writes and syncs
// 64 MiB of new data into it and closes it (the time of the close is added to `close_ns`, the
// whole time of the write, sync and close to `total_ns`); then removes it, untimed, and waits
// until the device has deleted its data (that runs in the background), so that no deletion
// overlaps the next file's writes. The untimed steps pause `events` too. The number of failed
// steps.
int64_t WriteNewFile(benchmark::State* state, WriteEvents* events, Stack& stack,
                     const std::string& path, int64_t kept_bytes, int64_t* close_ns = nullptr,
                     int64_t* total_ns = nullptr) {
  HighlevelAdapter* adapter = stack.adapter();
  FileHandle* file = nullptr;
  int32_t page_cache_mode = 0;
  events->Pause(state);
  const int created = adapter->create(path.c_str(), 0644, O_CREAT | O_EXCL | O_RDWR, &file,
                                      &page_cache_mode, "");
  events->Resume(state);
  if (created != 0) return 1;
  int64_t failures = WriteSyncAndClose(adapter, file, close_ns, total_ns);
  events->Pause(state);
  if (adapter->unlink(path.c_str()) != 0) ++failures;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (stack.big_storage().StoredBytes() > kept_bytes) {
    if (std::chrono::steady_clock::now() > give_up) {
      ++failures;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  events->Resume(state);
  return failures;
}

// The file FirstWrite/cpp_overwrite writes over, open from its first use to exit and written
// whole once then; null when a step failed.
FileHandle* KeptOpenOverwrittenFile(HighlevelAdapter* adapter) {
  static FileHandle* file = nullptr;
  if (file == nullptr) {
    int32_t page_cache_mode = 0;
    if (adapter->create("/big/overwritten", 0644, O_CREAT | O_RDWR, &file, &page_cache_mode,
                        "") != 0) {
      return file = nullptr;
    }
    if (WriteAndSync(adapter, file, 0) != 0) return file = nullptr;
  }
  return file;
}

// The file FirstWrite/cpp_overwrite_reopened writes over, written whole once and closed on its
// first use; its path, or null when a step failed.
const char* ReopenedOverwrittenFile(HighlevelAdapter* adapter) {
  static constexpr char kPath[] = "/big/overwritten-reopened";
  static bool written = false;
  if (!written) {
    FileHandle* file = nullptr;
    int32_t page_cache_mode = 0;
    if (adapter->create(kPath, 0644, O_CREAT | O_RDWR, &file, &page_cache_mode, "") != 0) {
      return nullptr;
    }
    int64_t failures = WriteAndSync(adapter, file, 0);
    if (adapter->release(0, &file) != 0) ++failures;
    if (failures != 0) return nullptr;
    written = true;
  }
  return kPath;
}

// Opens the reopened overwrite's file (pausing `events` when `state` is not null, as that row
// leaves its open untimed), overwrites, syncs and closes it, adding the close's and the whole
// time as WriteSyncAndClose does. The number of failed steps.
int64_t OverwriteReopened(benchmark::State* state, WriteEvents* events,
                          HighlevelAdapter* adapter, const char* path, int64_t* close_ns,
                          int64_t* total_ns = nullptr) {
  FileHandle* file = nullptr;
  int32_t page_cache_mode = 0;
  if (state != nullptr) events->Pause(state);
  const int opened =
      adapter->open(path, O_RDWR, &file, &page_cache_mode, false, false, nullptr, false);
  if (state != nullptr) events->Resume(state);
  if (opened != 0) return 1;
  return WriteSyncAndClose(adapter, file, close_ns, total_ns);
}

// The first-write rows' end: the error, the mean close time, the bytes and the write events.
void ReportFirstWriteRow(benchmark::State& state, int64_t failures, int64_t close_ns,
                         const WriteEvents& events) {
  if (failures != 0) state.SkipWithError("a step failed");
  if (state.iterations() > 0) {
    state.counters["close_us"] =
        static_cast<double>(close_ns) / 1e3 / static_cast<double>(state.iterations());
  }
  state.SetBytesProcessed(state.iterations() * kChunksPerIteration * kChunk);
  events.Report(state, state.iterations() * kChunksPerIteration * kChunk);
}

void BM_FirstWrite(benchmark::State& state) {
  Stack& stack = GetStack();
  ScopedExplicitNamesContext context(kUser);
  HighlevelAdapter* adapter = stack.adapter();
  static int next_file = 0;
  static bool warmed = false;
  FileHandle* const kept_open = KeptOpenOverwrittenFile(adapter);
  const char* const reopened = ReopenedOverwrittenFile(adapter);
  if (kept_open == nullptr || reopened == nullptr) {
    state.SkipWithError("cannot write the files to overwrite");
    return;
  }
  int64_t failures = 0;
  const int64_t kept_bytes = stack.big_storage().StoredBytes();
  // One file untimed first, as the overwrite's file is written before its loop: the memory
  // that both sides' pools grow to on a first 64 MiB counts in neither row.
  if (!warmed) {
    WriteEvents unused;
    failures += WriteNewFile(nullptr, &unused, stack, "/big/first-write-warm-up", kept_bytes);
    warmed = true;
  }
  WriteEvents events;
  int64_t close_ns = 0;
  int64_t first_ns = 0;
  int64_t overwrite_ns = 0;
  int64_t reopened_ns = 0;
  int64_t unused_close_ns = 0;
  for (auto _ : state) {
    failures += WriteNewFile(&state, &events, stack,
                             "/big/first-write-" + std::to_string(next_file++), kept_bytes,
                             &close_ns, &first_ns);
    // Both overwrites once per new file, outside the row's time and counts: the ratios then
    // compare the sides under the same load and after the same earlier rows, where the rows
    // apart run seconds and, in interleaved repetitions, other rows apart.
    events.Leave(state);
    const auto start = WriteClock::now();
    failures += WriteAndSync(adapter, kept_open, 0);
    overwrite_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(
                        WriteClock::now() - start).count();
    failures += OverwriteReopened(nullptr, &events, adapter, reopened, &unused_close_ns,
                                  &reopened_ns);
    events.Return(state);
    if (failures != 0) break;
  }
  ReportFirstWriteRow(state, failures, close_ns, events);
  if (failures == 0 && first_ns > 0) {
    const double iterations = static_cast<double>(state.iterations());
    state.counters["overwrite_ms"] = static_cast<double>(overwrite_ns) / 1e6 / iterations;
    state.counters["overwrite_reopened_ms"] = static_cast<double>(reopened_ns) / 1e6 / iterations;
    state.counters["speed_over_overwrite"] =
        static_cast<double>(overwrite_ns) / static_cast<double>(first_ns);
    state.counters["speed_over_reopened"] =
        static_cast<double>(reopened_ns) / static_cast<double>(first_ns);
  }
}
BENCHMARK(BM_FirstWrite)->Name("FirstWrite/cpp")->Iterations(kFirstWriteIterations)
    ->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Overwrite(benchmark::State& state) {
  Stack& stack = GetStack();
  ScopedExplicitNamesContext context(kUser);
  HighlevelAdapter* adapter = stack.adapter();
  FileHandle* const file = KeptOpenOverwrittenFile(adapter);
  if (file == nullptr) {
    state.SkipWithError("cannot write the file to overwrite");
    return;
  }
  int64_t failures = 0;
  const WriteEvents events;
  for (auto _ : state) failures += WriteAndSync(adapter, file, 0);
  if (failures != 0) state.SkipWithError("a step failed");
  state.SetBytesProcessed(state.iterations() * kChunksPerIteration * kChunk);
  events.Report(state, state.iterations() * kChunksPerIteration * kChunk);
}
BENCHMARK(BM_Overwrite)->Name("FirstWrite/cpp_overwrite")->Iterations(kFirstWriteIterations)
    ->UseRealTime()->Unit(benchmark::kMillisecond);

// The overwrite with the first write's open and close: the file is opened anew (untimed) per
// iteration and closed (timed), so that its stripe cache starts as a new file's does, with the
// back-pressure's dirty-object limit at its start; only the data being new separates it from
// FirstWrite/cpp.
void BM_OverwriteReopened(benchmark::State& state) {
  Stack& stack = GetStack();
  ScopedExplicitNamesContext context(kUser);
  HighlevelAdapter* adapter = stack.adapter();
  const char* const path = ReopenedOverwrittenFile(adapter);
  if (path == nullptr) {
    state.SkipWithError("cannot write the file to overwrite");
    return;
  }
  WriteEvents events;
  int64_t failures = 0;
  int64_t close_ns = 0;
  for (auto _ : state) {
    failures += OverwriteReopened(&state, &events, adapter, path, &close_ns);
    if (failures != 0) break;
  }
  ReportFirstWriteRow(state, failures, close_ns, events);
}
BENCHMARK(BM_OverwriteReopened)->Name("FirstWrite/cpp_overwrite_reopened")
    ->Iterations(kFirstWriteIterations)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- Small files ----

// What each Java run sent per file, replayed by its bare run.
std::optional<SmallFileRecipe> write_recipe;
std::optional<SmallFileRecipe> read_recipe;

// Calls BridgeBench.`name` (adapter, credentials, prefix, first, count, buffer[, extra]) once;
// the number of failed steps. The method, the buffers and the prefix are looked up and made on
// the first call only: a Java service calls its loop, it does not look it up per file.
int64_t CallSmallFileLoop(Stack& stack, JNIEnv* env, const char* name, const char* signature,
                          const std::string& prefix, int first, int count, bool with_stat,
                          int expected = -1) {
  static std::vector<uint8_t> data(kSmallFileSize, 's');
  static std::vector<uint8_t> extra(4096);
  const auto global = [env](jobject local) {
    jobject reference = env->NewGlobalRef(local);
    env->DeleteLocalRef(local);
    return reference;
  };
  static const jobject buffer =
      global(env->NewDirectByteBuffer(data.data(), static_cast<jlong>(data.size())));
  static const jobject extra_buffer =
      global(env->NewDirectByteBuffer(extra.data(), static_cast<jlong>(extra.size())));
  // One benchmark thread at a time calls the loops.
  static std::map<std::string, jmethodID> methods;
  static std::map<std::string, jobject> prefixes;
  jmethodID& method = methods[std::string(name) + signature];
  if (method == nullptr) method = stack.method(name, signature);
  jobject& text = prefixes[prefix];
  if (text == nullptr) text = global(env->NewStringUTF(prefix.c_str()));
  jint failures;
  if (with_stat) {
    failures = env->CallStaticIntMethod(stack.bench(), method, stack.java_small_adapter(),
                                        stack.credentials(), text, first, count, buffer,
                                        extra_buffer);
  } else if (expected >= 0) {
    failures = env->CallStaticIntMethod(stack.bench(), method, stack.java_small_adapter(),
                                        stack.credentials(), text, first, count, buffer,
                                        static_cast<jint>(expected));
  } else {
    failures = env->CallStaticIntMethod(stack.bench(), method, stack.java_small_adapter(),
                                        stack.credentials(), text, first, count, buffer);
  }
  const bool thrown = TakeJavaException(env);
  return failures + (thrown ? 1 : 0);
}

constexpr char kCreateWriteClose[] =
    "(J[BLjava/lang/String;IILjava/nio/ByteBuffer;)I";
constexpr char kOpenReadClose[] = "(J[BLjava/lang/String;IILjava/nio/ByteBuffer;I)I";
constexpr char kWithGetattr[] =
    "(J[BLjava/lang/String;IILjava/nio/ByteBuffer;Ljava/nio/ByteBuffer;)I";

// Files a Java row makes or reads untimed before its first loop, one per call as the loop
// does: the JVM then has loaded and linked what the calls need (the protobuf runtime of the
// open answer, the bootstrap of the string concatenation) and compiled the loop, as in a
// service that has run for a while; otherwise the first repetition measures that start.
constexpr int kJavaWarmupFiles = 300;

// Runs `step` for the warm-up files 0 .. kJavaWarmupFiles - 1 unless `*warm`; false when a
// step failed.
template <typename Step>
bool WarmUp(bool* warm, Step step) {
  if (*warm) return true;
  int64_t failures = 0;
  for (int i = 0; i < kJavaWarmupFiles; ++i) failures += step(i);
  *warm = failures == 0;
  return *warm;
}

int next_java_file = 0;

// `count` new files from Java, as SmallFiles/java makes them.
int64_t JavaSmallFiles(Stack& stack, JNIEnv* env, int first, int count) {
  return CallSmallFileLoop(stack, env, "createWriteClose", kCreateWriteClose,
                           "/small/files/java-", first, count, /*with_stat=*/false);
}

void BM_SmallFilesJava(benchmark::State& state) {
  Stack& stack = GetStack();
  JavaThread thread(stack.vm());
  static bool warm = false;
  if (!WarmUp(&warm, [&](int i) {
        return CallSmallFileLoop(stack, thread.env(), "createWriteClose", kCreateWriteClose,
                                 "/small/files/warm-", i, 1, /*with_stat=*/false);
      })) {
    state.SkipWithError("a warm-up step failed");
    return;
  }
  const CallCounts before = StartCounting(stack.small_metadata(), stack.small_storage());
  int64_t failures = 0;
  const CallerUsage caller;
  for (auto _ : state) failures += JavaSmallFiles(stack, thread.env(), next_java_file++, 1);
  caller.Report(state);
  if (failures != 0) {
    state.SkipWithError("a small-file step failed");
    return;
  }
  write_recipe =
      TakeRecipe(stack.small_metadata(), stack.small_storage(), before, state.iterations());
  ReportRecipe(state, *write_recipe);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SmallFilesJava)->Name("SmallFiles/java")->Iterations(kSmallFiles)->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

void BM_SmallFilesJavaGetattr(benchmark::State& state) {
  Stack& stack = GetStack();
  JavaThread thread(stack.vm());
  static bool warm = false;
  if (!WarmUp(&warm, [&](int i) {
        return CallSmallFileLoop(stack, thread.env(), "smallFiles", kWithGetattr,
                                 "/small/files/warm-getattr-", i, 1, /*with_stat=*/true);
      })) {
    state.SkipWithError("a warm-up step failed");
    return;
  }
  const CallCounts before = StartCounting(stack.small_metadata(), stack.small_storage());
  int64_t failures = 0;
  for (auto _ : state) {
    failures += CallSmallFileLoop(stack, thread.env(), "smallFiles", kWithGetattr,
                                  "/small/files/java-", next_java_file++, 1, /*with_stat=*/true);
  }
  if (failures != 0) {
    state.SkipWithError("a small-file step failed");
    return;
  }
  ReportRecipe(state, TakeRecipe(stack.small_metadata(), stack.small_storage(), before,
                                 state.iterations()));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SmallFilesJavaGetattr)->Name("SmallFiles/java_getattr")->Iterations(kSmallFiles)
    ->UseRealTime()->Unit(benchmark::kMicrosecond);

// Replays `replay` once per iteration, timed by hand, and after every 50 bare files runs
// `java_file()` (one Java file in one call, as the Java row's loop does; the steps that
// failed) 50 times outside the timing: an earlier row's after-effects and the stand-in's
// growing state then weigh on both sides of "java_over_bare" alike, where two rows apart run
// seconds and other rows apart. Reports the Java side's time per file as "java_us", with its
// calling thread's CPU time, sleeps and preemptions per file ("java_cpu_us", "java_waits",
// "java_preemptions": the same thread's figures for the Java files of these blocks), and the
// caller's usage of the bare files only.
template <typename JavaFile>
void ReplayPairedWithJava(benchmark::State& state, SmallFileReplay& replay, JavaFile java_file) {
  constexpr int kBlockFiles = 50;
  using Clock = std::chrono::steady_clock;
  int64_t failures = 0;
  Clock::duration bare_time{};
  Clock::duration java_time{};
  int64_t java_count = 0;
  ThreadUsage java_usage;
  int64_t files = 0;
  CallerUsage caller;
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    failures += replay.ReplayFile();
    const Clock::duration took = Clock::now() - start;
    bare_time += took;
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    if (++files % kBlockFiles != 0) continue;
    state.PauseTiming();
    caller.Pause();
    const ThreadUsage java_before = ThreadUsage::Now();
    const Clock::time_point java_start = Clock::now();
    for (int i = 0; i < kBlockFiles; ++i) failures += java_file();
    java_time += Clock::now() - java_start;
    java_usage += ThreadUsage::Now() - java_before;
    java_count += kBlockFiles;
    caller.Resume();
    state.ResumeTiming();
  }
  caller.Report(state);
  if (failures != 0) {
    state.SkipWithError("a bare call or a Java step failed");
    return;
  }
  if (java_count > 0) {
    const auto us_per_file = [](Clock::duration time, int64_t count) {
      return std::chrono::duration<double, std::micro>(time).count() /
             static_cast<double>(count);
    };
    const double java_us = us_per_file(java_time, java_count);
    state.counters["java_us"] = java_us;
    state.counters["java_over_bare"] = java_us / us_per_file(bare_time, files);
    const double count = static_cast<double>(java_count);
    state.counters["java_cpu_us"] = java_usage.cpu_us / count;
    state.counters["java_waits"] = java_usage.waits / count;
    state.counters["java_preemptions"] = java_usage.preemptions / count;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_SmallFilesBare(benchmark::State& state) {
  Stack& stack = GetStack();
  if (!write_recipe.has_value()) {
    // Filtered runs may skip the Java side: record what it sends now.
    JavaThread thread(stack.vm());
    const CallCounts before = StartCounting(stack.small_metadata(), stack.small_storage());
    constexpr int kRecorded = 100;
    if (JavaSmallFiles(stack, thread.env(), next_java_file, kRecorded) != 0) {
      state.SkipWithError("a small-file step failed");
      return;
    }
    next_java_file += kRecorded;
    write_recipe = TakeRecipe(stack.small_metadata(), stack.small_storage(), before, kRecorded);
  }
  JavaThread thread(stack.vm());
  SmallFileReplay replay(*write_recipe, stack.bare_channels(), stack.small_uuid());
  ReplayPairedWithJava(state, replay,
                       [&] { return JavaSmallFiles(stack, thread.env(), next_java_file++, 1); });
}
BENCHMARK(BM_SmallFilesBare)->Name("SmallFiles/bare")->Iterations(kSmallFiles)->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// The files the read runs open, made once (untimed).
bool EnsureReadFiles(Stack& stack, JNIEnv* env) {
  static bool made = false;
  if (!made) {
    made = CallSmallFileLoop(stack, env, "createWriteClose", kCreateWriteClose,
                             "/small/files/read-", 0, kSmallFiles, /*with_stat=*/false) == 0;
  }
  return made;
}

int64_t JavaReadFiles(Stack& stack, JNIEnv* env, int first, int count) {
  return CallSmallFileLoop(stack, env, "openReadClose", kOpenReadClose, "/small/files/read-",
                           first, count, /*with_stat=*/false, static_cast<int>(kSmallFileSize));
}

int next_read_file = 0;

// The read rows' warm-up, once, on files of its own: it leaves no trace on the files the
// timed loops read. False when a step failed.
bool WarmUpReads(Stack& stack, JNIEnv* env) {
  static bool warm = false;
  static const bool warm_files_made =
      CallSmallFileLoop(stack, env, "createWriteClose", kCreateWriteClose,
                        "/small/files/warm-read-", 0, kJavaWarmupFiles, /*with_stat=*/false) == 0;
  return warm_files_made && WarmUp(&warm, [&](int i) {
           return CallSmallFileLoop(stack, env, "openReadClose", kOpenReadClose,
                                    "/small/files/warm-read-", i, 1, /*with_stat=*/false,
                                    static_cast<int>(kSmallFileSize));
         });
}

// The read rows' preparation: the files to read made and the Java side warmed up (a filtered
// bare row may run without the Java row). False, with the row marked, when a step failed.
bool PrepareReads(benchmark::State& state, Stack& stack, JNIEnv* env) {
  if (!EnsureReadFiles(stack, env)) {
    state.SkipWithError("cannot make the files to read");
    return false;
  }
  if (!WarmUpReads(stack, env)) {
    state.SkipWithError("a warm-up step failed");
    return false;
  }
  return true;
}

// The next file of the read set, as ReadFiles/java reads it; the steps that failed.
int64_t JavaReadNextFile(Stack& stack, JNIEnv* env) {
  const int64_t failures = JavaReadFiles(stack, env, next_read_file, 1);
  next_read_file = (next_read_file + 1) % kSmallFiles;
  return failures;
}

void BM_ReadFilesJava(benchmark::State& state) {
  Stack& stack = GetStack();
  JavaThread thread(stack.vm());
  if (!PrepareReads(state, stack, thread.env())) return;
  const CallCounts before = StartCounting(stack.small_metadata(), stack.small_storage());
  int64_t failures = 0;
  const CallerUsage caller;
  for (auto _ : state) failures += JavaReadNextFile(stack, thread.env());
  caller.Report(state);
  if (failures != 0) {
    state.SkipWithError("a read step failed");
    return;
  }
  read_recipe =
      TakeRecipe(stack.small_metadata(), stack.small_storage(), before, state.iterations());
  ReportRecipe(state, *read_recipe);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadFilesJava)->Name("ReadFiles/java")->Iterations(kSmallFiles)->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

void BM_ReadFilesBare(benchmark::State& state) {
  Stack& stack = GetStack();
  JavaThread thread(stack.vm());
  if (!PrepareReads(state, stack, thread.env())) return;
  if (!read_recipe.has_value()) {
    const CallCounts before = StartCounting(stack.small_metadata(), stack.small_storage());
    constexpr int kRecorded = 100;
    if (JavaReadFiles(stack, thread.env(), 0, kRecorded) != 0) {
      state.SkipWithError("a read step failed");
      return;
    }
    read_recipe = TakeRecipe(stack.small_metadata(), stack.small_storage(), before, kRecorded);
  }
  SmallFileReplay replay(*read_recipe, stack.bare_channels(), stack.small_uuid());
  ReplayPairedWithJava(state, replay, [&] { return JavaReadNextFile(stack, thread.env()); });
}
BENCHMARK(BM_ReadFilesBare)->Name("ReadFiles/bare")->Iterations(kSmallFiles)->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// A directory of its own on /dev/shm for the local peers, removed with its files at exit.
class ShmDirectory {
 public:
  ShmDirectory() : path_("/dev/shm/kelvane-jni-bench-small." + std::to_string(getpid())) {
    made_ = mkdir(path_.c_str(), 0755) == 0;
  }
  ~ShmDirectory() {
    if (DIR* listing = opendir(path_.c_str())) {
      while (const dirent* entry = readdir(listing)) {
        if (entry->d_name[0] != '.') unlinkat(dirfd(listing), entry->d_name, 0);
      }
      closedir(listing);
    }
    rmdir(path_.c_str());
  }
  bool made() const { return made_; }
  std::string prefix() const { return path_ + "/file-"; }

 private:
  const std::string path_;
  bool made_ = false;
};

ShmDirectory& Shm() {
  static ShmDirectory directory;
  return directory;
}

int shm_files = 0;

void BM_SmallFilesJavaFilesShm(benchmark::State& state) {
  Stack& stack = GetStack();
  JavaThread thread(stack.vm());
  JNIEnv* env = thread.env();
  if (!Shm().made()) {
    state.SkipWithError("cannot make a directory in /dev/shm");
    return;
  }
  const jmethodID method = stack.method("smallFilesLocal", "(Ljava/lang/String;III)I");
  jstring prefix = env->NewStringUTF(Shm().prefix().c_str());
  int64_t failures = 0;
  for (auto _ : state) {
    failures += env->CallStaticIntMethod(stack.bench(), method, prefix, shm_files++, 1,
                                         static_cast<jint>(kSmallFileSize));
    if (TakeJavaException(env)) ++failures;
  }
  if (failures != 0) state.SkipWithError("a local small-file step failed");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SmallFilesJavaFilesShm)->Name("SmallFiles/java_files_shm")->Iterations(kSmallFiles)
    ->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_ReadFilesJavaFilesShm(benchmark::State& state) {
  Stack& stack = GetStack();
  JavaThread thread(stack.vm());
  JNIEnv* env = thread.env();
  if (!Shm().made()) {
    state.SkipWithError("cannot make a directory in /dev/shm");
    return;
  }
  jstring prefix = env->NewStringUTF(Shm().prefix().c_str());
  if (shm_files < kSmallFiles) {
    const jint made = env->CallStaticIntMethod(
        stack.bench(), stack.method("smallFilesLocal", "(Ljava/lang/String;III)I"), prefix,
        shm_files, static_cast<jint>(kSmallFiles - shm_files), static_cast<jint>(kSmallFileSize));
    if (TakeJavaException(env) || made != 0) {
      state.SkipWithError("cannot make the local files");
      return;
    }
    shm_files = kSmallFiles;
  }
  const jmethodID method = stack.method("readFilesLocal", "(Ljava/lang/String;III)I");
  int next = 0;
  int64_t failures = 0;
  for (auto _ : state) {
    failures += env->CallStaticIntMethod(stack.bench(), method, prefix, next, 1,
                                         static_cast<jint>(kSmallFileSize));
    if (TakeJavaException(env)) ++failures;
    next = (next + 1) % kSmallFiles;
  }
  if (failures != 0) state.SkipWithError("a local read step failed");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadFilesJavaFilesShm)->Name("ReadFiles/java_files_shm")->Iterations(kSmallFiles)
    ->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kelvane::bench

KELVANE_BENCHMARK_MAIN_WITH_STANDIN_CPU();

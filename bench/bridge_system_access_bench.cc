// The service bridge's system access from Java against the tools that do the same work. The
// program embeds a JVM, registers the bridge's natives (linked into this program) and drives
// the loops of the Java class com.kelvane.bench.SystemAccessBench. Compare sides of one
// invocation only; the files live in this program's build directory and are removed at exit.
//  - Direct{Read,Write}/java: DirectIoFile.pread / pwrite of 1 MiB with O_DIRECT, sequential
//    over a 1 GiB file; Direct{Read,Write}/fio: fio --direct=1 --ioengine=psync --bs=1m over the
//    same file, timed by fio's own run time.
//  - Gather/pwritev_java: DirectIoFile.pwritev of 1,024 direct buffers of 4 KiB at offset 0;
//    Gather/filechannel_java: FileChannel.write(ByteBuffer[]) of the same buffers.
//  - Netlink/java: Bridge.triggerNetlinkStatistics to the end mark with 1,000 loopback
//    connections open; Netlink/ss: `ss -tinH state established` read to its end.
// Run with --benchmark_repetitions=5 and compare the medians.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <jni.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "metrics/gauge_metric.h"
#include "net/netlink_service.h"

// Times pairs of workloads, one side driven through static Java methods over JNI and the other by
// fio, ss or FileChannel, and reports both through the benchmark library. State they share, namely
// the JVM, the files, the buffers and the loopback sockets, is built in function-local statics on
// first use, so a filtered run pays only for what it touches and repeated runs reuse it. A Java
// side checks for a pending exception before it trusts the returned count, and a wrong count marks
// the benchmark as skipped with an error. The JNI environment belongs to the thread that created
// the JVM, so these benchmarks must stay single-threaded. The scratch files are unlinked only
// after the last benchmark has run.
extern char** environ;

// The bridge's exports the Java loops call, linked in from its objects.
extern "C" {
// The JVM calls this itself only for a library loaded from Java. Here the code is linked into the
// program, so SystemAccessStack calls it by hand.
jint JNI_OnLoad(JavaVM* vm, void* reserved);
// The second parameter is jclass, not jobject, because the Java methods are static. The rest must
// agree with the descriptor given at registration: jint, jobject and three jlong returning jlong
// is "(ILjava/nio/ByteBuffer;JJJ)J".
jlong Java_com_kelvane_bridge_DirectIoFile_pread(JNIEnv*, jclass, jint, jobject, jlong, jlong,
                                                 jlong);
jlong Java_com_kelvane_bridge_DirectIoFile_pwrite(JNIEnv*, jclass, jint, jobject, jlong, jlong,
                                                  jlong);
jlong Java_com_kelvane_bridge_DirectIoFile_pwritev(JNIEnv*, jclass, jint, jlong, jobjectArray,
                                                   jintArray, jintArray);
jboolean Java_com_kelvane_bridge_Bridge_triggerNetlinkStatistics(JNIEnv*, jclass, jobject);
}

namespace kelvane::bench {
namespace {

// 1 MiB, the same as fio's --bs=1m. It is also a multiple of 4096, so lengths and offsets stay
// aligned as O_DIRECT needs.
constexpr int64_t kDirectTransfer = 1 << 20;
// Must equal fio's --size=1g and be a multiple of the bytes moved per iteration, or the Java loop
// would not wrap exactly at the end of the file.
constexpr int64_t kDirectFileSize = int64_t{1} << 30;
// Many calls per JNI entry spread the cost of entering Java: 64 calls of 1 MiB make 64 MiB per
// iteration, and 16 iterations cover the 1 GiB file once, as one fio run does.
constexpr int kDirectCallsPerIteration = 64;
// Linux accepts at most 1,024 ranges in one vectored write, so this is the largest gather that a
// single system call can take.
constexpr int kGatherRanges = 1024;
constexpr int kGatherRangeSize = 4096;
constexpr int kGatherCallsPerIteration = 16;
constexpr int kLoopbackConnections = 1000;

// JNINativeMethod holds its function as void*. Deducing F spares spelling out the type of every
// export, but it also means the compiler cannot check an export against its descriptor string.
template <typename F>
void* SystemAccessFn(F* f) {
  return reinterpret_cast<void*>(f);
}

std::string ScratchPath(const char* name) {
  return std::string(KELVANE_BENCH_SCRATCH_DIR) + "/" + name;
}

// Returns whether an exception was pending, after printing and clearing it. Most JNI calls are not
// allowed while one is pending, so callers run this straight after a call into Java and before
// they use its result, which means nothing if the call threw.
bool TakeJavaException(JNIEnv* env) {
  if (!env->ExceptionCheck()) return false;
  env->ExceptionDescribe();
  env->ExceptionClear();
  return true;
}

// The JVM, the Java class and the 1 GiB file; kept until exit (the file is removed by main).
class SystemAccessStack {
 public:
  // The order matters: the JVM first, then the natives, then the bridge's own load hook, and last
  // the bench class with its method ids. A failure at a step throws, so no half-built stack is
  // returned.
  SystemAccessStack() {
    std::string class_path = std::string("-Djava.class.path=") + KELVANE_BENCH_CLASSPATH;
    // The option points into class_path, which must therefore stay alive and unchanged until
    // JNI_CreateJavaVM returns.
    JavaVMOption options[] = {{class_path.data(), nullptr}};
    // One option is passed, and JNI_FALSE makes the JVM refuse to start on an option it does not
    // know instead of ignoring it.
    JavaVMInitArgs arguments{JNI_VERSION_10, 1, options, JNI_FALSE};
    if (JNI_CreateJavaVM(&vm_, reinterpret_cast<void**>(&env_), &arguments) != JNI_OK) {
      throw std::runtime_error("cannot create the JVM");
    }
    // Registration is explicit because the JVM looks up native methods by name only in libraries
    // loaded through Java, not among functions linked into this program. The const_casts are there
    // because the struct's fields are plain char*.
    const JNINativeMethod file_natives[] = {
        {const_cast<char*>("pread"), const_cast<char*>("(ILjava/nio/ByteBuffer;JJJ)J"),
         SystemAccessFn(&Java_com_kelvane_bridge_DirectIoFile_pread)},
        {const_cast<char*>("pwrite"), const_cast<char*>("(ILjava/nio/ByteBuffer;JJJ)J"),
         SystemAccessFn(&Java_com_kelvane_bridge_DirectIoFile_pwrite)},
        {const_cast<char*>("pwritev"), const_cast<char*>("(IJ[Ljava/nio/ByteBuffer;[I[I)J"),
         SystemAccessFn(&Java_com_kelvane_bridge_DirectIoFile_pwritev)},
    };
    const JNINativeMethod bridge_natives[] = {
        {const_cast<char*>("triggerNetlinkStatistics"), const_cast<char*>("(Ljava/lang/Object;)Z"),
         SystemAccessFn(&Java_com_kelvane_bridge_Bridge_triggerNetlinkStatistics)},
    };
    jclass file = env_->FindClass("com/kelvane/bridge/DirectIoFile");
    // The second lookup is skipped when the first failed, since an exception is then pending. A
    // null bridge thus stands for either class missing.
    jclass bridge = file == nullptr ? nullptr : env_->FindClass("com/kelvane/bridge/Bridge");
    // The counts 3 and 1 are the lengths of the two arrays and must change with them.
    if (bridge == nullptr || env_->RegisterNatives(file, file_natives, 3) != 0 ||
        env_->RegisterNatives(bridge, bridge_natives, 1) != 0) {
      TakeJavaException(env_);
      throw std::runtime_error("cannot register the bridge's natives");
    }
    // A load hook returns the JNI version it needs, a positive number, or a negative value on
    // failure.
    if (JNI_OnLoad(vm_, nullptr) < 0) throw std::runtime_error("the bridge did not load");
    jclass local = env_->FindClass("com/kelvane/bench/SystemAccessBench");
    if (local == nullptr) {
      TakeJavaException(env_);
      throw std::runtime_error("cannot find the bench's Java class");
    }
    // FindClass gives a local reference; the global one keeps the class loaded, which is also what
    // keeps the cached method ids valid.
    bench_ = static_cast<jclass>(env_->NewGlobalRef(local));
    direct_loop_ = Method("directLoop", "(ZILjava/nio/ByteBuffer;JJI)J");
    buffers_ = Method("buffers", "(II)[Ljava/nio/ByteBuffer;");
    pwritev_loop_ = Method("pwritevLoop", "(I[Ljava/nio/ByteBuffer;I)J");
    open_channel_ = Method("openChannel", "(Ljava/lang/String;)Ljava/nio/channels/FileChannel;");
    channel_loop_ =
        Method("channelLoop", "(Ljava/nio/channels/FileChannel;[Ljava/nio/ByteBuffer;I)J");
    netlink_refresh_ = Method("netlinkRefresh", "()J");
  }

  JNIEnv* env() const { return env_; }
  jclass bench() const { return bench_; }
  jmethodID direct_loop() const { return direct_loop_; }
  jmethodID buffers() const { return buffers_; }
  jmethodID pwritev_loop() const { return pwritev_loop_; }
  jmethodID open_channel() const { return open_channel_; }
  jmethodID channel_loop() const { return channel_loop_; }
  jmethodID netlink_refresh() const { return netlink_refresh_; }

 private:
  // Uses bench_, so it may be called only once the global reference is set. GetStaticMethodID
  // leaves an exception pending when it finds nothing; it is printed before the throw.
  jmethodID Method(const char* name, const char* signature) {
    jmethodID method = env_->GetStaticMethodID(bench_, name, signature);
    if (method == nullptr) {
      TakeJavaException(env_);
      throw std::runtime_error(std::string("no method ") + name);
    }
    return method;
  }

  JavaVM* vm_ = nullptr;
  JNIEnv* env_ = nullptr;  // the main thread's, which runs every benchmark
  jclass bench_ = nullptr;
  jmethodID direct_loop_ = nullptr;
  jmethodID buffers_ = nullptr;
  jmethodID pwritev_loop_ = nullptr;
  jmethodID open_channel_ = nullptr;
  jmethodID channel_loop_ = nullptr;
  jmethodID netlink_refresh_ = nullptr;
};

SystemAccessStack& GetSystemAccessStack() {
  static SystemAccessStack* const stack = new SystemAccessStack();
  return *stack;
}

// An O_DIRECT descriptor of the 1 GiB file, written whole once so that reads reach the disk.
int DirectFile() {
  // The initializer runs once and the descriptor stays open for later benchmarks. If it throws,
  // the static remains uninitialized and the next call would try again.
  static const int fd = [] {
    const std::string path = ScratchPath("direct_io_bench.data");
    const int opened = open(path.c_str(), O_RDWR | O_CREAT | O_DIRECT | O_CLOEXEC, 0644);
    if (opened < 0) throw std::runtime_error("cannot open " + path + ": " + strerror(errno));
    void* block = nullptr;
    // O_DIRECT needs the memory aligned as well as the offset and length, which plain malloc does
    // not promise.
    if (posix_memalign(&block, 4096, kDirectTransfer) != 0) throw std::bad_alloc();
    std::unique_ptr<void, decltype(&free)> owner(block, &free);
    memset(block, 0x5a, kDirectTransfer);
    // 1,024 writes of 1 MiB. A file merely extended to its size would have holes, and reading
    // those takes no disk access.
    for (int64_t offset = 0; offset < kDirectFileSize; offset += kDirectTransfer) {
      if (pwrite(opened, block, kDirectTransfer, offset) != kDirectTransfer) {
        throw std::runtime_error("cannot fill " + path);
      }
    }
    // Flushes the new file's metadata and the device's write cache, so that this work does not
    // fall into the first timed run.
    fsync(opened);
    return opened;
  }();
  return fd;
}

// A 1 MiB direct buffer at a page boundary, never freed.
jobject DirectBuffer(JNIEnv* env) {
  // The JVM does not own memory wrapped by NewDirectByteBuffer and never frees it, so one static
  // block can back the buffer of every run.
  static void* const memory = [] {
    void* block = nullptr;
    if (posix_memalign(&block, 4096, kDirectTransfer) != 0) throw std::bad_alloc();
    memset(block, 0xa5, kDirectTransfer);
    return block;
  }();
  // Makes a new Java object, held by a local reference, on each call; the caller's local frame
  // releases it.
  return env->NewDirectByteBuffer(memory, kDirectTransfer);
}

void BM_DirectJava(benchmark::State& state, bool write) {
  SystemAccessStack& stack = GetSystemAccessStack();
  JNIEnv* env = stack.env();
  const int fd = DirectFile();
  // The main thread never returns to Java, which is when local references would normally be
  // dropped. Without this frame, the buffer reference of each run would pile up.
  env->PushLocalFrame(4);
  jobject buffer = DirectBuffer(env);
  int64_t offset = 0;
  for (auto _ : state) {
    const jlong bytes =
        env->CallStaticLongMethod(stack.bench(), stack.direct_loop(), write, fd, buffer,
                                  kDirectFileSize, offset, kDirectCallsPerIteration);
    if (TakeJavaException(env) || bytes != kDirectTransfer * kDirectCallsPerIteration) {
      state.SkipWithError("directLoop failed");
      break;
    }
    // Carries on where the last iteration stopped: 15 iterations of 64 MiB end at 960 MiB, and the
    // 16th brings the offset to 1 GiB, which wraps to 0.
    offset = (offset + bytes) % kDirectFileSize;
  }
  env->PopLocalFrame(nullptr);
  state.SetBytesProcessed(state.iterations() * kDirectTransfer * kDirectCallsPerIteration);
}

// Runs `argv` with its standard output in `output`; its exit status, -1 when it did not start.
int RunTool(const std::vector<std::string>& argv, std::string* output) {
  int pipe_fds[2];
  // Close-on-exec keeps both pipe ends out of the child. The copy that dup2 makes as descriptor 1
  // does not inherit the flag, so the child keeps just its standard output.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write end, or the read loop below would never see end of file.
  close(pipe_fds[1]);
  if (spawned != 0) {
    close(pipe_fds[0]);
    return -1;
  }
  char chunk[65536];
  ssize_t n;
  // Reads to end of file before waiting for the child, because a child blocked on a full pipe
  // would never exit. An interrupted read goes round again with n at -1, hence the test before the
  // append.
  while ((n = read(pipe_fds[0], chunk, sizeof(chunk))) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) output->append(chunk, static_cast<size_t>(n));
  }
  close(pipe_fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal has no exit status and gives -1, the same as one that did not
  // start.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void BM_DirectFio(benchmark::State& state, bool write) {
  // Called for its effect: the file must exist at full size before fio opens it by path.
  DirectFile();
  const std::vector<std::string> argv = {"fio",
                                         "--name=direct",
                                         "--filename=" + ScratchPath("direct_io_bench.data"),
                                         "--direct=1",
                                         "--ioengine=psync",
                                         "--bs=1m",
                                         write ? "--rw=write" : "--rw=read",
                                         "--size=1g",
                                         "--output-format=json"};
  int64_t bytes = 0;
  for (auto _ : state) {
    std::string output;
    if (RunTool(argv, &output) != 0) {
      state.SkipWithError("fio failed (is fio installed?)");
      break;
    }
    // fio prints notes before its JSON on some versions.
    const nlohmann::json job =
        nlohmann::json::parse(output.substr(output.find('{')))["jobs"][0][write ? "write" : "read"];
    const int64_t io_bytes = job["io_bytes"].get<int64_t>();
    const double runtime_ms = job["runtime"].get<double>();
    if (io_bytes <= 0 || runtime_ms <= 0) {
      state.SkipWithError("fio reported no transfer");
      break;
    }
    bytes += io_bytes;
    // Hands the library fio's run time in place of its own clock, so process start and JSON output
    // do not count. A runtime of 500 ms is recorded as 0.5 s.
    state.SetIterationTime(runtime_ms / 1000.0);
  }
  state.SetBytesProcessed(bytes);
}

// Real time is used because a thread waiting for the disk uses hardly any CPU time, and a rate
// based on that would be far too high.
BENCHMARK_CAPTURE(BM_DirectJava, read, false)
    ->Name("DirectRead/java")
    ->Iterations(16)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_DirectFio, read, false)
    ->Name("DirectRead/fio")
    ->Iterations(1)
    ->UseManualTime();
BENCHMARK_CAPTURE(BM_DirectJava, write, true)
    ->Name("DirectWrite/java")
    ->Iterations(16)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_DirectFio, write, true)
    ->Name("DirectWrite/fio")
    ->Iterations(1)
    ->UseManualTime();

// The gather benchmarks' file (buffered) and 1,024 direct buffers of 4 KiB.
struct GatherTarget {
  std::string path = ScratchPath("gather_bench.data");
  int fd = -1;
  jobjectArray buffers = nullptr;  // global reference
};

GatherTarget& GetGatherTarget() {
  static GatherTarget* const target = [] {
    SystemAccessStack& stack = GetSystemAccessStack();
    JNIEnv* env = stack.env();
    auto* made = new GatherTarget();
    made->fd = open(made->path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (made->fd < 0) throw std::runtime_error("cannot open " + made->path);
    jobject local = env->CallStaticObjectMethod(stack.bench(), stack.buffers(), kGatherRanges,
                                                kGatherRangeSize);
    if (TakeJavaException(env) || local == nullptr) throw std::runtime_error("no buffers");
    // A global reference, because the array outlives the benchmark that first asks for it and the
    // local frames of later ones.
    made->buffers = static_cast<jobjectArray>(env->NewGlobalRef(local));
    env->DeleteLocalRef(local);
    return made;
  }();
  return *target;
}

// 1,024 ranges of 4,096 bytes are 4 MiB per call, and 16 calls make 67,108,864 bytes. Both gather
// loops must return exactly this, so a short write shows up as a failure.
constexpr int64_t kGatherBytesPerIteration =
    int64_t{kGatherRanges} * kGatherRangeSize * kGatherCallsPerIteration;

void BM_GatherPwritev(benchmark::State& state) {
  SystemAccessStack& stack = GetSystemAccessStack();
  // Fetched before the loop, so that creating the file and the 1,024 buffers is not timed.
  GatherTarget& target = GetGatherTarget();
  JNIEnv* env = stack.env();
  for (auto _ : state) {
    const jlong bytes = env->CallStaticLongMethod(stack.bench(), stack.pwritev_loop(), target.fd,
                                                  target.buffers, kGatherCallsPerIteration);
    if (TakeJavaException(env) || bytes != kGatherBytesPerIteration) {
      state.SkipWithError("pwritevLoop failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * kGatherBytesPerIteration);
}
BENCHMARK(BM_GatherPwritev)->Name("Gather/pwritev_java")->UseRealTime();

void BM_GatherFileChannel(benchmark::State& state) {
  SystemAccessStack& stack = GetSystemAccessStack();
  GatherTarget& target = GetGatherTarget();
  JNIEnv* env = stack.env();
  // Holds the path string, the channel and its class, and releases them together at either exit.
  env->PushLocalFrame(4);
  jstring path = env->NewStringUTF(target.path.c_str());
  jobject channel = env->CallStaticObjectMethod(stack.bench(), stack.open_channel(), path);
  if (TakeJavaException(env) || channel == nullptr) {
    state.SkipWithError("cannot open the channel");
    env->PopLocalFrame(nullptr);
    return;
  }
  for (auto _ : state) {
    const jlong bytes = env->CallStaticLongMethod(stack.bench(), stack.channel_loop(), channel,
                                                  target.buffers, kGatherCallsPerIteration);
    if (TakeJavaException(env) || bytes != kGatherBytesPerIteration) {
      state.SkipWithError("channelLoop failed");
      break;
    }
  }
  // The lookup starts from the channel's concrete class; GetMethodID also finds the inherited
  // close.
  jclass channel_class = env->GetObjectClass(channel);
  env->CallVoidMethod(channel, env->GetMethodID(channel_class, "close", "()V"));
  // Clears a failure of close, so that no exception is left pending for the next benchmark.
  TakeJavaException(env);
  env->PopLocalFrame(nullptr);
  state.SetBytesProcessed(state.iterations() * kGatherBytesPerIteration);
}
BENCHMARK(BM_GatherFileChannel)->Name("Gather/filechannel_java")->UseRealTime();

// 1,000 established loopback connections (2,000 socket ends), kept open until exit.
void OpenLoopbackConnections() {
  static const bool opened = [] {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    // Both ends of a connection live in this process, so 1,000 of them need 2,000 descriptors,
    // above a common soft limit of 1,024. A process may raise its soft limit up to the hard one
    // without privilege.
    if (limit.rlim_cur < limit.rlim_max) {
      limit.rlim_cur = limit.rlim_max;
      setrlimit(RLIMIT_NOFILE, &limit);
    }
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    // The port is 0, so the kernel picks a free one; getsockname then writes it into address,
    // which the connects below use.
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(listener, 128) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot listen on loopback");
    }
    // One thread can do both sides because the kernel completes the handshake from the listen
    // queue before accept is called. Accepting at once keeps that queue at one entry. The
    // descriptors are left open on purpose.
    for (int i = 0; i < kLoopbackConnections; ++i) {
      const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (client < 0 ||
          connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
          accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) < 0) {
        throw std::runtime_error("cannot open loopback connection " + std::to_string(i));
      }
    }
    close(listener);
    return true;
  }();
  (void)opened;
}

void BM_NetlinkJava(benchmark::State& state) {
  SystemAccessStack& stack = GetSystemAccessStack();
  OpenLoopbackConnections();
  JNIEnv* env = stack.env();
  int64_t items = 0;
  for (auto _ : state) {
    const jlong delivered = env->CallStaticLongMethod(stack.bench(), stack.netlink_refresh());
    // Each connection is seen as two sockets, one per end, so at least 2,000 items are due. More
    // is fine, since the host may have connections of its own.
    if (TakeJavaException(env) || delivered < 2 * kLoopbackConnections) {
      state.SkipWithError("the refresh failed or missed connections");
      break;
    }
    items += delivered;
    // The service counts a refresh as running until its end mark has returned; the next
    // trigger waits for that, off the clock.
    state.PauseTiming();
    while (rpc::NetlinkRefreshInFlightMetric().Get() != 0) std::this_thread::yield();
    state.ResumeTiming();
  }
  state.counters["items"] =
      benchmark::Counter(static_cast<double>(items) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_NetlinkJava)->Name("Netlink/java")->UseRealTime();

void BM_NetlinkSs(benchmark::State& state) {
  OpenLoopbackConnections();
  const std::vector<std::string> argv = {"ss", "-tinH", "state", "established"};
  int64_t lines = 0;
  for (auto _ : state) {
    std::string output;
    if (RunTool(argv, &output) != 0) {
      state.SkipWithError("ss failed");
      break;
    }
    lines += static_cast<int64_t>(std::count(output.begin(), output.end(), '\n'));
  }
  // Counts newlines, so this is lines of output per run and not a number of sockets.
  state.counters["lines"] =
      benchmark::Counter(static_cast<double>(lines) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_NetlinkSs)->Name("Netlink/ss")->UseRealTime();

}  // namespace
}  // namespace kelvane::bench

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Returns before anything has been created, so there is nothing to remove.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Unlinking works while the descriptors are still open. If a filter left a file uncreated, the
  // call just fails and the result is ignored.
  unlink(kelvane::bench::ScratchPath("direct_io_bench.data").c_str());
  unlink(kelvane::bench::ScratchPath("gather_bench.data").c_str());
  return 0;
}

// The service bridge's checksums from Java against the JDK's, in one embedded JVM. The
// program registers the bridge's NativeCrc and NativeMD5 natives (linked into it) and runs the
// loops of the Java class com.kelvane.bench.ChecksumBench; each benchmark iteration is one
// Java call that checksums about 1 MiB in pieces of the argument's size. Compare the sides of
// one invocation only.
//  - Crc/native_direct vs Crc/jdk_direct: NativeCrc.computeCrc32iScsi against
//    java.util.zip.CRC32C.update(ByteBuffer) on a direct buffer.
//  - Crc/native_array vs Crc/jdk_array: the ForByteArray variant against CRC32C.update(byte[]).
//  - Md5/native_direct vs Md5/jdk_array: NativeMD5 initialize, update and compute on a direct
//    buffer against MessageDigest("MD5") on a byte array.
#include <benchmark/benchmark.h>
#include <jni.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>

extern "C" {
jint JNI_OnLoad(JavaVM* vm, void* reserved);
jint Java_com_kelvane_bridge_NativeCrc_computeCrc32iScsi(JNIEnv*, jclass, jobject, jlong, jlong);
jint Java_com_kelvane_bridge_NativeCrc_computeCrc32iScsiForByteArray(JNIEnv*, jclass, jbyteArray,
                                                                     jlong, jlong);
void Java_com_kelvane_bridge_NativeMD5_initialize(JNIEnv*, jobject);
void Java_com_kelvane_bridge_NativeMD5_nativeUpdateMd5(JNIEnv*, jobject, jobject, jlong, jlong);
jbyteArray Java_com_kelvane_bridge_NativeMD5_compute(JNIEnv*, jobject);
}

namespace kelvane::bench {
namespace {

constexpr int kBytesPerIteration = 1 << 20;

template <typename F>
void* NativeFunction(F* f) {
  return reinterpret_cast<void*>(f);
}

void RegisterOrThrow(JNIEnv* env, const char* class_name, const JNINativeMethod* methods,
                     int count) {
  jclass type = env->FindClass(class_name);
  if (type == nullptr || env->RegisterNatives(type, methods, count) != 0) {
    env->ExceptionDescribe();
    throw std::runtime_error(std::string("cannot register the natives of ") + class_name);
  }
}

// The JVM, the bench class and one buffer of each kind; created once, kept until exit.
class ChecksumJvm {
 public:
  static ChecksumJvm& Get() {
    static ChecksumJvm* const jvm = new ChecksumJvm();
    return *jvm;
  }

  // Runs the static loop `name` over `length` bytes, about 1 MiB in all; false on a Java
  // exception (described on stderr).
  bool Run(const char* name, bool direct, int length) {
    jmethodID method =
        env_->GetStaticMethodID(bench_, name, direct ? "(Ljava/nio/ByteBuffer;II)I" : "([BII)I");
    const int calls = std::max(1, kBytesPerIteration / length);
    env_->CallStaticIntMethod(bench_, method, direct ? buffer_ : array_, length, calls);
    if (!env_->ExceptionCheck()) return true;
    env_->ExceptionDescribe();
    env_->ExceptionClear();
    return false;
  }

 private:
  ChecksumJvm() {
    std::string class_path = std::string("-Djava.class.path=") + KELVANE_BENCH_CLASSPATH;
    JavaVMOption options[] = {{class_path.data(), nullptr}};
    JavaVMInitArgs arguments{JNI_VERSION_10, 1, options, JNI_FALSE};
    if (JNI_CreateJavaVM(&vm_, reinterpret_cast<void**>(&env_), &arguments) != JNI_OK) {
      throw std::runtime_error("cannot create the JVM");
    }
    const JNINativeMethod crc[] = {
        {const_cast<char*>("computeCrc32iScsi"), const_cast<char*>("(Ljava/nio/ByteBuffer;JJ)I"),
         NativeFunction(&Java_com_kelvane_bridge_NativeCrc_computeCrc32iScsi)},
        {const_cast<char*>("computeCrc32iScsiForByteArray"), const_cast<char*>("([BJJ)I"),
         NativeFunction(&Java_com_kelvane_bridge_NativeCrc_computeCrc32iScsiForByteArray)},
    };
    RegisterOrThrow(env_, "com/kelvane/bridge/NativeCrc", crc, 2);
    const JNINativeMethod md5[] = {
        {const_cast<char*>("initialize"), const_cast<char*>("()V"),
         NativeFunction(&Java_com_kelvane_bridge_NativeMD5_initialize)},
        {const_cast<char*>("nativeUpdateMd5"), const_cast<char*>("(Ljava/nio/ByteBuffer;JJ)V"),
         NativeFunction(&Java_com_kelvane_bridge_NativeMD5_nativeUpdateMd5)},
        {const_cast<char*>("compute"), const_cast<char*>("()[B"),
         NativeFunction(&Java_com_kelvane_bridge_NativeMD5_compute)},
    };
    RegisterOrThrow(env_, "com/kelvane/bridge/NativeMD5", md5, 3);
    if (JNI_OnLoad(vm_, nullptr) < 0) throw std::runtime_error("the bridge did not load");
    bench_ =
        static_cast<jclass>(env_->NewGlobalRef(env_->FindClass("com/kelvane/bench/ChecksumBench")));
    if (bench_ == nullptr) throw std::runtime_error("no class com.kelvane.bench.ChecksumBench");
    memory_ = std::string(kBytesPerIteration, '\0');
    for (size_t i = 0; i < memory_.size(); ++i) memory_[i] = static_cast<char>(i * 131 + 7);
    buffer_ = env_->NewGlobalRef(env_->NewDirectByteBuffer(memory_.data(), kBytesPerIteration));
    jbyteArray array = env_->NewByteArray(kBytesPerIteration);
    env_->SetByteArrayRegion(array, 0, kBytesPerIteration,
                             reinterpret_cast<const jbyte*>(memory_.data()));
    array_ = env_->NewGlobalRef(array);
  }

  JavaVM* vm_ = nullptr;
  JNIEnv* env_ = nullptr;  // of the main thread, which runs every benchmark
  jclass bench_ = nullptr;
  std::string memory_;  // behind buffer_
  jobject buffer_ = nullptr;
  jobject array_ = nullptr;
};

void RunLoop(benchmark::State& state, const char* name, bool direct) {
  const int length = static_cast<int>(state.range(0));
  for (auto _ : state) {
    if (!ChecksumJvm::Get().Run(name, direct, length)) {
      state.SkipWithError("Java exception");
      return;
    }
  }
  const int calls = std::max(1, kBytesPerIteration / length);
  state.SetBytesProcessed(state.iterations() * calls * int64_t{length});
}

void BM_CrcNativeDirect(benchmark::State& state) { RunLoop(state, "nativeCrcDirect", true); }
void BM_CrcJdkDirect(benchmark::State& state) { RunLoop(state, "jdkCrcDirect", true); }
void BM_CrcNativeArray(benchmark::State& state) { RunLoop(state, "nativeCrcArray", false); }
void BM_CrcJdkArray(benchmark::State& state) { RunLoop(state, "jdkCrcArray", false); }
void BM_Md5NativeDirect(benchmark::State& state) { RunLoop(state, "nativeMd5Direct", true); }
void BM_Md5JdkArray(benchmark::State& state) { RunLoop(state, "jdkMd5Array", false); }

BENCHMARK(BM_CrcNativeDirect)->Name("Crc/native_direct")->Arg(64)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_CrcJdkDirect)->Name("Crc/jdk_direct")->Arg(64)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_CrcNativeArray)->Name("Crc/native_array")->Arg(4096);
BENCHMARK(BM_CrcJdkArray)->Name("Crc/jdk_array")->Arg(4096);
BENCHMARK(BM_Md5NativeDirect)->Name("Md5/native_direct")->Arg(1 << 20);
BENCHMARK(BM_Md5JdkArray)->Name("Md5/jdk_array")->Arg(1 << 20);

}  // namespace
}  // namespace kelvane::bench

BENCHMARK_MAIN();

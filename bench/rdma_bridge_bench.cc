// The RDMA bridge's server from Java against the C++ queue-pair server, in one process and one
// run, over the loopback verbs provider (loaded by path): the program embeds a JVM, registers
// the bridge's natives (linked into this program) and those of the Java class
// com.kelvane.bench.RdmaServerBench, whose workers answer requests as a Java service does.
//  - Server/java: requests per second through getNextServerMessageBatch with 1 and 4 Java
//    workers, each request answered with a small response frame built in a registered buffer
//    and sent with sendServerResponse;
//  - Server/cpp: the same requests answered by the callback of a C++ QueuePairServer (a
//    stand-in server's RDMA face) on 1 and 4 completion threads, without JNI;
//    both from the same C++ client (a queue-pair client, 64 requests in flight);
//  - HandOut: the bridge's filling of a batch of 1000 messages of three parts into Java
//    objects, per message (the JNI cost of handing a message out);
//  - RoundTrip/java: one 64-byte request at a time from the bridge's client to the bridge's
//    server, both driven by one Java thread as their workers would (sendRequest, the server's
//    batch, sendServerResponse, the client's batch), against RoundTrip/cpp: the same frame
//    from the C++ queue-pair client to the C++ server's callback on one completion thread;
//  - Allocate/native: an 8 KiB registered buffer from RdmaBufferPool.allocateNative given back
//    with returnBufferNative, against Allocate/direct: ByteBuffer.allocateDirect of 8 KiB,
//    dropped.
#include <benchmark/benchmark.h>
#include <jni.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/dynamic_library.h"
#include "net/buffer.h"
#include "net/buffer_pool.h"
#include "net/client_request.h"
#include "net/client_request_callback.h"
#include "net/client_request_data.h"
#include "net/ip_address.h"
#include "net/rpc_frame.h"
#include "net/scoped_global_buffer_pool.h"
#include "net/target_descriptor.h"
#include "pbrpc/RPC.pb.h"
#include "pbrpc/VERBS.pb.h"
#include "rdma/completion_handler.h"
#include "rdma/ib_verbs.h"
#include "rdma/queue_pair_client.h"
#include "rdma/queue_pair_repository.h"
#include "rdma/rdma_config.h"
#include "rdma/registered_buffer_allocator.h"
#include "rdma/verbs_contexts.h"
#include "rdma_bridge.h"
#include "rpc/rpc_channel_factory.h"
#include "standin/rpc_frames.h"
#include "standin/rpc_server.h"
#include "time/clock.h"

extern "C" {
// Written out by hand because StartJvm needs their addresses, and calls three of them directly.
// With C linkage the symbol carries no parameter types, so a declaration that disagrees with the
// definition would still link and go wrong only at run time.
jboolean Java_com_kelvane_rdma_RdmaBridge_initialize(JNIEnv*, jclass);
void Java_com_kelvane_rdma_RdmaBridge_createAndStartServer(JNIEnv*, jclass, jint);
jint Java_com_kelvane_rdma_RdmaBridge_getNextServerMessageBatch(JNIEnv*, jclass, jobjectArray,
                                                                jint);
jint Java_com_kelvane_rdma_RdmaBridge_getNextServerSendCompletionBatch(JNIEnv*, jclass,
                                                                       jobjectArray);
void Java_com_kelvane_rdma_RdmaBridge_sendServerResponse(JNIEnv*, jclass, jint, jlong,
                                                         jobjectArray, jintArray, jintArray,
                                                         jobject, jint);
void Java_com_kelvane_rdma_RdmaBridge_createAndStartClient(JNIEnv*, jclass, jobjectArray, jint);
void Java_com_kelvane_rdma_RdmaBridge_sendRequest(JNIEnv*, jclass, jstring, jint, jint, jint,
                                                  jint, jstring, jint, jint, jboolean, jlong,
                                                  jobjectArray, jintArray, jintArray);
jint Java_com_kelvane_rdma_RdmaBridge_getNextClientMessageBatch(JNIEnv*, jclass, jobjectArray,
                                                                jint);
jobject Java_com_kelvane_rdma_RdmaBufferPool_allocateNative(JNIEnv*, jclass, jint);
void Java_com_kelvane_rdma_RdmaBufferPool_returnBufferNative(JNIEnv*, jclass, jobject);
}

namespace kelvane::rdma_bridge_bench {
namespace {

constexpr char kProviderPath[] = KELVANE_LOOPBACK_VERBS_DIR "/libibverbs.so.1";
// The C++ servers register their handler under this pair, and RequestFrame and Client::Round put
// it into every request, so both sides change together. The Java side's ResponseFor reads only the
// call id.
constexpr uint32_t kInterface = 77;
constexpr uint32_t kProc = 1;
// A round sends this many and waits for all of them, so the number in flight falls from 64 to 0 at
// the end of each round instead of being topped up.
constexpr int kInFlight = 64;
// Equal to the largest Arg of BM_ServerJava; the bridge's server is started with it once, before
// any benchmark runs.
constexpr int kWorkers = 4;
constexpr int kRequestSize = 64;
constexpr int kRoundTrips = 100;
constexpr int kAllocationSize = 8192;
constexpr int kAllocations = 1000;

// Turns a native's address into the void* that JNINativeMethod holds. The type is lost here:
// nothing checks the C++ parameters against the descriptor string beside them.
template <typename F>
void* Fn(F* f) {
  return reinterpret_cast<void*>(f);
}

// Needs the global pool, so it can run only once main has made it. The view owns a reference to
// the buffer, which goes back when the last view is dropped.
BufferView PooledCopy(const std::string& bytes) {
  BufferView view = ScopedGlobalBufferPool::GetBufferPool()->AllocateView(
      static_cast<int64_t>(bytes.size()));
  std::memcpy(view.data(), bytes.data(), bytes.size());
  return view;
}

// ---- the natives of RdmaServerBench ----

jobject ResponseFor(JNIEnv* env, jclass, jobject header_buffer, jint position, jint limit) {
  // GetDirectBufferAddress gives the start of the buffer whatever its position, so Java passes
  // position and limit along and the position is added here.
  auto* base = static_cast<uint8_t*>(env->GetDirectBufferAddress(header_buffer));
  pbrpc::RPCHeader request;
  // The header message begins after the checksum record, so both the start and the length are
  // moved by kChecksumRecordSize.
  request.ParseFromArray(base + position + rpc::kChecksumRecordSize,
                         limit - position - static_cast<jint>(rpc::kChecksumRecordSize));
  // The same message as the C++ servers' fixed answer in main, so that both servers return equal
  // payloads. Only the call id varies, and it is what pairs the response with its request.
  pbrpc::UserCredentials message;
  message.set_username("r");
  const BufferView view = PooledCopy(standin::BuildFrame(
      standin::SuccessHeader(request.call_id()), message.SerializeAsString()));
  // `view` gives up its own reference on return. This extra one belongs to the ByteBuffer handed
  // to Java and keeps the memory alive until it is given back, as Release does.
  view.buffer()->AddReference();
  // The ByteBuffer starts at the buffer's first byte, which takes for granted that a freshly
  // allocated view does too. Its capacity is the frame's size, not that of the pool's buffer.
  return env->NewDirectByteBuffer(view.buffer()->memory(), view.size());
}

// Java holds nothing but the ByteBuffer, so the pool's handle is found again from the memory
// address. An address without a handle is ignored. One call drops one reference, so calling it
// twice for one ByteBuffer would take away a reference held by somebody else.
void Release(JNIEnv* env, jclass, jobject buffer) {
  Buffer* handle = rdma::RegisteredBufferAllocator::GetBufferHandleForBuffer(
      env->GetDirectBufferAddress(buffer), rdma::VerbsContexts::Get());
  if (handle != nullptr) handle->Release();
}

// A request frame to the stand-ins' procedure of exactly `size` bytes where the header and
// message leave room (the rest is data).
std::string RequestFrame(uint32_t call_id, int size) {
  pbrpc::UserCredentials message;
  message.set_username("q");
  const pbrpc::RPCHeader header = standin::RequestHeader(call_id, kInterface, kProc);
  // Built once without data just to learn its size. If it came to 40 bytes, a `size` of 64 would
  // add 24 bytes of data; if it came to 70, the difference of -6 is raised to 0 and the frame
  // stays longer than asked.
  const std::string bare = standin::BuildFrame(header, message.SerializeAsString(), "");
  const int data = std::max(0, size - static_cast<int>(bare.size()));
  return standin::BuildFrame(header, message.SerializeAsString(),
                             std::string(static_cast<size_t>(data), 'd'));
}

// Writes from the start of the buffer, whatever its position, and returns the bytes written. The
// result is -1, with nothing written, when the buffer is not direct or is too small; the check
// uses the real frame length because that can exceed `size`.
jint WriteRequestFrame(JNIEnv* env, jclass, jobject buffer, jint call_id, jint size) {
  const std::string frame = RequestFrame(static_cast<uint32_t>(call_id), size);
  auto* base = static_cast<uint8_t*>(env->GetDirectBufferAddress(buffer));
  if (base == nullptr || static_cast<jlong>(frame.size()) > env->GetDirectBufferCapacity(buffer)) {
    return -1;
  }
  std::memcpy(base, frame.data(), frame.size());
  return static_cast<jint>(frame.size());
}

// Queues `count` made-up messages in the list that ThisThread() returns, then times the one call
// that turns them into Java objects. No network or queue pair takes part.
jlong HandOut(JNIEnv* env, jclass, jobjectArray batch, jint count) {
  // One buffer of 96 bytes serves all messages, so the pool's allocation stays out of the picture.
  // It is made on the first call, when the pool already exists, and main's _Exit means it is never
  // destroyed after the pool.
  static const BufferView parts = PooledCopy(std::string(96, 'p'));
  std::vector<rdma_bridge::ReceivedMessage>& pending = rdma_bridge::ThisThread().pending_messages;
  for (jint i = 0; i < count; ++i) {
    rdma_bridge::ReceivedMessage message;
    message.context_id = 0;
    message.qp_num = 257;
    // A Range is an offset and a length: the three parts cover bytes 0 to 31, 32 to 63 and 64 to
    // 95 of the shared buffer.
    message.header_ = parts.CreateView(Range(0, 32));
    message.message = parts.CreateView(Range(32, 32));
    message.data = parts.CreateView(Range(64, 32));
    pending.push_back(std::move(message));
  }
  // Started after the list is filled and read again before the references are released, so that
  // neither loop counts.
  const int64_t start = Clock::Get()->SteadyNow();
  const jint handed = rdma_bridge::GetNextMessageBatchCommon(env, batch);
  const int64_t nanos = Clock::Get()->SteadyNow() - start;
  // Java's three references per message, given back.
  for (jint i = 0; i < handed * 3; ++i) parts.buffer()->Release();
  return nanos;
}

// ---- the client ----

class Waiter : public rpc::ClientRequestCallback {
 public:
  // Any answer counts as a success; the response's bytes are not looked at.
  void Finish(BufferView*, BufferView*, BufferView*, bool) override { Done(true); }
  bool HandleInterimResponse(BufferView*, BufferView*, BufferView*, bool) override {
    return false;
  }
  // A failed call counts down like an answered one. Without that, Wait would block for ever after
  // the first failure.
  void Fail(const pbrpc::RPCHeader::ErrorResponse& error, bool, bool) override {
    std::fprintf(stderr, "a call failed: %s\n", error.error_message().c_str());
    Done(false);
  }
  // Must come before the first SendRequest of a group. Answers arrive on the completion threads,
  // and one that came before the count was set would be overwritten by it, leaving Wait above
  // zero. It also clears the failure of an earlier group.
  void Expect(int count) {
    std::lock_guard lock(mutex_);
    left_ = count;
    failed_ = false;
  }
  bool Wait() {
    // The condition is tested before sleeping, so answers that all arrived before this call are
    // not missed, and spurious wakeups do no harm.
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return left_ == 0; });
    return !failed_;
  }

 private:
  void Done(bool ok) {
    // Runs on whichever thread ends the call. The waiter is woken only when the count reaches
    // zero, once for 64 answers. Each expected call must end exactly once: a surplus one would
    // take the count to -1, which Wait does not accept.
    std::lock_guard lock(mutex_);
    if (!ok) failed_ = true;
    if (--left_ == 0) changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  int left_ = 0;         // guarded by mutex_
  bool failed_ = false;  // guarded by mutex_
};

// A queue-pair client of the program's own (no endpoint monitor: the stand-ins answer no
// pings) over a repository and completion handler with two loops; its handshakes go through
// `factory`.
class Client {
 public:
  // Built from the bottom up, because each layer keeps a plain pointer to the one before. The
  // handler is initialised before its loops start, and the factory is set before the client
  // starts. The factory stays the caller's and must outlive this object.
  explicit Client(RpcChannelFactory* factory) {
    rdma::VerbsContexts* contexts = rdma::VerbsContexts::Get();
    repository_ = std::make_unique<rdma::QueuePairRepository>(contexts);
    handler_ = std::make_unique<rdma::CompletionHandler>(contexts, repository_.get());
    handler_->Initialize();
    for (int i = 0; i < 2; ++i) loops_.emplace_back([this] { handler_->Run(); });
    client_ = std::make_unique<rdma::QueuePairClient>(contexts, handler_.get(),
                                                      repository_.get(), nullptr);
    client_->SetRpcChannelFactory(factory);
    client_->Start();
  }
  ~Client() {
    // The client goes first, while the loops can still handle its last completions. The loops are
    // joined before DestroyQueues because until then they work on those queues.
    client_->Stop();
    client_.reset();
    handler_->TakeWakeupFlag();
    for (std::thread& loop : loops_) loop.join();
    handler_->DestroyQueues();
  }

  // kInFlight requests to `port`, sent at once; true when all were answered.
  bool Round(uint16_t port) {
    // The name includes the port, so the Java server's target and the two C++ servers' targets
    // differ although they share one address.
    const rpc::TargetDescriptor target("127.0.0.1", port,
                                       "rdma:127.0.0.1:" + std::to_string(port), false, true);
    // Keeps everything a request points to until it is answered: `data` refers to `message`, and
    // the request's buffers come from `data`.
    struct Call {
      pbrpc::UserCredentials message;
      std::unique_ptr<rpc::ClientRequestData> data;
      std::shared_ptr<rpc::ClientRequest> request;
    };
    // Created at full size, so that the elements do not move: &call.message is handed out below,
    // and a vector that grew would leave it dangling. It lives until Wait has returned.
    std::vector<Call> calls(kInFlight);
    waiter_.Expect(kInFlight);
    for (Call& call : calls) {
      // Counted on by Round and OneByOne together, so no id repeats on a connection that both use.
      // It needs no lock while one thread issues the requests.
      const uint32_t call_id = next_call_id_++;
      call.message.set_username("q");
      call.data = std::make_unique<rpc::ClientRequestData>(kInterface, kProc, call_id, call_id,
                                                           nullptr, &call.message,
                                                           std::vector<BufferView>{}, 0, false, 0);
      call.data->SerializeToInternalBuffer();
      call.request = std::make_shared<rpc::ClientRequest>(
          target, call_id, 0, false, call.data->GetSendBuffers(), 60'000, &waiter_, nullptr);
    }
    // Sent in a loop of their own, so that building one request does not delay the next send. The
    // building still counts in the result, since a whole Round runs inside the timed loop.
    for (Call& call : calls) client_->SendRequest(call.request);
    return waiter_.Wait();
  }

  // `count` requests to `port` of the frame RequestFrame builds, one at a time; true when all
  // were answered.
  bool OneByOne(uint16_t port, int count, int size) {
    // Unlike Round, this hands over a ready-made frame from RequestFrame, the function that also
    // fills the Java client's buffers, so both round trips carry the same bytes. It stops at the
    // first failure, leaving the remaining calls unsent.
    const rpc::TargetDescriptor target("127.0.0.1", port,
                                       "rdma:127.0.0.1:" + std::to_string(port), false, true);
    for (int i = 0; i < count; ++i) {
      const uint32_t call_id = next_call_id_++;
      waiter_.Expect(1);
      auto request = std::make_shared<rpc::ClientRequest>(
          target, call_id, 0, false,
          std::vector<BufferView>{PooledCopy(RequestFrame(call_id, size))}, 60'000, &waiter_,
          nullptr);
      client_->SendRequest(request);
      if (!waiter_.Wait()) return false;
    }
    return true;
  }

 private:
  // Declared before the handler, which holds a plain pointer to it, so that it is destroyed after
  // the handler.
  std::unique_ptr<rdma::QueuePairRepository> repository_;
  std::unique_ptr<rdma::CompletionHandler> handler_;
  std::vector<std::thread> loops_;
  std::unique_ptr<rdma::QueuePairClient> client_;
  // Requests hold its address. As a later member it would be destroyed before client_, which is
  // why the destructor resets the client and joins the loops itself.
  Waiter waiter_;
  uint32_t next_call_id_ = 1;
};

// Everything the benchmarks share; made by main.
struct Stack {
  JavaVM* vm = nullptr;
  // A global reference to RdmaServerBench, set by StartJvm; client_bench is the same for
  // RdmaClientBench.
  jclass bench = nullptr;
  std::unique_ptr<standin::RpcServer> handshakes;  // connect requests for the Java server
  std::unique_ptr<standin::RpcServer> cpp_server[2];  // RDMA faces on 1 and 4 threads
  std::unique_ptr<RpcChannelFactory> factory;
  std::unique_ptr<Client> client;
  jclass client_bench = nullptr;
};

// Set by main before StartJvm, which fills in the JVM and the classes. The benchmarks use it
// without a null check.
Stack* stack = nullptr;

// A JNIEnv belongs to one thread, so it is asked for each time instead of being kept in Stack. The
// thread that created the JVM is already attached; another is attached on its first call and stays
// so.
JNIEnv* Env() {
  JNIEnv* env = nullptr;
  if (stack->vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_10) == JNI_EDETACHED) {
    stack->vm->AttachCurrentThread(reinterpret_cast<void**>(&env), nullptr);
  }
  return env;
}

// One iteration is one round of 64 calls, hence the factor in the item count. A failure ends the
// loop but returns normally, so the caller can still clean up.
void RunRounds(benchmark::State& state, uint16_t port) {
  for (auto _ : state) {
    if (!stack->client->Round(port)) {
      state.SkipWithError("a call failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kInFlight);
}

// The client connects to the `handshakes` port, whose handler in main passes the connect request
// to the bridge. From then on the requests go over the bridge's queue pairs to the Java workers,
// started here ahead of the timed loop.
void BM_ServerJava(benchmark::State& state) {
  JNIEnv* env = Env();
  const auto workers = static_cast<jint>(state.range(0));
  env->CallStaticVoidMethod(stack->bench, env->GetStaticMethodID(stack->bench, "startWorkers", "(I)V"),
                            workers);
  RunRounds(state, stack->handshakes->port());
  // Reached after a failed round too, so no workers are left polling during the next benchmark.
  env->CallStaticVoidMethod(stack->bench, env->GetStaticMethodID(stack->bench, "stopWorkers", "()V"));
}
// Wall time, because the work is done on other threads: this one mostly sleeps in Wait, and its
// CPU time would make the server look far too fast.
BENCHMARK(BM_ServerJava)->Arg(1)->Arg(4)->UseRealTime();

void BM_ServerCpp(benchmark::State& state) {
  // Index 0 is the server with one completion thread and index 1 the one with four, in the order
  // main creates them.
  RunRounds(state, stack->cpp_server[state.range(0) == 1 ? 0 : 1]->port());
}
BENCHMARK(BM_ServerCpp)->Arg(1)->Arg(4)->UseRealTime();

void BM_HandOut(benchmark::State& state) {
  JNIEnv* env = Env();
  const jmethodID loop = env->GetStaticMethodID(stack->bench, "handOutLoop", "(II)J");
  constexpr int kRounds = 10;
  int64_t nanos = 0;
  for (auto _ : state) {
    nanos += env->CallStaticLongMethod(stack->bench, loop, 1000, kRounds);
  }
  // One call covers 10 rounds of 1000 messages, so 5,000,000 ns returned by one iteration would
  // give 500 ns per message. Read that counter for the hand-out: the benchmark's own time also
  // covers whatever else the Java loop does.
  state.SetItemsProcessed(state.iterations() * 1000 * kRounds);
  state.counters["ns_per_message"] =
      static_cast<double>(nanos) / static_cast<double>(state.iterations() * 1000 * kRounds);
}
BENCHMARK(BM_HandOut);

void BM_RoundTripJava(benchmark::State& state) {
  JNIEnv* env = Env();
  const jmethodID trips =
      env->GetStaticMethodID(stack->client_bench, "roundTrips", "(Ljava/lang/String;III)I");
  jstring address = env->NewStringUTF("127.0.0.1");
  for (auto _ : state) {
    // 100 trips are made inside one call into Java, which spreads the cost of entering it. The
    // result is the number of failures.
    const jint failed = env->CallStaticIntMethod(stack->client_bench, trips, address,
                                                 stack->handshakes->port(), kRoundTrips,
                                                 kRequestSize);
    // The exception is tested first, because the returned number means nothing while one is
    // pending. ExceptionDescribe prints it and clears it, and does nothing if there was none.
    if (env->ExceptionCheck() || failed != 0) {
      env->ExceptionDescribe();
      state.SkipWithError("a round trip failed");
      break;
    }
  }
  // This native thread never returns to Java, which would free its local references, so the string
  // is dropped by hand.
  env->DeleteLocalRef(address);
  state.SetItemsProcessed(state.iterations() * kRoundTrips);
}
BENCHMARK(BM_RoundTripJava)->UseRealTime();

void BM_RoundTripCpp(benchmark::State& state) {
  for (auto _ : state) {
    // Uses the server with one completion thread, and as many trips per iteration as the Java
    // variant, so the two item rates compare directly.
    if (!stack->client->OneByOne(stack->cpp_server[0]->port(), kRoundTrips, kRequestSize)) {
      state.SkipWithError("a round trip failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kRoundTrips);
}
BENCHMARK(BM_RoundTripCpp)->UseRealTime();

void BM_AllocateNative(benchmark::State& state) {
  JNIEnv* env = Env();
  const jmethodID loop = env->GetStaticMethodID(stack->client_bench, "allocateNativeLoop", "(II)V");
  for (auto _ : state) {
    // 1000 allocations of 8192 bytes per call, so that the way through JNI adds only a thousandth
    // of its cost to each.
    env->CallStaticVoidMethod(stack->client_bench, loop, kAllocations, kAllocationSize);
  }
  state.SetItemsProcessed(state.iterations() * kAllocations);
}
BENCHMARK(BM_AllocateNative);

void BM_AllocateDirect(benchmark::State& state) {
  JNIEnv* env = Env();
  const jmethodID loop = env->GetStaticMethodID(stack->client_bench, "allocateDirectLoop", "(II)V");
  for (auto _ : state) {
    // Same shape as the native loop, leaving the allocation as the difference. What the JVM does
    // on its own threads to free dropped buffers is not part of this thread's CPU time.
    env->CallStaticVoidMethod(stack->client_bench, loop, kAllocations, kAllocationSize);
  }
  state.SetItemsProcessed(state.iterations() * kAllocations);
}
BENCHMARK(BM_AllocateDirect);

// Needs `stack` and the buffer pool to exist. The natives are registered before the bridge is
// initialised, and the bridge is initialised before its server and client start. A failure throws,
// and main does not catch it.
void StartJvm() {
  std::string class_path = std::string("-Djava.class.path=") + KELVANE_BENCH_CLASSPATH;
  // The option points into class_path, which therefore has to live until the JVM has been created.
  JavaVMOption options[] = {{class_path.data(), nullptr}};
  JavaVMInitArgs arguments{JNI_VERSION_10, 1, options, JNI_FALSE};
  JNIEnv* env = nullptr;
  if (JNI_CreateJavaVM(&stack->vm, reinterpret_cast<void**>(&env), &arguments) != JNI_OK) {
    throw std::runtime_error("cannot create the JVM");
  }
  // The natives sit in this executable and not in a library that Java loads, so they are bound by
  // name and descriptor. For sendServerResponse,
  // "(IJ[Ljava/nio/ByteBuffer;[I[ILjava/lang/Object;I)V" spells jint, jlong, a buffer array, two
  // int arrays, an object and a jint; a changed parameter must be changed here and in the
  // declaration.
  const JNINativeMethod bridge[] = {
      {const_cast<char*>("initialize"), const_cast<char*>("()Z"),
       Fn(&Java_com_kelvane_rdma_RdmaBridge_initialize)},
      {const_cast<char*>("createAndStartServer"), const_cast<char*>("(I)V"),
       Fn(&Java_com_kelvane_rdma_RdmaBridge_createAndStartServer)},
      {const_cast<char*>("getNextServerMessageBatch"),
       const_cast<char*>("([Lcom/kelvane/rdma/RdmaBridge$Message;I)I"),
       Fn(&Java_com_kelvane_rdma_RdmaBridge_getNextServerMessageBatch)},
      {const_cast<char*>("getNextServerSendCompletionBatch"),
       const_cast<char*>("([Lcom/kelvane/rdma/RdmaBridge$ServerSendCompletion;)I"),
       Fn(&Java_com_kelvane_rdma_RdmaBridge_getNextServerSendCompletionBatch)},
      {const_cast<char*>("sendServerResponse"),
       const_cast<char*>("(IJ[Ljava/nio/ByteBuffer;[I[ILjava/lang/Object;I)V"),
       Fn(&Java_com_kelvane_rdma_RdmaBridge_sendServerResponse)},
      {const_cast<char*>("createAndStartClient"), const_cast<char*>("([Ljava/lang/String;I)V"),
       Fn(&Java_com_kelvane_rdma_RdmaBridge_createAndStartClient)},
      {const_cast<char*>("sendRequest"),
       const_cast<char*>("(Ljava/lang/String;IIIILjava/lang/String;IIZJ[Ljava/nio/ByteBuffer;[I[I)V"),
       Fn(&Java_com_kelvane_rdma_RdmaBridge_sendRequest)},
      {const_cast<char*>("getNextClientMessageBatch"),
       const_cast<char*>("([Lcom/kelvane/rdma/RdmaBridge$Message;I)I"),
       Fn(&Java_com_kelvane_rdma_RdmaBridge_getNextClientMessageBatch)},
  };
  jclass bridge_class = env->FindClass("com/kelvane/rdma/RdmaBridge");
  // A class missing from the class path gives null, and the short circuit keeps that from
  // RegisterNatives, which itself fails when the class declares no native method of that name and
  // descriptor.
  if (bridge_class == nullptr ||
      env->RegisterNatives(bridge_class, bridge, std::size(bridge)) != 0) {
    env->ExceptionDescribe();
    throw std::runtime_error("cannot register the bridge's natives");
  }
  jclass local = env->FindClass("com/kelvane/bench/RdmaServerBench");
  const JNINativeMethod peer[] = {
      {const_cast<char*>("responseFor"),
       const_cast<char*>("(Ljava/nio/ByteBuffer;II)Ljava/nio/ByteBuffer;"), Fn(&ResponseFor)},
      {const_cast<char*>("release"), const_cast<char*>("(Ljava/nio/ByteBuffer;)V"), Fn(&Release)},
      {const_cast<char*>("handOut"),
       const_cast<char*>("([Lcom/kelvane/rdma/RdmaBridge$Message;I)J"), Fn(&HandOut)},
  };
  // The count is written out here, so a further entry in `peer` is registered only if the 3 is
  // raised with it.
  if (local == nullptr || env->RegisterNatives(local, peer, 3) != 0) {
    env->ExceptionDescribe();
    throw std::runtime_error("cannot find the bench's Java class");
  }
  // FindClass returns a local reference, tied to this thread's current frame. The benchmarks use
  // the class later, so a global one is kept.
  stack->bench = static_cast<jclass>(env->NewGlobalRef(local));
  const JNINativeMethod pool[] = {
      {const_cast<char*>("allocateNative"), const_cast<char*>("(I)Ljava/nio/ByteBuffer;"),
       Fn(&Java_com_kelvane_rdma_RdmaBufferPool_allocateNative)},
      {const_cast<char*>("returnBufferNative"), const_cast<char*>("(Ljava/nio/ByteBuffer;)V"),
       Fn(&Java_com_kelvane_rdma_RdmaBufferPool_returnBufferNative)},
  };
  jclass pool_class = env->FindClass("com/kelvane/rdma/RdmaBufferPool");
  if (pool_class == nullptr || env->RegisterNatives(pool_class, pool, std::size(pool)) != 0) {
    env->ExceptionDescribe();
    throw std::runtime_error("cannot register the buffer pool's natives");
  }
  jclass client_local = env->FindClass("com/kelvane/bench/RdmaClientBench");
  const JNINativeMethod client_peer[] = {
      {const_cast<char*>("requestFrame"), const_cast<char*>("(Ljava/nio/ByteBuffer;II)I"),
       Fn(&WriteRequestFrame)},
      {const_cast<char*>("responseFor"),
       const_cast<char*>("(Ljava/nio/ByteBuffer;II)Ljava/nio/ByteBuffer;"), Fn(&ResponseFor)},
  };
  if (client_local == nullptr ||
      env->RegisterNatives(client_local, client_peer, std::size(client_peer)) != 0) {
    env->ExceptionDescribe();
    throw std::runtime_error("cannot find the client bench's Java class");
  }
  stack->client_bench = static_cast<jclass>(env->NewGlobalRef(client_local));
  jclass rdma_bridge = bridge_class;
  // Called as an ordinary C++ function with the class passed by hand, not through Java.
  if (!Java_com_kelvane_rdma_RdmaBridge_initialize(env, rdma_bridge)) {
    throw std::runtime_error("the bridge did not initialise");
  }
  Java_com_kelvane_rdma_RdmaBridge_createAndStartServer(env, rdma_bridge, kWorkers);
  // The Java client: one worker, polled by the round trips' thread.
  jobjectArray no_options = env->NewObjectArray(0, env->FindClass("java/lang/String"), nullptr);
  Java_com_kelvane_rdma_RdmaBridge_createAndStartClient(env, rdma_bridge, no_options, 1);
  // The native returns nothing and, called directly, would leave a Java exception pending instead
  // of throwing a C++ one, so it has to be asked for.
  if (env->ExceptionCheck()) {
    env->ExceptionDescribe();
    throw std::runtime_error("the bridge's client did not start");
  }
}

}  // namespace
}  // namespace kelvane::rdma_bridge_bench

int main(int argc, char** argv) {
  using namespace kelvane;
  using namespace kelvane::rdma_bridge_bench;
  rdma::kMemlockLimitCheckBytes.Set(0);
  rdma::VerbsHostAccess host;
  host.load_verbs = [] {
    return std::make_unique<rdma::IbVerbs>(std::make_unique<DynamicLibrary>(kProviderPath));
  };
  host.read_interfaces = [] { return std::vector<rdma::NetworkInterface>{}; };
  ScopedGlobalBufferPool pool(
      rdma::RdmaConfig(true, "", rdma::RdmaConfig::PORT_UNSPECIFIED, -1, rdma::FlowLabelConfig{}),
      host);
  // The contexts come into being with the pool above, so this test can only follow it. It ends the
  // program before a JVM is started.
  if (rdma::VerbsContexts::Get() == nullptr) {
    std::fprintf(stderr, "the loopback provider gave no device context\n");
    return 1;
  }
  // Kept until exit: the JVM's and the servers' threads may still use it.
  stack = new Stack();
  StartJvm();
  standin::RpcServerOptions plain;
  plain.rdma = false;
  plain.record = false;
  stack->handshakes = std::make_unique<standin::RpcServer>(plain);
  // Joins the C++ client to the Java server: the request's bytes go to the bridge, which writes
  // its answer into the buffer and returns the length. Zero or less becomes an error reply, which
  // fails the client's connect.
  stack->handshakes->SetHandler(2, 1, [](const standin::ReceivedRequest& request) {
    std::string response(1024, '\0');
    int32_t context_id = 0;
    const int32_t size = rdma_bridge::ConnectQueuePair(
        rpc::IpAddress(std::string("127.0.0.1")),
        reinterpret_cast<const uint8_t*>(request.message.data()), request.message.size(),
        reinterpret_cast<uint8_t*>(response.data()), response.size(), &context_id);
    if (size <= 0) return standin::ScriptedReply::Error(pbrpc::INTERNAL_SERVER_ERROR, "refused");
    // Cuts the 1024-byte buffer to what was written. With a length of 60, the reply would
    // otherwise carry 964 more zero bytes.
    response.resize(static_cast<size_t>(size));
    return standin::ScriptedReply::Answer(response);
  });
  pbrpc::UserCredentials answer;
  answer.set_username("r");
  for (int i = 0; i < 2; ++i) {
    standin::RpcServerOptions options;
    options.record = false;
    options.keep_alive_period = std::chrono::milliseconds(0);
    // Gives 1 thread at index 0 and 4 at index 1, which BM_ServerCpp relies on when it picks a
    // server.
    options.rdma_completion_threads = i == 0 ? 1 : 4;
    stack->cpp_server[i] = std::make_unique<standin::RpcServer>(options);
    stack->cpp_server[i]->SetHandler(
        kInterface, kProc,
        standin::RpcServer::FixedHandler(standin::ScriptedReply::Answer(answer.SerializeAsString())));
  }
  stack->factory.reset(CreateStandaloneRpcChannelFactory(RpcConnectionTimeouts{5, 600}, {}, nullptr));
  stack->factory->Start();
  // Made last, when the factory it borrows is running.
  stack->client = std::make_unique<Client>(stack->factory.get());
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // _Exit flushes no stdio buffers, so results written to a file or pipe could be lost without
  // this. It also runs no destructors, so `pool` is not torn down under threads that still use it.
  std::fflush(stdout);
  // The JVM, the bridge's server and the stand-ins end with the process.
  std::_Exit(0);
}

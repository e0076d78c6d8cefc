// The admission in front of a queue pair against hand-written peers, in one run, on 1, 4 and
// 8 threads:
// - VerbQueue Submit + OnVerbCompleted against the same admission built from one std::mutex
//   and a std::deque (target: at least 2x at 8 threads, at least 1x at 1), with a capacity
//   above the threads (every request posted at once) and one below them (requests queue);
// - ConcurrentQueue Push + TryPop against boost::lockfree::queue (target: at least 0.8x).
#include <benchmark/benchmark.h>
#include <boost/lockfree/queue.hpp>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "base/cpu_set.h"
#include "rdma/concurrent_queue.h"
#include "rdma/verb_queue.h"

namespace kelvane::rdma {
namespace {

// A post that costs nothing, so that only the admission is measured.
struct BenchVerb {
  BenchVerb() = default;
  explicit BenchVerb(uint64_t value_in) : value(value_in) {}
  static void PostNow(VerbQueueOwner* /*owner*/, uint64_t value) { benchmark::DoNotOptimize(value); }
  void Post(VerbQueueOwner* /*owner*/) { benchmark::DoNotOptimize(value); }
  uint64_t value = 0;
};

class BenchOwner : public VerbQueueOwner {
 public:
  void PostMessage(std::unique_ptr<SendMessageContext> /*message*/) override {}
  void PostAck(uint32_t, int64_t) override {}
  void PostKeepAlive() override {}
  void PostRdmaRead(ibv_send_wr*) override {}
  VerbQueue<QueuedVerb>& send_verb_queue() override { std::abort(); }
  VerbQueue<QueuedRdmaRead>& rdma_read_queue() override { std::abort(); }
  VerbQueue<QueuedRdmaMessage>& rdma_message_window() override { std::abort(); }
};

VerbQueue<BenchVerb>* SharedVerbQueue(int32_t capacity) {
  static BenchOwner* owner = new BenchOwner;
  static auto* wide = new VerbQueue<BenchVerb>(owner, 500);
  static auto* narrow = new VerbQueue<BenchVerb>(owner, 2);
  return capacity == 500 ? wide : narrow;
}

void BM_VerbQueueSubmitComplete(benchmark::State& state) {
  VerbQueue<BenchVerb>* queue = SharedVerbQueue(static_cast<int32_t>(state.range(0)));
  uint64_t value = 0;
  for (auto _ : state) {
    queue->Submit(++value);
    queue->OnVerbCompleted();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VerbQueueSubmitComplete)->Arg(500)->Arg(2)->ThreadRange(1, 8)->UseRealTime();

// The peer: the same admission under one mutex.
class MutexDequeAdmission {
 public:
  explicit MutexDequeAdmission(int32_t capacity) : capacity_(capacity) {}
  void Submit(uint64_t value) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (in_flight_ >= capacity_) {
        pending_.push_back(value);
        return;
      }
      ++in_flight_;
    }
    benchmark::DoNotOptimize(value);
  }
  void OnVerbCompleted() {
    uint64_t value = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (pending_.empty()) {
        --in_flight_;
        return;
      }
      value = pending_.front();
      pending_.pop_front();
    }
    benchmark::DoNotOptimize(value);
  }

 private:
  std::mutex mutex_;
  const int32_t capacity_;
  int32_t in_flight_ = 0;         // guarded by mutex_
  std::deque<uint64_t> pending_;  // guarded by mutex_
};

MutexDequeAdmission* SharedMutexAdmission(int32_t capacity) {
  static auto* wide = new MutexDequeAdmission(500);
  static auto* narrow = new MutexDequeAdmission(2);
  return capacity == 500 ? wide : narrow;
}

void BM_MutexDequeSubmitComplete(benchmark::State& state) {
  MutexDequeAdmission* admission = SharedMutexAdmission(static_cast<int32_t>(state.range(0)));
  uint64_t value = 0;
  for (auto _ : state) {
    admission->Submit(++value);
    admission->OnVerbCompleted();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MutexDequeSubmitComplete)->Arg(500)->Arg(2)->ThreadRange(1, 8)->UseRealTime();

void BM_ConcurrentQueuePushPop(benchmark::State& state) {
  static auto* queue =
      new ConcurrentQueue<uint64_t>(10 * static_cast<int64_t>(GetNumberOfUsableCpus()));
  uint64_t value = 0;
  for (auto _ : state) {
    queue->Push(++value);
    uint64_t out = 0;
    while (!queue->TryPop(&out)) {
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConcurrentQueuePushPop)->ThreadRange(1, 8)->UseRealTime();

void BM_BoostLockfreeQueuePushPop(benchmark::State& state) {
  static auto* queue = new boost::lockfree::queue<uint64_t>(1024);
  uint64_t value = 0;
  for (auto _ : state) {
    queue->push(++value);
    uint64_t out = 0;
    while (!queue->pop(out)) {
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BoostLockfreeQueuePushPop)->ThreadRange(1, 8)->UseRealTime();

}  // namespace
}  // namespace kelvane::rdma

BENCHMARK_MAIN();

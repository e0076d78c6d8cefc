/*
 * Tests how one generation is drained and followed by the next. The generation holds one owner
 * count for itself and one for each owning operation. StartDrain gives up the generation's own
 * count, and whichever call takes the count to zero runs OnDrainComplete on its own thread. Only
 * then do the tests start the next generation.
 */
#include "rdma/queue_pair_generation.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "testing/regex_literal.h"

namespace kelvane::rdma {
namespace {

using ::kelvane::testing::RegexLiteral;

// Stands in for the connection: it records how often and on which thread the drain ended, and
// ignores the other callbacks.
class CountingGenerationOwner : public QueuePairGenerationOwner {
 public:
  uint32_t GetQueuePairNumber() const override { return 5; }
  void OnDrainComplete(QueuePairGeneration*) override {
    ++drains;
    drain_thread = std::this_thread::get_id();
  }
  void RouteReceivedMessage(int32_t, BufferView, BufferView, BufferView, int64_t,
                            int32_t) override {}
  void SendAck(AckId, int64_t) override {}
  void FailConnection(const std::string&) override {}
  // Atomic because the callback runs on whichever thread releases the last owner.
  std::atomic<int> drains{0};
  // A plain field, so read it only after joining the thread that may have written it.
  std::thread::id drain_thread;
};

TEST(QueuePairGenerationTest, FreshGenerationDebugStringAndImmediateDrain) {
  CountingGenerationOwner owner;
  QueuePairGeneration generation(&owner, false);
  // One owner before anything is registered is the generation's own hold.
  EXPECT_EQ(generation.DebugString(),
            "QueuePairGeneration(qp=5, generation number: 0, not draining, owners: 1, send with "
            "RDMA in progress: 0, receive with RDMA parts in progress: 0, send verbs posted: 0, "
            "receive verbs posted: 0, drain from previous generation finalizing: 0)");
  EXPECT_EQ(generation.num_client_receive_buffers(), 0);
  generation.StartDrain();
  // Nothing else holds the generation, so the drain ends inside StartDrain: owners go from 1 to 0.
  EXPECT_EQ(owner.drains.load(), 1);
  EXPECT_EQ(generation.num_owners(), 0);
  generation.StartNextGeneration();
  EXPECT_EQ(generation.generation_id(), 1);
  EXPECT_EQ(generation.next_generation_id(), 2);
  // Passes only because StartNextGeneration ended the previous drain; a second StartDrain within
  // one drain is fatal.
  generation.StartDrain();
}

TEST(QueuePairGenerationTest, OwningOperationHoldsTheDrainNonOwningDoesNot) {
  CountingGenerationOwner owner;
  QueuePairGeneration generation(&owner, true);
  EXPECT_EQ(generation.num_client_receive_buffers(), 32);
  EXPECT_EQ(generation.client_receive_buffers()[31].generation, &generation);
  generation.Register(QueuePairGeneration::kSendVerbsPosted);
  // Counted as in progress but not as an owner, so it cannot delay the drain.
  generation.RegisterNonOwning(QueuePairGeneration::kSendWithRdmaInProgress);
  generation.StartDrain();
  // Own hold plus one posted send makes 2; StartDrain takes away the first.
  EXPECT_EQ(generation.num_owners(), 1);
  EXPECT_EQ(owner.drains.load(), 0);
  std::thread completer(
      [&] { generation.Unregister(QueuePairGeneration::kSendVerbsPosted); });
  // Must be read before join, after which the thread object has no id.
  const std::thread::id completer_id = completer.get_id();
  completer.join();
  EXPECT_EQ(owner.drains.load(), 1);
  EXPECT_EQ(owner.drain_thread, completer_id);
  EXPECT_EQ(generation.operations_in_progress(QueuePairGeneration::kSendWithRdmaInProgress), 1);
  generation.UnregisterNonOwning(QueuePairGeneration::kSendWithRdmaInProgress);
  generation.StartNextGeneration();
  generation.StartDrain();
}

TEST(QueuePairGenerationTest, MisuseIsFatalWithTheDebugString) {
  CountingGenerationOwner owner;
  QueuePairGeneration generation(&owner, false);
  // The death happens in a child process, so this process's counters stay as they were.
  EXPECT_DEATH(generation.UnregisterNonOwning(QueuePairGeneration::kReceiveVerbsPosted),
               RegexLiteral("qp=5: Registered operation 3 dropped below 0: QueuePairGeneration(qp=5"));
  // Keeps the drain open, so that the checks after StartDrain run in the middle of it.
  generation.Register(QueuePairGeneration::kReceiveVerbsPosted);
  EXPECT_DEATH(generation.StartNextGeneration(), RegexLiteral("in_drain_ == true"));
  generation.StartDrain();
  EXPECT_DEATH(generation.StartDrain(), RegexLiteral("in_drain_ == false"));
  EXPECT_DEATH(generation.Register(QueuePairGeneration::kSendVerbsPosted),
               RegexLiteral("in_drain_ == false"));
  generation.Unregister(QueuePairGeneration::kReceiveVerbsPosted);
}

// Posting and completing threads register and unregister while the drain starts: it completes
// exactly once, after the last owner is gone.
TEST(QueuePairGenerationTest, DrainCompletesOnceUnderConcurrentCompletions) {
  CountingGenerationOwner owner;
  QueuePairGeneration generation(&owner, false);
  constexpr int kThreads = 4;
  constexpr int kOperations = 200;
  // All 800 are registered before the drain starts, since Register is fatal during one.
  for (int i = 0; i < kThreads * kOperations; ++i) {
    generation.Register(QueuePairGeneration::kSendVerbsPosted);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kOperations; ++i) {
        generation.Unregister(QueuePairGeneration::kSendVerbsPosted);
      }
    });
  }
  // Races with the workers: either this call or the last Unregister finds the count at zero.
  generation.StartDrain();
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(owner.drains.load(), 1);
  generation.CheckDrainComplete();
}

}  // namespace
}  // namespace kelvane::rdma

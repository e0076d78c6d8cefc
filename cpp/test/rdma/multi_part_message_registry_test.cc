/*
 * Tests the fixed pool of sixteen message ids and the registry that lends one to each message
 * waiting for an acknowledgement. Insert takes an id from a bounded queue and stores the context
 * under it; Remove gives the context back and returns the id to the end of the queue.
 * Single-threaded tests fix the order of ids and the failing of what is still registered when a
 * generation ends. Threaded tests check that no id is lent twice or lost.
 */
#include "rdma/multi_part_message_registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "net/buffer_pool.h"
#include "net/record_marker.h"
#include "net/scoped_global_buffer_pool.h"
#include "rdma/queue_pair_generation.h"
#include "rdma/send_message_context.h"
#include "testing/regex_literal.h"

namespace kelvane::rdma {
namespace {

using ::kelvane::testing::RegexLiteral;

TEST(BoundedIdQueueTest, FifoOrderAndCapacity) {
  BoundedIdQueue queue;
  uint32_t id = 0;
  EXPECT_FALSE(queue.Pop(&id));
  for (uint32_t i = 1; i <= 16; ++i) EXPECT_TRUE(queue.Push(i));
  // A full queue refuses the push and keeps its contents, as the pops below show.
  EXPECT_FALSE(queue.Push(17));
  for (uint32_t i = 1; i <= 16; ++i) {
    ASSERT_TRUE(queue.Pop(&id));
    EXPECT_EQ(id, i);
  }
  EXPECT_FALSE(queue.Pop(&id));
}

TEST(SendingMultiPartMessageRegistryTest, IdsComeBackInTheOrderTheyWereFreed) {
  SendingMultiPartMessageRegistry registry;
  // These are addresses to compare, not real contexts, so nothing in this test may lead the
  // registry to dereference them.
  alignas(8) static char contexts[16][8];
  auto fake = [](int i) { return reinterpret_cast<SendMessageContext*>(contexts[i]); };
  EXPECT_EQ(registry.Insert(fake(0)), AckId::CreateForMessage(1));
  EXPECT_EQ(registry.Insert(fake(1)), AckId::CreateForMessage(2));
  EXPECT_EQ(registry.Insert(fake(2)), AckId::CreateForMessage(3));
  // The acknowledgement form of an id finds the same entry as the message form.
  EXPECT_EQ(registry.Remove(AckId::CreateForAck(AckId::CreateForMessage(2))), fake(1));
  EXPECT_EQ(registry.Remove(AckId(1)), fake(0));
  // The first removal cleared the entry, so a repeated acknowledgement finds nothing and does not
  // free the id twice.
  EXPECT_EQ(registry.Remove(AckId(1)), nullptr);
  std::vector<uint32_t> order;
  for (int i = 0; i < 15; ++i) order.push_back(registry.Insert(fake(i)).id());
  // Thirteen ids were never used, 4 to 16; then come 2 and 1 in the order they were freed. Id 3 is
  // still held, so now all sixteen are out.
  const std::vector<uint32_t> expected = {4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 2, 1};
  EXPECT_EQ(order, expected);
  // The seventeenth insert is fatal rather than refused. It runs in a child process, so this
  // registry stays as it was.
  EXPECT_DEATH(registry.Insert(fake(0)), RegexLiteral("free_ids_queue_.Pop(&id)"));
  // A peer's acknowledgement with an id outside 1 to 16 finds nothing.
  EXPECT_EQ(registry.Remove(AckId(17)), nullptr);
  EXPECT_EQ(registry.Remove(AckId(0)), nullptr);
  for (uint32_t id = 1; id <= 16; ++id) EXPECT_NE(registry.Remove(AckId(id)), nullptr);
}

// A generation needs an owner to call; this one gives a fixed pair number and ignores every event.
class FailingGenerationOwner : public QueuePairGenerationOwner {
 public:
  uint32_t GetQueuePairNumber() const override { return 3; }
  void OnDrainComplete(QueuePairGeneration*) override {}
  void RouteReceivedMessage(int32_t, BufferView, BufferView, BufferView, int64_t,
                            int32_t) override {}
  void SendAck(AckId, int64_t) override {}
  void FailConnection(const std::string&) override {}
};

TEST(SendingMultiPartMessageRegistryTest, RemoveAndFailAllFailsInIdOrder) {
  ScopedGlobalBufferPool pool(ScopedGlobalBufferPool::kRegisteredTestVerbs);
  // Declared before the generation, which holds a pointer to it, so that it is destroyed after it.
  FailingGenerationOwner owner;
  QueuePairGeneration generation(&owner, false);
  SendingMultiPartMessageRegistry registry;
  std::vector<std::string> failures;
  // Makes a real context over one 20000-byte buffer. The marker's sizes, 100 and 19888, leave 12
  // of those bytes over. Its failure callback records the call id and the text, which is how the
  // order of failures becomes visible.
  auto make = [&](int32_t call_id) {
    BufferView view = ScopedGlobalBufferPool::GetBufferPool()->AllocateView(20000);
    rpc::RecordMarker(100, 20000 - 112, 0).Serialize(view.data());
    std::vector<BufferView> views;
    views.push_back(std::move(view));
    return new SendMessageContext(
        1, call_id, 0, -1,
        [&failures](const std::vector<uint32_t>& ids, rpc::TransportInterface::TransportError,
                    const std::string& text, int64_t) {
          failures.push_back(std::to_string(ids[0]) + ":" + text);
        },
        std::move(views), kMaxSendScatterGatherElements);
  };
  alignas(8) static char placeholder[8];
  // Ids 3 and 7 hold real contexts; the placeholders of the others are taken back.
  for (int i = 0; i < 7; ++i) {
    // Id 3 gets call id 70 and id 7 gets call id 30, so failing by call id would give the opposite
    // order from the one expected.
    const bool real = i == 2 || i == 6;
    const AckId id = registry.Insert(real ? make(i == 2 ? 70 : 30)
                                          : reinterpret_cast<SendMessageContext*>(placeholder));
    EXPECT_EQ(id.id(), static_cast<uint32_t>(i + 1));
    // Counts one operation in progress for each real context; RemoveAndFailAll has to take both
    // off again, which the check for zero confirms.
    if (real) generation.RegisterNonOwning(QueuePairGeneration::kSendWithRdmaInProgress);
  }
  // The placeholders must be gone before everything left is failed, because they are not contexts
  // that could be failed.
  for (uint32_t id : {1, 2, 4, 5, 6}) registry.Remove(AckId(id));
  int window_places = 0;
  generation.StartDrain();
  registry.RemoveAndFailAll(&generation, [&] { ++window_places; });
  const std::string text = "Request was waiting for ACK when QueuePair Generation ended";
  EXPECT_EQ(failures, (std::vector<std::string>{"70:" + text, "30:" + text}));
  // The callback runs once for each failed message, and not for the empty entries.
  EXPECT_EQ(window_places, 2);
  EXPECT_EQ(generation.operations_in_progress(QueuePairGeneration::kSendWithRdmaInProgress), 0);
  for (uint32_t id = 1; id <= 16; ++id) EXPECT_EQ(registry.Remove(AckId(id)), nullptr);
  // Both ids went back to the queue: 16 inserts succeed.
  for (int i = 0; i < 16; ++i) registry.Insert(reinterpret_cast<SendMessageContext*>(placeholder));
  for (uint32_t id = 1; id <= 16; ++id) registry.Remove(AckId(id));
  generation.CheckDrainComplete();
}

// Sixteen ids circulate among eight threads, each taking one and giving it back: a push never
// finds the queue full and no id is ever out twice, however far a thread's view of the head
// and tail lags behind the others'.
TEST(BoundedIdQueueTest, IdsCirculatingAmongThreadsStayUniqueAndNeverOverflow) {
  BoundedIdQueue queue;
  for (uint32_t id = 1; id <= BoundedIdQueue::kCapacity; ++id) ASSERT_TRUE(queue.Push(id));
  // Indexed by the id itself, so it has one place more than the queue and place 0 stays unused.
  std::array<std::atomic<int>, BoundedIdQueue::kCapacity + 1> taken{};
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200000 && !failed.load(); ++i) {
        uint32_t id = 0;
        if (!queue.Pop(&id)) continue;  // all sixteen out at this moment
        // The range is tested first so that a bad id never reaches the array. A previous count
        // other than zero means another thread holds the same id.
        if (id == 0 || id > BoundedIdQueue::kCapacity || taken[id].fetch_add(1) != 0) {
          failed.store(true);
          return;
        }
        // Must come before the push: once the id is back in the queue another thread may take it,
        // and would find the count still at one.
        taken[id].fetch_sub(1);
        if (!queue.Push(id)) failed.store(true);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(failed.load());
  std::vector<uint32_t> left;
  uint32_t id = 0;
  while (queue.Pop(&id)) left.push_back(id);
  // The threads leave the ids in no fixed order. Sorted, they must be exactly 1 to 16, none lost
  // and none doubled.
  std::sort(left.begin(), left.end());
  std::vector<uint32_t> all(BoundedIdQueue::kCapacity);
  std::iota(all.begin(), all.end(), 1u);
  EXPECT_EQ(left, all);
}

// Posting threads insert while completing threads remove: every id is out exactly once.
TEST(SendingMultiPartMessageRegistryTest, ConcurrentInsertAndRemoveKeepEveryIdUnique) {
  SendingMultiPartMessageRegistry registry;
  // Every insert shares this one address; the test is about ids, and the object is never used as a
  // context.
  alignas(8) static char object[8];
  auto* context = reinterpret_cast<SendMessageContext*>(object);
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  BoundedIdQueue handed;  // ids inserted and not yet removed; at most 16
  std::atomic<int> removed{0};
  std::vector<std::thread> threads;
  std::atomic<int> in_flight{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        // Reserves a place before inserting, because an insert with no free id is fatal. A thread
        // that finds sixteen already counted gives its place back and skips the round.
        if (in_flight.fetch_add(1) >= 16) {
          in_flight.fetch_sub(1);
          continue;
        }
        const AckId id = registry.Insert(context);
        ASSERT_TRUE(handed.Push(id.id()));
      }
    });
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        uint32_t id = 0;
        if (!handed.Pop(&id)) continue;
        ASSERT_EQ(registry.Remove(AckId(id)), context);
        removed.fetch_add(1);
        // Last, after Remove has returned the id; earlier, an inserting thread could get a place
        // while no id was free.
        in_flight.fetch_sub(1);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Removing threads also spend a round when they find nothing, so ids may be left over. They are
  // removed here, and afterwards no id may still have an entry.
  uint32_t id = 0;
  while (handed.Pop(&id)) EXPECT_EQ(registry.Remove(AckId(id)), context);
  for (uint32_t i = 1; i <= 16; ++i) EXPECT_EQ(registry.Remove(AckId(i)), nullptr);
}

}  // namespace
}  // namespace kelvane::rdma

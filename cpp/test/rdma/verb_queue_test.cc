/*
 * Checks how a bounded verb queue posts work at once while it has room, holds back the rest, and
 * posts it when completions give places back. The fixture tests use a recording queue pair that
 * owns a send queue, a read queue and a message window; posts end up in its vectors, and the test
 * plays the hardware by calling OnVerbCompleted. A window message must also pass the send queue,
 * so it takes a place in both, and its failure callback writes into the fixture's list. The race
 * tests use an entry type of their own to place a completion inside a submit and to run submitters
 * against completers.
 */
#include "rdma/verb_queue.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/buffer_pool.h"
#include "net/record_marker.h"
#include "net/scoped_global_buffer_pool.h"
#include "rdma/send_message_context.h"

namespace kelvane::rdma::verb_queue_test {
namespace {

// One call of a message's failure callback. The defaulted comparison lets a test check a whole
// list at once, including its order.
struct Failure {
  uint32_t call_id;
  int32_t error;
  std::string text;
  int64_t generation;
  bool operator==(const Failure&) const = default;
};

// A queue pair that records what its verb queues post through it.
class RecordingQueuePair : public VerbQueueOwner {
 public:
  struct Read {
    ibv_send_wr* work_request;
    ibv_sge* element;
    uint64_t address;
    uint64_t wr_id;
    ibv_wr_opcode opcode;
  };

  // The id has to be read before the move leaves `message` null. The recorder keeps ownership, so
  // a posted message lives as long as the queue pair.
  void PostMessage(std::unique_ptr<SendMessageContext> message) override {
    posted_calls.push_back(message->packet_id());
    posted.push_back(std::move(message));
  }
  void PostAck(uint32_t ack_id, int64_t generation_id) override {
    acks.emplace_back(ack_id, generation_id);
  }
  void PostKeepAlive() override { ++keep_alives; }
  // Address, id and opcode are copied during the call, so the checks don't depend on how long the
  // request stays alive. The two pointers are kept for identity comparison.
  void PostRdmaRead(ibv_send_wr* work_request) override {
    reads.push_back({work_request, work_request->sg_list, work_request->sg_list->addr,
                     work_request->wr_id, work_request->opcode});
  }
  // Returned by reference, so code that knows just the owner interface works on the same queues
  // whose counts the tests read.
  VerbQueue<QueuedVerb>& send_verb_queue() override { return send_queue; }
  VerbQueue<QueuedRdmaRead>& rdma_read_queue() override { return read_queue; }
  VerbQueue<QueuedRdmaMessage>& rdma_message_window() override { return window; }

  VerbQueue<QueuedVerb> send_queue{this, VerbQueue<QueuedVerb>::kSendCapacity};
  VerbQueue<QueuedRdmaRead> read_queue{this, VerbQueue<QueuedRdmaRead>::kRdmaReadCapacity};
  VerbQueue<QueuedRdmaMessage> window{this, VerbQueue<QueuedRdmaMessage>::kRdmaMessageCapacity};
  std::vector<std::unique_ptr<SendMessageContext>> posted;
  std::vector<uint32_t> posted_calls;
  std::vector<std::pair<uint32_t, int64_t>> acks;
  std::vector<Read> reads;
  int keep_alives = 0;
};

class VerbQueueTest : public ::testing::Test {
 protected:
  // A message whose packet id and call id are `id`; with RDMA parts when `large`.
  std::unique_ptr<SendMessageContext> Message(uint32_t id, bool large) {
    BufferPool* pool = ScopedGlobalBufferPool::GetBufferPool();
    std::vector<BufferView> views;
    views.push_back(pool->AllocateView(100));
    if (large) views.push_back(pool->AllocateView(20000));
    // The marker must be written before the views are moved into the message. Its second argument
    // repeats the size of the extra view, 20000 or 0, so change both together.
    rpc::RecordMarker(88, large ? 20000 : 0, 0).Serialize(views[0].data());
    auto message = std::make_unique<SendMessageContext>(
        id, static_cast<int32_t>(id), 0, -1,
        [this](const std::vector<uint32_t>& calls, rpc::TransportInterface::TransportError error,
               const std::string& text, int64_t generation) {
          failures_.push_back({calls.at(0), error, text, generation});
        },
        std::move(views), kMaxSendScatterGatherElements);
    // A message of the wrong kind would make the counts below meaningless. EXPECT is needed here
    // because ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(message->HasRdmaParts(), large);
    return message;
  }

  // Declared first and therefore destroyed last: the messages kept in `qp_` hold buffers of this
  // pool.
  ScopedGlobalBufferPool pool_{ScopedGlobalBufferPool::kRegisteredTestVerbs};
  RecordingQueuePair qp_;
  std::vector<Failure> failures_;
};

TEST_F(VerbQueueTest, FullSendQueueQueuesMessagesAndAcksAndDropsKeepAlives) {
  for (uint32_t id = 1; id <= 500; ++id) qp_.send_queue.Submit(Message(id, false));
  EXPECT_EQ(qp_.posted_calls.size(), 500u);

  qp_.send_queue.Submit(Message(501, false));
  qp_.send_queue.SubmitKeepAlive();
  // An ACK competes for the same 500 places as the messages, so it waits behind message 501.
  qp_.send_queue.Submit(uint32_t{9}, int64_t{4});
  EXPECT_EQ(qp_.posted_calls.size(), 500u);
  EXPECT_EQ(qp_.keep_alives, 0);
  EXPECT_TRUE(qp_.acks.empty());
  // Two entries and not three: message 501 and the ACK wait, while the keep-alive was dropped.
  EXPECT_EQ(qp_.send_queue.VerbQueueToString(), "in flight: 500/500, queued: 2");

  // The freed place goes straight to the oldest entry, so message 501 is posted and the count
  // stays at 500.
  qp_.send_queue.OnVerbCompleted();
  EXPECT_EQ(qp_.posted_calls.back(), 501u);
  EXPECT_EQ(qp_.send_queue.in_flight(), 500);
  qp_.send_queue.OnVerbCompleted();
  EXPECT_EQ(qp_.acks, (std::vector<std::pair<uint32_t, int64_t>>{{9, 4}}));
  EXPECT_EQ(qp_.send_queue.VerbQueueToString(), "in flight: 500/500, queued: 0");

  // With nothing pending, completions free slots, and a keep-alive goes out again.
  qp_.send_queue.OnVerbCompleted();
  EXPECT_EQ(qp_.send_queue.in_flight(), 499);
  qp_.send_queue.SubmitKeepAlive();
  EXPECT_EQ(qp_.keep_alives, 1);
  EXPECT_TRUE(failures_.empty());
}

TEST_F(VerbQueueTest, SeventeenthReadIsPostedFromItsCopyByTheFirstCompletion) {
  std::vector<ibv_send_wr> work_requests(17);
  std::vector<ibv_sge> elements(17);
  for (size_t i = 0; i < 17; ++i) {
    // Each element gets its own address and length so that a mixed-up copy shows. The last one, i
    // = 16, has address 0x1000 * 17 = 0x11000 and length 17.
    elements[i] = {0x1000 * (i + 1), static_cast<uint32_t>(i + 1), 77};
    work_requests[i] = {};
    work_requests[i].wr_id = i;
    work_requests[i].sg_list = &elements[i];
    work_requests[i].num_sge = 1;
    work_requests[i].opcode = IBV_WR_RDMA_READ;
    qp_.read_queue.Submit(&work_requests[i], &elements[i]);
  }
  ASSERT_EQ(qp_.reads.size(), 16u);
  // A read that finds room is posted through the caller's own request, without a copy.
  for (size_t i = 0; i < 16; ++i) EXPECT_EQ(qp_.reads[i].work_request, &work_requests[i]);
  // The caller's storage is gone once Submit returns.
  work_requests[16] = {};
  elements[16] = {};

  qp_.read_queue.OnVerbCompleted();
  ASSERT_EQ(qp_.reads.size(), 17u);
  const RecordingQueuePair::Read& last = qp_.reads.back();
  EXPECT_NE(last.work_request, &work_requests[16]);
  EXPECT_NE(last.element, &elements[16]);
  // The originals are zeroed by now, so this value can come just from a copy taken during Submit.
  EXPECT_EQ(last.address, 0x11000u);
  EXPECT_EQ(last.wr_id, 16u);
  EXPECT_EQ(last.opcode, IBV_WR_RDMA_READ);
  EXPECT_EQ(qp_.read_queue.VerbQueueToString(), "in flight: 16/16, queued: 0");
}

TEST_F(VerbQueueTest, SeventeenthMultiPartMessageWaitsInTheWindowForAnAck) {
  for (uint32_t id = 1; id <= 17; ++id) qp_.window.Submit(Message(id, true));
  EXPECT_EQ(qp_.posted_calls.size(), 16u);
  // The 17th message is held by the window and has not reached the send queue, which still has
  // plenty of room.
  EXPECT_EQ(qp_.send_queue.in_flight(), 16);
  EXPECT_EQ(qp_.window.VerbQueueToString(), "in flight: 16/16, queued: 1");

  qp_.window.OnVerbCompleted();  // the first ACK
  EXPECT_EQ(qp_.posted_calls.back(), 17u);
  // The ACK gives back a window place but no send place: the first 16 sends still count, and
  // message 17 adds one.
  EXPECT_EQ(qp_.send_queue.in_flight(), 17);
  EXPECT_EQ(qp_.window.VerbQueueToString(), "in flight: 16/16, queued: 0");
}

// The end of a drain: what each queued message is failed with, in order.
TEST_F(VerbQueueTest, CancellingQueuedWorkFailsEveryQueuedMessage) {
  // The text a message fails with tells where it was waiting: in the send queue or still in the
  // window.
  constexpr char kPostSend[] = "Canceled while in queue for PostSend";
  constexpr char kAckLimit[] = "Canceled while in queue for ACK ID limit";
  const struct {
    const char* name;
    bool pending_send_with_rdma;  // the send queue also holds a message of the window
    // The entries are call id, error, text and generation, in the order of the callbacks. The 7 is
    // what the generation callback passed to CancelQueuedWork returns.
    std::vector<Failure> expected;
  } kCases[] = {
      // A cancelled window message frees its place, which passes to the next window message:
      // it reaches the full send queue and is cancelled there by the same loop.
      {"send queue holds a window message",
       true,
       {{901, 2, kPostSend, 7},
        {902, 2, kPostSend, 7},
        {911, 2, kPostSend, 7},
        {912, 2, kPostSend, 7},
        {913, 2, kPostSend, 7}}},
      {"send queue holds plain messages only",
       false,
       {{902, 2, kPostSend, 7}, {911, 2, kAckLimit, 7}, {912, 2, kAckLimit, 7},
        {913, 2, kAckLimit, 7}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The queue pair is new in each case, but the callbacks write to the fixture's list, which has
    // to be emptied by hand.
    failures_.clear();
    RecordingQueuePair qp;
    // 16 window messages in flight (the last one may wait in the send queue), 500 sends.
    const uint32_t posted_window = c.pending_send_with_rdma ? 15 : 16;
    for (uint32_t id = 1; id <= posted_window; ++id) qp.window.Submit(Message(id, true));
    // Plain messages fill what the window messages left: 15 + 485 = 500 in the first case, 16 +
    // 484 = 500 in the second. Their ids end at 584, well below 901.
    for (uint32_t id = 100; qp.send_queue.in_flight() < 500; ++id) {
      qp.send_queue.Submit(Message(id, false));
    }
    // Message 901 gets the sixteenth window place but finds the send queue full, so it is in
    // flight for one queue and waiting in the other.
    if (c.pending_send_with_rdma) qp.window.Submit(Message(901, true));
    qp.send_queue.Submit(Message(902, false));
    qp.send_queue.Submit(uint32_t{3}, int64_t{6});
    for (uint32_t id = 911; id <= 913; ++id) qp.window.Submit(Message(id, true));
    std::vector<ibv_send_wr> reads(17);
    std::vector<ibv_sge> elements(17);
    for (size_t i = 0; i < 17; ++i) {
      reads[i].sg_list = &elements[i];
      qp.read_queue.Submit(&reads[i], &elements[i]);
    }
    ASSERT_EQ(qp.window.queued(), 3);

    int generation_reads = 0;
    CancelQueuedWork(&qp, [&generation_reads] {
      ++generation_reads;
      return int64_t{7};
    });
    // Four or five messages fail, yet the generation is read twice in both cases, so it is not
    // read per message.
    EXPECT_EQ(generation_reads, 2);
    EXPECT_EQ(failures_, c.expected);
    // The waiting ACK is discarded: it is neither posted nor listed as a failure. The 17th read
    // below likewise stays unposted.
    EXPECT_TRUE(qp.acks.empty());
    EXPECT_EQ(qp.reads.size(), 16u);
    // In-flight counts stay for the flushed completions to give back.
    EXPECT_EQ(qp.send_queue.VerbQueueToString(), "in flight: 500/500, queued: 0");
    EXPECT_EQ(qp.read_queue.VerbQueueToString(), "in flight: 16/16, queued: 0");
    EXPECT_EQ(qp.window.queued(), 0);
  }
}

// An entry that records its posts; its construction can run a completion of its own queue,
// the moment between a submitter's refused count and its push.
struct RecordedEntry {
  struct Recorder {
    VerbQueue<RecordedEntry>* queue = nullptr;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<int> outstanding;  // guarded by mutex
    std::vector<int> posted;      // guarded by mutex
    size_t most_outstanding = 0;  // guarded by mutex
    int completed = 0;            // guarded by mutex
  };

  RecordedEntry() = default;
  RecordedEntry(Recorder* recorder_in, int value_in, bool complete_one_first)
      : recorder(recorder_in), value(value_in) {
    if (complete_one_first) {
      {
        // The lock must be released before OnVerbCompleted, which can post another entry; Record
        // would then lock the same non-recursive mutex and deadlock.
        std::lock_guard<std::mutex> lock(recorder->mutex);
        recorder->outstanding.pop_front();
        ++recorder->completed;
      }
      recorder->queue->OnVerbCompleted();
    }
  }
  // Used when the queue has room. The flag is ignored, so a direct post runs no completion.
  static void PostNow(VerbQueueOwner* /*owner*/, Recorder* recorder, int value, bool) {
    Record(recorder, value);
  }
  void Post(VerbQueueOwner* /*owner*/) { Record(recorder, value); }
  static void Record(Recorder* recorder, int value) {
    std::lock_guard<std::mutex> lock(recorder->mutex);
    recorder->posted.push_back(value);
    recorder->outstanding.push_back(value);
    // Measured after the push and under the same lock, so the peak includes the entry just posted.
    recorder->most_outstanding = std::max(recorder->most_outstanding, recorder->outstanding.size());
    recorder->changed.notify_all();
  }

  Recorder* recorder = nullptr;
  int value = 0;
};

TEST(VerbQueueRaceTest, EntryPushedWhileTheLastRequestCompletesIsPosted) {
  RecordingQueuePair unused_owner;
  RecordedEntry::Recorder recorder;
  VerbQueue<RecordedEntry> queue(&unused_owner, 1);
  recorder.queue = &queue;
  queue.Submit(&recorder, 1, false);
  // Refused at the count; before its push the only outstanding request completes and finds
  // nothing pending.
  queue.Submit(&recorder, 2, true);
  // Once entry 1 has completed, no later completion would release entry 2, so the submitter itself
  // has to notice the free place after its push.
  EXPECT_EQ(recorder.posted, (std::vector<int>{1, 2}));
  EXPECT_EQ(queue.VerbQueueToString(), "in flight: 1/1, queued: 0");
}

// Eight submitting and eight completing threads: every entry is posted once, never more than
// the capacity at a time, and the queue ends idle.
TEST(VerbQueueRaceTest, ConcurrentSubmitAndCompleteKeepTheBound) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 500;
  constexpr int kTotal = kThreads * kPerThread;
  RecordingQueuePair unused_owner;
  RecordedEntry::Recorder recorder;
  VerbQueue<RecordedEntry> queue(&unused_owner, 4);
  recorder.queue = &queue;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&queue, &recorder, t] {
      // The ranges don't overlap: thread 3 submits 1500 to 1999. This lets the check at the end
      // find a lost or repeated value.
      for (int i = 0; i < kPerThread; ++i) queue.Submit(&recorder, t * kPerThread + i, false);
    });
    threads.emplace_back([&queue, &recorder] {
      while (true) {
        {
          std::unique_lock<std::mutex> lock(recorder.mutex);
          recorder.changed.wait(lock, [&recorder] {
            return !recorder.outstanding.empty() || recorder.completed == kTotal;
          });
          if (recorder.completed == kTotal) return;
          // The value leaves `outstanding` before its place is given back. In the reverse order
          // another thread could post into the free place first, and the peak could read 5 with a
          // capacity of 4.
          recorder.outstanding.pop_front();
          // The thread that takes the last value wakes the waiting completers, since no further
          // post will.
          if (++recorder.completed == kTotal) recorder.changed.notify_all();
        }
        queue.OnVerbCompleted();
      }
    });
  }
  // After the join, the recorder can be read without its mutex, and each OnVerbCompleted call has
  // returned, which the idle count below relies on.
  for (auto& thread : threads) thread.join();
  std::vector<int> seen(kTotal, 0);
  for (int value : recorder.posted) ++seen[static_cast<size_t>(value)];
  EXPECT_EQ(seen, std::vector<int>(kTotal, 1));
  EXPECT_LE(recorder.most_outstanding, 4u);
  EXPECT_EQ(queue.VerbQueueToString(), "in flight: 0/4, queued: 0");
}

}  // namespace
}  // namespace kelvane::rdma::verb_queue_test

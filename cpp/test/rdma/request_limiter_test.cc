/*
 * Checks how a limiter keeps receives posted for an admission key, first against a simulated
 * shared receive queue and finally over a loopback provider in a child process. Posts reach
 * PostToTestSrq, which records them in one process-wide SrqDevice under its mutex. The tests play
 * the hardware: they pop the oldest record, empty the slot named by its work request id and hand
 * it back to the limiter, which posts it again or keeps it while the key is blocked. Some posts
 * run on a background executor, so tests wait for it to be idle before they count.
 */
#include "rdma/request_limiter.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <chrono>
#include <deque>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/exec_and_get_output.h"
#include "net/scoped_global_buffer_pool.h"
#include "rdma/message_format.h"
#include "rdma/verbs_contexts.h"
#include "rdma/work_request_id.h"
#include "testing/log_capture.h"
#include "testing/scoped_option.h"
#include "testing/thread_state.h"
#include "threads/thread_pool_executor.h"

namespace kelvane::rdma::request_limiter_test {
namespace {

// The key every region of the test verbs has.
constexpr uint32_t kLimiterTestLocalKey = 789;

// A copy of the fields the tests compare. The work request and its segment list belong to the
// poster and need not outlive the call, so pointers to them could not be kept.
struct PostedReceive {
  ibv_srq* srq;
  uint64_t wr_id;
  uint64_t address;
  uint32_t length;
  uint32_t lkey;
  int num_sge;
};

// Receives posted to the shared receive queues of the test contexts. A queue holds at most
// `max_outstanding` (its size): one more is refused with ENOMEM, as a device does.
struct SrqDevice {
  std::mutex mutex;
  std::condition_variable changed;
  // Only grows during a test, so its size is both the total number of posts and the zero-based
  // number of the next one.
  std::vector<PostedReceive> all_posts;  // guarded by mutex
  std::deque<PostedReceive> outstanding;  // guarded by mutex; posted, not yet consumed
  int max_outstanding = 0;                // guarded by mutex
  // Compared with the zero-based post number, so 1 holds the second post and -1 holds none.
  int hold_post = -1;      // guarded by mutex; the post with this number waits for release
  bool holding = false;    // guarded by mutex
  bool released = false;   // guarded by mutex
};

SrqDevice& Device() {
  // Never destroyed, so a background thread that is still posting while the process exits finds a
  // live mutex.
  static SrqDevice* const device = new SrqDevice;
  return *device;
}

int PostToTestSrq(ibv_srq* srq, ibv_recv_wr* work_request, ibv_recv_wr** bad_work_request) {
  SrqDevice& device = Device();
  std::unique_lock<std::mutex> lock(device.mutex);
  if (static_cast<int>(device.outstanding.size()) >= device.max_outstanding) {
    *bad_work_request = work_request;
    // The error number is the return value itself, as with the verbs post calls, and errno is not
    // used. A refused receive is left out of both lists.
    return ENOMEM;
  }
  const PostedReceive posted{srq,
                             work_request->wr_id,
                             work_request->sg_list->addr,
                             work_request->sg_list->length,
                             work_request->sg_list->lkey,
                             work_request->num_sge};
  // The hold comes before the recording, so a held post is not yet visible in the counts. Waiting
  // gives up the mutex, which lets the test inspect the device and set `released` in the meantime.
  if (static_cast<int>(device.all_posts.size()) == device.hold_post) {
    device.holding = true;
    device.changed.notify_all();
    device.changed.wait(lock, [&device] { return device.released; });
  }
  device.all_posts.push_back(posted);
  device.outstanding.push_back(posted);
  device.changed.notify_all();
  return 0;
}

class RequestLimiterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SrqDevice& device = Device();
    std::lock_guard<std::mutex> lock(device.mutex);
    device.all_posts.clear();
    device.outstanding.clear();
    // Equal to the number of slots a limiter has when the option is left alone, so any post beyond
    // those is refused.
    device.max_outstanding = 128;
    device.hold_post = -1;
    device.holding = false;
    device.released = false;
    contexts_ = ScopedGlobalBufferPool::GetVerbsContexts();
    for (int32_t id = 0; id < contexts_->count(); ++id) {
      // ibv_post_srq_recv dispatches through this entry of the context's operations, so replacing
      // it in every context diverts all shared-queue posts to the simulated device.
      contexts_->GetContext(VerbsContextId(id))->context()->ops.post_srq_recv = &PostToTestSrq;
    }
  }

  // Runs before the pool member is destroyed. Without the wait, a post still queued in the
  // background could run while the contexts are being taken down.
  void TearDown() override { GetBackgroundPostReceiveExecutor().WaitUntilIdle(); }

  static void SetDeviceLimit(int max_outstanding) {
    std::lock_guard<std::mutex> lock(Device().mutex);
    Device().max_outstanding = max_outstanding;
  }
  static size_t NumPosts() {
    std::lock_guard<std::mutex> lock(Device().mutex);
    return Device().all_posts.size();
  }
  static size_t NumOutstanding() {
    std::lock_guard<std::mutex> lock(Device().mutex);
    return Device().outstanding.size();
  }

  // Completes the oldest `count` outstanding receives as a server queue pair would: takes the
  // data out of the slot, then hands the slot back.
  static void Complete(RequestLimiter* limiter, int count) {
    for (int i = 0; i < count; ++i) {
      PostedReceive posted{};
      {
        // The lock covers only the removal. Handing the slot back can post it again on this
        // thread, and PostToTestSrq takes the same non-recursive mutex, so keeping it would
        // deadlock.
        std::lock_guard<std::mutex> lock(Device().mutex);
        ASSERT_FALSE(Device().outstanding.empty());
        posted = Device().outstanding.front();
        Device().outstanding.pop_front();
      }
      BufferView* slot = WorkRequestId(posted.wr_id).GetServerReceiveBuffer();
      BufferView data = std::move(*slot);
      slot->Reset();
      EXPECT_EQ(data.data(), reinterpret_cast<uint8_t*>(posted.address));
      // True is expected whether the slot is posted again at once or kept back, as this helper
      // also runs while the key is blocked.
      EXPECT_TRUE(limiter->ConsumeReceivedBuffer(slot));
    }
  }

  // As a member it is built before SetUp asks for the contexts and outlives TearDown, so
  // `contexts_` stays valid throughout each test.
  ScopedGlobalBufferPool pool_{ScopedGlobalBufferPool::kRegisteredTestVerbs};
  VerbsContexts* contexts_ = nullptr;
  const AdmissionKey key_{"storage-7", 3, true};
  const std::string key_text_ = "AdmissionKey(target=storage-7, priority=3, is_fifo=true)";
};

TEST(AdmissionKeyTest, TextEqualityAndHash) {
  const AdmissionKey key{"t", -2, false};
  EXPECT_EQ(key.ToString(), "AdmissionKey(target=t, priority=-2, is_fifo=false)");
  EXPECT_EQ(key, (AdmissionKey{"t", -2, false}));
  EXPECT_FALSE(key == (AdmissionKey{"t", -2, true}));
  EXPECT_FALSE(key == (AdmissionKey{"t", 2, false}));
  // The parts are combined with XOR: priority 5 and flag 1 change the string's hash by 5 ^ 1 = 4.
  // By the same formula, priority 4 with a false flag gives the same hash, so equality has to
  // separate such keys.
  EXPECT_EQ(AdmissionKeyHash()(AdmissionKey{"t", 5, true}),
            std::hash<std::string>()("t") ^ size_t{5} ^ size_t{1});
}

TEST_F(RequestLimiterTest, OpenLimiterPostsEverySlotAndRepostsConsumedOnes) {
  AdmissionKeyRequestLimiters limiters(contexts_);
  RequestLimiter* limiter = limiters.GetOrCreateRequestLimiter(key_, VerbsContextId(2));
  GetBackgroundPostReceiveExecutor().WaitUntilIdle();
  // A repeated request with the same key and context returns the existing limiter. The exact count
  // of 128 posts below shows that no second set of receives was posted.
  EXPECT_EQ(limiters.GetOrCreateRequestLimiter(key_, VerbsContextId(2)), limiter);
  EXPECT_EQ(limiter->ToString(), key_text_ + " receive verbs posted: 128, currently blocked: "
                                             "no, unblock events: 0");
  std::set<BufferView*> slots;
  {
    std::lock_guard<std::mutex> lock(Device().mutex);
    ASSERT_EQ(Device().all_posts.size(), 128u);
    for (const PostedReceive& posted : Device().all_posts) {
      const WorkRequestId id(posted.wr_id);
      ASSERT_EQ(id.GetType(), WorkRequestId::Type::SERVER_RECEIVE);
      slots.insert(id.GetServerReceiveBuffer());
      EXPECT_EQ(posted.srq, limiter->srq());
      EXPECT_EQ(posted.length, static_cast<uint32_t>(kVerbsPacketSize));
      EXPECT_EQ(posted.lkey, kLimiterTestLocalKey);
      EXPECT_EQ(posted.num_sge, 1);
      EXPECT_EQ(id.GetServerReceiveBuffer()->data(), reinterpret_cast<uint8_t*>(posted.address));
    }
  }
  // 128 distinct pointers among 128 posts mean that no slot was posted twice.
  EXPECT_EQ(slots.size(), 128u);

  // Successful and failed completions alike go straight back to the queue.
  Complete(limiter, 5);
  // 128 first posts plus 5 repeats. There is no wait for the executor here: an open limiter posts
  // a consumed slot again on the thread that returns it.
  EXPECT_EQ(NumPosts(), 133u);
  EXPECT_EQ(limiter->posted_receives(), 128);
  // Valid context ids run from 0 to count - 1, so this is the first one outside.
  EXPECT_THROW(limiters.GetOrCreateRequestLimiter(key_, VerbsContextId(contexts_->count())),
               std::out_of_range);
}

TEST_F(RequestLimiterTest, LimiterCreatedBlockedPostsOnlyAfterUnblock) {
  AdmissionKeyRequestLimiters limiters(contexts_);
  limiters.SetTargetBlocked(true);
  RequestLimiter* limiter = limiters.GetOrCreateRequestLimiter(key_, VerbsContextId(0));
  GetBackgroundPostReceiveExecutor().WaitUntilIdle();
  // Checked only after the executor is idle, so zero means that nothing was posted and not that
  // the posts were still queued.
  EXPECT_EQ(NumPosts(), 0u);
  EXPECT_EQ(limiter->ToString(), key_text_ + " receive verbs posted: 0, currently blocked: "
                                             "yes, unblock events: 0");
  limiters.SetTargetBlocked(false);
  GetBackgroundPostReceiveExecutor().WaitUntilIdle();
  EXPECT_EQ(NumPosts(), 128u);
  EXPECT_EQ(limiter->ToString(), key_text_ + " receive verbs posted: 128, currently blocked: "
                                             "no, unblock events: 1");
}

TEST_F(RequestLimiterTest, BlocksCountAndConsumedSlotsWaitForTheLastUnblock) {
  // Set before the limiter is created, because the limiter takes its number of slots from the
  // option.
  testing::ScopedOption<unsigned int> slots(&RdmaMaxReceiveVerbsPerTarget(), 4);
  AdmissionKeyRequestLimiters limiters(contexts_);
  RequestLimiter* limiter = limiters.GetOrCreateRequestLimiter(key_, VerbsContextId(1));
  GetBackgroundPostReceiveExecutor().WaitUntilIdle();
  ASSERT_EQ(limiter->posted_receives(), 4);

  // Two blocks bring the count to 2. The three completions then leave 1 receive posted and 3 slots
  // waiting, with the total still at 4 posts. The first unblock lowers the count to 1, so the key
  // stays blocked and no unblock event is counted.
  limiters.SetTargetBlocked(true);
  limiters.SetTargetBlocked(true);
  Complete(limiter, 3);
  EXPECT_EQ(limiter->posted_receives(), 1);
  EXPECT_EQ(NumPosts(), 4u);
  limiters.SetTargetBlocked(false);
  GetBackgroundPostReceiveExecutor().WaitUntilIdle();
  EXPECT_EQ(limiter->posted_receives(), 1);
  EXPECT_EQ(limiter->ToString(), key_text_ + " receive verbs posted: 1, currently blocked: "
                                             "yes, unblock events: 0");
  // The count reaches 0, which opens the key and posts the 3 waiting slots: 1 + 3 = 4 outstanding,
  // 7 posts in total.
  limiters.SetTargetBlocked(false);
  GetBackgroundPostReceiveExecutor().WaitUntilIdle();
  EXPECT_EQ(limiter->posted_receives(), 4);
  EXPECT_EQ(NumOutstanding(), 4u);
  EXPECT_EQ(limiter->ToString(), key_text_ + " receive verbs posted: 4, currently blocked: "
                                             "no, unblock events: 1");

  // An unblock without a block takes the count below 0; the next block only evens it out.
  limiters.SetTargetBlocked(false);
  limiters.SetTargetBlocked(true);
  // The count went from 0 to -1 and back to 0, and 0 means open. The next two completions are
  // therefore posted again at once, taking the total from 7 to 9.
  EXPECT_EQ(limiters.block_count(), 0);
  Complete(limiter, 2);
  EXPECT_EQ(limiter->posted_receives(), 4);
  EXPECT_EQ(NumPosts(), 9u);
}

// The accepted range is 1 to 65536, both ends included and without a warning. The last two values
// would turn negative if narrowed to 32-bit signed before the comparison, and would then end up at
// 1 instead of 65536.
TEST_F(RequestLimiterTest, SlotCountOutsideItsRangeIsClampedWithAWarning) {
  const struct {
    unsigned int value;
    int32_t slots;
    bool warns;
  } kCases[] = {
      {0, 1, true},          {1, 1, false},
      {65536, 65536, false}, {65537, 65536, true},
      {2147483648u, 65536, true}, {4294967295u, 65536, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value);
    testing::ScopedOption<unsigned int> slots(&RdmaMaxReceiveVerbsPerTarget(), c.value);
    testing::LogCapture log;
    EXPECT_EQ(ReceiveSlotsPerTarget(), c.slots);
    EXPECT_EQ(log.Count("rdma.max_receive_verbs_per_target"), c.warns ? 1 : 0);
  }
  // A limiter made with the option at 0 posts its one slot.
  testing::ScopedOption<unsigned int> zero(&RdmaMaxReceiveVerbsPerTarget(), 0);
  AdmissionKeyRequestLimiters limiters(contexts_);
  RequestLimiter* limiter = limiters.GetOrCreateRequestLimiter(key_, VerbsContextId(3));
  GetBackgroundPostReceiveExecutor().WaitUntilIdle();
  EXPECT_EQ(limiter->num_slots(), 1);
  EXPECT_EQ(NumPosts(), 1u);
}

// A queued post that runs after the destructor began posts nothing and still lets it finish.
TEST_F(RequestLimiterTest, QueuedPostsAfterShutdownPostNothing) {
  {
    std::lock_guard<std::mutex> lock(Device().mutex);
    Device().hold_post = 1;  // the first post on the background thread
  }
  // Made directly instead of through the key map, so that the test decides when the destructor
  // runs. Post 0 goes through, and post 1 stops inside the device with two slots still to come.
  auto limiter = std::make_unique<RequestLimiter>(contexts_->GetContext(VerbsContextId(4))->pd(),
                                                  4, key_, VerbsContextId(4), false);
  {
    std::unique_lock<std::mutex> lock(Device().mutex);
    // The destructor may start only once the post is known to be held; otherwise it could win the
    // race and the test would cover a different case.
    Device().changed.wait(lock, [] { return Device().holding; });
  }
  // The held post keeps the limiter's lock shared: the destructor waits for it.
  testing::Worker destroyer([&limiter] { limiter.reset(); });
  // Returns when the thread either sleeps or has finished, so the next check is needed to tell a
  // waiting destructor from a completed one.
  destroyer.AwaitBlockedOrReturned();
  ASSERT_FALSE(destroyer.returned());
  {
    std::lock_guard<std::mutex> lock(Device().mutex);
    Device().released = true;
  }
  Device().changed.notify_all();
  destroyer.Join();
  // Post 0 and the held post are the only ones. The remaining two of the 4 slots are dropped
  // because the shutdown had begun by the time they came up.
  EXPECT_EQ(NumPosts(), 2u);
}

TEST_F(RequestLimiterTest, PostRefusedByTheDeviceIsFatal) {
  // This style starts the test binary afresh for the child. A bare fork would copy only the
  // calling thread, leaving the child without the executor thread that has to run the posts.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing::ScopedOption<unsigned int> slots(&RdmaMaxReceiveVerbsPerTarget(), 2);
  AdmissionKeyRequestLimiters limiters(contexts_);
  // With two slots and room for one, post 0 succeeds and post 1 is refused with ENOMEM. Waiting
  // inside the statement gives a background post time to fail before the child leaves the block.
  EXPECT_DEATH(
      {
        SetDeviceLimit(1);
        limiters.GetOrCreateRequestLimiter(key_, VerbsContextId(5));
        GetBackgroundPostReceiveExecutor().WaitUntilIdle();
      },
      "Could not post SRQ receive");
}

// Completions on four threads while two threads block and unblock the key: the device never
// holds more than the slots, and once open and idle every slot is posted.
TEST_F(RequestLimiterTest, BlockAndUnblockFromSeveralThreadsWhileReceivesComplete) {
  constexpr int kSlots = 8;
  // The device has room for exactly the limiter's slots, so posting a slot twice would be refused,
  // and a refused post ends the process.
  SetDeviceLimit(kSlots);
  testing::ScopedOption<unsigned int> slots(&RdmaMaxReceiveVerbsPerTarget(), kSlots);
  AdmissionKeyRequestLimiters limiters(contexts_);
  RequestLimiter* limiter = limiters.GetOrCreateRequestLimiter(key_, VerbsContextId(0));
  std::atomic<bool> stop{false};
  std::vector<std::thread> completers;
  for (int t = 0; t < 4; ++t) {
    completers.emplace_back([&] {
      while (true) {
        PostedReceive posted{};
        {
          std::unique_lock<std::mutex> lock(Device().mutex);
          Device().changed.wait(lock,
                                [&] { return stop.load() || !Device().outstanding.empty(); });
          // Stop is tested before the queue is touched, so receives still outstanding at the end
          // stay there for the final counts.
          if (stop.load()) return;
          posted = Device().outstanding.front();
          Device().outstanding.pop_front();
        }
        BufferView* slot = WorkRequestId(posted.wr_id).GetServerReceiveBuffer();
        slot->Reset();
        // Called without the device mutex, because it can post again from this thread.
        limiter->ConsumeReceivedBuffer(slot);
      }
    });
  }
  std::vector<std::thread> blockers;
  for (int t = 0; t < 2; ++t) {
    // Each thread pairs its calls, so the count moves between 0 and 2 and ends at 0. Overlapping
    // blocks from the two threads exercise the case where one unblock does not open the key.
    blockers.emplace_back([&limiters] {
      for (int i = 0; i < 200; ++i) {
        limiters.SetTargetBlocked(true);
        limiters.SetTargetBlocked(false);
      }
    });
  }
  // The blockers finish first, so the last unblock has happened while completions are still
  // running and nothing is left to close the key again.
  for (auto& thread : blockers) thread.join();
  {
    std::lock_guard<std::mutex> lock(Device().mutex);
    // Although the flag is atomic, it is set under the mutex. Otherwise a completer could test it,
    // miss the notification before falling asleep and never wake up.
    stop.store(true);
  }
  Device().changed.notify_all();
  for (auto& thread : completers) thread.join();
  // The last unblock may have left posts queued in the background; the limiter's count and the
  // device's count can be compared only once those are done.
  GetBackgroundPostReceiveExecutor().WaitUntilIdle();
  EXPECT_EQ(limiters.block_count(), 0);
  EXPECT_EQ(limiter->posted_receives(), static_cast<int32_t>(NumOutstanding()));
  EXPECT_EQ(NumOutstanding(), static_cast<size_t>(kSlots));
  EXPECT_NE(limiter->ToString().find("currently blocked: no"), std::string::npos);
}

// Over the loopback provider, in a process of its own: a client's sends consume the limiter's
// receives on a server queue pair; while blocked, sends beyond the posted receives wait on the
// wire and arrive after the unblock; a queue of 4 slots refuses a fifth receive.
TEST(RequestLimiterLoopbackTest, BlockedKeyHoldsClientSendsUntilUnblocked) {
  // The library path is set through env for the child alone, so the loader picks the loopback
  // provider there while this process keeps its own verbs library.
  const ExecOutput output = ExecAndGetOutput(
      {"env", "LD_LIBRARY_PATH=" KELVANE_LOOPBACK_VERBS_DIR, KELVANE_REQUEST_LIMITER_PROBE},
      std::chrono::seconds(60));
  ASSERT_EQ(output.status, 0) << output.stdout_text << output.stderr_text;
  std::vector<std::string> lines;
  std::istringstream stream(output.stdout_text);
  // The probe's own lines, without the start-up's log lines.
  const std::set<std::string> kProbeKeys = {"open",      "open_text",      "blocked",
                                            "blocked_text", "unblocked", "unblocked_text",
                                            "extra_post", "error"};
  for (std::string line; std::getline(stream, line);) {
    // Compares the first word of the line. If there is no space, find returns npos and substr
    // yields the whole line.
    if (kProbeKeys.contains(line.substr(0, line.find(' ')))) lines.push_back(line);
  }
  const std::string key = "AdmissionKey(target=probe-target, priority=1, is_fifo=false)";
  // Six receives through 4 slots while open mean that slots were reused. While blocked, the 4
  // posted receives are used up and none replaces them, so 2 sends are left over and arrive after
  // the unblock, when 4 are posted again. The last line is the error number for the receive beyond
  // the queue's size.
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                "open received 6 posted 4",
                "open_text " + key + " receive verbs posted: 4, currently blocked: no, unblock events: 0",
                "blocked received 4 posted 0",
                "blocked_text " + key + " receive verbs posted: 0, currently blocked: yes, unblock events: 0",
                "unblocked received 2 posted 4",
                "unblocked_text " + key + " receive verbs posted: 4, currently blocked: no, unblock events: 1",
                "extra_post " + std::to_string(ENOMEM),
            }));
}

}  // namespace
}  // namespace kelvane::rdma::request_limiter_test

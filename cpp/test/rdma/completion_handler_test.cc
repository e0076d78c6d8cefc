// The completion handler's channels and queues over the in-process test verbs: one armed,
// non-blocking channel and one queue per context that wakes an epoll set; all-or-nothing
// creation when a device refuses a step; the teardown rules the test verbs enforce; and loops
// that keep polling with their queues unarmed, arming them when they stop or before code that
// may block.
#include "rdma/completion_handler.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/string_util.h"
#include "rdma/ib_verbs.h"
#include "rdma/queue_pair_repository.h"
#include "rdma/test_verbs.h"
#include "rdma/verbs_contexts.h"
#include "testing/log_capture.h"
#include "testing/regex_literal.h"
#include "threads/foreign_code_hook.h"

namespace kelvane::rdma::completion_handler_test {
namespace {

using kelvane::testing::RegexLiteral;

// Which creation step the device refuses, and on which context.
enum class Refused { kNothing, kChannel, kQueue, kNotification };

// The test table's own functions, wrapped to count teardown and refuse one creation.
struct Device {
  ibv_comp_channel* (*create_channel)(ibv_context*) = nullptr;
  ibv_cq* (*create_queue)(ibv_context*, int, void*, ibv_comp_channel*, int) = nullptr;
  int (*destroy_queue)(ibv_cq*) = nullptr;
  int (*destroy_channel)(ibv_comp_channel*) = nullptr;
  ibv_context* refusing = nullptr;
  Refused refused = Refused::kNothing;
  int queues_destroyed = 0;
  int channels_destroyed = 0;
};

Device& TheDevice() {
  static Device device;
  return device;
}

ibv_comp_channel* CreateChannel(ibv_context* context) {
  Device& device = TheDevice();
  if (device.refused == Refused::kChannel && context == device.refusing) return nullptr;
  return device.create_channel(context);
}

ibv_cq* CreateQueue(ibv_context* context, int entries, void* queue_context,
                    ibv_comp_channel* channel, int vector) {
  Device& device = TheDevice();
  if (device.refused == Refused::kQueue && context == device.refusing) return nullptr;
  return device.create_queue(context, entries, queue_context, channel, vector);
}

int DestroyQueue(ibv_cq* queue) {
  ++TheDevice().queues_destroyed;
  return TheDevice().destroy_queue(queue);
}

int DestroyChannel(ibv_comp_channel* channel) {
  ++TheDevice().channels_destroyed;
  return TheDevice().destroy_channel(channel);
}

int RefuseNotification(ibv_cq* /*queue*/, int /*solicited_only*/) { return ENOMEM; }

class CompletionHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    contexts_.InitializeForTest();
    IbVerbs* verbs = IbVerbs::Get();
    Device& device = TheDevice();
    device = Device{verbs->ibv_create_comp_channel, verbs->ibv_create_cq, verbs->ibv_destroy_cq,
                    verbs->ibv_destroy_comp_channel};
    verbs->ibv_create_comp_channel = &CreateChannel;
    verbs->ibv_create_cq = &CreateQueue;
    verbs->ibv_destroy_cq = &DestroyQueue;
    verbs->ibv_destroy_comp_channel = &DestroyChannel;
  }
  // The test verbs stay installed after the contexts are shut down; later tests of the
  // process start without any.
  void TearDown() override {
    contexts_.Shutdown();
    IbVerbs::Set(nullptr);
  }

  ibv_context* DeviceContext(int32_t id) {
    return contexts_.GetContext(VerbsContextId(id))->context();
  }

  VerbsContexts contexts_;
};

TEST_F(CompletionHandlerTest, EveryContextGetsAnArmedNonBlockingQueueThatWakesEpoll) {
  CompletionHandler handler(&contexts_, nullptr);
  ASSERT_TRUE(handler.Initialize());
  const int epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  ASSERT_GE(epoll_fd, 0);
  handler.AddCompletionChannelsToEPoll(epoll_fd);
  for (int32_t id = 0; id < contexts_.count(); ++id) {
    SCOPED_TRACE(id);
    ibv_cq* queue = handler.GetCompletionQueue(VerbsContextId(id));
    ASSERT_NE(queue, nullptr);
    EXPECT_EQ(queue->context, DeviceContext(id));
    EXPECT_EQ(queue->cqe, CompletionHandler::kCompletionQueueEntries);
    EXPECT_EQ(queue->cq_context, nullptr);
    ASSERT_NE(queue->channel, nullptr);
    EXPECT_NE(fcntl(queue->channel->fd, F_GETFL) & O_NONBLOCK, 0);
  }
  epoll_event event{};
  EXPECT_EQ(epoll_wait(epoll_fd, &event, 1, 0), 0);

  // Armed at creation: the first completion wakes the set, with data 0.
  ibv_cq* queue = handler.GetCompletionQueue(VerbsContextId(3));
  AddCompletionEvent(DeviceContext(3), 0, /*skip_qp_check=*/true, 1, IBV_WC_SUCCESS, IBV_WC_RECV,
                     8, false, 0);
  event.data.u64 = 99;
  ASSERT_EQ(epoll_wait(epoll_fd, &event, 1, 0), 1);
  const uint64_t data = event.data.u64;  // the structure is packed: no reference into it
  EXPECT_EQ(data, 0u);
  ibv_cq* event_queue = nullptr;
  void* event_context = nullptr;
  ASSERT_EQ(IbVerbs::Get()->ibv_get_cq_event(queue->channel, &event_queue, &event_context), 0);
  EXPECT_EQ(event_queue, queue);
  IbVerbs::Get()->ibv_ack_cq_events(queue, 1);
  close(epoll_fd);

  handler.DestroyQueues();
  EXPECT_EQ(TheDevice().queues_destroyed, contexts_.count());
  EXPECT_EQ(TheDevice().channels_destroyed, contexts_.count());
  // Nothing destroyed is handed out or destroyed again.
  EXPECT_THROW(handler.GetCompletionQueue(VerbsContextId(0)), std::out_of_range);
  handler.DestroyQueues();
  EXPECT_EQ(TheDevice().queues_destroyed, contexts_.count());
}

TEST_F(CompletionHandlerTest, ARefusedStepDestroysWhatWasMadeAndFails) {
  const struct {
    Refused refused;
    int32_t context;
    const char* error;
    int queues_destroyed;
    int channels_destroyed;
  } kCases[] = {
      {Refused::kQueue, 1, "Could not allocate CQ", 1, 2},
      {Refused::kChannel, 1, "Could not create event channel", 1, 1},
      {Refused::kNotification, 0, "Couldn't request CQ notification", 1, 1},
      {Refused::kQueue, 5, "Could not allocate CQ", 5, 6},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.error + std::string(" on context ") + std::to_string(c.context));
    Device& device = TheDevice();
    device.queues_destroyed = 0;
    device.channels_destroyed = 0;
    device.refused = c.refused;
    device.refusing = DeviceContext(c.context);
    auto notify = DeviceContext(c.context)->ops.req_notify_cq;
    if (c.refused == Refused::kNotification) {
      DeviceContext(c.context)->ops.req_notify_cq = &RefuseNotification;
    }
    CompletionHandler handler(&contexts_, nullptr);
    {
      testing::LogCapture log;
      EXPECT_FALSE(handler.Initialize());
      ASSERT_EQ(log.Count(c.error), 1);
      EXPECT_NE(log.lines()[0].find("[ E "), std::string::npos) << log.lines()[0];
    }
    EXPECT_EQ(device.queues_destroyed, c.queues_destroyed);
    EXPECT_EQ(device.channels_destroyed, c.channels_destroyed);
    EXPECT_THROW(handler.GetCompletionQueue(VerbsContextId(0)), std::out_of_range);

    // Nothing is left behind on any device: once it agrees, the same handler starts whole
    // (the test verbs refuse a second channel or queue per context).
    device.refused = Refused::kNothing;
    DeviceContext(c.context)->ops.req_notify_cq = notify;
    ASSERT_TRUE(handler.Initialize());
    handler.DestroyQueues();
  }
}

TEST_F(CompletionHandlerTest, NoContextsMeansNoQueuesAndSuccess) {
  VerbsContexts none;
  CompletionHandler handler(&none, nullptr);
  EXPECT_TRUE(handler.Initialize());
  const int epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  handler.AddCompletionChannelsToEPoll(epoll_fd);
  epoll_event event{};
  EXPECT_EQ(epoll_wait(epoll_fd, &event, 1, 0), 0);
  close(epoll_fd);
  handler.DestroyQueues();
  EXPECT_EQ(TheDevice().queues_destroyed, 0);
  EXPECT_EQ(TheDevice().channels_destroyed, 0);
}

TEST_F(CompletionHandlerTest, MisuseIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  CompletionHandler handler(&contexts_, nullptr);
  ASSERT_TRUE(handler.Initialize());
  EXPECT_DEATH(handler.GetCompletionQueue(VerbsContextId(contexts_.count())),
               RegexLiteral("Assertion has failed context_id.Get() < verbs_contexts_->count()"));
  EXPECT_DEATH(handler.GetCompletionQueue(VerbsContextId(-1)),
               RegexLiteral("Assertion has failed context_id.Get() >= 0"));
  EXPECT_DEATH(handler.Initialize(),
               RegexLiteral("Assertion has failed completion_channels_.empty()"));
  EXPECT_DEATH(handler.AddCompletionChannelsToEPoll(-1),
               RegexLiteral("Assertion has failed result == 0: Failed add Completion Channel "
                            "File Descriptor to EPoll set: " +
                            ErrnoToString(EBADF)));
  // A queue destroyed while an event it gave out is unacknowledged would hang a real device.
  ibv_cq* queue = handler.GetCompletionQueue(VerbsContextId(2));
  AddCompletionEvent(DeviceContext(2), 0, true, 1, IBV_WC_SUCCESS, IBV_WC_RECV, 8, false, 0);
  ibv_cq* event_queue = nullptr;
  void* event_context = nullptr;
  ASSERT_EQ(IbVerbs::Get()->ibv_get_cq_event(queue->channel, &event_queue, &event_context), 0);
  EXPECT_DEATH(handler.DestroyQueues(),
               RegexLiteral("Assertion has failed fake_context->num_events_got_ == 0: Not all "
                            "events were acknowledged at ibv_destroy_cq. Real ibverbs may hang "
                            "in this case"));
  IbVerbs::Get()->ibv_ack_cq_events(queue, 1);
  handler.DestroyQueues();
}


TEST(CompletionHandlerNamesTest, OpcodeNames) {
  const struct {
    int opcode;
    const char* name;
  } kCases[] = {{0, "IBV_WC_SEND"},       {1, "IBV_RDMA_WRITE"},   {2, "IBV_WC_RDMA_READ"},
                {3, "IBV_WC_COMP_SWAP"},  {4, "IBV_WC_FETCH_ADD"}, {5, "IBV_WC_BIND_MW"},
                {6, "IBV_WC_LOCAL_INV"},  {7, "IBV_WC_TSO"},       {128, "IBV_WC_RECV"},
                {129, "IBV_WC_RECV_RDMA_WITH_IMM"}, {130, "unknown (130)"}, {8, "unknown (8)"},
                {-1, "unknown (-1)"}};
  for (const auto& c : kCases) EXPECT_EQ(CompletionHandler::WcOpcodeName(c.opcode), c.name);
}

// The loop over the test verbs: completions of queue pairs the repository does not know are
// logged and dropped, which shows how many were polled.
class CompletionLoopTest : public CompletionHandlerTest {
 protected:
  void SetUp() override {
    CompletionHandlerTest::SetUp();
    saved_batch_size_ = RdmaCompletionBatchSize().Get();
    repo_ = std::make_unique<QueuePairRepository>(&contexts_);
    handler_ = std::make_unique<CompletionHandler>(&contexts_, repo_.get());
    ASSERT_TRUE(handler_->Initialize());
    epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
    ASSERT_GE(epoll_fd_, 0);
    handler_->AddCompletionChannelsToEPoll(epoll_fd_);
  }
  void TearDown() override {
    close(epoll_fd_);
    // The test verbs refuse to destroy a queue with unacknowledged events.
    handler_->DestroyQueues();
    handler_.reset();
    repo_.reset();
    RdmaCompletionBatchSize().Set(saved_batch_size_);
    CompletionHandlerTest::TearDown();
  }

  void AddUnknown(int32_t context_id, int count) {
    for (int i = 0; i < count; ++i) {
      AddCompletionEvent(DeviceContext(context_id), 4000 + i, true, 8, IBV_WC_SUCCESS,
                         IBV_WC_RECV, 0, false, 0);
    }
  }

  int32_t saved_batch_size_ = 0;
  std::unique_ptr<QueuePairRepository> repo_;
  std::unique_ptr<CompletionHandler> handler_;
  int epoll_fd_ = -1;
};

TEST_F(CompletionLoopTest, OneCycleDrainsEveryQueueInBatchesAndLogsUnknownQueuePairs) {
  const struct {
    int32_t batch_size;
    int warnings;
  } kCases[] = {{15, 0}, {2, 0}, {1, 0}, {0, 1}, {-4, 1}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.batch_size);
    RdmaCompletionBatchSize().Set(c.batch_size);
    testing::LogCapture log;
    // Bursts beyond one batch, on two contexts.
    AddUnknown(1, 5);
    AddUnknown(3, 2);
    handler_->HandleCompletionsOnce(epoll_fd_);
    EXPECT_EQ(log.Count("Received completion for unknown context_id=1, qp=400"), 5);
    EXPECT_EQ(log.Count("Received completion for unknown context_id=3, qp=400"), 2);
    EXPECT_EQ(log.Count("Received completion for unknown context_id=1, qp=4000 opcode "
                        "IBV_WC_RECV status 0"),
              1);
    EXPECT_EQ(log.Count("rdma.completion_batch_size " + std::to_string(c.batch_size) +
                        " is below 1"),
              c.warnings);
  }
}

TEST_F(CompletionLoopTest, RunLoopsEndAfterTheWakeupFlagWithTheirEventsAcknowledged) {
  std::vector<std::thread> loops;
  for (int i = 0; i < 4; ++i) loops.emplace_back([this] { handler_->Run(); });
  // Completions arrive while the loops wait; every event taken must be acknowledged by the
  // time Run returns, or DestroyQueues in TearDown is fatal.
  testing::LogCapture log;
  AddUnknown(0, 3);
  AddUnknown(2, 1);
  EXPECT_TRUE(handler_->TakeWakeupFlag());
  EXPECT_FALSE(handler_->TakeWakeupFlag());
  for (std::thread& loop : loops) loop.join();
  // Polled by a loop's last cycle at the latest, or by this one.
  handler_->HandleCompletionsOnce(epoll_fd_);
  EXPECT_EQ(log.Count("Received completion for unknown context_id="), 4);
}

// The log of completions for unknown queue pairs, which a test can wait for; it can also stand
// in for code that a loop hands a completion to and that blocks until released.
class CompletionLog : public kelvane::testing::LogCapture {
 public:
  void OnLogLine(const std::string& line) override {
    LogCapture::OnLogLine(line);
    if (line.find("Received completion for unknown") == std::string::npos) return;
    std::unique_lock lock(mutex_);
    ++completions_;
    changed_.notify_all();
    if (!block_next_) return;
    block_next_ = false;
    lock.unlock();
    ScopedForeignCodeHook::BeforeForeignCode();
    lock.lock();
    blocked_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return released_; });
  }
  void BlockNext() {
    std::lock_guard lock(mutex_);
    block_next_ = true;
  }
  // Bounds only stop a hang.
  bool WaitForCompletions(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60),
                             [&] { return completions_ >= count; });
  }
  bool WaitUntilBlocked() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [this] { return blocked_; });
  }
  void Release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int completions_ = 0;
  bool block_next_ = false;
  bool blocked_ = false;
  bool released_ = false;
};

// Loops that poll for a minute after their last completion: within a test they poll until
// stopped.
class PollingLoopTest : public CompletionLoopTest {
 protected:
  void SetUp() override {
    CompletionLoopTest::SetUp();
    saved_poll_micros_ = RdmaCompletionPollMicros().Get();
    RdmaCompletionPollMicros().Set(60 * 1000 * 1000);
    // A second set on the same channels, which no loop waits on: it shows whether an event
    // was raised.
    watch_fd_ = epoll_create1(EPOLL_CLOEXEC);
    ASSERT_GE(watch_fd_, 0);
    handler_->AddCompletionChannelsToEPoll(watch_fd_);
  }
  void TearDown() override {
    close(watch_fd_);
    RdmaCompletionPollMicros().Set(saved_poll_micros_);
    CompletionLoopTest::TearDown();
  }
  int EventsRaised(int timeout_ms) {
    epoll_event event{};
    return epoll_wait(watch_fd_, &event, 1, timeout_ms);
  }

  int32_t saved_poll_micros_ = 0;
  int watch_fd_ = -1;
};

TEST_F(PollingLoopTest, ALoopTakesWhatComesWhileItPollsWithoutAnEventAndArmsWhenItStops) {
  CompletionLog log;
  std::thread loop([this] { handler_->Run(); });
  AddUnknown(2, 1);
  ASSERT_TRUE(log.WaitForCompletions(1));
  // The loop polls on with the queue unarmed: this one is taken without raising an event.
  AddUnknown(2, 1);
  ASSERT_TRUE(log.WaitForCompletions(2));
  EXPECT_EQ(EventsRaised(0), 0);
  EXPECT_TRUE(handler_->TakeWakeupFlag());
  loop.join();
  // The loop armed its queues on the way out: the next completion wakes a waiter.
  AddUnknown(2, 1);
  EXPECT_EQ(EventsRaised(0), 1);
  handler_->HandleCompletionsOnce(epoll_fd_);
  EXPECT_EQ(log.Count("Received completion for unknown context_id=2"), 3);
  // And a cycle on a caller's thread arms them again when it returns.
  AddUnknown(1, 1);
  EXPECT_EQ(EventsRaised(0), 1);
  handler_->HandleCompletionsOnce(epoll_fd_);
  EXPECT_EQ(log.Count("Received completion for unknown context_id=1"), 1);
}

TEST_F(PollingLoopTest, CodeThatMayBlockFindsTheQueuesArmedForTheOtherLoops) {
  CompletionLog log;
  log.BlockNext();
  std::thread loop([this] { handler_->Run(); });
  AddUnknown(0, 1);
  ASSERT_TRUE(log.WaitUntilBlocked());
  // The loop is away in code that blocks: what comes now on the queue it polled must wake
  // another loop.
  AddUnknown(0, 1);
  EXPECT_EQ(EventsRaised(60 * 1000), 1);
  log.Release();
  // Back, the loop takes it itself.
  ASSERT_TRUE(log.WaitForCompletions(2));
  EXPECT_TRUE(handler_->TakeWakeupFlag());
  loop.join();
  handler_->HandleCompletionsOnce(epoll_fd_);
  EXPECT_EQ(log.Count("Received completion for unknown context_id="), 2);
}

TEST_F(CompletionHandlerTest, WithoutContextsRunOnlyWaitsUntilStopped) {
  VerbsContexts none;
  QueuePairRepository repo(&none);
  CompletionHandler handler(&none, &repo);
  ASSERT_TRUE(handler.Initialize());
  std::thread loop([&handler] { handler.Run(); });
  handler.TakeWakeupFlag();
  loop.join();
  handler.DestroyQueues();
}

}  // namespace
}  // namespace kelvane::rdma::completion_handler_test

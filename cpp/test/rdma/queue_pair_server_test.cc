// The queue-pair server over the in-process test verbs (every client address maps to the test
// set's last context): accepts that create and reuse the shared receive queue of an admission
// key, the cap on keys and the priority range, failed creation and connection, the shutdown
// protocol, and accepts racing a shutdown.
#include "rdma/queue_pair_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <sstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/exec_and_get_output.h"
#include "net/scoped_global_buffer_pool.h"
#include "queue_pair_test_device.h"
#include "rdma/completion_handler.h"
#include "rdma/queue_pair.h"
#include "rdma/queue_pair_repository.h"
#include "rdma/verbs_contexts.h"
#include "testing/log_capture.h"
#include "testing/regex_literal.h"
#include "testing/scoped_option.h"
#include "threads/thread_pool_executor.h"

namespace kelvane::rdma::queue_pair_server_test {
namespace {

using kelvane::testing::RegexLiteral;

// As this is the last context, kContext + 1 is out of range, which the status test uses.
constexpr int32_t kContext = VerbsContexts::TEST_CONTEXT_ID;

// A client queue pair's address as a connect request carries it.
QueuePairAddress ClientAddress(uint32_t qpn) {
  QueuePairAddress address;
  // The length is given because the bytes contain zeros; without it the string would end after two
  // bytes. The GID is link-local, so it never counts as a mismatch with the client's address.
  address.set_gid(std::string("\xfe\x80\0\0\0\0\0\0\x02\x02\xc9\xff\xfe\0\0\x01", 16));
  address.set_lid(77);
  address.set_qpn(qpn);
  address.set_psn(5);
  return address;
}

// Runs a server with its repository, completion handler and test device. Every test has to end
// with no references to queue pairs left over, because TearDown removes them all and expects each
// removal to succeed.
class QueuePairServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    contexts_ = ScopedGlobalBufferPool::GetVerbsContexts();
    device_ = std::make_unique<QueuePairTestDevice>(contexts_);
    handler_ = std::make_unique<CompletionHandler>(contexts_, nullptr);
    ASSERT_TRUE(handler_->Initialize());
    repo_ = std::make_unique<QueuePairRepository>(contexts_);
    server_ = std::make_unique<QueuePairServer>(contexts_, handler_.get(), repo_.get());
  }

  // Follows the server's own shutdown order: start the shutdown, empty the repository, confirm
  // completion, then destroy. The server's destructor is fatal in any state but SHUTDOWN_COMPLETE.
  // Tests that destroyed the server themselves skip this part.
  void TearDown() override {
    if (server_ != nullptr) {
      if (!shut_down_) server_->InitiateShutdown();
      RemoveAll();
      EXPECT_TRUE(server_->CheckShutdownComplete());
      server_.reset();
    }
    // Shared receive queues belong to the server's request limiters, so none may outlive it.
    EXPECT_EQ(device_->srqs_live(), 0);
    repo_.reset();
    // Receives are posted on a background executor; it must be idle before the queues and the
    // device go away.
    GetBackgroundPostReceiveExecutor().WaitUntilIdle();
    handler_->DestroyQueues();
    device_.reset();
  }

  // Accepts one client with a fresh queue pair number. A refused or failed accept returns an empty
  // address, so callers test has_qpn() or a size of zero.
  QueuePairAddress Accept(const AdmissionKey& key, int* context_id = nullptr,
                          const std::string& client = "192.0.2.7") {
    // Takes the context id when the caller does not ask for it.
    int id = -1;
    return server_->AcceptConnection(rpc::IpAddress(client), ClientAddress(next_client_qpn_++),
                                     key, QosSettings(3, 4, 46),
                                     context_id != nullptr ? context_id : &id);
  }

  // A snapshot of the one context that all accepts land in.
  std::vector<uint32_t> QueuePairNumbers() const {
    std::vector<uint32_t> numbers;
    repo_->IterateOverQueuePairs(VerbsContextId(kContext),
                                 [&numbers](const std::shared_ptr<QueuePair>*, uint32_t qp_num) {
                                   numbers.push_back(qp_num);
                                 });
    return numbers;
  }

  // Removes every queue pair of the repository once its close has ended.
  void RemoveAll() {
    // Walks the copied numbers, not the repository, so entries can be removed on the way. A queue
    // pair that is still open and healthy, or still referenced elsewhere, makes the expectation
    // fail.
    for (const uint32_t qp_num : QueuePairNumbers()) {
      EXPECT_TRUE(repo_->RemoveQueuePairIfDead(VerbsContextId(kContext), qp_num)) << qp_num;
    }
  }

  void ShutDown() {
    server_->InitiateShutdown();
    // Remembered so that TearDown does not start the shutdown a second time, which is fatal.
    shut_down_ = true;
  }

  // Declared first, so the limit of 1 is in force before the pool and the server are built and
  // until they are gone.
  testing::ScopedOption<unsigned int> slots_{&RdmaMaxReceiveVerbsPerTarget(), 1};
  // Provides the global contexts that SetUp fetches, so it must outlive the members below that use
  // them.
  ScopedGlobalBufferPool pool_{ScopedGlobalBufferPool::kRegisteredTestVerbs};
  // Not owned; it points at the contexts of the global buffer pool.
  VerbsContexts* contexts_ = nullptr;
  std::unique_ptr<QueuePairTestDevice> device_;
  std::unique_ptr<CompletionHandler> handler_;
  std::unique_ptr<QueuePairRepository> repo_;
  std::unique_ptr<QueuePairServer> server_;
  bool shut_down_ = false;
  // Not atomic: only the test's own thread may go through Accept. The threaded tests number their
  // clients themselves.
  uint32_t next_client_qpn_ = 9000;
  const AdmissionKey key_{"storage", 0, false};
};

TEST_F(QueuePairServerTest, AcceptConnectsAQueuePairOnTheKeysSharedReceiveQueue) {
  int context_id = -1;
  const QueuePairAddress first = Accept(key_, &context_id);
  ASSERT_TRUE(first.has_qpn());
  EXPECT_EQ(context_id, kContext);
  EXPECT_TRUE(first.has_gid() && first.has_lid() && first.has_psn());
  EXPECT_EQ(device_->srqs_created(), 1);

  const std::shared_ptr<QueuePair> queue_pair =
      repo_->GetQueuePair(VerbsContextId(kContext), first.qpn());
  ASSERT_NE(queue_pair, nullptr);
  EXPECT_TRUE(queue_pair->IsServer());
  EXPECT_EQ(queue_pair->server(), server_.get());
  EXPECT_EQ(queue_pair->GetState(), QueuePair::State::CONNECTED);
  EXPECT_EQ(queue_pair->GetQueuePairState(), IBV_QPS_RTS);
  EXPECT_EQ(queue_pair->peer_text(), "192.0.2.7");
  EXPECT_EQ(queue_pair->qos_settings(), QosSettings(3, 4, 46));
  // Looks up what the accept already created; the count of one shared receive queue further down
  // shows that asking again makes no second one.
  RequestLimiter* limiter =
      server_->GetOrCreateRequestLimiters(key_)->GetOrCreateRequestLimiter(key_,
                                                                           VerbsContextId(kContext));
  EXPECT_EQ(queue_pair->request_limiter(), limiter);
  EXPECT_EQ(device_->SrqOf(first.qpn()), limiter->srq());
  EXPECT_EQ(device_->CqOf(first.qpn()), handler_->GetCompletionQueue(VerbsContextId(kContext)));

  // The same key reuses the queue; another priority or FIFO flag is another key.
  const QueuePairAddress second = Accept(key_);
  ASSERT_TRUE(second.has_qpn());
  EXPECT_NE(second.qpn(), first.qpn());
  EXPECT_EQ(device_->srqs_created(), 1);
  EXPECT_EQ(device_->SrqOf(second.qpn()), limiter->srq());
  // One queue for the original key, one for priority 1 and one for the FIFO flag make three,
  // shared by four queue pairs.
  ASSERT_TRUE(Accept({"storage", 1, false}).has_qpn());
  ASSERT_TRUE(Accept({"storage", 0, true}).has_qpn());
  EXPECT_EQ(device_->srqs_created(), 3);
  EXPECT_EQ(QueuePairNumbers().size(), 4u);

  const std::string status = server_->GetQueuePairStatus(VerbsContextId(kContext), first.qpn());
  // The status is the queue pair's own text, which in turn contains its limiter's.
  EXPECT_EQ(status, queue_pair->ToString());
  EXPECT_NE(status.find("type=server"), std::string::npos) << status;
  EXPECT_NE(status.find(limiter->ToString()), std::string::npos) << status;
}

TEST_F(QueuePairServerTest, StatusOfAQueuePairNoLongerThereIsUnknown) {
  const QueuePairAddress address = Accept(key_);
  ASSERT_TRUE(address.has_qpn());
  // Closed through a temporary reference, so that the repository's is the last and the removal on
  // the next line can succeed.
  repo_->GetQueuePair(VerbsContextId(kContext), address.qpn())->Close(false);
  ASSERT_TRUE(repo_->RemoveQueuePairIfDead(VerbsContextId(kContext), address.qpn()));
  // Covers the removed number, one that never existed, and contexts other than the right one,
  // including two outside the range. The repository's own lookup is fatal for those two, but a
  // status request must get an answer.
  const struct {
    int32_t context;
    uint32_t qp_num;
  } kCases[] = {{kContext, address.qpn()}, {kContext, 424242}, {kContext + 1, address.qpn()},
                {-1, address.qpn()},       {0, address.qpn()}};
  for (const auto& c : kCases) {
    EXPECT_EQ(server_->GetQueuePairStatus(VerbsContextId(c.context), c.qp_num), "UNKNOWN/DELETED")
        << c.context << " " << c.qp_num;
  }
}

TEST_F(QueuePairServerTest, PriorityIsHeldToTheRpcRange) {
  // Priorities are clamped to -1 through 1: -2 becomes -1 and 2 becomes 1, and the int limits
  // behave alike.
  const struct {
    int32_t requested;
    int32_t admitted;
  } kCases[] = {{INT_MIN, -1}, {-2, -1}, {-1, -1}, {0, 0}, {1, 1}, {2, 1}, {INT_MAX, 1}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.requested);
    const QueuePairAddress address = Accept({"t", c.requested, false});
    ASSERT_TRUE(address.has_qpn());
    const std::string status = server_->GetQueuePairStatus(VerbsContextId(kContext), address.qpn());
    EXPECT_NE(status.find("AdmissionKey(target=t, priority=" + std::to_string(c.admitted) +
                          ", is_fifo=false)"),
              std::string::npos)
        << status;
  }
  // Seven accepts but three distinct keys, so the clamping comes before the key is looked up.
  // Otherwise each requested priority would get a receive queue of its own.
  EXPECT_EQ(device_->srqs_created(), 3);
}

TEST_F(QueuePairServerTest, TheKeyBeyondTheCapIsRefused) {
  // The loop below fills the cap exactly, so a changed default must stop the test here.
  ASSERT_EQ(RdmaMaxAdmissionKeys().Get(), 64u);
  for (int i = 0; i < 64; ++i) {
    ASSERT_TRUE(Accept({"target-" + std::to_string(i), 0, false}).has_qpn()) << i;
  }
  // Taken with the cap reached, to show that a refusal allocates neither kind of queue.
  const int srqs = device_->srqs_created();
  const int qps = device_->qps_created();
  const std::string key_text = "AdmissionKey(target=target-64, priority=0, is_fifo=false)";
  {
    testing::LogCapture log;
    int context_id = -1;
    const QueuePairAddress refused =
        Accept({"target-64", 0, false}, &context_id, "198.51.100.9");
    EXPECT_EQ(refused.ByteSizeLong(), 0u);
    // A refused accept leaves the caller's context id untouched.
    EXPECT_EQ(context_id, -1);
    ASSERT_EQ(log.Count(key_text), 1);
    // The refusal must be an error-level line that names both the client and the option to raise.
    for (const std::string& line : log.lines()) {
      if (line.find(key_text) == std::string::npos) continue;
      EXPECT_NE(line.find("[ E "), std::string::npos) << line;
      EXPECT_NE(line.find("198.51.100.9"), std::string::npos) << line;
      EXPECT_NE(line.find("rdma.max_admission_keys"), std::string::npos) << line;
    }
  }
  EXPECT_EQ(device_->srqs_created(), srqs);
  EXPECT_EQ(device_->qps_created(), qps);

  // Admitted keys still connect, and the service may still block a key of its own.
  EXPECT_TRUE(Accept({"target-3", 0, false}).has_qpn());
  // Keys created by the service itself are not held to the cap, but they do count: this is the
  // 65th.
  EXPECT_NE(server_->GetOrCreateRequestLimiters({"blocked-by-service", 0, false}), nullptr);
  // The option is read at each accept.
  testing::ScopedOption<unsigned int> keys(&RdmaMaxAdmissionKeys(), 67);
  // With the cap at 67, target-64 becomes the 66th key and target-65 the 67th, so target-66 is
  // refused. The sums work only because the earlier refusal of target-64 left no key behind.
  EXPECT_TRUE(Accept({"target-64", 0, false}).has_qpn());
  EXPECT_TRUE(Accept({"target-65", 0, false}).has_qpn());
  EXPECT_EQ(Accept({"target-66", 0, false}).ByteSizeLong(), 0u);
}

TEST_F(QueuePairServerTest, AFailedCreationOrConnectLeavesNothingBehind) {
  // Creates the key's receive queue first, so the failures below concern the queue pair alone.
  ASSERT_TRUE(Accept(key_).has_qpn());
  const std::vector<uint32_t> before = QueuePairNumbers();
  // One failure for each stage: making the queue pair, then moving it to RTR, then to RTS. A state
  // of -1 refuses none.
  const struct {
    const char* refused;
    bool refuse_creation;
    int refused_state;
  } kCases[] = {{"creation", true, -1}, {"RTR", false, IBV_QPS_RTR}, {"RTS", false, IBV_QPS_RTS}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.refused);
    device_->RefuseQueuePairs(c.refuse_creation);
    device_->RefuseModifyTo(c.refused_state);
    const int created = device_->qps_created();
    const int destroyed = device_->qps_destroyed();
    int context_id = -1;
    EXPECT_EQ(Accept(key_, &context_id).ByteSizeLong(), 0u);
    EXPECT_EQ(context_id, -1);
    // The failed queue pair must not be found in the repository either, whichever stage it
    // reached.
    EXPECT_EQ(QueuePairNumbers(), before);
    // A queue pair that was made is closed and gone with the accept.
    EXPECT_EQ(device_->qps_destroyed() - destroyed, device_->qps_created() - created);
    // Lifts the refusals, so that the next row fails only at its own stage.
    device_->RefuseQueuePairs(false);
    device_->RefuseModifyTo(-1);
  }
  EXPECT_TRUE(Accept(key_).has_qpn());
}

TEST_F(QueuePairServerTest, ShutdownClosesEveryQueuePairAndRefusesNewOnes) {
  const QueuePairAddress a = Accept(key_);
  const QueuePairAddress b = Accept({"other", 0, false});
  ASSERT_TRUE(a.has_qpn() && b.has_qpn());
  {
    testing::LogCapture log;
    ShutDown();
    for (const uint32_t qp_num : {a.qpn(), b.qpn()}) {
      EXPECT_EQ(log.Count("qp=" + std::to_string(qp_num) + ": closing because of server shutdown"),
                1);
      // Closed but still found: shutdown closes queue pairs and leaves their removal to others.
      EXPECT_TRUE(repo_->GetQueuePair(VerbsContextId(kContext), qp_num)->IsFullyClosed());
    }
  }
  const int srqs = device_->srqs_created();
  const int qps = device_->qps_created();
  {
    testing::LogCapture log;
    // Built before Accept, which uses this same number and then increments it.
    const std::string remote = QueuePairAddressToString(ClientAddress(next_client_qpn_));
    // Uses a new key, so a receive queue made before the state check would show in the counts
    // below.
    EXPECT_EQ(Accept({"new-key", 0, false}).ByteSizeLong(), 0u);
    EXPECT_EQ(log.Count("not accepting connection from " + remote +
                        " because server is no longer active"),
              1);
  }
  EXPECT_EQ(device_->srqs_created(), srqs);
  EXPECT_EQ(device_->qps_created(), qps);

  // Closed queue pairs count until they leave the repository.
  std::shared_ptr<QueuePair> held = repo_->GetQueuePair(VerbsContextId(kContext), a.qpn());
  // False while entries remain, and the state does not change, so the check can be repeated until
  // it succeeds.
  EXPECT_FALSE(server_->CheckShutdownComplete());
  // The reference in held blocks removal even though the queue pair is fully closed.
  EXPECT_FALSE(repo_->RemoveQueuePairIfDead(VerbsContextId(kContext), a.qpn()));
  EXPECT_TRUE(repo_->RemoveQueuePairIfDead(VerbsContextId(kContext), b.qpn()));
  // One of the two has left; the other still holds up completion.
  EXPECT_FALSE(server_->CheckShutdownComplete());
  held.reset();
  EXPECT_TRUE(repo_->RemoveQueuePairIfDead(VerbsContextId(kContext), a.qpn()));
  testing::LogCapture log;
  EXPECT_TRUE(server_->CheckShutdownComplete());
  EXPECT_EQ(log.Count("QueuePairServer has no more queue pairs, shutdown complete"), 1);
  // Allowed now that the shutdown is complete; TearDown finds no server and skips its shutdown
  // steps.
  server_.reset();
}

TEST_F(QueuePairServerTest, DeliverMessageCallsTheCallbackOnTheCallingThread) {
  const QueuePairAddress address = Accept(key_);
  ASSERT_TRUE(address.has_qpn());
  // A raw pointer, because a shared one would be a further reference; the repository keeps the
  // queue pair alive meanwhile.
  QueuePair* queue_pair = repo_->GetQueuePair(VerbsContextId(kContext), address.qpn()).get();
  const BufferView header;
  const BufferView message;
  const BufferView data;
  // Without a callback the call goes to an empty std::function, which throws.
  EXPECT_THROW(server_->DeliverMessage(queue_pair, header, message, data, 1, false, 0),
               std::bad_function_call);
  int calls = 0;
  server_->SetMessageCallback([&](QueuePair* pair, const BufferView& h, const BufferView& m,
                                  const BufferView& d, int64_t size_hint, bool has_shard_id,
                                  int64_t shard_id) {
    ++calls;
    EXPECT_EQ(pair, queue_pair);
    // Addresses are compared, not contents: the views must reach the callback by reference,
    // without a copy in between.
    EXPECT_EQ(&h, &header);
    EXPECT_EQ(&m, &message);
    EXPECT_EQ(&d, &data);
    EXPECT_EQ(size_hint, 4096);
    EXPECT_TRUE(has_shard_id);
    EXPECT_EQ(shard_id, -3);
  });
  server_->DeliverMessage(queue_pair, header, message, data, 4096, true, -3);
  // Read straight after the call without any waiting, which works because delivery is synchronous.
  EXPECT_EQ(calls, 1);
}

// The states run ACTIVE, IN_SHUTDOWN, SHUTDOWN_COMPLETE, and each step is fatal from any state but
// the one before it.
TEST_F(QueuePairServerTest, ShutdownStepsOutOfOrderAreFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(server_->CheckShutdownComplete(),
               RegexLiteral("Assertion has failed state_ == State::IN_SHUTDOWN"));
  // The reset happens in the child process only, so server_ is still there for the steps below.
  EXPECT_DEATH(server_.reset(),
               RegexLiteral("Assertion has failed state_ == State::SHUTDOWN_COMPLETE"));
  ShutDown();
  EXPECT_DEATH(server_->InitiateShutdown(),
               RegexLiteral("Assertion has failed state_ == State::ACTIVE"));
  // Succeeds at the first try, as this test accepted no queue pair.
  EXPECT_TRUE(server_->CheckShutdownComplete());
  EXPECT_DEATH(server_->CheckShutdownComplete(),
               RegexLiteral("Assertion has failed state_ == State::IN_SHUTDOWN"));
  server_.reset();
}

// Runs `accepts` on `threads` threads at once; each call gets the thread's index and its own
// round. Returns how many accepts connected.
int AcceptOnThreads(int threads, int rounds, const std::function<bool(int, int)>& accept,
                    const std::function<void()>& after_first = nullptr) {
  std::atomic<int> connected{0};
  // Lets the calling thread sleep until some accept has connected.
  std::atomic<bool> any{false};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int round = 0; round < rounds; ++round) {
        if (accept(t, round)) {
          connected.fetch_add(1);
          // Stored before the notification, so a woken waiter sees the new value; repeating it for
          // later accepts changes nothing.
          any.store(true);
          any.notify_all();
        }
      }
    });
  }
  if (after_first) {
    // Returns at once if an accept has already connected. With after_first given, at least one
    // accept has to succeed, or this waits forever.
    any.wait(false);
    after_first();
  }
  // All workers are joined before the result is read and before the captured references go out of
  // scope.
  for (std::thread& worker : workers) worker.join();
  return connected.load();
}

TEST_F(QueuePairServerTest, AcceptsRacingShutdownLeaveNoQueuePairOpen) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 20;
  std::atomic<int> refused{0};
  const int connected = AcceptOnThreads(
      kThreads, kRounds,
      [&](int thread, int round) {
        int context_id = -1;
        // Calls the server directly, since Accept would race on next_client_qpn_. The numbers stay
        // distinct because rounds are below 1000: thread 3 in round 7 uses 3007. Eight threads
        // share three keys, so accepts also race to create the same receive queue.
        const QueuePairAddress address = server_->AcceptConnection(
            rpc::IpAddress("192.0.2.7"), ClientAddress(static_cast<uint32_t>(thread * 1000 + round)),
            {"target-" + std::to_string(thread % 3), 0, false}, QosSettings(), &context_id);
        if (!address.has_qpn()) refused.fetch_add(1);
        return address.has_qpn();
      },
      [this] { ShutDown(); });
  // Certain to hold, because the shutdown waits for the first connected accept.
  EXPECT_GE(connected, 1);
  // Each of the 160 accepts either connected or was refused.
  EXPECT_EQ(connected + refused.load(), kThreads * kRounds);
  // Whatever connected before the shutdown was closed by it; nothing connected after it.
  int closed = 0;
  repo_->IterateOverQueuePairs(VerbsContextId(kContext),
                               [&closed](const std::shared_ptr<QueuePair>* queue_pair, uint32_t) {
                                 closed += (*queue_pair)->IsFullyClosed() ? 1 : 0;
                               });
  // An accept that slipped in behind the shutdown's closing pass would be in the repository but
  // still open, and closed would fall short of connected.
  EXPECT_EQ(closed, connected);
  EXPECT_EQ(static_cast<int>(QueuePairNumbers().size()), connected);
}

TEST_F(QueuePairServerTest, ConcurrentAcceptsOfNewKeysNeverPassTheCap) {
  // Small enough that the 24 distinct keys, from eight threads with three rounds each, compete for
  // the last places.
  testing::ScopedOption<unsigned int> keys(&RdmaMaxAdmissionKeys(), 5);
  const int connected = AcceptOnThreads(8, 3, [this](int thread, int round) {
    int context_id = -1;
    return server_
        ->AcceptConnection(rpc::IpAddress("192.0.2.7"),
                           ClientAddress(static_cast<uint32_t>(thread * 1000 + round)),
                           {"t" + std::to_string(thread) + "-" + std::to_string(round), 0, false},
                           QosSettings(), &context_id)
        .has_qpn();
  });
  // Exactly 5: racing accepts may neither exceed the cap nor waste a place in it.
  EXPECT_EQ(connected, 5);
  // The 19 refused keys made no receive queue, not even for a moment.
  EXPECT_EQ(device_->srqs_created(), 5);
}

TEST(GidMismatchTest, OnlyRoutableGidsOtherThanTheClientsAddressDiffer) {
  // IPv4 addresses appear in GIDs in mapped form, ::ffff:a.b.c.d, so the last four bytes c0 00 02
  // 07 are 192.0.2.7. Lengths are explicit because of the zero bytes.
  const std::string mapped_192_0_2_7("\0\0\0\0\0\0\0\0\0\0\xff\xff\xc0\x00\x02\x07", 16);
  const std::string mapped_192_0_2_8("\0\0\0\0\0\0\0\0\0\0\xff\xff\xc0\x00\x02\x08", 16);
  const std::string global_db8_1(
      "\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\0\0\0\x01", 16);
  const std::string link_local("\xfe\x80\0\0\0\0\0\0\x02\x02\xc9\xff\xfe\0\0\x01", 16);
  // A plain and a mapped IPv4 client count as the same address, and an IPv4 client differs from a
  // global IPv6 GID. No mismatch is reported where there is nothing to compare: a link-local or
  // all-zero GID, one that is not 16 bytes long, or a client text that is no address.
  const struct {
    const char* client;
    std::string gid;
    bool mismatch;
  } kCases[] = {
      {"192.0.2.7", mapped_192_0_2_7, false},
      {"192.0.2.7", mapped_192_0_2_8, true},
      {"::ffff:192.0.2.7", mapped_192_0_2_7, false},
      {"2001:db8::1", global_db8_1, false},
      {"2001:db8::2", global_db8_1, true},
      {"192.0.2.7", global_db8_1, true},
      {"2001:db8::1", mapped_192_0_2_7, true},
      {"192.0.2.7", link_local, false},
      {"192.0.2.7", std::string(16, '\0'), false},
      {"192.0.2.7", mapped_192_0_2_8.substr(0, 15), false},
      {"192.0.2.7", "", false},
      {"not an address", mapped_192_0_2_8, false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(IsGidMismatch(rpc::IpAddress(std::string(c.client)), c.gid), c.mismatch)
        << c.client << " " << c.gid.size();
  }
}

// Over the loopback provider in a process of its own: a client whose GID holds 192.0.2.1 asks
// to connect from 192.0.2.1 and from 198.51.100.7. On a RoCE device the second is counted and
// warned about, and both connect; on InfiniBand GIDs are no IP addresses and nothing is said.
TEST(QueuePairServerLoopbackTest, AGidOtherThanTheClientsAddressIsReportedOnRoceOnly) {
  // Both rows use the same GID and differ in link layer; mismatches is the expected number for the
  // second accept.
  const struct {
    const char* devices;
    const char* device;
    int link_layer;
    int mismatches;
  } kCases[] = {
      {"roce0,eth,active,0,::ffff:192.0.2.1", "roce0", IBV_LINK_LAYER_ETHERNET, 1},
      {"loop0,ib,active,9,::ffff:192.0.2.1", "loop0", IBV_LINK_LAYER_INFINIBAND, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.device);
    // The library path and the device list are set through env, so they are in place before the
    // probe's process starts.
    const ExecOutput output = ExecAndGetOutput(
        {"env", "LD_LIBRARY_PATH=" KELVANE_LOOPBACK_VERBS_DIR,
         std::string("LOOPBACK_VERBS_DEVICES=") + c.devices, KELVANE_QUEUE_PAIR_SERVER_PROBE,
         c.device},
        std::chrono::seconds(60));
    // Stops here on failure with both outputs printed, since the checks below would only compare
    // incomplete text.
    ASSERT_EQ(output.status, 0) << output.stdout_text << output.stderr_text;
    std::vector<std::string> lines;
    std::vector<std::string> warnings;
    std::istringstream stream(output.stdout_text);
    // The probe's own lines, without the log lines it also writes to its standard output.
    const std::set<std::string> kProbeKeys = {"link_layer",   "accept",   "server_state",
                                              "client_state", "shutdown", "error"};
    for (std::string line; std::getline(stream, line);) {
      // The first word of the line; a line without a space is its own key.
      const std::string key = line.substr(0, line.find(' '));
      if (kProbeKeys.contains(key)) lines.push_back(line);
      if (key == "log" && line.find("names GID") != std::string::npos) warnings.push_back(line);
    }
    const std::string rts = std::to_string(IBV_QPS_RTS);
    // Compared as a whole, so order and number of lines count too. Each accept line ends with the
    // mismatch count, which stays 0 for the matching address and becomes 1 for the other on RoCE
    // only.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "link_layer " + std::to_string(c.link_layer),
                         "accept 192.0.2.1 1 0",
                         "accept 198.51.100.7 1 " + std::to_string(c.mismatches),
                         "server_state " + rts,
                         "client_state " + rts,
                         "shutdown 1",
                     }));
    ASSERT_EQ(static_cast<int>(warnings.size()), c.mismatches);
    for (const std::string& warning : warnings) {
      // Searching from position 0 makes this a prefix test: the line has to be a warning, not an
      // error.
      EXPECT_EQ(warning.rfind("log [ W ", 0), 0u) << warning;
      // The warning gives the GID in full and, in brackets, the address it holds: c000:0201 is
      // 192.0.2.1.
      EXPECT_NE(warning.find("connect request from 198.51.100.7 names GID "
                             "0000:0000:0000:0000:0000:ffff:c000:0201(192.0.2.1)"),
                std::string::npos)
          << warning;
    }
  }
}

}  // namespace
}  // namespace kelvane::rdma::queue_pair_server_test

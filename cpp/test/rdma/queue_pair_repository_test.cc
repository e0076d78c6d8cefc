// The queue-pair repository over the in-process test verbs, with client queue pairs that are
// never connected (so nothing is in flight and a close ends at once): lookups and iteration
// order, the dead-queue-pair rule, closing everything for a shutdown, and its fatal misuse.
#include "rdma/queue_pair_repository.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "queue_pair_test_device.h"
#include "rdma/completion_handler.h"
#include "rdma/queue_pair.h"
#include "rdma/verbs_contexts.h"
#include "testing/log_capture.h"
#include "testing/regex_literal.h"

namespace kelvane::rdma::queue_pair_repository_test {
namespace {

using kelvane::testing::RegexLiteral;

// One instance serves all queue pairs of a test, so closes is a total over them.
class CountingTransport : public QueuePairTransportEvents {
 public:
  void NotifyResetComplete() override {}
  void NotifyCloseComplete() override { ++closes; }
  void HandleReceivedMessage(rpc::TransportInterface::TransportError, const std::string&,
                             const BufferView&, const BufferView&, const BufferView&, int64_t,
                             int32_t) override {}
  int closes = 0;
};

// Holds a repository together with what its queue pairs need. Besides the repository, made_ keeps
// a reference to each queue pair, and that alone stops a dead one from being removed; tests that
// expect removal must cut made_ down first.
class QueuePairRepositoryTest : public ::testing::Test {
 protected:
  // The order matters: the device and the handler work on initialized contexts, and Make needs the
  // completion queues that Initialize creates.
  void SetUp() override {
    contexts_.InitializeForTest();
    device_ = std::make_unique<QueuePairTestDevice>(&contexts_);
    ASSERT_TRUE(handler_.Initialize());
    repo_ = std::make_unique<QueuePairRepository>(&contexts_);
  }

  // Undoes SetUp backwards. Queue pairs are closed and released before DestroyQueues, because
  // verbs refuse to destroy a completion queue that a queue pair still uses.
  void TearDown() override {
    for (const auto& queue_pair : made_) {
      // Tests may have closed some already; those are skipped.
      if (!queue_pair->IsFullyClosed()) queue_pair->Close(true);
    }
    repo_.reset();
    made_.clear();
    handler_.DestroyQueues();
    device_.reset();
    contexts_.Shutdown();
  }

  // A new client queue pair of context `id`, entered in the repository unless told otherwise.
  std::shared_ptr<QueuePair> Make(int32_t id, bool add = true) {
    VerbsContext* context = contexts_.GetContext(VerbsContextId(id));
    std::shared_ptr<QueuePair> queue_pair = QueuePair::CreateClientQueuePair(
        context, handler_.GetCompletionQueue(VerbsContextId(id)), "target", false, QosSettings());
    EXPECT_NE(queue_pair, nullptr);
    queue_pair->SetTransport(&transport_);
    if (add) repo_->Add(queue_pair);
    made_.push_back(queue_pair);
    return queue_pair;
  }

  // Keeps the order in which the repository visits them, which the bucket-order test depends on.
  std::vector<uint32_t> Numbers(int32_t id) const {
    std::vector<uint32_t> numbers;
    repo_->IterateOverQueuePairs(VerbsContextId(id),
                                 [&numbers](const std::shared_ptr<QueuePair>*, uint32_t qp_num) {
                                   numbers.push_back(qp_num);
                                 });
    return numbers;
  }

  VerbsContexts contexts_;
  std::unique_ptr<QueuePairTestDevice> device_;
  // Takes the address of contexts_, which is therefore declared before it.
  CompletionHandler handler_{&contexts_, nullptr};
  std::unique_ptr<QueuePairRepository> repo_;
  CountingTransport transport_;
  std::vector<std::shared_ptr<QueuePair>> made_;
};

TEST_F(QueuePairRepositoryTest, FindsQueuePairsByContextAndNumberInBucketOrder) {
  EXPECT_TRUE(repo_->IsEmpty());
  std::vector<uint32_t> added;
  for (int i = 0; i < 5; ++i) added.push_back(Make(2)->qp_num());
  const std::shared_ptr<QueuePair> elsewhere = Make(4);
  EXPECT_FALSE(repo_->IsEmpty());

  for (const uint32_t qp_num : added) {
    const std::shared_ptr<QueuePair> found = repo_->GetQueuePair(VerbsContextId(2), qp_num);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->qp_num(), qp_num);
    // Numbers are looked up in the map of their own context only.
    EXPECT_EQ(repo_->GetQueuePair(VerbsContextId(4), qp_num), nullptr);
  }
  EXPECT_EQ(repo_->GetQueuePair(VerbsContextId(4), elsewhere->qp_num()), elsewhere);
  EXPECT_EQ(repo_->GetQueuePair(VerbsContextId(2), 999999), nullptr);

  // Bucket = number modulo the table's 1024 buckets, buckets ascending.
  std::vector<uint32_t> expected = added;
  // For example, numbers 1023, 1024 and 1025 fall in buckets 1023, 0 and 1 and are visited as
  // 1024, 1025, 1023. The sort is stable so that numbers sharing a bucket would keep the order in
  // which they were added.
  std::stable_sort(expected.begin(), expected.end(),
                   [](uint32_t a, uint32_t b) { return a % 1024 < b % 1024; });
  EXPECT_EQ(Numbers(2), expected);
  EXPECT_EQ(Numbers(4), std::vector<uint32_t>{elsewhere->qp_num()});
  EXPECT_TRUE(Numbers(0).empty());

  // Remove only takes out the entry; the queue pair stays open in made_ and is closed with the
  // others below.
  repo_->Remove(VerbsContextId(2), added[1]);
  EXPECT_EQ(repo_->GetQueuePair(VerbsContextId(2), added[1]), nullptr);
  EXPECT_EQ(Numbers(2).size(), 4u);
  for (const auto& queue_pair : made_) queue_pair->Close(false);
  repo_->Clear();
  EXPECT_TRUE(repo_->IsEmpty());
}

// A queue pair is dead when it is in the error state or its state cannot be queried. A dead one is
// closed at the first attempt, but leaves the map only when the repository holds the last
// reference.
TEST_F(QueuePairRepositoryTest, DeadQueuePairsLeaveOnceClosedAndNoLongerHeld) {
  const VerbsContextId id(1);
  const std::shared_ptr<QueuePair> alive = Make(1);
  std::shared_ptr<QueuePair> dead = Make(1);
  std::shared_ptr<QueuePair> held = Make(1);
  std::shared_ptr<QueuePair> unreadable = Make(1);
  const uint32_t dead_num = dead->qp_num();
  const uint32_t held_num = held->qp_num();
  const uint32_t unreadable_num = unreadable->qp_num();
  dead->SetToErrorState();
  held->SetToErrorState();
  // Makes the state query fail for this one number, which the repository treats like an error
  // state.
  device_->RefuseQuery(unreadable_num);
  // Only the repository and the held one's owner keep references from here on.
  made_ = {alive};

  // An unknown number is answered with false here, whereas Remove treats it as fatal.
  EXPECT_FALSE(repo_->RemoveQueuePairIfDead(id, 424242));
  EXPECT_FALSE(repo_->RemoveQueuePairIfDead(id, alive->qp_num()));
  EXPECT_EQ(alive->GetState(), QueuePair::State::INIT);

  // Its other reference gone, the repository's is the last.
  const int destroyed = device_->qps_destroyed();
  dead.reset();
  // One call both closes and removes it, and dropping the last reference destroys the verbs queue
  // pair at once.
  EXPECT_TRUE(repo_->RemoveQueuePairIfDead(id, dead_num));
  EXPECT_EQ(device_->qps_destroyed(), destroyed + 1);

  // False although the call did close it: the local reference keeps the entry in place for a later
  // attempt.
  EXPECT_FALSE(repo_->RemoveQueuePairIfDead(id, held_num));
  EXPECT_TRUE(held->IsFullyClosed());
  EXPECT_NE(repo_->GetQueuePair(id, held_num), nullptr);
  held.reset();
  EXPECT_TRUE(repo_->RemoveQueuePairIfDead(id, held_num));

  unreadable.reset();
  {
    testing::LogCapture log;
    // Sweeps without being given a number; the failed query is logged once and the queue pair
    // removed.
    repo_->RemoveDeadQueuePairs();
    EXPECT_EQ(log.Count("qp=" + std::to_string(unreadable_num) + ": Failed to query QP: "), 1);
  }
  EXPECT_EQ(repo_->GetQueuePair(id, unreadable_num), nullptr);
  EXPECT_EQ(Numbers(1), std::vector<uint32_t>{alive->qp_num()});

  // The keep-alive pass ends with the same removal.
  std::shared_ptr<QueuePair> late = Make(1);
  // Noted now, since the object is gone by the time the lookup needs its number.
  const uint32_t late_num = late->qp_num();
  late->SetToErrorState();
  made_ = {alive};
  late.reset();
  repo_->SendKeepAlivesAndRemoveDead();
  EXPECT_EQ(Numbers(1), std::vector<uint32_t>{alive->qp_num()});
  EXPECT_EQ(repo_->GetQueuePair(id, late_num), nullptr);
  // That is dead, held, unreadable and late. The one held through two attempts reported its close
  // once, and alive was never closed.
  EXPECT_EQ(transport_.closes, 4);
}

TEST_F(QueuePairRepositoryTest, ClosingEverythingTwiceClosesEachOnceAndErasesNothing) {
  const std::shared_ptr<QueuePair> a = Make(0);
  const std::shared_ptr<QueuePair> b = Make(3);
  const std::shared_ptr<QueuePair> c = Make(3);
  // Closed ahead of the shutdown, to show that CloseAllQueuePairs still logs it but does not close
  // it again.
  c->Close(false);
  // Both passes log every queue pair, since the entries stay in the map after the first.
  for (int pass = 0; pass < 2; ++pass) {
    testing::LogCapture log;
    repo_->CloseAllQueuePairs();
    for (const auto& queue_pair : {a, b, c}) {
      EXPECT_EQ(log.Count("qp=" + std::to_string(queue_pair->qp_num()) +
                          ": closing because of server shutdown"),
                1);
      EXPECT_TRUE(queue_pair->IsFullyClosed());
    }
  }
  // Three closes for three queue pairs, despite two passes and the earlier close.
  EXPECT_EQ(transport_.closes, 3);
  EXPECT_FALSE(repo_->IsEmpty());
  made_.clear();
  repo_->RemoveDeadQueuePairs();
  EXPECT_FALSE(repo_->IsEmpty());  // a, b and c are still held here
}

TEST_F(QueuePairRepositoryTest, MisuseIsFatal) {
  // In this style the child process runs the test again from its start instead of continuing from
  // a fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The highest valid context; the next statement uses count() itself, one past the range.
  const std::shared_ptr<QueuePair> queue_pair = Make(contexts_.count() - 1);
  const std::string condition =
      "Assertion has failed context_id.Get() >= 0 && context_id.Get() < num_contexts_: ";
  EXPECT_DEATH(repo_->GetQueuePair(VerbsContextId(contexts_.count()), 1),
               RegexLiteral(condition + std::to_string(contexts_.count())));
  EXPECT_DEATH(repo_->RemoveQueuePairIfDead(VerbsContextId(-1), 1),
               RegexLiteral(condition + "-1"));
  // The death test's process numbers its queue pairs afresh: any number will do.
  EXPECT_DEATH(repo_->Add(queue_pair), RegexLiteral("Assertion has failed success: ") + "[0-9]+");
  // Context 0 received no queue pair in this test, so no number can be found there.
  EXPECT_DEATH(repo_->Remove(VerbsContextId(0), 77),
               RegexLiteral("Assertion has failed success: 77"));
}

}  // namespace
}  // namespace kelvane::rdma::queue_pair_repository_test

// The in-process test verbs through their own rules: completions and events on one fake
// context (readability of the channel's eventfd checked with poll(2)), the misuse that stops
// a test at once with its exact text, and the process-wide queue-pair numbering.
#include "rdma/test_verbs.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "rdma/ib_verbs.h"
#include "testing/regex_literal.h"

namespace kelvane::rdma::test_verbs_test {
namespace {

using kelvane::testing::RegexLiteral;

// Whether the descriptor is readable now (an eventfd write is visible at once).
bool Readable(int fd) {
  // A timeout of 0 makes poll return at once, so a channel without an event gives false and does
  // not block the test. A poll error is negative and is reported by the expectation.
  pollfd entry{fd, POLLIN, 0};
  const int ready = poll(&entry, 1, 0);
  EXPECT_GE(ready, 0);
  return ready == 1 && (entry.revents & POLLIN) != 0;
}

// The members are public because the misuse cases below are plain lambdas that reach into the
// fixture through a reference.
class TestVerbsTest : public ::testing::Test {
 public:
  void SetUp() override {
    // Installs a new function table for each test. verbs_ points into what the process holds, so
    // it may be used only until TearDown sets the table to null.
    IbVerbs::Set(std::make_unique<IbVerbs>());
    verbs_ = IbVerbs::Get();
    context_ = CreateFakeContext();
  }
  void TearDown() override {
    // The order matters: the queue refers to the channel, and destroying a channel that is still
    // referred to is fatal. The null checks serve tests that do not call CreateQueue.
    if (cq_ != nullptr) {
      EXPECT_EQ(verbs_->ibv_destroy_cq(cq_), 0);
    }
    if (channel_ != nullptr) {
      EXPECT_EQ(verbs_->ibv_destroy_comp_channel(channel_), 0);
    }
    EXPECT_EQ(verbs_->ibv_close_device(context_), 0);
    IbVerbs::Set(nullptr);
  }

  // A context takes only one channel and one queue at a time, so a test calls this once.
  void CreateQueue() {
    channel_ = verbs_->ibv_create_comp_channel(context_);
    ASSERT_NE(channel_, nullptr);
    cq_ = verbs_->ibv_create_cq(context_, 16, &cq_context_, channel_, 0);
    ASSERT_NE(cq_, nullptr);
  }
  // Uses queue pair number 0 and skips the check, so the tests of events need not create a queue
  // pair.
  void AddCompletion(uint64_t wr_id) {
    AddCompletionEvent(context_, 0, /*skip_qp_check=*/true, wr_id, IBV_WC_SUCCESS, IBV_WC_RECV, 64,
                       false, 0);
  }
  // 0 with the queue and its context, or -1.
  int GetEvent() {
    // Does not wait: without an event to hand out the call returns -1, which the tests use to show
    // that nothing is pending.
    ibv_cq* cq = nullptr;
    void* cq_context = nullptr;
    const int rc = verbs_->ibv_get_cq_event(channel_, &cq, &cq_context);
    if (rc == 0) {
      EXPECT_EQ(cq, cq_);
      EXPECT_EQ(cq_context, &cq_context_);
    }
    return rc;
  }

  IbVerbs* verbs_ = nullptr;
  ibv_context* context_ = nullptr;
  ibv_comp_channel* channel_ = nullptr;
  ibv_cq* cq_ = nullptr;
  // Only the address matters: it is registered with the queue and must come back with each event.
  int cq_context_ = 0;
};

TEST_F(TestVerbsTest, ACompletionBeforeAnyRequestIsPolledButMakesNoEvent) {
  CreateQueue();
  AddCompletion(7);
  EXPECT_FALSE(Readable(channel_->fd));
  // The completion arrived before a notification was requested, so it is in the queue but has made
  // no event.
  EXPECT_EQ(GetEvent(), -1);
  ibv_wc wc[4];
  ASSERT_EQ(ibv_poll_cq(cq_, 4, wc), 1);
  EXPECT_EQ(wc[0].wr_id, 7u);
  EXPECT_EQ(wc[0].byte_len, 64u);

  // Armed, the next completion makes the channel readable and the event can be taken once.
  ASSERT_EQ(ibv_req_notify_cq(cq_, 0), 0);
  // Requesting a notification makes no event by itself; the queue was emptied by the poll above.
  EXPECT_FALSE(Readable(channel_->fd));
  // Every field gets a value different from the first completion, so the checks below show that
  // each argument reaches its own place in the work completion.
  AddCompletionEvent(context_, 9, true, 8, IBV_WC_REM_ACCESS_ERR, IBV_WC_SEND, 3, true, 0xabcd);
  EXPECT_TRUE(Readable(channel_->fd));
  EXPECT_EQ(GetEvent(), 0);
  EXPECT_FALSE(Readable(channel_->fd));
  // Each event taken has to be acknowledged before TearDown destroys the queue, otherwise that
  // destruction is fatal.
  verbs_->ibv_ack_cq_events(cq_, 1);
  ASSERT_EQ(ibv_poll_cq(cq_, 4, wc), 1);
  EXPECT_EQ(wc[0].wr_id, 8u);
  EXPECT_EQ(wc[0].qp_num, 9u);
  EXPECT_EQ(wc[0].status, IBV_WC_REM_ACCESS_ERR);
  EXPECT_EQ(wc[0].opcode, IBV_WC_SEND);
  EXPECT_EQ(wc[0].wc_flags, unsigned{IBV_WC_WITH_IMM});
  EXPECT_EQ(wc[0].imm_data, 0xabcdu);
}

TEST_F(TestVerbsTest, TwoCompletionsWhileArmedMakeOneEvent) {
  CreateQueue();
  // A request is good for one event. The first completion uses it up, and the second is only added
  // to the queue.
  ASSERT_EQ(ibv_req_notify_cq(cq_, 0), 0);
  AddCompletion(1);
  AddCompletion(2);
  EXPECT_TRUE(Readable(channel_->fd));
  EXPECT_EQ(GetEvent(), 0);
  EXPECT_EQ(GetEvent(), -1);
  EXPECT_FALSE(Readable(channel_->fd));
  // Not armed again: a third completion makes no event either.
  AddCompletion(3);
  EXPECT_FALSE(Readable(channel_->fd));
  EXPECT_EQ(GetEvent(), -1);
  verbs_->ibv_ack_cq_events(cq_, 1);

  // More asked for than there is: only what is there, then nothing.
  ibv_wc wc[8];
  // All three completions are in the queue, in order of arrival, although only the first made an
  // event. Events say that there is something to poll, not how much.
  ASSERT_EQ(ibv_poll_cq(cq_, 8, wc), 3);
  EXPECT_EQ(wc[0].wr_id, 1u);
  EXPECT_EQ(wc[2].wr_id, 3u);
  EXPECT_EQ(ibv_poll_cq(cq_, 8, wc), 0);
}

TEST_F(TestVerbsTest, AnEventWhoseCompletionsWereAllPolledIsNotHandedOut) {
  CreateQueue();
  ASSERT_EQ(ibv_req_notify_cq(cq_, 0), 0);
  AddCompletion(1);
  ibv_wc wc[2];
  ASSERT_EQ(ibv_poll_cq(cq_, 2, wc), 1);
  // Polling empties the queue but not the eventfd, so the descriptor stays readable while GetEvent
  // finds nothing worth handing out.
  EXPECT_TRUE(Readable(channel_->fd));
  EXPECT_EQ(GetEvent(), -1);
  // Once another completion is there, the pending event is handed out.
  AddCompletion(2);
  // This is still the event of completion 1. No second notification was requested, yet one
  // completion in the queue is enough for the pending event to be delivered.
  EXPECT_EQ(GetEvent(), 0);
  verbs_->ibv_ack_cq_events(cq_, 1);
}

TEST_F(TestVerbsTest, ARecreatedQueueStartsEmpty) {
  CreateQueue();
  AddCompletion(1);
  ASSERT_EQ(verbs_->ibv_destroy_cq(cq_), 0);
  // The channel is used again, and the result goes into cq_ so that TearDown destroys the new
  // queue. Its context is null, so GetEvent, which expects the address of cq_context_, does not
  // fit this queue.
  cq_ = verbs_->ibv_create_cq(context_, 16, nullptr, channel_, 0);
  ASSERT_NE(cq_, nullptr);
  ibv_wc wc[2];
  EXPECT_EQ(ibv_poll_cq(cq_, 2, wc), 0);
}

TEST_F(TestVerbsTest, FakeObjectsCarryTheirFixedValues) {
  ibv_gid gid{};
  ASSERT_EQ(verbs_->ibv_query_gid(context_, 1, 3, &gid), 0);
  // Compared by length, since the 16 raw bytes have no terminating zero.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(gid.raw), sizeof(gid.raw)),
            "ABCDEFGHIJLMNOPQ");
  ibv_port_attr port{};
  // Set beforehand to show that the query clears fields it has no value for, instead of leaving
  // what the caller had there.
  port.max_msg_sz = 99;
  ASSERT_EQ(verbs_->ibv_query_port(context_, 1, &port), 0);
  EXPECT_EQ(port.state, IBV_PORT_ACTIVE);
  EXPECT_EQ(port.gid_tbl_len, 3);
  EXPECT_EQ(port.lid, 1234);
  EXPECT_EQ(port.link_layer, IBV_LINK_LAYER_INFINIBAND);
  EXPECT_EQ(port.max_msg_sz, 0u);

  ibv_pd* pd = verbs_->ibv_alloc_pd(context_);
  ASSERT_NE(pd, nullptr);
  EXPECT_EQ(pd->context, context_);
  char region[32] = {};
  ibv_mr* mr = verbs_->ibv_reg_mr(pd, region, sizeof(region), IBV_ACCESS_LOCAL_WRITE);
  ASSERT_NE(mr, nullptr);
  EXPECT_EQ(mr->context, context_);
  EXPECT_EQ(mr->addr, region);
  EXPECT_EQ(mr->length, sizeof(region));
  EXPECT_EQ(mr->lkey, 789u);
  EXPECT_EQ(mr->rkey, 456u);
  EXPECT_EQ(verbs_->ibv_dereg_mr(mr), 0);

  ibv_qp_init_attr init{};
  ibv_qp* qp = verbs_->ibv_create_qp(pd, &init);
  ASSERT_NE(qp, nullptr);
  EXPECT_EQ(qp->context, context_);
  EXPECT_EQ(qp->state, IBV_QPS_UNKNOWN);
  ibv_qp_attr attr{};
  attr.qp_state = IBV_QPS_RTS;
  ASSERT_EQ(verbs_->ibv_modify_qp(qp, &attr, IBV_QP_STATE), 0);
  ibv_qp_attr queried{};
  // Starts with another state than the one set above, so IBV_QPS_RTS can only come from the query.
  queried.qp_state = IBV_QPS_ERR;
  ibv_qp_init_attr queried_init{};
  ASSERT_EQ(verbs_->ibv_query_qp(qp, &queried, IBV_QP_STATE, &queried_init), 0);
  EXPECT_EQ(queried.qp_state, IBV_QPS_RTS);
  // A completion of an existing queue pair of this context passes the check.
  CreateQueue();
  // With the check on, the number must belong to a queue pair that exists and was created on this
  // context.
  AddCompletionEvent(context_, qp->qp_num, false, 1, IBV_WC_SUCCESS, IBV_WC_RECV, 0, false, 0);
  EXPECT_EQ(verbs_->ibv_destroy_qp(qp), 0);
  EXPECT_EQ(verbs_->ibv_dealloc_pd(pd), 0);

  const struct {
    int status;
    const char* name;
  } kNames[] = {{IBV_WC_SUCCESS, "IBV_WC_SUCCESS"},
                {IBV_WC_WR_FLUSH_ERR, "IBV_WC_WR_FLUSH_ERR"},
                {IBV_WC_GENERAL_ERR, "IBV_WC_GENERAL_ERR"},
                {IBV_WC_GENERAL_ERR + 1, "<unknown ibv_wc_status value>"}};
  // The last entry lies one past the highest status in the table and shows that an unknown value
  // gives a fixed text, not a null pointer.
  for (const auto& c : kNames) {
    EXPECT_STREQ(verbs_->ibv_wc_status_str(static_cast<ibv_wc_status>(c.status)), c.name);
  }
}

TEST_F(TestVerbsTest, AQueuePairNumberNeverCreatedThrowsAndLeavesTheLockFree) {
  CreateQueue();
  // An unknown number is reported by an exception, not by ending the process. The next
  // AddCompletion would hang if the lock were still held, and the poll then finds 1 completion, so
  // the rejected one left nothing behind.
  EXPECT_THROW(
      AddCompletionEvent(context_, 0xfffffff0u, false, 1, IBV_WC_SUCCESS, IBV_WC_RECV, 0, false, 0),
      std::out_of_range);
  AddCompletion(2);
  ibv_wc wc[2];
  EXPECT_EQ(ibv_poll_cq(cq_, 2, wc), 1);
}

TEST_F(TestVerbsTest, MisuseIsFatalWithTheRuleBroken) {
  // Each case runs in a child process through EXPECT_DEATH, so what it breaks does not reach the
  // fixture here. This is why several cases can call CreateQueue on the same object.
  const struct {
    const char* name;
    std::function<void(TestVerbsTest&)> misuse;
    std::string text;
  } kCases[] = {
      {"destroying a queue with an unacknowledged event",
       [](TestVerbsTest& t) {
         t.CreateQueue();
         ibv_req_notify_cq(t.cq_, 0);
         t.AddCompletion(1);
         // The misuse happens only if an event was really taken. Otherwise the child survives and
         // the case fails, instead of passing for another reason.
         if (t.GetEvent() == 0) t.verbs_->ibv_destroy_cq(t.cq_);
       },
       "Assertion has failed fake_context->num_events_got_ == 0: Not all events were "
       "acknowledged at ibv_destroy_cq. Real ibverbs may hang in this case"},
      {"acknowledging more events than taken",
       [](TestVerbsTest& t) {
         t.CreateQueue();
         ibv_req_notify_cq(t.cq_, 0);
         t.AddCompletion(1);
         // One event is outstanding and two are acknowledged, which gives the -1 at the end of the
         // expected text.
         if (t.GetEvent() == 0) t.verbs_->ibv_ack_cq_events(t.cq_, 2);
       },
       "Assertion has failed fake_context->num_events_got_ >= 0: More events acknowledged that "
       "the user got: -1"},
      {"a second queue per context",
       [](TestVerbsTest& t) {
         t.CreateQueue();
         t.verbs_->ibv_create_cq(t.context_, 16, nullptr, t.channel_, 0);
       },
       "Assertion has failed fake_context->completion_queue_ == nullptr: More than one fake "
       "completion queue is not implemented"},
      {"a second channel per context",
       [](TestVerbsTest& t) {
         t.CreateQueue();
         t.verbs_->ibv_create_comp_channel(t.context_);
       },
       "Assertion has failed fake_context->completion_channel_ == nullptr: More than one fake "
       "completion channel per context is not implemented"},
      {"a channel destroyed before its queue",
       [](TestVerbsTest& t) {
         t.CreateQueue();
         t.verbs_->ibv_destroy_comp_channel(t.channel_);
       },
       "Assertion has failed channel->refcnt == 0: Fake completion channel destroyed while "
       "reference count is non-zero"},
      {"a second shared receive queue per context",
       [](TestVerbsTest& t) {
         ibv_pd* pd = t.verbs_->ibv_alloc_pd(t.context_);
         ibv_srq_init_attr init{};
         t.verbs_->ibv_create_srq(pd, &init);
         t.verbs_->ibv_create_srq(pd, &init);
       },
       "Assertion has failed fake_context->shared_receive_queue_ == nullptr: More than one fake "
       "shared receive queue per context is not implemented"},
      {"a GID query of port 2",
       [](TestVerbsTest& t) {
         ibv_gid gid{};
         t.verbs_->ibv_query_gid(t.context_, 2, 3, &gid);
       },
       "Assertion has failed port_num == VerbsContext::TEST_PORT: "},
      {"a GID query of another index",
       [](TestVerbsTest& t) {
         ibv_gid gid{};
         t.verbs_->ibv_query_gid(t.context_, 1, 0, &gid);
       },
       "Assertion has failed index == VerbsContext::TEST_GID_INDEX: "},
      {"a notification for solicited completions only",
       [](TestVerbsTest& t) {
         t.CreateQueue();
         ibv_req_notify_cq(t.cq_, 1);
       },
       "Assertion has failed solicited_only == 0: solicited_only is not implemented"},
      {"a completion for a queue pair of another context",
       [](TestVerbsTest& t) {
         // The queue pair exists, so the lookup by number succeeds, but it was created on the
         // second context. That is fatal, unlike a number that was not created at all, which
         // throws.
         ibv_context* other = CreateFakeContext();
         ibv_pd* pd = t.verbs_->ibv_alloc_pd(other);
         ibv_qp_init_attr init{};
         ibv_qp* qp = t.verbs_->ibv_create_qp(pd, &init);
         AddCompletionEvent(t.context_, qp->qp_num, false, 1, 0, 0, 0, false, 0);
       },
       "Assertion has failed queue_pairs_.at(qp_num)->qp_.context == context: "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // RegexLiteral makes the text match as it stands, although it contains parentheses and dots
    // that mean something in a pattern.
    EXPECT_DEATH(c.misuse(*this), RegexLiteral(c.text));
  }
}

TEST(TestVerbsNumberingTest, QueuePairNumbersStartAtOneAcrossContexts) {
  // A fresh process, so that no queue pair of another test was numbered before.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The "threadsafe" style starts the test program anew for the child, so the counter begins at 1.
  // The queue pairs of two contexts get 1 and 2, and the one created after the first was destroyed
  // gets 3: numbering is shared and a freed number is not reused here. The result goes to stderr
  // because that is the stream EXPECT_EXIT matches.
  EXPECT_EXIT(
      {
        IbVerbs::Set(std::make_unique<IbVerbs>());
        IbVerbs* verbs = IbVerbs::Get();
        ibv_context* first = CreateFakeContext();
        ibv_context* second = CreateFakeContext();
        ibv_pd* first_pd = verbs->ibv_alloc_pd(first);
        ibv_pd* second_pd = verbs->ibv_alloc_pd(second);
        ibv_qp_init_attr init{};
        ibv_qp* a = verbs->ibv_create_qp(first_pd, &init);
        const uint32_t a_number = a->qp_num;
        const uint32_t b_number = verbs->ibv_create_qp(second_pd, &init)->qp_num;
        verbs->ibv_destroy_qp(a);
        const uint32_t c_number = verbs->ibv_create_qp(first_pd, &init)->qp_num;
        std::fprintf(stderr, "numbers %u %u %u\n", a_number, b_number, c_number);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "numbers 1 2 3\n");
}

}  // namespace
}  // namespace kelvane::rdma::test_verbs_test

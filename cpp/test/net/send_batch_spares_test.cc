/*
 * Checks the per-thread store that lets one batch of sends reuse the vectors and the completion
 * callback of an earlier one. Keep hands an object to the store and a Take function gets it back,
 * at most once. The tests recognise reuse by comparing storage addresses or capacities. Spares
 * stay with the thread from test to test, so each test first takes out what an earlier one may
 * have left.
 */
#include "net/send_batch_spares.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/buffer_view.h"
#include "net/client_request.h"
#include "net/target_descriptor.h"
#include "net/transport_interface.h"

namespace kelvane::rpc {
namespace send_batch_spares_test {

namespace spares = send_batch_spares;

// Leaves this thread without spares.
void DrainSpares() {
  (void)spares::TakeCallIds();
  (void)spares::TakeRequests();
}

TEST(SendBatchSparesTest, KeepsOneBoundedVectorOfEachKindForItsThread) {
  struct Case {
    const char* name;
    size_t capacity;    // of the vector kept
    bool spare_before;  // the thread already holds a spare
    bool kept;
  };
  // The limit is inclusive, and a spare already held is not replaced by a later one.
  const Case cases[] = {
      {"a batch's vector", 4, false, true},
      {"the largest kept", spares::kMaxKeptCapacity, false, true},
      {"too large", spares::kMaxKeptCapacity + 1, false, false},
      {"no capacity", 0, false, false},
      {"a spare already there", 4, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DrainSpares();
    if (c.spare_before) {
      std::vector<uint32_t> earlier(1, 7);
      spares::Keep(&earlier);
    }
    std::vector<uint32_t> ids;
    ids.reserve(c.capacity);
    // The reserved space is enough, so this does not move the block. The element gives Keep
    // something to clear.
    if (c.capacity > 0) ids.push_back(1);
    const uint32_t* block = ids.data();
    spares::Keep(&ids);
    // Holds for refused vectors as well: the caller gets an empty vector back in each case.
    EXPECT_TRUE(ids.empty());
    const std::vector<uint32_t> taken = spares::TakeCallIds();
    EXPECT_TRUE(taken.empty());
    // An equal address proves that the same block came back. Without the capacity test, the row
    // with no capacity could compare two null pointers and look like a reuse.
    EXPECT_EQ(c.kept, c.capacity > 0 && taken.data() == block);
    // Taken once: the next take finds no spare.
    EXPECT_EQ(spares::TakeCallIds().capacity(), 0u);
  }
}

TEST(SendBatchSparesTest, ReleasesTheRequestsOfAKeptVector) {
  DrainSpares();
  const TargetDescriptor target("127.0.0.1", 1, "osd", false, false);
  auto request = std::make_shared<ClientRequest>(target, 1, 0, false, std::vector<BufferView>{},
                                                 30'000, nullptr, nullptr);
  // Watches without owning. The move below then leaves the vector as the owner, so the request can
  // expire as soon as Keep clears it, not only when the spare is next taken.
  const std::weak_ptr<ClientRequest> watch = request;
  std::vector<std::shared_ptr<ClientRequest>> requests;
  requests.push_back(std::move(request));
  spares::Keep(&requests);
  EXPECT_TRUE(watch.expired());
  EXPECT_GT(spares::TakeRequests().capacity(), 0u);
}

TEST(SendBatchSparesTest, AnotherThreadDoesNotSeeTheSpares) {
  DrainSpares();
  std::vector<uint32_t> ids(8, 1);
  spares::Keep(&ids);
  // Starts at 1 so that the expected 0 can only come from the other thread.
  size_t other_capacity = 1;
  std::thread other([&other_capacity] { other_capacity = spares::TakeCallIds().capacity(); });
  other.join();
  EXPECT_EQ(other_capacity, 0u);
  // The other thread's take did not use up this thread's spare.
  EXPECT_EQ(spares::TakeCallIds().capacity(), 8u);
}

// DrainSpares does not cover completions, so the first take discards a leftover one.
TEST(SendBatchSparesTest, AKeptCompletionServesTheNextBatchAndNoOtherCallbackIsKept) {
  (void)spares::TakeCompletion({}, 0);
  TransportInterface::SendCallback first = spares::TakeCompletion({}, 3);
  ASSERT_NE(first.target<SendCompletion>(), nullptr);
  EXPECT_EQ(first.target<SendCompletion>()->owed_sync_sends, 3);
  const SendCompletion* storage = first.target<SendCompletion>();
  spares::Keep(&first);
  EXPECT_FALSE(first);
  TransportInterface::SendCallback second = spares::TakeCompletion({}, 5);
  // Both callbacks are live objects, so an equal address means the stored completion itself was
  // handed on, not copied. Its count must still be set afresh, from 3 to 5.
  EXPECT_EQ(second.target<SendCompletion>(), storage);
  EXPECT_EQ(second.target<SendCompletion>()->owed_sync_sends, 5);
  // With its spare taken, the thread keeps a foreign callback neither as it is nor at all.
  bool called = false;
  TransportInterface::SendCallback foreign =
      [&called](const std::vector<uint32_t>&, TransportInterface::TransportError,
                const std::string&, int64_t) { called = true; };
  spares::Keep(&foreign);
  // A callback of another type stays with the caller and still works, whereas a kept completion
  // leaves the caller's callback empty.
  ASSERT_TRUE(foreign);
  foreign({}, TransportInterface::TRANSPORT_OK, "", 0);
  EXPECT_TRUE(called);
  // The second callback still owns the earlier storage, so this take has to bring a different
  // object.
  EXPECT_NE(spares::TakeCompletion({}, 1).target<SendCompletion>(), storage);
}

}  // namespace send_batch_spares_test
}  // namespace kelvane::rpc

/*
 * Checks how a prefetch operation keeps its list of sub-operations, and how range handles add to
 * that list and change it. Making a handle on a living operation appends an entry whose index is
 * the handle's id; marks, and giving the handle up, then move that entry from state to state. The
 * tests read the entries back and compare them, along with the ranges, times, texts and summary
 * queries derived from them. Most are tables of cases with a fresh operation per case, so ids
 * start at 0 again. Tests that compare times install the fake clock before they make an entry,
 * since creation is stamped too.
 */
#include "cache/prefetch_operation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/range.h"
#include "testing/timer_test_support.h"

namespace kelvane {
namespace prefetch_operation_test {

using Handle = PrefetchOperation::Range;

constexpr int64_t kMiB = 1024 * 1024;
constexpr int64_t kStartMs = 1000000;
// The fake clock is set in milliseconds while entries carry nanoseconds, so expected stamps are
// multiplied by this.
constexpr int64_t kNanosPerMs = 1000000;

// An id is an index into the entry list. The id -1 of an unregistered handle becomes a huge size_t
// here, so at() throws instead of reading outside the vector.
int32_t StateOf(const PrefetchOperation& operation, int32_t id) {
  return operation.GetSubOperations().at(static_cast<size_t>(id)).state;
}

// Brings entry `id` into `state` through the operation's own transitions.
void DriveTo(PrefetchOperation* operation, int32_t id, int32_t state) {
  switch (state) {
    case PrefetchOperation::kCreated:
      break;
    case PrefetchOperation::kNoop:
      // Releasing an entry that is still created makes it a noop; that is the only way to this
      // state used here.
      operation->ReleaseSubOperation(id);
      break;
    case PrefetchOperation::kQueued:
      operation->MarkQueued(id);
      break;
    case PrefetchOperation::kSent:
      operation->MarkSent(id);
      break;
    case PrefetchOperation::kDone:
      // Goes straight from created to done, so the entry has no sent time; tests that need
      // latencies mark it sent themselves.
      operation->MarkDone(id);
      break;
    case PrefetchOperation::kFailed:
      operation->MarkFailed(id, "read failed");
      break;
    case PrefetchOperation::kEvicted:
      // The entry must leave created first: released from there it would end as noop, not evicted.
      operation->MarkQueued(id);
      operation->ReleaseSubOperation(id);
      break;
  }
  // A failed ASSERT returns from this helper only. The calling test records the failure but runs
  // on with the entry in the wrong state.
  ASSERT_EQ(StateOf(*operation, id), state);
}

// Alignment is computed on the relative range, and the file range is then moved by the same head
// and tail. For relative [250,350) and alignment 100 the head is 50 and the tail 50, giving
// relative [200,400), and file range [700,800) becomes [650,850).
TEST(PrefetchOperationTest, AlignToWidensBothRangesByTheSameAmounts) {
  struct Case {
    const char* name;
    Range relative;
    Range absolute;
    int64_t alignment;
    // The expected return value. It is false when the two ranges differ in length, as with 100
    // against 400: such a handle has no one-to-one mapping by which to shift the file range.
    bool aligned;
    Range want_relative;
    Range want_absolute;
    Range want_operation;  // the operation starts at (700,100)
  };
  const Case cases[] = {
      {"both ends widen", Range(250, 100), Range(700, 100), 100, true, Range(200, 200),
       Range(650, 200), Range(650, 200)},
      {"already aligned", Range(200, 100), Range(700, 100), 100, true, Range(200, 100),
       Range(700, 100), Range(700, 100)},
      {"only the end widens", Range(0, 150), Range(700, 150), 100, true, Range(0, 200),
       Range(700, 200), Range(700, 200)},
      {"a share refuses", Range(250, 100), Range(700, 400), 100, false, Range(250, 100),
       Range(700, 400), Range(700, 100)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto operation = std::make_shared<PrefetchOperation>(Range(700, 100));
    // Making the handle does not widen the operation. In the refused case the handle covers 400
    // bytes from 700, yet the operation stays at (700,100).
    Handle handle(c.absolute, c.relative, operation);

    EXPECT_EQ(handle.AlignTo(c.alignment), c.aligned);

    EXPECT_EQ(handle.GetRelativeRange(), c.want_relative);
    EXPECT_EQ(handle.GetAbsoluteRange(), c.want_absolute);
    // A successful alignment also widens the operation, so that it still covers its handle.
    EXPECT_EQ(operation->GetAbsoluteRange(), c.want_operation);
  }
}

// The new range is the smallest one spanning the old and the given range, any gap between them
// included.
TEST(PrefetchOperationTest, AbsoluteRangeOnlyGrows) {
  auto operation = std::make_shared<PrefetchOperation>(Range(1000, 100));
  // [1020,1030) lies inside [1000,1100), so nothing changes.
  operation->MaybeUpdateAbsoluteRange(Range(1020, 10));
  EXPECT_EQ(operation->GetAbsoluteRange(), Range(1000, 100));
  // [500,510) does not touch [1000,1100); the span from 500 to 1100 gives length 600.
  operation->MaybeUpdateAbsoluteRange(Range(500, 10));
  EXPECT_EQ(operation->GetAbsoluteRange(), Range(500, 600));
  // The end moves from 1100 to 1250 while the start stays at 500, hence length 750.
  operation->MaybeUpdateAbsoluteRange(Range(1050, 200));
  EXPECT_EQ(operation->GetAbsoluteRange(), Range(500, 750));
}

TEST(PrefetchOperationDeathTest, AbsoluteRangeBeforeTheFileIsFatal) {
  auto operation = std::make_shared<PrefetchOperation>(Range(10, 100));
  // The statement runs in a child process, so the operation in this process is unchanged for the
  // second check. The pattern is a regular expression, which is why parentheses and braces are
  // escaped.
  EXPECT_DEATH(operation->MaybeUpdateAbsoluteRange(Range(-1, 5)),
               "Assertion has failed range.Begin\\(\\) >= 0: Range\\{-1,5\\}");
  // Aligning a handle whose file range starts closer to 0 than its relative head.
  Handle handle(Range(10, 100), Range(250, 100), operation);
  // The relative start 250 aligns down to 200, a head of 50, and 10 - 50 gives -40. With a tail of
  // 50 the length is 200.
  EXPECT_DEATH(handle.AlignTo(100),
               "Assertion has failed range.Begin\\(\\) >= 0: Range\\{-40,200\\}");
}

// A parent whose ranges have equal length maps one to one, so the child's file range is its
// position shifted by absolute start minus relative start. With the parent at relative 4 MiB and
// absolute 20 MiB the shift is 16 MiB, and 6 MiB lands at 22 MiB.
TEST(PrefetchOperationTest, CreateSubRangePlacesTheNewHandle) {
  struct Case {
    const char* name;
    Range relative;  // of the parent handle
    Range absolute;
    Range sub;
    // Where the child lies within the parent's relative range; without it, `sub` itself serves as
    // the position. It may be longer than `sub`, as with 2 MiB for 1 MiB, and the child's file
    // range then takes the longer length.
    std::optional<Range> position;
    std::string error;  // empty: success
    Range want_absolute;
  };
  const Case cases[] = {
      {"bigger than the absolute range", Range(0, 4 * kMiB), Range(20 * kMiB, 4 * kMiB),
       Range(0, 8 * kMiB), std::nullopt, "sub_range is bigger than the absolute range", Range()},
      {"position smaller than the sub range", Range(0, 4 * kMiB), Range(20 * kMiB, 4 * kMiB),
       Range(0, 2 * kMiB), Range(0, kMiB), "sub_range is bigger than sub_range_in_this_range",
       Range()},
      {"position checked first", Range(0, 4 * kMiB), Range(20 * kMiB, 4 * kMiB),
       Range(0, 8 * kMiB), Range(0, kMiB), "sub_range is bigger than sub_range_in_this_range",
       Range()},
      {"one-to-one image shifts by the relative offset", Range(4 * kMiB, 4 * kMiB),
       Range(20 * kMiB, 4 * kMiB), Range(6 * kMiB, kMiB), std::nullopt, "",
       Range(22 * kMiB, kMiB)},
      {"one-to-one image at the given position", Range(4 * kMiB, 4 * kMiB),
       Range(20 * kMiB, 4 * kMiB), Range(0, kMiB), Range(6 * kMiB, 2 * kMiB), "",
       Range(22 * kMiB, 2 * kMiB)},
      {"a share passes its whole file range", Range(0, 2 * kMiB), Range(20 * kMiB, 8 * kMiB),
       Range(kMiB, kMiB), std::nullopt, "", Range(20 * kMiB, 8 * kMiB)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto operation = std::make_shared<PrefetchOperation>(c.absolute);
    Handle parent(c.absolute, c.relative, operation);
    // The parent took entry 0, so a successful child must get entry 1.
    ASSERT_EQ(parent.id(), 0);

    std::expected<Handle, std::string> sub = parent.CreateSubRange(c.sub, c.position);

    if (!c.error.empty()) {
      ASSERT_FALSE(sub.has_value());
      EXPECT_EQ(sub.error(), c.error);
      // A refused request leaves no entry behind; only the parent's is there.
      EXPECT_EQ(operation->GetSubOperations().size(), 1u);
      continue;
    }
    ASSERT_TRUE(sub.has_value()) << sub.error();
    EXPECT_EQ(sub->id(), 1);
    EXPECT_EQ(sub->GetRelativeRange(), c.sub);
    EXPECT_EQ(sub->GetAbsoluteRange(), c.want_absolute);
    EXPECT_EQ(sub->operation(), operation);
    const std::vector<PrefetchOperation::SubOperation> entries = operation->GetSubOperations();
    ASSERT_EQ(entries.size(), 2u);
    // The entry records the child's file range, not its relative one.
    EXPECT_EQ(entries[1].range, c.want_absolute);
    EXPECT_EQ(entries[1].state, PrefetchOperation::kCreated);
  }
}

// Giving up a handle turns created into noop, and queued, sent or done into evicted. Noop, failed
// and evicted stay as they are, so a second release changes nothing and a failure is not hidden.
TEST(PrefetchOperationTest, ReleaseTransitionsFromEveryState) {
  struct Case {
    int32_t from;
    int32_t to;
  };
  const Case cases[] = {
      {PrefetchOperation::kCreated, PrefetchOperation::kNoop},
      {PrefetchOperation::kQueued, PrefetchOperation::kEvicted},
      {PrefetchOperation::kSent, PrefetchOperation::kEvicted},
      {PrefetchOperation::kDone, PrefetchOperation::kEvicted},
      {PrefetchOperation::kNoop, PrefetchOperation::kNoop},
      {PrefetchOperation::kFailed, PrefetchOperation::kFailed},
      {PrefetchOperation::kEvicted, PrefetchOperation::kEvicted},
  };
  // Every way a handle can be given up applies the same transition.
  const std::pair<const char*, std::function<void(std::optional<Handle>*)>> releases[] = {
      {"destroyed", [](std::optional<Handle>* h) { h->reset(); }},
      {"Release()", [](std::optional<Handle>* h) { (*h)->Release(); }},
      {"copy-assigned over",
       [](std::optional<Handle>* h) {
         // Assigning a default handle gives up the old entry without bringing in a new one, so the
         // only change to the list is the release under test.
         const Handle empty;
         **h = empty;
       }},
      {"move-assigned over",
       [](std::optional<Handle>* h) {
         Handle empty;
         **h = std::move(empty);
       }},
  };
  for (const auto& [how, release] : releases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(how) + " from " + PrefetchOperation::StateName(c.from));
      auto operation = std::make_shared<PrefetchOperation>(Range(0, kMiB));
      // The temporary is moved into the optional and gives up nothing when it dies. Had it been
      // copied, its destruction would already have turned the entry into a noop.
      std::optional<Handle> handle(operation->CreateRange());
      // Taken before the release, because afterwards the handle is gone or no longer stands for
      // this entry.
      const int32_t id = (*handle).id();
      DriveTo(operation.get(), id, c.from);

      release(&handle);

      EXPECT_EQ(StateOf(*operation, id), c.to);
      // Only the destroyed case leaves the optional empty. The other three leave a handle that
      // must look like a default one.
      if (handle.has_value()) {
        EXPECT_FALSE(handle->IsValid());
        EXPECT_EQ(handle->GetAbsoluteRange(), Range());
        EXPECT_TRUE(handle->IsExpired());
      }
    }
  }
}

TEST(PrefetchOperationTest, CopiesShareTheSubOperationAndMovesHandItOver) {
  auto operation = std::make_shared<PrefetchOperation>(Range(0, kMiB));
  Handle original = operation->CreateRange();
  // Queued, so that a release shows up as evicted.
  operation->MarkQueued(original.id());

  // A copy stands for the same entry and registers nothing; its release marks it.
  std::optional<Handle> copy(original);
  EXPECT_EQ(copy->id(), original.id());
  EXPECT_EQ(copy->GetAbsoluteRange(), original.GetAbsoluteRange());
  EXPECT_EQ(operation->GetSubOperations().size(), 1u);
  copy.reset();
  // Copies are not counted: the first one given up marks the shared entry, even though the
  // original still exists and stays valid.
  EXPECT_EQ(StateOf(*operation, 0), PrefetchOperation::kEvicted);
  EXPECT_TRUE(original.IsValid());

  // A moved-from handle is a default handle and gives up nothing.
  Handle second = operation->CreateRange();
  operation->MarkQueued(second.id());
  std::optional<Handle> moved(std::move(second));
  EXPECT_FALSE(second.IsValid());  // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(second.IsExpired());
  EXPECT_EQ(second.GetRelativeRange(), Range());
  // The moved-from handle no longer knows entry 1, so releasing it leaves the entry queued.
  second.Release();
  EXPECT_EQ(StateOf(*operation, 1), PrefetchOperation::kQueued);
  Handle target;
  target = std::move(*moved);
  EXPECT_FALSE(moved->IsValid());
  // Destroys the handle that was just moved from; the entry now belongs to `target` and must stay
  // queued.
  moved.reset();
  EXPECT_EQ(StateOf(*operation, 1), PrefetchOperation::kQueued);
  EXPECT_EQ(target.id(), 1);
  target.Release();
  EXPECT_EQ(StateOf(*operation, 1), PrefetchOperation::kEvicted);

  // Assigning a handle to itself keeps it.
  Handle third = operation->CreateRange();
  Handle& same = third;
  third = same;
  EXPECT_EQ(third.id(), 2);
  // Still created: had the assignment released its old value first, the entry would be a noop.
  EXPECT_EQ(StateOf(*operation, 2), PrefetchOperation::kCreated);
}

TEST(PrefetchOperationTest, HandlesOfAGoneOperationAreExpiredAndMarkNothing) {
  auto operation = std::make_shared<PrefetchOperation>(Range(0, 4 * kMiB));
  std::weak_ptr<PrefetchOperation> weak = operation;
  Handle handle = operation->CreateRange();
  Handle copy = handle;
  EXPECT_FALSE(handle.IsExpired());

  // Handles do not keep the operation alive, so dropping this one owner destroys it.
  operation.reset();

  EXPECT_TRUE(handle.IsExpired());
  // Validity and expiry are separate: the handle has not been given up and so is still valid,
  // although its operation is gone.
  EXPECT_TRUE(handle.IsValid());
  EXPECT_EQ(handle.operation(), nullptr);
  handle.MarkFailed("too late");
  // The range (0, 4 MiB) is already aligned to 1 MiB, and there is no operation left to widen.
  EXPECT_TRUE(handle.AlignTo(kMiB));
  // Success here only means that the sizes fit. With no operation to register on, the result is an
  // invalid handle rather than an error, so callers must check the handle too.
  std::expected<Handle, std::string> sub = handle.CreateSubRange(Range(0, kMiB));
  ASSERT_TRUE(sub.has_value());
  EXPECT_FALSE(sub->IsValid());
  EXPECT_TRUE(sub->IsExpired());
  copy.Release();
  // A handle made on a gone operation registers nothing.
  Handle late(Range(0, 1), Range(0, 1), weak);
  EXPECT_EQ(late.id(), -1);
  EXPECT_TRUE(late.IsExpired());
  EXPECT_TRUE(Handle().IsExpired());
}

// The root handle needs a weak reference to its operation, which exists only when a shared_ptr
// owns it. An operation on the stack therefore throws.
TEST(PrefetchOperationTest, RootHandleNeedsASharedOwner) {
  PrefetchOperation operation(Range(0, kMiB));
  EXPECT_THROW(operation.CreateRange(), std::bad_weak_ptr);
  // The throw comes before any entry is added.
  EXPECT_TRUE(operation.GetSubOperations().empty());

  auto shared = std::make_shared<PrefetchOperation>(Range(3 * kMiB, kMiB));
  Handle root = shared->CreateRange();
  EXPECT_EQ(root.id(), 0);
  EXPECT_EQ(root.GetAbsoluteRange(), Range(3 * kMiB, kMiB));
  // The root's relative range equals its file range and does not start at 0, so sub-ranges of a
  // root are given in file coordinates.
  EXPECT_EQ(root.GetRelativeRange(), Range(3 * kMiB, kMiB));
}

TEST(PrefetchOperationTest, TimeStampsAndAverageLatency) {
  testing::ScopedTimerFakeClock clock(kStartMs);
  auto operation = std::make_shared<PrefetchOperation>(Range(0, 8 * kMiB));
  // With nothing to average the result is 0, not a division by zero.
  EXPECT_EQ(operation->GetAverageLatency(), 0);

  // Held to the end of the test and left created. It takes entry 0, so handles[i] stands for entry
  // i + 1.
  const Handle root = operation->CreateRange();
  std::vector<Handle> handles;
  for (int64_t i = 0; i < 4; ++i) {
    handles.push_back(*root.CreateSubRange(Range(i * kMiB, kMiB)));
  }
  operation->MarkQueued(handles[0].id());
  operation->MarkFailed(handles[1].id(), "no room");
  // Queued, created and failed entries count for nothing.
  EXPECT_EQ(operation->GetAverageLatency(), 0);

  // Sending is accepted from created, queued and failed alike; entry 2 had failed and goes on to
  // be done.
  for (const Handle& handle : handles) operation->MarkSent(handle.id());
  testing::ScopedTimerFakeClock::SetMillis(kStartMs + 3);
  operation->MarkDone(handles[0].id());
  testing::ScopedTimerFakeClock::SetMillis(kStartMs + 5);
  operation->MarkDone(handles[1].id());
  handles[1].Release();  // done -> evicted, still counted
  testing::ScopedTimerFakeClock::SetMillis(kStartMs + 10);
  handles[2].MarkFailed("read failed");
  // Evicted before it was ever sent: ended == sent == 0, so it is not counted.
  const Handle unsent = *root.CreateSubRange(Range(0, kMiB));
  operation->MarkQueued(unsent.id());
  operation->ReleaseSubOperation(unsent.id());
  // Released while its read was in flight: sent, never ended, no latency of its own.
  handles[3].Release();

  // Two entries count: entry 1 took 3 ms and entry 2 took 5 ms, so the mean is 4 ms. The failed
  // entry 3, with its 10 ms, is left out.
  EXPECT_EQ(operation->GetAverageLatency(), 4 * kNanosPerMs);

  const std::vector<PrefetchOperation::SubOperation> entries = operation->GetSubOperations();
  EXPECT_EQ(entries[0].started, kStartMs * kNanosPerMs);
  EXPECT_EQ(entries[1].sent, kStartMs * kNanosPerMs);
  EXPECT_EQ(entries[1].ended, (kStartMs + 3) * kNanosPerMs);
  EXPECT_EQ(entries[2].state, PrefetchOperation::kEvicted);
  // The end of the read, at 5 ms, replaces the earlier failure's time, and the later release does
  // not move it.
  EXPECT_EQ(entries[2].ended, (kStartMs + 5) * kNanosPerMs);
  EXPECT_EQ(entries[3].state, PrefetchOperation::kFailed);
  EXPECT_EQ(entries[3].error, "read failed");
  EXPECT_EQ(entries[3].ended, (kStartMs + 10) * kNanosPerMs);
  EXPECT_EQ(entries[5].started, (kStartMs + 10) * kNanosPerMs);
  // Zero marks a step that did not happen; eviction sets neither time.
  EXPECT_EQ(entries[5].sent, 0);
  EXPECT_EQ(entries[5].ended, 0);
}

// Created blocks all three answers; queued and sent block finished and succeeded; failed blocks
// only succeeded. Noop and evicted count as success, and an operation without entries answers true
// to all three.
TEST(PrefetchOperationTest, WhetherAllSubOperationsWereIssuedFinishedSucceeded) {
  struct Case {
    std::vector<int32_t> states;
    bool issued;
    bool finished;
    bool succeeded;
  };
  const Case cases[] = {
      {{}, true, true, true},
      {{PrefetchOperation::kDone, PrefetchOperation::kCreated}, false, false, false},
      {{PrefetchOperation::kQueued}, true, false, false},
      {{PrefetchOperation::kSent, PrefetchOperation::kDone}, true, false, false},
      {{PrefetchOperation::kDone, PrefetchOperation::kNoop, PrefetchOperation::kEvicted}, true,
       true, true},
      {{PrefetchOperation::kDone, PrefetchOperation::kFailed}, true, true, false},
  };
  for (const Case& c : cases) {
    auto operation = std::make_shared<PrefetchOperation>(Range(0, kMiB));
    std::string trace;
    for (int32_t state : c.states) {
      // Added without a handle, so no destructor can change the state before the queries run.
      const int32_t id = operation->AddSubOperation(Range(0, kMiB));
      DriveTo(operation.get(), id, state);
      trace += std::string(PrefetchOperation::StateName(state)) + " ";
    }
    SCOPED_TRACE(trace);
    EXPECT_EQ(operation->AllSubOperationsIssued(), c.issued);
    EXPECT_EQ(operation->AllSubOperationsFinished(), c.finished);
    EXPECT_EQ(operation->AllSubOperationsSucceeded(), c.succeeded);
  }
}

TEST(PrefetchOperationTest, TextForms) {
  // Pins the numeric value of each state as well as its name; numbers on either side of the range
  // give "unknown".
  const std::pair<int32_t, const char*> names[] = {
      {0, "created"}, {1, "noop"},   {2, "queued"},  {3, "sent"},    {4, "done"},
      {5, "failed"},  {6, "evicted"}, {7, "unknown"}, {-1, "unknown"},
  };
  for (const auto& [state, name] : names) EXPECT_STREQ(PrefetchOperation::StateName(state), name);

  testing::ScopedTimerFakeClock clock(kStartMs);
  auto operation = std::make_shared<PrefetchOperation>(Range(0, 300));
  EXPECT_EQ(operation->ToString(),
            "PrefetchOperation{absolute_range=Range{0,300}, issued_operations=0, operations=[\n]}");

  Handle root = operation->CreateRange();
  std::expected<Handle, std::string> sub = root.CreateSubRange(Range(100, 100));
  ASSERT_TRUE(sub.has_value());
  testing::ScopedTimerFakeClock::SetMillis(kStartMs + 2);
  sub->MarkFailed("no room");
  // The issued_operations figure is the number of entries, not of reads sent: it is 2 here
  // although one entry is only created and the other failed unsent. The failure came 2 ms after
  // the start, hence ended=1000002000000.
  EXPECT_EQ(operation->ToString(),
            "PrefetchOperation{absolute_range=Range{0,300}, issued_operations=2, operations=[\n"
            "\tPrefetchOperation::SubOperation{state=created, error=, started=1000000000000, "
            "sent=0, ended=0},\n"
            "\tPrefetchOperation::SubOperation{state=failed, error=no room, "
            "started=1000000000000, sent=0, ended=1000002000000}]}");

  std::ostringstream out;
  out << *sub << " " << Handle();
  EXPECT_EQ(out.str(),
            "PrefetchRange{id=1, absolute=Range{100,100}, relative=Range{100,100}} "
            "PrefetchRange{id=-1, absolute=Range{0,0}, relative=Range{0,0}}");
  std::ostringstream whole;
  whole << *operation;
  EXPECT_EQ(whole.str(), operation->ToString());
}

TEST(PrefetchOperationTest, QueriesFollowEveryChangeOfState) {
  // What the three queries mean, over a copy of the entries.
  const auto expected = [](const PrefetchOperation& operation) {
    bool issued = true;
    bool finished = true;
    bool succeeded = true;
    for (const PrefetchOperation::SubOperation& entry : operation.GetSubOperations()) {
      const int32_t state = entry.state;
      issued = issued && state != PrefetchOperation::kCreated;
      finished = finished && state != PrefetchOperation::kCreated &&
                 state != PrefetchOperation::kQueued && state != PrefetchOperation::kSent;
      // Uses the running `finished`, so one unfinished entry rules out success for the whole list.
      succeeded = succeeded && finished && state != PrefetchOperation::kFailed;
    }
    return std::vector<bool>{issued, finished, succeeded};
  };
  const auto actual = [](const PrefetchOperation& operation) {
    return std::vector<bool>{operation.AllSubOperationsIssued(),
                             operation.AllSubOperationsFinished(),
                             operation.AllSubOperationsSucceeded()};
  };
  // Applied from any state, including ones a normal prefetch would not leave this way, such as
  // evicted back to queued.
  const std::pair<const char*, std::function<void(PrefetchOperation*, int32_t)>> changes[] = {
      {"queued", [](PrefetchOperation* o, int32_t id) { o->MarkQueued(id); }},
      {"sent", [](PrefetchOperation* o, int32_t id) { o->MarkSent(id); }},
      {"done", [](PrefetchOperation* o, int32_t id) { o->MarkDone(id); }},
      {"failed", [](PrefetchOperation* o, int32_t id) { o->MarkFailed(id, "again"); }},
      {"released", [](PrefetchOperation* o, int32_t id) { o->ReleaseSubOperation(id); }},
  };
  // Every state an entry can be in, left by every change, beside a second entry in every
  // state: the answers follow each move, into and out of every group.
  for (int32_t from = PrefetchOperation::kCreated; from <= PrefetchOperation::kEvicted; ++from) {
    // Relies on the states being consecutive numbers from kCreated to kEvicted; a state added
    // after kEvicted would not be covered.
    for (int32_t other = PrefetchOperation::kCreated; other <= PrefetchOperation::kEvicted;
         ++other) {
      for (const auto& [name, change] : changes) {
        SCOPED_TRACE(std::string(PrefetchOperation::StateName(from)) + " beside " +
                     PrefetchOperation::StateName(other) + ", then " + name);
        auto operation = std::make_shared<PrefetchOperation>(Range(0, kMiB));
        const int32_t id = operation->AddSubOperation(Range(0, kMiB));
        const int32_t other_id = operation->AddSubOperation(Range(kMiB, kMiB));
        DriveTo(operation.get(), id, from);
        DriveTo(operation.get(), other_id, other);
        EXPECT_EQ(actual(*operation), expected(*operation));
        // For example, failed beside done and then queued: before the change all is finished but
        // not succeeded, after it all is issued but not finished.
        change(operation.get(), id);
        EXPECT_EQ(actual(*operation), expected(*operation));
        // Moves the second entry as well, so the first one's new state is now the neighbour.
        change(operation.get(), other_id);
        EXPECT_EQ(actual(*operation), expected(*operation));
      }
    }
  }
}

TEST(PrefetchOperationTest, ReaderNeverSeesSuccessWhileAnEntryMovesBetweenQueuedAndFailed) {
  // The queries read without the lock: a move out of one group into another must never show
  // the state between the two.
  auto operation = std::make_shared<PrefetchOperation>(Range(0, kMiB));
  const int32_t id = operation->AddSubOperation(Range(0, kMiB));
  // Queued before the reader starts: from here on the entry is either queued or failed, and
  // neither allows success.
  operation->MarkQueued(id);
  std::atomic<bool> stop{false};
  std::atomic<int64_t> successes{0};
  std::atomic<int64_t> reads{0};
  std::thread reader([&] {
    while (!stop.load(std::memory_order_acquire)) {
      // An entry seen in neither group would look finished and not failed, which is exactly a
      // false success.
      if (operation->AllSubOperationsSucceeded()) successes.fetch_add(1);
      reads.fetch_add(1, std::memory_order_release);
    }
  });
  // Moves on until the reader has looked many times, however the machine schedules it.
  for (int64_t moves = 0; moves < 20000 || reads.load(std::memory_order_acquire) < 20000;
       ++moves) {
    // Failed to queued and back crosses between the finished and unfinished groups in both
    // directions on each turn.
    operation->MarkFailed(id, "read failed");
    operation->MarkQueued(id);
  }
  stop.store(true, std::memory_order_release);
  // The reader uses local variables by reference, so it must end before they do, and the count is
  // final only after this.
  reader.join();
  EXPECT_EQ(successes.load(), 0);
  // Each turn of the loop ends with MarkQueued, so the entry is left unfinished.
  EXPECT_FALSE(operation->AllSubOperationsFinished());
}

}  // namespace prefetch_operation_test
}  // namespace kelvane

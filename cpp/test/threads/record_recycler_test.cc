#include "threads/record_recycler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace kelvane {
namespace record_recycler_test {

// Counts the records alive, so that a kept or destroyed one shows.
struct Record {
  static inline std::atomic<int> alive{0};
  Record() { alive.fetch_add(1); }
  ~Record() { alive.fetch_sub(1); }
  int value = 0;
};

TEST(RecordRecyclerTest, TakeHandsOutKeptRecordsAndGiveKeepsNoMoreThanTheCapacity) {
  {
    RecordRecycler<Record> recycler(2);
    std::unique_ptr<Record> a = recycler.Take();
    std::unique_ptr<Record> b = recycler.Take();
    std::unique_ptr<Record> c = recycler.Take();
    EXPECT_EQ(Record::alive.load(), 3);
    Record* const kept_last = b.get();
    recycler.Give(std::move(a));
    recycler.Give(std::move(b));
    recycler.Give(std::move(c));  // beyond the capacity: destroyed
    EXPECT_EQ(recycler.kept(), 2u);
    EXPECT_EQ(Record::alive.load(), 2);
    recycler.Give(nullptr);
    EXPECT_EQ(recycler.kept(), 2u);

    // The latest given comes first; its state is the giver's to reset.
    kept_last->value = 7;
    std::unique_ptr<Record> again = recycler.Take();
    EXPECT_EQ(again.get(), kept_last);
    EXPECT_EQ(again->value, 7);
    EXPECT_EQ(recycler.kept(), 1u);
    EXPECT_NE(recycler.Take(), nullptr);
    EXPECT_EQ(recycler.kept(), 0u);
    EXPECT_EQ(Record::alive.load(), 1);  // the second taken was destroyed at once
  }
  EXPECT_EQ(Record::alive.load(), 0);
}

// Records taken on some threads and given on others: none is handed out twice at a time.
TEST(RecordRecyclerTest, ThreadsTakingAndGivingNeverShareARecord) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 2000;
  RecordRecycler<Record> recycler(kThreads);
  std::atomic<bool> shared{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        std::unique_ptr<Record> record = recycler.Take();
        // Whoever holds the record writes its own mark; another holder would overwrite it.
        record->value = t + 1;
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (record->value != t + 1) shared.store(true);
        record->value = 0;
        recycler.Give(std::move(record));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_FALSE(shared.load());
  EXPECT_LE(recycler.kept(), static_cast<size_t>(kThreads));
  EXPECT_GE(recycler.kept(), 1u);
}

}  // namespace record_recycler_test
}  // namespace kelvane

/*
 * Checks a striped hash map through its public calls and, through a peer class, its stripe locks
 * and bucket chains. Lock tests probe a stripe from a second thread while a callback is running,
 * which shows in what mode the map holds it. Other tests pin down the growth limit, the order
 * within a chain, what remains after a callback throws, and the sliced walk that lets writers in
 * between slices. The last ones race threads across table growth and then look up the keys again,
 * since an entry put in the wrong bucket can no longer be found.
 */
#include "threads/concurrent_hashmap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <latch>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/strong_type.h"

namespace kelvane {

// Reaches into a map's stripes and buckets; single-threaded use except for the stripes.
template <typename Map>
class ConcurrentHashmapTestPeer {
 public:
  using K = typename Map::key_type;

  // Repeats the map's own placement: the low `shift` bits of the hash give the bucket, and
  // StripeOf turns that into a stripe. With 1,024 buckets shift is 10 and the mask 1023. Both
  // inputs change when the table grows, so a stripe obtained earlier may then be the wrong one for
  // the key.
  static ConcurrentHashmapStripeLock* StripeOfKey(const Map& map, const K& key) {
    const int32_t shift = map.shift_.load();
    const uint64_t bucket = map.hasher_(key) & ((uint64_t{1} << shift) - 1);
    return &map.stripes_[map.StripeOf(bucket, shift)].lock;
  }
  // `index` counts stripes, not buckets, and must be below nr_locks().
  static ConcurrentHashmapStripeLock* Stripe(const Map& map, uint64_t index) {
    return &map.stripes_[index].lock;
  }
  // Follows the chain from its head, so the result has the chain's order; an empty bucket gives an
  // empty vector. It takes no stripe itself.
  static std::vector<K> BucketKeys(const Map& map, uint64_t bucket) {
    std::vector<K> keys;
    for (auto* node = map.buckets_.load()[bucket]; node != nullptr; node = node->next) {
      keys.push_back(node->key);
    }
    return keys;
  }
};

namespace concurrent_hashmap_test {

using IntMap = ConcurrentHashmap<int, int>;
using Peer = ConcurrentHashmapTestPeer<IntMap>;

// True when another thread cannot take `stripe` exclusively.
bool HeldElsewhere(ConcurrentHashmapStripeLock* stripe) {
  bool acquired = false;
  // Asked from a new thread, because the calling thread may be the one that holds the stripe. The
  // join orders the write to `acquired` before the read, so a plain bool is enough.
  std::thread probe([&] {
    acquired = stripe->try_lock();
    if (acquired) stripe->unlock();
  });
  probe.join();
  return !acquired;
}

// True when another reader can take `stripe` too.
bool SharedElsewhere(ConcurrentHashmapStripeLock* stripe) {
  // Read together with HeldElsewhere this tells the modes apart: held but shareable means readers
  // have the stripe; held and not shareable means a writer has it or is waiting for it.
  bool acquired = false;
  std::thread probe([&] {
    acquired = stripe->try_lock_shared();
    if (acquired) stripe->unlock_shared();
  });
  probe.join();
  return acquired;
}

// Probes the stripes one after another, so the answer means something only while no other thread
// is using the map.
bool NoStripeHeld(const IntMap& map) {
  for (uint64_t i = 0; i < map.nr_locks(); ++i) {
    if (HeldElsewhere(Peer::Stripe(map, i))) return false;
  }
  return true;
}

// Every key lands in bucket 0, so all entries share one chain.
struct OneChainHash {
  size_t operator()(int) const { return 0; }
};
using OneChainMap = ConcurrentHashmap<int, int, OneChainHash>;

// With a single chain Iterate yields the chain's order, newest entry first, so tests can compare
// exact sequences.
std::vector<int> KeysInOrder(const OneChainMap& map) {
  std::vector<int> keys;
  map.Iterate([&](const int*, const int& key) { keys.push_back(key); });
  return keys;
}

TEST(ConcurrentHashmapTest, DoublesAtTheLoadFactor) {
  struct Case {
    uint64_t initial_size;
    int entries;
    uint64_t expected_size;
  };
  // The sizes fit a limit of buckets * 819 / 1024, rounded down: 819 for 1,024 buckets, 1,638 for
  // 2,048 and 204 (from 204.75) for 256. The cases sit on a limit and one past it, as the table
  // doubles with the first entry beyond.
  const Case cases[] = {
      {1024, 819, 1024},  {1024, 820, 2048}, {1024, 1638, 2048},
      {1024, 1639, 4096}, {256, 204, 256},   {256, 205, 512},
  };
  for (const Case& c : cases) {
    IntMap map(16, c.initial_size);
    for (int i = 0; i < c.entries; ++i) ASSERT_TRUE(map.Insert(i, i * 3));
    EXPECT_EQ(map.table_size(), c.expected_size) << c.initial_size << "/" << c.entries;
    EXPECT_EQ(map.size(), c.entries);
    // Every entry was moved to its new bucket.
    for (int i = 0; i < c.entries; ++i) {
      int value = -1;
      ASSERT_TRUE(map.Find(i, &value)) << i;
      EXPECT_EQ(value, i * 3);
    }
  }
}

TEST(ConcurrentHashmapTest, ClearAndEraseKeepTheTableSize) {
  IntMap map(8);
  for (int i = 0; i < 2000; ++i) map.Insert(i, i);
  // From 1,024 buckets the table doubles at the 820th and again at the 1,639th entry; 2,000
  // entries stay below the next limit of 3,276.
  ASSERT_EQ(map.table_size(), 4096u);
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(map.Erase(i));
  EXPECT_EQ(map.size(), 1000);
  map.Clear();
  EXPECT_EQ(map.size(), 0);
  EXPECT_TRUE(map.empty());
  EXPECT_EQ(map.table_size(), 4096u);
  // Key 1500 was not among the erased ones, so Clear is what removed it.
  EXPECT_FALSE(map.Find(1500, nullptr));
}

TEST(ConcurrentHashmapTest, MoreStripesThanBucketsIsFatal) {
  EXPECT_DEATH(IntMap(2048, 1024), "Assertion has failed nr_locks_ <= table_size_: ");
  // 300 stripes against 256 buckets: a stripe count that is not a power of two meets the same
  // check.
  EXPECT_DEATH(IntMap(300, 256), "Assertion has failed nr_locks_ <= table_size_: ");
}

// Counts how often values are made, to see whether an existing entry gets a new one.
struct Counted {
  static inline int constructions = 0;
  // Counts this constructor alone; the implicit copy and move constructors leave the counter as it
  // is.
  explicit Counted(int v) : value(v) { ++constructions; }
  int value;
};

TEST(ConcurrentHashmapTest, CreateAndOrUpdateConstructsOnlyWhenMissing) {
  ConcurrentHashmap<int, Counted> map(4);
  // The counter is static and would otherwise carry over when the test is repeated in one process.
  Counted::constructions = 0;
  int seen = -1;
  bool seen_created = false;
  auto record = [&](Counted* v, bool created) {
    seen = v->value;
    seen_created = created;
    v->value += 100;
  };
  EXPECT_TRUE(map.CreateAndOrUpdate(7, record, 5));
  EXPECT_EQ(seen, 5);
  EXPECT_TRUE(seen_created);
  EXPECT_EQ(Counted::constructions, 1);

  // The callback sees 105, the first value 5 plus the 100 added by the first call, so the argument
  // 9 was not used.
  EXPECT_FALSE(map.CreateAndOrUpdate(7, record, 9));
  EXPECT_EQ(seen, 105);
  EXPECT_FALSE(seen_created);
  EXPECT_EQ(Counted::constructions, 1);
  EXPECT_EQ(map.size(), 1);

  // An empty callback is skipped.
  EXPECT_FALSE(map.CreateAndOrUpdate(7, std::function<void(Counted*, bool)>(), 1));
  EXPECT_TRUE(map.CreateAndOrUpdate(8, nullptr, 1));
  EXPECT_EQ(map.size(), 2);
}

TEST(ConcurrentHashmapTest, CreatedEntryStaysWhenTheCallbackThrows) {
  IntMap map(4);
  // The entry is in the map with its value 30 before the callback runs. The exception reaches the
  // caller without undoing the insertion, and the stripe must be released on the way out.
  EXPECT_THROW(map.CreateAndOrUpdate(
                   3, [](int*, bool) { throw std::runtime_error("callback"); }, 30),
               std::runtime_error);
  EXPECT_EQ(map.size(), 1);
  int value = 0;
  EXPECT_TRUE(map.Find(3, &value));
  EXPECT_EQ(value, 30);
  EXPECT_TRUE(NoStripeHeld(map));
}

TEST(ConcurrentHashmapTest, CopyAndSharedVariantsHandBackTheValue) {
  IntMap map(4);
  int out = 0;
  EXPECT_TRUE(map.CreateAndOrUpdateAndCopy(
      1, [](int* v, bool) { *v += 1; }, &out, 10));
  // Made from 10 and raised by the callback to 11: the copy is taken after the callback has run.
  EXPECT_EQ(out, 11);
  EXPECT_FALSE(map.CreateAndOrUpdateAndCopy(1, nullptr, &out, 99));
  EXPECT_EQ(out, 11);

  ConcurrentHashmap<std::string, std::shared_ptr<std::pair<int, std::string>>> shared(4);
  std::shared_ptr<std::pair<int, std::string>> first, second;
  // The trailing arguments 4 and "four" build the pair, and the callback gets the shared pointer's
  // address, so it can change the pair (4 becomes 5) before the pointer is copied to `first`.
  EXPECT_TRUE(shared.CreateAndOrUpdateWithShared(
      "a",
      [](std::shared_ptr<std::pair<int, std::string>>* p, bool created) {
        EXPECT_TRUE(created);
        (*p)->first += 1;
      },
      &first, 4, "four"));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(*first, std::make_pair(5, std::string("four")));
  EXPECT_FALSE(shared.CreateAndOrUpdateWithShared("a", nullptr, &second, 0, "zero"));
  // Compares pointers, not contents: both calls hand back the same object.
  EXPECT_EQ(second, first);
}

TEST(ConcurrentHashmapTest, UpdateAndMaybeErase) {
  struct Case {
    const char* name;
    bool present;
    bool erase;
    bool expected_result;
    int expected_out;
    int expected_size;
  };
  // Key 1 is a bystander that makes the sizes 1 or 2. For a present key 2 the callback turns 7
  // into 8, and `out` gets that 8 even when the entry is erased. The result says whether the key
  // was found, not whether it was erased; a missing key leaves `out` at -1.
  const Case cases[] = {
      {"missing key", false, false, false, -1, 1},
      {"kept", true, false, true, 8, 2},
      {"erased", true, true, true, 8, 1},
  };
  for (const Case& c : cases) {
    IntMap map(4);
    map.Insert(1, 1);
    if (c.present) map.Insert(2, 7);
    bool called = false;
    int out = -1;
    const bool result = map.UpdateAndMaybeErase(
        2,
        [&](int* v) {
          called = true;
          ++*v;
          return c.erase;
        },
        &out);
    EXPECT_EQ(result, c.expected_result) << c.name;
    EXPECT_EQ(called, c.present) << c.name;
    EXPECT_EQ(out, c.expected_out) << c.name;
    EXPECT_EQ(map.size(), c.expected_size) << c.name;
    EXPECT_EQ(map.Find(2, nullptr), c.present && !c.erase) << c.name;
  }
}

TEST(ConcurrentHashmapTest, EraseMovesTheValueOut) {
  // unique_ptr cannot be copied, so this compiles only if the map moves values in and out.
  ConcurrentHashmap<int, std::unique_ptr<int>> map(4);
  map.Insert(1, std::make_unique<int>(5));
  auto out = std::make_unique<int>(-1);
  // A missing key must leave the caller's object as it was, hence the -1 beforehand.
  EXPECT_FALSE(map.Erase(2, &out));
  EXPECT_EQ(*out, -1);
  EXPECT_TRUE(map.Erase(1, &out));
  EXPECT_EQ(*out, 5);
  EXPECT_EQ(map.size(), 0);
  EXPECT_FALSE(map.Erase(1, nullptr));
}

TEST(ConcurrentHashmapTest, InsertFindUpdate) {
  IntMap map(4);
  EXPECT_TRUE(map.Insert(1, 10));
  // A present key is not overwritten. The 10 is checked before Update doubles it, because 20 is
  // also what this rejected call offered.
  EXPECT_FALSE(map.Insert(1, 20));
  int value = 0;
  EXPECT_TRUE(map.Find(1, &value));
  EXPECT_EQ(value, 10);
  EXPECT_TRUE(map.Update(1, [](int* v) { *v *= 2; }));
  EXPECT_FALSE(map.Update(2, [](int*) { ADD_FAILURE() << "called for a missing key"; }));
  EXPECT_TRUE(map.Find(1, &value));
  EXPECT_EQ(value, 20);
  value = -1;
  EXPECT_FALSE(map.Find(2, &value));
  EXPECT_EQ(value, -1);
}

TEST(ConcurrentHashmapTest, FileIdKeysGoToTheBucketOfTheirLowBitsNewestFirst) {
  using FileMap = ConcurrentHashmap<file_id_t, int>;
  FileMap map(4);
  map.Insert(file_id_t(5), 1);
  // 1029 & 1023 is 5, so this key joins key 5 in its bucket and, being newer, goes to the head of
  // the chain.
  map.Insert(file_id_t(5 + 1024), 2);
  map.Insert(file_id_t(6), 3);
  EXPECT_EQ(ConcurrentHashmapTestPeer<FileMap>::BucketKeys(map, 5),
            (std::vector<file_id_t>{file_id_t(1029), file_id_t(5)}));
  EXPECT_EQ(ConcurrentHashmapTestPeer<FileMap>::BucketKeys(map, 6),
            std::vector<file_id_t>{file_id_t(6)});
}

TEST(ConcurrentHashmapTest, CallbacksRunUnderTheKeysStripe) {
  IntMap map(16);  // 1,024 buckets: 64 per stripe
  map.Insert(1, 1);
  map.Insert(1000, 2);
  // With 64 buckets to a stripe, bucket 1 is in stripe 0 and bucket 1000 in stripe 15.
  ConcurrentHashmapStripeLock* own = Peer::StripeOfKey(map, 1);
  ConcurrentHashmapStripeLock* other = Peer::StripeOfKey(map, 1000);
  ASSERT_NE(own, other);
  struct Seen {
    bool own_held;    // no other thread could take the key's stripe exclusively
    bool own_shared;  // another reader could take it
    bool other_held;
  };
  std::vector<Seen> seen;
  // Runs inside the operation's callback and so records the locks as they are at that moment. The
  // checks follow after the operation, where its name is at hand for the message.
  auto probe = [&] {
    seen.push_back({HeldElsewhere(own), SharedElsewhere(own), HeldElsewhere(other)});
  };
  struct Operation {
    const char* name;
    bool readers_share;  // the callback only reads
    std::function<void()> run;
  };
  const Operation operations[] = {
      {"CreateAndOrUpdate", false, [&] { map.CreateAndOrUpdate(1, [&](int*, bool) { probe(); }); }},
      {"CreateAndOrUpdateAndCopy", false,
       [&] {
         int out = 0;
         map.CreateAndOrUpdateAndCopy(
             1, [&](int*, bool) { probe(); }, &out);
       }},
      {"Update", false, [&] { map.Update(1, [&](int*) { probe(); }); }},
      {"Read", true, [&] { map.Read(1, [&](const int&) { probe(); }); }},
      {"UpdateAndMaybeErase", false,
       [&] {
         map.UpdateAndMaybeErase(1, [&](int*) {
           probe();
           return false;
         });
       }},
      {"Iterate", true,
       [&] {
         // The walk also meets key 1000; probing at key 1 alone keeps it to one record per
         // operation. As the other stripe must be free then, a walk may not lock the whole table
         // at once.
         map.Iterate([&](const int*, const int& key) {
           if (key == 1) probe();
         });
       }},
      {"IterateAndMaybeErase", false,
       [&] {
         map.IterateAndMaybeErase([&](int*, const int& key) {
           if (key == 1) probe();
           return false;
         });
       }},
  };
  for (const Operation& op : operations) {
    seen.clear();
    op.run();
    // Guards the checks below, which index seen[0], against a callback that did not run.
    ASSERT_EQ(seen.size(), 1u) << op.name;
    EXPECT_TRUE(seen[0].own_held) << op.name;
    EXPECT_EQ(seen[0].own_shared, op.readers_share) << op.name;
    EXPECT_FALSE(seen[0].other_held) << op.name;
    EXPECT_FALSE(HeldElsewhere(own)) << op.name;
  }
}

// A value that runs a probe whenever Find copies it out, that is under the key's stripe.
struct CopyProbe {
  CopyProbe() = default;
  CopyProbe(const CopyProbe&) = default;
  // Find assigns to the caller's object, which lands here. The source's probe is called but not
  // copied, so `out` in the test keeps an empty on_copy.
  CopyProbe& operator=(const CopyProbe& other) {
    if (other.on_copy) other.on_copy();
    return *this;
  }
  std::function<void()> on_copy;
};

TEST(ConcurrentHashmapTest, FindSharesTheStripeWithReadersOnly) {
  using ProbeMap = ConcurrentHashmap<int, CopyProbe>;
  ProbeMap map(16);
  map.CreateAndOrUpdate(1, nullptr);
  ConcurrentHashmapStripeLock* own = ConcurrentHashmapTestPeer<ProbeMap>::StripeOfKey(map, 1);
  int probes = 0;
  // Installs the probe in place through the pointer, so no CopyProbe is assigned yet and the count
  // is still 0 when Find starts.
  map.Update(1, [&](CopyProbe* value) {
    value->on_copy = [&] {
      ++probes;
      EXPECT_TRUE(HeldElsewhere(own));
      EXPECT_TRUE(SharedElsewhere(own));
    };
  });
  CopyProbe out;
  ASSERT_TRUE(map.Find(1, &out));
  EXPECT_EQ(probes, 1);
  EXPECT_FALSE(HeldElsewhere(own));
}

TEST(ConcurrentHashmapTest, ReadHandsOutThePresentValueOnly) {
  IntMap map(4);
  map.Insert(1, 10);
  int seen = 0;
  EXPECT_TRUE(map.Read(1, [&](const int& value) { seen = value; }));
  EXPECT_EQ(seen, 10);
  EXPECT_FALSE(map.Read(2, [](const int&) { ADD_FAILURE() << "called for a missing key"; }));
  // With an empty callback Read just reports whether the key is present.
  EXPECT_TRUE(map.Read(1, nullptr));
  EXPECT_FALSE(map.Read(2, nullptr));
}

TEST(ConcurrentHashmapTest, ReadersOfOneKeyRunAtTheSameTime) {
  IntMap map(4);
  map.Insert(1, 10);
  constexpr int kReaders = 4;
  // Every reader waits inside its callback for all the others: with an exclusive stripe the
  // second reader could never enter and the test would hang.
  std::latch inside(kReaders);
  std::vector<std::thread> readers;
  std::atomic<int> sum{0};
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&] {
      map.Read(1, [&](const int& value) {
        inside.arrive_and_wait();
        sum += value;
      });
    });
  }
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(sum.load(), kReaders * 10);
  EXPECT_TRUE(NoStripeHeld(map));
}

TEST(ConcurrentHashmapTest, ThrowingReadReleasesTheStripe) {
  IntMap map(4);
  map.Insert(1, 10);
  EXPECT_THROW(map.Read(1, [](const int&) { throw std::runtime_error("reader failed"); }),
               std::runtime_error);
  // Checked before the Update below, which would block for ever on a shared hold left behind.
  EXPECT_TRUE(NoStripeHeld(map));
  // A writer gets the stripe afterwards.
  EXPECT_TRUE(map.Update(1, [](int* value) { ++*value; }));
  int value = 0;
  ASSERT_TRUE(map.Find(1, &value));
  EXPECT_EQ(value, 11);
}

TEST(ConcurrentHashmapTest, IterateAndMaybeEraseKeepsTheRestOfTheChainInOrder) {
  OneChainMap map(1);
  for (int i = 1; i <= 6; ++i) map.Insert(i, i);
  ASSERT_EQ(KeysInOrder(map), (std::vector<int>{6, 5, 4, 3, 2, 1}));
  // Removes 6 from the head of the chain and 4 and 2 from between survivors, so unlinking is tried
  // in both positions.
  EXPECT_EQ(map.IterateAndMaybeErase([](int*, const int& key) { return key % 2 == 0; }), 3);
  EXPECT_EQ(KeysInOrder(map), (std::vector<int>{5, 3, 1}));
  EXPECT_EQ(map.size(), 3);
}

TEST(ConcurrentHashmapTest, ThrowingIterateAndMaybeEraseKeepsItsErasures) {
  struct Case {
    const char* name;
    std::vector<int> erase;
    int throw_at;
  };
  // Keys 0..999 lie in buckets 0..999 of 2,048, spread over the four stripes.
  const Case cases[] = {
      {"throw in the same stripe", {10, 11}, 12},
      {"throw in a later stripe", {3, 4}, 900},
  };
  for (const Case& c : cases) {
    IntMap map(4);
    for (int i = 0; i < 1000; ++i) map.Insert(i, i);
    // 2,048 buckets over four stripes make 512 each: keys 10 to 12 share the first stripe, while
    // 900 is in the second. In both cases the size must come out as 998, so erasures made before
    // the throw have to be counted even though the walk never finishes.
    EXPECT_THROW(map.IterateAndMaybeErase([&](int*, const int& key) {
      if (key == c.throw_at) throw std::runtime_error("stop");
      return std::find(c.erase.begin(), c.erase.end(), key) != c.erase.end();
    }),
                 std::runtime_error)
        << c.name;
    EXPECT_EQ(map.size(), 998) << c.name;
    for (int key : c.erase) EXPECT_FALSE(map.Find(key, nullptr)) << c.name << " " << key;
    EXPECT_TRUE(map.Find(c.throw_at, nullptr)) << c.name;
    EXPECT_TRUE(NoStripeHeld(map)) << c.name;
  }
  // Two erasures and a throw within one chain.
  OneChainMap chain(1);
  for (int i = 1; i <= 4; ++i) chain.Insert(i, i);
  // The chain is 4, 3, 2, 1: the walk erases 4 and 3, throws at 2 and does not reach 1. The head
  // must already point past the erased nodes at that time.
  EXPECT_THROW(chain.IterateAndMaybeErase([](int*, const int& key) -> bool {
    if (key == 2) throw std::runtime_error("stop");
    return true;
  }),
               std::runtime_error);
  EXPECT_EQ(KeysInOrder(chain), (std::vector<int>{2, 1}));
  EXPECT_EQ(chain.size(), 2);
}

TEST(ConcurrentHashmapTest, EmptyIterationCallbackFailsOnlyWithEntries) {
  IntMap map(4);
  std::function<void(const int*, const int&)> empty_visit;
  std::function<bool(int*, const int&)> empty_erase;
  // The callback is first called when an entry turns up, so an empty map never notices that it is
  // empty.
  EXPECT_NO_THROW(map.Iterate(empty_visit));
  EXPECT_NO_THROW(map.IterateAndMaybeErase(empty_erase));
  map.Insert(1, 1);
  EXPECT_THROW(map.Iterate(empty_visit), std::bad_function_call);
  EXPECT_THROW(map.IterateAndMaybeErase(empty_erase), std::bad_function_call);
  EXPECT_THROW(map.Iterate(nullptr), std::bad_function_call);
  // The throw comes while a stripe is held for the entry, so its release is checked here, and the
  // entry must have survived.
  EXPECT_TRUE(NoStripeHeld(map));
  EXPECT_EQ(map.size(), 1);
}

TEST(ConcurrentHashmapTest, SlicedWalkVisitsEveryEntryOnceAndErasesWhatBothCallbacksChoose) {
  // Visit proposes multiples of 3, recheck keeps the odd ones: multiples of 6 go.
  const auto propose = [](const int& key) { return key % 3 == 0; };
  const auto confirm = [](const int& key) { return key % 2 == 0; };
  for (uint64_t slice : {uint64_t{1}, uint64_t{5}, uint64_t{1000}}) {
    // 40 entries stay under the limit of 51 for 64 buckets, so the table does not grow. Each
    // stripe spans 16 buckets, which puts the slice lengths 1 and 5 below a stripe and 1000 above
    // it.
    IntMap map(4, 64);
    for (int i = 0; i < 40; ++i) map.Insert(i, i);
    std::multiset<int> visited;
    const int64_t erased = map.IterateInSlicesAndMaybeErase(
        slice,
        [&](const int* value, const int& key) {
          EXPECT_EQ(*value, key);
          visited.insert(key);
          return propose(key);
        },
        [&](int*, const int& key) { return confirm(key); });
    // 0, 6, 12, 18, 24, 30 and 36 pass both callbacks, seven of the 40.
    EXPECT_EQ(erased, 7) << slice;
    EXPECT_EQ(map.size(), 33) << slice;
    for (int i = 0; i < 40; ++i) {
      EXPECT_EQ(visited.count(i), 1u) << slice << " " << i;
      EXPECT_EQ(map.Find(i, nullptr), i % 6 != 0) << slice << " " << i;
    }
    EXPECT_TRUE(NoStripeHeld(map)) << slice;
  }
  // Neighbours in one chain.
  OneChainMap chain(1);
  for (int i = 1; i <= 6; ++i) chain.Insert(i, i);
  // The chain is 6, 5, 4, 3, 2, 1. The first callback spares 4 and the second spares 1, so 6, 5, 3
  // and 2 go: neighbours at the head and neighbours behind a survivor.
  EXPECT_EQ(chain.IterateInSlicesAndMaybeErase(
                1, [](const int*, const int& key) { return key != 4; },
                [](int*, const int& key) { return key != 1; }),
            4);
  EXPECT_EQ(KeysInOrder(chain), (std::vector<int>{4, 1}));
  EXPECT_EQ(chain.size(), 2);
}

TEST(ConcurrentHashmapTest, SlicedWalkOverUnevenStripesVisitsEveryEntryOnce) {
  // Stripes that do not divide the table, slices shorter and longer than a stripe, values
  // that point (some null): every entry comes once, with its own value.
  struct Case {
    uint64_t stripes;
    uint64_t buckets;
    uint64_t slice;
  };
  // 64 buckets over 3 stripes leave a remainder, so stripe borders are uneven. The UINT64_MAX
  // slice covers arithmetic at the edge: added to a position of 1 it would wrap round to 0.
  const Case cases[] = {{1, 64, 3},  {3, 64, 1},    {3, 64, 100},
                        {7, 64, 2},  {5, 1024, 64}, {3, 64, UINT64_MAX}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.stripes << " stripes, " << c.buckets << " buckets, slice " << c.slice);
    ConcurrentHashmap<int, std::shared_ptr<int>> map(c.stripes, c.buckets);
    // Half the bucket count stays below the growth limit (32 of 51, 512 of 819), so the table
    // keeps the shape the case names.
    const int entries = static_cast<int>(c.buckets / 2);
    for (int i = 0; i < entries; ++i) {
      map.Insert(i, i % 5 == 0 ? nullptr : std::make_shared<int>(i));
    }
    std::multiset<int> visited;
    EXPECT_EQ(map.IterateInSlicesAndMaybeErase(
                  c.slice,
                  [&](const std::shared_ptr<int>* value, const int& key) {
                    visited.insert(key);
                    EXPECT_EQ(*value == nullptr, key % 5 == 0);
                    if (*value != nullptr) {
                      EXPECT_EQ(**value, key);
                    }
                    // Nothing is proposed, so the second callback, which would agree to any
                    // erasure, must not get a say and the result is 0.
                    return false;
                  },
                  [](std::shared_ptr<int>*, const int&) { return true; }),
              0);
    ASSERT_EQ(visited.size(), static_cast<size_t>(entries));
    for (int i = 0; i < entries; ++i) EXPECT_EQ(visited.count(i), 1u) << i;
  }
}

TEST(ConcurrentHashmapTest, SlicedWalkLetsAWaitingWriterIn) {
  // One stripe over all buckets: without slices the writer would wait for the whole walk.
  IntMap map(1, 64);
  for (int i = 0; i < 10; ++i) map.Insert(i, i);
  ConcurrentHashmapStripeLock* stripe = Peer::Stripe(map, 0);
  std::atomic<bool> inserted{false};
  bool inserted_before_the_last_entry = false;
  std::thread writer;
  map.IterateInSlicesAndMaybeErase(
      1,
      [&](const int*, const int& key) {
        if (key == 0) {
          // Started from within the walk, while the stripe is held shared, so the writer is bound
          // to find it taken and wait.
          writer = std::thread([&] {
            map.CreateAndOrUpdate(
                100, [&](int*, bool) { inserted = true; }, 100);
          });
          // A waiting writer holds new readers back.
          while (stripe->try_lock_shared()) {
            stripe->unlock_shared();
            std::this_thread::yield();
          }
        }
        // Nine slices after key 0 the stripe has been let go several times, so the queued writer
        // must have got in.
        if (key == 9) inserted_before_the_last_entry = inserted.load();
        return false;
      },
      [](int*, const int&) { return false; });
  writer.join();
  EXPECT_TRUE(inserted_before_the_last_entry);
  EXPECT_TRUE(map.Find(100, nullptr));
}

TEST(ConcurrentHashmapTest, TableGrowsOnlyAfterASlicedWalk) {
  IntMap map(4, 64);
  // 51 entries: the threshold of 64 buckets; one more would double the table.
  for (int i = 0; i < 51; ++i) map.Insert(i, i);
  uint64_t size_during_walk = 0;
  std::set<int> visited;
  map.IterateInSlicesAndMaybeErase(
      8,
      [&](const int*, const int& key) {
        // The insertion comes from another thread because this one is inside the walk's callback
        // and holds a stripe. It makes 52 entries, one over the limit, yet the table must still
        // have 64 buckets: doubling it now would move entries under the walk.
        if (key == 0) {
          // Bucket 63 lies in the last stripe, which the walk does not hold now.
          std::thread([&] { map.Insert(63, 63); }).join();
          size_during_walk = map.table_size();
        }
        visited.insert(key);
        return false;
      },
      [](int*, const int&) { return false; });
  EXPECT_EQ(size_during_walk, 64u);
  // The 51 original keys plus 63, whose bucket the walk had still to reach.
  EXPECT_EQ(visited.size(), 52u);
  // One more insertion after the walk, by which time the postponed doubling must have happened.
  map.Insert(64, 64);
  EXPECT_EQ(map.table_size(), 128u);
  for (int key : visited) EXPECT_TRUE(map.Find(key, nullptr)) << key;
  EXPECT_TRUE(map.Find(64, nullptr));
}

TEST(ConcurrentHashmapTest, KeyIteratorVisitsEveryKeyOnce) {
  IntMap map(8, 64);
  std::multiset<int> seen;
  // On an empty map begin() must equal end(), so the loop body does not run.
  for (int key : map) seen.insert(key);
  EXPECT_TRUE(seen.empty());
  // The keys reach 273 and wrap round the 64 buckets: 70 lands in bucket 70 & 63 = 6. Bucket order
  // therefore differs from key order.
  for (int i = 0; i < 40; ++i) map.Insert(i * 7, i);
  for (int key : map) seen.insert(key);
  ASSERT_EQ(seen.size(), 40u);
  for (int i = 0; i < 40; ++i) EXPECT_EQ(seen.count(i * 7), 1u) << i * 7;
}

TEST(ConcurrentHashmapTest, KeyIteratorRestartsAfterGrowth) {
  IntMap map(8, 64);
  for (int i = 0; i < 40; ++i) map.Insert(i, i);
  // A set, unlike the multiset of the previous test, because a walk that starts over may show a
  // key again.
  std::set<int> seen;
  auto it = map.begin();
  seen.insert(*it);
  ++it;
  // Grow 64 -> 128 buckets in the middle of the walk.
  for (int i = 40; i < 60; ++i) map.Insert(i, i);
  ASSERT_EQ(map.table_size(), 128u);
  for (; it != map.end(); ++it) seen.insert(*it);
  // Covers the keys added in mid-walk too: the restarted iterator has to reach 40 to 59 as well as
  // the old ones.
  for (int i = 0; i < 60; ++i) EXPECT_EQ(seen.count(i), 1u) << i;
}

TEST(ConcurrentHashmapTest, RacingCreatorsAtTheThresholdDoubleOnce) {
  for (int round = 0; round < 100; ++round) {
    IntMap map(16);
    // The 820th and 821st entries both pass the threshold of 819.
    for (int i = 0; i < 819; ++i) map.Insert(i, i);
    std::latch start(2);
    auto create = [&](int key) {
      start.arrive_and_wait();
      map.Insert(key, key);
    };
    // Whichever creator comes second may have decided to grow while the table had 1,024 buckets.
    // It must notice that the other has already doubled it, or the table would end at 4,096,
    // although 821 entries are well under the 1,638 that 2,048 buckets allow.
    std::thread a(create, 5000);
    std::thread b(create, 5001);
    a.join();
    b.join();
    ASSERT_EQ(map.size(), 821);
    ASSERT_EQ(map.table_size(), 2048u) << "round " << round;
  }
}

// Eight writers fill a map from 64 buckets through eleven growths while two read.
void FillConcurrentlyWhileReading() {
  constexpr int kWriters = 8;
  constexpr int kPerWriter = 10000;
  constexpr int kEntries = kWriters * kPerWriter;
  // Entry n has key n * kSpread: the keys reach far beyond the table, so a key placed with
  // a stale table size lands in the wrong bucket. Its value is n + 1, plus 1 when n % 3 == 0.
  constexpr int kSpread = 4099;
  IntMap map(32, 64);
  std::atomic<bool> writers_done{false};
  std::atomic<int> bad_reads{0};
  // The count must match the threads started below, or all of them would wait here for ever.
  std::latch start(kWriters + 2);
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      start.arrive_and_wait();
      // Writer w takes w, w + 8, w + 16 and so on, so no two writers share an entry and the final
      // values do not depend on timing.
      for (int n = w; n < kEntries; n += kWriters) {
        // Entry 3 is made as 3 and raised to 4 under the same stripe, then to 5 by the Update
        // below. A reader can therefore see 4 or 5 but not the bare 3.
        map.CreateAndOrUpdate(
            n * kSpread, [](int* v, bool) { *v += 1; }, n);
        if (n % 3 == 0) map.Update(n * kSpread, [](int* v) { *v += 1; });
      }
    });
  }
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&, r] {
      start.arrive_and_wait();
      int n = r;
      while (!writers_done.load()) {
        int value;
        // Accepts n + 2 for any n, which is looser than the final values; the exact check follows
        // when all threads are done.
        if (map.Find(n * kSpread, &value) && value != n + 1 && value != n + 2) ++bad_reads;
        // 7,919 has no common factor with 80,000, so a reader gets round all entries before it
        // repeats one.
        n = (n + 7919) % kEntries;
      }
    });
  }
  // The writers were added first and so are threads 0 to 7. They are joined before the flag is
  // set, as the readers loop until they see it.
  for (int w = 0; w < kWriters; ++w) threads[w].join();
  writers_done = true;
  for (size_t t = kWriters; t < threads.size(); ++t) threads[t].join();
  EXPECT_EQ(bad_reads.load(), 0);
  ASSERT_EQ(map.size(), kEntries);
  int64_t visited = 0;
  map.Iterate([&](const int* value, const int& key) {
    ++visited;
    const int n = key / kSpread;
    EXPECT_EQ(*value, n + 1 + (n % 3 == 0 ? 1 : 0)) << key;
  });
  EXPECT_EQ(visited, kEntries);
  // Each key must be found in the bucket it belongs to.
  int missing = 0;
  // Iterate would also visit an entry sitting in the wrong bucket; a lookup by key misses it.
  for (int n = 0; n < kEntries; ++n) missing += !map.Find(n * kSpread, nullptr);
  EXPECT_EQ(missing, 0);
  // 80,000 entries: 65,536 buckets hold up to 52,416, 131,072 up to 104,832.
  EXPECT_EQ(map.table_size(), 131072u);
}

TEST(ConcurrentHashmapTest, ConcurrentWritersAndReadersAcrossGrowth) {
  // A writer that raced a growth shows only now and then; a few rounds catch it reliably.
  for (int round = 0; round < 3 && !HasFailure(); ++round) FillConcurrentlyWhileReading();
}

}  // namespace concurrent_hashmap_test
}  // namespace kelvane

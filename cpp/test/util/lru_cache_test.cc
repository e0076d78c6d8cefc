/*
 * Checks which entries an LRU cache keeps, and in what order, by replaying short step scripts on a
 * fresh cache and comparing what is left. The first two tests are driven by tables whose rows give
 * a capacity, a script and the expected survivors, probed key by key in one and read as a list
 * from GetKeys in the other. The rest covers returned flags, outputs left alone on a miss, and
 * null outputs. Finally, four threads share one cache and the remaining entries are counted.
 */
#include "util/lru_cache.h"

#include <gtest/gtest.h>

#include <latch>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kelvane {
namespace lru_cache_test {

// Takes -1 as the mark of a miss, because Lookup leaves its output alone when the key is absent.
// This works while stored values are never -1; RunScript hands them out from 100 upwards. A hit
// also counts as a use and changes the recency order.
bool Contains(LruCache<std::string, int>* cache, const std::string& key) {
  int value = -1;
  cache->Lookup(key, &value);
  return value != -1;
}

// Runs a script of "u:key" (Update with a fresh value), "l:key" (Lookup), "t:key"
// (TouchOrInsert with a fresh value) and "e:key" (Erase) steps.
void RunScript(LruCache<std::string, int>* cache, const std::string& script) {
  std::istringstream steps(script);
  std::string step;
  int next_value = 100;
  while (steps >> step) {
    // The key is all that follows the letter and the colon, so "u:a" yields "a". A step shorter
    // than two characters would make substr throw.
    const std::string key = step.substr(2);
    int value = 0;
    if (step[0] == 'u') {
      cache->Update(key, next_value++, &value);
    } else if (step[0] == 't') {
      cache->TouchOrInsert(key, next_value++);
    } else if (step[0] == 'e') {
      cache->Erase(key);
    } else {
      cache->Lookup(key, &value);
    }
  }
}

TEST(LruCacheTest, EvictsTheLeastRecentlyUsedEntry) {
  struct Case {
    const char* name;
    uint64_t capacity;
    const char* script;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  // In "the tail moves up", a, b and c fill the cache and the lookups of a and b leave the order
  // b, a, c. Adding d then drops c and adding e drops a, so e, d and b remain.
  const Case cases[] = {
      {"lookup refreshes", 2, "u:a u:b l:a u:c", {"a", "c"}, {"b"}},
      {"no lookup: oldest goes", 2, "u:a u:b u:c", {"b", "c"}, {"a"}},
      {"update of a present key refreshes and evicts nothing",
       2,
       "u:a u:b u:a u:c",
       {"a", "c"},
       {"b"}},
      {"missing lookup changes no recency", 2, "u:a u:b l:x u:c", {"b", "c"}, {"a", "x"}},
      {"capacity 0 keeps nothing", 0, "u:a u:b", {}, {"a", "b"}},
      {"capacity 1", 1, "u:a u:b l:a", {"b"}, {"a"}},
      {"the tail moves up", 3, "u:a u:b u:c l:a l:b u:d u:e", {"b", "d", "e"}, {"a", "c"}},
      {"the most recent is looked up again", 3, "u:a u:b u:c l:c l:c u:d", {"b", "c", "d"}, {"a"}},
  };
  for (const Case& c : cases) {
    LruCache<std::string, int> cache(c.capacity);
    RunScript(&cache, c.script);
    // Check absent keys first: a lookup of a present key refreshes it.
    for (const std::string& key : c.absent) EXPECT_FALSE(Contains(&cache, key)) << c.name;
    for (const std::string& key : c.present) EXPECT_TRUE(Contains(&cache, key)) << c.name;
  }
}

TEST(LruCacheTest, TouchEraseAndKeysMostRecentFirst) {
  const struct {
    const char* name;
    uint64_t capacity;
    const char* script;
    std::vector<std::string> keys;
  } cases[] = {
      {"updates in order", 3, "u:a u:b u:c", {"c", "b", "a"}},
      {"touch of a present key refreshes it", 3, "u:a u:b u:c t:a", {"a", "c", "b"}},
      {"touch of an absent key inserts and evicts", 2, "u:a u:b t:c", {"c", "b"}},
      {"touch saves the oldest from eviction", 2, "u:a u:b t:a u:c", {"c", "a"}},
      {"erase of the most recent", 3, "u:a u:b u:c e:c", {"b", "a"}},
      {"erase of the oldest moves the tail", 3, "u:a u:b u:c e:a u:d", {"d", "c", "b"}},
      {"erase of the middle", 3, "u:a u:b u:c e:b", {"c", "a"}},
      {"erase of an absent key", 2, "u:a e:x", {"a"}},
      {"erase of the only key, then reuse", 1, "u:a e:a t:b", {"b"}},
      {"erase frees room", 2, "u:a u:b e:a u:c", {"c", "b"}},
  };
  for (const auto& c : cases) {
    LruCache<std::string, int> cache(c.capacity);
    RunScript(&cache, c.script);
    EXPECT_EQ(cache.GetKeys(), c.keys) << c.name;
    EXPECT_EQ(cache.size(), c.keys.size()) << c.name;
  }
  // Touch keeps a present value and reports presence; Erase reports presence.
  LruCache<int, std::string> cache(2);
  EXPECT_FALSE(cache.TouchOrInsert(1, "one"));
  EXPECT_TRUE(cache.TouchOrInsert(1, "uno"));
  std::string value;
  cache.Lookup(1, &value);
  EXPECT_EQ(value, "one");
  EXPECT_TRUE(cache.Erase(1));
  EXPECT_FALSE(cache.Erase(1));
  value = "untouched";
  cache.Lookup(1, &value);
  EXPECT_EQ(value, "untouched");
}

TEST(LruCacheTest, UpdateReportsAndReturnsThePreviousValue) {
  LruCache<int, std::string> cache(2);
  std::string previous = "untouched";
  EXPECT_FALSE(cache.Update(1, "one", &previous));
  EXPECT_EQ(previous, "untouched");
  EXPECT_TRUE(cache.Update(1, "uno", &previous));
  EXPECT_EQ(previous, "one");
  std::string value;
  cache.Lookup(1, &value);
  EXPECT_EQ(value, "uno");
  value = "untouched";
  cache.Lookup(2, &value);
  EXPECT_EQ(value, "untouched");
}

TEST(LruCacheTest, NullOutputIsFatal) {
  LruCache<int, int> cache(2);
  // The cache is empty here, so the null check must come before the key is searched for. The death
  // happens in a child process, which leaves this cache usable for the next line.
  EXPECT_DEATH(cache.Lookup(1, nullptr), "Assertion has failed value != nullptr: ");
  EXPECT_DEATH(cache.Update(1, 1, nullptr), "Assertion has failed value != nullptr: ");
}

TEST(LruCacheTest, ConcurrentUseKeepsAtMostTheCapacity) {
  constexpr int kThreads = 4;
  constexpr int kKeys = 64;
  constexpr uint64_t kCapacity = 16;
  LruCache<int, int> cache(kCapacity);
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      int value = 0;
      for (int i = 0; i < 20000; ++i) {
        // Updates run on even i, so each thread writes the 32 keys of one parity: even keys for t
        // 0 and 2, odd ones for 1 and 3. For t = 1 and i = 2 the key is (62 + 17) % 64 = 15. With
        // 32 distinct keys against 16 places, the cache must end up full.
        const int key = (i * 31 + t * 17) % kKeys;
        if (i % 2 == 0) {
          cache.Update(key, key, &value);
        } else {
          cache.Lookup(key, &value);
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  uint64_t present = 0;
  for (int key = 0; key < kKeys; ++key) {
    int value = -1;
    cache.Lookup(key, &value);
    if (value != -1) {
      ++present;
      EXPECT_EQ(value, key);
    }
  }
  // Lookups insert nothing, so the counting loop does not disturb what it counts.
  EXPECT_EQ(present, kCapacity);
}

}  // namespace lru_cache_test
}  // namespace kelvane

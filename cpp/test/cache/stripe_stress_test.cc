// Every kind of operation of one stripe cache at once: cached readers and writers, a direct
// reader and writer, truncation, flush and sync, prefetch, and eviction. Every write covers
// whole blocks and every block it writes carries its own tag and the bytes derived from it,
// so that a reader can tell a torn block (or a block of stale bytes behind a truncation)
// from a whole one without knowing the order in which the threads ran. At the end the
// stripe must answer every call, the cache, the size record and the devices must agree, and
// every stored block must be whole.
//
// Runs for two seconds; KELVANE_STRESS_SECONDS sets another duration.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/access_pattern.h"
#include "base/kelvane_exception.h"
#include "cache/object_cache_fixture.h"
#include "cache/object_cache_io.h"
#include "cache/prefetch_operation.h"
#include "base/range.h"
#include "cache/read_result.h"

namespace kelvane {
namespace stripe_stress_test {

constexpr int64_t kObjectSize = 128 * 1024;
constexpr int32_t kBlockSize = 4096;
constexpr int64_t kObjects = 8;
constexpr int64_t kBlocks = kObjects * kObjectSize / kBlockSize;
// Truncations cut blocks only at multiples of this, so a cut block keeps its tag.
constexpr int64_t kCutGranule = 512;

std::chrono::milliseconds StressDuration() {
  if (const char* text = std::getenv("KELVANE_STRESS_SECONDS"); text != nullptr) {
    const int seconds = std::atoi(text);
    if (seconds > 0) return std::chrono::seconds(seconds);
  }
  return std::chrono::seconds(2);
}

// A short gap after each read or write: operations_lock_ lets its shared holders overtake a
// waiting exclusive one, so back-to-back readers and writers would starve truncation, flush
// and sync.
void Breathe() { std::this_thread::sleep_for(std::chrono::microseconds(200)); }

uint8_t TaggedByte(uint32_t tag, int64_t i) {
  return static_cast<uint8_t>(1 + (tag * 31u + static_cast<uint32_t>(i) * 7u) % 255u);
}

// A block of `tag`: the tag in its first four bytes, then bytes that are never zero.
void FillBlock(uint32_t tag, uint8_t* block) {
  std::memcpy(block, &tag, sizeof(tag));
  for (int64_t i = sizeof(tag); i < kBlockSize; ++i) block[i] = TaggedByte(tag, i);
}

// Empty when the block is whole: all zeros, or one write's bytes up to a cut granule and
// zeros behind.
std::string CheckBlock(const uint8_t* block) {
  uint32_t tag;
  std::memcpy(&tag, block, sizeof(tag));
  int64_t i = 0;
  if (tag != 0) {
    for (i = sizeof(tag); i < kBlockSize && block[i] == TaggedByte(tag, i); ++i) {
    }
    if (i % kCutGranule != 0) return "torn at byte " + std::to_string(i);
  }
  for (; i < kBlockSize; ++i) {
    if (block[i] != 0) return "stray byte at " + std::to_string(i);
  }
  return "";
}

class StripeStressTest : public testing::ObjectCacheFixture {
 protected:
  StripeStressTest() {
    testing::StripeSetup setup;
    setup.object_size = kObjectSize;
    setup.block_size = kBlockSize;
    setup.crc_method = 3;
    SetUpStripe(setup);
  }

  // Runs `body` on its own thread until the deadline; an exception ends the worker and is
  // reported.
  void AddWorker(const std::string& name, std::function<void(std::minstd_rand&)> body) {
    const uint32_t seed = static_cast<uint32_t>(workers_.size()) + 1;
    workers_.emplace_back([this, name, body = std::move(body), seed] {
      std::minstd_rand random(seed);
      int64_t rounds = 0;
      try {
        while (!stop_.load()) {
          body(random);
          ++rounds;
        }
      } catch (const std::exception& e) {
        Fail(name + " threw after " + std::to_string(rounds) + " rounds: " + e.what());
      }
      std::lock_guard<std::mutex> lock(mutex_);
      finished_.push_back(name + " " + std::to_string(rounds));
      done_.notify_all();
    });
  }

  // Lets the workers run for the stress duration, then waits for every one of them; a
  // worker that does not return is a deadlock, and the process cannot go on.
  void RunWorkers() {
    std::this_thread::sleep_for(StressDuration());
    stop_.store(true);
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (!done_.wait_for(lock, std::chrono::seconds(60),
                          [this] { return finished_.size() == workers_.size(); })) {
        std::fprintf(stderr, "stripe stress: %zu of %zu workers never returned\n",
                     workers_.size() - finished_.size(), workers_.size());
        std::abort();
      }
    }
    for (std::thread& worker : workers_) worker.join();
    for (const std::string& line : finished_) std::printf("rounds: %s\n", line.c_str());
  }

  void Fail(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex_);
    failures_.push_back(what);
  }

  std::vector<std::string> failures() {
    std::lock_guard<std::mutex> lock(mutex_);
    return failures_;
  }

  // The data of a write of `blocks` whole blocks, each with a new tag.
  std::vector<uint8_t> TaggedBlocks(int64_t blocks) {
    std::vector<uint8_t> data(blocks * kBlockSize);
    for (int64_t i = 0; i < blocks; ++i) FillBlock(next_tag_.fetch_add(1), &data[i * kBlockSize]);
    return data;
  }

  // Reads [offset, offset + size) of one object and checks every block of it.
  void ReadAndCheck(int64_t object_no, int64_t offset, int64_t size, bool odirect,
                    AccessPattern pattern) {
    std::vector<uint8_t> buffer(size, 0);
    ReadResultCollector collector(size, buffer.data());
    const int64_t bytes = cache_->Read(object_no, Range(offset, size), *collector.GetView(),
                                       odirect, 0, IoCallback(), pattern, nullptr);
    if (bytes < 0 || bytes > size) {
      Fail("read of " + std::to_string(size) + " bytes answered " + std::to_string(bytes));
    }
    for (int64_t block = 0; block < size / kBlockSize; ++block) {
      const std::string error = CheckBlock(&buffer[block * kBlockSize]);
      if (!error.empty()) {
        Fail("object " + std::to_string(object_no) + " block " +
             std::to_string(offset / kBlockSize + block) + " read " + error);
      }
    }
  }

  // A random whole-block range inside one object: {object, offset, size}.
  static std::tuple<int64_t, int64_t, int64_t> RandomRange(std::minstd_rand& random) {
    const int64_t blocks_per_object = kObjectSize / kBlockSize;
    const int64_t object_no = static_cast<int64_t>(random() % kObjects);
    const int64_t first = static_cast<int64_t>(random() % blocks_per_object);
    const int64_t count = 1 + static_cast<int64_t>(random() % (blocks_per_object - first));
    return {object_no, first * kBlockSize, count * kBlockSize};
  }

  std::atomic<bool> stop_{false};
  std::atomic<uint32_t> next_tag_{1};
  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable done_;
  std::vector<std::string> finished_;  // guarded by mutex_
  std::vector<std::string> failures_;  // guarded by mutex_
};

TEST_F(StripeStressTest, AllOperationsAtOnceLeaveAConsistentStripe) {
  for (int writer = 0; writer < 2; ++writer) {
    AddWorker("cached writer", [this](std::minstd_rand& random) {
      const auto [object_no, offset, size] = RandomRange(random);
      const std::vector<uint8_t> data = TaggedBlocks(size / kBlockSize);
      // A Random write of whole blocks goes around the cache, racing the truncations.
      cache_->Write(object_no, Range(offset, size), reinterpret_cast<const char*>(data.data()),
                    /*sync=*/random() % 8 == 0, /*odirect=*/false, IoCallback(),
                    /*deallocate=*/false, std::nullopt,
                    random() % 2 == 0 ? AccessPattern::kSequential : AccessPattern::kRandom);
      Breathe();
    });
  }
  AddWorker("direct writer", [this](std::minstd_rand& random) {
    const auto [object_no, offset, size] = RandomRange(random);
    const std::vector<uint8_t> data = TaggedBlocks(size / kBlockSize);
    cache_->Write(object_no, Range(offset, size), reinterpret_cast<const char*>(data.data()),
                  /*sync=*/random() % 2 == 0, /*odirect=*/true, IoCallback(),
                  /*deallocate=*/false, std::nullopt, AccessPattern::kSequential);
    Breathe();
  });
  for (int reader = 0; reader < 2; ++reader) {
    AddWorker("cached reader", [this](std::minstd_rand& random) {
      const auto [object_no, offset, size] = RandomRange(random);
      ReadAndCheck(object_no, offset, size, false,
                   random() % 2 == 0 ? AccessPattern::kSequential : AccessPattern::kRandom);
      Breathe();
    });
  }
  AddWorker("direct reader", [this](std::minstd_rand& random) {
    const auto [object_no, offset, size] = RandomRange(random);
    ReadAndCheck(object_no, offset, size, true, AccessPattern::kSequential);
    Breathe();
  });
  AddWorker("truncator", [this, epoch = int64_t{0}](std::minstd_rand& random) mutable {
    const int64_t size = static_cast<int64_t>(random() % (kBlocks * kBlockSize / kCutGranule)) *
                         kCutGranule;
    cache_->Truncate(size, ++epoch);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  AddWorker("flusher", [this](std::minstd_rand& random) {
    if (random() % 4 == 0) {
      cache_->Sync();
    } else {
      cache_->Flush();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  });
  AddWorker("prefetcher", [this, alive = std::deque<std::shared_ptr<PrefetchOperation>>()](
                             std::minstd_rand& random) mutable {
    const int64_t first = static_cast<int64_t>(random() % kObjects);
    const int64_t count = 1 + static_cast<int64_t>(random() % (kObjects - first));
    if (random() % 4 == 0) {
      cache_->Prefetch(first);
    } else {
      auto operation =
          std::make_shared<PrefetchOperation>(Range(first * kObjectSize, count * kObjectSize));
      cache_->PrefetchObjectsOfRange(operation->CreateRange());
      // Some prefetches are still wanted when they finish, some are gone before.
      alive.push_back(std::move(operation));
      if (alive.size() > 4) alive.pop_front();
    }
    if (stop_.load()) alive.clear();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  AddWorker("evictor", [this](std::minstd_rand& random) {
    switch (random() % 3) {
      case 0:
        // The periodic pass's steps (the pass itself belongs to the stripe's timer).
        cache_->RemoveUnusedBypassSwitchers();
        try {
          cache_->EvictForObjectAllocation(/*wait=*/false);
        } catch (const MutexNotAcquiredException&) {
        }
        break;
      case 1:
        cache_->DropObjectIfClean(static_cast<int64_t>(random() % kObjects));
        break;
      default:
        try {
          cache_->EvictUnusedObjects();
        } catch (const MutexNotAcquiredException&) {
          // Busy: the periodic pass gives up for the round the same way.
        }
        break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });

  RunWorkers();
  for (const std::string& failure : failures()) ADD_FAILURE() << failure;

  // Everything written is on the devices; cache, size record and devices agree.
  cache_->Flush();
  const int64_t size = cache_->GetCurrentLocalFileSize().logical_size_in_bytes();
  EXPECT_EQ(cluster_.SizeRecord(1, setup_.file_id).size_in_bytes(), size);
  const std::string stored = Stored();
  ASSERT_EQ(static_cast<int64_t>(stored.size()), size);
  std::string padded = stored;
  padded.resize((size + kBlockSize - 1) / kBlockSize * kBlockSize, '\0');
  for (int64_t block = 0; block < static_cast<int64_t>(padded.size()) / kBlockSize; ++block) {
    const std::string error =
        CheckBlock(reinterpret_cast<const uint8_t*>(&padded[block * kBlockSize]));
    EXPECT_EQ(error, "") << "stored block " << block;
  }
  std::string cached(padded.size(), '\0');
  for (int64_t offset = 0; offset < static_cast<int64_t>(cached.size());
       offset += kObjectSize) {
    const int64_t length = std::min<int64_t>(kObjectSize, cached.size() - offset);
    ReadResultCollector collector(length, reinterpret_cast<uint8_t*>(&cached[offset]));
    cache_->Read(offset / kObjectSize, Range(0, length), *collector.GetView(), false, 0,
                 IoCallback(), AccessPattern::kSequential, nullptr);
  }
  EXPECT_TRUE(cached == padded) << "the cache and the devices differ";
}

}  // namespace stripe_stress_test
}  // namespace kelvane

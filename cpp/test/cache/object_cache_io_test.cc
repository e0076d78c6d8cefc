/*
 * Tests ObjectCacheIO without storage traffic: the caches get a null storage client, and the tests
 * look at the object table, reference counts, memory charges, cipher buffers and size records. The
 * fixture owns the sink, cipher and file id that Parameters passes by pointer, so a cache must not
 * outlive it. GetOrCreateObject and GetOrCreateEcObject return an object with a reference for the
 * caller, which has to go back through refcount()->Decrease() before DropObjectIfClean can remove
 * the object. Metrics and the allocator are process-wide, so tests compare them with values read
 * beforehand.
 */
#include "cache/object_cache_io.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/kelvane_exception.h"
#include "base/openssl_aes_crypt.h"
#include "cache/cache_configuration.h"
#include "cache/file_size_sink.h"
#include "cache/object_cache_allocator.h"
#include "cache/object_cache_options.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "testing/log_capture.h"
#include "testing/metric_values.h"
#include "testing/regex_literal.h"
#include "util/logging.h"

namespace kelvane {
namespace object_cache_io_test {

using testing::RegexLiteral;

using testing::MetricValue;

constexpr int64_t kObjectSize = 128 * 1024;
constexpr int32_t kBlockSize = 4096;
// 128 KiB / 4 KiB = 32. The cipher tests use it to number blocks across objects.
constexpr int32_t kBlocksPerObject = kObjectSize / kBlockSize;


// Copies log lines to stderr, where a death test looks for them.
class StderrEcho : public LogHook {
 public:
  StderrEcho() { Logging::Get()->SetLogHook(this); }
  ~StderrEcho() override { Logging::Get()->SetLogHook(nullptr); }
  void OnLogLine(const std::string& line) override { std::cerr << line << std::endl; }
};

// Takes no lock: the test that reads `records` absorbs its answers on its own thread.
class RecordingSink : public FileSizeSink {
 public:
  bool MarkFileSizeDirty() override { return false; }
  void HandleNewFileSizeRecord(const FileSizeRecord& record) override {
    records.push_back(record);
  }
  std::vector<FileSizeRecord> records;
};

// Exposes the object-number mapping of the public operations.
class MappingCache : public ObjectCacheIO {
 public:
  using ObjectCacheIO::MapObjectNumber;
  using ObjectCacheIO::ObjectCacheIO;
};

// A configuration as the file layer makes it: from a policy, then the layout.
std::unique_ptr<CacheConfiguration> MakeConfiguration(const pbrpc::IoPolicy& policy,
                                                      bool encrypted) {
  auto config = std::make_unique<CacheConfiguration>(policy, /*odirect_requested=*/false,
                                                     /*size_at_open=*/0, encrypted);
  pbrpc::OnDiskFormat format;
  // The object size is not part of this format; the caches get it through Parameters.
  format.set_block_size_bytes(kBlockSize);
  format.set_persistent_format(pbrpc::V3_METADATA_HEADER_4K_BLOCK_LENGTH);
  config->ApplyOnDiskFormat(format);
  return config;
}

class ObjectCacheIOTest : public ::testing::Test {
 protected:
  ObjectCacheIOTest()
      : config_(MakeConfiguration(pbrpc::IoPolicy(), /*encrypted=*/false)),
        crypt_(std::string(16, 'k') + std::string(16, 'K'), pbrpc::AES_XTS_128) {}

  // The caller must pair `config` and `crypto`: a cipher with an encrypted configuration, nullptr
  // with an unencrypted one, or the cache's constructor fails its assertion. The checksummer and
  // metadata builder are not set here, as no request is sent.
  ObjectCacheIOParameters Parameters(CacheConfiguration* config, BlockCrypto* crypto) {
    ObjectCacheIOParameters parameters;
    parameters.storage_service = nullptr;  // no storage traffic here
    parameters.file_id = &file_id_;
    parameters.object_size = kObjectSize;
    parameters.block_size = kBlockSize;
    parameters.config = config;
    parameters.file_size_sink = &sink_;
    parameters.crypto = crypto;
    parameters.update_segment_size = [](const FileSizeRecord&) {};
    parameters.prepare_request_cb = [] { return false; };
    parameters.finish_request_cb = [](bool) {};
    return parameters;
  }

  std::shared_ptr<ObjectCacheIO> MakeCache() {
    // Caches made here share config_, so what a constructor stores in it shows through the fixture
    // as well.
    return std::make_shared<ObjectCacheIO>(Parameters(config_.get(), nullptr));
  }

  // Drops every object of `cache`; the callers gave their references back.
  static void DropAll(ObjectCacheIO* cache, int64_t objects) {
    // `objects` bounds the object numbers and is not their count. A number that is already gone
    // returns false, so the results are ignored and the count afterwards decides.
    for (int64_t i = 0; i < objects; ++i) cache->DropObjectIfClean(i);
    ASSERT_EQ(cache->cached_object_count(), 0);
  }

  // Shows up in the log line expected when a cache is destroyed with objects left.
  const std::string file_id_ = "stripe-7";
  RecordingSink sink_;
  std::unique_ptr<CacheConfiguration> config_;
  OpenSslAesCrypt crypt_;
};

using ObjectCacheIODeathTest = ObjectCacheIOTest;

// EXPECT_DEATH runs its statement in a child process, so a failed assertion ends the child and the
// loop goes on to the next case.
TEST_F(ObjectCacheIODeathTest, ConstructionRefusesMiswiredStripes) {
  auto encrypted = MakeConfiguration(pbrpc::IoPolicy(), /*encrypted=*/true);
  // The value of the flag follows this text and tells the two mismatches apart: 0 for a cipher
  // without encryption, 1 for encryption without a cipher.
  const std::string cipher_check =
      "Assertion has failed (config_->is_file_encrypted() && crypto != nullptr) || "
      "(!config_->is_file_encrypted() && crypto == nullptr)";
  struct Case {
    const char* name;
    CacheConfiguration* config;
    BlockCrypto* crypto;
    int missing_callback;  // 0 none, 1 prepare, 2 finish, 3 segment size
    std::string message;
  };
  // The callback cases use a matching configuration and cipher, so the cipher check passes and the
  // missing callback is what fails.
  const Case cases[] = {
      {"unencrypted with cipher", config_.get(), &crypt_, 0, cipher_check + ": is_file_encrypted=0"},
      {"encrypted without cipher", encrypted.get(), nullptr, 0, cipher_check + ": is_file_encrypted=1"},
      {"no prepare callback", config_.get(), nullptr, 1, "Assertion has failed prepare_request_cb_"},
      {"no finish callback", config_.get(), nullptr, 2, "Assertion has failed finish_request_cb_"},
      {"no segment size callback", config_.get(), nullptr, 3,
       "Assertion has failed update_segment_size_"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ObjectCacheIOParameters parameters = Parameters(c.config, c.crypto);
    if (c.missing_callback == 1) parameters.prepare_request_cb = nullptr;
    if (c.missing_callback == 2) parameters.finish_request_cb = nullptr;
    if (c.missing_callback == 3) parameters.update_segment_size = nullptr;
    // The message holds parentheses and bars, which EXPECT_DEATH would read as regular expression
    // syntax; RegexLiteral makes them match literally.
    EXPECT_DEATH(std::make_shared<ObjectCacheIO>(std::move(parameters)), RegexLiteral(c.message));
  }
  // The matching wiring of an encrypted stripe is accepted.
  auto cache = std::make_shared<ObjectCacheIO>(Parameters(encrypted.get(), &crypt_));
  EXPECT_EQ(cache->cached_object_count(), 0);
}

TEST_F(ObjectCacheIOTest, ConstructionSamplesBlockCachingThreshold) {
  const int saved = kForceBlockCachingUpToBytes.Get();
  kForceBlockCachingUpToBytes.Set(12345);
  auto cache = MakeCache();
  // Restored before the check: a 12345 seen afterwards must have been stored in the configuration
  // while the cache was constructed. A failing check then cannot leak the changed option into
  // other tests either.
  kForceBlockCachingUpToBytes.Set(saved);
  EXPECT_EQ(config_->block_caching_threshold(), 12345);
}

TEST_F(ObjectCacheIOTest, FirstObjectMakesTheCacheActiveAndLastDropEndsIt) {
  const int64_t active = MetricValue("/client/cache/current_active_caches");
  const int64_t objects = MetricValue("/client/cache/current_cache_size_objects");
  // Constructing the caches must not move the active gauge: with both alive, the first object
  // brings it to +1, not +2.
  auto first = MakeCache();
  auto second = MakeCache();

  // The numbers are object, offset and length; the flags are no_eviction, small_first_io and
  // apply_backpressure; the empty braces mean no commit id.
  CachedObject* a0 = first->GetOrCreateObject(0, 0, 1, false, false, false, {},
                                              AccessPattern::kSequential);
  EXPECT_EQ(MetricValue("/client/cache/current_active_caches"), active + 1);
  CachedObject* a1 = first->GetOrCreateObject(1, 0, 1, false, false, false, {},
                                              AccessPattern::kSequential);
  CachedObject* again = first->GetOrCreateObject(0, 0, 1, false, false, false, {},
                                                 AccessPattern::kSequential);
  EXPECT_EQ(again, a0);
  EXPECT_EQ(MetricValue("/client/cache/current_active_caches"), active + 1);
  CachedObject* b0 = second->GetOrCreateObject(0, 0, 1, false, false, false, {},
                                               AccessPattern::kSequential);
  EXPECT_EQ(MetricValue("/client/cache/current_active_caches"), active + 2);
  EXPECT_EQ(first->cached_object_count(), 2);
  // Objects 0 and 1 of the first cache and 0 of the second make three; the repeated lookup of
  // object 0 added none.
  EXPECT_EQ(MetricValue("/client/cache/current_cache_size_objects"), objects + 3);

  // a0 is listed twice because the second lookup of object 0 took a reference of its own.
  for (CachedObject* object : {a0, a0, a1, b0}) object->refcount()->Decrease();
  EXPECT_TRUE(first->DropObjectIfClean(0));
  // Object 1 still keeps the first cache active.
  EXPECT_EQ(MetricValue("/client/cache/current_active_caches"), active + 2);
  EXPECT_TRUE(first->DropObjectIfClean(1));
  EXPECT_EQ(MetricValue("/client/cache/current_active_caches"), active + 1);
  EXPECT_FALSE(first->DropObjectIfClean(1));  // gone already
  EXPECT_EQ(first->cached_object_count(), 0);
  DropAll(second.get(), 1);
  EXPECT_EQ(MetricValue("/client/cache/current_active_caches"), active);
  EXPECT_EQ(MetricValue("/client/cache/current_cache_size_objects"), objects);
}

TEST_F(ObjectCacheIOTest, NewObjectsTakeThePreferredKind) {
  enum Prefetching { kAbsent, kOff, kOn };
  struct Case {
    AccessPattern pattern;
    bool hint1;
    bool hint2;
    Prefetching prefetching;
    bool blocked;
  };
  // Blocked buffers go to random access, to either hint, and to an undecided pattern when
  // prefetching is explicitly off. The other combinations listed give a full object.
  const Case cases[] = {
      {AccessPattern::kSequential, false, false, kAbsent, false},
      {AccessPattern::kUndecided, false, false, kAbsent, false},
      {AccessPattern::kExpectingSequential, false, false, kAbsent, false},
      {AccessPattern::kRandom, false, false, kAbsent, true},
      {AccessPattern::kSequential, true, false, kAbsent, true},
      {AccessPattern::kSequential, false, true, kAbsent, true},
      {AccessPattern::kUndecided, false, false, kOff, true},
      {AccessPattern::kSequential, false, false, kOff, false},
      {AccessPattern::kUndecided, false, false, kOn, false},
      {AccessPattern::kRandom, false, false, kOn, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << AccessPatternName(c.pattern) << " hints " << c.hint1
                                      << c.hint2 << " prefetching " << c.prefetching);
    pbrpc::IoPolicy policy;
    // kAbsent leaves the policy field unset, which differs from false: an undecided pattern yields
    // a full object when the field is absent and a blocked one when it is off.
    if (c.prefetching != kAbsent) policy.set_enable_prefetching(c.prefetching == kOn);
    auto config = MakeConfiguration(policy, false);
    auto cache = std::make_shared<ObjectCacheIO>(Parameters(config.get(), nullptr));
    const int64_t full = MetricValue("/client/cache/cached_as_full_object");
    const int64_t blocks = MetricValue("/client/cache/cached_as_blocks");

    // hint1 and hint2 take the no_eviction and small_first_io positions.
    CachedObject* object =
        cache->GetOrCreateObject(2, 0, kBlockSize, c.hint1, c.hint2, false, {}, c.pattern);
    EXPECT_EQ(object->HasPerBlockBuffers(), c.blocked);
    EXPECT_EQ(MetricValue("/client/cache/cached_as_blocks"), blocks + (c.blocked ? 1 : 0));
    EXPECT_EQ(MetricValue("/client/cache/cached_as_full_object"), full + (c.blocked ? 0 : 1));
    object->refcount()->Decrease();
    // Emptied in each round, so that the cache is not destroyed with an object left in it.
    EXPECT_TRUE(cache->DropObjectIfClean(2));
  }
}

TEST_F(ObjectCacheIOTest, ExistingObjectKeepsItsKind) {
  struct Case {
    AccessPattern created_as;
    AccessPattern requested_as;
    bool blocked;
    const char* counted;
  };
  // The metrics count a mismatch between the cached kind and the requested one. No conversion
  // takes place: the buffers stay as they were created.
  const Case cases[] = {
      {AccessPattern::kRandom, AccessPattern::kSequential, true,
       "/client/cache/blocked_object_instead_of_full"},
      {AccessPattern::kSequential, AccessPattern::kRandom, false,
       "/client/cache/full_object_instead_of_blocked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.counted);
    auto cache = MakeCache();
    CachedObject* created = cache->GetOrCreateObject(0, 0, 1, false, false, false, {},
                                                     c.created_as);
    const int64_t counted = MetricValue(c.counted);
    const int64_t blocks = MetricValue("/client/cache/cached_as_blocks");
    const int64_t full = MetricValue("/client/cache/cached_as_full_object");
    CachedObject* found = cache->GetOrCreateObject(0, 0, 1, false, false, false, {},
                                                   c.requested_as);
    EXPECT_EQ(found, created);
    EXPECT_EQ(found->HasPerBlockBuffers(), c.blocked);
    EXPECT_EQ(MetricValue(c.counted), counted + 1);
    // The second lookup created nothing, so the counters of new objects stand still.
    EXPECT_EQ(MetricValue("/client/cache/cached_as_blocks"), blocks);
    EXPECT_EQ(MetricValue("/client/cache/cached_as_full_object"), full);
    // Asked again for its own kind, nothing is counted.
    CachedObject* same = cache->GetOrCreateObject(0, 0, 1, false, false, false, {},
                                                  c.created_as);
    EXPECT_EQ(MetricValue(c.counted), counted + 1);
    // Three lookups took three references to the same object, and the drop succeeds once they are
    // back.
    for (CachedObject* object : {created, found, same}) object->refcount()->Decrease();
    DropAll(cache.get(), 1);
  }
}

TEST_F(ObjectCacheIOTest, MemoryIsChargedOnAccessAndGivenBackOnDrop) {
  auto allocator = ObjectCacheAllocator::GetInstance();
  // The allocator is shared by the process, so its total is compared as a difference, whereas the
  // cache's own total begins at 0.
  const int64_t charged_before = allocator->GetCurrentCacheSizeBytes();
  auto cache = MakeCache();

  // A full object charges itself whole at the first access only.
  CachedObject* full = cache->GetOrCreateObject(0, 100, 10, false, false, false, {},
                                                AccessPattern::kSequential);
  EXPECT_EQ(cache->current_cache_size_allocated_bytes(), kObjectSize);
  full->refcount()->Decrease();
  // The range grows from 10 bytes to the whole object, yet the charge stays at 131072, because the
  // first access already paid for all of it.
  full = cache->GetOrCreateObject(0, 0, kObjectSize, false, false, false, {},
                                  AccessPattern::kSequential);
  EXPECT_EQ(cache->current_cache_size_allocated_bytes(), kObjectSize);
  // A blocked object charges the blocks the range touches.
  CachedObject* blocked = cache->GetOrCreateObject(1, kBlockSize + 1, kBlockSize, false, false,
                                                   false, {}, AccessPattern::kRandom);
  // The range covers bytes 4097 to 8192, which lie in blocks 1 and 2: two blocks are charged for a
  // length of one.
  EXPECT_EQ(cache->current_cache_size_allocated_bytes(), kObjectSize + 2 * kBlockSize);
  // A coding-row object charges its bytes in whole blocks.
  CachedObject* row = cache->GetOrCreateEcObject(2, false, kBlockSize + 1, false, false, false,
                                                 {}, AccessPattern::kSequential);
  // The row's 4097 bytes round up to two blocks, so the total is 131072 + 2 * 4096 + 2 * 4096 =
  // 147456.
  const int64_t total = kObjectSize + 4 * kBlockSize;
  EXPECT_EQ(cache->current_cache_size_allocated_bytes(), total);
  EXPECT_EQ(allocator->GetCurrentCacheSizeBytes() - charged_before, total);

  for (CachedObject* object : {full, blocked, row}) object->refcount()->Decrease();
  // Object 1 is the blocked one; its two blocks come off, and the full object and the row stay
  // charged.
  EXPECT_TRUE(cache->DropObjectIfClean(1));
  EXPECT_EQ(cache->current_cache_size_allocated_bytes(), kObjectSize + 2 * kBlockSize);
  DropAll(cache.get(), 3);
  EXPECT_EQ(cache->current_cache_size_allocated_bytes(), 0);
  EXPECT_EQ(allocator->GetCurrentCacheSizeBytes(), charged_before);
}

TEST_F(ObjectCacheIOTest, PinnedOrReferencedObjectsStay) {
  auto cache = MakeCache();
  // Pinned at creation, as coding rows ask for.
  CachedObject* pinned = cache->GetOrCreateEcObject(0, false, kBlockSize, false, /*pin=*/true,
                                                    false, {}, AccessPattern::kSequential);
  // With the caller's reference returned, the pin alone keeps object 0 in the cache.
  pinned->refcount()->Decrease();
  CachedObject* referenced = cache->GetOrCreateObject(1, 0, 1, false, false, false, {},
                                                      AccessPattern::kSequential);

  EXPECT_FALSE(cache->DropObjectIfClean(0));
  EXPECT_FALSE(cache->DropObjectIfClean(1));
  EXPECT_EQ(cache->cached_object_count(), 2);
  // A refused drop keeps the table's reference: the objects can still be dropped later.
  EXPECT_EQ(referenced->refcount()->GetReferences(), 2);
  // The other object counts two, the table's and the caller's. This one has the table's alone,
  // since a pin is not a reference.
  EXPECT_EQ(pinned->refcount()->GetReferences(), 1);

  // Removes the one obstacle each object has: the pin of object 0 and the caller's reference to
  // object 1.
  pinned->Unpin();
  referenced->refcount()->Decrease();
  EXPECT_TRUE(cache->DropObjectIfClean(0));
  EXPECT_TRUE(cache->DropObjectIfClean(1));
  EXPECT_EQ(cache->current_cache_size_allocated_bytes(), 0);
}

TEST_F(ObjectCacheIOTest, DestroyingACacheWithObjectsLeftLogsAndDropsThem) {
  const int64_t active = MetricValue("/client/cache/current_active_caches");
  testing::LogCapture log;
  auto cache = MakeCache();
  CachedObject* object = cache->GetOrCreateEcObject(3, false, kBlockSize, false, true,
                                                    false, {}, AccessPattern::kRandom);
  // The reference goes back but the pin stays, so the object is still in the table when reset()
  // destroys the cache.
  object->refcount()->Decrease();
  cache.reset();
  EXPECT_EQ(log.Count("stripe-7 object 3 in cache on close. Pinned: 1 dirty: 0"), 1);
  // Destruction takes the cache off the active gauge, as dropping its last object would have done.
  EXPECT_EQ(MetricValue("/client/cache/current_active_caches"), active);
}

TEST_F(ObjectCacheIOTest, CacheNotOwnedBySharedPointerCannotCreateObjects) {
  const int64_t active = MetricValue("/client/cache/current_active_caches");
  // No shared_ptr owns a cache on the stack, so it cannot obtain a shared or weak pointer to
  // itself for a new object.
  ObjectCacheIO cache(Parameters(config_.get(), nullptr));
  EXPECT_THROW(cache.GetOrCreateObject(0, 0, 1, false, false, false, {},
                                       AccessPattern::kSequential),
               std::bad_weak_ptr);
  // The failed call leaves no trace: neither a table entry nor a cache counted as active.
  EXPECT_EQ(cache.cached_object_count(), 0);
  EXPECT_EQ(MetricValue("/client/cache/current_active_caches"), active);
}

TEST_F(ObjectCacheIOTest, ObjectOffsetShiftsObjectNumbers) {
  ObjectCacheIOParameters parameters = Parameters(config_.get(), nullptr);
  auto plain = std::make_shared<MappingCache>(parameters);
  // The two caches differ in this flag alone, so the shift by one seen below comes from it.
  parameters.has_object_offset = true;
  auto shifted = std::make_shared<MappingCache>(parameters);
  EXPECT_EQ(plain->MapObjectNumber(0), 0);
  EXPECT_EQ(shifted->MapObjectNumber(0), 1);
  EXPECT_EQ(shifted->MapObjectNumber(41), 42);
}

TEST_F(ObjectCacheIODeathTest, ObjectOffsetRefusesNumbersOutOfRange) {
  ObjectCacheIOParameters parameters = Parameters(config_.get(), nullptr);
  parameters.has_object_offset = true;
  auto shifted = std::make_shared<MappingCache>(parameters);
  const std::string message =
      RegexLiteral("Assertion has failed object_no >= 0 && object_no < "
              "std::numeric_limits<obj_t>::max()");
  EXPECT_DEATH(shifted->MapObjectNumber(-1), message);
  // The largest int64 is refused too, because the shift adds one and would overflow.
  EXPECT_DEATH(shifted->MapObjectNumber(std::numeric_limits<int64_t>::max()), message);
}

TEST_F(ObjectCacheIOTest, CommitIdIsStoredOnLookup) {
  auto cache = MakeCache();
  CachedObject* object = cache->GetOrCreateObject(0, 0, 1, false, false, false, 5,
                                                  AccessPattern::kSequential);
  // A new object takes the commit id of the lookup that created it and reports it as its expected
  // truncate epoch.
  EXPECT_EQ(object->GetExpectedTruncateEpoch(), std::optional<int64_t>(5));
  // The table's own reference keeps the object, and with it the stored id, between the lookups.
  object->refcount()->Decrease();
  // A lookup without a commit id keeps the stored one; one with it replaces it.
  object = cache->GetOrCreateObject(0, 0, 1, false, false, false, {},
                                    AccessPattern::kSequential);
  EXPECT_EQ(object->GetExpectedTruncateEpoch(), std::optional<int64_t>(5));
  object->refcount()->Decrease();
  object = cache->GetOrCreateObject(0, 0, 1, false, false, false, 9,
                                    AccessPattern::kSequential);
  EXPECT_EQ(object->GetExpectedTruncateEpoch(), std::optional<int64_t>(9));
  object->refcount()->Decrease();
  DropAll(cache.get(), 1);
}

TEST_F(ObjectCacheIOTest, BufferFactoriesUseTheStripeWideBlockNumber) {
  auto encrypted = MakeConfiguration(pbrpc::IoPolicy(), /*encrypted=*/true);
  auto cache = std::make_shared<ObjectCacheIO>(Parameters(encrypted.get(), &crypt_));
  std::vector<unsigned char> plain(kBlockSize);
  // The bytes run 0, 7, 14 and so on, modulo 256, so neighbouring 16-byte cipher units hold
  // different plain text.
  for (int i = 0; i < kBlockSize; ++i) plain[i] = static_cast<unsigned char>(i * 7);

  // Object 3, block 2: the tweak is the block's number across the stripe.
  auto operations = cache->CreateEncryptDecryptBufferOperations(3, 2, 0);
  std::vector<uint8_t> stored(kBlockSize);
  operations->CopyIn(stored.data(), plain.data(), 0, kBlockSize);
  std::vector<unsigned char> expected(kBlockSize);
  // The tweak is 3 * 32 + 2 = 98. Calling the cipher directly gives a result that does not depend
  // on the factory being tested.
  crypt_.Encrypt(3 * kBlocksPerObject + 2, expected.data(), plain.data(), kBlockSize);
  EXPECT_EQ(std::memcmp(stored.data(), expected.data(), kBlockSize), 0);

  // A decrypting buffer turns the same ciphertext from storage back into the plain block.
  auto rpc_operations = cache->CreateDecryptRpcBufferOperations(3, 2, 0);
  std::vector<uint8_t> received(kBlockSize);
  // Fed with `expected` rather than `stored`, so decryption is tested apart from the encrypting
  // buffer.
  rpc_operations->CopyRpcIn(received.data(), expected.data(), 0, kBlockSize);
  EXPECT_EQ(std::memcmp(received.data(), plain.data(), kBlockSize), 0);
}

TEST_F(ObjectCacheIOTest, BufferFactoriesRefuseBlocksBeyondTheTweakRange) {
  auto encrypted = MakeConfiguration(pbrpc::IoPolicy(), /*encrypted=*/true);
  auto cache = std::make_shared<ObjectCacheIO>(Parameters(encrypted.get(), &crypt_));
  // 2^31 / 32 - 1 = 67108863. Its last block is 67108863 * 32 + 31 = 2147483647, the highest
  // number accepted.
  const int64_t last_object = (int64_t{1} << 31) / kBlocksPerObject - 1;
  struct Case {
    int64_t object_no;
    int32_t first_block;
    bool refused;
  };
  // Object 2^40 would start at block 2^45, whose low 32 bits are zero. Narrowed without a check,
  // it would share its tweak with block 0.
  const Case cases[] = {
      {last_object, kBlocksPerObject - 1, false},  // block 2^31 - 1
      {last_object + 1, 0, true},                  // block 2^31
      {int64_t{1} << 40, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.object_no);
    for (bool decrypting : {false, true}) {
      // Both ways out are checked: a buffer returned in a refused case fails at EXPECT_FALSE, an
      // exception in an accepted case at EXPECT_TRUE.
      try {
        if (decrypting) {
          EXPECT_NE(cache->CreateDecryptRpcBufferOperations(c.object_no, c.first_block, 0),
                    nullptr);
        } else {
          EXPECT_NE(cache->CreateEncryptDecryptBufferOperations(c.object_no, c.first_block, 0),
                    nullptr);
        }
        EXPECT_FALSE(c.refused);
      } catch (const PosixErrorException& e) {
        EXPECT_TRUE(c.refused) << e.what();
        EXPECT_EQ(e.posix_errno(), EFBIG);
      }
    }
  }
}

TEST_F(ObjectCacheIOTest, WriteAnswersSetTheLocalSizeAndReachTheSink) {
  ObjectCacheIOParameters parameters = Parameters(config_.get(), nullptr);
  // With the offset, the stripe's first object lies outside the logical file, so logical sizes are
  // one object smaller than real ones.
  parameters.has_object_offset = true;
  auto cache = std::make_shared<ObjectCacheIO>(parameters);
  pbrpc::OSDWriteResponse response;
  response.set_size_in_bytes(kObjectSize + 10000);
  response.set_truncate_epoch(2);
  cache->AbsorbWriteResponse(response);

  EXPECT_EQ(cache->GetCurrentLocalRealFileSize().logical_size_in_bytes(), kObjectSize + 10000);
  // The real size is 141072; taking off the 131072 bytes of the first object leaves 10000.
  EXPECT_EQ(cache->GetCurrentLocalFileSize().logical_size_in_bytes(), 10000);
  EXPECT_EQ(cache->GetCurrentLocalFileSize().truncate_epoch(), 2);
  ASSERT_EQ(sink_.records.size(), 1u);
  // The sink receives the logical size, not the real one.
  EXPECT_EQ(sink_.records[0].logical_size_in_bytes(), 10000);
  // An older answer is reported but does not replace the local size.
  response.set_truncate_epoch(1);
  // The size is larger but the epoch older: 1 is below the stored 2, so the epoch outweighs the
  // size and 141072 stays.
  response.set_size_in_bytes(kObjectSize + 20000);
  cache->AbsorbWriteResponse(response);
  EXPECT_EQ(cache->GetCurrentLocalRealFileSize().logical_size_in_bytes(), kObjectSize + 10000);
  EXPECT_EQ(sink_.records.size(), 2u);
}

TEST_F(ObjectCacheIODeathTest, LocalSizeBeforeAnyAnswerIsFatal) {
  auto cache = MakeCache();
  // Escaped by hand, as EXPECT_DEATH takes a regular expression.
  const std::string message =
      "Assertion has failed file_size_holder_\\.file_size_initialized\\(\\)";
  // Neither getter falls back to 0: a size has to be absorbed or set before the first call.
  EXPECT_DEATH(cache->GetCurrentLocalFileSize(), message);
  EXPECT_DEATH(cache->GetCurrentLocalRealFileSize(), message);
}

TEST_F(ObjectCacheIOTest, ConcurrentLookupsReleasesAndDrops) {
  const int64_t active = MetricValue("/client/cache/current_active_caches");
  auto cache = MakeCache();
  constexpr int kThreads = 4;
  constexpr int kObjects = 6;
  constexpr int kRounds = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&cache, t] {
      for (int i = 0; i < kRounds; ++i) {
        // The threads walk the same six objects one step apart, so they touch neighbours in equal
        // rounds and meet on the same object as their pace drifts.
        const int64_t object_no = (i + t) % kObjects;
        // Mixing the patterns makes lookups create both kinds and also find objects of the kind
        // they did not ask for.
        const AccessPattern pattern = (i % 3 == 0) ? AccessPattern::kRandom
                                                   : AccessPattern::kSequential;
        CachedObject* object =
            cache->GetOrCreateObject(object_no, (i % 4) * kBlockSize, kBlockSize, false, false,
                                     false, std::optional<int64_t>(i), pattern);
        // Read while the reference is held; after Decrease() another thread may drop the object.
        EXPECT_EQ(object->object_no(), object_no);
        object->refcount()->Decrease();
        // Thread t drops when i % 5 equals t, aiming one object ahead of its own: thread 0 in
        // round 0 tries object 1, which thread 1 uses in its round 0. A refusal is a valid
        // outcome, so the result is ignored.
        if (i % 5 == t) cache->DropObjectIfClean((object_no + 1) % kObjects);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // After the joins no caller holds a reference, so a single pass must empty the table and bring
  // the charge and the active gauge back.
  DropAll(cache.get(), kObjects);
  EXPECT_EQ(cache->current_cache_size_allocated_bytes(), 0);
  EXPECT_EQ(MetricValue("/client/cache/current_active_caches"), active);
}

}  // namespace object_cache_io_test
}  // namespace kelvane

// The stripe's size as storage knows it: the refresh after which a stale end-of-file object
// goes, and the size of a new file.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "base/kelvane_exception.h"
#include "cache/object_cache_io.h"
#include "object_cache_fixture.h"
#include "standin/storage_service.h"
#include "testing/byte_pattern.h"
#include "testing/metric_values.h"

namespace kelvane {
namespace file_size_refresh_test {

using Cluster = standin::StorageCluster;
using testing::MetricValue;
using testing::Pattern;
using testing::StripeSetup;

constexpr int64_t kObjectSize = 128 * 1024;
constexpr char kDirtyEof[] = "/client/cache/update_filesize_with_dirty_eof";

class FileSizeRefreshTest : public testing::ObjectCacheFixture {
 protected:
  // Caches object `object_no`, dirty with a few bytes when asked, and gives it back.
  void CacheObject(int64_t object_no, bool dirty) {
    CachedObject* object = Object(object_no);
    if (dirty) object->Write(0, 5, "dirty", false);
    Release(object);
  }
  bool Cached(int64_t object_no) {
    // A lookup that would create the object counts as not cached.
    const int32_t before = cache_->cached_object_count();
    CachedObject* object = Object(object_no);
    Release(object);
    const bool was_cached = cache_->cached_object_count() == before;
    if (!was_cached) cache_->DropObjectIfClean(object_no);
    return was_cached;
  }
};

// What the storage side's record becomes, and what happens to the old end-of-file object
// (object 1, since the stripe starts at 1.5 objects).
struct EofCase {
  const char* name;
  int64_t storage_size;
  int64_t storage_epoch;
  bool eof_cached;
  bool eof_dirty;
  bool expect_dropped;
  int64_t expect_counted;
};

class EofCheckTest : public FileSizeRefreshTest, public ::testing::WithParamInterface<EofCase> {};

TEST_P(EofCheckTest, NewerRecordDropsTheOldCleanEndOfFileObject) {
  const EofCase& c = GetParam();
  StripeSetup setup;
  setup.initial_size = kObjectSize + kObjectSize / 2;
  SetUpStripe(setup);
  cluster_.SetSizeRecord(1, setup_.file_id, c.storage_size, c.storage_epoch);
  CacheObject(0, /*dirty=*/false);
  if (c.eof_cached) CacheObject(1, c.eof_dirty);
  const int64_t counted = MetricValue(kDirtyEof);

  cache_->UpdateCurrentFileSizeFromStorage(/*skip_eof_check=*/false);

  const FileSizeRecord record = cache_->GetCurrentLocalFileSize();
  EXPECT_EQ(record.logical_size_in_bytes(), c.storage_size);
  EXPECT_EQ(record.truncate_epoch(), c.storage_epoch);
  EXPECT_EQ(MetricValue(kDirtyEof) - counted, c.expect_counted);
  EXPECT_TRUE(Cached(0));  // only the end-of-file object is concerned
  if (c.eof_cached) {
    EXPECT_EQ(Cached(1), !c.expect_dropped);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EofCheckTest,
    ::testing::Values(
        EofCase{"Unchanged", kObjectSize + kObjectSize / 2, 0, true, false, false, 0},
        EofCase{"HigherEpochClean", kObjectSize / 2, 1, true, false, true, 0},
        EofCase{"LargerSizeClean", 3 * kObjectSize, 0, true, false, true, 0},
        EofCase{"HigherEpochDirty", kObjectSize / 2, 1, true, true, false, 1},
        EofCase{"HigherEpochNotCached", kObjectSize / 2, 1, false, false, false, 1}),
    [](const ::testing::TestParamInfo<EofCase>& info) { return info.param.name; });

TEST_F(FileSizeRefreshTest, SkippedEofCheckOnlyTakesTheSize) {
  StripeSetup setup;
  setup.initial_size = 1000;
  SetUpStripe(setup);
  cluster_.SetSizeRecord(1, setup_.file_id, 500, 3);
  CacheObject(0, /*dirty=*/false);
  const int64_t counted = MetricValue(kDirtyEof);

  cache_->UpdateCurrentFileSizeFromStorage(/*skip_eof_check=*/true);

  EXPECT_EQ(cache_->GetCurrentLocalFileSize().logical_size_in_bytes(), 500);
  EXPECT_EQ(MetricValue(kDirtyEof), counted);
  EXPECT_TRUE(Cached(0));
}

TEST_F(FileSizeRefreshTest, SizeRequestIsBracketedAndFailuresPropagate) {
  Store(0, Pattern('r', 3000));
  const int prepared = prepare_calls();
  const int finished = finish_calls();
  EXPECT_EQ(cache_->RefreshFileSizeFromStorage(0).logical_size_in_bytes(), 3000);
  EXPECT_EQ(prepare_calls() - prepared, 1);
  EXPECT_EQ(finish_calls() - finished, 1);

  Cluster::Fault fault;
  fault.kind = Cluster::FaultKind::kError;
  fault.error_type = pbrpc::IO_ERROR;
  fault.posix_errno = pbrpc::POSIX_ERROR_EIO;
  fault.proc_id = Cluster::kGetFileSizeProcId;
  fault.message = "disk gone";
  cluster_.AddFault(fault);
  EXPECT_THROW(cache_->UpdateCurrentFileSizeFromStorage(false), KelvaneException);
  EXPECT_EQ(finish_calls() - finished, 2);
  EXPECT_EQ(cache_->GetCurrentLocalFileSize().logical_size_in_bytes(), 3000);
}

TEST_F(FileSizeRefreshTest, NewFileIsEmpty) {
  StripeSetup setup;
  setup.size_known = false;
  SetUpStripe(setup);
  ASSERT_FALSE(cache_->file_size_holder()->file_size_initialized());

  cache_->SetEmptyFileSize();

  EXPECT_TRUE(cache_->file_size_holder()->file_size_initialized());
  EXPECT_EQ(cache_->GetCurrentLocalFileSize().logical_size_in_bytes(), 0);
  // The record is the oldest there is: the first answer from storage replaces it.
  Store(0, Pattern('n', 10));
  EXPECT_EQ(cache_->RefreshFileSizeFromStorage(0).logical_size_in_bytes(), 10);
}

}  // namespace file_size_refresh_test
}  // namespace kelvane

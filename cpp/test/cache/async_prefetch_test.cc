// Read-ahead of whole objects without a waiting thread (ObjectCacheIO::PrefetchAsync) against
// the stand-in storage cluster: readers behind a read in flight, failed and corrupt answers,
// and the writers of the stripe that wait for the reads in flight.
#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/kelvane_exception.h"
#include "cache/cached_object.h"
#include "cache/object_cache_fixture.h"
#include "cache/read_result.h"
#include "pbrpc/RPC.pb.h"
#include "standin/storage_service.h"
#include "testing/byte_pattern.h"

namespace kelvane {
namespace async_prefetch_test {

using standin::StorageCluster;
using ::kelvane::testing::Pattern;

constexpr int32_t kBlockSize = 4096;
constexpr int64_t kObjectSize = 32 * 1024;
constexpr auto kHangBound = std::chrono::seconds(30);

// What a prefetch answered, once.
class Outcome {
 public:
  void Set(int64_t bytes, std::exception_ptr error) {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    std::lock_guard<std::mutex> lock(mutex_);
    ++answers_;
    bytes_ = bytes;
    error_ = error;
    thread_name_ = name;
    answered_.notify_all();
  }
  // The name of the thread that answered.
  std::string thread_name() {
    std::lock_guard<std::mutex> lock(mutex_);
    return thread_name_;
  }
  // False when no answer came within the bound.
  bool Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    return answered_.wait_for(lock, kHangBound, [this] { return answers_ > 0; });
  }
  int answers() {
    std::lock_guard<std::mutex> lock(mutex_);
    return answers_;
  }
  int64_t bytes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return bytes_;
  }
  // The error type of the answer's exception; 0 without one, -1 for another exception.
  int ErrorType() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (error_ == nullptr) return 0;
    try {
      std::rethrow_exception(error_);
    } catch (const ErrorResponseException& e) {
      return e.error_type();
    } catch (...) {
      return -1;
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable answered_;
  int answers_ = 0;
  int64_t bytes_ = 0;
  std::exception_ptr error_;
  std::string thread_name_;
};

// Where answers come from: the RPC client's I/O threads, and the callback pool's threads.
constexpr char kIoThreadPrefix[] = "K-rpc-wrk";
constexpr char kCallbackPoolPrefix[] = "K-tp-async_rpc";

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

class AsyncPrefetchTest : public testing::ObjectCacheFixture {
 protected:
  AsyncPrefetchTest() {
    testing::StripeSetup setup;
    setup.object_size = kObjectSize;
    setup.block_size = kBlockSize;
    setup.initial_size = 4 * kObjectSize;
    SetUpStripe(setup);
    Store(0, stored_);
    cluster_.ClearRequests();
  }

  std::shared_ptr<Outcome> Prefetch(int64_t object_no) {
    auto outcome = std::make_shared<Outcome>();
    cache_->PrefetchAsync(object_no, [outcome](int64_t bytes, std::exception_ptr error) {
      outcome->Set(bytes, error);
    });
    return outcome;
  }

  // Reads the whole object through a reference of its own; returns the bytes.
  int64_t ReadObject(int64_t object_no, std::string* out) {
    CachedObject* object = Object(object_no);
    out->assign(static_cast<size_t>(kObjectSize), '\xEE');
    ReadResultCollector collector(kObjectSize, reinterpret_cast<uint8_t*>(out->data()));
    const int64_t bytes = object->Read(Range(0, kObjectSize), collector.GetView(),
                                       /*is_prefetch=*/false, nullptr);
    Release(object);
    return bytes;
  }

  std::string StoredObject(int64_t object_no) const {
    return stored_.substr(static_cast<size_t>(object_no * kObjectSize),
                          static_cast<size_t>(kObjectSize));
  }

  std::vector<StorageCluster::Request> Reads() const {
    return cluster_.requests(StorageCluster::kReadProcId);
  }

  const std::string stored_ = Pattern('a', 4 * kObjectSize);
};

TEST_F(AsyncPrefetchTest, AReaderBehindTheReadInFlightTakesItsAnswerInsteadOfReadingAgain) {
  cluster_.HoldCalls(-1, StorageCluster::kReadProcId);
  std::shared_ptr<Outcome> outcome = Prefetch(1);
  // The call returned with its read still held at the device: no thread waits for it.
  ASSERT_TRUE(cluster_.WaitForHeldCalls(1, kHangBound));
  EXPECT_EQ(outcome->answers(), 0);

  std::string out;
  int64_t read_bytes = -1;
  std::thread reader([&] { read_bytes = ReadObject(1, &out); });
  cluster_.ReleaseHeldCalls();
  reader.join();
  ASSERT_TRUE(outcome->Wait());

  EXPECT_EQ(outcome->answers(), 1);
  EXPECT_EQ(outcome->bytes(), kObjectSize);
  EXPECT_EQ(outcome->ErrorType(), 0);
  EXPECT_EQ(read_bytes, kObjectSize);
  EXPECT_EQ(out, StoredObject(1));
  ASSERT_EQ(Reads().size(), 1u);
  EXPECT_EQ(Reads()[0].request.read_request().object_number(), 1);
  EXPECT_EQ(Reads()[0].request.read_request().bytes_to_read(), kObjectSize);
  EXPECT_EQ(prepare_calls(), finish_calls());

  // A prefetch of an object already in answers at once and reads nothing.
  std::shared_ptr<Outcome> again = Prefetch(1);
  EXPECT_EQ(again->answers(), 1);
  EXPECT_EQ(again->bytes(), kObjectSize);
  EXPECT_EQ(Reads().size(), 1u);
  DropAll();
}

TEST_F(AsyncPrefetchTest, AnAnswerToAnObjectNobodyHoldsIsTakenOnTheThreadThatReceivesIt) {
  // Held at the device until the sender has let the object go: nothing else holds it when
  // the answer comes, so no pool hand-off is needed.
  cluster_.HoldCalls(-1, StorageCluster::kReadProcId);
  std::shared_ptr<Outcome> outcome = Prefetch(3);
  ASSERT_TRUE(cluster_.WaitForHeldCalls(1, kHangBound));
  cluster_.ReleaseHeldCalls();
  ASSERT_TRUE(outcome->Wait());
  EXPECT_EQ(outcome->bytes(), kObjectSize);
  EXPECT_EQ(outcome->ErrorType(), 0);
  EXPECT_TRUE(StartsWith(outcome->thread_name(), kIoThreadPrefix)) << outcome->thread_name();
  std::string out;
  EXPECT_EQ(ReadObject(3, &out), kObjectSize);
  EXPECT_EQ(out, StoredObject(3));
  EXPECT_EQ(Reads().size(), 1u);
  DropAll();
}

TEST_F(AsyncPrefetchTest, FailedAndCorruptAnswersEndThePrefetchAsTheSynchronousReadDoes) {
  struct Case {
    const char* name;
    StorageCluster::FaultKind kind;
    int32_t count;
    size_t reads;   // the prefetch's requests
    int error_type;  // of the answer's exception, 0: none
    // A failure is answered from the callback pool (it is logged on its way up). A resend
    // is sent from there, and its answer is taken on the I/O thread when the sender has let
    // the object go by then, else on the pool again: null, either.
    const char* answered_on;
  };
  const Case cases[] = {
      {"an error", StorageCluster::FaultKind::kError, 1, 1, pbrpc::IO_ERROR,
       kCallbackPoolPrefix},
      {"two corrupt answers", StorageCluster::FaultKind::kCorruptBlock, 2, 3, 0, nullptr},
      {"three corrupt answers", StorageCluster::FaultKind::kCorruptBlock, 3, 3,
       pbrpc::OBJECT_CHECKSUM_MISMATCH, kCallbackPoolPrefix},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DropAll();
    cluster_.ClearRequests();
    cluster_.ClearFaults();
    StorageCluster::Fault fault;
    fault.kind = c.kind;
    fault.proc_id = StorageCluster::kReadProcId;
    fault.count = c.count;
    fault.block = 2;
    fault.error_type = pbrpc::IO_ERROR;
    fault.posix_errno = pbrpc::POSIX_ERROR_EIO;
    fault.message = "refused by the test";
    cluster_.AddFault(fault);

    std::shared_ptr<Outcome> outcome = Prefetch(2);
    ASSERT_TRUE(outcome->Wait());
    EXPECT_EQ(outcome->answers(), 1);
    EXPECT_EQ(outcome->ErrorType(), c.error_type);
    EXPECT_EQ(outcome->bytes(), c.error_type == 0 ? kObjectSize : -1);
    if (c.answered_on != nullptr) {
      EXPECT_TRUE(StartsWith(outcome->thread_name(), c.answered_on)) << outcome->thread_name();
    } else {
      EXPECT_TRUE(StartsWith(outcome->thread_name(), kIoThreadPrefix) ||
                  StartsWith(outcome->thread_name(), kCallbackPoolPrefix))
          << outcome->thread_name();
    }
    std::vector<StorageCluster::Request> reads = Reads();
    ASSERT_EQ(reads.size(), c.reads);
    for (size_t i = 0; i < reads.size(); ++i) {
      // Repeated reads ask the device to check its stored CRCs.
      EXPECT_EQ(reads[i].request.read_request().verify_crc(), i > 0) << "request " << i;
    }
    EXPECT_EQ(prepare_calls(), finish_calls());

    // A failed prefetch leaves nothing taken as present: the reader reads for itself.
    std::string out;
    EXPECT_EQ(ReadObject(2, &out), kObjectSize);
    EXPECT_EQ(out, StoredObject(2));
    EXPECT_EQ(Reads().size(), c.reads + (c.error_type == 0 ? 0 : 1));
  }
  DropAll();
}

TEST_F(AsyncPrefetchTest, DiscardingEveryObjectWaitsForTheReadInFlight) {
  cluster_.HoldCalls(-1, StorageCluster::kReadProcId);
  std::shared_ptr<Outcome> outcome = Prefetch(0);
  ASSERT_TRUE(cluster_.WaitForHeldCalls(1, kHangBound));

  // The discard takes the stripe's operations exclusively: it must not free the object
  // whose answer is still to come.
  std::thread discarder([this] { cache_->DiscardAllObjects(); });
  cluster_.ReleaseHeldCalls();
  discarder.join();
  ASSERT_TRUE(outcome->Wait());
  EXPECT_EQ(outcome->bytes(), kObjectSize);
  EXPECT_EQ(outcome->ErrorType(), 0);

  // Whichever came first, the object's data are the stored ones.
  std::string out;
  EXPECT_EQ(ReadObject(0, &out), kObjectSize);
  EXPECT_EQ(out, StoredObject(0));
  EXPECT_EQ(prepare_calls(), finish_calls());
  DropAll();
}

}  // namespace async_prefetch_test
}  // namespace kelvane

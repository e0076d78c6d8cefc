#include "io/delete_file_limiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/kelvane_exception.h"
#include "io/segment_options.h"
#include "net/scoped_global_buffer_pool.h"
#include "net/ssl_options.h"
#include "rpc/rpc_channel.h"
#include "rpc/rpc_channel_factory.h"
#include "rpc/rpc_options.h"
#include "standin/storage_service.h"
#include "testing/log_capture.h"
#include "testing/loopback_channel_factory.h"
#include "testing/metric_values.h"
#include "testing/scoped_option.h"
#include "testing/test_operation_context.h"
#include "threads/operation_context.h"
#include "threads/rpc_retry_mode.h"

namespace kelvane {
namespace delete_file_limiter_test {

using namespace std::chrono_literals;
using standin::StorageCluster;
using testing::ScopedOption;

constexpr uint32_t kDelete = StorageCluster::kDeleteFileProcId;

// The condition is tested before the clock, so one that already holds succeeds even with a zero
// timeout. `done` runs on the calling thread and must itself be safe against the threads that
// change what it reads, such as by loading an atomic.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// One storage device; every delete goes through its own client, as the segments hand them
// over.
class DeleteFileLimiterTest : public ::testing::Test {
 protected:
  // The retry mode is read in the initializer list, before the body starts the channel factory
  // with kRetryForever, so that the destructor can put the earlier mode back.
  DeleteFileLimiterTest() : saved_retry_mode_(GetCurrentRpcRetryMode()) {
    // Retries as persistent as the file layer's: only the limiter's own retry mode keeps a
    // failing delete from being sent again and again.
    factory_ = testing::StartLoopbackChannelFactory(kRetryForever);
    // The maxima since the last reset: from here on, this test's.
    GetSegmentMetrics().deletes_in_flight.Reset();
    GetSegmentMetrics().deletes_in_backlog.Reset();
    limiter_ = std::make_unique<DeleteFileLimiter>();
  }

  // The order matters: destroying the limiter waits for deletes that are still running, and these
  // need the factory's channels, so the factory stops second. Where a test has already reset
  // limiter_, the first step does nothing.
  ~DeleteFileLimiterTest() override {
    limiter_.reset();
    factory_->Stop();
    SetDefaultRpcRetryMode(saved_retry_mode_);
  }

  std::unique_ptr<osd::StorageService> Client() {
    return std::make_unique<osd::StorageService>(
        factory_->CreateRpcChannel({cluster_.DirectTarget(1)}));
  }

  static std::unique_ptr<osd::StorageServiceRequest> Request(const std::string& file_id) {
    auto request = std::make_unique<osd::StorageServiceRequest>();
    request->set_device_id(1);
    request->set_storage_file_id(file_id);
    // Calling the mutable accessor is enough to mark the sub-message as present, which makes this
    // a delete request although no field is set in it.
    request->mutable_delete_file_request();
    return request;
  }

  void Enqueue(const std::string& file_id, int32_t priority = 0) {
    limiter_->EnqueueDelete(Client(), Request(file_id), priority);
  }

  // The files of the deletes the device received, in order of arrival.
  std::vector<std::string> DeletedFiles() const {
    std::vector<std::string> files;
    for (const auto& record : cluster_.requests(kDelete)) {
      files.push_back(record.request.storage_file_id());
    }
    return files;
  }

  static StorageCluster::Fault SlowDeletes(std::chrono::milliseconds delay, int32_t count) {
    StorageCluster::Fault fault;
    fault.kind = StorageCluster::FaultKind::kSlow;
    fault.proc_id = kDelete;
    fault.count = count;
    fault.delay = delay;
    return fault;
  }

  // Declared first and therefore destroyed last, after the cluster, the channel factory and the
  // limiter below.
  ScopedGlobalBufferPool buffer_pool_;
  GaugeMetricWithStats& in_flight_ = GetSegmentMetrics().deletes_in_flight;
  GaugeMetricWithStats& in_backlog_ = GetSegmentMetrics().deletes_in_backlog;
  const RpcRetryMode saved_retry_mode_;
  StorageCluster cluster_{1};
  std::unique_ptr<RpcChannelFactory> factory_;
  std::unique_ptr<DeleteFileLimiter> limiter_;
};

TEST_F(DeleteFileLimiterTest, DefaultLimitsKeepAHundredInFlightAndTwoHundredQueued) {
  // The counts in this test follow from the default limits, so a changed default stops it here.
  ASSERT_EQ(kDeleteConcurrencyLimit.Get(), 100);
  ASSERT_EQ(kDeleteBacklogLimit.Get(), 200);
  // The first hundred answers are held back, long enough for 300 callers to return.
  cluster_.AddFault(SlowDeletes(4000ms, 100));

  std::atomic<int> returned{0};
  std::thread caller([&] {
    // Of 350 deletes, 100 go out and 200 queue, so 300 calls return at once. The other 50 can only
    // return as answers free slots and queued deletes move up.
    for (int i = 0; i < 350; ++i) {
      Enqueue("file-" + std::to_string(i));
      returned.fetch_add(1);
    }
  });
  ASSERT_TRUE(WaitUntil([&] { return returned.load() >= 300; }, 60s));
  EXPECT_TRUE(cluster_.WaitForRequests(kDelete, 100, 60s));
  // Leaves time for a 301st call that wrongly doesn't block to return and be seen by the next
  // check. The sleep must stay well below the 4000 ms for which the answers are held back.
  std::this_thread::sleep_for(200ms);
  // No answer has come yet: the 301st caller still waits for room in the backlog.
  EXPECT_EQ(returned.load(), 300);
  EXPECT_EQ(in_flight_.Get(), 100);
  EXPECT_EQ(in_backlog_.Get(), 200);
  EXPECT_EQ(cluster_.requests(kDelete).size(), 100u);

  caller.join();
  EXPECT_EQ(returned.load(), 350);
  limiter_.reset();

  const std::vector<std::string> files = DeletedFiles();
  EXPECT_EQ(files.size(), 350u);
  // 350 requests with 350 different names: no delete was lost and none was sent twice.
  EXPECT_EQ(std::set<std::string>(files.begin(), files.end()).size(), 350u);
  EXPECT_EQ(in_flight_.GetMax(), 100);
  EXPECT_EQ(in_backlog_.GetMax(), 200);
  EXPECT_EQ(in_flight_.Get(), 0);
  EXPECT_EQ(in_backlog_.Get(), 0);
}

TEST_F(DeleteFileLimiterTest, FailedDeleteIsCountedAndLoggedOnceAndTheNextOneIsSent) {
  ScopedOption<int> concurrency(&kDeleteConcurrencyLimit, 1);
  ScopedOption<int> backlog(&kDeleteBacklogLimit, 10);
  // "first" holds the only slot while the other two queue behind it.
  StorageCluster::Fault slow = SlowDeletes(500ms, 1);
  // Only this file is slow, so the other two deletes are not delayed once the slot is free.
  slow.file_id = "first";
  cluster_.AddFault(slow);
  // Both attempts that a failing device gets fail; a third would succeed.
  StorageCluster::Fault down;
  down.kind = StorageCluster::FaultKind::kDeviceDown;
  down.file_id = "broken";
  down.proc_id = kDelete;
  down.count = 2;
  cluster_.AddFault(down);
  // The counter is not reset between tests, so only its growth is compared.
  const int64_t failed_before = testing::MetricValue("/client/file/deletes_failed");

  testing::LogCapture log;
  Enqueue("first");
  Enqueue("broken");
  Enqueue("last");
  limiter_.reset();

  EXPECT_EQ(testing::MetricValue("/client/file/deletes_failed") - failed_before, 1);
  EXPECT_EQ(log.Count("Deleting file data of "), 1);
  EXPECT_EQ(log.Count("Deleting file data of broken unsuccessful: "), 1);
  for (std::string line : log.lines()) {
    if (line.find("Deleting file data of ") == std::string::npos) continue;
    // The error response follows in its single-line form.
    EXPECT_NE(line.find("unsuccessful: error_type"), std::string::npos) << line;
    // Removes the line's own ending; a newline found after that would lie inside the message.
    if (!line.empty() && line.back() == '\n') line.pop_back();
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
  }
  const std::vector<std::string> files = DeletedFiles();
  ASSERT_FALSE(files.empty());
  // Only the two ends are compared, because "broken" may have been received more than once between
  // them.
  EXPECT_EQ(files.front(), "first");
  EXPECT_EQ(files.back(), "last");
  EXPECT_EQ(in_backlog_.GetMax(), 2);
  EXPECT_EQ(in_flight_.GetMax(), 1);
}

TEST_F(DeleteFileLimiterTest, InterruptedWaiterGetsEintrAndKeepsItsRequest) {
  ScopedOption<int> concurrency(&kDeleteConcurrencyLimit, 1);
  ScopedOption<int> backlog(&kDeleteBacklogLimit, 1);
  // "sent" holds the only slot for 3 s and "queued" fills the backlog of one, so a third caller
  // has to wait.
  cluster_.AddFault(SlowDeletes(3000ms, 1));
  Enqueue("sent");
  Enqueue("queued");
  const int64_t failed_before = testing::MetricValue("/client/file/deletes_failed");

  testing::TestOperationContext context;
  std::unique_ptr<osd::StorageService> client = Client();
  std::unique_ptr<osd::StorageServiceRequest> request = Request("waiting");
  const osd::StorageService* const own_client = client.get();
  int thrown_errno = 0;
  std::string thrown_text;
  std::chrono::steady_clock::time_point thrown_at;
  std::thread waiter([&] {
    SetCurrentOperationContext(&context);
    try {
      limiter_->EnqueueDelete(std::move(client), std::move(request), 0);
    } catch (const PosixErrorException& e) {
      thrown_errno = e.posix_errno();
      thrown_text = e.what();
    }
    thrown_at = std::chrono::steady_clock::now();
    ClearCurrentOperationContext();
  });
  std::this_thread::sleep_for(300ms);
  const auto cancelled_at = std::chrono::steady_clock::now();
  context.Cancel();
  waiter.join();

  EXPECT_EQ(thrown_errno, EINTR);
  EXPECT_EQ(thrown_text, "Delete operation interrupted");
  // The slow answer comes about 2700 ms after the cancel (3000 - 300), so a waiter that was woken
  // only by that answer would miss this bound.
  EXPECT_LT(thrown_at - cancelled_at, 1500ms);
  // std::move is only a cast. Unchanged pointers show that the limiter had not taken the objects
  // over when it threw, so the caller still owns them.
  EXPECT_EQ(client.get(), own_client);
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(request->storage_file_id(), "waiting");
  EXPECT_EQ(in_flight_.Get(), 1);
  EXPECT_EQ(in_backlog_.Get(), 1);
  EXPECT_EQ(testing::MetricValue("/client/file/deletes_failed"), failed_before);

  limiter_.reset();
  EXPECT_EQ(DeletedFiles(), (std::vector<std::string>{"sent", "queued"}));
}

TEST_F(DeleteFileLimiterTest, DestructorWaitsForDeletesInFlight) {
  cluster_.AddFault(SlowDeletes(500ms, -1));
  Enqueue("a");
  Enqueue("b");
  Enqueue("c");
  limiter_.reset();
  // Each completion leaves the in-flight count before it lets the destructor go.
  EXPECT_EQ(in_flight_.Get(), 0);
  // A maximum of 3 shows that the deletes overlapped, so the destructor had several to wait for.
  EXPECT_EQ(in_flight_.GetMax(), 3);
  EXPECT_EQ(DeletedFiles().size(), 3u);
}

TEST_F(DeleteFileLimiterTest, ConcurrentCallersStayWithinTheLimitsAndKeepTheirPriority) {
  ScopedOption<int> concurrency(&kDeleteConcurrencyLimit, 4);
  ScopedOption<int> backlog(&kDeleteBacklogLimit, 8);
  cluster_.AddFault(SlowDeletes(20ms, -1));
  constexpr int kThreads = 4;
  constexpr int kPerThread = 40;
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([this, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // The priority can be worked out from the file name: "2-17" comes from thread 2 and must
        // arrive with priority 3.
        Enqueue(std::to_string(t) + "-" + std::to_string(i), /*priority=*/t + 1);
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
  limiter_.reset();

  const auto records = cluster_.requests(kDelete);
  ASSERT_EQ(records.size(), static_cast<size_t>(kThreads * kPerThread));
  std::set<std::string> files;
  for (const auto& record : records) {
    const std::string& file = record.request.storage_file_id();
    files.insert(file);
    EXPECT_EQ(record.priority, std::stoi(file.substr(0, file.find('-'))) + 1) << file;
  }
  EXPECT_EQ(files.size(), records.size());
  // Upper bounds only, since how close the peaks come to the limits depends on thread scheduling.
  EXPECT_LE(in_flight_.GetMax(), 4);
  EXPECT_LE(in_backlog_.GetMax(), 8);
  EXPECT_EQ(in_flight_.Get(), 0);
  EXPECT_EQ(in_backlog_.Get(), 0);
}

}  // namespace delete_file_limiter_test
}  // namespace kelvane

// Renewal of advisory locks against a stand-in storage service on loopback. The renewal
// timers go to a recording executor, so that the tests read the planned delays and fire the
// timers themselves; the race test runs on the real timer wheel.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "data/STORAGESERVICE.pb.h"
#include "data/STORAGESERVICE.rpc.h"
#include "file/advisory_lock_manager.h"
#include "file/file_options.h"
#include "net/scoped_global_buffer_pool.h"
#include "net/ssl_options.h"
#include "pbrpc/RPC.pb.h"
#include "rpc/rpc_channel.h"
#include "rpc/rpc_channel_factory.h"
#include "rpc/rpc_options.h"
#include "standin/rpc_server.h"
#include "standin/scripted_reply.h"
#include "standin/storage_service.h"
#include "testing/log_capture.h"
#include "testing/loopback_channel_factory.h"
#include "testing/metric_values.h"
#include "testing/recording_timer_executor.h"
#include "threads/registered_timer.h"
#include "threads/rpc_retry_mode.h"
#include "threads/timer_executor.h"
#include "time/clock.h"
#include "time/time_sync.h"

namespace kelvane {
namespace advisory_lock_renewal_test {

using namespace std::chrono_literals;
using standin::ReceivedRequest;
using standin::RpcServer;
using standin::ScriptedReply;
using standin::StorageCluster;
using testing::RecordingTimerExecutor;

constexpr uint32_t kStorageInterface = 30004;
constexpr uint32_t kSetLockProc = 6;
constexpr uint32_t kUnlockProc = 8;
constexpr char kClientUuid[] = "8d2f0c1e-renewal";
constexpr char kFileName[] = "renewal-volume:4711";
constexpr char kRenewalTimer[] = "AdvisoryLockManager::ExecutePeriodicRenewal";
constexpr int64_t kLockLifetimeMs = 60000;

int64_t GlobalNowMs() { return TimeSync::GetInstance()->GetGlobalTimeMs(); }

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

osd::Lock MakeLock(const std::string& owner_id, int64_t offset, int64_t length) {
  osd::Lock lock;
  lock.set_owner_id(owner_id);
  lock.set_offset(offset);
  lock.set_length(length);
  lock.set_exclusive(true);
  lock.set_lock_namespace(osd::Lock::POSIX);
  return lock;
}

// A success answer of setLock granting `locks`, with a lock timeout unless none is given.
ScriptedReply Granted(const google::protobuf::RepeatedPtrField<osd::Lock>& locks,
                      std::optional<int64_t> timeout_ms) {
  osd::StorageServiceResponse response;
  osd::SetLockResponse* answer = response.mutable_set_lock_response();
  *answer->mutable_locks() = locks;
  if (timeout_ms.has_value()) answer->set_lock_timeout_timestamp_ms(*timeout_ms);
  return ScriptedReply::Answer(response.SerializeAsString());
}

ScriptedReply Refused(pbrpc::ErrorType type, pbrpc::POSIXErrno posix_errno) {
  pbrpc::RPCHeader::ErrorResponse error;
  error.set_error_type(type);
  error.set_posix_errno(posix_errno);
  error.set_error_message("refused by the stand-in");
  return ScriptedReply::Error(error);
}

// The lock procedures of a storage device: grants every lock asked for (timeout: now plus
// the lifetime set), answers renewals as scripted (granting once the script is used up) and
// can hold unlocks until the test lets them go. Thread-safe.
class LockService {
 public:
  using RenewalAnswer = std::function<ScriptedReply(const osd::SetLockRequest&)>;

  explicit LockService(RpcServer* server) {
    server->SetHandler(kStorageInterface, kSetLockProc,
                       [this](const ReceivedRequest& received) { return SetLock(received); });
    server->SetHandler(kStorageInterface, kUnlockProc,
                       [this](const ReceivedRequest& received) { return Unlock(received); });
  }

  void SetLockLifetimeMs(int64_t lifetime_ms) {
    std::lock_guard<std::mutex> lock(mutex_);
    lifetime_ms_ = lifetime_ms;
  }
  // How renewals are answered once the script is used up (default: granted).
  void SetDefaultRenewal(RenewalAnswer answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    default_renewal_ = std::move(answer);
  }
  void ScriptRenewal(RenewalAnswer answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    script_.push_back(std::move(answer));
  }
  void ScriptRenewalError(pbrpc::ErrorType type, pbrpc::POSIXErrno posix_errno, int times = 1) {
    for (int i = 0; i < times; ++i) {
      ScriptRenewal([=](const osd::SetLockRequest&) { return Refused(type, posix_errno); });
    }
  }
  void HoldUnlocks() {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_unlocks_ = true;
  }
  void ReleaseUnlocks() {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_unlocks_ = false;
    changed_.notify_all();
  }
  bool WaitUntilUnlockHeld() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, 60s, [this] { return unlocks_held_ > 0; });
  }

  // The renewal requests received, oldest first, with the priority of each.
  std::vector<osd::SetLockRequest> Renewals() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return renewals_;
  }
  std::vector<int32_t> RenewalPriorities() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return renewal_priorities_;
  }
  bool WaitForRenewals(size_t count) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, 60s, [&] { return renewals_.size() >= count; });
  }

 private:
  ScriptedReply SetLock(const ReceivedRequest& received) {
    osd::StorageServiceRequest request;
    if (!request.ParseFromString(received.message)) {
      return ScriptedReply::Error(pbrpc::INVALID_ARGUMENTS, "unparsable request");
    }
    const osd::SetLockRequest& set_lock = request.set_lock_request();
    std::unique_lock<std::mutex> lock(mutex_);
    if (!set_lock.is_lock_renew()) return Granted(set_lock.lock(), GlobalNowMs() + lifetime_ms_);
    renewals_.push_back(set_lock);
    renewal_priorities_.push_back(received.header.request_header().priority());
    changed_.notify_all();
    if (script_.empty()) {
      if (default_renewal_) return default_renewal_(set_lock);
      return Granted(set_lock.lock(), GlobalNowMs() + lifetime_ms_);
    }
    RenewalAnswer answer = std::move(script_.front());
    script_.pop_front();
    return answer(set_lock);
  }

  ScriptedReply Unlock(const ReceivedRequest&) {
    std::unique_lock<std::mutex> lock(mutex_);
    ++unlocks_held_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return !hold_unlocks_; });
    --unlocks_held_;
    osd::StorageServiceResponse response;
    response.mutable_unlock_response();
    return ScriptedReply::Answer(response.SerializeAsString());
  }

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  int64_t lifetime_ms_ = kLockLifetimeMs;      // guarded by mutex_
  RenewalAnswer default_renewal_;              // guarded by mutex_
  std::deque<RenewalAnswer> script_;           // guarded by mutex_
  std::vector<osd::SetLockRequest> renewals_;  // guarded by mutex_
  std::vector<int32_t> renewal_priorities_;    // guarded by mutex_
  bool hold_unlocks_ = false;                  // guarded by mutex_
  int unlocks_held_ = 0;                       // guarded by mutex_
};

// A manager of one file whose storage client talks to the stand-in.
class LockServiceFixture : public ::testing::Test {
 protected:
  LockServiceFixture() {
    factory_ = testing::StartLoopbackChannelFactory(kRetryOnlyRedirect);
    client_ = std::make_unique<osd::StorageService>(
        factory_->CreateRpcChannel({"direct:127.0.0.1:" + std::to_string(server_.port())}));
  }

  ~LockServiceFixture() override {
    manager_.reset();
    client_.reset();
    factory_->Stop();
  }

  void SetUp() override {
    manager_ = std::make_unique<AdvisoryLockManager>(kClientUuid, kFileName);
    manager_->SetClient(client_.get(), /*local_only=*/false);
  }

  std::string OwnerId(uint64_t local_owner) const {
    return manager_->MakeGlobalOwnerId(local_owner);
  }

  // Enters a lock of `local_owner` into the table as a granted setLock would, with the given
  // lock timeout (global ms).
  void Grant(uint64_t local_owner, int64_t offset, int64_t length, int64_t timeout_ms) {
    osd::SetLockResponse response;
    for (const osd::Lock& held : manager_->GetLocalLocksOfOwner(std::to_string(local_owner))) {
      *response.add_locks() = held;
    }
    *response.add_locks() = MakeLock(OwnerId(local_owner), offset, length);
    response.set_lock_timeout_timestamp_ms(timeout_ms);
    manager_->UpdateLocalLockList(std::to_string(local_owner), response);
  }

  ScopedGlobalBufferPool buffer_pool_;
  RpcServer server_;
  LockService service_{&server_};
  std::unique_ptr<RpcChannelFactory> factory_;
  std::unique_ptr<osd::StorageService> client_;
  std::unique_ptr<AdvisoryLockManager> manager_;
};

class AdvisoryLockRenewalTest : public LockServiceFixture {
 protected:
  void TearDown() override { manager_.reset(); }

  std::vector<RecordingTimerExecutor::Entry> Plans() { return timers_.entries(); }
  RecordingTimerExecutor::Entry LatestPlan() {
    std::vector<RecordingTimerExecutor::Entry> plans = Plans();
    EXPECT_FALSE(plans.empty());
    return plans.empty() ? RecordingTimerExecutor::Entry{} : plans.back();
  }
  // Waits until `count` renewals have been planned in all.
  bool WaitForPlans(size_t count) {
    return WaitUntil([&] { return timers_.size() >= count; });
  }
  // Fires the renewal timer planned last, as the wheel would once it is due.
  void FireLatestPlan() {
    const std::shared_ptr<RegisteredTimer> timer = LatestPlan().timer;
    ASSERT_NE(timer, nullptr);
    ASSERT_FALSE(timer->IsCancelled()) << "the latest plan was dropped";
    const TimerSchedule schedule = timer->ScheduleLocked(0);
    timer->Fire(Clock::Get()->GetSteadyNanos(), schedule.generation);
  }
  // Fires the planned renewal and waits until its answer has planned the next one.
  void RenewAndWaitForNextPlan() {
    const size_t planned = timers_.size();
    FireLatestPlan();
    ASSERT_TRUE(WaitForPlans(planned + 1));
  }

  RecordingTimerExecutor timers_{kRenewalTimer, RecordingTimerExecutor::Arming::kLatestDueTime};
  ScopedDefaultTimer default_timer_{&timers_};
};

// A retry is planned from the global time of the failure and scheduled a little later, so the
// delay the timer gets may be a few milliseconds short of the back-off step.
void ExpectDelaysOfAbout(const std::vector<int64_t>& delays, const std::vector<int64_t>& steps) {
  constexpr int64_t kPlanningSlackMs = 200;
  ASSERT_EQ(delays.size(), steps.size());
  for (size_t i = 0; i < steps.size(); ++i) {
    EXPECT_LE(delays[i], steps[i]) << "retry " << i;
    EXPECT_GE(delays[i], steps[i] - kPlanningSlackMs) << "retry " << i;
  }
}

TEST_F(AdvisoryLockRenewalTest, PlansRenewalBeforeTheEarliestLockTimeout) {
  const int64_t steady_before = Clock::Get()->GetSteadyCoarseMillis();
  Grant(7, 0, 100, GlobalNowMs() + 60000);
  ASSERT_EQ(Plans().size(), 1u);
  const RecordingTimerExecutor::Entry first = LatestPlan();
  EXPECT_EQ(first.timer->GetName(), kRenewalTimer);
  EXPECT_GE(first.delay_ms, 39000);
  EXPECT_LE(first.delay_ms, 40000);
  const int64_t due = first.timer->GetNextDueMs();
  EXPECT_GE(due, steady_before + 39000);
  EXPECT_LE(due, Clock::Get()->GetSteadyCoarseMillis() + 40000);

  // A later timeout never postpones the planned renewal.
  Grant(8, 200, 100, GlobalNowMs() + 90000);
  EXPECT_EQ(Plans().size(), 1u);
  EXPECT_EQ(first.timer->GetNextDueMs(), due);

  // An earlier one brings it forward: 10 s ahead is inside the renewal margin, so at once.
  Grant(9, 400, 100, GlobalNowMs() + 10000);
  ASSERT_EQ(Plans().size(), 2u);
  EXPECT_EQ(LatestPlan().delay_ms, 0);
  EXPECT_TRUE(first.timer->IsCancelled());
}

TEST_F(AdvisoryLockRenewalTest, RenewalSendsEveryLockOnceAndAdoptsTheAnswer) {
  Grant(7, 0, 100, GlobalNowMs() + 30000);
  Grant(7, 500, 10, GlobalNowMs() + 30000);
  Grant(8, 200, 100, GlobalNowMs() + 30000);
  Grant(9, 900, 10, GlobalNowMs() + 30000);
  const int64_t renewed_timeout = GlobalNowMs() + 70000;
  service_.ScriptRenewal([&](const osd::SetLockRequest&) {
    google::protobuf::RepeatedPtrField<osd::Lock> locks;
    *locks.Add() = MakeLock(OwnerId(7), 0, 100);  // owner 7 keeps one of its two locks
    *locks.Add() = MakeLock("other-client/12:7", 0, 100);
    osd::Lock lease = MakeLock(OwnerId(8), 0, -1);
    lease.set_lock_namespace(osd::Lock::EC_LEASE);
    *locks.Add() = lease;
    *locks.Add() = MakeLock("unparsable", 0, 100);
    *locks.Add() = MakeLock(OwnerId(10), 50, 5);  // an owner the table does not know yet
    return Granted(locks, renewed_timeout);
  });
  testing::LogCapture log;

  RenewAndWaitForNextPlan();

  const std::vector<osd::SetLockRequest> renewals = service_.Renewals();
  ASSERT_EQ(renewals.size(), 1u);
  EXPECT_TRUE(renewals[0].is_lock_renew());
  EXPECT_EQ(renewals[0].lock_size(), 4);
  EXPECT_EQ(service_.RenewalPriorities(), std::vector<int32_t>{4});

  ASSERT_EQ(manager_->GetLocalLocksOfOwner("7").size(), 1u);
  EXPECT_EQ(manager_->GetLocalLocksOfOwner("7")[0].offset(), 0);
  EXPECT_EQ(manager_->GetLocalLocksOfOwner("8").size(), 1u);  // only its lease came back
  EXPECT_EQ(manager_->GetLocalLocksOfOwner("9").size(), 1u);  // absent: kept
  EXPECT_EQ(manager_->GetLocalLocksOfOwner("10").size(), 1u);
  EXPECT_EQ(log.Count("owner id \"unparsable\""), 1);
  const int64_t delay = LatestPlan().delay_ms;
  EXPECT_GT(delay, 40000);
  EXPECT_LE(delay, 50000);
}

TEST_F(AdvisoryLockRenewalTest, AnswerWithoutValidTimeoutRenewsAtOnce) {
  struct Case {
    const char* name;
    std::optional<int64_t> timeout_ms;
  };
  const Case cases[] = {{"absent", std::nullopt}, {"zero", 0}, {"at the margin", 20000}};
  Grant(7, 0, 100, GlobalNowMs() + 60000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service_.ScriptRenewal([timeout = c.timeout_ms](const osd::SetLockRequest& request) {
      return Granted(request.lock(), timeout);
    });
    testing::LogCapture log;
    RenewAndWaitForNextPlan();
    EXPECT_EQ(LatestPlan().delay_ms, 0);
    EXPECT_EQ(log.Count("no valid lock timeout"), 1);
    EXPECT_EQ(manager_->GetLocalLocksOfOwner("7").size(), 1u);
  }
}

TEST_F(AdvisoryLockRenewalTest, InvalidTimeoutGivenToTheSchedulerPlansAtOnce) {
  for (const int64_t timeout : {int64_t{-5}, int64_t{0}, kRenewIfLockIsInvalidInTimeMs}) {
    SCOPED_TRACE(timeout);
    manager_ = std::make_unique<AdvisoryLockManager>(kClientUuid, kFileName);
    testing::LogCapture log;
    const size_t planned = Plans().size();
    manager_->MaybeRescheduleRenewTimer(timeout);
    ASSERT_EQ(Plans().size(), planned + 1);
    EXPECT_EQ(LatestPlan().delay_ms, 0);
    EXPECT_EQ(log.Count("Invalid lock timeout " + std::to_string(timeout)), 1);
  }
}

TEST_F(AdvisoryLockRenewalTest, FailedRenewalsBackOffLogOncePerErrorAndRecover) {
  Grant(7, 0, 100, GlobalNowMs() + 60000);
  service_.ScriptRenewalError(pbrpc::ERRNO, pbrpc::POSIX_ERROR_EAGAIN, 3);
  service_.ScriptRenewalError(pbrpc::IO_ERROR, pbrpc::POSIX_ERROR_EIO);
  service_.ScriptRenewal([](const osd::SetLockRequest& request) {
    return Granted(request.lock(), GlobalNowMs() + 60000);
  });
  service_.ScriptRenewalError(pbrpc::ERRNO, pbrpc::POSIX_ERROR_EAGAIN);
  const int64_t conflicts = testing::MetricValue("/client/locks/renew_failed_due_conflict");
  const int64_t rpc_errors = testing::MetricValue("/client/locks/renew_failed_due_rpc_error");
  testing::LogCapture log;

  std::vector<int64_t> delays;
  for (int i = 0; i < 6; ++i) {
    RenewAndWaitForNextPlan();
    delays.push_back(LatestPlan().delay_ms);
  }

  // Three conflicts and an I/O error: 1, 2, 4 and 8 s; the success plans before the timeout;
  // the conflict after it starts from 1 s again.
  ExpectDelaysOfAbout(std::vector<int64_t>(delays.begin(), delays.begin() + 4),
                      {1000, 2000, 4000, 8000});
  EXPECT_GT(delays[4], 30000);
  ExpectDelaysOfAbout({delays[5]}, {1000});
  EXPECT_EQ(testing::MetricValue("/client/locks/renew_failed_due_conflict") - conflicts, 4);
  EXPECT_EQ(testing::MetricValue("/client/locks/renew_failed_due_rpc_error") - rpc_errors, 1);
  EXPECT_EQ(log.Count("Lock conflict detected for locklist "), 2);
  EXPECT_EQ(log.Count("RPC failed for renew locklist "), 1);
  ASSERT_EQ(log.Count("is back to normal after error "), 1);
  for (const std::string& line : log.lines()) {
    if (line.find("is back to normal") != std::string::npos) {
      EXPECT_NE(line.find("IO_ERROR"), std::string::npos) << line;
    }
  }
}

TEST_F(AdvisoryLockRenewalTest, DeviceConflictBacksOffUntilTheRangeIsFree) {
  standin::StorageCluster cluster(1);
  osd::StorageService client(factory_->CreateRpcChannel({cluster.DirectTarget(1)}));
  AdvisoryLockManager manager(kClientUuid, kFileName);
  manager.SetClient(&client, /*local_only=*/false);
  manager.SetLock(7, 0, 100, /*exclusive=*/true, /*wait=*/false);
  ASSERT_EQ(cluster.Locks(1, "").size(), 1u);
  // The lock expired on the device and another client took the range.
  cluster.ClearLocks(1, "");
  cluster.PutLock(1, "", MakeLock("other-client/1:1", 0, 100));

  std::vector<int64_t> delays;
  for (int i = 0; i < 3; ++i) {
    RenewAndWaitForNextPlan();
    delays.push_back(LatestPlan().delay_ms);
  }
  ExpectDelaysOfAbout(delays, {1000, 2000, 4000});

  cluster.ClearLocks(1, "");
  RenewAndWaitForNextPlan();
  EXPECT_GT(LatestPlan().delay_ms, 30000);
  const std::vector<osd::Lock> held = cluster.Locks(1, "");
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].owner_id(), manager.MakeGlobalOwnerId(uint64_t{7}));
  const std::vector<StorageCluster::Request> renewals = cluster.requests(kSetLockProc);
  ASSERT_EQ(renewals.size(), 5u);  // the lock and four renewals
  EXPECT_TRUE(renewals.back().request.set_lock_request().is_lock_renew());
  EXPECT_EQ(renewals.back().priority, 4);
}

TEST_F(AdvisoryLockRenewalTest, RetryNeverWaitsBeyondTheLockTimeout) {
  Grant(7, 0, 100, GlobalNowMs() - 1000);  // already expired: the retries cannot wait
  service_.ScriptRenewalError(pbrpc::ERRNO, pbrpc::POSIX_ERROR_EAGAIN, 2);
  RenewAndWaitForNextPlan();
  EXPECT_EQ(LatestPlan().delay_ms, 0);
  RenewAndWaitForNextPlan();
  EXPECT_EQ(LatestPlan().delay_ms, 0);
}

TEST_F(AdvisoryLockRenewalTest, LostLocksEndRenewingAndReachTheWaiter) {
  Grant(7, 0, 100, GlobalNowMs() - 1000);  // expired: I/O must wait for the renewal
  service_.ScriptRenewalError(pbrpc::LOST_LOCK, pbrpc::POSIX_ERROR_NONE);
  const int64_t lost = testing::MetricValue("/client/locks/lost_locks");
  testing::LogCapture log;
  const size_t planned = Plans().size();

  FireLatestPlan();
  EXPECT_TRUE(manager_->WaitUntilLocksValid());

  EXPECT_TRUE(manager_->IsLocksLost());
  EXPECT_EQ(testing::MetricValue("/client/locks/lost_locks") - lost, 1);
  EXPECT_EQ(log.Count("Last successful renew: never"), 1);
  EXPECT_EQ(log.Count("could not be renewed due to error "), 1);
  manager_.reset();  // waits for the completion
  EXPECT_EQ(Plans().size(), planned);
}

TEST_F(AdvisoryLockRenewalTest, LostLockAfterSuccessTellsHowLongAgo) {
  Grant(7, 0, 100, GlobalNowMs() + 60000);
  service_.ScriptRenewal([](const osd::SetLockRequest& request) {
    return Granted(request.lock(), GlobalNowMs() - 1000);  // expired at once
  });
  service_.ScriptRenewalError(pbrpc::LOST_LOCK, pbrpc::POSIX_ERROR_NONE);
  testing::LogCapture log;
  RenewAndWaitForNextPlan();
  FireLatestPlan();
  EXPECT_TRUE(manager_->WaitUntilLocksValid());
  EXPECT_EQ(log.Count("Last successful renew: never"), 0);
  EXPECT_EQ(log.Count(" ago. Request: "), 1);
}

TEST_F(AdvisoryLockRenewalTest, ValidLocksDoNotWait) {
  Grant(7, 0, 100, GlobalNowMs() + 60000);
  const int64_t waits = testing::MetricValue("/client/locks/block_waiting_for_replay_events");
  EXPECT_FALSE(manager_->WaitUntilLocksValid());
  EXPECT_FALSE(manager_->HasTimedOutLocks());
  EXPECT_EQ(testing::MetricValue("/client/locks/block_waiting_for_replay_events"), waits);
}

TEST_F(AdvisoryLockRenewalTest, ExpiredLocksWaitForTheRenewal) {
  Grant(7, 0, 100, GlobalNowMs() - 1000);
  EXPECT_TRUE(manager_->HasTimedOutLocks());
  std::thread renewal([&] { FireLatestPlan(); });
  EXPECT_FALSE(manager_->WaitUntilLocksValid());
  renewal.join();
  EXPECT_FALSE(manager_->HasTimedOutLocks());
  EXPECT_FALSE(manager_->IsLocksLost());
}

TEST_F(AdvisoryLockRenewalTest, EmptyTableSendsNothingAndPlansNothing) {
  manager_->ExecutePeriodicRenewal();
  // A lock set afterwards is the first lock call the service sees.
  Grant(7, 0, 100, GlobalNowMs() + 60000);
  ASSERT_EQ(Plans().size(), 1u);
  RenewAndWaitForNextPlan();
  ASSERT_EQ(service_.Renewals().size(), 1u);
  EXPECT_EQ(service_.Renewals()[0].lock_size(), 1);
}

TEST_F(AdvisoryLockRenewalTest, RenewalDuringUnlockWaitsForTheUnlockToEnd) {
  Grant(7, 0, 100, GlobalNowMs() + 60000);
  Grant(8, 200, 100, GlobalNowMs() + 60000);
  service_.HoldUnlocks();
  std::thread unlock([&] { manager_->Unlock(MakeLock(OwnerId(8), 200, 100)); });
  ASSERT_TRUE(service_.WaitUntilUnlockHeld());

  FireLatestPlan();
  const size_t planned = Plans().size();
  service_.ReleaseUnlocks();
  unlock.join();
  EXPECT_TRUE(service_.Renewals().empty());

  // The unlock's end planned the skipped renewal at once; it sends the remaining lock.
  ASSERT_GT(Plans().size(), planned);
  EXPECT_EQ(LatestPlan().delay_ms, 0);
  FireLatestPlan();
  ASSERT_TRUE(service_.WaitForRenewals(1));
  const std::vector<osd::SetLockRequest> renewals = service_.Renewals();
  ASSERT_EQ(renewals[0].lock_size(), 1);
  EXPECT_EQ(renewals[0].lock(0).owner_id(), OwnerId(7));
}

TEST_F(AdvisoryLockRenewalTest, StopFlagEndsReschedulingUntilANewClient) {
  Grant(7, 0, 100, GlobalNowMs() + 60000);
  service_.ScriptRenewal([](const osd::SetLockRequest& request) {
    return Granted(request.lock(), GlobalNowMs() + 90000);
  });
  service_.ScriptRenewalError(pbrpc::ERRNO, pbrpc::POSIX_ERROR_EAGAIN);
  manager_->StopRenewalRescheduling();
  const size_t planned = Plans().size();

  FireLatestPlan();
  manager_->ExecutePeriodicRenewal();
  ASSERT_TRUE(service_.WaitForRenewals(2));
  manager_.reset();  // waits for both completions
  EXPECT_EQ(Plans().size(), planned);
}

TEST_F(AdvisoryLockRenewalTest, SetClientClearsTheStopFlag) {
  Grant(7, 0, 100, GlobalNowMs() + 60000);
  manager_->StopRenewalRescheduling();
  manager_->SetClient(client_.get(), /*local_only=*/false);
  RenewAndWaitForNextPlan();
  EXPECT_GT(LatestPlan().delay_ms, 30000);
}

// Renewals fired from their own thread while owners lock and unlock and an I/O thread waits
// for valid locks; every other renewal answer has expired already, so the waiter blocks.
TEST_F(AdvisoryLockRenewalTest, RenewalsUnlocksAndWaitersInterleave) {
  // Shared with the stand-in's answer, which may still run for a late renewal after the test
  // body has returned.
  struct Script {
    std::atomic<int> answers{0};
    std::atomic<bool> expire{true};
  };
  auto script = std::make_shared<Script>();
  std::atomic<bool>& expire = script->expire;
  service_.SetDefaultRenewal([script](const osd::SetLockRequest& request) {
    const bool expired = script->expire.load() && script->answers.fetch_add(1) % 2 == 0;
    return Granted(request.lock(), GlobalNowMs() + (expired ? -1000 : kLockLifetimeMs));
  });
  manager_->SetLock(1, 0, 10, /*exclusive=*/true, /*wait=*/false);
  std::atomic<bool> stop_waiting{false};
  std::atomic<bool> stop_renewing{false};
  std::thread renewer([&] {
    while (!stop_renewing.load()) {
      manager_->ExecutePeriodicRenewal();
      std::this_thread::sleep_for(1ms);  // pacing only
    }
  });
  std::thread waiter([&] {
    while (!stop_waiting.load()) EXPECT_FALSE(manager_->WaitUntilLocksValid());
  });
  for (uint64_t round = 0; round < 30; ++round) {
    const uint64_t owner = 2 + round % 3;
    const int64_t offset = 100 * static_cast<int64_t>(owner);
    manager_->SetLock(owner, offset, 10, /*exclusive=*/true, /*wait=*/false);
    manager_->ReleaseLock(owner, offset, 10, /*exclusive=*/true);
  }
  EXPECT_TRUE(service_.WaitForRenewals(4));
  expire.store(false);  // the waiter's last wait ends with a valid renewal
  stop_waiting.store(true);
  waiter.join();
  stop_renewing.store(true);
  renewer.join();
  manager_->StopRenewalRescheduling();

  EXPECT_EQ(manager_->CountLocalLocks(), 1);
  EXPECT_FALSE(manager_->IsLocksLost());
  for (const osd::SetLockRequest& renewal : service_.Renewals()) {
    ASSERT_GE(renewal.lock_size(), 1);
    EXPECT_EQ(renewal.lock(0).owner_id().rfind(kClientUuid, 0), 0u);
  }
}

}  // namespace advisory_lock_renewal_test
}  // namespace kelvane

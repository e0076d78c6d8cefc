// The lease of a coded segment over six stand-in storage devices: acquisition (fast and
// negotiated, in the retry modes that give up and the one that waits), conflicts, references,
// unlock, the renewal cadence, lost locks, devices without lease support, and renewals,
// acquisitions and unlocks of one holder running together.
#include "ec/ec_lease_holder.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "base/kelvane_exception.h"
#include "data/STORAGESERVICE.rpc.h"
#include "ec/ec_options.h"
#include "ec/ec_state_holder.h"
#include "net/scoped_global_buffer_pool.h"
#include "rpc/rpc_channel.h"
#include "rpc/rpc_channel_factory.h"
#include "standin/storage_service.h"
#include "testing/log_capture.h"
#include "testing/loopback_channel_factory.h"
#include "testing/metric_values.h"
#include "testing/scoped_option.h"
#include "threads/rpc_retry_mode.h"
#include "util/open_file_info.h"

namespace kelvane {
namespace ec_lease_holder_test {

using namespace std::chrono_literals;
using standin::StorageCluster;

constexpr int kDataStripes = 4;
constexpr int kStripes = 6;
const char kRoundsPath[] = "/client/erasure_coding/lease_negotiation_rounds";

// One 4+2 segment whose stripe i lives on device i + 1 (one stripe file per device).
class EcLeaseHolderTest : public ::testing::Test {
 protected:
  EcLeaseHolderTest() {
    factory_ = testing::StartLoopbackChannelFactory(kRetryNever);
    for (int64_t device = 1; device <= kStripes; ++device) {
      clients_.push_back(std::make_unique<osd::StorageService>(
          factory_->CreateRpcChannel({cluster_.DirectTarget(device)})));
    }
  }
  ~EcLeaseHolderTest() override {
    holders_.clear();
    states_.clear();
    clients_.clear();
    factory_->Stop();
  }

  // A holder of segment `segment_no` that reports to `record` when one is given.
  EcLeaseHolder* NewHolder(std::shared_ptr<OpenFileInfo> record = nullptr, int segment_no = 0) {
    states_.push_back(std::make_unique<EcStateHolder>("file", 0, 4 * 1000 * 4096, kDataStripes,
                                                      kStripes - kDataStripes, 4096, 4096, 1,
                                                      1000, false, 1, nullptr));
    std::vector<EcLeaseStripe> stripes;
    for (const auto& client : clients_) stripes.push_back(EcLeaseStripe{client.get(), 0});
    holders_.push_back(std::make_unique<EcLeaseHolder>(states_.back().get(), std::move(stripes),
                                                       kDataStripes, "file", segment_no,
                                                       "client-a", std::move(record)));
    return holders_.back().get();
  }

  // The EC_LEASE locks each device holds on its stripe file.
  std::vector<std::vector<osd::Lock>> LeaseLocks() const {
    std::vector<std::vector<osd::Lock>> out;
    for (int64_t device = 1; device <= kStripes; ++device) {
      std::vector<osd::Lock> locks;
      for (const osd::Lock& lock : cluster_.Locks(device, "")) {
        if (lock.lock_namespace() == osd::Lock::EC_LEASE) locks.push_back(lock);
      }
      out.push_back(std::move(locks));
    }
    return out;
  }

  // The lease renewals the devices received so far (setLock with is_lock_renew).
  std::vector<StorageCluster::Request> Renewals() const {
    std::vector<StorageCluster::Request> out;
    for (const StorageCluster::Request& sent : cluster_.requests(StorageCluster::kSetLockProcId)) {
      if (sent.request.set_lock_request().is_lock_renew()) out.push_back(sent);
    }
    return out;
  }

  // Waits (up to 30 s) until `done` holds; answers arrive on other threads.
  static bool Eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  static EcLeaseReference AcquireFast(EcLeaseHolder* holder) {
    WriteResponses responses(kStripes);
    return holder->TryAcquireFastLease(/*exclusive=*/true, &responses);
  }

  ScopedGlobalBufferPool buffer_pool_;
  StorageCluster cluster_{kStripes};
  std::unique_ptr<RpcChannelFactory> factory_;
  std::vector<std::unique_ptr<osd::StorageService>> clients_;
  std::vector<std::unique_ptr<EcStateHolder>> states_;
  std::vector<std::unique_ptr<EcLeaseHolder>> holders_;
};

TEST_F(EcLeaseHolderTest, FastLeaseLocksEveryStripeAndUnlockWaitsForTheLastReference) {
  EcLeaseHolder* holder = NewHolder();
  const int64_t active_before = GetEcMetrics().current_active_segment_leases.Get();
  {
    EcLeaseReference reference = AcquireFast(holder);
    EXPECT_TRUE(holder->HasLease());
    EXPECT_EQ(holder->DebugString(), "0:L 1:L 2:L 3:L 4:L 5:L ");
    EXPECT_EQ(GetEcMetrics().current_active_segment_leases.Get(), active_before + 1);
    const std::regex owner_form("client-a/" + std::to_string(getpid()) + ":[0-9]+");
    for (const std::vector<osd::Lock>& locks : LeaseLocks()) {
      ASSERT_EQ(locks.size(), 1u);
      EXPECT_TRUE(std::regex_match(locks[0].owner_id(), owner_form)) << locks[0].owner_id();
      EXPECT_EQ(locks[0].owner_id(), holder->GetLockOwnerId());
      EXPECT_EQ(locks[0].length(), -1);
      EXPECT_EQ(locks[0].offset(), 0);
    }
    // A living reference keeps the lease: nothing is sent.
    holder->Unlock();
    EXPECT_TRUE(cluster_.requests(StorageCluster::kUnlockProcId).empty());
    EXPECT_TRUE(holder->HasLease());
  }
  holder->Unlock();
  EXPECT_EQ(cluster_.requests(StorageCluster::kUnlockProcId).size(), 6u);
  for (const std::vector<osd::Lock>& locks : LeaseLocks()) EXPECT_TRUE(locks.empty());
  EXPECT_FALSE(holder->HasLease());
  EXPECT_EQ(holder->DebugString(), "0:_ 1:_ 2:_ 3:_ 4:_ 5:_ ");
  EXPECT_EQ(GetEcMetrics().current_active_segment_leases.Get(), active_before);
  EXPECT_THROW(holder->GetLeaseReference(), KelvaneException);
}

// The open file's record shows the lease under the holder's segment number, replaced on
// every change; other segments' entries stay.
TEST_F(EcLeaseHolderTest, LeaseTextReachesTheRecordUnderTheSegmentNumber) {
  auto record = std::make_shared<OpenFileInfo>();
  record->SetEcLease(0, "segment 0");
  EcLeaseHolder* holder = NewHolder(record, /*segment_no=*/2);
  {
    EcLeaseReference reference = AcquireFast(holder);
    EXPECT_EQ(record->ec_leases(),
              (std::map<int32_t, std::string>{{0, "segment 0"}, {2, "0:L 1:L 2:L 3:L 4:L 5:L "}}));
  }
  holder->Unlock();
  EXPECT_EQ(record->ec_leases(),
            (std::map<int32_t, std::string>{{0, "segment 0"}, {2, "0:_ 1:_ 2:_ 3:_ 4:_ 5:_ "}}));
  EXPECT_TRUE(record->ec_states().empty());  // the state holder was given no record
}

TEST_F(EcLeaseHolderTest, FastLeaseInUseFailsAndGivesBackWhatItGot) {
  EcLeaseHolder* first = NewHolder();
  EcLeaseHolder* second = NewHolder();
  EXPECT_NE(first->GetLockOwnerId(), second->GetLockOwnerId());
  // Another client holds only stripe 3: the second holder gets five locks, then returns them.
  cluster_.PutLock(4, "", standin::MakeLock(first->GetLockOwnerId(), 0, -1, true,
                                            osd::Lock::EC_LEASE));
  try {
    AcquireFast(second);
    FAIL() << "acquired a lease in use";
  } catch (const EcErrorException& e) {
    EXPECT_EQ(e.posix_errno(), EAGAIN);
    EXPECT_EQ(e.ec_error(), EcErrorException::LEASE_LOCKED);
    EXPECT_EQ(std::string(e.what()),
              "Cannot acquire lease for file file as it is currently in use.");
  }
  EXPECT_FALSE(second->HasLease());
  const std::vector<std::vector<osd::Lock>> locks = LeaseLocks();
  for (int stripe = 0; stripe < kStripes; ++stripe) {
    if (stripe == 3) {
      ASSERT_EQ(locks[stripe].size(), 1u);
      EXPECT_EQ(locks[stripe][0].owner_id(), first->GetLockOwnerId());
    } else {
      EXPECT_TRUE(locks[stripe].empty()) << "stripe " << stripe;
    }
  }
}

TEST_F(EcLeaseHolderTest, NegotiationGivesUpAfterOneRoundWithoutRetries) {
  EcLeaseHolder* first = NewHolder();
  EcLeaseReference held = AcquireFast(first);
  for (const RpcRetryMode retry_mode : {kRetryOnlyRedirect, kRetryNever}) {
    SCOPED_TRACE(static_cast<int>(retry_mode));
    EcLeaseHolder* second = NewHolder();
    testing::LogCapture log;
    ScopedRpcRetryMode mode(retry_mode, /*force=*/true);
    WriteResponses responses(kStripes);
    try {
      second->AcquireLease(/*exclusive=*/true, &responses);
      ADD_FAILURE() << "acquired a lease in use";
    } catch (const PosixErrorException& e) {
      EXPECT_EQ(e.posix_errno(), EAGAIN);
      EXPECT_EQ(std::string(e.what()), "Could not acquire lease");
    }
    // One round: one waiting request per stripe, all refused, then the error line.
    int asked = 0;
    for (const StorageCluster::Request& sent :
         cluster_.requests(StorageCluster::kGetFileSizeProcId)) {
      const osd::SetLockRequest& set = sent.request.set_lock_request();
      if (set.lock(0).owner_id() != second->GetLockOwnerId()) continue;
      ++asked;
      EXPECT_TRUE(set.wait_for_lock());
    }
    EXPECT_EQ(asked, kStripes);
    EXPECT_EQ(log.Count("Could not acquire lease for file: 0:C 1:C 2:C 3:C 4:C 5:C "), 1);
    EXPECT_FALSE(second->HasLease());
    EXPECT_EQ(second->DebugString(), "0:_ 1:_ 2:_ 3:_ 4:_ 5:_ ");
  }
  EXPECT_TRUE(first->HasLease());
  for (const std::vector<osd::Lock>& locks : LeaseLocks()) {
    ASSERT_EQ(locks.size(), 1u);
    EXPECT_EQ(locks[0].owner_id(), first->GetLockOwnerId());
  }
}

TEST_F(EcLeaseHolderTest, NegotiationRetryingForeverWinsOnceTheHolderUnlocks) {
  testing::ScopedOption<float> delay(&kEcInitialRetryDelay, 0.05f);
  EcLeaseHolder* first = NewHolder();
  EcLeaseHolder* second = NewHolder();
  GetEcMetrics();
  const int64_t rounds_before = testing::HistogramCount(kRoundsPath);
  const int64_t round_sum_before = testing::HistogramSum(kRoundsPath);
  std::optional<EcLeaseReference> held(AcquireFast(first));
  std::atomic<bool> acquired{false};
  std::thread negotiator([&] {
    ScopedRpcRetryMode mode(kRetryForever, /*force=*/true);
    WriteResponses responses(kStripes);
    acquired = second->AcquireLease(/*exclusive=*/true, &responses).second;
  });
  // The first holder's six requests, then two refused rounds of the second.
  ASSERT_TRUE(cluster_.WaitForRequests(StorageCluster::kGetFileSizeProcId, 3 * kStripes, 30s));
  held.reset();
  first->Unlock();
  negotiator.join();
  EXPECT_TRUE(acquired);
  EXPECT_TRUE(second->HasLease());
  // A round in flight while the first holder's unlocks arrive may find one device still
  // locked; five locks make a 4+2 lease.
  int held_by_second = 0;
  for (const std::vector<osd::Lock>& locks : LeaseLocks()) {
    ASSERT_LE(locks.size(), 1u);
    if (locks.empty()) continue;
    EXPECT_EQ(locks[0].owner_id(), second->GetLockOwnerId());
    ++held_by_second;
  }
  EXPECT_GE(held_by_second, kStripes - 1);
  // One sample: the number of the winning round, past the two refused ones.
  EXPECT_EQ(testing::HistogramCount(kRoundsPath) - rounds_before, 1);
  EXPECT_GE(testing::HistogramSum(kRoundsPath) - round_sum_before, 2);
  second->Unlock();
}

TEST_F(EcLeaseHolderTest, LostLockOnRenewalIsReacquiredOnceThenTheStripeIsOutdated) {
  // Longer than a fast acquisition takes on a busy machine (500 ms was not, under a full test
  // run): a renewal round that overtook the acquisition would find stripes not yet locked and
  // give stripe 2 up without reacquiring.
  const int interval_before = kEcLeaseRenewalIntervalMs.Get();
  kEcLeaseRenewalIntervalMs.Set(2000);
  EcLeaseHolder* holder = NewHolder();
  testing::LogCapture log;
  // Stripe 2's first renewal and its one reacquisition both hear that the lock is lost.
  StorageCluster::Fault lost;
  lost.device_id = 3;
  lost.proc_id = StorageCluster::kSetLockProcId;
  lost.error_type = pbrpc::LOST_LOCK;
  lost.count = 2;
  cluster_.AddFault(lost);
  EcLeaseReference reference = AcquireFast(holder);
  auto sent_to_stripe = [this] {
    std::vector<osd::StorageServiceRequest> out;
    for (const StorageCluster::Request& sent : cluster_.requests(StorageCluster::kSetLockProcId)) {
      if (sent.device_id == 3) out.push_back(sent.request);
    }
    return out;
  };
  // Requests to the other devices keep coming; the stripe's second one may never come if the
  // stripe was given up, so the wait is bounded by a count of renewal rounds.
  for (size_t seen = 1; sent_to_stripe().size() < 2 && seen < 40 * kStripes; ++seen) {
    ASSERT_TRUE(cluster_.WaitForRequests(StorageCluster::kSetLockProcId, seen, 30s));
  }
  kEcLeaseRenewalIntervalMs.Set(interval_before);
  const std::vector<osd::StorageServiceRequest> to_stripe = sent_to_stripe();
  ASSERT_GE(to_stripe.size(), 2u);
  EXPECT_TRUE(to_stripe[0].set_lock_request().is_lock_renew());
  EXPECT_FALSE(to_stripe[1].set_lock_request().is_lock_renew());
  EXPECT_FALSE(to_stripe[1].set_lock_request().wait_for_lock());
  // The stripe shows X from the first answer on; the second one makes its state outdated.
  EcStateHolder* state = states_.back().get();
  for (int i = 0; i < 3000 && state->GetStripeHealth(2) != StripeHealth::OUTDATED; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(state->GetStripeHealth(2), StripeHealth::OUTDATED);
  EXPECT_EQ(holder->DebugString(), "0:L 1:L 2:X 3:L 4:L 5:L ");
  EXPECT_EQ(sent_to_stripe().size(), 2u);  // nothing more is sent for a lost stripe
  EXPECT_TRUE(holder->HasLease());  // five of six locked still make the lease
  EXPECT_EQ(log.Count("Reacquire lease for stripe 2 as segment lease is still valid. Last "
                      "successful renew: never"),
            1);
  EXPECT_EQ(log.Count("Lease for stripe 2 of file file is considered lost. If too many stripes "
                      "are lost, the file will become inaccessible and must be reopened. Last "
                      "successful renew: "),
            1);
  holder->StopRenewalTimer();
}

TEST_F(EcLeaseHolderTest, DevicesSeeRenewalsEveryInterval) {
  testing::ScopedOption<int> interval(&kEcLeaseRenewalIntervalMs, 200);
  EcLeaseHolder* holder = NewHolder();
  EcLeaseReference reference = AcquireFast(holder);
  auto rounds_seen = [this](size_t rounds) {
    return cluster_.WaitForRequests(StorageCluster::kSetLockProcId, rounds * kStripes, 30s);
  };
  ASSERT_TRUE(rounds_seen(1));
  const auto first_round = std::chrono::steady_clock::now();
  constexpr int kIntervals = 4;
  ASSERT_TRUE(rounds_seen(1 + kIntervals));
  const auto elapsed = std::chrono::steady_clock::now() - first_round;
  holder->StopRenewalTimer();
  // About the interval: the timer wheel may fire a little early, a busy machine late.
  EXPECT_GE(elapsed, kIntervals * 150ms);
  EXPECT_LT(elapsed, kIntervals * 2000ms);
  const std::vector<StorageCluster::Request> renewals = Renewals();
  ASSERT_GE(renewals.size(), static_cast<size_t>((1 + kIntervals) * kStripes));
  std::vector<int> per_device(kStripes + 1, 0);
  for (const StorageCluster::Request& sent : renewals) {
    ++per_device[sent.device_id];
    EXPECT_EQ(sent.priority, 4);
    ASSERT_EQ(sent.request.set_lock_request().lock_size(), 1);
    EXPECT_EQ(sent.request.set_lock_request().lock(0).owner_id(), holder->GetLockOwnerId());
    EXPECT_EQ(sent.request.set_lock_request().lock(0).lock_namespace(), osd::Lock::EC_LEASE);
  }
  // Every device is renewed every round. On a busy machine one device's request of a round
  // may arrive after another's of the next round, so a device may lag by one round.
  for (int device = 1; device <= kStripes; ++device) {
    EXPECT_GE(per_device[device], kIntervals) << "device " << device;
  }
}

TEST_F(EcLeaseHolderTest, OldServiceLeavesItsStripeUnavailable) {
  cluster_.SetOldService(kStripes, true);
  EcLeaseHolder* holder = NewHolder();
  testing::LogCapture log;
  EcLeaseReference reference = AcquireFast(holder);
  EXPECT_TRUE(holder->HasLease());  // five locks make a 4+2 lease
  EXPECT_EQ(holder->DebugString(), "0:L 1:L 2:L 3:L 4:L 5:U ");
  EXPECT_EQ(log.Count(" Client cannot create ec lease for file file due to a protocol error. "
                      "Most likely, the data services require an update to at least the "
                      "client's version."),
            1);
  EXPECT_TRUE(LeaseLocks()[kStripes - 1].empty());
  EXPECT_EQ(states_.back()->GetStripeHealth(kStripes - 1), StripeHealth::UNKNOWN);
}

TEST_F(EcLeaseHolderTest, FailedFastLeaseGivesBackItsLocksWhileAStaleReferenceLives) {
  testing::ScopedOption<int> interval(&kEcLeaseRenewalIntervalMs, 100);
  EcLeaseHolder* holder = NewHolder();
  const int64_t active_before = GetEcMetrics().current_active_segment_leases.Get();
  EcLeaseReference stale = AcquireFast(holder);
  // Then stripes 0..2 lose their locks on renewal and on reacquisition: three of six is too
  // few. Not before: a busy machine may stretch the acquisition past the first renewals.
  for (int64_t device = 1; device <= 3; ++device) {
    StorageCluster::Fault lost;
    lost.device_id = device;
    lost.proc_id = StorageCluster::kSetLockProcId;
    lost.error_type = pbrpc::LOST_LOCK;
    lost.count = 2;
    cluster_.AddFault(lost);
  }
  ASSERT_TRUE(Eventually([&] { return holder->DebugString() == "0:X 1:X 2:X 3:L 4:L 5:L "; }))
      << holder->DebugString();
  EXPECT_FALSE(holder->HasLease());
  holder->StopRenewalTimer();
  holder->Unlock();  // refused while the reference lives; returns once no renewal is out
  cluster_.ClearFaults();
  StorageCluster::Fault busy;
  busy.device_id = 4;
  busy.proc_id = StorageCluster::kGetFileSizeProcId;
  busy.posix_errno = pbrpc::POSIX_ERROR_EAGAIN;
  cluster_.AddFault(busy);
  const size_t unlocks_before = cluster_.requests(StorageCluster::kUnlockProcId).size();
  try {
    AcquireFast(holder);
    FAIL() << "acquired a lease in use";
  } catch (const EcErrorException& e) {
    EXPECT_EQ(e.ec_error(), EcErrorException::LEASE_LOCKED);
  }
  // The five locks of this attempt went back; stripe 3 was refused and keeps the old one.
  EXPECT_EQ(cluster_.requests(StorageCluster::kUnlockProcId).size() - unlocks_before, 5u);
  const std::vector<std::vector<osd::Lock>> locks = LeaseLocks();
  for (int stripe = 0; stripe < kStripes; ++stripe) {
    EXPECT_EQ(locks[stripe].size(), stripe == 3 ? 1u : 0u) << "stripe " << stripe;
  }
  EXPECT_EQ(holder->DebugString(), "0:_ 1:_ 2:_ 3:_ 4:_ 5:_ ");
  EXPECT_FALSE(holder->HasLease());
  EXPECT_EQ(GetEcMetrics().current_active_segment_leases.Get(), active_before);
}

// Renewal answers land on the RPC threads while one thread acquires and unlocks the lease
// and another reads its state.
TEST_F(EcLeaseHolderTest, RenewalsAcquisitionsAndUnlocksOfOneHolderRunTogether) {
  testing::ScopedOption<int> interval(&kEcLeaseRenewalIntervalMs, 5);
  EcLeaseHolder* holder = NewHolder();
  const int64_t active_before = GetEcMetrics().current_active_segment_leases.Get();
  // Stopped and joined on every way out of the test, a failed assertion's among them.
  std::jthread reader([holder](std::stop_token stop) {
    while (!stop.stop_requested()) {
      holder->HasLease();
      holder->DebugString();
      holder->GetUnusedTimeMs();
      std::this_thread::yield();
    }
  });
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    const size_t sets_before = cluster_.requests(StorageCluster::kSetLockProcId).size();
    {
      WriteResponses responses(kStripes);
      EcLeaseReference reference = i % 2 == 0
                                       ? holder->TryAcquireFastLease(true, &responses)
                                       : holder->AcquireLease(true, &responses).first;
      // Unlock while renewals go on.
      ASSERT_TRUE(cluster_.WaitForRequests(StorageCluster::kSetLockProcId,
                                           sets_before + kStripes, 30s));
    }
    holder->Unlock();
    EXPECT_FALSE(holder->HasLease());
    for (const std::vector<osd::Lock>& locks : LeaseLocks()) EXPECT_TRUE(locks.empty());
  }
  reader.request_stop();
  reader.join();
  EXPECT_EQ(GetEcMetrics().current_active_segment_leases.Get(), active_before);
}

TEST(EcLeaseNegotiationWaitTest, WaitGrowsWithTheLockedStripes) {
  EcLeaseHolder holder(nullptr, std::vector<EcLeaseStripe>(kStripes), kDataStripes, "file", 0,
                       "client", nullptr);
  using S = StripeLeaseState;
  const S l = S::LOCKED;
  const S w = S::WAITING;
  EXPECT_EQ(holder.GetNegotiationWaitMs({l, l, w, w, w, w}), 523);
  EXPECT_EQ(holder.GetNegotiationWaitMs({l, l, l, l, l, l}), 2000);
  EXPECT_EQ(holder.GetNegotiationWaitMs({w, w, w, w, w, w}), 0);
  // 64 + 64 stripes: no overflow, monotone in the locked prefix, within X*W .. X*(W + 2).
  std::vector<S> states(128, w);
  int64_t previous = 0;
  for (int locked = 1; locked <= 128; ++locked) {
    states[locked - 1] = l;
    const int64_t wait = holder.GetNegotiationWaitMs(states);
    EXPECT_GE(wait, previous);
    EXPECT_GE(wait, 250 * locked);
    EXPECT_LE(wait, 250 * (locked + 2));
    previous = wait;
  }
}

}  // namespace ec_lease_holder_test
}  // namespace kelvane

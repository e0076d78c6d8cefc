// The lease of a coded segment over six stand-in storage devices: acquisition, conflicts,
// references, unlock, lost locks on renewal and the negotiation wait.
#include "ec/ec_lease_holder.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <regex>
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
#include "testing/loopback_channel_factory.h"
#include "threads/rpc_retry_mode.h"
#include "util/open_file_info.h"

namespace kelvane {
namespace ec_lease_holder_test {

using namespace std::chrono_literals;
using standin::StorageCluster;

constexpr int kDataStripes = 4;
constexpr int kStripes = 6;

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
  EcLeaseHolder* second = NewHolder();
  EcLeaseReference held = AcquireFast(first);
  ScopedRpcRetryMode mode(kRetryOnlyRedirect, /*force=*/true);
  WriteResponses responses(kStripes);
  try {
    second->AcquireLease(/*exclusive=*/true, &responses);
    FAIL() << "acquired a lease in use";
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(e.posix_errno(), EAGAIN);
  }
  EXPECT_FALSE(second->HasLease());
  EXPECT_TRUE(first->HasLease());
  for (const std::vector<osd::Lock>& locks : LeaseLocks()) {
    ASSERT_EQ(locks.size(), 1u);
    EXPECT_EQ(locks[0].owner_id(), first->GetLockOwnerId());
  }
}

TEST_F(EcLeaseHolderTest, LostLockOnRenewalIsReacquiredOnceThenTheStripeIsOutdated) {
  const int interval_before = kEcLeaseRenewalIntervalMs.Get();
  kEcLeaseRenewalIntervalMs.Set(100);
  EcLeaseHolder* holder = NewHolder();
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
  for (size_t seen = 1; sent_to_stripe().size() < 2; ++seen) {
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
  holder->StopRenewalTimer();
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

#include "file/advisory_lock_manager.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/kelvane_exception.h"
#include "data/STORAGESERVICE.rpc.h"
#include "file/file_options.h"
#include "net/scoped_global_buffer_pool.h"
#include "net/ssl_options.h"
#include "rpc/rpc_channel.h"
#include "rpc/rpc_channel_factory.h"
#include "rpc/rpc_options.h"
#include "standin/storage_service.h"
#include "testing/log_capture.h"
#include "testing/loopback_channel_factory.h"
#include "testing/test_operation_context.h"
#include "threads/operation_context.h"
#include "threads/rpc_retry_mode.h"
#include "time/time_sync.h"
#include "util/open_file_info.h"

namespace kelvane {
namespace advisory_lock_manager_test {

using namespace std::chrono_literals;
using standin::MakeLock;
using standin::StorageCluster;

constexpr char kUuid[] = "client-a";
constexpr char kFileId[] = "file-1";

// The errno and text of the PosixErrorException `call` throws; nothing when it returns.
struct PosixFailure {
  int32_t posix_errno;
  std::string text;
};
std::optional<PosixFailure> PosixFailureOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const PosixErrorException& error) {
    // The text is copied into a string because what() points into an exception that ends with this
    // block. Other exception types pass through and fail the test.
    return PosixFailure{error.posix_errno(), error.what()};
  }
  return std::nullopt;
}

// ---- Owner ids and conflict rules ----

TEST(AdvisoryLockOwnerIdTest, GlobalIdsAreBuiltAndTakenApart) {
  EXPECT_EQ(MakeGlobalOwnerId("c", 1234, "7"), "c/1234:7");
  EXPECT_EQ(MakeGlobalOwnerId("c", -5, "IMPLICIT"), "c/-5:IMPLICIT");

  // The uuid is the text before the first '/' or ':', and a second colon changes nothing. An id
  // with no delimiter yields an empty uuid, not the whole text.
  const struct {
    const char* id;
    const char* uuid;
  } cases[] = {
      {"c:7", "c"},          {"c/1234:7", "c"}, {"c/12:3:4", "c"},
      {"/1234:7", ""},       {":7", ""},        {"no-delimiter", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetClientUuidFromGlobalOwnerId(c.id), c.uuid) << c.id;
  }

  AdvisoryLockManager manager("c", "/f");
  EXPECT_EQ(manager.MakeGlobalOwnerId(uint64_t{7}), "c/" + std::to_string(getpid()) + ":7");
  // This local part is the largest uint64_t and still parses. One more, tried below, overflows and
  // surfaces as std::out_of_range, while text such as x7 raises a KelvaneException.
  EXPECT_EQ(manager.GetLocalOwnerId("c/1234:18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(manager.GetLocalOwnerIdAsString("c/1234:IMPLICIT"), "IMPLICIT");
  testing::LogCapture capture;
  try {
    manager.GetLocalOwnerId("c/1234:x7");
    ADD_FAILURE() << "a text owner was taken as a number";
  } catch (const KelvaneException& error) {
    EXPECT_STREQ(error.what(), "Invalid lock owner c/1234:x7");
  }
  EXPECT_EQ(capture.Count("Cannot parse lock owner: c/1234:x7 for file /f"), 1);
  EXPECT_THROW(manager.GetLocalOwnerId("c/1234:18446744073709551616"), std::out_of_range);
  for (const char* invalid : {"c/1234:", "c-without-local-part"}) {
    EXPECT_THROW(manager.GetLocalOwnerIdAsString(invalid), KelvaneException) << invalid;
  }
  EXPECT_EQ(capture.Count("Invalid global owner id: c/1234: file: /f"), 1);
}

TEST(AdvisoryLockRulesTest, ConflictsNeedNamespaceOwnerTypeAndOverlap) {
  constexpr int64_t kMax = INT64_MAX;
  // MakeLock takes owner, offset, length and exclusivity. Ranges are half-open, so [0, 10) and
  // [10, 20) only touch. A length of -1 reaches to the end of the file and a length of 0 covers
  // nothing. The rows near INT64_MAX stay representable: kMax - 10 plus 10 is exactly kMax.
  const struct {
    const char* name;
    osd::Lock a;
    osd::Lock b;
    bool overlap;
    bool conflict;
  } cases[] = {
      {"overlapping exclusive", MakeLock("x", 0, 10, true), MakeLock("y", 5, 10, true), true, true},
      {"exclusive over shared", MakeLock("x", 0, 10, false), MakeLock("y", 9, 1, true), true, true},
      {"two shared", MakeLock("x", 0, 10, false), MakeLock("y", 0, 10, false), true, false},
      {"adjacent", MakeLock("x", 0, 10, true), MakeLock("y", 10, 10, true), false, false},
      {"same owner", MakeLock("x", 0, 10, true), MakeLock("x", 5, 10, true), true, false},
      {"other namespace", MakeLock("x", 0, -1, true),
       MakeLock("y", 5, 1, true, osd::Lock::IMPLICIT), true, false},
      {"open-ended covers all", MakeLock("x", 0, -1, true), MakeLock("y", kMax - 1, 1, false),
       true, true},
      {"open-ended starts later", MakeLock("x", 100, -1, true), MakeLock("y", 0, 100, true),
       false, false},
      {"two open-ended", MakeLock("x", kMax - 1, -1, true), MakeLock("y", 7, -1, true), true,
       true},
      {"ends at the largest offset", MakeLock("x", kMax - 10, 10, true),
       MakeLock("y", kMax - 1, 1, true), true, true},
      {"ends before the largest offset", MakeLock("x", kMax - 10, 5, true),
       MakeLock("y", kMax - 1, 1, true), false, false},
      {"empty range", MakeLock("x", 5, 0, true), MakeLock("y", 0, 10, true), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both relations are symmetric, so each pair is tried in both orders.
    EXPECT_EQ(LockRangesOverlap(c.a, c.b), c.overlap);
    EXPECT_EQ(LockRangesOverlap(c.b, c.a), c.overlap);
    EXPECT_EQ(LocksConflict(c.a, c.b), c.conflict);
    EXPECT_EQ(LocksConflict(c.b, c.a), c.conflict);
  }
  // An equal owner and range do not make two locks the same: the exclusive flag and the namespace
  // count too.
  osd::Lock held = MakeLock("x", 0, 10, true);
  EXPECT_TRUE(IsSameLock(held, MakeLock("x", 0, 10, true)));
  EXPECT_FALSE(IsSameLock(held, MakeLock("x", 0, 10, false)));
  EXPECT_FALSE(IsSameLock(held, MakeLock("x", 0, 10, true, osd::Lock::IMPLICIT)));
}

// The kernel's verdicts on the same pairs: the python script holds the first lock in one
// process and tries the second without waiting from another; "1" means it was refused.
TEST(AdvisoryLockRulesTest, VerdictsAgreeWithTheKernel) {
  struct Case {
    int64_t offset_a, length_a;
    bool exclusive_a;
    int64_t offset_b, length_b;
    bool exclusive_b;
  };
  // The verdicts come out as 1, 0, 1, 1, 0, 1: the fifth pair only touches at byte 10, while the
  // sixth shares byte 9. A length of 0 has fcntl's meaning here, to the end of the file.
  const std::vector<Case> cases = {
      {0, 10, true, 5, 10, true},   {0, 10, false, 5, 10, false}, {0, 0, true, 4096, 7, false},
      {0, 0, false, 100, 1, true},  {0, 10, true, 10, 10, true},  {0, 10, true, 9, 2, false},
  };
  // mkstemp replaces the X's in place, so the path must be a writable array. The script opens the
  // file itself, so this descriptor is closed at once.
  char path[] = "/tmp/advisory_lock_kernel_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  std::string command = "python3 - " + std::string(path);
  for (const Case& c : cases) {
    command += " " + std::to_string(c.offset_a) + "," + std::to_string(c.length_a) + "," +
               (c.exclusive_a ? "1" : "0") + "," + std::to_string(c.offset_b) + "," +
               std::to_string(c.length_b) + "," + (c.exclusive_b ? "1" : "0");
  }
  // The quoted EOF keeps the shell from expanding anything in the script. fcntl locks belong to a
  // process and are not inherited through fork, so the child competes with its parent as a
  // stranger would, and LOCK_NB turns a wait into an error. The child leaves with os._exit, which
  // does not flush the output buffer it inherited, so earlier verdicts are not printed twice.
  // Closing fd drops the parent's lock before the next case.
  command += " <<'EOF'\n"
             "import fcntl, os, sys\n"
             "path = sys.argv[1]\n"
             "for case in sys.argv[2:]:\n"
             "    oa, la, xa, ob, lb, xb = (int(v) for v in case.split(','))\n"
             "    fd = os.open(path, os.O_RDWR)\n"
             "    fcntl.lockf(fd, fcntl.LOCK_EX if xa else fcntl.LOCK_SH, la, oa)\n"
             "    pid = os.fork()\n"
             "    if pid == 0:\n"
             "        other = os.open(path, os.O_RDWR)\n"
             "        try:\n"
             "            fcntl.lockf(other, (fcntl.LOCK_EX if xb else fcntl.LOCK_SH) | "
             "fcntl.LOCK_NB, lb, ob)\n"
             "            os._exit(0)\n"
             "        except OSError:\n"
             "            os._exit(1)\n"
             "    _, status = os.waitpid(pid, 0)\n"
             "    print(os.waitstatus_to_exitcode(status))\n"
             "    os.close(fd)\n"
             "EOF";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[256];
  while (fgets(buffer, sizeof(buffer), pipe) != nullptr) output += buffer;
  const int status = pclose(pipe);
  unlink(path);
  // Only a script that failed before printing anything skips the test. One that breaks off midway
  // has printed too few lines and fails the comparison below.
  if (status != 0 && output.empty()) GTEST_SKIP() << "python3 could not run the kernel check";
  std::string expected;
  for (const Case& c : cases) {
    // As the manager builds them: a length of 0 means to the end of the file.
    const osd::Lock a = MakeLock("c/1:1", c.offset_a, c.length_a == 0 ? -1 : c.length_a,
                                 c.exclusive_a);
    // The owners must differ, as the two processes do in the script, because locks of one owner do
    // not conflict.
    const osd::Lock b = MakeLock("c/1:2", c.offset_b, c.length_b == 0 ? -1 : c.length_b,
                                 c.exclusive_b);
    expected += LocksConflict(a, b) ? "1\n" : "0\n";
  }
  EXPECT_EQ(output, expected);
  // The table is not one-sided: it has conflicts and non-conflicts.
  EXPECT_NE(expected.find('1'), std::string::npos);
  EXPECT_NE(expected.find('0'), std::string::npos);
}

// ---- The manager over a real channel to a stand-in storage device ----

class AdvisoryLockManagerTest : public ::testing::Test {
 protected:
  AdvisoryLockManagerTest() {
    factory_ = testing::StartLoopbackChannelFactory(kRetryNever);
    // Device ids start at 1 and the vector at 0, so clients_[0] talks to device 1 and clients_[1]
    // to device 2.
    for (int64_t device = 1; device <= cluster_.devices(); ++device) {
      auto client = std::make_unique<osd::StorageService>(
          factory_->CreateRpcChannel({cluster_.DirectTarget(device)}));
      // Puts the file id into each request, the same id the tests use to look up locks in the
      // cluster. The cast requires that this channel carries only StorageServiceRequest messages.
      client->channel()->SetPrepareCallback(
          [](google::protobuf::Message* request, const std::string&,
             pbrpc::RPCHeader::ErrorResponse*) {
            static_cast<osd::StorageServiceRequest*>(request)->set_storage_file_id(kFileId);
          });
      clients_.push_back(std::move(client));
    }
    manager_->SetClient(clients_[0].get(), /*local_only=*/false);
  }
  // Tear-down goes from user to used: the manager was given a raw client pointer, the clients use
  // channels of the factory, and the factory stops last, while the cluster still exists.
  ~AdvisoryLockManagerTest() override {
    manager_.reset();
    clients_.clear();
    factory_->Stop();
  }

  std::vector<StorageCluster::Request> Sent(uint32_t proc_id) const {
    return cluster_.requests(proc_id);
  }
  std::string Owner(uint64_t local_owner) const { return manager_->MakeGlobalOwnerId(local_owner); }
  // The counters come from a free function and not from the manager, so tests compare them with a
  // reading taken before the call instead of expecting absolute values.
  static LockMetrics& Metrics() { return GetLockMetrics(); }

  ScopedGlobalBufferPool buffer_pool_;
  StorageCluster cluster_{2};
  std::unique_ptr<RpcChannelFactory> factory_;
  std::vector<std::unique_ptr<osd::StorageService>> clients_;
  // Held in an optional so that the destructor can end the manager before the clients it points
  // to.
  std::optional<AdvisoryLockManager> manager_{std::in_place, kUuid, "/volume/file"};
};

TEST_F(AdvisoryLockManagerTest, RepeatedLockIsServedFromTheTable) {
  manager_->SetLock(7, 0, 10, true, /*wait=*/false);
  // Owner, range and type equal those of the lock already held, so the table answers and the
  // request count below stays at 1.
  const std::unique_ptr<osd::Lock> again = manager_->SetLock(7, 0, 10, true, /*wait=*/false);
  EXPECT_TRUE(IsSameLock(*again, MakeLock(Owner(7), 0, 10, true)));
  const auto sets = Sent(StorageCluster::kSetLockProcId);
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(sets[0].priority, 4);
  EXPECT_EQ(sets[0].request.set_lock_request().lock(0).owner_id(), Owner(7));
  EXPECT_TRUE(sets[0].request.set_lock_request().has_wait_for_lock());
  EXPECT_EQ(manager_->CountLocalLocks(), 1);
  EXPECT_EQ(cluster_.Locks(1, kFileId).size(), 1u);
}

TEST_F(AdvisoryLockManagerTest, LocalConflictsFailWithoutACallUnlessWaiting) {
  // Owners 1 and 2 can both hold [0, 10) because these locks are shared. Owner 1's exclusive [20,
  // 25) overlaps neither, and the implicit lock is in a namespace of its own.
  manager_->SetLock(1, 0, 10, /*exclusive=*/false, false);
  // None of these conflicts locally; each goes to the service once.
  manager_->SetLock(2, 0, 10, /*exclusive=*/false, false);
  manager_->SetLock(1, 20, 5, /*exclusive=*/true, false);
  manager_->SetImplicitLock(0, 0, /*exclusive=*/true, false);
  ASSERT_EQ(Sent(StorageCluster::kSetLockProcId).size(), 4u);

  const int64_t conflicts = Metrics().local_lock_conflicts.Get();
  // [5, 15) overlaps both shared locks on [0, 10). The table alone is enough to refuse it, so the
  // request count stays at 4.
  const auto failure = PosixFailureOf([&] { manager_->SetLock(3, 5, 10, true, false); });
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->posix_errno, EAGAIN);
  EXPECT_EQ(failure->text, "local lock conflict");
  EXPECT_EQ(Metrics().local_lock_conflicts.Get(), conflicts + 1);
  EXPECT_EQ(Sent(StorageCluster::kSetLockProcId).size(), 4u);

  // Waiting goes to the service, which refuses while owners 1 and 2 hold the range; the
  // retry after their release is granted.
  const int64_t retries = Metrics().nr_of_lock_retries.Get();
  auto waiter = std::async(std::launch::async, [&] { manager_->SetLock(3, 5, 10, true, true); });
  // The fifth request must arrive while the range is still held. If the releases came first, the
  // first try would be granted and no retry would be counted.
  ASSERT_TRUE(cluster_.WaitForRequests(StorageCluster::kSetLockProcId, 5, 30s));
  manager_->ReleaseLock(1, 0, 10, false);
  manager_->ReleaseLock(2, 0, 10, false);
  ASSERT_EQ(waiter.wait_for(60s), std::future_status::ready);
  // get() rethrows whatever the waiting thread threw. The retry count below is a lower bound
  // because the number of refusals depends on timing.
  waiter.get();
  EXPECT_GE(Metrics().nr_of_lock_retries.Get(), retries + 1);
  EXPECT_EQ(manager_->GetLocalLocksOfOwner("3").size(), 1u);
  EXPECT_TRUE(Sent(StorageCluster::kSetLockProcId).back().request.set_lock_request().wait_for_lock());
}

TEST_F(AdvisoryLockManagerTest, UnlockSendsOnlyForOwnersWithLocksAndAlwaysLeavesTheTable) {
  // Owner 9 holds nothing, so there is nothing to undo at the service.
  manager_->ReleaseLock(9, 0, 10, true);
  EXPECT_TRUE(Sent(StorageCluster::kUnlockProcId).empty());

  auto open_file = std::make_shared<OpenFileInfo>();
  // From here on the open file's lock list follows the table: one lock after SetLock, none after
  // ReleaseLock.
  manager_->SetOpenFileInfo(open_file);
  manager_->SetLock(7, 0, 10, true, false);
  EXPECT_EQ(open_file->locks().size(), 1u);
  EXPECT_GT(open_file->lock_timeout_ms(), 0);
  manager_->ReleaseLock(7, 0, 10, true);
  const auto unlocks = Sent(StorageCluster::kUnlockProcId);
  ASSERT_EQ(unlocks.size(), 1u);
  EXPECT_EQ(unlocks[0].priority, 4);
  EXPECT_FALSE(manager_->HasLocalOwner("7"));
  EXPECT_TRUE(open_file->locks().empty());
  EXPECT_TRUE(cluster_.Locks(1, kFileId).empty());

  // A refused unlock still drops the lock here.
  manager_->SetLock(7, 0, 10, true, false);
  StorageCluster::Fault refused;
  refused.proc_id = StorageCluster::kUnlockProcId;
  refused.error_type = pbrpc::INTERNAL_SERVER_ERROR;
  cluster_.AddFault(refused);
  EXPECT_THROW(manager_->ReleaseLock(7, 0, 10, true), KelvaneException);
  EXPECT_FALSE(manager_->HasLocalOwner("7"));
}

TEST_F(AdvisoryLockManagerTest, ReleasingAnOwnerTriesEveryLockAndRaisesTheLastError) {
  manager_->SetLock(7, 0, 10, true, false);
  manager_->SetLock(7, 20, 10, true, false);
  manager_->SetLock(8, 40, 10, true, false);
  StorageCluster::Fault refused;
  refused.proc_id = StorageCluster::kUnlockProcId;
  refused.error_type = pbrpc::INTERNAL_SERVER_ERROR;
  // The single fault refuses one request. The unlock of [0, 10) meets it, the one of [20, 30)
  // still goes out and succeeds, and the error is raised only after both.
  cluster_.AddFault(refused);
  EXPECT_THROW(manager_->ReleaseLocksOfOwner(7), KelvaneException);
  EXPECT_EQ(Sent(StorageCluster::kUnlockProcId).size(), 2u);
  // The refused lock left the table, and came back with the next answer, in which the service
  // still lists it.
  const std::vector<osd::Lock> left = manager_->GetLocalLocksOfOwner("7");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].offset(), 0);
  EXPECT_TRUE(manager_->HasLocalOwner("8"));
}

TEST_F(AdvisoryLockManagerTest, FailedSetLockLeavesNothingAndInterruptionCancels) {
  struct Case {
    const char* name;
    int32_t service_errno;
    bool wait;
    bool interrupted;
    int32_t raised_errno;
    bool unlock_sent;
    CounterMetric* counter;
  };
  // An EINTR from the service makes the manager send an unlock for the range. In the second row
  // EAGAIN with wait set would lead to a retry, but the interrupt check ends the wait and the
  // caller gets EINTR with no unlock sent. Without wait, EAGAIN is raised as it is. EACCES is
  // raised even with wait set, so a refusal other than a conflict is not retried.
  const Case cases[] = {
      {"service reports EINTR", EINTR, false, false, EINTR, true, &Metrics().lock_interrupts},
      {"interrupted while waiting", EAGAIN, true, true, EINTR, false,
       &Metrics().lock_interrupts},
      {"conflict without wait", EAGAIN, false, false, EAGAIN, false, &Metrics().lock_conflicts},
      {"other errno", EACCES, true, false, EACCES, false, &Metrics().lock_conflicts},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cluster_.ClearRequests();
    StorageCluster::Fault fault;
    fault.proc_id = StorageCluster::kSetLockProcId;
    fault.posix_errno = c.service_errno;
    cluster_.AddFault(fault);
    const int64_t counted = c.counter->Get();
    testing::TestOperationContext context;
    if (c.interrupted) context.SetInterruptCheck([] { return true; });
    SetCurrentOperationContext(&context);
    const auto failure = PosixFailureOf([&] { manager_->SetLock(7, 0, 10, true, c.wait); });
    // Cleared before the ASSERT, which may leave the function, so that no pointer to the local
    // context outlives it. PosixFailureOf has already caught the expected exception, so this line
    // is reached.
    ClearCurrentOperationContext();
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->posix_errno, c.raised_errno);
    if (c.raised_errno == EINTR) {
      EXPECT_EQ(failure->text, "request cancelled");
    }
    EXPECT_EQ(c.counter->Get(), counted + 1);
    EXPECT_EQ(manager_->CountLocalLocks(), 0);
    const auto unlocks = Sent(StorageCluster::kUnlockProcId);
    ASSERT_EQ(unlocks.size(), c.unlock_sent ? 1u : 0u);
    if (c.unlock_sent) {
      EXPECT_EQ(unlocks[0].priority, 4);
      EXPECT_EQ(unlocks[0].request.unlock_request().lock().owner_id(), Owner(7));
    }
  }
}

TEST_F(AdvisoryLockManagerTest, CheckLockAnswersLocallyThenAsksTheService) {
  manager_->SetLock(1, 0, 10, true, false);
  // Byte 5 lies in owner 1's exclusive range, so the answer is the lock in the way. Owner 1 asking
  // for the range it already holds gets its own lock back.
  EXPECT_EQ(manager_->CheckLock(2, 5, 1, false, false, false, false, osd::Lock::POSIX).owner_id(),
            Owner(1));
  EXPECT_EQ(manager_->CheckLock(1, 0, 10, true, false, false, false, osd::Lock::POSIX).owner_id(),
            Owner(1));
  EXPECT_TRUE(Sent(StorageCluster::kCheckLockProcId).empty());

  // Placed straight into the cluster, so the manager's table does not know it and the check has to
  // ask. The length of 0 goes out as -1, to the end of the file, and so meets [100, 110).
  cluster_.PutLock(1, kFileId, MakeLock("client-b/1:1", 100, 10, true));
  EXPECT_EQ(
      manager_->CheckLock(2, 105, 0, false, false, false, false, osd::Lock::POSIX).owner_id(),
      "client-b/1:1");
  const auto checks = Sent(StorageCluster::kCheckLockProcId);
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0].request.check_lock_request().lock().length(), -1);
  EXPECT_EQ(checks[0].priority, 4);

  const std::vector<osd::Lock> stored = manager_->GetLocksFromStorage();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[1].owner_id(), "client-b/1:1");
}

TEST_F(AdvisoryLockManagerTest, TableKeepsOnlyThisClientsLocksOfTheOwner) {
  testing::LogCapture capture;
  // Handing in an answer directly allows combinations no single call would produce. Of the six
  // locks two stay: owner 7's at 0 and the one at 100, whose id has the short form without a
  // process id. Another owner, another client with the same local id, another namespace and an id
  // that cannot be parsed are dropped, the last with a log entry.
  osd::SetLockResponse response;
  response.set_lock_timeout_timestamp_ms(TimeSync::GetInstance()->GetGlobalTimeMs() + 3'600'000);
  *response.add_locks() = MakeLock(Owner(7), 0, 10, true);
  *response.add_locks() = MakeLock(Owner(8), 20, 10, true);
  *response.add_locks() = MakeLock("client-b/1:7", 40, 10, false);
  *response.add_locks() = MakeLock(Owner(7), 60, 10, true, osd::Lock::EC_LEASE);
  *response.add_locks() = MakeLock("unreadable", 80, 10, true);
  *response.add_locks() = MakeLock(std::string(kUuid) + ":7", 100, 10, false);
  manager_->UpdateLocalLockList("7", response);
  const std::vector<osd::Lock> kept = manager_->GetLocalLocksOfOwner("7");
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].offset(), 0);
  EXPECT_EQ(kept[1].offset(), 100);
  EXPECT_FALSE(manager_->HasLocalOwner("8"));
  EXPECT_GE(capture.Count("unreadable"), 1);

  // An answer without locks of the owner removes it.
  manager_->UpdateLocalLockList("7", osd::SetLockResponse());
  EXPECT_FALSE(manager_->HasLocalOwner("7"));
}

TEST_F(AdvisoryLockManagerTest, PartiallyLockedBlocks) {
  constexpr int64_t kBlock = 4096;
  constexpr int64_t kMax = INT64_MAX;
  // A write of 8000 bytes at 1000 ends at 9000, inside the block that starts at 8192. A lock
  // ending at 8500 splits that block and counts, while one ending at 8192 stops on its boundary
  // and does not. In the rows near INT64_MAX the next block boundary would be INT64_MAX + 1, which
  // an int64_t cannot hold, so rounding the end up is not possible there.
  const struct {
    const char* name;
    int64_t lock_offset, lock_length;
    int64_t offset, length;
    bool partially_locked;
  } cases[] = {
      {"aligned write", 50, 10, 0, 2 * kBlock, false},
      {"lock starts in the first block", 50, 10, 100, 100, true},
      {"open-ended lock starts in a later block", 8500, -1, 1000, 8000, false},
      {"lock ends inside the last block", 0, 8500, 1000, 8000, true},
      {"lock ends on a block boundary", 0, 2 * kBlock, 1000, 8000, false},
      {"lock starts on the first block's boundary", 0, -1, 100, 100, false},
      {"lock ending at the largest offset", kMax - 50, 50, kMax - 100, 100, true},
      {"open-ended lock near the largest offset", kMax - 50, -1, kMax - 100, 100, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    osd::SetLockResponse response;
    *response.add_locks() = MakeLock(Owner(7), c.lock_offset, c.lock_length, true);
    // Replaces what the table held for owner 7, so a row sees only its own lock.
    manager_->UpdateLocalLockList("7", response);
    EXPECT_EQ(manager_->CheckIfBlockIsPartiallyLocked(c.offset, c.length, kBlock),
              c.partially_locked);
  }
  // The answer follows the table: once the lock is gone, nothing counts.
  manager_->DelLockLocal(MakeLock(Owner(7), kMax - 50, -1, true));
  EXPECT_FALSE(manager_->CheckIfBlockIsPartiallyLocked(kMax - 100, 100, kBlock));
  EXPECT_DEATH(manager_->CheckIfBlockIsPartiallyLocked(0, 10, 0),
               "Assertion has failed block_size > 0");
  // The expected text is a regular expression, hence the escaped brackets. A block size of 0 and
  // an empty range both abort the process; neither raises an exception.
  EXPECT_DEATH(manager_->CheckIfBlockIsPartiallyLocked(5, 0, kBlock),
               "Assertion has failed !range.empty\\(\\) && range.size\\(\\) > 0: Range\\{5,0\\}");
}

TEST_F(AdvisoryLockManagerTest, LocalOnlyModeKeepsWholeFileLocksInTheTable) {
  manager_->SetClient(nullptr, /*local_only=*/true);
  // In this mode the lock is widened to the whole file: offset 100 and length 10 become 0 and -1.
  // That is why owner 2's single byte at 5000 conflicts below.
  const std::unique_ptr<osd::Lock> granted = manager_->SetLock(1, 100, 10, true, false);
  EXPECT_EQ(granted->offset(), 0);
  EXPECT_EQ(granted->length(), -1);
  const auto failure = PosixFailureOf([&] { manager_->SetLock(2, 5000, 1, false, false); });
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->text, "local lock conflict");
  // The share-mode lock is granted beside owner 1's exclusive one and is not entered in the table,
  // whose count stays at 1.
  const std::unique_ptr<osd::Lock> share = manager_->SetShareModeLock(3, false, true, false, true);
  EXPECT_TRUE(share->exclusive());
  EXPECT_TRUE(share->prevent_deletion());
  EXPECT_EQ(manager_->CountLocalLocks(), 1);

  // A waiter gets the lock once the holder releases it.
  auto waiter = std::async(std::launch::async, [&] { manager_->SetLock(2, 0, 1, false, true); });
  // A timeout here shows that the call blocks and does not fail. The release then names the range
  // that was asked for, 100 and 10, and still drops the whole-file lock.
  ASSERT_EQ(waiter.wait_for(300ms), std::future_status::timeout);
  manager_->ReleaseLock(1, 100, 10, true);
  ASSERT_EQ(waiter.wait_for(30s), std::future_status::ready);
  waiter.get();
  EXPECT_TRUE(manager_->HasLocalOwner("2"));

  // An interrupted waiter gives up.
  const auto interrupted = PosixFailureOf([&] {
    testing::TestOperationContext context;
    // Cancelled before the call. Owner 2's shared lock on the whole file keeps owner 4 from an
    // exclusive one, so only the cancellation can end the wait.
    context.Cancel();
    SetCurrentOperationContext(&context);
    try {
      manager_->SetLock(4, 0, 0, true, true);
    } catch (...) {
      // The context is local to this lambda, so it is cleared on the throwing path too, before the
      // exception goes on to PosixFailureOf.
      ClearCurrentOperationContext();
      throw;
    }
    ClearCurrentOperationContext();
  });
  ASSERT_TRUE(interrupted.has_value());
  EXPECT_EQ(interrupted->posix_errno, EINTR);
  EXPECT_EQ(interrupted->text, "request cancelled");
  EXPECT_TRUE(cluster_.requests().empty());
}

TEST_F(AdvisoryLockManagerTest, TransferLocksSetsEveryLockOnTheNewDevice) {
  manager_->SetLock(7, 0, 10, true, false);
  manager_->SetImplicitLock(0, 0, false, false);
  manager_->TransferLocks(clients_[1].get());
  // Two requests took the locks on device 1. The third, at index 2, carries both of them to device
  // 2 in one message.
  const auto sets = cluster_.requests(StorageCluster::kSetLockProcId);
  ASSERT_EQ(sets.size(), 3u);
  EXPECT_EQ(sets[2].device_id, 2);
  const osd::SetLockRequest& transfer = sets[2].request.set_lock_request();
  EXPECT_EQ(transfer.lock_size(), 2);
  // The has_ checks show that both flags are written as false and not merely left at their
  // default.
  EXPECT_TRUE(transfer.has_is_lock_renew() && !transfer.is_lock_renew());
  EXPECT_TRUE(transfer.has_wait_for_lock() && !transfer.wait_for_lock());
  EXPECT_EQ(cluster_.Locks(2, kFileId).size(), 2u);

  // Later calls go to the new device.
  manager_->ReleaseLock(7, 0, 10, true);
  EXPECT_EQ(cluster_.requests(StorageCluster::kUnlockProcId).at(0).device_id, 2);
}

TEST_F(AdvisoryLockManagerTest, RemainingLocksAreLoggedExceptTheImplicitOne) {
  manager_->SetLock(7, 0, 10, true, false);
  manager_->SetImplicitLock(0, 0, true, false);
  testing::LogCapture capture;
  // The implicit lock is not logged, and its owner is absent from the table afterwards. Owner 7's
  // lock is logged but stays, so this call does not release it.
  manager_->LogRemainingLocks();
  EXPECT_EQ(capture.Count("Found 1 remaining lock of owner 7 with timeout "), 1);
  EXPECT_EQ(capture.Count("Found 1 remaining lock of owner IMPLICIT"), 0);
  EXPECT_FALSE(manager_->HasLocalOwner(kImplicitLockOwner));
  EXPECT_TRUE(manager_->HasLocalOwner("7"));
}

}  // namespace advisory_lock_manager_test
}  // namespace kelvane

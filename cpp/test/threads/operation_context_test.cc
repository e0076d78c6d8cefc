/*
 * Tests the per-operation context: its default values, the explicit and stored names, what a clone
 * keeps, and how interruption is decided. Further tests cover the slot that holds each thread's
 * current context, which must be empty before a context is installed. The last test has one thread
 * rewrite the stored user name while others read it, using a subclass that changes the name on
 * every lookup.
 */
#include "threads/operation_context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pbrpc/RPC.pb.h"
#include "testing/test_operation_context.h"

namespace kelvane {
namespace operation_context_test {

using testing::TestOperationContext;

TEST(OperationContextTest, DefaultsMeanNobody) {
  TestOperationContext context;
  // Unset ids are not zero, which would mean root: uid and gid read -1, and the pid reads the
  // largest 32-bit int.
  EXPECT_EQ(context.GetUid(), -1);
  EXPECT_EQ(context.GetGid(), -1);
  EXPECT_EQ(context.GetPid(), 2147483647);
  EXPECT_EQ(context.GetPidOrMax(), 2147483647);
  EXPECT_EQ(context.GetProcessName(), nullptr);
  EXPECT_EQ(context.GetUmask(), 0);
  EXPECT_EQ(context.GetStoredUsername(), "");
  EXPECT_FALSE(context.HasExplicitNames());
  EXPECT_EQ(context.GetExplicitUsername(), "");
  EXPECT_EQ(context.GetExplicitGroupname(), "");
  EXPECT_EQ(context.GetTenantDomain(), "");
  EXPECT_EQ(context.GetClientAddress(), "");
  EXPECT_EQ(context.GetAccessKeyId(), "");
  EXPECT_FALSE(context.IsInterrupted());
  // A copy of a context that set none of them has none either.
  TestOperationContext copy(context);
  EXPECT_EQ(copy.GetTenantDomain(), "");
  EXPECT_FALSE(copy.IsInterrupted());
}

TEST(OperationContextTest, SetNamesFillsExplicitAndStoredNames) {
  TestOperationContext context;
  // One call fills two sets of names: the explicit ones and the stored user name, which is also
  // what GetUsername returns here.
  context.SetNames("alice", "staff");
  EXPECT_TRUE(context.HasExplicitNames());
  EXPECT_EQ(context.GetStoredUsername(), "alice");
  EXPECT_EQ(context.GetExplicitUsername(), "alice");
  EXPECT_EQ(context.GetExplicitGroupname(), "staff");
  EXPECT_EQ(context.GetUsername(nullptr), "alice");

  // The caller owns the returned message, hence the unique_ptr.
  std::unique_ptr<pbrpc::UserCredentials> credentials(context.GenerateUserCredentials(nullptr));
  EXPECT_EQ(credentials->username(), "alice");
  ASSERT_EQ(credentials->groups_size(), 1);
  EXPECT_EQ(credentials->groups(0), "staff");
}

TEST(OperationContextTest, CloneKeepsIdentityAndDropsPerCallState) {
  static const char kProcessName[] = "S3";
  TestOperationContext context;
  context.Update(1000, 100, 4242, kProcessName, 18);
  context.SetNames("alice", "staff");
  context.SetTenantDomain("tenant-a");
  context.SetClientAddress("10.1.2.3");
  context.SetAccessKeyId("AKID");
  // The check captures this flag by reference and the clone carries the check along, so the flag
  // is declared first and outlives both contexts.
  bool check_called = false;
  context.SetInterruptCheck([&check_called] {
    check_called = true;
    return false;
  });
  // Cancelled before cloning, so a copied cancellation would show up in the clone's IsInterrupted
  // below.
  context.Cancel();

  std::unique_ptr<OperationContext> clone(context.Clone());
  // Clone returns the base type but must build the same derived type; the caller owns the result.
  ASSERT_NE(dynamic_cast<TestOperationContext*>(clone.get()), nullptr);
  EXPECT_EQ(clone->GetUid(), 1000);
  EXPECT_EQ(clone->GetGid(), 100);
  EXPECT_EQ(clone->GetPid(), 4242);
  EXPECT_EQ(clone->GetStoredUsername(), "alice");
  EXPECT_TRUE(clone->HasExplicitNames());
  EXPECT_EQ(clone->GetExplicitUsername(), "alice");
  EXPECT_EQ(clone->GetExplicitGroupname(), "staff");
  EXPECT_EQ(clone->GetTenantDomain(), "tenant-a");
  EXPECT_EQ(clone->GetClientAddress(), "10.1.2.3");
  // The process name, umask and access key id are back at their defaults, although the source
  // context had the name and key set.
  EXPECT_EQ(clone->GetProcessName(), nullptr);
  EXPECT_EQ(clone->GetUmask(), 0);
  EXPECT_EQ(clone->GetAccessKeyId(), "");
  // Cancellation is not copied; the interrupt check is.
  EXPECT_FALSE(clone->IsInterrupted());
  EXPECT_TRUE(check_called);
}

TEST(OperationContextTest, CancelledWinsOverTheInterruptCheck) {
  TestOperationContext context;
  int checks = 0;
  bool interrupt = false;
  context.SetInterruptCheck([&] {
    ++checks;
    return interrupt;
  });
  // Each query of an uncancelled context runs the check again and caches nothing, so the changed
  // answer is seen at once and the counter reaches 2.
  EXPECT_FALSE(context.IsInterrupted());
  interrupt = true;
  EXPECT_TRUE(context.IsInterrupted());
  EXPECT_EQ(checks, 2);

  // With the check answering false again, a true result can come only from the cancellation.
  interrupt = false;
  // Cancel returns whether the context was already cancelled: false the first time, true the
  // second.
  EXPECT_FALSE(context.Cancel());
  EXPECT_TRUE(context.Cancel());
  EXPECT_TRUE(context.IsInterrupted());
  EXPECT_EQ(checks, 2);  // a cancelled context does not ask
}

TEST(OperationContextTest, CurrentContextIsPerThread) {
  EXPECT_EQ(GetCurrentOperationContext(), nullptr);
  EXPECT_FALSE(IsCurrentOperationInterrupted());

  TestOperationContext context;
  context.SetInterruptCheck([] { return false; });
  // The slot refers to this stack object, so it has to be cleared before the object goes out of
  // scope.
  SetCurrentOperationContext(&context);
  EXPECT_EQ(GetCurrentOperationContext(), &context);
  EXPECT_FALSE(IsCurrentOperationInterrupted());
  context.Cancel();
  EXPECT_TRUE(IsCurrentOperationInterrupted());

  // Starts out non-null, so the null seen afterwards must have been written by the other thread.
  OperationContext* seen_elsewhere = &context;
  std::thread([&] { seen_elsewhere = GetCurrentOperationContext(); }).join();
  EXPECT_EQ(seen_elsewhere, nullptr);

  ClearCurrentOperationContext();
  ClearCurrentOperationContext();  // harmless
  EXPECT_EQ(GetCurrentOperationContext(), nullptr);
  EXPECT_FALSE(IsCurrentOperationInterrupted());
}

TEST(OperationContextDeathTest, SecondInstallationEndsTheProcess) {
  // Even a different context may not replace an installed one; the slot has to be cleared in
  // between. The child process takes the abort, so this thread's own slot stays empty.
  EXPECT_DEATH(
      {
        TestOperationContext first;
        TestOperationContext second;
        SetCurrentOperationContext(&first);
        SetCurrentOperationContext(&second);
      },
      "Assertion has failed operation_context_ == nullptr: ");
}

// Resolves the user name the way the POSIX context does: a lookup writes the stored name
// while task-group threads read the shared context.
class ResolvingOperationContext : public TestOperationContext {
 public:
  std::string GetUsername(CredentialsCache* /*cache*/) override {
    // Flips between 0 and 1, so successive calls store kFirst, kSecond, kFirst and so on.
    resolved_ ^= 1;
    SetStoredUsername(resolved_ ? kFirst : kSecond);
    return GetStoredUsername();
  }

  // Both names have 47 characters and differ in content, so a mixture of the two matches neither
  // and is counted as torn.
  static constexpr const char* kFirst = "a-user-name-too-long-for-the-inline-buffer-0000";
  static constexpr const char* kSecond = "another-user-name-that-needs-a-heap-buffer-1111";

 private:
  int resolved_ = 0;  // the writer's own
};

TEST(OperationContextTest, StoredUsernameIsSafeAgainstConcurrentLookups) {
  ResolvingOperationContext context;
  // Set before the readers start, because the default empty name would count as torn too.
  context.SetNames(ResolvingOperationContext::kFirst, "staff");
  constexpr int kReaders = 4;
  // Counts the four readers and this thread, so that reading and writing begin together.
  std::latch start(kReaders + 1);
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&] {
      start.arrive_and_wait();
      while (!stop.load()) {
        const std::string name = context.GetStoredUsername();
        if (name != ResolvingOperationContext::kFirst &&
            name != ResolvingOperationContext::kSecond) {
          ++torn;
        }
      }
    });
  }
  start.arrive_and_wait();
  // Only this thread performs lookups, which is why resolved_ needs no synchronization.
  for (int i = 0; i < 20000; ++i) context.GetUsername(nullptr);
  stop = true;
  // Joining comes before the check, so the count is final and no reader outlives the context.
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace operation_context_test
}  // namespace kelvane

// The registered allocator over the test verbs and over tables whose registration fails: the
// layout in front of the data, the keys, the metrics, the lookup of a buffer by its address
// (which must not read memory that is not ours), and the process pool built on it.
#include "rdma/registered_buffer_allocator.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "net/buffer.h"
#include "net/buffer_pool.h"
#include "net/buffer_view.h"
#include "net/scoped_global_buffer_pool.h"
#include "rdma/ib_verbs.h"
#include "rdma/rdma_config.h"
#include "rdma/verbs_contexts.h"
#include "testing/log_capture.h"
#include "testing/metric_values.h"
#include "testing/regex_literal.h"

namespace kelvane::rdma::registered_buffer_allocator_test {
namespace {

using kelvane::testing::LogCapture;
using kelvane::testing::MetricValue;
using kelvane::testing::RegexLiteral;

constexpr char kRegisteredBytes[] = "/rpc/buffer_pool/registered_bytes";
constexpr char kAllocations[] = "/buffer_pool/registered_buffer_allocations";
constexpr char kNotOurs[] = "Could not get handle, not an RDMA buffer: ";

// The test verbs' keys of every region they register.
constexpr uint32_t kTestVerbsLocalKey = 789;
// Differs from the local key, so an accessor that returned the wrong one of the two would fail the
// comparisons below.
constexpr uint32_t kTestVerbsRemoteKey = 456;

// Device contexts on the test verbs for the length of a test.
class TestContexts {
 public:
  TestContexts() { contexts_.InitializeForTest(); }
  // The contexts shut down while their verbs table is still installed. Clearing the table
  // afterwards keeps the test verbs from leaking into the next test of the process.
  ~TestContexts() {
    contexts_.Shutdown();
    IbVerbs::Set(nullptr);
  }
  VerbsContexts& get() { return contexts_; }

 private:
  VerbsContexts contexts_;
};

// Bytes from the Buffer object to its data. A positive result means the object sits in front of
// the data in one block. The subtraction goes through integers because the two pointers have
// different types.
int64_t Offset(const Buffer* buffer) {
  return reinterpret_cast<intptr_t>(buffer->memory()) - reinterpret_cast<intptr_t>(buffer);
}

// Each expected size is a multiple of the line width. With 64-byte lines, zero to seven domains
// fit in 128 bytes and the eighth spills into a third line, giving 192. The same eight domains
// with 128-byte lines round up to 256, and one domain with 32-byte lines needs three lines, 96.
TEST(RegisteredBufferAllocatorTest, ReservationCoversBufferAndTableInWholeLines) {
  const struct {
    int64_t line;
    size_t domains;
    int64_t reservation;
  } kCases[] = {
      {64, 0, 128}, {64, 1, 128}, {64, 2, 128}, {64, 7, 128},
      {64, 8, 192}, {64, 9, 192}, {128, 8, 256}, {32, 1, 96},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(RegisteredBufferAllocator::GetStructureReservation(c.line, c.domains),
              c.reservation)
        << c.line << " " << c.domains;
  }
  EXPECT_GT(RegisteredBufferAllocator::GetCacheLineWidth(), 0);
}

TEST(RegisteredBufferAllocatorTest, DataFollowsTheReservationAndEveryContextHasItsKeys) {
  TestContexts contexts;
  const int64_t line = RegisteredBufferAllocator::GetCacheLineWidth();
  for (const size_t domains : {size_t{1}, size_t{6}, size_t{8}}) {
    SCOPED_TRACE(domains);
    // One protection domain is repeated, because the key table has an entry per element of the
    // vector, not per distinct domain. This allows eight entries although the test set has fewer
    // contexts.
    std::vector<ibv_pd*> pds(domains, contexts.get().GetContext(VerbsContextId(0))->pd());
    RegisteredBufferAllocator allocator(pds);
    EXPECT_FALSE(allocator.SupportsWrapping());
    // The metrics belong to the whole process and may already hold values from earlier tests, so
    // only differences from these readings are compared.
    const int64_t before_bytes = MetricValue(kRegisteredBytes);
    const int64_t before_allocations = MetricValue(kAllocations);
    Buffer* buffer = allocator.Allocate(nullptr, 1000);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer) % static_cast<uintptr_t>(line), 0u);
    // The overload without a line width uses the width of this host. The literal sizes below are
    // checked only where that width is 64, so the test also holds on machines with other cache
    // lines.
    EXPECT_EQ(Offset(buffer), RegisteredBufferAllocator::GetStructureReservation(domains));
    if (line == 64) {
      EXPECT_EQ(Offset(buffer), domains == 8 ? 192 : 128);
    }
    EXPECT_EQ(buffer->physical_size(), 1000);
    // The allocator hands out a buffer that nobody references yet, which is why the test gives it
    // back with Free instead of dropping a reference.
    EXPECT_EQ(buffer->references(), 0);
    // Only the 1000 requested bytes count; the reservation in front of the data is left out of the
    // metric.
    EXPECT_EQ(MetricValue(kRegisteredBytes), before_bytes + 1000);
    EXPECT_EQ(MetricValue(kAllocations), before_allocations + 1);
    for (size_t i = 0; i < domains; ++i) {
      const VerbsContextId id(static_cast<int32_t>(i));
      EXPECT_EQ(RegisteredBufferAllocator::GetLocalKey(*buffer, id), kTestVerbsLocalKey);
      EXPECT_EQ(RegisteredBufferAllocator::GetRemoteKey(*buffer, id), kTestVerbsRemoteKey);
    }
    // The whole data range is usable.
    std::memset(buffer->memory(), 0x5a, 1000);
    allocator.Free(buffer);
    EXPECT_EQ(MetricValue(kRegisteredBytes), before_bytes);
    // Free lowers the byte metric but not this one, which counts allocations ever made rather than
    // live buffers.
    EXPECT_EQ(MetricValue(kAllocations), before_allocations + 1);
  }
}

TEST(RegisteredBufferAllocatorTest, NullDomainGivesPlaceholderKeys) {
  TestContexts contexts;
  ibv_pd* pd = contexts.get().GetContext(VerbsContextId(1))->pd();
  // Mixing a null and a real domain shows that the entries are filled one by one: entry 0 gets the
  // fixed values 42 and 43, while entry 1 still gets the keys of a real registration.
  RegisteredBufferAllocator allocator({nullptr, pd});
  Buffer* buffer = allocator.Allocate(nullptr, 64);
  EXPECT_EQ(RegisteredBufferAllocator::GetLocalKey(*buffer, VerbsContextId(0)), 42u);
  EXPECT_EQ(RegisteredBufferAllocator::GetRemoteKey(*buffer, VerbsContextId(0)), 43u);
  EXPECT_EQ(RegisteredBufferAllocator::GetLocalKey(*buffer, VerbsContextId(1)),
            kTestVerbsLocalKey);
  EXPECT_EQ(RegisteredBufferAllocator::GetRemoteKey(*buffer, VerbsContextId(1)),
            kTestVerbsRemoteKey);
  allocator.Free(buffer);
}

// In a process of its own, whose once-per-process warning has not been given yet.
TEST(RegisteredBufferAllocatorTest, NullDomainWarnsForTheFirstBufferOfTheProcessOnly) {
  // The child reports through its exit code: 0 only if the message was logged once for two
  // allocations and that one message names the data address of the first. std::exit does not
  // destroy the locals of the block, so the buffers are freed by hand before it.
  EXPECT_EXIT(
      {
        TestContexts contexts;
        RegisteredBufferAllocator allocator({nullptr});
        LogCapture log;
        Buffer* first = allocator.Allocate(nullptr, 64);
        Buffer* second = allocator.Allocate(nullptr, 64);
        std::ostringstream expected;
        expected << "Configured for test, not registering buffer for RDMA: 0x" << std::hex
                 << reinterpret_cast<uintptr_t>(first->memory());
        const bool once = log.Count("Configured for test, not registering buffer for RDMA") == 1 &&
                          log.Count(expected.str()) == 1;
        allocator.Free(first);
        allocator.Free(second);
        std::exit(once ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(RegisteredBufferAllocatorTest, HandleLookupAnswersOnlyDataStartsOfLiveBuffers) {
  TestContexts contexts;
  // Built from the same contexts that the lookup is given. The reservation depends on the number
  // of domains, so both sides must agree on it for a data address to lead back to its Buffer.
  RegisteredBufferAllocator allocator(contexts.get().GetProtectionDomains());
  Buffer* buffer = allocator.Allocate(nullptr, 4096);
  auto* data = buffer->memory();
  EXPECT_EQ(RegisteredBufferAllocator::GetBufferHandleForBuffer(data, &contexts.get()), buffer);

  // Memory of nobody's buffer: a small heap block (under the sanitizer any read in front of it
  // ends the test) and a stack array.
  void* heap_block = std::malloc(16);
  char stack_bytes[16] = {};
  const struct {
    const char* what;
    const void* pointer;
  } kForeign[] = {
      {"data + 1", data + 1},
      {"data - 1", data - 1},
      {"heap block", heap_block},
      {"stack array", stack_bytes},
      {"null", nullptr},
  };
  for (const auto& c : kForeign) {
    // A new capture for each pointer, so the expected count is one message per lookup and not a
    // running total.
    LogCapture log;
    EXPECT_EQ(RegisteredBufferAllocator::GetBufferHandleForBuffer(c.pointer, &contexts.get()),
              nullptr)
        << c.what;
    EXPECT_EQ(log.Count(kNotOurs), 1) << c.what;
  }
  std::free(heap_block);

  // A freed buffer is no longer found, even when the address is reused.
  allocator.Free(buffer);
  LogCapture log;
  // The address dangles by now and is passed as a plain value; the lookup has to answer without
  // reading through it.
  EXPECT_EQ(RegisteredBufferAllocator::GetBufferHandleForBuffer(data, &contexts.get()), nullptr);
  EXPECT_EQ(log.Count(kNotOurs), 1);
}

TEST(RegisteredBufferAllocatorTest, LookupWithTheWrongContextCountFindsNothing) {
  TestContexts contexts;
  // Two domains, a reservation other than that of the six-context set.
  RegisteredBufferAllocator allocator({nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                       nullptr, nullptr, nullptr});
  // With 64-byte lines, nine domains reserve 192 bytes while a set of six contexts implies 128, so
  // the two sides disagree by 64 bytes about where the Buffer object starts. Null domains suffice,
  // because only the layout matters here.
  Buffer* buffer = allocator.Allocate(nullptr, 10);
  EXPECT_EQ(RegisteredBufferAllocator::GetBufferHandleForBuffer(buffer->memory(), &contexts.get()),
            nullptr);
  allocator.Free(buffer);
}

TEST(RegisteredBufferAllocatorTest, MissingContextsAndForeignContextIdsAreFatal) {
  // Both arguments are null, and the expected text shows that the contexts are checked, rather
  // than the null address being answered with "not found".
  EXPECT_DEATH(RegisteredBufferAllocator::GetBufferHandleForBuffer(nullptr, nullptr),
               RegexLiteral("Assertion has failed verbs_contexts != nullptr"));
  TestContexts contexts;
  RegisteredBufferAllocator allocator({contexts.get().GetContext(VerbsContextId(0))->pd()});
  Buffer* buffer = allocator.Allocate(nullptr, 10);
  // This buffer has a key entry for one context only, so index 8 lies far beyond its table. The
  // pattern matches just the beginning of the failed condition.
  EXPECT_DEATH(RegisteredBufferAllocator::GetLocalKey(*buffer, VerbsContextId(8)),
               "Assertion has failed id.Get\\(\\) >= 0");
  allocator.Free(buffer);
}

// A verbs table whose registrations fail with the errno of the test.
int registration_errno = 0;
// Follows the ibv_reg_mr convention of a null result with the reason in errno. The value comes
// from a global because a plain function pointer cannot carry state.
ibv_mr* FailingRegMr(ibv_pd*, void*, size_t, int) {
  errno = registration_errno;
  return nullptr;
}

TEST(RegisteredBufferAllocatorTest, FailedRegistrationStopsWithTheLockedMemoryReport) {
  const struct {
    int error;
    bool names_the_limit_advice;
  } kCases[] = {{ENOMEM, true}, {EINVAL, false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.error);
    // The statement runs in a child process, so the failing table and the errno set here never
    // reach the parent and need no restoring. The domain is an empty object but not null, which is
    // what makes the allocator attempt a registration. For ENOMEM the report goes on with advice
    // about the limit; for EINVAL the line ends after the kernel version.
    EXPECT_DEATH(
        {
          auto table = std::make_unique<IbVerbs>();
          table->ibv_reg_mr = &FailingRegMr;
          registration_errno = c.error;
          IbVerbs::Set(std::move(table));
          ibv_pd pd{};
          RegisteredBufferAllocator allocator({&pd});
          allocator.Allocate(nullptr, 100);
        },
        "Could not register memory at 0x[0-9a-f]+ size 100for RDMA context 0: ibv_reg_mr "
        "returned .*\\. Registered memory by this process: [0-9]+MiB, Current limit on "
        "locked memory: .*, Linux kernel version: [^ ]+\\. " +
            std::string(c.names_the_limit_advice ? "Please ensure the limit" : "\n"));
  }
}

TEST(RegisteredBufferAllocatorTest, TestVerbsPoolHandsOutRegisteredBuffersAndOwnsTheContexts) {
  // No contexts may exist beforehand, otherwise the checks below could not show that the pool
  // creates them and takes them down again.
  ASSERT_EQ(VerbsContexts::Get(), nullptr);
  {
    ScopedGlobalBufferPool pool(ScopedGlobalBufferPool::kRegisteredTestVerbs);
    VerbsContexts* contexts = VerbsContexts::Get();
    ASSERT_NE(contexts, nullptr);
    EXPECT_TRUE(contexts->test_mode());
    // The test context has the highest index, so the count is one more than its id.
    EXPECT_EQ(contexts->count(), VerbsContexts::TEST_CONTEXT_ID + 1);
    BufferPool* buffers = ScopedGlobalBufferPool::GetBufferPool();
    EXPECT_FALSE(buffers->allocator()->SupportsWrapping());
    BufferView view = buffers->AllocateView(8192);
    EXPECT_EQ(RegisteredBufferAllocator::GetBufferHandleForBuffer(view.data(), contexts),
              view.buffer());
    // Through a view, as senders read them.
    EXPECT_EQ(RegisteredBufferAllocator::GetRemoteKey(view, VerbsContextId(5)),
              kTestVerbsRemoteKey);
    // A view that starts inside the buffer still yields the keys, since they are reached through
    // the view's buffer and not through its data address.
    EXPECT_EQ(RegisteredBufferAllocator::GetLocalKey(view.CreateView(Range(10, 20)), VerbsContextId(0)),
              kTestVerbsLocalKey);
    // Caller memory is copied into a registered buffer, not wrapped.
    char caller[32] = "bytes of the caller";
    BufferView wrapped = buffers->Wrap(caller, sizeof(caller));
    EXPECT_NE(wrapped.data(), reinterpret_cast<uint8_t*>(caller));
    EXPECT_EQ(RegisteredBufferAllocator::GetBufferHandleForBuffer(wrapped.data(), contexts),
              wrapped.buffer());
    // The second pool is attempted in a child process, so the first one stays usable in this
    // process.
    EXPECT_DEATH(ScopedGlobalBufferPool second(ScopedGlobalBufferPool::kMalloc),
                 RegexLiteral("Assertion has failed !IsActive(): Buffer Pool already initialized"));
  }
  // The contexts went away with the pool at the end of the scope. The verbs table is separate and
  // is cleared by the test itself.
  EXPECT_EQ(VerbsContexts::Get(), nullptr);
  IbVerbs::Set(nullptr);
}

TEST(RegisteredBufferAllocatorTest, PoolFromConfigurationFallsBackToPlainMemory) {
  const struct {
    bool enabled;
    // Plain memory is the normal result when RDMA is disabled and logs no warning; when it is
    // enabled but unavailable, the fallback is announced exactly once.
    int warnings;
  } kCases[] = {{false, 0}, {true, 1}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.enabled);
    LogCapture log;
    {
      // This host's verbs library has no device (or the locked-memory limit refuses RDMA).
      ScopedGlobalBufferPool pool(RdmaConfig(c.enabled, "", -1, -1, FlowLabelConfig{}));
      EXPECT_EQ(VerbsContexts::Get(), nullptr);
      // Wrapping caller memory is what tells the plain allocator from the registered one, which
      // answers false.
      EXPECT_TRUE(ScopedGlobalBufferPool::GetBufferPool()->allocator()->SupportsWrapping());
    }
    int warnings = 0;
    // rfind with position 0 matches only at the start of a line, so text of this form in the
    // middle of a message is not counted. The pool is already destroyed, so warnings from its
    // teardown would count too.
    for (const std::string& line : log.lines()) warnings += line.rfind("[ W ", 0) == 0 ? 1 : 0;
    EXPECT_EQ(warnings, c.warnings);
    EXPECT_FALSE(ScopedGlobalBufferPool::IsActive());
    IbVerbs::Set(nullptr);
  }
}

}  // namespace
}  // namespace kelvane::rdma::registered_buffer_allocator_test

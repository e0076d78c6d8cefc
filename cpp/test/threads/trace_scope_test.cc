/*
 * Checks that request tracing has no visible effect: scopes and checkpoints leave the work around
 * them alone, no trace is current on any thread tried, and adding an event stores nothing.
 */
#include "threads/trace_scope.h"

#include <thread>

#include <gtest/gtest.h>

#include "threads/request_trace.h"

namespace kelvane {
namespace trace_scope_test {

TEST(TraceScopeTest, ScopeAndCheckpointsLeaveTheOperationUnchanged) {
  int result = 0;
  {
    TraceScope scope("OperationContext::GenerateUserCredentials::begin",
                     "OperationContext::GenerateUserCredentials::end");
    result += 20;
    scope.Checkpoint("Locks released");
    result += 22;
    scope.Checkpoint("LowlevelAdapter::lookup:with volume");
  }
  EXPECT_EQ(result, 42);
}

TEST(TraceScopeTest, NoRequestTraceIsEverCurrent) {
  EXPECT_EQ(GetCurrentRequestTrace(), nullptr);
  // Starts as a non-null marker, never dereferenced, so that a null afterwards proves the thread
  // wrote it.
  RequestTrace* seen_on_other_thread = reinterpret_cast<RequestTrace*>(1);
  std::thread other([&] {
    TraceScope scope("RpcChannel::Call::begin", "RpcChannel::Call::end");
    seen_on_other_thread = GetCurrentRequestTrace();
  });
  other.join();
  EXPECT_EQ(seen_on_other_thread, nullptr);
}

TEST(TraceScopeTest, TraceEventListStaysEmptyAndUnallocated) {
  TraceEventList events;
  AddTraceEvent(&events, "rpc::TransportAsioImplementation::PostReadChunk header segment received");
  // No trace is expected to be current, so the body mainly keeps these calls compiling.
  if (RequestTrace* trace = GetCurrentRequestTrace()) {
    MarkRequestTrace(trace);
    FinishRequestTrace(trace);
  }
  EXPECT_TRUE(events.empty());
  // Capacity would reveal an allocation that an empty list hides.
  EXPECT_EQ(events.capacity(), 0u);
}

}  // namespace trace_scope_test
}  // namespace kelvane

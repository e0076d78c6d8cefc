#include "base/stack_trace_prettifier.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/backtrace.h"
#include "base/sanitizers.h"
#include "base/string_util.h"

namespace kelvane {

// Outside the anonymous namespace so that the frame carries a name of the library's own;
// it returns nothing, as a returned std::string would add an ABI tag before the '('.
namespace prettifier_test {
__attribute__((noinline)) void CaptureFromHere(std::string* line) {
  *line = DumpStackFancyString();
  asm volatile("" ::: "memory");  // Keeps this frame from becoming a tail call.
}
}  // namespace prettifier_test

namespace stack_trace_prettifier_test {

constexpr char kGear[] = "\u2699";
constexpr char kEllipsis[] = "\u2026";

TEST(StackTracePrettifierTest, ReducesEachFrameToOneItem) {
  struct Case {
    const char* frame_text;
    const char* expected;
  } cases[] = {
      {"kelvane::rpc::Client::Start(int) [0x4a2b10]", "rpc::Client::Start"},
      {"kelvane::TaskGroup::Add(char const*, std::function<void ()>)::{lambda()#1}::"
       "operator()() const [0x4a2b10]",
       "TaskGroup::Add"},
      {"std::thread::_State_impl<std::thread::_Invoker<std::tuple<kelvane::"
       "ThreadPoolExecutor::Start()::{lambda()#1}> > >::_M_run() [0x4a2b10]",
       "ThreadPoolExecutor::Start"},
      // The run stops at the angle bracket, so the template member is not one of ours.
      {"kelvane::Cache<int>::Get(int) [0x4a2b10]", kGear},
      {"kelvane::TaskGroupWithException::Join() [0x4a2b10]", kEllipsis},
      {"kelvane::RawBacktrace::CreateBacktrace() [0x4a2b10]", kEllipsis},
      {"kelvane::DumpStackFancyString[abi:cxx11]() [0x4a2b10]", kEllipsis},
      {"/lib/x86_64-linux-gnu/libc.so.6(+0x271ca) [0x7f3a1c0271ca]", kGear},
      {"0x7f3a1c0271ca", kGear},
  };
  for (const Case& c : cases) EXPECT_EQ(c.expected, FancyFrameName(c.frame_text)) << c.frame_text;
}

TEST(StackTracePrettifierTest, ChainsFramesFromOutermostToInnermost) {
  EXPECT_EQ("", FancyCallChain({}));
  EXPECT_EQ("\u2699 \u2799 \u2699", FancyCallChain({"0x1", "0x2"}));
  EXPECT_EQ("\u2699 \u2799 Pool::Run \u2799 Pool::Run \u2799 Worker::Step \u2799 \u2026",
            FancyCallChain({"kelvane::RawBacktrace::CreateBacktrace() [0x1]",
                            "kelvane::Worker::Step() [0x2]", "kelvane::Pool::Run(int) [0x3]",
                            "kelvane::Pool::Run(int) [0x4]", "/lib/libc.so.6(+0x1) [0x5]"}));
}

TEST(StackTracePrettifierTest, UncapturedBacktraceGivesAnEmptyLine) {
  EXPECT_EQ("", RawBacktrace().FancyCallChainString());
}

TEST(StackTracePrettifierTest, CurrentStackEndsWithItsCaller) {
  std::string line;
  prettifier_test::CaptureFromHere(&line);
  // The capture's own frames are ellipses; only the address sanitizer's interception of
  // backtrace() adds a foreign frame below them.
  std::string tail = std::string("prettifier_test::CaptureFromHere \u2799 ") + kEllipsis +
                     " \u2799 " + kEllipsis;
#if defined(KELVANE_ADDRESS_SANITIZER)
  tail += std::string(" \u2799 ") + kGear;
#endif
  EXPECT_TRUE(EndsWith(line, tail)) << line;
}

}  // namespace stack_trace_prettifier_test
}  // namespace kelvane

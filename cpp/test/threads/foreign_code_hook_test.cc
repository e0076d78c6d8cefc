// The thread's hook for code an event loop hands control to: it runs each time the code
// announces itself, an inner loop's hook hides the outer one's until its scope ends, and other
// threads see neither.
#include "threads/foreign_code_hook.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kelvane::foreign_code_hook_test {
namespace {

struct Recorder {
  std::vector<std::string>* calls;
  std::string name;
};

void Record(void* argument) {
  auto* recorder = static_cast<Recorder*>(argument);
  recorder->calls->push_back(recorder->name);
}

TEST(ScopedForeignCodeHookTest, RunsTheInnermostHookOfThisThreadEachTime) {
  std::vector<std::string> calls;
  Recorder outer{&calls, "outer"};
  Recorder inner{&calls, "inner"};
  // None installed: nothing runs.
  ScopedForeignCodeHook::BeforeForeignCode();
  {
    ScopedForeignCodeHook outer_hook(&Record, &outer);
    ScopedForeignCodeHook::BeforeForeignCode();
    {
      ScopedForeignCodeHook inner_hook(&Record, &inner);
      ScopedForeignCodeHook::BeforeForeignCode();
      ScopedForeignCodeHook::BeforeForeignCode();
      std::thread other([] { ScopedForeignCodeHook::BeforeForeignCode(); });
      other.join();
    }
    ScopedForeignCodeHook::BeforeForeignCode();
  }
  ScopedForeignCodeHook::BeforeForeignCode();
  EXPECT_EQ(calls, (std::vector<std::string>{"outer", "inner", "inner", "outer"}));
}

}  // namespace
}  // namespace kelvane::foreign_code_hook_test

// One program holds every fuzz target: each target's entry function is compiled under its own
// name, and the program runs the one its invocation name (a link named after the target, or
// <target>_replay) picks. One link instead of one per target keeps the build tree small.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "fuzz_target_table.h"

namespace {

using EntryFunction = int (*)(const uint8_t*, size_t);

EntryFunction g_selected = nullptr;

std::string_view TargetName(std::string_view invoked) {
  if (const auto slash = invoked.rfind('/'); slash != std::string_view::npos) {
    invoked.remove_prefix(slash + 1);
  }
  constexpr std::string_view kReplaySuffix = "_replay";
  if (invoked.ends_with(kReplaySuffix)) invoked.remove_suffix(kReplaySuffix.size());
  return invoked;
}

}  // namespace

// libFuzzer calls this before any input; the replay driver calls it too.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  const std::string_view name = TargetName(*argc > 0 ? (*argv)[0] : "");
  for (const auto& target : kelvane::fuzz::kTargets) {
    if (name == target.name) {
      g_selected = target.entry;
      return 0;
    }
  }
  std::fprintf(stderr, "no fuzz target named \"%.*s\"; run one through its link:\n",
               static_cast<int>(name.size()), name.data());
  for (const auto& target : kelvane::fuzz::kTargets) std::fprintf(stderr, "  %s\n", target.name);
  std::exit(2);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return g_selected(data, size);
}

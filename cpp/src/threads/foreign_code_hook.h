// `ScopedForeignCodeHook`: lets an event loop learn that the thread it runs on is about to hand
// control to code the loop knows nothing of (a call's completion callback, a server's request
// handler), which may block. The loop installs the hook while it dispatches; whoever runs such
// code inline calls BeforeForeignCode first, and the loop then makes sure that other threads
// are woken for what arrives while this one is away (a polling loop re-arms its event source).
//
// Thread safety: the hook is the installing thread's own; nothing is shared.
#pragma once

namespace kelvane {

class ScopedForeignCodeHook {
 public:
  using Function = void (*)(void* argument);

  // Installs `function(argument)` for this thread until the scope ends, when the previous
  // hook (of an enclosing loop) comes back.
  ScopedForeignCodeHook(Function function, void* argument);
  ~ScopedForeignCodeHook();
  ScopedForeignCodeHook(const ScopedForeignCodeHook&) = delete;
  ScopedForeignCodeHook& operator=(const ScopedForeignCodeHook&) = delete;

  // Runs this thread's hook (every time it is called); nothing when none is installed.
  static void BeforeForeignCode();

 private:
  struct Hook {
    Function function = nullptr;
    void* argument = nullptr;
  };
  // The thread's hook: defined in one place, so that every library and program of the process
  // that includes this header sees the same one.
  static Hook& Current();

  const Hook previous_;
};

}  // namespace kelvane

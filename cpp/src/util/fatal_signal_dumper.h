// Writes a minidump from the handlers of the fatal signals (SIGSEGV, SIGBUS, SIGFPE, SIGILL,
// SIGABRT, SIGTRAP), then lets the signal take its default action. One set of handlers per
// process: the process-wide state lives until the process ends. The handlers run on an
// alternate stack of the installing thread (other threads use their own stacks). Install and
// Uninstall are not thread-safe with each other; the handler is async-signal-safe up to the
// callback, which runs in the handler.
#pragma once

namespace kelvane {

// Called in the handler after the dump, with the dump's descriptor and whether it succeeded.
using FatalSignalDumpCallback = void (*)(int fd, bool succeeded, void* context);

class FatalSignalDumper {
 public:
  // Installs the handlers; dumps go to new "<uuid>.dmp" files of `directory` (kept open
  // from now on). False when the directory cannot be opened as a private directory, or when
  // handlers are installed already.
  static bool Install(const char* directory, FatalSignalDumpCallback callback, void* context);
  // Restores the handlers that were there before Install.
  static void Uninstall();
};

}  // namespace kelvane

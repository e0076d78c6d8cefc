// A process for the crash-reporting tests to dump: the tests start it with a mode, parse what
// it wrote with outside readers (lldb, file, python) and compare with what it printed. It
// prints its log lines and results on standard output, one per line.
//
//   minidump_subject dump <file> <threads> <depth-kib> [normal|refused|nocap] [args...]
//   minidump_subject breakpad <directory or -> [now] [args...]
//   minidump_subject crash <directory>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "util/break_pad.h"
#include "util/logging.h"
#include "util/minidump_writer.h"

namespace kelvane::dump_subject {

class StdoutHook : public LogHook {
 public:
  void OnLogLine(const std::string& line) override { std::cout << "log: " << line << std::endl; }
};

std::mutex parked_mutex;
std::condition_variable parked_changed;
int parked_threads = 0;       // guarded by parked_mutex
bool release_parked = false;  // guarded by parked_mutex

// Uses `depth` bytes of stack, then waits until the dump is done.
[[gnu::noinline]] void ParkedThreadFunction(size_t depth) {
  if (depth >= 4096) {
    volatile char frame[4096];
    frame[0] = 1;
    ParkedThreadFunction(depth - 4096);
    frame[4095] = frame[0];
    return;
  }
  std::unique_lock<std::mutex> lock(parked_mutex);
  ++parked_threads;
  parked_changed.notify_all();
  parked_changed.wait(lock, [] { return release_parked; });
}

int CountTasks() {
  int count = 0;
  DIR* tasks = opendir("/proc/self/task");
  while (dirent* entry = readdir(tasks)) count += entry->d_name[0] != '.';
  closedir(tasks);
  return count;
}

// Leaves CAP_SYS_PTRACE out of the effective and permitted sets.
void DropPtraceCapability() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  syscall(SYS_capget, &header, data);
  data[0].effective &= ~(1u << CAP_SYS_PTRACE);
  data[0].permitted &= ~(1u << CAP_SYS_PTRACE);
  if (syscall(SYS_capset, &header, data) != 0) perror("capset");
}

// Copies the command line and the environment over the stack below the caller, as code that
// handled them earlier would: what the dump later copies must not carry them.
[[gnu::noinline]] void LeaveArgumentsOnTheStack(char** argv) {
  volatile char residue[32 << 10];
  size_t at = 0;
  while (at < sizeof(residue)) {
    for (char** list : {argv, environ}) {
      for (char** item = list; *item != nullptr; ++item) {
        for (const char* p = *item; *p != '\0' && at < sizeof(residue); ++p) residue[at++] = *p;
        if (at < sizeof(residue)) residue[at++] = ' ';
      }
    }
  }
}

[[gnu::noinline]] void RequestDumpFromSubject(int fd) {
  MinidumpDescriptor descriptor(fd);
  WriteMinidump(descriptor, [](const MinidumpDescriptor&, bool succeeded) {
    std::cout << "callback: " << succeeded << std::endl;
    return succeeded;
  });
}

int Dump(int argc, char** argv) {
  if (argc < 5) return 2;
  const int threads = atoi(argv[3]);
  const size_t depth = static_cast<size_t>(atol(argv[4])) << 10;
  const std::string how = argc > 5 ? argv[5] : "normal";
  if (how == "refused" || how == "nocap") DropPtraceCapability();
  // Without the capability and not dumpable, the kernel refuses every tracer.
  if (how == "refused") prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  // The shared library's module and build id are in the dump, and the dump is asked for
  // through it.
  void (*call_through_module)(void (*)(int), int) = nullptr;
  if (const char* library = getenv("KELVANE_SUBJECT_MODULE")) {
    if (void* module = dlopen(library, RTLD_NOW | RTLD_LOCAL)) {
      call_through_module =
          reinterpret_cast<void (*)(void (*)(int), int)>(dlsym(module, "KelvaneSubjectModuleCall"));
    }
    if (call_through_module == nullptr) std::cout << dlerror() << std::endl;
  }
  std::vector<std::thread> parked;
  for (int i = 0; i < threads; ++i) parked.emplace_back(ParkedThreadFunction, depth);
  {
    std::unique_lock<std::mutex> lock(parked_mutex);
    parked_changed.wait(lock, [&] { return parked_threads == threads; });
  }
  const int fd = open(argv[2], O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  std::cout << "tasks: " << CountTasks() << std::endl;
  LeaveArgumentsOnTheStack(argv);
  if (call_through_module != nullptr) {
    call_through_module(RequestDumpFromSubject, fd);
  } else {
    RequestDumpFromSubject(fd);
  }
  close(fd);
  {
    std::lock_guard<std::mutex> lock(parked_mutex);
    release_parked = true;
  }
  parked_changed.notify_all();
  for (std::thread& thread : parked) thread.join();
  return 0;
}

int MakeBreakPad(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string directory = strcmp(argv[2], "-") == 0 ? "" : argv[2];
  BreakPad crash_handler(directory, false, false, {});
  std::cout << "directory: " << crash_handler.dump_directory() << std::endl;
  if (argc > 3 && strcmp(argv[3], "now") == 0) crash_handler.WriteMinidumpNow();
  return 0;
}

[[gnu::noinline]] void CrashInSubject() {
  volatile int* nowhere = nullptr;
  *nowhere = 1;
}

int Crash(int argc, char** argv) {
  if (argc < 3) return 2;
  static BreakPad* crash_handler = new BreakPad(argv[2], false, true, [] {
    const char text[] = "hook: ran\n";
    (void)!write(1, text, sizeof(text) - 1);
  });
  std::cout << "catching: " << crash_handler->catching_signals() << std::endl;
  CrashInSubject();
  return 0;
}

}  // namespace kelvane::dump_subject

int main(int argc, char** argv) {
  static kelvane::dump_subject::StdoutHook hook;
  kelvane::Logging::Get()->SetLogHook(&hook);
  if (argc < 2) return 2;
  const std::string mode = argv[1];
  if (mode == "dump") return kelvane::dump_subject::Dump(argc, argv);
  if (mode == "breakpad") return kelvane::dump_subject::MakeBreakPad(argc, argv);
  if (mode == "crash") return kelvane::dump_subject::Crash(argc, argv);
  return 2;
}

#include "base/exec_and_get_output.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <expected>
#include <optional>
#include <thread>
#include <utility>

#include "base/string_util.h"
#include "util/logging.h"

extern char** environ;

namespace kelvane {

namespace {

using SteadyClock = std::chrono::steady_clock;
using Deadline = SteadyClock::time_point;

constexpr Deadline kNoDeadline = Deadline::max();
// Longer limits count as none; they would overflow the clock's range.
constexpr std::chrono::seconds kLongestTimeout = std::chrono::hours(24 * 365 * 100);

constexpr size_t kReadChunkBytes = 512;
constexpr std::chrono::milliseconds kTerminationGrace{500};
// How often the child is polled when the kernel offers no process descriptor.
constexpr std::chrono::milliseconds kReapPollInterval{10};

inline size_t size_cast(ssize_t value) { return static_cast<size_t>(value); }

class ScopedFd {
 public:
  explicit ScopedFd(int fd = -1) : fd_(fd) {}
  ~ScopedFd() { Reset(); }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;

  int get() const { return fd_; }
  int Release() { return std::exchange(fd_, -1); }
  void Reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

ExecOutput Failure(int errno_value) { return ExecOutput{"", "", errno_value}; }

// The result of a program that could not be started, shaped like the message a child
// writes when its exec fails.
ExecOutput FailedStart(const std::string& command_text, int errno_value) {
  return ExecOutput{"Failed executing command " + command_text + ": " +
                        ErrnoToString(errno_value) + "\n",
                    "", errno_value};
}

// Milliseconds left until the deadline, rounded up and kept within int; -1 without one.
int RemainingMillis(Deadline deadline) {
  if (deadline == kNoDeadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
  if (left.count() <= 0) return 0;
  return static_cast<int>(std::min<int64_t>(left.count(), INT_MAX));
}

bool Passed(Deadline deadline) { return SteadyClock::now() >= deadline; }

// A close-on-exec pipe whose ends lie above the standard descriptors, so that making them
// the child's 1 and 2 can never overwrite one another. Returns 0 or the errno.
int MakePipe(std::array<ScopedFd, 2>& ends) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return errno;
  ends[0].Reset(fds[0]);
  ends[1].Reset(fds[1]);
  for (ScopedFd& end : ends) {
    if (end.get() > STDERR_FILENO) continue;
    int moved = fcntl(end.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0) return errno;
    end.Reset(moved);
  }
  return 0;
}

// The absolute path to run. A name with a slash is taken as it is when absolute; a bare
// name is searched in the absolute directories of PATH only, since a relative entry would
// run whatever the working directory holds. Returns the path or the errno of the failure.
std::expected<std::string, int> ResolveProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    if (name.front() != '/') return std::unexpected(EINVAL);
    return name;
  }
  if (name.empty()) return std::unexpected(ENOENT);
  std::string search_path;
  if (const char* path = getenv("PATH"); path != nullptr) {
    search_path = path;
  } else {
    size_t size = confstr(_CS_PATH, nullptr, 0);
    search_path.resize(size);
    confstr(_CS_PATH, search_path.data(), size);
    search_path.resize(size > 0 ? size - 1 : 0);
  }
  int error = ENOENT;
  for (const std::string& directory : SplitString(search_path, ":", true)) {
    if (directory.front() != '/') continue;
    std::string candidate = directory + "/" + name;
    struct stat info;
    if (stat(candidate.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    error = EACCES;
  }
  return std::unexpected(error);
}

// Owns a started child until it is reaped; a child still running when this is destroyed
// is terminated, first politely, then with SIGKILL.
class ChildProcess {
 public:
  explicit ChildProcess(pid_t pid)
      : pid_(pid), pidfd_(static_cast<int>(syscall(SYS_pidfd_open, pid, 0))) {}

  ~ChildProcess() {
    if (reaped_) return;
    kill(pid_, SIGTERM);
    if (WaitForExit(SteadyClock::now() + kTerminationGrace).value_or(std::nullopt)) return;
    if (reaped_) return;
    kill(pid_, SIGKILL);
    if (WaitForExit(SteadyClock::now() + kTerminationGrace).value_or(std::nullopt)) return;
    if (!reaped_) KLOG_WARNING << "Child process " << pid_ << " did not end after SIGKILL";
  }

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Waits until the child ends or the deadline passes. Returns its wait status, nullopt when
  // the deadline passed first, or the errno of a failed wait. After a failed wait the child
  // counts as gone, so that a process id that may have been reused is never signalled.
  std::expected<std::optional<int>, int> WaitForExit(Deadline deadline) {
    while (true) {
      int wait_status = 0;
      pid_t result = waitpid(pid_, &wait_status, WNOHANG);
      if (result == pid_) {
        reaped_ = true;
        return wait_status;
      }
      if (result < 0 && errno != EINTR) {
        reaped_ = true;
        return std::unexpected(errno);
      }
      if (result < 0) continue;
      if (Passed(deadline)) return std::nullopt;
      int wait_millis = RemainingMillis(deadline);
      if (pidfd_.get() >= 0) {
        // The descriptor turns readable when the child ends; EINTR just goes round again.
        pollfd entry{pidfd_.get(), POLLIN, 0};
        poll(&entry, 1, wait_millis);
      } else if (wait_millis < 0) {
        result = waitpid(pid_, &wait_status, 0);
        if (result == pid_) {
          reaped_ = true;
          return wait_status;
        }
      } else {
        std::this_thread::sleep_for(
            std::min(kReapPollInterval, std::chrono::milliseconds(wait_millis)));
      }
    }
  }

 private:
  const pid_t pid_;
  ScopedFd pidfd_;  // -1 when the kernel offers no process descriptors
  bool reaped_ = false;
};

// Attributes that give the program an empty signal mask and every signal's default action.
// The caller's thread may block signals and the process may ignore some (a JVM ignores
// SIGPIPE); a program inheriting that could not be ended by SIGTERM on time-out and would
// not stop on a closed pipe. Returns 0 or the error; initialised attributes only on 0.
int InitSpawnAttributes(posix_spawnattr_t* attributes) {
  int error = posix_spawnattr_init(attributes);
  if (error != 0) return error;
  sigset_t no_signals;
  sigset_t all_signals;
  sigemptyset(&no_signals);
  sigfillset(&all_signals);
  error = posix_spawnattr_setsigmask(attributes, &no_signals);
  if (error == 0) error = posix_spawnattr_setsigdefault(attributes, &all_signals);
  if (error == 0) {
    error = posix_spawnattr_setflags(attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  if (error != 0) posix_spawnattr_destroy(attributes);
  return error;
}

// Exit status, or 128 + the signal number as shells report it.
int32_t DecodeWaitStatus(int wait_status) {
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return WEXITSTATUS(wait_status);
}

}  // namespace

ExecOutput ExecAndGetOutput(const std::vector<std::string>& command,
                            std::chrono::seconds timeout) {
  KCHECK(command.size() > 0);
  const std::string command_text = JoinStrings(command, " ");

  // Everything the child needs is prepared here: after the spawn it only rearranges its
  // descriptors and executes.
  std::expected<std::string, int> program = ResolveProgram(command[0]);
  if (!program) return FailedStart(command_text, program.error());
  std::vector<char*> argv;
  for (const std::string& argument : command) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  std::array<ScopedFd, 2> stdout_pipe;
  std::array<ScopedFd, 2> stderr_pipe;
  if (int error = MakePipe(stdout_pipe); error != 0) {
    KLOG_ERROR << "Failed to create a pipe for stdout to execute " << command_text << ": "
               << ErrnoToString(error);
    return Failure(error);
  }
  if (int error = MakePipe(stderr_pipe); error != 0) {
    KLOG_ERROR << "Failed to create a pipe for stderr to execute " << command_text << ": "
               << ErrnoToString(error);
    return Failure(error);
  }

  posix_spawn_file_actions_t actions;
  int error = posix_spawn_file_actions_init(&actions);
  if (error == 0) {
    error = posix_spawn_file_actions_adddup2(&actions, stdout_pipe[1].get(), STDOUT_FILENO);
    if (error == 0) {
      error = posix_spawn_file_actions_adddup2(&actions, stderr_pipe[1].get(), STDERR_FILENO);
    }
    // Nothing of this process but the standard descriptors reaches the program.
    if (error == 0) error = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    if (error != 0) posix_spawn_file_actions_destroy(&actions);
  }
  if (error != 0) {
    KLOG_ERROR << "Failed to fork to execute " << command_text << ": " << ErrnoToString(error);
    return Failure(error);
  }
  posix_spawnattr_t attributes;
  error = InitSpawnAttributes(&attributes);
  if (error != 0) {
    posix_spawn_file_actions_destroy(&actions);
    KLOG_ERROR << "Failed to fork to execute " << command_text << ": " << ErrnoToString(error);
    return Failure(error);
  }
  pid_t pid = -1;
  // The spawn reports a failed exec as its result, so the child never formats a message.
  int spawn_error =
      posix_spawn(&pid, program->c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (spawn_error == EAGAIN || spawn_error == ENOMEM) {
    KLOG_ERROR << "Failed to fork to execute " << command_text << ": "
               << ErrnoToString(spawn_error);
    return Failure(spawn_error);
  }
  if (spawn_error != 0) return FailedStart(command_text, spawn_error);

  // Destroyed last: the pipes and the event set are closed before a running child is ended.
  ChildProcess child(pid);
  stdout_pipe[1].Reset();
  stderr_pipe[1].Reset();
  ScopedFd stdout_read(stdout_pipe[0].Release());
  ScopedFd stderr_read(stderr_pipe[0].Release());
  for (ScopedFd* read_end : {&stdout_read, &stderr_read}) {
    fcntl(read_end->get(), F_SETFL, fcntl(read_end->get(), F_GETFL) | O_NONBLOCK);
  }

  ScopedFd epoll(epoll_create1(EPOLL_CLOEXEC));
  if (epoll.get() < 0) {
    int error = errno;
    KLOG_ERROR << "Failed to create epoll for command " << command_text << ": "
               << ErrnoToString(error);
    return Failure(error);
  }
  for (ScopedFd* read_end : {&stdout_read, &stderr_read}) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = read_end->get();
    if (epoll_ctl(epoll.get(), EPOLL_CTL_ADD, read_end->get(), &event) != 0) {
      int error = errno;
      KLOG_ERROR << "Failed to add pipe to epoll for command " << command_text << ": "
                 << ErrnoToString(error);
      return Failure(error);
    }
  }

  const Deadline deadline =
      timeout.count() > 0 && timeout <= kLongestTimeout ? SteadyClock::now() + timeout
                                                       : kNoDeadline;
  ExecOutput output;
  struct Stream {
    ScopedFd* fd;
    std::string* text;
    bool open;
  };
  std::array<Stream, 2> streams{Stream{&stdout_read, &output.stdout_text, true},
                                Stream{&stderr_read, &output.stderr_text, true}};
  // Collection ends only when the program has closed both streams; a stream that ends early
  // leaves the set so that its end is not reported again and again.
  while (streams[0].open || streams[1].open) {
    // Checked on every round, since a program that writes without pause never lets the
    // wait below run out.
    if (Passed(deadline)) return Failure(ETIMEDOUT);
    epoll_event event;
    int events = epoll_wait(epoll.get(), &event, 1, RemainingMillis(deadline));
    if (events < 0) {
      int error = errno;
      if (error == EINTR) continue;
      KLOG_WARNING << "Failed to epoll on pipe: " << ErrnoToString(error);
      KLOG_WARNING << "ExecAndGetOutput(" << command_text << ", " << timeout.count()
                   << "s) = " << error;
      return Failure(error);
    }
    if (events == 0) continue;  // The deadline check above decides.
    for (Stream& stream : streams) {
      if (!stream.open) continue;
      std::array<char, kReadChunkBytes> buf;
      ssize_t read_bytes = read(stream.fd->get(), buf.data(), buf.size());
      if (read_bytes < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (read_bytes > 0) {
        KCHECK(read_bytes >= 0 && size_cast(read_bytes) <= buf.size()) << read_bytes;
        stream.text->append(buf.data(), size_cast(read_bytes));
        continue;
      }
      if (read_bytes < 0) {
        // A pipe that fails once is not read again, or the loop would spin on it.
        KLOG_WARNING << "Failed reading pipe from " << command_text
                     << ", aborting: " << ErrnoToString(errno);
      }
      epoll_ctl(epoll.get(), EPOLL_CTL_DEL, stream.fd->get(), nullptr);
      stream.fd->Reset();
      stream.open = false;
    }
  }
  epoll.Reset();

  // The program may close its streams and go on running: the time limit still holds.
  std::expected<std::optional<int>, int> wait_status = child.WaitForExit(deadline);
  if (!wait_status) return Failure(wait_status.error());
  if (!*wait_status) return Failure(ETIMEDOUT);
  output.status = DecodeWaitStatus(**wait_status);
  return output;
}

}  // namespace kelvane

/*
 * Spawns a program with its standard input and output on pipes and talks to it in lines. Start and
 * Command both read through ReadLine, which keeps surplus bytes in pending_ for the next call, so
 * the output must not be read in any other way. WaitForExit sets reaped_ once the child is
 * collected, and after that the pid is neither waited for nor killed.
 */
#include "standin/cluster_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <thread>

extern char** environ;

namespace kelvane::standin {

std::string StandinClusterProgram() { return KELVANE_STANDIN_CLUSTER; }

ClusterProcess::~ClusterProcess() {
  // End of input is the child's signal to finish, so it has to come before the wait.
  CloseInput();
  if (pid_ > 0 && !reaped_ && WaitForExit(std::chrono::seconds(30)) == -1) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (output_fd_ >= 0) close(output_fd_);
}

bool ClusterProcess::Start(const std::vector<std::string>& arguments, std::string* error) {
  int input[2];
  int output[2];
  // O_CLOEXEC keeps the parent's pipe ends out of the child, which would otherwise hold its own
  // input open and never see it end. The dup2 copies on 0 and 1 do not carry the flag.
  if (pipe2(input, O_CLOEXEC) != 0) {
    *error = std::string("pipe2: ") + std::strerror(errno);
    return false;
  }
  if (pipe2(output, O_CLOEXEC) != 0) {
    *error = std::string("pipe2: ") + std::strerror(errno);
    close(input[0]);
    close(input[1]);
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
  std::vector<std::string> words = {StandinClusterProgram()};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // argv points into the strings of words, which must stay unchanged until the spawn returns.
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const int result = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // With its copy of the child's output end open, the parent would never read an end of file.
  close(input[0]);
  close(output[1]);
  input_fd_ = input[1];
  output_fd_ = output[0];
  // posix_spawn returns the error number itself instead of setting errno. Both descriptors are
  // already stored, so the destructor closes them after a failure too.
  if (result != 0) {
    *error = "cannot start " + words[0] + ": " + std::strerror(result);
    pid_ = -1;
    return false;
  }

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::string line;
  while (ReadLine(deadline, &line)) {
    std::istringstream words_of(line);
    std::string kind;
    words_of >> kind;
    if (kind == "registry") {
      words_of >> registry_address_;
    } else if (kind == "volume") {
      Volume volume;
      words_of >> volume.name >> volume.uuid >> volume.tenant;
      if (volume.tenant == "-") volume.tenant.clear();
      volumes_.push_back(volume);
    } else if (kind == "ready") {
      return true;
    }
  }
  *error = "the stand-in cluster did not announce itself";
  return false;
}

bool ClusterProcess::ReadLine(std::chrono::steady_clock::time_point deadline, std::string* line) {
  size_t end;
  while ((end = pending_.find('\n')) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    pollfd fd = {output_fd_, POLLIN, 0};
    // Waiting in slices of 100 ms brings the loop back to the deadline check, also when a signal
    // interrupts the poll.
    if (poll(&fd, 1, 100) <= 0) continue;
    char buffer[4096];
    const ssize_t count = read(output_fd_, buffer, sizeof(buffer));
    if (count <= 0) return false;
    pending_.append(buffer, static_cast<size_t>(count));
  }
  *line = pending_.substr(0, end);
  pending_.erase(0, end + 1);
  return true;
}

std::string ClusterProcess::Command(const std::string& line) {
  if (input_fd_ < 0) return {};
  const std::string text = line + "\n";
  // A program that has ended makes the write fail with EPIPE, not end the test with SIGPIPE.
  sigset_t pipe_signal;
  sigset_t old_mask;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &old_mask);
  size_t written = 0;
  while (written < text.size()) {
    const ssize_t count = write(input_fd_, text.data() + written, text.size() - written);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    written += static_cast<size_t>(count);
  }
  if (written < text.size()) {
    const timespec no_wait = {0, 0};
    // A SIGPIPE from the failed write is still pending while blocked. It is taken here, or
    // restoring the mask would deliver it.
    sigtimedwait(&pipe_signal, nullptr, &no_wait);
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  if (written < text.size()) return {};
  std::string answer;
  if (!ReadLine(std::chrono::steady_clock::now() + std::chrono::seconds(30), &answer)) return {};
  return answer;
}

std::string ClusterProcess::VolumeUuid(const std::string& name) const {
  for (const Volume& volume : volumes_) {
    if (volume.name == name) return volume.uuid;
  }
  return {};
}

void ClusterProcess::CloseInput() {
  if (input_fd_ >= 0) close(input_fd_);
  input_fd_ = -1;
}

int ClusterProcess::WaitForExit(std::chrono::milliseconds timeout) {
  if (pid_ <= 0 || reaped_) return -1;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int status = 0;
    // WNOHANG makes waitpid return 0 while the child still runs, so the loop can watch the
    // deadline.
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      reaped_ = true;
      return status;
    }
    if (std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace kelvane::standin

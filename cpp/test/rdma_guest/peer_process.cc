/*
 * Runs a child program with its standard input and output on pipes and exchanges text lines with
 * it. A reader thread splits the output into lines and appends them under a mutex, while waiting
 * callers sleep on a condition variable that each read and the end of output signal. Ending the
 * child goes through one reaping routine, which runs its wait once and records the exit status.
 */
#include "peer_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

extern char** environ;

namespace kelvane::rdma::rdma_guest {

namespace {

constexpr auto kWaitBound = std::chrono::seconds(60);

}  // namespace

PeerProcess::PeerProcess(const std::vector<std::string>& arguments) {
  int to_child[2];
  int from_child[2];
  // Close-on-exec keeps these descriptors out of spawned programs; the dup2 actions below give the
  // child copies 0 and 1 without that flag. A stray copy of the input's write end would keep the
  // child from seeing end of file.
  if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << errno;
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  // posix_spawn returns the error number instead of setting errno, and takes argv[0] as a path
  // without searching PATH.
  const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop the child's ends: while it held the output's write end, the reader would
  // never see end of file.
  close(to_child[0]);
  close(from_child[1]);
  input_ = to_child[1];
  output_ = from_child[0];
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << arguments[0] << ": " << rc;
    pid_ = -1;
    reaped_ = true;
    return;
  }
  reader_ = std::thread([this] { ReadLines(); });
}

PeerProcess::~PeerProcess() {
  if (!reaped_) Finish();
  // The reader uses output_ until it returns, so the join comes before the close.
  if (reader_.joinable()) reader_.join();
  if (input_ >= 0) close(input_);
  if (output_ >= 0) close(output_);
}

void PeerProcess::ReadLines() {
  std::string partial;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(output_, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    partial.append(buffer, static_cast<size_t>(n));
    size_t end;
    std::lock_guard<std::mutex> lock(mutex_);
    // One read may hold several lines or part of one: "ab\ncd" yields "ab" and keeps "cd" for the
    // next read.
    while ((end = partial.find('\n')) != std::string::npos) {
      lines_.push_back(partial.substr(0, end));
      partial.erase(0, end + 1);
    }
    changed_.notify_all();
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (!partial.empty()) lines_.push_back(partial);
  ended_ = true;
  changed_.notify_all();
}

void PeerProcess::Send(const std::string& line) {
  const std::string text = line + "\n";
  size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = write(input_, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ADD_FAILURE() << "the peer's input is closed";
      return;
    }
    written += static_cast<size_t>(n);
  }
}

std::optional<std::string> PeerProcess::WaitFor(const std::string& prefix) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Fixed once, so a stream of lines that do not match cannot extend the wait.
  const auto deadline = std::chrono::steady_clock::now() + kWaitBound;
  for (;;) {
    // Lines passed over are consumed too: after waiting for "b" past "a 1", a later wait for "a"
    // will not find that line.
    for (; next_ < lines_.size(); ++next_) {
      const std::string& line = lines_[next_];
      if (line == prefix) {
        ++next_;
        return std::string();
      }
      // With prefix "port", "port 42" gives "42", while "ports 42" does not match.
      if (line.rfind(prefix + " ", 0) == 0) {
        ++next_;
        return lines_[next_ - 1].substr(prefix.size() + 1);
      }
    }
    // Tested after the scan, so lines printed just before the end are still found.
    if (ended_) return std::nullopt;
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) return std::nullopt;
  }
}

std::vector<std::string> PeerProcess::Lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

int PeerProcess::Finish() {
  if (input_ >= 0) {
    close(input_);
    input_ = -1;
  }
  Reap(false);
  return status_;
}

void PeerProcess::Kill() { Reap(true); }

void PeerProcess::Reap(bool kill_first) {
  if (reaped_) return;
  int status = 0;
  bool killed = kill_first;
  if (kill_first) kill(pid_, SIGKILL);
  const auto deadline = std::chrono::steady_clock::now() + kWaitBound;
  for (;;) {
    // WNOHANG returns 0 while the child runs, which lets the loop watch the deadline; after
    // SIGKILL a blocking wait is enough.
    const pid_t done = waitpid(pid_, &status, killed ? 0 : WNOHANG);
    if (done == pid_ || (done < 0 && errno != EINTR)) break;
    if (done != 0) continue;
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "the peer did not end within a minute: killed";
      kill(pid_, SIGKILL);
      killed = true;
      continue;
    }
    // A child ends soon after its output does; until then the reader thread's event is the
    // one to wait for.
    std::unique_lock<std::mutex> lock(mutex_);
    if (!ended_) {
      changed_.wait_until(lock, deadline, [this] { return ended_; });
    } else {
      // No further event will come once output has ended, so poll, without holding the mutex
      // during the sleep.
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  reaped_ = true;
  // Death by a signal also gives -1, since WIFEXITED is then false.
  status_ = !killed && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace kelvane::rdma::rdma_guest

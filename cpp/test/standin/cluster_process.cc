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
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const int result = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(input[0]);
  close(output[1]);
  input_fd_ = input[1];
  output_fd_ = output[0];
  if (result != 0) {
    *error = "cannot start " + words[0] + ": " + std::strerror(result);
    pid_ = -1;
    return false;
  }

  std::string pending;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd fd = {output_fd_, POLLIN, 0};
    if (poll(&fd, 1, 100) <= 0) continue;
    char buffer[4096];
    const ssize_t count = read(output_fd_, buffer, sizeof(buffer));
    if (count <= 0) break;
    pending.append(buffer, static_cast<size_t>(count));
    size_t end;
    while ((end = pending.find('\n')) != std::string::npos) {
      const std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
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
  }
  *error = "the stand-in cluster did not announce itself";
  return false;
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

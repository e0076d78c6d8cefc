/*
 * Forks an openssl server with pipes on its standard streams and learns its port from the line it
 * prints when it starts listening. A reader thread collects the output under the mutex and wakes
 * waiters, while input is written directly to the other pipe. Teardown relies on killing the
 * process first, because its death closes the output pipe and so ends the reader.
 */
#include "testing/openssl_server_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace kelvane::testing {

OpenSslServer::OpenSslServer(const std::vector<std::string>& arguments, bool quiet_output) {
  std::vector<std::string> texts = {"/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:0"};
  texts.insert(texts.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // argv points into the strings of `texts`, so that vector must not change or go away before
  // execv.
  for (std::string& text : texts) argv.push_back(text.data());
  argv.push_back(nullptr);

  int output_pipe[2];
  int input_pipe[2];
  // Close-on-exec keeps the pipe ends out of programs started by other threads; the copies dup2
  // makes lack the flag, so the server keeps its standard streams.
  if (pipe2(output_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  if (pipe2(input_pipe, O_CLOEXEC) != 0) {
    close(output_pipe[0]);
    close(output_pipe[1]);
    throw std::runtime_error("pipe2 failed");
  }
  pid_ = fork();
  if (pid_ == 0) {
    dup2(input_pipe[0], STDIN_FILENO);
    // In quiet mode the reader still takes the ACCEPT line and discards the rest.
    dup2(output_pipe[1], STDOUT_FILENO);
    dup2(output_pipe[1], STDERR_FILENO);
    execv(argv[0], argv.data());
    // If execv fails the child leaves without running the parent's exit handlers; the reader then
    // sees the pipe close and the constructor throws.
    _exit(127);
  }
  // The parent must drop its copy of the write end, or the reader would not see end of file when
  // the server dies.
  close(output_pipe[1]);
  close(input_pipe[0]);
  input_fd_ = input_pipe[1];
  if (pid_ < 0) {
    close(output_pipe[0]);
    close(input_fd_);
    throw std::runtime_error("fork failed");
  }
  quiet_ = quiet_output;
  reader_ = std::thread([this, fd = output_pipe[0]] { ReadOutput(fd); });

  const std::string marker = "ACCEPT 127.0.0.1:";
  if (!WaitForOutput(marker)) {
    const std::string text = output();
    // The destructor does not run when a constructor throws, and destroying a joinable std::thread
    // would terminate the program.
    Shutdown();
    throw std::runtime_error("openssl s_server did not start: " + text);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  port_ = static_cast<uint16_t>(std::stoi(output_.substr(output_.find(marker) + marker.size())));
}

OpenSslServer::~OpenSslServer() { Shutdown(); }

void OpenSslServer::Shutdown() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  if (reader_.joinable()) reader_.join();
  if (input_fd_ >= 0) {
    close(input_fd_);
    input_fd_ = -1;
  }
}

void OpenSslServer::ReadOutput(int fd) {
  char buffer[65536];
  for (;;) {
    const ssize_t count = read(fd, buffer, sizeof(buffer));
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    std::lock_guard<std::mutex> lock(mutex_);
    // Once the port is known a quiet server's output is dropped unread.
    if (quiet_ && port_ != 0) continue;
    output_.append(buffer, static_cast<size_t>(count));
    changed_.notify_all();
  }
  close(fd);
  std::lock_guard<std::mutex> lock(mutex_);
  output_closed_ = true;
  changed_.notify_all();
}

// Closed output also ends the wait, so a dead server does not cost the whole timeout; the second
// search then tells a match from a mere end of output.
bool OpenSslServer::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    return output_.find(text) != std::string::npos || output_closed_;
  }) && output_.find(text) != std::string::npos;
}

std::string OpenSslServer::output() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return output_;
}

// write may take only part of the text, so the loop resumes at `offset` until everything is sent.
void OpenSslServer::Send(const std::string& text) {
  size_t offset = 0;
  while (offset < text.size()) {
    const ssize_t count = write(input_fd_, text.data() + offset, text.size() - offset);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) throw std::runtime_error("write to openssl s_server failed");
    offset += static_cast<size_t>(count);
  }
}

}  // namespace kelvane::testing

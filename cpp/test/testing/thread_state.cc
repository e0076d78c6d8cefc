/*
 * Reads a thread's scheduler state from procfs and builds on it a worker whose blocking a test can
 * wait for. The worker's thread publishes its id first and its completion last, and the waiting
 * side polls both.
 */
#include "testing/thread_state.h"

#include <fstream>
#include <string>
#include <utility>

#include "base/process_util.h"

namespace kelvane::testing {

char ThreadState(int tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The name in parentheses may itself hold spaces and parentheses; the state follows the last.
  const size_t name_end = line.rfind(')');
  // Skips the parenthesis and one space: in "7 (a) b) S 1" the last ')' is at index 6 and the
  // state at index 8.
  return name_end == std::string::npos || name_end + 2 >= line.size() ? '?'
                                                                       : line[name_end + 2];
}

// thread_ is declared after the two atomics, so they are initialised before the lambda can touch
// them.
Worker::Worker(std::function<void()> work)
    : thread_([this, work = std::move(work)] {
        tid_.store(GetTid());
        work();
        returned_.store(true);
      }) {}

Worker::~Worker() { Join(); }

// Id 0 means the thread has not started yet; looking up its state must wait until the real id is
// stored.
void Worker::AwaitBlockedOrReturned() {
  while (tid_.load() == 0) std::this_thread::yield();
  while (!returned_.load() && ThreadState(tid_.load()) != 'S') std::this_thread::yield();
}

void Worker::Join() {
  if (thread_.joinable()) thread_.join();
}

}  // namespace kelvane::testing

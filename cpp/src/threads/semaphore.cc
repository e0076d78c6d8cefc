/*
 * Turns failures of POSIX semaphore posts and waits into fatal checks, except for interrupted
 * waits.
 */
#include "threads/semaphore.h"

#include <cerrno>

#include "util/logging.h"

namespace kelvane {

Semaphore::Semaphore(uint32_t initial_count) {
  sem_init(&semaphore_, /*pshared=*/0, initial_count);
}

Semaphore::~Semaphore() { sem_destroy(&semaphore_); }

void Semaphore::Post() {
  int post_result = sem_post(&semaphore_);
  KCHECK(post_result == 0) << post_result;
}

void Semaphore::Wait() {
  // A signal handler can end sem_wait with EINTR before a count was taken.
  while (sem_wait(&semaphore_) != 0) {
    int wait_result = errno;
    KCHECK(wait_result == EINTR) << wait_result;
  }
}

}  // namespace kelvane

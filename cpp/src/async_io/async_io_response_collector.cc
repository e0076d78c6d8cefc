#include "async_io/async_io_response_collector.h"

#include <memory>
#include <utility>

#include "threads/executor.h"
#include "util/logging.h"

namespace kelvane {

namespace {

thread_local std::unique_ptr<Executor> thread_completion_executor;

}  // namespace

AsyncIoResponseCollector::AsyncIoResponseCollector(std::function<void(int64_t)> io_callback)
    : io_callback_(std::move(io_callback)) {
  KCHECK(io_callback_);
}

void AsyncIoResponseCollector::set_operations_in_flight(int32_t n) {
  FireIfDone(operations_in_flight_.fetch_add(n) + n);
}

void AsyncIoResponseCollector::AddResponse(int64_t value) {
  // The value is recorded before the count drops, so the thread that sees 0 sees every value.
  if (value < 0) {
    // An errno must not vanish in the byte total: the first failure is the result.
    int64_t no_error = 0;
    first_error_.compare_exchange_strong(no_error, value);
  } else {
    total_.fetch_add(value);
  }
  FireIfDone(operations_in_flight_.fetch_sub(1) - 1);
}

void AsyncIoResponseCollector::FireIfDone(int32_t in_flight) {
  if (in_flight != 0) return;
  const int64_t error = first_error_.load();
  const int64_t result = error != 0 ? error : total_.load();
  std::function<void(int64_t)> io_callback = std::move(io_callback_);
  delete this;
  io_callback(result);
}

void SetThreadCompletionExecutor(Executor* executor) {
  if (executor == thread_completion_executor.get()) return;  // already this thread's
  thread_completion_executor.reset(executor);
}

Executor* GetThreadCompletionExecutor() { return thread_completion_executor.get(); }

}  // namespace kelvane

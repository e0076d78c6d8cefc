// Joins the completions of the storage operations of one asynchronous segment operation into
// one callback, and keeps each thread's completion executor for its direct data-service RPCs.
// A collector is created on the heap by its user and deletes itself when it fires; responses
// and the declaration may come from any threads, lock-free. The completion executor is
// thread-local.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

namespace kelvane {

class Executor;

class AsyncIoResponseCollector {
 public:
  // `io_callback` (not empty: fatal otherwise) receives the sum of the responses, or the
  // first negative response (an errno) when any operation failed.
  explicit AsyncIoResponseCollector(std::function<void(int64_t)> io_callback);
  AsyncIoResponseCollector(const AsyncIoResponseCollector&) = delete;
  AsyncIoResponseCollector& operator=(const AsyncIoResponseCollector&) = delete;

  // Declares `n` more operations, before, between or after their responses. The call that
  // brings the count of open operations to 0 fires the callback and frees the collector:
  // nobody may touch it after its last declaration or response.
  void set_operations_in_flight(int32_t n);
  // One operation's result: bytes, or a negative errno.
  void AddResponse(int64_t value);

 private:
  ~AsyncIoResponseCollector() = default;  // deletes itself when it fires
  void FireIfDone(int32_t in_flight);

  std::atomic<int32_t> operations_in_flight_{0};  // declared minus received; may go negative
  std::atomic<int64_t> total_{0};                 // sum of the non-negative responses
  std::atomic<int64_t> first_error_{0};           // first negative response; 0 while none
  std::function<void(int64_t)> io_callback_;
};

// Replaces this thread's completion executor (ownership passes) and deletes the previous one.
// The executor is deleted when the thread ends.
void SetThreadCompletionExecutor(Executor* executor);
// This thread's completion executor, or null.
Executor* GetThreadCompletionExecutor();

}  // namespace kelvane

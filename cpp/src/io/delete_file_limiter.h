// `DeleteFileLimiter`: runs the deleteFile requests of a volume's files within limits. At most
// "delete_concurrency_limit" requests are in flight and at most "delete_backlog_limit" more
// wait in a queue; a caller that would exceed the backlog blocks (noticing interruption of its
// operation within a second). Deletes are fire-and-forget: a failure is counted and logged.
//
// One per volume, shared by its files. Thread-safe; completions run on the RPC callback pool.
// The destructor waits until every accepted delete has completed.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>

#include "data/STORAGESERVICE.pb.h"
#include "data/STORAGESERVICE.rpc.h"
#include "threads/mutex.h"

namespace kelvane {

class RpcControl;

class DeleteFileLimiter {
 public:
  DeleteFileLimiter();
  ~DeleteFileLimiter();
  DeleteFileLimiter(const DeleteFileLimiter&) = delete;
  DeleteFileLimiter& operator=(const DeleteFileLimiter&) = delete;

  // Takes over `client` and `request` (target, capability and device id already filled in;
  // both are moved from once queued) and returns; blocks while the backlog is full. Throws
  // PosixErrorException EINTR "Delete operation interrupted" when the caller's operation is
  // interrupted while it waits; both pointers then still hold the caller's objects.
  void EnqueueDelete(std::unique_ptr<osd::StorageService>&& client,
                     std::unique_ptr<osd::StorageServiceRequest>&& request, int32_t priority);
  // Sends queued requests while the in-flight limit allows. Call with no lock held.
  void SendQueuedDeletes();

 private:
  struct Entry {
    std::unique_ptr<osd::StorageService> client;
    std::unique_ptr<osd::StorageServiceRequest> request;
    int32_t priority = 0;
  };
  struct InFlight;  // what one send owns until its completion

  // Sends one popped entry; a send that fails at once is finished here as a failed delete.
  void Send(Entry entry);
  // One request's completion (on the RPC callback pool): frees the slot and refills it.
  void DeleteCompleted(InFlight* sent);
  // Counts and logs a failure, frees what the send owned and releases its pending count.
  void FinishDelete(InFlight* sent, bool succeeded);
  // Decrements pending_ under mutex_, notifying all_done_ at zero.
  void ReleasePending();

  Mutex mutex_;
  std::deque<Entry> queue_;  // guarded by mutex_
  std::atomic<int32_t> in_flight_{0};
  std::atomic<int32_t> pending_{0};
  ConditionVariable all_done_;
  ConditionVariable backlog_space_;
};

}  // namespace kelvane

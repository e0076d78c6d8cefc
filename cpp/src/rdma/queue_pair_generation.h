// `QueuePairGeneration` counts the work posted to, or in progress on, one queue pair per kind of
// operation, and decides when a draining queue pair has become quiet. A reset ends the current
// generation; once drained, the next one starts in the same object with the next id. Owned by
// its queue pair for the queue pair's whole life. Counters are atomic and updated from any
// thread; StartDrain and StartNextGeneration are kept apart from registrations by the queue
// pair's lock and state. The drain-complete handling runs on the thread that releases the last
// ownership, without any lock of this object.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "net/buffer_view.h"
#include "rdma/work_request_id.h"

namespace kelvane::rdma {

class QueuePairGeneration;

// What a generation needs of its queue pair.
class QueuePairGenerationOwner {
 public:
  virtual ~QueuePairGenerationOwner() = default;
  virtual uint32_t GetQueuePairNumber() const = 0;
  // The last ownership of a draining generation is gone.
  virtual void OnDrainComplete(QueuePairGeneration* generation) = 0;
  // A multi-part message whose reads all succeeded: hand it on for routing.
  virtual void RouteReceivedMessage(int32_t packet_id, BufferView header, BufferView message,
                                    BufferView data, int64_t generation_id,
                                    int32_t response_number) = 0;
  // Send the acknowledgement `ack` for generation `generation_id`.
  virtual void SendAck(AckId ack, int64_t generation_id) = 0;
  // The peer broke the message format: fail the connection with `error`.
  virtual void FailConnection(const std::string& error) = 0;
};

// A receive buffer of a client queue pair; its work-request id points here.
struct alignas(8) ClientReceiveBuffer {
  BufferView view;
  QueuePairGeneration* generation = nullptr;
};

class QueuePairGeneration {
 public:
  enum Operation : int {
    kSendWithRdmaInProgress = 0,
    kReceiveWithRdmaPartsInProgress = 1,
    kSendVerbsPosted = 2,
    kReceiveVerbsPosted = 3,
    kDrainFinalizing = 4,
  };
  static constexpr int kNumOperations = 5;
  static constexpr int kNumClientReceiveBuffers = 32;

  // A client queue pair (one without a shared receive queue) gets its receive buffers.
  QueuePairGeneration(QueuePairGenerationOwner* owner, bool is_client);
  // Fatal unless drained.
  ~QueuePairGeneration();
  QueuePairGeneration(const QueuePairGeneration&) = delete;
  QueuePairGeneration& operator=(const QueuePairGeneration&) = delete;

  int64_t generation_id() const { return generation_id_; }
  int64_t next_generation_id() const { return generation_id_ + 1; }
  QueuePairGenerationOwner* owner() const { return owner_; }
  // Empty for a server queue pair.
  ClientReceiveBuffer* client_receive_buffers() { return client_receive_buffers_.get(); }
  int num_client_receive_buffers() const { return client_receive_buffers_ ? kNumClientReceiveBuffers : 0; }

  // Only in a live generation (fatal otherwise). Inline: every posted verb passes here.
  void RegisterNonOwning(Operation operation) {
    if (in_drain_.load() || num_owners_.load() <= 0) [[unlikely]] FailRegistration();
    num_operations_in_progress_[operation].fetch_add(1);
  }
  void Register(Operation operation) {
    RegisterNonOwning(operation);
    num_owners_.fetch_add(1);
  }
  // Fatal when the counter would drop below 0.
  void UnregisterNonOwning(Operation operation) {
    const int32_t previous = num_operations_in_progress_[operation].fetch_sub(1);
    if (previous <= 0) [[unlikely]] FailUnregistration(operation, previous);
  }
  // May run the drain-complete handling on this thread.
  void Unregister(Operation operation) {
    UnregisterNonOwning(operation);
    ReduceOwners();
  }

  // Gives up the queue pair's own ownership; fatal when already draining.
  void StartDrain();
  void ReduceOwners() {
    const int32_t previous_num_owners = num_owners_.fetch_sub(1);
    if (previous_num_owners <= 1) [[unlikely]] ReleaseLastOwnership(previous_num_owners);
  }
  void StartNextGeneration();
  void CheckDrainComplete() const;

  int32_t num_owners() const { return num_owners_.load(); }
  int32_t operations_in_progress(Operation operation) const {
    return num_operations_in_progress_[operation].load();
  }
  bool in_drain() const { return in_drain_.load(); }

  std::string DebugString() const;

 private:
  // The fatal checks and the drain completion, out of line.
  void FailRegistration() const;
  void FailUnregistration(Operation operation, int32_t previous) const;
  void ReleaseLastOwnership(int32_t previous_num_owners);

  QueuePairGenerationOwner* const owner_;
  int64_t generation_id_ = 0;
  std::atomic<bool> in_drain_{false};
  std::atomic<int32_t> num_owners_{1};
  std::array<std::atomic<int32_t>, kNumOperations> num_operations_in_progress_{};
  std::unique_ptr<ClientReceiveBuffer[]> client_receive_buffers_;
};

}  // namespace kelvane::rdma

/*
 * Tracks the life of one generation of a queue pair through a drain flag, an owner count and a
 * counter per kind of operation. StartDrain sets the flag and gives up one owner; when the last
 * owner goes, the generation's owner object is told that the drain is complete. The object can
 * then be reused through StartNextGeneration or destroyed, and both insist on a finished drain.
 */
#include "rdma/queue_pair_generation.h"

#include <sstream>

#include "util/logging.h"

namespace kelvane::rdma {

QueuePairGeneration::QueuePairGeneration(QueuePairGenerationOwner* owner, bool is_client)
    : owner_(owner) {
  for (auto& counter : num_operations_in_progress_) counter.store(0);
  if (is_client) {
    client_receive_buffers_ = std::make_unique<ClientReceiveBuffer[]>(kNumClientReceiveBuffers);
    for (int i = 0; i < kNumClientReceiveBuffers; ++i) {
      // The buffers point back at this object, so it must stay at its address while they are in
      // use.
      client_receive_buffers_[i].generation = this;
    }
  }
}

// Fatal for a generation that was never drained, even an unused one.
QueuePairGeneration::~QueuePairGeneration() { CheckDrainComplete(); }

void QueuePairGeneration::FailRegistration() const {
  // The drain flag is checked first, so a draining generation is reported as such even when it has
  // no owners left.
  KCHECK_AS(in_drain_.load() == false, "in_drain_ == false");
  KCHECK_AS(num_owners_.load() > 0, "num_owners_ > 0")
      << "Non outdated generation has 0 owners, which should only happed for outdated "
         "generations";
}

void QueuePairGeneration::FailUnregistration(Operation operation, int32_t previous) const {
  // `previous` is the count before the decrement: 1 is the last valid value, and 0 means the
  // counter is now -1.
  KCHECK(previous > 0) << "qp=" << owner_->GetQueuePairNumber() << ": Registered operation "
                       << static_cast<int>(operation) << " dropped below 0: " << DebugString();
}

void QueuePairGeneration::StartDrain() {
  KCHECK_AS(in_drain_.load() == false, "in_drain_ == false");
  // Set before the owner is given up: if that was the last one, the drain completes within this
  // call and ReleaseLastOwnership requires the flag.
  in_drain_.store(true);
  ReduceOwners();
}

void QueuePairGeneration::ReleaseLastOwnership(int32_t previous_num_owners) {
  KCHECK(previous_num_owners > 0);
  // A previous count of 3 leaves two owners and does nothing. Nothing here touches the object
  // after the callback.
  if (previous_num_owners == 1) {
    KCHECK_AS(in_drain_.load() == true, "in_drain_ == true");
    owner_->OnDrainComplete(this);
  }
}

void QueuePairGeneration::StartNextGeneration() {
  // Proves that the operation counters are all 0, which is why they need no reset below.
  CheckDrainComplete();
  ++generation_id_;
  in_drain_.store(false);
  num_owners_.store(1);
}

void QueuePairGeneration::CheckDrainComplete() const {
  KCHECK_AS(in_drain_.load() == true, "in_drain_ == true");
  KCHECK_AS(num_owners_.load() == 0, "num_owners_ == 0");
  for (int index = 0; index < kNumOperations; ++index) {
    KCHECK_AS(num_operations_in_progress_[index].load() == 0,
              "num_operations_in_progress_[index] == 0")
        << "qp=" << owner_->GetQueuePairNumber()
        << ": Deleting QueuePairGeneration, but not all registered operation counters are 0: "
        << DebugString();
  }
}

std::string QueuePairGeneration::DebugString() const {
  std::ostringstream out;
  // Each value is loaded separately, so under traffic the text can mix different moments. The
  // labels follow the counter indexes 0 to 4 and must change together with them.
  out << "QueuePairGeneration(qp=" << owner_->GetQueuePairNumber()
      << ", generation number: " << generation_id_ << ", " << (in_drain_.load() ? "" : "not ")
      << "draining, owners: " << num_owners_.load()
      << ", send with RDMA in progress: " << num_operations_in_progress_[0].load()
      << ", receive with RDMA parts in progress: " << num_operations_in_progress_[1].load()
      << ", send verbs posted: " << num_operations_in_progress_[2].load()
      << ", receive verbs posted: " << num_operations_in_progress_[3].load()
      << ", drain from previous generation finalizing: " << num_operations_in_progress_[4].load()
      << ")";
  return out.str();
}

}  // namespace kelvane::rdma

// The in-process test verbs widened for tests of the queue-pair repository and server: any
// number of shared receive queues per context (the test verbs allow one), receives posted to
// them accepted and counted, a device query with generous limits, queue pairs' creation attributes recorded, and queue-pair
// creation, state changes and queries refused on demand. One instance at a time; it patches
// the installed verbs table and the operation tables of the given contexts until destroyed.
// All methods are thread-safe.
#pragma once

#include <infiniband/verbs.h>

#include <cstdint>

namespace kelvane::rdma {

class VerbsContexts;

class QueuePairTestDevice {
 public:
  explicit QueuePairTestDevice(VerbsContexts* contexts);
  ~QueuePairTestDevice();
  QueuePairTestDevice(const QueuePairTestDevice&) = delete;
  QueuePairTestDevice& operator=(const QueuePairTestDevice&) = delete;

  int srqs_created() const;
  int srqs_live() const;
  int qps_created() const;
  int qps_destroyed() const;
  int receives_posted() const;
  // The shared receive queue and the send completion queue queue pair `qp_num` was created
  // with; null for a number not created since this device was installed.
  ibv_srq* SrqOf(uint32_t qp_num) const;
  ibv_cq* CqOf(uint32_t qp_num) const;

  // ibv_create_qp answers null (ENOMEM) while set.
  void RefuseQueuePairs(bool refuse);
  // Moves to `state` (an ibv_qp_state) are refused with EINVAL; -1 refuses none.
  void RefuseModifyTo(int state);
  // ibv_query_qp of `qp_num` fails with EIO; 0 refuses none.
  void RefuseQuery(uint32_t qp_num);
};

}  // namespace kelvane::rdma

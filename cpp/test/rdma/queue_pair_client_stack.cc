/*
 * Builds the client stack from the bottom up: the queue-pair repository, the completion handler
 * over it, the threads that run its loops, then the client that uses both. Teardown goes the other
 * way: the client is stopped and freed first, the loops are woken and joined, and only then are
 * the queues destroyed that the loops work on.
 */
#include "rdma/queue_pair_client_stack.h"

#include <gtest/gtest.h>

#include "rdma/completion_handler.h"
#include "rdma/queue_pair.h"
#include "rdma/queue_pair_client.h"
#include "rdma/queue_pair_repository.h"
#include "rdma/verbs_contexts.h"

namespace kelvane::rdma {

QueuePairClientStack::QueuePairClientStack(RpcChannelFactory* factory, int loops) {
  VerbsContexts* contexts = VerbsContexts::Get();
  EXPECT_NE(contexts, nullptr);
  repository_ = std::make_unique<QueuePairRepository>(contexts);
  completion_handler_ = std::make_unique<CompletionHandler>(contexts, repository_.get());
  EXPECT_TRUE(completion_handler_->Initialize());
  for (int i = 0; i < loops; ++i) {
    loops_.emplace_back([this] { completion_handler_->Run(); });
  }
  client_ = std::make_unique<QueuePairClient>(contexts, completion_handler_.get(),
                                              repository_.get(), /*endpoint_monitor=*/nullptr);
  client_->SetRpcChannelFactory(factory);
}

QueuePairClientStack::~QueuePairClientStack() {
  Stop();
  client_.reset();
  // Has to come before the joins, since each of them waits until Run has returned in its thread.
  completion_handler_->TakeWakeupFlag();
  for (std::thread& loop : loops_) loop.join();
  completion_handler_->DestroyQueues();
}

void QueuePairClientStack::Stop() {
  // The destructor calls Stop again after a test has done so.
  if (stopped_) return;
  stopped_ = true;
  client_->Stop();
}

std::vector<std::shared_ptr<QueuePair>> QueuePairClientStack::QueuePairs() const {
  std::vector<std::shared_ptr<QueuePair>> all;
  for (int32_t id = 0; id < VerbsContexts::Get()->count(); ++id) {
    repository_->IterateOverQueuePairs(
        VerbsContextId(id), [&all](const std::shared_ptr<QueuePair>* queue_pair, uint32_t) {
          // Copies the shared pointer, so a queue pair in the result stays valid even after it
          // leaves the repository.
          all.push_back(*queue_pair);
        });
  }
  return all;
}

rpc::TargetDescriptor RdmaDescriptor(uint16_t port, const std::string& target) {
  return rpc::TargetDescriptor("127.0.0.1", port, target, /*use_encryption=*/false,
                               /*use_rdma=*/true);
}

}  // namespace kelvane::rdma

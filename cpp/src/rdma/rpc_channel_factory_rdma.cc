// The RDMA part of `RpcChannelFactory` (rpc/rpc_channel_factory.h): the holder of the client's
// queue-pair repository, completion handler and completion-loop pool, and the queue-pair
// clients of the old network client. It lives here, with the transport it sets up, because
// the RPC layer stands below RDMA.
#include <memory>
#include <string>
#include <utility>

#include "base/global_constant.h"
#include "metrics/gauge_metric.h"
#include "net/endpoint_monitor.h"
#include "net/multi_client.h"
#include "rdma/completion_handler.h"
#include "rdma/queue_pair_client.h"
#include "rdma/queue_pair_repository.h"
#include "rdma/verbs_contexts.h"
#include "rpc/rpc_channel_factory.h"
#include "threads/thread_pool_executor.h"
#include "util/logging.h"

namespace kelvane {

namespace {

// Settings and metrics live as long as the process: loops may read them while it exits.
GlobalConstant<int32_t>& ClientHandlerThreads() {
  static auto* const constant = new GlobalConstant<int32_t>(
      "rdma.client_handler_threads", 4, "Number of threads handling completions");
  return *constant;
}

GaugeMetric& RdmaEnabledMetric() {
  static auto* const metric =
      new GaugeMetric("/rpc_client/rdma_enabled", "RPC client is RDMA capable");
  return *metric;
}

// The comma expression creates the setting and the metric at load, even if no factory is ever
// made.
[[maybe_unused]] const bool kRdmaClientSetupAtLoad =
    (ClientHandlerThreads(), RdmaEnabledMetric(), true);

}  // namespace

// The handler is built with a plain pointer to the repository, and the executor's tasks hold a
// plain pointer to the handler, so teardown runs executor, handler, repository. queues_destroyed_
// records that DestroyQueues is no longer due.
struct RpcChannelFactory::QueuePairClientHolder {
  std::unique_ptr<rdma::QueuePairRepository> queue_pair_repository_;
  std::unique_ptr<rdma::CompletionHandler> completion_handler_;
  std::unique_ptr<ThreadPoolExecutor> completion_handler_executor_;
  bool queues_destroyed_ = false;
};

void RpcChannelFactory::QueuePairClientHolderDeleter::operator()(
    QueuePairClientHolder* holder) const {
  // A factory destroyed without Stop: its loops still run on queues that must go first.
  if (holder->completion_handler_executor_ != nullptr) {
    // The loops are told to end before the wait; without this call WaitUntilIdle would wait on
    // tasks that keep running.
    holder->completion_handler_->TakeWakeupFlag();
    holder->completion_handler_executor_->WaitUntilIdle();
    holder->completion_handler_executor_.reset();
  }
  // Skipped after StopRdma and after a failed Initialize, both of which set the flag.
  if (!holder->queues_destroyed_) holder->completion_handler_->DestroyQueues();
  holder->completion_handler_.reset();
  holder->queue_pair_repository_.reset();
  delete holder;
}

// Reports the outcome through verbs_contexts: it is left null when there are no contexts or the
// handler cannot be initialized, and the caller then has no RDMA. Completions are not handled
// until CreateCompletionHandlerExecutor starts the loops.
void RpcChannelFactory::MaybeSetupRdma(rdma::VerbsContexts** verbs_contexts) {
  KCHECK_AS(verbs_contexts != nullptr, "verbs_contexts != nullptr");
  *verbs_contexts = rdma::VerbsContexts::Get();
  if (*verbs_contexts == nullptr) return;
  std::unique_ptr<QueuePairClientHolder, QueuePairClientHolderDeleter> holder(
      new QueuePairClientHolder());
  holder->queue_pair_repository_ = std::make_unique<rdma::QueuePairRepository>(*verbs_contexts);
  holder->completion_handler_ = std::make_unique<rdma::CompletionHandler>(
      *verbs_contexts, holder->queue_pair_repository_.get());
  if (!holder->completion_handler_->Initialize()) {
    KLOG_ERROR << "RDMA Completion Handler initialization failed. Falling back to Sockets client";
    // Initialize left no queue behind.
    holder->queues_destroyed_ = true;
    *verbs_contexts = nullptr;
    return;
  }
  RdmaEnabledMetric().Set(1);
  KLOG_INFO << "Configured RPC over RDMA";
  // The holder is published only after Initialize succeeded, so a non-null qp_client_holder_
  // implies a usable handler and repository. On the failure path above the local holder is torn
  // down by its deleter.
  qp_client_holder_ = std::move(holder);
}

// Does nothing without RDMA, and is fatal while an executor already exists. Each Run occupies a
// thread until the stop, so as many loops are added as there are threads: a setting of 4 gives 4
// of each, while 0 or -2 gives 1.
void RpcChannelFactory::CreateCompletionHandlerExecutor() {
  if (qp_client_holder_ == nullptr) return;
  KCHECK_AS(qp_client_holder_->completion_handler_executor_ == nullptr, "executor == nullptr");
  int32_t threads = ClientHandlerThreads().Get();
  if (threads < 1) {
    KLOG_WARNING << "rdma.client_handler_threads is " << threads << ", using 1 thread";
    threads = 1;
  }
  qp_client_holder_->completion_handler_executor_ =
      std::make_unique<ThreadPoolExecutor>(name_ + "_rdma_completion_handler", threads);
  // The tasks capture a plain pointer. It stays valid because both StopRdma and the deleter drain
  // the executor before the handler is destroyed.
  rdma::CompletionHandler* handler = qp_client_holder_->completion_handler_.get();
  for (int32_t i = 0; i < threads; ++i) {
    qp_client_holder_->completion_handler_executor_->Add("CompletionHandler::Run",
                                                         [handler] { handler->Run(); });
  }
}

// Needs a running executor, which StopRdma checks for first. On return no thread is inside Run any
// more, which is what DestroyQueues needs.
void RpcChannelFactory::StopAndDestroyCompletionHandlerExecutor() {
  KCHECK_AS(qp_client_holder_->completion_handler_executor_ != nullptr,
            "qp_client_holder_->completion_handler_executor_ != nullptr");
  KCHECK_AS(qp_client_holder_->completion_handler_ != nullptr,
            "qp_client_holder_->completion_handler_ != nullptr");
  qp_client_holder_->completion_handler_->TakeWakeupFlag();
  // Every Run returns within a cycle, its events acknowledged.
  qp_client_holder_->completion_handler_executor_->WaitUntilIdle();
  qp_client_holder_->completion_handler_executor_.reset();
}

// Covers a factory whose loops were never started: the executor step is skipped and the queues are
// still destroyed. The handler and repository objects themselves live on until the holder goes, so
// the accessors below keep returning them.
void RpcChannelFactory::StopRdma() {
  if (qp_client_holder_ == nullptr) return;
  if (qp_client_holder_->completion_handler_executor_ != nullptr) {
    StopAndDestroyCompletionHandlerExecutor();
  }
  qp_client_holder_->completion_handler_->DestroyQueues();
  qp_client_holder_->queues_destroyed_ = true;
}

rdma::CompletionHandler* RpcChannelFactory::completion_handler() {
  KCHECK_AS(qp_client_holder_ != nullptr, "qp_client_holder_ != nullptr");
  KCHECK_AS(qp_client_holder_->completion_handler_ != nullptr,
            "qp_client_holder_->completion_handler_ != nullptr");
  return qp_client_holder_->completion_handler_.get();
}

// Null means that RDMA was not set up; completion_handler() is fatal in that case, so code that
// may run without RDMA has to use this form.
rdma::CompletionHandler* RpcChannelFactory::RdmaCompletionHandlerOrNull() {
  return qp_client_holder_ != nullptr ? qp_client_holder_->completion_handler_.get() : nullptr;
}

rdma::QueuePairRepository* RpcChannelFactory::RdmaRepositoryOrNull() {
  return qp_client_holder_ != nullptr ? qp_client_holder_->queue_pair_repository_.get() : nullptr;
}

namespace rdma {

// Returns the client behind the general RpcClient interface. Contexts, handler and repository are
// passed as plain pointers and stay with their owners; only the endpoint monitor is shared.
std::unique_ptr<rpc::RpcClient> CreateQueuePairClient(
    VerbsContexts* verbs_contexts, CompletionHandler* completion_handler,
    QueuePairRepository* queue_pair_repository,
    std::shared_ptr<rpc::EndpointMonitor> endpoint_monitor) {
  return std::make_unique<QueuePairClient>(verbs_contexts, completion_handler,
                                           queue_pair_repository, std::move(endpoint_monitor));
}

}  // namespace rdma

}  // namespace kelvane

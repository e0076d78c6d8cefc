#include "rdma/completion_handler.h"

#include <fcntl.h>
#include <sys/epoll.h>

#include <cerrno>

#include "base/string_util.h"
#include "rdma/ib_verbs.h"
#include "rdma/verbs_contexts.h"
#include "util/logging.h"

namespace kelvane::rdma {

CompletionHandler::CompletionHandler(VerbsContexts* verbs_contexts, QueuePairRepository* qp_repo)
    : verbs_contexts_(verbs_contexts), qp_repo_(qp_repo) {
  KCHECK(verbs_contexts_ != nullptr);
}

CompletionHandler::~CompletionHandler() = default;

bool CompletionHandler::Initialize() {
  KCHECK(completion_channels_.empty());
  KCHECK(completion_queues_.empty());
  const auto count = static_cast<size_t>(verbs_contexts_->count());
  completion_channels_.reserve(count);
  completion_queues_.reserve(count);
  for (int32_t id = 0; id < verbs_contexts_->count(); ++id) {
    if (!CreateQueue(*verbs_contexts_->GetContext(VerbsContextId(id)))) {
      DestroyQueues();
      return false;
    }
  }
  KCHECK(completion_channels_.size() == count);
  KCHECK(completion_queues_.size() == count);
  return true;
}

bool CompletionHandler::CreateQueue(const VerbsContext& context) {
  IbVerbs* verbs = IbVerbs::Get();
  ibv_comp_channel* channel = verbs->ibv_create_comp_channel(context.context());
  if (channel == nullptr) {
    KLOG_ERROR << "Could not create event channel";
    return false;
  }
  completion_channels_.push_back(channel);
  ibv_cq* queue = verbs->ibv_create_cq(context.context(), kCompletionQueueEntries, nullptr,
                                       channel, 0);
  if (queue == nullptr) {
    KLOG_ERROR << "Could not allocate CQ";
    return false;
  }
  completion_queues_.push_back(queue);
  if (ibv_req_notify_cq(queue, 0) != 0) {
    KLOG_ERROR << "Couldn't request CQ notification";
    return false;
  }
  if (channel->fd == -1) return true;
  // The loops poll every channel in turn and must not block on a quiet one.
  const int flags = fcntl(channel->fd, F_GETFL);
  if (flags < 0 || fcntl(channel->fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    KLOG_ERROR << "Could not set fd to non-blocking";
    return false;
  }
  return true;
}

void CompletionHandler::DestroyQueues() {
  IbVerbs* verbs = IbVerbs::Get();
  for (ibv_cq* queue : completion_queues_) {
    const int result = verbs->ibv_destroy_cq(queue);
    if (result != 0) KLOG_WARNING << "ibv_destroy_cq returned " << result;
  }
  for (ibv_comp_channel* channel : completion_channels_) {
    const int result = verbs->ibv_destroy_comp_channel(channel);
    if (result != 0) KLOG_WARNING << "ibv_destroy_comp_channel returned " << result;
  }
  // Nothing destroyed stays reachable: a later call or lookup finds no queue.
  completion_queues_.clear();
  completion_channels_.clear();
}

void CompletionHandler::AddCompletionChannelsToEPoll(int epoll_fd) {
  for (ibv_comp_channel* channel : completion_channels_) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = 0;
    const int result = epoll_ctl(epoll_fd, EPOLL_CTL_ADD, channel->fd, &event);
    KCHECK(result == 0) << "Failed add Completion Channel File Descriptor to EPoll set: "
                        << ErrnoToString(errno);
  }
}

ibv_cq* CompletionHandler::GetCompletionQueue(VerbsContextId context_id) const {
  KCHECK(context_id.Get() >= 0);
  KCHECK(context_id.Get() < verbs_contexts_->count());
  return completion_queues_.at(static_cast<size_t>(context_id.Get()));
}

}  // namespace kelvane::rdma

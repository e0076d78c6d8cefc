#include "rdma/completion_handler.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/epoll.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>

#include "base/string_util.h"
#include "rdma/ib_verbs.h"
#include "rdma/queue_pair.h"
#include "rdma/queue_pair_repository.h"
#include "rdma/verbs_contexts.h"
#include "threads/foreign_code_hook.h"
#include "util/logging.h"

namespace kelvane::rdma {

namespace {

constexpr int kEpollTimeoutMillis = 1000;
// Acknowledging takes a lock in the verbs library: done in bulk inside Run.
constexpr int kAckThreshold = 1000;

// The batch size in use: at least 1, or the array could not be sized and a batch of 0 would
// never end the drain.
int32_t BatchSize() {
  static std::atomic<int32_t> warned_value{1};
  const int32_t value = RdmaCompletionBatchSize().Get();
  if (value >= 1) return value;
  if (warned_value.exchange(value) != value) {
    KLOG_WARNING << "rdma.completion_batch_size " << value << " is below 1; polling 1 at a time";
  }
  return 1;
}

}  // namespace

GlobalConstant<int32_t>& RdmaCompletionBatchSize() {
  static auto* constant = new GlobalConstant<int32_t>(
      "rdma.completion_batch_size", 15, "Number of completions to process in one batch");
  return *constant;
}

GlobalConstant<int32_t>& RdmaCompletionPollMicros() {
  static auto* constant = new GlobalConstant<int32_t>(
      "rdma.completion_poll_micros", 1000,
      "Microseconds a completion thread keeps polling after its last completion before it "
      "sleeps");
  return *constant;
}

namespace {
[[maybe_unused]] const bool kCompletionBatchSizeAtLoad =
    (RdmaCompletionBatchSize(), RdmaCompletionPollMicros(), true);
}  // namespace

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
  pollers_ = std::make_unique<std::atomic<int32_t>[]>(count);
  for (size_t n = 0; n < count; ++n) pollers_[n].store(0);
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
    // Every loop has every channel in its set, but an event is taken by one loop alone: wake
    // one waiter, not all of them (the others still drain every queue within a second).
    event.events = EPOLLIN | EPOLLEXCLUSIVE;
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

void CompletionHandler::HandleCompletions(int epoll_fd,
                                          std::vector<int>* num_handled_completion_events,
                                          std::chrono::microseconds keep_polling) {
  KCHECK(qp_repo_ != nullptr);
  KCHECK(num_handled_completion_events->size() ==
         static_cast<size_t>(verbs_contexts_->count()));
  epoll_event event{};
  const int epoll_result = epoll_wait(epoll_fd, &event, 1, kEpollTimeoutMillis);
  KCHECK(epoll_result >= 0 || errno == EINTR)
      << "Failed to poll for new events: " << ErrnoToString(errno);

  IbVerbs* verbs = IbVerbs::Get();
  const auto count = static_cast<int32_t>(completion_queues_.size());
  // Code handed a completion that may block (a callback, a server's handler) finds the queues
  // armed, so that another loop takes what comes meanwhile.
  ScopedForeignCodeHook hook(
      [](void* handler) { static_cast<CompletionHandler*>(handler)->ArmQueues(); }, this);
  // Pollers first: a loop that stops meanwhile leaves the queue to this one instead of arming.
  for (int32_t n = 0; n < count; ++n) pollers_[static_cast<size_t>(n)].fetch_add(1);
  bool woken = false;
  for (int32_t n = 0; n < count; ++n) {
    ibv_cq* event_completion_queue = nullptr;
    void* queue_context = nullptr;
    // Non-blocking: -1 when another loop took the event or none is pending.
    if (verbs->ibv_get_cq_event(completion_channels_[static_cast<size_t>(n)],
                                &event_completion_queue, &queue_context) == -1) {
      continue;
    }
    KCHECK(event_completion_queue == completion_queues_.at(static_cast<size_t>(n)));
    ++(*num_handled_completion_events)[static_cast<size_t>(n)];
    woken = true;
  }

  // Also after a timeout: every queue is polled at least once a second. While completions
  // keep coming the queues stay unarmed, so that none of them wakes a thread; a cycle that
  // found nothing to do (the timeout's) does not stay.
  auto last_found = std::chrono::steady_clock::now();
  // Empty polls since the clock was read: reading it is not free everywhere (a virtual
  // machine's clock may trap), so an idle loop reads it every few polls.
  constexpr int kPollsPerClockRead = 8;
  int empty_polls = 0;
  while (true) {
    const bool found = DrainQueues();
    if (keep_polling <= std::chrono::microseconds::zero() ||
        !run_.load(std::memory_order_relaxed)) {
      break;
    }
    if (found) {
      woken = true;
      empty_polls = 0;
      last_found = std::chrono::steady_clock::now();
      continue;
    }
    // Another loop polls every queue already: one is enough.
    if (!woken || OthersPollEveryQueue()) break;
    if (++empty_polls % kPollsPerClockRead == 0 &&
        std::chrono::steady_clock::now() - last_found >= keep_polling) {
      break;
    }
    // Gives way to a thread this one's polling would otherwise keep off the CPU.
    sched_yield();
  }
  for (int32_t n = 0; n < count; ++n) StopPolling(n);
}

bool CompletionHandler::DrainQueues() {
  const int32_t batch_size = BatchSize();
  const auto count = static_cast<int32_t>(completion_queues_.size());
  bool found = false;
  bool full_batch = true;
  while (full_batch) {
    full_batch = false;
    for (int32_t n = 0; n < count; ++n) {
      const int polled = PollCompletionQueue(n);
      if (polled > 0) found = true;
      if (polled == batch_size) full_batch = true;
    }
  }
  return found;
}

bool CompletionHandler::OthersPollEveryQueue() const {
  const auto count = completion_queues_.size();
  for (size_t n = 0; n < count; ++n) {
    if (pollers_[n].load(std::memory_order_relaxed) < 2) return false;
  }
  return count > 0;
}

void CompletionHandler::ArmQueues() {
  for (size_t n = 0; n < completion_queues_.size(); ++n) {
    if (ibv_req_notify_cq(completion_queues_[n], 0) != 0) {
      KLOG_ERROR << "context=" << n << ": Couldn't request next CQ notification";
    }
  }
}

void CompletionHandler::StopPolling(int32_t context_id) {
  if (pollers_[static_cast<size_t>(context_id)].fetch_sub(1) != 1) return;
  ibv_cq* queue = completion_queues_[static_cast<size_t>(context_id)];
  if (ibv_req_notify_cq(queue, 0) != 0) {
    // The loops still poll every queue once a second.
    KLOG_ERROR << "context=" << context_id << ": Couldn't request next CQ notification";
    return;
  }
  // What came between the last poll and the arm raised no event: it is this loop's.
  const int32_t batch_size = BatchSize();
  while (PollCompletionQueue(context_id) == batch_size) {
  }
}

int CompletionHandler::PollCompletionQueue(int32_t context_id) {
  const int32_t batch_size = BatchSize();
  thread_local std::vector<ibv_wc> completions;
  if (completions.size() < static_cast<size_t>(batch_size)) {
    completions.resize(static_cast<size_t>(batch_size));
  }
  const int polled = ibv_poll_cq(completion_queues_[static_cast<size_t>(context_id)], batch_size,
                                 completions.data());
  if (polled < 0) {
    KLOG_ERROR << "context=" << context_id << ": "
               << "Failed to poll "
               << "completions from the CQ: ret = " << polled;
    return 0;
  }
  std::shared_ptr<QueuePair> queue_pair;
  for (int i = 0; i < polled; ++i) {
    const ibv_wc& completion = completions[static_cast<size_t>(i)];
    if (queue_pair == nullptr || queue_pair->qp_num() != completion.qp_num) {
      queue_pair = qp_repo_->GetQueuePair(VerbsContextId(context_id), completion.qp_num);
      if (queue_pair == nullptr) {
        KLOG_ERROR << "Received completion for unknown context_id=" << context_id
                   << ", qp=" << completion.qp_num << " opcode "
                   << WcOpcodeName(completion.opcode) << " status " << completion.status;
        continue;
      }
    }
    const int64_t immediate_data = (completion.wc_flags & IBV_WC_WITH_IMM) != 0
                                       ? int64_t{completion.imm_data}
                                       : QueuePair::kNoImmediateData;
    queue_pair->HandleMessageCompletion(WorkRequestId(completion.wr_id), completion.status,
                                        completion.opcode, immediate_data, completion.byte_len);
  }
  return polled;
}

void CompletionHandler::AckEvents(int threshold, std::vector<int>* num_handled_completion_events) {
  for (size_t n = 0; n < num_handled_completion_events->size(); ++n) {
    int& events = (*num_handled_completion_events)[n];
    if (events > threshold) {
      IbVerbs::Get()->ibv_ack_cq_events(completion_queues_.at(n),
                                        static_cast<unsigned int>(events));
      events = 0;
    }
  }
}

void CompletionHandler::HandleCompletionsOnce(int epoll_fd) {
  std::vector<int> counters(static_cast<size_t>(verbs_contexts_->count()), 0);
  HandleCompletions(epoll_fd, &counters);
  AckEvents(0, &counters);
}

void CompletionHandler::Run() {
  const int epoll_fd = epoll_create1(0);
  KCHECK(epoll_fd >= 0) << "Failed to create EPoll File Descriptor: " << ErrnoToString(errno);
  AddCompletionChannelsToEPoll(epoll_fd);
  std::vector<int> counters(static_cast<size_t>(verbs_contexts_->count()), 0);
  while (run_.load()) {
    HandleCompletions(epoll_fd, &counters,
                      std::chrono::microseconds(std::max(RdmaCompletionPollMicros().Get(), 0)));
    AckEvents(kAckThreshold, &counters);
  }
  // Destroying a queue requires every event taken from it to be acknowledged.
  AckEvents(0, &counters);
  close(epoll_fd);
}

bool CompletionHandler::TakeWakeupFlag() { return run_.exchange(false); }

std::string CompletionHandler::WcOpcodeName(int opcode) {
  switch (opcode) {
    case 0:
      return "IBV_WC_SEND";
    case 1:
      return "IBV_RDMA_WRITE";
    case 2:
      return "IBV_WC_RDMA_READ";
    case 3:
      return "IBV_WC_COMP_SWAP";
    case 4:
      return "IBV_WC_FETCH_ADD";
    case 5:
      return "IBV_WC_BIND_MW";
    case 6:
      return "IBV_WC_LOCAL_INV";
    case 7:
      return "IBV_WC_TSO";
    case 128:
      return "IBV_WC_RECV";
    case 129:
      return "IBV_WC_RECV_RDMA_WITH_IMM";
    default:
      return "unknown (" + std::to_string(opcode) + ")";
  }
}

}  // namespace kelvane::rdma

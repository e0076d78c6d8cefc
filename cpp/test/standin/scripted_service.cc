/*
 * Takes each call through one path under a single mutex: record it, wait if a hold is set, make
 * the service's own answer, let the front scripted step replace or reshape it, then raise its
 * delay if needed. Tests set the script, hold and delay from their own threads, and one condition
 * variable wakes both them and held calls. StopServing closes this path and drains it.
 */
#include "standin/scripted_service.h"

namespace kelvane::standin {

void ScriptedService::Reply(ScriptedReply reply) {
  AddStep([reply = std::move(reply)](ScriptedReply) { return reply; });
}

void ScriptedService::Fail(pbrpc::ErrorType type, const std::string& message) {
  Reply(ScriptedReply::Error(type, message));
}

void ScriptedService::AddStep(Step step) {
  std::lock_guard<std::mutex> lock(mutex_);
  script_.push_back(std::move(step));
}

void ScriptedService::HoldNext() {
  std::lock_guard<std::mutex> lock(mutex_);
  hold_next_ = true;
  // Takes back an earlier Release, which would otherwise let the held call straight through.
  released_ = false;
}

void ScriptedService::Release() {
  std::lock_guard<std::mutex> lock(mutex_);
  released_ = true;
  changed_.notify_all();
}

bool ScriptedService::WaitUntilHolding(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [this] { return holding_; });
}

void ScriptedService::SetReplyDelay(std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(mutex_);
  reply_delay_ = delay;
}

void ScriptedService::Serve(uint32_t interface_id, std::initializer_list<uint32_t> proc_ids) {
  for (uint32_t proc_id : proc_ids) {
    server_->SetHandler(interface_id, proc_id,
                        [this](const ReceivedRequest& request) { return Handle(request); });
  }
}

void ScriptedService::StopServing(
    uint32_t interface_id, std::vector<std::pair<uint32_t, RpcServer::Handler>> fallbacks) {
  for (auto& [proc_id, handler] : fallbacks) {
    server_->SetHandler(interface_id, proc_id, std::move(handler));
  }
  std::unique_lock<std::mutex> lock(mutex_);
  // A call routed here before the fallbacks went in, but not yet in Handle, now gets the closing
  // reply.
  closing_ = true;
  released_ = true;
  changed_.notify_all();
  changed_.wait(lock, [this] { return handlers_running_ == 0; });
}

ScriptedReply ScriptedService::Handle(const ReceivedRequest& request) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (closing_) return ClosingReplyUnmutexed(request);
  ++handlers_running_;
  Answerer answer = RecordUnmutexed(request);
  changed_.notify_all();
  if (hold_next_) {
    hold_next_ = false;
    holding_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return released_; });
    holding_ = false;
  }
  // Made even when a step discards it, so its effects on the service's state still happen. The
  // script is read after the hold, so a step added meanwhile can answer the held call.
  ScriptedReply reply = answer();
  if (!script_.empty()) {
    reply = script_.front()(std::move(reply));
    script_.pop_front();
  }
  // With a reply delay of 20 ms, a reply due at 0 ms moves to 20 and one due at 50 stays.
  if (reply.delay() < reply_delay_) reply = std::move(reply).After(reply_delay_);
  --handlers_running_;
  changed_.notify_all();
  return reply;
}

}  // namespace kelvane::standin

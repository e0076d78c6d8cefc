#include "standin/metrics_sink.h"

#include <utility>

namespace kelvane::standin {

MetricsSink::MetricsSink(RpcServer* server)
    : default_answer_(metrics::PushResponse().SerializeAsString()), server_(server) {
  server_->SetHandler(kInterfaceId, kPushProcId,
                      [this](const ReceivedRequest& request) { return Handle(request); });
}

MetricsSink::~MetricsSink() {
  server_->SetHandler(kInterfaceId, kPushProcId,
                      RpcServer::FixedHandler(ScriptedReply::Answer(
                          metrics::PushResponse().SerializeAsString())));
  std::unique_lock<std::mutex> lock(mutex_);
  closing_ = true;
  released_ = true;
  changed_.notify_all();
  changed_.wait(lock, [this] { return handlers_running_ == 0; });
}

void MetricsSink::Answer(const metrics::PushResponse& response) {
  Reply(ScriptedReply::Answer(response.SerializeAsString()));
}

void MetricsSink::Fail(pbrpc::ErrorType type, const std::string& message) {
  Reply(ScriptedReply::Error(type, message));
}

void MetricsSink::Reply(ScriptedReply reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  script_.push_back(std::move(reply));
}

void MetricsSink::SetDefaultAnswer(const metrics::PushResponse& response) {
  std::lock_guard<std::mutex> lock(mutex_);
  default_answer_ = response.SerializeAsString();
}

void MetricsSink::HoldNext() {
  std::lock_guard<std::mutex> lock(mutex_);
  hold_next_ = true;
  released_ = false;
}

void MetricsSink::Release() {
  std::lock_guard<std::mutex> lock(mutex_);
  released_ = true;
  changed_.notify_all();
}

std::vector<metrics::PushRequest> MetricsSink::pushes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pushes_;
}

bool MetricsSink::WaitForPushes(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return pushes_.size() >= count; });
}

ScriptedReply MetricsSink::Handle(const ReceivedRequest& request) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (closing_) return ScriptedReply::Answer(default_answer_);
  ++handlers_running_;
  metrics::PushRequest push;
  if (!push.ParseFromString(request.message)) push.Clear();
  pushes_.push_back(std::move(push));
  changed_.notify_all();
  if (hold_next_) {
    hold_next_ = false;
    changed_.wait(lock, [this] { return released_; });
  }
  ScriptedReply reply = ScriptedReply::Answer(default_answer_);
  if (!script_.empty()) {
    reply = std::move(script_.front());
    script_.pop_front();
  }
  --handlers_running_;
  changed_.notify_all();
  return reply;
}

}  // namespace kelvane::standin

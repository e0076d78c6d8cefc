#include "standin/metrics_sink.h"

#include <utility>

namespace kelvane::standin {

MetricsSink::MetricsSink(RpcServer* server)
    : ScriptedService(server), default_answer_(metrics::PushResponse().SerializeAsString()) {
  Serve(kInterfaceId, {kPushProcId});
}

MetricsSink::~MetricsSink() {
  // The handler left behind gets its own empty answer rather than default_answer_, which goes away
  // with this object.
  StopServing(kInterfaceId, {{kPushProcId, RpcServer::FixedHandler(ScriptedReply::Answer(
                                               metrics::PushResponse().SerializeAsString()))}});
}

void MetricsSink::Answer(const metrics::PushResponse& response) {
  Reply(ScriptedReply::Answer(response.SerializeAsString()));
}

void MetricsSink::SetDefaultAnswer(const metrics::PushResponse& response) {
  std::lock_guard<std::mutex> lock(mutex_);
  default_answer_ = response.SerializeAsString();
}

std::vector<metrics::PushRequest> MetricsSink::pushes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pushes_;
}

bool MetricsSink::WaitForPushes(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // Pushes that arrived before the call count too, so the wait may end at once.
  return changed_.wait_for(lock, timeout, [&] { return pushes_.size() >= count; });
}

ScriptedService::Answerer MetricsSink::RecordUnmutexed(const ReceivedRequest& request) {
  metrics::PushRequest push;
  // A failed parse can leave some fields filled. The emptied push is still stored, so counts match
  // the requests received.
  if (!push.ParseFromString(request.message)) push.Clear();
  pushes_.push_back(std::move(push));
  // The default answer as it stands when the push is let go.
  return [this] { return ScriptedReply::Answer(default_answer_); };
}

ScriptedReply MetricsSink::ClosingReplyUnmutexed(const ReceivedRequest& /*request*/) {
  return ScriptedReply::Answer(default_answer_);
}

}  // namespace kelvane::standin

#include "standin/time_source_service.h"

#include <utility>

#include "registry/TIMESOURCE.pb.h"

namespace kelvane::standin {

TimeSourceService::TimeSourceService(RpcServer* server) : server_(server) {
  server_->SetHandler(kInterfaceId, kGetGlobalTimeProcId,
                      [this](const ReceivedRequest& request) { return Handle(request); });
}

TimeSourceService::~TimeSourceService() {
  server_->SetHandler(kInterfaceId, kGetGlobalTimeProcId, [](const ReceivedRequest&) {
    dir::GetGlobalTimeResponse response;
    response.set_time_in_milliseconds(WallClockMs());
    return ScriptedReply::Answer(response.SerializeAsString());
  });
  std::unique_lock<std::mutex> lock(mutex_);
  closing_ = true;
  released_ = true;
  changed_.notify_all();
  changed_.wait(lock, [this] { return handlers_running_ == 0; });
}

int64_t TimeSourceService::WallClockMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void TimeSourceService::SetOffsetMs(int64_t offset_ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  offset_ms_ = offset_ms;
}

void TimeSourceService::JumpMs(int64_t delta_ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  offset_ms_ += delta_ms;
}

int64_t TimeSourceService::offset_ms() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return offset_ms_;
}

int64_t TimeSourceService::NowMs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return WallClockMs() + offset_ms_;
}

void TimeSourceService::Answer(std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(mutex_);
  script_.push_back({std::nullopt, delay});
}

void TimeSourceService::Fail(const pbrpc::RPCHeader::ErrorResponse& error) {
  Reply(ScriptedReply::Error(error));
}

void TimeSourceService::Fail(pbrpc::ErrorType type, const std::string& message) {
  Reply(ScriptedReply::Error(type, message));
}

void TimeSourceService::Reply(ScriptedReply reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  script_.push_back({std::move(reply), std::chrono::milliseconds(0)});
}

void TimeSourceService::HoldNext() {
  std::lock_guard<std::mutex> lock(mutex_);
  hold_next_ = true;
  released_ = false;
}

void TimeSourceService::Release() {
  std::lock_guard<std::mutex> lock(mutex_);
  released_ = true;
  changed_.notify_all();
}

size_t TimeSourceService::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

bool TimeSourceService::WaitForRequests(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return requests_ >= count; });
}

ScriptedReply TimeSourceService::ClockAnswerUnmutexed() const {
  dir::GetGlobalTimeResponse response;
  response.set_time_in_milliseconds(WallClockMs() + offset_ms_);
  return ScriptedReply::Answer(response.SerializeAsString());
}

ScriptedReply TimeSourceService::Handle(const ReceivedRequest& /*request*/) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (closing_) return ClockAnswerUnmutexed();
  ++handlers_running_;
  ++requests_;
  changed_.notify_all();
  if (hold_next_) {
    hold_next_ = false;
    changed_.wait(lock, [this] { return released_; });
  }
  Step step;
  if (!script_.empty()) {
    step = std::move(script_.front());
    script_.pop_front();
  }
  ScriptedReply reply = step.reply.has_value() ? std::move(*step.reply) : ClockAnswerUnmutexed();
  if (step.delay.count() > 0) reply = std::move(reply).After(step.delay);
  --handlers_running_;
  changed_.notify_all();
  return reply;
}

}  // namespace kelvane::standin

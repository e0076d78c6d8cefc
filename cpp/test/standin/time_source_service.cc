/*
 * Serves getGlobalTime from the system clock plus `offset_ms_`, which the test changes through the
 * setters under `mutex_`. A request is counted on arrival in RecordUnmutexed, while the reply is
 * built later by the answerer returned there, so an offset changed during a hold still shows in
 * the answer. Answer and Fail do not touch the clock: they only add to the script kept by the base
 * class.
 */
#include "standin/time_source_service.h"

#include <utility>

#include "registry/TIMESOURCE.pb.h"

namespace kelvane::standin {

TimeSourceService::TimeSourceService(RpcServer* server) : ScriptedService(server) {
  Serve(kInterfaceId, {kGetGlobalTimeProcId});
}

TimeSourceService::~TimeSourceService() {
  // This handler captures nothing, so it can go on running after the object is gone. It also drops
  // the offset: with an offset of 5000 ms, a call answered here gets a time 5000 ms behind what
  // the service gave before.
  StopServing(kInterfaceId, {{kGetGlobalTimeProcId, [](const ReceivedRequest&) {
                                dir::GetGlobalTimeResponse response;
                                response.set_time_in_milliseconds(WallClockMs());
                                return ScriptedReply::Answer(response.SerializeAsString());
                              }}});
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
  // Jumps add up: SetOffsetMs(1000) followed by JumpMs(-300) leaves 700.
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
  AddStep([delay](ScriptedReply clock_answer) {
    // The time is already inside `clock_answer`, so a delay makes it stale: a reading of 10000
    // sent 200 ms later still says 10000. A zero or negative delay passes the answer on unchanged.
    return delay.count() > 0 ? std::move(clock_answer).After(delay) : clock_answer;
  });
}

void TimeSourceService::Fail(const pbrpc::RPCHeader::ErrorResponse& error) {
  Reply(ScriptedReply::Error(error));
}

size_t TimeSourceService::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

bool TimeSourceService::WaitForRequests(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // The condition is tested before the first wait, so a count already reached returns at once.
  return changed_.wait_for(lock, timeout, [&] { return requests_ >= count; });
}

ScriptedReply TimeSourceService::ClockAnswerUnmutexed() const {
  dir::GetGlobalTimeResponse response;
  response.set_time_in_milliseconds(WallClockMs() + offset_ms_);
  return ScriptedReply::Answer(response.SerializeAsString());
}

ScriptedService::Answerer TimeSourceService::RecordUnmutexed(
    const ReceivedRequest& /*request*/) {
  ++requests_;
  // The clock is read when the request is answered, after a hold.
  return [this] { return ClockAnswerUnmutexed(); };
}

ScriptedReply TimeSourceService::ClosingReplyUnmutexed(const ReceivedRequest& /*request*/) {
  // Still includes the offset, unlike the handler that the destructor leaves behind.
  return ClockAnswerUnmutexed();
}

}  // namespace kelvane::standin

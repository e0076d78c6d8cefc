// `standin::TimeSourceService`: the registry's time source on a stand-in RPC server. It
// answers getGlobalTime with its own clock, which is the real wall clock plus an offset that
// the test sets or jumps, as another machine's clock would differ from ours. A test can
// script the next requests (answer late, fail, any other ScriptedReply) and hold a
// request unanswered until it lets it go, so that it can act while a request is in flight.
// Requests beyond the script get the clock at once.
//
// Registers its handler on the server it is given, which must outlive it; the handler runs on
// the server's connection threads. All methods are thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "pbrpc/RPC.pb.h"
#include "standin/rpc_server.h"
#include "standin/scripted_reply.h"

namespace kelvane::standin {

class TimeSourceService {
 public:
  static constexpr uint32_t kInterfaceId = 11001;
  static constexpr uint32_t kGetGlobalTimeProcId = 1;

  explicit TimeSourceService(RpcServer* server);
  // Lets a held request go, leaves the server a handler that answers with the wall clock,
  // and waits until no call of its own handler runs.
  ~TimeSourceService();
  TimeSourceService(const TimeSourceService&) = delete;
  TimeSourceService& operator=(const TimeSourceService&) = delete;

  // The clock: wall clock + offset. SetOffset places it, Jump moves it by `delta_ms`.
  void SetOffsetMs(int64_t offset_ms);
  void JumpMs(int64_t delta_ms);
  int64_t offset_ms() const;
  // The time the service answers with now.
  int64_t NowMs() const;

  // The next unscripted request is answered with the clock as read when it is handled (when
  // let go, if held), `delay` later.
  void Answer(std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  // The next unscripted request fails with `error` / with `type` and `message`.
  void Fail(const pbrpc::RPCHeader::ErrorResponse& error);
  void Fail(pbrpc::ErrorType type, const std::string& message);
  // The next unscripted request gets `reply` as it stands (silence, a close, garbage...).
  void Reply(ScriptedReply reply);

  // Makes the next request wait, after it has been counted, until Release; the clock is read
  // when it is let go.
  void HoldNext();
  void Release();

  // The getGlobalTime requests received so far (held ones included).
  size_t requests() const;
  // True once `count` requests arrived; false after `timeout`.
  bool WaitForRequests(size_t count, std::chrono::milliseconds timeout) const;

 private:
  // A scripted step: nullopt answers with the clock.
  struct Step {
    std::optional<ScriptedReply> reply;
    std::chrono::milliseconds delay{0};
  };

  ScriptedReply Handle(const ReceivedRequest& request);
  // The clock's answer. Needs mutex_.
  ScriptedReply ClockAnswerUnmutexed() const;
  static int64_t WallClockMs();

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  int64_t offset_ms_ = 0;        // guarded by mutex_
  std::deque<Step> script_;      // guarded by mutex_
  size_t requests_ = 0;          // guarded by mutex_
  bool hold_next_ = false;       // guarded by mutex_
  bool released_ = false;        // guarded by mutex_
  bool closing_ = false;         // guarded by mutex_
  int handlers_running_ = 0;     // guarded by mutex_
  RpcServer* const server_;
};

}  // namespace kelvane::standin

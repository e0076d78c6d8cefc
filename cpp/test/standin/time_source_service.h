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
#include <cstddef>
#include <cstdint>
#include <string>

#include "pbrpc/RPC.pb.h"
#include "standin/rpc_server.h"
#include "standin/scripted_reply.h"
#include "standin/scripted_service.h"

namespace kelvane::standin {

class TimeSourceService : public ScriptedService {
 public:
  static constexpr uint32_t kInterfaceId = 11001;
  static constexpr uint32_t kGetGlobalTimeProcId = 1;

  explicit TimeSourceService(RpcServer* server);
  // Lets a held request go, leaves the server a handler that answers with the wall clock,
  // and waits until no call of its own handler runs.
  ~TimeSourceService() override;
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
  // The next unscripted request fails with `error` (or, by the base's Fail, with a type and
  // a message). The base's Reply gives it any ScriptedReply as it stands (silence, a close,
  // garbage...). A request held by HoldNext reads the clock when it is let go.
  using ScriptedService::Fail;
  void Fail(const pbrpc::RPCHeader::ErrorResponse& error);

  // The getGlobalTime requests received so far (held ones included).
  size_t requests() const;
  // True once `count` requests arrived; false after `timeout`.
  bool WaitForRequests(size_t count, std::chrono::milliseconds timeout) const;

 private:
  Answerer RecordUnmutexed(const ReceivedRequest& request) override;
  ScriptedReply ClosingReplyUnmutexed(const ReceivedRequest& request) override;
  // The clock's answer. Needs mutex_.
  ScriptedReply ClockAnswerUnmutexed() const;
  static int64_t WallClockMs();

  int64_t offset_ms_ = 0;  // guarded by mutex_
  size_t requests_ = 0;    // guarded by mutex_
};

}  // namespace kelvane::standin

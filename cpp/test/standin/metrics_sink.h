// `standin::MetricsSink`: the metrics sink service on a stand-in RPC server. It answers the
// push procedure as scripted (an answer, an error, any other ScriptedReply), keeps every push
// it received, and can hold a push unanswered until the test lets it go, so that a test can
// act while a push is in flight. Pushes beyond the script get an empty answer.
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
#include <string>
#include <vector>

#include "monitoring/MetricsDataSink.pb.h"
#include "standin/rpc_server.h"
#include "standin/scripted_reply.h"

namespace kelvane::standin {

class MetricsSink {
 public:
  static constexpr uint32_t kInterfaceId = 51001;
  static constexpr uint32_t kPushProcId = 1;

  explicit MetricsSink(RpcServer* server);
  // Lets a held push go, leaves the server a handler that answers every push with an empty
  // answer, and waits until no call of its own handler runs.
  ~MetricsSink();
  MetricsSink(const MetricsSink&) = delete;
  MetricsSink& operator=(const MetricsSink&) = delete;

  // The reply to the next unscripted push, after those scripted before.
  void Answer(const metrics::PushResponse& response);
  void Fail(pbrpc::ErrorType type, const std::string& message);
  void Reply(ScriptedReply reply);
  // The answer to every push beyond the script (an empty PushResponse at first).
  void SetDefaultAnswer(const metrics::PushResponse& response);

  // Makes the next push wait, after it has been recorded, until Release.
  void HoldNext();
  void Release();

  // The pushes received, in arrival order; a request that does not parse is kept empty.
  std::vector<metrics::PushRequest> pushes() const;
  // True once `count` pushes arrived (held ones included); false after `timeout`.
  bool WaitForPushes(size_t count, std::chrono::milliseconds timeout) const;

 private:
  ScriptedReply Handle(const ReceivedRequest& request);

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::deque<ScriptedReply> script_;                   // guarded by mutex_
  std::string default_answer_;                         // guarded by mutex_
  std::vector<metrics::PushRequest> pushes_;           // guarded by mutex_
  bool hold_next_ = false;                             // guarded by mutex_
  bool released_ = false;                              // guarded by mutex_
  bool closing_ = false;                               // guarded by mutex_
  int handlers_running_ = 0;                           // guarded by mutex_
  RpcServer* const server_;
};

}  // namespace kelvane::standin

// `standin::MetricsSink`: the metrics sink service on a stand-in RPC server. It answers the
// push procedure as scripted (an answer, an error, any other ScriptedReply), keeps every push
// it received, and can hold a push unanswered until the test lets it go, so that a test can
// act while a push is in flight. Pushes beyond the script get an empty answer.
//
// Registers its handler on the server it is given, which must outlive it; the handler runs on
// the server's connection threads. All methods are thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "monitoring/MetricsDataSink.pb.h"
#include "standin/rpc_server.h"
#include "standin/scripted_reply.h"
#include "standin/scripted_service.h"

namespace kelvane::standin {

class MetricsSink : public ScriptedService {
 public:
  static constexpr uint32_t kInterfaceId = 51001;
  static constexpr uint32_t kPushProcId = 1;

  explicit MetricsSink(RpcServer* server);
  // Lets a held push go, leaves the server a handler that answers every push with an empty
  // answer, and waits until no call of its own handler runs.
  ~MetricsSink() override;
  MetricsSink(const MetricsSink&) = delete;
  MetricsSink& operator=(const MetricsSink&) = delete;

  // The reply to the next push, after those scripted before (see also Reply and Fail).
  void Answer(const metrics::PushResponse& response);
  // The answer to every push beyond the script (an empty PushResponse at first).
  void SetDefaultAnswer(const metrics::PushResponse& response);

  // The pushes received, in arrival order; a request that does not parse is kept empty.
  std::vector<metrics::PushRequest> pushes() const;
  // True once `count` pushes arrived (held ones included); false after `timeout`.
  bool WaitForPushes(size_t count, std::chrono::milliseconds timeout) const;

 private:
  Answerer RecordUnmutexed(const ReceivedRequest& request) override;
  ScriptedReply ClosingReplyUnmutexed(const ReceivedRequest& request) override;

  std::string default_answer_;                // guarded by mutex_
  std::vector<metrics::PushRequest> pushes_;  // guarded by mutex_
};

}  // namespace kelvane::standin

// `standin::ScriptedService`: what the stand-in services have in common. A service records
// each call, then answers it with the next scripted step or its own answer; a test can hold
// the next call unanswered until it lets it go, so that it can act while the call is in
// flight. The derived service says how a call is recorded and what it answers.
//
// Registers its handlers on the server it is given, which must outlive it; they run on the
// server's connection threads. A derived destructor must call StopServing first, so that no
// handler runs on a half-destroyed service. All public methods are thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "pbrpc/RPC.pb.h"
#include "standin/rpc_server.h"
#include "standin/scripted_reply.h"

namespace kelvane::standin {

class ScriptedService {
 public:
  ScriptedService(const ScriptedService&) = delete;
  ScriptedService& operator=(const ScriptedService&) = delete;

  // The reply to the next call, after those scripted before, instead of the service's answer.
  void Reply(ScriptedReply reply);
  void Fail(pbrpc::ErrorType type, const std::string& message);

  // Makes the next call wait, after it has been recorded, until Release.
  void HoldNext();
  void Release();
  // True once a held call is waiting; false after `timeout`.
  bool WaitUntilHolding(std::chrono::milliseconds timeout) const;

  // Every reply leaves no earlier than `delay` after its call arrived, as from a slow
  // service; a scripted reply that is later keeps its own delay. 0 ends the delay.
  void SetReplyDelay(std::chrono::milliseconds delay);

 protected:
  // A scripted step: turns the service's own answer into the reply.
  using Step = std::function<ScriptedReply(ScriptedReply own_answer)>;
  // Makes the service's own answer once the call may be answered (after a hold).
  using Answerer = std::function<ScriptedReply()>;

  explicit ScriptedService(RpcServer* server) : server_(server) {}
  virtual ~ScriptedService() = default;

  // Routes the procedures to this service. Called by the derived constructor at its end.
  void Serve(uint32_t interface_id, std::initializer_list<uint32_t> proc_ids);
  // Gives the procedures the fallback handlers (the server keeps them), lets a held call go
  // and waits until no handler of this service runs; later calls get ClosingReplyUnmutexed.
  void StopServing(uint32_t interface_id,
                   std::vector<std::pair<uint32_t, RpcServer::Handler>> fallbacks);
  void AddStep(Step step);

  // Records the call and returns how to answer it. Called with mutex_ held.
  virtual Answerer RecordUnmutexed(const ReceivedRequest& request) = 0;
  // The reply to a call that arrives while the service stops. Called with mutex_ held.
  virtual ScriptedReply ClosingReplyUnmutexed(const ReceivedRequest& request) = 0;

  // Guards the derived service's state too; changed_ is notified whenever a call is recorded.
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;

 private:
  ScriptedReply Handle(const ReceivedRequest& request);

  std::deque<Step> script_;    // guarded by mutex_
  bool hold_next_ = false;     // guarded by mutex_
  bool holding_ = false;       // guarded by mutex_
  bool released_ = false;      // guarded by mutex_
  bool closing_ = false;       // guarded by mutex_
  std::chrono::milliseconds reply_delay_{0};  // guarded by mutex_
  int handlers_running_ = 0;   // guarded by mutex_
  RpcServer* const server_;
};

}  // namespace kelvane::standin

// `standin::ResolverService`: the registry's target resolver service on a stand-in RPC server.
// It answers resolveTarget and resolveTargetBatch from a table that the test sets (target →
// result and endpoints), keeps every request it received, and can answer the next calls as
// scripted (an error, silence, any ScriptedReply) or hold the next call unanswered until the
// test lets it go, so that a test can act while a resolution is in flight.
//
// A target missing from the table is answered RESOLVED without endpoints by resolveTarget and
// left out of a batch answer. Registers its handlers on the server it is given, which must
// outlive it; they run on the server's connection threads. All methods are thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "foundation/RESOLVER.pb.h"
#include "standin/rpc_server.h"
#include "standin/scripted_reply.h"
#include "standin/scripted_service.h"

namespace kelvane::standin {

class ResolverService : public ScriptedService {
 public:
  static constexpr uint32_t kInterfaceId = 12001;
  static constexpr uint32_t kResolveTargetProcId = 1;
  static constexpr uint32_t kResolveTargetBatchProcId = 2;

  // An endpoint as the registry sends it; with `rdma`, of connection type RDMA.
  static resolver::NetworkEndpoint Endpoint(const std::string& ip, int32_t port,
                                            bool encrypt_traffic = false, bool rdma = false);

  explicit ResolverService(RpcServer* server);
  // Lets a held call go, leaves the server handlers that answer from an empty table, and
  // waits until no call of its own handlers runs.
  ~ResolverService() override;
  ResolverService(const ResolverService&) = delete;
  ResolverService& operator=(const ResolverService&) = delete;

  // The answer for `target` from now on.
  void SetTarget(const std::string& target, resolver::ResolveTargetResult result,
                 const std::vector<resolver::NetworkEndpoint>& endpoints);
  void RemoveTarget(const std::string& target);
  // From now on every endpoint answered is of connection type RDMA (true) or as the table
  // holds it (false, the default): the servers behind it serve over RDMA when the process has
  // device contexts.
  void SetRdmaEndpoints(bool rdma);

  // Reply and Fail script the next call of either procedure, instead of the table's answer;
  // HoldNext, Release and WaitUntilHolding hold it (see ScriptedService).

  // The requests received, in arrival order; a request that does not parse is kept empty.
  std::vector<resolver::ResolveTargetRequest> requests() const;
  std::vector<resolver::ResolveTargetBatchRequest> batch_requests() const;
  // True once `count` calls of the procedure arrived (held ones included); false after
  // `timeout`.
  bool WaitForRequests(size_t count, std::chrono::milliseconds timeout) const;
  bool WaitForBatchRequests(size_t count, std::chrono::milliseconds timeout) const;

 private:
  struct Entry {
    resolver::ResolveTargetResult result = resolver::RESOLVED;
    std::vector<resolver::NetworkEndpoint> endpoints;
  };

  Answerer RecordUnmutexed(const ReceivedRequest& request) override;
  ScriptedReply ClosingReplyUnmutexed(const ReceivedRequest& request) override;
  // The table's answer; expects mutex_ held.
  std::string AnswerUnmutexed(const ReceivedRequest& request) const;

  // The endpoints of `entry` as answered now; expects mutex_ held.
  std::vector<resolver::NetworkEndpoint> EndpointsUnmutexed(const Entry& entry) const;

  std::map<std::string, Entry> table_;                               // guarded by mutex_
  bool rdma_endpoints_ = false;                                      // guarded by mutex_
  std::vector<resolver::ResolveTargetRequest> requests_;             // guarded by mutex_
  std::vector<resolver::ResolveTargetBatchRequest> batch_requests_;  // guarded by mutex_
};

}  // namespace kelvane::standin

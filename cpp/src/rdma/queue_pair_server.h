// `rdma::QueuePairServer`: the passive side of the RDMA transport inside a Java service. The
// bridge hands it each connect request of a client; the server picks the device context that
// reaches the client and the admission limiter of the request's key with its shared receive
// queue, creates and connects a server queue pair, enters it in the repository and answers the
// local address. Requests arriving on server queue pairs are passed on to the message callback.
// The bridge owns the server and creates the repository and completion handler before it;
// it stops the server with InitiateShutdown, then CheckShutdownComplete until it is true.
//
// All methods are thread-safe. Accepts run in parallel (server lock shared); the shutdown
// steps hold it exclusively. Lock order: the server lock, then (one after another) the
// admission map's stripe, an AdmissionKeyRequestLimiters lock, a queue pair's state lock and a
// repository stripe. Nothing takes the server lock while holding one of the others.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/global_constant.h"
#include "net/buffer_view.h"
#include "net/ip_address.h"
#include "net/target_descriptor.h"
#include "pbrpc/VERBS.pb.h"
#include "rdma/request_limiter.h"
#include "rdma/verbs_context.h"
#include "threads/concurrent_hashmap.h"
#include "threads/mutex.h"

namespace kelvane::rdma {

class CompletionHandler;
class QueuePair;
class QueuePairRepository;
class VerbsContexts;

using QueuePairAddress = pbrpc::QueuePairAddress;

// "rdma.max_admission_keys" (64): distinct admission keys one server accepts connections for.
// Each key pins a shared receive queue of registered buffers per context for the server's life.
GlobalConstant<unsigned int>& RdmaMaxAdmissionKeys();

// The priorities of the RPC layer: low (-1), normal (0), high (1). A connect request's
// priority is held to this range before it forms an admission key.
constexpr int32_t kMinAdmissionPriority = -1;
constexpr int32_t kMaxAdmissionPriority = 1;

// True when `gid` (16 raw bytes) is an IPv4-mapped or global IPv6 GID that is not the address
// `client` connected from. Other GIDs (zero, link-local, of another length) and an invalid
// client address are never a mismatch.
bool IsGidMismatch(const rpc::IpAddress& client, const std::string& gid);

class QueuePairServer {
 public:
  enum class State : int { ACTIVE = 0, IN_SHUTDOWN = 1, SHUTDOWN_COMPLETE = 2 };

  // (queue pair, header, message, data, size hint, has shard id, shard id) of a request.
  using MessageCallback =
      std::function<void(QueuePair*, const BufferView&, const BufferView&, const BufferView&,
                         int64_t, bool, int64_t)>;

  // None is owned; all must outlive the server.
  QueuePairServer(VerbsContexts* verbs_contexts, CompletionHandler* completion_handler,
                  QueuePairRepository* qp_repo);
  // Fatal before SHUTDOWN_COMPLETE. Clears the repository, then destroys every admission
  // key's limiters and shared receive queues.
  virtual ~QueuePairServer();
  QueuePairServer(const QueuePairServer&) = delete;
  QueuePairServer& operator=(const QueuePairServer&) = delete;

  // Installed by the bridge before the first accept; not synchronised with DeliverMessage.
  void SetMessageCallback(MessageCallback callback);
  // Calls the callback on this thread, announced to the thread's completion loop first (it
  // may block: ScopedForeignCodeHook); throws std::bad_function_call when none is set.
  void DeliverMessage(QueuePair* queue_pair, const BufferView& header, const BufferView& message,
                      const BufferView& data, int64_t size_hint, bool has_shard_id,
                      int64_t shard_id);

  // Accepts the connect request of the client at `client` whose queue pair is `remote`: the
  // local address of the new, connected queue pair, with its context id in *context_id, or
  // an empty address when the server is shutting down, the key is one beyond
  // rdma.max_admission_keys (Error naming the peer and the key) or the queue pair cannot be
  // created or connected (then nothing of it stays in the repository). The key's priority is
  // held to kMinAdmissionPriority ... kMaxAdmissionPriority. On an Ethernet context a GID that
  // is not the client's address is a Warning and counted, and still accepted.
  QueuePairAddress AcceptConnection(const rpc::IpAddress& client, const QueuePairAddress& remote,
                                    const AdmissionKey& key, const QosSettings& qos_settings,
                                    int* context_id);
  // The limiters of `key`, created when missing (this is never refused: the service blocks
  // its own keys). Valid for the server's life.
  AdmissionKeyRequestLimiters* GetOrCreateRequestLimiters(const AdmissionKey& key);
  // The queue pair's status text, or "UNKNOWN/DELETED" when the repository has no such queue
  // pair (also for a context id that names no context: the ids come from Java).
  std::string GetQueuePairStatus(VerbsContextId context_id, uint32_t qp_num) const;
  // Refuses further accepts and closes every queue pair; fatal unless ACTIVE.
  void InitiateShutdown();
  // True (and SHUTDOWN_COMPLETE) once the repository is empty; fatal unless IN_SHUTDOWN.
  bool CheckShutdownComplete();

 private:
  using AdmissionMap = ConcurrentHashmap<AdmissionKey, std::shared_ptr<AdmissionKeyRequestLimiters>,
                                         AdmissionKeyHash>;

  // The limiters of `key`, created when the server admits fewer keys than the cap; null when
  // it admits that many already.
  AdmissionKeyRequestLimiters* AdmitKey(const AdmissionKey& key);
  // The Warning and count of a GID that is not the client's, on an Ethernet context.
  void CheckGid(const rpc::IpAddress& client, const QueuePairAddress& remote,
                const VerbsContext& context);

  State state_ = State::ACTIVE;  // guarded by mutex_
  mutable ReaderWriterMutex mutex_;
  VerbsContexts* const verbs_contexts_;
  CompletionHandler* const completion_handler_;
  QueuePairRepository* const qp_repo_;
  MessageCallback message_callback_;
  AdmissionMap admission_map_;
  // Keys in admission_map_, reserved before an accept creates one so the cap holds exactly.
  std::atomic<int64_t> num_admission_keys_{0};
};

}  // namespace kelvane::rdma

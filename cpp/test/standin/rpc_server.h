// `standin::RpcServer`: the generic core of the stand-in services, a real RPC server on 127.0.0.1
// or another address of this host (TCP, or TLS with a given certificate) at a free port. It reads
// request frames, records what arrived on each connection (the client's opening empty frame, each
// frame, the bytes of each read) and answers each request as the handler registered for its
// interface and procedure scripts it (see ScriptedReply): answers of any size, late answers,
// interim responses, silence, closes, garbage, HTTP text, corrupt frames, error responses.
// Connections that open with an empty frame get keep-alive frames. Tests wait on its observations
// without sleeping.
//
// RDMA: when the process's buffer pool has RDMA device contexts (the loopback provider), the
// server also has an RDMA face (standin/rpc_server_rdma.h): it answers
// `VerbsService.connectQueuePair` on its TCP port by accepting the client's queue pair, and
// requests that arrive on queue pairs go to the same handlers, their replies back on the
// queue pair. Each queue pair gets a connection record of its own (`queue_pair` set).
//
// Threads: one acceptor ("standin-accept") and one thread per connection ("standin-conn"), which
// reads, runs the handlers and writes (TCP_NODELAY, one write for the answers due together,
// also of large frames that came in reads of their own one behind the other; an idle plain
// connection waits in its receive, as a thread-per-connection server does, so that a request
// costs one receive and one send; a large data part is received into the request's own
// string, not copied out of the input); the RDMA face's threads (see there). Handlers
// run on connection threads or RDMA completion threads, without any lock of the server held. All public methods are thread-safe; the server owns its threads and
// sockets, and Stop (or the destructor) closes and joins them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pbrpc/RPC.pb.h"
#include "standin/rpc_server_rdma.h"
#include "standin/scripted_reply.h"
#include "standin/server_tls_context.h"

namespace kelvane::standin {

struct RpcServerOptions {
  // The IPv4 address to listen on: loopback, or an interface's address where clients must
  // reach the server through that interface (RDMA over a RoCE device).
  std::string address = "127.0.0.1";
  // The port to listen on; 0 takes a free one. A fixed port lets a new server take the place
  // of a stopped one.
  uint16_t port = 0;
  // TLS on every connection when set.
  std::optional<TlsServerSettings> tls;
  // With TLS: the handshake only authenticates, and the frames then travel in plain text over
  // the bare socket, as the services speak to clients whose negotiate mode is off. No TLS
  // byte follows the handshake (no session ticket, no close notification).
  bool tls_authenticate_only = false;
  // With authenticate-only TLS 1.3: after the handshake, two session tickets and a key update
  // precede the plain frames, as a TLS server with tickets on sends them.
  bool tls_records_after_authentication = false;
  // The period of keep-alive frames to connections that asked for them; 0 sends none.
  std::chrono::milliseconds keep_alive_period{5000};
  // Keep every request and read in the observations; off for benchmarks, where only the
  // counters are kept.
  bool record = true;
  // A request frame announcing more than this is refused (the connection is closed).
  uint64_t max_frame_bytes = uint64_t{1} << 30;
  // Serve over RDMA too when the process's buffer pool has device contexts.
  bool rdma = true;
  // The RDMA face's completion threads, on which its handlers run.
  int rdma_completion_threads = 2;
};

// The name of every connection thread.
inline constexpr char kConnectionThreadName[] = "standin-conn";

struct StreamOutbox;

// One call's handle for answering it later, from any thread: a handler that keeps its call
// open (answers Silence) keeps the handle and sends interim responses and the final reply
// through it, as long streams do. Frames go out on the call's connection in the order they
// were queued, each as soon as the connection's thread sees it. Thread-safe; the handle may
// outlive its connection and the server (its sends then fail).
class StreamWriter {
 public:
  StreamWriter(std::shared_ptr<StreamOutbox> outbox, uint32_t call_id);
  StreamWriter(const StreamWriter&) = delete;
  StreamWriter& operator=(const StreamWriter&) = delete;

  // Queues an interim response with `message` (a serialised response message). False, and
  // nothing is sent, once the call is finished or its connection closed.
  bool SendInterim(std::string message);
  // Queues the final reply, sent as if the handler had returned it now; the call is then
  // finished. False, and nothing is sent, as for SendInterim.
  bool Finish(ScriptedReply reply);
  // Neither finished nor its connection closed.
  bool open() const;

 private:
  bool Queue(ScriptedReply reply, bool finish);

  const std::shared_ptr<StreamOutbox> outbox_;
  friend class RpcServer;
  // Opens the handle again for another call; only for a handle that nobody else holds.
  void Reopen(uint32_t call_id);

  uint32_t call_id_;       // guarded by the outbox's mutex
  bool finished_ = false;  // guarded by the outbox's mutex
};

// One request frame as the server received it.
struct ReceivedRequest {
  size_t connection = 0;  // index into RpcServer::connections()
  // The server queue pair's number for a request that came over RDMA; 0 over TCP. Such a
  // request has no reads (first_read and last_read stay 0).
  uint32_t queue_pair = 0;
  // Indices into that connection's read_sizes of the reads that brought the frame's first and
  // last byte.
  size_t first_read = 0;
  size_t last_read = 0;
  uint32_t call_id = 0;
  uint32_t interface_id = 0;
  uint32_t proc_id = 0;
  pbrpc::RPCHeader header;
  std::string message;  // the message bytes, without their checksum record
  // The data part. A handler may move it out (`mutable` for that): the server reads it no
  // more once the handler runs, and the requests it records hold copies of their own.
  mutable std::string data;
  // When the server took the frame; a reply's delay counts from here.
  std::chrono::steady_clock::time_point arrival;
  // Answers the call later (see StreamWriter); never null for a request given to a handler.
  std::shared_ptr<StreamWriter> stream;
};

// What one connection brought.
struct ConnectionRecord {
  uint16_t peer_port = 0;
  // A queue pair of the RDMA face: its number (no peer port, no reads, no keep-alive frames).
  uint32_t queue_pair = 0;
  // The connection's first bytes were an empty frame, the client's request for keep-alives.
  bool keep_alive_requested = false;
  size_t empty_frames = 0;         // every empty frame received, the first one included
  std::vector<size_t> read_sizes;  // bytes returned by each read, in order (when recording)
  std::vector<uint32_t> call_ids;  // requests in arrival order (when recording)
  bool closed = false;
  // Why the server gave up the connection: a bad frame or a failed handshake; empty otherwise.
  std::string error;
};

struct RpcServerCounters {
  uint64_t connections_accepted = 0;  // TCP connections
  uint64_t connections_closed = 0;  // by either side
  uint64_t requests = 0;            // over TCP and RDMA
  uint64_t empty_frames = 0;
  uint64_t frames_sent = 0;  // responses, interim responses and cut frames; not keep-alives
  uint64_t keep_alives_sent = 0;
  // Writes that carried frames; frames due together leave in one.
  uint64_t frame_writes = 0;
  uint64_t bytes_received = 0;
  // Bytes of data parts copied out of a connection's input into the request's data: a small
  // data part whole, a large one only what came with its frame's head in one read.
  uint64_t data_part_bytes_copied = 0;
  uint64_t rdma_connections = 0;  // queue pairs accepted, or first heard of
  uint64_t rdma_requests = 0;
  uint64_t rdma_frames_sent = 0;  // also counted in frames_sent
};

class RpcServer {
 public:
  // Answers one request; runs on the connection's thread. An exception it throws becomes an
  // INTERNAL_SERVER_ERROR response with the exception's text.
  using Handler = std::function<ScriptedReply(const ReceivedRequest&)>;

  enum class AcceptPolicy {
    kAccept,       // serve new connections
    kCloseAtOnce,  // accept and close them at once
    kRefuse,       // stop listening: connects are refused until accepting again
  };

  // Listens on the options' address at the given or a free port and starts accepting. Throws
  // std::system_error when it cannot listen (std::errc::invalid_argument for an address that
  // is not IPv4) and std::runtime_error when the TLS material does not load.
  explicit RpcServer(RpcServerOptions options = {});
  ~RpcServer();
  RpcServer(const RpcServer&) = delete;
  RpcServer& operator=(const RpcServer&) = delete;

  uint16_t port() const { return port_; }
  // The address it listens on (the options').
  const std::string& address() const { return options_.address; }
  bool tls() const { return tls_context_ != nullptr; }
  // The RDMA face, or null without device contexts (or with `rdma` off).
  RdmaFace* rdma() const { return rdma_.get(); }
  // Closes the listener and every connection and joins all threads. Idempotent.
  void Stop();

  // The handler of one procedure; replaces an earlier one.
  void SetHandler(uint32_t interface_id, uint32_t proc_id, Handler handler);
  // The handler of every procedure without its own; none by default, which answers
  // INVALID_INTERFACE_ID or INVALID_PROC_ID.
  void SetDefaultHandler(Handler handler);

  // Applies from each connection's next keep-alive on.
  void SetKeepAlivePeriod(std::chrono::milliseconds period);
  // Returns once the policy is in force (for kRefuse: the listener is closed; back to
  // accepting: listening again on the same port). Throws std::system_error when the port
  // cannot be bound again.
  void SetAcceptPolicy(AcceptPolicy policy);
  // Closes every open connection (the clients see the end of the stream) and waits until
  // their threads are done.
  void CloseAllConnections();

  // Gives a handler's spent buffer (a data part it took, or what replaced it) to receive a
  // later large data part into: its memory is then already touched. Large data parts are
  // received into buffers of the process's BufferPool, which keeps spent ones up to its limit.
  void KeepDataBuffer(std::string buffer);

  // Observations: copies taken under the server's lock.
  RpcServerCounters counters() const;
  std::vector<ConnectionRecord> connections() const;
  std::vector<ReceivedRequest> requests() const;  // in arrival order over all connections

  // True once `predicate` holds for the counters; false when `timeout` passed first.
  bool WaitUntil(const std::function<bool(const RpcServerCounters&)>& predicate,
                 std::chrono::milliseconds timeout) const;
  bool WaitForRequests(uint64_t count, std::chrono::milliseconds timeout) const;
  bool WaitForConnections(uint64_t count, std::chrono::milliseconds timeout) const;
  bool WaitForClosedConnections(uint64_t count, std::chrono::milliseconds timeout) const;

  // The CPU time (user and system) that the threads of every server of the process used so
  // far, handlers included, read from the live threads' CPU clocks. Benchmarks that run stand-ins in their process report it beside their result.
  static std::chrono::nanoseconds CpuTimeOfAllServers();
  // The requests that every server of the process has received so far (TCP and RDMA).
  static uint64_t RequestsOfAllServers();

  // Handlers for common cases: the request's message and data back; a fixed reply.
  static Handler EchoHandler();
  static Handler FixedHandler(ScriptedReply reply);

 private:
  class Connection;
  friend class Connection;
  friend class RdmaFace;
  static void CountRequestOfAllServers();

  void AcceptLoop();
  // A listening socket on `address`:`port` (0: a free one) and the port it got; throws
  // std::system_error.
  static int Listen(const std::string& address, uint16_t port, uint16_t* bound_port);
  // A socket bound beside the listener (both share the port), or -1 when it cannot be made.
  static int HoldPort(const std::string& address, uint16_t port);
  // Joins and frees the connections whose threads have ended. Needs `connections_mutex_`.
  void ReapFinishedUnmutexed();
  void WakeAcceptor();

  // Called by connections.
  std::shared_ptr<const Handler> FindHandler(uint32_t interface_id, uint32_t proc_id) const;
  // The same with `mutex_` held by the caller.
  const std::shared_ptr<const Handler>& FindHandlerUnmutexed(uint32_t interface_id,
                                                             uint32_t proc_id) const;
  // The error answer to a procedure without a handler.
  ScriptedReply NoHandlerReply(uint32_t interface_id, uint32_t proc_id) const;
  // Runs `change(counters_, records_, requests_)` under `mutex_` and wakes the waiters. A
  // template, so that a request's bookkeeping allocates nothing.
  template <typename Change>
  void Update(const Change& change) {
    std::lock_guard lock(mutex_);
    change(counters_, records_, requests_);
    changed_.notify_all();
  }

  const RpcServerOptions options_;
  std::unique_ptr<ServerTlsContext> tls_context_;
  std::atomic<int64_t> keep_alive_period_ms_;
  uint16_t port_ = 0;  // set by the constructor; a listener opened again keeps it

  // Lock order: connections_mutex_ → mutex_. Neither is held while a handler runs.
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  RpcServerCounters counters_;             // guarded by mutex_
  std::vector<ConnectionRecord> records_;  // guarded by mutex_
  std::vector<ReceivedRequest> requests_;  // guarded by mutex_
  std::map<std::pair<uint32_t, uint32_t>, std::shared_ptr<const Handler>>
      handlers_;                                    // guarded by mutex_
  std::shared_ptr<const Handler> default_handler_;  // guarded by mutex_
  AcceptPolicy policy_ = AcceptPolicy::kAccept;     // guarded by mutex_
  uint64_t policy_generation_ = 0;                  // guarded by mutex_
  uint64_t policy_applied_ = 0;                     // guarded by mutex_
  std::string listen_error_;                        // guarded by mutex_
  bool stopping_ = false;                           // guarded by mutex_

  std::mutex connections_mutex_;
  std::vector<std::unique_ptr<Connection>> connections_;  // guarded by connections_mutex_

  // Stopped after the TCP side, whose connect handler uses it; destroyed with the server.
  std::unique_ptr<RdmaFace> rdma_;

  int listen_fd_ = -1;  // owned by the acceptor thread once it runs
  // Bound to the port, never listening, for the server's life: while refusing, the closed
  // listener's port stays ours (a connect finds it refused), so that no other socket of the
  // machine takes it and the server can listen there again.
  int port_holder_fd_ = -1;
  int wake_fd_ = -1;    // eventfd that wakes the acceptor
  std::thread acceptor_;
  std::once_flag stopped_;
};

}  // namespace kelvane::standin

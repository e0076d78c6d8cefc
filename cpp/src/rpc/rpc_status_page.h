// The "/rpc" status page ("RPCs"): records the process's RPCs while they are in flight, with
// their attempts, targets, errors, requests and responses, and keeps a bounded history of
// finished ones. Retry contexts report attempts, RPC controls report parsed responses and
// finished calls. One process-wide instance, created on first use and never destroyed.
// All methods are thread-safe; every report costs one atomic load while recording is off.
// Lock order: a history's mutex is never held while a table stripe is taken, nor the reverse.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "pbrpc/RPC.pb.h"
#include "threads/concurrent_hashmap.h"
#include "threads/mutex.h"
#include "util/status_server_page.h"

namespace google::protobuf {
class Message;
}

namespace kelvane::rpc {

class ClientRequestData;

// The key of one recorded RPC, the same for all its attempts: the first attempt's call id
// and the monotonic time (ns) at which the RPC's retry context was created.
struct CallIdPlusStartTime {
  uint32_t call_id = 0;
  int64_t start_time = 0;

  bool operator==(const CallIdPlusStartTime& other) const = default;
};

struct CallIdPlusStartTimeHash {
  uint64_t operator()(const CallIdPlusStartTime& key) const {
    return static_cast<uint64_t>(key.call_id) ^ static_cast<uint64_t>(key.start_time);
  }
};

// One attempt of a recorded RPC.
struct RpcAttemptInfo {
  std::string target;      // as the retry context describes it, or "unknown target"
  int64_t start = 0;       // monotonic ns, when registered
  int64_t end = 0;         // monotonic ns; 0 while in flight
  uint32_t call_id = 0;    // this attempt's call id
  std::string error;       // single-line masked error response; empty on success / in flight
  int64_t timeout_ms = 0;  // 0 for an attempt that was not registered
};

// One recorded RPC. Not thread-safe: changed and read only under its table stripe.
class RpcStatusInfo {
 public:
  // `name` is not owned and must live for the process (the stub's literal); `request` may be
  // null. Takes a copy of the request's header now, since the retry context changes the
  // header between attempts on its own thread.
  RpcStatusInfo(const char* name, std::shared_ptr<ClientRequestData> request);

  // Appends an attempt starting now (monotonic clock).
  void AddAttempt(uint32_t call_id, const std::string& target, int64_t timeout_ms);
  // Request text := the request message, masked, multi-line; data size := the payload's size.
  // Does nothing once the caller has finished with the call (its message may be gone).
  void FillRequestDetails();
  // Response text := the message, masked, multi-line; then fills the request details when
  // the request text is empty.
  void SetResponse(const google::protobuf::Message& response);
  // Takes a fresh copy of the request's header; call only from the thread reporting for the
  // call (the one that changes the header).
  void RefreshHeader();
  // The last attempt has not ended (true without any attempt).
  bool IsInFlight() const;
  // More than one attempt, or the last attempt failed.
  bool HadRetryOrError() const;

  // The caller is done with the call: its request message may be destroyed from now on.
  void MarkCallerFinished() { caller_finished_ = true; }
  bool caller_finished() const { return caller_finished_; }
  // Whether the key has been appended to a history (by the final report or ControlFinished).
  bool in_history() const { return in_history_; }
  void set_in_history() { in_history_ = true; }

  const char* name() const { return name_; }
  const pbrpc::RPCHeader& header() const { return header_; }
  const std::string& request_text() const { return request_text_; }
  int64_t data_size() const { return data_size_; }
  bool streaming() const { return streaming_; }
  void set_streaming() { streaming_ = true; }
  std::vector<RpcAttemptInfo>* mutable_attempts() { return &attempts_; }
  const std::vector<RpcAttemptInfo>& attempts() const { return attempts_; }
  const std::string& response_text() const { return response_text_; }
  void set_response_text(std::string text) { response_text_ = std::move(text); }

 private:
  const char* name_;
  std::shared_ptr<ClientRequestData> request_;
  pbrpc::RPCHeader header_;  // copy of the request's header as of the last report
  std::string request_text_;
  int64_t data_size_ = -1;
  bool streaming_ = false;
  bool caller_finished_ = false;
  bool in_history_ = false;
  std::vector<RpcAttemptInfo> attempts_;
  std::string response_text_;
};

class RpcStatusPage : public StatusServerPage {
 public:
  // Recording modes.
  static constexpr int kOff = 0;       // nothing
  static constexpr int kRetried = 1;   // attempts after the first, and every failed attempt
  static constexpr int kOnDemand = 2;  // every attempt; texts only when needed
  static constexpr int kVerbose = 3;   // every attempt with request and response texts

  // The process-wide page, created on first use. Throws std::runtime_error when
  // "rpc_trace_size" is outside 0..65534 (the next call tries again).
  static RpcStatusPage* GetInstance();
  // A page of its own, registered nowhere, whose histories hold `history_capacity` keys each;
  // GetInstance builds its page with this. Throws std::runtime_error for a capacity outside
  // 0..65534. Needs the process-wide buffer pool (fatal otherwise).
  static std::unique_ptr<RpcStatusPage> Create(int64_t history_capacity);

  // Sets the recording mode from "rpc_status_page_verbosity"; a value outside 0..3 is
  // logged and leaves the mode unchanged.
  void ApplyVerbosityOption();

  // Whether RegisterRpcAttempt records this attempt in the current mode, so that a caller
  // builds the attempt's target text only when it is kept.
  bool RecordsAttempt(uint32_t call_id, uint32_t attempt_call_id) const {
    return RecordsAttemptInMode(recording_mode(), call_id, attempt_call_id);
  }
  // Retry context, just before an attempt is sent. `call_id` and `start_time` form the
  // RPC's key; `name` must live for the process.
  void RegisterRpcAttempt(uint32_t call_id, int64_t start_time, const char* name,
                          uint32_t attempt_call_id, const std::string& target,
                          const std::shared_ptr<ClientRequestData>& request, int64_t timeout_ms);
  // Retry context, when an attempt fails (with its error) or the call succeeds (error null).
  // A failed attempt creates the record if missing; a success only updates one.
  void CompleteAttempt(uint32_t call_id, int64_t start_time, const char* name,
                       const std::shared_ptr<ClientRequestData>& request, int64_t end_time,
                       const pbrpc::RPCHeader::ErrorResponse* error);
  // RPC control (and resolver), after a response was parsed for the caller or a failed call
  // was read. A final (not interim) report moves the record into a history, evicting the
  // oldest one of that history when it is full. `response` may be null.
  void RpcCompleted(uint32_t call_id, int64_t start_time, bool interim,
                    const google::protobuf::Message* response);
  // RPC control, when it completes without a parse or is destroyed: moves the record into a
  // history unless it is already in one, so records of calls whose caller never parses a
  // response do not stay in the table for ever.
  void ControlFinished(uint32_t call_id, int64_t start_time);
  // Erases every record; the histories are left as they are.
  void Clear();

  // Sets the mode; switching to kOff empties both histories and the table. Values outside
  // 0..3 are ignored.
  void SetRecordingMode(int mode);
  int recording_mode() const { return recording_mode_.load(std::memory_order_relaxed); }
  // Records in the table (in flight and finished).
  int64_t record_count() const { return rpcs_.size(); }
  // The capacity of each history ("rpc_trace_size" when the page was built).
  int64_t history_capacity() const { return history_capacity_; }
  // Copies of the histories' keys, oldest first (for tests and diagnostics).
  std::vector<CallIdPlusStartTime> RetriedHistory() const;
  std::vector<CallIdPlusStartTime> PlainHistory() const;
  // A copy of the record, false when there is none.
  bool GetRecord(const CallIdPlusStartTime& key, RpcStatusInfo* out) const;

  StatusPageContentType GetContentType(const std::string& sub_uri) override;
  // Applies the mode switch named by the sub-URI ("/off", "/retried", "/ondemand",
  // "/verbose"), then renders the records.
  std::string GenerateStatusPage(const std::string& sub_uri) override;
  // A mode's sub-URI ("/verbose", ...) switches the recording.
  bool ChangesState(const std::string& sub_uri) override;
  // {"finished-success": [...], "finished-with-error": [...], "in-flight": [...]}.
  std::string GenerateJson(const std::string& sub_uri) override;
  bool IsHidden() override { return true; }

 private:
  // A bounded FIFO of keys, oldest first.
  class History {
   public:
    std::vector<CallIdPlusStartTime> Keys() const;
    // Appends `key`; when the FIFO already holds `capacity` keys, pops the oldest into
    // *evicted first and returns true.
    bool Push(const CallIdPlusStartTime& key, int64_t capacity, CallIdPlusStartTime* evicted);
    void ClearAll();

   private:
    mutable Mutex mutex_;
    std::deque<CallIdPlusStartTime> keys_;  // guarded by mutex_
  };

  using Table = ConcurrentHashmap<CallIdPlusStartTime, RpcStatusInfo, CallIdPlusStartTimeHash>;

  explicit RpcStatusPage(int64_t history_capacity);

  // Appends the key to the history its record belongs in, erasing evicted records.
  void AppendToHistory(const CallIdPlusStartTime& key, bool retried_or_failed);

  // The recording rule of RegisterRpcAttempt for `mode`.
  static bool RecordsAttemptInMode(int mode, uint32_t call_id, uint32_t attempt_call_id) {
    return mode != kOff && (mode != kRetried || attempt_call_id != call_id);
  }

  std::atomic<int> recording_mode_{kOff};
  const int64_t history_capacity_;
  Table rpcs_;
  History retried_history_;
  History plain_history_;
};

}  // namespace kelvane::rpc

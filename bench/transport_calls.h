// A driver of one rpc::TransportInterface without a connection handle above it: connects, then
// keeps calls in flight by hand. The first calls of a run go out as one batch from the
// benchmark thread; every response received sends one more call from the receive handler, as a
// handle sends what was queued from its completion. Responses are taken in arrival order (the
// echo server answers one connection's calls in order), so no call-id matching is needed.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/buffer_view.h"
#include "net/client_request.h"
#include "net/transport_interface.h"
#include "rpc_bench_support.h"

namespace kelvane::bench {

class TransportCalls {
 public:
  // `frame` must outlive the driver, and the driver the transport's last callback (destroy the
  // transport first).
  TransportCalls(rpc::TransportInterface* transport, const rpc::TargetDescriptor& target,
                 const BenchFrame* frame, uint32_t call_id)
      : transport_(transport), target_(target), frame_(frame), call_id_(call_id) {
    transport_->SetReceiveHandler([this](rpc::TransportInterface::TransportError error,
                                         const std::string& text, const BufferView& header,
                                         const BufferView&, const BufferView&, int64_t, int32_t,
                                         TraceEventList*) { Received(error, text, header); });
  }

  // Connects; an empty text on success.
  std::string Connect() {
    auto done = std::make_shared<std::promise<std::string>>();
    auto once = std::make_shared<std::once_flag>();
    transport_->AsyncConnect(
        [done, once](rpc::TransportInterface::TransportError error, const std::string& text) {
          std::call_once(*once, [&] {
            done->set_value(error == rpc::TransportInterface::TRANSPORT_OK
                                ? std::string()
                                : "connect failed: " + text);
          });
        },
        [] {});
    return done->get_future().get();
  }

  // Runs `calls` calls, the first `in_flight` of them sent as one batch (synchronously on
  // this thread, or asynchronously); false when a send or the connection failed.
  bool Run(int64_t calls, int in_flight, bool sync_first_batch) {
    const int64_t first = std::min<int64_t>(calls, in_flight);
    {
      std::lock_guard lock(mutex_);
      remaining_to_send_ = calls - first;
      remaining_to_finish_ = calls;
      failure_.clear();
    }
    Send(first, sync_first_batch);
    std::unique_lock lock(mutex_);
    done_.wait(lock, [this] { return remaining_to_finish_ == 0; });
    return failure_.empty();
  }

  std::vector<double> TakeRoundTrips() {
    std::lock_guard lock(mutex_);
    return std::move(round_trips_us_);
  }

  std::string failure() {
    std::lock_guard lock(mutex_);
    return failure_;
  }

 private:
  // Never called: the transport completes no request callback.
  struct NoCallback : rpc::ClientRequestCallback {
    void Finish(BufferView*, BufferView*, BufferView*, bool) override {}
    bool HandleInterimResponse(BufferView*, BufferView*, BufferView*, bool) override {
      return true;
    }
    void Fail(const pbrpc::RPCHeader::ErrorResponse&, bool, bool) override {}
  };

  // One batch of `count` calls. Writes are serialised here: the first batch and a send from
  // the receive handler must not interleave their bytes on the socket.
  void Send(int64_t count, bool sync) {
    std::vector<uint32_t> call_ids;
    std::vector<std::shared_ptr<rpc::ClientRequest>> requests;
    for (int64_t i = 0; i < count; ++i) {
      call_ids.push_back(call_id_);
      requests.push_back(std::make_shared<rpc::ClientRequest>(
          target_, call_id_, 0, false, frame_->buffers, 60'000, &no_callback_, nullptr));
    }
    auto on_sent = [this](const std::vector<uint32_t>&,
                          rpc::TransportInterface::TransportError error, const std::string& text,
                          int64_t) {
      if (error != rpc::TransportInterface::TRANSPORT_OK) {
        Fail("send failed: " + text);
      }
    };
    std::lock_guard send_lock(send_mutex_);
    {
      std::lock_guard lock(mutex_);
      const Clock::time_point now = Clock::now();
      for (int64_t i = 0; i < count; ++i) sent_at_.push_back(now);
    }
    if (sync) {
      transport_->SyncSendRequest(std::move(call_ids), std::move(requests), on_sent);
    } else {
      transport_->AsyncSendRequest(std::move(call_ids), std::move(requests), on_sent);
    }
  }

  void Received(rpc::TransportInterface::TransportError error, const std::string& text,
                const BufferView& header) {
    if (error != rpc::TransportInterface::TRANSPORT_OK) {
      Fail("receive failed: " + text);
      return;
    }
    if (header.size() == 0) return;  // a keep-alive frame
    bool send_next = false;
    {
      std::lock_guard lock(mutex_);
      if (sent_at_.empty()) return;  // a response after a failure
      if (round_trips_us_.size() < (1u << 20)) {
        round_trips_us_.push_back(
            std::chrono::duration<double, std::micro>(Clock::now() - sent_at_.front()).count());
      }
      sent_at_.pop_front();
      if (remaining_to_send_ > 0) {
        remaining_to_send_--;
        send_next = true;
      }
    }
    if (send_next) Send(1, true);
    std::lock_guard lock(mutex_);
    if (remaining_to_finish_ > 0 && --remaining_to_finish_ == 0) done_.notify_all();
  }

  // Ends the run: no call still running gets a response that counts.
  void Fail(const std::string& text) {
    std::lock_guard lock(mutex_);
    if (failure_.empty()) failure_ = text;
    remaining_to_send_ = 0;
    remaining_to_finish_ = 0;
    sent_at_.clear();
    done_.notify_all();
  }

  rpc::TransportInterface* const transport_;
  const rpc::TargetDescriptor target_;
  const BenchFrame* const frame_;
  const uint32_t call_id_;
  NoCallback no_callback_;
  std::mutex send_mutex_;  // held across a send, never under mutex_
  std::mutex mutex_;
  std::condition_variable done_;
  std::deque<Clock::time_point> sent_at_;  // guarded by mutex_, one per call in flight
  std::vector<double> round_trips_us_;     // guarded by mutex_
  int64_t remaining_to_send_ = 0;          // guarded by mutex_
  int64_t remaining_to_finish_ = 0;        // guarded by mutex_
  std::string failure_;                    // guarded by mutex_
};

// Closes the transport when it goes; AsyncClose returns once the deliveries in progress have
// ended.
struct CloseOnExit {
  rpc::TransportInterface* transport;
  ~CloseOnExit() { transport->AsyncClose([] {}); }
};

// One benchmark iteration is `calls_per_iteration` calls through `transport`, `in_flight` of
// them outstanding; items count calls, bytes the request and response bytes of each.
inline void TransportPingPong(benchmark::State& state, rpc::TransportInterface* transport,
                              const rpc::TargetDescriptor& target, const BenchFrame& frame,
                              int in_flight, int64_t calls_per_iteration, int64_t response_size) {
  TransportCalls calls(transport, target, &frame, 1);
  // The transport's handler points into `calls`: close the transport before `calls` goes.
  const CloseOnExit close_first{transport};
  const std::string connected = calls.Connect();
  if (!connected.empty()) {
    state.SkipWithError(connected.c_str());
    return;
  }
  if (!calls.Run(4 * in_flight, in_flight, true)) {
    state.SkipWithError(("warm-up call failed: " + calls.failure()).c_str());
    return;
  }
  calls.TakeRoundTrips();
  for (auto _ : state) {
    if (!calls.Run(calls_per_iteration, in_flight, true)) {
      state.SkipWithError(("call failed: " + calls.failure()).c_str());
      break;
    }
  }
  std::vector<double> round_trips = calls.TakeRoundTrips();
  state.SetItemsProcessed(state.iterations() * calls_per_iteration);
  state.SetBytesProcessed(state.iterations() * calls_per_iteration * (frame.size + response_size));
  ReportLatency(state, round_trips);
}

}  // namespace kelvane::bench

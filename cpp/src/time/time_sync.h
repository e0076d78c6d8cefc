// The process-wide global clock, which agrees with the registry's clock: the coarse
// monotonic clock plus one offset in milliseconds. Until the offset is synchronised with the
// registry it is the wall clock minus the monotonic clock as read when the instance was
// built, so global time runs as the wall clock of that moment carried forward by the
// monotonic clock. Initialize measures the offset with one call of the registry's time
// source and then again every 60 s from a timer; Stop ends that.
//
// One instance, created on first use and never destroyed: timers, I/O threads and callback
// pools read it while the process exits, and a periodic answer may still be on its way then.
// All methods are thread-safe. The readers (the conversions and the clock metrics) are
// lock-free; `mutex_` serialises Initialize, the periodic update and Stop's teardown of the
// channel. No lock is held while Stop waits for the timer and the request in flight.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "threads/mutex.h"
#include "threads/reference_count.h"

namespace kelvane {

class RegisteredTimer;
class RpcChannelFactory;
class RpcControl;

namespace dir {
class GetGlobalTimeRequest;
class GetGlobalTimeResponse;
class TimeSource;
}  // namespace dir

class TimeSync {
 public:
  // Builds the instance on first use (thread-safe) and registers
  // "/metrics/global_now_millis" once.
  static TimeSync* GetInstance();

  // Coarse monotonic ms plus the offset.
  int64_t GetGlobalTimeMs() const;
  // GetGlobalTimeMs / 1000, truncated toward zero.
  int64_t GetGlobalTimeS() const;
  // The coarse monotonic time in ms at which the clock shows `global_ms`.
  int64_t GlobalToLocalTimeMs(int64_t global_ms) const;

  // Starts synchronisation through a channel of `factory` (not kept) to "registry-client:":
  // one synchronous call, then one call every 60 s on the default timer executor. Holds
  // `mutex_` throughout, the first call included. Throws what the first call throws; the
  // channel then stays installed and the timer unscheduled, so a later Initialize only logs
  // that it is already initialized (Stop first to start over). A second Initialize without
  // Stop logs and sends nothing.
  void Initialize(RpcChannelFactory* factory);
  // Logs that synchronisation is disabled; nothing else changes.
  void Disable();
  // Cancels the timer (waiting for a running timer callback), waits for the periodic request
  // in flight, then drops the channel. The offset keeps its last value; Initialize may start
  // over. Do not call it from the timer's callback or a completion callback.
  void Stop();

  // Stop; reached only by instances that tests build on their own.
  ~TimeSync();
  TimeSync(const TimeSync&) = delete;
  TimeSync& operator=(const TimeSync&) = delete;

 private:
  friend class TimeSyncTestPeer;

  // Reads the process clock: the monotonic time first, then the wall clock.
  TimeSync();

  // The timer's callback: one request, then the timer is re-armed for 60 s. Takes `mutex_`.
  void PerformPeriodicUpdate();
  // Sends one asynchronous request unless there is no channel or one is still out. Caller
  // holds `mutex_`.
  void RequestGlobalTimeAsync();
  // Completion callback of a periodic request; applies or logs the outcome, then frees the
  // three objects (allocated by RequestGlobalTimeAsync). Takes no lock.
  void SyncResponseHandler(dir::GetGlobalTimeRequest* request,
                           dir::GetGlobalTimeResponse* response, RpcControl* control);
  // Takes the round trip from the completed control.
  void ApplyGlobalTimeResponse(const RpcControl& control,
                               const dir::GetGlobalTimeResponse& response);
  // Answers of 51 ms round trip or more are ignored (only the rtt metric changes); otherwise
  // the offset becomes the registry's time less half the round trip, minus the monotonic
  // clock.
  void ApplyGlobalTimeResponse(int64_t round_trip_ns, const dir::GetGlobalTimeResponse& response);

  // Global time minus coarse monotonic time, in ms. Read without a lock.
  std::atomic<int64_t> offset_ms_;
  // Periodic requests sent and not yet handled: 0 or 1.
  ReferenceCount pending_requests_;
  Mutex mutex_;
  // The periodic timer; set by Initialize, taken by Stop. Guarded by mutex_.
  std::shared_ptr<RegisteredTimer> sync_timer_;
  // The client over its own channel to the registry; its presence means "initialized".
  // Guarded by mutex_.
  std::unique_ptr<dir::TimeSource> time_source_;
};

}  // namespace kelvane

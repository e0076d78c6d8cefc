// `MetricPusher`: sends a selection of the process's metrics, at intervals, to the metrics
// sink service. Every push carries the process's global qualifiers and
// "/metrics/global_now_millis"; the sink's answers choose the further metrics and the delay until
// the next push. A first push carries only the clock and the qualifiers, so it is the sink that
// turns the payload on.
//
// One pusher per client object, owned by it. Start, Stop, SetServiceUuid and the destructor
// run on the owner's threads; pushes run on the timer wheel's "nbtimer" pool and on the RPC
// completion pool. At most one push is in flight at a time, so the selection and the delay are
// only touched by one push cycle at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>

#include "threads/mutex.h"
#include "threads/reference_count.h"

namespace kelvane {

class RegisteredTimer;
class RpcControl;

namespace metrics {
class MetricsDataSinkService;
class PushRequest;
class PushResponse;
}  // namespace metrics

class MetricPusher {
 public:
  enum class State : int32_t {
    NOT_STARTED = 0,
    STARTED = 1,
    STOPPING = 2,
    STOPPED = 3,
  };

  // The clock reading that goes with every push, whatever the sink asks for.
  static constexpr char kGlobalNowMetric[] = "/metrics/global_now_millis";
  // Delay before the first push after Start (give or take 25 ms).
  static constexpr int64_t kFirstPushDelayMs = 3000;
  // Base delay between pushes until the sink names one.
  static constexpr int64_t kInitialPushDelayMs = 30000;
  // Bounds of the delay a sink may ask for; its answer is clamped into them.
  static constexpr int64_t kMinPushDelaySecs = 1;
  static constexpr int64_t kMaxPushDelaySecs = 3600;

  // Sets the global qualifiers "client-uuid" (unless `client_uuid` is empty) and "hostname",
  // and makes sure the process's metrics and Prometheus pages exist. `service` is the sink's
  // stub; the pusher owns it and with it its channel.
  MetricPusher(const std::string& client_uuid,
               std::unique_ptr<metrics::MetricsDataSinkService> service);
  // Allowed only when NOT_STARTED or STOPPED (fatal assertion otherwise).
  ~MetricPusher();
  MetricPusher(const MetricPusher&) = delete;
  MetricPusher& operator=(const MetricPusher&) = delete;

  // Sets the global qualifier "service-uuid" (the first value set stays). Any state.
  void SetServiceUuid(const std::string& service_uuid);
  // NOT_STARTED to STARTED (fatal assertion in any other state); the first push follows in
  // about 3 s.
  void Start();
  // Stops pushing: no push begins once it has begun, and it returns after the push in
  // flight, if any, has completed and the timer is cancelled. Does nothing on a pusher that
  // was never started; a second Stop is a fatal assertion.
  void Stop();

  // Builds and sends one push; the timer's callback. Does nothing unless STARTED.
  void PushMetrics();
  // The completion callback of a push: takes ownership of the three objects and deletes
  // them; applies the sink's answer and schedules the next push.
  void PushMetricsFinish(RpcControl* control, metrics::PushRequest* request,
                         metrics::PushResponse* response);

  State state() const;

 private:
  // The base delay, clamped for the sink's `next_push_in_seconds`.
  static int64_t ClampPushDelaySecs(int64_t seconds);

  mutable Mutex mutex_;
  State state_ = State::NOT_STARTED;  // guarded by mutex_
  // Pushes begun and not yet completed: at most 1, briefly 2 while a completion starts the
  // next push itself. Increased under mutex_.
  ReferenceCount pushes_in_flight_;
  const std::unique_ptr<metrics::MetricsDataSinkService> service_;
  const std::shared_ptr<RegisteredTimer> timer_;
  // Touched by one push cycle at a time (see above); no lock.
  std::unordered_set<std::string> requested_metrics_;
  int64_t push_delay_ms_ = kInitialPushDelayMs;
  // The push in flight was started at once by the completion of the previous one; such a
  // push always lets the timer start the next, so a sink that names metrics we do not have
  // cannot make us push without pause. Touched by one push cycle at a time.
  bool immediate_push_ = false;
};

}  // namespace kelvane

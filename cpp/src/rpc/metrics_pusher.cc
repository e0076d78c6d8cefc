#include "rpc/metrics_pusher.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <utility>
#include <vector>

#include "base/secret_replace_printer.h"
#include "base/string_util.h"
#include "metrics/counter_metric.h"
#include "metrics/gauge_metric.h"
#include "metrics/metric.h"
#include "metrics/metric_registry.h"
#include "metrics/metrics_statuspage.h"
#include "metrics/prometheus_exporter.h"
#include "monitoring/MetricsDataSink.pb.h"
#include "monitoring/MetricsDataSink.rpc.h"
#include "net/host_name.h"
#include "rpc/rpc_control.h"
#include "threads/registered_timer.h"
#include "threads/rpc_retry_mode.h"
#include "threads/timer_executor.h"
#include "util/logging.h"

namespace kelvane {
namespace {

// Never destroyed: a push may still complete while the process exits.
struct PusherMetrics {
  CounterMetric pushes{"/client/monitoring/metric_pushes",
                       "Number of times monitoring metrics have been pushed"};
  CounterMetric pushes_failed{"/client/monitoring/metric_pushes_failed",
                              "Number of times a push of monitoring metrics has failed"};
  GaugeMetric push_delay_secs{"/client/monitoring/current_push_delay_secs",
                              "Current metric push delay in seconds"};
};

PusherMetrics& GetPusherMetrics() {
  static PusherMetrics* const metrics = new PusherMetrics();
  return *metrics;
}

[[maybe_unused]] const PusherMetrics& kMetricsPusherAtLoad = GetPusherMetrics();

}  // namespace

MetricPusher::MetricPusher(const std::string& client_uuid,
                           std::unique_ptr<metrics::MetricsDataSinkService> service)
    : service_(std::move(service)),
      timer_(std::make_shared<RegisteredTimer>(
          "MetricPusher::PushMetrics", [this] { PushMetrics(); }, /*non_blocking=*/true)) {
  MetricRegistry* registry = MetricRegistry::Get();
  if (!client_uuid.empty()) registry->AddGlobalQualifier("client-uuid", client_uuid);
  registry->AddGlobalQualifier("hostname", GetLocalHostname());
  MetricsStatusPage::GetInstance();
  PrometheusMetricsExporterPage::GetInstance();
}

MetricPusher::~MetricPusher() {
  {
    MutexLock lock(&mutex_);
    KCHECK(state_ == State::STOPPED || state_ == State::NOT_STARTED)
        << static_cast<int32_t>(state_);
  }
  // A pusher that was never started still has a timer nobody scheduled; a stopped one had
  // its timer cancelled by Stop. Cancel once more so that no wheel entry outlives us.
  timer_->Cancel();
}

void MetricPusher::SetServiceUuid(const std::string& service_uuid) {
  MetricRegistry::Get()->AddGlobalQualifier("service-uuid", service_uuid);
}

void MetricPusher::Start() {
  {
    MutexLock lock(&mutex_);
    KCHECK(state_ == State::NOT_STARTED) << static_cast<int32_t>(state_);
    state_ = State::STARTED;
  }
  GetDefaultTimer()->ScheduleWithDefaultJitter(timer_, kFirstPushDelayMs);
}

void MetricPusher::Stop() {
  {
    MutexLock lock(&mutex_);
    if (state_ == State::NOT_STARTED) return;
    KCHECK(state_ == State::STARTED) << static_cast<int32_t>(state_);
    state_ = State::STOPPING;
  }
  // No push begins from now on; wait for the one in flight. Its completion may have armed
  // the timer meanwhile: the cancel undoes that and waits for a timer run in progress.
  pushes_in_flight_.WaitForNoReferences();
  timer_->Cancel();
  MutexLock lock(&mutex_);
  KCHECK(state_ == State::STOPPING) << static_cast<int32_t>(state_);
  state_ = State::STOPPED;
}

MetricPusher::State MetricPusher::state() const {
  MutexLock lock(&mutex_);
  return state_;
}

int64_t MetricPusher::ClampPushDelaySecs(int64_t seconds) {
  return std::clamp(seconds, kMinPushDelaySecs, kMaxPushDelaySecs);
}

void MetricPusher::PushMetrics() {
  {
    MutexLock lock(&mutex_);
    // STOPPING: Stop is waiting for us. Any other state is a run that comes too late (after
    // Stop) or too early; neither may push.
    if (state_ != State::STARTED) return;
    pushes_in_flight_.Increase();
  }

  auto request = std::make_unique<metrics::PushRequest>();
  for (std::string& qualifier : MetricRegistry::Get()->GetGlobalQualifiers()) {
    request->add_qualifier(std::move(qualifier));
  }
  {
    const MetricSnapshot snapshot = MetricRegistry::Get()->GetMetrics();
    for (const auto& [name, metric] : snapshot) {
      if (name != kGlobalNowMetric && !requested_metrics_.contains(name)) continue;
      *request->add_description() = metric->GetDescription();
      metrics::MetricStream* stream = request->add_stream();
      stream->set_name(name);
      stream->set_is_fully_qualified(false);
      metric->GetData(stream);
    }
  }
  GetPusherMetrics().pushes.Increment();

  auto response = std::make_unique<metrics::PushResponse>();
  auto control = std::make_unique<RpcControl>();
  control->SetRetryMode(kRetryOnlyRedirect);
  RpcControl* const control_ptr = control.get();
  metrics::PushRequest* const request_ptr = request.get();
  metrics::PushResponse* const response_ptr = response.get();
  control->SetCallback(
      [this, control_ptr, request_ptr, response_ptr] {
        PushMetricsFinish(control_ptr, request_ptr, response_ptr);
      },
      "MetricPusher::PushMetricsFinish");
  try {
    service_->push(control_ptr, request_ptr, response_ptr);
  } catch (const std::exception& e) {
    // A channel reports failures through the control and does not throw; one that does has
    // started nothing, so the push fails here and the cycle goes on.
    KLOG_INFO << "Could not upload metrics: " << e.what();
    GetPusherMetrics().pushes_failed.Increment();
    immediate_push_ = false;
    GetDefaultTimer()->ScheduleWithJitter(timer_, push_delay_ms_, push_delay_ms_);
    pushes_in_flight_.Decrease();
    return;
  }
  // The completion owns them now.
  control.release();
  request.release();
  response.release();
}

void MetricPusher::PushMetricsFinish(RpcControl* control, metrics::PushRequest* request,
                                     metrics::PushResponse* response) {
  std::unique_ptr<RpcControl> control_owner(control);
  std::unique_ptr<metrics::PushRequest> request_owner(request);
  std::unique_ptr<metrics::PushResponse> response_owner(response);

  const bool succeeded = control->ParseResponse(response);
  if (!succeeded) {
    GetPusherMetrics().pushes_failed.Increment();
    if (Logging::ShouldLogAt(kLogInfo)) {
      KLOG_INFO << "Could not upload metrics: "
                << Trim(rpc::MessageToMaskedText(control->error(), /*single_line=*/true));
    }
  }
  // A failed call parsed nothing, so it changes neither the delay nor the selection.
  if (response->has_next_push_in_seconds()) {
    const int64_t seconds = ClampPushDelaySecs(response->next_push_in_seconds());
    push_delay_ms_ = seconds * 1000;
    GetPusherMetrics().push_delay_secs.Set(seconds);
  }
  if (response->request_metric_size() > 0) {
    requested_metrics_.clear();
    requested_metrics_.insert(response->request_metric().begin(), response->request_metric().end());
  }

  // A clock-only push that made the sink name metrics is followed at once by one that
  // carries them; that one waits for the timer whatever the answer.
  const bool push_now = succeeded && !immediate_push_ && request->stream_size() == 1 &&
                        request->stream(0).name() == kGlobalNowMetric &&
                        !requested_metrics_.empty();
  if (push_now) {
    immediate_push_ = true;
    PushMetrics();  // increases pushes_in_flight_ before we decrease it below
  } else {
    immediate_push_ = false;
    GetDefaultTimer()->ScheduleWithJitter(timer_, push_delay_ms_, push_delay_ms_);
  }
  pushes_in_flight_.Decrease();
  // The control, the request and the response go here, after the count: they are ours alone.
}

}  // namespace kelvane

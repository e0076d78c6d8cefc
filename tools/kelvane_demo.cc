// A small program that shows the library at work: logging to standard output and the
// journal, the clock, text helpers, exceptions and locks, remote calls of a generated service
// client through the RPC channel to a stand-in service, a file's data written and read
// through a file segment on stand-in storage devices, the path adapter over the stand-in
// cluster program (files created, written, read back, listed, renamed and removed by path in
// two volumes), and the process's status pages served over HTTP on the loopback address.
//
//   kelvane_demo              runs through the examples, makes the remote calls, writes and
//                             reads a file's data, starts the status pages, reads the
//                             landing page and "/rpc" once and stops.
//   kelvane_demo --serve [P]  keeps serving the status pages on port P (default: the first
//                             free port from 55000) until interrupted.
#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "base/kelvane_exception.h"
#include "base/string_util.h"
#include "base/version.h"
#include "demo_client.h"
#include "demo_remote_calls.h"
#include "demo_segment_io.h"
#include "metrics/metrics_statuspage.h"
#include "metrics/prometheus_exporter.h"
#include "net/buffer_pool_status_page.h"
#include "net/endpoint_monitor_status_page.h"
#include "net/scoped_global_buffer_pool.h"
#include "rpc/resolver_status_page.h"
#include "rpc/rpc_status_page.h"
#include "rpc/users_status_page.h"
#include "threads/mutex.h"
#include "threads/thread_pool_status_page.h"
#include "threads/timer_status_page.h"
#include "time/clock.h"
#include "util/global_constant_status_page.h"
#include "util/http_landing_page.h"
#include "util/http_server.h"
#include "util/jemalloc_status_page.h"
#include "util/log_buffer.h"
#include "util/logging.h"
#include "util/nfs_status_page.h"
#include "util/status_server.h"
#include "util/system_metrics_updater.h"

namespace {

using namespace kelvane;

void ShowTheGround() {
  Clock* clock = Clock::Get();
  KLOG_INFO << "Coarse clock: " << (clock->IsCoarse() ? "yes" : "no") << ", wall clock "
            << FormatTimestamp(clock->GetRealtimeNanos());
  KLOG_INFO << "512M parses to " << ParseSize("512M") << " bytes ("
            << FormatBytes(ParseSize("512M"), 2) << ")";
  KLOG_INFO << "90s formats as " << FormatDuration(int64_t{90} * 1000000000);

  Mutex mutex;
  MutexLock hold(&mutex);
  try {
    MutexLock second(&mutex, /*try_lock=*/true);
  } catch (const MutexNotAcquiredException& e) {
    std::ostringstream text;
    text << e;
    KLOG_WARNING << "A busy try-lock reports " << text.str();
  }
}

// The process's pages and its two landing pages on one registry, built once. The server is
// stopped before the program returns, so nothing reads them while they are destroyed.
StatusServer* BuildStatusPages() {
  static StatusServer registry;
  static ThreadPoolStatusPage thread_pools;
  static TimerStatusPage timers;
  static GlobalConstantStatusPage constants;
  static NfsStatusPage nfs;
  static JemallocStatusPage allocator;
  static HttpLandingPage landing(&registry, "/", "", /*show_all=*/false);
  static HttpLandingPage internal(&registry, "/internal", "", /*show_all=*/true);
  registry.RegisterAll({util::LogBuffer::Get(), MetricsStatusPage::GetInstance(),
                        PrometheusMetricsExporterPage::GetInstance(),
                        BufferPoolStatusPage::GetInstance(), rpc::GetEndpointMonitorStatusPage(),
                        rpc::RpcStatusPage::GetInstance(), rpc::ResolverStatuspage::GetInstance(),
                        rpc::GetUsersStatusPage(), &thread_pools, &timers, &constants, &nfs,
                        &allocator});
  registry.Register(&landing);
  registry.Register(&internal);
  StartSystemMetricsUpdater();
  return &registry;
}

void WaitForInterrupt() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  int received = 0;
  sigwait(&signals, &received);
  KLOG_INFO << "Signal " << received << " received, stopping";
}

}  // namespace

int main(int argc, char** argv) {
  const bool serve = argc > 1 && std::strcmp(argv[1], "--serve") == 0;
  const int port = serve && argc > 2 ? std::atoi(argv[2]) : 0;
  if (serve) {
    // Blocked before any thread starts, so that only WaitForInterrupt receives them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  }

  Logging::Get()->InitializeWithDefaults(/*to_stdout=*/true, "");
  KLOG_INFO << "kelvane " << GetVersion() << " demo starting";
  ShowTheGround();

  // The buffers of remote calls; the RPC page keeps some of them while it records.
  ScopedGlobalBufferPool buffers;
  StatusServer* registry = BuildStatusPages();
  rpc::RpcStatusPage::GetInstance()->ApplyVerbosityOption();
  const bool calls_as_expected = demo::MakeRemoteCalls();
  const bool data_as_expected = demo::WriteAndReadThroughAFileSegment();
  const bool client_as_expected = demo::UseAClientOfTheStandinCluster();
  HttpServer server;
  try {
    server.Start("", port,
                 [registry](const std::string& method, const std::string& path,
                            std::string* content_type, int* status) {
                   return registry->HandleHttpRequest(method, path, content_type, status);
                 });
  } catch (const KelvaneException& e) {
    KLOG_ERROR << "Status pages not served: " << e.what();
    Logging::Get()->Flush();
    return 1;
  }
  if (!server.IsRunning()) {
    Logging::Get()->Flush();
    return 1;
  }
  std::string content_type;
  KLOG_INFO << "Status pages at http://127.0.0.1:" << server.GetPort() << "/ list "
            << registry->HandleRequest("//json", &content_type);
  KLOG_INFO << "The calls on the RPC page (http://127.0.0.1:" << server.GetPort()
            << "/rpc/json): " << registry->HandleRequest("/rpc/json", &content_type);
  if (serve) {
    KLOG_INFO << "Serving until interrupted (Ctrl-C)";
    // Standard output sent to a file or a pipe is block-buffered: the address must be there
    // while the pages are served, not only at exit.
    Logging::Get()->Flush();
    WaitForInterrupt();
  }
  server.Stop();
  KLOG_INFO << "demo done" << (calls_as_expected ? "" : " (a remote call ended unexpectedly)")
            << (data_as_expected ? "" : " (the file's data did not come back as written)")
            << (client_as_expected ? "" : " (a step through the path adapter failed)");
  Logging::Get()->Flush();
  return calls_as_expected && data_as_expected && client_as_expected ? 0 : 1;
}

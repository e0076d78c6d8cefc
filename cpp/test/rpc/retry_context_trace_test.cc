// The "retry_context" trace events of RPC calls as a tracing session records them: a private
// session daemon enables the provider, a child process with the preloaded probe library makes
// an answered call, a failed call and a call whose answer does not parse against a stand-in
// server, and babeltrace2 reads the recorded events back with their fields.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/kelvane_exception.h"
#include "net/scoped_global_buffer_pool.h"
#include "net/ssl_options.h"
#include "pbrpc/RPC.pb.h"
#include "registry/TIMESOURCE.pb.h"
#include "registry/TIMESOURCE.rpc.h"
#include "rpc/rpc_channel.h"
#include "rpc/rpc_channel_factory.h"
#include "rpc/rpc_control.h"
#include "standin/rpc_server.h"
#include "testing/lttng_session_daemon.h"
#include "testing/scoped_child_process.h"

namespace kelvane {
namespace retry_context_trace_test {

constexpr char kChildVariable[] = "KELVANE_RETRY_CONTEXT_TRACE_CHILD";
constexpr uint32_t kTimeSourceInterface = 11001;
constexpr uint32_t kGetGlobalTimeProc = 1;
constexpr int kNeverRetry = 5;

// The traced process: three calls through a channel of a standalone factory. Runs only as the
// child of the test below.
TEST(RetryContextTraceChild, MakesTracedCalls) {
  if (getenv(kChildVariable) == nullptr) GTEST_SKIP() << "only in the traced child";
  ScopedGlobalBufferPool pool;
  standin::RpcServer server;
  auto calls = std::make_shared<std::atomic<int>>(0);
  server.SetHandler(kTimeSourceInterface, kGetGlobalTimeProc,
                    [calls](const standin::ReceivedRequest&) {
                      switch (calls->fetch_add(1)) {
                        case 0: {
                          dir::GetGlobalTimeResponse response;
                          response.set_time_in_milliseconds(4711);
                          return standin::ScriptedReply::Answer(response.SerializeAsString());
                        }
                        case 1: {
                          pbrpc::RPCHeader::ErrorResponse error;
                          error.set_error_type(pbrpc::ERRNO);
                          error.set_posix_errno(pbrpc::POSIX_ERROR_ENOENT);
                          error.set_error_message("traced refusal");
                          return standin::ScriptedReply::Error(error);
                        }
                        default:
                          // A length-delimited field whose length runs past the end.
                          return standin::ScriptedReply::Answer(std::string("\x0a\x7f", 2));
                      }
                    });
  std::unique_ptr<RpcChannelFactory> factory(CreateStandaloneRpcChannelFactory(
      RpcConnectionTimeouts{5, 600}, RPCOptions(), std::make_shared<rpc::SSLOptions>()));
  factory->Start();
  {
    dir::TimeSource time_source(
        factory->CreateRpcChannel({"direct:127.0.0.1:" + std::to_string(server.port())}));
    for (bool expect_ok : {true, false, false}) {
      RpcControl control;
      control.SetRetryMode(kNeverRetry);
      dir::GetGlobalTimeRequest request;
      dir::GetGlobalTimeResponse response;
      time_source.getGlobalTime(&control, &request, &response);
      bool ok = true;
      try {
        control.Wait();
      } catch (const KelvaneException&) {
        ok = false;
      }
      EXPECT_EQ(ok, expect_ok);
    }
  }
  factory->Stop();
}

#if defined(KELVANE_LTTNG) && defined(KELVANE_LTTNG_PROBES)

// The lines of babeltrace2's text output that record `event` ("retry_context:send_rpc").
std::vector<std::string> EventLines(const std::string& text, const std::string& event) {
  std::vector<std::string> lines;
  std::istringstream input(text);
  for (std::string line; std::getline(input, line);) {
    if (line.find(" " + event + ": ") != std::string::npos) lines.push_back(line);
  }
  return lines;
}

bool Contains(const std::string& line, const std::string& part) {
  return line.find(part) != std::string::npos;
}

TEST(RetryContextTraceTest, SessionRecordsTheCallEventsWithTheirFields) {
  if (access("/usr/bin/babeltrace2", X_OK) != 0) GTEST_SKIP() << "babeltrace2 is not installed";
  testing::LttngSessionDaemon daemon;
  const std::string why_not = daemon.Start(KELVANE_LTTNG_PROBES);
  if (!why_not.empty()) GTEST_SKIP() << why_not;

  const std::string trace = daemon.home() + "/trace";
  const std::vector<std::string> setup = {"lttng create calls --output=" + trace,
                                          "lttng enable-event -u 'retry_context:*'", "lttng start"};
  for (const std::string& command : setup) {
    int status = 0;
    const std::string output = daemon.Run(command + " 2>&1", &status);
    ASSERT_EQ(status, 0) << command << ": " << output;
  }

  std::vector<std::string> environment = {std::string(kChildVariable) + "=1",
                                          // Registration with the daemon completes before
                                          // the program runs, however busy the machine.
                                          "LTTNG_UST_REGISTER_TIMEOUT=-1"};
  if (const char* library_path = getenv("LD_LIBRARY_PATH")) {
    environment.push_back(std::string("LD_LIBRARY_PATH=") + library_path);
  }
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  // The traced program runs as the daemon's user, an unprivileged one under root: a build tree
  // it cannot reach (a private temporary directory) cannot be traced.
  int reachable = 0;
  daemon.Run("/usr/bin/test -x '" + self + "'", &reachable);
  if (reachable != 0) GTEST_SKIP() << self << " cannot be run by the traced program's user";
  testing::ScopedChildProcess child(
      daemon.TracedCommand({self, "--gtest_filter=RetryContextTraceChild.MakesTracedCalls"},
                           environment),
      {"PATH=/usr/bin:/bin"});
  ASSERT_GT(child.pid(), 0);
  const int child_status = child.Wait();
  ASSERT_TRUE(WIFEXITED(child_status) && WEXITSTATUS(child_status) == 0) << child_status;

  int status = 0;
  for (const char* command : {"lttng stop 2>&1", "lttng destroy 2>&1"}) {
    const std::string output = daemon.Run(command, &status);
    ASSERT_EQ(status, 0) << command << ": " << output;
  }
  const std::string text = daemon.Run("babeltrace2 " + trace + " 2>&1", &status);
  ASSERT_EQ(status, 0) << text;

  const std::string method = "method_name = \"TimeSource::getGlobalTime\"";
  const std::vector<std::string> sent = EventLines(text, "retry_context:send_rpc");
  ASSERT_EQ(sent.size(), 3u) << text;
  for (const std::string& line : sent) {
    EXPECT_TRUE(Contains(line, "initial_call_id = ")) << line;
    EXPECT_TRUE(Contains(line, method)) << line;
    EXPECT_TRUE(Contains(line, "endpoint = \"127.0.0.1:")) << line;
    EXPECT_TRUE(Contains(line, "request = \"\"")) << line;
    EXPECT_TRUE(Contains(line, "interface_id: 11001")) << line;  // the header's text
  }
  const std::vector<std::string> finished = EventLines(text, "retry_context:finish_rpc");
  ASSERT_EQ(finished.size(), 2u) << text;
  for (const std::string& line : finished) {
    EXPECT_TRUE(Contains(line, method)) << line;
    for (const char* field : {"start_time_ns = ", "end_time_ns = ", "duration_ns = "}) {
      EXPECT_TRUE(Contains(line, field)) << line;
    }
  }
  const std::vector<std::string> failed = EventLines(text, "retry_context:finish_error_rpc");
  ASSERT_EQ(failed.size(), 1u) << text;
  EXPECT_TRUE(Contains(failed[0], method)) << failed[0];
  EXPECT_TRUE(Contains(failed[0], "POSIX_ERROR_ENOENT")) << failed[0];
  EXPECT_TRUE(Contains(failed[0], "traced refusal")) << failed[0];
  EXPECT_TRUE(Contains(failed[0], "duration_ns = ")) << failed[0];
  const std::vector<std::string> parsed = EventLines(text, "retry_context:response_parsed");
  ASSERT_EQ(parsed.size(), 1u) << text;
  EXPECT_TRUE(Contains(parsed[0], "interim = 0")) << parsed[0];
  EXPECT_TRUE(Contains(parsed[0], "time_in_milliseconds: 4711")) << parsed[0];
  const std::vector<std::string> invalid = EventLines(text, "retry_context:response_invalid");
  ASSERT_EQ(invalid.size(), 1u) << text;
  // The two bytes of the answer and the message's 6-byte checksum record.
  EXPECT_TRUE(Contains(invalid[0], "interim = 0, size = 8")) << invalid[0];
}

#else

TEST(RetryContextTraceTest, SessionRecordsTheCallEventsWithTheirFields) {
  GTEST_SKIP() << "built without lttng-ust";
}

#endif

}  // namespace retry_context_trace_test
}  // namespace kelvane

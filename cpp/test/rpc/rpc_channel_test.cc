/*
 * Drives an RPC channel end to end against a scripted server on the loopback address and checks
 * what the caller, the server and the channel's cache each see. The fixture wires one client, one
 * recording resolver and one server together. A test scripts the server's replies or the
 * resolver's answers, makes a channel for some targets, sends a call and waits on its control.
 * Results are then read from three sides: the control's error or response, the requests the server
 * recorded, and the targets the resolver was asked to resolve or forget. Handlers and resolver
 * answers stay in force until replaced, so the order of steps and table rows matters in several
 * tests.
 */
#include "rpc/rpc_channel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/global_constant.h"
#include "base/kelvane_exception.h"
#include "data/STORAGESERVICE.pb.h"
#include "data/STORAGESERVICE.rpc.h"
#include "net/client.h"
#include "net/scoped_global_buffer_pool.h"
#include "net/ssl_options.h"
#include "net/target_descriptor.h"
#include "registry/TIMESOURCE.pb.h"
#include "registry/TIMESOURCE.rpc.h"
#include "rpc/retry_context.h"
#include "rpc/rpc_control.h"
#include "rpc/target_resolver.h"
#include "standin/rpc_server.h"
#include "testing/log_capture.h"
#include "testing/recording_target_resolver.h"
#include "testing/metric_values.h"
#include "threads/executor.h"
#include "threads/mutex.h"
#include "threads/thread_pool_executor.h"

namespace kelvane::rpc {
namespace rpc_channel_test {

using namespace std::chrono_literals;
using standin::ReceivedRequest;
using standin::RpcServer;
using standin::ScriptedReply;

// The server's handlers are registered under these ids, and the hand-made calls pass them to
// SendRequest. The generated clients send ids of their own, which
// GeneratedClientCallsCompleteWithTheResponse compares with these, so a change here has to agree
// with the generated code.
constexpr uint32_t kTimeSourceInterface = 11001;
constexpr uint32_t kStorageInterface = 30004;
constexpr uint32_t kReadProc = 1;
constexpr uint32_t kWriteProc = 2;
// Value for SetRetryMode that ends a call with its first failed attempt. A test that expects a
// failure needs it unless the error is final by itself; otherwise Wait could go on retrying
// instead of raising.
constexpr int kNeverRetry = 5;
constexpr auto kWait = 60s;

// Copies the bytes into a buffer of exactly their size, so the view does not depend on the string.
// Callers can therefore pass a temporary, as the write call with "written bytes" does.
BufferView ViewOf(const std::string& bytes) {
  BufferView view = BufferView::CreateOwned(static_cast<int64_t>(bytes.size()));
  view.CopyIn(Range(0, static_cast<int64_t>(bytes.size())), bytes.data());
  return view;
}

// Takes the length from the view instead of looking for a terminating zero, so payloads holding
// zero bytes compare correctly and an empty view gives an empty string.
std::string BytesOf(const BufferView& view) {
  return std::string(reinterpret_cast<const char*>(view.data()), static_cast<size_t>(view.size()));
}

std::string Direct(uint16_t port) { return "direct:127.0.0.1:" + std::to_string(port); }

// Resolves as the direct-only resolver does, or with fixed endpoints, and records what the
// channel asked of it. Thread-safe.
class RecordingResolver : public testing::RecordingTargetResolver {
 public:
  // Counts the resolution first, whatever its outcome, then answers either from the fixed
  // endpoints or through direct_. A channel that reuses its cached connection never gets here,
  // which is what makes the count useful.
  void ResolveTarget(const std::string& target, ResolveTargetCallback callback) override {
    resolutions_.fetch_add(1);
    // The fixed answer is copied under the lock and the callback runs after the lock is released.
    // A callback that came back into this resolver while mutex_ was held would deadlock.
    std::optional<ServiceEndpoints> fixed;
    ResolveTargetResult result;
    {
      MutexLock lock(&mutex_);
      fixed = fixed_;
      result = result_;
    }
    // Tests whether an answer was set, not whether it has endpoints. After AnswerWith({},
    // NO_ENTITY) the optional holds an empty set, so the callback gets NO_ENTITY and direct_ is
    // not asked.
    if (fixed.has_value()) {
      callback(target, result, *fixed);
      return;
    }
    direct_.ResolveTarget(target, std::move(callback));
  }

  // Every later resolution answers `endpoints`.
  void AnswerWith(ServiceEndpoints endpoints,
                  ResolveTargetResult result = ResolveTargetResult::RESOLVED) {
    // Endpoints and result change under one lock, so a concurrent resolution sees a matching pair.
    // Nothing resets fixed_: once called, the resolver does not go back to direct resolution for
    // the rest of the test.
    MutexLock lock(&mutex_);
    fixed_ = std::move(endpoints);
    result_ = result;
  }
  int resolutions() const { return resolutions_.load(); }

 private:
  DirectOnlyTargetResolver direct_;
  // Atomic, so that resolutions() can be read from the test's thread without taking mutex_ while a
  // resolution runs elsewhere.
  std::atomic<int> resolutions_{0};
  Mutex mutex_;
  std::optional<ServiceEndpoints> fixed_;  // guarded by mutex_
  ResolveTargetResult result_ = ResolveTargetResult::RESOLVED;  // guarded by mutex_
};

// Sets a boolean global constant for the test's lifetime. Values are written as "true" and
// "false": that is what the constant parses (it prints itself as "1" and "0").
class ScopedBoolConstant {
 public:
  // Remembers the current value before overwriting it, so the destructor can put it back. The
  // constant is process-wide: without the restore, later tests in the same binary would run with
  // this test's value. A name or value that is not accepted shows up as a failed expectation.
  ScopedBoolConstant(std::string name, bool value) : name_(std::move(name)) {
    const GlobalConstantSet* constants = GetGlobalConstants();
    for (GlobalConstantInterface* constant : *constants) {
      // Reads the printed form, so a constant that is on is recognised by "1", not by "true". If
      // no constant has this name, old_value_ stays false.
      if (constant->GetName() == name_) old_value_ = constant->GetValueAsString() == "1";
    }
    EXPECT_TRUE(SetGlobalConstantValue(name_, value ? "true" : "false"));
  }
  // Runs on every way out of the scope, including the early return of a failed ASSERT, and writes
  // the words that the setter parses.
  ~ScopedBoolConstant() { SetGlobalConstantValue(name_, old_value_ ? "true" : "false"); }

 private:
  const std::string name_;
  bool old_value_ = false;
};

// Serialized answer of a getGlobalTime call, ready to be scripted as a reply. Tests tell replies
// apart by the number alone, such as 4711 for the usual server and 815 for a redirect target.
std::string TimeResponse(int64_t millis) {
  dir::GetGlobalTimeResponse response;
  response.set_time_in_milliseconds(millis);
  return response.SerializeAsString();
}

// Fixture with a started client and a server that answers getGlobalTime with 4711. Channels are
// locals of the test bodies, so they are gone before TearDown stops the client and before the
// resolver they point to is destroyed.
class RpcChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Default reply for every test. A test that needs another one calls SetHandler again with the
    // same interface and procedure.
    server_.SetHandler(kTimeSourceInterface, 1,
                       RpcServer::FixedHandler(ScriptedReply::Answer(TimeResponse(4711))));
    client_->Start();
  }
  void TearDown() override {
    // The client stops first, so that no connection is still completing calls while the leftover
    // work of the delayed-call executor is awaited below.
    client_->Stop();
    // A retry's sending thread may still drop the request's buffers after its call has
    // completed; they go back to pool_, which ends with the test.
    auto* delayed = dynamic_cast<ThreadPoolExecutor*>(RetryContext::GetDelayedCallExecutor());
    // The cast gives null when the delayed-call executor is of another kind or absent, and then
    // there is nothing to wait for.
    if (delayed != nullptr) {
      delayed->WaitUntilIdle();
    }
  }

  std::unique_ptr<RpcChannel> MakeChannel(const std::vector<std::string>& targets,
                                          const RPCOptions& options = {}) {
    // The channel gets a plain pointer to resolver_, so it must not outlive the fixture. Tests
    // that release the channel into a generated client keep to this because that client is a local
    // too.
    return std::make_unique<RpcChannel>(client_, &resolver_, targets, options);
  }

  // One getGlobalTime call through `channel`; the answer's time, or the exception's text.
  std::string CallTime(kelvane::RpcChannel* channel, RpcControl* control) {
    // Request and response live on this stack frame, and the control keeps a pointer to the
    // response. The function must therefore not return before Wait has finished or thrown.
    dir::GetGlobalTimeRequest request;
    dir::GetGlobalTimeResponse response;
    // Set before sending, because the answer may arrive as soon as the request is out.
    control->SetResponseMessage(&response);
    channel->SendRequest("TimeSource::getGlobalTime", kTimeSourceInterface, 1, request, {},
                         control, 0);
    // A failure becomes a string starting with "error: ", which can never equal an expected time
    // such as "4711". Comparing the result thus checks success and value at once, and a mismatch
    // prints the reason.
    try {
      control->Wait();
    } catch (const KelvaneException& e) {
      return std::string("error: ") + e.what();
    }
    return std::to_string(response.time_in_milliseconds());
  }
  // For tests that do not look at the control. The retry mode makes a failure come back after one
  // attempt, so a single call here also means at most one request at the server.
  std::string CallTime(kelvane::RpcChannel* channel) {
    RpcControl control;
    control.SetRetryMode(kNeverRetry);
    return CallTime(channel, &control);
  }

  // Declared first and therefore destroyed last: server_, resolver_ and client_ are all gone
  // before the pool that request buffers return to.
  ScopedGlobalBufferPool pool_;
  RpcServer server_;
  RecordingResolver resolver_;
  std::shared_ptr<Client> client_ = std::make_shared<Client>(
      10, 1, 600, std::make_shared<SSLOptions>(), /*endpoint_monitor=*/nullptr, nullptr);
};

// The plain success path: one target, one attempt and the scripted time in the caller's response
// message. The control must also name the address that answered.
TEST_F(RpcChannelTest, CallCompletesWithTheResponseMessage) {
  auto channel = MakeChannel({Direct(server_.port())});
  RpcControl control;
  EXPECT_EQ(CallTime(channel.get(), &control), "4711");
  EXPECT_TRUE(control.FirstAttemptWasSuccessful());
  EXPECT_NE(control.GetLatestTargetAndAddress().find("127.0.0.1:" +
                                                     std::to_string(server_.port())),
            std::string::npos)
      << control.GetLatestTargetAndAddress();
}

// Runs each task at once on the thread that hands it over: callbacks of one call then run in
// the order of their frames.
class CompletingThreadExecutor : public Executor {
 public:
  // Calls the task before returning, so nothing is queued and the callback occupies the thread
  // that delivered the response until it is done.
  void Add(const char* /*name*/, std::function<void()> task) override { task(); }
};

// A peer may answer an ordinary call with interim responses. Unless the caller declared a
// streaming call, they are dropped: Wait returns the final answer, and the callback runs once
// and may free the control. A streaming caller still gets each of them first.
TEST_F(RpcChannelTest, InterimResponsesReachOnlyCallersThatAcceptThem) {
  // Each request is answered with three responses in this order: times 1 and 2 as interim ones,
  // then 4711 as the final one.
  server_.SetHandler(kTimeSourceInterface, 1,
                     RpcServer::FixedHandler(ScriptedReply::Answer(TimeResponse(4711))
                                                 .WithInterimResponses(
                                                     {TimeResponse(1), TimeResponse(2)})));
  enum class Mode { kWait, kCallbackOnPool, kCallbackOnCompletingThread };
  const struct {
    const char* name;
    Mode mode;
    // When false, the expected list holds just the final time. A channel that let an interim
    // response through would deliver 1 first and fail the comparison.
    bool accepts_interim;
    std::vector<int64_t> expected_times;
  } kCases[] = {
      {"wait", Mode::kWait, false, {4711}},
      {"wait, streaming", Mode::kWait, true, {1, 2, 4711}},
      {"callback on the pool", Mode::kCallbackOnPool, false, {4711}},
      {"callback on the completing thread", Mode::kCallbackOnCompletingThread, false, {4711}},
      {"callback on the completing thread, streaming", Mode::kCallbackOnCompletingThread, true,
       {1, 2, 4711}},
  };
  auto channel = MakeChannel({Direct(server_.port())});
  CompletingThreadExecutor completing_thread;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    dir::GetGlobalTimeRequest request;
    std::vector<int64_t> times;
    // Waiting and callbacks need different ownership. Here the control can live on the stack,
    // because the loop does not leave this block before the last Wait has returned.
    if (c.mode == Mode::kWait) {
      RpcControl control;
      control.SetRetryMode(kNeverRetry);
      control.SetAcceptsInterimResponses(c.accepts_interim);
      dir::GetGlobalTimeResponse response;
      control.SetResponseMessage(&response);
      channel->SendRequest("TimeSource::getGlobalTime", kTimeSourceInterface, 1, request, {},
                           &control, 0);
      // One Wait per expected response, each refilling the same message, so the time is copied out
      // before the next Wait. A streaming call gives 1, 2 and 4711 in three rounds; an ordinary
      // call has one round, which must already give 4711.
      for (size_t i = 0; i < c.expected_times.size(); ++i) {
        control.Wait();
        times.push_back(response.time_in_milliseconds());
      }
      // After the last expected response the call must be over. For the streaming row this shows
      // that the third Wait returned the final answer and not a further interim one.
      EXPECT_TRUE(control.request_completed());
      EXPECT_EQ(times, c.expected_times);
      continue;
    }
    // The callback frees the control and the response once the call has completed, as the
    // library's own asynchronous callers do.
    Mutex mutex;
    ConditionVariable cond;
    bool freed = false;
    // Allocated on the heap because the callback deletes them. The lambda copies these two
    // pointers but refers to mutex, cond, freed and times on this stack frame, so the loop body
    // has to wait for freed before it ends.
    auto* control = new RpcControl();
    auto* response = new dir::GetGlobalTimeResponse();
    control->SetRetryMode(kNeverRetry);
    control->SetAcceptsInterimResponses(c.accepts_interim);
    // The streaming row compares times in order, {1, 2, 4711}, and so depends on callbacks that
    // run one after another. The row on the pool expects a single callback and needs no such
    // order.
    if (c.mode == Mode::kCallbackOnCompletingThread) {
      control->SetCallbackExecutor(&completing_thread);
    }
    control->SetCallback(
        [&, control, response] {
          // Both results are stored in locals first, since the control must not be touched once
          // the branch below has deleted it.
          const bool parsed = control->ParseResponse(response);
          const bool completed = control->request_completed();
          MutexLock lock(&mutex);
          EXPECT_TRUE(parsed);
          EXPECT_FALSE(freed) << "callback after the control was freed";
          times.push_back(response->time_in_milliseconds());
          // For interim responses completed is false, so control and response survive for the next
          // callback. The final response is the one that frees them.
          if (completed) {
            delete control;
            delete response;
            freed = true;
            // Notified while the lock is still held. The waiting thread cannot see freed and leave
            // the loop body, destroying cond, until this callback has let go of the mutex.
            cond.NotifyAll();
          }
        },
        "InterimResponsesReachOnlyCallersThatAcceptThem");
    channel->SendRequest("TimeSource::getGlobalTime", kTimeSourceInterface, 1, request, {},
                         control, 0);
    // Taken only after SendRequest has returned, so a callback that runs at once is not blocked by
    // this thread. If it has already finished, freed is true and the wait loop is skipped.
    MutexLock lock(&mutex);
    while (!freed) cond.Wait(&lock);
    EXPECT_EQ(times, c.expected_times);
  }
  // A dropped interim response does not end the connection: the next call goes through.
  EXPECT_EQ(CallTime(channel.get()), "4711");
}

// Generated clients own their channel and reach the server through it; data travels after the
// message both ways.
TEST_F(RpcChannelTest, GeneratedClientCallsCompleteWithTheResponse) {
  // release() hands the channel over to the generated client, which deletes it. The raw pointer is
  // kept just to check that the client exposes the same channel.
  auto time_channel = MakeChannel({Direct(server_.port())});
  RpcChannel* raw = time_channel.get();
  dir::TimeSource time_source(time_channel.release());
  EXPECT_EQ(time_source.channel(), raw);
  {
    RpcControl control;
    dir::GetGlobalTimeRequest request;
    dir::GetGlobalTimeResponse response;
    time_source.getGlobalTime(&control, &request, &response);
    control.Wait();
    EXPECT_EQ(response.time_in_milliseconds(), 4711);
  }

  server_.SetHandler(kStorageInterface, kWriteProc, RpcServer::EchoHandler());
  // The reply has two parts, a serialized message and the raw bytes after it. The message fills
  // the caller's response, while the bytes are reached through control.data().
  server_.SetHandler(kStorageInterface, kReadProc, [](const ReceivedRequest&) {
    return ScriptedReply::Answer(osd::StorageServiceResponse().SerializeAsString(),
                                 std::string("read bytes"));
  });
  osd::StorageService storage(MakeChannel({Direct(server_.port())}).release());
  osd::StorageServiceRequest request;
  {
    RpcControl control;
    osd::StorageServiceResponse response;
    // The payload goes along as a list of views next to the message. It is checked further down
    // from the server's side, as the data of the second recorded request.
    storage.write(&control, &request, &response, {ViewOf("written bytes")});
    control.Wait();
  }
  {
    RpcControl control;
    osd::StorageServiceResponse response;
    // The last argument is the expected size of the answer's data: 10, the length of "read bytes".
    // It has to turn up in the request header, which the last line of this test checks.
    storage.read(&control, &request, &response, 10);
    control.Wait();
    EXPECT_EQ(BytesOf(control.data()), "read bytes");
  }
  const std::vector<ReceivedRequest> requests = server_.requests();
  ASSERT_EQ(requests.size(), 3u);
  // The calls ran one after another, so the server recorded them in this order: the time call,
  // then write, then read. The indexes used below rely on it.
  const uint32_t expected_ids[][2] = {
      {kTimeSourceInterface, 1}, {kStorageInterface, kWriteProc}, {kStorageInterface, kReadProc}};
  for (size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].interface_id, expected_ids[i][0]);
    EXPECT_EQ(requests[i].proc_id, expected_ids[i][1]);
  }
  EXPECT_EQ(requests[1].data, "written bytes");
  EXPECT_EQ(requests[2].header.request_header().estimated_response_data_size_bytes(), 10);
}

// The request header as the server received it, for a call with and without the caller's
// settings.
TEST_F(RpcChannelTest, RequestHeaderCarriesTheCallAndTheCallersSettings) {
  server_.SetHandler(kStorageInterface, kReadProc, RpcServer::EchoHandler());
  server_.SetHandler(kStorageInterface, kWriteProc, RpcServer::EchoHandler());
  auto channel = MakeChannel({Direct(server_.port())});
  pbrpc::UserCredentials credentials;
  credentials.set_username("alice");
  credentials.add_groups("staff");

  // The three rows cover a call with all settings, one with none, and one with a negative priority
  // and a payload. Both procedures echo, so data sent comes back unchanged.
  struct Case {
    uint32_t proc;
    std::optional<int> priority;
    bool with_credentials;
    uint32_t estimated_size;
    std::string data;
  } cases[] = {
      {kReadProc, 7, true, 4096, ""},
      {kReadProc, std::nullopt, false, 0, ""},
      {kWriteProc, -3, false, 0, "payload bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.proc);
    RpcControl control;
    if (c.priority) control.SetPriority(*c.priority);
    if (c.with_credentials) control.SetDelegationCredentials(credentials);
    osd::StorageServiceRequest request;
    osd::StorageServiceResponse response;
    control.SetResponseMessage(&response);
    std::vector<BufferView> data;
    // Empty data is sent as no view at all, not as one view of length zero.
    if (!c.data.empty()) data.push_back(ViewOf(c.data));
    // The server's record grows over all rows. Comparing with the count from before shows that
    // this call led to exactly one request, so back() is the request of this row.
    const size_t before = server_.requests().size();
    channel->SendRequest("StorageService::x", kStorageInterface, c.proc, request, data, &control,
                         c.estimated_size);
    control.Wait();

    const std::vector<ReceivedRequest> requests = server_.requests();
    ASSERT_EQ(requests.size(), before + 1);
    const ReceivedRequest& received = requests.back();
    const pbrpc::RPCHeader& header = received.header;
    EXPECT_EQ(header.message_type(), pbrpc::RPC_REQUEST);
    EXPECT_EQ(received.call_id, header.call_id());
    EXPECT_NE(header.call_id(), 0u);
    const auto& request_header = header.request_header();
    EXPECT_EQ(request_header.interface_id(), kStorageInterface);
    EXPECT_EQ(request_header.proc_id(), c.proc);
    EXPECT_EQ(request_header.rpc_target(), Direct(server_.port()));
    EXPECT_TRUE(request_header.has_request_id());
    // Priority is present even when the caller set none: the second row sends 0. The optional
    // fields checked below behave differently and are left out when unset.
    ASSERT_TRUE(request_header.has_priority());
    EXPECT_EQ(request_header.priority(), c.priority.value_or(0));
    EXPECT_EQ(request_header.has_delegation_credentials(), c.with_credentials);
    if (c.with_credentials) {
      EXPECT_EQ(request_header.delegation_credentials().SerializeAsString(),
                credentials.SerializeAsString());
    }
    // An estimate of 0 stands for "not given" and leaves the field out of the header, as in the
    // second and third rows; 4096 in the first row is sent as it is.
    EXPECT_EQ(request_header.has_estimated_response_data_size_bytes(), c.estimated_size != 0);
    if (c.estimated_size != 0) {
      EXPECT_EQ(request_header.estimated_response_data_size_bytes(), c.estimated_size);
    }
    // With default options the header carries no timestamp, signature or trace mark. A change that
    // sends one of them by default fails here.
    EXPECT_FALSE(request_header.has_timestamp_s());
    EXPECT_FALSE(header.has_request_header_signature());
    EXPECT_FALSE(request_header.has_trace_call());
    EXPECT_EQ(received.data, c.data);
    EXPECT_EQ(BytesOf(control.data()), c.data);
  }
}

// What a failed call raises from Wait, and that a final error is not retried.
TEST_F(RpcChannelTest, FailedCallRaisesItsErrorFromWait) {
  // The first two rows leave the retry mode alone, so the single request counted at the end shows
  // that these errors stop even a call that would retry for ever. The third row forbids retries
  // itself, so its count says nothing about whether that error is final.
  struct Case {
    pbrpc::ErrorType type;
    pbrpc::POSIXErrno posix_errno;
    int retry_mode;  // 0: the thread's (retries for ever)
    // An ERRNO error is raised as PosixErrorException with the platform's number:
    // POSIX_ERROR_EACCES from the wire has to arrive as EACCES. Other error types keep their type
    // and carry no errno to compare.
    int expected_errno;  // -1: an ErrorResponseException is expected
  } cases[] = {
      {pbrpc::ERRNO, pbrpc::POSIX_ERROR_EACCES, 0, EACCES},
      {pbrpc::ENTITY_NOT_FOUND, pbrpc::POSIX_ERROR_NONE, 0, -1},
      {pbrpc::INTERNAL_SERVER_ERROR, pbrpc::POSIX_ERROR_NONE, kNeverRetry, -1},
  };
  auto channel = MakeChannel({Direct(server_.port())});
  for (const Case& c : cases) {
    SCOPED_TRACE(pbrpc::ErrorType_Name(c.type));
    pbrpc::RPCHeader::ErrorResponse error;
    error.set_error_type(c.type);
    error.set_posix_errno(c.posix_errno);
    error.set_error_message("the server says no");
    server_.SetHandler(kTimeSourceInterface, 1,
                       RpcServer::FixedHandler(ScriptedReply::Error(error)));
    // The counter runs over all rows, so the check at the end uses the difference.
    const uint64_t requests_before = server_.counters().requests;

    RpcControl control;
    if (c.retry_mode != 0) control.SetRetryMode(c.retry_mode);
    dir::GetGlobalTimeRequest request;
    dir::GetGlobalTimeResponse response;
    control.SetResponseMessage(&response);
    channel->SendRequest("TimeSource::getGlobalTime", kTimeSourceInterface, 1, request, {},
                         &control, 0);
    if (c.expected_errno >= 0) {
      // Wait returning normally is a failure as well, hence the ADD_FAILURE behind it. An
      // exception of another type is not caught here and fails the test through the framework.
      try {
        control.Wait();
        ADD_FAILURE() << "no exception";
      } catch (const PosixErrorException& e) {
        EXPECT_EQ(e.posix_errno(), c.expected_errno);
        EXPECT_NE(std::string(e.what()).find("the server says no"), std::string::npos)
            << e.what();
      }
    } else {
      try {
        control.Wait();
        ADD_FAILURE() << "no exception";
      } catch (const ErrorResponseException& e) {
        EXPECT_EQ(e.error_type(), c.type);
        EXPECT_NE(std::string(e.what()).find("the server says no"), std::string::npos)
            << e.what();
      }
    }
    // The error stays readable from the control after Wait has thrown, so callers are not limited
    // to the exception's text.
    EXPECT_EQ(control.error().error_type(), c.type);
    EXPECT_EQ(server_.counters().requests, requests_before + 1);
  }
}

// The error depends on what is left to try. A single unparsable target gives IO_ERROR, a bad first
// target with another behind it gives RETRY_OTHER_IMMEDIATELY, and a sole target that does not
// exist gives the final ENTITY_NOT_FOUND.
TEST_F(RpcChannelTest, TargetThatDoesNotResolveFailsTheCall) {
  struct Case {
    std::vector<std::string> targets;
    std::optional<ResolveTargetResult> answer;  // none: as the direct-only resolver answers
    pbrpc::ErrorType expected;
    std::string expected_text;
  } cases[] = {
      {{"direct:no-port-here"},
       std::nullopt,
       pbrpc::IO_ERROR,
       "Could not resolve target: direct:no-port-here. Assuming transient error, will retry."},
      {{"direct:bad", "direct:worse"},
       std::nullopt,
       pbrpc::RETRY_OTHER_IMMEDIATELY,
       "Could not resolve target: direct:bad. Will try other replicas."},
      {{"some-service"},
       ResolveTargetResult::NO_ENTITY,
       pbrpc::ENTITY_NOT_FOUND,
       "Could not resolve target: some-service. All channel targets are permanently "
       "unresolvable."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.targets.front());
    // The fixed answer stays in place for all later rows, so rows that rely on direct resolution
    // have to come before the first row with an answer.
    if (c.answer) resolver_.AnswerWith({}, *c.answer);
    auto channel = MakeChannel(c.targets);
    RpcControl control;
    // Stops after the first attempt, so the error is still about the first target: "direct:bad" is
    // named and "direct:worse" is not tried. The message speaks of a retry or of other replicas
    // regardless of this mode.
    control.SetRetryMode(kNeverRetry);
    dir::GetGlobalTimeRequest request;
    dir::GetGlobalTimeResponse response;
    control.SetResponseMessage(&response);
    channel->SendRequest("TimeSource::getGlobalTime", kTimeSourceInterface, 1, request, {},
                         &control, 0);
    EXPECT_THROW(control.Wait(), KelvaneException);
    EXPECT_EQ(control.error().error_type(), c.expected);
    EXPECT_EQ(control.error().error_message(), c.expected_text);
  }
  // Resolution fails before anything is sent, so over all rows no request may have reached the
  // server.
  EXPECT_EQ(server_.counters().requests, 0u);
}

TEST_F(RpcChannelTest, FailedEndpointMovesTheCallToTheNextTarget) {
  // Holds a real port but refuses connections, so the first target resolves and then fails at the
  // network. That is a different path from a target that cannot be resolved.
  RpcServer dead;
  dead.SetAcceptPolicy(RpcServer::AcceptPolicy::kRefuse);
  auto channel = MakeChannel({Direct(dead.port()), Direct(server_.port())});
  RpcControl control;
  EXPECT_EQ(CallTime(channel.get(), &control), "4711");
  // The call as a whole succeeded, but on its second attempt. The control keeps its default retry
  // mode, since kNeverRetry would have ended the call at the dead target.
  EXPECT_FALSE(control.FirstAttemptWasSuccessful());

  const std::vector<ReceivedRequest> requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The header names the target of the attempt that was sent, not the first target of the
  // channel's list.
  EXPECT_EQ(requests[0].header.request_header().rpc_target(), Direct(server_.port()));
  // A network error makes the resolver forget the failed target.
  EXPECT_EQ(resolver_.invalidated(), std::vector<std::string>{Direct(dead.port())});
  // The channel stays on the target that answered.
  EXPECT_EQ(CallTime(channel.get()), "4711");
  // One request from each of the two calls. Had the second call started again at the dead target,
  // it would have failed, because that overload of CallTime does not retry.
  EXPECT_EQ(server_.counters().requests, 2u);
}

TEST_F(RpcChannelTest, RedirectLeadsToTheRedirectTarget) {
  // Not in the channel's target list. The channel learns of it from the redirect error alone, and
  // its answer of 815 shows who replied.
  RpcServer other;
  other.SetHandler(kTimeSourceInterface, 1,
                   RpcServer::FixedHandler(ScriptedReply::Answer(TimeResponse(815))));
  pbrpc::RPCHeader::ErrorResponse redirect;
  redirect.set_error_type(pbrpc::REDIRECT);
  redirect.set_error_message("ask the other one");
  redirect.set_redirect_target(Direct(other.port()));
  server_.SetHandler(kTimeSourceInterface, 1,
                     RpcServer::FixedHandler(ScriptedReply::Error(redirect)));
  auto channel = MakeChannel({Direct(server_.port())});

  RpcControl control;
  control.SetRetryMode(4);  // follows redirects only
  EXPECT_EQ(CallTime(channel.get(), &control), "815");
  // The redirecting server counts one request and the target one: the redirect is followed once,
  // without asking the first server again.
  EXPECT_EQ(server_.counters().requests, 1u);
  EXPECT_EQ(other.counters().requests, 1u);
}

// An interim response to an ordinary call is dropped, so it must not keep the call waiting
// past its deadline either.
TEST_F(RpcChannelTest, SilentServerFailsTheCallWithTheTimeout) {
  // The second row would end early with the time 1 if the interim response were taken for the
  // answer. Both rows must end in the same timeout error.
  const struct {
    const char* name;
    ScriptedReply reply;
  } cases[] = {
      {"silence", ScriptedReply::Silence()},
      {"one interim response, then silence",
       ScriptedReply::Silence().WithInterimResponses({TimeResponse(1)})},
  };
  auto channel = MakeChannel({Direct(server_.port())});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.SetHandler(kTimeSourceInterface, 1, RpcServer::FixedHandler(c.reply));
    RpcControl control;
    control.SetRetryMode(kNeverRetry);
    // Short, because each row has to sit out the whole timeout. Retries are off, so one expired
    // attempt ends the call.
    control.SetTimeoutMs(1000);
    const std::string outcome = CallTime(channel.get(), &control);
    EXPECT_EQ(control.error().error_type(), pbrpc::NETWORK_ERROR);
    EXPECT_EQ(control.error().error_message(), "Request timed out") << outcome;
  }
}

// Every attempt takes a new call id from the process-wide counter; all attempts of one call
// carry the same request id.
TEST_F(RpcChannelTest, RetriesTakeNewCallIdsAndKeepTheRequestId) {
  std::atomic<int> answered{0};
  server_.SetHandler(kTimeSourceInterface, 1, [&answered](const ReceivedRequest&) {
    // fetch_add returns the value before the addition, so just the very first request sees 0 and
    // is turned away; all later ones are answered.
    if (answered.fetch_add(1) == 0) {
      return ScriptedReply::Error(pbrpc::RETRY_OTHER_IMMEDIATELY, "not me");
    }
    return ScriptedReply::Answer(TimeResponse(4711));
  });
  // With a single target, "retry other" leads back to the same server, which is why all attempts
  // show up in one record.
  auto channel = MakeChannel({Direct(server_.port())});
  std::vector<pbrpc::ErrorType> notified;
  channel->SetErrorCallback(
      [&notified](const google::protobuf::Message&, const pbrpc::RPCHeader::ErrorResponse& e) {
        notified.push_back(e.error_type());
      });

  // Leaves the retry mode at its default, so that the rejected first attempt is followed by a
  // second one.
  RpcControl first;  // retries for ever
  EXPECT_EQ(CallTime(channel.get(), &first), "4711");
  EXPECT_EQ(CallTime(channel.get()), "4711");

  const std::vector<ReceivedRequest> requests = server_.requests();
  // Requests 0 and 1 are the two attempts of the first call, request 2 is the second call. Hence 0
  // and 1 share a request id, while 1 and 2 do not.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_LT(requests[0].call_id, requests[1].call_id);
  EXPECT_LT(requests[1].call_id, requests[2].call_id);
  EXPECT_EQ(requests[0].header.request_header().request_id(),
            requests[1].header.request_header().request_id());
  EXPECT_NE(requests[1].header.request_header().request_id(),
            requests[2].header.request_header().request_id());
  // The error callback reports failed attempts, even if the call succeeds in the end. Three
  // requests with one rejection give exactly one entry.
  EXPECT_EQ(notified, std::vector<pbrpc::ErrorType>{pbrpc::RETRY_OTHER_IMMEDIATELY});
}

// Four threads share one channel and its cached connection and make 25 calls each, which gives 100
// requests whose call ids must all differ.
TEST_F(RpcChannelTest, CallsFromManyThreadsGetDistinctCallIds) {
  auto channel = MakeChannel({Direct(server_.port())});
  constexpr int kThreads = 4;
  constexpr int kCallsPerThread = 25;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kCallsPerThread; ++i) {
        // Failures are counted and checked once after the threads are joined.
        if (CallTime(channel.get()) != "4711") failures.fetch_add(1);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  std::vector<uint32_t> call_ids;
  for (const ReceivedRequest& request : server_.requests()) call_ids.push_back(request.call_id);
  // CallTime does not retry here, so the server must have seen exactly 100 requests. Without this
  // check, missing requests could let the search for duplicates pass.
  ASSERT_EQ(call_ids.size(), static_cast<size_t>(kThreads * kCallsPerThread));
  // Sorting brings equal ids next to each other, so adjacent_find reaches the end exactly when
  // there is no duplicate.
  std::sort(call_ids.begin(), call_ids.end());
  EXPECT_EQ(std::adjacent_find(call_ids.begin(), call_ids.end()), call_ids.end());
}

TEST_F(RpcChannelTest, SecondCallUsesTheCachedConnection) {
  auto channel = MakeChannel({Direct(server_.port())});
  // Making a channel resolves and connects nothing; the cache is filled by the first call.
  EXPECT_EQ(channel->cached_connection(), nullptr);
  EXPECT_EQ(CallTime(channel.get()), "4711");
  const auto cached = channel->cached_connection();
  ASSERT_NE(cached, nullptr);
  EXPECT_EQ(cached->target(), Direct(server_.port()));
  EXPECT_EQ(cached->endpoint.ToString(), "127.0.0.1:" + std::to_string(server_.port()));
  // What every attempt over it is sent with: the endpoint and its decisions (plain, no RDMA).
  EXPECT_EQ(cached->descriptor,
            TargetDescriptor("127.0.0.1", server_.port(), Direct(server_.port()),
                             /*use_encryption=*/false, /*use_rdma=*/false));
  EXPECT_EQ(CallTime(channel.get()), "4711");
  // Two calls but one resolution: the second call took the cached connection and did not ask the
  // resolver. The comparison below confirms that the cached entry was not replaced by a new one.
  EXPECT_EQ(resolver_.resolutions(), 1);
  EXPECT_EQ(channel->cached_connection(), cached);
}

// Which selector changes drop the cached connection, so that the next attempt resolves anew.
TEST_F(RpcChannelTest, MovingOnDropsTheCachedConnection) {
  const std::string live = Direct(server_.port());
  // Never contacted. No call follows the action, so the address just has to differ from the live
  // one.
  const std::string other = "direct:127.0.0.2:7861";
  struct Case {
    const char* name;
    std::function<void(RpcChannel*)> action;
    // Whether the cache must survive. It does when the current target stays current: an empty list
    // changes nothing, and a list that still holds the live target keeps it, even in second place.
    bool kept;
  } cases[] = {
      {"SetTargets empty", [](RpcChannel* c) { c->SetTargets({}); }, true},
      {"SetTargets keeping the current",
       [&](RpcChannel* c) { c->SetTargets({other, live}); }, true},
      {"SetTargets without the current", [&](RpcChannel* c) { c->SetTargets({other}); }, false},
      {"MoveToNextTarget", [](RpcChannel* c) { c->MoveToNextTarget(); }, false},
      {"AbsorbRedirect", [&](RpcChannel* c) { c->AbsorbRedirect(other); }, false},
      {"MoveToNextEndpoint",
       [&](RpcChannel* c) {
         // Names the same endpoint as the cached connection, with the same target and flags. It
         // tells the channel which connection has failed.
         ConnectionKey failed;
         failed.target_descriptor_ =
             TargetDescriptor("127.0.0.1", server_.port(), live, false, false);
         c->MoveToNextEndpoint(failed, false);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every row gets a new channel with a filled cache, so an action that drops the cache does not
    // affect the rows after it.
    auto channel = MakeChannel({live});
    ASSERT_EQ(CallTime(channel.get()), "4711");
    ASSERT_NE(channel->cached_connection(), nullptr);
    c.action(channel.get());
    EXPECT_EQ(channel->cached_connection() != nullptr, c.kept);
  }
}

// Without a callback nothing is checked, and even the target "x" passes. With one, the callback
// runs first and the target must then equal the cached one; otherwise the error becomes
// RETRY_OTHER_IMMEDIATELY, replacing whatever the callback had set.
TEST_F(RpcChannelTest, PrepareRequestInsistsOnTheCachedTarget) {
  const std::string live = Direct(server_.port());
  auto channel = MakeChannel({live});
  // No call is ever made through this channel, so its cache stays empty and no target counts as
  // current.
  auto no_cache = MakeChannel({live});
  ASSERT_EQ(CallTime(channel.get()), "4711");  // caches `live`

  std::vector<std::string> seen;
  const kelvane::RpcChannel::PrepareCallback sets_io_error =
      [&seen](google::protobuf::Message*, const std::string& target,
              pbrpc::RPCHeader::ErrorResponse* error) {
        seen.push_back(target);
        error->set_error_type(pbrpc::IO_ERROR);
        error->set_error_message("prepared badly");
      };
  const kelvane::RpcChannel::PrepareCallback does_nothing =
      [&seen](google::protobuf::Message*, const std::string& target,
              pbrpc::RPCHeader::ErrorResponse*) { seen.push_back(target); };
  const std::string no_longer_valid = "Current target " + live + " is no longer valid";
  struct Case {
    const char* name;
    RpcChannel* channel;
    kelvane::RpcChannel::PrepareCallback channel_callback;
    kelvane::RpcChannel::PrepareCallback per_request_callback;
    std::string target;
    std::optional<pbrpc::ErrorType> expected_type;
    std::string expected_text;
  } cases[] = {
      {"no callback, no cache", no_cache.get(), nullptr, nullptr, live, std::nullopt, ""},
      {"no callback, other target", channel.get(), nullptr, nullptr, "x", std::nullopt, ""},
      {"channel callback, no cache", no_cache.get(), does_nothing, nullptr, live,
       pbrpc::RETRY_OTHER_IMMEDIATELY, no_longer_valid},
      {"per-request callback's error overridden", no_cache.get(), nullptr, sets_io_error, live,
       pbrpc::RETRY_OTHER_IMMEDIATELY, no_longer_valid},
      {"channel callback, cached target", channel.get(), does_nothing, nullptr, live,
       std::nullopt, ""},
      {"per-request callback's error kept", channel.get(), nullptr, sets_io_error, live,
       pbrpc::IO_ERROR, "prepared badly"},
      {"channel callback, other target", channel.get(), does_nothing, nullptr,
       "direct:127.0.0.2:1", pbrpc::RETRY_OTHER_IMMEDIATELY,
       "Current target direct:127.0.0.2:1 is no longer valid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seen.clear();
    // Set for every row, also to null. This removes the callback left from an earlier row, which
    // matters because a channel callback together with a per-request one is fatal.
    c.channel->SetPrepareCallback(c.channel_callback);
    dir::GetGlobalTimeRequest request;
    pbrpc::RPCHeader::ErrorResponse error;
    c.channel->PrepareRequest(c.per_request_callback, &request, c.target, &error);
    // The callback is expected to run with the requested target even when that target is then
    // found invalid, so seen does not depend on the expected error.
    const bool called = c.channel_callback || c.per_request_callback;
    EXPECT_EQ(seen, called ? std::vector<std::string>{c.target} : std::vector<std::string>{});
    // An unset error type is the sign of success; PrepareRequest reports through this message.
    EXPECT_EQ(error.has_error_type(), c.expected_type.has_value());
    if (c.expected_type) {
      EXPECT_EQ(error.error_type(), *c.expected_type);
      EXPECT_EQ(error.error_message(), c.expected_text);
    }
  }
}

TEST_F(RpcChannelTest, CallGoesThroughWithAPrepareCallback) {
  auto channel = MakeChannel({Direct(server_.port())});
  std::vector<std::string> prepared_for;
  // The callback runs as part of an ordinary call, once per attempt, with the target already
  // chosen. By then the connection is cached, or the check of the target would have failed the
  // call.
  channel->SetPrepareCallback([&prepared_for](google::protobuf::Message*,
                                              const std::string& target,
                                              pbrpc::RPCHeader::ErrorResponse*) {
    prepared_for.push_back(target);
  });
  EXPECT_EQ(CallTime(channel.get()), "4711");
  EXPECT_EQ(prepared_for, std::vector<std::string>{Direct(server_.port())});
}

using RpcChannelDeathTest = RpcChannelTest;

// The alias gives these tests a suite name ending in DeathTest, which GoogleTest runs ahead of
// other suites. Each EXPECT_DEATH runs its statement in a child process and matches the pattern
// against what that process wrote to stderr.
TEST_F(RpcChannelDeathTest, ProgrammingErrorsAreFatal) {
  auto channel = MakeChannel({Direct(server_.port())});
  EXPECT_DEATH(channel->GetLoggingDetails(dir::GetGlobalTimeRequest()), "logging_details_cb_");
  const kelvane::RpcChannel::PrepareCallback callback =
      [](google::protobuf::Message*, const std::string&, pbrpc::RPCHeader::ErrorResponse*) {};
  channel->SetPrepareCallback(callback);
  dir::GetGlobalTimeRequest request;
  pbrpc::RPCHeader::ErrorResponse error;
  // The channel already has a prepare callback, so passing a second one for the request breaks the
  // rule that at most one is given. The backslashes escape the parentheses of the checked
  // condition for the regular expression.
  EXPECT_DEATH(channel->PrepareRequest(callback, &request, "t", &error),
               "!\\(per_request_callback && prepare_cb_\\)");
}

TEST_F(RpcChannelTest, CloneKeepsOnlyThePrepareCallback) {
  auto channel = MakeChannel({Direct(server_.port()), "direct:127.0.0.2:1"});
  int prepared = 0;
  int errors = 0;
  channel->SetPrepareCallback(
      [&prepared](google::protobuf::Message*, const std::string&,
                  pbrpc::RPCHeader::ErrorResponse*) { ++prepared; });
  channel->SetLoggingDetailsCallback(
      [](const google::protobuf::Message&) { return std::string("details"); });
  channel->SetErrorCallback(
      [&errors](const google::protobuf::Message&, const pbrpc::RPCHeader::ErrorResponse&) {
        ++errors;
      });
  // Fills the original's cache and runs its prepare callback once, so that the checks on the clone
  // start from a known state.
  ASSERT_EQ(CallTime(channel.get()), "4711");
  ASSERT_EQ(prepared, 1);

  std::unique_ptr<kelvane::RpcChannel> clone = channel->Clone();
  // Clone returns the interface type; the cache and the client are visible on the concrete class
  // only.
  auto* clone_impl = dynamic_cast<RpcChannel*>(clone.get());
  ASSERT_NE(clone_impl, nullptr);
  // The clone has the same client and both targets, but it must resolve and connect for itself.
  EXPECT_EQ(clone_impl->cached_connection(), nullptr);
  EXPECT_EQ(clone_impl->client(), channel->client());
  EXPECT_EQ(clone->GetNumberOfTargets(), 2);

  const dir::GetGlobalTimeRequest request;
  pbrpc::RPCHeader::ErrorResponse error;
  error.set_error_type(pbrpc::IO_ERROR);
  // The same error goes to both channels. The count stays 0 after the clone and reaches 1 after
  // the original, so the error callback was not copied.
  clone->NotifyError(request, error);
  EXPECT_EQ(errors, 0);
  channel->NotifyError(request, error);
  EXPECT_EQ(errors, 1);
  EXPECT_EQ(channel->GetLoggingDetails(request), "details");
  EXPECT_DEATH(clone->GetLoggingDetails(request), "logging_details_cb_");

  // The clone starts on the same current target and prepares with the copied callback.
  EXPECT_EQ(CallTime(clone.get()), "4711");
  // The copied callback still refers to the same counter, so the clone's call raises it from 1 to
  // 2. The clone's call went to the live first target, as it could not have retried after failing
  // at the second.
  EXPECT_EQ(prepared, 2);
  EXPECT_EQ(server_.counters().requests, 2u);
}

// How the channel decides a connection's encryption and RDMA from its options, the setting,
// the target and what the resolver says of the endpoint. Skipping encryption is for the
// registry only, and with TLS on a resolver's "plain" does not switch encryption off.
TEST_F(RpcChannelTest, ConnectionEncryptionAndRdmaFollowTheEndpointAndTheOptions) {
  RpcServer dead;
  dead.SetAcceptPolicy(RpcServer::AcceptPolicy::kRefuse);
  // The rows follow one order of decisions. 'E' from the resolver means encryption; otherwise a
  // registry target with the setting on is plain; otherwise tls_enabled decides. So {"registry:",
  // true, true, 'P'} gives 'P', while {"some-service", true, true, 'P'} gives 'E'.
  struct Case {
    const char* target;
    bool tls_enabled;
    bool force_unencrypted;
    char endpoint_encryption;
    bool endpoint_rdma;
    char expected_encryption;
    bool expected_rdma;
  } cases[] = {
      {"some-service", false, true, '?', false, 'P', false},
      {"some-service", true, true, '?', false, 'E', false},
      {"registry:", true, true, '?', false, 'P', false},
      {"registry-client:", true, true, '?', false, 'P', false},
      {"registry:", true, false, '?', false, 'E', false},
      {"registry:", true, true, 'E', false, 'E', false},
      {"registry:", false, false, '?', false, 'P', false},
      {"some-service", true, false, '?', false, 'E', false},
      {"some-service", false, false, '?', false, 'P', false},
      {"some-service", false, true, 'E', false, 'E', false},
      {"some-service", true, false, 'P', false, 'E', false},
      {"some-service", true, true, 'P', false, 'E', false},
      {"registry:", true, false, 'P', false, 'E', false},
      {"registry:", true, true, 'P', false, 'P', false},
      {"some-service", false, true, 'P', false, 'P', false},
      {"some-service", false, true, 'P', true, 'P', true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.target << " " << c.tls_enabled << c.force_unencrypted
                                      << c.endpoint_encryption << c.endpoint_rdma);
    // Lives for one row and has to cover both making the channel and the call, so whichever of
    // them reads the setting sees this row's value.
    ScopedBoolConstant force("force-unencrypted-traffic-to-registry", c.force_unencrypted);
    resolver_.AnswerWith(
        {ServiceEndpoint("127.0.0.1", dead.port(), c.endpoint_encryption, c.endpoint_rdma)});
    RPCOptions options;
    options.tls_enabled = c.tls_enabled;
    auto channel = MakeChannel({c.target}, options);
    std::optional<ServiceEndpoint> decided;
    RpcChannel* raw = channel.get();
    // The decision is read from the cached connection inside the prepare callback, before the call
    // fails at the dead server. The callback holds a plain pointer because the channel owns the
    // callback, not the other way round.
    channel->SetPrepareCallback([raw, &decided](google::protobuf::Message*, const std::string&,
                                                pbrpc::RPCHeader::ErrorResponse*) {
      decided = raw->cached_connection()->endpoint;
    });
    CallTime(channel.get());  // fails: nobody listens
    // Empty if the callback never ran, for example because resolution failed. The checks below
    // would then read an absent value, hence the ASSERT.
    ASSERT_TRUE(decided.has_value());
    EXPECT_EQ(decided->traffic_encryption(), c.expected_encryption);
    EXPECT_EQ(decided->use_rdma(), c.expected_rdma);
  }
}

TEST_F(RpcChannelTest, RdmaWithEncryptionIsWarnedOnceAndCountedEachTime) {
  RpcServer dead;
  dead.SetAcceptPolicy(RpcServer::AcceptPolicy::kRefuse);
  // The resolver asks for encryption and RDMA at once. The channel must keep the encryption and
  // give up RDMA.
  resolver_.AnswerWith({ServiceEndpoint("127.0.0.1", dead.port(), 'E', true)});
  auto channel = MakeChannel({"some-service"});
  std::vector<bool> rdma;
  RpcChannel* raw = channel.get();
  channel->SetPrepareCallback([raw, &rdma](google::protobuf::Message*, const std::string&,
                                           pbrpc::RPCHeader::ErrorResponse*) {
    rdma.push_back(raw->cached_connection()->endpoint.use_rdma());
  });
  // The metric belongs to the whole process and may already have been raised, so the test compares
  // the difference.
  const int64_t counted_before = testing::MetricValue("/rpc/resolved_as_rdma_and_encrypted");
  testing::LogCapture log;
  CallTime(channel.get());
  // Needed even with a single target: it drops the cached connection, so that the second call has
  // to decide about the endpoint again.
  channel->MoveToNextTarget();  // the next call resolves again
  CallTime(channel.get());
  // One entry per attempt, so this also shows that each of the two calls got as far as preparing
  // its request, both times without RDMA.
  EXPECT_EQ(rdma, (std::vector<bool>{false, false}));
  EXPECT_EQ(testing::MetricValue("/rpc/resolved_as_rdma_and_encrypted") - counted_before, 2);
  // Two resolutions raise the metric by 2 but write this line once. The port is part of the text,
  // so a warning about another endpoint would not be counted.
  EXPECT_EQ(log.Count("Endpoint127.0.0.1:" + std::to_string(dead.port()) +
                      " has both encryption and RDMA enabled. This is not supported. Falling "
                      "back to encryption without RDMA."),
            1);
}

}  // namespace rpc_channel_test
}  // namespace kelvane::rpc


/*
 * Drives RpcControl from both sides of a call: as the caller that sets options, waits, cancels or
 * installs a callback, and as the sending layer that delivers interim responses and the final
 * completion. Small helpers build messages and errors, and Complete hands them over; Wait,
 * CancelAndWait or ParseResponse then consume what arrived. That last step matters, because
 * destroying a control with response bytes still unconsumed aborts the process. Fakes for the
 * executor and the call control make the order of events visible. Metrics, the wait slice and the
 * status page are process-wide, so counter tests compare differences and changed settings are set
 * back at the end.
 */
#include "rpc/rpc_control.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/kelvane_exception.h"
#include "metrics/metric_registry.h"
#include "metrics/qualified_metric.h"
#include "net/scoped_global_buffer_pool.h"
#include "rpc/rpc_call_control.h"
#include "rpc/rpc_status_page.h"
#include "testing/log_capture.h"
#include "testing/metric_values.h"
#include "testing/test_operation_context.h"
#include "threads/executor.h"
#include "threads/foreign_code_hook.h"
#include "threads/mutex.h"
#include "threads/operation_context.h"

namespace kelvane {
namespace rpc_control_test {

using pbrpc::RPCHeader;
using ErrorResponse = pbrpc::RPCHeader::ErrorResponse;

constexpr const char* kBlockedGauge = "/rpc/blocked_waiting_for_rpc";
constexpr const char* kErrorCodeCounter = "/rpc/rpc_error_code";
constexpr const char* kTarget = "storage (10.0.0.7:32010)";
// The trailing space separates this text from the words that follow it in messages. With an empty
// target the expected text therefore has two spaces before "returned".
constexpr const char* kDescription = "StorageService::read call_id=9 ";

// Copies the bytes into the view's own buffer, so a temporary such as the result of
// SerializeAsString() may be passed and can go away before the view is read.
BufferView Bytes(const std::string& bytes) {
  BufferView view = BufferView::CreateOwned(static_cast<int64_t>(bytes.size()));
  view.CopyIn(Range(0, static_cast<int64_t>(bytes.size())), bytes.data());
  return view;
}

// A response message with required fields, so that partial bytes do not parse.
RPCHeader Header(uint32_t call_id) {
  RPCHeader header;
  header.set_call_id(call_id);
  header.set_message_type(pbrpc::RPC_RESPONSE_SUCCESS);
  return header;
}

BufferView Serialized(const RPCHeader& header) { return Bytes(header.SerializeAsString()); }

// The errno and the message are set only when given. Cases that expect "none given", or an empty
// text for CANCELLED, depend on the message field staying unset.
ErrorResponse Error(pbrpc::ErrorType type, const std::string& message = "",
                    pbrpc::POSIXErrno posix_errno = pbrpc::POSIX_ERROR_NONE) {
  ErrorResponse error;
  error.set_error_type(type);
  if (posix_errno != pbrpc::POSIX_ERROR_NONE) error.set_posix_errno(posix_errno);
  if (!message.empty()) error.set_error_message(message);
  return error;
}

// Delivers the final completion on the calling thread. The fixed values are an overall duration of
// 1234 ns, call id 41 and start time 5000; the interim responses in these tests use the same id
// and start time. Without an error the first attempt counts as successful. With run_inline true, a
// callback has already run when this returns.
void Complete(RpcControl* control, const BufferView& message, const ErrorResponse* error,
              bool run_inline = true, const BufferView& data = BufferView()) {
  control->RequestCompleted(message, data, error, kDescription, nullptr, 1234,
                            /*first_attempt_successful=*/error == nullptr, 41, 5000, kTarget,
                            run_inline);
}

// Looks up one label value of the error counter. The result is -1 if the metric is absent or of
// another type, which keeps that case apart from a count of zero. Counts from earlier tests remain
// in the registry, so callers compare before and after.
int64_t ErrorCodeCount(const std::string& code) {
  MetricSnapshot snapshot = MetricRegistry::Get()->GetMetrics();
  auto it = snapshot.find(kErrorCodeCounter);
  if (it == snapshot.end()) return -1;
  auto* counter = dynamic_cast<const DynamicQualifiedCounterMetric*>(it->second);
  return counter == nullptr ? -1 : counter->Get("code=" + code);
}

// Stands in for the retry context: counts cancel requests, and notes the number of waiting
// threads at each one (the control's mutex is held then, so the waiter is inside its wait).
class FakeCallControl : public RpcCallControl {
 public:
  void RequestCancel() override {
    // The gauge is read before mutex_ is taken, so the fake's own lock covers nothing but its
    // bookkeeping.
    const int64_t blocked = testing::MetricValue(kBlockedGauge);
    MutexLock lock(&mutex_);
    ++cancels_;
    blocked_at_cancel_.push_back(blocked);
    cond_.NotifyAll();
  }

  // Returns once the total number of requests since construction has reached count, not after that
  // many further ones. There is no timeout: if the requests do not come, the test hangs here.
  void WaitForCancels(int count) {
    MutexLock lock(&mutex_);
    while (cancels_ < count) cond_.Wait(&lock);
  }

  int cancels() {
    MutexLock lock(&mutex_);
    return cancels_;
  }

  // Returns a copy made under the lock, so the caller can loop over it while requests may still
  // arrive.
  std::vector<int64_t> blocked_at_cancel() {
    MutexLock lock(&mutex_);
    return blocked_at_cancel_;
  }

 private:
  Mutex mutex_;
  ConditionVariable cond_;
  int cancels_ = 0;                       // guarded by mutex_
  std::vector<int64_t> blocked_at_cancel_;  // guarded by mutex_
};

// Keeps the tasks it is given, to be run by the test.
class RecordingExecutor : public Executor {
 public:
  // Nothing runs here, which lets a test look at the state between a completion and its callback.
  // There is no lock, so adding and running must not happen on two threads at once.
  void Add(const char* name, std::function<void()> task) override {
    names.emplace_back(name);
    tasks.push_back(std::move(task));
  }
  void RunAll() {
    // The list is moved out before the loop, so a task that adds another one does not invalidate
    // the iteration; the new task waits for the next RunAll. The clear() gives the moved-from
    // vector a definite empty state. The names are kept, so they can still be checked after the
    // tasks ran.
    std::vector<std::function<void()>> pending = std::move(tasks);
    tasks.clear();
    for (auto& task : pending) task();
  }

  std::vector<std::string> names;
  std::vector<std::function<void()>> tasks;
};

// Changes the process-wide wait slice for one scope. The destructor sets 2000 ms rather than the
// value found at construction, so nested guards would lose the outer setting.
class ShortWaitSlice {
 public:
  explicit ShortWaitSlice(int64_t ms) { RpcControl::SetWaitSliceMsForTesting(ms); }
  ~ShortWaitSlice() { RpcControl::SetWaitSliceMsForTesting(2000); }
};

// Completion reports reach the RPC status page, which needs the process's buffer pool.
class RpcControlTest : public ::testing::Test {
 private:
  // As a fixture member the pool is created before the test body and destroyed after it, so it
  // outlives the controls that are local to the body.
  ScopedGlobalBufferPool buffer_pool_;
};

TEST_F(RpcControlTest, DefaultsAndTimeoutNeverBelowOneSecond) {
  RpcControl control;
  EXPECT_EQ(control.options().retry_mode, 0);
  EXPECT_EQ(control.options().max_attempts, -2);
  EXPECT_EQ(control.options().retry_delay_s, -2);
  EXPECT_EQ(control.options().request_timeout_s, -2);
  EXPECT_EQ(control.priority(), 0);
  EXPECT_EQ(control.delegation_credentials(), nullptr);
  EXPECT_FALSE(control.request_completed());

  // Milliseconds are cut down to whole seconds, with a floor of one: 1999 gives 1, 2500 gives 2,
  // and 0 is raised to 1. The largest uint32_t value, 4294967295, gives 4294967, which still fits
  // the signed 32-bit option.
  const struct {
    uint32_t ms;
    int32_t seconds;
  } kCases[] = {{0, 1}, {1, 1}, {999, 1}, {1000, 1}, {1999, 1}, {2500, 2}, {4294967295u, 4294967}};
  for (const auto& c : kCases) {
    control.SetTimeoutMs(c.ms);
    EXPECT_EQ(control.options().request_timeout_s, c.seconds) << c.ms << " ms";
  }
}

// Pointer identity tells the two setters apart: borrowed credentials come back at the caller's own
// address, copied ones at a different address with equal contents.
TEST_F(RpcControlTest, DelegationCredentialsAreCopiedOrBorrowedAsAsked) {
  pbrpc::UserCredentials alice;
  alice.set_username("alice");
  alice.add_groups("staff");
  pbrpc::UserCredentials bob;
  bob.set_username("bob");

  {
    // A copy stays when the original changes or goes.
    RpcControl control;
    // Held on the heap so that it can be destroyed before the check. A control that had merely
    // kept the address would then read freed memory.
    auto original = std::make_unique<pbrpc::UserCredentials>(alice);
    control.SetDelegationCredentials(*original);
    original.reset();
    ASSERT_NE(control.delegation_credentials(), nullptr);
    EXPECT_EQ(control.delegation_credentials()->username(), "alice");
    EXPECT_EQ(control.delegation_credentials()->groups(0), "staff");
  }
  {
    // Borrowed credentials are the caller's own, and replace a copy.
    RpcControl control;
    control.SetDelegationCredentials(bob);
    control.SetBorrowedDelegationCredentials(alice);
    EXPECT_EQ(control.delegation_credentials(), &alice);
    control.SetDelegationCredentials(bob);
    ASSERT_NE(control.delegation_credentials(), nullptr);
    EXPECT_NE(control.delegation_credentials(), &bob);
    EXPECT_EQ(control.delegation_credentials()->username(), "bob");
  }
  {
    // Borrowing the copy the control keeps leaves it in place.
    RpcControl control;
    control.SetDelegationCredentials(alice);
    const pbrpc::UserCredentials* kept = control.delegation_credentials();
    // The argument refers to the control's own copy. If the setter released that copy before
    // storing the borrowed address, the stored pointer would dangle, so the same address and a
    // readable name must both survive.
    control.SetBorrowedDelegationCredentials(*kept);
    EXPECT_EQ(control.delegation_credentials(), kept);
    EXPECT_EQ(control.delegation_credentials()->username(), "alice");
  }
}

TEST_F(RpcControlTest, WaitParsesTheResponseAndKeepsTheOutcome) {
  RpcControl control;
  RPCHeader response;
  control.SetResponseMessage(&response);
  // The completion may land before Wait starts to block or while it is blocked, and both orders
  // have to give the same outcome. run_inline is false, as for a completion from a thread that
  // must not run the caller's code.
  std::thread completer([&] { Complete(&control, Serialized(Header(77)), nullptr, false,
                                       Bytes("payload")); });
  control.Wait();
  completer.join();

  EXPECT_EQ(response.call_id(), 77u);
  EXPECT_TRUE(control.request_completed());
  EXPECT_TRUE(control.FirstAttemptWasSuccessful());
  EXPECT_EQ(control.GetLatestTargetAndAddress(), kTarget);
  EXPECT_EQ(control.GetOverallDurationNs(), 1234);
  BufferView data = control.data();
  ASSERT_EQ(data.size(), 7);
  EXPECT_EQ(std::memcmp(data.data(), "payload", 7), 0);
  // The gauge has to be back at zero whether or not the waiter really blocked.
  EXPECT_EQ(testing::MetricValue(kBlockedGauge), 0);

  // A second wait returns at once and leaves the message as parsed.
  response.set_call_id(5);
  control.Wait();
  EXPECT_EQ(response.call_id(), 5u);
}

// A message area as it arrives: the checksum record (field 666, fixed32) in front of the
// message. ErrorResponse has no field 666, so a record parsed with it would stay unknown.
TEST_F(RpcControlTest, ResponseIsParsedFromBehindItsChecksumRecord) {
  const ErrorResponse sent = Error(pbrpc::IO_ERROR, "eof");
  // The first two bytes are the tag as a varint: field 666 with wire type 5 is 666 * 8 + 5 = 5333,
  // which encodes as D5 29. Four value bytes follow, six bytes in all.
  const std::string record("\xD5\x29\x01\x02\x03\x04", 6);
  // Runs once with the record in front and once without it, since a message that arrives without a
  // record must parse as well.
  for (const std::string& bytes : {record + sent.SerializeAsString(), sent.SerializeAsString()}) {
    SCOPED_TRACE(bytes.size());
    RpcControl control;
    ErrorResponse response;
    control.SetResponseMessage(&response);
    Complete(&control, Bytes(bytes), nullptr);
    control.Wait();
    EXPECT_EQ(response.error_type(), pbrpc::IO_ERROR);
    EXPECT_EQ(response.error_message(), "eof");
    // A record that was not cut off would still let the message parse and would show up only here,
    // as one unknown field.
    EXPECT_EQ(response.GetReflection()->GetUnknownFields(response).field_count(), 0);
  }
}

struct ThrowCase {
  const char* name;
  ErrorResponse error;
  std::string target;
  bool posix;               // PosixErrorException, else ErrorResponseException
  int32_t code;             // errno or error type
  std::string what;         // exception message
  char log_letter;          // level letter of the one expected log line; 0: nothing logged
  std::string log;
};

std::vector<ThrowCase> ThrowCases() {
  // A redirect target is appended to the log text with no separator, so "disk 3" and "storage-2"
  // are expected as "disk 3storage-2". The exception text leaves it out and stays "disk 3".
  ErrorResponse redirected = Error(pbrpc::DEVICE_FULL, "disk 3");
  redirected.set_redirect_target("storage-2");
  ErrorResponse network = Error(pbrpc::NETWORK_ERROR, "reset");
  network.set_redirect_target("@r");
  const std::string t = kTarget;
  const std::string d = kDescription;
  // Some error types become errno exceptions although the error carries no errno: CANCELLED gives
  // 4 (EINTR), DEVICE_FULL 28 (ENOSPC) and OUT_OF_QUOTA 122 (EDQUOT on Linux). A missing message
  // reads "none given", except for CANCELLED, whose text stays empty. Among the ERRNO cases EIO is
  // logged, while ENOENT and EEXIST are not.
  return {
      {"enoent", Error(pbrpc::ERRNO, "no file", pbrpc::POSIX_ERROR_ENOENT), t, true, 2,
       "The server " + t + " returned an error. Error Value: POSIX_ERROR_ENOENT Error message: "
       "no file", 0, ""},
      {"eio", Error(pbrpc::ERRNO, "bad disk", pbrpc::POSIX_ERROR_EIO), t, true, 5,
       "The server " + t + " returned an error. Error Value: POSIX_ERROR_EIO Error message: "
       "bad disk", 'I', "Error Value: POSIX_ERROR_EIO Error message: bad disk"},
      {"errno without message", Error(pbrpc::ERRNO, "", pbrpc::POSIX_ERROR_EEXIST), t, true, 17,
       "The server " + t + " returned an error. Error Value: POSIX_ERROR_EEXIST Error message: "
       "none given", 0, ""},
      {"cancelled", Error(pbrpc::CANCELLED), t, true, 4, "", 0, ""},
      {"cancelled with message", Error(pbrpc::CANCELLED, "stop"), t, true, 4, "stop", 0, ""},
      {"device full", redirected, t, true, 28, "disk 3", 'W',
       "Device reports not having enough resources at the server: " + t +
           ". Error: disk 3storage-2"},
      {"out of quota", Error(pbrpc::OUT_OF_QUOTA), t, true, 122, "none given", 'W',
       "Out of quota: " + t + ". Error: none given"},
      {"network error", network, t, false, pbrpc::NETWORK_ERROR, "reset", 'W',
       "The client encountered a communication error sending a request to the server: " + t +
           ". Error: reset@r"},
      {"io error", Error(pbrpc::IO_ERROR, "eof"), t, false, pbrpc::IO_ERROR, "eof", 'W',
       "communication error sending a request to the server: " + t + ". Error: eof"},
      {"access denied", Error(pbrpc::ACCESS_DENIED, "no way"), t, false, pbrpc::ACCESS_DENIED,
       "The RPC " + d + "to server " + t + " returned an error: ACCESS_DENIED Error: no way", 0,
       ""},
      {"other type without target", Error(pbrpc::INTERNAL_SERVER_ERROR), "", false,
       pbrpc::INTERNAL_SERVER_ERROR,
       "The RPC " + d + " returned an error: INTERNAL_SERVER_ERROR Error: none given", 0, ""},
  };
}

TEST_F(RpcControlTest, ThrowErrorBuildsTheExceptionAndLogsByErrorType) {
  for (const ThrowCase& c : ThrowCases()) {
    SCOPED_TRACE(c.name);
    testing::LogCapture capture;
    try {
      RpcControl::ThrowError(c.error, c.target, kDescription);
    } catch (const PosixErrorException& e) {
      EXPECT_TRUE(c.posix);
      EXPECT_EQ(e.posix_errno(), c.code);
      EXPECT_EQ(e.what(), c.what);
      EXPECT_LT(e.backtrace().count(), 1);  // never captured
    } catch (const ErrorResponseException& e) {
      EXPECT_FALSE(c.posix);
      EXPECT_EQ(e.error_type(), c.code);
      EXPECT_EQ(e.posix_errno(), ErrorResponseException::kNoErrno);
      EXPECT_EQ(e.what(), c.what);
      EXPECT_GT(e.backtrace().count(), 0);
    }
    std::vector<std::string> lines;
    // The capture may also hold lines from other code, so only those that name the target or
    // contain "Error" are counted against the expected single line.
    for (const std::string& line : capture.lines()) {
      if (line.find(kTarget) != std::string::npos || line.find("Error") != std::string::npos) {
        lines.push_back(line);
      }
    }
    if (c.log_letter == 0) {
      // The streamed operand is evaluated only when the expectation fails, so front() is not
      // called on an empty vector.
      EXPECT_TRUE(lines.empty()) << lines.front();
    } else {
      ASSERT_EQ(lines.size(), 1u);
      // rfind with position 0 can match only at the start, which makes this a prefix test: a
      // warning line has to begin with "[ W ".
      EXPECT_EQ(lines[0].rfind(std::string("[ ") + c.log_letter + " ", 0), 0u) << lines[0];
      EXPECT_NE(lines[0].find(c.log), std::string::npos) << lines[0];
    }
  }
}

TEST_F(RpcControlTest, WaitRaisesTheErrorEachTimeAndCountsIt) {
  RpcControl control;
  RPCHeader response;
  control.SetResponseMessage(&response);
  ErrorResponse error = Error(pbrpc::ERRNO, "gone", pbrpc::POSIX_ERROR_ENOENT);
  Complete(&control, BufferView(), &error);
  // Read after the completion, so the increase of two below comes from the two Wait calls. An
  // error is counted each time it is raised, not once per call.
  const int64_t before = ErrorCodeCount("POSIX_ERROR_ENOENT");
  for (int i = 0; i < 2; ++i) {
    try {
      control.Wait();
      ADD_FAILURE() << "no exception";
    } catch (const PosixErrorException& e) {
      EXPECT_EQ(e.posix_errno(), pbrpc::POSIX_ERROR_ENOENT);
      EXPECT_NE(std::string(e.what()).find(kTarget), std::string::npos);
    }
  }
  EXPECT_EQ(ErrorCodeCount("POSIX_ERROR_ENOENT"), before + 2);
  EXPECT_EQ(control.error().error_message(), "gone");
  EXPECT_FALSE(control.FirstAttemptWasSuccessful());
}

TEST_F(RpcControlTest, UnparsableResponseIsAnInvalidArgumentsError) {
  const int64_t before = ErrorCodeCount("INVALID_ARGUMENTS");
  RpcControl control;
  RPCHeader response;
  control.SetResponseMessage(&response);
  RPCHeader partial;
  partial.set_call_id(3);  // the required message type is missing
  // SerializePartialAsString skips protobuf's check for required fields, so the bytes are well
  // formed but the message is incomplete. The completion itself reports no error; the failure
  // first appears when Wait parses, and error() returns it from then on.
  Complete(&control, Bytes(partial.SerializePartialAsString()), nullptr);
  try {
    control.Wait();
    ADD_FAILURE() << "no exception";
  } catch (const ErrorResponseException& e) {
    EXPECT_EQ(e.error_type(), pbrpc::INVALID_ARGUMENTS);
    EXPECT_NE(std::string(e.what()).find("Cannot parse message data: message_type"),
              std::string::npos)
        << e.what();
  }
  EXPECT_EQ(control.error().error_type(), pbrpc::INVALID_ARGUMENTS);
  EXPECT_EQ(ErrorCodeCount("INVALID_ARGUMENTS"), before + 1);
  // Destruction passes: the bytes were consumed although they did not parse.
}

// A null task_name marks the cases where the callback has to run inside Complete. In the others
// nothing may run until RunAll, and the task carries the name given to SetCallback or, if that was
// null, a default one.
TEST_F(RpcControlTest, CallbackRunsInlineOrOnTheExecutorUnderItsName) {
  // Without an executor the callback runs on the completing thread, whatever it was told.
  const struct {
    bool run_inline;
    bool no_executor;
    const char* name;
    const char* task_name;
  } kCases[] = {{true, false, "Inline", nullptr},
                {false, true, "NoExecutor", nullptr},
                {false, false, nullptr, "RpcControl::FinishViaCallback"},
                {false, false, "Client::Done", "Client::Done"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name == nullptr ? "unnamed" : c.name);
    RecordingExecutor executor;
    RpcControl control;
    control.SetCallbackExecutor(c.no_executor ? nullptr : &executor);
    RPCHeader parsed;
    int calls = 0;
    bool ok = false;
    control.SetCallback(
        [&] {
          ++calls;
          ok = control.ParseResponse(&parsed);
        },
        c.name);
    // The completing thread's loop hears of an inline callback before it runs (the callback
    // may block); a task on the executor is no code of that loop.
    struct Announced {
      // The hook notes the value of calls at the moment it fires. A list of {0} means it fired
      // once, before the callback; {1} would mean it came too late.
      const int* calls;
      std::vector<int> calls_seen;
    } announced{&calls, {}};
    ScopedForeignCodeHook hook(
        [](void* argument) {
          auto* a = static_cast<Announced*>(argument);
          a->calls_seen.push_back(*a->calls);
        },
        &announced);
    Complete(&control, Serialized(Header(12)), nullptr, c.run_inline);
    if (c.task_name == nullptr) {
      EXPECT_EQ(calls, 1);
      EXPECT_TRUE(executor.names.empty());
      EXPECT_EQ(announced.calls_seen, std::vector<int>{0});
    } else {
      EXPECT_EQ(calls, 0);
      ASSERT_EQ(executor.names, std::vector<std::string>{c.task_name});
      // The response stays in the control until this point, since it is the callback that parses
      // it.
      executor.RunAll();
      EXPECT_EQ(calls, 1);
      EXPECT_TRUE(announced.calls_seen.empty());
    }
    EXPECT_TRUE(ok);
    EXPECT_EQ(parsed.call_id(), 12u);
  }
}

// Asynchronous callers often free the control in its own callback; the callback's captures
// must stay valid after that.
TEST_F(RpcControlTest, InlineCallbackMayDestroyItsControl) {
  auto control = std::make_unique<RpcControl>();
  bool parsed = false;
  bool finished = false;
  // The callback empties the unique_ptr while Complete is still running, so the completion goes
  // through a separate raw pointer.
  RpcControl* raw = control.get();
  raw->SetCallback(
      [&control, &parsed, &finished] {
        // A null message is accepted here because the completion carries no response bytes, and
        // the parse reports success.
        parsed = control->ParseResponse(nullptr);
        // This destroys the control that is running the callback. The next line still writes
        // through a captured reference, so the function object must no longer live inside the
        // control when it is called.
        control.reset();
        finished = true;
      },
      nullptr);
  Complete(raw, BufferView(), nullptr, /*run_inline=*/true);
  EXPECT_TRUE(parsed);
  EXPECT_TRUE(finished);
  EXPECT_EQ(control, nullptr);
}

TEST_F(RpcControlTest, CallbackRunsOnTheSharedCallbackPool) {
  RpcControl control;
  Mutex mutex;
  ConditionVariable cond;
  std::string thread_name;  // guarded by mutex
  bool done = false;        // guarded by mutex
  // No executor has been set, which differs from setting a null one: here the callback goes to the
  // shared pool instead of running inline.
  control.SetCallback(
      [&] {
        // Linux limits a thread name to 15 characters plus the terminator. The expected prefix
        // takes 14 of them, so the check compares the start of the name only.
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof(name));
        // Must come before done is set, since the test may return and destroy the control as soon
        // as it sees the flag.
        control.ParseResponse(nullptr);
        MutexLock lock(&mutex);
        thread_name = name;
        done = true;
        // Notified with the mutex held, so the test thread cannot wake up and destroy cond while
        // this call is still using it.
        cond.NotifyAll();
      },
      "Test::Callback");
  Complete(&control, BufferView(), nullptr, /*run_inline=*/false);
  MutexLock lock(&mutex);
  while (!done) cond.Wait(&lock);
  EXPECT_EQ(thread_name.rfind("K-tp-async_rpc", 0), 0u) << thread_name;
}

TEST_F(RpcControlTest, InterimResponsesAreParsedInOrderBeforeTheFinalOne) {
  RecordingExecutor executor;
  RpcControl control;
  control.SetAcceptsInterimResponses(true);
  control.SetCallbackExecutor(&executor);
  std::vector<uint32_t> seen;
  std::vector<bool> results;
  control.SetCallback(
      [&] {
        RPCHeader message;
        results.push_back(control.ParseResponse(&message));
        seen.push_back(message.call_id());
      },
      nullptr);
  // This response carries data that the callback does not read. Leaving it unread must not disturb
  // the parsing of the responses queued behind it.
  control.InterimResponseReceived(41, 5000, Serialized(Header(1)), Bytes("skipped"), false);
  control.InterimResponseReceived(41, 5000, Serialized(Header(2)), BufferView(), false);
  EXPECT_FALSE(control.request_completed());
  Complete(&control, Serialized(Header(3)), nullptr, false);
  // Each delivery queues its own task. All three messages are waiting when the first task runs, so
  // each ParseResponse has to take exactly one, the oldest.
  ASSERT_EQ(executor.tasks.size(), 3u);
  executor.RunAll();
  EXPECT_EQ(seen, (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(results, (std::vector<bool>{true, true, true}));
}

TEST_F(RpcControlTest, WaitReturnsWithEachInterimResponse) {
  RpcControl control;
  control.SetAcceptsInterimResponses(true);
  RPCHeader response;
  control.SetResponseMessage(&response);
  // Wait has to treat an interim response as a reason to return even though the call is not
  // complete. The second Wait then blocks for, or finds, the final response and consumes its
  // bytes.
  control.InterimResponseReceived(41, 5000, Serialized(Header(1)), BufferView(), true);
  control.Wait();
  EXPECT_EQ(response.call_id(), 1u);
  std::thread completer([&] { Complete(&control, Serialized(Header(2)), nullptr, false); });
  control.Wait();
  completer.join();
  EXPECT_EQ(response.call_id(), 2u);
}

// A control that does not accept interim responses (the default: a unary call) drops them,
// whatever thread they arrive on: Wait returns the final answer, the callback runs once.
TEST_F(RpcControlTest, ControlOfAUnaryCallDropsInterimResponses) {
  for (const bool run_inline : {true, false}) {
    SCOPED_TRACE(run_inline ? "inline" : "on the executor");
    {
      RpcControl control;
      RPCHeader response;
      control.SetResponseMessage(&response);
      // If this response were kept, the Wait below would return call id 1 and the final message
      // would be left unconsumed at destruction.
      control.InterimResponseReceived(41, 5000, Serialized(Header(1)), Bytes("x"), run_inline);
      EXPECT_FALSE(control.request_completed());
      Complete(&control, Serialized(Header(3)), nullptr, run_inline);
      control.Wait();
      EXPECT_EQ(response.call_id(), 3u);
    }
    RecordingExecutor executor;
    auto control = std::make_unique<RpcControl>();
    control->SetCallbackExecutor(&executor);
    std::vector<uint32_t> seen;
    control->SetCallback(
        [&] {
          RPCHeader message;
          EXPECT_TRUE(control->ParseResponse(&message));
          seen.push_back(message.call_id());
        },
        nullptr);
    control->InterimResponseReceived(41, 5000, Serialized(Header(1)), BufferView(), run_inline);
    control->InterimResponseReceived(41, 5000, Serialized(Header(2)), BufferView(), run_inline);
    // Checks both ways a callback could have been started: queued on the executor, or run inline
    // during the delivery.
    EXPECT_TRUE(executor.tasks.empty());
    EXPECT_TRUE(seen.empty());
    Complete(control.get(), Serialized(Header(3)), nullptr, run_inline);
    // Does nothing in the inline round, where the callback already ran inside Complete, so one
    // check of seen serves both rounds.
    executor.RunAll();
    EXPECT_EQ(seen, std::vector<uint32_t>{3});
    control.reset();
  }
}

// A malformed interim response fails the call; the final response that follows must still be
// consumed by the callback's ParseResponse, or destroying the control would abort.
TEST_F(RpcControlTest, UnparsableInterimResponseFailsTheCallAndLeavesItDestructible) {
  RecordingExecutor executor;
  auto control = std::make_unique<RpcControl>();
  control->SetAcceptsInterimResponses(true);
  control->SetCallbackExecutor(&executor);
  std::vector<bool> results;
  control->SetCallback(
      [&] {
        RPCHeader message;
        results.push_back(control->ParseResponse(&message));
      },
      nullptr);
  // The single byte is a protobuf tag for a varint field with no value behind it, so parsing fails
  // on a truncated message and not merely on missing required fields.
  control->InterimResponseReceived(41, 5000, Bytes("\x08"), BufferView(), false);
  executor.RunAll();
  ASSERT_EQ(results, std::vector<bool>{false});
  Complete(control.get(), Serialized(Header(2)), nullptr, false);
  executor.RunAll();
  // The second result is false although the final message is well formed: the first failure stays
  // the outcome of the call, and ParseResponse still consumes the bytes.
  EXPECT_EQ(results, (std::vector<bool>{false, false}));
  const ErrorResponse error = control->error();
  EXPECT_EQ(error.error_type(), pbrpc::INVALID_ARGUMENTS);
  EXPECT_EQ(error.error_message().rfind("Cannot parse message data: ", 0), 0u);
  control.reset();
}

TEST_F(RpcControlTest, InterruptedWaiterRequestsCancelEverySliceUntilCompletion) {
  ShortWaitSlice short_slice(5);
  testing::LogCapture capture;
  RpcControl control;
  FakeCallControl call;
  control.RegisterCallControl(&call);
  int32_t raised_errno = 0;
  // The expected exception text is empty, so a different starting value is needed to tell an empty
  // text from no exception at all.
  std::string raised_text = "<none>";
  std::thread waiter([&] {
    testing::TestOperationContext context;
    context.Cancel();
    SetCurrentOperationContext(&context);
    try {
      control.Wait();
    } catch (const PosixErrorException& e) {
      raised_errno = e.posix_errno();
      raised_text = e.what();
    }
    // The context is a local of this thread function, so it has to be unregistered before it goes
    // out of scope.
    ClearCurrentOperationContext();
  });
  // Three requests show that the waiter asks again after each slice instead of once. With 5 ms
  // slices this takes milliseconds, where 2000 ms slices would need seconds.
  call.WaitForCancels(3);
  ErrorResponse cancelled = Error(pbrpc::CANCELLED);
  Complete(&control, BufferView(), &cancelled);
  waiter.join();

  EXPECT_EQ(raised_errno, pbrpc::POSIX_ERROR_EINTR);
  EXPECT_EQ(raised_text, "");
  EXPECT_GE(call.cancels(), 3);
  // Compared with the actual number of requests and not with three, because more slices may run
  // out before the completion arrives.
  EXPECT_EQ(capture.Count("Operation canceled, requesting RPC cancel."), call.cancels());
  // A value of one at each request shows that the waiter is counted once for its whole wait, not
  // again for each slice.
  for (int64_t blocked : call.blocked_at_cancel()) EXPECT_EQ(blocked, 1);
  EXPECT_EQ(testing::MetricValue(kBlockedGauge), 0);
}

TEST_F(RpcControlTest, CancelAndWaitDropsASuccessfulResponse) {
  auto control = std::make_unique<RpcControl>();
  FakeCallControl call;
  control->RegisterCallControl(&call);
  std::thread canceller([&] { control->CancelAndWait(); });
  // The completion is held back until the cancel request has been seen. Otherwise the call could
  // finish first, and a cancel after completion is not passed on.
  call.WaitForCancels(1);
  Complete(control.get(), Serialized(Header(8)), nullptr, false);
  canceller.join();
  EXPECT_EQ(call.blocked_at_cancel(), std::vector<int64_t>{1});
  EXPECT_EQ(testing::MetricValue(kBlockedGauge), 0);
  control.reset();  // the destructor's check of unconsumed bytes passes
}

TEST_F(RpcControlTest, CancelReachesOnlyACallInFlight) {
  RpcControl control;
  FakeCallControl call;
  control.Cancel();  // not sent yet
  control.RegisterCallControl(&call);
  control.Cancel();
  EXPECT_EQ(call.cancels(), 1);
  Complete(&control, BufferView(), nullptr);
  control.Cancel();  // completed
  EXPECT_EQ(call.cancels(), 1);
  // Returns without an exception: a cancel request does not decide the outcome, the completion
  // that arrives does.
  control.Wait();
}

bool Contains(const std::vector<rpc::CallIdPlusStartTime>& keys, uint32_t call_id,
              int64_t start_time) {
  int found = 0;
  // Each comparison adds 0 or 1. A key found twice fails the expectation below and also makes the
  // function return false.
  for (const auto& key : keys) found += key.call_id == call_id && key.start_time == start_time;
  EXPECT_LE(found, 1) << "key appended twice";
  return found == 1;
}

// The page keeps a finished call in flight until its caller is done with it; a control that
// goes without parsing (or a failed call that is never parsed) must still end the record.
TEST_F(RpcControlTest, StatusPageRecordEndsWhenTheCallerIsDone) {
  rpc::RpcStatusPage* page = rpc::RpcStatusPage::GetInstance();
  page->SetRecordingMode(rpc::RpcStatusPage::kOnDemand);
  enum class End { kWait, kCancelAndWait, kFailedErrorOnly };
  const struct {
    const char* name;
    End end;
  } kCases[] = {{"wait", End::kWait},
                {"cancel and wait", End::kCancelAndWait},
                {"failed, error read only", End::kFailedErrorOnly}};
  int64_t start_time = 900000;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The ids run from 7000 to 7002 and the start times from 901000 to 903000, so a record left by
    // an earlier case cannot satisfy a later one.
    const uint32_t call_id = 7000 + static_cast<uint32_t>(c.end);
    start_time += 1000;
    const ErrorResponse failure = Error(pbrpc::INTERNAL_SERVER_ERROR, "boom");
    const ErrorResponse* error = c.end == End::kFailedErrorOnly ? &failure : nullptr;
    // The page has to know the attempt, under the same id and start time, before the control can
    // end its record.
    page->RegisterRpcAttempt(call_id, start_time, "Test::call", call_id, "direct:h:1", nullptr,
                             1000);
    page->CompleteAttempt(call_id, start_time, "Test::call", nullptr, start_time + 10, error);
    auto in_history = [&] {
      return Contains(page->PlainHistory(), call_id, start_time) ||
             Contains(page->RetriedHistory(), call_id, start_time);
    };
    {
      RpcControl control;
      RPCHeader response;
      control.SetResponseMessage(&response);
      // Called directly because Complete uses a fixed id and start time, while the control must
      // report the key that was registered with the page.
      control.RequestCompleted(error == nullptr ? Serialized(Header(3)) : BufferView(),
                               BufferView(), error, kDescription,
                               nullptr, 10, error == nullptr, call_id, start_time, kTarget,
                               true);
      switch (c.end) {
        case End::kWait:
          control.Wait();
          EXPECT_TRUE(in_history());
          break;
        case End::kCancelAndWait:
          control.CancelAndWait();
          EXPECT_TRUE(in_history());
          break;
        case End::kFailedErrorOnly:
          // Reading the error is enough to end the record, with neither Wait nor ParseResponse.
          EXPECT_EQ(control.error().error_message(), "boom");
          EXPECT_TRUE(in_history());
          break;
      }
    }
    // Checked again after the control is gone: its destructor must not add the same key a second
    // time, which Contains would report.
    EXPECT_TRUE(in_history());
  }
  // The expectations above do not return early on failure, so the recording mode is switched off
  // for later tests in either case.
  page->SetRecordingMode(rpc::RpcStatusPage::kOff);
}

// A streaming call abandoned while interim responses are queued: the control may go only
// after the final completion, or the retry context would complete a destroyed control.
TEST_F(RpcControlTest, CancelAndWaitOfAStreamingCallWaitsForTheCompletion) {
  auto control = std::make_unique<RpcControl>();
  control->SetAcceptsInterimResponses(true);
  FakeCallControl call;
  control->RegisterCallControl(&call);
  control->InterimResponseReceived(41, 5000, Serialized(Header(1)), BufferView(), false);
  std::thread completer([&] {
    // Waiting for the cancel places the second interim response after CancelAndWait has begun.
    // Neither it nor the one queued earlier may end that wait; the final completion does.
    call.WaitForCancels(1);
    control->InterimResponseReceived(41, 5000, Serialized(Header(2)), BufferView(), false);
    Complete(control.get(), Serialized(Header(3)), nullptr, false);
  });
  control->CancelAndWait();
  EXPECT_TRUE(control->request_completed());
  // The completer still uses the control through the unique_ptr, so it has to finish before the
  // reset. The reset then passes only if the bytes of all three responses were dropped.
  completer.join();
  control.reset();
}

// Each body runs in a child process, so its abort does not end the test program and its changes to
// global state are lost. The expected texts are regular expressions, which is why literal
// parentheses are escaped.
TEST(RpcControlDeathTest, BrokenCallerContractsAreFatal) {
  const struct {
    const char* name;
    std::function<void()> run;
    const char* fatal_text;
  } kCases[] = {
      {"unconsumed response",
       [] {
         RpcControl control;
         // The completion itself succeeds. The abort comes at the closing brace, when the
         // destructor finds the unread bytes.
         Complete(&control, Serialized(Header(1)), nullptr);
       },
       "Assertion has failed response_data_.response_data_.size\\(\\) == 0"},
      {"wait with a callback",
       [] {
         RpcControl control;
         // An empty lambda is still a callable target and is accepted; a null function, as in the
         // next case, is refused by SetCallback itself.
         control.SetCallback([] {}, nullptr);
         control.Wait();
       },
       "Assertion has failed cb_ == nullptr: Can't handle for the same RPC with Wait\\(\\) and "
       "a callback"},
      {"empty callback", [] { RpcControl().SetCallback(nullptr, nullptr); },
       "Assertion has failed cb"},
      {"outcome before completion", [] { RpcControl().GetLatestTargetAndAddress(); },
       "Assertion has failed response_data_.request_completed_"},
      {"error of a successful call",
       [] {
         RpcControl control;
         Complete(&control, BufferView(), nullptr);
         control.error();
       },
       "Assertion has failed response_data_.error_.get\\(\\) != nullptr"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_DEATH(c.run(), c.fatal_text);
  }
}

}  // namespace rpc_control_test
}  // namespace kelvane

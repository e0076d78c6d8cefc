/*
 * Drives an RPC status page through the reports a client call makes and checks what it keeps and
 * renders. A call is known by its call id plus start time; its attempts are registered and
 * completed under that key, and RpcCompleted or ControlFinished then moves the key into one of two
 * bounded histories, one for retried or failed calls and one for plain successes. The recording
 * mode decides how much is kept, and the HTML and JSON views are generated from those records. The
 * fixture supplies a fake clock, messages with recognisable secrets, and pages that live until the
 * test ends.
 */
#include "rpc/rpc_status_page.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/exec_and_get_output.h"
#include "base/global_constant.h"
#include "base/secret_replace_printer.h"
#include "net/buffer_view.h"
#include "net/client_request_data.h"
#include "net/scoped_global_buffer_pool.h"
#include "registry/USERDATAMODEL.pb.h"
#include "testing/log_capture.h"
#include "testing/scoped_temp_dir.h"
#include "time/clock.h"
#include "util/logging.h"
#include "util/status_server.h"

namespace kelvane::rpc {
namespace rpc_status_page_test {

constexpr char kName[] = "UserManagement::getUser";
constexpr uint32_t kInterfaceId = 41001;
constexpr uint32_t kProcId = 5;
// The masking test searches whole rendered pages for this value and the salt, so both must be
// strings that cannot turn up in the page's own markup.
constexpr char kPassword[] = "hunter2-password-hash";
constexpr char kSalt[] = "pepper-salt";

pbrpc::RPCHeader::ErrorResponse Error(pbrpc::ErrorType type, const std::string& message) {
  pbrpc::RPCHeader::ErrorResponse error;
  error.set_error_type(type);
  error.set_error_message(message);
  return error;
}

// Owns everything a page may refer to during a test: the fake clock, both messages, the buffer
// pool and the pages themselves.
class RpcStatusPageTest : public ::testing::Test {
 protected:
  RpcStatusPageTest() {
    FakeClock::Install();
    // Time moves only when a test sets it, which is what lets the tests compare durations and
    // countdowns as exact text.
    FakeClock::SetMillis(1000000);
    request_message_.set_id("alice");
    request_message_.set_password_hash(kPassword);
    response_message_.set_id("alice");
    response_message_.set_salt(kSalt);
    response_message_.set_email("alice@example.com");
  }
  ~RpcStatusPageTest() override {
    // Destroys the pages while the fake clock is still installed; left to member destruction, they
    // would go only after Shutdown.
    pages_.clear();
    FakeClock::Shutdown();
  }

  // The fixture keeps ownership and the returned pointer stays valid until the test ends. Creating
  // a second page may move the vector's elements, but not the pages they point to.
  RpcStatusPage* NewPage(int mode, int64_t capacity = 50) {
    pages_.push_back(RpcStatusPage::Create(capacity));
    pages_.back()->SetRecordingMode(mode);
    return pages_.back().get();
  }

  // Without a message the request points at the fixture's request_message_, which outlives the
  // pages. A test that passes its own message must keep it alive for as long as the page may read
  // it.
  std::shared_ptr<ClientRequestData> Request(uint32_t call_id,
                                             const google::protobuf::Message* message = nullptr,
                                             std::vector<BufferView> data = {}) {
    return std::make_shared<ClientRequestData>(
        kInterfaceId, kProcId, call_id, /*request_id=*/call_id, /*credentials=*/nullptr,
        message != nullptr ? message : &request_message_, data, /*priority=*/0, /*trace=*/false,
        /*estimated_response_size=*/0);
  }

  // One call whose attempts fail `failures` times, then succeeds; the caller then parses
  // the response. Returns the call's key.
  CallIdPlusStartTime RunCall(RpcStatusPage* page, uint32_t call_id, int failures,
                              const std::string& target = "direct:host:9001") {
    // The key is fixed here, before the first attempt, and stays the same while attempt ids
    // change. With call_id 7 and two failures the attempts are 7, 1007 and 2007, all reported
    // under {7, start}.
    const CallIdPlusStartTime key{call_id, Clock::Get()->SteadyNow()};
    auto request = Request(call_id);
    uint32_t attempt_id = call_id;
    // Runs failures + 1 times. The last round registers its attempt without completing it, leaving
    // that to the successful completion after the loop.
    for (int i = 0; i <= failures; ++i, attempt_id += 1000) {
      // CompleteAttempt takes no attempt id of its own, so the request has to carry the current
      // one before the attempt is reported.
      request->SetCallId(attempt_id);
      page->RegisterRpcAttempt(key.call_id, key.start_time, kName, attempt_id, target, request,
                               /*timeout_ms=*/30000);
      // Gives each attempt a length of 10 ms, so that its end time is strictly later than its
      // start.
      FakeClock::SetMillis(Clock::Get()->GetSteadyCoarseMillis() + 10);
      if (i < failures) {
        const auto error = Error(pbrpc::IO_ERROR, "disk gone");
        page->CompleteAttempt(key.call_id, key.start_time, kName, request,
                              Clock::Get()->SteadyNow(), &error);
      }
    }
    // A null error reports success.
    page->CompleteAttempt(key.call_id, key.start_time, kName, request, Clock::Get()->SteadyNow(),
                          nullptr);
    // The final, non-interim report is what puts the key into a history; completing the attempt
    // alone leaves the histories as they were.
    page->RpcCompleted(key.call_id, key.start_time, /*interim=*/false, &response_message_);
    return key;
  }

  pbrpc::db::UserConfiguration request_message_;
  pbrpc::db::UserConfiguration response_message_;
  ScopedGlobalBufferPool pool_;
  std::vector<std::unique_ptr<RpcStatusPage>> pages_;  // destroyed before the pool
};

TEST_F(RpcStatusPageTest, EachModeRecordsWhatItPromises) {
  // One call with the given number of failed attempts, run on a fresh page, and what should remain
  // of it. The three text and history flags are independent because on-demand mode keeps a plain
  // success without its texts.
  struct Case {
    int mode;
    int failures;
    bool recorded;
    size_t attempts;
    const char* first_target;
    bool request_text;
    bool response_text;
    bool retried_history;
  };
  // In retried mode the first attempt is not recorded when it is registered; its failure creates
  // the record afterwards. That is why the row with one failure has two attempts, the first with
  // an unknown target and a timeout of 0.
  const Case cases[] = {
      {RpcStatusPage::kOff, 0, false, 0, "", false, false, false},
      {RpcStatusPage::kOff, 1, false, 0, "", false, false, false},
      {RpcStatusPage::kRetried, 0, false, 0, "", false, false, false},
      {RpcStatusPage::kRetried, 1, true, 2, "unknown target", true, true, true},
      {RpcStatusPage::kOnDemand, 0, true, 1, "direct:host:9001", false, false, false},
      {RpcStatusPage::kOnDemand, 1, true, 2, "direct:host:9001", true, true, true},
      {RpcStatusPage::kVerbose, 0, true, 1, "direct:host:9001", true, true, false},
      {RpcStatusPage::kVerbose, 2, true, 3, "direct:host:9001", true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("mode " + std::to_string(c.mode) + ", failures " + std::to_string(c.failures));
    RpcStatusPage* page = NewPage(c.mode);
    // The retry context builds an attempt's target text only when the page keeps it.
    EXPECT_EQ(page->RecordsAttempt(7, 7), c.mode >= RpcStatusPage::kOnDemand);
    // An attempt id that differs from the call id marks a retry, so retried mode answers true here
    // but false for the pair 7, 7 above.
    EXPECT_EQ(page->RecordsAttempt(7, 1007), c.mode != RpcStatusPage::kOff);
    const CallIdPlusStartTime key = RunCall(page, 7, c.failures);
    RpcStatusInfo info(nullptr, nullptr);
    ASSERT_EQ(page->GetRecord(key, &info), c.recorded);
    const std::vector<CallIdPlusStartTime> expected_history = {key};
    // An unrecorded call must leave no key in a history either, since such a key would point to no
    // record.
    if (!c.recorded) {
      EXPECT_TRUE(page->RetriedHistory().empty());
      EXPECT_TRUE(page->PlainHistory().empty());
      continue;
    }
    ASSERT_EQ(info.attempts().size(), c.attempts);
    EXPECT_EQ(info.attempts().front().target, c.first_target);
    EXPECT_EQ(info.attempts().front().timeout_ms,
              std::string(c.first_target) == "unknown target" ? 0 : 30000);
    // Covers every attempt but the last: in RunCall those are the ones that failed. A call without
    // failures has one attempt and skips the loop.
    for (size_t i = 0; i + 1 < info.attempts().size(); ++i) {
      EXPECT_EQ(info.attempts()[i].error, "error_type: IO_ERROR error_message: \"disk gone\"");
      EXPECT_NE(info.attempts()[i].end, 0);
    }
    EXPECT_EQ(info.attempts().back().error, "");
    EXPECT_NE(info.attempts().back().end, 0);
    // With two failures this is 7 + 2000 = 2007, the id of the third attempt.
    EXPECT_EQ(info.attempts().back().call_id, 7u + 1000 * c.failures);
    EXPECT_EQ(!info.request_text().empty(), c.request_text);
    // Tells "no data" from "not kept": 0 means the request was captured and carried no buffers, -1
    // that it was not captured.
    EXPECT_EQ(info.data_size(), c.request_text ? 0 : -1);
    EXPECT_EQ(!info.response_text().empty(), c.response_text);
    // A finished call belongs to exactly one history, so the two sizes always add up to 1 here.
    EXPECT_EQ(page->RetriedHistory().size(), c.retried_history ? 1u : 0u);
    EXPECT_EQ(page->PlainHistory().size(), c.retried_history ? 0u : 1u);
    EXPECT_EQ(c.retried_history ? page->RetriedHistory() : page->PlainHistory(),
              expected_history);
  }
}

// Only a registration or a failed attempt creates a record. Even in verbose mode, a success and
// the final reports for an unknown key are ignored.
TEST_F(RpcStatusPageTest, ASuccessWithoutRegistrationCreatesNothing) {
  RpcStatusPage* page = NewPage(RpcStatusPage::kVerbose);
  page->CompleteAttempt(3, 100, kName, Request(3), 200, nullptr);
  page->RpcCompleted(3, 100, false, &response_message_);
  page->ControlFinished(3, 100);
  EXPECT_EQ(page->record_count(), 0);
  EXPECT_TRUE(page->PlainHistory().empty());
}

TEST_F(RpcStatusPageTest, FullHistoryEvictsItsOldestRecordOnly) {
  RpcStatusPage* page = NewPage(RpcStatusPage::kOnDemand, /*capacity=*/3);
  // This is the oldest call of all, yet it survives the evictions below because each history has
  // its own capacity.
  const CallIdPlusStartTime retried = RunCall(page, 1, 1);
  std::vector<CallIdPlusStartTime> plain;
  // Four plain calls against a capacity of 3 push out the first, id 10. Three plain records and
  // the retried one make the count of 4 checked below.
  for (uint32_t id = 10; id < 14; ++id) plain.push_back(RunCall(page, id, 0));
  EXPECT_EQ(page->PlainHistory(),
            (std::vector<CallIdPlusStartTime>{plain[1], plain[2], plain[3]}));
  RpcStatusInfo info(nullptr, nullptr);
  EXPECT_FALSE(page->GetRecord(plain[0], &info));
  EXPECT_TRUE(page->GetRecord(plain[1], &info));
  EXPECT_EQ(page->RetriedHistory(), std::vector<CallIdPlusStartTime>{retried});
  EXPECT_TRUE(page->GetRecord(retried, &info));
  EXPECT_EQ(page->record_count(), 4);

  // With capacity 0 a call is still tracked while it runs, but its record goes as soon as it
  // finishes, whether or not it was retried.
  RpcStatusPage* keeps_none = NewPage(RpcStatusPage::kVerbose, /*capacity=*/0);
  RunCall(keeps_none, 1, 0);
  RunCall(keeps_none, 2, 1);
  EXPECT_EQ(keeps_none->record_count(), 0);
  EXPECT_TRUE(keeps_none->PlainHistory().empty());
}

TEST_F(RpcStatusPageTest, EvictingAKeyWhoseRecordWasClearedIsLogged) {
  // The logger outlives this test, so its level is saved and put back at the end. The checks in
  // between are all EXPECTs, which do not return early, so a failed one still reaches the restore.
  const int saved_level = Logging::Get()->verbosity();
  Logging::Get()->SetLogLevel(kLogInfo);
  testing::LogCapture log;
  RpcStatusPage* page = NewPage(RpcStatusPage::kOnDemand, /*capacity=*/1);
  RunCall(page, 21, 0);
  page->Clear();
  EXPECT_EQ(page->record_count(), 0);
  EXPECT_EQ(page->PlainHistory().size(), 1u);  // Clear leaves the histories
  // The history holds one key, so finishing call 22 evicts key 21, whose record Clear has already
  // removed. The page must log that and carry on, keeping the record of 22.
  RunCall(page, 22, 0);
  EXPECT_EQ(log.Count("Cannot remove old RPC in status page (call_id=21): call id not registered"),
            1);
  EXPECT_EQ(page->record_count(), 1);
  Logging::Get()->SetLogLevel(saved_level);
}

TEST_F(RpcStatusPageTest, ARepeatedFinalReportKeepsOneHistoryEntry) {
  // Capacity 2 leaves room for a duplicate key to show up; with capacity 1 the eviction would hide
  // it.
  RpcStatusPage* page = NewPage(RpcStatusPage::kOnDemand, /*capacity=*/2);
  const CallIdPlusStartTime key = RunCall(page, 5, 1);
  page->RpcCompleted(key.call_id, key.start_time, false, nullptr);
  page->ControlFinished(key.call_id, key.start_time);
  EXPECT_EQ(page->RetriedHistory(), std::vector<CallIdPlusStartTime>{key});
}

TEST_F(RpcStatusPageTest, ControlFinishedMovesUnparsedCallsToTheHistory) {
  RpcStatusPage* page = NewPage(RpcStatusPage::kOnDemand, /*capacity=*/2);
  // Calls whose callers never parse a response: without ControlFinished each would stay
  // in the table for ever.
  std::vector<CallIdPlusStartTime> keys;
  // Odd ids succeed and even ids fail, ten of each. Every history keeps its last two, so 4 records
  // remain: ids 17 and 19 (keys[16], keys[18]) as plain, 18 and 20 as failed. A failure counts for
  // the retried history even without a second attempt.
  for (uint32_t id = 1; id <= 20; ++id) {
    const CallIdPlusStartTime key{id, 5000 + id};
    auto request = Request(id);
    page->RegisterRpcAttempt(key.call_id, key.start_time, kName, id, "target", request, 1000);
    if (id % 2 == 0) {
      const auto error = Error(pbrpc::NETWORK_ERROR, "refused");
      page->CompleteAttempt(key.call_id, key.start_time, kName, request, 9000, &error);
    } else {
      page->CompleteAttempt(key.call_id, key.start_time, kName, request, 9000, nullptr);
    }
    page->ControlFinished(key.call_id, key.start_time);
    keys.push_back(key);
  }
  EXPECT_EQ(page->record_count(), 4);
  EXPECT_EQ(page->PlainHistory(), (std::vector<CallIdPlusStartTime>{keys[16], keys[18]}));
  EXPECT_EQ(page->RetriedHistory(), (std::vector<CallIdPlusStartTime>{keys[17], keys[19]}));
}

// An in-flight record normally has its request printed when a page is generated, by reading the
// caller's message. ControlFinished ends that permission, even though the attempt itself has not
// ended.
TEST_F(RpcStatusPageTest, RecordsOfAFinishedCallerNeverReadItsRequestMessageAgain) {
  RpcStatusPage* page = NewPage(RpcStatusPage::kOnDemand);
  auto message = std::make_unique<pbrpc::db::UserConfiguration>();
  message->set_id("short-lived");
  auto request = Request(8, message.get());
  // Cancelled before the attempt ended: the record stays in flight.
  page->RegisterRpcAttempt(8, 100, kName, 8, "target", request, 1000);
  // Has to come before the message is destroyed. The request object is still alive and still
  // refers to that message, so a page that went on reading it would use freed memory.
  page->ControlFinished(8, 100);
  message.reset();  // the caller is gone, and so is its request
  const std::string html = page->GenerateStatusPage("");
  const std::string json = page->GenerateJson("");
  // The record is still listed as waiting; it has only lost its request text, in both views.
  EXPECT_NE(html.find("waiting for response"), std::string::npos);
  EXPECT_EQ(html.find("short-lived"), std::string::npos);
  EXPECT_EQ(json.find("\"request\""), std::string::npos);
}

TEST_F(RpcStatusPageTest, InterimResponsesMarkStreamingAndOnlyTheFinalOneFinishes) {
  RpcStatusPage* page = NewPage(RpcStatusPage::kOnDemand);
  auto request = Request(9);
  page->RegisterRpcAttempt(9, 100, kName, 9, "target", request, 1000);
  // An interim response can arrive while the attempt is still open. It marks the call as streaming
  // but must not finish it, so the history stays empty until the final report.
  page->RpcCompleted(9, 100, /*interim=*/true, &response_message_);
  EXPECT_TRUE(page->PlainHistory().empty());
  page->CompleteAttempt(9, 100, kName, request, Clock::Get()->SteadyNow(), nullptr);
  page->RpcCompleted(9, 100, /*interim=*/false, &response_message_);
  EXPECT_EQ(page->PlainHistory(), (std::vector<CallIdPlusStartTime>{{9, 100}}));
  const std::string html = page->GenerateStatusPage("");
  EXPECT_NE(html.find("(41001/5, streaming RPC)"), std::string::npos);
  // On-demand mode keeps no response text for an ordinary success, but a streaming call does show
  // its last response.
  EXPECT_NE(html.find("<tr><td>Last Response:</td>"), std::string::npos);
  EXPECT_NE(html.find("alice@example.com"), std::string::npos);
}

TEST_F(RpcStatusPageTest, SecretsAreMaskedInEveryView) {
  RpcStatusPage* page = NewPage(RpcStatusPage::kVerbose);
  auto request = Request(11);
  page->RegisterRpcAttempt(11, 100, kName, 11, "target", request, 1000);
  // Captured while the request is still printed from the live message, so masking is checked on
  // that path as well as on the text stored at completion.
  const std::string in_flight = page->GenerateStatusPage("") + page->GenerateJson("");
  page->CompleteAttempt(11, 100, kName, request, Clock::Get()->SteadyNow(), nullptr);
  page->RpcCompleted(11, 100, false, &response_message_);
  const std::string finished = page->GenerateStatusPage("") + page->GenerateJson("");
  for (const std::string& text : {in_flight, finished}) {
    EXPECT_EQ(text.find(kPassword), std::string::npos);
    // Finding the mask shows that the field was printed and replaced, not just left out.
    EXPECT_NE(text.find(kSecretMask), std::string::npos);
  }
  // The salt exists only in the response, so it can be checked only once the call has finished.
  // The e-mail address below proves that the response was really printed.
  EXPECT_EQ(finished.find(kSalt), std::string::npos);
  EXPECT_NE(finished.find("alice@example.com"), std::string::npos);
}

// Names, targets and error messages come from outside the page. HTML output has to escape them,
// while JSON has to give back the original characters after parsing.
TEST_F(RpcStatusPageTest, OutsideTextIsEscapedInHtmlAndRawInJson) {
  RpcStatusPage* page = NewPage(RpcStatusPage::kVerbose);
  static constexpr char kBadName[] = "Svc::<b>get</b>";
  const std::string bad_target = "direct:<img src=x onerror=alert(1)>:1";
  auto request = Request(12);
  page->RegisterRpcAttempt(12, 100, kBadName, 12, bad_target, request, 1000);
  const auto error = Error(pbrpc::INTERNAL_SERVER_ERROR, "<script>alert(2)</script>");
  page->CompleteAttempt(12, 100, kBadName, request, Clock::Get()->SteadyNow(), &error);
  const std::string html = page->GenerateStatusPage("");
  EXPECT_EQ(html.find("<b>get"), std::string::npos);
  EXPECT_EQ(html.find("<img"), std::string::npos);
  EXPECT_EQ(html.find("<script>"), std::string::npos);
  EXPECT_NE(html.find("Svc::&lt;b&gt;get&lt;/b&gt; (41001/5)"), std::string::npos);
  EXPECT_NE(html.find("CallId 12: direct:&lt;img src=x onerror=alert(1)&gt;:1, "),
            std::string::npos);
  EXPECT_NE(html.find(" -> error_type: INTERNAL_SERVER_ERROR error_message: "
                      "&quot;&lt;script&gt;alert(2)&lt;/script&gt;&quot; (duration: "),
            std::string::npos);
  const nlohmann::json json = nlohmann::json::parse(page->GenerateJson(""));
  // The record appears as finished although no final report was made: the views group a call by
  // the outcome of its attempts, not by whether its key has reached a history.
  const nlohmann::json& record = json["finished-with-error"].at(0);
  EXPECT_EQ(record["name"], kBadName);
  EXPECT_EQ(record["attempts"].at(0)["target"], bad_target);
}

TEST_F(RpcStatusPageTest, JsonGroupsRecordsAndParsesWithAnIndependentParser) {
  RpcStatusPage* page = NewPage(RpcStatusPage::kOnDemand);
  EXPECT_EQ(page->GenerateJson(""),
            "{\"finished-success\":[],\"finished-with-error\":[],\"in-flight\":[]}");

  RunCall(page, 1, 0);
  // These bytes are not valid UTF-8, which the JSON parser below rejects, so the page has to make
  // them representable before writing them out. The hyphen also ends the hex escape, which would
  // otherwise take in following hex digits.
  RunCall(page, 2, 1, std::string("direct:\xff\xfe-not-utf8:1"));  // outside bytes
  std::vector<BufferView> data = {BufferView::CreateOwned(100), BufferView::CreateOwned(28)};
  auto request = Request(3, nullptr, data);
  page->RegisterRpcAttempt(3, Clock::Get()->SteadyNow(), kName, 3, "direct:h:1", request, 2500);
  const std::string text = page->GenerateJson("/anything");

  const nlohmann::json json = nlohmann::json::parse(text);
  ASSERT_EQ(json["finished-success"].size(), 1u);
  ASSERT_EQ(json["finished-with-error"].size(), 1u);
  ASSERT_EQ(json["in-flight"].size(), 1u);
  const nlohmann::json& flying = json["in-flight"][0];
  EXPECT_EQ(flying["name"], kName);
  EXPECT_EQ(flying["interface-id"], kInterfaceId);
  EXPECT_EQ(flying["proc-id"], kProcId);
  EXPECT_NE(flying["header"].get<std::string>().find("call_id: 3"), std::string::npos);
  EXPECT_NE(flying["request"].get<std::string>().find("id: \"alice\""), std::string::npos);
  // 2500 ms times 1,000,000 gives 2,500,000,000 ns.
  EXPECT_EQ(flying["attempts"][0]["request-timeout-ns"], 2500000000);
  // Optional values are left out rather than written as zero or empty: no end time while in
  // flight, no error for a successful attempt, no request when none was kept.
  EXPECT_FALSE(flying["attempts"][0].contains("end-ns"));
  const nlohmann::json& failed = json["finished-with-error"][0];
  ASSERT_EQ(failed["attempts"].size(), 2u);
  EXPECT_EQ(failed["attempts"][0]["error"], "error_type: IO_ERROR error_message: \"disk gone\"");
  EXPECT_FALSE(failed["attempts"][1].contains("error"));
  EXPECT_GT(failed["attempts"][1]["end-ns"].get<int64_t>(),
            failed["attempts"][1]["start-ns"].get<int64_t>());
  EXPECT_FALSE(json["finished-success"][0].contains("request"));

  testing::ScopedTempDir dir;
  const std::string path = dir.WriteFile("rpc.json", text);
  // A second parser guards against leniencies of the first. json.tool exits with a non-zero status
  // on malformed input; the test needs python3 on the path.
  const ExecOutput parsed =
      ExecAndGetOutput({"python3", "-m", "json.tool", path}, std::chrono::seconds(60));
  EXPECT_EQ(parsed.status, 0) << parsed.stderr_text;
  EXPECT_NE(parsed.stdout_text.find("\"in-flight\""), std::string::npos);
}

TEST_F(RpcStatusPageTest, SubUrisSwitchTheModeAndOffEmptiesEverything) {
  RpcStatusPage* page = NewPage(RpcStatusPage::kOnDemand);
  // Only the exact sub-URI selects JSON; a longer path falls back to HTML.
  EXPECT_EQ(page->GetContentType("/json"), kJson);
  EXPECT_EQ(page->GetContentType("/json/x"), kHtml);
  EXPECT_EQ(page->GetContentType(""), kHtml);
  EXPECT_TRUE(page->IsHidden());

  struct Case {
    const char* sub_uri;
    int mode;
    const char* bold;
  };
  // The order matters, as all cases share one page: the empty and the unknown sub-URI must keep
  // the verbose mode that the first case set.
  const Case cases[] = {
      {"/verbose", RpcStatusPage::kVerbose, "<td><b>everything</b></td>"},
      {"", RpcStatusPage::kVerbose, "<td><b>everything</b></td>"},
      {"/nonsense", RpcStatusPage::kVerbose, "<td><b>everything</b></td>"},
      {"/retried", RpcStatusPage::kRetried, "<td><b>retried</b></td>"},
      {"/ondemand", RpcStatusPage::kOnDemand, "<td><b>on-demand</b></td>"},
  };
  // Indexed by the numeric value of the recording mode, from off (0) to verbose (3), so the order
  // must follow those values.
  const char* const links[] = {"<td><a href=\"/rpc/off\">disabled</a></td>",
                               "<td><a href=\"/rpc/retried\">retried</a></td>",
                               "<td><a href=\"/rpc/ondemand\">on-demand</a></td>",
                               "<td><a href=\"/rpc/verbose\">everything</a></td>"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sub_uri);
    const std::string html = page->GenerateStatusPage(c.sub_uri);
    EXPECT_EQ(page->recording_mode(), c.mode);
    EXPECT_NE(html.find(c.bold), std::string::npos);
    // The current mode is shown in bold and without a link; the other three must be links.
    for (int mode = 0; mode < 4; ++mode) {
      EXPECT_EQ(html.find(links[mode]) != std::string::npos, mode != c.mode) << links[mode];
    }
  }

  // The last case left the page in on-demand mode, so the plain call and the retried one are both
  // recorded.
  RunCall(page, 1, 0);
  RunCall(page, 2, 1);
  EXPECT_NE(page->GenerateStatusPage("").find("(2 RPCs):</div>"), std::string::npos);
  // Switching off takes effect before the page is rendered, so this same response already shows 0
  // RPCs. Unlike Clear, it empties the histories too.
  const std::string off = page->GenerateStatusPage("/off");
  EXPECT_EQ(page->recording_mode(), RpcStatusPage::kOff);
  EXPECT_NE(off.find("(0 RPCs):</div>"), std::string::npos);
  EXPECT_NE(off.find("<div><h3>RPCs in flight</h3><h3>Last 50 finished RPCs with retries or "
                     "error</h3></div><div><h3>Last 50 finished RPCs w/o retries</h3></div>"),
            std::string::npos);
  EXPECT_TRUE(page->RetriedHistory().empty());
  EXPECT_TRUE(page->PlainHistory().empty());
  RunCall(page, 3, 1);  // nothing is recorded while off
  page->GenerateStatusPage("/verbose");
  EXPECT_EQ(page->record_count(), 0);
}

TEST_F(RpcStatusPageTest, TheStatusServerRoutesSubUrisToThePage) {
  RpcStatusPage* page = NewPage(RpcStatusPage::kOff);
  StatusServer server;
  server.Register(page);
  std::string content_type;
  // The server matches the page's own path and hands over the rest, "/ondemand", which switches
  // the mode just as a direct call would.
  const std::string html = server.HandleRequest("/rpc/ondemand", &content_type);
  EXPECT_EQ(content_type, "text/html");
  EXPECT_EQ(page->recording_mode(), RpcStatusPage::kOnDemand);
  EXPECT_NE(html.find("<td><b>on-demand</b></td>"), std::string::npos);
  RunCall(page, 1, 0);
  const std::string json = server.HandleRequest("/rpc/json", &content_type);
  EXPECT_EQ(content_type, "application/json");
  EXPECT_EQ(nlohmann::json::parse(json)["finished-success"].size(), 1u);
  // Fetching the JSON view must not change the recording mode.
  EXPECT_EQ(page->recording_mode(), RpcStatusPage::kOnDemand);
  EXPECT_EQ(server.RenderLandingMenu(/*show_all=*/false).find("/rpc"), std::string::npos);
  server.Unregister(page);
}

TEST_F(RpcStatusPageTest, InFlightAttemptsCountDownToANegativeTimeout) {
  RpcStatusPage* page = NewPage(RpcStatusPage::kOnDemand);
  const int64_t start = Clock::Get()->SteadyNow();
  page->RegisterRpcAttempt(4, start, kName, 4, "direct:h:1", Request(4), /*timeout_ms=*/2000);
  // 500 ms into a timeout of 2000 ms leaves 1s 500ms. The further 2000 ms below make 2500 ms
  // elapsed, hence -500ms: an overdue attempt stays in flight until it is reported.
  FakeClock::SetMillis(Clock::Get()->GetSteadyCoarseMillis() + 500);
  std::string html = page->GenerateStatusPage("");
  EXPECT_NE(html.find("waiting for response, timeout in 1s 500ms\n"), std::string::npos);
  EXPECT_NE(html.find("(duration: 500ms)</div>"), std::string::npos);
  // The request of an in-flight call is printed on demand.
  EXPECT_NE(html.find("<div class=\"rpc_request rpc_protobuf\">id: &quot;alice&quot;"),
            std::string::npos);
  FakeClock::SetMillis(Clock::Get()->GetSteadyCoarseMillis() + 2000);
  html = page->GenerateStatusPage("");
  EXPECT_NE(html.find("waiting for response, timeout in -500ms\n"), std::string::npos);

  // Completion after the timeout still counts as a success, with both the duration and the
  // exceeded timeout shown. The request is a new object, so the attempt is not matched by the
  // request's address.
  page->CompleteAttempt(4, start, kName, Request(4), Clock::Get()->SteadyNow(), nullptr);
  html = page->GenerateStatusPage("");
  EXPECT_NE(html.find(" -> success (duration: 2s 500ms, timeout 2s)\n"), std::string::npos);
}

TEST_F(RpcStatusPageTest, BlocksAreGroupedAndNewestFirst) {
  RpcStatusPage* page = NewPage(RpcStatusPage::kOnDemand);
  static constexpr char kOld[] = "Svc::oldPlain";
  static constexpr char kNew[] = "Svc::newPlain";
  static constexpr char kFailed[] = "Svc::failed";
  static constexpr char kFlying[] = "Svc::flying";
  const auto error = Error(pbrpc::IO_ERROR, "x");
  page->RegisterRpcAttempt(1, 100, kOld, 1, "t", Request(1), 1000);
  page->CompleteAttempt(1, 100, kOld, Request(1), 150, nullptr);
  page->RegisterRpcAttempt(2, 300, kNew, 2, "t", Request(2), 1000);
  page->CompleteAttempt(2, 300, kNew, Request(2), 350, nullptr);
  // Never registered: the error alone creates this record, which is why its target is unknown in
  // the last check.
  page->CompleteAttempt(3, 200, kFailed, Request(3), 250, &error);
  // Has the earliest start time of all but must come first on the page, since grouping takes
  // precedence over time.
  page->RegisterRpcAttempt(4, 50, kFlying, 4, "t", Request(4), 1000);
  const std::string html = page->GenerateStatusPage("");
  const size_t flying = html.find(kFlying);
  const size_t failed = html.find(kFailed);
  const size_t newer = html.find(kNew);
  const size_t older = html.find(kOld);
  // A missing text gives npos, the largest size_t, which fails as the left side of a less-than
  // check. The oldest name appears only on the right, where npos would pass, so it needs its own
  // check.
  ASSERT_NE(older, std::string::npos);
  EXPECT_LT(html.find("<h3>RPCs in flight</h3>"), flying);
  EXPECT_LT(flying, html.find("finished RPCs with retries or error</h3>"));
  EXPECT_LT(html.find("finished RPCs with retries or error</h3>"), failed);
  EXPECT_LT(failed, html.find("finished RPCs w/o retries</h3>"));
  EXPECT_LT(html.find("finished RPCs w/o retries</h3>"), newer);
  EXPECT_LT(newer, older);
  EXPECT_NE(html.find("Attempt 1, CallId 3: unknown target, "), std::string::npos);
}

TEST_F(RpcStatusPageTest, VerbosityOptionSetsOnlyValidModes) {
  RpcStatusPage* page = NewPage(RpcStatusPage::kOff);
  struct Case {
    const char* value;
    int mode;
  };
  // The page keeps its mode between cases: "7" and "-1" are out of range and must leave the 2 set
  // before them. Ending with "1" leaves the process-wide option at its default value for later
  // tests.
  const Case cases[] = {{"2", 2}, {"7", 2}, {"-1", 2}, {"3", 3}, {"0", 0}, {"1", 1}};
  for (const Case& c : cases) {
    ASSERT_TRUE(SetGlobalConstantValue("rpc_status_page_verbosity", c.value));
    page->ApplyVerbosityOption();
    EXPECT_EQ(page->recording_mode(), c.mode) << c.value;
  }
  EXPECT_EQ(GetGlobalConstantDefaultValue("rpc_status_page_verbosity"), "1");
  EXPECT_EQ(GetGlobalConstantDefaultValue("rpc_trace_size"), "50");
}

TEST_F(RpcStatusPageTest, HistoryCapacityOutsideItsRangeIsRefused) {
  // 65534 is the largest capacity accepted. The value 1 << 40 has all its low 32 bits zero, so a
  // check made after narrowing would take it for 0 and let it through.
  for (int64_t capacity : {int64_t{-1}, int64_t{65535}, int64_t{1} << 40}) {
    EXPECT_THROW(RpcStatusPage::Create(capacity), std::runtime_error) << capacity;
  }
  EXPECT_EQ(RpcStatusPage::Create(65534)->history_capacity(), 65534);
  EXPECT_EQ(RpcStatusPage::GetInstance(), RpcStatusPage::GetInstance());
}

TEST_F(RpcStatusPageTest, ConcurrentReportsAndPagesKeepTheTableBounded) {
  RpcStatusPage* page = NewPage(RpcStatusPage::kVerbose, /*capacity=*/8);
  constexpr int kThreads = 4;
  constexpr uint32_t kCalls = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (uint32_t i = 0; i < kCalls; ++i) {
        // Gives each thread its own range, 1 to 300 for the first and 901 to 1200 for the last, so
        // no two calls share a key. Retry ids start above 100000 and cannot collide with them.
        const uint32_t id = t * kCalls + i + 1;
        const int64_t start = id;
        auto request = Request(id);
        page->RegisterRpcAttempt(id, start, kName, id, "t", request, 1000);
        // Every third call fails once and is retried, 100 per thread. That makes 400 retried and
        // 800 plain calls, far more than either history holds.
        if (i % 3 == 0) {
          const auto error = Error(pbrpc::IO_ERROR, "x");
          page->CompleteAttempt(id, start, kName, request, start + 1, &error);
          page->RegisterRpcAttempt(id, start, kName, id + 100000, "t", request, 1000);
        }
        page->CompleteAttempt(id, start, kName, request, start + 2, nullptr);
        // Alternates the two ways a call can finish, so both compete with the rendering below.
        if (i % 2 == 0) {
          page->RpcCompleted(id, start, false, &response_message_);
        } else {
          page->ControlFinished(id, start);
        }
      }
    });
  }
  // Pages are generated while the workers report; each must be complete and well formed whatever
  // state it catches.
  for (int i = 0; i < 20; ++i) {
    EXPECT_TRUE(nlohmann::json::accept(page->GenerateJson("")));
    EXPECT_NE(page->GenerateStatusPage("").find(" RPCs):</div>"), std::string::npos);
  }
  for (std::thread& thread : threads) thread.join();
  // Counted after the join, when every call has finished and none is in flight: 8 records from
  // each history make 16.
  EXPECT_EQ(page->record_count(), 16);
  EXPECT_EQ(page->PlainHistory().size(), 8u);
  EXPECT_EQ(page->RetriedHistory().size(), 8u);
}

}  // namespace rpc_status_page_test
}  // namespace kelvane::rpc

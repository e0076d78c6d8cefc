// The target selector over a scripted resolver: endpoint and target moves after failures,
// stale reports and answers, redirects, target-list changes, unresolvable targets, answers
// from another thread and the destructor's wait for a resolution in flight.
#include "rpc/rpc_target_selector.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "rpc/target_resolver.h"
#include "testing/log_capture.h"
#include "testing/recording_target_resolver.h"
#include "threads/mutex.h"

namespace kelvane::rpc {
namespace rpc_target_selector_test {

ServiceEndpoint Endpoint(const std::string& address, uint16_t port, char encryption = 'P') {
  return ServiceEndpoint(address, port, encryption, /*use_rdma=*/false);
}

const ServiceEndpoint kE1 = Endpoint("10.0.0.1", 7861, 'E');
const ServiceEndpoint kE2 = Endpoint("10.0.0.2", 7861);
const ServiceEndpoint kE3 = Endpoint("10.0.0.3", 7861);
const ServiceEndpoint kF1 = Endpoint("10.0.1.1", 7862);

// Answers ResolveTarget from a script: at once, or (when deferred) only when the test calls
// AnswerNext, from whichever thread it likes. Records what the selector asks of it.
class ScriptedResolver : public testing::RecordingTargetResolver {
 public:
  struct Answer {
    ResolveTargetResult result = ResolveTargetResult::RESOLVED;
    ServiceEndpoints endpoints;
  };

  void Script(const std::string& target, Answer answer) {
    MutexLock lock(&mutex_);
    answers_[target] = std::move(answer);
  }
  void set_deferred(bool deferred) {
    MutexLock lock(&mutex_);
    deferred_ = deferred;
  }
  // Whether ResolveHeldTarget answers with the scripted answers, so that ResolveTarget is
  // not asked; false answers none.
  void set_held(bool held) {
    MutexLock lock(&mutex_);
    held_ = held;
  }
  // The order MaybeReorderTargets answers with; identity when unset.
  void set_preferred_order(std::vector<std::string> order) {
    MutexLock lock(&mutex_);
    preferred_order_ = std::move(order);
  }

  void ResolveTarget(const std::string& target, ResolveTargetCallback callback) override {
    Answer answer;
    {
      MutexLock lock(&mutex_);
      resolved_.push_back(target);
      if (deferred_) {
        pending_.emplace_back(target, std::move(callback));
        return;
      }
      answer = answers_[target];  // an unscripted target: RESOLVED without endpoints
    }
    callback(target, answer.result, answer.endpoints);
  }
  bool ResolveHeldTarget(const std::string& target, ResolveTargetResult* result,
                         ServiceEndpoints* endpoints) override {
    MutexLock lock(&mutex_);
    if (!held_) return false;
    const Answer& answer = answers_[target];
    *result = answer.result;
    *endpoints = answer.endpoints;
    return true;
  }
  // Answers the oldest deferred resolution with `answer`.
  void AnswerNext(const Answer& answer) {
    std::pair<std::string, ResolveTargetCallback> next;
    {
      MutexLock lock(&mutex_);
      ASSERT_FALSE(pending_.empty());
      next = std::move(pending_.front());
      pending_.pop_front();
    }
    next.second(next.first, answer.result, answer.endpoints);
  }
  std::vector<std::string> MaybeReorderTargets(std::vector<std::string> targets) override {
    MutexLock lock(&mutex_);
    return preferred_order_.empty() ? targets : preferred_order_;
  }

  std::vector<std::string> resolved() {
    MutexLock lock(&mutex_);
    return resolved_;
  }

 private:
  Mutex mutex_;
  std::map<std::string, Answer> answers_;                                // guarded by mutex_
  bool deferred_ = false;                                                // guarded by mutex_
  bool held_ = false;                                                    // guarded by mutex_
  std::vector<std::string> preferred_order_;                             // guarded by mutex_
  std::deque<std::pair<std::string, ResolveTargetCallback>> pending_;  // guarded by mutex_
  std::vector<std::string> resolved_;                                    // guarded by mutex_
};

// What one ResolveCurrentTarget handed its caller, and how often it called back.
class Outcome {
 public:
  RpcTargetSelector::TargetCallback Callback() {
    return [this](const std::string& target, const ServiceEndpoint& endpoint) {
      MutexLock lock(&mutex_);
      ++calls_;
      target_ = target;
      endpoint_ = endpoint;
      cv_.NotifyAll();
    };
  }
  void WaitForCall() {
    MutexLock lock(&mutex_);
    while (calls_ == 0) cv_.Wait(&lock);
  }
  int calls() {
    MutexLock lock(&mutex_);
    return calls_;
  }
  std::string target() {
    MutexLock lock(&mutex_);
    return target_;
  }
  ServiceEndpoint endpoint() {
    MutexLock lock(&mutex_);
    return endpoint_;
  }

 private:
  Mutex mutex_;
  ConditionVariable cv_;
  int calls_ = 0;  // guarded by mutex_
  std::string target_;
  ServiceEndpoint endpoint_;
};

// Resolves the current target once and returns what the caller was handed.
std::pair<std::string, ServiceEndpoint> Resolve(RpcTargetSelector* selector) {
  Outcome outcome;
  selector->ResolveCurrentTarget(outcome.Callback(), nullptr);
  EXPECT_EQ(outcome.calls(), 1);
  return {outcome.target(), outcome.endpoint()};
}

class RpcTargetSelectorTest : public ::testing::Test {
 protected:
  RpcTargetSelectorTest() {
    resolver_.Script("A", {ResolveTargetResult::RESOLVED, {kE1, kE2, kE3}});
    resolver_.Script("B", {ResolveTargetResult::RESOLVED, {kF1}});
  }

  ScriptedResolver resolver_;
};

TEST_F(RpcTargetSelectorTest, WalksTheEndpointsOfEachTargetThenTheNextTargetCyclically) {
  RpcTargetSelector selector(&resolver_, {"A", "B"});
  EXPECT_EQ(selector.ToString(), "A,B[c: A;  c: :0]");

  auto [target, endpoint] = Resolve(&selector);
  EXPECT_EQ(target, "A");
  EXPECT_EQ(endpoint.ToString(), "10.0.0.1:7861");
  EXPECT_EQ(endpoint.traffic_encryption(), 'E');
  EXPECT_EQ(selector.GetEndpointCount(), 3);
  EXPECT_EQ(selector.ToString(), "A,B[c: A; 10.0.0.2:7861,10.0.0.3:7861 c: 10.0.0.1:7861]");

  // A known endpoint is handed out without asking the resolver again.
  EXPECT_EQ(Resolve(&selector).second.ToString(), "10.0.0.1:7861");
  EXPECT_EQ(resolver_.resolved(), (std::vector<std::string>{"A"}));

  const std::vector<std::pair<std::string, std::string>> walk = {
      {"A", "10.0.0.2:7861"}, {"A", "10.0.0.3:7861"}, {"B", "10.0.1.1:7862"},
      {"A", "10.0.0.1:7861"}};
  for (const auto& [expected_target, expected_endpoint] : walk) {
    const auto [failed_target, failed_endpoint] = Resolve(&selector);
    selector.MoveToNextEndpoint(failed_target, failed_endpoint, /*invalidate=*/false);
    const auto [next_target, next_endpoint] = Resolve(&selector);
    EXPECT_EQ(next_target, expected_target);
    EXPECT_EQ(next_endpoint.ToString(), expected_endpoint);
  }
  // Each target was resolved again only when the selector came back to it.
  EXPECT_EQ(resolver_.resolved(), (std::vector<std::string>{"A", "B", "A"}));
  EXPECT_TRUE(resolver_.invalidated().empty());
}

// Failure reports against targets A, B, C while A is current on 10.0.0.1 with 10.0.0.2 left.
TEST_F(RpcTargetSelectorTest, FailureReportsAboutWhatWasLeftAreIgnored) {
  const std::string unchanged = "A,B,C[c: A; 10.0.0.2:7861 c: 10.0.0.1:7861]";
  const std::string moved_on = "A,B,C[c: A;  c: 10.0.0.2:7861]";
  struct Case {
    const char* name;
    std::string failed_target;
    ServiceEndpoint failed_endpoint;
    bool invalidate;
    std::string state_after;
    std::vector<std::string> invalidated;
    bool a_is_last_failed;  // what a redirect back to A then reports
  };
  const Case cases[] = {
      {"the current endpoint", "A", kE1, false, moved_on, {}, true},
      {"the current endpoint, invalidating", "A", kE1, true, moved_on, {"A"}, true},
      {"another target", "B", kE1, true, unchanged, {}, false},
      {"an endpoint already left", "A", kE3, true, unchanged, {}, true},
      {"no target and no endpoint", "", ServiceEndpoint(), false, moved_on, {}, false},
      {"the target without endpoint", "A", ServiceEndpoint(), false, moved_on, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedResolver resolver;
    resolver.Script("A", {ResolveTargetResult::RESOLVED, {kE1, kE2}});
    RpcTargetSelector selector(&resolver, {"A", "B", "C"});
    Resolve(&selector);
    ASSERT_EQ(selector.ToString(), unchanged);

    selector.MoveToNextEndpoint(c.failed_target, c.failed_endpoint, c.invalidate);
    EXPECT_EQ(selector.ToString(), c.state_after);
    EXPECT_EQ(resolver.invalidated(), c.invalidated);
    EXPECT_EQ(selector.AbsorbRedirect("A"), c.a_is_last_failed);
  }
}

TEST_F(RpcTargetSelectorTest, LeavingATargetWithoutEndpointsTakesTheNextListedOrTheFirst) {
  struct Case {
    const char* name;
    std::string redirect;  // made current first when not empty
    int moves;             // MoveToNextTarget calls after resolving the first target
    std::string target_after;
  };
  const Case cases[] = {
      {"first to second", "", 1, "B"},
      {"last to first", "", 3, "A"},
      {"an unlisted target to the first", "X", 1, "A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RpcTargetSelector selector(&resolver_, {"A", "B", "C"});
    Resolve(&selector);
    if (!c.redirect.empty()) {
      EXPECT_FALSE(selector.AbsorbRedirect(c.redirect));
    }
    for (int i = 0; i < c.moves; ++i) selector.MoveToNextTarget();
    EXPECT_EQ(selector.ToString(), "A,B,C[c: " + c.target_after + ";  c: :0]");
  }

  // Running out of endpoints invalidates the failed target once the selector moved on.
  RpcTargetSelector selector(&resolver_, {"B", "C"});
  Resolve(&selector);
  selector.MoveToNextEndpoint("B", kF1, /*invalidate=*/true);
  EXPECT_EQ(selector.ToString(), "B,C[c: C;  c: :0]");
  EXPECT_EQ(resolver_.invalidated(), (std::vector<std::string>{"B"}));
}

TEST_F(RpcTargetSelectorTest, ConcurrentResolutionsKeepTheEndpointInUse) {
  resolver_.set_deferred(true);
  RpcTargetSelector selector(&resolver_, {"A"});
  Outcome first;
  Outcome second;
  selector.ResolveCurrentTarget(first.Callback(), nullptr);
  selector.ResolveCurrentTarget(second.Callback(), nullptr);
  EXPECT_EQ(first.calls() + second.calls(), 0);

  resolver_.AnswerNext({ResolveTargetResult::RESOLVED, {kE1, kE2, kE3}});
  EXPECT_EQ(first.endpoint().ToString(), "10.0.0.1:7861");
  EXPECT_EQ(selector.GetEndpointCount(), 3);
  EXPECT_EQ(selector.ToString(), "A[c: A; 10.0.0.2:7861,10.0.0.3:7861 c: 10.0.0.1:7861]");

  // The second answer lists the endpoint in use elsewhere: it stays, with its own settings,
  // and the whole answer becomes the alternatives (the endpoint in use counted twice).
  resolver_.AnswerNext({ResolveTargetResult::RESOLVED, {kE3, Endpoint("10.0.0.1", 7861, 'P')}});
  EXPECT_EQ(second.endpoint().ToString(), "10.0.0.1:7861");
  EXPECT_EQ(second.endpoint().traffic_encryption(), 'E');
  EXPECT_EQ(selector.GetEndpointCount(), 3);
  EXPECT_EQ(selector.ToString(), "A[c: A; 10.0.0.3:7861,10.0.0.1:7861 c: 10.0.0.1:7861]");
  EXPECT_EQ(first.calls(), 1);
  EXPECT_EQ(second.calls(), 1);
}

TEST_F(RpcTargetSelectorTest, AnAnswerForATargetAlreadyLeftChangesNothing) {
  resolver_.set_deferred(true);
  RpcTargetSelector selector(&resolver_, {"A", "B"});
  Outcome outcome;
  selector.ResolveCurrentTarget(outcome.Callback(), nullptr);
  selector.MoveToNextTarget();

  resolver_.AnswerNext({ResolveTargetResult::RESOLVED, {kE2, kE3}});
  EXPECT_EQ(outcome.calls(), 1);
  EXPECT_EQ(outcome.target(), "A");
  EXPECT_EQ(outcome.endpoint().ToString(), "10.0.0.2:7861");
  EXPECT_EQ(selector.ToString(), "A,B[c: B;  c: :0]");
  EXPECT_EQ(selector.GetEndpointCount(), 0);
}

TEST_F(RpcTargetSelectorTest, AnAnswerFromAnotherThreadReachesTheCallerOnce) {
  resolver_.set_deferred(true);
  RpcTargetSelector selector(&resolver_, {"A"});
  Outcome outcome;
  selector.ResolveCurrentTarget(outcome.Callback(), nullptr);
  std::thread answering(
      [this] { resolver_.AnswerNext({ResolveTargetResult::RESOLVED, {kE1, kE2}}); });
  outcome.WaitForCall();
  answering.join();
  EXPECT_EQ(outcome.calls(), 1);
  EXPECT_EQ(outcome.endpoint().ToString(), "10.0.0.1:7861");
  EXPECT_EQ(selector.GetEndpointCount(), 2);
}

// A resolution without endpoints, whatever its cause (no such service, a host that does not
// resolve, a "direct:" target that does not parse), hands the caller an invalid endpoint.
TEST_F(RpcTargetSelectorTest, ResolutionsWithoutEndpointsGiveAnInvalidEndpoint) {
  resolver_.Script("gone", {ResolveTargetResult::NO_ENTITY, {}});
  resolver_.Script("direct:storage1", {ResolveTargetResult::RESOLVED, {}});
  for (const std::string target : {"gone", "direct:storage1"}) {
    SCOPED_TRACE(target);
    RpcTargetSelector selector(&resolver_, {target});
    const auto [resolved_target, endpoint] = Resolve(&selector);
    EXPECT_EQ(resolved_target, target);
    EXPECT_FALSE(endpoint.IsValid());
    EXPECT_EQ(endpoint.traffic_encryption(), '?');
    EXPECT_EQ(selector.GetEndpointCount(), 0);
    // The next attempt asks again.
    Resolve(&selector);
    EXPECT_EQ(selector.ToString(), target + "[c: " + target + ";  c: :0]");
  }
  EXPECT_EQ(resolver_.resolved(),
            (std::vector<std::string>{"gone", "gone", "direct:storage1", "direct:storage1"}));
}

TEST_F(RpcTargetSelectorTest, AllTargetsUnresolvableFollowsTheLatestAnswerOfEachListedTarget) {
  EXPECT_TRUE(RpcTargetSelector().AllTargetsUnresolvable());
  EXPECT_TRUE(RpcTargetSelector(&resolver_, {}).AllTargetsUnresolvable());

  resolver_.Script("A", {ResolveTargetResult::NO_ENTITY, {}});
  resolver_.Script("B", {ResolveTargetResult::NO_ENTITY, {}});
  resolver_.Script("X", {ResolveTargetResult::NO_ENTITY, {}});
  RpcTargetSelector selector(&resolver_, {"A", "B"});
  Resolve(&selector);
  EXPECT_FALSE(selector.AllTargetsUnresolvable());
  selector.MoveToNextTarget();
  Resolve(&selector);
  EXPECT_TRUE(selector.AllTargetsUnresolvable());

  // An unlisted target's answer does not count; a listed target that resolves again does.
  selector.AbsorbRedirect("X");
  Resolve(&selector);
  EXPECT_TRUE(selector.AllTargetsUnresolvable());
  resolver_.Script("A", {ResolveTargetResult::RESOLVED, {kE1}});
  selector.MoveToNextTarget();
  EXPECT_EQ(Resolve(&selector).second.ToString(), "10.0.0.1:7861");
  EXPECT_FALSE(selector.AllTargetsUnresolvable());

  // A new list starts without unresolvable targets.
  resolver_.Script("A", {ResolveTargetResult::NO_ENTITY, {}});
  RpcTargetSelector single(&resolver_, {"A"});
  Resolve(&single);
  EXPECT_TRUE(single.AllTargetsUnresolvable());
  single.SetTargets({"A", "B"});
  EXPECT_FALSE(single.AllTargetsUnresolvable());
}

// Redirects answered while A is current on 10.0.0.1 with 10.0.0.2 left.
TEST_F(RpcTargetSelectorTest, RedirectsSwitchTheTargetOrPinTheEndpoint) {
  struct Case {
    std::string redirect;
    std::string state_after;
  };
  const Case cases[] = {
      {"direct:10.0.0.9:7870", "A,B[c: A; 10.0.0.2:7861 c: 10.0.0.9:7870]"},
      {"direct:[fe80::1]:7870", "A,B[c: A; 10.0.0.2:7861 c: fe80::1:7870]"},
      {"direct:10.0.0.9", "A,B[c: A; 10.0.0.2:7861 c: 10.0.0.1:7861]"},
      {"B", "A,B[c: B; 10.0.0.2:7861 c: :0]"},
      {"registry:", "A,B[c: registry:; 10.0.0.2:7861 c: :0]"},
      // An address that does not parse: the target becomes current and fails to resolve.
      {"direct:10.0.0.9:port", "A,B[c: direct:10.0.0.9:port;  c: :0]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.redirect);
    ScriptedResolver resolver;
    resolver.Script("A", {ResolveTargetResult::RESOLVED, {kE1, kE2}});
    RpcTargetSelector selector(&resolver, {"A", "B"});
    Resolve(&selector);
    EXPECT_FALSE(selector.AbsorbRedirect(c.redirect));
    EXPECT_EQ(selector.ToString(), c.state_after);
  }

  // A pinned endpoint is handed out as it stands, encryption left to the channel.
  RpcTargetSelector selector(&resolver_, {"A"});
  Resolve(&selector);
  selector.AbsorbRedirect("direct:10.0.0.9:7870");
  const auto [target, endpoint] = Resolve(&selector);
  EXPECT_EQ(target, "A");
  EXPECT_EQ(endpoint.ToString(), "10.0.0.9:7870");
  EXPECT_EQ(endpoint.traffic_encryption(), '?');
  EXPECT_EQ(resolver_.resolved(), (std::vector<std::string>{"A"}));

  // The unparsable redirect reaches the caller as an unresolved target, and the next move
  // leaves it for the first listed target.
  selector.AbsorbRedirect("direct:10.0.0.9:port");
  const auto [bad_target, bad_endpoint] = Resolve(&selector);
  EXPECT_EQ(bad_target, "direct:10.0.0.9:port");
  EXPECT_FALSE(bad_endpoint.IsValid());
  selector.MoveToNextEndpoint(bad_target, bad_endpoint, /*invalidate=*/false);
  EXPECT_EQ(Resolve(&selector), std::make_pair(std::string("A"), kE1));
}

// A redirect answered over an encrypted connection leads to encrypted endpoints only: the
// pinned "direct:" endpoint, and every endpoint of a redirect target while it is current.
TEST_F(RpcTargetSelectorTest, RedirectOverAnEncryptedConnectionKeepsEncryption) {
  resolver_.Script("C", {ResolveTargetResult::RESOLVED, {kE2, kE3}});
  struct Case {
    std::string redirect;
    bool from_encrypted;
    std::vector<char> expected;  // encryption of the endpoints handed out, one per attempt
  };
  const Case cases[] = {
      {"direct:10.0.0.9:7870", true, {'E'}},
      {"direct:10.0.0.9:7870", false, {'?'}},
      {"C", true, {'E', 'E'}},
      {"C", false, {'P', 'P'}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.redirect + (c.from_encrypted ? " encrypted" : " plain"));
    RpcTargetSelector selector(&resolver_, {"B", "A"});
    Resolve(&selector);
    selector.AbsorbRedirect(c.redirect, c.from_encrypted);
    std::vector<char> handed_out;
    for (size_t i = 0; i < c.expected.size(); ++i) {
      const auto [target, endpoint] = Resolve(&selector);
      handed_out.push_back(endpoint.traffic_encryption());
      selector.MoveToNextEndpoint(target, endpoint, /*invalidate=*/false);
    }
    EXPECT_EQ(handed_out, c.expected);
  }

  // Only while the redirect made it current: a listed target reached again by moving on
  // resolves as it stands.
  RpcTargetSelector selector(&resolver_, {"B", "A"});
  Resolve(&selector);
  selector.AbsorbRedirect("B", /*from_encrypted=*/true);
  EXPECT_EQ(Resolve(&selector).second.traffic_encryption(), 'E');
  selector.MoveToNextTarget();
  selector.MoveToNextTarget();
  const auto [target, endpoint] = Resolve(&selector);
  EXPECT_EQ(target, "B");
  EXPECT_EQ(endpoint.traffic_encryption(), 'P');
}

TEST_F(RpcTargetSelectorTest, ARedirectBackToTheTargetThatFailedIsReported) {
  RpcTargetSelector selector(&resolver_, {"B", "A"});
  Resolve(&selector);
  selector.MoveToNextEndpoint("B", kF1, /*invalidate=*/false);  // B has no endpoint left
  EXPECT_EQ(Resolve(&selector).first, "A");
  EXPECT_TRUE(selector.AbsorbRedirect("B"));
  EXPECT_EQ(selector.ToString(), "B,A[c: B; 10.0.0.2:7861,10.0.0.3:7861 c: :0]");
  // A plain move names no target, so a redirect to B no longer leads back.
  selector.MoveToNextEndpoint();
  EXPECT_FALSE(selector.AbsorbRedirect("B"));
}

TEST_F(RpcTargetSelectorTest, SetTargetsKeepsTheCurrentTargetOrRestarts) {
  RpcTargetSelector selector(&resolver_, {"A", "B"});
  Resolve(&selector);
  const std::string resolved_a = "[c: A; 10.0.0.2:7861,10.0.0.3:7861 c: 10.0.0.1:7861]";

  EXPECT_TRUE(selector.SetTargets({}));
  EXPECT_EQ(selector.ToString(), "A,B" + resolved_a);

  resolver_.set_preferred_order({"C", "A"});
  EXPECT_TRUE(selector.SetTargets({"A", "C"}));
  EXPECT_EQ(selector.ToString(), "C,A" + resolved_a);
  EXPECT_EQ(selector.GetNumberOfTargets(), 2);

  resolver_.set_preferred_order({});
  EXPECT_FALSE(selector.SetTargets({"B", "C"}));
  EXPECT_EQ(selector.ToString(), "B,C[c: B;  c: :0]");
  EXPECT_EQ(Resolve(&selector), std::make_pair(std::string("B"), kF1));
}

TEST_F(RpcTargetSelectorTest, ACopyKeepsTheTargetsAndCurrentTargetButNoEndpoints) {
  RpcTargetSelector original(&resolver_, {"A", "B"});
  original.MoveToNextTarget();
  Resolve(&original);
  RpcTargetSelector copy(original);
  EXPECT_EQ(copy.ToString(), "A,B[c: B;  c: :0]");
  EXPECT_EQ(Resolve(&copy), std::make_pair(std::string("B"), kF1));
  EXPECT_EQ(resolver_.resolved(), (std::vector<std::string>{"B", "B"}));
}

// A plain copy has the resolver order the list again; a copy in the same order takes the
// list as the original holds it. Both keep the current target and know no endpoint yet.
TEST_F(RpcTargetSelectorTest, ACopyInTheSameOrderTakesTheOriginalsOrderAsItStands) {
  struct Case {
    bool keep_order;
    const char* expected;
  } cases[] = {
      {false, "B,A,C[c: B;  c: :0]"},
      {true, "A,B,C[c: B;  c: :0]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keep_order);
    resolver_.set_preferred_order({});
    RpcTargetSelector original(&resolver_, {"A", "B", "C"});
    original.MoveToNextTarget();
    Resolve(&original);
    // The resolver would order the list differently now.
    resolver_.set_preferred_order({"B", "A", "C"});
    std::optional<RpcTargetSelector> copy;
    if (c.keep_order) {
      copy.emplace(original, RpcTargetSelector::KeepOrder{});
    } else {
      copy.emplace(original);
    }
    EXPECT_EQ(copy->ToString(), c.expected);
    EXPECT_EQ(Resolve(&*copy), std::make_pair(std::string("B"), kF1));
    copy->MoveToNextTarget();
    EXPECT_EQ(Resolve(&*copy).first, c.keep_order ? "C" : "A");
    EXPECT_EQ(copy->GetNumberOfTargets(), 3);
    EXPECT_EQ(original.ToString(), "A,B,C[c: B;  c: " + kF1.ToString() + "]");
  }
}

// An answer the resolver holds comes back at once and serves as a called-back one would; the
// resolver is then not asked to call back.
TEST_F(RpcTargetSelectorTest, HeldAnswersServeAsCalledBackOnes) {
  resolver_.Script("C", {ResolveTargetResult::NO_ENTITY, {}});
  for (const bool held : {false, true}) {
    SCOPED_TRACE(held);
    resolver_.set_held(held);
    RpcTargetSelector selector(&resolver_, {"A", "C"});
    const size_t asked = resolver_.resolved().size();
    EXPECT_EQ(Resolve(&selector), std::make_pair(std::string("A"), kE1));
    EXPECT_EQ(selector.GetEndpointCount(), 3);
    selector.MoveToNextTarget();
    const auto [target, endpoint] = Resolve(&selector);
    EXPECT_EQ(target, "C");
    EXPECT_FALSE(endpoint.IsValid());
    EXPECT_FALSE(selector.AllTargetsUnresolvable());
    selector.MoveToNextTarget();
    EXPECT_EQ(Resolve(&selector), std::make_pair(std::string("A"), kE1));
    EXPECT_EQ(resolver_.resolved().size() - asked, held ? 0u : 3u);
  }
}

TEST_F(RpcTargetSelectorTest, WithoutTargetsTheCallerGetsNoTargetAndMovesChangeNothing) {
  RpcTargetSelector with_resolver(&resolver_, {});
  RpcTargetSelector without_resolver;
  for (RpcTargetSelector* selector : {&with_resolver, &without_resolver}) {
    selector->MoveToNextEndpoint("A", kE1, /*invalidate=*/true);
    selector->MoveToNextTarget();
    selector->MoveToNextEndpoint();
    const auto [target, endpoint] = Resolve(selector);
    EXPECT_EQ(target, "");
    EXPECT_FALSE(endpoint.IsValid());
    EXPECT_EQ(selector->GetNumberOfTargets(), 0);
    EXPECT_EQ(selector->ToString(), "[c: ;  c: :0]");
  }
  EXPECT_TRUE(resolver_.resolved().empty());
}

TEST_F(RpcTargetSelectorTest, DestructionWaitsForTheResolutionInFlight) {
  resolver_.set_deferred(true);
  auto selector =
      std::make_unique<RpcTargetSelector>(&resolver_, std::vector<std::string>{"A"});
  Outcome outcome;
  selector->ResolveCurrentTarget(outcome.Callback(), nullptr);

  std::atomic<bool> destroyed{false};
  std::thread destroying([&] {
    selector.reset();
    destroyed = true;
  });
  std::this_thread::yield();
  EXPECT_FALSE(destroyed);
  resolver_.AnswerNext({ResolveTargetResult::RESOLVED, {kE1}});
  destroying.join();
  EXPECT_TRUE(destroyed);
  EXPECT_EQ(outcome.calls(), 1);
  EXPECT_EQ(outcome.endpoint().ToString(), "10.0.0.1:7861");
}

// A configured "direct:" target that does not parse is a failed resolution for the caller;
// the selector goes on to the next target.
TEST(RpcTargetSelectorWithDirectResolverTest, AnUnparsableDirectTargetIsUnresolved) {
  DirectOnlyTargetResolver resolver;
  RpcTargetSelector selector(&resolver, {"direct:storage1", "direct:127.0.0.1:7861"});
  testing::LogCapture log;
  const auto [target, endpoint] = Resolve(&selector);
  EXPECT_EQ(target, "direct:storage1");
  EXPECT_FALSE(endpoint.IsValid());
  EXPECT_EQ(log.Count("Can only resolve host:port, but not storage1: "), 1);

  selector.MoveToNextEndpoint(target, endpoint, /*invalidate=*/true);
  const auto [next_target, next_endpoint] = Resolve(&selector);
  EXPECT_EQ(next_target, "direct:127.0.0.1:7861");
  EXPECT_EQ(next_endpoint.ToString(), "127.0.0.1:7861");
  EXPECT_EQ(selector.GetEndpointCount(), 1);
}

TEST_F(RpcTargetSelectorTest, AnEmptyCallbackIsFatal) {
  RpcTargetSelector selector(&resolver_, {"A"});
  EXPECT_DEATH(selector.ResolveCurrentTarget(RpcTargetSelector::TargetCallback(), nullptr),
               "Assertion has failed callback: ");
}

}  // namespace rpc_target_selector_test
}  // namespace kelvane::rpc

// The "/verbs" page over the in-process test verbs: the text without repositories, a section
// per context and repository in the order added, rows of the repositories' queue pairs, when it
// is hidden, and pages rendered while repositories come and go on another thread.
#include "rdma/queue_pair_status_page.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/html_escape.h"
#include "net/scoped_global_buffer_pool.h"
#include "queue_pair_test_device.h"
#include "rdma/completion_handler.h"
#include "rdma/queue_pair.h"
#include "rdma/queue_pair_repository.h"
#include "rdma/verbs_context.h"
#include "rdma/verbs_contexts.h"

namespace kelvane::rdma::queue_pair_status_page_test {
namespace {

class NullTransport : public QueuePairTransportEvents {
 public:
  void NotifyResetComplete() override {}
  void NotifyCloseComplete() override {}
  void HandleReceivedMessage(rpc::TransportInterface::TransportError, const std::string&,
                             const BufferView&, const BufferView&, const BufferView&, int64_t,
                             int32_t) override {}
};

QueuePairStatusPage* Page() { return QueuePairStatusPage::GetInstance(); }

// The section of one context whose table holds `rows`.
std::string Section(const VerbsContexts& contexts, int32_t id, const std::string& rows) {
  return "<h3>" + contexts.GetContext(VerbsContextId(id))->ToString() + "</h3>\n\n<p>\n" +
         "<table class=\"mainTable\">\n" + rows + "</table>\n";
}

std::string Row(const QueuePair& queue_pair) {
  return "<tr class=\"mainTable\"><td>" + std::to_string(queue_pair.qp_num()) + "</td><td>" +
         HtmlEscape(queue_pair.ToString()) + "</td></tr>";
}

// The page without the one figure that moves with the clock: the seconds since the last send.
std::string Steady(const std::string& page) {
  static const std::regex kSeconds("sent: [0-9]+ secs ago");
  return std::regex_replace(page, kSeconds, "sent: N secs ago");
}

TEST(QueuePairStatusPageWithoutDevicesTest, SaysNoClientIsRegisteredAndIsShown) {
  ASSERT_EQ(VerbsContexts::Get(), nullptr);
  EXPECT_EQ(Page()->GenerateStatusPage(""), "No RDMA RPC client registered");
  EXPECT_FALSE(Page()->IsHidden());
  EXPECT_NE(Page()->RenderPage("").find("RDMA Queue Pairs"), std::string::npos);
}

class QueuePairStatusPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    contexts_ = ScopedGlobalBufferPool::GetVerbsContexts();
    ASSERT_NE(contexts_, nullptr);
    device_ = std::make_unique<QueuePairTestDevice>(contexts_);
    handler_ = std::make_unique<CompletionHandler>(contexts_, nullptr);
    ASSERT_TRUE(handler_->Initialize());
  }

  void TearDown() override {
    for (QueuePairRepository* repository : added_) Page()->RemoveRepository(repository);
    for (const auto& queue_pair : made_) {
      if (!queue_pair->IsFullyClosed()) queue_pair->Close(true);
    }
    made_.clear();
    handler_->DestroyQueues();
    device_.reset();
  }

  QueuePairRepository* Add(QueuePairRepository* repository) {
    Page()->AddRepository(repository);
    added_.push_back(repository);
    return repository;
  }

  std::shared_ptr<QueuePair> Make(QueuePairRepository* repository, int32_t id) {
    std::shared_ptr<QueuePair> queue_pair = QueuePair::CreateClientQueuePair(
        contexts_->GetContext(VerbsContextId(id)), handler_->GetCompletionQueue(VerbsContextId(id)),
        "target<1>", false, QosSettings());
    EXPECT_NE(queue_pair, nullptr);
    queue_pair->SetTransport(&transport_);
    repository->Add(queue_pair);
    made_.push_back(queue_pair);
    return queue_pair;
  }

  // Every context's section of a repository; `rows` by context id.
  std::string Sections(const std::vector<std::string>& rows = {}) const {
    std::string body;
    for (int32_t id = 0; id < contexts_->count(); ++id) {
      body += Section(*contexts_, id, static_cast<size_t>(id) < rows.size() ? rows[id] : "");
    }
    return body;
  }

  ScopedGlobalBufferPool pool_{ScopedGlobalBufferPool::kRegisteredTestVerbs};
  VerbsContexts* contexts_ = nullptr;
  std::unique_ptr<QueuePairTestDevice> device_;
  std::unique_ptr<CompletionHandler> handler_;
  NullTransport transport_;
  std::vector<std::shared_ptr<QueuePair>> made_;
  std::vector<QueuePairRepository*> added_;
};

TEST_F(QueuePairStatusPageTest, IsHiddenWithDevicesAndSaysNoClientWithoutRepositories) {
  EXPECT_TRUE(Page()->IsHidden());
  EXPECT_EQ(Page()->GenerateStatusPage("/anything"), "No RDMA RPC client registered");
}

TEST_F(QueuePairStatusPageTest, ListsEveryContextOfEachRepositoryInTheOrderAdded) {
  QueuePairRepository first(contexts_);
  QueuePairRepository second(contexts_);
  Add(&first);
  // An empty repository: every context with its heading, the paragraph and an empty table.
  EXPECT_EQ(Page()->GenerateStatusPage(""), Sections());
  EXPECT_NE(Page()->GenerateStatusPage("").find("Test context0 / device (no device), port "),
            std::string::npos);

  const std::shared_ptr<QueuePair> on_two = Make(&first, 2);
  const std::shared_ptr<QueuePair> on_four = Make(&second, 4);
  Add(&second);
  // Outside text is escaped: the status text names the target "target<1>".
  ASSERT_NE(on_two->ToString().find("target<1>"), std::string::npos);
  const std::string first_sections = Steady(Sections({"", "", Row(*on_two)}));
  const std::string second_sections = Steady(Sections({"", "", "", "", Row(*on_four)}));
  EXPECT_EQ(Steady(Page()->GenerateStatusPage("")), first_sections + second_sections);
  EXPECT_EQ(Page()->GenerateStatusPage("").find("target<1>"), std::string::npos);

  // A repository never added changes nothing; removing one keeps the order of the rest.
  QueuePairRepository stranger(contexts_);
  Page()->RemoveRepository(&stranger);
  EXPECT_EQ(Steady(Page()->GenerateStatusPage("")), first_sections + second_sections);
  Page()->AddRepository(&first);
  Page()->RemoveRepository(&first);
  EXPECT_EQ(Steady(Page()->GenerateStatusPage("")), second_sections + first_sections);
  Page()->RemoveRepository(&first);
  Page()->RemoveRepository(&second);
  added_.clear();
  EXPECT_EQ(Page()->GenerateStatusPage(""), "No RDMA RPC client registered");
}

TEST_F(QueuePairStatusPageTest, RendersWhileRepositoriesAreBuiltAndDestroyed) {
  constexpr int kCycles = 200;
  std::atomic<bool> done{false};
  std::atomic<int> rendered{0};
  std::thread renderer([&] {
    while (!done.load()) {
      const std::string page = Page()->GenerateStatusPage("");
      // Either no client, or whole sections of one.
      EXPECT_TRUE(page == "No RDMA RPC client registered" || page.ends_with("</table>\n"))
          << page;
      rendered.fetch_add(1);
    }
  });
  // A network client's life as the page sees it: its repository added when it is built,
  // removed before it is destroyed, with a queue pair in it meanwhile.
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    auto repository = std::make_unique<QueuePairRepository>(contexts_);
    Page()->AddRepository(repository.get());
    const std::shared_ptr<QueuePair> queue_pair =
        Make(repository.get(), cycle % contexts_->count());
    // Let the renderer see this client at least now and then.
    if (cycle % 20 == 0) {
      const int seen = rendered.load();
      while (rendered.load() < seen + 2) std::this_thread::yield();
    }
    Page()->RemoveRepository(repository.get());
    queue_pair->Close(true);
    repository->Clear();
    repository.reset();
  }
  done.store(true);
  renderer.join();
  EXPECT_GT(rendered.load(), 0);
  EXPECT_EQ(Page()->GenerateStatusPage(""), "No RDMA RPC client registered");
}

}  // namespace
}  // namespace kelvane::rdma::queue_pair_status_page_test

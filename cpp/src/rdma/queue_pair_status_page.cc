/*
 * Renders the queue pairs of the registered repositories as an HTML page. Registration and
 * rendering share one mutex, so a render works on a fixed list and a removal waits for a running
 * render to end. Rendering walks repositories, then context ids, then queue pairs, appending to
 * one string. The two free functions at the end forward to the single page instance, creating it
 * if it does not exist yet.
 */
#include "rdma/queue_pair_status_page.h"

#include <algorithm>
#include <memory>

#include "base/html_escape.h"
#include "net/multi_client.h"
#include "rdma/queue_pair.h"
#include "rdma/queue_pair_repository.h"
#include "rdma/verbs_context.h"
#include "rdma/verbs_contexts.h"

namespace kelvane::rdma {

QueuePairStatusPage::QueuePairStatusPage() : StatusServerPage("/verbs", "RDMA Queue Pairs") {}

QueuePairStatusPage* QueuePairStatusPage::GetInstance() {
  // Never destroyed: network clients may still leave it while the process exits.
  static QueuePairStatusPage* const page = new QueuePairStatusPage();
  return page;
}

void QueuePairStatusPage::AddRepository(QueuePairRepository* repository) {
  MutexLock lock(&mutex_);
  repositories_.push_back(repository);
}

void QueuePairStatusPage::RemoveRepository(QueuePairRepository* repository) {
  MutexLock lock(&mutex_);
  auto found = std::find(repositories_.begin(), repositories_.end(), repository);
  if (found != repositories_.end()) repositories_.erase(found);
}

std::string QueuePairStatusPage::GenerateStatusPage(const std::string& /*sub_uri*/) {
  MutexLock lock(&mutex_);
  if (repositories_.empty()) return "No RDMA RPC client registered";
  // A repository lives on the pool's contexts, and the pool outlives its network clients.
  const VerbsContexts* contexts = VerbsContexts::Get();
  if (contexts == nullptr) return "No RDMA device contexts";
  std::string body;
  for (const QueuePairRepository* repository : repositories_) {
    // Ids are used both for the process's contexts and for the repository's, so the smaller count
    // keeps them valid for both: with 2 contexts and a repository of 1, the loop shows id 0 and
    // stops.
    const int32_t count = std::min(contexts->count(), repository->context_count());
    for (int32_t id = 0; id < count; ++id) {
      body += "<h3>" + HtmlEscape(contexts->GetContext(VerbsContextId(id))->ToString()) +
              "</h3>\n";
      body += "\n<p>\n";
      body += "<table class=\"mainTable\">\n";
      repository->IterateOverQueuePairs(
          VerbsContextId(id),
          [&body](const std::shared_ptr<QueuePair>* queue_pair, uint32_t qp_num) {
            // The status text is escaped because it goes straight into the table's markup; the
            // number needs no escaping.
            body += "<tr class=\"mainTable\"><td>" + std::to_string(qp_num) + "</td><td>" +
                    HtmlEscape((*queue_pair)->ToString()) + "</td></tr>";
          });
      body += "</table>\n";
    }
  }
  return body;
}

bool QueuePairStatusPage::IsHidden() { return VerbsContexts::Get() != nullptr; }

void AddRepositoryToStatusPage(QueuePairRepository* repository) {
  QueuePairStatusPage::GetInstance()->AddRepository(repository);
}

void RemoveRepositoryFromStatusPage(QueuePairRepository* repository) {
  QueuePairStatusPage::GetInstance()->RemoveRepository(repository);
}

}  // namespace kelvane::rdma

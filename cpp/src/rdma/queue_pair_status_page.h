// `rdma::QueuePairStatusPage`: the "/verbs" page ("RDMA Queue Pairs"), one per process. It lists
// every queue pair of the repositories added to it — those of the RDMA client stacks; a
// network client adds its repository when it is built and removes it before it is destroyed —
// context by context, each queue pair with its status text.
//
// Thread safety: every method is thread-safe. The page mutex guards the list and is held while
// a page is rendered, so a repository is never removed (and destroyed) in the middle of one.
// Lock order: page mutex -> repository stripe -> queue pair state lock.
#pragma once

#include <string>
#include <vector>

#include "threads/mutex.h"
#include "util/status_server_page.h"

namespace kelvane::rdma {

class QueuePairRepository;

class QueuePairStatusPage : public StatusServerPage {
 public:
  // The process-wide page, made on first use.
  static QueuePairStatusPage* GetInstance();

  // Appends `repository`; it must stay alive until RemoveRepository.
  void AddRepository(QueuePairRepository* repository);
  // Erases the first entry equal to `repository`; one never added changes nothing.
  void RemoveRepository(QueuePairRepository* repository);

  // "No RDMA RPC client registered" without repositories; otherwise, per repository in the
  // order added and per context, a heading with the context's description and a table of its
  // queue pairs (number, status text). The sub-URI is ignored.
  std::string GenerateStatusPage(const std::string& sub_uri) override;
  // True exactly when the process has device contexts.
  bool IsHidden() override;

 private:
  QueuePairStatusPage();

  Mutex mutex_;
  std::vector<QueuePairRepository*> repositories_;  // guarded by mutex_; borrowed
};

}  // namespace kelvane::rdma

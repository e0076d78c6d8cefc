// The hidden status page "/pools": every live thread pool with the tasks it runs and the
// tasks in its queue. A process-wide singleton built on first use; pools enter it at the end
// of their construction and leave it when shut down, and it does not own them. Thread-safe:
// the page lock is taken before a pool's queue lock, and pools call in holding none of theirs.
#pragma once

#include <set>
#include <string>

#include "threads/mutex.h"
#include "util/status_server_page.h"

namespace kelvane {

class ThreadPoolExecutor;

class ThreadPoolStatusPage : public StatusServerPage {
 public:
  ThreadPoolStatusPage();
  ~ThreadPoolStatusPage() override;

  // A second insert of the same pool changes nothing.
  void RegisterPool(ThreadPoolExecutor* pool);
  void UnregisterPool(ThreadPoolExecutor* pool);

  // One table per pool in address order; pool and task names are escaped. The sub-URI is
  // not used.
  std::string GenerateStatusPage(const std::string& sub_uri) override;
  bool IsHidden() override;

 private:
  Mutex page_mutex_;
  std::set<ThreadPoolExecutor*> pools_;  // guarded by page_mutex_
};

// The process-wide "/pools" page, built on first use.
ThreadPoolStatusPage* GetThreadPoolStatusPage();

}  // namespace kelvane

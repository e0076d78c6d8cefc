/*
 * Recounts the matching journal entries until enough are there or a deadline passes; failing to
 * open the journal or add the match returns false at once.
 */
#include "testing/journal_wait.h"

#include <systemd/sd-journal.h>

#include <chrono>

#include "base/scoped_cleanup.h"

namespace kelvane::testing {

bool WaitForJournalEntries(const std::string& match, size_t wanted) {
  sd_journal* journal = nullptr;
  if (sd_journal_open(&journal, SD_JOURNAL_LOCAL_ONLY) < 0) return false;
  ScopedCleanup close([journal] { sd_journal_close(journal); });
  if (sd_journal_add_match(journal, match.c_str(), 0) < 0) return false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (true) {
    size_t count = 0;
    // Each round counts afresh, because the previous one left the cursor at the end.
    sd_journal_seek_head(journal);
    while (sd_journal_next(journal) > 0) ++count;
    if (count >= wanted) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    sd_journal_wait(journal, 100 * 1000);
  }
}

}  // namespace kelvane::testing

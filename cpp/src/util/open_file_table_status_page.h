// `OpenFileTableStatusPage`: the open-file table's usage analysis, as far as the inode
// operations feed it: every attribute read counts as a stat of the calling operation's
// process and user under a volume. Until a real table is installed, GetInstance answers an
// inert page that accepts every call and records nothing.
//
// The installed page is not owned and lives until the process ends (threads may still read
// attributes at exit). All methods are thread-safe.
#pragma once

#include <string>

namespace kelvane {

class OpenFileTableStatusPage {
 public:
  OpenFileTableStatusPage() = default;
  virtual ~OpenFileTableStatusPage() = default;
  OpenFileTableStatusPage(const OpenFileTableStatusPage&) = delete;
  OpenFileTableStatusPage& operator=(const OpenFileTableStatusPage&) = delete;

  // The installed page, else the inert default one; never null.
  static OpenFileTableStatusPage* GetInstance();
  // Makes `page` (not null, never destroyed) the one GetInstance answers from now on.
  static void Install(OpenFileTableStatusPage* page);

  // Counts one attribute read of the current operation context under `volume_uuid`. The
  // inert page does nothing.
  virtual void RecordStat(const std::string& volume_uuid);
};

}  // namespace kelvane

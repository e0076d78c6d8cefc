// `OpenFileTableStatusPage`: the open-file table's usage analysis, as far as the inode
// operations and open files feed it: every attribute read counts as a stat of the calling
// operation's process and user under a volume, and overlays name their underlays. Until a
// real table is installed, GetInstance answers an inert page that accepts every call and
// records nothing.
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
  // The open file `global_file_id` reads through to its underlay `underlay_global_file_id`.
  // The inert page does nothing.
  virtual void RegisterUnderlay(const std::string& global_file_id,
                                const std::string& underlay_global_file_id);
};

}  // namespace kelvane

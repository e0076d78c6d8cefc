// `OpenFileTableStatusPage`: the open-file table's usage analysis, as far as the inode
// operations and open files feed it: every attribute read counts as a stat of the calling
// operation's process and user under a volume, and overlays name their underlays. Until a
// real table is installed, GetInstance answers an inert page that accepts every call and
// records nothing.
//
// The installed page is not owned and lives until the process ends (threads may still read
// attributes at exit). All methods are thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelvane {

class OpenFileInfo;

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
  // A new record for a file the volume opens (`path` none for opens by id; `cluster` the
  // registry addresses the client uses). The inert page hands out a record it does not list.
  virtual std::shared_ptr<OpenFileInfo> RegisterOpenFile(const std::string& global_file_id,
                                                         int64_t parent_id,
                                                         const std::optional<std::string>& path,
                                                         bool file_was_created,
                                                         const std::vector<std::string>& cluster);
  // The open file `old_global_file_id` is known as `new_global_file_id` from now on (a
  // snapshot gave it a new id). The inert page does nothing.
  virtual void RegisterNewFileId(const std::string& old_global_file_id,
                                 const std::string& new_global_file_id);
  // Counts one delete of the current operation context under `volume_uuid`. The inert page
  // does nothing.
  virtual void CountDelete(const std::string& volume_uuid);
  // Counts one directory read of the current operation context under `volume_uuid`. The
  // inert page does nothing.
  virtual void RecordReaddir(const std::string& volume_uuid);

  // The path of a file of an open volume (volume UUID, file id, snapshot version), as the
  // client's metadata caches know it; the bool says whether the path is complete.
  using PathResolver = std::function<std::pair<std::vector<std::string>, bool>(
      const std::string& volume_uuid, int64_t file_id, int64_t snapshot_version)>;
  // A client hands its resolver over before Start and takes it back with Stop. The inert page
  // keeps nothing and runs nothing.
  virtual void SetPathResolver(PathResolver resolver);
  // Starts the analysis timers.
  virtual void Start();
  // Stops the analysis timers; the table stays readable.
  virtual void StopTimers();
  // Stops the table and forgets the resolver.
  virtual void Stop();
};

}  // namespace kelvane

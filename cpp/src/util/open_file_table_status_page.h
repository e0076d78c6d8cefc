// `OpenFileTableStatusPage`: the process-wide open-file table and its status page "/oft". It
// holds the usage tree in five striped maps (volume, user, process, directory, open-file
// record), a cache of process names resolved from /proc, and two timers: the periodic analysis
// and the process-name resolution. Volumes register every open file here and the file layer
// counts IO on the records handed out; deletes, stats and directory reads are charged to the
// caller's process below its user and volume.
//
// One table per process: GetInstance answers it from the first call on and it is never
// destroyed, since files close and timers may fire while the process exits. Tests may build
// tables of their own. All methods are thread-safe.
//
// Lock order: `analysis_mutex_`, then one stripe lock of one map, then one record's mutex,
// then the leaf locks of that record's pattern detector (read by the page's renderings);
// `mutex_` (lifecycle) and `resolvers_mutex_` are leaves, and so is the process-name cache's
// lock, which is never taken with a stripe lock held. No lock of the table is held while a
// path resolver runs, except `analysis_mutex_` when the analysis names its entries (the
// resolvers must not call back); registrations never wait for a resolution.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "threads/concurrent_hashmap.h"
#include "threads/mutex.h"
#include "util/hierarchical_counter.h"
#include "util/lru_cache.h"
#include "util/open_file_info.h"
#include "util/status_server_page.h"

namespace kelvane {

class OperationContext;
class RegisteredTimer;

class OpenFileTableStatusPage : public StatusServerPage {
 public:
  // Volume text, uid and the explicit user name: users whose names hash to one uid keep apart.
  using UserKey = std::tuple<std::string, int32_t, std::string>;
  // The user key and the pid.
  using ProcessKey = std::tuple<std::string, int32_t, std::string, int32_t>;
  using CounterMap = ConcurrentHashmap<std::string, std::shared_ptr<HierarchicalCounter>>;
  using UserMap = ConcurrentHashmap<UserKey, std::shared_ptr<HierarchicalCounter>>;
  using ProcessMap = ConcurrentHashmap<ProcessKey, std::shared_ptr<HierarchicalCounter>>;
  using FileMap = ConcurrentHashmap<std::string, std::shared_ptr<OpenFileInfo>>;

  // The path of a file of an open volume (volume UUID, file id, snapshot version) as the
  // client's metadata caches know it, from the volume root; the bool says whether the path is
  // complete. A client answers nothing for a volume it has not open.
  using PathResolver = std::function<std::pair<std::vector<std::string>, bool>(
      const std::string& volume_uuid, int64_t file_id, int64_t snapshot_version)>;

  static constexpr int64_t kAnalysisIntervalMs = 15000;
  static constexpr int64_t kProcessNamesIntervalMs = 7500;
  static constexpr size_t kProcessNameCacheSize = 100;

  OpenFileTableStatusPage();
  // Cancels the timers (waiting for a running body). Only tables of tests are destroyed.
  ~OpenFileTableStatusPage() override;

  // The process's table, created on first use; never null.
  static OpenFileTableStatusPage* GetInstance();
  // The installed table (started and not stopped), or null.
  static OpenFileTableStatusPage* GetInstalled();
  // Tests run many clients one after another in one process: forgets an earlier client's
  // start and the disabling by two clients at once, so that the next start installs it.
  void ResetForTesting();

  // Adds the resolver of client `owner` (replacing an earlier one of the same owner).
  void SetPathResolver(const void* owner, const PathResolver& resolver);
  // Removes the resolver of `owner`; returns once no call of it is running. Must not be
  // called from a resolver.
  void RemovePathResolver(const void* owner);
  // Asks the resolvers in turn until one answers with components; ({}, false) when none does.
  // A resolver's exception propagates when `propagate` is set; otherwise it is logged and the
  // resolver taken as not answering.
  std::pair<std::vector<std::string>, bool> ResolvePath(const std::string& volume,
                                                        int64_t file_number, bool propagate);

  // Installs the table and starts its timers; a second start in the process switches the
  // analysis off for good ("Disabling OFT analysis as multiple adapters are used"), keeping
  // the process-name resolution running.
  void Start();
  // Cancels the analysis timer; the table stays installed. Fatal when never installed.
  void StopTimer();
  // Uninstalls the table and cancels both timers. Fatal when never installed.
  void Stop();
  bool IsAnalysisDisabled();

  // A file was opened: charges the open (or create) to the caller's process, files the record
  // below its directory and raises the open counts of its chain. Returns the record, which
  // the caller keeps for as long as the file is open. `path`: the path opened, when known;
  // `parent_file_number`: the directory's file number, 0 when unknown.
  std::shared_ptr<OpenFileInfo> RegisterOpenFile(const std::string& file_id,
                                                 int64_t parent_file_number,
                                                 const std::optional<std::string>& path,
                                                 bool created,
                                                 const std::vector<std::string>& cluster);
  // Ends one registration of `record` under `file_id` (OpenFileInfo::OnClose). When the table
  // holds another record (or none) under the id, logs "Deregistering unknown open file <id>"
  // and leaves the listed record alone; the open counts of `record` (when not null) and of
  // its own ancestors still drop by one.
  void Deregister(const std::string& file_id, OpenFileInfo* record);
  // Moves a record to its new id. When the new id is taken the entry there stays and the
  // moved record leaves the table; an unknown old id is logged and ignored.
  void RegisterNewFileId(const std::string& old_file_id, const std::string& new_file_id);
  // The open snapshot file `file_id` reads through to `underlay_file_id`.
  void RegisterUnderlay(const std::string& file_id, const std::string& underlay_file_id);

  // Charge one delete, stat or directory read to the current operation context's process
  // under `volume`; nothing without a context.
  void RegisterDelete(const std::string& volume);
  void RegisterStat(const std::string& volume);
  void RegisterReaddir(const std::string& volume);

  // The process counter of the context's (volume, user, pid), with its user and volume
  // counters created as needed; caches the pid for name resolution. `ctx` must not be null.
  // A thread asking again for the chain it got last, while no volume, user or process counter
  // and no cached pid left the table, gets it without taking a lock; such a repeat refreshes
  // the pid's recency in the name cache once per millisecond.
  std::shared_ptr<HierarchicalCounter> EstablishHierarchy(OperationContext* ctx,
                                                          const std::string& volume,
                                                          int64_t now_ms);

  // The name resolvers of the analysis.
  std::string ResolveFileName(const std::string& file_id);
  std::string ResolveDirectoryPath(const std::string& directory_key);
  std::string LookupProcessName(const ProcessKey& key);

  // Body of the timer "OpenFileTableStatusPage::ResolveProcessNames": resolves the cached
  // pids' names from /proc (with a batch job's prefix), drops exited pids and counts
  // updatedb. Public so that tests can run it.
  void ResolveProcessNames();
  // One analysis run: the body of the timer "OpenFileTableStatusPage::AnalyzePeriodically",
  // which reschedules itself every 15,000 ms (25 ms of jitter either way). Pushes the counts
  // of records and idle processes up the tree, computes every counter's rates, drops idle
  // counters without open files, names unnamed ones, publishes the five biggest consumers of
  // each operation kind and, a minute after the last one, samples every counter. Holds
  // `analysis_mutex_` throughout.
  void Analyze();
  // The page: the base style sheet with the stream table's rule; JSON for "/json" alone; the
  // HTML body (level tables while installed, then every open file), built under
  // `analysis_mutex_`; and the JSON list of the open files, also under `analysis_mutex_` so
  // that names are read while no analysis assigns them.
  std::string GetCss() override;
  StatusPageContentType GetContentType(const std::string& sub_uri) override;
  std::string GenerateStatusPage(const std::string& sub_uri) override;
  std::string GenerateJson(const std::string& sub_uri) override;

  // The label values of `counter` in a top-consumer metric: its ancestors' labels, then its
  // own (name, else id when positive, else "unknown") in the first empty one of the five.
  // Reads names: caller holds `analysis_mutex_` or no analysis runs.
  static std::array<std::string, 5> GetMetricLabels(const HierarchicalCounter& counter);

  // Observations, for the page and tests.
  const CounterMap& volumes() const { return volumes_; }
  const UserMap& users() const { return users_; }
  const ProcessMap& processes() const { return processes_; }
  const CounterMap& directories() const { return directories_; }
  const FileMap& files() const { return files_; }
  std::shared_ptr<OpenFileInfo> FindFile(const std::string& file_id) const;
  // The cached name of `pid` (making it the most recent entry); nullopt when not cached.
  std::optional<std::string> CachedProcessName(int32_t pid);
  // The cached pids, most recently used first.
  std::vector<int32_t> CachedPids();
  std::shared_ptr<RegisteredTimer> analyze_timer();
  std::shared_ptr<RegisteredTimer> process_names_timer();

 private:
  struct ResolverEntry;

  // Counts one operation of `kind` for the current context.
  void RegisterOperation(const std::string& volume, HierarchicalCounter::Kind kind);
  std::vector<std::shared_ptr<ResolverEntry>> ResolverSnapshot();
  // EstablishHierarchy's work: the process counter, held by the calling thread's remembered
  // chain until the thread's next call.
  const std::shared_ptr<HierarchicalCounter>& EstablishThreadHierarchy(OperationContext* ctx,
                                                                       const std::string& volume,
                                                                       int64_t now_ms);
  // Makes `pid` the most recent entry of the name cache, inserting it when absent (which may
  // evict another pid: the chains threads remember are then given up).
  void TouchProcessName(int32_t pid);

  // What a visit pushes up the tree: nothing, a record's counts, or (while it holds no open
  // file) a process's opens, creates, deletes, stats and directory reads.
  enum class PushUp { kNone, kRecord, kProcess };
  // Which entries a visit offers the top-consumer metrics: none, those out of their grace
  // period without busy children, or all.
  enum class Export { kNone, kExpired, kAll };
  // The candidates of each operation kind for a top-consumer metric: rate to counter.
  using Candidates = std::array<std::map<int64_t, std::shared_ptr<HierarchicalCounter>>,
                                HierarchicalCounter::kKinds>;
  // The passes of an analysis run; callers hold `analysis_mutex_`.
  // One pass over `map`: the push-up, rates (of the entries that changed since their last
  // visit), expiry (a dropped record's last counts pushed up), the busy mark on the parent,
  // the export (an entry whose rate of a kind exceeds its threshold goes to that kind's
  // `candidates`, where a rate already there keeps its counter) and the reset of the entry's
  // own marks; then, without a stripe lock, names the unnamed entries through `resolver`
  // (when given).
  // Returns how many entries it dropped.
  template <typename Map, typename Resolver>
  int64_t ExpireMap(Map* map, int64_t now_ms, const Resolver& resolver, PushUp push_up,
                    Export export_to, Candidates* candidates);
  template <typename Map>
  void SampleMap(const Map& map, int64_t now_ms);

  // The page's table of one level; empty for a map without entries. Caller holds
  // `analysis_mutex_`.
  template <typename Map>
  std::string RenderLevel(const std::string& title, const Map& map);
  // The row of one open record, counted in `rows`; nothing for a closed one. Caller holds
  // `analysis_mutex_`; takes the record's mutex.
  static void RenderFileRow(const OpenFileInfo& record, int64_t wall_ms, int64_t steady_ms,
                            std::string* out, int64_t* rows);

  static std::atomic<OpenFileTableStatusPage*> instance_;

  Mutex resolvers_mutex_;
  std::vector<std::shared_ptr<ResolverEntry>> path_resolvers_;  // guarded by resolvers_mutex_
  Mutex mutex_;
  bool analysis_disabled_ = false;                      // guarded by mutex_
  std::shared_ptr<RegisteredTimer> analyze_timer_;      // guarded by mutex_
  std::shared_ptr<RegisteredTimer> process_names_timer_;  // guarded by mutex_
  Mutex analysis_mutex_;
  int64_t last_sample_ms_ = 0;  // guarded by analysis_mutex_
  CounterMap volumes_;
  UserMap users_;
  ProcessMap processes_;
  CounterMap directories_;
  FileMap files_;
  LruCache<int32_t, std::string> process_names_;
  // Tells this table apart in the chains threads remember (tables of tests come and go).
  const uint64_t table_id_;
  // Raised after a volume, user or process counter left its map and after a pid left the
  // name cache: a remembered chain is used only while this has not moved since it was built.
  // Its own cache line: read by every repeat, written rarely.
  alignas(64) std::atomic<uint64_t> hierarchy_epoch_{0};
};

}  // namespace kelvane

#include "util/open_file_table_status_page.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <exception>

#include "base/cpu_set.h"
#include "base/scoped_cleanup.h"
#include "threads/operation_context.h"
#include "threads/registered_timer.h"
#include "threads/timer_executor.h"
#include "time/clock.h"
#include "util/logging.h"

namespace kelvane {

// One client's resolver. Calls run without a lock; removal marks the entry gone and waits for
// the calls still running, so no call outlives the client.
struct OpenFileTableStatusPage::ResolverEntry {
  ResolverEntry(const void* o, PathResolver r) : owner(o), resolver(std::move(r)) {}

  const void* const owner;
  const PathResolver resolver;
  Mutex mutex;
  ConditionVariable idle;
  bool removed = false;  // guarded by mutex
  int32_t running = 0;   // guarded by mutex
};

std::atomic<OpenFileTableStatusPage*> OpenFileTableStatusPage::instance_{nullptr};

namespace {

uint64_t OpenFileTableStripes() {
  const int cpus = std::max(1, GetNumberOfUsableCpus());
  return std::min<uint64_t>(1024, static_cast<uint64_t>(cpus) * 20);
}

// Volumes and users are few, and threads mostly reach them through the chain they remember:
// a handful of stripes over a small table (it grows with its entries) keeps the analysis's
// walk over them short.
constexpr uint64_t kOpenFileTableFewStripes = 16;
constexpr uint64_t kOpenFileTableFewBuckets = 64;

uint64_t OpenFileTableNextId() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

// The volume text of a global file id: up to its first ':'.
std::string OpenFileTableVolumeOf(const std::string& file_id) {
  return file_id.substr(0, file_id.find(':'));
}

// The file number after the first ':' (of the whole text without one): its leading decimal
// digits, 0 when there are none or they overflow.
int64_t OpenFileTableFileNumberOf(const std::string& key) {
  const size_t colon = key.find(':');
  const std::string digits = colon == std::string::npos ? key : key.substr(colon + 1);
  int64_t number = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') break;
    if (number > (INT64_MAX - (c - '0')) / 10) return 0;
    number = number * 10 + (c - '0');
  }
  return number;
}

// "/" for a complete path, ".../" for a partial one, then every component of `components`
// up to (not including) `end` that is not ".", ".." or empty, each followed by "/".
std::string OpenFileTableDirectoryText(const std::vector<std::string>& components, size_t end,
                                       bool complete) {
  std::string text = complete ? "/" : ".../";
  for (size_t i = 0; i < end && i < components.size(); ++i) {
    const std::string& c = components[i];
    if (c.empty() || c == "." || c == "..") continue;
    text += c;
    text += '/';
  }
  return text;
}

}  // namespace

OpenFileTableStatusPage::OpenFileTableStatusPage()
    : StatusServerPage("/oft", "Open File Table"),
      volumes_(kOpenFileTableFewStripes, kOpenFileTableFewBuckets),
      users_(kOpenFileTableFewStripes, kOpenFileTableFewBuckets),
      processes_(OpenFileTableStripes()),
      directories_(OpenFileTableStripes()),
      files_(OpenFileTableStripes()),
      process_names_(kProcessNameCacheSize),
      table_id_(OpenFileTableNextId()) {}

OpenFileTableStatusPage::~OpenFileTableStatusPage() {
  std::shared_ptr<RegisteredTimer> analyze;
  std::shared_ptr<RegisteredTimer> names;
  {
    MutexLock lock(&mutex_);
    analyze = analyze_timer_;
    names = process_names_timer_;
    OpenFileTableStatusPage* self = this;
    instance_.compare_exchange_strong(self, nullptr);
  }
  if (analyze != nullptr) analyze->Cancel();
  if (names != nullptr) names->Cancel();
}

OpenFileTableStatusPage* OpenFileTableStatusPage::GetInstance() {
  // Never destroyed: files close and timers fire while static destructors run.
  static OpenFileTableStatusPage* const table = new OpenFileTableStatusPage();
  return table;
}

OpenFileTableStatusPage* OpenFileTableStatusPage::GetInstalled() {
  return instance_.load(std::memory_order_acquire);
}

void OpenFileTableStatusPage::SetPathResolver(const void* owner, const PathResolver& resolver) {
  RemovePathResolver(owner);
  auto entry = std::make_shared<ResolverEntry>(owner, resolver);
  MutexLock lock(&resolvers_mutex_);
  path_resolvers_.push_back(std::move(entry));
}

void OpenFileTableStatusPage::RemovePathResolver(const void* owner) {
  std::vector<std::shared_ptr<ResolverEntry>> removed;
  {
    MutexLock lock(&resolvers_mutex_);
    std::erase_if(path_resolvers_, [owner, &removed](const std::shared_ptr<ResolverEntry>& e) {
      if (e->owner != owner) return false;
      removed.push_back(e);
      return true;
    });
  }
  for (const std::shared_ptr<ResolverEntry>& entry : removed) {
    MutexLock lock(&entry->mutex);
    entry->removed = true;
    while (entry->running > 0) entry->idle.Wait(&lock);
  }
}

std::vector<std::shared_ptr<OpenFileTableStatusPage::ResolverEntry>>
OpenFileTableStatusPage::ResolverSnapshot() {
  MutexLock lock(&resolvers_mutex_);
  return path_resolvers_;
}

std::pair<std::vector<std::string>, bool> OpenFileTableStatusPage::ResolvePath(
    const std::string& volume, int64_t file_number, bool propagate) {
  for (const std::shared_ptr<ResolverEntry>& entry : ResolverSnapshot()) {
    {
      MutexLock lock(&entry->mutex);
      if (entry->removed) continue;
      ++entry->running;
    }
    // Lets RemovePathResolver go on once the call is over, also when it throws.
    ScopedCleanup done([&entry] {
      MutexLock lock(&entry->mutex);
      if (--entry->running == 0) entry->idle.NotifyAll();
    });
    std::pair<std::vector<std::string>, bool> result;
    try {
      result = entry->resolver(volume, file_number, /*snapshot_version=*/0);
    } catch (const std::exception& error) {
      if (propagate) throw;
      // A display name is not worth ending the analysis's thread for.
      KLOG_WARNING << "Resolving file " << file_number << " of volume " << volume
                   << " for the open-file table failed: " << error.what();
      result = {};
    }
    if (!result.first.empty()) return result;
  }
  return {{}, false};
}

void OpenFileTableStatusPage::Start() {
  MutexLock lock(&mutex_);
  if (analysis_disabled_) return;
  if (instance_.load(std::memory_order_acquire) != nullptr) {
    KLOG_INFO << "Disabling OFT analysis as multiple adapters are used";
    analysis_disabled_ = true;
    if (analyze_timer_ != nullptr) analyze_timer_->Cancel();
    analyze_timer_.reset();
    instance_.store(nullptr, std::memory_order_release);
    return;
  }
  instance_.store(this, std::memory_order_release);
  if (analyze_timer_ != nullptr) analyze_timer_->Cancel();
  if (process_names_timer_ != nullptr) process_names_timer_->Cancel();
  // The bodies find their own timer through a weak pointer filled after creation: taking
  // mutex_ there would deadlock with a Cancel under mutex_, which waits for the body.
  auto analyze_self = std::make_shared<std::weak_ptr<RegisteredTimer>>();
  analyze_timer_ = std::make_shared<RegisteredTimer>(
      "OpenFileTableStatusPage::AnalyzePeriodically", [this, analyze_self] {
        Analyze();
        if (auto timer = analyze_self->lock()) {
          timer->RescheduleWithDefaultJitter(kAnalysisIntervalMs);
        }
      });
  *analyze_self = analyze_timer_;
  GetDefaultTimer()->ScheduleWithDefaultJitter(analyze_timer_, kAnalysisIntervalMs);
  auto names_self = std::make_shared<std::weak_ptr<RegisteredTimer>>();
  process_names_timer_ = std::make_shared<RegisteredTimer>(
      "OpenFileTableStatusPage::ResolveProcessNames", [this, names_self] {
        ResolveProcessNames();
        if (auto timer = names_self->lock()) timer->Reschedule(kProcessNamesIntervalMs);
      });
  *names_self = process_names_timer_;
  GetDefaultTimer()->ScheduleWithDefaultJitter(process_names_timer_, kProcessNamesIntervalMs);
}

void OpenFileTableStatusPage::ResetForTesting() {
  MutexLock lock(&mutex_);
  analysis_disabled_ = false;
  OpenFileTableStatusPage* self = this;
  instance_.compare_exchange_strong(self, nullptr);
}

void OpenFileTableStatusPage::StopTimer() {
  MutexLock lock(&mutex_);
  if (analysis_disabled_) return;
  KCHECK(instance_.load() != nullptr) << "StopTimer of an open-file table never started";
  if (analyze_timer_ != nullptr) analyze_timer_->Cancel();
}

void OpenFileTableStatusPage::Stop() {
  MutexLock lock(&mutex_);
  if (analysis_disabled_) return;
  KCHECK(instance_.load() != nullptr) << "Stop of an open-file table never started";
  instance_.store(nullptr, std::memory_order_release);
  if (analyze_timer_ != nullptr) analyze_timer_->Cancel();
  if (process_names_timer_ != nullptr) process_names_timer_->Cancel();
}

bool OpenFileTableStatusPage::IsAnalysisDisabled() {
  MutexLock lock(&mutex_);
  return analysis_disabled_;
}

std::shared_ptr<RegisteredTimer> OpenFileTableStatusPage::analyze_timer() {
  MutexLock lock(&mutex_);
  return analyze_timer_;
}

std::shared_ptr<RegisteredTimer> OpenFileTableStatusPage::process_names_timer() {
  MutexLock lock(&mutex_);
  return process_names_timer_;
}

std::shared_ptr<OpenFileInfo> OpenFileTableStatusPage::RegisterOpenFile(
    const std::string& file_id, int64_t parent_file_number,
    const std::optional<std::string>& path, bool created,
    const std::vector<std::string>& cluster) {
  const int64_t now_ms = Clock::Get()->GetSteadyCoarseMillis();
  std::shared_ptr<OpenFileInfo> record;
  OperationContext* ctx = GetCurrentOperationContext();
  if (ctx == nullptr) {
    files_.CreateAndOrUpdateWithShared(
        file_id,
        [](std::shared_ptr<OpenFileInfo>* entry, bool) { (*entry)->IncrementOpenFiles(); },
        &record, this, std::string(), file_id, nullptr, cluster, now_ms);
    return record;
  }

  const std::string volume = OpenFileTableVolumeOf(file_id);
  std::shared_ptr<HierarchicalCounter> process = EstablishHierarchy(ctx, volume, now_ms);
  if (created) {
    process->CountCreate();
  } else {
    process->CountOpen();
  }

  std::string directory_key;
  std::string directory_name;
  std::string file_name;
  if (path.has_value()) {
    const size_t slash = path->rfind('/');
    if (slash == std::string::npos) {
      directory_key = "/";
      file_name = *path;
    } else {
      directory_key = path->substr(0, slash + 1);
      file_name = path->substr(slash + 1);
    }
    directory_name = directory_key;
  } else if (parent_file_number == 0 && !ResolverSnapshot().empty()) {
    const auto [components, complete] =
        ResolvePath(volume, OpenFileTableFileNumberOf(file_id), /*propagate=*/true);
    directory_key = OpenFileTableDirectoryText(
        components, components.empty() ? 0 : components.size() - 1, complete);
    directory_name = directory_key;
  } else {
    directory_key = volume + ":" + std::to_string(parent_file_number);
  }

  std::shared_ptr<HierarchicalCounter> directory;
  directories_.CreateAndOrUpdateWithShared(
      directory_key,
      [&process](std::shared_ptr<HierarchicalCounter>* entry, bool) {
        (*entry)->SetParentIfNoOpenFiles(process);
      },
      &directory, HierarchicalCounter::kDirectory, directory_name, 0, process, now_ms);

  files_.CreateAndOrUpdateWithShared(
      file_id,
      [&directory](std::shared_ptr<OpenFileInfo>* entry, bool) {
        (*entry)->SetParentIfNoOpenFiles(directory);
        (*entry)->IncrementOpenFiles();
      },
      &record, this, file_name, file_id, directory, cluster, now_ms);
  return record;
}

void OpenFileTableStatusPage::Deregister(const std::string& file_id, OpenFileInfo* record) {
  std::shared_ptr<OpenFileInfo> found;
  files_.Find(file_id, &found);
  if (found == nullptr || found.get() != record) {
    // A record moved onto a taken id is no longer listed: lowering the listed one's counts
    // would undo another file's open. Its own open is still undone along its own chain, so
    // its directory, process, user and volume do not count it open for ever.
    KLOG_ERROR << "Deregistering unknown open file " << file_id;
    if (record != nullptr) record->DecrementOpenFiles();
    return;
  }
  found->DecrementOpenFiles();
}

void OpenFileTableStatusPage::RegisterNewFileId(const std::string& old_file_id,
                                                const std::string& new_file_id) {
  std::shared_ptr<OpenFileInfo> record;
  if (!files_.Erase(old_file_id, &record) || record == nullptr) {
    KLOG_ERROR << "New file id " << new_file_id << " for unknown open file " << old_file_id;
    return;
  }
  record->SetFileId(new_file_id);
  if (!files_.Insert(new_file_id, record)) {
    KLOG_WARNING << "Open file " << old_file_id << " moved to " << new_file_id
              << ", which is already open; the moved record is no longer listed";
  }
}

void OpenFileTableStatusPage::RegisterUnderlay(const std::string& file_id,
                                               const std::string& underlay_file_id) {
  files_.Update(file_id, [&underlay_file_id](std::shared_ptr<OpenFileInfo>* entry) {
    (*entry)->SetUnderlayFileId(underlay_file_id);
  });
}

std::shared_ptr<OpenFileInfo> OpenFileTableStatusPage::FindFile(const std::string& file_id) const {
  std::shared_ptr<OpenFileInfo> record;
  files_.Find(file_id, &record);
  return record;
}

std::string OpenFileTableStatusPage::ResolveFileName(const std::string& file_id) {
  if (ResolverSnapshot().empty()) return std::string();
  const auto [components, complete] =
      ResolvePath(OpenFileTableVolumeOf(file_id), OpenFileTableFileNumberOf(file_id),
                  /*propagate=*/false);
  return components.empty() ? std::string() : components.back();
}

std::string OpenFileTableStatusPage::ResolveDirectoryPath(const std::string& directory_key) {
  if (ResolverSnapshot().empty()) return std::string();
  const auto [components, complete] =
      ResolvePath(OpenFileTableVolumeOf(directory_key), OpenFileTableFileNumberOf(directory_key),
                  /*propagate=*/false);
  // Without an answer the key itself ("volume:number") still tells the directory apart.
  if (components.empty()) return directory_key;
  return OpenFileTableDirectoryText(components, components.size(), complete);
}

}  // namespace kelvane

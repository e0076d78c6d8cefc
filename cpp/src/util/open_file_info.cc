/*
 * Keeps the mutable state of one open file, written by setters as its parts report changes and
 * read back as copies. Setters and copying getters take mutex_ themselves, while the Unmutexed
 * helpers rely on the caller holding it. Rarely used members sit in a block allocated on first
 * need, and reads before that fall back to a shared empty one. Layouts lose their segment keys and
 * locations pass through ExternalLocationForDisplay before they are stored. OnClose records the
 * metrics of the file's life and then takes the record out of its table.
 */
#include "util/open_file_info.h"

#include <memory>
#include <utility>

#include <google/protobuf/descriptor.h>

#include "time/clock.h"
#include "metrics/counter_metric.h"
#include "metrics/latency_histogram_metric.h"
#include "util/logging.h"
#include "util/open_file_table_metrics.h"
#include "util/open_file_table_status_page.h"

namespace kelvane {

std::string ExternalLocationForDisplay(const std::string& url) {
  // The query and fragment go first, so that a "/" or "@" inside them cannot be taken for part of
  // the authority.
  std::string shown = url.substr(0, url.find_first_of("?#"));
  // User information sits between the scheme's "//" and the first "@" of the authority.
  const size_t scheme_end = shown.find("://");
  const size_t authority_begin = scheme_end == std::string::npos ? 0 : scheme_end + 3;
  const size_t authority_end = shown.find('/', authority_begin);
  // Searches backwards from the authority's end: an "@" in the path is passed over, and of several
  // in the authority the last one counts.
  const size_t at = shown.rfind('@', authority_end == std::string::npos ? std::string::npos
                                                                        : authority_end);
  if (at != std::string::npos && at >= authority_begin &&
      (authority_end == std::string::npos || at < authority_end)) {
    shown.erase(authority_begin, at + 1 - authority_begin);
  }
  return shown;
}

namespace {

// The schema's name of `value`; empty for a value without one.
std::string OpenFileInfoValueName(const google::protobuf::EnumDescriptor* descriptor, int value) {
  const google::protobuf::EnumValueDescriptor* found = descriptor->FindValueByNumber(value);
  return found == nullptr ? std::string() : found->name();
}

}  // namespace

// Two clocks are in play: now_ms should be steady time, because OnClose measures the file's age
// against the steady clock, while opened_at_ms_ is wall time and must not be subtracted from it.
OpenFileInfo::OpenFileInfo(OpenFileTableStatusPage* page, std::string name, std::string file_id,
                           std::shared_ptr<HierarchicalCounter> parent,
                           std::vector<std::string> cluster, int64_t now_ms)
    : HierarchicalCounter(kFile, std::move(name), 0, std::move(parent), now_ms),
      page_(page),
      cluster_(std::move(cluster)),
      opened_at_ms_(Clock::Get()->GetRealtimeCoarseMillis()),
      file_id_(std::move(file_id)) {}

// With a null page, OnClose still records its metrics but deregisters nothing.
OpenFileInfo::OpenFileInfo()
    : OpenFileInfo(nullptr, std::string(), std::string(), nullptr, {},
                   Clock::Get()->GetSteadyCoarseMillis()) {}

OpenFileInfo::~OpenFileInfo() = default;

// A record is one block with its shared pointer's control block, at the record's alignment:
// above 1 KiB that block makes the C library sweep its free lists on every open.
static_assert(sizeof(OpenFileInfo) <= 768, "keep the seldom members out of line");

// The reference is good only while mutex_ stays held, since a setter may replace the members or
// allocate the block that takes the place of the shared empty one.
const OpenFileInfo::Seldom& OpenFileInfo::SeldomUnmutexed() const {
  // Never destroyed: renderings may run while the process exits.
  static const Seldom* const kNone = new Seldom();
  return seldom_ != nullptr ? *seldom_ : *kNone;
}

// Allocates on first use, so setters that would merely store an empty value check seldom_ before
// calling it.
OpenFileInfo::Seldom& OpenFileInfo::MutableSeldomUnmutexed() {
  if (seldom_ == nullptr) seldom_ = std::make_unique<Seldom>();
  return *seldom_;
}

void OpenFileInfo::OnClose() {
  const int64_t now_ms = Clock::Get()->GetSteadyCoarseMillis();
  // Milliseconds times 1000000 gives nanoseconds: a file open for 250 ms adds 250000000.
  GetFileKeptOpenDurationMetric().Add((now_ms - GetCreatedMs()) * 1000000, 1);
  if (GetCount(kIoOperations) <= 0) GetClosedFileWithoutIoMetric().Increment();
  if (page_ == nullptr) return;
  // Deregistering takes a stripe lock of the table: never with mutex_ held.
  page_->Deregister(file_id(), this);
}

// Reduces the policy to four integers, rebuilds the text only when one of them differs from this
// thread's last call, and takes mutex_ just to store the result.
void OpenFileInfo::SetIoPolicy(const pbrpc::IoPolicy& policy, int32_t open_flags) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  // The retired flag wins when set; the newer mode counts only without it.
  const int locking = policy.obsolete_implicit_locking()
                          ? static_cast<int>(pbrpc::FILE_NON_BLOCKING)
                          : static_cast<int>(policy.implicit_locking_mode());
  // Modes are positive; the retired flag's two answers take -2 and -1.
  const int page_cache_key = policy.has_keep_page_cache_mode()
                                 ? static_cast<int>(policy.keep_page_cache_mode())
                                 : (policy.obsolete_keep_page_cache() ? -2 : -1);
#pragma GCC diagnostic pop
  // Opens mostly share one policy: each thread keeps the text of the last one it built.
  struct SettingsText {
    int direct_io = 0;
    int sync_writes = 0;
    int locking = 0;
    int page_cache = 0;
    std::string text;  // empty until built
  };
  thread_local SettingsText last;
  const int direct_io = static_cast<int>(policy.direct_io());
  const int sync_writes = static_cast<int>(policy.sync_writes());
  // The empty-text test forces the first build on a thread, when a policy whose values are all 0
  // would otherwise match the initial keys.
  if (last.text.empty() || last.direct_io != direct_io || last.sync_writes != sync_writes ||
      last.locking != locking || last.page_cache != page_cache_key) {
    std::string page_cache;
    if (page_cache_key >= 0) {
      page_cache = OpenFileInfoValueName(pbrpc::PageCacheMode_descriptor(), page_cache_key);
    } else {
      // The label asks about invalidating, the retired flag about keeping, so the answer is
      // reversed: keep set (-2) reads "no", unset (-1) reads "yes".
      page_cache = page_cache_key == -2 ? "no" : "yes";
    }
    last.text =
        "O_DIRECT: " + OpenFileInfoValueName(pbrpc::ModeOverride_descriptor(), direct_io) +
        ", O_SYNC: " + OpenFileInfoValueName(pbrpc::ModeOverride_descriptor(), sync_writes) +
        ", <br>Implicit locking: " +
        OpenFileInfoValueName(pbrpc::ImplicitLockingMode_descriptor(), locking) +
        ", <br>Invalidate page cache on open: " + page_cache;
    // The keys follow the text, so an exception while building it leaves the previous text with
    // its own keys.
    last.direct_io = direct_io;
    last.sync_writes = sync_writes;
    last.locking = locking;
    last.page_cache = page_cache_key;
  }
  MutexLock lock(&mutex_);
  effective_io_settings_ = last.text;
  open_flags_ = open_flags;
}

void OpenFileInfo::SetEcState(int32_t index, const std::string& text) {
  MutexLock lock(&mutex_);
  MutableSeldomUnmutexed().ec_states[index] = text;
}

void OpenFileInfo::SetEcLease(int32_t index, const std::string& text) {
  MutexLock lock(&mutex_);
  MutableSeldomUnmutexed().ec_leases[index] = text;
}

std::string OpenFileInfo::GetEcStateUnmutexed(int32_t index) const {
  // Looks up with find because the map may be the shared empty one, which must never gain entries.
  const std::map<int32_t, std::string>& states = SeldomUnmutexed().ec_states;
  auto it = states.find(index);
  return it == states.end() ? std::string() : it->second;
}

std::string OpenFileInfo::GetEcLeaseUnmutexed(int32_t index) const {
  const std::map<int32_t, std::string>& leases = SeldomUnmutexed().ec_leases;
  auto it = leases.find(index);
  return it == leases.end() ? std::string() : it->second;
}

void OpenFileInfo::SetPatternDetector(std::weak_ptr<PatternStateSource> detector) {
  MutexLock lock(&mutex_);
  pattern_detector_ = std::move(detector);
  // HasPatternDetector reads this flag and not the weak pointer, so it still answers true once the
  // detector is gone.
  has_pattern_detector_ = true;
}

bool OpenFileInfo::HasPatternDetector() const {
  MutexLock lock(&mutex_);
  return has_pattern_detector_;
}

// OnClose deregisters by whichever id is stored at that moment, so changing it on a listed record
// changes the id handed to the table.
void OpenFileInfo::SetFileId(const std::string& file_id) {
  MutexLock lock(&mutex_);
  file_id_ = file_id;
}

void OpenFileInfo::SetUnderlayFileId(const std::string& underlay_file_id) {
  MutexLock lock(&mutex_);
  MutableSeldomUnmutexed().underlay_file_id = underlay_file_id;
}

std::string OpenFileInfo::file_id() const {
  MutexLock lock(&mutex_);
  return file_id_;
}

std::string OpenFileInfo::underlay_file_id() const {
  MutexLock lock(&mutex_);
  return SeldomUnmutexed().underlay_file_id;
}

std::string OpenFileInfo::effective_io_settings() const {
  MutexLock lock(&mutex_);
  return effective_io_settings_;
}

int32_t OpenFileInfo::open_flags() const {
  MutexLock lock(&mutex_);
  return open_flags_;
}

std::map<int32_t, std::string> OpenFileInfo::ec_states() const {
  MutexLock lock(&mutex_);
  return SeldomUnmutexed().ec_states;
}

std::map<int32_t, std::string> OpenFileInfo::ec_leases() const {
  MutexLock lock(&mutex_);
  return SeldomUnmutexed().ec_leases;
}

void OpenFileInfo::SetOpenState(int64_t capability_expiry_ms, int32_t access_mode,
                                const pbrpc::FileLayout& layout,
                                const std::string& external_location,
                                int64_t external_location_expiry_ms) {
  // One copy, without the keys: the shared overload then keeps it as it is.
  auto shown = std::make_shared<pbrpc::FileLayout>(layout);
  // Works on the private copy, so the caller's layout keeps its keys.
  for (pbrpc::Segment& segment : *shown->mutable_segment()) segment.clear_encryption_key();
  SetOpenState(capability_expiry_ms, access_mode, std::move(shown), external_location,
               external_location_expiry_ms);
}

// Copying the layout, reading the clock and trimming the location happen before mutex_ is taken;
// the fields then change together, so a rendering that holds the mutex sees one consistent open
// state.
void OpenFileInfo::SetOpenState(int64_t capability_expiry_ms, int32_t access_mode,
                                std::shared_ptr<const pbrpc::FileLayout> layout,
                                const std::string& external_location,
                                int64_t external_location_expiry_ms) {
  KCHECK(layout != nullptr);
  // The table's page shows the layout; segment keys must never reach it.
  std::shared_ptr<const pbrpc::FileLayout> shown = std::move(layout);
  if (HasSegmentKeys(*shown)) {
    // The caller's layout is shared and const, so keys are cleared in a copy; a layout without
    // keys is kept by pointer.
    auto copy = std::make_shared<pbrpc::FileLayout>(*shown);
    for (pbrpc::Segment& segment : *copy->mutable_segment()) segment.clear_encryption_key();
    shown = std::move(copy);
  }
  const int64_t now_ms = Clock::Get()->GetSteadyCoarseMillis();
  std::string location = ExternalLocationForDisplay(external_location);
  MutexLock lock(&mutex_);
  last_update_ms_ = now_ms;
  // Any mode other than READ_ONLY, unknown ones included, shows as "R/W".
  access_ = access_mode == pbrpc::FileAccessCapability::READ_ONLY ? "R/O" : "R/W";
  capability_expiry_ms_ = capability_expiry_ms;
  layout_ = std::move(shown);
  // Clears an old error without allocating the block for a file that never had one.
  if (seldom_ != nullptr) seldom_->last_update_error.clear();
  external_location_ = std::move(location);
  external_location_expiry_ms_ = external_location_expiry_ms;
}

void OpenFileInfo::SetLocks(const std::vector<osd::Lock>& locks, int64_t lock_timeout_ms) {
  MutexLock lock(&mutex_);
  // An empty list allocates nothing on a plain file, but once the block exists it must be stored,
  // or released locks would stay on show.
  if (seldom_ != nullptr || !locks.empty()) MutableSeldomUnmutexed().locks = locks;
  if (lock_timeout_ms > 0) lock_timeout_ms_ = lock_timeout_ms;
}

void OpenFileInfo::SetLockTimeout(int64_t lock_timeout_ms) {
  if (lock_timeout_ms <= 0) return;
  MutexLock lock(&mutex_);
  lock_timeout_ms_ = lock_timeout_ms;
}

void OpenFileInfo::SetAccessPattern(int32_t index, int32_t pattern, int32_t prefetch_horizon) {
  if (index < 0) return;
  MutexLock lock(&mutex_);
  const size_t slot = static_cast<size_t>(index);
  if (slot >= access_patterns_.size()) {
    // Both lists grow together, so one slot is valid in both. Index 2 on empty lists makes three
    // entries, with streams 0 and 1 at 0 until they report.
    access_patterns_.resize(slot + 1, 0);
    prefetch_horizons_.resize(slot + 1, 0);
  }
  // A new slot holds 0, so the reports 0, 2, 2, 1 count two changes: 0 to 2 and 2 to 1. A new
  // horizon alone counts none.
  if (access_patterns_[slot] != pattern) {
    access_patterns_[slot] = pattern;
    // Atomic because GetAccessPatternChanges reads it without mutex_.
    access_pattern_changes_.fetch_add(1);
  }
  prefetch_horizons_[slot] = prefetch_horizon;
}

void OpenFileInfo::SetLastUpdateError(const std::string& error) {
  MutexLock lock(&mutex_);
  // As with the locks, an empty error creates no block but does overwrite an earlier error.
  if (seldom_ != nullptr || !error.empty()) MutableSeldomUnmutexed().last_update_error = error;
}

void OpenFileInfo::SetEncryption(const pbrpc::FileEncryptionContext& context) {
  MutexLock lock(&mutex_);
  MutableSeldomUnmutexed().encryption = context;
}

int64_t OpenFileInfo::last_update_ms() const {
  MutexLock lock(&mutex_);
  return last_update_ms_;
}

std::string OpenFileInfo::access() const {
  MutexLock lock(&mutex_);
  return std::string(access_);
}

int64_t OpenFileInfo::capability_expiry_ms() const {
  MutexLock lock(&mutex_);
  return capability_expiry_ms_;
}

pbrpc::FileLayout OpenFileInfo::layout() const {
  MutexLock lock(&mutex_);
  // Copies the whole message under mutex_. The pointer can be followed unchecked: it starts at a
  // default instance, and SetOpenState refuses null.
  return *layout_;
}

std::string OpenFileInfo::external_location() const {
  MutexLock lock(&mutex_);
  return external_location_;
}

int64_t OpenFileInfo::external_location_expiry_ms() const {
  MutexLock lock(&mutex_);
  return external_location_expiry_ms_;
}

std::string OpenFileInfo::last_update_error() const {
  MutexLock lock(&mutex_);
  return SeldomUnmutexed().last_update_error;
}

pbrpc::FileEncryptionContext OpenFileInfo::encryption() const {
  MutexLock lock(&mutex_);
  // A default context when none was set, which the caller cannot tell from a stored empty one.
  return SeldomUnmutexed().encryption;
}

std::vector<osd::Lock> OpenFileInfo::locks() const {
  MutexLock lock(&mutex_);
  return SeldomUnmutexed().locks;
}

int64_t OpenFileInfo::lock_timeout_ms() const {
  MutexLock lock(&mutex_);
  return lock_timeout_ms_;
}

std::vector<int32_t> OpenFileInfo::access_patterns() const {
  MutexLock lock(&mutex_);
  return access_patterns_;
}

// This and access_patterns lock separately, so a stream added between the two calls can leave the
// copies with different lengths.
std::vector<int32_t> OpenFileInfo::prefetch_horizons() const {
  MutexLock lock(&mutex_);
  return prefetch_horizons_;
}

}  // namespace kelvane

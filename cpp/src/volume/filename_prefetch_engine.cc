/*
 * Predicts which numbered files will be opened next from the names opened so far. `RecordOpen`
 * splits a name into prefix, number and suffix with the configured expression; directory, prefix
 * and suffix select an engine in a striped table, and that engine feeds the number to a pattern
 * detector as if it were a read position. Ranges the detector wants prefetched are turned back
 * into names, which go to the caller's callback once the table update is done. Completed
 * prefetches come in through the same method and are reported to the detector. A timer drops
 * engines that have been idle too long, and `Configure` can replace the expression while opens are
 * running.
 */
#include "volume/filename_prefetch_engine.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <utility>

#include "base/cpu_set.h"
#include "base/murmur_hash.h"
#include "file/pattern_detector.h"
#include "threads/registered_timer.h"
#include "threads/timer_executor.h"
#include "time/clock.h"
#include "util/logging.h"

namespace kelvane {

GlobalConstant<int> kFilenamePrefetchGcIntervalS(
    "filename_prefetch_gc_interval_s", 10,
    "Interval in seconds the garbage collector checks for old filename prefetch data");
GlobalConstant<int> kFilenamePrefetchGcThresholdS(
    "filename_prefetch_gc_threshold_s", 120,
    "Threshold in seconds after which the filename prefetch data is dropped");
GlobalConstant<int> kFilenamePrefetchTooEarlyMs(
    "filename_prefetch_too_early_ms", 1500,
    "Threshold in millis at which the prefetching is considered too early and the prefetch "
    "window is getting smaller.");
GlobalConstant<int> kFilenamePrefetchTooLateMs(
    "filename_prefetch_too_late_ms", 500,
    "Threshold in millis at which the prefetching is considered too late and the prefetch "
    "window is growing.");

FilenamePrefetchMetrics::FilenamePrefetchMetrics()
    : horizons("/file/file_prefetch_horizons",
               "Number of sequential windows for file prefetching with this prefetch horizon.",
               metrics::MetricDescription::NO_UNIT,
               {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 15, 20, 30, 40, 50, 75, 100}),
      triggered("/file/prefetches_triggered", "Number of file prefetches triggered"),
      successful("/file/prefetches_successful",
                 "Number of file prefetches that were successful") {}

// The object is never deleted, so engines destroyed late during process exit can still update
// their metrics.
FilenamePrefetchMetrics& GetFilenamePrefetchMetrics() {
  static FilenamePrefetchMetrics* const metrics = new FilenamePrefetchMetrics();
  return *metrics;
}

namespace {

// Creates the metrics at load instead of at the first prefetch.
[[maybe_unused]] const FilenamePrefetchMetrics& kFilenamePrefetchMetricsAtLoad =
    GetFilenamePrefetchMetrics();

constexpr uint64_t kFilenamePrefetchTableSize = 1024;
constexpr int64_t kFilenamePrefetchStripesPerCpu = 20;
// Sequence numbers become object numbers of the detector, which adds horizons to them; the
// numbers of real names stay far below this.
constexpr int64_t kLargestFilenameSequenceNumber = int64_t{1} << 60;

// Stripes grow with the CPUs but never exceed the table size: 4 CPUs give 80, while 64 CPUs would
// give 1280 and are cut to 1024.
uint64_t FilenamePrefetchStripes() {
  const int64_t cpus = std::max(1, GetNumberOfUsableCpus());
  return static_cast<uint64_t>(std::min<int64_t>(kFilenamePrefetchStripesPerCpu * cpus,
                                                 kFilenamePrefetchTableSize));
}

// The cast comes before the multiplication so that a large setting cannot overflow an int. The
// upper bound leaves room for the default jitter the timer calls add, and a negative setting
// becomes 0.
int64_t FilenamePrefetchGcDelayMs() {
  // An operator's setting: the wheel refuses delays beyond a day.
  const int64_t delay_ms = static_cast<int64_t>(kFilenamePrefetchGcIntervalS.Get()) * 1000;
  return std::clamp<int64_t>(delay_ms, 0, kMaxTimerDelayMs - kDefaultTimerJitterMs);
}

int64_t NowSeconds() { return Clock::Get()->GetSteadyCoarseSeconds(); }

// Starts at 1 because serial 0 marks an empty slot in a thread's cache.
std::atomic<uint64_t> next_matcher_serial{1};

// Every match through an expression object writes a reference count in it (the match results
// take a share of its group names), so threads that open at once would all write one cache
// line. Each thread therefore matches with copies of the expressions compiled for it alone,
// and keeps its match results from one open to the next.
class ThreadMatchState {
 public:
  // The thread's copy of the matcher `serial`, compiled from `text` on first use; `shared`
  // when that compilation fails (it compiled once already, so only memory can run out).
  const boost::regex& Expression(uint64_t serial, const std::string& text,
                                 const boost::regex& shared) {
    for (Entry& entry : entries_) {
      if (entry.serial == serial) return entry.expression;
    }
    Entry& entry = entries_[next_victim_];
    try {
      // The slot is marked empty before its expression is replaced. If the compilation throws, the
      // old serial can then no longer match a slot whose expression may have changed;
      // `next_victim_` stays put and the slot is tried again next time.
      entry.serial = 0;
      entry.expression.assign(text, boost::regex::perl);
    } catch (const std::exception&) {
      return shared;
    }
    entry.serial = serial;
    // Slots are reused in turn: a fifth expression replaces the first. A returned reference is
    // therefore good until a later call on the same thread recompiles its slot.
    next_victim_ = (next_victim_ + 1) % entries_.size();
    return entry.expression;
  }

  boost::smatch* match() { return &match_; }

 private:
  struct Entry {
    uint64_t serial = 0;  // 0: empty
    boost::regex expression;
  };
  // A thread seldom opens in more volumes with file-name patterns at once.
  std::array<Entry, 4> entries_;
  size_t next_victim_ = 0;
  boost::smatch match_;
};

ThreadMatchState& GetThreadMatchState() {
  thread_local ThreadMatchState state;
  return state;
}

}  // namespace

std::optional<FilenameSplit> SplitFilename(const boost::regex& expression, int32_t index,
                                           const std::string& name) {
  boost::smatch match;
  return SplitFilename(expression, index, name, &match);
}

// The expression must match the whole name, and group `index` is the number; all text before and
// after that group becomes prefix and suffix, other groups included. With group 1 covering the
// digits, "img_0042.png" gives "img_", 42, ".png", zero-padded, width 4. No match, an index out of
// range or a group that took no part gives nullopt.
std::optional<FilenameSplit> SplitFilename(const boost::regex& expression, int32_t index,
                                           const std::string& name, boost::smatch* match_out) {
  // The match results hold iterators into `name`, so the caller must not read them after `name` is
  // gone.
  boost::smatch& match = *match_out;
  if (!boost::regex_match(name, match, expression)) return std::nullopt;
  if (index < 0 || static_cast<size_t>(index) >= match.size()) return std::nullopt;
  const boost::ssub_match& group = match[index];
  if (!group.matched) return std::nullopt;
  FilenameSplit split;
  split.prefix.assign(name.begin(), group.first);
  split.suffix.assign(group.second, name.end());
  const std::string text = group.str();
  // Text without leading digits gives 0, and a number too large for 64 bits gives the largest
  // value, which `RecordOpen` rejects by its upper limit.
  split.number = std::strtoll(text.c_str(), nullptr, 10);
  split.zero_padded = !text.empty() && text[0] == '0';
  split.width = static_cast<int32_t>(std::min<size_t>(text.size(), INT32_MAX));
  return split;
}

// Inverse of `SplitFilename`: number 43 with width 4 becomes "0043", and 10000 is written in full.
// The width counts the minus sign, so -7 becomes "-007".
std::string MakeSequenceFilename(const std::string& prefix, int64_t number, bool zero_padded,
                                 int32_t width, const std::string& suffix) {
  std::string digits = std::to_string(number);
  std::string name = prefix;
  if (zero_padded && width > 0 && digits.size() < static_cast<size_t>(width)) {
    size_t sign = 0;
    if (number < 0) {
      name += '-';
      sign = 1;
    }
    name.append(static_cast<size_t>(width) - digits.size(), '0');
    name.append(digits, sign, std::string::npos);
  } else {
    name += digits;
  }
  name += suffix;
  return name;
}

// ---- DirectoryPrefetchEngine ----

DirectoryPrefetchEngine::DirectoryPrefetchEngine(file_id_t directory, std::string prefix,
                                                 std::string suffix)
    : directory_(directory),
      prefix_(std::move(prefix)),
      suffix_(std::move(suffix)),
      last_access_s_(NowSeconds()),
      window_horizons_(static_cast<size_t>(std::max(1, kNumberOfSequentialWindows.Get())), 0) {}

// The histogram describes the windows that exist now, so an engine takes back what it still has
// counted there.
DirectoryPrefetchEngine::~DirectoryPrefetchEngine() {
  HistogramMetric& horizons = GetFilenamePrefetchMetrics().horizons;
  for (int32_t horizon : window_horizons_) {
    if (horizon > 0) horizons.Remove(horizon, 1);
  }
}

void DirectoryPrefetchEngine::RecordAccess(int64_t number, bool zero_padded, int32_t width,
                                           FilenamePrefetchCandidates* candidates) {
  last_access_s_ = NowSeconds();
  // Padding and width follow the latest opened name and apply to the candidates generated below.
  zero_padded_ = zero_padded;
  width_ = width;
  if (detector_ == nullptr) {
    // The thresholds are read once here, so changed settings reach only detectors created later.
    // The callback captures `this`, which works because the engine stays at one address behind the
    // table's unique_ptr.
    detector_ = std::make_shared<PatternDetector>(
        /*minimum_objects=*/2, kFilenamePrefetchTooEarlyMs.Get(), kFilenamePrefetchTooLateMs.Get(),
        PatternDetector::PrefetchRangeCallback(),
        [this](int index, AccessPattern pattern, int horizon) {
          UpdateWindowHorizon(index, pattern, horizon);
        });
    detector_->SetId(std::to_string(directory_.get()) + ":" + prefix_ + "*" + suffix_);
    detector_->SetFileSize(-1);
    // With object size 1 each sequence number is an object of its own, so the read of length 1
    // below covers exactly one file.
    detector_->SetObjectSize(1);
  }
  // The prefetch callback is passed per call, and the one in the constructor left empty, because
  // `candidates` belongs to the current open.
  detector_->RecordRead(number, 1, [this, candidates](const Range& range) {
    return PrefetchSequenceNumber(range, candidates);
  });
}

void DirectoryPrefetchEngine::PrefetchCompleted(int64_t number) {
  last_access_s_ = NowSeconds();
  GetFilenamePrefetchMetrics().successful.Increment();
  // An engine that has seen no ordinary open has no detector, for example when the old engine was
  // collected before its prefetch finished; the completion is then just counted.
  if (detector_ != nullptr) detector_->PrefetchFinished(number);
}

bool DirectoryPrefetchEngine::IsExpired() const {
  // With a threshold of 120, an engine last used at second 1000 expires at second 1121.
  return NowSeconds() > last_access_s_ + kFilenamePrefetchGcThresholdS.Get();
}

int64_t DirectoryPrefetchEngine::PrefetchSequenceNumber(const Range& range,
                                                        FilenamePrefetchCandidates* candidates) {
  if (range.size() < 1) return 0;
  const size_t before = candidates->size();
  // The range is half-open: 43 to 46 yields the names for 43, 44 and 45, and the method returns 3
  // to the detector.
  for (int64_t number = range.Begin(); number < range.End(); ++number) {
    candidates->emplace_back(number,
                             MakeSequenceFilename(prefix_, number, zero_padded_, width_, suffix_));
  }
  // Counts what this range added, since `candidates` may already hold names from an earlier range
  // of the same open.
  GetFilenamePrefetchMetrics().triggered.IncrementBy(
      static_cast<int64_t>(candidates->size() - before));
  return range.size();
}

void DirectoryPrefetchEngine::UpdateWindowHorizon(int index, AccessPattern pattern,
                                                  int horizon) {
  // The array was sized from the setting when the engine was built; a window beyond it is left out
  // of the histogram.
  if (index < 0 || static_cast<size_t>(index) >= window_horizons_.size()) return;
  HistogramMetric& horizons = GetFilenamePrefetchMetrics().horizons;
  int32_t& current = window_horizons_[static_cast<size_t>(index)];
  // The old value leaves the histogram before the new one enters: a move from horizon 2 to 4
  // removes 2 and adds 4, and a window that stops being sequential is stored as 0. `current` must
  // equal what was added, or the next removal would hit the wrong value.
  if (current != 0) horizons.Remove(current, 1);
  const int32_t next = pattern == AccessPattern::kSequential ? horizon : 0;
  if (next > 0) horizons.Add(next, 1);
  current = std::max(next, 0);
}

// ---- FilenamePrefetchEngine ----

size_t FilenamePrefetchEngine::KeyHash::operator()(const Key& key) const {
  // The directory is part of the hash because equal names in two directories are separate
  // sequences.
  uint64_t hash = MurmurHashCombine(0, static_cast<uint64_t>(key.directory.get()));
  hash = MurmurHashCombine(hash, std::hash<std::string>()(key.prefix));
  return static_cast<size_t>(MurmurHashCombine(hash, std::hash<std::string>()(key.suffix)));
}

FilenamePrefetchEngine::FilenamePrefetchEngine(
    const pbrpc::VolumePrefetchConfiguration& configuration, std::string volume_uuid)
    : volume_uuid_(std::move(volume_uuid)),
      directories_(FilenamePrefetchStripes(), kFilenamePrefetchTableSize) {
  // Runs before the timer exists: an invalid expression throws while there is nothing to cancel
  // yet. It also guarantees the matcher that `RecordOpen` dereferences without a null check.
  Configure(configuration);
  gc_timer_ = std::make_shared<RegisteredTimer>("FilenamePrefetchEngine GC",
                                                [this] { GarbageCollect(); });
  GetDefaultTimer()->ScheduleWithDefaultJitter(gc_timer_, FilenamePrefetchGcDelayMs());
}

FilenamePrefetchEngine::~FilenamePrefetchEngine() {
  // Cancel waits for a running collection, which may have re-armed the timer meanwhile: the
  // second Cancel unschedules that again.
  gc_timer_->Cancel();
  gc_timer_->Cancel();
  gc_timer_.reset();
  directories_.Clear();
}

// Compiling and checking come before the lock and before any change, so an invalid configuration
// throws and leaves the current one in force.
void FilenamePrefetchEngine::Configure(const pbrpc::VolumePrefetchConfiguration& configuration) {
  auto matcher = std::make_unique<Matcher>();
  matcher->text = configuration.file_name_regex();
  matcher->expression = boost::regex(matcher->text, boost::regex::perl);
  matcher->index = configuration.regex_match_index();
  matcher->serial = next_matcher_serial.fetch_add(1, std::memory_order_relaxed);
  // Index 0 is the whole match, so an expression with one group accepts 0 and 1.
  if (matcher->index < 0 || static_cast<size_t>(matcher->index) > matcher->expression.mark_count()) {
    throw boost::regex_error("regex_match_index " + std::to_string(matcher->index) +
                                 " names no group of the expression",
                             boost::regex_constants::error_backref, 0);
  }
  MutexLock lock(&configure_mutex_);
  const Matcher* current = matcher_.load(std::memory_order_acquire);
  // An unchanged expression keeps its matcher, and with it the serial under which threads hold
  // their compiled copies. `disabled_` stays as it is too, so an expression that failed is not
  // tried again.
  if (current != nullptr && current->text == matcher->text && current->index == matcher->index) {
    configuration_ = configuration;
    return;
  }
  matcher_.store(matcher.get(), std::memory_order_release);
  // Replaced matchers are kept, since a running `RecordOpen` may still use the pointer it loaded
  // without a lock.
  matchers_.push_back(std::move(matcher));
  configuration_ = configuration;
  disabled_.store(false);
}

pbrpc::VolumePrefetchConfiguration FilenamePrefetchEngine::configuration() const {
  MutexLock lock(&configure_mutex_);
  return configuration_;
}

void FilenamePrefetchEngine::RecordOpen(file_id_t directory, const std::string& name,
                                        bool prefetch_completed,
                                        const PrefetchCallback& callback) {
  // Without a callback nobody could fetch the candidates, so such an open is not recorded at all.
  if (!prefetch_completed && !callback) return;
  if (disabled_.load(std::memory_order_relaxed)) return;
  const Matcher* matcher = matcher_.load(std::memory_order_acquire);
  std::optional<FilenameSplit> split;
  try {
    ThreadMatchState& state = GetThreadMatchState();
    split = SplitFilename(state.Expression(matcher->serial, matcher->text, matcher->expression),
                          matcher->index, name, state.match());
  } catch (const std::exception& e) {
    // The expression comes from the volume configuration; one the matcher gives up on would
    // cost every open of the volume the same again.
    if (!disabled_.exchange(true)) {
      KLOG_WARNING << "File prefetching disabled for volume " << volume_uuid_
                   << " because matching the regular expression ('" << matcher->text
                   << "') failed: " << e.what();
    }
    return;
  }
  if (!split.has_value()) return;
  if (split->number < 0 || split->number > kLargestFilenameSequenceNumber) return;

  // Prefix and suffix are moved out of `split` here; the code below uses just its number, padding
  // and width.
  Key key{directory, std::move(split->prefix), std::move(split->suffix)};
  FilenamePrefetchCandidates candidates;
  directories_.CreateAndOrUpdate(
      key, [&](std::unique_ptr<DirectoryPrefetchEngine>* engine, bool /*created*/) {
        if (*engine == nullptr) {
          *engine = std::make_unique<DirectoryPrefetchEngine>(directory, key.prefix, key.suffix);
        }
        if (prefetch_completed) {
          (*engine)->PrefetchCompleted(split->number);
        } else {
          (*engine)->RecordAccess(split->number, split->zero_padded, split->width, &candidates);
        }
      });
  // Runs after the table update has returned, so the callback's work does not prolong it. A
  // completed prefetch adds no candidates, which is why its callback may be empty.
  if (!candidates.empty()) callback(candidates, directory);
}

void FilenamePrefetchEngine::GarbageCollect() {
  directories_.IterateAndMaybeErase(
      [](std::unique_ptr<DirectoryPrefetchEngine>* engine, const Key& /*key*/) {
        return *engine == nullptr || (*engine)->IsExpired();
      });
  // The timer fires once per scheduling, so each run arms the next and picks up a changed
  // interval.
  if (gc_timer_ != nullptr) gc_timer_->RescheduleWithDefaultJitter(FilenamePrefetchGcDelayMs());
}

}  // namespace kelvane

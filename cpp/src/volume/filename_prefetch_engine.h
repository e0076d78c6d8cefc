// `FilenamePrefetchEngine`: file-name prefetching of one volume. Opens of names that match the
// volume's expression are split into prefix, sequence number and suffix; per directory and
// name pattern a `DirectoryPrefetchEngine` feeds the numbers to a classic pattern detector
// as object numbers of a virtual file, and turns the numbers it wants prefetched back into
// names, which the caller's prefetch callback pre-opens. A timer drops directory engines
// that stayed untouched for `filename_prefetch_gc_threshold_s`.
//
// Owned by its volume handle. All methods are thread-safe. Lock order: a stripe of the
// directory map, then that entry's detector mutex. The prefetch callback runs with no lock
// of the engine held, so it may record opens again.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/regex.hpp>

#include "base/access_pattern.h"
#include "base/global_constant.h"
#include "base/range.h"
#include "base/strong_type.h"
#include "metrics/counter_metric.h"
#include "metrics/histogram_metric.h"
#include "registry/VOLUMECONFIGURATION.pb.h"
#include "threads/concurrent_hashmap.h"
#include "threads/mutex.h"

namespace kelvane {

class PatternDetector;
class RegisteredTimer;

extern GlobalConstant<int> kFilenamePrefetchGcIntervalS;   // "filename_prefetch_gc_interval_s", 10
extern GlobalConstant<int> kFilenamePrefetchGcThresholdS;  // "filename_prefetch_gc_threshold_s", 120
extern GlobalConstant<int> kFilenamePrefetchTooEarlyMs;    // "filename_prefetch_too_early_ms", 1500
extern GlobalConstant<int> kFilenamePrefetchTooLateMs;     // "filename_prefetch_too_late_ms", 500

// Registered at load; never destroyed (engines of volumes closing at exit still update them).
struct FilenamePrefetchMetrics {
  FilenamePrefetchMetrics();
  HistogramMetric horizons;         // "/file/file_prefetch_horizons"
  CounterMetric triggered;          // "/file/prefetches_triggered"
  CounterMetric successful;         // "/file/prefetches_successful"
};
FilenamePrefetchMetrics& GetFilenamePrefetchMetrics();

// A file name cut around its sequence number.
struct FilenameSplit {
  std::string prefix;
  std::string suffix;
  int64_t number = 0;      // the group's text read as strtoll reads it in base 10
  bool zero_padded = false;  // the group's text begins with "0"
  int32_t width = 0;        // characters of the group's text
};

// Splits `name` when `expression` matches all of it and group `index` took part in the match;
// none otherwise. `index` must name a group of the expression (0 is the whole name). Throws
// what the matcher throws when it gives up (std::runtime_error: complexity or stack limits).
std::optional<FilenameSplit> SplitFilename(const boost::regex& expression, int32_t index,
                                           const std::string& name);
// As above, matching into *match (its old contents are dropped), so that a caller may keep
// match results across calls.
std::optional<FilenameSplit> SplitFilename(const boost::regex& expression, int32_t index,
                                           const std::string& name, boost::smatch* match);

// `prefix` + `number` + `suffix`, the number zero-padded on the left to `width` characters
// when `zero_padded` (a longer number is not cut).
std::string MakeSequenceFilename(const std::string& prefix, int64_t number, bool zero_padded,
                                 int32_t width, const std::string& suffix);

// The pre-open candidates of one directory: (sequence number, name), ascending.
using FilenamePrefetchCandidates = std::vector<std::pair<int64_t, std::string>>;

// The detector state of one directory and name pattern. Not thread-safe: used under its map
// entry's stripe lock.
class DirectoryPrefetchEngine {
 public:
  DirectoryPrefetchEngine(file_id_t directory, std::string prefix, std::string suffix);
  // Takes its windows' horizons out of "/file/file_prefetch_horizons".
  ~DirectoryPrefetchEngine();
  DirectoryPrefetchEngine(const DirectoryPrefetchEngine&) = delete;
  DirectoryPrefetchEngine& operator=(const DirectoryPrefetchEngine&) = delete;

  // Records the open of sequence number `number`; appends to *candidates the names the
  // detector decided to prefetch.
  void RecordAccess(int64_t number, bool zero_padded, int32_t width,
                    FilenamePrefetchCandidates* candidates);
  // A pre-open of `number` completed.
  void PrefetchCompleted(int64_t number);
  // Untouched for more than `filename_prefetch_gc_threshold_s`.
  bool IsExpired() const;

 private:
  // The detector's prefetch decision: the names of the range's numbers go to *candidates.
  int64_t PrefetchSequenceNumber(const Range& range, FilenamePrefetchCandidates* candidates);
  // The detector's window observer: keeps one histogram sample per sequential window.
  void UpdateWindowHorizon(int index, AccessPattern pattern, int horizon);

  std::shared_ptr<PatternDetector> detector_;  // made on the first recorded access
  const file_id_t directory_;
  const std::string prefix_;
  const std::string suffix_;
  int64_t last_access_s_;
  bool zero_padded_ = false;
  int32_t width_ = 0;
  std::vector<int32_t> window_horizons_;
};

class FilenamePrefetchEngine {
 public:
  using PrefetchCallback =
      std::function<void(const FilenamePrefetchCandidates& candidates, file_id_t directory)>;

  // `volume_uuid` names the volume in log lines. Throws boost::regex_error for an invalid
  // configuration (see Configure).
  FilenamePrefetchEngine(const pbrpc::VolumePrefetchConfiguration& configuration,
                         std::string volume_uuid);
  // Cancels the collection timer (waiting for a running collection), then drops all state.
  ~FilenamePrefetchEngine();
  FilenamePrefetchEngine(const FilenamePrefetchEngine&) = delete;
  FilenamePrefetchEngine& operator=(const FilenamePrefetchEngine&) = delete;

  // Takes a new configuration. Throws boost::regex_error, leaving the engine unchanged, for an
  // expression that does not compile and for a `regex_match_index` that names no group of
  // it. A changed expression or index lifts a disabling by a failed match.
  void Configure(const pbrpc::VolumePrefetchConfiguration& configuration);
  pbrpc::VolumePrefetchConfiguration configuration() const;

  // An open of `name` in `directory`. `prefetch_completed`: a pre-open of it has completed
  // (the callback is not used); otherwise an application's open, recorded only when
  // `callback` is not empty, which then receives the names to pre-open (after the engine's
  // locks are released, on this thread). Throws nothing from matching: a match that the
  // matcher gives up on disables the engine (one warning). Throws what the callback throws.
  void RecordOpen(file_id_t directory, const std::string& name, bool prefetch_completed,
                  const PrefetchCallback& callback);
  // Drops expired directory engines and re-arms the timer; the timer's body.
  void GarbageCollect();

  // Observations (tests, status).
  bool disabled() const { return disabled_.load(std::memory_order_relaxed); }
  int64_t directory_count() const { return directories_.size(); }

 private:
  // Matching threads use copies of `expression` of their own (see the source).
  struct Matcher {
    boost::regex expression;
    int32_t index = 0;
    std::string text;
    uint64_t serial = 0;  // process-wide, never reused: names the matcher in threads' copies
  };
  struct Key {
    file_id_t directory;
    std::string prefix;
    std::string suffix;
    bool operator==(const Key& other) const {
      return directory == other.directory && prefix == other.prefix && suffix == other.suffix;
    }
  };
  struct KeyHash {
    size_t operator()(const Key& key) const;
  };

  const std::string volume_uuid_;
  // Read lock-free by every open; replaced matchers stay alive in `matchers_` until the
  // engine goes, so a match that runs while Configure replaces its matcher stays valid.
  std::atomic<const Matcher*> matcher_{nullptr};
  std::atomic<bool> disabled_{false};
  mutable Mutex configure_mutex_;
  std::vector<std::unique_ptr<Matcher>> matchers_;      // guarded by configure_mutex_
  pbrpc::VolumePrefetchConfiguration configuration_;    // guarded by configure_mutex_
  ConcurrentHashmap<Key, std::unique_ptr<DirectoryPrefetchEngine>, KeyHash> directories_;
  std::shared_ptr<RegisteredTimer> gc_timer_;
};

}  // namespace kelvane

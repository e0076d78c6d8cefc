// The rule-based detector's configuration file. Loading never ends the process, and every
// configuration it accepts builds a history tracker and a prefetcher for both streams that
// survive a few reads, region sums and decisions.
#include <optional>
#include <string>

#include "base/kelvane_exception.h"
#include "base/range.h"
#include "file/pattern_detector_ng_config.h"
#include "file/stream_prefetcher.h"
#include "file/stream_progress_tracker.h"
#include "fuzz_support.h"

namespace {

// Tracker and prefetcher are built anew on each call, so the read stream leaves no state behind
// for the write stream.
void ExerciseStream(const kelvane::StreamConfig& stream) {
  try {
    kelvane::StreamProgressTracker tracker(0, stream.rings);
    // Four adjacent 64 KiB reads cover bytes 0 to 262143, stamped 0, 1000000, 2000000 and 3000000.
    for (int64_t read = 0; read < 4; ++read) {
      tracker.MarkAccessed(kelvane::Range(read * 65536, 65536), read * 1000000);
    }
    // Exclusive end of the newest region; the loop lays the regions back to back towards 0. With
    // end 262144 and sizes 200000 and 100000, they start at 62144 and then 0, and later ones are
    // empty.
    int64_t end = tracker.current_position() + 1;
    for (int64_t size : stream.region_sizes) {
      const int64_t start = end > size ? end - size : 0;
      kelvane::fuzz::Require(tracker.AccessPercent(kelvane::Range(start, end - start)) <= 100,
                             "an access percentage is at most 100");
      end = start;
    }
    tracker.GetRealAndEstimatedRatePerSecond(
        kelvane::Range(tracker.current_position() + 1 - stream.rate_calculation_used_history_size,
                       stream.rate_calculation_used_history_size),
        1000, 2000);
  } catch (const kelvane::KelvaneException&) {
    // Aborts, so a configuration the parser accepted but the tracker refuses counts as a fault.
    kelvane::fuzz::Require(false, "an accepted configuration builds its tracker");
  }
  // Outside the try block: an exception from here on leaves the entry function uncaught.
  kelvane::StreamPrefetcher prefetcher(stream.moving_average_latency_items);
  prefetcher.SetHorizon(stream.window_size);
  prefetcher.Reap(0, stream.window_size);
  prefetcher.NextPrefetch(0, int64_t{1} << 40);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::optional<kelvane::PatternDetectorNgConfig> config =
      kelvane::ParsePatternDetectorNgConfig(kelvane::fuzz::ToText(data, size), "fuzz.json");
  // A refused configuration is a normal outcome.
  if (!config) return 0;
  ExerciseStream(config->read_stream);
  ExerciseStream(config->write_stream);
  return 0;
}

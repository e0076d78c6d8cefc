// The open-file table's periodic analysis: propagation up the usage tree, rates, expiry of
// idle counters, names, samples and the top-consumer metrics.
#include <array>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "metrics/metric.h"
#include "time/clock.h"
#include "util/logging.h"
#include "util/open_file_table_metrics.h"
#include "util/open_file_table_status_page.h"

namespace kelvane {

namespace {

// A counter without open files is dropped once idle for longer than this.
constexpr int64_t kOpenFileTableIdleMs = 3000;
// Samples, the base of the rates, are taken when the last one is older than this.
constexpr int64_t kOpenFileTableSampleIntervalMs = 60000;
// Entries per top-consumer metric.
constexpr size_t kOpenFileTableTopEntries = 5;
// Buckets a run visits per hold of a stripe: under a microsecond of work. Each hold costs two
// atomic operations on the stripe's line, so a stripe of about a hundred buckets (10,000
// records on eight CPUs) is taken once.
constexpr uint64_t kOpenFileTableSliceBuckets = 128;

}  // namespace

template <typename Map, typename Resolver>
int64_t OpenFileTableStatusPage::ExpireMap(Map* map, int64_t now_ms, const Resolver& resolver,
                                           PushUp push_up, Export export_to,
                                           Candidates* candidates) {
  constexpr bool kHasResolver = !std::is_same_v<Resolver, std::nullptr_t>;
  std::vector<std::pair<std::shared_ptr<HierarchicalCounter>, typename Map::key_type>> unnamed;
  const auto idle = [now_ms](const HierarchicalCounter& counter) {
    const int64_t last_access = counter.GetLastAccessMs();
    return counter.GetOpenFiles() == 0 && last_access > 0 &&
           last_access < now_ms - kOpenFileTableIdleMs;
  };
  // The stripe is held shared and for a slice at a time: registrations wait for a slice at
  // most, and lookups not at all. Node members written here are the analysis's own.
  const int64_t dropped = map->IterateInSlicesAndMaybeErase(
      kOpenFileTableSliceBuckets,
      [&](const typename Map::mapped_type* value,
          [[maybe_unused]] const typename Map::key_type& key) {
        KCHECK(value != nullptr);
        KCHECK(value->get() != nullptr);
        HierarchicalCounter* counter = value->get();
        // Parents are visited after their children, so what is pushed up here counts in
        // their rates of this run.
        if (push_up == PushUp::kProcess && counter->GetOpenFiles() == 0) {
          // A process holding open files may still change the chain they are counted along.
          counter->PropagateToParents(now_ms, HierarchicalCounter::kOpens);
        }
        if (counter->ChangedSinceVisit()) {
          if (push_up == PushUp::kRecord) counter->PropagateToParents(now_ms);
          counter->UpdateRates();
          counter->MarkVisited(now_ms);
        }
        if (idle(*counter)) return true;
        if (counter->IsBusy() && counter->IsPastGracePeriod(now_ms)) {
          if (std::shared_ptr<HierarchicalCounter> parent = counter->GetParent()) {
            parent->AddBusyChild();
          }
        }
        if (export_to == Export::kAll ||
            (export_to == Export::kExpired && counter->IsExpired(now_ms))) {
          for (int k = 0; k < HierarchicalCounter::kKinds; ++k) {
            const int64_t rate = counter->GetRate(static_cast<HierarchicalCounter::Kind>(k));
            if (rate > HierarchicalCounter::kBusyThresholds[k]) {
              (*candidates)[k].emplace(rate, *value);
            }
          }
        }
        // This run has no more use for the marks of the node's children.
        if (counter->GetBusyChildren() != 0) counter->ResetBusyChildren();
        if constexpr (kHasResolver) {
          if (!counter->IsNameSet()) unnamed.emplace_back(*value, key);
        }
        return false;
      },
      [&](typename Map::mapped_type* value, const typename Map::key_type&) {
        HierarchicalCounter* counter = value->get();
        // A registration may have opened the entry again since its visit.
        if (!idle(*counter)) return false;
        // Counts since the visit's push go up with the entry.
        if (push_up == PushUp::kRecord) counter->PropagateToParents(now_ms);
        return true;
      });
  // Resolvers may take the client's locks and take their time: never under a stripe lock,
  // where they would stall the registrations of that stripe.
  if constexpr (kHasResolver) {
    for (auto& [counter, key] : unnamed) counter->SetName(resolver(key));
  }
  return dropped;
}

template <typename Map>
void OpenFileTableStatusPage::SampleMap(const Map& map, int64_t now_ms) {
  map.Iterate([now_ms](const typename Map::mapped_type* value, const typename Map::key_type&) {
    KCHECK(value != nullptr);
    KCHECK(value->get() != nullptr);
    (*value)->TakeSample(now_ms);
  });
}

std::array<std::string, 5> OpenFileTableStatusPage::GetMetricLabels(
    const HierarchicalCounter& counter) {
  std::array<std::string, 5> labels;
  if (std::shared_ptr<HierarchicalCounter> parent = counter.GetParent()) {
    labels = GetMetricLabels(*parent);
  }
  for (std::string& label : labels) {
    if (!label.empty()) continue;
    if (!counter.GetName().empty()) {
      label = counter.GetName();
    } else if (counter.GetId() > 0) {
      label = std::to_string(counter.GetId());
    } else {
      label = "unknown";
    }
    break;
  }
  return labels;
}

void OpenFileTableStatusPage::Analyze() {
  MutexLock lock(&analysis_mutex_);
  const int64_t now_ms = Clock::Get()->GetSteadyCoarseMillis();

  // One pass per map, children before parents: every push-up and busy mark of this run lands
  // before its parent is visited and exported. Records count no opens, creates or the
  // per-process operations: those of a process reach its user and volume in its visit.
  ExpireMap(
      &files_, now_ms, [this](const std::string& key) { return ResolveFileName(key); },
      PushUp::kRecord, Export::kNone, nullptr);
  ExpireMap(
      &directories_, now_ms, [this](const std::string& key) { return ResolveDirectoryPath(key); },
      PushUp::kNone, Export::kNone, nullptr);
  // Equal rates keep the first candidate: a volume before a user before a process.
  Candidates process_candidates;
  int64_t dropped = ExpireMap(
      &processes_, now_ms, [this](const ProcessKey& key) { return LookupProcessName(key); },
      PushUp::kProcess, Export::kAll, &process_candidates);
  Candidates user_candidates;
  dropped += ExpireMap(&users_, now_ms, nullptr, PushUp::kNone, Export::kExpired, &user_candidates);
  Candidates candidates;
  dropped += ExpireMap(&volumes_, now_ms, nullptr, PushUp::kNone, Export::kExpired, &candidates);
  // After the counters left their maps: chains that threads remember may hold them.
  if (dropped != 0) hierarchy_epoch_.fetch_add(1, std::memory_order_release);
  for (int k = 0; k < HierarchicalCounter::kKinds; ++k) {
    candidates[k].insert(user_candidates[k].begin(), user_candidates[k].end());
    candidates[k].insert(process_candidates[k].begin(), process_candidates[k].end());
  }

  // Disabled metrics keep what they had.
  if (MetricsEnabled()) {
    for (int k = 0; k < HierarchicalCounter::kKinds; ++k) {
      TopConsumerMetric& metric = GetTopConsumerMetric(static_cast<HierarchicalCounter::Kind>(k));
      metric.Clear();
      size_t published = 0;
      for (auto it = candidates[k].rbegin();
           it != candidates[k].rend() && published < kOpenFileTableTopEntries; ++it, ++published) {
        metric.Set(GetMetricLabels(*it->second), it->first);
      }
    }
  }

  if (last_sample_ms_ < now_ms - kOpenFileTableSampleIntervalMs) {
    SampleMap(files_, now_ms);
    SampleMap(directories_, now_ms);
    SampleMap(processes_, now_ms);
    SampleMap(users_, now_ms);
    SampleMap(volumes_, now_ms);
    last_sample_ms_ = now_ms;
  }
}

}  // namespace kelvane

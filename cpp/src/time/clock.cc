/*
 * Reads the kernel's monotonic and realtime clocks through one replaceable process-wide clock, and
 * adds sleeps, saturating arithmetic and steady-to-realtime conversion. Readers load an atomic
 * pointer without locking, while replacements swap the owner and the pointer together under a
 * mutex. A fake clock takes over by owning the clock it displaces and hands it back on shutdown.
 * The sleeps and SteadyTimePointAfter bypass this process clock, so they run in real time even
 * while a fake is installed.
 */
#include "time/clock.h"

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <vector>

#include "util/logging.h"

namespace kelvane {
namespace {

int64_t ReadClock(clockid_t id) {
  struct timespec now;
  clock_gettime(id, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The process clock. Created on first use and kept until the process ends, so that threads
// still running at exit never read a destroyed clock. Readers load the published pointer;
// a replaced clock is retired, never destroyed, since a reader may still be inside it.
struct ProcessClockState {
  std::mutex mutex;
  std::atomic<Clock*> current{nullptr};
  std::unique_ptr<Clock> owner;                 // guarded by mutex
  std::vector<std::unique_ptr<Clock>> retired;  // guarded by mutex
};

// The static's initialiser runs once even when first callers race, and it sets `current` before
// returning, so readers find a clock from the start.
ProcessClockState& ProcessClock() {
  static ProcessClockState* state = [] {
    auto* created = new ProcessClockState();
    created->owner = std::make_unique<Clock>();
    created->current.store(created->owner.get(), std::memory_order_release);
    return created;
  }();
  return *state;
}

void Retire(std::unique_ptr<Clock> clock) {
  if (clock == nullptr) return;
  ProcessClockState& state = ProcessClock();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.retired.push_back(std::move(clock));
}

// Reading the clock from a static initialiser creates it before main.
[[maybe_unused]] const bool kClockCreatedAtLoad = (ProcessClock(), true);

// An interrupted nanosleep writes the unslept remainder back into `request`, so a retry after
// EINTR sleeps only the rest instead of starting over.
void SleepFor(struct timespec request) {
  while (nanosleep(&request, &request) != 0 && errno == EINTR) {
  }
}

}  // namespace

Clock::steady_coarse_clock::time_point Clock::steady_coarse_clock::now() {
  return time_point(duration(Clock::Get()->SteadyCoarseNow()));
}

// Probed once per clock, so the choice between coarse and precise sources stays fixed for its
// lifetime.
Clock::Clock() : coarse_(IsCoarseClockAvailable()) {}

int64_t Clock::SteadyCoarseNow() const {
  return ReadClock(coarse_ ? CLOCK_MONOTONIC_COARSE : CLOCK_MONOTONIC);
}
int64_t Clock::SteadyNow() const { return ReadClock(CLOCK_MONOTONIC); }
int64_t Clock::RealtimeCoarseNow() const {
  return ReadClock(coarse_ ? CLOCK_REALTIME_COARSE : CLOCK_REALTIME);
}
int64_t Clock::RealtimeNow() const { return ReadClock(CLOCK_REALTIME); }

Clock* Clock::Get() { return ProcessClock().current.load(std::memory_order_acquire); }

// Exchange has released the state's mutex by the time Retire takes it; the mutex is not recursive,
// so nesting the two locks would deadlock.
void Clock::Reset() { Retire(Exchange(std::make_unique<Clock>())); }

// Ownership of the displaced clock passes to the caller, who must keep it alive or retire it,
// because readers may still hold its raw pointer.
std::unique_ptr<Clock> Clock::Exchange(std::unique_ptr<Clock> clock) {
  KCHECK(clock != nullptr);
  ProcessClockState& state = ProcessClock();
  std::lock_guard<std::mutex> lock(state.mutex);
  std::unique_ptr<Clock> previous = std::move(state.owner);
  state.owner = std::move(clock);
  // The release store pairs with the acquire load in Get, so a reader that sees the new pointer
  // also sees the clock fully constructed.
  state.current.store(state.owner.get(), std::memory_order_release);
  return previous;
}

// The limit is inclusive: a 1000000 ns tick qualifies, a 4000000 ns tick does not, and the precise
// clocks are read instead.
bool IsCoarseResolution(int64_t seconds, int64_t nanoseconds) {
  return seconds == 0 && nanoseconds <= 1000000;
}

bool IsCoarseClockAvailable() {
  struct timespec resolution {};
  clock_getres(CLOCK_REALTIME_COARSE, &resolution);
  return IsCoarseResolution(resolution.tv_sec, resolution.tv_nsec);
}

FakeClock::FakeClock(std::unique_ptr<Clock> previous_clock)
    : previous_clock_(std::move(previous_clock)) {}

void FakeClock::Install() {
  // Published before it holds the clock it replaces, so readers never find no clock; a fake
  // clock reads only its own time.
  auto fake_clock = std::make_unique<FakeClock>(nullptr);
  // Taken before the move empties `fake_clock`; the process state owns the object afterwards.
  FakeClock* installed = fake_clock.get();
  installed->previous_clock_ = Exchange(std::move(fake_clock));
}

void FakeClock::SetMillis(int64_t millis) {
  static_cast<FakeClock*>(Get())->now_ms_.exchange(millis);
}

void FakeClock::SetSeconds(int64_t seconds) { SetMillis(seconds * 1000); }

// Undoes one Install: the displaced clock is moved out first, since Exchange needs it as the
// replacement, and the fake is then retired rather than freed.
void FakeClock::Shutdown() {
  Clock* active = Get();
  FakeClock* fake_clock = dynamic_cast<FakeClock*>(active);
  KCHECK(fake_clock != nullptr) << "Active clock is not a FakeClock "
                                << static_cast<const void*>(active);
  std::unique_ptr<Clock> previous = std::move(fake_clock->previous_clock_);
  Retire(Exchange(std::move(previous)));
}

// Addition overflows only when both operands share a sign, so the sign of `b` alone tells which
// limit was crossed.
int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t sum;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

std::chrono::steady_clock::time_point SteadyTimePointAfter(int64_t nanos) {
  const int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::steady_clock::now().time_since_epoch())
                             .count();
  return std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::nanoseconds(SaturatingAdd(now_ns, nanos))));
}

// An overflowing product has no zero factor, so equal signs mean the maximum and differing signs
// the minimum.
int64_t SaturatingMultiply(int64_t a, int64_t b) {
  int64_t product;
  if (!__builtin_mul_overflow(a, b, &product)) return product;
  return (a < 0) == (b < 0) ? std::numeric_limits<int64_t>::max()
                            : std::numeric_limits<int64_t>::min();
}

// Splits the count so that tv_nsec stays below one second, as nanosleep requires: 1500 units of
// 1000000 ns give 1 s and 500000000 ns.
struct timespec SleepRequest(int64_t n, int64_t unit_nanos) {
  int64_t per_second = 1000000000 / unit_nanos;
  struct timespec request;
  request.tv_sec = static_cast<time_t>(n / per_second);
  request.tv_nsec = static_cast<long>((n % per_second) * unit_nanos);
  return request;
}

void SleepMicros(int64_t n) {
  if (n > 0) SleepFor(SleepRequest(n, 1000));
}
void SleepMillis(int64_t n) {
  if (n > 0) SleepFor(SleepRequest(n, 1000000));
}
void SleepSeconds(int64_t n) {
  if (n > 0) SleepFor(SleepRequest(n, 1000000000));
}

// Shifts the stamp by the present distance between the two clocks: a stamp of 5 s, read at steady
// 8 s and realtime 100 s, becomes 97 s. Both reads use one `clock` pointer, so a replacement in
// between cannot mix two clocks.
int64_t SteadyToRealtimeNanos(int64_t steady_nanos) {
  Clock* clock = Clock::Get();
  int64_t steady = clock->SteadyNow();
  return steady_nanos - steady + clock->RealtimeNow();
}

int64_t SteadyCoarseToRealtimeCoarseNanos(int64_t steady_coarse_nanos) {
  Clock* clock = Clock::Get();
  int64_t steady = clock->SteadyCoarseNow();
  return steady_coarse_nanos - steady + clock->RealtimeCoarseNow();
}

int64_t SteadyToRealtimeCoarseNanos(int64_t steady_nanos) {
  Clock* clock = Clock::Get();
  int64_t steady = clock->SteadyNow();
  return steady_nanos - steady + clock->RealtimeCoarseNow();
}

Stopwatch::Stopwatch() : start_(Clock::Get()->SteadyNow()) {}
int64_t Stopwatch::ElapsedNanos() const { return Clock::Get()->SteadyNow() - start_; }
// Division truncates, so 1999999 ns counts as 1 ms.
int64_t Stopwatch::ElapsedMillis() const { return ElapsedNanos() / 1000000; }

std::ostream& operator<<(std::ostream& out, std::chrono::seconds d) {
  return out << d.count() << "s";
}
std::ostream& operator<<(std::ostream& out, std::chrono::milliseconds d) {
  return out << d.count() << "ms";
}
std::ostream& operator<<(std::ostream& out, std::chrono::microseconds d) {
  return out << d.count() << "us";
}
std::ostream& operator<<(std::ostream& out, std::chrono::nanoseconds d) {
  return out << d.count() << "ns";
}

}  // namespace kelvane

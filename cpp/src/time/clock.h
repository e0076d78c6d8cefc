// The process clock through which every reading of time goes, so that tests can install a
// `FakeClock`. Readings are thread-safe, also while the process clock is replaced (Reset,
// Install, Shutdown): a replaced clock is kept until the process ends, since a reader may
// still be inside it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <ostream>

#include <time.h>

namespace kelvane {

class Clock {
 public:
  // A clock type for std::chrono arithmetic whose now() reads SteadyCoarseNow.
  struct steady_coarse_clock {
    using rep = int64_t;
    using period = std::nano;
    using duration = std::chrono::duration<rep, period>;
    using time_point = std::chrono::time_point<steady_coarse_clock>;
    static constexpr bool is_steady = true;
    static time_point now();
  };

  Clock();
  virtual ~Clock() = default;

  // Readings in nanoseconds. The coarse ones use the kernel's coarse clocks when those
  // resolve a millisecond or better.
  virtual int64_t SteadyCoarseNow() const;
  virtual int64_t SteadyNow() const;
  virtual int64_t RealtimeCoarseNow() const;
  virtual int64_t RealtimeNow() const;

  int64_t GetSteadyNanos() const { return SteadyNow(); }
  int64_t GetSteadyCoarseMillis() const { return SteadyCoarseNow() / 1000000; }
  int64_t GetSteadyCoarseSeconds() const { return SteadyCoarseNow() / 1000000000; }
  int64_t GetRealtimeNanos() const { return RealtimeNow(); }
  int64_t GetRealtimeCoarseMillis() const { return RealtimeCoarseNow() / 1000000; }
  int64_t GetRealtimeCoarseSeconds() const { return RealtimeCoarseNow() / 1000000000; }

  bool IsCoarse() const { return coarse_; }

  // The process clock; never null. Do not keep the pointer across a replacement.
  static Clock* Get();
  // Makes a fresh real clock the process clock and retires the one it replaced.
  static void Reset();

 protected:
  // Swaps the process clock for a non-null one; returns the previous one, which readers may
  // still be using: retire it rather than destroy it.
  static std::unique_ptr<Clock> Exchange(std::unique_ptr<Clock> clock);

 private:
  bool coarse_;
};

// The coarse rule: a coarse wall clock resolving 1 ms (1,000,000 ns) or better.
bool IsCoarseResolution(int64_t seconds, int64_t nanoseconds);
// Evaluates the rule anew on this machine.
bool IsCoarseClockAvailable();

// A clock whose time is set by hand; all four readings agree.
class FakeClock : public Clock {
 public:
  explicit FakeClock(std::unique_ptr<Clock> previous_clock);

  int64_t SteadyCoarseNow() const override { return Nanos(); }
  int64_t SteadyNow() const override { return Nanos(); }
  int64_t RealtimeCoarseNow() const override { return Nanos(); }
  int64_t RealtimeNow() const override { return Nanos(); }

  // Pushes a fake clock (time 0) on top of the current process clock.
  static void Install();
  // The process clock must be a FakeClock.
  static void SetMillis(int64_t millis);
  static void SetSeconds(int64_t seconds);
  // Pops one fake clock; fatal when the process clock is not a FakeClock.
  static void Shutdown();

 private:
  int64_t Nanos() const { return now_ms_.load() * 1000000; }

  std::unique_ptr<Clock> previous_clock_;
  std::atomic<int64_t> now_ms_{0};
};

// Sleeps that resume after signals; n <= 0 returns at once.
void SleepMicros(int64_t n);
void SleepMillis(int64_t n);
void SleepSeconds(int64_t n);

// Monotonic time points to wall-clock nanoseconds.
int64_t SteadyToRealtimeNanos(int64_t steady_nanos);
int64_t SteadyCoarseToRealtimeCoarseNanos(int64_t steady_coarse_nanos);
int64_t SteadyToRealtimeCoarseNanos(int64_t steady_nanos);

// Measures elapsed time on the process clock from its construction.
class Stopwatch {
 public:
  Stopwatch();
  int64_t ElapsedNanos() const;
  int64_t ElapsedMillis() const;

 private:
  int64_t start_;
};

// a + b and a * b held at the int64 limits instead of overflowing, for waits and deadlines
// where the largest value stands for "no limit".
int64_t SaturatingAdd(int64_t a, int64_t b);
int64_t SaturatingMultiply(int64_t a, int64_t b);

// The point of the real std::chrono::steady_clock `nanos` from now, held at its limits: the
// expiry of an asio steady timer.
std::chrono::steady_clock::time_point SteadyTimePointAfter(int64_t nanos);

// The request nanosleep gets for a sleep of `n` units of `unit_nanos` (1000, 1e6 or 1e9).
struct timespec SleepRequest(int64_t n, int64_t unit_nanos);

// "5s", "-5ms", "3us", "7ns".
std::ostream& operator<<(std::ostream& out, std::chrono::seconds d);
std::ostream& operator<<(std::ostream& out, std::chrono::milliseconds d);
std::ostream& operator<<(std::ostream& out, std::chrono::microseconds d);
std::ostream& operator<<(std::ostream& out, std::chrono::nanoseconds d);

}  // namespace kelvane

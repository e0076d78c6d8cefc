// The CPUs of a loopback benchmark split in two, one side for the stand-in's threads and one for
// the client's, as if each ran on a host of its own. A thread woken by a socket tends to be
// placed on its waker's CPU, so a stand-in and a client in one process otherwise take turns on
// one CPU instead of working at the same time. Free functions and a scoped pin; thread-safe
// (the pin acts on the calling thread only).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/cpu_set.h"

namespace kelvane::bench {

struct CpuSides {
  std::vector<int> standin;  // where the stand-in's threads run
  std::vector<int> client;   // where the client's threads run
  // "stand-in on CPUs 0-1, client on CPUs 2-3", for the benchmark's label.
  std::string Describe() const;
};

// The calling thread's usable CPUs in two halves; with a single CPU both sides get it.
inline CpuSides SplitUsableCpus() {
  const std::vector<int> cpus = GetUsableCpus();
  if (cpus.size() < 2) return {cpus, cpus};
  const auto middle = cpus.begin() + static_cast<std::ptrdiff_t>(cpus.size() / 2);
  return {std::vector<int>(cpus.begin(), middle), std::vector<int>(middle, cpus.end())};
}

// Both sides on all the calling thread's usable CPUs, where the scheduler places them.
inline CpuSides SameCpus() {
  const std::vector<int> cpus = GetUsableCpus();
  return {cpus, cpus};
}

// "0-1,4": a kernel-style list of ascending ids.
inline std::string CpuListText(const std::vector<int>& cpus) {
  std::string text;
  for (size_t i = 0; i < cpus.size();) {
    size_t last = i;
    while (last + 1 < cpus.size() && cpus[last + 1] == cpus[last] + 1) ++last;
    if (!text.empty()) text += ',';
    text += std::to_string(cpus[i]);
    if (last > i) text += '-' + std::to_string(cpus[last]);
    i = last + 1;
  }
  return text;
}

inline std::string CpuSides::Describe() const {
  return "stand-in on CPUs " + CpuListText(standin) + ", client on CPUs " + CpuListText(client);
}

// Pins the calling thread to `cpus` for the scope and restores its former set after; the
// threads it starts meanwhile keep `cpus` (a new thread inherits its creator's set).
class ScopedCpus {
 public:
  explicit ScopedCpus(const std::vector<int>& cpus) : before_(GetUsableCpus()) { PinToCores(cpus); }
  ~ScopedCpus() { PinToCores(before_); }
  ScopedCpus(const ScopedCpus&) = delete;
  ScopedCpus& operator=(const ScopedCpus&) = delete;

 private:
  const std::vector<int> before_;
};

}  // namespace kelvane::bench

// The baseline of the open benchmarks: open(2) + close(2) of an existing file on tmpfs.
#pragma once

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace kelvane::bench {

// "/dev/shm/<prefix>.<pid>.<index>"; the benchmark removes it at exit.
inline std::string TmpfsPath(const std::string& prefix, int index) {
  return "/dev/shm/" + prefix + "." + std::to_string(getpid()) + "." + std::to_string(index);
}

// Creates the file; false when it cannot.
inline bool MakeTmpfsFile(const std::string& path) {
  const int fd = open(path.c_str(), O_CREAT | O_RDWR, 0600);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// One open(2) + close(2) of `path` per iteration; a failed open ends the run with an error.
inline void OpenAndCloseTmpfsFile(benchmark::State& state, const std::string& path) {
  for (auto _ : state) {
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) {
      state.SkipWithError("open of the tmpfs file failed");
      break;
    }
    close(fd);
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace kelvane::bench

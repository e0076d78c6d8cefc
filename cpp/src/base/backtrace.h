// Capturing and rendering call stacks. A `RawBacktrace` is a plain value filled once by the
// thread that captures it; rendering is thread-safe and may be repeated.
#pragma once

#include <cstdio>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace kelvane {

class RawBacktrace {
 public:
  static constexpr int kMaxFrames = 50;

  RawBacktrace() = default;

  // Fills the record with the calling thread's stack (frame 0 is this function).
  RawBacktrace& CreateBacktrace();

  int count() const { return count_; }
  void* frame(int i) const { return frames_[i]; }

  // One line per frame: the index right-aligned in 3 characters, a blank, the symbol line.
  std::string CallChainString() const;
  // A JSON array with the symbol line of every frame; empty when never captured.
  nlohmann::json ToJson() const;
  // The one-line arrow chain of the frames (see base/stack_trace_prettifier.h, which
  // defines it); empty when never captured.
  std::string FancyCallChainString() const;

 private:
  void* frames_[kMaxFrames];
  int count_ = -1;
};

// A readable line for one return address: the demangled function and the bracketed
// address, else the raw backtrace_symbols line, else the bare address.
std::string SymbolizeAddress(void* address);
// The calling stack as `RawBacktrace::CallChainString` text.
std::string DumpStackString();
// Writes `DumpStackString` to `stream` and flushes it; returns fflush's result.
int DumpStack(FILE* stream);
// The symbol line of the caller of the function that calls this.
std::string DescribeCaller();
// The demangled name, or `name` unchanged when it is not a mangled name.
std::string Demangle(const std::string& name);

}  // namespace kelvane

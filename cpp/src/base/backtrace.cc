/*
 * Captures return addresses with backtrace and turns them into readable text only when asked. The
 * rendering methods and the stack dump functions pass each address through SymbolizeAddress, which
 * falls back to plainer text when a symbol is missing or cannot be demangled. A record that was
 * never filled has a count of -1, so the rendering loops do not run.
 */
#include "base/backtrace.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <iomanip>
#include <sstream>

#include <nlohmann/json.hpp>

namespace kelvane {

RawBacktrace& RawBacktrace::CreateBacktrace() {
  count_ = backtrace(frames_, kMaxFrames);
  return *this;
}

std::string RawBacktrace::CallChainString() const {
  std::ostringstream out;
  for (int i = 0; i < count_; ++i) {
    out << std::setw(3) << i << " " << SymbolizeAddress(frames_[i]) << "\n";
  }
  return out.str();
}

nlohmann::json RawBacktrace::ToJson() const {
  nlohmann::json frames = nlohmann::json::array();
  for (int i = 0; i < count_; ++i) frames.push_back(SymbolizeAddress(frames_[i]));
  return frames;
}

std::string SymbolizeAddress(void* address) {
  char** symbols = backtrace_symbols(&address, 1);
  if (symbols == nullptr || symbols[0] == nullptr) {
    free(symbols);
    std::ostringstream out;
    out << address;
    return out.str();
  }
  std::string line = symbols[0];
  // The strings lie inside the one block that backtrace_symbols allocates, so the line is copied
  // before this single free.
  free(symbols);
  size_t open = line.find('(');
  size_t plus = line.find('+');
  size_t close = line.find(')');
  // The name is expected between '(' and '+'. A '+' before the '(', as in a library path, would
  // make the length below wrap around, so such a line is returned raw.
  if (open == std::string::npos || plus == std::string::npos || close == std::string::npos ||
      plus <= open) {
    return line;
  }
  std::string mangled = line.substr(open + 1, plus - open - 1);
  if (mangled.empty()) return line;
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
  if (status != 0 || demangled == nullptr) {
    free(demangled);
    return line;
  }
  // "./app(_Z3foov+0x1a) [0x4011d6]" becomes "foo() [0x4011d6]": path and offset are dropped.
  std::string result = std::string(demangled) + line.substr(close + 1);
  free(demangled);
  return result;
}

std::string DumpStackString() {
  RawBacktrace trace;
  trace.CreateBacktrace();
  return trace.CallChainString();
}

int DumpStack(FILE* stream) {
  fputs(DumpStackString().c_str(), stream);
  return fflush(stream);
}

__attribute__((noinline)) std::string DescribeCaller() {
  void* frames[3];
  int count = backtrace(frames, 3);
  // Frame 0 is this function, frame 1 the function that called it and frame 2 that one's caller;
  // noinline keeps this count right.
  if (count < 3) return "";
  return SymbolizeAddress(frames[2]);
}

std::string Demangle(const std::string& name) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
  if (status != 0 || demangled == nullptr) {
    free(demangled);
    return name;
  }
  std::string result = demangled;
  free(demangled);
  return result;
}

}  // namespace kelvane

#include "base/backtrace.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "base/sanitizers.h"
#include "base/string_util.h"

// External linkage: only exported symbols can be named in a backtrace.
__attribute__((noinline)) kelvane::RawBacktrace CaptureHere() {
  kelvane::RawBacktrace trace;
  trace.CreateBacktrace();
  return trace;
}
__attribute__((noinline)) std::string Callee() { return kelvane::DescribeCaller(); }
__attribute__((noinline)) std::string NamedCaller() { return Callee() + ""; }

namespace kelvane {
namespace backtrace_test {

TEST(BacktraceTest, UncapturedRecordRendersEmpty) {
  RawBacktrace trace;
  EXPECT_EQ(trace.count(), -1);
  EXPECT_EQ(trace.CallChainString(), "");
  EXPECT_EQ(trace.ToJson(), nlohmann::json::array());
}

TEST(BacktraceTest, CallChainIsNumberedAndDemangled) {
  RawBacktrace trace = CaptureHere();
  ASSERT_GT(trace.count(), 2);
  std::vector<std::string> lines = SplitString(trace.CallChainString(), "\n", true);
  ASSERT_EQ(static_cast<int>(lines.size()), trace.count());
  EXPECT_EQ(lines[0].substr(0, 4), "  0 ");
  // The capture is among the first frames (a sanitizer may add its own frame before it).
  std::string first_frames = lines[0] + lines[1];
  if (trace.count() > 11) {
    EXPECT_EQ(lines[11].substr(0, 4), " 11 ");
  }
  EXPECT_NE(first_frames.find("kelvane::RawBacktrace::CreateBacktrace()"), std::string::npos)
      << first_frames;
  // A demangled line keeps only the signature and the bracketed address.
  EXPECT_NE(trace.CallChainString().find("CaptureHere() [0x"),
            std::string::npos)
      << trace.CallChainString();
  EXPECT_EQ(trace.ToJson().size(), static_cast<size_t>(trace.count()));
}

TEST(BacktraceTest, SymbolizeKeepsLinesItCannotDemangle) {
  // A C function: the demangler rejects the name, so the raw line stays whole.
  std::string line = SymbolizeAddress(reinterpret_cast<void*>(&fopen));
  EXPECT_NE(line.find("fopen"), std::string::npos) << line;
}

TEST(BacktraceTest, Demangle) {
  EXPECT_EQ(Demangle("_ZN7kelvane5ClockC1Ev"), "kelvane::Clock::Clock()");
  EXPECT_EQ(Demangle("main"), "main");
}

TEST(BacktraceTest, DumpStackWritesAndFlushes) {
  char* buffer = nullptr;
  size_t size = 0;
  FILE* stream = open_memstream(&buffer, &size);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(DumpStack(stream), 0);
  // open_memstream updates size only on flush: a non-zero size proves the flush.
  EXPECT_GT(size, 0u);
  EXPECT_NE(std::string(buffer, size).find("DumpStackString"), std::string::npos);
  fclose(stream);
  free(buffer);
}

TEST(BacktraceTest, DescribeCallerNamesTheCallersCaller) {
#if defined(KELVANE_ADDRESS_SANITIZER)
  // The sanitizer's interceptor of backtrace() takes one frame of the three.
  const char* expected = "Callee";
#else
  const char* expected = "NamedCaller";
#endif
  std::string described = NamedCaller();
  EXPECT_NE(described.find(expected), std::string::npos) << described;
}

}  // namespace backtrace_test
}  // namespace kelvane

/*
 * Renders a call stack as one line. DumpStackFancyString captures it,
 * RawBacktrace::FancyCallChainString symbolizes the addresses, FancyCallChain reverses their order
 * and FancyFrameName picks the item for each frame.
 */
#include "base/stack_trace_prettifier.h"

#include <boost/xpressive/xpressive.hpp>

#include "base/backtrace.h"

namespace kelvane {

namespace {

namespace xp = boost::xpressive;

constexpr char kSeparator[] = " \u2799 ";
constexpr char kEllipsis[] = "\u2026";
constexpr char kGear[] = "\u2699";

// Built on first use rather than at load so that a caller from another unit's static
// initialiser never meets an unconstructed pattern; read-only afterwards.
const xp::sregex& OwnFrameRegex() {
  static const xp::sregex regex = xp::sregex::compile(R"(kelvane::([\w:]+)\()");
  return regex;
}

const xp::sregex& SkippedFrameRegex() {
  static const xp::sregex regex = xp::sregex::compile(
      "DumpStackFancyString|RawBacktrace::FancyCallChainString|RawBacktrace::CreateBacktrace|"
      "TaskGroupWithException");
  return regex;
}

}  // namespace

std::string FancyFrameName(const std::string& frame_text) {
  // Tested first because the capture functions are in kelvane themselves and would otherwise
  // appear by name.
  if (xp::regex_search(frame_text, SkippedFrameRegex())) return kEllipsis;
  xp::smatch match;
  // `kelvane::BlockMarker::Clear()` gives `BlockMarker::Clear`; the match has to reach an opening
  // parenthesis.
  if (xp::regex_search(frame_text, match, OwnFrameRegex())) return match[1].str();
  return kGear;
}

std::string FancyCallChain(const std::vector<std::string>& frame_texts) {
  std::string line;
  // The test reads the unsigned `i` before decrementing it, so the body sees size - 1 down to 0.
  for (size_t i = frame_texts.size(); i-- > 0;) {
    line += FancyFrameName(frame_texts[i]);
    if (i != 0) line += kSeparator;
  }
  return line;
}

std::string RawBacktrace::FancyCallChainString() const {
  std::vector<std::string> frame_texts;
  for (int i = 0; i < count(); ++i) frame_texts.push_back(SymbolizeAddress(frame(i)));
  return FancyCallChain(frame_texts);
}

// Kept out of line so that it has a frame of its own for SkippedFrameRegex to recognise.
__attribute__((noinline)) std::string DumpStackFancyString() {
  RawBacktrace trace;
  trace.CreateBacktrace();
  return trace.FancyCallChainString();
}

}  // namespace kelvane

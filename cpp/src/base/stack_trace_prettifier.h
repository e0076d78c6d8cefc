// Turns a call stack into one short line for people: the library's own functions from the
// outermost caller to the innermost frame, joined by arrows, with the capturing machinery
// shown as an ellipsis and foreign code as a gear. Stateless apart from patterns built once
// on first use and only read afterwards; all functions are thread-safe.
#pragma once

#include <string>
#include <vector>

namespace kelvane {

// The item of one symbolized frame (a `SymbolizeAddress` text): the ellipsis, the qualified
// name below the namespace, or the gear.
std::string FancyFrameName(const std::string& frame_text);
// The arrow chain of symbolized frames given innermost first, as a backtrace holds them;
// empty without frames.
std::string FancyCallChain(const std::vector<std::string>& frame_texts);
// The calling thread's stack as one arrow chain; it ends with the ellipsis of the capture.
std::string DumpStackFancyString();

}  // namespace kelvane

// Death tests match the fatal message with a regular expression; messages that hold ranges,
// parentheses or operators are matched literally through this escape.
#pragma once

#include <string>

namespace kelvane::testing {

// `text` with every character that is special in a POSIX extended regular expression escaped.
std::string RegexLiteral(const std::string& text);

}  // namespace kelvane::testing

/*
 * Puts a backslash before each special character and copies the rest: "[0, 5)" becomes "\[0, 5\)".
 */
#include "testing/regex_literal.h"

#include <cstring>

namespace kelvane::testing {

std::string RegexLiteral(const std::string& text) {
  std::string escaped;
  for (char c : text) {
    if (std::strchr("\\^$.|?*+()[]{}", c) != nullptr) escaped += '\\';
    escaped += c;
  }
  return escaped;
}

}  // namespace kelvane::testing

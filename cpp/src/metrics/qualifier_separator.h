// The separator of the elements of a qualifier string ("code=5,url=x"): a regular expression
// "," in ECMAScript syntax, built by the metrics unit's static initialiser and never changed.
// Reading it is thread-safe; do not use it from other units' static initialisers.
#pragma once

#include <regex>

namespace kelvane {

extern const std::regex kQualifierSeparator;

}  // namespace kelvane

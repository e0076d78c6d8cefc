/*
 * Defines the comma pattern that splits a qualifier string into its elements.
 */
#include "metrics/qualifier_separator.h"

namespace kelvane {

const std::regex kQualifierSeparator(",", std::regex::ECMAScript);

}  // namespace kelvane

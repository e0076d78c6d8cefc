/*
 * Renders a range as begin and length, so bytes 10 to 14 give "Range{10,5}".
 */
#include "base/range.h"

namespace kelvane {

std::string Range::ToString() const {
  return "Range{" + std::to_string(begin_) + "," + std::to_string(size_) + "}";
}

std::ostream& operator<<(std::ostream& out, const Range& range) {
  return out << range.ToString();
}

}  // namespace kelvane

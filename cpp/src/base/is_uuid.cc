#include "base/is_uuid.h"

#include <boost/xpressive/xpressive.hpp>

namespace kelvane {

bool IsUuid(const std::string& text) {
  namespace xp = boost::xpressive;
  // Built on first use so that static initialisers of other units may already call this.
  static const xp::sregex kUuidRegex = xp::sregex::compile(
      "^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$");
  return xp::regex_match(text, kUuidRegex);
}

}  // namespace kelvane

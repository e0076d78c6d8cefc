// The hidden status page "/constants": every global constant with its declared and current
// value, rows that differ from the declared value in bold. Owned by the client core, which
// registers it on its status server. Thread-safe: it keeps no state and reads the values of
// the moment at every request.
#pragma once

#include <string>

#include "util/status_server_page.h"

namespace kelvane {

class GlobalConstantStatusPage : public StatusServerPage {
 public:
  GlobalConstantStatusPage();
  ~GlobalConstantStatusPage() override;

  // The table of constants; the sub-URI is not used. Names and values are escaped.
  std::string GenerateStatusPage(const std::string& sub_uri) override;
  bool IsHidden() override;
};

}  // namespace kelvane

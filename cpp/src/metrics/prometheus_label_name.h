// The rule for label names that become Prometheus labels: the keys of qualifiers and the
// label names of map metrics. Words are separated by '-', which the exporter turns into '_';
// '_', '/' and ':' are reserved for its own naming. Stateless; thread-safe.
#pragma once

#include <string_view>

namespace kelvane {

// Fatal when `source_name` contains '_', '/' or ':' (tested in that order). Only for names
// the program itself chose; never for outside text.
void ValidatePrometheusLabelName(std::string_view source_name);

}  // namespace kelvane

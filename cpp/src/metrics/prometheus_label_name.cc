/*
 * Stops the program through KCHECK when a declared label name contains '_', '/' or ':'; an empty
 * name passes.
 */
#include "metrics/prometheus_label_name.h"

#include <string>

#include "util/logging.h"

namespace kelvane {

void ValidatePrometheusLabelName(std::string_view source_name) {
  KCHECK(source_name.find("_") == std::string::npos) << source_name;
  KCHECK(source_name.find("/") == std::string::npos) << source_name;
  KCHECK(source_name.find(":") == std::string::npos) << source_name;
}

}  // namespace kelvane

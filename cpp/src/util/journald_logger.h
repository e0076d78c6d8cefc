// Sends each message up to Info to the system journal with the service's fields. The fixed
// fields are built once with the logger; a record allocates nothing unless its message or
// stack is long. Holds no mutable state; thread-safe.
#pragma once

#include <string>

#include "util/logger.h"

namespace kelvane {

class JournaldLogger : public Logger {
 public:
  JournaldLogger(const std::string& service_type, const std::string& service_uuid,
                 const std::string& mount_point);

  void Log(int level, const char* file, const char* function, int line,
           const std::string& prefix, const std::string& message,
           const std::string& extra_json) override;
  void Flush(int) override {}

  // "KELVANE_CATEGORY=" + the directory holding the source file, or "...=unknown".
  static std::string CategoryField(const char* file);

 private:
  const std::string uuid_field_;
  const std::string mount_point_field_;
  const std::string type_field_;
  const std::string identifier_field_;
  const std::string version_field_;
  const std::string short_version_field_;
};

}  // namespace kelvane

#include "util/journald_logger.h"

#define SD_JOURNAL_SUPPRESS_LOCATION
#include <sys/uio.h>
#include <systemd/sd-journal.h>

#include <vector>

#include "base/process_util.h"
#include "base/version.h"

namespace kelvane {

JournaldLogger::JournaldLogger(const std::string& service_type, const std::string& service_uuid,
                               const std::string& mount_point)
    : uuid_field_("KELVANE_SERVICE_UUID=" + service_uuid),
      mount_point_field_("KELVANE_MOUNTPOINT=" + mount_point),
      type_field_("KELVANE_SERVICE_TYPE=" + service_type),
      identifier_field_("SYSLOG_IDENTIFIER=kelvane-" + service_type) {}

std::string JournaldLogger::CategoryField(const char* file) {
  std::string path = file == nullptr ? "" : file;
  size_t last = path.rfind('/');
  if (last == std::string::npos) return "KELVANE_CATEGORY=unknown";
  std::string directory = path.substr(0, last);
  size_t parent = directory.rfind('/');
  if (parent == std::string::npos) return "KELVANE_CATEGORY=unknown";
  return "KELVANE_CATEGORY=" + directory.substr(parent + 1);
}

void JournaldLogger::Log(int level, const char* file, const char*, int, const std::string&,
                         const std::string& message, const std::string& extra_json) {
  if (level >= 7) return;
  std::vector<std::string> fields;
  fields.reserve(20);
  auto add = [&fields](const char* name, const std::string& value) {
    fields.emplace_back(name);
    fields.back().append(value);
  };
  fields.push_back(CategoryField(file));
  add("MESSAGE=", message);
  add("PRIORITY=", std::to_string(level));
  fields.push_back(mount_point_field_);
  fields.push_back(uuid_field_);
  fields.push_back(type_field_);
  fields.push_back(identifier_field_);
  add("KELVANE_VERSION=", GetVersion());
  add("KELVANE_SHORT_VERSION=", GetShortVersion());
  add("SOFTWARE=kelvane", "");
  add("TID=", std::to_string(GetTid()));
  if (!extra_json.empty()) add("DUMPED_OBJECTS_JSON=", extra_json);
  std::vector<struct iovec> vectors;
  vectors.reserve(fields.size());
  for (std::string& field : fields) vectors.push_back({field.data(), field.size()});
  sd_journal_sendv(vectors.data(), static_cast<int>(vectors.size()));
}

}  // namespace kelvane

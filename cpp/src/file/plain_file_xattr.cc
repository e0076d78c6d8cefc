// Client-computed extended attributes of a file.
#include "file/plain_file.h"

#include "io/file_segment.h"
#include "util/logging.h"

namespace kelvane {

bool PlainFile::GetClientXattr(const std::string&, std::string*) {
  KLOG_FATAL << "not built yet";
  __builtin_unreachable();
}

}  // namespace kelvane

// `PatternStateSource`: what the open-file table reads of a file's access-pattern detector,
// its state as JSON, without depending on the file layer that owns the detector. The table
// holds sources through weak pointers only. Implementations are thread-safe.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace kelvane {

class PatternStateSource {
 public:
  virtual ~PatternStateSource() = default;

  // The write/sync state and every stream's status; null when nothing was recorded. Takes
  // only the source's own leaf locks, so callers may hold theirs.
  virtual nlohmann::json StreamsToJson() = 0;
};

}  // namespace kelvane

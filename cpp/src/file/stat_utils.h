// Pure functions of the file layer that correct file attributes. Stateless; thread-safe.
#pragma once

#include <cstdint>
#include <string>

#include "metadata/GlobalTypes.pb.h"
#include "metadata/MRCLOWLEVEL.pb.h"

namespace kelvane {

// Merges a storage write answer into a stat. Throws KelvaneException "stat is missing
// attributes, volume_uuid: " + uuid + " stat: " + the stat's one-line text when the stat
// lacks POSIX or system attributes. With both `size_in_bytes` and `truncate_epoch` in the
// response: an older stat epoch, or the same epoch and a response size not below the stat's,
// takes the response's size, epoch and (when present) allocated size. Then a write time above
// 0 sets `mtime_s` to write time / 1e9.
void ApplyOSDWriteResponseToStat(const pbrpc::OSDWriteResponse& response, int64_t mtime_ns,
                                 const std::string& volume_uuid, pbrpc::Stat* stat);

}  // namespace kelvane

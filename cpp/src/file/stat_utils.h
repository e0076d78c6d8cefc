// Pure functions of the file layer that build or correct file attributes and render lock
// owners. Stateless; thread-safe.
#pragma once

#include <cstdint>
#include <string>

#include "metadata/GlobalTypes.pb.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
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

// The attributes of the adapters' and the multi-volume root's virtual directories: mode
// 040777, one link, owner and group as named; nothing else changes. The root also gets file
// id 1 and ctime and mtime of now (wall clock, coarse seconds).
void MakeSyntheticRootStat(pbrpc::Stat* stat);             // "kelvane", "nobody"
void MakeSyntheticNobodyDirectoryStat(pbrpc::Stat* stat);  // "nobody", "nobody"
void MakeSyntheticDirectoryStat(pbrpc::Stat* stat);        // "kelvane", "nobody"

// Raises the size to the system attributes' `read_through_limit` when that is set and larger.
void RaiseSizeToReadThroughLimit(pbrpc::Stat* stat);

// The record's size and truncate epoch (0 when absent) from the stat; nothing else.
void MakeFileSizeRecordFromStat(pbrpc::UpdateFileSizeRequest::FileSizeRecord* record,
                                const pbrpc::Stat& stat);

// "client[/pid]:owner" as "lock: {client: C, owner: O, pid: P}" (pid "NA" without one); a
// text without ':' comes back unchanged.
std::string FormatLockOwner(const std::string& text);

}  // namespace kelvane

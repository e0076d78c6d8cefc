// What the metadata benchmarks share: the stat of a cached file and its name.
#pragma once

#include <cstdint>
#include <string>

#include "metadata/MRCLOWLEVEL.pb.h"

namespace kelvane::bench {

// A complete stat (POSIX and system attributes) of a regular file.
inline pbrpc::Stat MakeStat(int64_t file_id) {
  pbrpc::Stat stat;
  stat.set_file_id(file_id);
  stat.set_snapshot_version(0);
  stat.mutable_system_attrs()->set_truncate_epoch(1);
  auto* posix = stat.mutable_posix_attrs();
  posix->set_owner("user1");
  posix->set_group("users");
  posix->set_mode(0100644);
  posix->set_atime_s(1700000000);
  posix->set_ctime_s(1700000001);
  posix->set_mtime_s(1700000002);
  posix->set_size(4096 + file_id);
  posix->set_nlinks(1);
  posix->set_block_size(131072);
  posix->set_allocated_bytes(8192);
  return stat;
}

inline std::string FileName(int64_t index) { return "file-" + std::to_string(index); }

}  // namespace kelvane::bench

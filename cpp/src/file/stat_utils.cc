/*
 * Merges storage answers into file attributes, fills in attributes of synthetic directories and
 * formats lock owners. The functions share no state and write into the message the caller passes.
 * A size travels with its truncate epoch: ApplyOSDWriteResponseToStat changes both together and
 * MakeFileSizeRecordFromStat copies both, because a size alone cannot tell a truncate from an
 * answer that arrives late.
 */
#include "file/stat_utils.h"

#include <algorithm>

#include "base/kelvane_exception.h"
#include "time/clock.h"

namespace kelvane {

void ApplyOSDWriteResponseToStat(const pbrpc::OSDWriteResponse& response, int64_t mtime_ns,
                                 const std::string& volume_uuid, pbrpc::Stat* stat) {
  if (!stat->has_posix_attrs() || !stat->has_system_attrs()) {
    throw KelvaneException("stat is missing attributes, volume_uuid: " + volume_uuid +
                           " stat: " + stat->ShortDebugString());
  }
  pbrpc::PosixAttributes* posix = stat->mutable_posix_attrs();
  if (response.has_size_in_bytes() && response.has_truncate_epoch()) {
    const int64_t stat_epoch = stat->system_attrs().truncate_epoch();
    const int64_t response_epoch = response.truncate_epoch();
    // A newer epoch wins even with a smaller size: epoch 3 with 100 bytes and an answer of epoch 4
    // with 10 bytes gives 10. Within one epoch the size only grows, so a late answer of 80 leaves
    // 100.
    if (stat_epoch < response_epoch ||
        (stat_epoch == response_epoch && response.size_in_bytes() >= posix->size())) {
      posix->set_size(response.size_in_bytes());
      stat->mutable_system_attrs()->set_truncate_epoch(response_epoch);
      if (response.has_allocated_size_in_bytes()) {
        posix->set_allocated_bytes(response.allocated_size_in_bytes());
      }
    }
  }
  // Applies even when the size above was not taken over. The division drops the fraction:
  // 1999999999 ns gives second 1.
  if (mtime_ns > 0) posix->set_mtime_s(mtime_ns / 1000000000);
}

namespace {

void SetSyntheticDirectory(pbrpc::Stat* stat, const char* owner, const char* group) {
  pbrpc::PosixAttributes* posix = stat->mutable_posix_attrs();
  posix->set_mode(040777);
  posix->set_nlinks(1);
  posix->set_owner(owner);
  posix->set_group(group);
}

}  // namespace

void MakeSyntheticRootStat(pbrpc::Stat* stat) {
  SetSyntheticDirectory(stat, "kelvane", "nobody");
  stat->set_file_id(1);
  // One reading for both, so ctime and mtime cannot fall into different seconds.
  const int64_t now_s = Clock::Get()->GetRealtimeCoarseSeconds();
  stat->mutable_posix_attrs()->set_ctime_s(now_s);
  stat->mutable_posix_attrs()->set_mtime_s(now_s);
}

void MakeSyntheticNobodyDirectoryStat(pbrpc::Stat* stat) {
  SetSyntheticDirectory(stat, "nobody", "nobody");
}

void MakeSyntheticDirectoryStat(pbrpc::Stat* stat) {
  SetSyntheticDirectory(stat, "kelvane", "nobody");
}

void RaiseSizeToReadThroughLimit(pbrpc::Stat* stat) {
  // Without this return, the mutable call below would create POSIX attributes in a stat that has
  // none.
  if (!stat->system_attrs().has_read_through_limit()) return;
  pbrpc::PosixAttributes* posix = stat->mutable_posix_attrs();
  posix->set_size(std::max(posix->size(), stat->system_attrs().read_through_limit()));
}

void MakeFileSizeRecordFromStat(pbrpc::UpdateFileSizeRequest::FileSizeRecord* record,
                                const pbrpc::Stat& stat) {
  record->Clear();
  record->set_logical_size_in_bytes(stat.posix_attrs().size());
  record->set_truncate_epoch(stat.system_attrs().truncate_epoch());
}

std::string FormatLockOwner(const std::string& text) {
  // The first ':' splits, so the owner may contain more of them, and '/' counts only before it:
  // "c1/42:a:b" gives client c1, owner a:b and pid 42.
  const size_t colon = text.find(':');
  if (colon == std::string::npos) return text;
  const std::string owner = text.substr(colon + 1);
  std::string client = text.substr(0, colon);
  std::string pid = "NA";
  const size_t slash = client.find('/');
  if (slash != std::string::npos) {
    pid = client.substr(slash + 1);
    client.resize(slash);
  }
  return "lock: {client: " + client + ", owner: " + owner + ", pid: " + pid + "}";
}

}  // namespace kelvane

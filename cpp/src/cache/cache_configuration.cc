/*
 * Turns an open file's I/O policy, the opener's wish for direct I/O and process-wide flags into
 * answers about caching, direct I/O and checksums. The constructor takes the starting values;
 * ApplyOnDiskFormat adds the CRC method and base file mode once the layout is known. Until then
 * both are 0, so the file counts neither as encrypted nor as storing block lengths. Questions
 * about direct I/O go through DirectIoByPolicy, where a policy that forces a mode beats the
 * opener.
 */
#include "cache/cache_configuration.h"

#include <cerrno>
#include <string>

#include "base/kelvane_exception.h"
#include "cache/object_cache_options.h"
#include "util/logging.h"

namespace kelvane {
namespace {

// An override is passed on as it stands, not limited to the -1, 0 and 1 that the named priorities
// give; a policy with neither field gets 0.
int32_t InitialIoPriority(const pbrpc::IoPolicy& policy) {
  if (policy.has_io_priority_override()) return policy.io_priority_override();
  if (!policy.has_io_priority()) return 0;
  switch (policy.io_priority()) {
    case pbrpc::IoPolicy::LOW_PRIORITY:
      return -1;
    case pbrpc::IoPolicy::HIGH_PRIORITY:
      return 1;
    default:
      return 0;
  }
}

// Quorum reads start disabled when the policy forces direct I/O. DISABLE_ALWAYS makes the opener's
// wish irrelevant; otherwise a wish for direct I/O turns them off too. The disable flag wins in
// each case.
bool InitialQuorumReadEnabled(const pbrpc::IoPolicy& policy, bool odirect_requested) {
  if (policy.has_direct_io()) {
    if (policy.direct_io() == pbrpc::ENABLE_ALWAYS) return false;
    if (policy.direct_io() == pbrpc::DISABLE_ALWAYS) return !kDisableQuorumRead.Get();
  }
  return !odirect_requested && !kDisableQuorumRead.Get();
}

// The direct-I/O rule of the policy, with `requested` standing for the opener's wish.
bool DirectIoByPolicy(const pbrpc::IoPolicy& policy, bool requested) {
  if (policy.has_direct_io()) {
    if (policy.direct_io() == pbrpc::ENABLE_ALWAYS) return true;
    if (policy.direct_io() == pbrpc::DISABLE_ALWAYS) return false;
  }
  return requested;
}

// A value of a closed enumeration that this client does not know arrives among the unknown
// fields, and the field itself then reads as its default; such a layout must not pass for the
// default format.
bool HasUnknownPersistentFormat(const pbrpc::OnDiskFormat& format) {
  const auto& unknown = format.unknown_fields();
  for (int i = 0; i < unknown.field_count(); ++i) {
    if (unknown.field(i).number() == pbrpc::OnDiskFormat::kPersistentFormatFieldNumber) {
      return true;
    }
  }
  return false;
}

[[noreturn]] void RefuseLayout(const std::string& message) {
  KLOG_ERROR << message;
  throw PosixErrorException(EIO, message);
}

}  // namespace

CacheConfiguration::CacheConfiguration(const pbrpc::IoPolicy& io_policy, bool odirect_requested,
                                       int64_t size_at_open, bool has_file_key)
    : handle_concurrent_appends_(io_policy.handle_concurrent_appends()),
      quorum_read_size_limit_(kQuorumReadFileSizeLimit.Get()),
      enable_direct_writebacks_(io_policy.enable_direct_writebacks()),
      notify_dataservice_on_close_(io_policy.notify_dataservice_on_close()),
      odirect_requested_(odirect_requested),
      io_policy_(io_policy),
      size_at_open_(size_at_open),
      io_priority_(InitialIoPriority(io_policy)),
      has_file_key_(has_file_key),
      quorum_read_enabled_(InitialQuorumReadEnabled(io_policy, odirect_requested)) {}

int32_t CacheConfiguration::GetBaseFileMode(const pbrpc::OnDiskFormat& format,
                                            bool has_file_key) {
  if (!HasUnknownPersistentFormat(format)) {
    // There is no default case: a value without a case leaves the switch and ends in the refusal
    // below, as an unknown field does.
    switch (format.persistent_format()) {
      case pbrpc::V1_METADATA_FILE:
      case pbrpc::V2_METADATA_HEADER_4K:
        if (has_file_key) {
          RefuseLayout("Layout of an encrypted file has persistent format " +
                       std::to_string(format.persistent_format()) +
                       ", which cannot hold encrypted data");
        }
        return format.persistent_format();
      case pbrpc::V3_METADATA_HEADER_4K_BLOCK_LENGTH:
        // This format serves both encrypted and plain files, so the key decides: 3 with one, 4
        // without.
        return has_file_key ? 3 : 4;
    }
  }
  RefuseLayout("Layout has an unknown persistent format: " + format.ShortDebugString());
}

void CacheConfiguration::ApplyOnDiskFormat(const pbrpc::OnDiskFormat& format) {
  // Worked out before any member is written, because a refused layout throws here and must leave
  // the former CRC method and mode in place.
  const int32_t mode = GetBaseFileMode(format, has_file_key_);
  crc_method_ = format.crc_method();
  base_file_mode_ = mode;
}

bool CacheConfiguration::is_padding_block_bookkeeping_enabled() const {
  // Encrypted files keep this bookkeeping even when the run-time flag is switched off.
  return padding_block_bookkeeping_.load() || is_file_encrypted();
}

bool CacheConfiguration::is_pagecache_injection_enabled() const {
  return kEnableExperimentalPagecacheInjection.Get();
}

bool CacheConfiguration::SendDirectFlag() const { return kSendDirectFlag.Get(); }

bool CacheConfiguration::UseCache() const {
  // Forbidding caching does not make the file direct: UseCache and IsDirectIo can both be false.
  return caching_allowed_.load() && !DirectIoByPolicy(io_policy_, odirect_requested_);
}

bool CacheConfiguration::IsDirectIo() const {
  return DirectIoByPolicy(io_policy_, odirect_requested_);
}

bool CacheConfiguration::IsDirectIo(bool odirect_requested) const {
  return DirectIoByPolicy(io_policy_, odirect_requested);
}

bool CacheConfiguration::VerifyCrcAfterRead() const {
  return kVerifyCrcAfterRead.Get() &&
         io_policy_.enable_client_checksum_verification_after_read() &&
         crc_method_ != pbrpc::OnDiskFormat::NO_CRC;
}

bool CacheConfiguration::ComputeCrcBeforeWrite() const {
  return io_policy_.enable_client_checksum_computation_before_write() &&
         crc_method_ != pbrpc::OnDiskFormat::NO_CRC;
}

// The process-wide flag and ForceBlockCaching come first, then ForceFullCaching, then either hint,
// and only then the access pattern. If the policy explicitly disables prefetching, every pattern
// but sequential gets block caching; otherwise only random does.
bool CacheConfiguration::UseBlockLevelCaching(AccessPattern pattern, bool hint1,
                                              bool hint2) const {
  if (kForceBlockLevelCaching.Get() || force_block_caching_) return true;
  if (force_full_caching_) return false;
  if (hint1 || hint2) return true;
  if (io_policy_.has_enable_prefetching() && !io_policy_.enable_prefetching()) {
    return pattern != AccessPattern::kSequential;
  }
  return pattern == AccessPattern::kRandom;
}

void CacheConfiguration::ForceBlockCaching() {
  force_block_caching_ = true;
  force_full_caching_ = false;
}

// Has to clear the block flag, which UseBlockLevelCaching tests first: left set, it would win over
// this call.
void CacheConfiguration::ForceFullCaching() {
  force_full_caching_ = true;
  force_block_caching_ = false;
}

bool CacheConfiguration::OdirectRequestedAndAllowed() const {
  return odirect_requested_ && direct_allowed_with_odirect_;
}

}  // namespace kelvane

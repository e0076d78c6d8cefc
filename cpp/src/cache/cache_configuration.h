// `CacheConfiguration`: the caching and I/O decisions of one open file, made from its I/O
// policy, its open answer and its layout, and shared (not owned) by the stripe caches of the
// file. The file layer owns it and replaces it when the file is reopened. The flags the file
// layer changes at run time are atomics; the policy copy, the CRC method and the base file
// mode are set under the file layer's layout lock before the stripes use them.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/access_pattern.h"
#include "metadata/FILEDATAMODEL.pb.h"

namespace kelvane {

class CacheConfiguration {
 public:
  // `quorum_read_enabled_` starts as the policy's direct-I/O mode and
  // "disable-quorum-read" say; "quorum-read-file-size-limit" is sampled here.
  CacheConfiguration(const pbrpc::IoPolicy& io_policy, bool odirect_requested,
                     int64_t size_at_open, bool has_file_key);
  virtual ~CacheConfiguration() = default;
  CacheConfiguration(const CacheConfiguration&) = delete;
  CacheConfiguration& operator=(const CacheConfiguration&) = delete;

  virtual int32_t GetCrcMethod() const { return crc_method_; }
  virtual int32_t GetIoPriority() const { return io_priority_; }

  // The base file mode of a layout: 1 and 2 for the old formats, 3 (encrypted) or 4 for the
  // format with stored block lengths. A layout comes from the metadata service, so an unknown
  // format, or an old format for a file with a key, is logged and refused with
  // PosixErrorException (EIO).
  static int32_t GetBaseFileMode(const pbrpc::OnDiskFormat& format, bool has_file_key);
  // Sets the CRC method and the base file mode from the layout (throws as GetBaseFileMode;
  // nothing changes then).
  void ApplyOnDiskFormat(const pbrpc::OnDiskFormat& format);

  bool is_file_encrypted() const { return base_file_mode_ == 3; }
  bool persistent_block_length() const { return base_file_mode_ == 3 || base_file_mode_ == 4; }
  bool is_padding_block_bookkeeping_enabled() const;
  bool is_pagecache_injection_enabled() const;  // "enable-experimental-pagecache-injection"
  bool SendDirectFlag() const;                  // "send-direct-flag"
  bool UseCache() const;
  bool IsDirectIo() const;
  bool IsDirectIo(bool odirect_requested) const;
  bool VerifyCrcAfterRead() const;
  bool ComputeCrcBeforeWrite() const;
  bool UseBlockLevelCaching(AccessPattern pattern, bool hint1, bool hint2) const;
  void ForceBlockCaching();
  void ForceFullCaching();
  bool OdirectRequestedAndAllowed() const;

  // Atomic flags: setters exchange and return the previous value.
  bool sync_write_pattern() const { return sync_write_pattern_.load(); }
  bool set_sync_write_pattern(bool v) { return sync_write_pattern_.exchange(v); }
  bool deferred_writeback_allowed() const { return deferred_writeback_allowed_.load(); }
  bool set_deferred_writeback_allowed(bool v) { return deferred_writeback_allowed_.exchange(v); }
  bool caching_allowed() const { return caching_allowed_.load(); }
  bool set_caching_allowed(bool v) { return caching_allowed_.exchange(v); }
  int32_t block_caching_threshold() const { return block_caching_threshold_.load(); }
  int32_t set_block_caching_threshold(int32_t v) { return block_caching_threshold_.exchange(v); }
  bool handle_concurrent_appends() const { return handle_concurrent_appends_.load(); }
  bool set_handle_concurrent_appends(bool v) { return handle_concurrent_appends_.exchange(v); }
  bool padding_block_bookkeeping() const { return padding_block_bookkeeping_.load(); }
  bool set_padding_block_bookkeeping(bool v) { return padding_block_bookkeeping_.exchange(v); }
  int32_t quorum_read_size_limit() const { return quorum_read_size_limit_.load(); }
  int32_t set_quorum_read_size_limit(int32_t v) { return quorum_read_size_limit_.exchange(v); }
  bool quorum_read_enabled() const { return quorum_read_enabled_.load(); }
  bool set_quorum_read_enabled(bool v) { return quorum_read_enabled_.exchange(v); }

  bool enable_direct_writebacks() const { return enable_direct_writebacks_; }
  bool notify_dataservice_on_close() const { return notify_dataservice_on_close_; }
  bool direct_allowed_with_odirect() const { return direct_allowed_with_odirect_; }
  void set_direct_allowed_with_odirect(bool v) { direct_allowed_with_odirect_ = v; }
  bool odirect_requested() const { return odirect_requested_; }
  const pbrpc::IoPolicy& io_policy() const { return io_policy_; }
  int64_t size_at_open() const { return size_at_open_; }
  int32_t base_file_mode() const { return base_file_mode_; }
  bool has_file_key() const { return has_file_key_; }

 private:
  std::atomic<bool> sync_write_pattern_{false};
  std::atomic<bool> deferred_writeback_allowed_{true};
  std::atomic<bool> caching_allowed_{true};
  std::atomic<int32_t> block_caching_threshold_{0};
  std::atomic<bool> handle_concurrent_appends_;
  std::atomic<bool> padding_block_bookkeeping_{true};
  std::atomic<int32_t> quorum_read_size_limit_;
  int32_t crc_method_ = 0;
  bool enable_direct_writebacks_;
  bool notify_dataservice_on_close_;
  bool direct_allowed_with_odirect_ = true;
  bool odirect_requested_;
  pbrpc::IoPolicy io_policy_;
  int64_t size_at_open_;
  int32_t io_priority_;
  int32_t base_file_mode_ = 0;
  bool has_file_key_;
  bool force_block_caching_ = false;
  bool force_full_caching_ = false;
  std::atomic<bool> quorum_read_enabled_;
};

}  // namespace kelvane

// `FileStripe`: one stripe of a segment: its BaseFile (storage access and object cache), its
// place among the segment's W data stripes and the conversion between the stripe's length and
// the segment's size under chunks of C bytes dealt out to the stripes in turn. It is the
// cache's file-size sink and passes the stripe's records up to the segment in segment units.
//
// Immutable after construction apart from what the BaseFile and cache keep; thread-safe.
#pragma once

#include <cstdint>
#include <memory>

#include "cache/file_size_sink.h"
#include "cache/object_cache_io.h"

namespace kelvane {

class BaseFile;

// The stripe's object callback: (stripe number, stripe object number).
using StripeObjectCallback = std::function<void(int32_t, int64_t)>;

class FileStripe : public FileSizeSink {
 public:
  // Takes ownership of `base_file` (may be null: a stripe without storage, in tests of the
  // size arithmetic). With a BaseFile, creates the stripe's cache with this stripe as its sink,
  // `size_callback`, `object_callback` bound to this stripe (empty stays empty) and
  // `pagecache_callback` (an empty one is replaced by a fatal check).
  FileStripe(int32_t stripe_no, int64_t data_stripes, int64_t chunk_size,
             std::unique_ptr<BaseFile> base_file, FileSizeSinkWithSource* segment,
             UpdateSegmentSizeCallback size_callback, StripeObjectCallback object_callback,
             PagecacheStoreCallback pagecache_callback);
  ~FileStripe() override;
  FileStripe(const FileStripe&) = delete;
  FileStripe& operator=(const FileStripe&) = delete;

  // The stripe's length when the segment holds `segment_size` bytes.
  int64_t GetStripeSize(int64_t segment_size) const;
  // The segment size this data stripe's length implies (fatal for a coding stripe).
  int64_t GetSegmentSize(int64_t stripe_size) const;

  // FileSizeSink: records go up in segment units (data stripes) or unchanged (coding
  // stripes).
  bool MarkFileSizeDirty() override;
  void HandleNewFileSizeRecord(
      const pbrpc::UpdateFileSizeRequest_FileSizeRecord& record) override;

  virtual BaseFile* GetBaseFile() const { return base_file_.get(); }
  ObjectCacheIO* GetObjectCacheIO() const;
  int32_t stripe_no() const { return stripe_no_; }
  bool is_coding_stripe() const { return is_coding_stripe_; }

 private:
  const int32_t stripe_no_;
  const int64_t data_stripes_;
  const int64_t chunk_size_;
  // Declared before the BaseFile: its cache, which calls it, goes first.
  StripeObjectCallback object_callback_;
  std::unique_ptr<BaseFile> base_file_;
  FileSizeSinkWithSource* const segment_;
  const bool is_coding_stripe_;
};

}  // namespace kelvane

// Layouts: the effective settings of a segment, reconfiguration and segment keys.
#include <google/protobuf/util/message_differencer.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "base/kelvane_exception.h"
#include "base/math.h"
#include "base/secret_replace_printer.h"
#include "cache/cache_configuration.h"
#include "file/advisory_lock_manager.h"
#include "file/coded_segment.h"
#include "file/file_options.h"
#include "file/pattern_detector.h"
#include "file/pattern_detector_ng.h"
#include "file/plain_file.h"
#include "file/sequential_window.h"
#include "io/base_file.h"
#include "io/file_key_manager.h"
#include "io/file_segment.h"
#include "io/striped_segment.h"
#include "time/clock.h"
#include "util/logging.h"
#include "util/shared_message.h"

namespace kelvane {
namespace {

constexpr int64_t kReconfigureWaitSeconds = 5;
constexpr int64_t kReconfigureRetryMicros = 500;
constexpr int32_t kMaxEcDataStripes = 64;

std::string Text(const google::protobuf::Message& message) {
  return rpc::MessageToMaskedText(message, /*single_line=*/true);
}

// A failed check of a layout the metadata service sent: logged, then raised.
[[noreturn]] void Refuse(const std::string& condition, const std::string& message) {
  const std::string text = condition + " has failed: " + message;
  KLOG_ERROR << "Throwing as " << text;
  throw KelvaneException(text);
}

// As Refuse, for answers the file cannot work with at all (EIO to the caller).
[[noreturn]] void RefuseAnswer(const std::string& condition, const std::string& message) {
  const std::string text = condition + " has failed: " + message;
  KLOG_ERROR << "Throwing as " << text;
  throw PosixErrorException(EIO, text);
}

// Length of a segment without a length: the largest multiple of `unit` (the object size;
// for coded segments a row of k objects) that an int64 holds.
int64_t OpenEndedLength(int64_t unit) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  return kMax - kMax % unit;
}

bool IsOpenEnded(const pbrpc::Segment& segment) {
  return !segment.has_length() || segment.length() < 1;
}

// Start and length of a layout segment in the file.
std::pair<int64_t, int64_t> SegmentGeometry(const pbrpc::Segment& segment, int64_t object_size) {
  if (IsOpenEnded(segment)) return {segment.start_offset(), OpenEndedLength(object_size)};
  return {segment.start_offset(), segment.length()};
}

bool SegmentMatches(const FileSegment& existing, const pbrpc::Segment& segment) {
  const Range& range = existing.GetSegmentRange();
  if (range.Begin() != segment.start_offset()) return false;
  if (IsOpenEnded(segment)) return range.size() == OpenEndedLength(existing.GetObjectSize());
  return range.size() == segment.length();
}

bool IsValidEcLayout(const pbrpc::DistributionSchema& schema, int64_t object_size,
                     int32_t block_size, int64_t segment_length) {
  const bool striping_known = schema.striping_method() == pbrpc::DistributionSchema::BLOCK_LEVEL ||
                              schema.striping_method() == pbrpc::DistributionSchema::OBJECT_LEVEL;
  const int32_t data = schema.data_stripe_count();
  const int32_t code = schema.code_stripe_count();
  if (!striping_known || data < 1 || data > kMaxEcDataStripes || code < 1 || code > data) {
    return false;
  }
  if (object_size < 1 || block_size < 1 || object_size % block_size != 0) return false;
  // data <= 64 and object_size <= 2^63 / 64 keep the row size in range; larger objects
  // cannot form a row at all.
  if (object_size > std::numeric_limits<int64_t>::max() / data) return false;
  return segment_length % (data * object_size) == 0;
}

// r, the parity writes a commit needs: the metadata service still sends it in the field the
// protocol marks deprecated.
int32_t RequiredCodeStripeWrites(const pbrpc::DistributionSchema& schema) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  return schema.required_code_stripe_writes();
#pragma GCC diagnostic pop
}

// Overwrites the key bytes of every segment of `descriptor`, then drops the keys.
void DropSegmentKeys(pbrpc::FileStorageDescriptor* descriptor) {
  if (!descriptor->has_file_layout()) return;
  for (pbrpc::Segment& segment : *descriptor->mutable_file_layout()->mutable_segment()) {
    if (!segment.has_encryption_key()) continue;
    std::string* key = segment.mutable_encryption_key()->mutable_segment_key();
    std::fill(key->begin(), key->end(), '\0');
    segment.clear_encryption_key();
  }
}

}  // namespace

bool IsValidFileLayout(const pbrpc::Segment& segment) {
  return segment.has_on_disk_format() && segment.has_distribution();
}

bool IsValidFileLayout(const pbrpc::FileStorageDescriptor& descriptor) {
  return descriptor.has_on_disk_format() && descriptor.has_distribution();
}

namespace {

// Whether `segment` takes the descriptor's settings; refuses half-set messages.
bool UsesDescriptorSettings(const pbrpc::FileStorageDescriptor& descriptor,
                            const pbrpc::Segment& segment) {
  if (IsValidFileLayout(segment)) return false;
  if (segment.has_on_disk_format() || segment.has_distribution()) {
    Refuse("IsValidFileLayout(segment)", "segment is missing fields: " + Text(segment));
  }
  if (!IsValidFileLayout(descriptor)) {
    Refuse("IsValidFileLayout(file_storage_descriptor)",
           "file storage descriptor is missing fields: " + Text(descriptor));
  }
  return true;
}

}  // namespace

const pbrpc::OnDiskFormat& GetEffectiveOnDiskFormat(const pbrpc::FileStorageDescriptor& descriptor,
                                                    const pbrpc::Segment& segment) {
  return UsesDescriptorSettings(descriptor, segment) ? descriptor.on_disk_format()
                                                     : segment.on_disk_format();
}

const pbrpc::DistributionSchema& GetEffectiveDistribution(
    const pbrpc::FileStorageDescriptor& descriptor, const pbrpc::Segment& segment) {
  return UsesDescriptorSettings(descriptor, segment) ? descriptor.distribution()
                                                     : segment.distribution();
}

int32_t GetEffectiveReplicationFactor(const pbrpc::FileStorageDescriptor& descriptor,
                                      const pbrpc::FileLayout& layout, int segment_index) {
  KCHECK(segment_index >= 0 && segment_index < layout.segment_size());
  const pbrpc::Segment& segment = layout.segment(segment_index);
  if (segment.replication_factor() > 0) return segment.replication_factor();
  if (descriptor.replication_factor() > 0) return descriptor.replication_factor();
  if (descriptor.distribution().coding_method() == pbrpc::DistributionSchema::REED_SOLOMON) {
    return 1;
  }
  std::vector<int32_t> devices;
  for (const pbrpc::Segment& s : layout.segment()) {
    for (const auto& replica_set : s.stripe()) devices.push_back(replica_set.device_id_size());
  }
  if (devices.empty()) {
    RefuseAnswer("!devices.empty()", "file layout without stripes: " + Text(layout));
  }
  std::sort(devices.begin(), devices.end());
  return GetMedian(devices);
}

void PlainFile::Reconfigure(const pbrpc::openResponse& open_response) {
  Reconfigure(open_response, nullptr);
}

void PlainFile::Reconfigure(const std::shared_ptr<const pbrpc::openResponse>& shared_response) {
  KCHECK(shared_response != nullptr);
  Reconfigure(*shared_response, shared_response);
}

void PlainFile::Reconfigure(const pbrpc::openResponse& open_response,
                            const std::shared_ptr<const pbrpc::openResponse>& shared_response) {
  if (!open_response.has_file_storage_descriptor()) {
    RefuseAnswer("open_response.has_file_storage_descriptor()",
                 "open answer without storage descriptor: " + Text(open_response));
  }
  const pbrpc::FileStorageDescriptor& fd = open_response.file_storage_descriptor();
  if (!fd.has_access_capability()) {
    RefuseAnswer("fd.has_access_capability()",
                 "storage descriptor without capability: " + Text(fd));
  }
  if (fd.file_layout().segment_size() == 0) {
    RefuseAnswer("fd.file_layout().segment_size() > 0",
                 "storage descriptor without file layout: " + Text(fd));
  }

  std::optional<DetectorSettings> detector_settings;
  {
    WriterLock layout_lock(&layout_lock_);
    ReconfigureLocked(open_response, shared_response);
    detector_settings.swap(pending_detector_settings_);
  }
  if (detector_settings.has_value() && pattern_detector_ != nullptr) {
    pattern_detector_->SetId(detector_settings->file_name);
    pattern_detector_->SetObjectSize(detector_settings->object_size);
    pattern_detector_->SetAlignmentShift(detector_settings->alignment_shift);
  }
  if (detector_settings.has_value() && pattern_detector_ng_ != nullptr) {
    pattern_detector_ng_->SetName(std::move(detector_settings->file_name));
    // A stream keeps no more ahead of its reader than a classic window may: a deeper
    // prefetch only queues behind itself.
    pattern_detector_ng_->SetMaxPrefetchHorizon(
        int64_t{std::max(1, kSequentialWindowMaxPrefetchHorizon.Get())} *
        detector_settings->object_size);
  }
}

void PlainFile::ReconfigureLocked(
    const pbrpc::openResponse& open_response,
    const std::shared_ptr<const pbrpc::openResponse>& shared_response) {
  const pbrpc::FileStorageDescriptor& fd = open_response.file_storage_descriptor();
  if (shared_response != nullptr && !HasSegmentKeys(fd.file_layout())) {
    // Held by the answer, which never changes: no copy to make and to free at close.
    file_storage_descriptor_ =
        std::shared_ptr<const pbrpc::FileStorageDescriptor>(shared_response, &fd);
  } else {
    // The key manager holds the keys from here on; the copy keeps none.
    auto copy = std::make_shared<pbrpc::FileStorageDescriptor>(fd);
    DropSegmentKeys(copy.get());
    file_storage_descriptor_ = std::move(copy);
  }
  // Only ever set: segments kept from an earlier layout may differ among themselves.
  if (!fd.has_on_disk_format()) mixed_layout_.store(true);
  // Readers use the id without a lock; a reopen brings the same id.
  if (global_file_id_ != fd.access_capability().global_file_id()) {
    global_file_id_ = fd.access_capability().global_file_id();
  }
  const pbrpc::IoPolicy& policy = open_response.effective_io_policy();
  lost_lock_behavior_.store(policy.lost_lock_behavior());

  if (open_response.has_encryption_context() && !no_data_access_) {
    const pbrpc::FileEncryptionContext& context = open_response.encryption_context();
    if (context.key_owner() != pbrpc::FileEncryptionContext_FileKeyOwner_SYSTEM) {
      // The key manager refuses such a context itself; the file keeps no keys then.
      Refuse("encryption_context.key_owner() == pbrpc::FileEncryptionContext_FileKeyOwner_SYSTEM",
             "Unsupported key owner scheme");
    }
    // Segments built earlier keep using the previous manager and configuration.
    if (key_manager_ != nullptr) retired_key_managers_.push_back(std::move(key_manager_));
    key_manager_ = std::make_unique<FileKeyManager>(context, &global_file_id_);
  }

  if (cache_configuration_ != nullptr) {
    retired_cache_configurations_.push_back(std::move(cache_configuration_));
  }
  cache_configuration_ = std::make_unique<CacheConfiguration>(
      policy, direct_io_requested_, open_response.stat().posix_attrs().size(),
      key_manager_ != nullptr);

  const bool for_write =
      fd.access_capability().access_mode() != pbrpc::FileAccessCapability::READ_ONLY;
  if (for_write) {
    {
      MutexLock lock(&file_size_mutex_);
      opened_for_write_ = true;
    }
    // Segments opened read-only before take writes from now on too.
    for (const std::unique_ptr<FileSegment>& segment : segments_) segment->EnableWrites();
  }
  ec_version_.store(open_response.ec_version());

  Reconfigure(fd.file_layout());
}

void PlainFile::Reconfigure(const pbrpc::FileLayout& layout) {
  layout_received_ms_.store(Clock::Get()->GetSteadyCoarseMillis());
  layout_received_.store(true);
  if (layout.version() != 0 && layout.version() <= layout_version_.load()) return;

  if (static_cast<size_t>(layout.segment_size()) < segments_.size()) {
    // The metadata service never shrinks a layout; keep the segments we have.
    Refuse("layout.segment_size() >= segments_.size()",
           "Shrinking segments list are currently unsupported: " +
               std::to_string(layout_version_.load()) + " new: " + Text(layout));
  }
  if (file_storage_descriptor_->has_on_disk_format() !=
      file_storage_descriptor_->has_distribution()) {
    RefuseAnswer(
        "file_storage_descriptor_.has_on_disk_format() == "
        "file_storage_descriptor_.has_distribution()",
        "file storage descriptor is missing fields: " + Text(*file_storage_descriptor_));
  }

  if (layout_version_.load() == 0) {
    int64_t object_size = 0;
    int64_t shift = 0;
    if (file_storage_descriptor_->has_on_disk_format() || layout.segment_size() == 0) {
      object_size = file_storage_descriptor_->on_disk_format().object_size_bytes();
    } else if (layout.segment_size() == 1) {
      object_size = GetEffectiveOnDiskFormat(*file_storage_descriptor_, layout.segment(0))
                        .object_size_bytes();
    } else {
      object_size = GetEffectiveOnDiskFormat(*file_storage_descriptor_, layout.segment(1))
                        .object_size_bytes();
      if (object_size > 0) {
        shift = (object_size - layout.segment(0).length() % object_size) % object_size;
      }
    }
    if (object_size <= 0) {
      RefuseAnswer("object_size != 0", global_file_id_ + " " + Text(*file_storage_descriptor_));
    }
    // Applied once the layout lock is released: the detector's prefetches take that lock
    // while the detector holds its own.
    pending_detector_settings_ = DetectorSettings{global_file_id_, object_size, shift};
  }

  const bool had_segments = !segments_.empty();
  std::optional<pbrpc::DistributionSchema> first_schema;
  for (int i = 0; i < layout.segment_size(); ++i) {
    ReconfigureSegment(layout, i, had_segments, &first_schema);
  }
  layout_version_.store(layout.version());
}

void PlainFile::ReconfigureSegment(const pbrpc::FileLayout& layout, int index, bool had_segments,
                                   std::optional<pbrpc::DistributionSchema>* first_schema) {
  const pbrpc::Segment& segment = layout.segment(index);
  const size_t position = static_cast<size_t>(index);
  if (position < segments_.size() && SegmentMatches(*segments_[position], segment)) return;

  const pbrpc::DistributionSchema& schema =
      GetEffectiveDistribution(*file_storage_descriptor_, segment);
  const pbrpc::OnDiskFormat& format = GetEffectiveOnDiskFormat(*file_storage_descriptor_, segment);
  if (!first_schema->has_value()) {
    *first_schema = schema;
  } else {
    if (!(*first_schema)->has_data_stripe_count()) {
      Refuse("first_effective_distribution_schema->has_data_stripe_count()",
             "invalid distribution_schema: " + Text(**first_schema));
    }
    if (!google::protobuf::util::MessageDifferencer::Equals(schema, **first_schema)) {
      mixed_layout_.store(true);
    }
  }

  if (key_manager_ != nullptr) {
    if (format.persistent_format() != pbrpc::V3_METADATA_HEADER_4K_BLOCK_LENGTH) {
      Refuse("persistent_format == pbrpc::PersistentFormat::V3_METADATA_HEADER_4K_BLOCK_LENGTH",
             "Cannot open encrypted file " + global_file_id_ + ": " +
                 " Persistent format V3 (block length support) required, but " +
                 pbrpc::PersistentFormat_Name(format.persistent_format()) +
                 " enabled. Please ensure there is a policy for V3 in place! ");
    }
    if (segment.encryption_key().segment_key().empty()) {
      Refuse("!segment.encryption_key().segment_key().empty()",
             "Received empty segment key for " + global_file_id_ + "! " + Text(layout));
    }
    key_manager_->SetSegmentKey(segment.start_offset(), segment.encryption_key());
  }
  // After the format check above: the configuration refuses old formats of encrypted files
  // with a text that does not name the policy to fix.
  if (index == 0) cache_configuration_->ApplyOnDiskFormat(format);

  const int64_t object_size = format.object_size_bytes();
  const int32_t block_size = format.block_size_bytes();
  if (object_size <= 0) {
    RefuseAnswer("object_size != 0", global_file_id_ + " " + Text(layout));
  }
  const auto [start, length] = SegmentGeometry(segment, object_size);
  if (start < 0 || length < 1) {
    RefuseAnswer("segment_start >= 0", global_file_id_ + " " + Text(layout));
  }

  const int32_t replication_factor =
      GetEffectiveReplicationFactor(*file_storage_descriptor_, layout, index);
  bool writable = false;
  {
    MutexLock lock(&file_size_mutex_);
    writable = opened_for_write_;
  }

  if (schema.coding_method() == pbrpc::DistributionSchema::REED_SOLOMON) {
    // An open-ended coded segment holds whole coding rows: its length is the largest
    // multiple of a row that an int64 holds.
    int64_t ec_length = length;
    const int64_t data = schema.data_stripe_count();
    if (IsOpenEnded(segment) && data >= 1 &&
        object_size <= std::numeric_limits<int64_t>::max() / data) {
      ec_length = OpenEndedLength(data * object_size);
    }
    if (!IsValidEcLayout(schema, object_size, block_size, ec_length)) {
      Refuse("valid_ec_file_layout",
             "Cannot open misconfigured EC file. Check volume config for file " + global_file_id_ +
                 " with distribution_schema " + Text(schema) + " and layout " + Text(layout));
    }
    const BaseFileFactory factory(osd_client_factory_, credentials_holder_, format,
                                  cache_configuration_.get(), key_manager_.get());
    // The segment's index keys its lease and state texts: offsets alone collide.
    auto coded = std::make_unique<CodedSegment>(
        lock_manager_ != nullptr ? lock_manager_->client_uuid() : std::string(), factory,
        file_size_updater_, global_file_id_, index, start, ec_length, object_size, block_size,
        /*replication_factor=*/1, kMaxOpenCodingRowsPerSegment.Get(),
        RequiredCodeStripeWrites(schema), schema, writable, open_file_info_,
        ec_version_.load(), /*object_completion=*/nullptr,
        [this](pbrpc::OSDWriteResponse* size) { GetFileSizeAndTruncateEpoch(size); });
    AddSegment(std::move(coded), segment, position, start, ec_length, object_size, block_size,
               had_segments);
    has_coded_segments_.store(true);
    return;
  }

  if (length % object_size != 0) {
    RefuseAnswer("segment_length % object_size_bytes == 0", global_file_id_ + " " + Text(layout));
  }

  // The segment's stripes copy what they need from the factory while being built.
  const BaseFileFactory factory(osd_client_factory_, credentials_holder_, format,
                                cache_configuration_.get(), key_manager_.get());
  PatternDetector* detector = pattern_detector_.get();
  // The rule-based detector learns of evictions through its prefetch operations.
  auto object_callback = [detector, start, object_size](int64_t object_no) {
    if (detector != nullptr) detector->PrefetchedObjectEvicted(start + object_no * object_size);
  };
  auto pagecache_callback = [this, start, object_size](int64_t object_no, const uint8_t* data,
                                                       const Range& range) {
    StoreInPagecache(start, object_size, object_no, data, range);
  };
  auto striped = std::make_unique<StripedSegment>(
      factory, global_file_id_, start, length, object_size, block_size, replication_factor, schema,
      writable, std::move(object_callback), std::move(pagecache_callback));
  AddSegment(std::move(striped), segment, position, start, length, object_size, block_size,
             had_segments);
}

void PlainFile::AddSegment(std::unique_ptr<BaseSegment> base_segment,
                           const pbrpc::Segment& segment, size_t position, int64_t start,
                           int64_t length, int64_t object_size, int32_t block_size,
                           bool had_segments) {
  BaseSegment* base = base_segment.get();
  auto file_segment = std::make_unique<FileSegment>(
      global_file_id_, start, length, object_size, block_size, std::move(base_segment), this,
      [this](const FileSizeRecord& record) { AbsorbFileSizeRecord(record); });
  FileSegment* added = file_segment.get();
  base->file_size_sink(added);
  base->SetLocalFileSizeListener(
      [added](const SegmentFileSizeRecord& record) { added->HandleSegmentFileSizeRecord(record); });
  // A segment added to an open file holds no data yet.
  if (had_segments) added->MarkFileSizeKnown();

  const auto at = static_cast<std::ptrdiff_t>(std::min(position, segments_.size()));
  segment_ranges_.insert(segment_ranges_.begin() + at, added->GetSegmentRange());
  segments_.insert(segments_.begin() + at, std::move(file_segment));
  WriterLock allocated_lock(&allocated_bytes_lock_);
  file_allocated_bytes_.try_emplace(segment.start_offset());
}

void PlainFile::StoreInPagecache(int64_t segment_start, int64_t object_size, int64_t object_no,
                                 const uint8_t* data, const Range& range) {
  if (!pagecache_store_cb_) {
    // The injection option is the process's; an open without a data callback (every path
    // open) simply has nothing to inject into.
    static std::atomic<bool> warned{false};
    if (!warned.exchange(true)) {
      KLOG_WARNING << "Page-cache injection is enabled, but " << global_file_id_
                   << " was opened without a data callback: nothing is injected for such files";
    }
    return;
  }
  pagecache_store_cb_(data,
                      Range(segment_start + object_no * object_size + range.Begin(), range.size()));
}

void PlainFile::MaybeReconfigure(const pbrpc::FileLayout& layout) {
  const int64_t deadline = Clock::Get()->GetSteadyCoarseSeconds() + kReconfigureWaitSeconds;
  while (true) {
    if (layout.version() <= layout_version_.load()) return;
    try {
      {
        ReaderLock shared(&layout_lock_, /*try_lock=*/true);
        const size_t count = static_cast<size_t>(layout.segment_size());
        if (count == segments_.size()) {
          layout_version_.store(layout.version());
          return;
        }
        if (count < segments_.size() && layout.version() == 0) return;
      }
      WriterLock exclusive(&layout_lock_, /*try_lock=*/true);
      Reconfigure(layout);
      return;
    } catch (const MutexNotAcquiredException&) {
      if (Clock::Get()->GetSteadyCoarseSeconds() > deadline) break;
      SleepMicros(kReconfigureRetryMicros);
    }
  }
  KLOG_INFO << "A new segment was discovered for file " << global_file_id_
            << " but IO stack is too busy to be reconfigured. File will be reconfigured "
               "automatically with first IO to new segment.";
}

void PlainFile::ReconfigureAsync(const pbrpc::FileLayout& layout) {
  AddBackgroundTask("PlainFile::Reconfigure", [this, copy = layout] {
    // Nobody waits for this task: the next I/O to a missing segment fetches the layout again.
    try {
      MaybeReconfigure(copy);
    } catch (const std::exception& e) {
      KLOG_WARNING << "Applying a new layout of " << global_file_id_ << " failed: " << e.what();
    }
  });
}

}  // namespace kelvane

// The snapshotted file's construction, open (block size, underlay chain) and the operations
// it only forwards to the wrapped FileIO.
#include "file/snapshotted_file.h"

#include <cerrno>
#include <set>
#include <string>
#include <utility>

#include "base/kelvane_exception.h"
#include "base/secret_replace_printer.h"
#include "file/file_handle.h"
#include "file/file_info.h"
#include "file/file_info_interface.h"
#include "file/plain_file.h"
#include "file/volume_interface.h"
#include "util/logging.h"
#include "util/open_file_table_status_page.h"

namespace kelvane {
namespace {

// That is 8388608 bytes. GetEffectiveBlockSize returns it before looking at the layout, so an
// answer with an external location needs no segments there.
constexpr int32_t kExternalLocationBlockSize = 8 * 1024 * 1024;

// The answer of the metadata service is outside data: a broken one fails the open, logged,
// and never ends the process. Capabilities and URLs are masked in the text.
[[noreturn]] void RefuseOpenResponse(const std::string& condition, const std::string& message,
                                     const pbrpc::openResponse& open_response) {
  // The condition comes first, then the optional detail, then the whole answer with its secrets
  // masked. The same text goes to the log and into the exception, so a caller's report can be
  // matched to the log entry.
  const std::string text = condition + " has failed: " + message +
                           rpc::MessageToMaskedText(open_response, /*single_line=*/true);
  KLOG_ERROR << "Throwing as " << text;
  throw KelvaneException(text);
}

}  // namespace

// Takes over `file_io` and both callbacks; the other pointers are only stored. Nothing is opened
// here: the block size, the read-through limit and the underlay are worked out from the metadata
// answer in OpenUnmutexed.
SnapshottedFile::SnapshottedFile(std::unique_ptr<FileIO> file_io, VolumeInterface* volume,
                                 CredentialsHolder* credentials_holder, FileInfo* file_info,
                                 pbrpc::MRCService* mrc_service, FileIOFactory* factory,
                                 AdvisoryLockManager* lock_manager,
                                 FileSizeUpdater* file_size_updater, bool direct_io_requested,
                                 int32_t validation_mode, PagecacheStoreFunction pagecache_store_cb,
                                 LinkCallback link_callback)
    : volume_(volume),
      file_info_(file_info),
      mrc_service_(mrc_service),
      factory_(factory),
      lock_manager_(lock_manager),
      file_size_updater_(file_size_updater),
      direct_io_requested_(direct_io_requested),
      validation_mode_(validation_mode),
      pagecache_store_cb_(std::move(pagecache_store_cb)),
      link_callback_(std::move(link_callback)),
      credentials_holder_(credentials_holder),
      file_io_(std::move(file_io)) {
  // Fills the two cached flags from the wrapped file at once, so they already match it before the
  // first open.
  RefreshCachedFlags();
}

SnapshottedFile::~SnapshottedFile() {
  // The underlay goes first; the members then go in reverse order of declaration (the write
  // mutex, the wrapped file, the file mutex, the callbacks).
  underlay_file_handle_.reset();
}

// Picks one block size for the whole file. An external location wins over everything; otherwise
// the first segment's on-disk format decides. With an underlay all segments must agree: 131072 and
// 131072 gives 131072, while 131072 and 65536 is refused. Without an underlay that same mixed
// layout is accepted and gives 131072.
int32_t SnapshottedFile::GetEffectiveBlockSize(const pbrpc::openResponse& open_response) {
  if (open_response.has_external_location()) return kExternalLocationBlockSize;
  const pbrpc::FileStorageDescriptor& descriptor = open_response.file_storage_descriptor();
  const pbrpc::FileLayout& layout = descriptor.file_layout();
  // Must come before segment(0) is read, since that index does not exist in an empty layout.
  if (layout.segment_size() == 0) {
    RefuseOpenResponse("file_layout.segment_size() > 0", "", open_response);
  }
  const int32_t block_size =
      GetEffectiveOnDiskFormat(descriptor, layout.segment(0)).block_size_bytes();
  // Without an underlay nothing is read through, so later segments may differ and are not
  // compared.
  if (open_response.underlay_file_storage_descriptor_size() == 0) return block_size;
  // Reads through to the underlay go block by block: one block size for the whole overlay.
  for (int i = 1; i < layout.segment_size(); ++i) {
    // Segment 0 set the reference value, so the loop starts at 1 and compares each later segment
    // with it.
    const int32_t segment_block_size =
        GetEffectiveOnDiskFormat(descriptor, layout.segment(i)).block_size_bytes();
    if (segment_block_size != block_size) {
      RefuseOpenResponse("segment_block_size == block_size",
                         "Cannot create overlay with heterogen block sizes: ", open_response);
    }
  }
  return block_size;
}

// Turns an overlay's answer into the answer its nearest underlay would be opened with, by shifting
// the chain one place. For underlays A, B, C the result describes A, with B and C as its
// underlays; applied again it gives B with C, then C with none. The stats move along with the
// descriptors, so each file keeps its own attributes, such as the read-through limit that
// OpenUnmutexed requires when underlays are present.
pbrpc::openResponse SnapshottedFile::BuildUnderlayOpenResponse(const pbrpc::openResponse& overlay) {
  pbrpc::openResponse underlay;
  // With no descriptor or no stat to promote, the result is an empty answer.
  if (overlay.underlay_file_storage_descriptor_size() == 0 || overlay.underlay_stat_size() == 0) {
    return underlay;
  }
  *underlay.mutable_file_storage_descriptor() = overlay.underlay_file_storage_descriptor(0);
  *underlay.mutable_stat() = overlay.underlay_stat(0);
  // Contexts are carried over only when the overlay itself names an encryption method and the list
  // is not empty. Otherwise the result has none, which the count check in OpenUnmutexed also
  // accepts.
  const bool encrypted = overlay.encryption_context().has_file_encryption_method() &&
                         overlay.underlay_encryption_context_size() > 0;
  if (encrypted) *underlay.mutable_encryption_context() = overlay.underlay_encryption_context(0);
  // The rest of the chain, nearest first: the underlay's own underlays.
  for (int i = 1;
       i < overlay.underlay_stat_size() && i < overlay.underlay_file_storage_descriptor_size();
       ++i) {
    *underlay.add_underlay_file_storage_descriptor() = overlay.underlay_file_storage_descriptor(i);
    *underlay.add_underlay_stat() = overlay.underlay_stat(i);
    // The context list has its own bound because the loop runs on stats and descriptors only. With
    // three of each, one context is promoted and two remain, matching the two remaining
    // descriptors.
    if (encrypted && i < overlay.underlay_encryption_context_size()) {
      *underlay.add_underlay_encryption_context() = overlay.underlay_encryption_context(i);
    }
  }
  return underlay;
}

void SnapshottedFile::OpenWithPrefetch(uint32_t open_flags,
                                       const pbrpc::openResponse& open_response,
                                       bool may_retry_open,
                                       const std::shared_ptr<OpenFileInfo>& open_file_info,
                                       bool preopen_prefetch, std::function<void()> preopen_done) {
  // Exclusive, because the open replaces the block size, the read-through limit and the underlay
  // handle, which must change together as seen by holders of the shared lock.
  WriterLock lock(&file_io_mutex_);
  OpenUnmutexed(open_flags, open_response, may_retry_open, open_file_info, preopen_prefetch,
                std::move(preopen_done));
}

// The caller must hold file_io_mutex_ exclusively. The wrapped file is opened first, then the
// answer is checked, and only after that is the underlay opened, so a refusal throws before any
// underlay file is asked for.
void SnapshottedFile::OpenUnmutexed(uint32_t open_flags, const pbrpc::openResponse& open_response,
                                    bool may_retry_open,
                                    const std::shared_ptr<OpenFileInfo>& open_file_info,
                                    bool preopen_prefetch, std::function<void()> preopen_done) {
  KCHECK_AS(file_io_ != nullptr, "file_io_");
  clear_special_capabilities_pending_.exchange(open_response.has_special_capabilites());
  file_io_->OpenWithPrefetch(open_flags, open_response, may_retry_open, open_file_info,
                             preopen_prefetch, std::move(preopen_done));
  // The open may change what the wrapped file reports about itself, so the cached copies are taken
  // again afterwards.
  RefreshCachedFlags();

  const int n = open_response.underlay_file_storage_descriptor_size();
  // BuildUnderlayOpenResponse pairs the three lists by index, so their lengths must fit. For n = 2
  // there must be two stats and either no encryption contexts or two; a single context is refused
  // because the second underlay would have none.
  if (!(open_response.underlay_file_storage_descriptor_size() == n &&
        (open_response.underlay_encryption_context_size() == n ||
         open_response.underlay_encryption_context_size() == 0) &&
        open_response.underlay_stat_size() == n)) {
    RefuseOpenResponse(
        "open_response.underlay_file_storage_descriptor_size() == N && "
        "(open_response.underlay_encryption_context_size() == N || "
        "open_response.underlay_encryption_context_size() == 0) && "
        "open_response.underlay_stat_size() == N",
        "", open_response);
  }
  block_size_ = GetEffectiveBlockSize(open_response);
  // Catches a zero or negative size from the on-disk format; the external constant always passes.
  if (block_size_ <= 0) RefuseOpenResponse("block_size_ > 0", "", open_response);

  if (n == 0) {
    // The answer is the file as it stands now: an underlay of an earlier answer no longer
    // backs it, and reading through to it would show stale data.
    underlay_file_handle_.reset();
    // -1 stands for "no underlay", which keeps it apart from a limit of 0 sent by the service.
    read_through_limit_ = -1;
    return;
  }

  const pbrpc::SystemAttributes system_attrs = open_response.stat().system_attrs();
  // Presence is tested rather than the value: an unset protobuf number reads as its default, which
  // could not be told from a limit that was really sent.
  if (!system_attrs.has_read_through_limit()) {
    RefuseOpenResponse("system_attrs.has_read_through_limit()", "", open_response);
  }
  // An underlay naming this file or one named twice would open a file from inside its own
  // open and wait on itself.
  std::set<std::string> chain = {
      file_io_->GetGlobalFileId(),
      open_response.file_storage_descriptor().access_capability().global_file_id()};
  for (const pbrpc::FileStorageDescriptor& descriptor :
       open_response.underlay_file_storage_descriptor()) {
    const std::string& id = descriptor.access_capability().global_file_id();
    // The set starts with this file's ids, so `insert` reports both a repeat and a loop back. For
    // file F, the chain A, B passes, while A, A and A, F are refused. An empty id is refused
    // before it is inserted.
    if (id.empty() || !chain.insert(id).second) {
      RefuseOpenResponse("underlay global file ids are set and distinct", "", open_response);
    }
  }
  read_through_limit_ = system_attrs.read_through_limit();

  const std::shared_ptr<const pbrpc::openResponse> underlay_response =
      std::make_shared<const pbrpc::openResponse>(BuildUnderlayOpenResponse(open_response));
  // Only the nearest underlay is opened here; the rest of the chain travels inside its answer.
  const std::string underlay_id =
      underlay_response->file_storage_descriptor().access_capability().global_file_id();
  // No deferred write-back: the underlay response carries no I/O policy.
  std::shared_ptr<FileInfoInterface> underlay_info = volume_->GetFileInfoOrCreate(
      underlay_id, file_id_t(0), /*path=*/nullptr, /*preopen=*/false, "unknown file name",
      /*file_was_created=*/false, /*prefetch_callback=*/{}, /*deferred_writeback=*/false,
      /*no_data_access=*/false, /*no_atime_update=*/false, link_callback_);
  if (underlay_info == nullptr) {
    RefuseOpenResponse("underlay file info", "none for " + underlay_id + ": ", open_response);
  }
  // This file's own information would re-open this file while its open holds the lock.
  if (file_info_ != nullptr && underlay_info.get() == static_cast<FileInfoInterface*>(file_info_)) {
    RefuseOpenResponse("underlay file info", "the file itself for " + underlay_id + ": ",
                       open_response);
  }
  // Never a pre-open here: that would give no handle, and reads need the underlay's.
  std::unique_ptr<FileHandle> handle = underlay_info->CreateFileHandle(
      underlay_response, pbrpc::SYSTEM_V_FCNTL_H_O_RDONLY, /*direct_io_requested=*/false,
      /*validation_mode=*/0, pbrpc::UserCredentials(), may_retry_open, /*preopen=*/false,
      /*preopen_callback=*/{}, PagecacheStoreFunction());
  if (handle == nullptr) {
    RefuseOpenResponse("underlay file handle", "none for " + underlay_id + ": ", open_response);
  }
  // The member is assigned only once the new handle exists, so a failure above leaves the earlier
  // handle in place. The move then destroys that earlier handle.
  underlay_file_handle_ = std::move(handle);
  OpenFileTableStatusPage::GetInstance()->RegisterUnderlay(file_io_->GetGlobalFileId(),
                                                           underlay_id);
  // `underlay_info` goes out of scope here: the handle holds the underlay's file.
}

// Copies two answers of the wrapped file into atomics; with no wrapped file both become false. It
// has to run again whenever file_io_ is replaced or opened, or the copies go stale.
void SnapshottedFile::RefreshCachedFlags() {
  is_erasure_coded_.store(file_io_ != nullptr && file_io_->IsErasureCoded());
  is_external_file_.store(file_io_ != nullptr && file_io_->IsExternalFile());
}

// The caller must hold file_io_mutex_, shared or exclusive, and may use the pointer only while it
// does, since the wrapped file can be replaced under the exclusive lock.
FileIO* SnapshottedFile::WrappedUnmutexed() {
  KCHECK_AS(file_io_ != nullptr, "file_io_");
  return file_io_.get();
}

const std::string& SnapshottedFile::GetGlobalFileId() {
  ReaderLock lock(&file_io_mutex_);
  const std::string& id = WrappedUnmutexed()->GetGlobalFileId();
  // Callers keep the reference; the wrapped file that owns `id` may be replaced by an
  // overlay switch, so every id handed out is kept as long as this object.
  MutexLock ids_lock(&global_file_ids_mutex_);
  // Only the last entry is compared: F, F, G stores F and G, and a return to F adds a third entry.
  // Entries must never be moved or removed while this object lives, so the container has to keep
  // references valid when it grows.
  if (global_file_ids_.empty() || global_file_ids_.back() != id) global_file_ids_.push_back(id);
  return global_file_ids_.back();
}

// Gives an empty string, with an error in the log, both when there is no wrapped file and when the
// file is not external. That is why it tests file_io_ itself instead of going through
// WrappedUnmutexed().
std::string SnapshottedFile::GetExternalUrl() {
  ReaderLock lock(&file_io_mutex_);
  if (file_io_ == nullptr) {
    KLOG_ERROR << "Unknown external URL. FileIO not initialized.";
    return std::string();
  }
  if (!file_io_->IsExternalFile()) {
    KLOG_ERROR << "Unknown external URL of " << file_io_->GetGlobalFileId()
               << ": not a file at an external location";
    return std::string();
  }
  return file_io_->GetExternalUrl();
}

// A call that does not apply is logged and dropped, with the same two guards as GetExternalUrl.
// The shared lock is enough because only the wrapped file's own state is passed on, not which file
// is wrapped.
void SnapshottedFile::SetExternalLocationDetails(const std::string& url, int64_t expiration_ms) {
  ReaderLock lock(&file_io_mutex_);
  if (file_io_ == nullptr) {
    KLOG_ERROR << "Cannot set external URL. FileIO not initialized.";
    return;
  }
  if (!file_io_->IsExternalFile()) {
    KLOG_ERROR << "Cannot set external URL of " << file_io_->GetGlobalFileId()
               << ": not a file at an external location";
    return;
  }
  file_io_->SetExternalLocationDetails(url, expiration_ms);
}

void SnapshottedFile::MaybeReconfigure(const pbrpc::FileLayout& layout) {
  try {
    // With `try_lock` the constructor throws instead of waiting, so the caller is never held up by
    // a running open and this layout is simply skipped. Exceptions of other types pass on to the
    // caller.
    ReaderLock lock(&file_io_mutex_, /*try_lock=*/true);
    WrappedUnmutexed()->MaybeReconfigure(layout);
  } catch (const MutexNotAcquiredException&) {
    // An open, a truncate or an overlay switch is running; it brings its own layout.
  }
}

void SnapshottedFile::ReconfigureAsync(const pbrpc::FileLayout& layout) {
  try {
    ReaderLock lock(&file_io_mutex_, /*try_lock=*/true);
    WrappedUnmutexed()->ReconfigureAsync(layout);
  } catch (const MutexNotAcquiredException&) {
    // As in MaybeReconfigure.
  }
}

// Works in two stages: the underlay handle is taken out under the exclusive lock and destroyed
// without it, then the wrapped file is closed under the shared one. On a repeated call the first
// stage finds nothing and only the wrapped file's Close runs again.
void SnapshottedFile::Close() {
  std::unique_ptr<FileHandle> underlay;
  {
    WriterLock lock(&file_io_mutex_);
    // From here on holders of the shared lock find no underlay, so none of them can start using a
    // handle that is about to go.
    underlay = std::move(underlay_file_handle_);
  }
  // Closing the underlay reaches its file and volume: no lock of ours is held meanwhile.
  underlay.reset();
  ReaderLock lock(&file_io_mutex_);
  WrappedUnmutexed()->Close();
}

// Throws EIO whatever the arguments; the wrapped file is not asked.
int64_t SnapshottedFile::ReadDirtyAndDiscard(const Range& /*range*/, ReadResultView* /*view*/,
                                             BlockMarker* /*block_marker*/) {
  throw PosixErrorException(EIO, "Operation is not implemented");
}

// ---- Forwarded under file_io_mutex_ shared ----

void SnapshottedFile::Reopen(uint32_t open_flags, const pbrpc::openResponse& open_response,
                             const FileSizeRecord& file_size_record,
                             const std::shared_ptr<OpenFileInfo>& open_file_info) {
  // Shared is enough here because, unlike an open, this leaves the block size, the read-through
  // limit, the underlay and the cached flags as they are.
  ReaderLock lock(&file_io_mutex_);
  WrappedUnmutexed()->Reopen(open_flags, open_response, file_size_record, open_file_info);
}

// Reaches the wrapped file only; the underlay handle is not touched.
void SnapshottedFile::DeleteData() {
  ReaderLock lock(&file_io_mutex_);
  WrappedUnmutexed()->DeleteData();
}

osd::StorageService* SnapshottedFile::GetLockingOsdClient() {
  ReaderLock lock(&file_io_mutex_);
  return WrappedUnmutexed()->GetLockingOsdClient();
}

FileSizeRecord SnapshottedFile::GetFileSizeRecord() {
  ReaderLock lock(&file_io_mutex_);
  return WrappedUnmutexed()->GetFileSizeRecord();
}

void SnapshottedFile::UpdateFileSizeFromStorage() {
  ReaderLock lock(&file_io_mutex_);
  WrappedUnmutexed()->UpdateFileSizeFromStorage();
}

// The shared lock is held until the wrapped call returns, so an open or any other exclusive user
// waits for its whole duration, while the other forwarded calls can run beside it. The same goes
// for the rebuild and repair calls below.
void SnapshottedFile::CatchUpAll() {
  ReaderLock lock(&file_io_mutex_);
  WrappedUnmutexed()->CatchUpAll();
}

void SnapshottedFile::CatchUp(int64_t offset, std::vector<int32_t>* report) {
  ReaderLock lock(&file_io_mutex_);
  WrappedUnmutexed()->CatchUp(offset, report);
}

void SnapshottedFile::GetRebuildState(int64_t segment_start_offset,
                                      google::protobuf::Message* state) {
  ReaderLock lock(&file_io_mutex_);
  WrappedUnmutexed()->GetRebuildState(segment_start_offset, state);
}

void SnapshottedFile::RebuildObject(int64_t offset, int64_t first, int64_t second) {
  ReaderLock lock(&file_io_mutex_);
  WrappedUnmutexed()->RebuildObject(offset, first, second);
}

void SnapshottedFile::RebuildStripes(int64_t offset, int64_t stripes) {
  ReaderLock lock(&file_io_mutex_);
  WrappedUnmutexed()->RebuildStripes(offset, stripes);
}

int64_t SnapshottedFile::ConvertEcEncryption(int64_t offset) {
  ReaderLock lock(&file_io_mutex_);
  return WrappedUnmutexed()->ConvertEcEncryption(offset);
}

void SnapshottedFile::CheckConsistencyAndRepair(int64_t segment_start_offset) {
  ReaderLock lock(&file_io_mutex_);
  WrappedUnmutexed()->CheckConsistencyAndRepair(segment_start_offset);
}

void SnapshottedFile::UpdateEcState() {
  ReaderLock lock(&file_io_mutex_);
  WrappedUnmutexed()->UpdateEcState();
}

void SnapshottedFile::OnLockAcquired() {
  ReaderLock lock(&file_io_mutex_);
  WrappedUnmutexed()->OnLockAcquired();
}

int64_t SnapshottedFile::SetModificationTime(int64_t time_ns) {
  ReaderLock lock(&file_io_mutex_);
  return WrappedUnmutexed()->SetModificationTime(time_ns);
}

bool SnapshottedFile::GetClientXattr(const std::string& name, std::string* value) {
  ReaderLock lock(&file_io_mutex_);
  return WrappedUnmutexed()->GetClientXattr(name, value);
}

// The lengths go through unchanged; no bounds are checked at this level.
int32_t SnapshottedFile::GetChangedObjects(int64_t* file_versions, int64_t* base_versions,
                                           int32_t versions_length, uint8_t* bitmap,
                                           int32_t bitmap_length) {
  ReaderLock lock(&file_io_mutex_);
  return WrappedUnmutexed()->GetChangedObjects(file_versions, base_versions, versions_length,
                                               bitmap, bitmap_length);
}

// Comes from the wrapped file and is separate from block_size_, which GetEffectiveBlockSize
// derives from the open answer.
int64_t SnapshottedFile::GetObjectSize() {
  ReaderLock lock(&file_io_mutex_);
  return WrappedUnmutexed()->GetObjectSize();
}

int32_t SnapshottedFile::GetNumberOfStripes() {
  ReaderLock lock(&file_io_mutex_);
  return WrappedUnmutexed()->GetNumberOfStripes();
}

void SnapshottedFile::ResetDeferredWriteback() {
  ReaderLock lock(&file_io_mutex_);
  WrappedUnmutexed()->ResetDeferredWriteback();
}

bool SnapshottedFile::SizeRepairedOnOpen() {
  ReaderLock lock(&file_io_mutex_);
  return WrappedUnmutexed()->SizeRepairedOnOpen();
}

int64_t SnapshottedFile::ValidateFileSize() {
  ReaderLock lock(&file_io_mutex_);
  return WrappedUnmutexed()->ValidateFileSize();
}

void SnapshottedFile::SetPrefetchHint(uint64_t hint) {
  ReaderLock lock(&file_io_mutex_);
  WrappedUnmutexed()->SetPrefetchHint(hint);
}

void SnapshottedFile::ReleaseHandleState(uint64_t handle_id) {
  ReaderLock lock(&file_io_mutex_);
  WrappedUnmutexed()->ReleaseHandleState(handle_id);
}

// ---- For tests ----

int32_t SnapshottedFile::overlay_generation() {
  ReaderLock lock(&file_io_mutex_);
  return overlay_generation_;
}

// -1 after an open whose answer named no underlay.
int64_t SnapshottedFile::read_through_limit() {
  ReaderLock lock(&file_io_mutex_);
  return read_through_limit_;
}

// Also false after Close, which takes the handle out but leaves the read-through limit as it was.
bool SnapshottedFile::has_underlay() {
  ReaderLock lock(&file_io_mutex_);
  return underlay_file_handle_ != nullptr;
}

}  // namespace kelvane

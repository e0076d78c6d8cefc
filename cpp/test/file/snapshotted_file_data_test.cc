// The snapshotted file's data path over an overlay and an underlay kept in memory, so that
// each test sees exactly which ranges reached which file: reads through to the underlay,
// copies into the overlay before partial-block writes, Merge and the move of dirty data.
#include "file/snapshotted_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/kelvane_exception.h"
#include "cache/block_marker.h"
#include "cache/read_result.h"
#include "file/file_info_interface.h"
#include "file/file_options.h"
#include "file/plain_file_fixture.h"
#include "net/buffer_view.h"
#include "net/scoped_global_buffer_pool.h"
#include "testing/recording_volume.h"
#include "threads/operation_readings.h"

namespace kelvane {

namespace {

// The unit of everything below: MemoryFile keys its blocks by offset / kBlock and Answer announces
// the same block size to the file under test. The two must agree, or the block-aligned ranges that
// the tests expect would no longer match what the fake file stores.
constexpr int64_t kBlock = 4096;
constexpr int64_t kChunk = 8388608;
// The number after the colon is the file id that Open passes with this name (20 here, 10 for the
// underlay). The two ids must differ, because the move of dirty data refuses a source with the
// overlay's own id.
constexpr const char* kOverlayId = "snap-volume:20";
constexpr const char* kUnderlayId = "snap-volume:10";

// Half-open text with absolute offsets. Range is built from a begin and a size, so Range(100,
// 4096) reads "[100,4196)" in the expectations.
std::string RangeText(const Range& range) {
  return "[" + std::to_string(range.Begin()) + "," + std::to_string(range.End()) + ")";
}

// Keeps the order of the calls, so comparing the result checks the sequence of accesses as well as
// their ranges.
std::vector<std::string> RangeTexts(const std::vector<Range>& ranges) {
  std::vector<std::string> texts;
  for (const Range& range : ranges) texts.push_back(RangeText(range));
  return texts;
}

// A file whose bytes live in memory by block. Reads mark the blocks it holds in the caller's
// marker, leave marked blocks alone and deliver zeros for the others, as the plain file does;
// what it was asked is recorded. Thread-safe.
class MemoryFile : public FileIO {
 public:
  // One call of Write as it arrived, kept even when the scripted failure then rejects it. For a
  // deallocating call `data` is empty, since there is no buffer to copy; the range still gives the
  // length.
  struct WriteCall {
    Range range;
    std::string data;
    bool clear_special_capabilities = false;
    std::optional<int64_t> expected_truncate_epoch;
  };

  explicit MemoryFile(std::string global_file_id) : global_file_id_(std::move(global_file_id)) {}

  // ---- Set-up ----
  // Stores `data` at `offset` (whole blocks from there on exist); the size grows to cover it.
  void Put(int64_t offset, const std::string& data, bool dirty = false) {
    std::lock_guard lock(mutex_);
    PutLocked(offset, data, dirty);
  }
  // Changes the length without touching any block. A test can thus make a file that is four blocks
  // long and holds nothing: reads of it deliver zeros, leave the marker unset and still count the
  // bytes as existing.
  void SetSize(int64_t size) {
    std::lock_guard lock(mutex_);
    size_ = size;
  }
  // The epoch is just reported through GetFileSizeRecord. Write does not compare it with the
  // expected epoch it is given but records that value, so a test checks the hand-over itself.
  void SetTruncateEpoch(int64_t epoch) {
    std::lock_guard lock(mutex_);
    truncate_epoch_ = epoch;
  }
  // Every later write throws ErrorResponseException of this type.
  void FailWrites(int32_t error_type) {
    // There is no way back to succeeding writes on the same object; tests that need one call Build
    // for a new pair of files.
    std::lock_guard lock(mutex_);
    write_error_ = error_type;
  }

  // ---- Observations ----
  std::vector<Range> reads() {
    std::lock_guard lock(mutex_);
    return reads_;
  }
  std::vector<WriteCall> writes() {
    std::lock_guard lock(mutex_);
    return writes_;
  }
  // Takes no lock of its own: writes() locks mutex_ and returns a copy, and locking the
  // non-recursive mutex here as well would deadlock.
  std::vector<Range> write_ranges() {
    std::vector<Range> ranges;
    for (const WriteCall& call : writes()) ranges.push_back(call.range);
    return ranges;
  }
  std::set<int64_t> dirty_blocks() {
    std::lock_guard lock(mutex_);
    return dirty_;
  }
  int discards() {
    std::lock_guard lock(mutex_);
    return discards_;
  }

  // ---- FileIO ----
  void OpenWithPrefetch(uint32_t, const pbrpc::openResponse&, bool,
                        const std::shared_ptr<OpenFileInfo>&, bool,
                        std::function<void()>) override {}
  // Walks the range block by block. The view and the marker count from the start of the range, not
  // of the file: for Range(100, 4096) block 0 gives the piece [0,3996) and block 1 the piece
  // [3996,4096). A block that is not held gets zeros but no mark, which is how a caller can tell a
  // hole from stored data.
  int32_t Read(ReadResultView* view, const Range& range, bool, const FileIoCallback&, uint64_t,
               BlockMarkerView* marker) override {
    std::lock_guard lock(mutex_);
    reads_.push_back(range);
    for (int64_t block = range.Begin() / kBlock; block * kBlock < range.End(); ++block) {
      const int64_t begin = std::max(range.Begin(), block * kBlock);
      const int64_t end = std::min(range.End(), (block + 1) * kBlock);
      const Range piece(begin - range.Begin(), end - begin);
      // Bytes marked by an earlier read win. When the overlay has filled a block, the underlay's
      // read over the same range must not overwrite it.
      if (marker != nullptr && marker->IsRangeMarked(piece)) continue;
      const auto held = blocks_.find(block);
      if (held == blocks_.end()) {
        view->AddZeros(piece.Begin(), piece.size());
        continue;
      }
      BufferView out = view->AllocateOrGetRange(piece.Begin(), piece.size());
      std::memcpy(out.data(), held->second.data() + (begin - block * kBlock), piece.size());
      view->Add(piece.Begin(), out);
      if (marker != nullptr) marker->SetMarkerForRange(piece);
    }
    // Counts the bytes that exist below the size, not the bytes delivered: a read of [0,10) in a
    // file of 3 bytes returns 3, and one that starts at or behind the end returns 0 rather than a
    // negative number.
    return static_cast<int32_t>(
        std::clamp<int64_t>(std::min(range.End(), size_) - range.Begin(), 0, range.size()));
  }
  int64_t Write(const char* buf, const Range& range, bool, bool, const FileIoCallback& callback,
                bool deallocate, bool clear_special_capabilities,
                const std::optional<int64_t>& expected_truncate_epoch, uint64_t) override {
    std::lock_guard lock(mutex_);
    // `buf` may be null for a deallocating call, so it must not be read in that case.
    const std::string data = deallocate ? std::string() : std::string(buf, range.size());
    // Recorded before the scripted failure is raised, so that a test also sees the attempts that
    // failed.
    writes_.push_back({range, data, clear_special_capabilities, expected_truncate_epoch});
    if (write_error_.has_value()) {
      throw ErrorResponseException(*write_error_, "scripted failure of " + global_file_id_);
    }
    // Written bytes count as dirty, unlike those of a plain Put. A deallocating call is recorded
    // and answered with its full size, but changes neither the blocks nor the file size.
    if (!deallocate) PutLocked(range.Begin(), data, /*dirty=*/true);
    if (callback) callback(static_cast<int>(range.size()));
    return range.size();
  }
  FileSizeRecord GetFileSizeRecord() override {
    std::lock_guard lock(mutex_);
    FileSizeRecord record;
    record.set_logical_size_in_bytes(size_);
    record.set_truncate_epoch(truncate_epoch_);
    return record;
  }
  // Counts each call, even one that finds nothing dirty, so that a test can assert that no discard
  // was attempted at all.
  int64_t ReadDirtyAndDiscard(const Range& range, ReadResultView* view,
                              BlockMarker* marker) override {
    std::lock_guard lock(mutex_);
    ++discards_;
    return ReadDirtyLocked(range, view, marker, /*discard=*/true);
  }
  int64_t ReadDirty(const Range& range, ReadResultView* view, BlockMarker* marker) override {
    std::lock_guard lock(mutex_);
    return ReadDirtyLocked(range, view, marker, /*discard=*/false);
  }
  const std::string& GetGlobalFileId() override { return global_file_id_; }
  bool IsErasureCoded() override { return false; }
  bool IsExternalFile() override { return false; }
  void Close() override {}
  void ReleaseHandleState(uint64_t) override {}

  // Not used by the data path.
  void Reopen(uint32_t, const pbrpc::openResponse&, const FileSizeRecord&, const std::shared_ptr<OpenFileInfo>&) override { Unexpected("Reopen"); }
  void Merge(const Range&, int64_t) override { Unexpected("Merge"); }
  void Truncate(int64_t, bool) override { Unexpected("Truncate"); }
  void Truncate(int64_t, int64_t) override { Unexpected("Truncate"); }
  void Sync(bool) override { Unexpected("Sync"); }
  void Flush(bool) override { Unexpected("Flush"); }
  void DeleteData() override { Unexpected("DeleteData"); }
  osd::StorageService* GetLockingOsdClient() override { Unexpected("GetLockingOsdClient"); }
  void UpdateFileSizeFromStorage() override { Unexpected("UpdateFileSizeFromStorage"); }
  void Reconfigure(const pbrpc::openResponse&) override { Unexpected("Reconfigure"); }
  void MaybeReconfigure(const pbrpc::FileLayout&) override { Unexpected("MaybeReconfigure"); }
  void ReconfigureAsync(const pbrpc::FileLayout&) override { Unexpected("ReconfigureAsync"); }
  void CatchUpAll() override { Unexpected("CatchUpAll"); }
  void CatchUp(int64_t, std::vector<int32_t>*) override { Unexpected("CatchUp"); }
  void GetRebuildState(int64_t, google::protobuf::Message*) override { Unexpected("GetRebuildState"); }
  void RebuildObject(int64_t, int64_t, int64_t) override { Unexpected("RebuildObject"); }
  void RebuildStripes(int64_t, int64_t) override { Unexpected("RebuildStripes"); }
  int64_t ConvertEcEncryption(int64_t) override { Unexpected("ConvertEcEncryption"); }
  void CheckConsistencyAndRepair(int64_t) override { Unexpected("CheckConsistencyAndRepair"); }
  void UpdateEcState() override { Unexpected("UpdateEcState"); }
  void OnLockAcquired() override { Unexpected("OnLockAcquired"); }
  int64_t SetModificationTime(int64_t) override { Unexpected("SetModificationTime"); }
  bool GetClientXattr(const std::string&, std::string*) override { Unexpected("GetClientXattr"); }
  int32_t GetChangedObjects(int64_t*, int64_t*, int32_t, uint8_t*, int32_t) override { Unexpected("GetChangedObjects"); }
  int64_t GetObjectSize() override { Unexpected("GetObjectSize"); }
  int32_t GetNumberOfStripes() override { Unexpected("GetNumberOfStripes"); }
  void ResetDeferredWriteback() override { Unexpected("ResetDeferredWriteback"); }
  bool SizeRepairedOnOpen() override { Unexpected("SizeRepairedOnOpen"); }
  int64_t ValidateFileSize() override { Unexpected("ValidateFileSize"); }
  void SetPrefetchHint(uint64_t) override { Unexpected("SetPrefetchHint"); }
  void Freeze() override { Unexpected("Freeze"); }
  std::string GetExternalUrl() override { Unexpected("GetExternalUrl"); }
  void SetExternalLocationDetails(const std::string&, int64_t) override { Unexpected("SetExternalLocationDetails"); }

 private:
  // Being noreturn, it lets the overrides above that have a result do without a return statement.
  // Throwing makes a test fail as soon as the data path strays into an operation it is not meant
  // to use.
  [[noreturn]] static void Unexpected(const char* operation) {
    throw std::logic_error(std::string("unexpected call of ") + operation);
  }

  // The caller must hold mutex_. Cuts the data at block bounds: 4 bytes at offset 4094 become 2
  // bytes at the end of block 0 and 2 at the start of block 1.
  void PutLocked(int64_t offset, const std::string& data, bool dirty) {
    for (int64_t done = 0; done < static_cast<int64_t>(data.size());) {
      const int64_t block = (offset + done) / kBlock;
      const int64_t in_block = (offset + done) % kBlock;
      const int64_t length = std::min<int64_t>(kBlock - in_block, data.size() - done);
      std::string& bytes = blocks_[block];
      // A new block is filled up with zeros, so Read and ReadDirtyLocked can copy from any
      // position of it. For a block that exists already this changes nothing and its other bytes
      // survive.
      bytes.resize(kBlock, '\0');
      bytes.replace(in_block, length, data, done, length);
      // Dirtiness is kept per whole block, and a later clean Put over the same block does not take
      // it away.
      if (dirty) dirty_.insert(block);
      done += length;
    }
    // The size is exact to the byte although blocks are whole: "abc" at offset 0 gives size 3 over
    // a block of 4096 bytes. It grows here and does not shrink.
    size_ = std::max<int64_t>(size_, offset + data.size());
  }

  // Hands out the dirty blocks of `range` and marks them; covers the range up to the size.
  int64_t ReadDirtyLocked(const Range& range, ReadResultView* view, BlockMarker* marker,
                          bool discard) {
    // The caller must hold mutex_. Positions are relative to the range: block 2049 in a range that
    // begins at 8388608 appears at [4096,8192). The iterator is advanced inside the loop because a
    // discarded block is erased on the way.
    for (auto block = dirty_.begin(); block != dirty_.end();) {
      const Range in_range(*block * kBlock - range.Begin(), kBlock);
      // A dirty block that the range covers just in part is skipped and stays dirty, so callers
      // have to ask with ranges that contain whole blocks.
      if (in_range.Begin() < 0 || in_range.End() > range.size()) {
        ++block;
        continue;
      }
      BufferView out = view->AllocateOrGetRange(in_range.Begin(), kBlock);
      std::memcpy(out.data(), blocks_[*block].data(), kBlock);
      view->Add(in_range.Begin(), out);
      marker->SetMarkerForRange(in_range);
      // erase returns the successor of the removed element; advancing the old iterator after the
      // erase would be undefined.
      block = discard ? dirty_.erase(block) : std::next(block);
    }
    return std::clamp<int64_t>(size_ - range.Begin(), 0, range.size());
  }

  const std::string global_file_id_;
  std::mutex mutex_;
  std::map<int64_t, std::string> blocks_;  // guarded by mutex_
  std::set<int64_t> dirty_;                // guarded by mutex_
  int64_t size_ = 0;                       // guarded by mutex_
  int64_t truncate_epoch_ = 0;             // guarded by mutex_
  // Empty means that writes succeed.
  std::optional<int32_t> write_error_;     // guarded by mutex_
  std::vector<Range> reads_;               // guarded by mutex_
  std::vector<WriteCall> writes_;          // guarded by mutex_
  int discards_ = 0;                       // guarded by mutex_
};

// The underlay's handle: reads go to the underlay's memory file.
class UnderlayHandle : public testing::RecordingFileHandle {
 public:
  // The id 10 is the one in kUnderlayId and in the underlay's stat. The handle does not own
  // `file`, which therefore has to outlive it.
  explicit UnderlayHandle(MemoryFile* file)
      : RecordingFileHandle(file_id_t(10), pbrpc::OSDWriteResponse(),
                            std::make_shared<Counts>()),
        file_(file) {}

  int32_t Read(ReadResultView* view, const Range& range, const FileIoCallback& callback,
               BlockMarkerView* block_marker) override {
    // Passes the caller's marker on, so MemoryFile skips the blocks that were already filled. The
    // recorded range is still the full one that was asked for, which is why the tests expect
    // "[0,8192)" even when the overlay holds block 1.
    return file_->Read(view, range, /*direct=*/false, callback, /*stream_id=*/0, block_marker);
  }

 private:
  MemoryFile* const file_;
};

// Stands in for the shared state of an opened underlay. Each CreateFileHandle call gives a new
// handle over the same memory file, whatever the open response and flags say, so reads through any
// of them end up in one record. The memory file is not owned.
class UnderlayInfo : public FileInfoInterface {
 public:
  explicit UnderlayInfo(MemoryFile* file) : file_(file) {}

  std::unique_ptr<FileHandle> CreateFileHandle(std::shared_ptr<const pbrpc::openResponse>, uint32_t,
                                               bool, int32_t, const pbrpc::UserCredentials&, bool,
                                               bool, std::function<void()>,
                                               const PagecacheStoreFunction&) override {
    return std::make_unique<UnderlayHandle>(file_);
  }
  std::unique_ptr<FileHandle> MaybeCreateFileHandleFromOpenState(const std::string&, uint32_t, bool,
                                                                 const PagecacheStoreFunction&,
                                                                 bool) override {
    return nullptr;
  }
  void SetPath(const std::string&) override {}
  // Snapshotted files must leave their underlay unchanged in these tests, so a truncate that
  // reaches it ends the test with an exception.
  void TruncateAtOSD(int64_t, int64_t) override {
    throw std::logic_error("unexpected truncate of the underlay");
  }

 private:
  MemoryFile* const file_;
};

// Opens every underlay over `underlay`; clearing special capabilities can be made to fail.
class DataVolume : public testing::RecordingVolume {
 public:
  // Has to run before the file is opened: GetFileInfoOrCreate copies the pointer into the info it
  // creates, and an info made earlier keeps the file it was given.
  void set_underlay(MemoryFile* underlay) {
    std::lock_guard lock(mutex_);
    underlay_ = underlay;
  }

  // Ignores the file id and all flags; whatever underlay is asked for, the answer is the one set
  // last.
  std::shared_ptr<FileInfoInterface> GetFileInfoOrCreate(
      const std::string&, file_id_t, const std::string*, bool, const std::string&, bool,
      PrefetchCallback, bool, bool, bool, InvalidateEntryCallback) override {
    std::lock_guard lock(mutex_);
    return std::make_shared<UnderlayInfo>(underlay_);
  }
  void ClearSpecialCapabilities(file_id_t file_id) override {
    // Recorded first, so a request that then fails is counted too. The test of special
    // capabilities relies on this for its total of three.
    RecordingVolume::ClearSpecialCapabilities(file_id);
    std::lock_guard lock(mutex_);
    if (fail_clear_) {
      // Disarmed before throwing, so exactly one request fails and the repeated one goes through.
      fail_clear_ = false;
      throw KelvaneException("setAttr failed");
    }
  }
  void FailNextClear() {
    std::lock_guard lock(mutex_);
    fail_clear_ = true;
  }

 private:
  std::mutex mutex_;
  MemoryFile* underlay_ = nullptr;  // guarded by mutex_
  bool fail_clear_ = false;         // guarded by mutex_
};

// The smallest layout that opens: one segment from offset 0, a single data stripe and no
// redundancy. The objects of 128 KiB hold 32 blocks each. Open uses it for the overlay's answer
// and also as the source of the underlay's descriptor and stat.
pbrpc::openResponse Answer(const std::string& global_file_id, int64_t file_id) {
  pbrpc::openResponse answer;
  pbrpc::FileStorageDescriptor* descriptor = answer.mutable_file_storage_descriptor();
  descriptor->mutable_on_disk_format()->set_block_size_bytes(static_cast<int32_t>(kBlock));
  descriptor->mutable_on_disk_format()->set_object_size_bytes(128 * 1024);
  descriptor->mutable_distribution()->set_data_stripe_count(1);
  descriptor->mutable_distribution()->set_coding_method(pbrpc::DistributionSchema::NONE);
  descriptor->mutable_distribution()->set_striping_method(
      pbrpc::DistributionSchema::BLOCK_LEVEL);
  descriptor->mutable_file_layout()->add_segment()->set_start_offset(0);
  descriptor->mutable_access_capability()->set_global_file_id(global_file_id);
  answer.mutable_stat()->set_file_id(file_id);
  return answer;
}

// What a test varies about an open. The limit is a byte offset into the file and has an effect
// just when `underlay` is set, since Open stores it together with the underlay's entries.
struct OpenSetup {
  bool underlay = true;
  int64_t read_through_limit = 4 * kBlock;
  bool special_capabilities = false;
};

}  // namespace

// Reaches the dirty-data move, which only an overlay switch runs.
class SnapshottedFileDataTestPeer {
 public:
  // A truncate size of -1 moves everything. Otherwise ranges are cut at that byte: with 12388 the
  // dirty block [12288,16384) is written as [12288,12388), and with 0 nothing is written.
  static void TransferDirtyData(SnapshottedFile* file, FileIO* previous, int64_t truncate_size) {
    file->TransferDirtyData(previous, truncate_size);
  }
};

class SnapshottedFileDataTest : public ::testing::Test {
 protected:
  SnapshottedFileDataTest() { Build(); }

  // A new snapshotted file over an empty overlay and an empty underlay.
  void Build() {
    // Goes first because the old file may still hold a handle that points to the old underlay,
    // which the next statement destroys.
    file_.reset();
    underlay_ = std::make_unique<MemoryFile>(kUnderlayId);
    volume_.set_underlay(underlay_.get());
    auto overlay = std::make_unique<MemoryFile>(kOverlayId);
    // The raw pointer is taken before ownership moves into the snapshotted file. It is valid until
    // file_ is replaced, so tests have to read overlay_ again after each Build.
    overlay_ = overlay.get();
    // The collaborators passed as null are not needed for plain reads, writes, merges and moves; a
    // test that reaches for locks, metadata or size updates would have to supply them.
    file_ = std::make_unique<SnapshottedFile>(
        std::move(overlay), &volume_, /*credentials_holder=*/nullptr, /*file_info=*/nullptr,
        /*mrc_service=*/nullptr, /*factory=*/nullptr, /*lock_manager=*/nullptr,
        /*file_size_updater=*/nullptr, /*direct_io_requested=*/false, /*validation_mode=*/0,
        PagecacheStoreFunction(), SnapshottedFile::LinkCallback());
  }

  // Can be called again on the same file, which starts a new open with new settings. The fake
  // overlay ignores the call, so blocks, size and epoch that a test has set beforehand survive it.
  void Open(const OpenSetup& setup = OpenSetup()) {
    pbrpc::openResponse answer = Answer(kOverlayId, 20);
    answer.set_has_special_capabilites(setup.special_capabilities);
    if (setup.underlay) {
      // Descriptor and stat of the underlay travel as two parallel lists in the overlay's answer,
      // so both entries have to be added together.
      const pbrpc::openResponse underlay = Answer(kUnderlayId, 10);
      *answer.add_underlay_file_storage_descriptor() = underlay.file_storage_descriptor();
      *answer.add_underlay_stat() = underlay.stat();
      // The limit belongs to the overlay's own attributes, not to the stat of the underlay.
      answer.mutable_stat()->mutable_system_attrs()->set_read_through_limit(
          setup.read_through_limit);
    }
    file_->OpenWithPrefetch(pbrpc::SYSTEM_V_FCNTL_H_O_RDWR, answer, /*may_retry_open=*/false,
                            nullptr, /*preopen_prefetch=*/false, std::function<void()>());
  }

  // A synchronous read through the snapshotted file; its bytes go to *out.
  int32_t Read(int64_t offset, int64_t size, std::string* out) {
    // Filled with a byte that no test stores, so a position the read did not deliver cannot be
    // mistaken for a zero or for file content.
    out->assign(size, '?');
    ReadResultCollector collector(size, reinterpret_cast<uint8_t*>(out->data()));
    return file_->Read(collector.GetView(), Range(offset, size), /*direct=*/false,
                       FileIoCallback(), /*stream_id=*/0, nullptr);
  }

  int64_t Write(int64_t offset, const std::string& data, bool clear_special_capabilities = false,
                bool deallocate = false) {
    // The length comes from `data` even when deallocating, where the buffer pointer is null; the
    // contents of `data` do not matter then.
    return file_->Write(deallocate ? nullptr : data.data(),
                        Range(offset, static_cast<int64_t>(data.size())), /*sync=*/false,
                        /*direct=*/false, FileIoCallback(), deallocate,
                        clear_special_capabilities, std::nullopt, /*stream_id=*/0);
  }

  void TransferDirtyData(FileIO* previous, int64_t truncate_size) {
    SnapshottedFileDataTestPeer::TransferDirtyData(file_.get(), previous, truncate_size);
  }

  // Members are destroyed in reverse order. The pool comes first so that it outlives the files and
  // any buffers they still hold.
  ScopedGlobalBufferPool buffer_pool_;
  DataVolume volume_;
  std::unique_ptr<MemoryFile> underlay_;
  MemoryFile* overlay_ = nullptr;  // owned by file_
  // Destroyed first: it closes its handle of the underlay.
  std::unique_ptr<SnapshottedFile> file_;
};

namespace {

// Runs `call` and returns the errno of the PosixErrorException it threw (0 when none) with
// its text in *text.
int32_t PosixErrnoOf(const std::function<void()>& call, std::string* text) {
  // Exceptions of unrelated types are not caught here and fail the calling test. Without an
  // exception the text is cleared, so a message from an earlier call cannot satisfy a later check.
  try {
    call();
  } catch (const PosixErrorException& e) {
    *text = e.what();
    return e.posix_errno();
  }
  text->clear();
  return 0;
}

}  // namespace

// Underlay: blocks 0-3 of 'u'; overlay: block 1 of 'o'; read-through limit at block 2.
TEST_F(SnapshottedFileDataTest, ReadsThroughOnlyBelowTheLimitAndOnlyWhatTheOverlayLacks) {
  // `misses` counts reads, not blocks: [0,12288) lacks blocks 0 and 2 in the overlay and still
  // counts one. A read that starts at the limit counts a miss as well although the underlay is not
  // asked, and one the overlay answers in full counts none.
  struct Case {
    const char* name;
    Range range;
    std::vector<std::string> underlay_reads;
    std::string expected;
    int64_t misses;
  };
  const std::string u(kBlock, 'u');
  const std::string o(kBlock, 'o');
  const std::string zeros(kBlock, '\0');
  const Case cases[] = {
      {"at the limit", Range(2 * kBlock, kBlock), {}, zeros, 1},
      {"crossing the limit", Range(0, 3 * kBlock), {"[0,8192)"}, u + o + zeros, 1},
      {"below the limit", Range(0, 2 * kBlock), {"[0,8192)"}, u + o, 1},
      {"unaligned below the limit", Range(100, kBlock), {"[100,4196)"},
       u.substr(100) + o.substr(0, 100), 1},
      {"all in the overlay", Range(kBlock + 10, 100), {}, o.substr(0, 100), 0},
      {"partly above the limit", Range(0, 4 * kBlock), {"[0,8192)"}, u + o + zeros + zeros, 1},
  };
  // The underlay holds data on both sides of the limit. A read that went too far would therefore
  // show 'u' in blocks 2 and 3, where zeros are expected.
  underlay_->Put(0, std::string(4 * kBlock, 'u'));
  overlay_->Put(kBlock, o);
  // Storing block 1 left the size at 8192. Raising it to 16384 lets the cases above the limit
  // return their full length.
  overlay_->SetSize(4 * kBlock);
  Open({.read_through_limit = 2 * kBlock});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one file and one set of counters, so each looks at the difference to the
    // state before its own read.
    const size_t underlay_reads_before = underlay_->reads().size();
    const int64_t misses_before = GetSnapshotMetrics().read_misses.Get();
    std::string out;
    EXPECT_EQ(Read(c.range.Begin(), c.range.size(), &out), c.range.size());
    EXPECT_EQ(out, c.expected);
    const std::vector<Range> reads = underlay_->reads();
    EXPECT_EQ(RangeTexts({reads.begin() + underlay_reads_before, reads.end()}),
              c.underlay_reads);
    EXPECT_EQ(GetSnapshotMetrics().read_misses.Get() - misses_before, c.misses);
  }
}

TEST_F(SnapshottedFileDataTest, ReadWithoutUnderlayGoesToTheWrappedFileOnly) {
  overlay_->Put(0, "abc");
  Open({.underlay = false});
  std::string out;
  EXPECT_EQ(Read(0, 10, &out), 3);
  EXPECT_EQ(out.substr(0, 3), "abc");
  EXPECT_EQ(RangeTexts(overlay_->reads()), std::vector<std::string>{"[0,10)"});
  // The memory underlay exists in this fixture too, but the open response did not announce it, so
  // nothing may reach it.
  EXPECT_TRUE(underlay_->reads().empty());
  EXPECT_FALSE(file_->has_underlay());
}

// A read combined from overlay and underlay is more than the overlay's timed read: it leaves
// no offered end for the adapter frame to end at. A read of nothing goes straight to the
// overlay and leaves what its read left.
TEST_F(SnapshottedFileDataTest, OnlyAStraightReadKeepsTheOfferedEnd) {
  // Any value except 0 will do, because 0 is what a combined read leaves behind.
  constexpr int64_t kEnd = 777;
  underlay_->Put(0, std::string(2 * kBlock, 'u'));
  overlay_->SetSize(2 * kBlock);
  Open({.read_through_limit = 2 * kBlock});
  const struct {
    const char* name;
    Range range;
    int64_t expected_end;
  } kCases[] = {
      {"read of nothing", Range(0, 0), kEnd},
      {"read through to the underlay", Range(0, kBlock), 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    operation_readings.offered_end_ns = kEnd;
    std::string out;
    EXPECT_EQ(Read(c.range.Begin(), c.range.size(), &out), c.range.size());
    EXPECT_EQ(operation_readings.offered_end_ns, c.expected_end);
  }
  // The reading outlives this test, so the made-up end is taken back before other tests run.
  operation_readings.offered_end_ns = 0;
}

TEST_F(SnapshottedFileDataTest, AsynchronousReadWithUnderlayIsRefused) {
  Open();
  std::string out(10, '\0');
  ReadResultCollector collector(10, reinterpret_cast<uint8_t*>(out.data()));
  try {
    // A non-empty callback is what makes the read asynchronous. The check must come before any
    // I/O, hence the look at the overlay's reads below.
    file_->Read(collector.GetView(), Range(0, 10), false, [](int) {}, 0, nullptr);
    ADD_FAILURE() << "no exception";
  } catch (const KelvaneException& e) {
    EXPECT_STREQ(e.what(),
                 "!io_callback has failed: Asynchronous IO with overlays is not implemented yet");
  }
  EXPECT_TRUE(overlay_->reads().empty());
}

// Underlay: blocks 0-1 of 'u' (8192 bytes); the overlay is as long and holds nothing.
TEST_F(SnapshottedFileDataTest, PartialBlockWritesBelowTheLimitCopyTheBlocksFirst) {
  // A partial write is widened to the blocks it touches: 4 bytes at 4094 lie in blocks 0 and 1 and
  // become [0,8192), counted as one copy. Behind the end of the data just the beginning is rounded
  // down: 10 bytes at 8292 become [8192,8302). Above the limit the range stays as it was given.
  struct Case {
    const char* name;
    int64_t read_through_limit;
    int64_t offset;
    int64_t size;
    int64_t copies;
    std::string written;  // the range the overlay was asked to write
  };
  const Case cases[] = {
      {"aligned", 2 * kBlock, 0, kBlock, 0, "[0,4096)"},
      {"one byte at 5", 2 * kBlock, 5, 1, 1, "[0,4096)"},
      {"crossing a block bound", 2 * kBlock, kBlock - 2, 4, 1, "[0,8192)"},
      {"starting at the limit", 2 * kBlock, 2 * kBlock, 1, 1, "[8192,8193)"},
      {"above the limit", kBlock, kBlock + 5, 10, 0, "[4101,4111)"},
      {"past the end of the data", 4 * kBlock, 2 * kBlock + 100, 10, 1, "[8192,8302)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A write leaves blocks in the overlay, which would spare the next case its copy; each case
    // needs new files.
    Build();
    underlay_->Put(0, std::string(2 * kBlock, 'u'));
    overlay_->SetSize(2 * kBlock);
    Open({.read_through_limit = c.read_through_limit});
    const int64_t copies_before = GetSnapshotMetrics().write_copy_to_overlay.Get();

    EXPECT_EQ(Write(c.offset, std::string(c.size, 'w')), c.size);

    EXPECT_EQ(GetSnapshotMetrics().write_copy_to_overlay.Get() - copies_before, c.copies);
    const std::vector<MemoryFile::WriteCall> writes = overlay_->writes();
    // Copied and new bytes must arrive in a single write, so the overlay does not pass through a
    // state that has one without the other.
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(RangeText(writes[0].range), c.written);
    // Around the new bytes: what the underlay holds below the limit, zeros elsewhere.
    std::string expected;
    for (int64_t p = writes[0].range.Begin(); p < writes[0].range.End(); ++p) {
      if (p >= c.offset && p < c.offset + c.size) {
        expected += 'w';
      } else {
        // Underlay bytes are expected where a position is below both the end of the underlay's
        // data and the limit. In the last case positions 8192 to 8291 are below the limit but
        // behind the data, so 100 zeros precede the ten new bytes.
        expected += p < 2 * kBlock && p < c.read_through_limit ? 'u' : '\0';
      }
    }
    EXPECT_EQ(writes[0].data, expected);
  }
}

TEST_F(SnapshottedFileDataTest, PunchHoleIsRefusedOnlyWithAnUnderlay) {
  for (const bool with_underlay : {true, false}) {
    SCOPED_TRACE(with_underlay ? "with underlay" : "without underlay");
    Build();
    Open({.underlay = with_underlay});
    try {
      EXPECT_EQ(Write(0, std::string(kBlock, '\0'), false, /*deallocate=*/true), kBlock);
      // Reached when the write did not throw, which is right without an underlay alone; the
      // handler below makes the opposite check.
      EXPECT_FALSE(with_underlay) << "punch hole passed";
      EXPECT_EQ(RangeTexts(overlay_->write_ranges()), std::vector<std::string>{"[0,4096)"});
    } catch (const ErrorResponseException& e) {
      EXPECT_TRUE(with_underlay) << e.what();
      EXPECT_EQ(e.error_type(), pbrpc::NOT_IMPLEMENTED);
      EXPECT_EQ(e.posix_errno(), pbrpc::POSIX_ERROR_NONE);
      EXPECT_STREQ(e.what(), "Punch hole on snapshotted files is not supported");
      EXPECT_TRUE(overlay_->writes().empty());
    }
  }
}

// The request to the volume is sent once per open, while the flag goes to the overlay with every
// write. Only a request that succeeded counts as sent, so a failed one leaves the next write to
// ask again.
TEST_F(SnapshottedFileDataTest, SpecialCapabilitiesAreClearedOncePerOpen) {
  Open({.special_capabilities = true});
  Write(0, std::string(kBlock, 'a'), /*clear_special_capabilities=*/true);
  Write(kBlock, std::string(kBlock, 'b'), /*clear_special_capabilities=*/true);
  EXPECT_EQ(volume_.calls(), std::vector<std::string>{"ClearSpecialCapabilities 20"});
  // Both writes still told the overlay.
  for (const MemoryFile::WriteCall& call : overlay_->writes()) {
    EXPECT_TRUE(call.clear_special_capabilities);
  }

  // A failed request is asked again by the next write; a new open arms it once more.
  Open({.special_capabilities = true});
  volume_.FailNextClear();
  EXPECT_THROW(Write(0, std::string(kBlock, 'c'), true), KelvaneException);
  Write(0, std::string(kBlock, 'd'), true);
  Write(0, std::string(kBlock, 'e'), true);
  // One request from the first open, the failed one for 'c' and the repeated one for 'd'. The
  // write of 'e' adds none.
  EXPECT_EQ(volume_.count("ClearSpecialCapabilities"), 3);

  // Without special capabilities nothing is sent.
  Open({.special_capabilities = false});
  Write(0, std::string(kBlock, 'f'), true);
  EXPECT_EQ(volume_.count("ClearSpecialCapabilities"), 3);
}

TEST_F(SnapshottedFileDataTest, MergeRefusesWhatItCannotMerge) {
  struct Case {
    const char* name;
    bool underlay;
    Range range;
    int64_t expected_truncate_epoch;
    int32_t posix_errno;
    std::string text_start;
  };
  // Each case breaks a single precondition. The overlay's epoch is 3, so the first and the last
  // case pass the matching epoch and must be refused for the missing underlay and the unaligned
  // begin.
  const Case cases[] = {
      {"no underlay", false, Range(0, kBlock), 3, ESTALE, "File snap-volume:20 has no underlay"},
      {"another truncate epoch", true, Range(0, kBlock), 4, ESTALE, "The file size "},
      {"unaligned begin", true, Range(100, kBlock), 3, EINVAL, "Merge range of snap-volume:20"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Build();
    underlay_->Put(0, std::string(2 * kBlock, 'u'));
    overlay_->SetSize(2 * kBlock);
    overlay_->SetTruncateEpoch(3);
    Open({.underlay = c.underlay});
    std::string text;
    EXPECT_EQ(PosixErrnoOf([&] { file_->Merge(c.range, c.expected_truncate_epoch); }, &text),
              c.posix_errno);
    // With start position 0, rfind can match at the very beginning alone, so this tests for a
    // prefix.
    EXPECT_EQ(text.rfind(c.text_start, 0), 0u) << text;
    EXPECT_TRUE(overlay_->writes().empty());
  }
}

TEST_F(SnapshottedFileDataTest, MergeEpochMismatchNamesBothEpochs) {
  overlay_->SetTruncateEpoch(3);
  overlay_->SetSize(kBlock);
  Open();
  std::string text;
  EXPECT_EQ(PosixErrnoOf([&] { file_->Merge(Range(0, kBlock), 4); }, &text), ESTALE);
  EXPECT_NE(text.find("truncate_epoch: 3"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with(" does not match the expected truncate epoch 4")) << text;
}

// Underlay: blocks 0-3 of 'u'; the overlay holds `overlay_blocks` of 'o' and is 4 blocks long.
TEST_F(SnapshottedFileDataTest, MergeCopiesWhatOnlyTheUnderlayHoldsBelowTheLimit) {
  // The underlay is read once for the whole range below the limit, and the parts the overlay lacks
  // are written one by one: with block 1 present, [0,12288) is read and [0,4096) and [8192,12288)
  // are written. A range that ends inside a block is rounded up, so 100 bytes at 4096 copy
  // [4096,8192).
  struct Case {
    const char* name;
    std::vector<int64_t> overlay_blocks;
    Range range;
    int64_t read_through_limit;
    std::vector<std::string> underlay_reads;
    std::vector<std::string> overlay_writes;
  };
  const Case cases[] = {
      {"all in the overlay", {0, 1}, Range(0, 2 * kBlock), 4 * kBlock, {}, {}},
      {"gaps around an overlay block", {1}, Range(0, 3 * kBlock), 4 * kBlock,
       {"[0,12288)"}, {"[0,4096)", "[8192,12288)"}},
      {"cut at the limit", {1}, Range(0, 4 * kBlock), 3 * kBlock, {"[0,12288)"},
       {"[0,4096)", "[8192,12288)"}},
      {"all at or above the limit", {}, Range(2 * kBlock, 2 * kBlock), 2 * kBlock, {}, {}},
      {"partial last block raised to whole", {}, Range(kBlock, 100), 4 * kBlock,
       {"[4096,8192)"}, {"[4096,8192)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Build();
    underlay_->Put(0, std::string(4 * kBlock, 'u'));
    for (const int64_t block : c.overlay_blocks) overlay_->Put(block * kBlock, std::string(kBlock, 'o'));
    overlay_->SetSize(4 * kBlock);
    overlay_->SetTruncateEpoch(7);
    Open({.read_through_limit = c.read_through_limit});

    // The epoch has to equal the one set above for the merge to start. It is then handed on with
    // each write, which lets the storage refuse a copy if a truncate came in between.
    file_->Merge(c.range, 7);

    EXPECT_EQ(RangeTexts(underlay_->reads()), c.underlay_reads);
    EXPECT_EQ(RangeTexts(overlay_->write_ranges()), c.overlay_writes);
    for (const MemoryFile::WriteCall& call : overlay_->writes()) {
      EXPECT_EQ(call.data, std::string(call.range.size(), 'u'));
      EXPECT_EQ(call.expected_truncate_epoch, 7);
    }
  }
}

TEST_F(SnapshottedFileDataTest, MergeReportsConcurrentChangesAndFreezesAsStale) {
  for (const int32_t error_type :
       {pbrpc::CONCURRENT_MODIFICATION, pbrpc::FILE_IS_FROZEN, pbrpc::FILE_IS_NOT_FROZEN}) {
    SCOPED_TRACE(error_type);
    Build();
    underlay_->Put(0, std::string(kBlock, 'u'));
    overlay_->SetSize(kBlock);
    overlay_->FailWrites(error_type);
    Open();
    std::string text;
    // The memory file starts with epoch 0, so the merge passes its own epoch check and the error
    // comes from the overlay's write. The text must survive the change of the exception type.
    EXPECT_EQ(PosixErrnoOf([&] { file_->Merge(Range(0, kBlock), 0); }, &text), ESTALE);
    EXPECT_EQ(text, "scripted failure of snap-volume:20");
  }
  // Other failures pass unchanged.
  Build();
  underlay_->Put(0, std::string(kBlock, 'u'));
  overlay_->SetSize(kBlock);
  overlay_->FailWrites(pbrpc::IO_ERROR);
  Open();
  try {
    file_->Merge(Range(0, kBlock), 0);
    ADD_FAILURE() << "no exception";
  } catch (const ErrorResponseException& e) {
    EXPECT_EQ(e.error_type(), pbrpc::IO_ERROR);
  }
}

// The frozen file holds dirty blocks 0, 3 and one in its second 8 MiB piece.
TEST_F(SnapshottedFileDataTest, TransferDirtyDataWritesTheDirtyRangesCutAtTheTruncateSize) {
  // With 12388 as the truncate size, block 3 keeps its first 100 bytes and the block in the second
  // piece is dropped. That one is block 2049, at 8388608 + 4096 = 8392704.
  struct Case {
    const char* name;
    int64_t truncate_size;
    std::vector<std::string> writes;
  };
  const Case cases[] = {
      {"no truncate", -1, {"[0,4096)", "[12288,16384)", "[8392704,8396800)"}},
      {"truncated to 0", 0, {}},
      {"truncated inside block 3", 3 * kBlock + 100, {"[0,4096)", "[12288,12388)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Build();
    Open();
    // Any id other than the overlay's would do; a source with the same id is refused.
    MemoryFile previous(kUnderlayId);
    previous.Put(0, std::string(kBlock, 'a'), /*dirty=*/true);
    previous.Put(kBlock, std::string(kBlock, 'c'));  // clean
    previous.Put(3 * kBlock, std::string(kBlock, 'b'), /*dirty=*/true);
    previous.Put(kChunk + kBlock, std::string(kBlock, 'z'), /*dirty=*/true);

    TransferDirtyData(&previous, c.truncate_size);

    EXPECT_EQ(RangeTexts(overlay_->write_ranges()), c.writes);
    for (const MemoryFile::WriteCall& call : overlay_->writes()) {
      // The begin of a write tells which dirty block it came from, and each block has its own
      // letter, so data moved to the wrong place shows up.
      const char expected = call.range.Begin() == 0 ? 'a' : call.range.Begin() < kChunk ? 'b' : 'z';
      EXPECT_EQ(call.data, std::string(call.range.size(), expected));
    }
    // Moved or cut away: the frozen file has nothing left to write back.
    EXPECT_TRUE(previous.dirty_blocks().empty());
  }
}

TEST_F(SnapshottedFileDataTest, FailedTransferKeepsTheDirtyData) {
  Open();
  overlay_->FailWrites(pbrpc::IO_ERROR);
  MemoryFile previous(kUnderlayId);
  previous.Put(0, std::string(kBlock, 'a'), /*dirty=*/true);
  previous.Put(2 * kBlock, std::string(kBlock, 'b'), /*dirty=*/true);
  EXPECT_THROW(TransferDirtyData(&previous, -1), ErrorResponseException);
  // Dirty data may be discarded just after the overlay has accepted it. If the discard came
  // earlier, a failed write would lose the sole copy.
  EXPECT_EQ(previous.dirty_blocks(), (std::set<int64_t>{0, 2}));
  EXPECT_EQ(previous.discards(), 0);
}

TEST_F(SnapshottedFileDataTest, TransferFromAFileWithTheSameIdIsRefused) {
  Open();
  MemoryFile previous(kOverlayId);
  previous.Put(0, std::string(kBlock, 'a'), /*dirty=*/true);
  EXPECT_THROW(TransferDirtyData(&previous, -1), KelvaneException);
  EXPECT_TRUE(overlay_->writes().empty());
  // The refusal has to come before anything is written or discarded, so the source keeps its dirty
  // block.
  EXPECT_EQ(previous.dirty_blocks(), std::set<int64_t>{0});
}

// The move out of a real plain file: what a non-synchronous write left dirty in its cache.
class SnapshottedFileTransferTest : public testing::PlainFileFixture {
 protected:
  SnapshottedFileTransferTest() {
    volume_.set_underlay(&underlay_);
    auto overlay = std::make_unique<MemoryFile>(kOverlayId);
    overlay_ = overlay.get();
    snapshotted_ = std::make_unique<SnapshottedFile>(
        std::move(overlay), &volume_, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
        false, 0, PagecacheStoreFunction(), SnapshottedFile::LinkCallback());
    snapshotted_->OpenWithPrefetch(pbrpc::SYSTEM_V_FCNTL_H_O_RDWR, Answer(kOverlayId, 20),
                                   false, nullptr, false, std::function<void()>());
  }

  // Declared ahead of the volume and the snapshotted file, and therefore destroyed after them,
  // because the underlay handle points to it.
  MemoryFile underlay_{kUnderlayId};
  DataVolume volume_;
  MemoryFile* overlay_ = nullptr;  // owned by snapshotted_
  std::unique_ptr<SnapshottedFile> snapshotted_;
};

TEST_F(SnapshottedFileTransferTest, MovesWhatThePlainFileHeldDirtyAndDropsItThere) {
  OpenFile();
  ASSERT_NE(file(), nullptr);
  std::string data(2 * kBlock, '\0');
  // A period of 23 does not divide the block size: the first block starts with 'a' and the second
  // with 'c', as 4096 % 23 is 2. Swapped or repeated blocks would therefore fail the comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 23);
  ASSERT_EQ(Write(kBlock, data), 2 * kBlock) << last_exception();

  SnapshottedFileDataTestPeer::TransferDirtyData(snapshotted_.get(), file(), -1);

  // Two adjacent dirty blocks arrive as one write, not as one write per block.
  ASSERT_EQ(RangeTexts(overlay_->write_ranges()), std::vector<std::string>{"[4096,12288)"});
  EXPECT_EQ(overlay_->writes()[0].data, data);
  std::string out(4 * kBlock, '\0');
  ReadResultCollector collector(4 * kBlock, reinterpret_cast<uint8_t*>(out.data()));
  // Covers the two written blocks and one on either side. The marker starts empty and ReadDirty
  // marks what is still dirty, so no mark means that the plain file has nothing left to write back
  // here.
  BlockMarker still_dirty(4 * kBlock, kBlock);
  file()->ReadDirty(Range(0, 4 * kBlock), collector.GetView(), &still_dirty);
  EXPECT_FALSE(still_dirty.IsAnyBlockMarked()) << still_dirty.ToString();
}

}  // namespace kelvane

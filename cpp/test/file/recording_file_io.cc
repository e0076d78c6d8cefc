/*
 * Stands in for the I/O of one file: operations are logged as text, may run a hook or throw a
 * planned error, and then answer from values set beforehand or from a string in memory. An
 * operation builds its record with Make(), fills in typed fields and passes it to Enter(), which
 * logs it first, so a failed call is on record too. Tests set answers, hooks and errors before the
 * calls and read the log afterwards. One mutex guards all of this but is free while hooks and
 * callbacks run, so these may use the object again.
 */
#include "file/recording_file_io.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "cache/read_result.h"
#include "net/buffer_view.h"

namespace kelvane::testing {

namespace {

std::string Bool(bool value) { return value ? "1" : "0"; }

// The second number is the length and not the end: 512 bytes from 4096 on give "4096 512". Tests
// compare such texts, so a change of format changes what they must expect.
std::string RangeText(const Range& range) {
  return std::to_string(range.Begin()) + " " + std::to_string(range.size());
}

}  // namespace

RecordingFileIO::RecordingFileIO(std::string global_file_id)
    : global_file_id_(std::move(global_file_id)) {}

// Sets what GetFileSizeRecord() answers. Write() and Truncate() leave the record alone, so a test
// that wants the size to follow them has to set it again.
void RecordingFileIO::SetFileSizeRecord(const FileSizeRecord& record) {
  std::lock_guard lock(mutex_);
  size_record_ = record;
}

void RecordingFileIO::SetContent(std::string content) {
  std::lock_guard lock(mutex_);
  content_ = std::move(content);
}

// With a value set, Read() returns it as it is and puts no bytes into the view, which also allows
// negative results. Passing nullopt goes back to reading the content.
void RecordingFileIO::SetReadResult(std::optional<int32_t> result) {
  std::lock_guard lock(mutex_);
  read_result_ = result;
}

// Plans for one operation add up and are tried in the order they were made. A positive `times` is
// used up call by call, and a negative one never runs out. An empty `when` matches every call; a
// given one is called with the mutex held, unlike a hook.
void RecordingFileIO::FailOn(const std::string& operation, std::exception_ptr error, int times,
                             std::function<bool(const FileIOCall&)> when) {
  std::lock_guard lock(mutex_);
  failures_[operation].push_back(Failure{std::move(error), times, std::move(when)});
}

// An operation has one hook, so a second call replaces the first, and an empty function turns it
// off.
void RecordingFileIO::SetHook(const std::string& operation, Hook hook) {
  std::lock_guard lock(mutex_);
  hooks_[operation] = std::move(hook);
}

void RecordingFileIO::SetClientXattr(const std::string& name, const std::string& value) {
  std::lock_guard lock(mutex_);
  client_xattrs_[name] = value;
}

void RecordingFileIO::SetIsErasureCoded(bool erasure_coded) {
  std::lock_guard lock(mutex_);
  erasure_coded_ = erasure_coded;
}

void RecordingFileIO::SetObjectSize(int64_t object_size) {
  std::lock_guard lock(mutex_);
  object_size_ = object_size;
}

void RecordingFileIO::SetNumberOfStripes(int32_t stripes) {
  std::lock_guard lock(mutex_);
  stripes_ = stripes;
}

void RecordingFileIO::SetValidatedFileSize(int64_t size) {
  std::lock_guard lock(mutex_);
  validated_size_ = size;
}

void RecordingFileIO::SetSizeRepairedOnOpen(bool repaired) {
  std::lock_guard lock(mutex_);
  size_repaired_ = repaired;
}

void RecordingFileIO::SetExternal(bool external, std::string url) {
  std::lock_guard lock(mutex_);
  external_ = external;
  external_url_ = std::move(url);
}

// Returns a copy, so the caller can walk through it while other threads go on adding calls.
std::vector<FileIOCall> RecordingFileIO::records() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<std::string> RecordingFileIO::calls() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> texts;
  for (const FileIOCall& call : calls_) texts.push_back(call.text);
  return texts;
}

// The name must match exactly: asking for "Truncate" does not return the calls logged as
// "TruncateWithEpoch".
std::vector<std::string> RecordingFileIO::calls(const std::string& operation) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> texts;
  for (const FileIOCall& call : calls_) {
    if (call.operation == operation) texts.push_back(call.text);
  }
  return texts;
}

int RecordingFileIO::count(const std::string& operation) const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(std::count_if(calls_.begin(), calls_.end(), [&](const FileIOCall& c) {
    return c.operation == operation;
  }));
}

// Clears only the log. Hooks, the remaining counts of planned errors and the content stay as they
// are.
void RecordingFileIO::ClearCalls() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

std::string RecordingFileIO::content() const {
  std::lock_guard lock(mutex_);
  return content_;
}

// The text is the operation, then a space and the arguments if there are any: "Sync datasync=1",
// but just "Close". The other fields keep their defaults until the caller sets them.
FileIOCall RecordingFileIO::Make(const std::string& operation, const std::string& arguments) {
  FileIOCall call;
  call.operation = operation;
  call.text = arguments.empty() ? operation : operation + " " + arguments;
  return call;
}

void RecordingFileIO::Enter(FileIOCall call) {
  // Read before the record is stored, so that the log, the `when` conditions and the hook all see
  // the mode of the calling thread.
  call.retry_mode = GetCurrentRpcRetryMode();
  // Hook and error are copied out under the lock and used after it. A hook can then block, call
  // this object or replace itself without holding up other threads.
  Hook hook;
  std::exception_ptr error;
  {
    std::lock_guard lock(mutex_);
    calls_.push_back(call);
    if (auto it = hooks_.find(call.operation); it != hooks_.end()) hook = it->second;
    if (auto it = failures_.find(call.operation); it != failures_.end()) {
      for (Failure& failure : it->second) {
        // Passes over plans that are used up or do not fit this call. With one error planned once
        // and then another planned with -1, the first call throws the first error and later calls
        // throw the second.
        if (failure.remaining == 0 || (failure.when && !failure.when(call))) continue;
        // Negative counts are not touched, which is what makes them last forever.
        if (failure.remaining > 0) --failure.remaining;
        error = failure.error;
        // One call uses up at most one plan; later plans keep their counts for later calls.
        break;
      }
    }
  }
  // The hook runs before the planned error is thrown. If the hook throws itself, its exception
  // wins, and the plan has still lost one of its uses.
  if (hook) hook(call);
  if (error) std::rethrow_exception(error);
}

void RecordingFileIO::OpenWithPrefetch(uint32_t open_flags,
                                       const pbrpc::openResponse& /*open_response*/,
                                       bool may_retry_open,
                                       const std::shared_ptr<OpenFileInfo>& /*open_file_info*/,
                                       bool preopen_prefetch,
                                       std::function<void()> preopen_done) {
  Enter(Make("OpenWithPrefetch", "flags=" + std::to_string(open_flags) +
                                     " may_retry=" + Bool(may_retry_open) +
                                     " prefetch=" + Bool(preopen_prefetch)));
  // Runs at once on the calling thread, and only if a prefetch was asked for. An error planned for
  // this operation leaves Enter() first, so the function is not called then.
  if (preopen_prefetch && preopen_done) preopen_done();
}

void RecordingFileIO::Reopen(uint32_t open_flags, const pbrpc::openResponse& /*open_response*/,
                             const FileSizeRecord& file_size_record,
                             const std::shared_ptr<OpenFileInfo>& /*open_file_info*/) {
  Enter(Make("Reopen", "flags=" + std::to_string(open_flags) +
                           " size=" + std::to_string(file_size_record.logical_size_in_bytes())));
}

int32_t RecordingFileIO::Read(ReadResultView* view, const Range& range, bool direct,
                              const FileIoCallback& callback, uint64_t stream_id,
                              BlockMarkerView* /*block_marker*/) {
  FileIOCall call = Make("Read", RangeText(range) + " direct=" + Bool(direct) +
                                     " callback=" + Bool(static_cast<bool>(callback)));
  // The fields repeat the text for tests that want values without parsing. The stream id is found
  // only here, as the text leaves it out.
  call.range = range;
  call.direct = direct;
  call.has_callback = static_cast<bool>(callback);
  call.stream_id = stream_id;
  Enter(std::move(call));
  int32_t result = 0;
  {
    std::lock_guard lock(mutex_);
    if (read_result_) {
      result = *read_result_;
    } else {
      const int64_t size = static_cast<int64_t>(content_.size());
      // Limits the bytes to what the content, the range and the view can all hold. With 10 bytes
      // of content, 8 bytes from 6 on give 10 - 6 = 4; a start at 20 gives -10, which becomes 0.
      const int64_t available =
          std::clamp<int64_t>(size - range.Begin(), 0, std::min(range.size(), view->size()));
      if (available > 0) {
        // Positions in the view count from the start of the range, not of the file, so the bytes
        // go to 0 whatever range.Begin() is.
        BufferView buffer = view->AllocateOrGetRange(0, available);
        std::memcpy(buffer.data(), content_.data() + range.Begin(), available);
        view->Add(0, buffer);
      }
      result = static_cast<int32_t>(available);
    }
  }
  // Called before Read() returns, on the same thread and without the lock. If Enter() throws,
  // there is no callback, and the caller gets only the exception.
  if (callback) callback(result);
  return result;
}

int64_t RecordingFileIO::Write(const char* buf, const Range& range, bool sync, bool direct,
                               const FileIoCallback& callback, bool deallocate, bool ignored,
                               const std::optional<int64_t>& expected_truncate_epoch,
                               uint64_t stream_id) {
  // The epoch is part of the text only when one was given, so calls without it keep a shorter
  // text.
  FileIOCall call = Make(
      "Write", RangeText(range) + " sync=" + Bool(sync) + " direct=" + Bool(direct) +
                   " deallocate=" + Bool(deallocate) + " data=" + Bool(buf != nullptr) +
                   " ignored=" + Bool(ignored) + " callback=" + Bool(static_cast<bool>(callback)) +
                   (expected_truncate_epoch
                        ? " epoch=" + std::to_string(*expected_truncate_epoch)
                        : std::string()));
  call.range = range;
  call.sync = sync;
  call.direct = direct;
  call.deallocate = deallocate;
  call.has_data = buf != nullptr;
  call.has_callback = static_cast<bool>(callback);
  // -1 stands for no epoch. The text tells it apart from an epoch that really is -1.
  call.value = expected_truncate_epoch.value_or(-1);
  call.stream_id = stream_id;
  Enter(std::move(call));
  {
    std::lock_guard lock(mutex_);
    const auto end = static_cast<size_t>(range.End());
    // The content grows but never shrinks here, and a gap is filled with zeros: 2 bytes written at
    // 8 into a content of 4 make it 10 long, with zeros at 4 to 7.
    if (content_.size() < end) content_.resize(end, '\0');
    // Without data, or when deallocating, the range is zeroed; a buffer passed along with
    // deallocate is ignored.
    if (buf != nullptr && !deallocate) {
      std::memcpy(content_.data() + range.Begin(), buf, range.size());
    } else {
      std::memset(content_.data() + range.Begin(), 0, range.size());
    }
  }
  if (callback) callback(static_cast<int>(range.size()));
  return range.size();
}

void RecordingFileIO::Merge(const Range& range, int64_t expected_truncate_epoch) {
  FileIOCall call =
      Make("Merge", RangeText(range) + " epoch=" + std::to_string(expected_truncate_epoch));
  call.range = range;
  call.value = expected_truncate_epoch;
  Enter(std::move(call));
}

// Only records the call: content_ keeps its length, and later reads still find the old bytes.
void RecordingFileIO::Truncate(int64_t new_size, bool clear_special_capabilities) {
  FileIOCall call = Make("Truncate", std::to_string(new_size) +
                                         " clear=" + Bool(clear_special_capabilities));
  call.range = Range(0, new_size);
  call.flag = clear_special_capabilities;
  Enter(std::move(call));
}

void RecordingFileIO::Truncate(int64_t new_size, int64_t truncate_epoch) {
  // This overload is logged under a name of its own, so hooks and planned errors for "Truncate" do
  // not apply to it.
  FileIOCall call =
      Make("TruncateWithEpoch", std::to_string(new_size) + " epoch=" + std::to_string(truncate_epoch));
  call.range = Range(0, new_size);
  call.value = truncate_epoch;
  Enter(std::move(call));
}

void RecordingFileIO::Sync(bool datasync) {
  FileIOCall call = Make("Sync", "datasync=" + Bool(datasync));
  call.flag = datasync;
  Enter(std::move(call));
}

void RecordingFileIO::Flush(bool report) {
  FileIOCall call = Make("Flush", "report=" + Bool(report));
  call.flag = report;
  Enter(std::move(call));
}

void RecordingFileIO::DeleteData() { Enter(Make("DeleteData", "")); }

osd::StorageService* RecordingFileIO::GetLockingOsdClient() {
  Enter(Make("GetLockingOsdClient", ""));
  // The caller gets no storage service, so it must be able to handle null.
  return nullptr;
}

FileSizeRecord RecordingFileIO::GetFileSizeRecord() {
  // Enter() takes the mutex itself, so the lock for the answer comes after it. This order also
  // lets a hook change the answer of the very call it runs for, here as in the other getters that
  // record.
  Enter(Make("GetFileSizeRecord", ""));
  std::lock_guard lock(mutex_);
  return size_record_;
}

void RecordingFileIO::UpdateFileSizeFromStorage() { Enter(Make("UpdateFileSizeFromStorage", "")); }

void RecordingFileIO::Reconfigure(const pbrpc::openResponse& /*open_response*/) {
  Enter(Make("Reconfigure", ""));
}

void RecordingFileIO::MaybeReconfigure(const pbrpc::FileLayout& /*layout*/) {
  Enter(Make("MaybeReconfigure", ""));
}

void RecordingFileIO::ReconfigureAsync(const pbrpc::FileLayout& /*layout*/) {
  Enter(Make("ReconfigureAsync", ""));
}

void RecordingFileIO::CatchUpAll() { Enter(Make("CatchUpAll", "")); }

// The report is left untouched, so the caller sees whatever it held before.
void RecordingFileIO::CatchUp(int64_t offset, std::vector<int32_t>* /*report*/) {
  FileIOCall call = Make("CatchUp", std::to_string(offset));
  call.range = Range(offset, 0);
  Enter(std::move(call));
}

void RecordingFileIO::GetRebuildState(int64_t segment_start_offset,
                                      google::protobuf::Message* /*state*/) {
  FileIOCall call = Make("GetRebuildState", std::to_string(segment_start_offset));
  call.range = Range(segment_start_offset, 0);
  Enter(std::move(call));
}

void RecordingFileIO::RebuildObject(int64_t offset, int64_t first, int64_t second) {
  FileIOCall call = Make("RebuildObject", std::to_string(offset) + " " + std::to_string(first) +
                                              " " + std::to_string(second));
  call.range = Range(offset, 0);
  Enter(std::move(call));
}

void RecordingFileIO::RebuildStripes(int64_t offset, int64_t stripes) {
  FileIOCall call =
      Make("RebuildStripes", std::to_string(offset) + " " + std::to_string(stripes));
  call.range = Range(offset, 0);
  call.value = stripes;
  Enter(std::move(call));
}

int64_t RecordingFileIO::ConvertEcEncryption(int64_t offset) {
  FileIOCall call = Make("ConvertEcEncryption", std::to_string(offset));
  call.range = Range(offset, 0);
  Enter(std::move(call));
  // Returns the offset it was given, with no work done.
  return offset;
}

void RecordingFileIO::CheckConsistencyAndRepair(int64_t segment_start_offset) {
  FileIOCall call = Make("CheckConsistencyAndRepair", std::to_string(segment_start_offset));
  call.range = Range(segment_start_offset, 0);
  Enter(std::move(call));
}

void RecordingFileIO::UpdateEcState() { Enter(Make("UpdateEcState", "")); }

void RecordingFileIO::Close() { Enter(Make("Close", "")); }

void RecordingFileIO::OnLockAcquired() { Enter(Make("OnLockAcquired", "")); }

int64_t RecordingFileIO::SetModificationTime(int64_t time_ns) {
  FileIOCall call = Make("SetModificationTime", std::to_string(time_ns));
  call.value = time_ns;
  Enter(std::move(call));
  std::lock_guard lock(mutex_);
  // Stores the new time and returns the one before it. As Enter() comes first, a planned error
  // leaves the old time in place.
  return std::exchange(mtime_ns_, time_ns);
}

bool RecordingFileIO::GetClientXattr(const std::string& name, std::string* value) {
  Enter(Make("GetClientXattr", name));
  std::lock_guard lock(mutex_);
  auto it = client_xattrs_.find(name);
  // For a name that was never set, *value keeps what the caller had in it.
  if (it == client_xattrs_.end()) return false;
  *value = it->second;
  return true;
}

// The arrays and the bitmap are not written, and the result is 0 whatever their lengths.
int32_t RecordingFileIO::GetChangedObjects(int64_t* /*file_versions*/,
                                           int64_t* /*base_versions*/, int32_t versions_length,
                                           uint8_t* /*bitmap*/, int32_t bitmap_length) {
  Enter(Make("GetChangedObjects",
             std::to_string(versions_length) + " " + std::to_string(bitmap_length)));
  return 0;
}

int64_t RecordingFileIO::GetObjectSize() {
  Enter(Make("GetObjectSize", ""));
  std::lock_guard lock(mutex_);
  return object_size_;
}

int32_t RecordingFileIO::GetNumberOfStripes() {
  Enter(Make("GetNumberOfStripes", ""));
  std::lock_guard lock(mutex_);
  return stripes_;
}

bool RecordingFileIO::IsErasureCoded() {
  Enter(Make("IsErasureCoded", ""));
  std::lock_guard lock(mutex_);
  return erasure_coded_;
}

void RecordingFileIO::ResetDeferredWriteback() { Enter(Make("ResetDeferredWriteback", "")); }

// Needs no lock, as the id is set in the constructor and not changed by any method here. The call
// is not recorded.
const std::string& RecordingFileIO::GetGlobalFileId() { return global_file_id_; }

bool RecordingFileIO::SizeRepairedOnOpen() {
  Enter(Make("SizeRepairedOnOpen", ""));
  std::lock_guard lock(mutex_);
  return size_repaired_;
}

int64_t RecordingFileIO::ValidateFileSize() {
  Enter(Make("ValidateFileSize", ""));
  std::lock_guard lock(mutex_);
  return validated_size_;
}

void RecordingFileIO::SetPrefetchHint(uint64_t hint) {
  Enter(Make("SetPrefetchHint", std::to_string(hint)));
}

void RecordingFileIO::Freeze() { Enter(Make("Freeze", "")); }

int64_t RecordingFileIO::ReadDirtyAndDiscard(const Range& range, ReadResultView* /*view*/,
                                             BlockMarker* /*block_marker*/) {
  FileIOCall call = Make("ReadDirtyAndDiscard", RangeText(range));
  call.range = range;
  Enter(std::move(call));
  // No dirty data is ever reported, and the view stays as it was.
  return 0;
}

int64_t RecordingFileIO::ReadDirty(const Range& range, ReadResultView* /*view*/,
                                   BlockMarker* /*block_marker*/) {
  FileIOCall call = Make("ReadDirty", RangeText(range));
  call.range = range;
  Enter(std::move(call));
  return 0;
}

// Leaves no record, like GetExternalUrl(), so these queries never appear in the lists of calls
// that tests compare.
bool RecordingFileIO::IsExternalFile() {
  std::lock_guard lock(mutex_);
  return external_;
}

std::string RecordingFileIO::GetExternalUrl() {
  std::lock_guard lock(mutex_);
  return external_url_;
}

void RecordingFileIO::SetExternalLocationDetails(const std::string& url, int64_t expiration_ms) {
  // The URL is left out of the text and is seen through GetExternalUrl(). It is stored after
  // Enter(), so a planned error keeps the old one, and whether the file counts as external does
  // not change.
  FileIOCall call = Make("SetExternalLocationDetails", std::to_string(expiration_ms));
  call.value = expiration_ms;
  Enter(std::move(call));
  std::lock_guard lock(mutex_);
  external_url_ = url;
}

void RecordingFileIO::ReleaseHandleState(uint64_t handle_id) {
  FileIOCall call = Make("ReleaseHandleState", "");
  // The handle id is kept in the stream_id field, and the text is just the name of the operation.
  call.stream_id = handle_id;
  Enter(std::move(call));
}

}  // namespace kelvane::testing

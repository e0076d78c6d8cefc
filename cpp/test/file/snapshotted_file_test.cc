/*
 * Tests SnapshottedFile, a FileIO that wraps another FileIO and reads through to older versions
 * named as underlays in an open answer. Small builders assemble the protobuf answers. The first
 * tests feed them to two static functions. The next group opens a SnapshottedFile around a
 * counting wrapped file and a recording volume, and reads the results from a Record shared with
 * that wrapped file. The last group opens through the file information fixture, so each underlay
 * is opened in turn as a snapshotted file and the whole chain can be inspected and closed.
 */
#include "file/snapshotted_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/kelvane_exception.h"
#include "file/file_info.h"
#include "file/file_info_fixture.h"
#include "file/file_io.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "testing/log_capture.h"
#include "testing/recording_volume.h"
#include "util/open_file_table_status_page.h"

namespace kelvane {
namespace snapshotted_file_test {

// Unit for the file sizes and read-through limits below. With Answer's defaults the overlay is 10
// blocks (40960 bytes) and its limit 3 blocks (12288 bytes).
constexpr int32_t kBlock = 4096;

// ---- Open answers ----

pbrpc::Segment SegmentWithBlockSize(int32_t block_size) {
  // Gives the segment a format of its own, with objects of 32 blocks: a block size of 4096 makes
  // objects of 131072 bytes.
  pbrpc::Segment segment;
  segment.mutable_on_disk_format()->set_block_size_bytes(block_size);
  segment.mutable_on_disk_format()->set_object_size_bytes(32 * block_size);
  // Calling the mutable accessor is enough to mark the sub-message as present, even though no
  // field in it is set.
  segment.mutable_distribution();
  return segment;
}

// A descriptor with its own format and one segment per entry of `segment_block_sizes`
// (0: the segment takes the descriptor's settings).
pbrpc::FileStorageDescriptor Descriptor(const std::string& global_file_id,
                                        int32_t descriptor_block_size,
                                        const std::vector<int32_t>& segment_block_sizes) {
  // Block sizes {8192, 0} with a descriptor size of 4096 give segment 0 its own 8192 and leave
  // segment 1 empty, so that 4096 applies to it.
  pbrpc::FileStorageDescriptor descriptor;
  descriptor.mutable_access_capability()->set_global_file_id(global_file_id);
  descriptor.mutable_on_disk_format()->set_block_size_bytes(descriptor_block_size);
  descriptor.mutable_on_disk_format()->set_object_size_bytes(32 * descriptor_block_size);
  descriptor.mutable_distribution();
  // The layout is created only inside this loop, so an empty list yields a descriptor without any
  // layout. The "no segment" case of EffectiveBlockSize depends on that.
  for (int32_t block_size : segment_block_sizes) {
    *descriptor.mutable_file_layout()->add_segment() =
        block_size == 0 ? pbrpc::Segment() : SegmentWithBlockSize(block_size);
  }
  return descriptor;
}

pbrpc::Stat StatOf(int64_t file_id, int64_t size) {
  pbrpc::Stat stat;
  stat.set_file_id(file_id);
  stat.mutable_posix_attrs()->set_size(size);
  return stat;
}

pbrpc::FileEncryptionContext EncryptionOf(pbrpc::FileEncryptionMethod method) {
  pbrpc::FileEncryptionContext context;
  context.set_file_encryption_method(method);
  return context;
}

// The answer for "vol:<file_id>" whose underlays are "vol:<id>" for each of `underlay_ids`,
// nearest first; the read-through limit is set when there are underlays.
pbrpc::openResponse Answer(int64_t file_id, const std::vector<int64_t>& underlay_ids,
                           int64_t read_through_limit = 3 * kBlock) {
  // The single empty segment makes the descriptor's block size the effective one. Encryption
  // contexts are left out; tests that need them add them to the result.
  pbrpc::openResponse answer;
  *answer.mutable_file_storage_descriptor() =
      Descriptor("vol:" + std::to_string(file_id), kBlock, {0});
  *answer.mutable_stat() = StatOf(file_id, 10 * kBlock);
  // Descriptor and stat are appended in the same pass, so one index means the same underlay in
  // both lists. The size follows the id, which keeps the stats distinct: underlay 5 has 5 blocks,
  // or 20480 bytes.
  for (int64_t id : underlay_ids) {
    *answer.add_underlay_file_storage_descriptor() =
        Descriptor("vol:" + std::to_string(id), kBlock, {0});
    *answer.add_underlay_stat() = StatOf(id, id * kBlock);
  }
  // Without underlays the limit argument is ignored and the field stays unset.
  if (!underlay_ids.empty()) {
    answer.mutable_stat()->mutable_system_attrs()->set_read_through_limit(read_through_limit);
  }
  return answer;
}

// ---- A wrapped file that records what reaches it ----

class WrappedFile : public FileIO {
 public:
  // The wrapped file is owned by the SnapshottedFile, so a test keeps its own shared_ptr to this
  // record. The counts stay readable whatever happens to the wrapped file.
  struct Record {
    int opens = 0;
    int closes = 0;
    // Counts MaybeReconfigure and ReconfigureAsync together, so one call of each adds 2.
    int reconfigures = 0;
    // Whether every underlay handle was already gone when Close came.
    bool underlay_gone_at_close = false;
    // Asked from inside Close. May be left empty, in which case underlay_gone_at_close stays
    // false.
    std::function<bool()> underlay_gone;
    // Runs inside OpenWithPrefetch (the snapshotted file's exclusive lock is held).
    std::function<void()> on_open;
  };

  // The flags are fixed for the object's lifetime, so a SnapshottedFile may read them once and
  // keep the values.
  WrappedFile(std::string global_file_id, std::shared_ptr<Record> record, bool external = false,
              bool erasure_coded = false)
      : global_file_id_(std::move(global_file_id)),
        record_(std::move(record)),
        external_(external),
        erasure_coded_(erasure_coded) {}

  // Ignores its arguments, the prefetch callback included: only the call itself is recorded.
  void OpenWithPrefetch(uint32_t, const pbrpc::openResponse&, bool,
                        const std::shared_ptr<OpenFileInfo>&, bool,
                        std::function<void()>) override {
    // Counted before the hook runs, so an open that is still blocked in the hook is already
    // included.
    ++record_->opens;
    if (record_->on_open) record_->on_open();
  }
  void Close() override {
    ++record_->closes;
    // The first operand tests whether a hook is set; calling an empty std::function would throw.
    // The result is overwritten on each Close, so the last one counts.
    record_->underlay_gone_at_close = record_->underlay_gone && record_->underlay_gone();
  }
  void MaybeReconfigure(const pbrpc::FileLayout&) override { ++record_->reconfigures; }
  void ReconfigureAsync(const pbrpc::FileLayout&) override { ++record_->reconfigures; }
  // Returns a reference to a const member, so it stays valid and keeps the same address as long as
  // this object lives.
  const std::string& GetGlobalFileId() override { return global_file_id_; }
  bool IsExternalFile() override { return external_; }
  bool IsErasureCoded() override { return erasure_coded_; }
  // The text does not depend on external_. An empty URL for a file that is not external must
  // therefore come from the SnapshottedFile itself.
  std::string GetExternalUrl() override { return "https://objects.example/data"; }

  // Not reached by these tests.
  // clang-format off
  void Reopen(uint32_t, const pbrpc::openResponse&, const FileSizeRecord&, const std::shared_ptr<OpenFileInfo>&) override { Unexpected(); }
  int32_t Read(ReadResultView*, const Range&, bool, const FileIoCallback&, uint64_t, BlockMarkerView*) override { Unexpected(); }
  int64_t Write(const char*, const Range&, bool, bool, const FileIoCallback&, bool, bool, const std::optional<int64_t>&, uint64_t) override { Unexpected(); }
  void Merge(const Range&, int64_t) override { Unexpected(); }
  void Truncate(int64_t, bool) override { Unexpected(); }
  void Truncate(int64_t, int64_t) override { Unexpected(); }
  void Sync(bool) override { Unexpected(); }
  void Flush(bool) override { Unexpected(); }
  void DeleteData() override { Unexpected(); }
  osd::StorageService* GetLockingOsdClient() override { Unexpected(); }
  FileSizeRecord GetFileSizeRecord() override { Unexpected(); }
  void UpdateFileSizeFromStorage() override { Unexpected(); }
  void Reconfigure(const pbrpc::openResponse&) override { Unexpected(); }
  void CatchUpAll() override { Unexpected(); }
  void CatchUp(int64_t, std::vector<int32_t>*) override { Unexpected(); }
  void GetRebuildState(int64_t, google::protobuf::Message*) override { Unexpected(); }
  void RebuildObject(int64_t, int64_t, int64_t) override { Unexpected(); }
  void RebuildStripes(int64_t, int64_t) override { Unexpected(); }
  int64_t ConvertEcEncryption(int64_t) override { Unexpected(); }
  void CheckConsistencyAndRepair(int64_t) override { Unexpected(); }
  void UpdateEcState() override { Unexpected(); }
  void OnLockAcquired() override { Unexpected(); }
  int64_t SetModificationTime(int64_t) override { Unexpected(); }
  bool GetClientXattr(const std::string&, std::string*) override { Unexpected(); }
  int32_t GetChangedObjects(int64_t*, int64_t*, int32_t, uint8_t*, int32_t) override { Unexpected(); }
  int64_t GetObjectSize() override { Unexpected(); }
  int32_t GetNumberOfStripes() override { Unexpected(); }
  void ResetDeferredWriteback() override { Unexpected(); }
  bool SizeRepairedOnOpen() override { Unexpected(); }
  int64_t ValidateFileSize() override { Unexpected(); }
  void SetPrefetchHint(uint64_t) override { Unexpected(); }
  void Freeze() override { Unexpected(); }
  int64_t ReadDirtyAndDiscard(const Range&, ReadResultView*, BlockMarker*) override { Unexpected(); }
  void SetExternalLocationDetails(const std::string&, int64_t) override { Unexpected(); }
  void ReleaseHandleState(uint64_t) override { Unexpected(); }
  // clang-format on

 private:
  // Being noreturn lets the overrides that have a result call it without a return statement. The
  // failure is recorded before the throw, so the test still fails if the code under test catches
  // the exception.
  [[noreturn]] static void Unexpected() {
    ADD_FAILURE() << "unexpected call of the wrapped file";
    throw KelvaneException("unexpected call of the wrapped file");
  }

  const std::string global_file_id_;
  const std::shared_ptr<Record> record_;
  const bool external_;
  const bool erasure_coded_;
};

// The underlay that the process's open-file table records for the open file `global_file_id`;
// "<not listed>" when the table has no record of it.
std::string ListedUnderlay(const std::string& global_file_id) {
  // The null check keeps a file without a record apart from a listed file whose underlay id is
  // empty.
  std::shared_ptr<OpenFileInfo> record =
      OpenFileTableStatusPage::GetInstance()->FindFile(global_file_id);
  return record == nullptr ? "<not listed>" : record->underlay_file_id();
}

// ---- The two static functions ----

TEST(SnapshottedFileTest, UnderlayAnswerIsTheNearestUnderlayWithTheRestOfTheChain) {
  // Overlay 7 lies over 5, 3 and 2. In the derived answer 5 becomes the main file, and 3 and 2
  // remain as its underlays.
  pbrpc::openResponse overlay = Answer(7, {5, 3, 2});
  *overlay.mutable_encryption_context() = EncryptionOf(pbrpc::AES_XTS_256);
  // The key owners are USER, SYSTEM, USER, so a copy shifted by one shows. The correct remainder
  // for 3 and 2 is SYSTEM, USER; taking entries 0 and 1 instead would give USER, SYSTEM.
  for (int i = 0; i < 3; ++i) {
    pbrpc::FileEncryptionContext* context = overlay.add_underlay_encryption_context();
    context->set_file_encryption_method(pbrpc::AES_XTS_256);
    context->set_key_owner(i == 1 ? pbrpc::FileEncryptionContext::SYSTEM
                                  : pbrpc::FileEncryptionContext::USER);
  }
  // These three fields are set on the overlay but not on the expected message, so the comparison
  // fails if any of them is passed on to the underlay.
  overlay.set_has_special_capabilites(true);
  overlay.mutable_effective_io_policy();
  overlay.set_issued_truncate_epoch(4);

  const pbrpc::openResponse underlay = SnapshottedFile::BuildUnderlayOpenResponse(overlay);

  pbrpc::openResponse expected;
  *expected.mutable_file_storage_descriptor() = overlay.underlay_file_storage_descriptor(0);
  *expected.mutable_stat() = overlay.underlay_stat(0);
  *expected.mutable_encryption_context() = overlay.underlay_encryption_context(0);
  // Starts at 1 because entry 0 of each list has moved up to describe the main file.
  for (int i = 1; i < 3; ++i) {
    *expected.add_underlay_file_storage_descriptor() = overlay.underlay_file_storage_descriptor(i);
    *expected.add_underlay_stat() = overlay.underlay_stat(i);
    *expected.add_underlay_encryption_context() = overlay.underlay_encryption_context(i);
  }
  // Comparing the serialized bytes also finds a field that was set but should not have been, which
  // a check of chosen fields would pass over.
  EXPECT_EQ(underlay.SerializeAsString(), expected.SerializeAsString())
      << underlay.ShortDebugString();
}

// What counts is whether the overlay's context has a method, not whether the context exists. The
// underlay descriptors and stats are handed down in each case, encrypted or not.
TEST(SnapshottedFileTest, UnderlayAnswerCarriesEncryptionOnlyWhenTheOverlayNamesAMethod) {
  const struct {
    const char* name;
    bool overlay_context;
    bool overlay_method;
    int underlay_contexts;
    bool expect_encryption;
  } kCases[] = {
      {"no overlay context", false, false, 2, false},
      {"overlay context without method", true, false, 2, false},
      {"overlay method", true, true, 2, true},
      // The service may send no underlay contexts at all: nothing to copy, nothing to crash on.
      {"overlay method, no underlay contexts", true, true, 0, false},
  };
  for (const auto& c : kCases) {
    pbrpc::openResponse overlay = Answer(9, {8, 6});
    if (c.overlay_context) {
      // Setting only the key owner makes the context present while its method stays unset, which
      // is what the second case needs.
      overlay.mutable_encryption_context()->set_key_owner(pbrpc::FileEncryptionContext::USER);
      if (c.overlay_method) {
        overlay.mutable_encryption_context()->set_file_encryption_method(pbrpc::AES_XTS_256);
      }
    }
    for (int i = 0; i < c.underlay_contexts; ++i) {
      *overlay.add_underlay_encryption_context() = EncryptionOf(pbrpc::AES_XTS_256);
    }
    const pbrpc::openResponse underlay = SnapshottedFile::BuildUnderlayOpenResponse(overlay);
    EXPECT_EQ(underlay.has_encryption_context(), c.expect_encryption) << c.name;
    // Of the two contexts, for files 8 and 6, the first becomes the underlay's own and one is left
    // for the rest of the chain.
    EXPECT_EQ(underlay.underlay_encryption_context_size(), c.expect_encryption ? 1 : 0) << c.name;
    EXPECT_EQ(underlay.file_storage_descriptor().access_capability().global_file_id(), "vol:8")
        << c.name;
    // Stops the test before the next line would index an empty list.
    ASSERT_EQ(underlay.underlay_stat_size(), 1) << c.name;
    EXPECT_EQ(underlay.underlay_stat(0).file_id(), 6) << c.name;
  }
}

// Without underlays segment 0 decides, so mixed sizes are accepted. With an underlay the segments
// must agree on one effective size: {8192, 0, 8192} over a descriptor size of 8192 passes because
// the empty segment also resolves to 8192, while {4096, 8192} is refused. An external location
// yields 8 MiB before the layout matters.
TEST(SnapshottedFileTest, EffectiveBlockSize) {
  const struct {
    const char* name;
    pbrpc::FileStorageDescriptor descriptor;
    bool external;
    bool with_underlay;
    int32_t expected;  // 0: refused
    const char* refusal;
  } kCases[] = {
      {"segment's own format", Descriptor("vol:1", 4096, {8192}), false, false, 8192, ""},
      {"descriptor's format", Descriptor("vol:1", 16384, {0}), false, false, 16384, ""},
      {"external location whatever the layout", Descriptor("vol:1", 4096, {4096}), true, false,
       8 * 1024 * 1024, ""},
      {"external location without layout", pbrpc::FileStorageDescriptor(), true, true,
       8 * 1024 * 1024, ""},
      {"mixed sizes without underlay: segment 0", Descriptor("vol:1", 4096, {8192, 0}), false,
       false, 8192, ""},
      {"one size with underlay", Descriptor("vol:1", 8192, {8192, 0, 8192}), false, true, 8192, ""},
      {"mixed sizes with underlay", Descriptor("vol:1", 4096, {4096, 8192}), false, true, 0,
       "segment_block_size == block_size has failed: Cannot create overlay with heterogen "
       "block sizes: "},
      {"no segment", Descriptor("vol:1", 4096, {}), false, false, 0, "has failed"},
  };
  for (const auto& c : kCases) {
    // Answer supplies only the underlay lists and the stat here; its descriptor is replaced by the
    // one from the table.
    pbrpc::openResponse answer =
        Answer(1, c.with_underlay ? std::vector<int64_t>{2} : std::vector<int64_t>{});
    *answer.mutable_file_storage_descriptor() = c.descriptor;
    // Setting the id makes the external location present, and that is what turns the case into an
    // external file.
    if (c.external) answer.mutable_external_location()->set_location_id("bucket");
    if (c.expected != 0) {
      EXPECT_EQ(SnapshottedFile::GetEffectiveBlockSize(answer), c.expected) << c.name;
      continue;
    }
    try {
      SnapshottedFile::GetEffectiveBlockSize(answer);
      // Reached only when the call returned a value. The failure is recorded and the loop goes on
      // to the next case.
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const KelvaneException& e) {
      // Searches for a part of the message, since the table holds only the stable text and not the
      // details that follow it.
      EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos)
          << c.name << ": " << e.what();
    }
  }
}

// ---- Open with a recording volume ----

class SnapshottedFileWrapperTest : public ::testing::Test {
 protected:
  SnapshottedFileWrapperTest() = default;

  // The new file takes ownership of its wrapped file but only borrows volume_, so it must be
  // destroyed before the fixture. Files made in one test share record_, and their counts add up.
  std::unique_ptr<SnapshottedFile> MakeFile(const std::string& global_file_id,
                                            bool external = false, bool erasure_coded = false) {
    return std::make_unique<SnapshottedFile>(
        std::make_unique<WrappedFile>(global_file_id, record_, external, erasure_coded), &volume_,
        /*credentials_holder=*/nullptr, /*file_info=*/nullptr, /*mrc_service=*/nullptr,
        /*factory=*/nullptr, /*lock_manager=*/nullptr, /*file_size_updater=*/nullptr,
        /*direct_io_requested=*/false, /*validation_mode=*/0, PagecacheStoreFunction(),
        SnapshottedFile::LinkCallback());
  }

  // Opens read-write, without file info and without a prefetch callback. Calling it again on the
  // same file is a reopen; no Close is needed in between.
  static void Open(SnapshottedFile* file, const pbrpc::openResponse& answer) {
    file->OpenWithPrefetch(pbrpc::SYSTEM_V_FCNTL_H_O_RDWR, answer, /*may_retry_open=*/false,
                           nullptr, /*preopen_prefetch=*/false, {});
  }

  // The text of what the open threw; empty when it did not throw.
  static std::string OpenError(SnapshottedFile* file, const pbrpc::openResponse& answer) {
    // Catches only KelvaneException and what derives from it. Any other type leaves this method
    // and fails the test.
    try {
      Open(file, answer);
    } catch (const KelvaneException& e) {
      return e.what();
    }
    return "";
  }

  testing::RecordingVolume volume_;
  // GoogleTest builds a new fixture for each test, so the counts start at zero.
  std::shared_ptr<WrappedFile::Record> record_ = std::make_shared<WrappedFile::Record>();
};

TEST_F(SnapshottedFileWrapperTest, AnswerWithoutUnderlaysOpensOnlyTheWrappedFile) {
  auto file = MakeFile("vol:7");
  Open(file.get(), Answer(7, {}));
  EXPECT_EQ(record_->opens, 1);
  EXPECT_FALSE(file->has_underlay());
  // -1 is the value that stands for no read-through.
  EXPECT_EQ(file->read_through_limit(), -1);
  // The volume is not even asked for a file when the answer lists no underlay.
  EXPECT_EQ(volume_.count("GetFileInfoOrCreate"), 0);
}

TEST_F(SnapshottedFileWrapperTest, UnderlayIsOpenedReadOnlyAsAHandleOfItsOwn) {
  // The volume lists every file it opens.
  const std::shared_ptr<OpenFileInfo> listed =
      OpenFileTableStatusPage::GetInstance()->RegisterOpenFile("vol:7", 0, std::nullopt, false,
                                                               {});
  auto file = MakeFile("vol:7");
  // Passes 2 blocks instead of the default 3, so the limit checked below must come from this
  // argument.
  Open(file.get(), Answer(7, {5, 3}, 2 * kBlock));

  EXPECT_TRUE(file->has_underlay());
  EXPECT_EQ(file->read_through_limit(), 2 * kBlock);
  const std::optional<testing::FileInfoRecord> underlay = volume_.file_info("vol:5");
  // Must hold before the lines below look into the optional, since dereferencing an empty one is
  // undefined.
  ASSERT_TRUE(underlay.has_value());
  EXPECT_EQ(underlay->file_name, "unknown file name");
  EXPECT_FALSE(underlay->deferred_writeback);
  EXPECT_FALSE(underlay->preopen);
  // Open asked for read-write access to the overlay, so a read-only flag here shows that the mode
  // is not handed down.
  EXPECT_EQ(underlay->handle_flags, std::vector<uint32_t>{pbrpc::SYSTEM_V_FCNTL_H_O_RDONLY});
  EXPECT_EQ(underlay->handle_preopen, std::vector<bool>{false});
  // Only the nearest underlay is opened here; it opens the next one itself.
  EXPECT_FALSE(volume_.file_info("vol:3").has_value());
  EXPECT_EQ(ListedUnderlay("vol:7"), "vol:5");
}

// The overlay is opened with preopen_prefetch set, yet its underlay's handle must be an ordinary
// one with the flag off.
TEST_F(SnapshottedFileWrapperTest, PreOpenStillGetsAnUnderlayHandle) {
  auto file = MakeFile("vol:7");
  file->OpenWithPrefetch(pbrpc::SYSTEM_V_FCNTL_H_O_RDONLY, Answer(7, {5}), false, nullptr,
                         /*preopen_prefetch=*/true, [] {});
  EXPECT_TRUE(file->has_underlay());
  EXPECT_EQ(volume_.file_info("vol:5")->handle_preopen, std::vector<bool>{false});
}

TEST_F(SnapshottedFileWrapperTest, ReopenReplacesTheUnderlayHandleAndDropsItWhenNoneIsNamed) {
  auto file = MakeFile("vol:7");
  Open(file.get(), Answer(7, {5}));
  // Opens again without a Close: the handle on 5 has to be replaced by one on 4, and the limit
  // goes from 3 blocks to 5.
  Open(file.get(), Answer(7, {4}, 5 * kBlock));
  // The entries are pointers to the volume's records, so reading destroyed through them after the
  // third open shows the later state.
  auto handles = volume_.handles();
  ASSERT_EQ(handles.size(), 2u);
  EXPECT_TRUE(handles[0]->destroyed);
  EXPECT_FALSE(handles[1]->destroyed);
  EXPECT_EQ(file->read_through_limit(), 5 * kBlock);

  // The current answer names no underlay: the old one must not serve reads any more.
  Open(file.get(), Answer(7, {}));
  EXPECT_TRUE(handles[1]->destroyed);
  EXPECT_FALSE(file->has_underlay());
  EXPECT_EQ(file->read_through_limit(), -1);
}

// Each case spoils one thing in an otherwise valid answer with N = 2 underlays. The open must then
// throw the matching text, log the throw once, leave no underlay behind and keep the signature out
// of both message and log. One encryption context, for example, fails because the list may hold 2
// entries or none.
TEST_F(SnapshottedFileWrapperTest, BrokenAnswersFailTheOpenWithoutEndingTheProcess) {
  const struct {
    const char* name;
    // Applied to an answer built anew for each case, so the edits do not pile up.
    std::function<void(pbrpc::openResponse*)> edit;
    const char* text;
  } kCases[] = {
      {"stat list shorter",
       [](pbrpc::openResponse* a) { a->mutable_underlay_stat()->RemoveLast(); },
       "open_response.underlay_file_storage_descriptor_size() == N && "
       "(open_response.underlay_encryption_context_size() == N || "
       "open_response.underlay_encryption_context_size() == 0) && "
       "open_response.underlay_stat_size() == N has failed: "},
      {"one encryption context for two underlays",
       [](pbrpc::openResponse* a) {
         *a->add_underlay_encryption_context() = EncryptionOf(pbrpc::AES_XTS_256);
       },
       "underlay_stat_size() == N has failed: "},
      {"no read-through limit",
       [](pbrpc::openResponse* a) {
         a->mutable_stat()->mutable_system_attrs()->clear_read_through_limit();
       },
       "system_attrs.has_read_through_limit() has failed: "},
      {"zero block size",
       [](pbrpc::openResponse* a) {
         // The only segment has no format of its own, so zeroing the descriptor's block size makes
         // the effective block size 0.
         a->mutable_file_storage_descriptor()->mutable_on_disk_format()->set_block_size_bytes(0);
       },
       "block_size_ > 0 has failed: "},
      {"the file is its own underlay",
       [](pbrpc::openResponse* a) {
         // Entry 1 is the farther underlay, which shows that the check for repeated ids looks past
         // the nearest one.
         a->mutable_underlay_file_storage_descriptor(1)
             ->mutable_access_capability()
             ->set_global_file_id("vol:7");
       },
       "has failed: "},
      {"an underlay named twice",
       [](pbrpc::openResponse* a) {
         // Turns the chain 5, 3 into 5, 5.
         a->mutable_underlay_file_storage_descriptor(1)
             ->mutable_access_capability()
             ->set_global_file_id("vol:5");
       },
       "has failed: "},
  };
  for (const auto& c : kCases) {
    auto file = MakeFile("vol:7");
    pbrpc::openResponse answer = Answer(7, {5, 3});
    // A recognisable value in the capability, searched for below in the exception text and in the
    // log.
    answer.mutable_file_storage_descriptor()->mutable_access_capability()->set_signature("s3cr3t");
    c.edit(&answer);
    // Created inside the loop, so the counts below cover this case alone.
    testing::LogCapture log;
    const std::string error = OpenError(file.get(), answer);
    EXPECT_NE(error.find(c.text), std::string::npos) << c.name << ": " << error;
    EXPECT_EQ(error.find("s3cr3t"), std::string::npos) << c.name << ": " << error;
    EXPECT_EQ(log.Count("Throwing as "), 1) << c.name;
    EXPECT_EQ(log.Count("s3cr3t"), 0) << c.name;
    EXPECT_FALSE(file->has_underlay()) << c.name;
  }
  // The volume is shared by the cases, so zero means that each bad answer was refused before any
  // underlay was requested.
  EXPECT_EQ(volume_.count("GetFileInfoOrCreate"), 0);
}

TEST_F(SnapshottedFileWrapperTest, CachedFlagsComeFromTheWrappedFile) {
  EXPECT_TRUE(MakeFile("vol:1", /*external=*/true)->IsExternalFile());
  EXPECT_FALSE(MakeFile("vol:1", /*external=*/true)->IsErasureCoded());
  EXPECT_TRUE(MakeFile("vol:1", false, /*erasure_coded=*/true)->IsErasureCoded());
  // With no wrapped file to ask, both flags must fall back to false and not dereference the null
  // pointer.
  SnapshottedFile bare(nullptr, &volume_, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                       false, 0, PagecacheStoreFunction(), SnapshottedFile::LinkCallback());
  EXPECT_FALSE(bare.IsExternalFile());
  EXPECT_FALSE(bare.IsErasureCoded());
}

TEST_F(SnapshottedFileWrapperTest, ExternalUrlWithoutAWrappedFileIsEmptyAndLogged) {
  SnapshottedFile bare(nullptr, &volume_, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                       false, 0, PagecacheStoreFunction(), SnapshottedFile::LinkCallback());
  testing::LogCapture log;
  EXPECT_EQ(bare.GetExternalUrl(), "");
  // Has nothing to pass the location to, so the call only leaves a log line; it must not throw or
  // crash.
  bare.SetExternalLocationDetails("https://objects.example/new", 1);
  EXPECT_EQ(log.Count("Unknown external URL. FileIO not initialized."), 1);
  EXPECT_EQ(log.Count("Cannot set external URL. FileIO not initialized."), 1);

  // The wrapped file returns the same text in both calls. Only its external flag differs, and that
  // decides whether the URL is passed on.
  EXPECT_EQ(MakeFile("vol:1", /*external=*/true)->GetExternalUrl(), "https://objects.example/data");
  // A plain file has no URL: refused without ending the process.
  EXPECT_EQ(MakeFile("vol:1")->GetExternalUrl(), "");
}

TEST_F(SnapshottedFileWrapperTest, DirtyDataCannotBeReadAndDiscarded) {
  auto file = MakeFile("vol:1");
  try {
    // The wrapped file's own version of this call would report a failure and throw another text,
    // so the refusal expected below has to come from the SnapshottedFile without forwarding. The
    // null outputs must not be touched either.
    file->ReadDirtyAndDiscard(Range{0, kBlock}, nullptr, nullptr);
    ADD_FAILURE() << "not refused";
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(e.posix_errno(), EIO);
    EXPECT_STREQ(e.what(), "Operation is not implemented");
  }
}

TEST_F(SnapshottedFileWrapperTest, LayoutUpdatesGiveUpWhileAnOpenHoldsTheFile) {
  auto file = MakeFile("vol:7");
  // Two promises fix the order of the threads: `entered` tells the test that the opener is inside
  // the open with the lock held, and `release` lets the opener go on.
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Refers to locals of this test and can run only once, because setting a promise a second time
  // throws. It is therefore removed before the file is used again.
  record_->on_open = [&] {
    entered.set_value();
    released.wait();
  };
  std::thread opener([&] { Open(file.get(), Answer(7, {})); });
  // Without this wait the layout updates might run before the opener has the lock, and would then
  // reach the wrapped file.
  entered.get_future().wait();
  // Both calls must return at once. If they waited for the lock the test would hang, as the opener
  // is released only further down.
  file->MaybeReconfigure(pbrpc::FileLayout());
  file->ReconfigureAsync(pbrpc::FileLayout());
  EXPECT_EQ(record_->reconfigures, 0);
  // Has to come before the join, since the opener waits for it.
  release.set_value();
  opener.join();

  record_->on_open = nullptr;
  file->MaybeReconfigure(pbrpc::FileLayout());
  file->ReconfigureAsync(pbrpc::FileLayout());
  // Exactly 2, not 4: the updates given up during the open were dropped and not kept for later.
  EXPECT_EQ(record_->reconfigures, 2);
}

TEST_F(SnapshottedFileWrapperTest, CloseClosesTheUnderlayBeforeTheWrappedFile) {
  auto file = MakeFile("vol:7");
  Open(file.get(), Answer(7, {5}));
  auto handles = volume_.handles();
  ASSERT_EQ(handles.size(), 1u);
  // Holds its own copy of the handle's record, so the wrapped file can ask from inside its Close
  // whether the underlay handle is gone. Closing in the other order would leave
  // underlay_gone_at_close false.
  record_->underlay_gone = [counts = handles[0]] { return counts->destroyed; };
  file->Close();
  EXPECT_EQ(record_->closes, 1);
  EXPECT_TRUE(record_->underlay_gone_at_close);
  EXPECT_FALSE(file->has_underlay());
}

TEST_F(SnapshottedFileWrapperTest, GlobalFileIdIsTheWrappedFilesAndStaysValid) {
  auto file = MakeFile("vol:7");
  const std::string& first = file->GetGlobalFileId();
  const std::string& second = file->GetGlobalFileId();
  EXPECT_EQ(first, "vol:7");
  // Equal addresses show that the reference points to a stored string and not to one built for
  // each call.
  EXPECT_EQ(&first, &second);
}

// ---- Open over the stand-in services, through real file information ----

class SnapshottedFileOpenTest : public testing::FileInfoFixture {
 protected:
  SnapshottedFileOpenTest() = default;

  // The answer the metadata service gives for an existing file `name`, made now.
  pbrpc::openResponse AnswerOf(const std::string& name, int segments = 1) {
    // Creates the file and returns its plain answer without underlays. Tests use such answers as
    // entries of another file's underlay list and as the source of its id.
    testing::PlainFileSetup setup =
        ExistingFile(name, testing::MakeLayout(segments, 1024 * 1024, 1, 1, 128 * 1024, kBlock,
                                               /*open_ended=*/true));
    setup.open_flags = pbrpc::SYSTEM_V_FCNTL_H_O_RDONLY;
    uint32_t flags = 0;
    return FetchOpenAnswer(setup, &flags);
  }

  // A read-only open of the existing file `name` whose answer lists `underlays`, nearest
  // first, below `limit`.
  testing::PlainFileSetup OverlaySetup(const std::string& name,
                                       std::vector<pbrpc::openResponse> underlays, int64_t limit,
                                       int segments = 1) {
    testing::PlainFileSetup setup =
        ExistingFile(name, testing::MakeLayout(segments, 1024 * 1024, 1, 1, 128 * 1024, kBlock,
                                               /*open_ended=*/true));
    setup.open_flags = pbrpc::SYSTEM_V_FCNTL_H_O_RDONLY;
    // The edit owns its copy of the underlay answers, because it runs after this method has
    // returned and its parameters are gone.
    setup.edit_answer = [underlays = std::move(underlays), limit](pbrpc::openResponse* answer) {
      AddUnderlays(answer, underlays, limit);
    };
    return setup;
  }

  static void AddUnderlays(pbrpc::openResponse* answer,
                           const std::vector<pbrpc::openResponse>& underlays, int64_t limit) {
    // Appends without clearing, so a caller that reuses an answer must empty both lists first. The
    // limit is overwritten even when `underlays` is empty. Encryption contexts are left out, which
    // the open accepts for any number of underlays.
    for (const pbrpc::openResponse& underlay : underlays) {
      *answer->add_underlay_file_storage_descriptor() = underlay.file_storage_descriptor();
      *answer->add_underlay_stat() = underlay.stat();
    }
    answer->mutable_stat()->mutable_system_attrs()->set_read_through_limit(limit);
  }

  static std::string IdOf(const pbrpc::openResponse& answer) {
    return answer.file_storage_descriptor().access_capability().global_file_id();
  }

  // The snapshotted file of an open file; null when the file is not open.
  std::shared_ptr<FileIO> FileIOOf(const std::string& global_file_id) {
    std::shared_ptr<FileInfo> info = volume().FileInfoFor(global_file_id);
    // The returned pointer shares ownership of the FileIO, so tests let go of it before they close
    // the handle.
    return info->GetFileIO();
  }
  static SnapshottedFile* Snapshotted(const std::shared_ptr<FileIO>& file_io) {
    // Gives null for a null pointer as well as for another kind of FileIO, so one ASSERT_NE covers
    // both.
    return dynamic_cast<SnapshottedFile*>(file_io.get());
  }
};

TEST_F(SnapshottedFileOpenTest, AnswerWithoutUnderlaysLeavesNoUnderlay) {
  std::unique_ptr<FileHandle> handle = OpenHandle(OverlaySetup("plain", {}, 0));
  ASSERT_NE(handle, nullptr);
  std::shared_ptr<FileIO> file_io = FileIOOf(IdOf(last_answer()));
  ASSERT_NE(Snapshotted(file_io), nullptr);
  // The edit set a limit, but without underlays nothing reads through.
  EXPECT_FALSE(Snapshotted(file_io)->has_underlay());
  EXPECT_EQ(Snapshotted(file_io)->read_through_limit(), -1);
  // Gives up the test's own reference so that it does not keep the FileIO alive through the Close.
  file_io.reset();
  handle->Close();
}

TEST_F(SnapshottedFileOpenTest, TwoUnderlaysOpenAChainOfSnapshottedFiles) {
  const pbrpc::openResponse oldest = AnswerOf("oldest");
  // Not const, because its limit must be set before OverlaySetup copies the stat. The middle file
  // is opened with `oldest` below it, and an answer with underlays but no limit is refused.
  pbrpc::openResponse middle = AnswerOf("middle");
  // The middle version has underlays of its own: its stat carries its read-through limit.
  middle.mutable_stat()->mutable_system_attrs()->set_read_through_limit(2 * kBlock);

  std::unique_ptr<FileHandle> handle =
      OpenHandle(OverlaySetup("current", {middle, oldest}, 5 * kBlock));
  ASSERT_NE(handle, nullptr);
  const std::string current_id = IdOf(last_answer());
  {
    // The inner block ends the life of these three references before the handle is closed.
    std::shared_ptr<FileIO> current = FileIOOf(current_id);
    std::shared_ptr<FileIO> middle_io = FileIOOf(IdOf(middle));
    std::shared_ptr<FileIO> oldest_io = FileIOOf(IdOf(oldest));
    ASSERT_NE(Snapshotted(current), nullptr);
    ASSERT_NE(Snapshotted(middle_io), nullptr) << "the nearest underlay is not open";
    ASSERT_NE(Snapshotted(oldest_io), nullptr) << "the nearest underlay did not open the next";
    EXPECT_TRUE(Snapshotted(current)->has_underlay());
    EXPECT_EQ(Snapshotted(current)->read_through_limit(), 5 * kBlock);
    EXPECT_TRUE(Snapshotted(middle_io)->has_underlay());
    // The middle file uses the limit from its own stat, 2 blocks, and not the 5 blocks of the file
    // above it.
    EXPECT_EQ(Snapshotted(middle_io)->read_through_limit(), 2 * kBlock);
    EXPECT_FALSE(Snapshotted(oldest_io)->has_underlay());
    EXPECT_EQ(Snapshotted(oldest_io)->read_through_limit(), -1);
    EXPECT_EQ(middle_io->GetGlobalFileId(), IdOf(middle));
  }
  // Each table record names only the nearest underlay, so the chain is followed one link at a
  // time.
  EXPECT_EQ(ListedUnderlay(current_id), IdOf(middle));
  EXPECT_EQ(ListedUnderlay(IdOf(middle)), IdOf(oldest));

  // Closing the overlay closes the whole chain.
  handle->Close();
  handle.reset();
  // Exactly one close per underlay: closing the handle and then destroying it must not close the
  // chain twice.
  EXPECT_EQ(volume().count("CloseFile " + IdOf(middle)), 1u);
  EXPECT_EQ(volume().count("CloseFile " + IdOf(oldest)), 1u);
}

TEST_F(SnapshottedFileOpenTest, ReopenReplacesTheUnderlayAndClosesTheEarlierOne) {
  const pbrpc::openResponse first = AnswerOf("first");
  const pbrpc::openResponse second = AnswerOf("second");
  std::unique_ptr<FileHandle> handle = OpenHandle(OverlaySetup("overlay", {first}, kBlock));
  ASSERT_NE(handle, nullptr);
  // A copy of the overlay's latest answer, so the reopen names the same file and differs only in
  // its underlay and limit.
  pbrpc::openResponse answer = last_answer();
  // Both lists are emptied together; if their lengths differed the open would be refused.
  answer.clear_underlay_file_storage_descriptor();
  answer.clear_underlay_stat();
  AddUnderlays(&answer, {second}, 4 * kBlock);
  {
    std::shared_ptr<FileIO> file_io = FileIOOf(IdOf(answer));
    ASSERT_NE(Snapshotted(file_io), nullptr);
    // Calls the FileIO directly, so the handle stays open while the underlay beneath it is
    // exchanged.
    file_io->OpenWithPrefetch(pbrpc::SYSTEM_V_FCNTL_H_O_RDONLY, answer, false, nullptr, false,
                              nullptr);
    EXPECT_EQ(Snapshotted(file_io)->read_through_limit(), 4 * kBlock);
  }
  // The earlier underlay is closed by the reopen itself, while the overlay is still in use; the
  // new one stays open until the overlay's handle closes.
  EXPECT_EQ(volume().count("CloseFile " + IdOf(first)), 1u);
  EXPECT_EQ(volume().count("CloseFile " + IdOf(second)), 0u);
  EXPECT_NE(FileIOOf(IdOf(second)), nullptr);
  handle->Close();
  handle.reset();
  EXPECT_EQ(volume().count("CloseFile " + IdOf(second)), 1u);
}

TEST_F(SnapshottedFileOpenTest, OverlayWithHeterogeneousBlockSizesIsRefused) {
  const pbrpc::openResponse underlay = AnswerOf("under");
  // Needs both the underlay and a second segment, since mixed block sizes are refused only when
  // there is something to read through to.
  testing::PlainFileSetup setup = OverlaySetup("mixed", {underlay}, kBlock, /*segments=*/2);
  // Wraps the edit that adds the underlay. The capture copies the old function before the
  // assignment replaces it, so the new edit calls the old one and not itself.
  setup.edit_answer = [edit = setup.edit_answer](pbrpc::openResponse* answer) {
    edit(answer);
    pbrpc::Segment* second =
        answer->mutable_file_storage_descriptor()->mutable_file_layout()->mutable_segment(1);
    *second->mutable_on_disk_format() =
        answer->file_storage_descriptor().file_layout().segment(0).on_disk_format();
    *second->mutable_distribution() =
        answer->file_storage_descriptor().file_layout().segment(0).distribution();
    // Segment 1 now equals segment 0 except for its block size, 8192 against 4096, which leaves
    // the size as the one difference that can cause the refusal.
    second->mutable_on_disk_format()->set_block_size_bytes(2 * kBlock);
  };
  // Filled in by the attempt, so the file's state can still be examined after the open has failed
  // and no handle exists.
  std::shared_ptr<FileInfo> info;
  std::unique_ptr<FileHandle> handle = TryOpenHandle(setup, &info, UserCredentialsOf("alice"));
  EXPECT_EQ(handle, nullptr);
  EXPECT_NE(handle_exception().find("Cannot create overlay with heterogen block sizes"),
            std::string::npos)
      << handle_exception();
  // Nothing of the refused overlay stays open, its underlay included.
  EXPECT_EQ(info->GetFileIO(), nullptr);
  EXPECT_EQ(FileIOOf(IdOf(underlay)), nullptr);
}

}  // namespace snapshotted_file_test
}  // namespace kelvane

#include "posix/directory_handle.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/kelvane_exception.h"
#include "metrics/histogram_metric.h"
#include "metrics/metric_registry.h"
#include "posix/adapter_fixture.h"
#include "posix/operation_frame.h"
#include "posix/posix_helper.h"
#include "testing/metric_values.h"
#include "testing/registration_checks.h"
#include "time/clock.h"
#include "volume/inode_operations.h"

namespace kelvane {
namespace directory_handle_test {

// One entry as the filler saw it.
struct Handed {
  std::string name;
  // Kept apart from the string, since the filler gets a null pointer for an entry without UUID and
  // that must not look like an empty one.
  bool has_uuid = false;
  std::string uuid;
  struct stat stbuf {};
  int64_t snapshot_version = 0;
  int64_t offset = 0;
  int64_t entry_validity_ms = 0;
  int64_t attribute_validity_ms = 0;
};

// A caller's buffer that holds `capacity` entries per readdir (-1: any number). Records what
// it took and what it was offered.
class Buffer {
 public:
  // One readdir: FillBuffer with the path adapter's conversion; returns the completion flag.
  bool Fill(DirectoryHandle* handle, int64_t offset, int capacity = -1, bool add_dotdot = false) {
    // The two per-call records start anew here, while all_taken_ keeps growing. TakenNames
    // therefore shows what several readdir calls delivered together, including duplicates.
    capacity_ = capacity;
    taken_now_.clear();
    offered_now_.clear();
    bool completed = true;  // FillBuffer must set it either way
    handle->FillBuffer(
        [](const char*, const pbrpc::Stat& stat, struct stat* out) {
          ConvertKelvaneStatToUnix(nullptr, stat, out);
        },
        offset,
        [this](const char* name, const char* uuid, const struct stat* stbuf, int64_t snapshot,
               int64_t entry_offset, int64_t entry_ms, int64_t attribute_ms) {
          // Copies the name, UUID and stat, because the record is inspected after the filler has
          // returned.
          Handed handed{name,     uuid != nullptr, uuid != nullptr ? uuid : "",
                        *stbuf,   snapshot,        entry_offset,
                        entry_ms, attribute_ms};
          // Recorded before the throw and the capacity check, so offered_now() also holds the
          // entry that was refused or failed.
          offered_now_.push_back(handed);
          // Disarmed before throwing, so that a retry at the same offset goes through.
          if (entry_offset == throw_at_offset_) {
            throw_at_offset_ = -1;
            throw std::runtime_error("caller's buffer failed");
          }
          // False tells the handle that the entry did not fit. With capacity 0 even the first
          // entry is refused; a capacity of -1 skips the check.
          if (capacity_ >= 0 && static_cast<int>(taken_now_.size()) >= capacity_) return false;
          taken_now_.push_back(handed);
          all_taken_.push_back(handed);
          return true;
        },
        add_dotdot, &completed);
    return completed;
  }

  // The next entry offered at `offset` makes the filler throw (once).
  void ThrowAt(int64_t offset) { throw_at_offset_ = offset; }

  const std::vector<Handed>& taken_now() const { return taken_now_; }
  const std::vector<Handed>& offered_now() const { return offered_now_; }
  std::vector<std::string> TakenNames() const {
    std::vector<std::string> names;
    for (const Handed& handed : all_taken_) names.push_back(handed.name);
    return names;
  }

 private:
  int capacity_ = -1;
  // -1 means disarmed; the handles under test hand out offsets from 0 upward.
  int64_t throw_at_offset_ = -1;
  std::vector<Handed> taken_now_;
  std::vector<Handed> offered_now_;
  std::vector<Handed> all_taken_;
};

// Fills in the POSIX attributes as well, because the conversion leaves the stat at zero without
// them and st_ino could not be checked.
pbrpc::DirectoryEntry MakeEntry(const std::string& name, int64_t file_id) {
  pbrpc::DirectoryEntry entry;
  entry.set_name(name);
  pbrpc::Stat* stat = entry.mutable_stbuf();
  stat->set_file_id(file_id);
  stat->mutable_posix_attrs()->set_mode(S_IFDIR | 0755);
  stat->mutable_posix_attrs()->set_size(4096);
  return entry;
}

// A fake process clock for the validity of full listings.
class FakeClockScope {
 public:
  explicit FakeClockScope(int64_t millis) {
    FakeClock::Install();
    FakeClock::SetMillis(millis);
  }
  // Runs also when a failed ASSERT leaves the test early, so the fake clock does not leak into
  // later tests. Copying is off because a copy would shut the clock down a second time.
  ~FakeClockScope() { FakeClock::Shutdown(); }
  FakeClockScope(const FakeClockScope&) = delete;
  FakeClockScope& operator=(const FakeClockScope&) = delete;
};

// The zlib CRC-32 check value: crc32("123456789").
constexpr uint32_t kCrc32Of123456789 = 0xCBF43926;

// The listing read at 1,000,000 ms is valid for 5000 ms. At 1,002,000 it is served from memory
// with 3000 ms left, and at 1,005,001, one millisecond past its end, it is read again.
TEST(FullDirectoryHandleTest, ReadsOncePerValidityAndRebuildsTheUuidMap) {
  FakeClockScope clock(1'000'000);
  int reads = 0;
  FullDirectoryHandle handle(
      file_id_t(1), [&reads](file_id_t directory_id, std::vector<pbrpc::DirectoryEntry>* entries,
                             int64_t* validity_ms, std::map<std::string, std::string>* uuids) {
        EXPECT_EQ(directory_id, file_id_t(1));
        // Both containers must arrive empty on the second read too. Leftovers would repeat the
        // entries and keep alpha's old UUID.
        EXPECT_TRUE(entries->empty());
        EXPECT_TRUE(uuids->empty());
        ++reads;
        entries->push_back(MakeEntry("alpha", 11));
        entries->push_back(MakeEntry("beta", 12));
        // The first listing knows alpha's UUID, the later ones beta's.
        if (reads == 1) {
          (*uuids)["alpha"] = "123456789";
        } else {
          (*uuids)["beta"] = "uuid-of-beta";
        }
        *validity_ms = 5000;
      });
  Buffer buffer;

  EXPECT_TRUE(buffer.Fill(&handle, 0));
  EXPECT_EQ(reads, 1);
  ASSERT_EQ(buffer.taken_now().size(), 2u);
  const Handed& alpha = buffer.taken_now()[0];
  EXPECT_EQ(alpha.name, "alpha");
  EXPECT_EQ(alpha.offset, 0);
  EXPECT_TRUE(alpha.has_uuid);
  EXPECT_EQ(alpha.uuid, "123456789");
  // st_rdev carries the CRC-32 of the UUID's text, which is why the UUID here is the standard
  // check string. An entry without UUID has 0 there, as beta shows below.
  EXPECT_EQ(alpha.stbuf.st_rdev, kCrc32Of123456789);
  EXPECT_EQ(alpha.stbuf.st_ino, 11u);
  EXPECT_EQ(alpha.entry_validity_ms, 5000);
  EXPECT_EQ(alpha.attribute_validity_ms, 5000);
  EXPECT_FALSE(buffer.taken_now()[1].has_uuid);
  EXPECT_EQ(buffer.taken_now()[1].offset, 1);
  EXPECT_EQ(buffer.taken_now()[1].stbuf.st_rdev, 0u);

  // Within the validity: served from memory with what is left of it.
  FakeClock::SetMillis(1'002'000);
  EXPECT_TRUE(buffer.Fill(&handle, 0));
  EXPECT_EQ(reads, 1);
  ASSERT_EQ(buffer.taken_now().size(), 2u);
  // What remains is handed out, 5000 - 2000, not the original validity; otherwise the caller would
  // cache the entry beyond the listing's end.
  EXPECT_EQ(buffer.taken_now()[0].entry_validity_ms, 3000);
  EXPECT_TRUE(buffer.taken_now()[0].has_uuid);

  // Expired: read again, and only the new listing's UUIDs count.
  FakeClock::SetMillis(1'005'001);
  EXPECT_TRUE(buffer.Fill(&handle, 0));
  EXPECT_EQ(reads, 2);
  ASSERT_EQ(buffer.taken_now().size(), 2u);
  // Alpha was listed again but its UUID was not, so the pointer must be null and st_rdev back at
  // 0. A map merged with the old one would fail here.
  EXPECT_FALSE(buffer.taken_now()[0].has_uuid);
  EXPECT_EQ(buffer.taken_now()[0].stbuf.st_rdev, 0u);
  EXPECT_TRUE(buffer.taken_now()[1].has_uuid);
  EXPECT_EQ(buffer.taken_now()[1].uuid, "uuid-of-beta");
}

TEST(FullDirectoryHandleTest, FirstCallReadsWhateverTheClockSays) {
  // Time 0 is the edge case: a handle that compared only times, with an initial expiry of 0, could
  // take its still empty listing for a valid one.
  FakeClockScope clock(0);
  int reads = 0;
  FullDirectoryHandle handle(file_id_t(1),
                             [&reads](file_id_t, std::vector<pbrpc::DirectoryEntry>* entries,
                                      int64_t* validity_ms, std::map<std::string, std::string>*) {
                               ++reads;
                               entries->push_back(MakeEntry("a", 2));
                               *validity_ms = 1000;
                             });
  Buffer buffer;
  EXPECT_TRUE(buffer.Fill(&handle, 0));
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(buffer.taken_now().size(), 1u);
}

// Entries are named after their index, so offset and name can be checked against each other. An
// offset outside the listing is no error: past the end nothing is offered and the call is
// complete, and a negative one counts as 0.
TEST(FullDirectoryHandleTest, OffsetsAndRefusals) {
  struct Case {
    const char* what;
    int entries;
    int64_t offset;
    int capacity;
    bool want_completed;
    std::vector<int64_t> want_offered;  // offsets offered to the filler, in order
  };
  // With three entries, offset 1 and capacity 1, entry 1 is taken and entry 2 is offered but
  // refused, so the call is not complete. With capacity 2 both fit and nothing is left to offer,
  // so the full buffer still counts as complete.
  const Case cases[] = {
      {"all from the start", 3, 0, -1, true, {0, 1, 2}},
      {"from the middle", 3, 1, -1, true, {1, 2}},
      {"offset at the end", 3, 3, -1, true, {}},
      {"offset beyond the end", 3, 100, -1, true, {}},
      {"empty listing", 0, 0, -1, true, {}},
      {"negative offset starts at the first entry", 3, -5, -1, true, {0, 1, 2}},
      {"first entry refused", 3, 0, 0, false, {0}},
      {"refused in the middle", 3, 1, 1, false, {1, 2}},
      {"buffer full exactly at the end", 3, 1, 2, true, {1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FullDirectoryHandle handle(file_id_t(1),
                               [&c](file_id_t, std::vector<pbrpc::DirectoryEntry>* entries,
                                    int64_t* validity_ms, std::map<std::string, std::string>*) {
                                 for (int i = 0; i < c.entries; ++i)
                                   entries->push_back(MakeEntry("e" + std::to_string(i), i + 2));
                                 *validity_ms = 60000;
                               });
    Buffer buffer;
    EXPECT_EQ(buffer.Fill(&handle, c.offset, c.capacity), c.want_completed);
    std::vector<int64_t> offered;
    for (const Handed& handed : buffer.offered_now()) {
      EXPECT_EQ(handed.name, "e" + std::to_string(handed.offset));
      offered.push_back(handed.offset);
    }
    EXPECT_EQ(offered, c.want_offered);
    if (!c.want_completed) {
      // The refused entry comes first when asked again at its offset.
      const int64_t refused = c.want_offered.back();
      // Unlimited capacity this time, so the rest of the listing has to arrive in one call and
      // report completion.
      EXPECT_TRUE(buffer.Fill(&handle, refused));
      ASSERT_FALSE(buffer.taken_now().empty());
      EXPECT_EQ(buffer.taken_now()[0].offset, refused);
    }
  }
}

TEST(FullDirectoryHandleTest, FailedListingIsReadAgain) {
  int reads = 0;
  FullDirectoryHandle handle(
      file_id_t(1), [&reads](file_id_t, std::vector<pbrpc::DirectoryEntry>* entries,
                             int64_t* validity_ms, std::map<std::string, std::string>* uuids) {
        ++reads;
        entries->push_back(MakeEntry(reads == 1 ? "partial" : "whole", 2));
        (*uuids)["partial"] = "uuid";
        // Throws after an entry and a UUID were already added, so the handle is left with a
        // half-filled listing that it must not serve.
        if (reads == 1) throw std::runtime_error("listing failed");
        *validity_ms = 60000;
      });
  Buffer buffer;
  EXPECT_THROW(buffer.Fill(&handle, 0), std::runtime_error);
  // The failure reaches the caller before the filler sees anything, so the partial listing stays
  // hidden.
  EXPECT_TRUE(buffer.offered_now().empty());

  EXPECT_TRUE(buffer.Fill(&handle, 0));
  // A failed read must not start a validity period. If it did, the second call would be answered
  // from memory and the count would stay at 1.
  EXPECT_EQ(reads, 2);
  ASSERT_EQ(buffer.taken_now().size(), 1u);
  // One entry in all: "partial" from the failed attempt was dropped, not put in front of the new
  // listing.
  EXPECT_EQ(buffer.taken_now()[0].name, "whole");
}

TEST(FullDirectoryHandleTest, EntryWithoutNameIsAnUnusableAnswer) {
  FullDirectoryHandle handle(
      file_id_t(1), [](file_id_t, std::vector<pbrpc::DirectoryEntry>* entries, int64_t* validity_ms,
                       std::map<std::string, std::string>*) {
        entries->push_back(MakeEntry("", 2));
        *validity_ms = 60000;
      });
  Buffer buffer;
  // An empty name cannot be passed on as a directory entry, so the call throws instead of skipping
  // it.
  EXPECT_THROW(buffer.Fill(&handle, 0), KelvaneException);
  // The same handle fails again on a second call. Inside the catch chain that the adapters'
  // operations use, the exception becomes the negative errno -EIO.
  EXPECT_EQ(RunInCatchChain("readdir",
                            [&]() -> int {
                              buffer.Fill(&handle, 0);
                              return 0;
                            }),
            -EIO);
}

TEST(FullDirectoryHandleTest, EntryWithoutAttributesIsHandedOutWithAZeroStat) {
  FullDirectoryHandle handle(
      file_id_t(1), [](file_id_t, std::vector<pbrpc::DirectoryEntry>* entries, int64_t* validity_ms,
                       std::map<std::string, std::string>* uuids) {
        pbrpc::DirectoryEntry bare;
        bare.set_name("bare");
        bare.set_snapshot_version(7);
        // A Stat with a file id but no POSIX attributes; the id 5 must not show up as st_ino.
        bare.mutable_stbuf()->set_file_id(5);  // no POSIX attributes
        entries->push_back(bare);
        (*uuids)["bare"] = "123456789";
        *validity_ms = 60000;
      });
  Buffer buffer;
  EXPECT_TRUE(buffer.Fill(&handle, 0));
  ASSERT_EQ(buffer.taken_now().size(), 1u);
  const Handed& bare = buffer.taken_now()[0];
  // The UUID and the snapshot version are still passed on. Just the stat stays zero, including
  // st_rdev, although the UUID would have a CRC-32.
  EXPECT_TRUE(bare.has_uuid);
  EXPECT_EQ(bare.snapshot_version, 7);
  EXPECT_EQ(bare.stbuf.st_ino, 0u);
  EXPECT_EQ(bare.stbuf.st_rdev, 0u);
}

TEST(MakeDotDotEntryTest, ResetsToNameIdAndModeOnly) {
  // Starts from an entry with other contents, as when one message object is reused, so that any
  // field left behind shows up.
  pbrpc::DirectoryEntry entry = MakeEntry("old", 42);
  entry.set_snapshot_version(3);
  entry.mutable_stbuf()->mutable_posix_attrs()->set_owner("alice");
  MakeDotDotEntry(&entry);

  // Comparing the serialized bytes catches leftovers in fields that the test does not name, such
  // as the owner or the snapshot version.
  pbrpc::DirectoryEntry want;
  want.set_name("..");
  want.mutable_stbuf()->set_file_id(0);
  want.mutable_stbuf()->mutable_posix_attrs()->set_mode(0);
  EXPECT_EQ(entry.SerializeAsString(), want.SerializeAsString());
  // Presence is checked on its own: file id and mode are explicitly set to 0, whereas the size is
  // absent.
  EXPECT_TRUE(entry.stbuf().has_file_id());
  EXPECT_TRUE(entry.stbuf().posix_attrs().has_mode());
  EXPECT_FALSE(entry.stbuf().posix_attrs().has_size());
}

TEST(DirectoryHandleMetricsTest, RegisteredAtLoad) {
  testing::ExpectRegisteredMetrics(
      {{"/client/readdir/forward_seek",
        testing::MetricKind::kCounter,
        "Number of times the upper layer continued reading from a higher offset",
        {}},
       {"/client/readdir/backward_seek",
        testing::MetricKind::kCounter,
        "Number of times the upper layer continued reading from a lower offset",
        {}}});
  MetricSnapshot snapshot = MetricRegistry::Get()->GetMetrics();
  auto it = snapshot.find("/client/readdir/size");
  ASSERT_NE(it, snapshot.end());
  // The registry hands out the base type; the cast yields null if the name belongs to another kind
  // of metric, and the assertion stops before the bounds are read.
  auto* histogram = dynamic_cast<HistogramMetric*>(it->second);
  ASSERT_NE(histogram, nullptr);
  EXPECT_EQ(histogram->help(), "The number of entries the upper layer fetched by one readdir call");
  EXPECT_EQ(histogram->bounds(),
            (std::vector<int64_t>{0, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024}));
}

// Incremental handles over a volume of the stand-in cluster, read in chunks of three.
class IncrementalDirectoryHandleTest : public testing::AdapterFixture {
 protected:
  // Small against the ten files of SetUp, so that one listing needs four chunks (3 + 3 + 3 + 1)
  // and borders are crossed.
  static constexpr int kChunkSize = 3;

  void SetUp() override {
    HighlevelAdapter* adapter = StartAdapter(
        "alpha", "", [](FuseOptions* options) { options->readdir_chunk_size_ = kChunkSize; });
    inode_operations_ = adapter->GetVolumeInodeOperations("alpha");
    // The tests below use the operations without a check of their own; a fatal failure in SetUp
    // keeps their bodies from running.
    ASSERT_NE(inode_operations_, nullptr);
    metadata_ = cluster_.metadata(alpha_uuid_);
    // A directory nobody has listed yet, so that its chunks come from the service.
    directory_ = metadata_->MakeDirectory(standin::MetadataService::kRootId, "list");
    for (int i = 0; i < 10; ++i) metadata_->CreateFile(directory_, "f" + std::to_string(i));
    // The expected order is taken from the service itself, so the tests do not rely on the files
    // being listed in creation order.
    for (const auto& [name, id] : metadata_->List(directory_)) listing_.push_back(name);
  }

  std::unique_ptr<IncrementalDirectoryHandle> MakeHandle() {
    // Uses the current directory_, so a test that switches to another directory must do so before
    // making its handle. The handle also starts without any read position.
    return std::make_unique<IncrementalDirectoryHandle>(alpha_uuid_, file_id_t(directory_),
                                                        /*snapshot_version=*/0, inode_operations_,
                                                        /*exclude_acl=*/false);
  }

  size_t ReaddirRequests() const { return metadata_->readdir_requests().size(); }

  std::shared_ptr<InodeOperations> inode_operations_;
  standin::MetadataService* metadata_ = nullptr;
  int64_t directory_ = 0;
  std::vector<std::string> listing_;  // the service's order
};

TEST_F(IncrementalDirectoryHandleTest, ReadsTheDirectoryChunkByChunkThenStaysComplete) {
  auto handle = MakeHandle();
  Buffer buffer;
  EXPECT_TRUE(buffer.Fill(handle.get(), 0));
  EXPECT_EQ(buffer.TakenNames(), listing_);
  for (size_t i = 0; i < buffer.taken_now().size(); ++i) {
    EXPECT_EQ(buffer.taken_now()[i].offset, static_cast<int64_t>(i));
  }
  const auto requests = metadata_->readdir_requests();
  // Rounds up: (10 + 3 - 1) / 3 is 4. More requests are allowed, since a reader may need another
  // one to learn that the directory has ended.
  ASSERT_GE(requests.size(), (listing_.size() + kChunkSize - 1) / kChunkSize);
  for (const pbrpc::ReaddirRequest& request : requests) {
    EXPECT_EQ(request.limit_directory_entries_count(), static_cast<uint32_t>(kChunkSize));
  }

  // At the end and beyond: complete at once, nothing read, nothing handed out.
  const size_t requests_before = ReaddirRequests();
  // Offsets 10 and 15 for ten entries. The unchanged request count shows that the handle remembers
  // the end instead of asking the service again.
  for (int64_t offset :
       {static_cast<int64_t>(listing_.size()), static_cast<int64_t>(listing_.size()) + 5}) {
    EXPECT_TRUE(buffer.Fill(handle.get(), offset));
    EXPECT_TRUE(buffer.offered_now().empty());
  }
  EXPECT_EQ(ReaddirRequests(), requests_before);
}

TEST_F(IncrementalDirectoryHandleTest, SmallBufferContinuesWhereItStopped) {
  auto handle = MakeHandle();
  Buffer buffer;
  const int64_t forward_before = testing::MetricValue("/client/readdir/forward_seek");
  const int64_t backward_before = testing::MetricValue("/client/readdir/backward_seek");
  int64_t offset = 0;
  bool completed = false;
  // Two entries per call against chunks of three, so calls stop in the middle of chunks. The limit
  // of 50 ends the loop if completion is never reported.
  for (int call = 0; call < 50 && !completed; ++call) {
    completed = buffer.Fill(handle.get(), offset, /*capacity=*/2);
    if (!completed) {
      // A call may stop early just because the buffer is full, not because a chunk has run out.
      ASSERT_EQ(buffer.taken_now().size(), 2u);
    }
    // Checks that the offsets run on without gap or repetition across calls, and moves the offset
    // for the next call at the same time.
    for (const Handed& handed : buffer.taken_now()) EXPECT_EQ(handed.offset, offset++);
  }
  EXPECT_TRUE(completed);
  EXPECT_EQ(buffer.TakenNames(), listing_);
  // Continuing exactly where the last call stopped is no seek, even when the refused entry was
  // already offered once.
  EXPECT_EQ(testing::MetricValue("/client/readdir/forward_seek"), forward_before);
  EXPECT_EQ(testing::MetricValue("/client/readdir/backward_seek"), backward_before);
}

TEST_F(IncrementalDirectoryHandleTest, RefusedFirstEntryComesFirstAgain) {
  auto handle = MakeHandle();
  Buffer buffer;
  // The refusal is repeated, so a handle that moved its position on being refused would offer the
  // second entry in the next round.
  for (int call = 0; call < 2; ++call) {
    EXPECT_FALSE(buffer.Fill(handle.get(), 0, /*capacity=*/0));
    ASSERT_EQ(buffer.offered_now().size(), 1u);
    EXPECT_EQ(buffer.offered_now()[0].name, listing_[0]);
    EXPECT_EQ(buffer.offered_now()[0].offset, 0);
  }
  EXPECT_TRUE(buffer.Fill(handle.get(), 0));
  // Nothing was taken in the refused calls, so the names come from the last call alone and must be
  // the full listing.
  EXPECT_EQ(buffer.TakenNames(), listing_);
}

TEST_F(IncrementalDirectoryHandleTest, DotDotAtOffsetZeroThenTheServiceEntries) {
  auto handle = MakeHandle();
  Buffer buffer;
  EXPECT_TRUE(buffer.Fill(handle.get(), 0, -1, /*add_dotdot=*/true));
  // ".." takes offset 0 and moves the service's entries up by one: listing_[i] is handed out at
  // offset i + 1, and ten files give eleven entries.
  ASSERT_EQ(buffer.taken_now().size(), listing_.size() + 1);
  const Handed& dotdot = buffer.taken_now()[0];
  EXPECT_EQ(dotdot.name, "..");
  EXPECT_EQ(dotdot.offset, 0);
  // ".." does not come from the service, so its validity is a constant of ten seconds, with the
  // zero id and mode that MakeDotDotEntry sets.
  EXPECT_EQ(dotdot.entry_validity_ms, 10000);
  EXPECT_EQ(dotdot.attribute_validity_ms, 10000);
  EXPECT_EQ(dotdot.stbuf.st_ino, 0u);
  EXPECT_EQ(dotdot.stbuf.st_mode, 0u);
  for (size_t i = 0; i < listing_.size(); ++i) {
    EXPECT_EQ(buffer.taken_now()[i + 1].name, listing_[i]);
    EXPECT_EQ(buffer.taken_now()[i + 1].offset, static_cast<int64_t>(i + 1));
  }
}

TEST_F(IncrementalDirectoryHandleTest, FirstCallAtThreeSkipsDotDotAndTheEntriesBefore) {
  auto handle = MakeHandle();
  Buffer buffer;
  const int64_t forward_before = testing::MetricValue("/client/readdir/forward_seek");
  EXPECT_TRUE(buffer.Fill(handle.get(), 3, -1, /*add_dotdot=*/true));
  // A new handle expects offset 0, so a first call at 3 already counts as one forward seek.
  EXPECT_EQ(testing::MetricValue("/client/readdir/forward_seek"), forward_before + 1);
  // ".." is offset 0, so offset 3 is the service's third entry.
  ASSERT_EQ(buffer.taken_now().size(), listing_.size() - 2);
  // Offsets run from 0 to 10 with ".." included, so starting at 3 leaves eight entries.
  EXPECT_EQ(buffer.taken_now()[0].name, listing_[2]);
  EXPECT_EQ(buffer.taken_now()[0].offset, 3);
}

TEST_F(IncrementalDirectoryHandleTest, BackwardSeekReadsAgainFromTheStart) {
  auto handle = MakeHandle();
  Buffer buffer;
  // Takes offsets 0 to 4, which makes 5 the expected next offset and the following call at 1 a
  // backward seek.
  EXPECT_FALSE(buffer.Fill(handle.get(), 0, /*capacity=*/5));
  const int64_t backward_before = testing::MetricValue("/client/readdir/backward_seek");
  EXPECT_TRUE(buffer.Fill(handle.get(), 1));
  EXPECT_EQ(testing::MetricValue("/client/readdir/backward_seek"), backward_before + 1);
  ASSERT_EQ(buffer.taken_now().size(), listing_.size() - 1);
  // No ".." was asked for here, so offset 1 is the service's second entry and nine of the ten
  // remain.
  EXPECT_EQ(buffer.taken_now()[0].name, listing_[1]);
  EXPECT_EQ(buffer.taken_now()[0].offset, 1);

  // A complete listing starts over too.
  EXPECT_TRUE(buffer.Fill(handle.get(), 0));
  EXPECT_EQ(buffer.taken_now().size(), listing_.size());
}

TEST_F(IncrementalDirectoryHandleTest, FillerFailingInsideAChunkLosesAndRepeatsNothing) {
  auto handle = MakeHandle();
  Buffer buffer;
  // Offsets 0 and 3 start chunks; 4 lies inside the second one.
  buffer.ThrowAt(4);
  EXPECT_THROW(buffer.Fill(handle.get(), 0), std::runtime_error);
  // Offsets 0 to 3 were taken, so the failure hits with one entry of the second chunk consumed.
  // The handle has to account for entries one by one, not by whole chunks.
  ASSERT_EQ(buffer.taken_now().size(), 4u);
  EXPECT_TRUE(buffer.Fill(handle.get(), 4));
  EXPECT_EQ(buffer.taken_now()[0].offset, 4);
  // The names of both calls together equal the listing: the entry at offset 4 was neither lost
  // with the exception nor delivered twice, nor was the one at 3.
  EXPECT_EQ(buffer.TakenNames(), listing_);
}

// The inode operations' own count of read-ahead requests they took (sent, already cached or
// skipped).
int64_t ReadAheadRequests() {
  return testing::MetricValue("/lowlevel/metadata/readdir_prefetch") +
         testing::MetricValue("/lowlevel/metadata/readdir_prefetch_cached") +
         testing::MetricValue("/lowlevel/metadata/readdir_prefetch_skipped");
}

TEST_F(IncrementalDirectoryHandleTest, ReadsAheadFromTheThirdSequentialCall) {
  // Enough chunks that every call ends inside a chunk with another one after it.
  for (int i = 10; i < 20; ++i) metadata_->CreateFile(directory_, "f" + std::to_string(i));
  listing_.clear();
  for (const auto& [name, id] : metadata_->List(directory_)) listing_.push_back(name);
  auto handle = MakeHandle();
  Buffer buffer;
  int64_t offset = 0;
  for (int call = 1; call <= 5; ++call) {
    SCOPED_TRACE(call);
    const int64_t before = ReadAheadRequests();
    // Not complete, because a further entry is offered and refused. The next call continues at the
    // exact offset, which is what makes the sequence count as sequential.
    EXPECT_FALSE(buffer.Fill(handle.get(), offset, kChunkSize));
    offset += static_cast<int64_t>(buffer.taken_now().size());
    // Calls 1 and 2 ask for nothing ahead; from call 3 on there is exactly one request per call,
    // not one per entry.
    EXPECT_EQ(ReadAheadRequests() - before, call >= 3 ? 1 : 0);
  }
  // A seek breaks the sequence: no read-ahead for the next two calls.
  offset += 1;
  // The sequential calls ended at offset 15, and skipping one entry makes this loop ask for 16 and
  // then 17. These are the first two calls of a new sequence, one short of the third that would
  // read ahead.
  for (int call = 1; call <= 2; ++call) {
    const int64_t before = ReadAheadRequests();
    buffer.Fill(handle.get(), offset, 1);
    offset += static_cast<int64_t>(buffer.taken_now().size());
    EXPECT_EQ(ReadAheadRequests(), before);
  }
}

TEST_F(IncrementalDirectoryHandleTest, FailedReadIsReadAgainNotTakenForTheEnd) {
  struct Case {
    const char* what;
    int taken_before;  // ".." and entries handed out before the failing call; 0: none
  };
  // 1 + kChunkSize is 4, that is ".." and the first three files. The failure then meets a handle
  // that has already delivered entries, whereas in the first case it meets a fresh one.
  const Case cases[] = {{"first chunk", 0}, {"later chunk", 1 + kChunkSize}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A directory of its own per case, so that no chunk of it is cached yet.
    directory_ = metadata_->MakeDirectory(standin::MetadataService::kRootId,
                                          std::string("failing ") + c.what);
    for (int i = 0; i < 10; ++i) metadata_->CreateFile(directory_, "g" + std::to_string(i));
    listing_.clear();
    for (const auto& [name, id] : metadata_->List(directory_)) listing_.push_back(name);
    auto handle = MakeHandle();
    Buffer buffer;
    int64_t offset = 0;
    if (c.taken_before > 0) {
      // The capacity equals the number of entries to take, so the call stops there, reports that
      // more is left, and the next offset is 4.
      EXPECT_FALSE(buffer.Fill(handle.get(), 0, c.taken_before, /*add_dotdot=*/true));
      offset = c.taken_before;
    }

    metadata_->Fail(pbrpc::INTERNAL_SERVER_ERROR, "scripted readdir failure");
    // Any exception type will do; what counts is that the failure reaches the caller instead of
    // ending the listing quietly.
    EXPECT_ANY_THROW(buffer.Fill(handle.get(), offset, -1, /*add_dotdot=*/true));
    // Entries handed out before the failure count; ".." did at offset 0.
    offset += static_cast<int64_t>(buffer.taken_now().size());

    // The directory does not look complete (or empty) afterwards: the next call reads the rest.
    EXPECT_TRUE(buffer.Fill(handle.get(), offset, -1, /*add_dotdot=*/true));
    // An empty result here would mean that the failed read had been taken for the end of the
    // directory, and files would be missing from the listing without an error.
    ASSERT_FALSE(buffer.taken_now().empty());
    EXPECT_EQ(buffer.taken_now()[0].offset, offset);
    std::vector<std::string> want = {".."};
    want.insert(want.end(), listing_.begin(), listing_.end());
    // Covers all calls of the case together. A second ".." or a repeated file would show up here
    // just like a missing one.
    EXPECT_EQ(buffer.TakenNames(), want);
  }
}

}  // namespace directory_handle_test
}  // namespace kelvane

/*
 * Checks how a plain file takes in layouts: which settings apply to a segment, which layouts are
 * refused, and what stays in place when a newer one arrives. Many tests build a file without
 * opening it, derive a changed layout from the open answer, feed it in through one of the
 * reconfigure calls, then look at segment count, version and segment pointers. The version decides
 * whether a layout is looked at, so tests read the file's current one and count up from it.
 * Table-driven tests name each case with SCOPED_TRACE, and refusals are matched by part of their
 * text.
 */
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/kelvane_exception.h"
#include "base/range.h"
#include "file/coded_segment.h"
#include "file/plain_file.h"
#include "file/plain_file_fixture.h"
#include "io/file_segment.h"
#include "threads/mutex.h"

namespace kelvane {
namespace plain_file_layout_test {

using ::kelvane::testing::MakeLayout;
using ::kelvane::testing::PlainFileSetup;

constexpr int64_t kKiB = 1024;
constexpr int64_t kMiB = 1024 * kKiB;
constexpr int64_t kGiB = 1024 * kMiB;

// Only the object size varies between tests; the block size is the same 4096 that MakeLayout uses
// by default.
pbrpc::OnDiskFormat Format(int64_t object_size) {
  pbrpc::OnDiskFormat format;
  format.set_object_size_bytes(object_size);
  format.set_block_size_bytes(4096);
  return format;
}

// With the defaults this is a plain striped schema without code stripes.
pbrpc::DistributionSchema Schema(
    int32_t data, int32_t code = 0,
    pbrpc::DistributionSchema::CodingMethod coding = pbrpc::DistributionSchema::NONE) {
  pbrpc::DistributionSchema schema;
  schema.set_data_stripe_count(data);
  schema.set_code_stripe_count(code);
  schema.set_coding_method(coding);
  schema.set_striping_method(pbrpc::DistributionSchema::BLOCK_LEVEL);
  return schema;
}

// The text of what `f` threw, with its errno (-1 when not a PosixErrorException); empty text
// when nothing was thrown.
template <typename F>
std::pair<std::string, int> Failure(F&& f) {
  // The Posix type is caught first because it is the one whose errno is wanted. Something not
  // derived from std::exception passes through and fails the test.
  try {
    f();
  } catch (const PosixErrorException& e) {
    return {e.what(), e.posix_errno()};
  } catch (const std::exception& e) {
    return {e.what(), -1};
  }
  return {"", -1};
}

class PlainFileLayoutTest : public ::kelvane::testing::PlainFileFixture {
 protected:
  // A file of segments of 1 MiB, two stripes each, built but not opened.
  void BuildFile(int segments) {
    PlainFileSetup setup;
    setup.layout = MakeLayout(segments, kMiB, 2, 3);
    // Skips OpenWithPrefetch, as these tests need the segments and not an opened file.
    setup.open = false;
    OpenFile(setup);
  }

  // The layout of the open answer with one more segment of 1 MiB at its end.
  pbrpc::FileLayout LayoutWithOneMore(int64_t version) const {
    // Starts from the open answer and not from the file's present layout, so repeated calls give
    // the same segments with another version. For a file built with one segment they start at 0
    // and 1 MiB.
    pbrpc::FileLayout layout = open_response().file_storage_descriptor().file_layout();
    pbrpc::Segment added = layout.segment(layout.segment_size() - 1);
    added.set_start_offset(added.start_offset() + kMiB);
    *layout.add_segment() = added;
    layout.set_version(version);
    return layout;
  }

  // Reconfigure under the exclusive layout lock, as its callers hold it.
  void Apply(const pbrpc::FileLayout& layout) {
    // This overload expects the lock to be held. MaybeReconfigure, ReconfigureAsync and the
    // overload for an open answer are called without it.
    WriterLock lock(file()->layout_lock_for_testing());
    file()->Reconfigure(layout);
  }

  // The lock covers the lookup only. Tests keep the pointer to compare identities, which tells a
  // kept segment from a rebuilt one.
  FileSegment* SegmentAt(int64_t offset) {
    ReaderLock lock(file()->layout_lock_for_testing());
    return file()->FindSegment(offset).second;
  }
};

// Format and distribution count as a pair. A segment with both uses its own, one with neither
// falls back to the descriptor, and one with a single setting is refused even when the descriptor
// could supply the other.
TEST_F(PlainFileLayoutTest, EffectiveSettingsComeFromACompleteSegmentOrTheDescriptor) {
  pbrpc::FileStorageDescriptor complete;
  *complete.mutable_on_disk_format() = Format(128 * kKiB);
  *complete.mutable_distribution() = Schema(1);
  pbrpc::FileStorageDescriptor format_only;
  *format_only.mutable_on_disk_format() = Format(128 * kKiB);

  pbrpc::Segment both;
  *both.mutable_on_disk_format() = Format(kMiB);
  *both.mutable_distribution() = Schema(4);
  pbrpc::Segment neither;
  pbrpc::Segment distribution_only;
  *distribution_only.mutable_distribution() = Schema(4);
  pbrpc::Segment format_only_segment;
  *format_only_segment.mutable_on_disk_format() = Format(kMiB);

  // The cases point to the messages above, which must therefore outlive the table.
  struct Case {
    const char* name;
    const pbrpc::FileStorageDescriptor* descriptor;
    const pbrpc::Segment* segment;
    int64_t object_size;  // expected when `error` is empty
    int32_t data_stripes;
    std::string error;
  };
  // Just the start of the message, which goes on after the colon.
  const std::string segment_error =
      "IsValidFileLayout(segment) has failed: segment is missing fields: ";
  const Case cases[] = {
      {"segment with both", &complete, &both, kMiB, 4, ""},
      {"segment with neither", &complete, &neither, 128 * kKiB, 1, ""},
      {"segment with distribution only", &complete, &distribution_only, 0, 0, segment_error},
      {"segment with format only", &complete, &format_only_segment, 0, 0, segment_error},
      {"descriptor missing distribution", &format_only, &neither, 0, 0,
       "IsValidFileLayout(file_storage_descriptor) has failed: file storage descriptor is "
       "missing fields: "},
      {"own settings need no descriptor", &format_only, &both, kMiB, 4, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each getter gets its own Failure call, so both must succeed or throw by themselves. When one
    // throws, its comparison is not reached, which is why the refused cases can list 0 as expected
    // values.
    const auto [format_error, format_errno] = Failure([&] {
      EXPECT_EQ(GetEffectiveOnDiskFormat(*c.descriptor, *c.segment).object_size_bytes(),
                c.object_size);
    });
    const auto [schema_error, schema_errno] = Failure([&] {
      EXPECT_EQ(GetEffectiveDistribution(*c.descriptor, *c.segment).data_stripe_count(),
                c.data_stripes);
    });
    if (c.error.empty()) {
      EXPECT_EQ(format_error, "");
      EXPECT_EQ(schema_error, "");
    } else {
      // rfind with position 0 matches at the very start only, so this is a prefix test.
      EXPECT_EQ(format_error.rfind(c.error, 0), 0u) << format_error;
      EXPECT_EQ(schema_error.rfind(c.error, 0), 0u) << schema_error;
    }
  }
}

TEST_F(PlainFileLayoutTest, ReplicationFactorTakesSegmentDescriptorCodingThenMedianDevices) {
  struct Case {
    const char* name;
    int32_t segment_factor;
    int32_t descriptor_factor;
    bool reed_solomon;
    std::vector<std::vector<int>> devices_per_segment;  // device count of each stripe
    int32_t expected;                                   // 0: refused with EIO
  };
  // A factor of 0 means not set. The median is taken over the stripes of all segments: {3,3} and
  // {2,2} sort to 2,2,3,3, whose middle pair averages 2.5 and rounds to 3. {3} and {2,2} give 2,
  // although the segment asked about has 3 devices. Without stripes there is nothing to take a
  // median of, and the call fails with EIO.
  const Case cases[] = {
      {"segment over descriptor", 3, 2, false, {{1}}, 3},
      {"descriptor", 0, 2, false, {{1}}, 2},
      {"coded file", 0, 0, true, {{3, 3}}, 1},
      {"even count rounds half up", 0, 0, false, {{3, 3}, {2, 2}}, 3},
      {"odd count", 0, 0, false, {{3}, {2, 2}}, 2},
      {"even count of two", 0, 0, false, {{1, 2}}, 2},
      {"no stripes", 0, 0, false, {{}, {}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pbrpc::FileStorageDescriptor descriptor;
    descriptor.set_replication_factor(c.descriptor_factor);
    if (c.reed_solomon) {
      *descriptor.mutable_distribution() = Schema(2, 1, pbrpc::DistributionSchema::REED_SOLOMON);
    }
    pbrpc::FileLayout layout;
    for (const std::vector<int>& stripes : c.devices_per_segment) {
      pbrpc::Segment* segment = layout.add_segment();
      for (int count : stripes) {
        auto* replica_set = segment->add_stripe();
        // Only the number of devices matters here; the ids simply count from 1.
        for (int d = 0; d < count; ++d) replica_set->add_device_id(d + 1);
      }
    }
    // Set on segment 0, the one the factor is asked for below.
    layout.mutable_segment(0)->set_replication_factor(c.segment_factor);
    int32_t factor = 0;
    const auto [error, error_errno] =
        Failure([&] { factor = GetEffectiveReplicationFactor(descriptor, layout, 0); });
    if (c.expected == 0) {
      EXPECT_EQ(error_errno, EIO) << error;
    } else {
      EXPECT_EQ(error, "");
      EXPECT_EQ(factor, c.expected);
    }
  }
}

TEST_F(PlainFileLayoutTest, VersionZeroIsAlwaysAppliedAndAnEqualVersionNever) {
  BuildFile(1);
  ASSERT_EQ(file()->segment_count(), 1u);
  const int64_t version = file()->layout_version();
  // The file must start above 0, or the equal-version check below would run into the special
  // meaning of version 0.
  ASSERT_GT(version, 0);

  // Differs from the current layout by a segment, so the unchanged count shows that the version
  // alone decided.
  Apply(LayoutWithOneMore(version));
  EXPECT_EQ(file()->segment_count(), 1u) << "an equal version is never applied";
  file()->MaybeReconfigure(LayoutWithOneMore(0));
  EXPECT_EQ(file()->segment_count(), 1u) << "MaybeReconfigure ignores version 0";

  // Reconfigure takes the very layout that MaybeReconfigure has just ignored, and the file's
  // version drops to 0 with it.
  Apply(LayoutWithOneMore(0));
  EXPECT_EQ(file()->segment_count(), 2u) << "version 0 is always applied";
  EXPECT_EQ(file()->layout_version(), 0);
}

// Goes through both entry points, each with a version one higher. Equal pointers at the end show
// that the segments were not rebuilt, so whatever holds one of them can go on using it.
TEST_F(PlainFileLayoutTest, AHigherVersionWithTheSameSegmentsKeepsThem) {
  BuildFile(2);
  const int64_t version = file()->layout_version();
  FileSegment* first = SegmentAt(0);
  FileSegment* second = SegmentAt(kMiB);
  pbrpc::FileLayout same = open_response().file_storage_descriptor().file_layout();

  same.set_version(version + 1);
  file()->MaybeReconfigure(same);
  EXPECT_EQ(file()->layout_version(), version + 1);
  same.set_version(version + 2);
  Apply(same);
  EXPECT_EQ(file()->layout_version(), version + 2);

  EXPECT_EQ(file()->segment_count(), 2u);
  EXPECT_EQ(SegmentAt(0), first);
  EXPECT_EQ(SegmentAt(kMiB), second);
}

TEST_F(PlainFileLayoutTest, ANewerLayoutWithFewerSegmentsIsRefusedAndTheSegmentsKept) {
  BuildFile(2);
  const int64_t version = file()->layout_version();
  pbrpc::FileLayout shorter = open_response().file_storage_descriptor().file_layout();
  shorter.mutable_segment()->RemoveLast();
  shorter.set_version(version + 1);

  // The exception leaves Apply while the layout lock is held; the guard releases it on the way
  // out, so the file can still be used below.
  const auto [error, error_errno] = Failure([&] { Apply(shorter); });
  EXPECT_EQ(error.rfind("layout.segment_size() >= segments_.size() has failed: Shrinking "
                        "segments list are currently unsupported: ",
                        0),
            0u)
      << error;
  EXPECT_EQ(file()->segment_count(), 2u);
  // The old version has to stay. Had the refused one been stored, a correct layout with that same
  // version would later be passed over as equal.
  EXPECT_EQ(file()->layout_version(), version);
}

TEST_F(PlainFileLayoutTest, OneMoreSegmentIsAppendedBehindTheKeptOnes) {
  BuildFile(1);
  const int64_t version = file()->layout_version();
  FileSegment* first = SegmentAt(0);
  file()->MaybeReconfigure(LayoutWithOneMore(version + 1));

  ASSERT_EQ(file()->segment_count(), 2u);
  EXPECT_EQ(file()->layout_version(), version + 1);
  EXPECT_EQ(SegmentAt(0), first);
  FileSegment* added = SegmentAt(kMiB);
  ASSERT_NE(added, nullptr);
  // Start and length come from the new layout entry, a copy of the first segment moved up by 1
  // MiB.
  EXPECT_EQ(added->GetSegmentRange().Begin(), kMiB);
  EXPECT_EQ(added->GetSegmentRange().size(), kMiB);
}

TEST_F(PlainFileLayoutTest, CodedSegmentsAreCheckedThenBuilt) {
  constexpr int64_t kObject = 128 * kKiB;
  struct Case {
    const char* name;
    int32_t data;
    int32_t code;
    std::optional<int64_t> length;  // none: open-ended
    bool valid;
  };
  // Each refused case breaks a single rule: at most 64 data stripes, at least one code stripe, no
  // more code than data stripes, and a length of whole rows. With 4 data stripes a row is 4 * 128
  // KiB = 512 KiB, so 5 * 128 KiB = 640 KiB ends inside the second row.
  const Case cases[] = {
      {"64 data stripes", 64, 1, 64 * kObject, true},
      {"65 data stripes", 65, 1, 65 * kObject, false},
      {"no code stripe", 4, 0, 4 * kObject, false},
      {"more code than data", 4, 5, 4 * kObject, false},
      {"length not whole rows", 4, 2, 5 * kObject, false},
      {"open-ended, one data stripe", 1, 1, std::nullopt, true},
      // Its length is the largest multiple of a row, not of an object.
      {"open-ended, four data stripes", 4, 1, std::nullopt, true},
      {"open-ended, more code than data", 4, 5, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new file for each case, since an accepted layout would leave its segment and version
    // behind for the next one.
    BuildFile(1);
    const int64_t version = file()->layout_version();
    pbrpc::FileLayout layout = LayoutWithOneMore(version + 1);
    pbrpc::Segment* coded = layout.mutable_segment(1);
    *coded->mutable_distribution() =
        Schema(c.data, c.code, pbrpc::DistributionSchema::REED_SOLOMON);
    coded->set_replication_factor(1);
    if (c.length.has_value()) {
      coded->set_length(*c.length);
    } else {
      // Open-ended means that the field is absent, which differs from a length of 0.
      coded->clear_length();
    }
    const auto [error, error_errno] = Failure([&] { Apply(layout); });
    if (!c.valid) {
      EXPECT_EQ(error.rfind("valid_ec_file_layout has failed: Cannot open misconfigured EC "
                            "file. Check volume config for file " +
                                global_file_id() + " with distribution_schema ",
                            0),
                0u)
          << error;
      // The check comes before any change: neither the segment nor the new version was taken over.
      EXPECT_EQ(file()->segment_count(), 1u);
      EXPECT_EQ(file()->layout_version(), version);
      continue;
    }
    ASSERT_EQ(error, "");
    ASSERT_EQ(file()->segment_count(), 2u);
    FileSegment* added = SegmentAt(kMiB);
    ASSERT_NE(added, nullptr);
    // The cast gives null for another kind of segment, so this proves that the coding method chose
    // the class.
    auto* segment = dynamic_cast<CodedSegment*>(added->base_segment());
    ASSERT_NE(segment, nullptr);
    // Keyed by its place in the layout, not by offset / length (0 when open-ended).
    EXPECT_EQ(segment->segment_index(), 1);
    const int64_t row = int64_t{c.data} * kObject;
    // With 4 data stripes a row is 2^19 bytes, and the largest multiple that fits in an int64_t is
    // 2^63 - 2^19. Rounding to single objects of 2^17 bytes would give 2^63 - 2^17 instead.
    const int64_t expected_length =
        c.length.value_or(std::numeric_limits<int64_t>::max() -
                          std::numeric_limits<int64_t>::max() % row);
    EXPECT_EQ(added->GetSegmentRange().size(), expected_length);
    EXPECT_EQ(segment->GetNumberOfStripes(), c.data + c.code);
    // A segment added to an open file is new: its stripes are unused, nothing was asked.
    EXPECT_EQ(segment->ec_state_holder()->GetStripeHealth(0), StripeHealth::UNUSED);
  }
}

TEST_F(PlainFileLayoutTest, MixedLayoutsAreFlagged) {
  struct Case {
    const char* name;
    std::function<void(pbrpc::openResponse*)> edit;
    bool mixed;
  };
  // An empty edit is skipped when the answer is fetched. The second case clears both settings of
  // the descriptor, because a descriptor with just one of them is refused.
  const Case cases[] = {
      {"uniform segments", nullptr, false},
      {"descriptor without format",
       [](pbrpc::openResponse* answer) {
         auto* fd = answer->mutable_file_storage_descriptor();
         fd->clear_on_disk_format();
         fd->clear_distribution();
       },
       true},
      {"segments with different schemas",
       [](pbrpc::openResponse* answer) {
         auto* segment =
             answer->mutable_file_storage_descriptor()->mutable_file_layout()->mutable_segment(1);
         // The stripe list is shortened together with the schema, so the second segment stays
         // consistent in itself and differs only from the first.
         segment->mutable_distribution()->set_data_stripe_count(1);
         segment->mutable_stripe()->RemoveLast();
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlainFileSetup setup;
    setup.layout = MakeLayout(2, kMiB, 2, 3);
    setup.open = false;
    setup.edit_answer = c.edit;
    // A mixed layout must still build without an error; it is marked, not refused.
    ASSERT_EQ(TryOpenFile(setup), "");
    EXPECT_EQ(file()->mixed_layout(), c.mixed);
    EXPECT_EQ(file()->segment_count(), 2u);
  }
}

TEST_F(PlainFileLayoutTest, EncryptedFilesNeedTheBlockLengthFormatAndSystemKeys) {
  // Readable text, so that the search in the error messages below would find it.
  const std::string key = "0123456789abcdefghijklmnopqrstuv";
  struct Case {
    const char* name;
    std::function<void(pbrpc::openResponse*)> edit;
    std::string error_start;  // empty: applied
  };
  auto encrypted = [key](pbrpc::PersistentFormat format, bool with_keys, int owner) {
    // Captures by value, because the edit runs later, while the answer is fetched, when the
    // arguments of the outer lambda are gone.
    return [=](pbrpc::openResponse* answer) {
      // The owner is passed as a number: 1 satisfies the check for SYSTEM and 0 does not.
      answer->mutable_encryption_context()->set_key_owner(
          static_cast<pbrpc::FileEncryptionContext::FileKeyOwner>(owner));
      auto* fd = answer->mutable_file_storage_descriptor();
      fd->mutable_on_disk_format()->set_persistent_format(format);
      for (pbrpc::Segment& segment : *fd->mutable_file_layout()->mutable_segment()) {
        // Set on each segment as well as on the descriptor, since a segment's own format takes
        // precedence.
        segment.mutable_on_disk_format()->set_persistent_format(format);
        // The first segment's key stays empty unless all get one.
        if (with_keys || segment.start_offset() > 0) {
          segment.mutable_encryption_key()->set_segment_key(key);
        }
      }
    };
  };
  const Case cases[] = {
      {"encrypted on V3 with keys", encrypted(pbrpc::V3_METADATA_HEADER_4K_BLOCK_LENGTH, true, 1),
       ""},
      {"encrypted on V1", encrypted(pbrpc::V1_METADATA_FILE, true, 1),
       ":  Persistent format V3 (block length support) required, but V1_METADATA_FILE enabled. "
       "Please ensure there is a policy for V3 in place! "},
      {"encrypted on V2", encrypted(pbrpc::V2_METADATA_HEADER_4K, true, 1),
       "persistent_format == pbrpc::PersistentFormat::V3_METADATA_HEADER_4K_BLOCK_LENGTH has "
       "failed: Cannot open encrypted file "},
      {"empty segment key", encrypted(pbrpc::V3_METADATA_HEADER_4K_BLOCK_LENGTH, false, 1),
       "!segment.encryption_key().segment_key().empty() has failed: Received empty segment key "
       "for "},
      {"user key owner", encrypted(pbrpc::V3_METADATA_HEADER_4K_BLOCK_LENGTH, true, 0),
       "encryption_context.key_owner() == pbrpc::FileEncryptionContext_FileKeyOwner_SYSTEM has "
       "failed: Unsupported key owner scheme"},
  };
  for (const Case& c : cases) {
    // Both ways of handing over the answer must behave alike. The shared one is const, so the file
    // can't remove the keys from it in place.
    for (const bool shared : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (shared ? ", shared answer" : ""));
      PlainFileSetup setup;
      setup.layout = MakeLayout(2, kMiB, 1, 3);
      setup.open = false;
      setup.edit_answer = c.edit;
      setup.shared_answer = shared;
      const std::string error = TryOpenFile(setup);
      // Checked for accepted and refused answers alike: no error text may carry key material.
      EXPECT_EQ(error.find(key), std::string::npos) << "a key in clear: " << error;
      if (c.error_start.empty()) {
        EXPECT_EQ(error, "");
        ASSERT_NE(file(), nullptr);
        EXPECT_EQ(file()->segment_count(), 2u);
        // The key manager holds the keys; the retained descriptor holds none.
        const pbrpc::FileStorageDescriptor kept = file()->storage_descriptor_for_testing();
        for (const pbrpc::Segment& segment : kept.file_layout().segment()) {
          EXPECT_FALSE(segment.has_encryption_key());
        }
        continue;
      }
      // Searches the whole message, as some of the expected texts begin in its middle.
      EXPECT_NE(error.find(c.error_start), std::string::npos) << error;
    }
  }
}

// The fixture's shared pointer ends with TryOpenFile, so a file that merely referred to the answer
// would read freed memory here. The comparison uses the fixture's own separate copy.
TEST_F(PlainFileLayoutTest, AFileBuiltOnASharedAnswerKeepsItsDescriptorOnceTheAnswerIsLetGo) {
  PlainFileSetup setup;
  setup.layout = MakeLayout(1, kMiB, 2, 3);
  setup.open = false;
  setup.shared_answer = true;
  OpenFile(setup);
  ASSERT_NE(file(), nullptr);
  // Only the file holds the shared answer now.
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(
      file()->storage_descriptor_for_testing(), open_response().file_storage_descriptor()));
  // A later layout is checked against the kept descriptor and builds its segment from it.
  Apply(LayoutWithOneMore(0));
  EXPECT_EQ(file()->segment_count(), 2u);
  ASSERT_NE(SegmentAt(kMiB), nullptr);
  EXPECT_NE(SegmentAt(kMiB), SegmentAt(0));
}

TEST_F(PlainFileLayoutTest, OpenAnswersTheFileCannotUseAreRefusedWithEio) {
  struct Case {
    const char* name;
    std::function<void(pbrpc::openResponse*)> edit;
    std::string error_start;
  };
  const Case cases[] = {
      {"no capability",
       [](pbrpc::openResponse* answer) {
         answer->mutable_file_storage_descriptor()->clear_access_capability();
       },
       "fd.has_access_capability() has failed: "},
      {"no descriptor",
       [](pbrpc::openResponse* answer) { answer->clear_file_storage_descriptor(); },
       "open_response.has_file_storage_descriptor() has failed: "},
      {"empty layout",
       [](pbrpc::openResponse* answer) {
         answer->mutable_file_storage_descriptor()->mutable_file_layout()->clear_segment();
       },
       "fd.file_layout().segment_size() > 0 has failed: "},
      {"descriptor with format only",
       [](pbrpc::openResponse* answer) {
         answer->mutable_file_storage_descriptor()->clear_distribution();
       },
       "file_storage_descriptor_.has_on_disk_format() == "
       "file_storage_descriptor_.has_distribution() has failed: "},
  };
  // One file serves all cases, because a refused answer must leave it as it was; the segment count
  // is checked after each.
  BuildFile(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pbrpc::openResponse answer = open_response();
    // Version 0: applied whatever the file holds.
    answer.mutable_file_storage_descriptor()->mutable_file_layout()->set_version(0);
    // Must come after the version is set. The mutable accessors create what is absent, so setting
    // the version last would bring back the descriptor that one case has just cleared.
    c.edit(&answer);
    const auto [error, error_errno] = Failure([&] { file()->Reconfigure(answer); });
    EXPECT_EQ(error_errno, EIO) << error;
    EXPECT_EQ(error.rfind(c.error_start, 0), 0u) << error;
    EXPECT_EQ(file()->segment_count(), 1u);
  }
}

// The second answer has the same segments and version and differs only in its access mode. The
// segment must turn writable in place, shown by the unchanged pointer, although an equal version
// brings no new layout.
TEST_F(PlainFileLayoutTest, AWritableAnswerMakesExistingSegmentsWritable) {
  PlainFileSetup setup;
  setup.layout = MakeLayout(1, kMiB, 2, 3);
  setup.layout.access_mode = pbrpc::FileAccessCapability::READ_ONLY;
  setup.open = false;
  OpenFile(setup);
  FileSegment* segment = SegmentAt(0);
  ASSERT_NE(segment, nullptr);
  ASSERT_FALSE(segment->base_segment()->is_writeable());

  pbrpc::openResponse answer = open_response();
  answer.mutable_file_storage_descriptor()->mutable_access_capability()->set_access_mode(
      pbrpc::FileAccessCapability::READ_WRITE);
  file()->Reconfigure(answer);
  EXPECT_EQ(SegmentAt(0), segment);
  EXPECT_TRUE(segment->base_segment()->is_writeable());
}

TEST_F(PlainFileLayoutTest, MaybeReconfigureGivesUpWhileTheLayoutIsBusy) {
  BuildFile(1);
  const int64_t version = file()->layout_version();
  {
    ReaderLock held(file()->layout_lock_for_testing());
    // Shared is enough to keep the exclusive try-lock from succeeding.
    std::thread updater([&] { file()->MaybeReconfigure(LayoutWithOneMore(version + 1)); });
    // Also shows that the call doesn't wait: the shared lock is released only after join, so a
    // blocking attempt would hang here.
    updater.join();
  }
  EXPECT_EQ(file()->segment_count(), 1u);
  EXPECT_EQ(file()->layout_version(), version);

  // The same layout is accepted once the lock is free, so the lock was the sole reason for the
  // earlier result.
  file()->MaybeReconfigure(LayoutWithOneMore(version + 1));
  EXPECT_EQ(file()->segment_count(), 2u);
}

TEST_F(PlainFileLayoutTest, ReconfigureAsyncRunsUntilTheFileIsClosed) {
  BuildFile(1);
  const int64_t version = file()->layout_version();
  file()->ReconfigureAsync(LayoutWithOneMore(version + 1));
  file()->Close();  // joins the background tasks
  EXPECT_EQ(file()->segment_count(), 2u);

  // Built from the open answer again, hence two segments, and the one added below makes three. Had
  // this task run, the count would be 3 and the version two above the start.
  pbrpc::FileLayout later = LayoutWithOneMore(version + 2);
  pbrpc::Segment third = later.segment(1);
  third.set_start_offset(2 * kMiB);
  *later.add_segment() = third;
  file()->ReconfigureAsync(later);
  // Close runs a second time here and a third time in the fixture's teardown, so it has to
  // tolerate being repeated.
  file()->Close();
  EXPECT_EQ(file()->segment_count(), 2u);
  EXPECT_EQ(file()->layout_version(), version + 1);
}

TEST_F(PlainFileLayoutTest, PagecacheAdapterMovesObjectRangesToFileRanges) {
  std::vector<std::pair<const uint8_t*, Range>> stored;
  // The collaborators can be null because StoreInPagecache needs only the callback. The one-byte
  // array below suffices for a range of 4096, as the callback records the pointer without reading
  // from it.
  PlainFile file(
      nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, false, 0, false,
      [&stored](const uint8_t* data, const Range& range) { stored.emplace_back(data, range); });
  const uint8_t data[1] = {0};
  file.StoreInPagecache(kGiB, 8 * kMiB, 3, data, Range(100, 4096));
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].first, data);
  // Segment start plus object number times object size plus offset in the object: 1073741824 + 3 *
  // 8388608 + 100 = 1098907748. The length passes through unchanged.
  EXPECT_EQ(stored[0].second.Begin(), kGiB + 24 * kMiB + 100);
  EXPECT_EQ(stored[0].second.size(), 4096);
}

// Calling an empty std::function throws, so a normal return is the whole check.
TEST_F(PlainFileLayoutTest, PagecacheAdapterWithoutCallbackInjectsNothing) {
  PlainFile file(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, false, 0, false,
                 PagecacheStoreFunction());
  const uint8_t data[1] = {0};
  file.StoreInPagecache(0, 4096, 0, data, Range(0, 1));
}

// A layout whose block placement would leave the stripe objects (3 stripes of 1 MiB objects in
// 64 KiB blocks) fails the open, striped or coded, instead of ending the process on the write;
// 3 stripes of 3 rows of blocks work.
TEST_F(PlainFileLayoutTest, ALayoutPlacingDataOutsideItsStripeObjectsFailsTheOpen) {
  struct Case {
    const char* name;
    int64_t object_size;
    int32_t code_stripes;
    bool refused;
  };
  // A 1 MiB object holds 16 blocks of 64 KiB, which 3 stripes do not divide evenly. An object of
  // 576 KiB holds 9, exactly three rows of three.
  const Case cases[] = {
      {"striped, 1 MiB objects", kMiB, 0, true},
      {"coded, 1 MiB objects", kMiB, 1, true},
      {"striped, objects of 3 rows", 3 * 3 * 64 * kKiB, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlainFileSetup setup;
    // Six objects make two full rows over three stripes, so in the coded case the length is valid
    // and only the block placement can be refused.
    setup.layout = MakeLayout(1, 6 * c.object_size, 3, 1, c.object_size, 64 * 1024);
    if (c.code_stripes > 0) {
      setup.layout.segments[0].code_stripe_count = c.code_stripes;
      setup.layout.segments[0].required_code_stripe_writes = 1;
      setup.layout.ec_version = 2;
    }
    const std::string error = TryOpenFile(setup);
    if (c.refused) {
      EXPECT_NE(error.find("Segment layout places data outside its stripe objects (3 stripes, "
                           "object size " + std::to_string(c.object_size) + ", chunk size 65536)"),
                std::string::npos)
          << error;
      // Runs only if the open was accepted after all and the expectation above has failed; the
      // write then puts data through that layout.
      if (error.empty()) Write(0, std::string(3 * c.object_size, 'x'));
      continue;
    }
    ASSERT_EQ(error, "");
    // Three objects' worth, one for each stripe, so all three stripes take part in the write and
    // the read.
    const std::string data(3 * c.object_size, 'x');
    ASSERT_EQ(Write(0, data), static_cast<int64_t>(data.size())) << last_exception();
    std::string got;
    ASSERT_EQ(Read(0, static_cast<int64_t>(data.size()), &got),
              static_cast<int64_t>(data.size()));
    // Compared inside EXPECT_TRUE so that a mismatch doesn't print two strings of 1769472 bytes.
    EXPECT_TRUE(got == data);
    // Closed here so that an error in closing is reported under this case's trace.
    EXPECT_EQ(CloseFile(), "");
  }
}

}  // namespace plain_file_layout_test
}  // namespace kelvane

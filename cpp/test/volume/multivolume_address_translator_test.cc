/*
 * Checks how a volume's partition and a file id are packed into one 64-bit inode number and
 * unpacked again. The number range is cut into equal partitions, and the number is offset +
 * partition × partition size + file id. A new pair of volume name and snapshot version takes the
 * next free partition, through UpdateVolumeMapping or ApplyVolumeList, and keeps it, so a replaced
 * or renamed volume moves to a new one. Tests register volumes first, since decoding and encoding
 * by name refuse what is not registered; encoding by partition number needs no registration. The
 * last test decodes on several threads while others register.
 */
#include "volume/multivolume_address_translator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/kelvane_exception.h"
#include "testing/log_capture.h"
#include "testing/metric_values.h"
#include "util/logging.h"

namespace kelvane {
namespace multivolume_address_translator_test {

constexpr uint64_t kEnd = ~uint64_t{0};
// Here r is the offset. The quotient is rounded down and comes to 2^48 − 1, one less than an even
// split of 2^64 would give.
constexpr uint64_t kSize = 281'474'976'710'655;  // (2^64 − 2 − r) / 65,536 for r = 0 and 1

// Uses the real partition count, so kSize is the partition size for both offsets that the tests
// pass, 0 and 1.
std::unique_ptr<MultiVolumeAddressTranslator> MakeTranslator(uint64_t offset) {
  return std::make_unique<MultiVolumeAddressTranslator>(
      kEnd, MultiVolumeAddressTranslator::kPartitionCount, offset);
}

// The metric may already hold counts from earlier tests, so callers compare it before and after a
// step instead of expecting a fixed value.
int64_t Shortages() {
  return testing::MetricValue("/lowlevel/address_translation/address_shortage");
}
int64_t Errors() { return testing::MetricValue("/lowlevel/address_translation/translation_error"); }

struct Decoded {
  std::string name;
  // No snapshot version in these tests is negative, so −1 would show that decoding left this
  // output unwritten.
  int64_t snapshot_version = -1;
  int64_t file_id = -1;
};

// A refused number leaves as an exception, so a returned value means that the decoding succeeded.
Decoded Decode(MultiVolumeAddressTranslator& translator, uint64_t global) {
  Decoded decoded;
  file_id_t file_id;
  translator.GetPartitionedAddress(global_ino_t(global), &decoded.name, &decoded.snapshot_version,
                                   &file_id);
  decoded.file_id = file_id.get();
  return decoded;
}

// Takes the partition number directly, so it works on a translator without any volume.
uint64_t Encode(const MultiVolumeAddressTranslator& translator, uint64_t partition,
                int64_t file_id) {
  return translator.GetGlobalAddress(partition, file_id_t(file_id)).get();
}

// Goes through the registered names and UUIDs, and an unknown one throws a PosixErrorException.
uint64_t ForVolume(MultiVolumeAddressTranslator& translator, const std::string& name_or_uuid,
                   int64_t snapshot_version, int64_t file_id) {
  return translator.GetGlobalAddressForVolume(name_or_uuid, snapshot_version, file_id_t(file_id))
      .get();
}

// The partition size leaves room below the end of the address space for the offset and for
// the number past the last file id.
TEST(MultiVolumeAddressTranslatorTest, PartitionSizeLeavesRoomForTheOffsetBelowTheEnd) {
  struct Case {
    uint64_t end;
    uint32_t partitions;
    uint64_t offset;
    uint64_t size;
  };
  // The size is (end − 1 − offset) / partitions, rounded down: (1,001 − 1 − 0) / 10 = 100, while
  // an offset of 1 leaves 999 / 10 = 99.
  const Case cases[] = {
      {kEnd, MultiVolumeAddressTranslator::kPartitionCount, 0, kSize},
      {kEnd, MultiVolumeAddressTranslator::kPartitionCount, 1, kSize},
      {1'001, 10, 0, 100},
      {1'001, 10, 1, 99},
      {1'000, 10, 0, 99},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MultiVolumeAddressTranslator(c.end, c.partitions, c.offset).partition_size(), c.size)
        << c.end << " " << c.partitions << " " << c.offset;
  }
}

TEST(MultiVolumeAddressTranslatorTest, EncodesFileIdsOfTheirPartitionAndRefusesTheRest) {
  struct Case {
    uint64_t offset;
    uint64_t partition;
    int64_t file_id;
    uint64_t global;  // 0: refused
    // How far the shortage metric must rise. A file id above 95 % of the partition size is counted
    // but still encoded.
    int shortages;
  };
  // The highest file id is size − offset − 1. With offset 1, the file id size − 1 would give 1 +
  // size − 1 = size, a number that belongs to partition 1. File ids below 1 and partition 65,536,
  // one past the last, are refused too.
  const Case cases[] = {
      {0, 0, 1, 1, 0},
      {0, 0, 12'345, 12'345, 0},
      {1, 0, 1, 2, 0},
      {1, 1, 1, kSize + 2, 0},
      {0, 1, 1, kSize + 1, 0},
      // 95 % of the partition size is 267,401,227,875,122.25.
      {0, 0, 267'401'227'875'122, 267'401'227'875'122, 0},
      {0, 0, 267'401'227'875'123, 267'401'227'875'123, 1},
      // The last file id that decodes into its own partition: s − r − 1.
      {0, 0, kSize - 1, kSize - 1, 1},
      {1, 0, kSize - 2, kSize - 1, 1},
      {0, 65'535, kSize - 1, 65'536 * kSize - 1, 1},
      {0, 0, kSize, 0, 0},
      {1, 0, kSize - 1, 0, 0},
      {0, 0, kSize + 1, 0, 0},
      {0, 0, 0, 0, 0},
      {0, 0, -1, 0, 0},
      {0, 65'536, 1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + " " + std::to_string(c.partition) + " " +
                 std::to_string(c.file_id));
    auto translator = MakeTranslator(c.offset);
    const int64_t shortages = Shortages();
    const int64_t errors = Errors();
    if (c.global == 0) {
      // A refusal throws and adds exactly one to the error metric.
      EXPECT_THROW(Encode(*translator, c.partition, c.file_id), KelvaneException);
      EXPECT_EQ(Errors(), errors + 1);
    } else {
      EXPECT_EQ(Encode(*translator, c.partition, c.file_id), c.global);
      EXPECT_EQ(Errors(), errors);
    }
    // Checked for both outcomes: a refused file id must not be counted as a shortage, however
    // large it is.
    EXPECT_EQ(Shortages(), shortages + c.shortages);
  }
}

TEST(MultiVolumeAddressTranslatorTest, RefusalNamesTheFileIdAndThePartitionSize) {
  auto translator = MakeTranslator(0);
  try {
    // With offset 0 the last admitted file id is kSize − 1, so this is the first one that is too
    // large.
    Encode(*translator, 0, static_cast<int64_t>(kSize));
    FAIL() << "no exception";
  } catch (const PosixErrorException&) {
    // Handlers are tried in order, so an errno failure is caught here before the general one below
    // can take it.
    FAIL() << "not an errno failure";
  } catch (const KelvaneException& e) {
    EXPECT_EQ(std::string(e.what()),
              "Address ( 281474976710655) out of partition address space (281474976710655)");
  }
}

// For every admitted file id, encoding, decoding, numbering a sibling and the partition test
// agree, in the first and in the last partition.
TEST(MultiVolumeAddressTranslatorTest, EncodingDecodingAndPartitionTestAgree) {
  for (uint64_t offset : {0, 1}) {
    auto translator = MakeTranslator(offset);
    for (uint32_t i = 0; i < MultiVolumeAddressTranslator::kPartitionCount; ++i) {
      // Registration i takes partition i, so the name and version to expect follow from the
      // partition number: partition 65,535 is "vol65535" at version 65,535 % 3 = 0. All partitions
      // are filled because decoding refuses a free one.
      translator->UpdateVolumeMapping("vol" + std::to_string(i), "uuid" + std::to_string(i), i % 3);
    }
    // The limit depends on the offset: kSize − 1 for offset 0 and kSize − 2 for offset 1.
    const uint64_t last_file_id = kSize - offset - 1;
    for (uint64_t partition : {0u, 1u, 65'535u}) {
      const uint64_t first = Encode(*translator, partition, 1);
      for (uint64_t file_id :
           {uint64_t{1}, uint64_t{2}, uint64_t{12'345}, last_file_id - 1, last_file_id}) {
        SCOPED_TRACE(std::to_string(offset) + " " + std::to_string(partition) + " " +
                     std::to_string(file_id));
        const uint64_t global = Encode(*translator, partition, static_cast<int64_t>(file_id));
        const Decoded decoded = Decode(*translator, global);
        EXPECT_EQ(decoded.name, "vol" + std::to_string(partition));
        EXPECT_EQ(decoded.snapshot_version, static_cast<int64_t>(partition % 3));
        EXPECT_EQ(decoded.file_id, static_cast<int64_t>(file_id));
        EXPECT_TRUE(translator->IsInSamePartition(global_ino_t(first), global_ino_t(global)));
        // Any file's number is enough to number another file of the same volume, without naming
        // the volume.
        EXPECT_EQ(
            translator->GetGlobalAddressInSamePartition(global_ino_t(global), file_id_t(7)).get(),
            Encode(*translator, partition, 7));
        if (partition > 0) {
          // The highest number of the partition below, the closest neighbour that must still count
          // as foreign. Partition 0 has none below it.
          const uint64_t before = Encode(*translator, partition - 1, last_file_id);
          EXPECT_FALSE(translator->IsInSamePartition(global_ino_t(before), global_ino_t(global)));
        }
      }
    }
  }
}

TEST(MultiVolumeAddressTranslatorTest, SingleVolumeFileIdsAreTheirOwnInodeNumbers) {
  auto translator = MakeTranslator(0);
  translator->UpdateVolumeMapping("vol", "uuid-1", 0);
  // The first volume gets partition 0, so with offset 0 the sum is 0 + 0 × size + file id, the
  // file id itself.
  EXPECT_EQ(ForVolume(*translator, "vol", 0, 1), 1u);
  EXPECT_EQ(ForVolume(*translator, "vol", 0, 12'345), 12'345u);
  EXPECT_TRUE(translator->IsInSamePartition(global_ino_t(1), global_ino_t(12'345)));
}

TEST(MultiVolumeAddressTranslatorTest, MultiVolumeRootsFollowTheOffset) {
  auto translator = MakeTranslator(1);
  translator->UpdateVolumeMapping("first", "uuid-1", 0);
  translator->UpdateVolumeMapping("second", "uuid-2", 0);
  // With offset 1 this is 1 + 0 × size + 1 = 2, so no volume ever produces number 1. The second
  // volume's root is 1 + size + 1.
  EXPECT_EQ(ForVolume(*translator, "first", 0, 1), 2u);
  EXPECT_EQ(ForVolume(*translator, "second", 0, 1), 281'474'976'710'657u);
  EXPECT_FALSE(translator->IsInSamePartition(global_ino_t(2), global_ino_t(281'474'976'710'657)));

  // The other way to keep number 1 for the multi-volume root: it is registered first, like a
  // volume, and so takes partition 0. The order matters, as "vol" then starts in partition 1.
  auto hierarchical = MakeTranslator(0);
  hierarchical->UpdateVolumeMapping("::MULTI-VOLUME::", "", 0);
  hierarchical->UpdateVolumeMapping("vol", "uuid-1", 0);
  EXPECT_EQ(ForVolume(*hierarchical, "::MULTI-VOLUME::", 0, 1), 1u);
  EXPECT_EQ(ForVolume(*hierarchical, "vol", 0, 1), 281'474'976'710'656u);
}

// The kernel may hand back any number: those this translator never produced are refused.
TEST(MultiVolumeAddressTranslatorTest, DecodingRefusesNumbersItNeverProduced) {
  struct Case {
    uint64_t offset;
    uint64_t global;
  };
  // With offset 1, size + 1 is 1 + 1 × size + 0, which would be file id 0 of partition 1. 65,536 ×
  // size falls into partition 65,536, one past the last.
  const Case cases[] = {
      {0, 3 * kSize + 1},   // free partition
      {0, 65'536 * kSize},  // beyond the last partition
      {0, kEnd},
      {0, 0},      // file id 0
      {0, kSize},  // file id 0 of partition 1
      {1, 1},      // below the first file id with the offset
      {1, kSize + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + " " + std::to_string(c.global));
    auto translator = MakeTranslator(c.offset);
    // Three volumes fill partitions 0 to 2, so partition 3 is the first free one. The names double
    // as UUIDs.
    for (const char* name : {"a", "b", "c"}) translator->UpdateVolumeMapping(name, name, 0);
    EXPECT_THROW(Decode(*translator, c.global), KelvaneException);
  }
}

TEST(MultiVolumeAddressTranslatorDeathTest, NullOutputIsFatal) {
  auto translator = MakeTranslator(0);
  // With the volume registered, number 1 decodes, so the null pointer is the only reason left for
  // each call to die.
  translator->UpdateVolumeMapping("vol", "uuid-1", 0);
  std::string name;
  int64_t version = 0;
  file_id_t file_id;
  // The statement runs in a child process, so the translator here is unharmed and serves all three
  // checks.
  EXPECT_DEATH(translator->GetPartitionedAddress(global_ino_t(1), nullptr, &version, &file_id),
               "Assertion has failed volume_name != nullptr");
  EXPECT_DEATH(translator->GetPartitionedAddress(global_ino_t(1), &name, nullptr, &file_id),
               "Assertion has failed snapshot_version != nullptr");
  EXPECT_DEATH(translator->GetPartitionedAddress(global_ino_t(1), &name, &version, nullptr),
               "Assertion has failed partitioned_address != nullptr");
}

TEST(MultiVolumeAddressTranslatorTest, SameRegistrationTwiceKeepsThePartition) {
  auto translator = MakeTranslator(0);
  translator->UpdateVolumeMapping("vol", "uuid-1", 0);
  translator->UpdateVolumeMapping("vol", "uuid-1", 0);
  translator->UpdateVolumeMapping("other", "uuid-2", 0);
  EXPECT_EQ(ForVolume(*translator, "vol", 0, 1), 1u);
  // If the repeated registration had used up a partition, this would be 2 × size + 1.
  EXPECT_EQ(ForVolume(*translator, "other", 0, 1), kSize + 1);
}

TEST(MultiVolumeAddressTranslatorTest, ReplacedVolumeGetsANewPartitionAndLeavesATombstone) {
  // The level belongs to the shared logger, so it is saved here and put back below for the tests
  // that follow.
  const int saved_level = Logging::Get()->verbosity();
  Logging::Get()->SetLogLevel(kLogInfo);  // the replacement is logged at level 6
  testing::LogCapture log;
  auto translator = MakeTranslator(0);
  translator->UpdateVolumeMapping("vol", "old-uuid", 0);
  // Taken while "vol" still means the old volume, so this number lies in partition 0 and must
  // outlive the replacement.
  const uint64_t old_file = ForVolume(*translator, "vol", 0, 42);
  translator->UpdateVolumeMapping("vol", "new-uuid", 0);
  translator->UpdateVolumeMapping("next", "next-uuid", 0);
  Logging::Get()->SetLogLevel(saved_level);

  EXPECT_EQ(log.Count("Volume vol with UUID old-uuid has been replaced by a new volume with the "
                      "same name and UUID new-uuid"),
            1);
  // The name and the new UUID both lead to partition 1 from now on.
  EXPECT_EQ(ForVolume(*translator, "vol", 0, 1), kSize + 1);
  EXPECT_EQ(ForVolume(*translator, "new-uuid", 0, 1), kSize + 1);
  // The old partition stays with the old volume and still decodes to its name.
  EXPECT_EQ(ForVolume(*translator, "old-uuid", 0, 1), 1u);
  const Decoded decoded = Decode(*translator, old_file);
  EXPECT_EQ(decoded.name, "vol");
  EXPECT_EQ(decoded.file_id, 42);
  // The tombstone is keyed by its namespace id and counts as an entry: "next" gets id 2.
  EXPECT_EQ(ForVolume(*translator, "/DELETED/vol/old-uuid", 0, 1), 1u);
  EXPECT_EQ(ForVolume(*translator, "next", 0, 1), 2 * kSize + 1);
}

TEST(MultiVolumeAddressTranslatorTest, RenamedVolumeGetsANewPartitionThatItsUuidLeadsTo) {
  auto translator = MakeTranslator(0);
  translator->UpdateVolumeMapping("before", "uuid-1", 0);
  translator->UpdateVolumeMapping("after", "uuid-1", 0);
  // A rename adds an entry and leaves the former name in partition 0. A UUID can lead to one
  // partition only, and that is the one registered last.
  EXPECT_EQ(ForVolume(*translator, "before", 0, 1), 1u);
  EXPECT_EQ(ForVolume(*translator, "after", 0, 1), kSize + 1);
  EXPECT_EQ(ForVolume(*translator, "uuid-1", 0, 1), kSize + 1);
}

TEST(MultiVolumeAddressTranslatorTest, SnapshotVersionsOfOneVolumeHavePartitionsOfTheirOwn) {
  auto translator = MakeTranslator(0);
  translator->UpdateVolumeMapping("vol", "uuid-1", 0);
  // Name and UUID are the same, but the version is part of the key, so this is a new entry and
  // takes partition 1.
  translator->UpdateVolumeMapping("vol", "uuid-1", 7);
  EXPECT_EQ(ForVolume(*translator, "vol", 0, 5), 5u);
  EXPECT_EQ(ForVolume(*translator, "vol", 7, 5), kSize + 5);
  // Lookup by UUID takes the version into account as well.
  EXPECT_EQ(ForVolume(*translator, "uuid-1", 7, 5), kSize + 5);
  const Decoded decoded = Decode(*translator, kSize + 5);
  EXPECT_EQ(decoded.name, "vol");
  EXPECT_EQ(decoded.snapshot_version, 7);
  EXPECT_EQ(decoded.file_id, 5);
}

TEST(MultiVolumeAddressTranslatorTest, UnknownVolumeIsNoSuchVolume) {
  auto translator = MakeTranslator(0);
  // An empty UUID (the multi-volume root) is not entered into the UUID table.
  translator->UpdateVolumeMapping("::MULTI-VOLUME::", "", 0);
  translator->UpdateVolumeMapping("vol", "uuid-1", 0);
  struct Case {
    std::string name_or_uuid;
    int64_t snapshot_version;
  };
  // A known name or UUID at a version that was never registered is as unknown as a foreign name.
  const Case cases[] = {{"", 0}, {"unknown", 0}, {"vol", 3}, {"uuid-1", 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name_or_uuid);
    try {
      ForVolume(*translator, c.name_or_uuid, c.snapshot_version, 1);
      ADD_FAILURE() << "no exception";
    } catch (const PosixErrorException& e) {
      // A missing volume carries an errno, unlike a file id out of range, which is a
      // KelvaneException without one.
      EXPECT_EQ(e.posix_errno(), ENOENT);
      EXPECT_EQ(std::string(e.what()), "No such volume");
    }
  }
}

TEST(MultiVolumeAddressTranslatorTest, EmptyNameIsRefusedWithoutTakingAPartition) {
  auto translator = MakeTranslator(0);
  EXPECT_THROW(translator->UpdateVolumeMapping("", "uuid-1", 0), KelvaneException);
  translator->UpdateVolumeMapping("vol", "uuid-2", 0);
  // Partition 0 was still free, so the refused call took none.
  EXPECT_EQ(ForVolume(*translator, "vol", 0, 1), 1u);
  // The UUID of the refused mapping must not have been entered either.
  EXPECT_THROW(ForVolume(*translator, "uuid-1", 0, 1), PosixErrorException);
}

TEST(MultiVolumeAddressTranslatorTest, RegistrationBeyondTheLastPartitionIsRefused) {
  auto translator = MakeTranslator(0);
  // Fills partitions 0 to 65,535, so nothing is left for a new entry.
  for (uint32_t i = 0; i < MultiVolumeAddressTranslator::kPartitionCount; ++i) {
    translator->UpdateVolumeMapping("vol" + std::to_string(i), "uuid" + std::to_string(i), 0);
  }
  EXPECT_THROW(translator->UpdateVolumeMapping("one-more", "uuid-more", 0), KelvaneException);
  // A replacement needs a partition too; the tables stay as they were.
  EXPECT_THROW(translator->UpdateVolumeMapping("vol5", "uuid-new", 0), KelvaneException);
  // Known registrations still pass.
  translator->UpdateVolumeMapping("vol5", "uuid5", 0);
  // The refused replacement changed nothing: the name and its old UUID both still lead to
  // partition 5, so the lack of room has to be noticed before either table is touched.
  EXPECT_EQ(ForVolume(*translator, "vol5", 0, 1), 5 * kSize + 1);
  EXPECT_EQ(ForVolume(*translator, "uuid5", 0, 1), 5 * kSize + 1);
  EXPECT_THROW(ForVolume(*translator, "uuid-new", 0, 1), PosixErrorException);
  EXPECT_THROW(ForVolume(*translator, "one-more", 0, 1), PosixErrorException);
  EXPECT_EQ(Decode(*translator, 65'535 * kSize + 1).name, "vol65535");

  // A list listener does not throw: the refused mapping is skipped, the change is marked.
  EXPECT_TRUE(translator->TakeMappingChanged());
  dir::VolumeNameMapping mapping;
  mapping.set_name("listed");
  mapping.set_uuid("uuid-listed");
  translator->ApplyVolumeList({mapping});
  // The mark was taken just above, so only this list can have set it again, even though its one
  // mapping was refused.
  EXPECT_FALSE(translator->IsMappingOutdated());
  EXPECT_THROW(ForVolume(*translator, "listed", 0, 1), PosixErrorException);
}

TEST(MultiVolumeAddressTranslatorTest, ListRegistersEveryMappingInOrderAtVersionZero) {
  auto translator = MakeTranslator(0);
  std::vector<dir::VolumeNameMapping> list(3);
  const char* names[] = {"a", "b", "c"};
  for (size_t i = 0; i < list.size(); ++i) {
    list[i].set_name(names[i]);
    list[i].set_uuid(std::string("uuid-") + names[i]);
  }
  // A mapping marked as deleted is registered like the others; leaving it out would move "c" from
  // partition 2 to partition 1.
  list[1].set_deleted(true);
  translator->ApplyVolumeList(list);
  for (size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(ForVolume(*translator, names[i], 0, 1), i * kSize + 1) << names[i];
  }
}

TEST(MultiVolumeAddressTranslatorTest, MappingIsOutdatedUntilAListArrivesAfterItWasTaken) {
  auto translator = MakeTranslator(0);
  EXPECT_TRUE(translator->IsMappingOutdated());  // no volume yet
  translator->UpdateVolumeMapping("vol", "uuid-1", 0);
  // A registration marks the mapping as changed, and while that mark stands the mapping counts as
  // current.
  EXPECT_FALSE(translator->IsMappingOutdated());
  // Returns the mark and clears it in one step, which is why the mapping is outdated right after
  // and a second take gives false.
  EXPECT_TRUE(translator->TakeMappingChanged());
  EXPECT_TRUE(translator->IsMappingOutdated());
  EXPECT_FALSE(translator->TakeMappingChanged());

  dir::VolumeNameMapping mapping;
  mapping.set_name("vol");
  mapping.set_uuid("uuid-1");
  // The volume is already known, so nothing new is registered; the arrival of a list is enough to
  // set the mark.
  translator->ApplyVolumeList({mapping});
  EXPECT_FALSE(translator->IsMappingOutdated());
  // Even an empty list sets it.
  translator->ApplyVolumeList({});
  EXPECT_TRUE(translator->TakeMappingChanged());
  EXPECT_TRUE(translator->IsMappingOutdated());
}

// Decoders read the partition table without a lock while two registrars append to it. Probing
// readers learn of a new partition only through the translator (decoding the next partition
// until it stops being refused); lookup readers decode what a name lookup gave. Either way the
// number decodes to a registered name and to the file id it was made of.
TEST(MultiVolumeAddressTranslatorTest, DecodesWhileVolumesAreRegistered) {
  constexpr int kVolumesPerWriter = 1'000;
  constexpr int kWriters = 2;
  constexpr uint64_t kVolumes = kWriters * kVolumesPerWriter;
  const int saved_level = Logging::Get()->verbosity();
  Logging::Get()->SetLogLevel(kLogCritical);  // each refused probe logs an error line
  auto translator = MakeTranslator(1);
  auto name = [](int writer, int i) {
    return "w" + std::to_string(writer) + "-" + std::to_string(i);
  };
  // How many volumes each writer has finished. It is raised after the registration returns, so a
  // reader that sees n can look up volumes 0 to n − 1.
  std::atomic<int> registered[kWriters] = {};
  // The threads only count what went wrong; the test checks the total once they have all ended.
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&, r] {
      // The header has no increment: a partition is tried again until it decodes. The loop ends
      // because the two writers together fill all 2,000 partitions.
      for (uint64_t partition = 0; partition < kVolumes;) {
        // Differs by reader and partition, so a number decoded against the wrong partition would
        // show. Reader 1 at partition 5 uses file id 1 + 1 + 5 = 7.
        const int64_t file_id = 1 + r + static_cast<int64_t>(partition);
        try {
          const Decoded decoded = Decode(*translator, partition * kSize + 1 + file_id);
          // Which writer got this partition depends on timing, so only the prefix of the name can
          // be checked.
          if (!(decoded.name.starts_with("w0-") || decoded.name.starts_with("w1-")) ||
              decoded.file_id != file_id) {
            mismatches.fetch_add(1);
          }
          ++partition;
        } catch (const KelvaneException&) {
          // Not registered yet.
        }
      }
    });
  }
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&, r] {
      // Takes the writers in turn and stops at the first one whose volumes are all registered.
      for (uint64_t round = r; registered[round % kWriters].load() < kVolumesPerWriter; ++round) {
        const int writer = static_cast<int>(round % kWriters);
        const int seen = registered[writer].load();
        // There is no volume to choose yet, and the modulo below would divide by zero.
        if (seen == 0) continue;
        // Spreads the choice over the volumes finished so far: round 3 with 10 of them gives
        // 23,757 % 10 = 7.
        const int i = static_cast<int>((round * 7919) % static_cast<uint64_t>(seen));
        const int64_t file_id = 1 + static_cast<int64_t>(round);
        const Decoded decoded =
            Decode(*translator, ForVolume(*translator, name(writer, i), 0, file_id));
        // The volume was looked up by name, so here the full name must come back.
        if (decoded.name != name(writer, i) || decoded.file_id != file_id) mismatches.fetch_add(1);
      }
    });
  }
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kVolumesPerWriter; ++i) {
        translator->UpdateVolumeMapping(name(w, i), name(w, i) + "-uuid", 0);
        registered[w].store(i + 1);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Put back only after the joins, because the probing threads may cause error lines until they
  // end.
  Logging::Get()->SetLogLevel(saved_level);
  EXPECT_EQ(mismatches.load(), 0);
  // Every registration took a partition of its own.
  EXPECT_EQ(Decode(*translator, (kVolumes - 1) * kSize + 2).file_id, 1);
  // Together with the check above this shows that 2,000 registrations took exactly partitions 0 to
  // 1,999. The number here is 1 + 2,000 × size + 1, file id 1 of the first free partition.
  EXPECT_THROW(Decode(*translator, kVolumes * kSize + 2), KelvaneException);
}

}  // namespace multivolume_address_translator_test
}  // namespace kelvane

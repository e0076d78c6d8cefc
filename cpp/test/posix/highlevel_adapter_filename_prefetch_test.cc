// File-name prefetching end to end: the path adapter on the stand-in cluster reads a
// directory of numbered files in order, with the volume's effective configuration naming
// their pattern. The metadata stand-in's log shows the next names opened before the
// application asks for them, the storage stand-in's log their first objects read ahead, and
// the application's own blocking metadata calls (opens and lookups) stay fewer than half the
// files.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "cache/read_result.h"
#include "file/file_handle.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "posix/adapter_fixture.h"
#include "registry/VOLUMECONFIGURATION.pb.h"
#include "standin/management_service.h"
#include "standin/metadata_service.h"
#include "standin/storage_service.h"
#include "volume/filename_prefetch_engine.h"

namespace kelvane {
namespace highlevel_adapter_filename_prefetch_test {

using standin::MetadataService;
using standin::StorageCluster;

// Enough files for a run of names to be learnt and read ahead of many times over; the Java
// test reads the full directory of 200. Under ThreadSanitizer each file costs about 0.1 s.
constexpr int kFiles = 60;
constexpr int64_t kFileSize = 4 << 20;
constexpr int64_t kReadSize = 128 << 10;
// What a pre-open prefetches ("prefetch_on_preopen").
constexpr int64_t kFirstObjects = 10;

std::string Frame(int number) { return MakeSequenceFilename("frame_", number, true, 5, ".dat"); }

class HighlevelAdapterFilenamePrefetchTest : public testing::AdapterFixture {
 protected:
  MetadataService* alpha() { return cluster_.metadata(alpha_uuid_); }

  // The storage file of the file's one stripe.
  std::string StripeFileId(int64_t id) const {
    return alpha_uuid_ + ":" + std::to_string(id) + "#0,0";
  }
  // The storage files of which one of the first objects (those a pre-open prefetches) was
  // read so far.
  std::set<std::string> FirstObjectsRead() {
    std::set<std::string> files;
    for (const auto& request : cluster_.storage().requests(StorageCluster::kReadProcId)) {
      if (request.request.read_request().object_number() < kFirstObjects) {
        files.insert(request.request.storage_file_id());
      }
    }
    return files;
  }
};

TEST_F(HighlevelAdapterFilenamePrefetchTest, ReadingNumberedFilesInOrderOpensAheadOfTheReader) {
  // 200 files of 4 MiB whose last byte alone is stored.
  const MetadataService::StorageLayout layout;
  const MetadataService::SegmentLayout& segment = layout.segments[0];
  alpha()->SetStorageLayout(layout);
  const int64_t directory = alpha()->MakeDirectory(MetadataService::kRootId, "seq");
  std::vector<int64_t> ids(kFiles + 1);
  for (int number = 1; number <= kFiles; ++number) {
    const int64_t id = alpha()->CreateFile(directory, Frame(number));
    ids[static_cast<size_t>(number)] = id;
    cluster_.storage().Store({1, 2, 3}, StripeFileId(id),
                             segment.object_size, segment.block_size, segment.crc_method,
                             kFileSize - 1, "x");
    alpha()->SetWrittenSize(id, kFileSize);
  }
  pbrpc::VolumeConfiguration configuration;
  configuration.mutable_prefetch_configuration()->set_file_name_regex("(.*_)([0-9]+)(\\.dat)");
  configuration.mutable_prefetch_configuration()->set_regex_match_index(2);
  cluster_.management(alpha_uuid_)->SetConfiguration(configuration);
  HighlevelAdapter* adapter = StartAdapter("alpha");

  const size_t lookups_before = alpha()->calls(MetadataService::kLookupEntryProcId);
  int opened_ahead = 0;
  int read_ahead = 0;
  int waited = 0;
  std::string data(static_cast<size_t>(kReadSize), '\0');
  for (int number = 1; number <= kFiles; ++number) {
    SCOPED_TRACE(number);
    const int64_t id = ids[static_cast<size_t>(number)];
    const size_t opens_before = alpha()->OpenCount(id);
    if (opens_before > 0) ++opened_ahead;
    if (FirstObjectsRead().count(StripeFileId(id)) > 0) ++read_ahead;

    const std::string path = "/seq/" + Frame(number);
    FileHandle* fh = nullptr;
    ASSERT_EQ(adapter->open(path.c_str(), O_RDONLY, &fh, nullptr, false, false, nullptr, false),
              0);
    if (alpha()->OpenCount(id) > opens_before) ++waited;
    ReadResultCollector collector(kReadSize, reinterpret_cast<uint8_t*>(data.data()));
    EXPECT_EQ(adapter->read(collector.GetView(), kReadSize, 0, fh, FileIoCallback()), kReadSize);
    ASSERT_EQ(adapter->release(0, &fh), 0);
  }
  const size_t blocking =
      static_cast<size_t>(waited) + alpha()->calls(MetadataService::kLookupEntryProcId) -
      lookups_before;
  RecordProperty("opened_ahead", opened_ahead);
  RecordProperty("read_ahead", read_ahead);
  RecordProperty("blocking_metadata_calls", static_cast<int>(blocking));
  EXPECT_GT(opened_ahead, kFiles / 2);
  EXPECT_GT(read_ahead, kFiles / 2);
  EXPECT_LT(blocking, static_cast<size_t>(kFiles / 2));
}

}  // namespace highlevel_adapter_filename_prefetch_test
}  // namespace kelvane

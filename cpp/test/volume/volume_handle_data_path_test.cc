// The whole data path through a started volume: the inode operations open, write, read, stat
// and close files through the volume's tables, the file layer and the segments, on the
// stand-in metadata service and storage cluster. (Unlink of an open file: the close tests.)
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/strong_type.h"
#include "file/file_handle.h"
#include "file/file_info.h"
#include "metadata/GlobalTypes.pb.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "standin/metadata_service.h"
#include "testing/file_handle_io.h"
#include "testing/scoped_option.h"
#include "volume/inode_operations.h"
#include "volume/volume_handle.h"
#include "volume/volume_handle_fixture.h"
#include "volume/volume_handle_options.h"

namespace kelvane::testing {
namespace volume_handle_data_path_test {

constexpr uint32_t kReadWrite = pbrpc::SYSTEM_V_FCNTL_H_O_RDWR;
constexpr uint32_t kReadOnly = pbrpc::SYSTEM_V_FCNTL_H_O_RDONLY;

std::string Pattern(size_t size, char seed) {
  std::string data(size, '\0');
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(seed + static_cast<int>(i % 23));
  return data;
}

class VolumeHandleDataPathTest : public VolumeHandleFixture {
 protected:
  void SetUp() override {
    // A configured layout: descriptors with a layout version, as the file layer needs.
    metadata_.SetStorageLayout(standin::MetadataService::StorageLayout{});
    StartVolume();
  }

  // Writes through the handle; the test fails on an exception.
  void Write(FileHandle* handle, int64_t offset, const std::string& data) {
    std::string error;
    ASSERT_EQ(WriteThroughHandle(handle, offset, data, /*sync=*/false, &error),
              static_cast<int64_t>(data.size()))
        << error;
  }
  std::string Read(FileHandle* handle, int64_t offset, int64_t size) {
    std::string out;
    std::string error;
    const int64_t read = ReadThroughHandle(handle, offset, size, &out, &error);
    EXPECT_NE(read, kHandleIoThrew) << error;
    out.resize(read < 0 ? 0 : static_cast<size_t>(read));
    return out;
  }

  int64_t ServiceSize(int64_t file_id) {
    std::optional<pbrpc::Stat> stat = metadata_.GetStat(file_id);
    return stat.has_value() ? stat->posix_attrs().size() : -1;
  }
};

TEST_F(VolumeHandleDataPathTest, WrittenDataReadBackStatShowsSizeAndCloseReportsIt) {
  int64_t file_id = 0;
  std::unique_ptr<FileHandle> handle = OpenFile("data", kCreateFlags, &file_id);
  ASSERT_NE(handle, nullptr);
  const std::string data = Pattern(300 * 1024, 'a');  // more than two objects
  Write(handle.get(), 0, data);
  EXPECT_EQ(Read(handle.get(), 0, static_cast<int64_t>(data.size())), data);

  // The stat of a file open for writing here carries the size written so far, whatever the
  // service knows yet.
  pbrpc::Stat stat;
  int32_t attribute_timeout_s = 0;
  int32_t entry_timeout_s = 0;
  ops()->GetAttr(0, file_id_t(file_id), &stat, &attribute_timeout_s, &entry_timeout_s);
  EXPECT_EQ(stat.posix_attrs().size(), static_cast<int64_t>(data.size()));
  EXPECT_EQ(volume()->GetOpenFileTableSize(), 1);

  handle->Close();
  handle.reset();
  EXPECT_EQ(ServiceSize(file_id), static_cast<int64_t>(data.size()));
  EXPECT_EQ(volume()->MaybeGetFileInfo(file_id_t(file_id), false), nullptr);
  EXPECT_EQ(volume()->GetOpenFileTableSize(), 0);
}

TEST_F(VolumeHandleDataPathTest, SecondOpenOfAnOpenFileSharesItsFileInfo) {
  int64_t file_id = 0;
  std::unique_ptr<FileHandle> first = OpenFile("shared", kCreateFlags, &file_id);
  ASSERT_NE(first, nullptr);
  const std::shared_ptr<FileInfo> info = volume()->MaybeGetFileInfo(file_id_t(file_id), false);
  ASSERT_NE(info, nullptr);

  // With a handle open the stored state serves nobody: the service is asked, and its answer
  // lands on the same FileInfo.
  const size_t opens = metadata_.calls(standin::MetadataService::kCreateOrOpenProcId);
  std::unique_ptr<FileHandle> second = OpenById(file_id, kReadWrite);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(metadata_.calls(standin::MetadataService::kCreateOrOpenProcId), opens + 1);
  EXPECT_EQ(volume()->MaybeGetFileInfo(file_id_t(file_id), false), info);
  EXPECT_EQ(volume()->GetOpenFileTableSize(), 1);

  const std::string data = Pattern(5000, 'k');
  Write(second.get(), 100, data);
  EXPECT_EQ(Read(first.get(), 100, static_cast<int64_t>(data.size())), data);
  second->Close();
  first->Close();
}

TEST_F(VolumeHandleDataPathTest, ReopenOfAStagedFileIsServedFromTheOpenFile) {
  ScopedOption<int> staged(&kForceStagedFiles, 1);
  int64_t file_id = 0;
  std::unique_ptr<FileHandle> handle = OpenFile("staged", kCreateFlags, &file_id);
  ASSERT_NE(handle, nullptr);
  const std::string data = Pattern(7000, 's');
  Write(handle.get(), 0, data);
  const FileInfo* info = volume()->MaybeGetFileInfo(file_id_t(file_id), false).get();
  handle->Close();
  handle.reset();
  ASSERT_EQ(volume()->GetStagedFileCount(), 1u);

  const size_t opens = metadata_.calls(standin::MetadataService::kCreateOrOpenProcId);
  std::unique_ptr<FileHandle> again = OpenById(file_id, kReadOnly);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(metadata_.calls(standin::MetadataService::kCreateOrOpenProcId), opens);
  EXPECT_EQ(volume()->MaybeGetFileInfo(file_id_t(file_id), false).get(), info);
  EXPECT_EQ(Read(again.get(), 0, static_cast<int64_t>(data.size())), data);
  again->Close();
}

}  // namespace volume_handle_data_path_test
}  // namespace kelvane::testing

// The example program's steps through a multi-volume path adapter against the stand-in
// cluster program in a child process: nothing of the cluster shares the test's address space,
// so every answer crossed the wire.
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cache/read_result.h"
#include "file/file_handle.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "net/scoped_global_buffer_pool.h"
#include "posix/fuse_options.h"
#include "posix/highlevel_adapter.h"
#include "standin/cluster_process.h"
#include "testing/test_operation_context.h"
#include "volume/client_implementation.h"

namespace kelvane {
namespace highlevel_adapter_end_to_end_test {

// Drives a HighlevelAdapter over the network through writing, reading, listing, renaming and
// deleting files on two volumes. SetUp starts the cluster before building the adapter, which needs
// the registry address, and TearDown stops the adapter before clearing the operation context.
// WriteFile, ReadFile, List and SizeOf each wrap a few adapter calls for the tests. Content yields
// repeatable bytes: i * 7 repeats every 256 bytes, so i / 4096 is added to tell blocks apart. With
// seed 'a' (97), byte 0 is 97 and byte 4096 is 98, so swapped blocks show up.
std::string Content(char seed, size_t size) {
  std::string content(size, '\0');
  for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>(seed + i * 7 + i / 4096);
  return content;
}

class HighlevelAdapterEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    context_.Update(1000, 100, 4242, "test", 022);
    context_.SetNames("alice", "users");
    SetCurrentOperationContext(&context_);
    std::string error;
    // A fatal failure here ends SetUp with adapter_ still null, which is why TearDown tests it
    // before calling Stop.
    ASSERT_TRUE(cluster_.Start({"--devices", "3", "--volume", "alpha", "--volume", "beta"},
                               &error))
        << error;
    // The address is read from the running cluster, so this has to come after Start.
    options_.registry_addresses_ = {cluster_.registry_address()};
    options_.hostname_ = "localhost";
    options_.no_statuspage_server_ = true;
    options_.no_timesync_ = true;
    options_.no_metric_pushes_ = true;
    options_.connect_timeout_ = 5;
    // The adapter is given a pointer to options_, so the options are filled in first and the
    // member is declared before adapter_ to outlive it.
    adapter_ = std::make_unique<HighlevelAdapter>("end_to_end", &options_, kServiceTypeClient,
                                                  nullptr, nullptr);
    ASSERT_NO_THROW(adapter_->CreateClient());
  }

  void TearDown() override {
    if (adapter_ != nullptr) adapter_->Stop();
    adapter_.reset();
    // The context was registered by pointer, so it is unregistered before context_ is destroyed
    // with the fixture.
    ClearCurrentOperationContext();
  }

  // Creates `path` and writes `content` through a new handle; the handle is released.
  void WriteFile(const std::string& path, const std::string& content) {
    SCOPED_TRACE(path);
    FileHandle* file = nullptr;
    int32_t page_cache_mode = 0;
    // O_EXCL makes the create fail if the name exists, so each path must be new or have been
    // unlinked before.
    ASSERT_EQ(adapter_->create(path.c_str(), 0640, O_CREAT | O_EXCL | O_RDWR, &file,
                               &page_cache_mode, ""),
              0);
    ASSERT_NE(file, nullptr);
    // For empty content this is a write of zero bytes, which must report 0.
    EXPECT_EQ(adapter_->write(content.data(), content.size(), 0, /*sync=*/true, file, {}),
              static_cast<int64_t>(content.size()));
    EXPECT_EQ(adapter_->release(0, &file), 0);
    EXPECT_EQ(file, nullptr);
  }

  // The whole file through a newly opened handle (one byte more is asked for than `size`).
  std::string ReadFile(const std::string& path, size_t size) {
    FileHandle* file = nullptr;
    const int opened = adapter_->open(path.c_str(), O_RDONLY, &file, nullptr, false, false,
                                      nullptr, false);
    // Errors come back as text, so the caller's comparison with the expected content fails and
    // prints the code.
    if (opened != 0) return "open: " + std::to_string(opened);
    // The spare byte exposes a file that is too long: for size 100 the buffer holds 101, and only
    // a read of exactly 100 matches. It also keeps the buffer non-empty when size is 0.
    std::string back(size + 1, '\0');
    ReadResultCollector collector(static_cast<int64_t>(back.size()),
                                  reinterpret_cast<uint8_t*>(back.data()));
    const int read = adapter_->read(collector.GetView(), back.size(), 0, file, {});
    // The handle is released before the read result is looked at, so a failed read does not leave
    // it open.
    EXPECT_EQ(adapter_->release(0, &file), 0);
    if (read < 0) return "read: " + std::to_string(read);
    back.resize(static_cast<size_t>(read));
    return back;
  }

  // The names of a directory without "." and "..", in listing order, read in chunks of at
  // most `limit`; *chunks counts the calls.
  std::vector<std::string> List(const std::string& path, int limit, int* chunks = nullptr) {
    std::vector<std::string> names;
    std::string cursor;
    int calls = 0;
    // The test comes at the end because the empty cursor means "from the start" on the first call
    // and "finished" when it is returned.
    do {
      pbrpc::DirectoryEntries* raw = nullptr;
      const int result = adapter_->readdir(path, cursor, limit, false, true, true, false, &raw);
      std::unique_ptr<pbrpc::DirectoryEntries> entries(raw);
      ++calls;
      // The cap of 100 calls ends the loop if the cursor never becomes empty.
      if (result != 0 || entries == nullptr || calls > 100) {
        ADD_FAILURE() << "listing " << path << " failed: " << result;
        break;
      }
      // "." and ".." count towards the limit, so a chunk may add no name at all to the result.
      EXPECT_LE(entries->entries_size(), limit);
      for (const auto& entry : entries->entries()) {
        if (entry.name() != "." && entry.name() != "..") names.push_back(entry.name());
      }
      cursor = entries->iteration_cursor();
    } while (!cursor.empty());
    if (chunks != nullptr) *chunks = calls;
    return names;
  }

  std::vector<std::string> SortedList(const std::string& path) {
    // A limit of 2 forces several chunks: three files plus the two dot entries need at least three
    // calls.
    std::vector<std::string> names = List(path, 2);
    std::sort(names.begin(), names.end());
    return names;
  }

  // The size getattr reports, or its negative errno.
  int64_t SizeOf(const std::string& path) {
    pbrpc::Stat stat;
    const int result = adapter_->getattr(path.c_str(), false, false, true, true, &stat);
    // Sizes and errors share the return value: a failed getattr gives its negative errno, and an
    // empty file gives 0.
    return result < 0 ? result : stat.posix_attrs().size();
  }

  // Declared first, so it is built before the other members and destroyed after them.
  ScopedGlobalBufferPool buffer_pool_;
  testing::TestOperationContext context_;
  standin::ClusterProcess cluster_;
  FuseOptions options_;
  std::unique_ptr<HighlevelAdapter> adapter_;
};

TEST_F(HighlevelAdapterEndToEndTest, TheRootListsOneDirectoryPerVolume) {
  int chunks = 0;
  // The limit is well above the two volumes and two dot entries, so one call must be enough.
  std::vector<std::string> names = List("/", 100, &chunks);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "beta"}));
  EXPECT_EQ(chunks, 1);
}

TEST_F(HighlevelAdapterEndToEndTest, FilesLiveThroughCreateWriteReadListRenameAndUnlink) {
  // Both volumes go through the same file names, and each pass removes what it created.
  for (const std::string volume : {"alpha", "beta"}) {
    SCOPED_TRACE(volume);
    const std::string root = "/" + volume;
    struct File {
      std::string name;
      std::string content;
    };
    // A file of several objects, one of a partial block, an empty one.
    const std::vector<File> files = {{"big.bin", Content(volume[0], (1 << 20) + 513)},
                                     {"small.txt", Content('s', 4096)},
                                     {"empty", ""}};
    for (const File& file : files) {
      WriteFile(root + "/" + file.name, file.content);
      // The size is asked for right after the handle is released, so it must be up to date by
      // then. For big.bin that is 1048576 + 513 = 1049089 bytes.
      EXPECT_EQ(SizeOf(root + "/" + file.name), static_cast<int64_t>(file.content.size()));
    }
    int chunks = 0;
    std::vector<std::string> listed = List(root, 1, &chunks);
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::string>{"big.bin", "empty", "small.txt"}));
    // With one entry per call, the three files alone take three calls; the dot entries may add to
    // that, so only a lower bound is checked.
    EXPECT_GE(chunks, 3);

    ASSERT_EQ(adapter_->rename((root + "/big.bin").c_str(), (root + "/moved.bin").c_str()), 0);
    EXPECT_EQ(SizeOf(root + "/big.bin"), -ENOENT);
    // The content was written under the old name, so this shows that the data stays reachable
    // after the rename.
    EXPECT_EQ(ReadFile(root + "/moved.bin", files[0].content.size()), files[0].content);
    EXPECT_EQ(ReadFile(root + "/small.txt", files[1].content.size()), files[1].content);
    EXPECT_EQ(ReadFile(root + "/empty", 0), "");
    EXPECT_EQ(SortedList(root), (std::vector<std::string>{"empty", "moved.bin", "small.txt"}));

    for (const std::string name : {"moved.bin", "small.txt", "empty"}) {
      EXPECT_EQ(adapter_->unlink((root + "/" + name).c_str()), 0) << name;
    }
    EXPECT_EQ(SortedList(root), std::vector<std::string>{});
    EXPECT_EQ(adapter_->unlink((root + "/small.txt").c_str()), -ENOENT);
  }
}

TEST_F(HighlevelAdapterEndToEndTest, VolumesAreSeparateNamespaces) {
  // The files differ in both seed and length, so a mix-up between the volumes shows in the bytes
  // as well as in the size.
  WriteFile("/alpha/same-name", Content('a', 100));
  WriteFile("/beta/same-name", Content('b', 200));
  EXPECT_EQ(ReadFile("/alpha/same-name", 100), Content('a', 100));
  EXPECT_EQ(ReadFile("/beta/same-name", 200), Content('b', 200));

  // A rename between volumes is refused and moves nothing.
  EXPECT_EQ(adapter_->rename("/alpha/same-name", "/beta/other-name"), -EXDEV);
  EXPECT_EQ(SizeOf("/alpha/same-name"), 100);
  EXPECT_EQ(SizeOf("/beta/other-name"), -ENOENT);

  EXPECT_EQ(adapter_->unlink("/alpha/same-name"), 0);
  // Removing the name on one volume must leave the file of the same name on the other untouched.
  EXPECT_EQ(SizeOf("/beta/same-name"), 200);
  EXPECT_EQ(SizeOf("/alpha/same-name"), -ENOENT);
}

}  // namespace highlevel_adapter_end_to_end_test
}  // namespace kelvane

// The inode adapter mounted through the kernel over the stand-in cluster: the system's own
// tools (coreutils, dd, df) work on the volumes below the multi-volume root, and the kernel's
// errors are what the adapter answered.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "posix/adapter_fixture.h"
#include "posix/fuse_mount.h"
#include "posix/lowlevel_adapter.h"
#include "standin/metadata_service.h"

namespace kelvane::testing {
namespace lowlevel_adapter_mount_test {

class LowlevelAdapterMountTest : public AdapterFixture {
 protected:
  void SetUp() override {
    std::string why;
    if (!FuseMount::Available(&why)) GTEST_SKIP() << "no kernel mounts here: " << why;
    adapter_ = StartLowlevelAdapter();
    ASSERT_NE(adapter_, nullptr);
    mount_ = std::make_unique<FuseMount>(adapter_);
    ASSERT_FALSE(mount_->path().empty());
  }

  void TearDown() override { mount_.reset(); }

  // Runs `command` in the mount and expects it to succeed; returns its stdout.
  std::string Ok(const std::string& command) {
    const FuseMount::Result result = mount_->Run(command);
    EXPECT_EQ(result.status, 0) << command << "\nstdout: " << result.out
                                << "\nstderr: " << result.err;
    return result.out;
  }

  // "uid:gid" of the user nobody (empty when the machine has none).
  static std::string NobodyIds() {
    const struct passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr) return "";
    return std::to_string(nobody->pw_uid) + ":" + std::to_string(nobody->pw_gid);
  }

  LowlevelAdapter* adapter_ = nullptr;
  std::unique_ptr<FuseMount> mount_;
};

// After an abort every call that needs the server fails at once, and the mount still goes.
TEST_F(LowlevelAdapterMountTest, AbortEndsTheConnectionAndTheMountStillGoes) {
  Ok("mkdir alpha/before");
  ASSERT_TRUE(mount_->Abort());
  const std::string path = mount_->path();
  errno = 0;
  EXPECT_NE(mkdir((path + "/alpha/after").c_str(), 0755), 0);
  EXPECT_EQ(errno, ENOTCONN);
  mount_.reset();
  struct stat stbuf {};
  errno = 0;
  EXPECT_NE(stat(path.c_str(), &stbuf), 0) << path << " is still mounted";
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(LowlevelAdapterMountTest, RootListsTheVolumes) {
  const std::string listing = Ok("ls -la");
  EXPECT_NE(listing.find("alpha"), std::string::npos) << listing;
  EXPECT_NE(listing.find("beta"), std::string::npos) << listing;
  EXPECT_EQ(Ok("stat -c %F alpha"), "directory\n");
}

TEST_F(LowlevelAdapterMountTest, FileToolsKeepContentAndNames) {
  EXPECT_EQ(Ok("cd alpha && printf 'hello kernel\\n' > f && cat f"), "hello kernel\n");
  EXPECT_EQ(Ok("stat -c '%s %F' alpha/f"), "13 regular file\n");
  EXPECT_EQ(Ok("cd alpha && cp f g && cmp f g && mv g h && test ! -e g && cat h"),
            "hello kernel\n");
  EXPECT_EQ(Ok("cd alpha && ln f hard && stat -c %h f && cat hard"), "2\nhello kernel\n");
  EXPECT_EQ(Ok("cd alpha && ln -s f sym && readlink sym && cat sym"), "f\nhello kernel\n");
  const std::string listing = Ok("ls -la alpha");
  for (const char* name : {" f\n", " h\n", " hard\n", " sym -> f\n"}) {
    EXPECT_NE(listing.find(name), std::string::npos) << name << " missing in\n" << listing;
  }
  Ok("cd alpha && rm f h hard sym");
  EXPECT_EQ(Ok("ls -A alpha"), "");
}

// Written in blocks of the given size, read back past the page cache (O_DIRECT sends every
// read to the adapter) and compared by checksum.
TEST_F(LowlevelAdapterMountTest, DdRoundTripsBlocks) {
  struct Case {
    const char* block;
    int count;
    const char* size;
  };
  const Case cases[] = {{"4K", 64, "262144"}, {"1M", 8, "8388608"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.block);
    const std::string dd = std::string(" bs=") + c.block + " status=none";
    const std::string out =
        Ok("src=$(mktemp) && dd if=/dev/urandom of=$src count=" + std::to_string(c.count) + dd +
           " && dd if=$src of=alpha/dd.bin conv=fsync" + dd +
           " && a=$(sha256sum < $src) && b=$(dd if=alpha/dd.bin iflag=direct" + dd +
           " | sha256sum) && rm -f $src && test \"$a\" = \"$b\" && stat -c %s alpha/dd.bin");
    EXPECT_EQ(out, std::string(c.size) + "\n");
    Ok("rm alpha/dd.bin");
  }
}

TEST_F(LowlevelAdapterMountTest, DirectoriesAndAttributes) {
  Ok("mkdir alpha/d && touch -d '2001-02-03 04:05:06 UTC' alpha/d/t");
  EXPECT_EQ(Ok("stat -c %Y alpha/d/t"), "981173106\n");
  EXPECT_EQ(Ok("chmod 640 alpha/d/t && stat -c %a alpha/d/t"), "640\n");
  EXPECT_EQ(Ok("truncate -s 12345 alpha/d/t && stat -c %s alpha/d/t"), "12345\n");
  EXPECT_EQ(Ok("truncate -s 3 alpha/d/t && stat -c %s alpha/d/t && od -An -c alpha/d/t"),
            "3\n  \\0  \\0  \\0\n");
  const FuseMount::Result busy = mount_->Run("rmdir alpha/d");
  EXPECT_NE(busy.status, 0);
  EXPECT_NE(busy.err.find("Directory not empty"), std::string::npos) << busy.err;
  Ok("rm alpha/d/t && rmdir alpha/d && test ! -e alpha/d");
}

// Ids the machine's user database knows.
TEST_F(LowlevelAdapterMountTest, ChownTakesNumericIds) {
  const std::string nobody = NobodyIds();
  if (nobody.empty()) GTEST_SKIP() << "no user nobody here";
  Ok("touch alpha/owned");
  EXPECT_EQ(Ok("chown " + nobody + " alpha/owned && stat -c %u:%g alpha/owned"), nobody + "\n");
  EXPECT_EQ(Ok("chown 0:0 alpha/owned && stat -c %u:%g alpha/owned"), "0:0\n");
}

// What an unprivileged process makes belongs to it and its group.
TEST_F(LowlevelAdapterMountTest, EntriesBelongToTheProcessThatMadeThem) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can run a process as another user";
  const std::string nobody = NobodyIds();
  if (nobody.empty()) GTEST_SKIP() << "no user nobody here";
  const std::string gid = nobody.substr(nobody.find(':') + 1);
  const std::string as_nobody = "setpriv --reuid=" + nobody.substr(0, nobody.find(':')) +
                                " --regid=" + gid + " --clear-groups ";
  const std::string names = Ok(as_nobody + "sh -c 'echo $(id -un):$(id -gn)'");
  ASSERT_NE(names, "root:root\n");
  Ok("mkdir alpha/shared && chmod 1777 alpha/shared");
  Ok(as_nobody + "sh -c 'cd alpha/shared && touch f && mkdir d && ln -s f l'");
  EXPECT_EQ(Ok("cd alpha/shared && stat -c %U:%G f && stat -c %U:%G d && stat -c %U:%G l"),
            names + names + names);
  EXPECT_EQ(Ok("stat -c %U:%G alpha/shared"), "root:root\n");
}

TEST_F(LowlevelAdapterMountTest, MissingNamesAreNotFound) {
  const char* commands[] = {
      "cat alpha/missing",   "stat alpha/missing",           "rm alpha/missing",
      "rmdir alpha/missing", "mv alpha/missing alpha/other", "ls alpha/missing",
      "cat nosuchvolume/f"};
  for (const char* command : commands) {
    const FuseMount::Result result = mount_->Run(command);
    EXPECT_NE(result.status, 0) << command;
    EXPECT_NE(result.err.find("No such file or directory"), std::string::npos)
        << command << ": " << result.err;
  }
}

TEST_F(LowlevelAdapterMountTest, RootAnswersStatAndDf) {
  EXPECT_EQ(Ok("stat -c %F ."), "directory\n");
  const std::string out = Ok("df -P .");
  EXPECT_NE(out.find("kelvane-test"), std::string::npos) << out;
}

// Every entry the kernel was handed is counted for the adapter.
TEST_F(LowlevelAdapterMountTest, EntriesAreCounted) {
  const std::string inode = Ok("touch alpha/counted && stat -c %i alpha/counted");
  ASSERT_FALSE(inode.empty());
  EXPECT_GE(adapter_->GetLookupCount("", std::stoull(inode)), 1u);
}

// A listing far larger than one answer of the metadata service arrives whole. The kernel
// gives back every lookup of its entries once it drops them from its caches, so the mount
// goes away with no count left (the kernel sends no forgets while unmounting).
TEST_F(LowlevelAdapterMountTest, LargeDirectoryIsListedWholeAndItsLookupsAreGivenBack) {
  // More than two of the volume's listing chunks (1024 entries each).
  constexpr int kEntries = 2500;
  standin::MetadataService* metadata = cluster_.metadata(alpha_uuid_);
  const int64_t directory = metadata->MakeDirectory(standin::MetadataService::kRootId, "big");
  for (int i = 0; i < kEntries; ++i) metadata->CreateFile(directory, "f" + std::to_string(i));

  EXPECT_EQ(Ok("ls -f alpha/big | wc -l"), std::to_string(kEntries + 2) + "\n");
  std::istringstream stat_output(Ok("cd alpha/big && stat -c %i *"));
  std::set<uint64_t> inodes;
  uint64_t inode = 0;
  while (stat_output >> inode) inodes.insert(inode);
  ASSERT_EQ(inodes.size(), static_cast<size_t>(kEntries));

  const auto still_counted = [&] {
    size_t counted = 0;
    for (uint64_t id : inodes) counted += adapter_->GetLookupCount("", id) != 0 ? 1 : 0;
    return counted;
  };
  // Not every entry: another test may drop the kernel's caches (they are the machine's) while
  // this listing runs, and the kernel then gives back what it dropped. A drop may even take
  // them all between the stat and the count: the stat looks them up again then.
  size_t counted = still_counted();
  for (int attempt = 0; attempt < 5 && counted == 0; ++attempt) {
    Ok("cd alpha/big && stat -c %i * > /dev/null");
    counted = still_counted();
  }
  EXPECT_GT(counted, 0u);
  if (mount_->Run("echo 2 > /proc/sys/vm/drop_caches").status != 0) {
    GTEST_SKIP() << "cannot drop the kernel's caches here";
  }
  // The forgets arrive on the mount's request threads after the write returns.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (still_counted() != 0 && std::chrono::steady_clock::now() < deadline) {
    mount_->Run("echo 2 > /proc/sys/vm/drop_caches");
  }
  EXPECT_EQ(still_counted(), 0u);
  mount_.reset();
  EXPECT_EQ(still_counted(), 0u);
}

}  // namespace lowlevel_adapter_mount_test
}  // namespace kelvane::testing

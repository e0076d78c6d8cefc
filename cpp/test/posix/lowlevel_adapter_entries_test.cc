// Entry operations of the inode adapter (mknod, mkdir, symlink, link, unlink, rmdir, rename,
// readlink) on the stand-in cluster, by global inode and by file id inside a named volume.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "metadata/MRCLOWLEVEL.pb.h"
#include "posix/adapter_fixture.h"
#include "posix/lowlevel_adapter.h"
#include "standin/metadata_service.h"
#include "standin/scripted_reply.h"

namespace kelvane {
namespace lowlevel_adapter_entries_test {

using standin::MetadataService;
using standin::ScriptedReply;

constexpr int64_t kRoot = MetadataService::kRootId;

// The three parts of an entry reply.
struct EntryReply {
  struct stat st {};
  // Both time-outs start at -1, a value no test expects back, so an operation that returns 0
  // without filling them in is noticed.
  int attribute_timeout = -1;
  int entry_timeout = -1;
};

// Adds the two volumes' metadata services and the start and lookup steps to the shared fixture,
// which supplies the cluster, the volume uuids and the current caller.
class LowlevelAdapterEntriesTest : public testing::AdapterFixture {
 protected:
  MetadataService* alpha() { return cluster_.metadata(alpha_uuid_); }
  MetadataService* beta() { return cluster_.metadata(beta_uuid_); }

  // The tweak edits the mount options of this one adapter; without it the fixture's own settings
  // apply.
  LowlevelAdapter* Start(const std::function<void(FuseOptions*)>& tweak = {}) {
    return StartLowlevelAdapter("", "", kServiceTypeClient, /*multi_tenant=*/false, tweak);
  }

  // The kernel inode a lookup hands out for `name` below `parent` (0 when it fails).
  static uint64_t KernelInode(LowlevelAdapter* adapter, const std::string& volume, uint64_t parent,
                              const char* name) {
    struct stat st {};
    std::string volume_out;
    int attribute_timeout = 0;
    int entry_timeout = 0;
    // The result uses the addressing of the call: a global inode when `volume` is empty, a plain
    // file id when it is named. Callers assert that it is not 0 before passing it on, so a failed
    // lookup is not mistaken for a later operation's error.
    if (adapter->lookup(volume, parent, name, &st, &volume_out, &attribute_timeout,
                        &entry_timeout) != 0) {
      return 0;
    }
    return st.st_ino;
  }
};

TEST_F(LowlevelAdapterEntriesTest, MknodCreatesRegularFilesWithoutKeepingThemOpen) {
  // The umask differs from the requested mode in both the group and the other bits, so the mode
  // check below shows whether it was applied.
  LowlevelAdapter* adapter = Start([](FuseOptions* options) { options->umask_ = 027; });
  EntryReply reply;
  ASSERT_EQ(adapter->mknod("alpha", kRoot, "file", S_IFREG | 0666, 0, &reply.st,
                           &reply.attribute_timeout, &reply.entry_timeout),
            0);
  const auto open =
      alpha()->last_request<pbrpc::CreateOrOpenRequest>(MetadataService::kCreateOrOpenProcId);
  EXPECT_EQ(open.flags(), 1280u);
  EXPECT_EQ(open.umask(), 027u);
  // A regular file is made by a create-or-open request, not by the special-file request that
  // devices use.
  EXPECT_EQ(alpha()->calls(MetadataService::kCreateSpecialFileProcId), 0u);
  const std::optional<int64_t> file = alpha()->Lookup(kRoot, "file");
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(reply.st.st_ino, static_cast<ino_t>(*file));
  EXPECT_TRUE(S_ISREG(reply.st.st_mode));
  // 0666 with the bits of 027 cleared is 0640: the group loses write, others lose read and write.
  EXPECT_EQ(reply.st.st_mode & 07777, 0640u);
  // The same call again must not quietly open the existing file: mknod creates exclusively.
  EXPECT_EQ(adapter->mknod("alpha", kRoot, "file", S_IFREG | 0666, 0, &reply.st,
                           &reply.attribute_timeout, &reply.entry_timeout),
            -EEXIST);
  // Nothing holds the file open: its last unlink lets the service forget it at once.
  ASSERT_EQ(adapter->unlink("alpha", kRoot, "file"), 0);
  // The wait is bounded, so a handle left open by mknod makes the test fail after 30 seconds
  // rather than hang.
  EXPECT_TRUE(
      alpha()->WaitForCalls(MetadataService::kForgetEntryProcId, 1, std::chrono::seconds(30)));
}

TEST_F(LowlevelAdapterEntriesTest, MknodOfADeviceCreatesASpecialFileWithItsDeviceNumber) {
  LowlevelAdapter* adapter = Start();
  // makedev packs major 4 and minor 64 into one number, and the request has to carry that number
  // unchanged in rdev.
  const uint64_t device = makedev(4, 64);
  EntryReply reply;
  ASSERT_EQ(adapter->mknod("alpha", kRoot, "tty", S_IFCHR | 0620, device, &reply.st,
                           &reply.attribute_timeout, &reply.entry_timeout),
            0);
  const auto special = alpha()->last_request<pbrpc::CreateSpecialFileRequest>(
      MetadataService::kCreateSpecialFileProcId);
  EXPECT_EQ(special.name(), "tty");
  // The type bits travel with the permission bits in one field, which is how the request says what
  // kind of special file to make.
  EXPECT_EQ(special.mode(), S_IFCHR | 0620u);
  EXPECT_EQ(special.rdev(), static_cast<int64_t>(device));
  EXPECT_EQ(alpha()->calls(MetadataService::kCreateOrOpenProcId), 0u);
  EXPECT_TRUE(S_ISCHR(reply.st.st_mode));
  EXPECT_EQ(reply.st.st_ino, static_cast<ino_t>(*alpha()->Lookup(kRoot, "tty")));
}

// Every creating operation answers like a lookup of the new name: by global inode in the
// parent's partition, or by plain file id inside a named volume.
TEST_F(LowlevelAdapterEntriesTest, EntryRepliesCarryTheInodeALookupWouldGive) {
  LowlevelAdapter* adapter = Start();
  const int64_t target = alpha()->CreateFile(kRoot, "target");
  // With an empty volume string, inode 1 is the root above all volumes, and its children are the
  // volumes themselves. Looking up "alpha" there gives the global inode of that volume's root
  // directory.
  const uint64_t alpha_root = KernelInode(adapter, "", 1, "alpha");
  ASSERT_NE(alpha_root, 0u);
  const uint64_t target_inode = KernelInode(adapter, "", alpha_root, "target");
  ASSERT_NE(target_inode, 0u);

  for (const std::string volume : {"", "alpha"}) {
    // Both passes work in the same directory on the same target and differ only in how these are
    // addressed: translated inodes in the first pass, the service's own file ids in the second.
    const uint64_t parent = volume.empty() ? alpha_root : kRoot;
    const uint64_t object = volume.empty() ? target_inode : target;
    // Both passes create in alpha's root, so without the suffix the second "mkdir" would meet the
    // first one's entry and get -EEXIST.
    const std::string suffix = volume.empty() ? "-global" : "-named";
    using Create = std::function<int(const std::string& name, EntryReply*)>;
    // The lambdas hold references to this pass's volume, parent and object, so the table is built
    // anew inside the loop and must not outlive it.
    const std::pair<const char*, Create> operations[] = {
        {"mknod",
         [&](const std::string& name, EntryReply* r) {
           return adapter->mknod(volume, parent, name.c_str(), S_IFREG | 0644, 0, &r->st,
                                 &r->attribute_timeout, &r->entry_timeout);
         }},
        {"mkdir",
         [&](const std::string& name, EntryReply* r) {
           return adapter->mkdir(volume, parent, name.c_str(), 0755, &r->st, &r->attribute_timeout,
                                 &r->entry_timeout);
         }},
        {"symlink",
         [&](const std::string& name, EntryReply* r) {
           return adapter->symlink("target", volume, parent, name.c_str(), &r->st,
                                   &r->attribute_timeout, &r->entry_timeout);
         }},
        {"link",
         [&](const std::string& name, EntryReply* r) {
           return adapter->link(volume, object, parent, name.c_str(), &r->st, &r->attribute_timeout,
                                &r->entry_timeout);
         }},
    };
    for (const auto& [operation, create] : operations) {
      const std::string name = operation + suffix;
      SCOPED_TRACE(name);
      EntryReply reply;
      ASSERT_EQ(create(name, &reply), 0);
      // For link this finds the id of the existing target, so the reply must describe the linked
      // file and not a new one.
      const std::optional<int64_t> file_id = alpha()->Lookup(kRoot, name);
      ASSERT_TRUE(file_id.has_value());
      // The global value comes from a separate lookup after the creation; the named one comes
      // straight from the service, without the adapter's translation.
      const uint64_t expected = volume.empty() ? KernelInode(adapter, "", alpha_root, name.c_str())
                                               : static_cast<uint64_t>(*file_id);
      EXPECT_EQ(reply.st.st_ino, expected);
      if (volume.empty()) {
        // Were the two numbers equal here, the comparison above could not tell a translated inode
        // from a file id passed through as it is.
        EXPECT_NE(reply.st.st_ino, static_cast<uint64_t>(*file_id));
      }
      EXPECT_GE(reply.attribute_timeout, 0);
    }
  }
}

// The service makes the caller behind a creating request the owner, its group the group;
// getattr maps them back to the caller's ids.
TEST_F(LowlevelAdapterEntriesTest, NewEntriesBelongToTheCallerWhoMadeThem) {
  LowlevelAdapter* adapter = Start();
  SetCaller(1001, "bob", "staff");
  using Create = std::function<int(const char* name, EntryReply*)>;
  const std::pair<const char*, Create> operations[] = {
      {"create",
       [&](const char* name, EntryReply* r) {
         FileHandle* fh = nullptr;
         const int result = adapter->create("alpha", kRoot, name, 0644, O_RDWR | O_CREAT, &fh,
                                            &r->st, &r->attribute_timeout, &r->entry_timeout,
                                            /*page_cache_mode=*/nullptr);
         if (result == 0) {
           // Unlike the other operations, create also leaves an open handle, which has to be
           // released here. The check is an EXPECT because ASSERT macros return without a value
           // and cannot be used in a lambda that returns int.
           EXPECT_EQ(adapter->release(&fh), 0);
         }
         return result;
       }},
      {"mkdir",
       [&](const char* name, EntryReply* r) {
         return adapter->mkdir("alpha", kRoot, name, 0755, &r->st, &r->attribute_timeout,
                               &r->entry_timeout);
       }},
      {"symlink",
       [&](const char* name, EntryReply* r) {
         return adapter->symlink("target", "alpha", kRoot, name, &r->st, &r->attribute_timeout,
                                 &r->entry_timeout);
       }},
      {"mknod",
       [&](const char* name, EntryReply* r) {
         return adapter->mknod("alpha", kRoot, name, S_IFIFO | 0644, 0, &r->st,
                               &r->attribute_timeout, &r->entry_timeout);
       }},
  };
  for (const auto& [name, create] : operations) {
    SCOPED_TRACE(name);
    EntryReply reply;
    ASSERT_EQ(create(name, &reply), 0);
    const std::optional<int64_t> file_id = alpha()->Lookup(kRoot, name);
    ASSERT_TRUE(file_id.has_value());
    // The stored names are read at the service first, then the numeric ids through getattr, so a
    // wrong owner in the request and a wrong mapping back fail at different lines.
    const std::optional<pbrpc::Stat> stored = alpha()->GetStat(*file_id);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->posix_attrs().owner(), "bob");
    EXPECT_EQ(stored->posix_attrs().group(), "staff");
    struct stat st {};
    int timeout = 0;
    bool volume_attributes = false;
    ASSERT_EQ(adapter->getattr("alpha", static_cast<uint64_t>(*file_id), &st, &timeout,
                               &volume_attributes),
              0);
    EXPECT_EQ(st.st_uid, 1001u);
    // SetCaller was given no group id, only the name "staff"; the mapping back is expected to give
    // 100.
    EXPECT_EQ(st.st_gid, 100u);
  }
  // What another host's client made directly still belongs to the volume's owner.
  const std::optional<pbrpc::Stat> direct = alpha()->GetStat(alpha()->CreateFile(kRoot, "direct"));
  ASSERT_TRUE(direct.has_value());
  EXPECT_EQ(direct->posix_attrs().owner(), "alice");
}

// The kernel keeps an entry only when it checks permissions itself; explicit names (as the
// bridge gives them) make every stat a fresh one.
TEST_F(LowlevelAdapterEntriesTest, TimeoutsFollowTheKernelCacheOptionAndExplicitNames) {
  // One row gives the option and the kind of caller, then the two time-outs mkdir must report for
  // them.
  struct Case {
    const char* name;
    bool default_permissions;
    bool explicit_names;
    int attribute_timeout;
    int entry_timeout;
  };
  const Case cases[] = {
      {"kernel cache on", true, true, 0, 7},
      {"kernel cache off", false, true, 0, 0},
  };
  // Numbers the directories d0 and d1: both rounds create in the same root, and a repeated name
  // would fail with -EEXIST.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.explicit_names) SetCaller(1000, kCaller, kCallerGroup);
    LowlevelAdapter* adapter = Start([&](FuseOptions* options) {
      // The entry time-out is this value when the kernel may cache and 0 when it may not. Any
      // number other than 0 would do, as it only has to be told apart from "do not cache".
      options->metadata_cache_ttl_s_ = 7;
      options->default_permissions_ = c.default_permissions;
      // The two permission options are opposites and are set together, so that no round runs with
      // both on or both off.
      options->no_default_permissions_ = !c.default_permissions;
    });
    EntryReply reply;
    const std::string name = "d" + std::to_string(n++);
    ASSERT_EQ(adapter->mkdir("alpha", kRoot, name.c_str(), 0755, &reply.st,
                             &reply.attribute_timeout, &reply.entry_timeout),
              0);
    EXPECT_EQ(reply.attribute_timeout, c.attribute_timeout);
    EXPECT_EQ(reply.entry_timeout, c.entry_timeout);
  }
}

TEST_F(LowlevelAdapterEntriesTest, MkdirBelowTheMultiVolumeRootNeverCreatesAVolume) {
  LowlevelAdapter* adapter = Start();
  EntryReply reply;
  // No volume is called "gamma", so this is the refusal for a free name; the loop below covers
  // names that are taken, where -EEXIST takes precedence over -EPERM.
  EXPECT_EQ(adapter->mkdir("", 1, "gamma", 0755, &reply.st, &reply.attribute_timeout,
                           &reply.entry_timeout),
            -EPERM);
  // An existing volume's name is refused as existing.
  for (const char* name : {"beta", "alpha"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(adapter->mkdir("", 1, name, 0755, &reply.st, &reply.attribute_timeout,
                             &reply.entry_timeout),
              -EEXIST);
  }
  // The other creating operations refuse the multi-volume root as a parent.
  EXPECT_EQ(adapter->mknod("", 1, "x", S_IFREG | 0644, 0, &reply.st, &reply.attribute_timeout,
                           &reply.entry_timeout),
            -EPERM);
  EXPECT_EQ(
      adapter->symlink("t", "", 1, "x", &reply.st, &reply.attribute_timeout, &reply.entry_timeout),
      -EPERM);
  // The volume "alpha" does exist, so the refusal is about the parent and not about a missing
  // name.
  EXPECT_EQ(adapter->unlink("", 1, "alpha"), -EPERM);
  EXPECT_EQ(adapter->rmdir("", 1, "alpha"), -EPERM);
}

TEST_F(LowlevelAdapterEntriesTest, LinkAndRenameBetweenVolumesAreExdevWithoutARequest) {
  LowlevelAdapter* adapter = Start();
  alpha()->CreateFile(kRoot, "f");
  const uint64_t alpha_root = KernelInode(adapter, "", 1, "alpha");
  const uint64_t beta_root = KernelInode(adapter, "", 1, "beta");
  const uint64_t file = KernelInode(adapter, "", alpha_root, "f");
  ASSERT_NE(alpha_root, 0u);
  ASSERT_NE(beta_root, 0u);
  ASSERT_NE(file, 0u);
  // Read after the lookups above, which may themselves send requests; from here to the comparison
  // the counters of both volumes must stand still.
  const size_t alpha_calls = alpha()->total_calls();
  const size_t beta_calls = beta()->total_calls();
  EntryReply reply;
  EXPECT_EQ(adapter->link("", file, beta_root, "g", &reply.st, &reply.attribute_timeout,
                          &reply.entry_timeout),
            -EXDEV);
  EXPECT_EQ(adapter->rename("", alpha_root, "f", beta_root, "g"), -EXDEV);
  EXPECT_EQ(alpha()->total_calls(), alpha_calls);
  EXPECT_EQ(beta()->total_calls(), beta_calls);

  // Inside one volume both proceed, with the new parent's file id.
  const int64_t dir = alpha()->MakeDirectory(kRoot, "d");
  const uint64_t dir_inode = KernelInode(adapter, "", alpha_root, "d");
  ASSERT_EQ(adapter->link("", file, dir_inode, "g", &reply.st, &reply.attribute_timeout,
                          &reply.entry_timeout),
            0);
  // A hard link is a second name for one file, so both lookups must give the same file id.
  EXPECT_EQ(alpha()->Lookup(dir, "g"), alpha()->Lookup(kRoot, "f"));
  ASSERT_EQ(adapter->rename("", alpha_root, "f", dir_inode, "h"), 0);
  EXPECT_FALSE(alpha()->Lookup(kRoot, "f").has_value());
  EXPECT_TRUE(alpha()->Lookup(dir, "h").has_value());
  const auto rename = alpha()->last_request<pbrpc::RenameRequest>(MetadataService::kRenameProcId);
  // The caller passed the directory's global inode; the request must carry the id that the volume
  // itself uses.
  EXPECT_EQ(rename.new_parent_id(), dir);
}

// A link answer about another file would hand the kernel a wrong inode: refused as unusable.
TEST_F(LowlevelAdapterEntriesTest, LinkAnswerAboutAnotherFileIsEio) {
  LowlevelAdapter* adapter = Start();
  const int64_t file = alpha()->CreateFile(kRoot, "f");
  const int64_t other = alpha()->CreateFile(kRoot, "other");
  pbrpc::LinkResponse answer;
  *answer.mutable_stat() = *alpha()->GetStat(other);
  // The scripted answer reports success, but its stat describes "other" while the link was asked
  // for "f". Only a comparison of the returned file id with the requested one can reveal this.
  alpha()->Reply(ScriptedReply::Answer(answer.SerializeAsString()));
  EntryReply reply;
  EXPECT_EQ(adapter->link("alpha", file, kRoot, "g", &reply.st, &reply.attribute_timeout,
                          &reply.entry_timeout),
            -EIO);
  // Exactly one link request: the unusable answer ends the operation and is not retried.
  EXPECT_EQ(alpha()->calls(MetadataService::kLinkProcId), 1u);
}

// ENOENT on a parent the kernel still holds is a stale id for the creating operations (which
// then look for the directory's new id), but a plain ENOENT for unlink.
TEST_F(LowlevelAdapterEntriesTest, VanishedParentIsStaleOnlyForCreatingOperations) {
  LowlevelAdapter* adapter = Start();
  const int64_t dir = alpha()->MakeDirectory(kRoot, "d");
  alpha()->CreateFile(dir, "f");
  // The lookup goes through the adapter so that it learns which parent and name lead to this id;
  // the retry at the end of the test depends on that.
  ASSERT_EQ(KernelInode(adapter, "alpha", kRoot, "d"), static_cast<uint64_t>(dir));
  // Stands for the reference the kernel keeps after a lookup, which makes `dir` an inode still in
  // use when it disappears.
  adapter->increment_lookup_count("alpha", dir, 1);
  // Both removals are made at the service, as another client would make them, so the adapter is
  // not told. The file goes first because the directory has to be empty.
  alpha()->Unlink(dir, "f");
  alpha()->RemoveDirectory(kRoot, "d");

  EntryReply reply;
  EXPECT_EQ(adapter->unlink("alpha", dir, "f"), -ENOENT);
  // At this moment no "d" exists, so looking for a new id finds nothing and the caller gets
  // -ESTALE.
  EXPECT_EQ(adapter->mkdir("alpha", dir, "x", 0755, &reply.st, &reply.attribute_timeout,
                           &reply.entry_timeout),
            -ESTALE);

  // Once the name leads to a new directory, the retry creates the entry there.
  const int64_t renewed = alpha()->MakeDirectory(kRoot, "d");
  // The call still passes the old id. The adapter has to get from it to the name "d", find the new
  // directory's id and repeat the request there.
  ASSERT_EQ(adapter->mkdir("alpha", dir, "x", 0755, &reply.st, &reply.attribute_timeout,
                           &reply.entry_timeout),
            0);
  EXPECT_TRUE(alpha()->Lookup(renewed, "x").has_value());
}

TEST_F(LowlevelAdapterEntriesTest, ReadlinkReturnsAMallocedNulTerminatedCopy) {
  LowlevelAdapter* adapter = Start();
  const std::string target(100, 't');
  const int64_t link = alpha()->MakeSymlink(kRoot, "l", target);
  char* buffer = nullptr;
  ASSERT_EQ(adapter->readlink("alpha", link, &buffer), 0);
  ASSERT_NE(buffer, nullptr);
  // strlen stops at the first NUL, so 100 shows that the terminator directly follows the target
  // text.
  EXPECT_EQ(std::strlen(buffer), 100u);
  EXPECT_EQ(std::string(buffer), target);
  // The buffer belongs to the caller and came from malloc, so it has to go back through free, not
  // delete.
  std::free(buffer);
}

TEST_F(LowlevelAdapterEntriesTest, RemovesEntriesAndMapsServiceRefusals) {
  LowlevelAdapter* adapter = Start();
  const int64_t dir = alpha()->MakeDirectory(kRoot, "d");
  alpha()->CreateFile(dir, "f");
  // The order matters: both refusals need "d" to exist and to hold "f". The successful calls that
  // follow show that the refusals removed nothing.
  EXPECT_EQ(adapter->rmdir("alpha", kRoot, "d"), -ENOTEMPTY);
  EXPECT_EQ(adapter->unlink("alpha", kRoot, "d"), -EISDIR);
  ASSERT_EQ(adapter->unlink("alpha", dir, "f"), 0);
  ASSERT_EQ(adapter->rmdir("alpha", kRoot, "d"), 0);
  EXPECT_FALSE(alpha()->Lookup(kRoot, "d").has_value());
  const auto unlink = alpha()->last_request<pbrpc::UnlinkRequest>(MetadataService::kUnlinkProcId);
  // An ordinary unlink must leave this request flag off.
  EXPECT_FALSE(unlink.create_metadata_tombstone());
}

TEST_F(LowlevelAdapterEntriesTest, NullArgumentsAreEinvalAndSendNothing) {
  LowlevelAdapter* adapter = Start();
  const int64_t file = alpha()->CreateFile(kRoot, "f");
  // Read after the file is created, so that only requests sent by the cases below could change it.
  const size_t calls = alpha()->total_calls();
  EntryReply r;
  // Each case passes one null pointer and otherwise usable arguments, so -EINVAL can be put down
  // to that pointer. Nothing runs while the table is built; the loop below makes the calls.
  const std::pair<const char*, std::function<int()>> cases[] = {
      {"mknod name",
       [&] {
         return adapter->mknod("alpha", kRoot, nullptr, S_IFREG, 0, &r.st, &r.attribute_timeout,
                               &r.entry_timeout);
       }},
      {"mknod stat",
       [&] {
         return adapter->mknod("alpha", kRoot, "x", S_IFREG, 0, nullptr, &r.attribute_timeout,
                               &r.entry_timeout);
       }},
      {"mkdir entry timeout",
       [&] {
         return adapter->mkdir("alpha", kRoot, "x", 0755, &r.st, &r.attribute_timeout, nullptr);
       }},
      {"symlink target",
       [&] {
         return adapter->symlink(nullptr, "alpha", kRoot, "x", &r.st, &r.attribute_timeout,
                                 &r.entry_timeout);
       }},
      {"link attribute timeout",
       [&] { return adapter->link("alpha", file, kRoot, "x", &r.st, nullptr, &r.entry_timeout); }},
      {"unlink name", [&] { return adapter->unlink("alpha", kRoot, nullptr); }},
      {"rmdir name", [&] { return adapter->rmdir("alpha", kRoot, nullptr); }},
      {"rename new name", [&] { return adapter->rename("alpha", kRoot, "f", kRoot, nullptr); }},
      {"readlink out", [&] { return adapter->readlink("alpha", file, nullptr); }},
  };
  for (const auto& [name, operation] : cases) EXPECT_EQ(operation(), -EINVAL) << name;
  // One check covers all cases together. It also gives the readlink case its meaning: the file is
  // not a symbolic link, for which EINVAL is the usual answer too, so only the missing request
  // shows that the null pointer was refused first.
  EXPECT_EQ(alpha()->total_calls(), calls);
}

}  // namespace lowlevel_adapter_entries_test
}  // namespace kelvane

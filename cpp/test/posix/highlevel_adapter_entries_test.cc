// Namespace changes of the path adapter (removal, renaming, creation) on the stand-in cluster.
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "metadata/GlobalTypes.pb.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "posix/adapter_fixture.h"
#include "standin/metadata_service.h"

namespace kelvane {
namespace highlevel_adapter_entries_test {

using standin::MetadataService;

// Runs removals, renames, links and creations through HighlevelAdapter and checks both the
// returned code, zero or a negative errno, and what reached the metadata service. Tests seed
// entries directly through alpha(), call the adapter, and then look at the resulting namespace or
// at the requests and call counts the service recorded. The arguments of StartAdapter decide how
// paths are read: with none the first component names the volume, with "alpha" paths start inside
// that volume, and with a prefix they are placed below that directory.
constexpr int64_t kRoot = MetadataService::kRootId;

class HighlevelAdapterEntriesTest : public testing::AdapterFixture {
 protected:
  MetadataService* alpha() { return cluster_.metadata(alpha_uuid_); }
  MetadataService* beta() { return cluster_.metadata(beta_uuid_); }
};

TEST_F(HighlevelAdapterEntriesTest, CreatesAndRemovesEntriesByPath) {
  HighlevelAdapter* adapter = StartAdapter();
  // The id is kept to show below that the link and the rename lead to this same file and not to a
  // copy.
  const int64_t file = alpha()->CreateFile(kRoot, "f");

  // Of the requested 0777 the umask 022 leaves 0755; the leading 040000 in the expected mode is
  // the directory type.
  ASSERT_EQ(adapter->mkdir("/alpha/d", 0777), 0);
  const std::optional<int64_t> dir = alpha()->Lookup(kRoot, "d");
  ASSERT_TRUE(dir.has_value());
  // The caller's umask (022) applies: the options name none.
  EXPECT_EQ(alpha()->GetStat(*dir)->posix_attrs().mode(), 040755u);

  // The link's target is text to be stored as given, so its dots must survive, unlike those in the
  // path of an entry.
  ASSERT_EQ(adapter->symlink("../x/./y", "/alpha/d/l"), 0);
  const std::optional<int64_t> symlink = alpha()->Lookup(*dir, "l");
  ASSERT_TRUE(symlink.has_value());
  EXPECT_EQ(alpha()->GetStat(*symlink)->posix_attrs().symlink_target(), "../x/./y");

  ASSERT_EQ(adapter->link("/alpha/f", "/alpha/d/g"), 0);
  EXPECT_EQ(alpha()->Lookup(*dir, "g"), file);

  ASSERT_EQ(adapter->rename("/alpha/d/g", "/alpha/d/h"), 0);
  EXPECT_EQ(alpha()->Lookup(*dir, "h"), file);
  EXPECT_FALSE(alpha()->Lookup(*dir, "g").has_value());

  // The directory still holds h and l, so both have to be unlinked before rmdir can succeed.
  EXPECT_EQ(adapter->rmdir("/alpha/d"), -ENOTEMPTY);
  ASSERT_EQ(adapter->unlink("/alpha/d/h"), 0);
  ASSERT_EQ(adapter->unlink("/alpha/d/l"), 0);
  // A trailing slash does not change which entry is meant.
  ASSERT_EQ(adapter->rmdir("/alpha/d/"), 0);
  EXPECT_FALSE(alpha()->Lookup(kRoot, "d").has_value());
  EXPECT_EQ(adapter->unlink("/alpha/d"), -ENOENT);
}

TEST_F(HighlevelAdapterEntriesTest, PathsAreNormalisedAndPlacedBelowThePrefix) {
  // The prefix directory is created before the adapter that is placed below it.
  const int64_t sub = alpha()->MakeDirectory(kRoot, "sub");
  HighlevelAdapter* adapter = StartAdapter("", "/alpha/sub");
  // Relative and dotted paths name the same entries below the prefix.
  ASSERT_EQ(adapter->mkdir("d", 0755), 0);
  // The path is reduced to /e before the prefix goes in front, giving /alpha/sub/e; the entry d
  // plays no part in it.
  ASSERT_EQ(adapter->mkdir("/d/../e", 0755), 0);
  EXPECT_TRUE(alpha()->Lookup(sub, "d").has_value());
  EXPECT_TRUE(alpha()->Lookup(sub, "e").has_value());
  EXPECT_FALSE(alpha()->Lookup(kRoot, "e").has_value());
  // Nothing climbs out of the prefix.
  EXPECT_EQ(adapter->mkdir("/../x", 0755), -EINVAL);
  // Had the ".." been applied after the prefix was added, x would have landed here, in the parent
  // of sub.
  EXPECT_FALSE(alpha()->Lookup(kRoot, "x").has_value());
}

TEST_F(HighlevelAdapterEntriesTest, RenameAndLinkAcrossVolumesAreExdevWithoutRequest) {
  HighlevelAdapter* adapter = StartAdapter();
  alpha()->CreateFile(kRoot, "f");
  // Both volumes open first, so that only the operations under test could send anything.
  ASSERT_EQ(adapter->mkdir("/alpha/warm", 0755), 0);
  ASSERT_EQ(adapter->mkdir("/beta/warm", 0755), 0);
  // The counts are taken as a baseline, since opening the volumes and making the two directories
  // already sent requests.
  const size_t alpha_calls = alpha()->total_calls();
  const size_t beta_calls = beta()->total_calls();

  EXPECT_EQ(adapter->rename("/alpha/f", "/beta/f"), -EXDEV);
  EXPECT_EQ(adapter->prependAsVersion("/alpha/f", "/beta/f"), -EXDEV);
  EXPECT_EQ(alpha()->total_calls(), alpha_calls);
  EXPECT_EQ(beta()->total_calls(), beta_calls);

  EXPECT_EQ(adapter->link("/alpha/f", "/beta/g"), -EXDEV);
  // On alpha only link requests are ruled out, so a lookup of the source would be allowed there,
  // while beta must receive nothing at all.
  EXPECT_EQ(alpha()->calls(MetadataService::kLinkProcId), 0u);
  EXPECT_EQ(beta()->calls(MetadataService::kLinkProcId), 0u);
  EXPECT_EQ(beta()->total_calls(), beta_calls);
  EXPECT_TRUE(alpha()->Lookup(kRoot, "f").has_value());
}

TEST_F(HighlevelAdapterEntriesTest, RenameOntoItselfSendsNothing) {
  HighlevelAdapter* adapter = StartAdapter("alpha");
  alpha()->CreateFile(kRoot, "f");
  // Both paths normalise to /f. Renaming an entry onto itself counts as success, so the result is
  // 0 and not an error.
  EXPECT_EQ(adapter->rename("/f", "/./f"), 0);
  EXPECT_EQ(alpha()->calls(MetadataService::kRenameProcId), 0u);
}

TEST_F(HighlevelAdapterEntriesTest, PrependAsVersionIsRenameWithThePrependFlag) {
  HighlevelAdapter* adapter = StartAdapter("alpha");
  alpha()->CreateFile(kRoot, "a");
  alpha()->CreateFile(kRoot, "b");
  // x does not exist yet, so this is a plain rename that also provides the target for the prepend
  // that follows.
  ASSERT_EQ(adapter->rename("/a", "/x"), 0);
  ASSERT_EQ(adapter->prependAsVersion("/b", "/x"), 0);

  // Index 0 is expected to be the rename and index 1 the prepend, in the order of the two calls.
  const auto received = alpha()->requests(MetadataService::kRenameProcId);
  ASSERT_EQ(received.size(), 2u);
  pbrpc::RenameRequest rename;
  pbrpc::RenameRequest prepend;
  ASSERT_TRUE(rename.ParseFromString(received[0].message));
  ASSERT_TRUE(prepend.ParseFromString(received[1].message));
  // The has_ check separates a field that was left out from one sent as false, which would read
  // the same through the plain getter.
  EXPECT_FALSE(rename.has_prepend_source_as_version());
  EXPECT_TRUE(prepend.prepend_source_as_version());
  // Apart from the source name and the flag, the two requests are the same.
  EXPECT_EQ(rename.name(), "a");
  EXPECT_EQ(prepend.name(), "b");
  // Once the flag and the name are made equal, comparing the serialised bytes catches a difference
  // in any other field as well.
  prepend.clear_prepend_source_as_version();
  prepend.set_name("a");
  EXPECT_EQ(prepend.SerializeAsString(), rename.SerializeAsString());
  // This field is sent even when false, whereas the conditions that were not asked for are left
  // out altogether.
  EXPECT_TRUE(rename.has_fail_if_target_exists());
  EXPECT_FALSE(rename.fail_if_target_exists());
  EXPECT_FALSE(rename.has_expected_target_atime());
  EXPECT_FALSE(rename.has_replace_all_links());
}

TEST_F(HighlevelAdapterEntriesTest, ConditionalUnlinkSendsExpectationsOnlyWhenPositive) {
  HighlevelAdapter* adapter = StartAdapter();
  struct Case {
    int64_t atime;
    int64_t ctime;
    bool tombstone;
    bool atime_sent;
    bool ctime_sent;
  };
  // The last two columns say whether each time must appear in the request. In {5, 0, true, true,
  // false} the atime 5 is sent and the ctime 0 is left out; zero and negative values both mean no
  // condition.
  const Case cases[] = {
      {0, 0, false, false, false},
      {-1, -1, true, false, false},
      {5, 0, true, true, false},
      {0, 7, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.atime << " " << c.ctime << " " << c.tombstone);
    // The unlink of the previous round removed the file, so each round creates it again.
    alpha()->CreateFile(kRoot, "f");
    ASSERT_EQ(adapter->conditionalUnlink("alpha", kRoot, "f", c.atime, c.ctime, c.tombstone), 0);
    const auto request =
        alpha()->last_request<pbrpc::UnlinkRequest>(MetadataService::kUnlinkProcId);
    EXPECT_EQ(request.name(), "f");
    EXPECT_EQ(request.snapshot_version(), 0);
    EXPECT_EQ(request.has_expected_atime(), c.atime_sent);
    EXPECT_EQ(request.has_expected_ctime(), c.ctime_sent);
    // A protobuf field that is not set reads as 0, so a condition that was left out must show 0,
    // also when the caller passed -1.
    EXPECT_EQ(request.expected_atime(), c.atime_sent ? c.atime : 0);
    EXPECT_EQ(request.expected_ctime(), c.ctime_sent ? c.ctime : 0);
    // The tombstone flag has to be present in each case, also when it is false.
    ASSERT_TRUE(request.has_create_metadata_tombstone());
    EXPECT_EQ(request.create_metadata_tombstone(), c.tombstone);
    EXPECT_FALSE(alpha()->Lookup(kRoot, "f").has_value());
  }
}

TEST_F(HighlevelAdapterEntriesTest, ConditionalRenameHandsConditionsOn) {
  HighlevelAdapter* adapter = StartAdapter();
  const int64_t dir = alpha()->MakeDirectory(kRoot, "d");
  alpha()->CreateFile(kRoot, "a");
  // All conditions are off here, to show which fields are sent as false and which are dropped.
  ASSERT_EQ(adapter->conditionalRename("alpha", kRoot, "a", dir, "b",
                                       /*fail_if_target_exists=*/false, 0, 0, false, false,
                                       /*replace_all_links=*/false),
            0);
  auto request = alpha()->last_request<pbrpc::RenameRequest>(MetadataService::kRenameProcId);
  EXPECT_EQ(request.parent_id(), kRoot);
  EXPECT_EQ(request.new_parent_id(), dir);
  EXPECT_EQ(request.new_name(), "b");
  ASSERT_TRUE(request.has_fail_if_target_exists());
  EXPECT_FALSE(request.fail_if_target_exists());
  // A false replace_all_links is left out of the request, unlike fail_if_target_exists just above.
  EXPECT_FALSE(request.has_replace_all_links());
  EXPECT_FALSE(request.has_expected_target_atime());
  EXPECT_FALSE(request.has_prepend_source_as_version());
  EXPECT_TRUE(alpha()->Lookup(dir, "b").has_value());

  // Moves the entry back under a new name with all conditions on. Nothing is called c yet, so
  // fail_if_target_exists does not stop it.
  ASSERT_EQ(adapter->conditionalRename("alpha", dir, "b", kRoot, "c", true, 11, 12, true, true,
                                       /*replace_all_links=*/true),
            0);
  request = alpha()->last_request<pbrpc::RenameRequest>(MetadataService::kRenameProcId);
  EXPECT_TRUE(request.fail_if_target_exists());
  EXPECT_EQ(request.expected_target_atime(), 11);
  EXPECT_EQ(request.expected_target_ctime(), 12);
  EXPECT_TRUE(request.no_update_target_parent_directory_timestamps());
  EXPECT_TRUE(request.create_metadata_tombstone_for_target());
  ASSERT_TRUE(request.has_replace_all_links());
  EXPECT_TRUE(request.replace_all_links());

  // The service's refusal comes back as its errno.
  alpha()->CreateFile(kRoot, "taken");
  // The same flag now meets an existing target, and the call returns -EEXIST.
  EXPECT_EQ(adapter->conditionalRename("alpha", kRoot, "c", kRoot, "taken", true, 0, 0, false,
                                       false, false),
            -EEXIST);
}

TEST_F(HighlevelAdapterEntriesTest, RmdirByParentAndNameRemovesTheDirectory) {
  HighlevelAdapter* adapter = StartAdapter();
  const int64_t dir = alpha()->MakeDirectory(kRoot, "d");
  alpha()->MakeDirectory(dir, "e");
  // The directory is named by its parent's id and its own name, so no path is involved.
  EXPECT_EQ(adapter->rmdirByParentAndName("alpha", dir, "e"), 0);
  EXPECT_FALSE(alpha()->Lookup(dir, "e").has_value());
  // The name is gone after the first call, so repeating it reports a missing entry.
  EXPECT_EQ(adapter->rmdirByParentAndName("alpha", dir, "e"), -ENOENT);
}

TEST_F(HighlevelAdapterEntriesTest, MknodCreatesRegularFilesExclusivelyAndSpecialFiles) {
  HighlevelAdapter* adapter = StartAdapter("", "", [](FuseOptions* options) {
    // A umask in the options takes the place of the caller's 022. The file below shows it: 0666
    // without 027 is 0640, where 022 would have left 0644.
    options->umask_ = 027;
  });
  ASSERT_EQ(adapter->mknod("/alpha/file", S_IFREG | 0666, 0), 0);
  const auto open =
      alpha()->last_request<pbrpc::CreateOrOpenRequest>(MetadataService::kCreateOrOpenProcId);
  EXPECT_EQ(open.file_name(), "file");
  EXPECT_EQ(open.flags(), static_cast<uint32_t>(pbrpc::SYSTEM_V_FCNTL_H_O_CREAT |
                                                pbrpc::SYSTEM_V_FCNTL_H_O_EXCL));
  // Pins the number that goes over the wire. It is not the platform's own value: O_CREAT | O_EXCL
  // is 0xC0 in the usual Linux headers.
  EXPECT_EQ(open.flags(), 0x500u);
  // The mode travels unmasked with the umask beside it, and the reduced mode appears only in the
  // stored file. Masking with 07777 drops the file type bits from this comparison.
  EXPECT_EQ(open.mode() & 07777, 0666u);
  EXPECT_EQ(open.umask(), 027u);
  // A regular file is made by an exclusive open, so the request for special files must not be
  // used.
  EXPECT_EQ(alpha()->calls(MetadataService::kCreateSpecialFileProcId), 0u);
  const std::optional<int64_t> file = alpha()->Lookup(kRoot, "file");
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(alpha()->GetStat(*file)->posix_attrs().mode(), S_IFREG | 0640u);
  // Exclusive: a second create of the name is refused.
  EXPECT_EQ(adapter->mknod("/alpha/file", S_IFREG | 0666, 0), -EEXIST);
  // No handle is left open: the unlink lets the service forget the file at once, where an
  // open file would wait for its close.
  ASSERT_EQ(adapter->unlink("/alpha/file"), 0);
  // The forget request may arrive after unlink has returned, so the test waits up to 30 seconds
  // for it.
  EXPECT_TRUE(alpha()->WaitForCalls(MetadataService::kForgetEntryProcId, 1,
                                    std::chrono::seconds(30)));

  // The test only needs a non-zero number that it can recognise again in the request's rdev.
  const dev_t device = makedev(8, 3);
  ASSERT_EQ(adapter->mknod("/alpha/fifo", S_IFIFO | 0600, device), 0);
  const auto special = alpha()->last_request<pbrpc::CreateSpecialFileRequest>(
      MetadataService::kCreateSpecialFileProcId);
  EXPECT_EQ(special.name(), "fifo");
  // For special files the type bits stay in the mode, since they tell the service what kind of
  // entry to make.
  EXPECT_EQ(special.mode(), S_IFIFO | 0600u);
  EXPECT_EQ(special.umask(), 027u);
  EXPECT_EQ(special.rdev(), static_cast<int64_t>(device));
  // The two opens are the successful create and the refused second one; the fifo must not add a
  // third.
  EXPECT_EQ(alpha()->calls(MetadataService::kCreateOrOpenProcId), 2u);
  // The umask 027 takes nothing away from 0600, so the stored mode equals the requested one.
  EXPECT_EQ(alpha()->GetStat(*alpha()->Lookup(kRoot, "fifo"))->posix_attrs().mode(),
            S_IFIFO | 0600u);
}

TEST_F(HighlevelAdapterEntriesTest, ByPathOperationsOnTheMultiVolumeRootAreEio) {
  HighlevelAdapter* adapter = StartAdapter();
  // The source of the rename and of the link must exist, so that only the bad destination can make
  // them fail.
  alpha()->CreateFile(kRoot, "f");
  // Each call is wrapped in a lambda and runs in the loop below. The path /x has a single
  // component, so its parent is the virtual root, which belongs to no volume.
  const std::pair<const char*, std::function<int()>> cases[] = {
      {"unlink", [&] { return adapter->unlink("/x"); }},
      {"rmdir", [&] { return adapter->rmdir("/x"); }},
      {"mkdir", [&] { return adapter->mkdir("/x", 0755); }},
      {"mknod", [&] { return adapter->mknod("/x", S_IFIFO | 0644, 0); }},
      {"symlink", [&] { return adapter->symlink("t", "/x"); }},
      {"rename from", [&] { return adapter->rename("/x", "/alpha/y"); }},
      {"rename to", [&] { return adapter->rename("/alpha/f", "/x"); }},
      {"link", [&] { return adapter->link("/alpha/f", "/x"); }},
      {"link of a volume", [&] { return adapter->link("/", "/alpha/y"); }},
  };
  for (const auto& [name, operation] : cases) {
    EXPECT_EQ(operation(), -EIO) << name;
  }
  // The refused rename to /x must have left its source in place.
  EXPECT_TRUE(alpha()->Lookup(kRoot, "f").has_value());
}

TEST_F(HighlevelAdapterEntriesTest, RejectsCallerInputWithEinval) {
  HighlevelAdapter* adapter = StartAdapter();
  // This directory is real, so the calls that name it can only be refused for the argument under
  // test and not for a missing entry.
  const int64_t dir = alpha()->MakeDirectory(kRoot, "d");
  // The cases cover null and empty strings, names that cannot be a single entry, paths without a
  // last name, a parent id of zero and a volume that does not exist. For example "/alpha/.."
  // reduces to "/", which leaves no name to create.
  const std::pair<const char*, std::function<int()>> cases[] = {
      {"null path", [&] { return adapter->unlink(nullptr); }},
      {"root", [&] { return adapter->rmdir("/"); }},
      {"dots up to the root", [&] { return adapter->mkdir("/alpha/..", 0755); }},
      {"climbing", [&] { return adapter->mkdir("/../alpha/x", 0755); }},
      {"null rename target", [&] { return adapter->rename("/alpha/d", nullptr); }},
      {"null link target", [&] { return adapter->symlink(nullptr, "/alpha/l"); }},
      {"empty name", [&] { return adapter->conditionalUnlink("alpha", kRoot, "", 0, 0, false); }},
      {"dot", [&] { return adapter->conditionalUnlink("alpha", kRoot, ".", 0, 0, false); }},
      {"dot dot", [&] { return adapter->rmdirByParentAndName("alpha", dir, ".."); }},
      {"slash", [&] { return adapter->rmdirByParentAndName("alpha", kRoot, "d/e"); }},
      {"null name", [&] { return adapter->rmdirByParentAndName("alpha", kRoot, nullptr); }},
      {"zero parent", [&] { return adapter->rmdirByParentAndName("alpha", 0, "d"); }},
      {"zero new parent",
       [&] {
         // Only the new parent id is wrong here; the old parent and the name are valid, so the
         // check has to cover both ends of the rename.
         return adapter->conditionalRename("alpha", kRoot, "d", 0, "e", false, 0, 0, false, false,
                                           false);
       }},
      {"empty new name",
       [&] {
         return adapter->conditionalRename("alpha", kRoot, "d", kRoot, "", false, 0, 0, false,
                                           false, false);
       }},
      {"null volume", [&] { return adapter->rmdirByParentAndName(nullptr, kRoot, "d"); }},
      {"empty volume", [&] { return adapter->rmdirByParentAndName("", kRoot, "d"); }},
      {"unknown volume", [&] { return adapter->rmdirByParentAndName("gamma", kRoot, "d"); }},
  };
  for (const auto& [name, operation] : cases) {
    EXPECT_EQ(operation(), -EINVAL) << name;
  }
  EXPECT_TRUE(alpha()->Lookup(kRoot, "d").has_value());
  // The refusals come before anything is sent: no rmdir, unlink or rename request reached the
  // service, although the table tried all three.
  EXPECT_EQ(alpha()->calls(MetadataService::kRmdirProcId), 0u);
  EXPECT_EQ(alpha()->calls(MetadataService::kUnlinkProcId), 0u);
  EXPECT_EQ(alpha()->calls(MetadataService::kRenameProcId), 0u);
}

}  // namespace highlevel_adapter_entries_test
}  // namespace kelvane

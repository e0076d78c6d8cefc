/*
 * Checks the free helper functions of the file layer: splitting global file ids, taking basenames,
 * validating storage descriptors and neutralizing a Stat. Most tests walk a table of inputs and
 * compare results, or the exception's type, errno and message, because callers can tell failures
 * apart by these. The descriptor tests start from one complete descriptor and damage a single part
 * at a time, so a rejection can be traced to that part.
 */
#include "file/helper.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/kelvane_exception.h"
#include "testing/log_capture.h"

namespace kelvane {
namespace helper_test {

TEST(GlobalFileIdTest, ParsesVolumeAndFileId) {
  struct Case {
    std::string text;
    std::string volume;
    uint64_t file_id;
  };
  // White space before the number and text after it are tolerated, and the volume may be empty.
  // The last case is 2^64 - 1, the largest id that fits.
  const Case cases[] = {
      {"8d6f-42e1:42", "8d6f-42e1", 42},
      {"v: \t7", "v", 7},    // white space before the number
      {"v:12abc", "v", 12},  // what follows the number is ignored
      {":5", "", 5},         // an empty volume is still a volume
      {"v:18446744073709551615", "v", UINT64_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto [volume, file_id] = ExtractGlobalFileId(c.text);
    EXPECT_EQ(volume, c.volume);
    EXPECT_EQ(file_id, c.file_id);
    // The short form that returns only the id has to agree with the full parse on the same text.
    EXPECT_EQ(ExtractFileIdFromGlobalFileId(c.text), c.file_id);
  }
}

TEST(GlobalFileIdTest, RejectsMalformedIdsWithAnError) {
  // The last number is 2^64, one more than the largest accepted id, so it must be refused rather
  // than wrapped to 0. A minus sign is refused too, where a plain unsigned conversion would wrap
  // it.
  const std::string cases[] = {
      "volume42",                // no colon
      "a:b:1",                   // two colons
      "v:",                      // no number
      "v: \t",                   // only white space after the colon
      "v:x1",                    // no leading number
      "v:-1",                    // not unsigned
      "v:18446744073709551616",  // beyond 64 bits
      "",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    try {
      ExtractGlobalFileId(text);
      ADD_FAILURE() << "no exception";
    } catch (const PosixErrorException& e) {
      EXPECT_EQ(e.posix_errno(), EIO);
      // The message repeats the whole input, so a malformed id can be recognized from the error
      // alone.
      EXPECT_EQ(std::string(e.what()), "Not a valid global file id: " + text);
    }
  }
  // The capability variant applies the same rules to the id stored in the message.
  pbrpc::FileAccessCapability capability;
  capability.set_global_file_id("no-colon");
  EXPECT_THROW(ExtractFileIdFromCapability(capability), PosixErrorException);
  capability.set_global_file_id("vol:99");
  EXPECT_EQ(ExtractFileIdFromCapability(capability), 99u);
}

TEST(GetBasenameTest, ReturnsTheLastComponent) {
  // A path without a slash is its own basename, and the root is the one path ending in a slash
  // that is accepted.
  const std::pair<std::string, std::string> cases[] = {
      {"/a/b", "b"}, {"b", "b"}, {"/", "/"}, {"/a", "a"}, {"a/b/c", "c"}};
  for (const auto& [path, basename] : cases) {
    EXPECT_EQ(GetBasename(path), basename) << path;
  }
}

TEST(GetBasenameTest, RejectsPathsEndingInSlashAndEmptyPaths) {
  // "//" is refused although "/" is not: only the single slash counts as the root, and otherwise
  // nothing may follow the last slash but a name.
  for (const std::string path : {"/a/", "//", "a/", ""}) {
    SCOPED_TRACE(path);
    try {
      GetBasename(path);
      ADD_FAILURE() << "no exception";
    } catch (const PosixErrorException& e) {
      EXPECT_EQ(e.posix_errno(), EINVAL);
    }
  }
}

// Returns a descriptor with the fields the check asks for and no more. The signature is a
// recognizable text so that the log test can search for it, and the expiry is a fixed number
// because the tests here care only about its presence.
pbrpc::FileStorageDescriptor CompleteDescriptor() {
  pbrpc::FileStorageDescriptor descriptor;
  pbrpc::FileAccessCapability* capability = descriptor.mutable_access_capability();
  capability->set_global_file_id("vol:42");
  capability->set_signature("top-secret-signature");
  capability->set_global_expiration_timestamp_ms(1000);
  capability->set_access_mode(pbrpc::FileAccessCapability::READ_WRITE);
  for (int s = 0; s < 2; ++s) {
    pbrpc::Segment* segment = descriptor.mutable_file_layout()->add_segment();
    // Two segments with two stripes each give the device ids 0, 1, 10 and 11. Having more than one
    // lets a test damage a later element.
    for (int r = 0; r < 2; ++r) segment->add_stripe()->add_device_id(10 * s + r);
  }
  return descriptor;
}

TEST(CheckFileStorageDescriptorTest, AcceptsACompleteDescriptor) {
  EXPECT_NO_THROW(CheckFileStorageDescriptor(CompleteDescriptor(), false));
  EXPECT_NO_THROW(CheckFileStorageDescriptor(CompleteDescriptor(), true));
}

TEST(CheckFileStorageDescriptorTest, RejectsIncompleteDescriptors) {
  using Damage = std::function<void(pbrpc::FileStorageDescriptor*)>;
  // One way to damage a complete descriptor, with the error it must lead to.
  struct Case {
    const char* what;
    Damage damage;
    bool allow_incomplete;
    // EIO "File is not completely mirrored." when set, else "Incomplete open file format".
    bool not_mirrored;
  };
  // A missing layout means "not completely mirrored" only while incomplete files are not allowed.
  // With the flag set it is still rejected, but as a format error. The other damages give the
  // format error throughout.
  const Case cases[] = {
      {"no layout", [](auto* d) { d->clear_file_layout(); }, false, true},
      {"no layout, incomplete allowed", [](auto* d) { d->clear_file_layout(); }, true, false},
      {"no segment", [](auto* d) { d->mutable_file_layout()->clear_segment(); }, false, false},
      {"segment without stripe",
       [](auto* d) { d->mutable_file_layout()->mutable_segment(1)->clear_stripe(); }, false, false},
      {"stripe without device",
       [](auto* d) {
         // Damages the last stripe of the last segment, so a check that looked only at first
         // elements would miss it.
         d->mutable_file_layout()->mutable_segment(1)->mutable_stripe(1)->clear_device_id();
       },
       false, false},
      {"no capability", [](auto* d) { d->clear_access_capability(); }, false, false},
      {"no global file id", [](auto* d) { d->mutable_access_capability()->clear_global_file_id(); },
       false, false},
      {"no signature", [](auto* d) { d->mutable_access_capability()->clear_signature(); }, false,
       false},
      {"no expiry",
       [](auto* d) { d->mutable_access_capability()->clear_global_expiration_timestamp_ms(); },
       false, false},
      {"no access mode", [](auto* d) { d->mutable_access_capability()->clear_access_mode(); },
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Built anew for each case, so no damage carries over to the next.
    pbrpc::FileStorageDescriptor descriptor = CompleteDescriptor();
    c.damage(&descriptor);
    try {
      CheckFileStorageDescriptor(descriptor, c.allow_incomplete);
      ADD_FAILURE() << "no exception";
    } catch (const PosixErrorException& e) {
      // The exception type alone separates the two errors, so each handler first checks that it is
      // the right one for the case.
      EXPECT_TRUE(c.not_mirrored) << e.what();
      EXPECT_EQ(e.posix_errno(), EIO);
      EXPECT_EQ(std::string(e.what()), "File is not completely mirrored.");
    } catch (const KelvaneException& e) {
      EXPECT_FALSE(c.not_mirrored) << e.what();
      EXPECT_EQ(std::string(e.what()), "Incomplete open file format");
    }
  }
}

TEST(CheckFileStorageDescriptorTest, LogsWhichFileWasNotMirroredAndNeverTheSignature) {
  testing::LogCapture log;
  pbrpc::FileStorageDescriptor descriptor = CompleteDescriptor();
  descriptor.clear_file_layout();
  EXPECT_THROW(CheckFileStorageDescriptor(descriptor, false), PosixErrorException);
  EXPECT_EQ(log.Count("Refused to open file vol:42 that was not completely mirrored yet."), 1);
  // Without a capability there is no id to name, and the log line has to use the placeholder,
  // spelled exactly as below.
  descriptor.clear_access_capability();
  EXPECT_THROW(CheckFileStorageDescriptor(descriptor, false), PosixErrorException);
  EXPECT_EQ(log.Count("Refused to open file UNKOWN_FILE that was not"), 1);

  descriptor = CompleteDescriptor();
  descriptor.mutable_file_layout()->mutable_segment(0)->mutable_stripe(0)->clear_device_id();
  EXPECT_THROW(CheckFileStorageDescriptor(descriptor, false), KelvaneException);
  EXPECT_EQ(log.Count("FileStorageDescriptor is missing necessary fields: "), 1);
  // The captured log covers all three checks. The id appears in the first refusal and in the
  // missing fields message, while the second refusal had no id to print, which makes two.
  EXPECT_EQ(log.Count("vol:42"), 2);
  EXPECT_EQ(log.Count("top-secret-signature"), 0);
}

TEST(InitializeSetAttrStatTest, MakesEveryUpdatableAttributePresentAndNeutral) {
  pbrpc::Stat stat;
  // Values are put in beforehand to show that they are overwritten rather than kept where already
  // present.
  stat.set_file_id(7);
  stat.mutable_posix_attrs()->set_owner("bob");
  stat.mutable_posix_attrs()->set_mtime_s(99);
  stat.mutable_acl()->add_entries()->set_principal("OWNER@");
  InitializeSetAttrStat(&stat);

  EXPECT_TRUE(stat.has_file_id());
  EXPECT_EQ(stat.file_id(), 0);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  EXPECT_TRUE(stat.has_obsolete_dev());
  EXPECT_EQ(stat.obsolete_dev(), 0u);
#pragma GCC diagnostic pop
  const pbrpc::PosixAttributes& posix = stat.posix_attrs();
  // Presence is checked apart from the values, since a getter returns the default for an absent
  // field as well and could not tell the two apart.
  EXPECT_TRUE(posix.has_mode() && posix.has_nlinks() && posix.has_owner() && posix.has_group() &&
              posix.has_size() && posix.has_atime_s() && posix.has_ctime_s() &&
              posix.has_mtime_s() && posix.has_block_size());
  // The link count is the one attribute whose neutral value is 1 instead of zero or empty.
  EXPECT_EQ(posix.nlinks(), 1);
  EXPECT_EQ(posix.mode(), 0);
  EXPECT_EQ(posix.owner(), "");
  EXPECT_EQ(posix.group(), "");
  EXPECT_EQ(posix.size(), 0);
  EXPECT_EQ(posix.atime_s() + posix.ctime_s() + posix.mtime_s() + posix.block_size(), 0);
  EXPECT_TRUE(stat.system_attrs().has_truncate_epoch());
  EXPECT_EQ(stat.system_attrs().truncate_epoch(), 0);
  // The ACL must be present but hold no entries, so the one added above is gone.
  EXPECT_TRUE(stat.has_acl());
  EXPECT_EQ(stat.acl().entries_size(), 0);
}

}  // namespace helper_test
}  // namespace kelvane

// The extended-attribute handler's name rules and classification, bound to objects of the
// stand-in cluster.
#include "posix/xattr_handler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <string>

#include "posix/adapter_fixture.h"
#include "standin/metadata_service.h"
#include "volume/effective_volume_access_factory.h"
#include "volume/inode_operations.h"

namespace kelvane {
namespace xattr_handler_test {

// StripUserNamespace drops "user." whatever follows, while NormalizeXAttrName drops it only in
// front of "kelvane.". So "user.note" becomes "note" in the first and stays whole in the second.
// The dot belongs to the prefix: neither "user.kelvanex" nor a bare "kelvane" counts as a Kelvane
// name.
TEST(XAttrNameTest, NamesAreTestedAndNormalised) {
  struct Case {
    const char* name;
    bool system;
    bool kelvane;
    const char* stripped;
    const char* normalized;
  };
  const Case cases[] = {
      {"system.posix_acl_access", true, false, "system.posix_acl_access",
       "system.posix_acl_access"},
      {"com.apple.system.Security", true, false, "com.apple.system.Security",
       "com.apple.system.Security"},
      {"com.apple.system.Other", false, false, "com.apple.system.Other", "com.apple.system.Other"},
      {"kelvane.health", false, true, "kelvane.health", "kelvane.health"},
      {"user.kelvane.health", false, true, "kelvane.health", "kelvane.health"},
      {"user.kelvanex", false, false, "kelvanex", "user.kelvanex"},
      {"user.note", false, false, "note", "user.note"},
      {"user.", false, false, "", "user."},
      {"kelvane", false, false, "kelvane", "kelvane"},
      {"", false, false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsSystemXAttrName(c.name), c.system);
    EXPECT_EQ(IsKelvaneXAttrName(c.name), c.kelvane);
    EXPECT_EQ(StripUserNamespace(c.name), c.stripped);
    EXPECT_EQ(NormalizeXAttrName(c.name), c.normalized);
  }
}

// A type is 0 or more, so a negative errno cannot be mistaken for one. The NFSv4 name is refused
// here although Classify accepts it as an ACL of its own kind.
TEST(XAttrNameTest, AclTypeOfTheTwoPosixNamesOnly) {
  EXPECT_EQ(XAttrHandler::AclType("system.posix_acl_access"), 0);
  EXPECT_EQ(XAttrHandler::AclType("system.posix_acl_default"), 11);
  EXPECT_EQ(XAttrHandler::AclType("system.nfs4_acl"), -EINVAL);
  EXPECT_EQ(XAttrHandler::AclType(""), -EINVAL);
}

class XAttrHandlerTest : public testing::AdapterFixture {
 protected:
  // The root directory of "alpha", as an adapter serving all volumes resolves it.
  EffectiveVolumeAccess AlphaRoot(HighlevelAdapter* adapter) {
    // Filling in the operations and the directory id is what places the access inside a volume; a
    // default-constructed object stands for the directory above all volumes.
    EffectiveVolumeAccess access;
    access.inode_operations = adapter->GetVolumeInodeOperations("alpha");
    access.file_or_directory_id = file_id_t(standin::MetadataService::kRootId);
    return access;
  }
};

// Outside a volume only the status page port and the access key are recognised, and other names
// give -ENODATA even to root. Inside, "trusted." and "security." names need a privileged caller,
// and the option is still applied after that: "trusted.note" from root gives -EOPNOTSUPP when user
// attributes are off. Kelvane's own names do not depend on the option.
TEST_F(XAttrHandlerTest, ClassifiesByNameTargetCallerAndOptions) {
  HighlevelAdapter* adapter = StartAdapter();
  const EffectiveVolumeAccess volume = AlphaRoot(adapter);
  const EffectiveVolumeAccess outside;  // the directory of all volumes
  FuseOptions no_user_xattrs;
  no_user_xattrs.user_xattrs_ = false;

  struct Case {
    const char* name;
    bool in_volume;
    bool privileged;
    bool user_xattrs;
    int result;
    // Compared only when the result is 0; the refused rows carry an empty value as filler.
    XAttrKind kind;
  };
  const Case cases[] = {
      {"kelvane.statuspage_port", false, false, true, 0, kStatusPagePort},
      {"kelvane.access_key", false, false, true, 0, kAccessKey},
      {"kelvane.health", false, false, true, -ENODATA, {}},
      {"user.note", false, true, true, -ENODATA, {}},
      {"system.nfs4_acl", true, false, true, 0, kNfs4Acl},
      {"system.posix_acl_access", true, false, true, 0, kPosixAcl},
      {"system.posix_acl_default", true, false, true, 0, kPosixAcl},
      {"kelvane.health", true, false, false, 0, kKelvaneAttribute},
      {"system.other", true, true, true, -EOPNOTSUPP, {}},
      {"com.apple.system.Security", true, false, true, -EOPNOTSUPP, {}},
      {"user.note", true, false, true, 0, kUserAttribute},
      {"plain", true, false, true, 0, kUserAttribute},
      {"user.note", true, false, false, -EOPNOTSUPP, {}},
      {"trusted.note", true, false, true, -EPERM, {}},
      {"security.selinux", true, false, true, -EPERM, {}},
      {"trusted.note", true, true, true, 0, kUserAttribute},
      {"trusted.note", true, true, false, -EOPNOTSUPP, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.in_volume ? " in a volume" : " outside") +
                 (c.privileged ? " privileged" : "") + (c.user_xattrs ? "" : " nouser_xattr"));
    // The caller is set before the handler is built, because the answer for "trusted." names
    // depends on who is asking.
    if (c.privileged) {
      SetCaller(0, "root", "root");
    } else {
      SetCaller(1000, kCaller, kCallerGroup);
    }
    XAttrHandler handler(c.user_xattrs ? options() : &no_user_xattrs,
                         c.in_volume ? &volume : &outside);
    XAttrKind kind = kUserAttribute;
    EXPECT_EQ(handler.Classify(c.name, &kind), c.result);
    if (c.result == 0) {
      EXPECT_EQ(kind, c.kind);
    }
  }
}

// A null buffer of size 0 is a probe that returns the length needed. A buffer that is too short
// gives -ERANGE and stays untouched, and one of the exact size is filled with nothing written
// behind it.
TEST_F(XAttrHandlerTest, ProbesListsAndRefusesShortBuffersWithoutWritingPastThem) {
  standin::MetadataService* metadata = cluster_.metadata(alpha_uuid_);
  metadata->SetXattr(standin::MetadataService::kRootId, "user.ab", "12345");
  metadata->SetXattr(standin::MetadataService::kRootId, "kelvane.own", "x");
  metadata->SetXattr(standin::MetadataService::kRootId, "system.hidden", "y");
  HighlevelAdapter* adapter = StartAdapter();
  const EffectiveVolumeAccess volume = AlphaRoot(adapter);
  XAttrHandler handler(options(), &volume);

  std::string name = "user.ab";
  EXPECT_EQ(handler.GetXAttr(&name, nullptr, 0), 5);
  // The dashes show which bytes were written: after the 5-byte read the sixth is still a dash, so
  // the value comes without a terminating NUL.
  char value[8] = "-------";
  EXPECT_EQ(handler.GetXAttr(&name, value, 4), -ERANGE);
  EXPECT_EQ(std::string(value, 7), "-------");
  EXPECT_EQ(handler.GetXAttr(&name, value, 5), 5);
  EXPECT_EQ(std::string(value, 7), "12345--");

  // The names in the service's order, each with its NUL; system names are not listed.
  const std::string expected("kelvane.own\0user.ab\0", 20);
  // "kelvane.own" takes 11 + 1 bytes and "user.ab" 7 + 1, which makes 20. The expected string is
  // built with an explicit length because it would otherwise end at its first NUL.
  EXPECT_EQ(handler.ListXAttr(nullptr, 0), static_cast<int>(expected.size()));
  char list[32];
  std::fill(std::begin(list), std::end(list), '#');
  EXPECT_EQ(handler.ListXAttr(list, 1), -ERANGE);
  EXPECT_EQ(list[0], '#');
  // At 19 bytes the first name would fit, yet the answer is -ERANGE and not a partial list.
  EXPECT_EQ(handler.ListXAttr(list, expected.size() - 1), -ERANGE);
  EXPECT_EQ(handler.ListXAttr(list, expected.size()), static_cast<int>(expected.size()));
  EXPECT_EQ(std::string(list, expected.size()), expected);
  EXPECT_EQ(list[expected.size()], '#');
}

TEST_F(XAttrHandlerTest, OutsideTheVolumesAclsAndListsAreNoData) {
  StartAdapter();
  const EffectiveVolumeAccess outside;
  XAttrHandler handler(options(), &outside);
  pbrpc::AccessControlList acl;
  EXPECT_EQ(handler.GetAcl(&acl, /*synthesize=*/true), -ENODATA);
  EXPECT_EQ(handler.ListXAttr(nullptr, 0), -ENODATA);
  EXPECT_EQ(handler.RemoveXAttr("user.note"), -ENODATA);
  std::string name = "kelvane.access_key";
  // Classify accepts this name outside a volume too, so reading it fails with a different error
  // from the calls above.
  EXPECT_EQ(handler.GetXAttr(&name, nullptr, 0), -EOPNOTSUPP);
}

}  // namespace xattr_handler_test
}  // namespace kelvane

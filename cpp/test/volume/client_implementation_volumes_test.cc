#include "volume/client_implementation.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/kelvane_exception.h"

namespace kelvane {
namespace {

TEST(ParseVolumeNameWithAccessContextTest, SplitsContextFromVolumeOrRejects) {
  const std::string kMapping =
      "volume_name_with_access_context.find('#') == std::string::npos has failed: 2.x user "
      "mappings no longer supported. Use CSI and access keys.";
  const std::string kTwoAt =
      "components.size() == 2 has failed: Illegal argument: Found more than one '@' symbol in "
      "volume name ";
  struct Case {
    std::string name;
    std::string volume_name;
    std::string access_context;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"vol", "vol", "", ""},
      {"a#b", "a#b", "", ""},
      {"ctx@vol", "vol", "@ctx", ""},
      {"@vol", "vol", "@", ""},
      {"ctx@", "", "@ctx", ""},
      {"a@b@c", "", "", kTwoAt + "a@b@c"},
      {"@@", "", "", kTwoAt + "@@"},
      {"u#g@vol", "", "", kMapping},
      {"a#b@c@d", "", "", kMapping},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      const ParsedVolumeName parsed = ClientImplementation::ParseVolumeNameWithAccessContext(c.name);
      EXPECT_TRUE(c.error.empty());
      EXPECT_EQ(parsed.volume_name, c.volume_name);
      EXPECT_EQ(parsed.access_context, c.access_context);
    } catch (const KelvaneException& e) {
      EXPECT_EQ(e.what(), c.error);
    }
  }
}

}  // namespace
}  // namespace kelvane

/*
 * Checks how a volume URL is split into registry addresses, volume name and path, and which URLs
 * are refused.
 */
#include "options/volume_url.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/kelvane_exception.h"

namespace kelvane {
namespace volume_url_test {

TEST(VolumeUrlTest, Parts) {
  // The first slash after the scheme ends the addresses, and the next one starts the path and
  // stays part of it, so "reg/vol/" has the path "/". Without any slash, a plain word is the
  // volume, but after a scheme it is an address.
  const struct {
    const char* url;
    std::vector<std::string> addresses;
    const char* volume;
    const char* path;
  } kCases[] = {
      {"regA:7861,regB/vol/a/b", {"regA:7861", "regB:7861"}, "vol", "/a/b"},
      {"vol", {}, "vol", ""},
      {"pbrpcs://reg:1/vol", {"reg:1"}, "vol", ""},
      {"pbrpc://reg", {"reg:7861"}, "", ""},
      {"reg/", {"reg:7861"}, "", ""},
      {"reg/vol/", {"reg:7861"}, "vol", "/"},
      {"r1:7861/", {"r1:7861"}, "", ""},
  };
  for (const auto& c : kCases) {
    VolumeUrl url;
    url.ParseVolumeUrl(c.url, "pbrpc", 7861);
    EXPECT_EQ(url.addresses().GetAddresses(), c.addresses) << c.url;
    EXPECT_EQ(url.volume_name(), c.volume) << c.url;
    EXPECT_EQ(url.path(), c.path) << c.url;
  }
}

TEST(VolumeUrlTest, Rejections) {
  VolumeUrl url;
  try {
    url.ParseVolumeUrl("/vol", "pbrpc", 7861);
    ADD_FAILURE() << "no exception";
  } catch (const InvalidURLException& e) {
    EXPECT_STREQ(e.what(), "URL must not start with '/': /vol");
  }
  // A scheme that the address list refuses must also make the whole volume URL fail.
  VolumeUrl bad_scheme;
  EXPECT_THROW(bad_scheme.ParseVolumeUrl("tcp://reg/vol", "pbrpc", 7861), InvalidURLException);
}

}  // namespace volume_url_test
}  // namespace kelvane

// The text parsers of the host user mapping: numeric ids, getent's group line, the groups of
// a thread's status file, and the getent keys that must never reach the command.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "acls/system_user_mapping_unix.h"
#include "testing/log_capture.h"

namespace kelvane {
namespace system_user_mapping_functions_test {

TEST(ParseNumericIdTest, DigitsOnlyBelowTwoToTheThirtyTwo) {
  struct Case {
    std::string text;
    uint32_t id;
  };
  const Case cases[] = {
      {"1234", 1234},
      {"0", 0},
      {"007", 7},
      {"4294967295", 4294967295u},
      {"4294967296", kUnknownId},
      {"99999999999999999999999", kUnknownId},  // past a signed 64-bit value
      {"", kUnknownId},
      {"12a", kUnknownId},
      {"-5", kUnknownId},
      {"+5", kUnknownId},
      {" 5", kUnknownId},
      {"5\n", kUnknownId},
      {std::string("5\0", 2), kUnknownId},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseNumericId(c.text), c.id) << '"' << c.text << '"';
}

TEST(ParseGetentGroupLineTest, ExactlyFourPiecesMakeAGroup) {
  struct Case {
    std::string output;
    std::string name;
    uint32_t gid;
    int warnings;
  };
  const Case cases[] = {
      {"cdrom:x:24:alice,bob\n", "cdrom", 24, 0},
      {"users:x:100:\n", "users", 100, 0},
      {"odd:x:12a:\n", "odd", kUnknownId, 0},
      {"cdrom:x:24\n", "", kUnknownId, 1},
      {"cdrom:x:24:alice:extra\n", "", kUnknownId, 1},
      {"", "", kUnknownId, 1},
      {"a:x:1:\nb:x:2:\n", "", kUnknownId, 1},
  };
  for (const Case& c : cases) {
    testing::LogCapture log;
    const GetentGroupResult result = ParseGetentGroupLine("key", c.output);
    EXPECT_EQ(result.name, c.name) << c.output;
    EXPECT_EQ(result.gid, c.gid) << c.output;
    EXPECT_EQ(result.error, 0);
    EXPECT_EQ(log.Count("Did not get a correct group line for group key: "), c.warnings)
        << c.output;
  }
}

TEST(GetentGroupTest, KeysThatCouldBeOptionsOrSeveralLinesRunNothing) {
  // 2^32 and more getent would wrap to a small gid (2^32 to root's).
  const std::string keys[] = {"--version", "-s",          "-1",         "a\nb",
                              "a\rb",      "4294967296", "0018446744073709551616",
                              std::string("a\0b", 3)};
  for (const std::string& key : keys) {
    testing::LogCapture log;
    const GetentGroupResult result = GetentGroup(key);
    EXPECT_EQ(result.name, "");
    EXPECT_EQ(result.gid, kUnknownId);
    EXPECT_EQ(result.error, 0);
    // Run, getent would have said something: an exit status, a warning, or lines.
    EXPECT_TRUE(log.lines().empty()) << key;
  }
}

TEST(ParseThreadGroupsTest, GroupsOnlyOfTheSameFileSystemIds) {
  // As the kernel writes it: real, effective, saved and file-system ids; a blank after the
  // last group.
  const std::string header = "Name:\tsleep\nUmask:\t0022\nState:\tS (sleeping)\n";
  const std::string own = header + "Uid:\t1000\t1000\t1000\t1000\nGid:\t24\t24\t24\t24\n";
  struct Case {
    std::string text;
    uint32_t uid;
    uint32_t gid;
    std::vector<int32_t> groups;
  };
  const Case cases[] = {
      {own + "Groups:\t4 24 27 \nNStgid:\t7\n", 1000, 24, {4, 27}},
      {own + "Groups:\t4 24 27\n", 1000, 24, {4, 27}},
      {own + "Groups:\t\n", 1000, 24, {}},
      {own, 1000, 24, {}},
      // A thread that changed only its effective ids (the file-system ids follow them).
      {header + "Uid:\t0\t1000\t0\t1000\nGid:\t0\t24\t0\t24\nGroups:\t4 \n", 1000, 24, {4}},
      // Another user's thread, or another group's: nothing.
      {header + "Uid:\t5000\t5000\t5000\t5000\nGid:\t24\t24\t24\t24\nGroups:\t4 27 \n", 1000,
       24, {}},
      {own + "Groups:\t4 27 \n", 1000, 1000, {}},
      {header + "Gid:\t24\t24\t24\t24\nGroups:\t4 27 \n", 1000, 24, {}},
      {header + "Uid:\t1000\t1000\t1000\nGid:\t24\t24\t24\nGroups:\t4 27 \n", 1000, 24, {}},
      // The first line of each kind counts.
      {own + "Uid:\t5000\t5000\t5000\t5000\nGroups:\t4 \nGroups:\t27 \n", 1000, 24, {4}},
      {"", 1000, 24, {}},
  };
  for (const Case& c : cases) {
    std::vector<int32_t> out = {-1};
    ParseThreadGroups(c.uid, c.gid, c.text, &out);
    std::vector<int32_t> expected = {-1};
    expected.insert(expected.end(), c.groups.begin(), c.groups.end());
    EXPECT_EQ(out, expected) << c.text;
  }
}

}  // namespace system_user_mapping_functions_test
}  // namespace kelvane

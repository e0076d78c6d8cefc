/*
 * Checks how FuseOptions sorts mount arguments into switches, client options, mount words for
 * FUSE, a volume address and a mount point. ParseOptionList takes a word list without a program
 * name, ParseCommandLine an argument vector with one, and ParseArguments parses and then
 * validates. Reduced mount words and default_permissions_ are results of validation, so the tests
 * about them go through ParseArguments, while those about sorting alone stop after the parse.
 * Rejected input is recognised by the exact text of the exception.
 */
#include "posix/fuse_options.h"

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/kelvane_exception.h"
#include "testing/log_capture.h"

namespace kelvane {
namespace fuse_options_test {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Two tests count this text in the captured log. If the warning is reworded, the test expecting it
// fails, while the zero count in the other one no longer proves anything.
constexpr char kCacheWarning[] = "The kernel metadata cache has been disabled";

// Arguments as the JNI bridge hands them over (program name first), with writable strings.
class Argv {
 public:
  // The pointers are taken only once storage_ is complete: growing the vector may move the
  // strings, and a short string keeps its characters inside the object itself. The closing null
  // pointer follows the C convention for argv.
  explicit Argv(const std::vector<std::string>& arguments) {
    storage_.emplace_back("mount.kelvane");
    storage_.insert(storage_.end(), arguments.begin(), arguments.end());
    for (std::string& argument : storage_) pointers_.push_back(argument.data());
    pointers_.push_back(nullptr);
  }
  // Counts the strings, not the pointers, so the closing null is left out: Argv({"-o", "ro"})
  // gives 3.
  int argc() const { return static_cast<int>(storage_.size()); }
  char** argv() { return pointers_.data(); }

 private:
  // Owns the characters that pointers_ refers to, so it must not change after construction. A
  // copy's pointers would still lead into the original, which is why an Argv is used in place.
  std::vector<std::string> storage_;
  std::vector<char*> pointers_;
};

using Switch = bool FuseOptions::*;

// Every switch of the mount command, off unless given.
constexpr Switch kSwitches[] = {
    &FuseOptions::foreground_,
    &FuseOptions::private_,
    &FuseOptions::no_fsname_prefix_,
    &FuseOptions::highlevel_,
    &FuseOptions::sloppy_,
    &FuseOptions::no_mtab_,
    &FuseOptions::fake_,
    &FuseOptions::verbose_,
    &FuseOptions::no_default_permissions_,
    &FuseOptions::auto_invalidate_data_,
    &FuseOptions::disable_xattrs_,
};

// A case names just the switches it turns on. The others are checked to be off, so a word that
// reaches the wrong switch fails too.
TEST(FuseOptionsTest, ParseSortsWordsIntoSwitchesAndFuseWords) {
  struct Case {
    std::vector<std::string> arguments;
    std::vector<std::string> for_fuse;
    std::vector<Switch> switches_on;
  };
  // The spellings "-o a", "-ob" and "--options=d" feed one list in the order given, and the empty
  // word in "b,,c" is dropped. Short switches may be bundled: "-fsnF" sets four of them.
  const Case cases[] = {
      {{"-o", "private,highlevel"}, {}, {&FuseOptions::private_, &FuseOptions::highlevel_}},
      {{"-o", "allow_other,unknown_word"}, {"allow_other", "unknown_word"}, {}},
      {{"-o", "a", "-ob,,c", "--options=d"}, {"a", "b", "c", "d"}, {}},
      // Short names of switches are no mount option words.
      {{"-o", "allow_other,o,f,uid=0"}, {"allow_other", "o", "f", "uid=0"}, {}},
      {{"-o", "disable-xattrs", "-v"}, {}, {&FuseOptions::disable_xattrs_, &FuseOptions::verbose_}},
      {{"-fsnF"},
       {},
       {&FuseOptions::foreground_, &FuseOptions::sloppy_, &FuseOptions::no_mtab_,
        &FuseOptions::fake_}},
      {{"--no-default-permissions", "--auto-invalidate-data", "--no-fsname-prefix"},
       {},
       {&FuseOptions::no_default_permissions_, &FuseOptions::auto_invalidate_data_,
        &FuseOptions::no_fsname_prefix_}},
      {{"--highlevel", "--disable-xattrs", "--private"},
       {},
       {&FuseOptions::highlevel_, &FuseOptions::disable_xattrs_, &FuseOptions::private_}},
      {{"localhost/vol", "/mnt"}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    FuseOptions options;
    // Nothing is returned even for {"localhost/vol", "/mnt"}: the two free words are consumed as
    // address and mount point.
    EXPECT_TRUE(options.ParseOptionList(c.arguments).empty());
    EXPECT_THAT(options.mount_options_, ElementsAreArray(c.for_fuse));
    for (size_t i = 0; i < std::size(kSwitches); ++i) {
      const bool given = std::find(c.switches_on.begin(), c.switches_on.end(), kSwitches[i]) !=
                         c.switches_on.end();
      EXPECT_EQ(options.*kSwitches[i], given) << "switch " << i;
    }
    // Still true after --no-default-permissions, because parsing only records
    // no_default_permissions_; validation is what clears default_permissions_.
    EXPECT_TRUE(options.user_xattrs_);
    EXPECT_TRUE(options.default_permissions_);
  }
}

// A word inside -o is matched against the long option names first, so "connect-timeout=7" acts
// like --connect-timeout=7 and is converted to a number. Only the unmatched allow_other is left
// for FUSE.
TEST(FuseOptionsTest, MountWordNamingAClientOptionIsTakenByTheClientOptions) {
  FuseOptions options;
  options.ParseOptionList(
      {"-o", "log-level=DEBUG,allow_other,connect-timeout=7", "localhost/vol", "/mnt"});
  EXPECT_EQ(options.log_level_, "DEBUG");
  EXPECT_EQ(options.connect_timeout_, 7);
  EXPECT_THAT(options.mount_options_, ElementsAreArray({"allow_other"}));
}

TEST(FuseOptionsTest, FreeWordsAreVolumeAddressThenMountPoint) {
  for (const bool command_line : {false, true}) {
    SCOPED_TRACE(command_line ? "argument vector" : "word list");
    FuseOptions options;
    // Options may stand between the free words. DEBUG is the value of -d and not a free word, so
    // /mnt/x is still the second one.
    const std::vector<const char*> argv = {"mount.kelvane", "localhost:7861/vol/sub",
                                           "-d", "DEBUG", "-f", "/mnt/x"};
    if (command_line) {
      EXPECT_TRUE(options.ParseCommandLine(static_cast<int>(argv.size()), argv.data()).empty());
    } else {
      // Skips the program name, which would otherwise count as a free word, a third one here.
      EXPECT_TRUE(options.ParseOptionList({argv.begin() + 1, argv.end()}).empty());
    }
    EXPECT_EQ(options.volume_url_, "localhost:7861/vol/sub");
    EXPECT_EQ(options.mount_path_, "/mnt/x");
    EXPECT_EQ(options.log_level_, "DEBUG");
    EXPECT_TRUE(options.foreground_);
  }
}

TEST(FuseOptionsTest, BadArgumentsAreRejectedWithTheParsersMessage) {
  struct Case {
    std::vector<std::string> arguments;
    std::string message;
  };
  // "--fore" shows that a long option can't be shortened, although --foreground exists. The lone
  // "-o" fails because no word follows to be its value.
  const Case cases[] = {
      {{"host/vol", "/mnt", "third"},
       "too many positional options have been specified on the command line"},
      {{"--fore"}, "unrecognised option '--fore'"},
      {{"--no-such-switch"}, "unrecognised option '--no-such-switch'"},
      {{"--private=yes"}, "option '--private' does not take any arguments"},
      {{"-o"}, "the required argument for option '--options' is missing"},
      // A mount word that names a switch must not carry a value either.
      {{"-o", "private=1"}, "option '--private' does not take any arguments"},
      // The parser's own message template never sees outside text.
      {{"--%canonical_option%"}, "unrecognised option '--%canonical_option%'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    FuseOptions options;
    try {
      options.ParseOptionList(c.arguments);
      // Reached only when the arguments were accepted. It doesn't end the test, so the remaining
      // cases still run.
      ADD_FAILURE() << "no exception";
    } catch (const InvalidCommandLineParametersException& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

// The JNI bridge's entry: the base parse calls the overrides.
TEST(FuseOptionsTest, ValidationReducesMountWordsToThoseForFuse) {
  struct Case {
    std::string mount_words;
    std::vector<std::string> for_fuse;
    bool user_xattrs;
  };
  // _netdev, user, users and the two xattr words are taken out, while ro stays for FUSE. A bare
  // intr_signal passes; the next test shows it refused once it carries a value.
  const Case cases[] = {
      {"nouser_xattr,_netdev", {}, false},
      {"user_xattr,allow_other,user,users,ro", {"allow_other", "ro"}, true},
      {"intr_signalx,intr_signal", {"intr_signalx", "intr_signal"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mount_words);
    FuseOptions options;
    Argv argv({"-o", c.mount_words, "localhost/vol", "/mnt"});
    options.ParseArguments(argv.argc(), argv.argv(), /*read_default_file=*/false);
    EXPECT_THAT(options.mount_options_, ElementsAreArray(c.for_fuse));
    EXPECT_EQ(options.user_xattrs_, c.user_xattrs);
    // Shows that the base class's part ran as well: "localhost/vol" is split into a registry
    // address and the volume name.
    EXPECT_EQ(options.volume_, "vol");
    EXPECT_FALSE(options.registry_addresses_.empty());
  }
}

TEST(FuseOptionsTest, ValidationRejectsInterruptWordsAndAMissingMountPoint) {
  struct Case {
    std::vector<std::string> arguments;
    std::string message;
  };
  // Unlike _netdev, the interrupt words aren't dropped silently but end in an exception, whose
  // text leaves out the value 10. In the last case the only free word fills the volume address, so
  // the mount point is what is missing.
  const Case cases[] = {
      {{"-o", "allow_other,intr", "localhost/vol", "/mnt"},
       "The option -o intr will be ignored as command line parameter and not passed through "
       "to Fuse. Use --interrupt-signal instead."},
      {{"-o", "intr_signal=10", "localhost/vol", "/mnt"},
       "The option -o intr_signal will be ignored as command line parameter and not passed "
       "through to Fuse. Use --interrupt-signal instead."},
      {{"localhost/vol"}, "missing mount point."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    FuseOptions options;
    Argv argv(c.arguments);
    try {
      options.ParseArguments(argv.argc(), argv.argv(), /*read_default_file=*/false);
      ADD_FAILURE() << "no exception";
    } catch (const InvalidCommandLineParametersException& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

// Without a registry address the base validation would throw.
TEST(FuseOptionsTest, HelpVersionOrNoArgumentsSkipValidation) {
  for (const std::vector<const char*>& argv : std::vector<std::vector<const char*>>{
           {"mount.kelvane", "-h"}, {"mount.kelvane", "--version"}, {"mount.kelvane"}}) {
    SCOPED_TRACE(argv.size() > 1 ? argv[1] : "no arguments");
    FuseOptions options;
    // Parses without validating, so that the check below covers Validate alone.
    options.ParseCommandLine(static_cast<int>(argv.size()), argv.data());
    EXPECT_NO_THROW(options.Validate());
  }
}

TEST(FuseOptionsTest, NoDefaultPermissionsWarnsOnEveryValidationAndTurnsTheCacheOff) {
  FuseOptions options;
  Argv argv({"--no-default-permissions", "localhost/vol", "/mnt"});
  // Has to exist before ParseArguments, which already validates and so logs the first warning.
  testing::LogCapture capture;
  options.ParseArguments(argv.argc(), argv.argv(), /*read_default_file=*/false);
  EXPECT_FALSE(options.default_permissions_);
  EXPECT_EQ(capture.Count(kCacheWarning), 1);
  options.Validate();
  EXPECT_EQ(capture.Count(kCacheWarning), 2);
}

TEST(FuseOptionsTest, DefaultPermissionsStayOnWithoutTheSwitch) {
  FuseOptions options;
  Argv argv({"localhost/vol", "/mnt"});
  testing::LogCapture capture;
  options.ParseArguments(argv.argc(), argv.argv(), /*read_default_file=*/false);
  EXPECT_TRUE(options.default_permissions_);
  EXPECT_EQ(capture.Count(kCacheWarning), 0);
}

TEST(FuseOptionsTest, HelpShowsUsageMountSwitchesAndClientOptionsButNotAdvancedOnes) {
  FuseOptions options;
  const std::string help = options.GetHelpText();
  // The next check compares the help with the constant itself and would follow any change to it;
  // the fixed length catches an edit of the usage text.
  EXPECT_EQ(std::string(kMountUsageText).size(), 177u);
  EXPECT_THAT(help, StartsWith(std::string(kMountUsageText) + "\nOptions:\n"));
  EXPECT_THAT(help, HasSubstr("-f [ --foreground ]"));
  EXPECT_THAT(help, HasSubstr("Passes '-o <option>' to Fuse."));
  EXPECT_THAT(help, HasSubstr("nouser_xattr"));
  EXPECT_THAT(help, HasSubstr("General options:"));
  // The parser accepts --highlevel, as the first test shows, but the help keeps quiet about it.
  EXPECT_THAT(help, ::testing::Not(HasSubstr("highlevel")));
}

}  // namespace fuse_options_test
}  // namespace kelvane

/*
 * Checks how tokens turn into the public members of Options, what the help text shows and hides,
 * and how parsed values reach RPCOptions. The fixture keeps the client options environment
 * variable and the feature flags from influencing a test, so a parse depends on the tokens the
 * test passes. Parsing also writes process-wide GlobalConstant objects; two are declared here so
 * that they exist before any test builds an option set. Tests that need an untouched state create
 * further Options objects, because values stay in the object that parsed them.
 */
#include "options/options.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/feature_flag.h"
#include "base/global_constant.h"
#include "base/kelvane_exception.h"
#include "base/string_util.h"
#include "base/version.h"
#include "cache/cache_size.h"
#include "rpc/rpc_options.h"
#include "testing/scoped_environment_variable.h"
#include "testing/scoped_feature_flags.h"

namespace kelvane {
namespace options_test {

// Namespace scope constructs the constant before any test body runs. The 7 is the value
// GlobalConstantsAreInternalOptions expects back after a parse that does not name the option.
GlobalConstant<int> kOptionsTestConstant("options_test.internal_constant", 7,
                                         "A constant of the option tests");
// A constant named like an option of the set: the option set's own option must stay usable.
GlobalConstant<std::string> kClashingConstant("as-user", "nobody",
                                              "A constant named like an option");

// Gives the tests the full option set, which the help never shows.
class InspectableOptions : public Options {
 public:
  // DefineOptions runs first so that the set is filled even when nothing was parsed. The returned
  // reference points into this object and must not outlive it.
  const boost::program_options::options_description& all_options() {
    DefineOptions();
    return all_options_;
  }
};

class OptionsDefinitionTest : public ::testing::Test {
 protected:
  // With std::nullopt the variable counts as unset for the whole test. Otherwise options from the
  // developer's shell would be mixed into the parse and the default checks would depend on the
  // machine.
  testing::ScopedEnvironmentVariable environment_{kClientOptionsEnvironmentVariable,
                                                  std::nullopt};
  // Declared before options_, so it is constructed earlier and destroyed later than the object
  // whose parsing may change the flags.
  testing::ScopedFeatureFlags flags_;
  Options options_;
};

TEST_F(OptionsDefinitionTest, DefaultsWhenNoSourceGivesAnything) {
  options_.ParseOptionList({});
  EXPECT_EQ(options_.log_level_, "WARN");
  // This default depends on the machine, so the expected text is computed with the same functions
  // instead of being written as a literal.
  EXPECT_EQ(options_.cache_size_, FormatDefaultCacheSize(GetDefaultCacheSizeBytes()));
  EXPECT_EQ(options_.metadata_cache_size_, -1);
  EXPECT_EQ(options_.metadata_cache_ttl_s_, 10);
  EXPECT_EQ(options_.readdir_chunk_size_, 1024);
  EXPECT_TRUE(options_.cache_mappings_);
  EXPECT_EQ(options_.http_port_, 0);
  EXPECT_EQ(options_.rpc_retry_mode_, "undefined");
  EXPECT_EQ(options_.max_attempts_, 0);
  EXPECT_EQ(options_.retry_delay_, 10);
  EXPECT_EQ(options_.connect_timeout_, 2);
  EXPECT_EQ(options_.linger_timeout_, 1200);
  EXPECT_EQ(options_.startup_timeout_, 60);
  EXPECT_EQ(options_.limit_nofile_, 0u);
  EXPECT_EQ(options_.net_backend_, "asio");
  EXPECT_EQ(options_.rpc_channel_setting_, 600);
  EXPECT_EQ(options_.version_text_, GetVersion());
  EXPECT_EQ(options_.allow_minidump_upload_, IsReleaseBuild());
  EXPECT_FALSE(options_.disallow_minidump_upload_);
  EXPECT_FALSE(options_.no_atime_);
  EXPECT_FALSE(options_.multi_tenant_);
}

TEST_F(OptionsDefinitionTest, DefaultCacheSizeTextIsWholeMebibytes) {
  // The text is the byte count divided by 1048576 and rounded down. 134217728 gives exactly 128,
  // one byte less gives 127, and 3435973836 is about 3276.8 MiB and gives 3276. Large sizes stay
  // in M: 2147483648 is 2048M, not 2G.
  const struct {
    int64_t bytes;
    const char* text;
  } kCases[] = {
      {134217728, "128M"},
      {134217727, "127M"},
      {2147483648, "2048M"},
      {3435973836, "3276M"},  // a fifth of 16 GiB
  };
  for (const auto& c : kCases) EXPECT_EQ(FormatDefaultCacheSize(c.bytes), c.text) << c.bytes;
}

TEST_F(OptionsDefinitionTest, HelpListsVisibleGroupsInOrder) {
  // No parse comes before this call, so asking for the help must itself get the options defined.
  const std::string help = options_.GetHelpText();
  const size_t general = help.find("General options:");
  const size_t optimizations = help.find("Optimizations:");
  const size_t ssl = help.find("SSL options:");
  const size_t error_handling = help.find("Error Handling options:");
  // npos is the largest size_t, so a missing last heading would pass the order checks below.
  // Presence is therefore asserted first.
  ASSERT_NE(general, std::string::npos);
  ASSERT_NE(optimizations, std::string::npos);
  ASSERT_NE(ssl, std::string::npos);
  ASSERT_NE(error_handling, std::string::npos);
  EXPECT_LT(general, optimizations);
  EXPECT_LT(optimizations, ssl);
  EXPECT_LT(ssl, error_handling);

  for (const char* shown : {"--log-level", "--cache-size", "--key-passphrase", "--linger-timeout",
                            "(=1200)", "PEM private key passphrase  (If the"}) {
    EXPECT_NE(help.find(shown), std::string::npos) << shown;
  }
  // The trailing space in "--ca " and "--pkcs12 " matters: without it the search would also match
  // longer names such as --ca-file and --pkcs12-file.
  for (const char* hidden :
       {"URL options (cfg)", "SSL options (cfg)", "Hidden options", "Internal Options",
        "--registry", "--volume_name", "--ca ", "--pkcs12 ", "--uuid", "--features",
        "--net-backend", "options_test.internal_constant"}) {
    EXPECT_EQ(help.find(hidden), std::string::npos) << hidden;
  }
  // The switch that changes this build's default is the one shown.
  const bool release = IsReleaseBuild();
  // Comparing two booleans checks both directions at once: a release build must show the disallow
  // switch, any other build must not. The leading dashes keep the next search from matching inside
  // --disallow-minidump-upload.
  EXPECT_EQ(help.find("--disallow-minidump-upload") != std::string::npos, release);
  EXPECT_EQ(help.find("--allow-minidump-upload") != std::string::npos, !release);
}

TEST_F(OptionsDefinitionTest, OptionsAreDefinedOnlyOnce) {
  // Two help calls and one parse on the same object each need the options defined. Equal texts
  // show that the second call added no group again.
  const std::string first = options_.GetHelpText();
  EXPECT_EQ(options_.GetHelpText(), first);
  // A second definition would make every option ambiguous.
  options_.ParseOptionList({"--log-level=INFO"});
  EXPECT_EQ(options_.log_level_, "INFO");
}

TEST_F(OptionsDefinitionTest, BothUploadSwitchesParseInEveryBuild) {
  options_.ParseOptionList({"--allow-minidump-upload"});
  EXPECT_TRUE(options_.allow_minidump_upload_);
  // A second object keeps the result of the first switch out of this check. Both names must parse
  // although the help lists one of them per build.
  Options other;
  other.ParseOptionList({"--disallow-minidump-upload"});
  EXPECT_TRUE(other.disallow_minidump_upload_);
}

TEST_F(OptionsDefinitionTest, SwitchesTakeNoValue) {
  const char* kSwitches[] = {"help",          "version",         "multi-tenant",
                             "no-atime",      "no-volume-list",  "no-statuspage-server",
                             "no-metric-pushes", "no-timesync",  "interactive",
                             "nofscheck",     "enable-access-contexts"};
  // Each name gets two new objects, so a refused parse cannot affect the accepted one.
  for (const char* name : kSwitches) {
    Options with_value;
    EXPECT_THROW(with_value.ParseOptionList({std::string("--") + name + "=true"}),
                 InvalidCommandLineParametersException)
        << name;
    // This has no expectation macro: an exception that escapes from the bare form fails the test
    // by itself.
    Options bare;
    bare.ParseOptionList({std::string("--") + name});
  }
  Options options;
  // --cache-mappings is no switch. It takes the next token as its value, which is how an option
  // that is on by default can be turned off.
  options.ParseOptionList({"--no-atime", "-i", "--cache-mappings", "false"});
  EXPECT_TRUE(options.no_atime_);
  EXPECT_TRUE(options.interactive_);
  EXPECT_FALSE(options.cache_mappings_);
}

TEST_F(OptionsDefinitionTest, ShortOptionsAndStickySwitches) {
  // Covers the short spellings: two switches joined in one token (-hV), a value stuck to its
  // letter (-dDEBUG, -uabc) and a value in the next token (-l).
  options_.ParseOptionList({"-hV", "-dDEBUG", "-l", "/tmp/log", "-uabc"});
  EXPECT_TRUE(options_.help_);
  EXPECT_TRUE(options_.version_);
  EXPECT_EQ(options_.log_level_, "DEBUG");
  EXPECT_EQ(options_.log_file_path_, "/tmp/log");
  EXPECT_EQ(options_.uuid_, "abc");
}

TEST_F(OptionsDefinitionTest, LongNamesMustBeWrittenInFull) {
  // Tokens that match no option are handed back in their order instead of raising an error.
  // Abbreviations are not completed, case matters, and a leading slash does not start an option,
  // so log_level_ keeps its default.
  const std::vector<std::string> unconsumed =
      options_.ParseOptionList({"--log-lev=DEBUG", "--LOG-LEVEL=DEBUG", "/c", "positional"});
  EXPECT_EQ(options_.log_level_, "WARN");
  EXPECT_EQ(unconsumed,
            (std::vector<std::string>{"--log-lev=DEBUG", "--LOG-LEVEL=DEBUG", "/c",
                                      "positional"}));
}

TEST_F(OptionsDefinitionTest, ParseCommandLineSkipsProgramName) {
  // An argument count of 1 means that just the program name is there, which sets no_arguments_.
  const char* only_program[] = {"mount.kelvane"};
  options_.ParseCommandLine(1, only_program);
  EXPECT_TRUE(options_.no_arguments_);

  Options other;
  const char* argv[] = {"mount.kelvane", "--http-port", "8080", "vol"};
  // The count of 4 includes the program name. 8080 is consumed as the value of --http-port, which
  // leaves "vol" as the one unconsumed token.
  EXPECT_EQ(other.ParseCommandLine(4, argv), std::vector<std::string>{"vol"});
  EXPECT_FALSE(other.no_arguments_);
  EXPECT_EQ(other.http_port_, 8080);
}

TEST_F(OptionsDefinitionTest, TypedValueThatDoesNotConvertIsRejected) {
  // The first case has a value that is no number, the second has no value at all. Both must
  // surface as the same exception type, so callers need to catch one kind of error.
  EXPECT_THROW(options_.ParseOptionList({"--http-port=eighty"}),
               InvalidCommandLineParametersException);
  EXPECT_THROW(options_.ParseOptionList({"--connect-timeout"}),
               InvalidCommandLineParametersException);
}

TEST_F(OptionsDefinitionTest, GlobalConstantsAreInternalOptions) {
  options_.ParseOptionList({"--options_test.internal_constant=5"});
  EXPECT_EQ(kOptionsTestConstant.Get(), 5);
  // Every later notify of a set without it restores the constant's declared value.
  kOptionsTestConstant.SetValueFromString("9");
  // The constant goes from 7 to 5 by the option, to 9 by the direct call, and back to 7 here,
  // although this parse names nothing. A value set by hand therefore does not survive a later
  // parse.
  Options other;
  other.ParseOptionList({});
  EXPECT_EQ(kOptionsTestConstant.Get(), 7);
}

TEST_F(OptionsDefinitionTest, OwnOptionWinsOverAConstantOfTheSameName) {
  // The value must land in as_user_ alone. The constant of the same name keeps "nobody", so the
  // clash neither makes the option ambiguous nor writes to both.
  options_.ParseOptionList({"--as-user=alice:staff"});
  EXPECT_EQ(options_.as_user_, "alice:staff");
  EXPECT_EQ(kClashingConstant.Get(), "nobody");
}

TEST_F(OptionsDefinitionTest, FeaturesHelpListsRegisteredFlags) {
  InspectableOptions options;
  // The false asks for an exact name match. The description is read from the full set because
  // --features is missing from the printed help.
  const std::string help = options.all_options().find("features", false).description();
  EXPECT_TRUE(help.starts_with("Enable new features seperated by ':', or 'all'."));
  // The expected list is built from the registered flags, so adding a flag needs no change here.
  EXPECT_TRUE(help.ends_with("Currently available features: " +
                             JoinStrings(GetFeatureNames(), ',')));
  EXPECT_NE(help.find("negotiate_encryption"), std::string::npos);
}

TEST_F(OptionsDefinitionTest, RPCOptionsFollowTheOptions) {
  options_.ParseOptionList({"--rpc-retry-mode=never", "--max-attempts=3", "--retry-delay=4",
                            "--net-backend=dummy", "--prefer-ip-subnets=10.0.0.0/8,,::1/128,"});
  const RPCOptions settings = options_.GetRPCOptions();
  EXPECT_EQ(settings.retry_mode, 4);  // "never" means only-redirect
  EXPECT_EQ(settings.max_attempts, 3);
  EXPECT_EQ(settings.retry_delay_s, 4);
  EXPECT_EQ(settings.request_timeout_s, 600);
  EXPECT_FALSE(settings.tls_enabled);
  EXPECT_EQ(settings.net_backend, options_.net_backend_.c_str());
  // The input has an empty entry in the middle and another after the last comma. Both are dropped,
  // which leaves two subnets.
  EXPECT_EQ(settings.preferred_subnets, (std::vector<std::string>{"10.0.0.0/8", "::1/128"}));
}

TEST_F(OptionsDefinitionTest, RetryModeTexts) {
  // The mapping is exact and case-sensitive. A text without a mode of its own is not refused but
  // gives 0, the same as "undefined"; this holds for "only-redirect" and for "Forever" with a
  // capital letter.
  const struct {
    const char* text;
    int32_t mode;
  } kCases[] = {{"undefined", 0},   {"forever", 1},      {"forever-unless-full", 2},
                {"interactive", 3}, {"never", 4},        {"maintenance", 6},
                {"only-redirect", 0}, {"Forever", 0}};
  for (const auto& c : kCases) {
    Options options;
    options.ParseOptionList({std::string("--rpc-retry-mode=") + c.text});
    EXPECT_EQ(options.GetRPCOptions().retry_mode, c.mode) << c.text;
  }
}

}  // namespace options_test
}  // namespace kelvane

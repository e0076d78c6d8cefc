#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/feature_flag.h"
#include "base/global_constant.h"
#include "base/kelvane_exception.h"
#include "base/memory_limit.h"
#include "metrics/metric.h"
#include "metrics/metric_registry.h"
#include "net/ssl_options.h"
#include "options/options.h"
#include "testing/log_capture.h"
#include "testing/scoped_environment_variable.h"
#include "testing/scoped_feature_flags.h"
#include "testing/scoped_temp_dir.h"
#include "testing/self_signed_certificate.h"

namespace kelvane {
namespace options_parsing_test {

GlobalConstant<int> kParsingTestConstant("options_parsing_test.constant", 1,
                                         "A constant of the option parsing tests");
FeatureFlag kParsingTestFlagA("options_parsing_test_a", false);
FeatureFlag kParsingTestFlagB("options_parsing_test_b", false);

// An argument vector whose strings the code under test may overwrite.
class Argv {
 public:
  explicit Argv(const std::vector<std::string>& arguments) {
    for (const std::string& argument : arguments) {
      storage_.push_back(std::make_unique<std::vector<char>>(argument.begin(), argument.end()));
      storage_.back()->push_back('\0');
      pointers_.push_back(storage_.back()->data());
    }
    pointers_.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(storage_.size()); }
  char** argv() { return pointers_.data(); }
  // The argument's bytes up to its original length (wiped arguments read as zero bytes).
  std::string raw(int i) const { return std::string(storage_[i]->data(), storage_[i]->size() - 1); }

 private:
  std::vector<std::unique_ptr<std::vector<char>>> storage_;
  std::vector<char*> pointers_;
};

// Every member a source can set, as comparable text ("cfg" aside: it names the source).
std::vector<std::string> Snapshot(const Options& o) {
  std::vector<std::string> values;
  std::ostringstream out;
#define KELVANE_SNAPSHOT(member)                         \
  out.str("");                                           \
  out << #member << "=" << o.member;                     \
  values.push_back(out.str());
  KELVANE_SNAPSHOT(log_level_) KELVANE_SNAPSHOT(log_file_path_) KELVANE_SNAPSHOT(help_)
  KELVANE_SNAPSHOT(version_) KELVANE_SNAPSHOT(hostname_) KELVANE_SNAPSHOT(limit_nofile_)
  KELVANE_SNAPSHOT(multi_tenant_) KELVANE_SNAPSHOT(no_atime_) KELVANE_SNAPSHOT(cache_size_)
  KELVANE_SNAPSHOT(metadata_cache_size_) KELVANE_SNAPSHOT(metadata_cache_ttl_s_)
  KELVANE_SNAPSHOT(readdir_chunk_size_) KELVANE_SNAPSHOT(cache_mappings_)
  KELVANE_SNAPSHOT(no_volume_list_) KELVANE_SNAPSHOT(no_statuspage_server_)
  KELVANE_SNAPSHOT(no_metric_pushes_) KELVANE_SNAPSHOT(no_timesync_)
  KELVANE_SNAPSHOT(http_bind_address_) KELVANE_SNAPSHOT(http_port_)
  KELVANE_SNAPSHOT(interactive_) KELVANE_SNAPSHOT(rpc_retry_mode_)
  KELVANE_SNAPSHOT(max_attempts_) KELVANE_SNAPSHOT(retry_delay_)
  KELVANE_SNAPSHOT(connect_timeout_) KELVANE_SNAPSHOT(linger_timeout_)
  KELVANE_SNAPSHOT(startup_timeout_)
  KELVANE_SNAPSHOT(nofscheck_) KELVANE_SNAPSHOT(minidump_path_)
  KELVANE_SNAPSHOT(allow_minidump_upload_) KELVANE_SNAPSHOT(disallow_minidump_upload_)
  KELVANE_SNAPSHOT(minidump_upload_url_) KELVANE_SNAPSHOT(minidump_upload_bucket_)
  KELVANE_SNAPSHOT(minidump_upload_credentials_file_) KELVANE_SNAPSHOT(minidump_upload_ca_file_)
  KELVANE_SNAPSHOT(ca_file_) KELVANE_SNAPSHOT(cert_file_) KELVANE_SNAPSHOT(key_file_)
  KELVANE_SNAPSHOT(key_passphrase_) KELVANE_SNAPSHOT(pkcs12_file_)
  KELVANE_SNAPSHOT(pkcs12_passphrase_) KELVANE_SNAPSHOT(registry_)
  KELVANE_SNAPSHOT(volume_name_) KELVANE_SNAPSHOT(mount_point_) KELVANE_SNAPSHOT(ca_)
  KELVANE_SNAPSHOT(cert_) KELVANE_SNAPSHOT(key_) KELVANE_SNAPSHOT(pkcs12_)
  KELVANE_SNAPSHOT(uuid_) KELVANE_SNAPSHOT(enable_access_contexts_) KELVANE_SNAPSHOT(as_user_)
  KELVANE_SNAPSHOT(net_backend_) KELVANE_SNAPSHOT(prefer_ip_subnets_)
  KELVANE_SNAPSHOT(features_) KELVANE_SNAPSHOT(volume_url_) KELVANE_SNAPSHOT(volume_)
  KELVANE_SNAPSHOT(mount_path_) KELVANE_SNAPSHOT(canonical_mount_path_)
  KELVANE_SNAPSHOT(volume_subpath_)
#undef KELVANE_SNAPSHOT
  for (const std::string& address : o.registry_addresses_) values.push_back("registry@" + address);
  values.push_back("constant=" + std::to_string(kParsingTestConstant.Get()));
  return values;
}

std::string Message(const std::function<void()>& action) {
  try {
    action();
  } catch (const InvalidCommandLineParametersException& e) {
    return e.what();
  }
  return "(no InvalidCommandLineParametersException)";
}

class OptionsParsingTest : public ::testing::Test {
 protected:
  void SetEnvironment(const std::string& value) { environment_.Set(value); }

  testing::ScopedEnvironmentVariable environment_{kClientOptionsEnvironmentVariable,
                                                  std::nullopt};
  testing::ScopedFeatureFlags flags_;
  testing::ScopedTempDir dir_;
};

// One setting per option kind; a null value is a switch.
struct Setting {
  const char* name;
  const char* value;
};

const Setting kEverySetting[] = {
    {"log-level", "DEBUG"},
    {"log-file-path", "/tmp/kelvane-test.log"},
    {"hostname", "client1"},
    {"limit-nofile", "4096"},
    {"multi-tenant", nullptr},
    {"no-atime", nullptr},
    {"cache-size", "256M"},
    {"metadata-cache-size", "5000"},
    {"metadata-cache-ttl-s", "3"},
    {"readdir-chunk-size", "77"},
    {"cache-mappings", "false"},
    {"no-volume-list", nullptr},
    {"no-statuspage-server", nullptr},
    {"no-metric-pushes", nullptr},
    {"no-timesync", nullptr},
    {"http-bind-address", "127.0.0.1"},
    {"http-port", "9000"},
    {"interactive", nullptr},
    {"rpc-retry-mode", "interactive"},
    {"max-attempts", "5"},
    {"retry-delay", "3"},
    {"connect-timeout", "7"},
    {"linger-timeout", "60"},
    {"startup-timeout", "15"},
    {"nofscheck", nullptr},
    {"minidump-path", "/tmp/dumps"},
    {"disallow-minidump-upload", nullptr},
    {"minidump-upload-url", "https://dumps.example/crash/"},
    {"minidump-upload-bucket", "crash"},
    {"minidump-upload-credentials-file", "/nonexistent/upload.key"},
    {"minidump-upload-ca-file", "/nonexistent/store-ca.pem"},
    {"ca-file", "/nonexistent/ca.pem"},
    {"key-passphrase", "Pass-Word-1"},
    {"registry", "reg1:7000,reg2"},
    {"volume_name", "vol1"},
    {"mount_point", "/nonexistent/mnt"},
    {"uuid", "1234-abcd"},
    {"enable-access-contexts", nullptr},
    {"as-user", "user:group"},
    {"net-backend", "dummy"},
    {"prefer-ip-subnets", "10.0.0.0/8,192.168.0.0/16"},
    {"features", "options_parsing_test_a:nooptions_parsing_test_b"},
    {"options_parsing_test.constant", "42"},
};

TEST_F(OptionsParsingTest, ArgumentsEnvironmentAndConfigFileGiveTheSameOptionSet) {
  std::vector<std::string> arguments = {"prog"};
  std::string environment;
  std::string config = "# every option once\n";
  for (const Setting& s : kEverySetting) {
    const std::string token =
        std::string("--") + s.name + (s.value != nullptr ? std::string("=") + s.value : "");
    arguments.push_back(token);
    environment += "  " + token;
    config += s.value != nullptr ? std::string(s.name) + " = " + s.value + "\n"
                                 : std::string(s.name) + "\n";
  }

  Options from_arguments;
  Argv argv(arguments);
  from_arguments.ParseArguments(argv.argc(), argv.argv(), false);
  const std::vector<std::string> expected = Snapshot(from_arguments);
  EXPECT_EQ(from_arguments.log_level_, "DEBUG");
  EXPECT_EQ(from_arguments.registry_addresses_,
            (std::vector<std::string>{"reg1:7000", "reg2:7861"}));
  EXPECT_FALSE(from_arguments.allow_minidump_upload_);
  EXPECT_EQ(kParsingTestConstant.Get(), 42);

  Options from_environment;
  SetEnvironment(environment + " ");
  Argv program_only({"prog"});
  from_environment.ParseArguments(program_only.argc(), program_only.argv(), false);
  EXPECT_EQ(Snapshot(from_environment), expected);
  SetEnvironment("");

  Options from_file;
  const std::string path = dir_.WriteFile("client.cfg", config);
  Argv with_cfg({"prog", "--cfg=" + path});
  from_file.ParseArguments(with_cfg.argc(), with_cfg.argv(), false);
  EXPECT_EQ(Snapshot(from_file), expected);

  for (const Options* options : {&from_arguments, &from_environment, &from_file}) {
    std::ostringstream printed;
    printed << *options->CreateSSLOptions();
    EXPECT_EQ(printed.str(), "SSLOptions{enabled=1, negotiate_mode=1}");
    EXPECT_EQ(options->CreateSSLOptions()->ca_file(), "/nonexistent/ca.pem");
  }
}

TEST_F(OptionsParsingTest, PemSectionsEqualOneLineArgumentsAndBecomePemAgain) {
  testing::SelfSignedCertificate certificate;
  const std::string config = "registry = reg1\n<ca>\n" + certificate.cert_pem() +
                             "</ca>\n<cert>\n" + certificate.cert_pem() + "</cert>\n<key>\n" +
                             certificate.key_pem() + "</key>\n";
  const std::string path = dir_.WriteFile("client.cfg", config);
  Options from_file;
  from_file.ParseTokenList({"--cfg=" + path}, false);

  const std::string joined_cert = testing::JoinLines(certificate.cert_pem());
  const std::string joined_key = testing::JoinLines(certificate.key_pem());
  Options from_arguments;
  Argv argv({"prog", "--registry=reg1", "--ca=" + joined_cert, "--cert=" + joined_cert,
             "--key=" + joined_key});
  from_arguments.ParseArguments(argv.argc(), argv.argv(), false);

  EXPECT_EQ(from_file.ca_, joined_cert);
  EXPECT_EQ(from_file.cert_, joined_cert);
  EXPECT_EQ(from_file.key_, joined_key);
  EXPECT_EQ(from_arguments.ca_, from_file.ca_);
  EXPECT_EQ(from_arguments.cert_, from_file.cert_);
  EXPECT_EQ(from_arguments.key_, from_file.key_);
  // The private key given as an argument no longer shows in the process's argument list.
  EXPECT_EQ(argv.raw(4), std::string(argv.raw(4).size(), '\0'));
  EXPECT_EQ(argv.raw(2), "--ca=" + joined_cert);

  const std::shared_ptr<rpc::SSLOptions> ssl = from_file.CreateSSLOptions();
  EXPECT_TRUE(ssl->enabled());
  ASSERT_EQ(ssl->ca_pems().size(), 1u);
  EXPECT_TRUE(testing::OpenSslReadsCertificate(ssl->ca_pems()[0]));
  EXPECT_TRUE(testing::OpenSslToolAcceptsCertificate(certificate.dir(), ssl->cert_pem()));
  EXPECT_TRUE(testing::OpenSslReadsPrivateKey(ssl->key_pem()));
  EXPECT_EQ(from_arguments.CreateSSLOptions()->cert_pem(), ssl->cert_pem());
}

TEST_F(OptionsParsingTest, FirstSourceThatGivesAnOptionWins) {
  const std::string path = dir_.WriteFile("client.cfg", "log-level = ERROR\nregistry = reg\n");
  const struct {
    const char* name;
    std::vector<std::string> arguments;
    const char* environment;
    const char* expected;
  } kCases[] = {
      {"arguments over file", {"--log-level", "DEBUG"}, "", "DEBUG"},
      {"environment over file", {}, "--log-level=INFO", "INFO"},
      {"arguments over environment", {"--log-level=DEBUG"}, "--log-level=INFO", "DEBUG"},
      {"file over default", {}, "", "ERROR"},
  };
  for (const auto& c : kCases) {
    SetEnvironment(c.environment);
    std::vector<std::string> arguments = {"prog", "--cfg=" + path};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    Argv argv(arguments);
    Options options;
    options.ParseArguments(argv.argc(), argv.argv(), false);
    EXPECT_EQ(options.log_level_, c.expected) << c.name;
  }
}

TEST_F(OptionsParsingTest, OptionTwiceInOneSourceFails) {
  Options twice_in_arguments;
  Argv argv({"prog", "--registry=reg", "--log-level=INFO", "--log-level=DEBUG"});
  EXPECT_THROW(twice_in_arguments.ParseArguments(argv.argc(), argv.argv(), false),
               InvalidCommandLineParametersException);

  const std::string path = dir_.WriteFile("client.cfg", "log-level = INFO\nlog-level = ERROR\n");
  Options twice_in_file;
  EXPECT_TRUE(Message([&] { twice_in_file.ReadConfigFile(path, true); })
                  .starts_with("Failed to parse config file: " + path + " Error: "));
}

// The parser fills its message template by replacing placeholders until none is left; a value
// that holds one must be quoted, not expanded. The fault was an endless loop, so each case runs
// in a child process with a time limit.
TEST_F(OptionsParsingTest, PlaceholdersInValuesAreQuotedInTheMessage) {
  const std::string path = dir_.WriteFile("client.cfg", "max-attempts = %value%\n");
  struct Case {
    const char* name;
    std::function<void(Options&)> parse;
    std::string message;
  };
  const Case cases[] = {
      {"argument",
       [](Options& o) {
         Argv argv({"prog", "--max-attempts=%value%"});
         o.ParseArguments(argv.argc(), argv.argv(), false);
       },
       "the argument ('%value%') for option '--max-attempts' is invalid"},
      {"growing replacement", [](Options& o) { o.ParseOptionList({"--limit-nofile=a%value%b"}); },
       "the argument ('a%value%b') for option '--limit-nofile' is invalid"},
      {"environment",
       [this](Options& o) {
         SetEnvironment("--connect-timeout=%value%");
         o.AddOptionsFromEnvironment();
       },
       "the argument ('%value%') for option '--connect-timeout' is invalid"},
      {"configuration file", [&](Options& o) { o.ReadConfigFile(path, true); },
       "Failed to parse config file: " + path +
           " Error: the argument ('%value%') for option '--max-attempts' is invalid"},
      {"boolean", [](Options& o) { o.ParseOptionList({"--cache-mappings=%canonical_option%"}); },
       "the argument ('%canonical_option%') for option '--cache-mappings' is invalid. Valid "
       "choices are 'on|off', 'yes|no', '1|0' and 'true|false'"},
      {"switch with a value", [](Options& o) { o.ParseOptionList({"--no-atime=%value%"}); },
       "option '--no-atime' does not take any arguments"},
      {"missing value", [](Options& o) { o.ParseOptionList({"--max-attempts"}); },
       "the required argument for option '--max-attempts' is missing"},
      {"twice",
       [](Options& o) { o.ParseOptionList({"--hostname=%value%", "--hostname=b"}); },
       "option '--hostname' cannot be specified more than once"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          alarm(20);
          Options options;
          const std::string message = Message([&] { c.parse(options); });
          if (message != c.message) {
            fprintf(stderr, "message: %s\n", message.c_str());
            _exit(1);
          }
          _exit(0);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

TEST_F(OptionsParsingTest, SwitchesInTheFileAreBareNames) {
  Options bare;
  bare.ReadConfigFile(dir_.WriteFile("bare.cfg", "no-atime\n"), true);
  EXPECT_TRUE(bare.no_atime_);

  const std::string path = dir_.WriteFile("valued.cfg", "no-atime = true\n");
  Options valued;
  EXPECT_TRUE(Message([&] { valued.ReadConfigFile(path, true); })
                  .starts_with("Failed to parse config file: " + path + " Error: "));
}

TEST_F(OptionsParsingTest, UnknownFileEntriesAreLoggedByNameOnly) {
  const std::string path = dir_.WriteFile(
      "client.cfg",
      "foo = Visible-Value\n<kye>\nPRIVATE-KEY-MATERIAL\n</kye>\n  # a = b\nlog-level = INFO\n");
  testing::LogCapture log;
  Options options;
  options.ReadConfigFile(path, true);

  EXPECT_EQ(options.log_level_, "INFO");  // parsing went on
  EXPECT_EQ(log.Count("Reading configuration file: " + path), 1);
  EXPECT_EQ(log.Count("Unrecognized option foo in config file " + path), 1);
  EXPECT_EQ(log.Count("Unrecognized option kye in config file " + path), 1);
  EXPECT_EQ(log.Count("Unrecognized option # a in config file " + path), 1);
  EXPECT_EQ(log.Count("PRIVATE-KEY-MATERIAL"), 0);
  EXPECT_EQ(log.Count("Visible-Value"), 0);
}

TEST_F(OptionsParsingTest, ConfigFileReadability) {
  const std::string missing = dir_.path() + "/missing.cfg";
  Options options;
  EXPECT_EQ(Message([&] { options.ReadConfigFile(missing, true); }),
            "Failed to parse config file: " + missing + " Error: Configuration file '" +
                missing + "' is not readable.");

  testing::LogCapture log;
  options.ReadConfigFile(missing, false);
  EXPECT_EQ(log.Count("Reading configuration file"), 0);

  Options with_cfg;
  EXPECT_THROW(with_cfg.ParseTokenList({"--registry=r", "--cfg=" + missing}, false),
               InvalidCommandLineParametersException);
}

TEST_F(OptionsParsingTest, EnvironmentSplitsAtBlanksAndDropsUnknownTokens) {
  SetEnvironment("   --log-level=INFO   --no-atime  stray --unknown=1 ");
  Options options;
  options.AddOptionsFromEnvironment();
  EXPECT_EQ(options.log_level_, "INFO");
  EXPECT_TRUE(options.no_atime_);
}

TEST_F(OptionsParsingTest, ReturningUnrecognizedSkipsTheEnvironment) {
  SetEnvironment("--log-level=INFO");
  Options options;
  Argv argv({"prog", "--registry=reg", "--mystery", "vol"});
  EXPECT_EQ(options.ParseArgumentsReturningUnrecognized(argv.argc(), argv.argv(), false),
            (std::vector<std::string>{"--mystery", "vol"}));
  EXPECT_EQ(options.log_level_, "WARN");
}

TEST_F(OptionsParsingTest, VolumeAddress) {
  Options multi_tenant;
  multi_tenant.volume_url_ = "//";
  multi_tenant.ParseTokenList({"--registry=r1:7861"}, false);
  EXPECT_TRUE(multi_tenant.multi_tenant_);
  EXPECT_EQ(multi_tenant.volume_url_, "r1:7861/");
  EXPECT_EQ(multi_tenant.volume_, "");
  EXPECT_EQ(multi_tenant.registry_addresses_, std::vector<std::string>{"r1:7861"});

  Options from_url;
  from_url.volume_url_ = "regA:7861,regB/vol/a/b";
  from_url.ParseTokenList({"--mount_point=/nonexistent/m"}, false);
  EXPECT_EQ(from_url.volume_, "vol");
  EXPECT_EQ(from_url.volume_subpath_, "/a/b");
  EXPECT_EQ(from_url.registry_addresses_,
            (std::vector<std::string>{"regA:7861", "regB:7861"}));
  EXPECT_EQ(from_url.mount_path_, "/nonexistent/m");

  Options registry_wins;
  registry_wins.volume_url_ = "regA/vol";
  registry_wins.ParseTokenList({"--registry=r9:1"}, false);
  EXPECT_EQ(registry_wins.registry_addresses_, std::vector<std::string>{"r9:1"});
  EXPECT_EQ(registry_wins.volume_, "vol");

  // A bare volume name in the address beats the "volume_name" option.
  Options bare_volume;
  bare_volume.volume_url_ = "vol";
  bare_volume.ParseTokenList({"--registry=r9:1", "--volume_name=other"}, false);
  EXPECT_EQ(bare_volume.volume_, "vol");
  EXPECT_EQ(bare_volume.registry_addresses_, std::vector<std::string>{"r9:1"});

  Options no_address;
  no_address.ParseTokenList({"--registry=r9:1", "--volume_name=other"}, false);
  EXPECT_EQ(no_address.volume_, "other");
  EXPECT_EQ(no_address.volume_url_, "r9:1");

  Options bad;
  bad.volume_url_ = "/vol";
  EXPECT_THROW(bad.ParseTokenList({"--registry=r"}, false), InvalidURLException);
}

TEST_F(OptionsParsingTest, FeatureList) {
  Options enable_then_disable;
  enable_then_disable.ParseTokenList(
      {"--registry=r", "--features=options_parsing_test_a:nooptions_parsing_test_a"}, false);
  EXPECT_FALSE(kParsingTestFlagA.IsEnabled());

  Options all;
  all.ParseTokenList({"--registry=r", "--features=all"}, false);
  EXPECT_TRUE(kParsingTestFlagA.IsEnabled());
  EXPECT_TRUE(kParsingTestFlagB.IsEnabled());
  MetricSnapshot metrics = MetricRegistry::Get()->GetMetrics();
  auto features = metrics.find("/client/features");
  ASSERT_NE(features, metrics.end());
  const std::string published = features->second->ToKeyValueText().at(0).second;
  for (const std::string& name : GetEnabledFeatures()) {
    EXPECT_NE(published.find(name), std::string::npos) << name;
  }

  Options empty_piece;
  EXPECT_EQ(Message([&] {
              empty_piece.ParseTokenList(
                  {"--registry=r", "--features=options_parsing_test_a::options_parsing_test_b"},
                  false);
            }),
            "Unknown feature ");
}

TEST_F(OptionsParsingTest, MultiTenantEnablesTheHierarchyFlags) {
  for (const char* name : {"hierarchical_volumes", "tenant_hierarchy"}) {
    const std::vector<std::string> names = GetFeatureNames();
    if (std::find(names.begin(), names.end(), name) == names.end()) new FeatureFlag(name, false);
  }
  Options options;
  options.ParseTokenList({"--registry=r", "--multi-tenant"}, false);
  const std::vector<std::string> enabled = GetEnabledFeatures();
  for (const char* name : {"hierarchical_volumes", "tenant_hierarchy"}) {
    EXPECT_NE(std::find(enabled.begin(), enabled.end(), name), enabled.end()) << name;
  }
}

// Standard input replaced by an empty pipe, as inside a JVM or a service.
class ScopedStdinPipe {
 public:
  ScopedStdinPipe() {
    saved_ = dup(STDIN_FILENO);
    if (pipe(fds_) == 0) dup2(fds_[0], STDIN_FILENO);
  }
  ~ScopedStdinPipe() {
    dup2(saved_, STDIN_FILENO);
    close(saved_);
    close(fds_[0]);
    close(fds_[1]);
  }

 private:
  int saved_ = -1;
  int fds_[2] = {-1, -1};
};

TEST_F(OptionsParsingTest, DashPassphraseWithoutTerminalFailsClearly) {
  ScopedStdinPipe no_terminal;
  Options pem;
  EXPECT_EQ(Message([&] {
              pem.ParseTokenList({"--registry=r", "--ca-file=/a", "--cert-file=/b",
                                  "--key-file=/c", "--key-passphrase=-"},
                                 false);
            }),
            "Cannot ask for the PEM private key passphrase ('-' was given): standard input is "
            "not a terminal. Give the passphrase itself.");
  Options pkcs12;
  EXPECT_EQ(Message([&] {
              pkcs12.ParseTokenList(
                  {"--registry=r", "--pkcs12-file=/p", "--pkcs12-passphrase", "-"}, false);
            }),
            "Cannot ask for the PKCS#12 certificate passphrase ('-' was given): standard input "
            "is not a terminal. Give the passphrase itself.");

  // Without the file it belongs to, "-" asks nothing.
  Options no_file;
  no_file.ParseTokenList({"--registry=r", "--key-passphrase=-"}, false);
  EXPECT_EQ(no_file.key_passphrase_, "-");
}

TEST_F(OptionsParsingTest, PassphrasesAreWipedFromTheArguments) {
  Argv pem({"prog", "--registry=reg", "--key-passphrase=Secret-1", "--ca-file=/a",
            "--cert-file=/b", "--key-file=/c"});
  Options pem_options;
  pem_options.ParseArguments(pem.argc(), pem.argv(), false);
  EXPECT_EQ(pem_options.key_passphrase_, "Secret-1");
  EXPECT_EQ(pem.raw(2), std::string(strlen("--key-passphrase=Secret-1"), '\0'));
  EXPECT_EQ(pem.raw(1), "--registry=reg");
  EXPECT_EQ(pem.raw(5), "--key-file=/c");

  Argv pkcs12({"prog", "--registry=reg", "--pkcs12-file=/p", "--pkcs12-passphrase", "Other-2"});
  Options pkcs12_options;
  pkcs12_options.ParseArguments(pkcs12.argc(), pkcs12.argv(), false);
  EXPECT_EQ(pkcs12.raw(4), std::string(strlen("Other-2"), '\0'));
  EXPECT_EQ(pkcs12.raw(3), "--pkcs12-passphrase");
}

TEST_F(OptionsParsingTest, BothPassphrasesFailBeforeAnythingIsWiped) {
  Argv argv({"prog", "--registry=reg", "--key-passphrase=One-1", "--pkcs12-passphrase=Two-2"});
  Options options;
  EXPECT_EQ(Message([&] { options.ParseArguments(argv.argc(), argv.argv(), false); }),
            "You can only use PEM files OR a PKCS#12 certificate. However, you specified the "
            "password option for both.");
  EXPECT_EQ(argv.raw(2), "--key-passphrase=One-1");
  EXPECT_EQ(argv.raw(3), "--pkcs12-passphrase=Two-2");
}

TEST_F(OptionsParsingTest, Validation) {
  const std::string available = std::to_string(GetAvailableMemoryBytes());
  const struct {
    const char* name;
    std::vector<std::string> tokens;
    std::string message;  // empty: accepted
  } kCases[] = {
      {"smallest cache", {"--registry=r", "--cache-size=128M"}, ""},
      {"cache too small",
       {"--registry=r", "--cache-size=127M"},
       "Configured object cache size is too small. Configure at least 134217728"},
      {"cache larger than memory",
       {"--registry=r", "--cache-size=100000000G"},
       "Configured object cache size is too large. Configure at most " + available},
      {"cache size that is no number",
       {"--registry=r", "--cache-size=lots"},
       "Configured object cache size 'lots' is not a valid size. Give a number of bytes with an "
       "optional suffix M or G."},
      {"negative cache size",
       {"--registry=r", "--cache-size=-1G"},
       "Configured object cache size '-1G' is not a valid size. Give a number of bytes with an "
       "optional suffix M or G."},
      {"no registry", {}, "No registry address found in any configuration"},
      {"unknown feature", {"--registry=r", "--features=no_such_feature"},
       "Unknown feature no_such_feature"},
  };
  for (const auto& c : kCases) {
    Options options;
    const std::string message = Message([&] { options.ParseTokenList(c.tokens, false); });
    EXPECT_EQ(message, c.message.empty() ? "(no InvalidCommandLineParametersException)"
                                         : c.message)
        << c.name;
  }
}

TEST_F(OptionsParsingTest, CacheSizeRejectionsAreLogged) {
  testing::LogCapture log;
  Options small;
  EXPECT_THROW(small.ParseTokenList({"--registry=r", "--cache-size=127M"}, false),
               InvalidCommandLineParametersException);
  EXPECT_EQ(log.Count("Configured object cache size is lower than 134217728"), 1);
  Options large;
  EXPECT_THROW(large.ParseTokenList({"--registry=r", "--cache-size=100000000G"}, false),
               InvalidCommandLineParametersException);
  EXPECT_EQ(log.Count("Configured object cache size 100000000Gis larger than total system "
                      "memory " +
                      std::to_string(GetAvailableMemoryBytes())),
            1);
}

TEST_F(OptionsParsingTest, MountPathIsMadeCanonicalWhenItExists) {
  std::filesystem::create_directory(dir_.path() + "/sub");
  Options existing;
  existing.ParseTokenList({"--registry=r", "--mount_point=" + dir_.path() + "/sub/../sub/."},
                          false);
  EXPECT_EQ(existing.canonical_mount_path_,
            std::filesystem::canonical(dir_.path() + "/sub").string());

  Options missing;
  missing.ParseTokenList({"--registry=r", "--mount_point=/nonexistent/./m"}, false);
  EXPECT_EQ(missing.canonical_mount_path_, "/nonexistent/./m");
}

TEST_F(OptionsParsingTest, SummaryLines) {
  Options one;
  one.ParseTokenList({"--registry=r1", "--uuid=u-1", "--volume_name=v"}, false);
  testing::LogCapture log;
  one.LogSummary();
  EXPECT_EQ(log.Count("mount.kelvane " + one.version_text_), 1);
  EXPECT_EQ(log.Count("Client UUID: u-1"), 1);
  EXPECT_EQ(log.Count("Registry: r1:7861"), 1);
  EXPECT_EQ(log.Count("Volume: v"), 1);

  Options two;
  two.ParseTokenList({"--registry=r1,r2:2"}, false);
  two.LogSummary();
  EXPECT_EQ(log.Count("Registry 1: r1:7861"), 1);
  EXPECT_EQ(log.Count("Registry 2: r2:2"), 1);
}

}  // namespace options_parsing_test
}  // namespace kelvane

// The option set's sources and checks: arguments, `KELVANE_CLIENT_OPTIONS`, configuration
// files, the volume address, passphrase prompts, feature list and validation.
#include "options/options.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <stdexcept>

#include <boost/program_options/errors.hpp>
#include <boost/program_options/parsers.hpp>

#include "base/feature_flag.h"
#include "base/kelvane_exception.h"
#include "base/memory_limit.h"
#include "base/string_util.h"
#include "cache/cache_size.h"
#include "metrics/string_set_metric.h"
#include "options/command_line_redaction.h"
#include "options/config_file.h"
#include "options/parser_error.h"
#include "options/passphrase_prompt.h"
#include "options/pbrpc_url.h"
#include "options/volume_url.h"
#include "util/logging.h"

namespace po = boost::program_options;

namespace kelvane {

namespace {

// ApplyUrlOptions hands this scheme and the port below to both address parsers, for the registry
// list and for the volume address, so the two must keep using the same pair.
constexpr char kDefaultScheme[] = "pbrpc";
constexpr uint16_t kDefaultPort = 7861;

// Long options written in full (no abbreviations), short options with '-' only.
constexpr int kParseStyle =
    po::command_line_style::unix_style & ~po::command_line_style::allow_guessing;

// The option name of an unconsumed configuration-file token "--name=value": never its value,
// which may be a private key under a misspelled name.
std::string ConfigTokenName(const std::string& token) {
  // Cuts off the leading "--" and everything from the first "=": "--colour=red" gives "colour",
  // and a token without "=" keeps its whole name. The size test is needed because substr(2) throws
  // on a one-character token.
  std::string name = token.size() >= 2 ? token.substr(2) : "";
  size_t equals = name.find('=');
  if (equals != std::string::npos) name.resize(equals);
  return name;
}

// Reads the texts the parser keeps for its message template (the value, the offending line).
struct ParserErrorTexts : po::error_with_option_name {
  // The texts sit in a protected member of the parser's exception. Naming it through this derived
  // struct makes it accessible, and the resulting member pointer belongs to the base class, so it
  // applies to any such error without a downcast. An unknown key gives an empty string.
  static std::string Get(const po::error_with_option_name& error, const std::string& key) {
    const std::map<std::string, std::string>& texts = error.*(&ParserErrorTexts::m_substitutions);
    auto found = texts.find(key);
    return found != texts.end() ? found->second : "";
  }
};

// One metric for the whole process: each option set that runs ApplyFeatures inserts into it.
StringSetMetric kEnabledFeaturesMetric("/client/features",
                                       "List of features that are enabled in this client.");

}  // namespace

// The parser's own what() fills its template by replacing placeholders until none is left,
// so a value that itself holds a placeholder ("%value%") never ends. The message is built
// here from the option's name and the kind of error instead; outside text is only quoted,
// never handed to the template.
std::string DescribeParserError(const po::error& error) {
  // The pointer form of dynamic_cast gives null for a non-matching type instead of throwing, so
  // each test below can simply fall through to the next.
  const auto* named = dynamic_cast<const po::error_with_option_name*>(&error);
  // The remaining errors carry fixed texts made without a template.
  if (named == nullptr) return error.what();
  // The texts reach logs, the journal and Java callers: a secret's value (of a known or a
  // misspelt secret option) is masked.
  const std::string raw_name = named->get_option_name();
  const std::string option = "option '" + RedactSecretOptionToken(raw_name) + "'";
  // Leading dashes are skipped so that the bare name is checked: "--cert-file=x" has its name at 2
  // and "=" at 11, which leaves the nine characters "cert-file". A name that is empty or all
  // dashes gives npos and counts as not secret.
  const size_t name_start = raw_name.find_first_not_of('-');
  // Without "=" the length runs past the end, which substr takes as "the rest".
  const bool secret =
      name_start != std::string::npos &&
      LooksLikeSecretOption(raw_name.substr(name_start, raw_name.find('=') - name_start));
  // The exception classes tested from here on are siblings below error_with_option_name, so the
  // order of the tests does not affect which one matches.
  if (const auto* invalid = dynamic_cast<const po::validation_error*>(&error)) {
    const std::string argument =
        "the argument ('" +
        (secret ? std::string(kRedactedValue) : ParserErrorTexts::Get(*named, "value")) +
        "') for " + option + " is invalid";
    switch (invalid->kind()) {
      case po::validation_error::invalid_bool_value:
        return argument + ". Valid choices are 'on|off', 'yes|no', '1|0' and 'true|false'";
      case po::validation_error::invalid_option_value:
        return argument;
      case po::validation_error::multiple_values_not_allowed:
        return option + " only takes a single argument";
      case po::validation_error::at_least_one_value_required:
        return option + " requires at least one argument";
      case po::validation_error::invalid_option:
        return option + " is not valid";
    }
    // The switch has no default so that the compiler can warn about an enumerator without a case.
    // This return covers a kind value outside the list; the syntax switch below works the same
    // way.
    return "the argument for " + option + " is invalid";
  }
  if (const auto* syntax = dynamic_cast<const po::invalid_syntax*>(&error)) {
    switch (syntax->kind()) {
      case po::invalid_syntax::long_not_allowed:
        return "the unabbreviated " + option + " is not valid";
      case po::invalid_syntax::long_adjacent_not_allowed:
        return "the unabbreviated " + option + " does not take any arguments";
      case po::invalid_syntax::short_adjacent_not_allowed:
        return "the abbreviated " + option + " does not take any arguments";
      case po::invalid_syntax::empty_adjacent_parameter:
        return "the argument for " + option + " should follow immediately after the equal sign";
      case po::invalid_syntax::missing_parameter:
        return "the required argument for " + option + " is missing";
      case po::invalid_syntax::extra_parameter:
        return option + " does not take any arguments";
      // Here the interesting text is the offending line rather than an option name. It is masked
      // like a token, since a line of a configuration file can hold a secret.
      case po::invalid_syntax::unrecognized_line:
        return "the options configuration file contains an invalid line '" +
               RedactSecretOptionToken(ParserErrorTexts::Get(*named, "invalid_line")) + "'";
    }
    return "syntax error at " + option;
  }
  if (dynamic_cast<const po::multiple_occurrences*>(&error) != nullptr) {
    return option + " cannot be specified more than once";
  }
  if (dynamic_cast<const po::multiple_values*>(&error) != nullptr) {
    return option + " only takes a single argument";
  }
  if (dynamic_cast<const po::required_option*>(&error) != nullptr) {
    return "the " + option + " is required but missing";
  }
  if (dynamic_cast<const po::unknown_option*>(&error) != nullptr) {
    return "unrecognised " + option;
  }
  if (dynamic_cast<const po::ambiguous_option*>(&error) != nullptr) {
    return option + " is ambiguous";
  }
  // Catches named errors of a class not tested above, so that the parser's own what() is not used
  // for them either.
  return "invalid use of " + option;
}

// The step shared by all sources. Results pile up in `variables_` over several calls: a value
// given in the arguments survives a different one from the environment or a file, while a value
// that is merely a registered default is replaced by the first source that gives one. Calling the
// sources in order of precedence is therefore what makes the precedence.
std::vector<std::string> Options::ParseTokens(const std::vector<std::string>& tokens) {
  DefineOptions();
  std::vector<std::string> unconsumed;
  try {
    po::parsed_options parsed = po::command_line_parser(tokens)
                                    .options(all_options_)
                                    .style(kParseStyle)
                                    .allow_unregistered()
                                    .run();
    // An option a previous source gave explicitly keeps that source's value.
    po::store(parsed, variables_);
    // Writes the stored values to the variables bound to the options. It can throw parser errors
    // too, so it has to stay inside the try block.
    po::notify(variables_);
    unconsumed = po::collect_unrecognized(parsed.options, po::include_positional);
  } catch (const po::error& e) {
    throw InvalidCommandLineParametersException(DescribeParserError(e));
  }
  ExpandMultiTenantUrl();
  return unconsumed;
}

// Takes the arguments alone; environment, files and validation need further calls. It goes
// straight to ParseTokens, so an override of ParseOptionList does not see these tokens. An argc of
// 1 means there is nothing but the program name.
std::vector<std::string> Options::ParseCommandLine(int argc, const char* const* argv) {
  DefineOptions();
  if (argc == 1) no_arguments_ = true;
  std::vector<std::string> tokens;
  for (int i = 1; i < argc; ++i) tokens.emplace_back(argv[i]);
  return ParseTokens(tokens);
}

std::vector<std::string> Options::ParseOptionList(const std::vector<std::string>& tokens) {
  return ParseTokens(tokens);
}

// Turns the short form without a registry into a full address: with the registry "reg1",
// "//vol/dir" becomes "reg1/vol/dir", as substr(1) keeps one of the two slashes. The flag set here
// later makes ApplyUrlOptions treat the whole path as a subpath.
void Options::ExpandMultiTenantUrl() {
  if (volume_url_.starts_with("//")) {
    multi_tenant_ = true;
    volume_url_ = registry_ + volume_url_.substr(1);
  }
}

// An unset variable changes nothing. The value is split at spaces into tokens, which go through
// the virtual ParseOptionList like those of the other sources; the unrecognized ones it returns
// are not used here.
void Options::AddOptionsFromEnvironment() {
  const char* value = getenv(kClientOptionsEnvironmentVariable);
  if (value == nullptr) return;
  ParseOptionList(SplitString(value, " ", true));
}

void Options::ReadConfigFile(const std::string& path, bool must_exist) {
  DefineOptions();
  try {
    // The stream is a temporary that just tests whether the file can be opened. An absent optional
    // file ends the call without an error.
    if (!std::ifstream(path).is_open()) {
      if (!must_exist) return;
      // Thrown inside the try block on purpose of the shared wording: the last handler catches it
      // and puts the "Failed to parse config file" prefix in front.
      throw InvalidCommandLineParametersException("Configuration file '" + path +
                                                  "' is not readable.");
    }
    KLOG_INFO << "Reading configuration file: " << path;
    // Tokens no group knows are logged and skipped, so an unknown setting in a file does not stop
    // the client.
    for (const std::string& token : ParseOptionList(ConfigFileToTokens(path))) {
      KLOG_ERROR << "Unrecognized option " << ConfigTokenName(token) << " in config file "
                 << path;
    }
  } catch (const po::error& e) {
    // An override of ParseOptionList may let a parser error through.
    throw InvalidCommandLineParametersException("Failed to parse config file: " + path +
                                                " Error: " + DescribeParserError(e));
  } catch (const std::exception& e) {
    // The parser's errors are std::exceptions as well, so their handler has to stand before this
    // one; otherwise their text would come from what() and its template. Errors ParseTokens has
    // already converted arrive here.
    throw InvalidCommandLineParametersException("Failed to parse config file: " + path +
                                                " Error: " + e.what());
  }
}

// The order sets the precedence: arguments, then environment, then files. Wiping comes last
// because it searches `argv` for the final secret values; the tokens are copies, so clearing the
// originals does not touch what was parsed.
void Options::ParseArguments(int argc, char** argv, bool read_default_file) {
  std::vector<std::string> tokens;
  for (int i = 1; i < argc; ++i) tokens.emplace_back(argv[i]);
  ParseOptionList(tokens);
  AddOptionsFromEnvironment();
  Parse(read_default_file);
  HidePassphrasesInArguments(argc, argv);
}

// Differs from ParseArguments in two ways: the unknown and positional tokens go back to the
// caller, and the environment variable is not read.
std::vector<std::string> Options::ParseArgumentsReturningUnrecognized(int argc, char** argv,
                                                                      bool read_default_file) {
  std::vector<std::string> tokens;
  for (int i = 1; i < argc; ++i) tokens.emplace_back(argv[i]);
  std::vector<std::string> unconsumed = ParseOptionList(tokens);
  Parse(read_default_file);
  HidePassphrasesInArguments(argc, argv);
  return unconsumed;
}

// There is no argument array here, so nothing has to be wiped afterwards.
void Options::ParseTokenList(const std::vector<std::string>& tokens, bool read_default_file) {
  ParseOptionList(tokens);
  AddOptionsFromEnvironment();
  Parse(read_default_file);
}

// The named file is read before the default one and so wins over it; it must be readable, while
// the default file may be absent. The later steps work on merged values and need every source read
// first. Features are applied before Validate because its certificate check depends on a feature
// flag.
void Options::Parse(bool read_default_file) {
  if (!cfg_.empty()) ReadConfigFile(cfg_, true);
  if (read_default_file) ReadConfigFile(kDefaultConfigFile, false);
  ApplyUrlOptions();
  PromptForPassphrases();
  // The opt-out wins, whichever sources the two switches came from.
  if (disallow_minidump_upload_) allow_minidump_upload_ = false;
  ApplyFeatures();
  Validate();
}

void Options::ApplyUrlOptions() {
  if (!registry_.empty()) {
    PbrpcUrl registry;
    registry.ParseAddresses(registry_, kDefaultScheme, kDefaultPort);
    registry_addresses_ = registry.GetAddresses();
  }
  // The configuration names for mount point and volume are fallbacks: they fill what is still
  // empty and do not replace a value already set.
  if (mount_path_.empty() && !mount_point_.empty()) mount_path_ = mount_point_;
  if (volume_.empty() && !volume_name_.empty()) volume_ = volume_name_;
  // Without a volume address the registry text stands in for it. The early return keeps `volume_`
  // as set above, since there is no address to take a volume from.
  if (volume_url_.empty()) {
    volume_url_ = registry_;
    return;
  }
  VolumeUrl url;
  url.ParseVolumeUrl(volume_url_, kDefaultScheme, kDefaultPort);
  // With several tenants the first path component is not a volume of its own, so it moves to the
  // front of the subpath: the name "vol" and the path "/dir" give "vol/dir" and an empty
  // `volume_`. Otherwise the name in the address replaces one from the options.
  if (multi_tenant_) {
    volume_.clear();
    volume_subpath_ = url.volume_name() + url.path();
  } else {
    volume_ = url.volume_name();
    volume_subpath_ = url.path();
  }
  // The "registry" option wins over addresses written into the volume address.
  if (volume_ != volume_url_ && registry_addresses_.empty()) {
    // If the volume name equals the whole address, there is no separate registry part to take. In
    // the multi-tenant case `volume_` is empty, so it differs from the address and the addresses
    // are taken.
    registry_addresses_ = url.addresses().GetAddresses();
  }
}

// A passphrase of "-" asks for a prompt, and then only if the matching file is set. This runs
// after all sources are merged, so that either value may come from a file.
void Options::PromptForPassphrases() {
  if (!key_file_.empty() && key_passphrase_ == "-") {
    key_passphrase_ =
        PromptForPassphrase("No PEM private key passphrase was given. Please enter it now:",
                            "PEM private key passphrase", STDIN_FILENO, std::cout);
  }
  if (!pkcs12_file_.empty() && pkcs12_passphrase_ == "-") {
    pkcs12_passphrase_ = PromptForPassphrase(
        "No PKCS#12 certificate passphrase was given. Please enter it now:",
        "PKCS#12 certificate passphrase", STDIN_FILENO, std::cout);
  }
}

void Options::ApplyFeatures() {
  if (features_ == "all") {
    EnableAllFeatures();
  } else {
    for (const std::string& feature : SplitString(features_, ":", false)) {
      // Features are switched on one by one from a list such as "a:b". An unknown name throws, but
      // those before it stay enabled.
      if (!SetFeatureByName(feature)) {
        throw InvalidCommandLineParametersException("Unknown feature " + feature);
      }
    }
  }
  // Publishes the features that are on, not the text of the option, so ones enabled by other means
  // are listed too.
  for (const std::string& name : GetEnabledFeatures()) kEnabledFeaturesMetric.Insert(name);
}

void Options::HidePassphrasesInArguments(int argc, char** argv) const {
  std::vector<const std::string*> secrets;
  for (const std::string* passphrase : {&key_passphrase_, &pkcs12_passphrase_}) {
    // An empty string is found in every argument and "-" in nearly every option, so searching for
    // either would wipe unrelated arguments.
    if (!passphrase->empty() && *passphrase != "-") secrets.push_back(passphrase);
  }
  // Certificate material given on the command line holds the private key.
  for (const std::string* material : {&key_, &pkcs12_}) {
    if (!material->empty()) secrets.push_back(material);
  }
  for (int i = 1; i < argc; ++i) {
    for (const std::string* secret : secrets) {
      // Matches anywhere in the argument, so both "--name=secret" and a separate "secret" are
      // found. A short secret may also hit an unrelated argument, which does no harm to the parsed
      // copies. The whole argument is zeroed in place, and since it is empty afterwards the other
      // secrets need no search.
      if (strstr(argv[i], secret->c_str()) != nullptr) {
        memset(argv[i], 0, strlen(argv[i]));
        break;
      }
    }
  }
}

void Options::Validate() {
  if (multi_tenant_) {
    SetFeatureByName("hierarchical_volumes");
    SetFeatureByName("tenant_hierarchy");
  }
  CheckCertificateSources();

  int64_t size = 0;
  try {
    // The size is kept as text until here, so a malformed value is reported with the user's own
    // spelling. std::logic_error is the base of the standard invalid_argument and out_of_range
    // errors.
    size = ParseSize(cache_size_);
  } catch (const std::logic_error&) {
    throw InvalidCommandLineParametersException(
        "Configured object cache size '" + cache_size_ +
        "' is not a valid size. Give a number of bytes with an optional suffix M or G.");
  }
  // Both limits are inclusive: a size equal to the minimum or to the available memory is accepted.
  if (size < kMinimumObjectCacheSizeBytes) {
    KLOG_ERROR << "Configured object cache size is lower than " << kMinimumObjectCacheSizeBytes;
    throw InvalidCommandLineParametersException(
        "Configured object cache size is too small. Configure at least " +
        std::to_string(kMinimumObjectCacheSizeBytes));
  }
  const int64_t available = GetAvailableMemoryBytes();
  if (available < size) {
    KLOG_ERROR << "Configured object cache size " << cache_size_
               << "is larger than total system memory " << available;
    throw InvalidCommandLineParametersException(
        "Configured object cache size is too large. Configure at most " +
        std::to_string(available));
  }
  // ApplyUrlOptions fills this list, so it has to run before Validate.
  if (registry_addresses_.empty()) {
    throw InvalidCommandLineParametersException(
        "No registry address found in any configuration");
  }
  // canonical() resolves symbolic links and needs an existing path. If it fails, for example on an
  // empty or missing mount path, the path is kept as given. The filesystem handler must come
  // before the general one, which would otherwise turn this case into an error.
  try {
    canonical_mount_path_ = std::filesystem::canonical(mount_path_).string();
  } catch (const std::filesystem::filesystem_error&) {
    canonical_mount_path_ = mount_path_;
  } catch (const std::exception& e) {
    throw InvalidCommandLineParametersException(e.what());
  }
}

void Options::LogSummary() const {
  KLOG_INFO << "mount.kelvane " << version_text_;
  if (!uuid_.empty()) KLOG_INFO << "Client UUID: " << uuid_;
  if (registry_addresses_.size() == 1) {
    KLOG_INFO << "Registry: " << registry_addresses_[0];
  } else {
    // Several addresses are numbered from 1; an empty list prints nothing.
    for (size_t i = 0; i < registry_addresses_.size(); ++i) {
      KLOG_INFO << "Registry " << (i + 1) << ": " << registry_addresses_[i];
    }
  }
  if (!volume_.empty()) KLOG_INFO << "Volume: " << volume_;
}

}  // namespace kelvane

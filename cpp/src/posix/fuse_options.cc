/*
 * Parses a mount command line or option list in layers and checks the outcome. The base class
 * parses first; the words it leaves go to ParseMountArguments, which takes the switches and up to
 * two free words. The "-o" values are then offered to the client options and the switches once
 * more, so that just the words neither knows stay in mount_options_. Both mount passes store into
 * fuse_variables_, which lives across calls, so the value stored first for an option holds.
 * Validate must follow the last parse, because it edits mount_options_ and a later parse rebuilds
 * that list.
 */
#include "posix/fuse_options.h"

#include <exception>
#include <sstream>

#include <boost/program_options/errors.hpp>
#include <boost/program_options/parsers.hpp>
#include <boost/program_options/positional_options.hpp>
#include <boost/program_options/value_semantic.hpp>

#include "base/kelvane_exception.h"
#include "base/string_util.h"
#include "options/parser_error.h"
#include "util/logging.h"

namespace po = boost::program_options;

namespace kelvane {

namespace {

// Long options written in full (no abbreviations), short options with '-' only.
constexpr int kParseStyle =
    po::command_line_style::unix_style & ~po::command_line_style::allow_guessing;

// A bool option without a value: giving it sets true; absent, the member keeps its value.
po::typed_value<bool>* Switch(bool* target) {
  // Taking zero tokens keeps the parser from using up the next word: in "-f host/vol" the address
  // stays a free word.
  return po::value<bool>(target)->zero_tokens();
}

// Runs one parser call and stores its result; parser failures become the user's message.
template <typename Parse>
po::parsed_options ParseAndStore(Parse parse, po::variables_map* variables) {
  // The parse comes in as a callable so that its own errors land in this try too. notify writes
  // the stored values to the members bound by the option descriptions; without it they would keep
  // their old values.
  try {
    po::parsed_options parsed = parse();
    po::store(parsed, *variables);
    po::notify(*variables);
    // The map holds known options only, so a caller that wants the unrecognized tokens needs the
    // parse result itself.
    return parsed;
  } catch (const po::error& e) {
    // This handler must stand before the next one, since po::error is a std::exception too and
    // would miss DescribeParserError there.
    throw InvalidCommandLineParametersException(DescribeParserError(e));
  } catch (const std::exception& e) {
    throw InvalidCommandLineParametersException(e.what());
  }
}

}  // namespace

FuseOptions::FuseOptions()
    : fuse_options_("Options"),
      advanced_fuse_options_("Advanced Fuse Options"),
      usage_text_(kMountUsageText) {
  // Both members are inherited, so they can't appear in the initializer list; this replaces
  // whatever the base constructor set.
  max_attempts_ = 0;
  interactive_ = false;

  // The switches write straight to members, while "options" has no target and is read back from
  // fuse_variables_. A leading comma, as in ",s", declares a short option without a long name.
  fuse_options_.add_options()
      ("foreground,f", Switch(&foreground_), "Do not fork into background.")
      ("options,o", po::value<std::vector<std::string>>(),
       "Passes '-o <option>' to Fuse.")
      ("no-default-permissions", Switch(&no_default_permissions_),
       "Do not pass -o default_permissions to Fuse. (default_permissions is set by default).")
      ("auto-invalidate-data", Switch(&auto_invalidate_data_),
       "Configure fuse to rely less on cached metadata.")
      ("private", Switch(&private_),
       "Don't allow other users to access the mount point (i.e. don't set -o allow_other)")
      ("no-fsname-prefix", Switch(&no_fsname_prefix_),
       "Do not prefix the filesystem name with 'kelvane@'. Required for oVirt compatibility. "
       "Will be default in future releases.")
      ("disable-xattrs", Switch(&disable_xattrs_),
       "Completely disable extended attributes for maximum IOPS performance.")
      ("verbose,v", Switch(&verbose_),
       "Verbose logging. This is the same as '--log-level INFO'.")
      (",s", Switch(&sloppy_),
       "Sloppy mount options. For mount compatibility. Unknown options are passed to Fuse.")
      ("no-mtab,n", Switch(&no_mtab_),
       "Do not change mtab. For mount compatibility. Currently ignored.")
      ("fake,F", Switch(&fake_), "Do everything but do not execute the mount itself.");
  // Shown only: the mount option itself is read from the "-o" words by Validate. (The
  // parser ends every caption with a colon.)
  fuse_options_.add(po::options_description(
      "ACL and extended attribute support\n"
      "  -o nouser_xattr           Disable user extended attributes"));

  advanced_fuse_options_.add_options()
      ("highlevel", Switch(&highlevel_), "Use FUSE's highlevel API (worse concurrency).");
}

FuseOptions::~FuseOptions() = default;

std::string FuseOptions::GetHelpText() {
  // The advanced group is accepted by the parses but not printed here.
  std::ostringstream text;
  text << usage_text_ << "\n" << fuse_options_;
  return text.str() + Options::GetHelpText();
}

std::vector<std::string> FuseOptions::ParseCommandLine(int argc, const char* const* argv) {
  // The base goes first because the mount parse rejects options it doesn't know, which would
  // include the client's own.
  ParseMountArguments(Options::ParseCommandLine(argc, argv));
  return {};
}

std::vector<std::string> FuseOptions::ParseOptionList(const std::vector<std::string>& tokens) {
  ParseMountArguments(Options::ParseOptionList(tokens));
  return {};
}

// For the words "host/vol /mnt -o rw" this sets volume_url_ to "host/vol" and mount_path_ to
// "/mnt", then hands "rw" to ParseMountOptionWords.
void FuseOptions::ParseMountArguments(const std::vector<std::string>& words) {
  po::options_description mount_options("Mount options");
  mount_options.add_options()
      ("volume_url", po::value<std::string>(&volume_url_), "volume to mount")
      ("mount_point", po::value<std::string>(&mount_path_), "where to mount the volume");
  po::positional_options_description positional;
  positional.add("volume_url", 1).add("mount_point", 1);
  po::options_description all;
  all.add(mount_options).add(fuse_options_).add(advanced_fuse_options_);

  ParseAndStore(
      [&] {
        return po::command_line_parser(words)
            .options(all)
            .positional(positional)
            .style(kParseStyle)
            .run();
      },
      &fuse_variables_);

  // Every "-o" value given so far (the first source that gave any wins), so a later source
  // without "-o" keeps the words.
  std::vector<std::string> words_of_values;
  if (fuse_variables_.count("options") != 0) {
    for (const std::string& value : fuse_variables_["options"].as<std::vector<std::string>>()) {
      // Repeated "-o" options and comma lists come out alike: "-o a,b -o c" gives a, b, c in that
      // order.
      for (std::string& word : SplitString(value, ",", true)) {
        words_of_values.push_back(std::move(word));
      }
    }
  }
  // Assigned, not appended: the words are collected from the whole stored map each time, so
  // appending would duplicate those of earlier parses.
  mount_options_ = ParseMountOptionWords(words_of_values);
}

std::vector<std::string> FuseOptions::ParseMountOptionWords(
    const std::vector<std::string>& words) {
  if (words.empty()) return {};
  std::vector<std::string> prefixed;
  prefixed.reserve(words.size());
  // The prefix turns a mount word into a long option the parsers can match, so "foreground" is
  // read like "--foreground".
  for (const std::string& word : words) prefixed.push_back("--" + word);

  // Any client option may be given as a mount option word.
  const std::vector<std::string> unknown_to_client = Options::ParseOptionList(prefixed);

  po::options_description switches;
  switches.add(fuse_options_).add(advanced_fuse_options_);
  // Unknown words are kept here instead of rejected. For "foreground,rw", if the client options
  // know neither, foreground_ becomes true and "--rw" comes back as unrecognized.
  const po::parsed_options parsed = ParseAndStore(
      [&] {
        return po::command_line_parser(unknown_to_client)
            .options(switches)
            .style(kParseStyle)
            .allow_unregistered()
            .run();
      },
      &fuse_variables_);

  std::vector<std::string> for_fuse;
  for (const std::string& token :
       po::collect_unrecognized(parsed.options, po::include_positional)) {
    // Drops the "--" added above and keeps a "=value" part. The size test matters because
    // substr(2) throws on a token shorter than two characters.
    for_fuse.push_back(token.size() >= 2 ? token.substr(2) : std::string());
  }
  return for_fuse;
}

void FuseOptions::Validate() {
  if (help_ || version_ || no_arguments_) return;
  Options::Validate();
  if (registry_addresses_.empty()) {
    throw InvalidCommandLineParametersException("missing DIR host.");
  }
  if (mount_path_.empty()) throw InvalidCommandLineParametersException("missing mount point.");

  // erase returns the position after the removed word, so only the last branch advances by itself;
  // a further step after an erase would skip a word.
  for (auto word = mount_options_.begin(); word != mount_options_.end();) {
    if (*word == "nouser_xattr") {
      user_xattrs_ = false;
      word = mount_options_.erase(word);
    } else if (*word == "user_xattr" || *word == "_netdev" || *word == "user" ||
               *word == "users") {
      // These words are accepted and dropped without changing a member, so they don't reach the
      // kernel module.
      word = mount_options_.erase(word);
    } else if (*word == "intr") {
      // The word is removed before the throw, so a caller that catches this and validates again
      // gets past it.
      mount_options_.erase(word);
      throw InvalidCommandLineParametersException(
          "The option -o intr will be ignored as command line parameter and not passed "
          "through to Fuse. Use --interrupt-signal instead.");
    } else if (word->starts_with("intr_signal=")) {
      // Matched by prefix because the word carries its value, as in "intr_signal=10".
      mount_options_.erase(word);
      throw InvalidCommandLineParametersException(
          "The option -o intr_signal will be ignored as command line parameter and not passed "
          "through to Fuse. Use --interrupt-signal instead.");
    } else {
      ++word;
    }
  }

  if (no_default_permissions_) {
    KLOG_WARNING << "The kernel metadata cache has been disabled (mount option "
                    "default_permissions not set). This has a performance impact and is only "
                    "necessary if explicitly advised for specific use cases.";
    // Until this point default_permissions_ stays true even when the switch was given, so read it
    // only after Validate.
    default_permissions_ = false;
  }
}

}  // namespace kelvane

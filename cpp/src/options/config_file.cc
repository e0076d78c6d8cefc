/*
 * Turns a configuration file into option tokens, line by line, remembering whether a section is
 * open. Outside a section a line is a comment, an opening tag or a setting; inside one it is the
 * closing tag or a piece of the value, collected in section_text until the section closes. Section
 * text quoted in an error goes through ShowableText, which gives only a character count for the
 * names IsSecretOption knows.
 */
#include "options/config_file.h"

#include <fstream>
#include <stdexcept>

#include <boost/regex.hpp>

#include "base/kelvane_exception.h"
#include "base/string_util.h"

namespace kelvane {

namespace {

const boost::regex& OpeningTagPattern() {
  // Allocated once and never freed, so the pattern stays usable while static objects are destroyed
  // at exit. The first character of the name may not be '/', which keeps "</key>" from reading as
  // an opening tag.
  static const boost::regex* pattern = new boost::regex("^<([^\\/ <][^ <]*)>(.*)$");
  return *pattern;
}

const boost::regex& ClosingTagPattern() {
  static const boost::regex* pattern = new boost::regex("^<\\/([^ <]+)>(.*)$");
  return *pattern;
}

// What a message may show of `text` from the section `section`.
std::string ShowableText(const std::string& section, const std::string& text) {
  if (!IsSecretOption(section)) return text;
  return "(" + std::to_string(text.size()) + " characters of secret material hidden)";
}

void CheckNothingAfterTag(const std::string& name, const std::string& rest) {
  if (!rest.empty()) {
    throw std::invalid_argument("No text after tag '" + name +
                                "' allowed: " + ShowableText(name, rest));
  }
}

}  // namespace

bool IsSecretOption(const std::string& name) {
  return name == "key" || name == "pkcs12" || name == "key-passphrase" ||
         name == "pkcs12-passphrase";
}

std::vector<std::string> ConfigFileToTokens(const std::string& path) {
  std::ifstream file(path);
  std::vector<std::string> tokens;
  std::string section_name;
  std::string section_text;  // "--name=" and the joined lines while a section is open
  bool in_section = false;
  std::string line;
  while (std::getline(file, line)) {
    std::pair<std::string, std::string> key_value;
    try {
      key_value = SplitKeyValue(line);
    } catch (const std::invalid_argument&) {
      // The line may be a piece of a private key.
      throw std::invalid_argument("No key found in: " +
                                  (in_section ? ShowableText(section_name, line) : line));
    }
    const std::string trimmed = Trim(line);
    boost::smatch match;
    if (!in_section) {
      // Applies only outside a section and only to a '#' in the first column; inside a section
      // such a line becomes part of the value.
      if (!line.empty() && line[0] == '#') continue;
      if (boost::regex_match(trimmed, match, OpeningTagPattern())) {
        section_name = match[1].str();
        CheckNothingAfterTag(section_name, match[2].str());
        section_text = "--" + section_name + "=";
        in_section = true;
      } else if (!key_value.first.empty()) {
        // "name" and "name =" both end up as the bare switch "--name", since an empty value adds
        // no '='.
        tokens.push_back(key_value.second.empty()
                             ? "--" + key_value.first
                             : "--" + key_value.first + "=" + key_value.second);
      }
      continue;
    }
    if (boost::regex_match(trimmed, match, ClosingTagPattern())) {
      const std::string name = match[1].str();
      CheckNothingAfterTag(name, match[2].str());
      // section_text still begins with the opening name, and the '=' makes the comparison exact:
      // "</ke>" does not close "--key=".
      if (!StartsWith(section_text, "--" + name + "=")) {
        throw InvalidCommandLineParametersException(
            "Closing tag '" + name + "' does not match opening tag: " + section_name);
      }
      tokens.push_back(std::move(section_text));
      section_text.clear();
      in_section = false;
      continue;
    }
    // Joined untrimmed and without the line break: "AB" and "CD" become "ABCD".
    section_text += line;
  }
  if (in_section) {
    throw InvalidCommandLineParametersException("No closing tag found in config file for: " +
                                                section_name);
  }
  return tokens;
}

}  // namespace kelvane

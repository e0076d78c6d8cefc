/*
 * Replaces the values of secret options with kRedactedValue, one token at a time or over a whole
 * argument list. Both ways judge by the option's name alone through LooksLikeSecretOption, which
 * tries the parser's exact list before its word search. The list form also carries one flag from
 * argument to argument, because a value may stand in the argument after its option.
 */
#include "options/command_line_redaction.h"

#include <cctype>

#include "base/string_util.h"
#include "options/config_file.h"

namespace kelvane {

namespace {

// The option name of an argument "--name" or "--name=value" ("" for anything else), lower
// case.
std::string LongOptionName(const std::string& argument) {
  if (argument.size() <= 2 || !argument.starts_with("--")) return "";
  // Without '=' find returns npos, and npos - 2 still exceeds the length, so substr takes the
  // whole rest: "--Key" and "--Key=abc" both give "Key".
  std::string name = argument.substr(2, argument.find('=') - 2);
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

}  // namespace

bool LooksLikeSecretOption(const std::string& name) {
  std::string lower = name;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (IsSecretOption(lower)) return true;
  for (const char* word : {"passphrase", "password", "secret", "key", "token", "credential"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

std::string RedactSecretOptionToken(const std::string& token) {
  const size_t equals = token.find('=');
  if (equals == std::string::npos || equals + 1 == token.size()) return token;
  const size_t name_start = token.find_first_not_of('-');
  // Covers "--=x", where both positions are 2 and no name is left to judge.
  if (name_start >= equals) return token;
  if (!LooksLikeSecretOption(token.substr(name_start, equals - name_start))) return token;
  return token.substr(0, equals + 1) + kRedactedValue;
}

std::vector<std::string> RedactSecretArguments(const std::vector<std::string>& arguments) {
  std::vector<std::string> redacted;
  redacted.reserve(arguments.size());
  bool value_follows = false;  // the previous argument was a secret option without its value
  for (const std::string& argument : arguments) {
    if (value_follows) {
      value_follows = false;
      // Hidden whatever it looks like: after "--key" even "--help" counts as the value.
      redacted.push_back(argument.empty() ? argument : kRedactedValue);
      continue;
    }
    std::string name = LongOptionName(argument);
    if (name.empty() || !LooksLikeSecretOption(name)) {
      redacted.push_back(argument);
      continue;
    }
    size_t equals = argument.find('=');
    if (equals == std::string::npos) {
      value_follows = true;
      redacted.push_back(argument);
    } else if (equals + 1 == argument.size()) {
      redacted.push_back(argument);
    } else {
      redacted.push_back(argument.substr(0, equals + 1) + kRedactedValue);
    }
  }
  return redacted;
}

std::string RedactNulSeparatedCommandLine(const std::string& command_line) {
  // The split has to keep empty pieces: "a\0b\0" must give "a", "b" and "" for the final space to
  // survive the join.
  return JoinStrings(RedactSecretArguments(SplitString(command_line, std::string(1, '\0'), false)),
                     ' ');
}

}  // namespace kelvane

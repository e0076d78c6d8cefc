// The client configuration file's grammar: "name = value" lines, bare switch names, '#'
// comments and <name>...</name> sections whose lines are joined into one value (how
// certificate material is written into the file). Stateless; thread-safe.
#pragma once

#include <string>
#include <vector>

namespace kelvane {

// The file as option tokens "--name" and "--name=value", in file order. Throws
// std::invalid_argument (a line starting with '=', text after a tag) or
// InvalidCommandLineParametersException (mismatched or unclosed section). The values of the
// sections that hold secrets ("key", "pkcs12" and the passphrases) never appear in a message.
std::vector<std::string> ConfigFileToTokens(const std::string& path);

// True for the options whose value is a secret (private keys, bundles, passphrases).
bool IsSecretOption(const std::string& name);

}  // namespace kelvane

// Hides the values of secret-bearing options (private keys, PKCS#12 bundles, passphrases) in
// a command line before anything publishes it: a status page, a metric or a log line. Every
// publisher of a command line goes through RedactSecretArguments. Stateless; thread-safe.
#pragma once

#include <string>
#include <vector>

namespace kelvane {

// What a redacted value reads as.
inline constexpr char kRedactedValue[] = "***";

// True for the options the parser knows as secret (IsSecretOption) and for any name, known
// or not, that holds "passphrase", "password", "secret", "key", "token" or "credential"
// (without regard to case), so that a misspelt secret stays hidden too.
bool LooksLikeSecretOption(const std::string& name);

// An option token "--name=value" (any number of leading dashes) whose name looks like a
// secret's, with the value replaced by kRedactedValue; any other token as it is.
std::string RedactSecretOptionToken(const std::string& token);

// The arguments with the value of every secret option (see LooksLikeSecretOption) replaced by
// kRedactedValue, in both spellings the option parser accepts: "--name=value" becomes
// "--name=***", and in "--name value" the following argument becomes "***". Option names
// are compared without regard to case, so a misspelt secret is hidden too. Empty values stay
// empty; every other argument is kept as it is.
std::vector<std::string> RedactSecretArguments(const std::vector<std::string>& arguments);

// A command line as the kernel keeps it (arguments each ended by a NUL byte), redacted and
// with every NUL byte turned into a space, so "a\0b\0" reads "a b ".
std::string RedactNulSeparatedCommandLine(const std::string& command_line);

}  // namespace kelvane

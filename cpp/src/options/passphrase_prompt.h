// Asks the user for a passphrase on a terminal with echo switched off, so that the secret
// never shows on the screen. Blocks the calling thread until a line is read; stateless.
#pragma once

#include <ostream>
#include <string>

namespace kelvane {

// Writes `prompt` and a line break to `output` and reads one line from `input_fd` with the
// terminal's echo off (restored afterwards); returns it without its line break. Throws
// InvalidCommandLineParametersException, naming `what`, when `input_fd` is no terminal (as
// inside a JVM or a service) or the terminal cannot be switched.
std::string PromptForPassphrase(const std::string& prompt, const std::string& what,
                                int input_fd, std::ostream& output);

}  // namespace kelvane

// Runs an external program, collects its standard output and standard error, and reports
// how it ended, all within an optional time limit. Each call owns its pipes and child and
// shares nothing with other calls; any thread may call it and is blocked until the end.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace kelvane {

struct ExecOutput {
  std::string stderr_text;
  std::string stdout_text;
  // The exit status (0..255), 128 + the signal number when a signal ended the program, or
  // the errno of the runner itself (then both texts are empty; 110 when time ran out).
  int32_t status = 0;
};

// Runs command[0] with the whole vector as its arguments. A bare program name is looked up
// in the absolute directories of PATH; a name with a slash must be an absolute path. A
// program that cannot be started yields its errno as status and "Failed executing command
// ..." as stderr text. A non-zero `timeout` bounds the whole call: the program is then
// terminated and reaped. Throws nothing; an empty command is a fatal assertion.
ExecOutput ExecAndGetOutput(const std::vector<std::string>& command,
                            std::chrono::seconds timeout);

}  // namespace kelvane

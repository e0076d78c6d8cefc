/*
 * Reads one line from a terminal with echo off: the descriptor is checked to be a terminal, its
 * settings are saved and changed, and they are put back when the function is left.
 */
#include "options/passphrase_prompt.h"

#include <errno.h>
#include <termios.h>
#include <unistd.h>

#include "base/kelvane_exception.h"
#include "base/scoped_cleanup.h"
#include "base/string_util.h"

namespace kelvane {

std::string PromptForPassphrase(const std::string& prompt, const std::string& what,
                                int input_fd, std::ostream& output) {
  if (!isatty(input_fd)) {
    throw InvalidCommandLineParametersException(
        "Cannot ask for the " + what +
        " ('-' was given): standard input is not a terminal. Give the passphrase itself.");
  }
  struct termios saved;
  if (tcgetattr(input_fd, &saved) != 0) {
    throw InvalidCommandLineParametersException("Cannot ask for the " + what + ": " +
                                                ErrnoToString(errno));
  }
  struct termios silent = saved;
  silent.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  if (tcsetattr(input_fd, TCSANOW, &silent) != 0) {
    throw InvalidCommandLineParametersException("Cannot ask for the " + what + ": " +
                                                ErrnoToString(errno));
  }
  // Registered only once the switch has worked, so a failed switch has nothing to undo.
  ScopedCleanup restore([&] { tcsetattr(input_fd, TCSANOW, &saved); });

  output << prompt << std::endl;
  std::string line;
  char c;
  while (true) {
    ssize_t n = read(input_fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    // Tests n first, because c is set only by a successful read. End of input or a read error ends
    // the line just as Enter does.
    if (n <= 0 || c == '\n') break;
    line += c;
  }
  // The user's Enter was not echoed either.
  output << std::endl;
  return line;
}

}  // namespace kelvane

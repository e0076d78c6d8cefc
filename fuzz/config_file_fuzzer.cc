// Configuration files: the file grammar and the option parse of its tokens, as the client
// reads them. Every rejection is an InvalidCommandLineParametersException.
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "base/kelvane_exception.h"
#include "fuzz_support.h"
#include "options/options.h"

namespace {

// The input goes to an anonymous file that is read back through its /proc path.
int InputFile() {
  static const int fd = memfd_create("kelvane-fuzz-config", 0);
  kelvane::fuzz::Require(fd >= 0, "memfd_create");
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int fd = InputFile();
  kelvane::fuzz::Require(ftruncate(fd, 0) == 0, "ftruncate");
  kelvane::fuzz::Require(pwrite(fd, data, size, 0) == static_cast<ssize_t>(size), "pwrite");
  kelvane::Options options;
  try {
    options.ReadConfigFile("/proc/self/fd/" + std::to_string(fd), true);
  } catch (const kelvane::InvalidCommandLineParametersException&) {
  }
  return 0;
}

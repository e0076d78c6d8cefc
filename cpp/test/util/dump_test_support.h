// Runs the dump subject program and the outside readers of minidumps (lldb, file, readelf,
// python3) for the crash-reporting tests. Not thread-safe; one test at a time.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace kelvane::util::dump_test_support {

struct SubjectRun {
  int wait_status = 0;
  std::string output;  // standard output
  pid_t pid = 0;
};

// Runs the subject with `arguments` and the test's environment, where the "NAME=value" items of
// `environment` replace or add variables; waits for it.
SubjectRun RunSubject(const std::vector<std::string>& arguments,
                      const std::vector<std::string>& environment = {});

// Runs a shell command; its standard output and error.
std::string RunCommand(const std::string& command);

// lldb's answers on a dump: one per command.
struct LldbView {
  std::string threads;    // "thread list"
  std::string backtrace;  // "bt all"
  std::string images;     // "image list"
  int thread_count = 0;   // threads that "thread list" shows
};
LldbView ReadWithLldb(const std::string& dump);

// The GNU build id that readelf prints for `path`, lower-case hex; empty without one.
std::string BuildIdOf(const std::string& path);

// The build id lldb's image list shows for the module whose path ends in `name`.
std::string LldbBuildIdOf(const LldbView& view, const std::string& name);

// python3's check of the header and stream directory (empty when all is well, else the
// complaint), and the stream types it found.
std::string CheckMinidumpStructure(const std::string& dump, std::vector<unsigned>* types);

// How often `needle` occurs in the file's bytes.
int CountOccurrences(const std::string& path, const std::string& needle);

// Lines of `output` that start with `prefix`, without it.
std::vector<std::string> LinesStartingWith(const std::string& output, const std::string& prefix);

// The whole file; empty when it cannot be read.
std::string ReadWholeFile(const std::string& path);

// The text block appended to a dump: what follows the dump's bytes, cut into its named
// sections. `well_formed` is false when the block is missing, does not start with a blank
// line and its start marker, or has text outside the framed sections.
struct DumpBlock {
  bool well_formed = false;
  size_t offset = 0;  // where the block starts in the file
  std::vector<std::pair<std::string, std::string>> sections;  // name, content (no last LF)
};
DumpBlock CutDumpBlock(const std::string& file_bytes);

// A fresh directory under the temporary directory, removed with all it holds.
class ScratchDirectory {
 public:
  ScratchDirectory();
  ~ScratchDirectory();
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Whether the kernel lets our dump writer trace the process's other threads: Yama's setting,
// and for its admin-only mode the capability of a subject that keeps ours.
bool KernelAllowsDumpTracing(bool subject_keeps_capability);

}  // namespace kelvane::util::dump_test_support

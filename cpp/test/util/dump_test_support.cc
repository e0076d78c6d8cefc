/*
 * Starts the subject program, drives outside tools through the shell, and turns their printed text
 * into values that tests can compare. RunCommand carries the shell tools and returns merged text
 * without an exit status, so a tool that fails shows only in that text. Paths go into those
 * commands inside single quotes and must not contain one. Other helpers read files directly, and
 * CutDumpBlock splits bytes that the caller has already loaded.
 */
#include "dump_test_support.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

extern char** environ;

namespace kelvane::util::dump_test_support {

// A pid of 0 in the result is the sign that the subject never started; wait_status is 0 then too,
// just as after a successful exit.
SubjectRun RunSubject(const std::vector<std::string>& arguments,
                      const std::vector<std::string>& environment) {
  std::vector<std::string> argument_texts = {KELVANE_MINIDUMP_SUBJECT};
  argument_texts.insert(argument_texts.end(), arguments.begin(), arguments.end());
  // The given items take the place of the test's variables of the same names.
  std::vector<std::string> environment_texts = environment;
  for (char** item = environ; *item != nullptr; ++item) {
    const std::string text = *item;
    const std::string name = text.substr(0, text.find('='));
    bool replaced = false;
    for (const std::string& given : environment) {
      replaced = replaced || given.substr(0, given.find('=')) == name;
    }
    if (!replaced) environment_texts.push_back(text);
  }
  std::vector<char*> argv;
  // argv and envp hold pointers into these strings, so neither vector of texts may change until
  // posix_spawn has returned.
  for (std::string& text : argument_texts) argv.push_back(text.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& text : environment_texts) envp.push_back(text.data());
  envp.push_back(nullptr);

  int pipe_fds[2];
  SubjectRun run;
  if (pipe(pipe_fds) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The actions run in the order they are added: the write end must be copied to descriptor 1
  // before its original is closed.
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[1]);
  if (posix_spawn(&run.pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
    run.pid = 0;
  }
  posix_spawn_file_actions_destroy(&actions);
  // The parent has to drop its own write end, or read would never report end of file and the loop
  // below would hang.
  close(pipe_fds[1]);
  char buffer[4096];
  ssize_t n;
  while ((n = read(pipe_fds[0], buffer, sizeof(buffer))) > 0) run.output.append(buffer, n);
  close(pipe_fds[0]);
  // Waiting comes after the pipe is drained, because a subject that fills the pipe blocks in its
  // write and would never exit.
  if (run.pid != 0) waitpid(run.pid, &run.wait_status, 0);
  return run;
}

std::string RunCommand(const std::string& command) {
  std::string output;
  // CheckMinidumpStructure depends on the merged standard error: its script complains through
  // sys.exit, which prints there.
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return output;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) output.append(buffer, n);
  pclose(pipe);
  return output;
}

LldbView ReadWithLldb(const std::string& dump) {
  // Each answer follows the echo of its command.
  const std::string output = RunCommand("lldb --no-lldbinit --batch --core '" + dump +
                                        "' -o 'thread list' -o 'bt all' -o 'image list'");
  LldbView view;
  const size_t threads = output.find("(lldb) thread list");
  const size_t backtrace = output.find("(lldb) bt all");
  const size_t images = output.find("(lldb) image list");
  // The text can be cut only when all three echoes are present. Otherwise threads holds the whole
  // output and thread_count stays 0.
  if (threads == std::string::npos || backtrace == std::string::npos ||
      images == std::string::npos) {
    view.threads = output;
    return view;
  }
  view.threads = output.substr(threads, backtrace - threads);
  view.backtrace = output.substr(backtrace, images - backtrace);
  view.images = output.substr(images);
  // Matches "* thread #1: ..." and "  thread #2: ..." but not the echoed command, which starts
  // with "(lldb)".
  const std::regex thread_line(R"(^\*?\s*thread #\d+)");
  std::istringstream lines(view.threads);
  for (std::string line; std::getline(lines, line);) {
    if (std::regex_search(line, thread_line)) ++view.thread_count;
  }
  return view;
}

std::string BuildIdOf(const std::string& path) {
  const std::string output = RunCommand("readelf -n '" + path + "'");
  std::smatch match;
  static const std::regex build_id(R"(Build ID: ([0-9a-f]+))");
  return std::regex_search(output, match, build_id) ? match[1].str() : "";
}

// The first line that ends in `name` decides, even when it shows no id. Only the ending is
// compared, so "foo.so" also matches "/lib/myfoo.so".
std::string LldbBuildIdOf(const LldbView& view, const std::string& name) {
  std::istringstream lines(view.images);
  for (std::string line; std::getline(lines, line);) {
    while (!line.empty() && isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
    if (line.size() < name.size() || line.compare(line.size() - name.size(), name.size(), name)) {
      continue;
    }
    // From "[  0] 1A2B-3C4D 0x1000 /bin/x" the group takes "1A2B-3C4D", which the loop below turns
    // into "1a2b3c4d", the same form that BuildIdOf returns.
    static const std::regex uuid(R"(\]\s+([0-9A-Fa-f-]+)\s)");
    std::smatch match;
    if (!std::regex_search(line, match, uuid)) return "";
    std::string id;
    for (char c : match[1].str()) {
      if (c != '-') id += static_cast<char>(tolower(c));
    }
    return id;
  }
  return "";
}

// `types` is appended to, not cleared. The script stops at the first problem, and the streams it
// printed before that are still added.
std::string CheckMinidumpStructure(const std::string& dump, std::vector<unsigned>* types) {
  // Each directory entry is three little-endian 32-bit numbers, 12 bytes in all: a directory of 3
  // entries at offset 32 needs a file of at least 68 bytes.
  static const char kScript[] = R"PY(
import struct, sys
data = open(sys.argv[1], 'rb').read()
sig, ver, count, rva, _, _, _ = struct.unpack_from('<IIIIIIQ', data, 0)
if sig != 0x504d444d: sys.exit('bad signature %x' % sig)
if ver & 0xffff != 0xa793: sys.exit('bad version %x' % ver)
if rva + 12 * count > len(data): sys.exit('directory past the end')
for i in range(count):
    kind, size, where = struct.unpack_from('<III', data, rva + 12 * i)
    if where + size > len(data): sys.exit('stream %x past the end' % kind)
    print('stream %d' % kind)
)PY";
  const ScratchDirectory scratch;
  const std::string script_path = scratch.path() + "/check.py";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // script before python3 opens it.
  std::ofstream(script_path) << kScript;
  const std::string output = RunCommand("python3 '" + script_path + "' '" + dump + "'");
  std::string complaint;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("stream ", 0) == 0) {
      types->push_back(static_cast<unsigned>(std::stoul(line.substr(7))));
    } else {
      complaint += line + "\n";
    }
  }
  return complaint;
}

int CountOccurrences(const std::string& path, const std::string& needle) {
  std::ifstream file(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  int count = 0;
  // Stepping by one byte counts overlapping matches too: "aa" occurs twice in "aaa".
  for (size_t at = bytes.find(needle); at != std::string::npos; at = bytes.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

std::vector<std::string> LinesStartingWith(const std::string& output, const std::string& prefix) {
  std::vector<std::string> found;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(prefix, 0) == 0) found.push_back(line.substr(prefix.size()));
  }
  return found;
}

ScratchDirectory::ScratchDirectory() {
  const char* base = getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/kelvane-dump-test-XXXXXX";
  // mkdtemp writes the real name over the Xs in pattern's own buffer. On failure path_ stays
  // empty, and the destructor then removes nothing.
  if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

ScratchDirectory::~ScratchDirectory() {
  if (path_.empty()) return;
  std::error_code ignored;
  // Entries of a directory without owner write permission cannot be deleted by an ordinary user,
  // so access comes back first, for the top directory only. The error_code overloads keep a
  // failure from throwing out of the destructor.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path_, ignored);
}

bool KernelAllowsDumpTracing(bool subject_keeps_capability) {
  int scope = 0;  // no Yama: the classic rules, which let a process's own child trace it
  std::ifstream("/proc/sys/kernel/yama/ptrace_scope") >> scope;
  // Yama's mode 3 forbids attaching even to a process with the capability, so this test comes
  // before any look at CapEff.
  if (scope >= 3) return false;
  if (scope < 2) return true;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("CapEff:", 0) == 0) {
      // The value is a hexadecimal mask: for "0000000000080000", 0x80000 >> 19 is 1, so the
      // capability is present.
      const unsigned long long effective = std::stoull(line.substr(7), nullptr, 16);
      constexpr int kCapSysPtrace = 19;
      return subject_keeps_capability && ((effective >> kCapSysPtrace) & 1) != 0;
    }
  }
  return false;
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << file.rdbuf();
  return bytes.str();
}

DumpBlock CutDumpBlock(const std::string& file_bytes) {
  static const std::string kStart = "\n=============== KELVANE_SPECIFIC_SECTION ===============\n";
  static const std::string kSectionHead = "=============== KELVANE_SECTION: ";
  static const std::string kSectionTail = " ===============\n";
  static const std::string kEnd = "=============== KELVANE_SECTION_END ===============\n";
  DumpBlock block;
  const size_t start = file_bytes.find(kStart);
  if (start == std::string::npos) return block;
  block.offset = start;
  size_t at = start + kStart.size();
  // Framed sections must reach exactly to the last byte for the block to be well formed. An early
  // return keeps the sections cut so far.
  while (at < file_bytes.size()) {
    if (file_bytes.compare(at, kSectionHead.size(), kSectionHead) != 0) return block;
    const size_t name_end = file_bytes.find(kSectionTail, at);
    if (name_end == std::string::npos) return block;
    std::string name = file_bytes.substr(at + kSectionHead.size(), name_end - at - kSectionHead.size());
    const size_t content_start = name_end + kSectionTail.size();
    // The search starts one byte early so that the LF ending the section head can serve an empty
    // section. With content_start 100, an end marker right at 100 gives end 99 and empty content;
    // "ab" and an LF before the marker give end 102 and "ab".
    const size_t end = file_bytes.find("\n" + kEnd, content_start - 1);
    if (end == std::string::npos) return block;
    std::string content =
        end < content_start ? std::string() : file_bytes.substr(content_start, end - content_start);
    block.sections.emplace_back(std::move(name), std::move(content));
    at = end + 1 + kEnd.size();
  }
  block.well_formed = true;
  return block;
}

}  // namespace kelvane::util::dump_test_support

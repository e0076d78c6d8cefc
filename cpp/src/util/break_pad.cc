#include "util/break_pad.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <system_error>

#include "base/host_info.h"
#include "base/process_util.h"
#include "base/version.h"
#include "util/dump_directory.h"
#include "util/fatal_signal_dumper.h"
#include "util/logging.h"

namespace kelvane {

namespace {

constexpr char kDisableVariable[] = "KELVANE_DISABLE_BREAKPAD";

// The path in double quotes, with a backslash before each double quote and backslash.
std::string QuotedPath(const std::string& path) {
  std::string quoted = "\"";
  for (char c : path) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

}  // namespace

bool IsBreakpadEnabled() {
  if (getenv(kDisableVariable) != nullptr) {
    KLOG_INFO << "Breakpad disabled by environment variable " << kDisableVariable;
    return false;
  }
  if (!IsReleaseBuild()) {
    KLOG_INFO << "Breakpad disabled because this is not an official release " << GetShortVersion();
    return false;
  }
  return true;
}

BreakPad::BreakPad(std::string dump_directory, bool upload_enabled, bool catch_signals,
                   std::function<void()> after_dump_hook)
    : dump_directory_(std::move(dump_directory)),
      after_dump_hook_(std::move(after_dump_hook)),
      upload_enabled_(upload_enabled),
      os_name_(GetLinuxDistribution()) {
  if (!IsBreakpadEnabled()) return;
  if (dump_directory_.empty()) {
    dump_directory_ =
        (std::filesystem::path(GetHomeDirectory()) / ".kelvane" / "minidumps").string();
  }
  const DumpDirectoryCheck check = EnsurePrivateDumpDirectory(dump_directory_);
  if (check.state == DumpDirectoryState::kNotCreated) {
    KLOG_ERROR << "The path " << dump_directory_
               << " for storing minidump files could not be created: " << check.error;
    return;
  }
  if (check.state == DumpDirectoryState::kNotPrivate) {
    // Others could read our memory from it or plant files: dumps go to private files of the
    // temporary directory instead.
    KLOG_ERROR << "The path " << dump_directory_
               << " for storing minidump files is refused: " << check.error
               << "; minidumps go to the temporary directory instead";
    dump_directory_.clear();
    return;
  }
  if (catch_signals) {
    catching_signals_ =
        FatalSignalDumper::Install(dump_directory_.c_str(), OnFatalSignalDump, this);
    if (catching_signals_) {
      KLOG_INFO << "Breakpad initialized (dumping to " << dump_directory_ << ")";
      return;
    }
  }
  KLOG_INFO << "Breakpad initialized (dumping to " << dump_directory_ << ") "
            << "but not catching signals";
}

BreakPad::~BreakPad() {
  if (catching_signals_) FatalSignalDumper::Uninstall();
}

void BreakPad::OnFatalSignalDump(int fd, bool succeeded, void* self) {
  static_cast<BreakPad*>(self)->OnMinidumpWritten(MinidumpDescriptor(fd), succeeded);
}

bool BreakPad::OnMinidumpWritten(const MinidumpDescriptor&, bool succeeded) {
  // The text sections of the dump are appended here, before the hook.
  if (succeeded && after_dump_hook_) after_dump_hook_();
  return succeeded;
}

void BreakPad::CreateDump(const std::string& directory, int fd) {
  MinidumpDescriptor descriptor = fd > 0 ? MinidumpDescriptor(fd) : MinidumpDescriptor(directory);
  if (fd <= 0 && directory.empty()) {
    KLOG_ERROR << "Minidump not written: neither a dump directory nor an open file was given";
    OnMinidumpWritten(descriptor, false);
    return;
  }
  WriteMinidump(descriptor, [this](const MinidumpDescriptor& written, bool succeeded) {
    return OnMinidumpWritten(written, succeeded);
  });
}

void BreakPad::WriteMinidumpNow() {
  if (!dump_directory_.empty()) {
    CreateDump(dump_directory_, -1);
    return;
  }
  std::error_code error;
  const std::filesystem::path temporary = std::filesystem::temp_directory_path(error);
  if (error) return;
  std::random_device random("default");
  std::string path;
  int fd = -1;
  // A planted file or link takes the name: draw another.
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    const uint32_t number = static_cast<uint32_t>(random()) >> 1;
    path = (temporary /
            ("kelvane-client-" + std::to_string(GetPid()) + "-" + std::to_string(number) + ".dmp"))
               .string();
    fd = CreateExclusiveDumpFile(AT_FDCWD, path.c_str());
    if (fd < 0 && fd != -EEXIST) break;
  }
  if (fd < 0) {
    KLOG_ERROR << "Minidump not written: cannot create " << QuotedPath(path) << ": "
               << std::error_code(-fd, std::generic_category()).message();
    OnMinidumpWritten(MinidumpDescriptor(fd), false);
    return;
  }
  bool written = false;
  MinidumpDescriptor descriptor(fd);
  WriteMinidump(descriptor, [&](const MinidumpDescriptor& done, bool succeeded) {
    written = succeeded;
    return OnMinidumpWritten(done, succeeded);
  });
  close(fd);
  if (written) {
    KLOG_ERROR << "Dumped minidump to " << QuotedPath(path)
               << " . You have to manually send it to Kelvane for analysis.";
  }
}

}  // namespace kelvane

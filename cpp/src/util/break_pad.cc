/*
 * Writes minidumps of the running process and appends a readable block of text to them: version
 * and environment as JSON, status pages and the stack. The constructor settles the dump directory
 * first; the uploader and the signal handler are set up only once it has passed its check. Fatal
 * signals, CreateDump and WriteMinidumpNow report their outcome through OnMinidumpWritten, which
 * adds the block and then runs the after-dump hook. An empty dump_directory_ sends
 * WriteMinidumpNow to a fresh file in the temporary directory. DumpBlockWriter counts the bytes of
 * the block, so that sections are cut as its bound nears.
 */
#include "util/break_pad.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <system_error>
#include <utility>
#include <vector>

#include "base/backtrace.h"
#include "base/host_info.h"
#include "base/process_util.h"
#include "base/version.h"
#include "util/dump_directory.h"
#include "util/fatal_signal_dumper.h"
#include "util/logging.h"
#include "util/minidump_text.h"
#include "util/status_server.h"
#include "time/clock.h"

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

constexpr char kBlockStartLine[] = "=============== KELVANE_SPECIFIC_SECTION ===============";
constexpr char kSectionEndLine[] = "=============== KELVANE_SECTION_END ===============";
constexpr char kSectionTruncatedLine[] = "[section truncated]";
// Room kept back from the block's bound for the marker lines of the sections that follow.
constexpr size_t kBlockMarkerReserve = 4096;

// The page sections, in block order; the stack section goes after the first five.
struct DumpPageSection {
  // The label in the section's marker line; `uri` is the path asked of the status server.
  const char* name;
  const char* uri;
};
constexpr DumpPageSection kPageSectionsBeforeStack[] = {
    {"log.json", "/log/json/10000/raw"}, {"metrics.html", "/metrics"},
    {"metrics.prometheus", "/prometheus"}, {"constants.html", "/constants"},
    {"threadpools.html", "/pools"}};
constexpr DumpPageSection kPageSectionsAfterStack[] = {
    {"rpc_statuspage.html", "/rpc"}, {"oft.html", "/oft"}, {"resolver.html", "/resolver"},
    {"timer.html", "/timer"}, {"connections.html", "/connections"}, {"jemalloc.txt", "/jemalloc"},
    {"nfs.html", "/nfs"}};

// The file path the last block was appended to, process-wide: a dump library that reports
// one file twice gets one block. Never destroyed; a dump may run while the process exits.
struct RememberedDumpPath {
  std::mutex mutex;
  std::string path;  // guarded by mutex
};
RememberedDumpPath& LastAppendedDumpPath() {
  static RememberedDumpPath* const remembered = new RememberedDumpPath();
  return *remembered;
}

}  // namespace

std::string EscapeJsonString(const std::string& value) {
  std::string escaped;
  escaped.reserve(value.size());
  for (const char c : value) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the test for control
    // characters below; as unsigned they are copied unchanged, which keeps UTF-8 text whole.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        escaped += "\\\"";
        break;
      case '\\':
        escaped += "\\\\";
        break;
      case '\n':
        escaped += "\\n";
        break;
      case '\r':
        escaped += "\\r";
        break;
      case '\t':
        escaped += "\\t";
        break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          char code[8];
          snprintf(code, sizeof(code), "\\u%04x", byte);
          escaped += code;
        } else {
          escaped += c;
        }
    }
  }
  return escaped;
}

// Splits the text into words, hands them to the redaction of the dump's command line and joins the
// result with single spaces, so runs of white space collapse. "-Xmx1g  -Da=b" is passed on as two
// arguments in 13 bytes: 6 and 5 characters, each followed by a NUL.
std::string RedactOptionText(const std::string& options) {
  // The command-line rule works on NUL-separated arguments; a NUL also ends a word here.
  const auto is_separator = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == '\0';
  };
  std::string arguments;
  size_t words = 0;
  size_t position = 0;
  while (position < options.size()) {
    while (position < options.size() && is_separator(options[position])) ++position;
    if (position == options.size()) break;
    const size_t start = position;
    while (position < options.size() && !is_separator(options[position])) ++position;
    arguments.append(options, start, position - start);
    arguments += '\0';
    ++words;
  }
  // Room for every word to grow by a whole redacted value, plus one byte, which also keeps the
  // buffer non-empty when the text has no words.
  std::vector<char> redacted(arguments.size() + words * sizeof(minidump::kDumpRedactedValue) + 1);
  const size_t length = minidump::RedactDumpCommandLine(arguments.data(), arguments.size(),
                                                        redacted.data(), redacted.size());
  std::string joined;
  for (size_t i = 0; i < length; ++i) {
    if (redacted[i] != '\0') {
      joined += redacted[i];
    } else if (i + 1 < length) {
      // A NUL between arguments becomes a space; one in the last position is dropped, so the text
      // gets no trailing space.
      joined += ' ';
    }
  }
  return joined;
}

void DumpBlockWriter::WriteAll(const char* data, size_t size) {
  // Counted before writing and whether or not the write succeeds, so the room left depends on what
  // was asked for, not on what reached the file.
  written_ += size;
  while (size > 0) {
    const ssize_t n = write(fd_, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // what was written stays; the dump itself is already complete
    // write may take only part of the data; the loop goes on with the rest.
    data += n;
    size -= static_cast<size_t>(n);
  }
}

void DumpBlockWriter::WriteLine(const std::string& line) {
  WriteAll(line.data(), line.size());
  WriteAll("\n", 1);
}

// The bytes of content the next section may hold: the smaller of the section limit and what the
// block has left after the marker reserve. The comparison comes before the subtraction because
// size_t would wrap to a huge room once the block is past its bound.
size_t DumpBlockWriter::SectionRoom() const {
  const size_t block_room = written_ + kBlockMarkerReserve >= kMaxDumpBlockBytes
                                ? 0
                                : kMaxDumpBlockBytes - kBlockMarkerReserve - written_;
  return std::min(kMaxDumpSectionBytes, block_room);
}

void DumpBlockWriter::WriteSection(const std::string& name, const std::string& content) {
  WriteLine("=============== KELVANE_SECTION: " + name + " ===============");
  // Asked for after the header line is written, so that line is already counted. Content of
  // exactly `room` bytes still fits uncut.
  const size_t room = SectionRoom();
  if (content.size() <= room) {
    WriteAll(content.data(), content.size());
    WriteAll("\n", 1);
  } else {
    WriteAll(content.data(), room);
    WriteAll("\n", 1);
    WriteLine(kSectionTruncatedLine);
  }
  WriteLine(kSectionEndLine);
}

bool IsBreakpadEnabled() {
  // Only the presence of the variable counts: set to an empty value, it disables too.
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
                   std::function<void()> after_dump_hook,
                   std::optional<MinidumpUploadSettings> upload_settings)
    : dump_directory_(std::move(dump_directory)),
      after_dump_hook_(std::move(after_dump_hook)),
      upload_enabled_(upload_enabled),
      os_name_(GetLinuxDistribution()) {
  // Returning here leaves the directory as given, unchecked, with no uploader and no signal
  // handler; WriteMinidumpNow can still be called.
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
    // The empty path is what makes WriteMinidumpNow choose a temporary file. Returning now also
    // keeps the uploader and the signal handler away from the refused directory.
    dump_directory_.clear();
    return;
  }
  if (upload_settings) {
    minidump_upload_ = std::make_unique<MinidumpUpload>(dump_directory_, upload_enabled,
                                                        std::move(*upload_settings));
  }
  if (catch_signals) {
    // `this` is handed over as the callback's context, so the object must outlive the installed
    // handler; the destructor uninstalls it.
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
  minidump_upload_.reset();
  // Only an instance whose own Install succeeded uninstalls, so destroying a temporary one built
  // without signal catching leaves another instance's handler in place.
  if (catching_signals_) FatalSignalDumper::Uninstall();
}

void BreakPad::SetUploadEnabled(bool enabled) {
  upload_enabled_.store(enabled);
  if (minidump_upload_) minidump_upload_->SetUploadEnabled(enabled);
}

// A static function, since the dumper calls back with a plain context pointer; `self` is the
// instance given to Install.
void BreakPad::OnFatalSignalDump(int fd, bool succeeded, void* self) {
  static_cast<BreakPad*>(self)->OnMinidumpWritten(MinidumpDescriptor(fd), succeeded);
}

// Returns whether the dump succeeded. A failed dump gets neither the block nor the hook.
bool BreakPad::OnMinidumpWritten(const MinidumpDescriptor& descriptor, bool succeeded) {
  if (!succeeded) return false;
  if (descriptor.IsDescriptor()) {
    // The block must start behind the dump, or it would overwrite it. A descriptor that cannot
    // seek gets no block, but the hook still runs.
    if (lseek(descriptor.fd(), 0, SEEK_END) >= 0) {
      DumpBlockWriter writer(descriptor.fd());
      WriteSections(&writer);
    }
  } else {
    {
      RememberedDumpPath& remembered = LastAppendedDumpPath();
      std::lock_guard<std::mutex> lock(remembered.mutex);
      // A repeated report ends here, without a second block or a second run of the hook. Only the
      // latest path is kept, so reports of A, B, A do not count the last one as a repeat.
      if (remembered.path == descriptor.path()) return true;
      remembered.path = descriptor.path();
    }
    // Without O_CREAT a vanished dump is not recreated, O_APPEND keeps its content, and O_NOFOLLOW
    // refuses a symbolic link in its place. If opening fails, only the block is lost.
    const int fd = open(descriptor.path().c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      DumpBlockWriter writer(fd);
      WriteSections(&writer);
      close(fd);
    }
  }
  if (after_dump_hook_) after_dump_hook_();
  return true;
}

void BreakPad::WriteSections(DumpBlockWriter* writer) {
  // Ends whatever binary data precedes it, so that the start marker stands on a line of its own.
  writer->WriteLine("");
  writer->WriteLine(kBlockStartLine);
  WriteBasicInformation(writer);
  for (const DumpPageSection& section : kPageSectionsBeforeStack) {
    AppendStatusPageSection(section.name, section.uri, writer);
  }
  writer->WriteSection("internal_stackdump.txt", DumpStackString());
  for (const DumpPageSection& section : kPageSectionsAfterStack) {
    AppendStatusPageSection(section.name, section.uri, writer);
  }
}

void BreakPad::WriteBasicInformation(DumpBlockWriter* writer) {
  std::string json = "{\"version\": \"" + EscapeJsonString(GetShortVersion()) + "\"";
  json += ",\"version-long\": \"" + EscapeJsonString(GetVersion()) + "\"";
  json += ",\"crash-date-ms\": \"" + std::to_string(Clock::Get()->GetRealtimeCoarseMillis()) +
          "\"";
  std::string environment = "{";
  for (const char* name : {"_JAVA_OPTIONS", "CLASSPATH", "JAVA_HOME"}) {
    const char* value = getenv(name);
    if (value == nullptr) continue;
    // The opening brace alone has size 1, so a comma is added only after a first entry, whichever
    // variables are unset.
    if (environment.size() > 1) environment += ",";
    // Java options often carry -D...password=...; a dump is sent away.
    environment += "\"" + std::string(name) + "\": \"" +
                   EscapeJsonString(RedactOptionText(value)) + "\"";
  }
  environment += "}";
  json += ",\"env\": " + environment;
  const std::pair<const char*, const std::string*> identity[] = {
      {"hostname", &hostname_},
      {"client-uuid", &client_uuid_},
      {"cluster-uuid", &cluster_uuid_},
      {"mount-point", &mount_point_}};
  for (const auto& [key, value] : identity) {
    // An identity value that is empty is left out of the JSON rather than written as an empty
    // string.
    if (value->empty()) continue;
    json += ",\"" + std::string(key) + "\": \"" + EscapeJsonString(*value) + "\"";
  }
  json += ", \"os_name\": \"" + EscapeJsonString(os_name_) + "\"}";
  writer->WriteSection("basic_information.json", json);
}

void BreakPad::AppendStatusPageSection(const std::string& name, const std::string& uri,
                                       DumpBlockWriter* writer) {
  // Without a status server the page sections are missing altogether, markers included; the basic
  // information and the stack remain.
  if (status_server_ == nullptr) return;
  if (writer->SectionRoom() == 0) {
    // The block is full: the page is not rendered at all.
    writer->WriteSection(name, std::string(1, ' '));
    return;
  }
  std::string content_type;
  writer->WriteSection(name, status_server_->HandleRequest(uri, &content_type));
}

void BreakPad::CreateDump(const std::string& directory, int fd) {
  // A descriptor above 0 wins over the directory; 0 and negative values mean that none was given.
  // The descriptor is not closed here and stays the caller's.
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
  if (error) {
    KLOG_ERROR << "Minidump not written: no temporary directory: " << error.message();
    OnMinidumpWritten(MinidumpDescriptor(-1), false);
    return;
  }
  std::random_device random("default");
  std::string path;
  int fd = -1;
  // A planted file or link takes the name: draw another.
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    // The shift leaves 31 bits, so the number in the name is at most 2147483647.
    const uint32_t number = static_cast<uint32_t>(random()) >> 1;
    path = (temporary /
            ("kelvane-client-" + std::to_string(GetPid()) + "-" + std::to_string(number) + ".dmp"))
               .string();
    fd = CreateExclusiveDumpFile(AT_FDCWD, path.c_str());
    // Only a taken name is worth another draw; any other error ends the loop, and `fd` keeps the
    // negative errno for the message below.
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
  // The callback holds references to locals and appends the block through this same descriptor, so
  // it has to run before WriteMinidump returns and before the close.
  WriteMinidump(descriptor, [&](const MinidumpDescriptor& done, bool succeeded) {
    written = succeeded;
    return OnMinidumpWritten(done, succeeded);
  });
  close(fd);
  // Names the file only after a successful dump, since dumps in the temporary directory have to be
  // sent by hand.
  if (written) {
    KLOG_ERROR << "Dumped minidump to " << QuotedPath(path)
               << " . You have to manually send it to Kelvane for analysis.";
  }
}

}  // namespace kelvane

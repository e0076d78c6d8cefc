// `BreakPad`: the crash-dump facility of one client. It decides whether crash reporting is on
// in this process, owns the private dump directory, writes minidumps on demand (and, when
// asked, from fatal-signal handlers), and carries the client's identity for the sections
// appended to every dump. Made by the JNI client bridge per adapter, or briefly by a SIGABRT
// handler; the client core holds a plain pointer. The setters and SetStatusServer take no
// lock and are called while the client is set up, before dumps are requested; dumps run on
// the calling thread and hold no lock of ours while pages render.
//
// After every dump a text block is appended to its file: a blank line, the block-start
// marker, then named sections (the client's identity as one JSON line, the status pages of
// the client, the writing thread's stack), each framed by a start and an end marker line.
// Each section holds at most kMaxDumpSectionBytes of content, the block at most
// kMaxDumpBlockBytes; a cut section ends with the line "[section truncated]".
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "util/minidump_upload.h"
#include "util/minidump_writer.h"

namespace kelvane {

class StatusServer;

// True unless "KELVANE_DISABLE_BREAKPAD" is set (to anything, even empty) or the build is
// not a release; logs why at Info when false.
bool IsBreakpadEnabled();

inline constexpr size_t kMaxDumpSectionBytes = size_t{8} << 20;
inline constexpr size_t kMaxDumpBlockBytes = size_t{32} << 20;

// `value` as the body of a JSON string: quote, backslash and control characters escaped.
std::string EscapeJsonString(const std::string& value);

// A space-separated option text (as in "_JAVA_OPTIONS") with the value of every secret
// option ("-D<name>=", "--<name>=", the word after a bare secret "--<name>") replaced by
// "<redacted>"; words are joined by single spaces.
std::string RedactOptionText(const std::string& options);

// Writes the dump block's pieces to a descriptor as they are made, so that what was written
// stays when a later section hangs; keeps the section and block bounds. Not thread-safe.
class DumpBlockWriter {
 public:
  explicit DumpBlockWriter(int fd) : fd_(fd) {}
  // The section-start line, `content` (cut to the bounds) and a line feed, the end line.
  void WriteSection(const std::string& name, const std::string& content);
  // A marker or other line, with its line feed.
  void WriteLine(const std::string& line);
  // Content bytes a section may still hold: its own bound or what is left of the block's.
  size_t SectionRoom() const;

 private:
  void WriteAll(const char* data, size_t size);

  const int fd_;
  size_t written_ = 0;
};

class BreakPad {
 public:
  // `dump_directory` empty: the home directory's ".kelvane/minidumps". With crash reporting
  // on, the directory is created 0700 (with its parents); an existing one that is not
  // private is refused with an Error line, and dumps then go to the temporary directory.
  // `catch_signals`: dump from fatal-signal handlers too. `after_dump_hook` runs after each
  // dump's sections. With `upload_settings` and a private dump directory, the dumps stored
  // there are sent to the crash-report store (`MinidumpUpload`).
  BreakPad(std::string dump_directory, bool upload_enabled, bool catch_signals,
           std::function<void()> after_dump_hook,
           std::optional<MinidumpUploadSettings> upload_settings = std::nullopt);
  ~BreakPad();
  BreakPad(const BreakPad&) = delete;
  BreakPad& operator=(const BreakPad&) = delete;

  // Writes a dump now: into the dump directory, or without one into
  // "<tmp>/kelvane-client-<pid>-<n>.dmp" with an Error line telling to send it by hand.
  void WriteMinidumpNow();
  // Writes one dump into `fd` when it is above 0, else into a new file of `directory`. With
  // neither, reports failure to the callback and logs it.
  void CreateDump(const std::string& directory, int fd);
  // The completion callback of every dump of this object: appends the block to the dump's
  // file (a descriptor's at its end) and runs the hook. Returns `succeeded`; a file path
  // that the previous append already served gets nothing more. Takes the lock of the
  // remembered path only around its comparison.
  bool OnMinidumpWritten(const MinidumpDescriptor& descriptor, bool succeeded);
  // The whole block.
  void WriteSections(DumpBlockWriter* writer);
  // The "basic_information.json" section: versions, time, the Java variables (secret
  // options redacted), identity fields set and the OS name, every value escaped.
  void WriteBasicInformation(DumpBlockWriter* writer);
  // One section holding the page at `uri` as the status server renders it; nothing without
  // a status server.
  void AppendStatusPageSection(const std::string& name, const std::string& uri,
                               DumpBlockWriter* writer);

  void SetStatusServer(StatusServer* status_server) { status_server_ = status_server; }
  void SetClientUuid(std::string uuid) { client_uuid_ = std::move(uuid); }
  void SetClusterUuid(std::string uuid) { cluster_uuid_ = std::move(uuid); }
  void SetHostname(std::string hostname) { hostname_ = std::move(hostname); }
  void SetMountPoint(std::string mount_point) { mount_point_ = std::move(mount_point); }
  // Switches the upload of stored dumps; the next dump a scan reaches sees it.
  void SetUploadEnabled(bool enabled);

  const std::string& dump_directory() const { return dump_directory_; }
  bool catching_signals() const { return catching_signals_; }
  bool upload_enabled() const { return upload_enabled_.load(); }
  StatusServer* status_server() const { return status_server_; }
  const std::string& hostname() const { return hostname_; }
  const std::string& client_uuid() const { return client_uuid_; }
  const std::string& cluster_uuid() const { return cluster_uuid_; }
  const std::string& mount_point() const { return mount_point_; }
  const std::string& os_name() const { return os_name_; }
  // The upload of stored dumps; null without upload settings or a private dump directory.
  MinidumpUpload* minidump_upload() const { return minidump_upload_.get(); }

 private:
  static void OnFatalSignalDump(int fd, bool succeeded, void* self);

  std::string dump_directory_;  // empty: no dump directory in use
  bool catching_signals_ = false;
  std::function<void()> after_dump_hook_;
  StatusServer* status_server_ = nullptr;
  // Read by the upload's timer thread.
  std::atomic<bool> upload_enabled_;
  std::string hostname_;
  std::string client_uuid_;
  std::string cluster_uuid_;
  std::string mount_point_;
  std::string os_name_;
  // Destroyed first (the destructor resets it): its scans read the dump directory.
  std::unique_ptr<MinidumpUpload> minidump_upload_;
};

}  // namespace kelvane

// Logging, the journal and host facts of the Java class Bridge: a Java service sets up the
// process's logging with its own journal fields, writes its own records to the journal, reads
// the journal back for display and asks a few facts of the host. Every export runs on the
// calling Java thread and starts no thread; a null string argument is an
// IllegalArgumentException, never a crash.
// Our records carry exactly the fields written below, no source location.
#define SD_JOURNAL_SUPPRESS_LOCATION
#include <jni.h>
#include <sys/statvfs.h>
#include <sys/uio.h>
#include <systemd/sd-id128.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "base/host_info.h"
#include "base/process_util.h"
#include "base/version.h"
#include "jni_frame.h"
#include "util/abort_dump_handler.h"
#include "util/break_pad.h"
#include "util/log_buffer.h"
#include "util/logging.h"

namespace kelvane {
namespace {

// The service's journal fields, each a whole "NAME=value" field. A set is never changed and
// never freed: `logToJournald` reads the current one without a lock while a later
// `initializeLogging` may publish another.
struct ServiceJournalFields {
  std::string service_type;
  std::string service_uuid;
  std::string syslog_identifier;
};

std::atomic<const ServiceJournalFields*>& CurrentServiceJournalFields() {
  static std::atomic<const ServiceJournalFields*> fields{
      new ServiceJournalFields{"KELVANE_SERVICE_TYPE=java", "KELVANE_SERVICE_UUID=not-available",
                               "SYSLOG_IDENTIFIER=kelvane-service"}};
  return fields;
}

// Takes a string argument; a null one leaves an IllegalArgumentException naming it.
std::optional<std::string> RequiredString(JNIEnv* env, jstring text, const char* name) {
  if (text == nullptr) {
    ThrowIllegalArgumentException(env, std::string(name) + " is null");
    return std::nullopt;
  }
  std::optional<std::string> value = JStringToString(env, text);
  if (!value) ThrowIllegalArgumentException(env, std::string(name) + " cannot be read");
  return value;
}

std::string LowerCased(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

void InitializeLogging(const std::string& service_type, const std::string& service_uuid,
                       bool log_to_stdout, const std::string& log_file, int log_level) {
  if (IsBreakpadEnabled()) InstallAbortDumpHandler();
  const std::string type = LowerCased(service_type);
  CurrentServiceJournalFields().store(new ServiceJournalFields{
      "KELVANE_SERVICE_TYPE=" + type, "KELVANE_SERVICE_UUID=" + service_uuid,
      "SYSLOG_IDENTIFIER=kelvane-" + type});
  util::LogBuffer::SetServiceUuid(service_uuid);
  Logging::Get()->SetLogHook(util::LogBuffer::Get());
  Logging::Get()->InitializeIfNeeded(log_to_stdout, log_file, /*mount_point=*/"", service_uuid,
                                     type);
  Logging::Get()->SetLogLevel(log_level);
}

// "MESSAGE=" + a Java string's modified UTF-8, read straight into our memory: inline for
// short messages, else on the heap.
class JavaMessageField {
 public:
  JavaMessageField(JNIEnv* env, jstring text) {
    static constexpr std::string_view kName = "MESSAGE=";
    const jsize characters = env->GetStringLength(text);
    const size_t size = kName.size() + static_cast<size_t>(env->GetStringUTFLength(text));
    // One byte more: the JVM ends the text it writes with a NUL.
    char* data = size + 1 <= sizeof(inline_) ? inline_ : (heap_.resize(size + 1), heap_.data());
    std::memcpy(data, kName.data(), kName.size());
    env->GetStringUTFRegion(text, 0, characters, data + kName.size());
    vector_ = {data, size};
  }
  JavaMessageField(const JavaMessageField&) = delete;
  JavaMessageField& operator=(const JavaMessageField&) = delete;
  const iovec& vector() const { return vector_; }

 private:
  char inline_[512];
  std::string heap_;
  iovec vector_;
};

// "<name><decimal value>" into `buffer`; its length.
size_t FormatDecimalField(char (&buffer)[32], const char* name, long long value) {
  const int length = std::snprintf(buffer, sizeof(buffer), "%s%lld", name, value);
  return length < 0 ? 0 : std::min(static_cast<size_t>(length), sizeof(buffer) - 1);
}

// One record, every field handed over as data: '%' in a message or a field is no format.
void LogToJournald(int priority, const JavaMessageField& message) {
  const ServiceJournalFields* fields = CurrentServiceJournalFields().load();
  static const std::string* const version_field =
      new std::string("KELVANE_VERSION=" + GetVersion());
  static const std::string* const short_version_field =
      new std::string("KELVANE_SHORT_VERSION=" + GetShortVersion());
  static constexpr char kSoftwareField[] = "SOFTWARE=kelvane";
  char priority_field[32];
  const size_t priority_length = FormatDecimalField(priority_field, "PRIORITY=", priority);
  char tid_field[32];
  const size_t tid_length = FormatDecimalField(tid_field, "TID=", internal::LogThreadId());
  auto vector_of = [](const std::string& field) {
    return iovec{const_cast<char*>(field.data()), field.size()};
  };
  std::array<iovec, 9> vectors = {
      message.vector(),
      iovec{priority_field, priority_length},
      vector_of(fields->service_type),
      vector_of(fields->service_uuid),
      vector_of(fields->syslog_identifier),
      vector_of(*version_field),
      vector_of(*short_version_field),
      iovec{const_cast<char*>(kSoftwareField), sizeof(kSoftwareField) - 1},
      iovec{tid_field, tid_length},
  };
  // Parenthesised: never the location-adding macro, whichever file included the header first.
  (sd_journal_sendv)(vectors.data(), static_cast<int>(vectors.size()));
}

std::string JournalctlContent(const std::string& request, bool html) {
  util::LogBuffer* log_page = util::LogBuffer::Get();
  // The view escapes every journal line it shows.
  const std::string content = log_page->RenderJournal(request, html);
  if (!html || content.empty()) return content;
  return log_page->RenderPage("<div class=\"journalctl\">" + content + "</div>");
}

std::string MachineUuid() {
  sd_id128_t id;
  if (sd_id128_get_machine(&id) < 0) return "";
  char text[SD_ID128_STRING_MAX];
  return sd_id128_to_string(id, text);
}

// The 112-byte statvfs record of x86-64 Linux, unchanged; nothing on failure.
std::optional<std::string> StatvfsRecord(const std::string& path) {
  static_assert(sizeof(struct statvfs) == 112, "the Java side reads the x86-64 layout");
  // A NUL would cut the path short and answer for another file.
  if (path.find('\0') != std::string::npos) return std::nullopt;
  struct statvfs record;
  std::memset(&record, 0, sizeof(record));
  if (statvfs(path.c_str(), &record) != 0) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(&record), sizeof(record));
}

}  // namespace
}  // namespace kelvane

extern "C" JNIEXPORT void JNICALL Java_com_kelvane_bridge_Bridge_initializeLogging(
    JNIEnv* env, jclass, jstring service_type, jstring service_uuid, jboolean log_to_stdout,
    jstring log_file, jint log_level) {
  using namespace kelvane;
  RunJniExport("initializeLogging", [&] {
    std::optional<std::string> type = RequiredString(env, service_type, "serviceType");
    if (!type) return;
    std::optional<std::string> uuid = RequiredString(env, service_uuid, "serviceUuid");
    if (!uuid) return;
    std::optional<std::string> file = RequiredString(env, log_file, "logFile");
    if (!file) return;
    InitializeLogging(*type, *uuid, log_to_stdout != JNI_FALSE, *file, log_level);
  });
}

// The two middle strings are the Java caller's and are not written.
extern "C" JNIEXPORT void JNICALL Java_com_kelvane_bridge_Bridge_logToJournald(JNIEnv* env, jclass,
                                                                               jint priority,
                                                                               jstring, jstring,
                                                                               jstring message) {
  using namespace kelvane;
  RunJniExport("logToJournald", [&] {
    if (message == nullptr) {
      ThrowIllegalArgumentException(env, "message is null");
      return;
    }
    LogToJournald(priority, JavaMessageField(env, message));
  });
}

extern "C" JNIEXPORT jstring JNICALL Java_com_kelvane_bridge_Bridge_getJournalctlContent(
    JNIEnv* env, jclass, jstring request, jboolean html) {
  using namespace kelvane;
  return RunJniExport("getJournalctlContent", static_cast<jstring>(nullptr), [&]() -> jstring {
    std::optional<std::string> options = RequiredString(env, request, "request");
    if (!options) return nullptr;
    return NewJavaString(env, JournalctlContent(*options, html != JNI_FALSE));
  });
}

extern "C" JNIEXPORT jstring JNICALL Java_com_kelvane_bridge_Bridge_getMachineUuid(JNIEnv* env,
                                                                                   jclass) {
  using namespace kelvane;
  return RunJniExport("getMachineUuid", static_cast<jstring>(nullptr),
                      [&] { return NewJavaString(env, MachineUuid()); });
}

extern "C" JNIEXPORT jboolean JNICALL Java_com_kelvane_bridge_Bridge_isSystemdActive(JNIEnv*,
                                                                                     jclass) {
  return kelvane::IsSystemdActive() ? JNI_TRUE : JNI_FALSE;
}

extern "C" JNIEXPORT jlong JNICALL Java_com_kelvane_bridge_Bridge_getKernelClockTickRate(JNIEnv*,
                                                                                         jclass) {
  return static_cast<jlong>(sysconf(_SC_CLK_TCK));
}

extern "C" JNIEXPORT jstring JNICALL Java_com_kelvane_bridge_Bridge_getOsNameAndVersion(JNIEnv* env,
                                                                                        jclass) {
  using namespace kelvane;
  return RunJniExport("getOsNameAndVersion", static_cast<jstring>(nullptr),
                      [&] { return NewJavaString(env, GetLinuxDistribution()); });
}

extern "C" JNIEXPORT jbyteArray JNICALL
Java_com_kelvane_bridge_Bridge_internalStatvfs(JNIEnv* env, jclass, jstring path) {
  using namespace kelvane;
  return RunJniExport("internalStatvfs", static_cast<jbyteArray>(nullptr), [&]() -> jbyteArray {
    std::optional<std::string> text = RequiredString(env, path, "path");
    if (!text) return nullptr;
    std::optional<std::string> record = StatvfsRecord(*text);
    if (!record) return nullptr;
    jbyteArray array = env->NewByteArray(static_cast<jsize>(record->size()));
    if (array == nullptr) return nullptr;
    env->SetByteArrayRegion(array, 0, static_cast<jsize>(record->size()),
                            reinterpret_cast<const jbyte*>(record->data()));
    return array;
  });
}

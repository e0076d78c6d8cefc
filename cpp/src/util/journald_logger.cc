/*
 * Turns each log record into "NAME=value" fields and hands them to the system journal in one
 * sd_journal_sendv call. The constructor joins the strings that stay the same, while Log builds
 * the rest in local buffers and gathers pointers to both kinds in one iovec array. That array owns
 * no text, so each buffer it points at has to live until the send has returned.
 */
#include "util/journald_logger.h"

#define SD_JOURNAL_SUPPRESS_LOCATION
#include <sys/uio.h>
#include <systemd/sd-journal.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>

#include "base/version.h"
#include "util/logging.h"

namespace kelvane {
namespace {

// The names end in '=' because Field and CategoryField join name and value with nothing between
// them.
constexpr std::string_view kCategoryName = "KELVANE_CATEGORY=";
constexpr std::string_view kUnknownCategory = "KELVANE_CATEGORY=unknown";
constexpr std::string_view kMessageName = "MESSAGE=";
constexpr std::string_view kSoftware = "SOFTWARE=kelvane";
constexpr std::string_view kDumpedObjectsName = "DUMPED_OBJECTS_JSON=";
// Indexed directly by level, so entry N must read "PRIORITY=N"; Log lets only 0 to 6 reach it.
constexpr std::string_view kPriorities[] = {"PRIORITY=0", "PRIORITY=1", "PRIORITY=2",
                                            "PRIORITY=3", "PRIORITY=4", "PRIORITY=5",
                                            "PRIORITY=6"};

// The name of the directory that holds the source file; none when the path has fewer than
// two levels.
std::optional<std::string_view> Category(const char* file) {
  // A null file becomes an empty path, which has no slash and so no category.
  const std::string_view path = file == nullptr ? std::string_view() : std::string_view(file);
  const size_t last = path.rfind('/');
  if (last == std::string_view::npos) return std::nullopt;
  // "src/util/a.cc" gives the directory "src/util" and then "util"; "util/a.cc" gives "util",
  // which has no further slash, so there is no category.
  const std::string_view directory = path.substr(0, last);
  const size_t parent = directory.rfind('/');
  if (parent == std::string_view::npos) return std::nullopt;
  return directory.substr(parent + 1);
}

// A "NAME=value" field assembled on the stack when it fits, on the heap otherwise.
class Field {
 public:
  Field(std::string_view name, std::string_view value) {
    const size_t size = name.size() + value.size();
    // The comma expression resizes the heap string before its data pointer is taken. A field of
    // exactly 512 bytes still fits inline.
    char* data = size <= sizeof(inline_) ? inline_ : (heap_.resize(size), heap_.data());
    std::memcpy(data, name.data(), name.size());
    // An empty view may hold a null pointer, which memcpy must never be given.
    if (!value.empty()) std::memcpy(data + name.size(), value.data(), value.size());
    vector_ = {data, size};
  }
  // vector_ may point into this object's own inline_ array, so a copy would refer to the source's
  // buffer.
  Field(const Field&) = delete;
  Field& operator=(const Field&) = delete;
  const struct iovec& vector() const { return vector_; }

 private:
  char inline_[512];
  std::string heap_;
  struct iovec vector_;
};

// Writes the decimal digits of `value` at buffer + length; returns the new length.
size_t AppendDecimal(char* buffer, size_t length, int value) {
  char digits[16];
  char* end = digits + sizeof(digits);
  char* p = end;
  // The smallest int has no positive counterpart, so the sign is removed in unsigned arithmetic:
  // -2147483648 becomes 2147483648 without overflow.
  const unsigned bits = static_cast<unsigned>(value);
  unsigned magnitude = value < 0 ? 0u - bits : bits;
  // Digits come out lowest first and are therefore stored backwards from the end: 305 stores 5, 0,
  // 3. Testing after the first pass makes 0 yield one digit.
  do {
    *--p = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (value < 0) *--p = '-';
  std::memcpy(buffer + length, p, static_cast<size_t>(end - p));
  return length + static_cast<size_t>(end - p);
}

// The cast is there because iovec has no const base pointer; the text is only read for sending.
struct iovec Vector(std::string_view text) {
  return {const_cast<char*>(text.data()), text.size()};
}

}  // namespace

JournaldLogger::JournaldLogger(const std::string& service_type, const std::string& service_uuid,
                               const std::string& mount_point)
    : uuid_field_("KELVANE_SERVICE_UUID=" + service_uuid),
      mount_point_field_("KELVANE_MOUNTPOINT=" + mount_point),
      type_field_("KELVANE_SERVICE_TYPE=" + service_type),
      identifier_field_("SYSLOG_IDENTIFIER=kelvane-" + service_type),
      version_field_("KELVANE_VERSION=" + GetVersion()),
      short_version_field_("KELVANE_SHORT_VERSION=" + GetShortVersion()) {}

std::string JournaldLogger::CategoryField(const char* file) {
  const std::optional<std::string_view> category = Category(file);
  if (!category) return std::string(kUnknownCategory);
  return std::string(kCategoryName) + std::string(*category);
}

void JournaldLogger::Log(int level, const char* file, const char*, int, const std::string&,
                         const std::string& message, const std::string& extra_json) {
  // Returns before any field is built, so dropped levels cost almost nothing.
  if (level >= 7) return;
  // Only the category, the message, the thread id and the stack are made per record; the
  // other fields were built with the logger.
  const std::optional<std::string_view> category = Category(file);
  // kUnknownCategory already contains its value, so an empty view is appended to it.
  const Field category_field(category ? kCategoryName : kUnknownCategory,
                             category.value_or(std::string_view()));
  const Field message_field(kMessageName, message);
  char tid_field[32] = "TID=";
  // Digits start at offset 4, right behind "TID=": thread id 1234 gives a length of 8. The array's
  // terminating zero is not needed, as the length is passed along.
  const size_t tid_length = AppendDecimal(tid_field, 4, internal::LogThreadId());
  char priority_field[32];
  std::string_view priority;
  if (level >= 0) {
    priority = kPriorities[level];
  } else {
    // A negative level would index before the table, so its text is formatted instead. The buffer
    // is declared outside this branch because priority keeps pointing into it.
    priority = std::string_view(
        priority_field, static_cast<size_t>(snprintf(priority_field, sizeof(priority_field),
                                                     "PRIORITY=%d", level)));
  }
  // Eleven entries are filled for every record and the twelfth only when there is extra JSON;
  // another field needs a larger array.
  std::array<struct iovec, 12> vectors;
  size_t count = 0;
  vectors[count++] = category_field.vector();
  vectors[count++] = message_field.vector();
  vectors[count++] = Vector(priority);
  vectors[count++] = Vector(mount_point_field_);
  vectors[count++] = Vector(uuid_field_);
  vectors[count++] = Vector(type_field_);
  vectors[count++] = Vector(identifier_field_);
  vectors[count++] = Vector(version_field_);
  vectors[count++] = Vector(short_version_field_);
  vectors[count++] = Vector(kSoftware);
  vectors[count++] = {tid_field, tid_length};
  // Declared outside the branch so that its characters still exist when the vectors are sent.
  std::string dumped;
  if (!extra_json.empty()) {
    dumped.reserve(kDumpedObjectsName.size() + extra_json.size());
    dumped.append(kDumpedObjectsName).append(extra_json);
    vectors[count++] = Vector(dumped);
  }
  sd_journal_sendv(vectors.data(), static_cast<int>(count));
}

}  // namespace kelvane

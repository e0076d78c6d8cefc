/*
 * Formats raw bytes as text in two ways: a dump in lines of sixteen bytes, and one unbroken run of
 * digits. The dump compares each full line with the sixteen bytes before it and collapses repeats,
 * carrying one flag from line to line to remember that a run is open.
 */
#include "base/hex_dump.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

namespace kelvane {
namespace {

constexpr int64_t kBytesPerLine = 16;

void AppendOffsetLabel(int64_t offset, std::string* out) {
  char label[32];
  // The offset is decimal, padded to five digits: 16 gives " 00016\t". Larger offsets simply widen
  // the label.
  const int n = std::snprintf(label, sizeof(label), " %05lld\t", static_cast<long long>(offset));
  out->append(label, static_cast<size_t>(n));
}

}  // namespace

std::string HexDumpLines(const void* data, int64_t length) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  const auto* bytes = static_cast<const unsigned char*>(data);
  std::string out;
  bool in_repeat_run = false;
  for (int64_t offset = 0; offset < length; offset += kBytesPerLine) {
    const int64_t line_length = std::min(kBytesPerLine, length - offset);
    const bool last_line = offset + line_length == length;
    const bool repeats =
        offset > 0 && line_length == kBytesPerLine &&
        std::memcmp(bytes + offset, bytes + offset - kBytesPerLine, kBytesPerLine) == 0;
    // For 64 equal bytes, offset 0 is printed in full, 16 writes "*", 32 writes nothing, and 48,
    // being last, writes only its label, which shows how far the run reached.
    if (repeats) {
      if (!in_repeat_run) {
        out += "*\n";
        in_repeat_run = true;
      }
      if (last_line) {
        AppendOffsetLabel(offset, &out);
      }
      continue;
    }
    in_repeat_run = false;
    AppendOffsetLabel(offset, &out);
    for (int64_t i = 0; i < line_length; ++i) {
      if (i > 0) {
        out += ' ';
      }
      out += kDigits[bytes[offset + i] >> 4];
      out += kDigits[bytes[offset + i] & 0x0F];
    }
    out += '\t';
    for (int64_t i = 0; i < line_length; ++i) {
      // Must be unsigned: isprint is undefined for negative values other than EOF.
      const unsigned char c = bytes[offset + i];
      out += std::isprint(c) ? static_cast<char>(c) : '.';
    }
    if (!last_line) {
      out += '\n';
    }
  }
  return out;
}

std::string ToHexString(const void* data, size_t length) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const auto* bytes = static_cast<const unsigned char*>(data);
  std::string out;
  out.reserve(2 * length);
  for (size_t i = 0; i < length; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0x0F];
  }
  return out;
}

}  // namespace kelvane

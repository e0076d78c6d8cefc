// Hexadecimal text of raw bytes for logs and diagnostics: `HexDumpLines`, sixteen bytes a line
// with offsets, a character column and repeated lines collapsed; `ToHexString`, one run of
// lower-case digits. Stateless; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kelvane {

// Lines of " OOOOO\tHH HH ...\tchars", joined by line feeds; a run of full lines equal to the
// one before is shown as "*" (ending in the run's offset label when it reaches the end).
std::string HexDumpLines(const void* data, int64_t length);

// The same over any view with `data()` and `size()`, such as a `BufferView`.
template <typename View>
requires requires(const View& view) {
  view.data();
  view.size();
}
std::string HexDumpLines(const View& view) {
  return HexDumpLines(static_cast<const void*>(view.data()), static_cast<int64_t>(view.size()));
}

// "01ab" for the bytes 0x01 0xAB; empty for no bytes.
std::string ToHexString(const void* data, size_t length);

}  // namespace kelvane

// `IterationCursor`: a readdir position as the metadata service hands it out with each readdir
// answer: the id of a directory or file followed by the file name at which the listing
// resumes. Network form: the id as 8 bytes, signed, big-endian, then the name's bytes (no
// terminator). An empty network form means "no position" (from the beginning, or the end).
// A value type; thread-compatible.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace kelvane {

inline constexpr size_t FILE_ID_SIZE = 8;

class IterationCursor {
 public:
  // The empty cursor: id -1, no name.
  IterationCursor() = default;
  IterationCursor(int64_t directory_id, std::string name);

  // Only for cursors that are not empty (fatal assertion "!empty()").
  int64_t directory_id() const;
  const std::string& name() const { return name_; }
  bool empty() const { return name_.empty(); }

 private:
  int64_t directory_id_ = -1;
  std::string name_;
};

// Decodes the network form. Empty input gives the empty cursor. The bytes come from the
// metadata service, so a non-empty form of FILE_ID_SIZE bytes or fewer is refused with a
// message (it names the length and the bytes in hexadecimal) instead of ending the process.
// The name part is returned unchanged, zero and non-UTF-8 bytes included.
std::expected<IterationCursor, std::string> FromNetworkIterationCursor(
    std::string_view network_iteration_cursor);

// The network form of (directory_id, name); the empty cursor gives an empty text. Used by
// the stand-in metadata service and the tests to build the service's cursors.
std::string ToNetworkIterationCursor(int64_t directory_id, std::string_view name);

}  // namespace kelvane

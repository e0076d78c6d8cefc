// Reads and writes through a FileHandle for tests, with the failure as text instead of an
// exception, and the text of the exception being handled.
#pragma once

#include <cstdint>
#include <limits>
#include <string>

namespace kelvane {
class FileHandle;
}  // namespace kelvane

namespace kelvane::testing {

// What a read or write through a handle returns when it threw.
inline constexpr int64_t kHandleIoThrew = std::numeric_limits<int64_t>::min();

// The text of the exception being handled (call inside a catch block).
std::string DescribeCurrentException();

// A synchronous write of `data` at `offset`: its result, or kHandleIoThrew with the text in
// *error (cleared otherwise; may be null).
int64_t WriteThroughHandle(FileHandle* handle, int64_t offset, const std::string& data, bool sync,
                           std::string* error);
// A synchronous read of `size` bytes at `offset` into *out (resized to `size`): its result, or
// kHandleIoThrew with the text in *error (cleared otherwise; may be null).
int64_t ReadThroughHandle(FileHandle* handle, int64_t offset, int64_t size, std::string* out,
                          std::string* error);

}  // namespace kelvane::testing

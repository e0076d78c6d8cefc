/*
 * Runs a FileHandle's read or write and turns whatever it throws into a sentinel return value plus
 * text. Both wrappers clear the error text first, then fill it from their catch block through
 * DescribeCurrentException, which rethrows the exception in flight to learn its type.
 */
#include "testing/file_handle_io.h"

#include <exception>

#include "cache/read_result.h"
#include "file/file_handle.h"

namespace kelvane::testing {

std::string DescribeCurrentException() {
  try {
    throw;
  } catch (const std::exception& e) {
    // An empty what() is replaced so that a caught failure never leaves the error text empty.
    return e.what()[0] == '\0' ? "unnamed error" : e.what();
  } catch (...) {
    return "unknown exception";
  }
}

int64_t WriteThroughHandle(FileHandle* handle, int64_t offset, const std::string& data, bool sync,
                           std::string* error) {
  if (error != nullptr) error->clear();
  try {
    return handle->Write(data.data(), Range(offset, static_cast<int64_t>(data.size())), sync,
                         /*pass_through=*/false, FileIoCallback());
  } catch (...) {
    if (error != nullptr) *error = DescribeCurrentException();
    return kHandleIoThrew;
  }
}

int64_t ReadThroughHandle(FileHandle* handle, int64_t offset, int64_t size, std::string* out,
                          std::string* error) {
  if (error != nullptr) error->clear();
  // Sized before the collector takes the buffer's address, since a later resize could move it.
  out->assign(static_cast<size_t>(size), '\0');
  ReadResultCollector collector(size, reinterpret_cast<uint8_t*>(out->data()));
  try {
    return handle->Read(collector.GetView(), Range(offset, size), FileIoCallback(),
                        /*block_marker=*/nullptr);
  } catch (...) {
    if (error != nullptr) *error = DescribeCurrentException();
    return kHandleIoThrew;
  }
}

}  // namespace kelvane::testing

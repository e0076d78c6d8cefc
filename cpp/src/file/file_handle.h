// `FileHandle`: what one open of a file gives its caller. Every operation on an open file
// enters the file layer through its handle; the handle checks the open's access mode and
// forwards to the file's shared state. Abstract; the file layer implements it. Owned by the
// caller of the open that returned it. One thread at a time per handle.
//
// Declared here with the operations the inode operations need; the file layer adds the rest.
#pragma once

#include <string>

#include "metadata/GlobalTypes.pb.h"

namespace kelvane {

class FileHandle {
 public:
  virtual ~FileHandle() = default;

  // Writes back what the handle's file holds dirty (writable handles only).
  virtual void Flush() = 0;
  // Ends the handle's use of the file; later calls other than destruction are invalid.
  virtual void Close() = 0;
  // The file's current size record as this client knows it.
  virtual pbrpc::OSDWriteResponse GetSizeRecord() = 0;
  // The client-side extended attribute `name` of the file: true with *value set when the
  // file layer knows the name, false (value empty) otherwise. May throw KelvaneException.
  virtual bool GetClientXattr(const std::string& name, std::string* value) = 0;
};

}  // namespace kelvane

// The freeze retry of the snapshotted file's reads, writes, syncs and flushes; included by
// the snapshotted file's sources only.
#pragma once

#include "file/snapshotted_file.h"

namespace kelvane {

// Placeholder: runs the operation once.
template <typename Operation>
auto SnapshottedFile::RunWithFreezeRetry(Operation&& operation) -> decltype(operation()) {
  return operation();
}

}  // namespace kelvane

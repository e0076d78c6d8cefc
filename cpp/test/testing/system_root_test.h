// A test fixture whose /proc and /sys reads (through util/system_metrics' root seam) see a
// fresh directory laid out like "/" instead of the real file system.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "testing/scoped_system_root.h"
#include "testing/scoped_temp_dir.h"

namespace kelvane::testing {

class SystemRootTest : public ::testing::Test {
 protected:
  SystemRootTest() : root_(dir_.path()) {}

  // Writes `content` to `system_path` (for example "/proc/meminfo") below the fake root,
  // creating the directories on the way.
  void Write(const std::string& system_path, const std::string& content);
  void MakeDirectory(const std::string& system_path);

  ScopedTempDir dir_;
  ScopedSystemRoot root_;
};

}  // namespace kelvane::testing

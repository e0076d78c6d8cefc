// A fresh directory under $TMPDIR (or /tmp) for one test, removed with everything in it when
// the object goes away. Owned by one test; not thread-safe.
#pragma once

#include <string>

namespace kelvane::testing {

class ScopedTempDir {
 public:
  ScopedTempDir();
  ~ScopedTempDir();
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;

  const std::string& path() const { return path_; }
  // Writes `content` to the file `name` inside the directory and returns the file's path.
  std::string WriteFile(const std::string& name, const std::string& content) const;
  // The whole content of the file at `path` (empty when it cannot be read).
  static std::string ReadFile(const std::string& path);

 private:
  std::string path_;
};

}  // namespace kelvane::testing

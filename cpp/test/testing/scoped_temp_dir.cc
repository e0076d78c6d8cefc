/*
 * Creates a uniquely named directory, offers binary file access for tests and deletes the tree on
 * destruction.
 */
#include "testing/scoped_temp_dir.h"

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace kelvane::testing {

ScopedTempDir::ScopedTempDir() {
  const char* base = getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                        "/kelvane_test_XXXXXX";
  // mkdtemp replaces the X characters in place, so it needs a writable, NUL-terminated buffer.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = buffer.data();
}

ScopedTempDir::~ScopedTempDir() {
  std::error_code ignored;
  // The error_code overload reports failures without throwing, which in a destructor would end the
  // program.
  std::filesystem::remove_all(path_, ignored);
}

std::string ScopedTempDir::WriteFile(const std::string& name, const std::string& content) const {
  std::string file_path = path_ + "/" + name;
  // Binary mode keeps the bytes as given; an existing file of that name is replaced.
  std::ofstream out(file_path, std::ios::binary);
  out << content;
  return file_path;
}

std::string ScopedTempDir::ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

}  // namespace kelvane::testing

// Loads a shared library at run time and looks up its functions by name, so that optional
// system libraries need only be present where they are used. The object owns its loader
// handle and releases it once when destroyed; after construction it may be used from any
// thread (lookups only read the handle).
#pragma once

namespace kelvane {

class DynamicLibrary {
 public:
  // Opens `path` with lazy binding; a bare file name is searched along the loader's path.
  // Throws std::runtime_error "Failed to load library <path>" when the loader refuses.
  explicit DynamicLibrary(const char* path);
  ~DynamicLibrary();

  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;

  // The address of the named symbol. Throws std::runtime_error "Failed to resolve function
  // <name>: <loader text>" when the library does not define it.
  void* Resolve(const char* function_name) const;

 private:
  void* handle_;
};

}  // namespace kelvane

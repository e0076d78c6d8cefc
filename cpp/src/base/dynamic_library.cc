#include "base/dynamic_library.h"

#include <dlfcn.h>

#include <stdexcept>
#include <string>

namespace kelvane {

DynamicLibrary::DynamicLibrary(const char* path) : handle_(dlopen(path, RTLD_LAZY)) {
  if (handle_ == nullptr) {
    // The loader's own text is left out on purpose: callers decide how loud a missing
    // optional library is.
    throw std::runtime_error(std::string("Failed to load library ") + (path ? path : ""));
  }
}

DynamicLibrary::~DynamicLibrary() { dlclose(handle_); }

void* DynamicLibrary::Resolve(const char* function_name) const {
  dlerror();  // The error state is per thread; clear what an earlier call left.
  void* address = dlsym(handle_, function_name);
  if (address == nullptr) {
    const char* error = dlerror();
    throw std::runtime_error(std::string("Failed to resolve function ") + function_name + ": " +
                             (error ? error : ""));
  }
  return address;
}

}  // namespace kelvane

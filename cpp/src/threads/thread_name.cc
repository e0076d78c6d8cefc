/*
 * Shortens the middle part of a name to fit the kernel's limit, then applies it to the calling
 * thread.
 */
#include "threads/thread_name.h"

#include <pthread.h>

#include "util/logging.h"

namespace kelvane {

int MaybeSetThreadName(const std::string& prefix, const std::string& name,
                       const std::string& suffix) {
  size_t prefix_suffix_len = prefix.size() + suffix.size();
  // Also keeps the unsigned subtraction below from wrapping.
  KCHECK(prefix_suffix_len < kMaxThreadNameLen);
  // With "K-tp-" and "3", 9 bytes of the name remain.
  std::string thread_name =
      prefix + name.substr(0, kMaxThreadNameLen - prefix_suffix_len) + suffix;
  return pthread_setname_np(pthread_self(), thread_name.c_str());
}

int MaybeSetThreadName(const std::string& name) { return MaybeSetThreadName("", name, ""); }

}  // namespace kelvane

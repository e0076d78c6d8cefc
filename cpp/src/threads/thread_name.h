// Kernel-visible names for the calling thread ("K-tp-default3"), cut to the 15 bytes the
// kernel keeps. Stateless; each call names only the calling thread.
#pragma once

#include <cstddef>
#include <string>

namespace kelvane {

// The longest thread name the kernel accepts, without the terminating zero byte.
inline constexpr size_t kMaxThreadNameLen = 15;

// Names the calling thread prefix + name + suffix, cutting only the name so that the whole
// fits in kMaxThreadNameLen bytes. Returns pthread_setname_np's result (0 or an error
// number). Prefix and suffix must leave room for at least one byte of the name (fatal
// otherwise).
int MaybeSetThreadName(const std::string& prefix, const std::string& name,
                       const std::string& suffix);
int MaybeSetThreadName(const std::string& name);

}  // namespace kelvane

// The fatal assertion of the cached objects whose printed condition is given as text: their
// conditions name accessors the code spells differently (a buffer view's holder, the
// reference count's value). Included by the cached objects' sources only.
#pragma once

#include "util/logging.h"

#define KCHECK_CACHED_OBJECT(condition, text)                                          \
  (__builtin_expect(static_cast<bool>(condition), 1))                                  \
      ? (void)0                                                                        \
      : ::kelvane::internal::LogVoidify() &                                            \
            ::kelvane::LogMessage(__FILE__, __func__, __LINE__, ::kelvane::kLogEmergency) \
                    .stream()                                                          \
                << "Assertion has failed " text ": "

// The operation frame of both POSIX adapters: one catch chain that turns every failure of the
// client core into a negative errno value (Linux numbering, which the RPC enum `POSIXErrno`
// shares), so that adapter operations never throw the program's exceptions at their callers.
//
// Mapping, first match wins:
//   EcErrorException        EAGAIN -> -11, else -5; Error line with the call chain
//   PosixErrorException     -errno, no log (errno 9999, "none", is -5 with an Error line);
//                           with `enoent_is_stale` answering true, ENOENT becomes -116
//   ErrorResponseException  counted; RETRY -11, ACCESS_DENIED -13, ENTITY_NOT_FOUND -2 (Info),
//                           MAJORITY_INACCESSIBLE -1, other -5 (Error)
//   KelvaneException        counted; -5 with an Error line
//   boost::exception        counted; -5 with an Error line (boost's diagnostic text)
//   std::bad_alloc          HandleUncaughtExceptionsAndMaybeExit: the process ends
//   std::exception          counted; -5 with an Error line
//   anything else           not caught: it leaves the operation
// "Counted" is "/client/application_errors". Stateless apart from that counter; thread-safe.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <type_traits>

namespace kelvane {

// The negative errno of `error` (rethrown and matched as above); `function` names the
// operation in log lines. Rethrows exceptions outside the program's family, boost and the
// standard library. `enoent_is_stale` may be empty.
int MapExceptionToErrno(const char* function, std::exception_ptr error,
                        const std::function<bool()>& enoent_is_stale = {});

// Runs `body` and returns its result, or the negative errno of what it threw.
template <typename Body>
auto RunInCatchChain(const char* function, Body&& body) -> std::invoke_result_t<Body&> {
  using Result = std::invoke_result_t<Body&>;
  try {
    return body();
  } catch (...) {
    return static_cast<Result>(MapExceptionToErrno(function, std::current_exception()));
  }
}

// As above, with the inode adapter's rule: an ENOENT becomes -ESTALE (and is counted in
// "/lowlevel/stale_filehandle_ops") when `enoent_is_stale` answers true.
template <typename Body>
auto RunInCatchChain(const char* function, const std::function<bool()>& enoent_is_stale,
                     Body&& body) -> std::invoke_result_t<Body&> {
  using Result = std::invoke_result_t<Body&>;
  try {
    return body();
  } catch (...) {
    return static_cast<Result>(
        MapExceptionToErrno(function, std::current_exception(), enoent_is_stale));
  }
}

// Caller input an operation cannot take (a null or empty path, a zero id, an unknown volume):
// logs an Error line naming `function` and throws PosixErrorException(EINVAL, `what`), which
// the chain returns as -22. Never used for the program's own invariants. Bodies pass the
// operation's name (the caller's __func__, taken outside the body's lambda).
[[noreturn]] void ThrowInvalidArgument(const char* function, const std::string& what);

// A service answer the operation cannot use (a stat without attributes, an empty entry name):
// throws KelvaneException(`what`), which the chain logs at Error and returns as -5.
[[noreturn]] void ThrowUnusableAnswer(const std::string& what);

}  // namespace kelvane

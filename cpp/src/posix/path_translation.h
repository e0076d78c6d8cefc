// How the path adapter turns a caller's path into the path it resolves: the caller's path is
// normalised on its own as an absolute path, so that it can never climb out of the adapter's
// prefix, and then placed below the prefix. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace kelvane {

// "/" followed by the path's components joined with "/": empty and "." components are
// skipped, ".." removes the last one. Relative inputs are taken from the root ("a/b" is
// "/a/b"); inputs without components give "/". Throws PosixErrorException(EINVAL)
// "Invalid path <input>" (NUL bytes shown as "\0") when ".." climbs above the root or the
// path holds a NUL byte.
std::string NormalizePath(std::string_view path);

// NormalizePath(prefix + "/" + NormalizePath(path)): with prefix "/sub", "/x/../y" is
// "/sub/y", "x" is "/sub/x" and "/.." throws; "/subx" can never be reached. Throws as
// NormalizePath.
std::string TranslatePath(const std::string& prefix, std::string_view path);

// TranslatePath for a path that is already NormalizePath's output (or "", taken as "/"),
// without normalising it again.
std::string TranslateNormalPath(const std::string& prefix, std::string normal);

}  // namespace kelvane

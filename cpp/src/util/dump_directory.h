// The file rules of dump directories: a private directory (created 0700; an existing one must
// belong to the effective user and be writable by nobody else), a cap on the unsent dumps it
// holds, and dump files created exclusively (0600, never through a symbolic link, checked to
// be a regular file of ours). The functions that take descriptors are async-signal-safe so
// that a fatal-signal handler can use them. Stateless; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kelvane {

// A directory holding this many unsent dumps (".dmp" files) or bytes takes no new dump.
inline constexpr int kMaxUnsentDumps = 32;
inline constexpr uint64_t kMaxUnsentDumpBytes = uint64_t{1} << 30;

enum class DumpDirectoryState { kPrivate, kNotPrivate, kNotCreated };

struct DumpDirectoryCheck {
  DumpDirectoryState state = DumpDirectoryState::kNotCreated;
  std::string error;  // the reason, for the two failures
};

// Creates `path` with its missing parents (each 0700), or accepts an existing directory that
// is private. Follows a symbolic link at the path itself (a user may point it elsewhere), but
// what it reaches must be private.
DumpDirectoryCheck EnsurePrivateDumpDirectory(const std::string& path);

// Opens `path` as a directory and checks that it is private; -errno otherwise (-EPERM for a
// directory that is not private).
int OpenPrivateDumpDirectory(const char* path);

// Counts the unsent dumps in the directory open at `directory_fd`. False when it cannot be
// read.
bool CountUnsentDumps(int directory_fd, int* count, uint64_t* bytes);

// Creates `name` in the directory open at `directory_fd` (AT_FDCWD for a path) for reading
// and writing, with O_EXCL and O_NOFOLLOW and mode 0600, and checks that it is a regular file
// owned by the effective user. The descriptor, or -errno (-EEXIST: draw another name).
int CreateExclusiveDumpFile(int directory_fd, const char* name);

// A fresh random UUID (version 4) plus ".dmp", NUL-terminated, into `out` (41 bytes).
// False when the kernel's random source fails.
bool FormatRandomDumpName(char* out);
inline constexpr size_t kDumpNameBytes = 41;

}  // namespace kelvane

/*
 * Creates, checks and opens a dump directory that belongs to our effective user and is not
 * writable by group or others, counts the dumps in a directory, and creates dump files under names
 * that can be drawn at random. The functions that take a directory descriptor work relative to it,
 * so they stay with the directory that was opened even if its path is later renamed or replaced.
 */
#include "util/dump_directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace kelvane {

namespace {

bool IsPrivateDirectory(const struct stat& status) {
  return S_ISDIR(status.st_mode) && status.st_uid == geteuid() &&
         (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::string NotPrivateReason(const std::string& path, const struct stat& status) {
  if (!S_ISDIR(status.st_mode)) return path + " is not a directory";
  if (status.st_uid != geteuid()) {
    return path + " belongs to uid " + std::to_string(status.st_uid) + ", not to us";
  }
  return path + " is writable by group or others";
}

}  // namespace

DumpDirectoryCheck EnsurePrivateDumpDirectory(const std::string& path) {
  DumpDirectoryCheck check;
  if (path.empty()) {
    check.error = "empty path";
    return check;
  }
  // Create each missing component 0700; existing ones are left as they are.
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string prefix = slash == std::string::npos ? path : path.substr(0, slash);
    // A plain file of that name also gives EEXIST; the next mkdir or the final type test then
    // fails.
    if (!prefix.empty() && mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
      check.error = std::error_code(errno, std::generic_category()).message();
      return check;
    }
    if (slash == std::string::npos) break;
  }
  struct stat status;
  if (stat(path.c_str(), &status) != 0) {
    check.error = std::error_code(errno, std::generic_category()).message();
    return check;
  }
  if (!IsPrivateDirectory(status)) {
    check.state = DumpDirectoryState::kNotPrivate;
    check.error = NotPrivateReason(path, status);
    return check;
  }
  check.state = DumpDirectoryState::kPrivate;
  return check;
}

int OpenPrivateDumpDirectory(const char* path) {
  const int fd =
      static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd < 0) return -errno;
  struct stat status;
  // The test runs on the open descriptor, so the directory judged is the one returned, whatever
  // the path names by now.
  if (fstat(fd, &status) != 0 || !IsPrivateDirectory(status)) {
    close(fd);
    return -EPERM;
  }
  return fd;
}

bool CountUnsentDumps(int directory_fd, int* count, uint64_t* bytes) {
  *count = 0;
  *bytes = 0;
  // A descriptor of our own: reading entries moves the offset of the one we are given.
  const int fd =
      static_cast<int>(syscall(SYS_openat, directory_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd < 0) return false;
  alignas(8) char buffer[4096];
  for (;;) {
    const long n = syscall(SYS_getdents64, fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (long at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
      // Advance before the tests, or a skipped entry would be read again forever.
      at += entry->d_reclen;
      const size_t length = strlen(entry->d_name);
      // The length test comes first: with a shorter name the subtraction would point before its
      // start.
      if (length < 4 || memcmp(entry->d_name + length - 4, ".dmp", 4) != 0) continue;
      struct stat status;
      if (fstatat(fd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0 ||
          !S_ISREG(status.st_mode)) {
        continue;
      }
      ++*count;
      *bytes += static_cast<uint64_t>(status.st_size);
    }
  }
  close(fd);
  return true;
}

int CreateExclusiveDumpFile(int directory_fd, const char* name) {
  // O_EXCL makes a name already taken fail with -EEXIST instead of reusing its file.
  const int fd = static_cast<int>(syscall(
      SYS_openat, directory_fd, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd < 0) return -errno;
  struct stat status;
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != geteuid()) {
    close(fd);
    return -EPERM;
  }
  return fd;
}

// `out` needs 41 bytes: 32 hex digits, 4 dashes, ".dmp" and the terminating zero.
bool FormatRandomDumpName(char* out) {
  unsigned char bytes[16];
  size_t got = 0;
  // getrandom may return fewer bytes than asked, so the loop fetches the rest.
  while (got < sizeof(bytes)) {
    const long n = syscall(SYS_getrandom, bytes + got, sizeof(bytes) - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  // Sets the version 4 and variant bits of a random UUID: 0xab becomes 0x4b here, and 0xff in byte
  // 8 becomes 0xbf.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
  static const char kHex[] = "0123456789abcdef";
  size_t n = 0;
  for (size_t i = 0; i < sizeof(bytes); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out[n++] = '-';
    out[n++] = kHex[bytes[i] >> 4];
    out[n++] = kHex[bytes[i] & 0xf];
  }
  memcpy(out + n, ".dmp", 5);
  return true;
}

}  // namespace kelvane

// Parsers and formatters the minidump writer runs in its forked child: lines of
// /proc/<pid>/maps, the argument and environment range of /proc/<pid>/stat, and the redaction
// of secrets in a NUL-separated command line. They allocate nothing, take no lock and call
// nothing but other functions of this file, so they are async-signal-safe. Stateless.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelvane::minidump {

// One line of a maps file. `path` points into the parsed line (not NUL-terminated).
struct MapsLine {
  uint64_t start = 0;
  uint64_t end = 0;
  uint64_t offset = 0;
  uint64_t inode = 0;
  bool readable = false;
  bool executable = false;
  const char* path = nullptr;
  size_t path_length = 0;
};

// Parses "start-end perms offset dev inode [path]" (without the newline). False for a line
// that is not of that form; `out` is then unspecified.
bool ParseMapsLine(const char* line, size_t length, MapsLine* out);

// The arg_start and env_end fields (48 and 51) of a stat line; false when the line has fewer
// fields or they are not numbers.
bool ParseStatArgumentRange(const char* text, size_t length, uint64_t* arg_start,
                            uint64_t* env_end);

// Text that replaces a secret option value in a dump.
inline constexpr char kDumpRedactedValue[] = "<redacted>";

// True when an option name contains password, secret, key, token or credential, in any case.
bool IsSecretOptionName(const char* name, size_t length);

// Copies the NUL-separated command line `in` to `out` (at most `capacity` bytes), replacing
// the value of every "-D<name>=" and "--<name>=" argument whose name is secret by
// kDumpRedactedValue, and the argument after a bare secret "--<name>" as a whole. Returns
// the bytes written; an argument that does not fit whole is left out, as are all after it.
size_t RedactDumpCommandLine(const char* in, size_t length, char* out, size_t capacity);

// A secret value found in a text: `length` bytes from `offset`.
struct SecretSpan {
  size_t offset;
  size_t length;
};

// The values RedactDumpCommandLine hides in the NUL-separated command line `in`: at most
// `capacity` of them into `out`; returns how many were stored.
size_t FindCommandLineSecrets(const char* in, size_t length, SecretSpan* out, size_t capacity);

// The values of the "NAME=value" entries of a NUL-separated environment whose NAME is secret
// (the rule of IsSecretOptionName): at most `capacity` into `out`; returns how many.
size_t FindEnvironmentSecrets(const char* in, size_t length, SecretSpan* out, size_t capacity);

// Overwrites with zeros every copy in `data` of each secret (`spans` into `secrets`). A
// secret shorter than kShortestScrubbedSecret is left alone: so short a run of bytes turns up
// by chance in pointers and numbers.
inline constexpr size_t kShortestScrubbedSecret = 4;
void ScrubSecrets(char* data, size_t length, const char* secrets, const SecretSpan* spans,
                  size_t count);

// Writes `value` in decimal without padding; returns the digits written (at most 20).
size_t FormatDecimal(uint64_t value, char* out);

}  // namespace kelvane::minidump

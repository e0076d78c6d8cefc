/*
 * Writes a minidump of a forked child's parent process to a file descriptor, using raw system
 * calls and preallocated scratch memory. WriteDumpInChild carves a ChildState and its buffers from
 * that scratch, gathers the secret values first, then appends one stream after another at a shared
 * cursor. Streams are entered in a directory held in memory, which goes to the file last, together
 * with the header. Other threads are stopped through ptrace just long enough to copy registers and
 * stacks, and known secrets are zeroed in those copies. The first failed step is kept in the
 * report and decides the outcome.
 */
#include "util/minidump_child.h"

#include <cpuid.h>
#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "util/minidump_text.h"

namespace kelvane::minidump {

namespace {

// Mappings beyond this count are not recorded, so FindMapping does not know them and WriteStack
// cannot clip a stack to them.
constexpr size_t kMaxMappings = 65536;
constexpr size_t kMaxModules = 2048;
constexpr size_t kBounceBytes = 1 << 20;
constexpr size_t kCommandLineBytes = 256 << 10;
constexpr size_t kLineBytes = 8192;
constexpr size_t kNameUnits = 8192;
constexpr size_t kNotesBytes = 4096;
constexpr uint64_t kRedZoneBytes = 128;
// One directory slot for each stream this code can add: system info, maps, status, auxv, command
// line, threads, memory, exception and modules. The space is reserved ahead of the first stream,
// so a new stream type needs this raised or AddStream drops the last one.
constexpr uint32_t kStreamCount = 9;
constexpr uint64_t kStatusCap = 64 << 10;
constexpr uint64_t kAuxvCap = 16 << 10;
constexpr size_t kMaxSecrets = 256;
constexpr size_t kSecretTextBytes = 64 << 10;

// Entry 0 of the thread array is the requester. Its context comes from the request and its stack
// from the child's own memory, so it is not attached. The other entries are filled by ListThreads
// and StopAndReadThreads.
struct ThreadRecord {
  pid_t tid;
  bool attached;
  int pending_signal;  // re-delivered on detach
  ContextAmd64 context;
  MemoryDescriptor stack;
  // Stays 0 until the context has been written. WriteDumpInChild takes a 0 in entry 0 as a failed
  // dump.
  uint32_t context_rva;
};

// Half-open range: `end` is the first address past the mapping. Entries keep the ascending order
// of the maps file, which the binary search in FindMapping depends on.
struct MappingRange {
  uint64_t start;
  uint64_t end;
};

// One ELF file in memory. `base` is the mapping of file offset 0, and `end` moves up as further
// mappings of the same file are merged in.
struct ModuleRecord {
  uint64_t base;
  uint64_t end;
  uint32_t name_rva;
  LocationDescriptor cv;
};

// The child's working memory, carved from the parent's scratch reservation.
struct ChildState {
  const DumpRequest* request;
  DumpReport* report;
  ThreadRecord* threads;
  size_t thread_count;
  MappingRange* mappings;
  size_t mapping_count;
  ModuleRecord* modules;
  size_t module_count;
  // Shared by file reads, maps parsing and stack copies. Its contents last until the next user, so
  // whatever must survive is copied elsewhere first.
  char* bounce;
  char* command_line;
  char* line;
  char* notes;
  uint16_t* name_units;
  // The module whose mappings are being merged: its inode and path.
  long current_module;
  uint64_t current_inode;
  // Not NUL-terminated; current_path_length gives its extent.
  char current_path[kLineBytes];
  size_t current_path_length;
  uint64_t secret_start;  // argument and environment strings: never copied
  uint64_t secret_end;
  // Secret values of the command line and the environment: copies of them that code left
  // in stack frames or registers are zeroed too.
  char* secret_text;
  // Spans into secret_text, packed one after another without gaps. KeepSecretValues relies on this
  // to find the free space behind the last one.
  SecretSpan secrets[kMaxSecrets];
  size_t secret_count;
  // Sets how far consecutive stack chunks overlap in WriteStack.
  size_t longest_secret;
  pid_t self;
  // Output.
  uint64_t cursor;  // next free offset, relative to the dump's start
  uint64_t limit;
  Directory directory[kStreamCount];
  uint32_t stream_count;
};

// Turns the -1 and errno of syscall() into one negative return value, so callers can compare with
// -EINTR or store -result as the error number.
long Sys(long number, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0, long f = 0) {
  const long result = syscall(number, a, b, c, d, e, f);
  return result < 0 ? -errno : result;
}

void Fill(void* destination, int value, size_t length) {
  // The volatile stores keep the compiler from dropping the zeroing or turning the loop into a
  // memset call.
  auto* bytes = static_cast<volatile unsigned char*>(destination);
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<unsigned char>(value);
}

void Copy(void* destination, const void* source, size_t length) {
  auto* to = static_cast<unsigned char*>(destination);
  const auto* from = static_cast<const unsigned char*>(source);
  for (size_t i = 0; i < length; ++i) to[i] = from[i];
}

// "/proc/<pid>/<leaf>" into `out` (at least 64 bytes).
void ProcPath(pid_t pid, const char* leaf, char* out) {
  // The longest path built here has a ten-digit pid and the leaf "status": 6 + 10 + 1 + 6
  // characters and the terminator make 24 bytes, well within 64.
  size_t n = 0;
  for (const char* p = "/proc/"; *p != '\0'; ++p) out[n++] = *p;
  n += FormatDecimal(static_cast<uint64_t>(pid), out + n);
  out[n++] = '/';
  for (const char* p = leaf; *p != '\0'; ++p) out[n++] = *p;
  out[n] = '\0';
}

// Keeps the first failure, since later ones are often just its consequences. This also lets
// WriteDumpInChild report a general reason at the end without hiding an earlier, more exact one.
void Fail(ChildState& state, const char* step, int error) {
  if (state.report->failed_step == nullptr) {
    state.report->failed_step = step;
    state.report->failed_errno = error;
  }
}

bool Failed(const ChildState& state) { return state.report->failed_step != nullptr; }

// Writes the whole range or records a failure. It neither checks the dump's limit nor moves the
// cursor; callers do both. `rva` counts from the dump's start, and base_offset shifts it to the
// place in the file, so a dump need not begin at offset 0.
bool WriteAt(ChildState& state, uint64_t rva, const void* data, size_t length) {
  const auto* bytes = static_cast<const char*>(data);
  while (length > 0) {
    const long written =
        Sys(SYS_pwrite64, state.request->fd, reinterpret_cast<long>(bytes),
            static_cast<long>(length), static_cast<long>(state.request->base_offset + rva));
    // Interrupted before anything was written, so the same range is tried again.
    if (written == -EINTR) continue;
    // A write of 0 bytes sets no errno, and retrying could loop forever, so it is reported as EIO.
    if (written <= 0) {
      Fail(state, "write", written == 0 ? EIO : static_cast<int>(-written));
      return false;
    }
    bytes += written;
    rva += static_cast<uint64_t>(written);
    length -= static_cast<size_t>(written);
  }
  return true;
}

// Room for `length` more bytes at the (8-aligned) cursor within the dump's limit.
bool HasRoom(const ChildState& state, uint64_t length) {
  // Rounds up to a multiple of 8: a cursor of 13 becomes (13 + 7) & ~7 = 16, and one of 16 stays
  // 16.
  const uint64_t aligned = (state.cursor + 7) & ~uint64_t{7};
  return aligned + length <= state.limit;
}

// Writes at the 8-aligned cursor; returns the rva, 0 when it does not fit or fails.
uint32_t Append(ChildState& state, const void* data, size_t length) {
  // Running out of room is not recorded through Fail: an optional stream is left out and the dump
  // goes on. An rva of 0 can stand for this because the header occupies offset 0.
  if (!HasRoom(state, length)) return 0;
  state.cursor = (state.cursor + 7) & ~uint64_t{7};
  const uint64_t rva = state.cursor;
  if (!WriteAt(state, rva, data, length)) return 0;
  state.cursor += length;
  return static_cast<uint32_t>(rva);
}

void AddStream(ChildState& state, uint32_t type, uint32_t rva, uint64_t size) {
  // Callers pass the result of Append straight in, so data that did not fit or could not be
  // written gets no directory entry.
  if (rva == 0 || state.stream_count == kStreamCount) return;
  state.directory[state.stream_count++] = {type, {static_cast<uint32_t>(size), rva}};
}

// Reads the dumping process's memory: our own copy (the requesting thread's stack and the
// modules, identical to the parent's at the fork) or the parent's while its threads stop.
size_t ReadMemory(pid_t pid, uint64_t address, void* out, size_t length) {
  // The kernel does the copying, so an unmapped address gives a short count or an error instead of
  // a fault in this process. Callers must compare the result with the length they need.
  iovec local{out, length};
  iovec remote{reinterpret_cast<void*>(address), length};
  const long n = Sys(SYS_process_vm_readv, pid, reinterpret_cast<long>(&local), 1,
                     reinterpret_cast<long>(&remote), 1, 0);
  return n < 0 ? 0 : static_cast<size_t>(n);
}

int OpenReadOnly(const char* path, int extra_flags = 0) {
  return static_cast<int>(
      Sys(SYS_openat, AT_FDCWD, reinterpret_cast<long>(path), O_RDONLY | O_CLOEXEC | extra_flags));
}

// Reads a whole small file into `out`; returns the bytes read (cut at `capacity`).
size_t ReadSmallFile(const char* path, char* out, size_t capacity) {
  const int fd = OpenReadOnly(path);
  if (fd < 0) return 0;
  size_t used = 0;
  // Files under /proc may return less than asked for in one read, so reading goes on until end of
  // file, an error or a full buffer. An error midway keeps what was read so far.
  while (used < capacity) {
    const long n =
        Sys(SYS_read, fd, reinterpret_cast<long>(out + used), static_cast<long>(capacity - used));
    if (n == -EINTR) continue;
    if (n <= 0) break;
    used += static_cast<size_t>(n);
  }
  Sys(SYS_close, fd);
  return used;
}

// Copies a text file of /proc into a stream of its own, at most `cap` bytes.
void WriteTextStream(ChildState& state, const char* path, uint32_t type, uint64_t cap) {
  // The text passes through the bounce buffer, so its size limits the stream as well, whatever
  // `cap` says.
  const size_t length = ReadSmallFile(path, state.bounce, cap < kBounceBytes ? cap : kBounceBytes);
  if (length == 0) return;
  AddStream(state, type, Append(state, state.bounce, length), length);
}

void WriteSystemInfo(ChildState& state) {
  SystemInfo info{};
  info.processor_architecture = kArchitectureAmd64;
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(0, &eax, &ebx, &ecx, &edx)) {
    // CPUID leaf 0 gives the vendor text in the order ebx, edx, ecx; "GenuineIntel" comes out as
    // "Genu", "ineI", "ntel".
    info.vendor_id[0] = ebx;
    info.vendor_id[1] = edx;
    info.vendor_id[2] = ecx;
  }
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx)) {
    info.version_information = eax;
    info.feature_information = edx;
    unsigned family = (eax >> 8) & 0xf;
    unsigned model = (eax >> 4) & 0xf;
    // The extended fields count for certain families only. With eax = 0x000906EA, family is 6 and
    // model is 0xE | 9 << 4 = 0x9E, and with stepping 0xA the revision becomes 0x9E0A. With eax =
    // 0x00A20F10, family is 0xF + 0xA = 0x19 and model is 0x21.
    if (family == 0xf) family += (eax >> 20) & 0xff;
    if (family == 0x6 || family >= 0xf) model |= ((eax >> 16) & 0xf) << 4;
    info.processor_level = static_cast<uint16_t>(family);
    info.processor_revision = static_cast<uint16_t>(model << 8 | (eax & 0xf));
  }
  if (__get_cpuid(0x80000001, &eax, &ebx, &ecx, &edx)) info.amd_extended_cpu_features = ecx;
  unsigned long cpus[16] = {};
  // The raw call returns the number of mask bytes it filled in, and the set bits are the CPUs this
  // process may run on. On an error the value is negative, the loop does not run and the count
  // stays 0.
  const long mask_bytes = Sys(SYS_sched_getaffinity, 0, sizeof(cpus), reinterpret_cast<long>(cpus));
  unsigned count = 0;
  for (long i = 0; i < mask_bytes / static_cast<long>(sizeof(long)); ++i) {
    count += static_cast<unsigned>(__builtin_popcountl(cpus[i]));
  }
  // The field is one byte wide, so larger counts are held at 255 instead of wrapping around.
  info.number_of_processors = static_cast<uint8_t>(count > 255 ? 255 : count);
  info.platform_id = kPlatformLinux;

  // The service pack text holds uname, as readers of Linux dumps expect.
  struct utsname names {};
  uint16_t* units = state.name_units;
  uint32_t unit_count = 0;
  if (Sys(SYS_uname, reinterpret_cast<long>(&names)) == 0) {
    const char* parts[] = {names.sysname, names.release, names.version, names.machine};
    for (const char* part : parts) {
      // The first two units are left free for the 32-bit length, so the text starts at index 2.
      if (unit_count > 0) units[2 + unit_count++] = ' ';
      for (const char* p = part; *p != '\0' && unit_count < 1000; ++p) {
        units[2 + unit_count++] = static_cast<unsigned char>(*p);
      }
    }
    uint64_t numbers[3] = {};
    size_t which = 0;
    // Reads up to three numbers separated by dots and stops at the first other character:
    // "5.15.0-91-generic" gives 5, 15 and 0.
    for (const char* p = names.release; *p != '\0' && which < 3; ++p) {
      if (*p >= '0' && *p <= '9') {
        numbers[which] = numbers[which] * 10 + static_cast<uint64_t>(*p - '0');
      } else if (*p == '.') {
        ++which;
      } else {
        break;
      }
    }
    info.major_version = static_cast<uint32_t>(numbers[0]);
    info.minor_version = static_cast<uint32_t>(numbers[1]);
    info.build_number = static_cast<uint32_t>(numbers[2]);
  }
  // A minidump string is a 32-bit length in bytes without the terminator, then the UTF-16 units,
  // then a zero unit. "Linux" has length 10 and takes 4 + 10 + 2 = 16 bytes.
  const uint32_t byte_length = unit_count * 2;
  Copy(units, &byte_length, 4);
  units[2 + unit_count] = 0;
  // The text must be appended before the structure, which carries the text's rva.
  info.csd_version_rva = Append(state, units, 4 + byte_length + 2);
  AddStream(state, kSystemInfoStream, Append(state, &info, sizeof(info)), sizeof(info));
}

// The module's name as a minidump string (UTF-16 of the UTF-8 path); returns its rva.
uint32_t AppendName(ChildState& state, const char* path, size_t length) {
  // Same string layout as in WriteSystemInfo: the length goes into the two units before the text.
  uint16_t* units = state.name_units + 2;
  uint32_t count = 0;
  const size_t max_units = kNameUnits - 4;
  // Leaves space for a surrogate pair and the terminator at each step, so a path that is too long
  // is cut between characters.
  for (size_t i = 0; i < length && count + 2 < max_units;) {
    const auto c = static_cast<unsigned char>(path[i]);
    // U+FFFD is the replacement character. It stands for bytes that cannot begin a sequence, such
    // as a stray continuation byte.
    uint32_t code = 0xfffd;
    size_t extra = 0;
    if (c < 0x80) {
      code = c;
    } else if ((c & 0xe0) == 0xc0) {
      // The lead byte gives the top bits and the number of bytes that follow. For C3 A9, code
      // starts as 3 and becomes 3 << 6 | 0x29 = 0xE9.
      code = c & 0x1f, extra = 1;
    } else if ((c & 0xf0) == 0xe0) {
      code = c & 0x0f, extra = 2;
    } else if ((c & 0xf8) == 0xf0) {
      code = c & 0x07, extra = 3;
    }
    ++i;
    for (size_t k = 0; k < extra; ++k, ++i) {
      // A broken or cut sequence becomes one replacement character. `i` stays on the offending
      // byte, which is then decoded as the start of the next character.
      if (i >= length || (static_cast<unsigned char>(path[i]) & 0xc0) != 0x80) {
        code = 0xfffd;
        break;
      }
      code = code << 6 | (static_cast<unsigned char>(path[i]) & 0x3f);
    }
    if (code >= 0x10000 && code <= 0x10ffff) {
      // Characters above 0xFFFF take two units. U+1F600 leaves 0xF600, whose upper bits give
      // 0xD83D and whose lower ten bits give 0xDE00.
      code -= 0x10000;
      units[count++] = static_cast<uint16_t>(0xd800 | (code >> 10));
      units[count++] = static_cast<uint16_t>(0xdc00 | (code & 0x3ff));
    } else {
      units[count++] = static_cast<uint16_t>(code > 0xffff ? 0xfffd : code);
    }
  }
  units[count] = 0;
  const uint32_t byte_length = count * 2;
  Copy(state.name_units, &byte_length, 4);
  return Append(state, state.name_units, 4 + byte_length + 2);
}

// The GNU build id of the ELF image loaded at `base`, as a CodeView record.
LocationDescriptor AppendBuildIdRecord(ChildState& state, uint64_t base) {
  Elf64_Ehdr header;
  // The image is read from the child's own copy of memory, through ReadMemory, so a header that is
  // damaged or no longer mapped ends in an empty record.
  if (ReadMemory(state.self, base, &header, sizeof(header)) != sizeof(header) ||
      header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_phentsize != sizeof(Elf64_Phdr) ||
      header.e_phnum > 512) {
    return {0, 0};
  }
  // The load bias: where the segment holding file offset 0 was linked.
  uint64_t bias = base;
  // The first pass finds the bias, the second uses it to locate the notes. A file linked at 0
  // keeps bias = base; one linked and loaded at 0x400000 gets bias 0, because its p_vaddr values
  // are already final addresses.
  for (int pass = 0; pass < 2; ++pass) {
    for (unsigned i = 0; i < header.e_phnum; ++i) {
      Elf64_Phdr phdr;
      if (ReadMemory(state.self, base + header.e_phoff + i * sizeof(phdr), &phdr, sizeof(phdr)) !=
          sizeof(phdr)) {
        return {0, 0};
      }
      if (pass == 0) {
        if (phdr.p_type == PT_LOAD && phdr.p_offset == 0) {
          bias = base - phdr.p_vaddr;
          break;
        }
        continue;
      }
      // Note segments larger than the notes buffer are passed over, which keeps the read below
      // within its bounds.
      if (phdr.p_type != PT_NOTE || phdr.p_memsz > kNotesBytes) continue;
      char* notes = state.notes;
      const size_t size = ReadMemory(state.self, bias + phdr.p_vaddr, notes, phdr.p_memsz);
      size_t at = 0;
      while (at + sizeof(Elf64_Nhdr) <= size) {
        Elf64_Nhdr note;
        Copy(&note, notes + at, sizeof(note));
        const size_t name_at = at + sizeof(note);
        // Name and descriptor are each padded to 4 bytes. A note with a 4-byte name and a 20-byte
        // id has its descriptor 16 bytes after `at`, and the next note begins at 36.
        const size_t desc_at = name_at + ((note.n_namesz + 3) & ~3u);
        const size_t next = desc_at + ((note.n_descsz + 3) & ~3u);
        // The note claims more than was read, so neither it nor anything behind it can be used.
        if (next > size || desc_at > size) break;
        if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 && notes[name_at] == 'G' &&
            notes[name_at + 1] == 'N' && notes[name_at + 2] == 'U' && note.n_descsz > 0 &&
            note.n_descsz <= 64) {
          // The record is a 4-byte signature followed by the raw id, so a 20-byte id gives 24
          // bytes. The limit of 64 above matches this buffer.
          char record[4 + 64];
          Copy(record, &kCvSignatureElfBuildId, 4);
          Copy(record + 4, notes + desc_at, note.n_descsz);
          const uint32_t length = 4 + note.n_descsz;
          return {length, Append(state, record, length)};
        }
        at = next;
      }
    }
  }
  return {0, 0};
}

// Records the mapping, then either extends the current module or starts a new one. A module begins
// with a readable mapping of file offset 0 that holds the ELF magic; later lines with the same
// inode and path extend it.
void HandleMapsLine(ChildState& state, const char* text, size_t length) {
  MapsLine line;
  if (!ParseMapsLine(text, length, &line)) return;
  if (state.mapping_count < kMaxMappings) {
    state.mappings[state.mapping_count++] = {line.start, line.end};
  }
  // Mappings without a file path return before current_module is reset, so an anonymous mapping
  // between two segments of a library does not split the module.
  if (line.path_length == 0 || line.path[0] != '/' || line.path_length >= kLineBytes) return;
  if (state.current_module >= 0 && line.inode == state.current_inode &&
      line.path_length == state.current_path_length) {
    bool same = true;
    for (size_t i = 0; i < line.path_length && same; ++i) {
      same = line.path[i] == state.current_path[i];
    }
    if (same) {
      state.modules[state.current_module].end = line.end;
      return;
    }
  }
  // A different file ends the current module. Unless the checks below accept this line as a new
  // start, later mappings of this file are not merged into anything.
  state.current_module = -1;
  if (line.offset != 0 || !line.readable || state.module_count == kMaxModules) return;
  char magic[4];
  if (ReadMemory(state.self, line.start, magic, 4) != 4 || magic[0] != 0x7f || magic[1] != 'E' ||
      magic[2] != 'L' || magic[3] != 'F') {
    return;
  }
  ModuleRecord& module = state.modules[state.module_count];
  module.base = line.start;
  module.end = line.end;
  module.name_rva = AppendName(state, line.path, line.path_length);
  // The slot has not been counted yet, so the next module reuses it.
  if (module.name_rva == 0) return;
  module.cv = AppendBuildIdRecord(state, line.start);
  state.current_module = static_cast<long>(state.module_count++);
  state.current_inode = line.inode;
  Copy(state.current_path, line.path, line.path_length);
  state.current_path_length = line.path_length;
}

// Streams the maps file into the dump while it learns the mappings and modules from it.
void WriteMapsAndLearnModules(ChildState& state) {
  const int fd = OpenReadOnly("/proc/self/maps");  // our copy of the parent's address space
  if (fd < 0) return;
  // The stream stays within a quarter of the dump.
  const uint64_t cap = state.limit / 4;
  // The maps text goes first, the names and records of modules after it; so the text is
  // read whole before the modules are written.
  uint64_t text_rva = 0;
  uint64_t text_length = 0;
  size_t line_length = 0;
  bool overlong = false;
  // The size of the text is not known beforehand, so it cannot go through Append. The cursor is
  // aligned here and moved past the text after the copy.
  state.cursor = (state.cursor + 7) & ~uint64_t{7};
  const uint64_t text_start = state.cursor;
  // First pass: copy the text.
  for (;;) {
    const long n = Sys(SYS_read, fd, reinterpret_cast<long>(state.bounce), kBounceBytes);
    if (n == -EINTR) continue;
    if (n <= 0) break;
    const uint64_t room = cap > text_length ? cap - text_length : 0;
    // With a cap of 1000 and 900 bytes copied, a read of 300 is cut to 100. After that `take` is 0
    // and the rest of the file is read without being stored.
    const uint64_t take = static_cast<uint64_t>(n) < room ? static_cast<uint64_t>(n) : room;
    if (take > 0 && text_start + text_length + take <= state.limit &&
        WriteAt(state, text_start + text_length, state.bounce, take)) {
      text_length += take;
    }
  }
  Sys(SYS_close, fd);
  if (text_length > 0) {
    text_rva = text_start;
    state.cursor = text_start + text_length;
    AddStream(state, kLinuxMapsStream, static_cast<uint32_t>(text_rva), text_length);
  }
  // Second pass: parse the copy in the dump (the live file changes as we write modules).
  uint64_t at = 0;
  while (at < text_length) {
    const uint64_t chunk = text_length - at < kBounceBytes ? text_length - at : kBounceBytes;
    // The bounce buffer holds this chunk while its lines are handled. That works because
    // HandleMapsLine and the functions it calls use other buffers; reading through `bounce` there
    // would overwrite lines not yet parsed.
    const long n = Sys(SYS_pread64, state.request->fd, reinterpret_cast<long>(state.bounce),
                       static_cast<long>(chunk),
                       static_cast<long>(state.request->base_offset + text_rva + at));
    if (n == -EINTR) continue;
    if (n <= 0) break;
    for (long i = 0; i < n; ++i) {
      const char c = state.bounce[i];
      if (c == '\n') {
        // line_length and the line buffer carry over between chunks, so a line split across two
        // reads is still handled whole. A last line without a newline, as when the cap cut the
        // text, is not parsed.
        if (!overlong) HandleMapsLine(state, state.line, line_length);
        line_length = 0;
        overlong = false;
      } else if (line_length < kLineBytes) {
        state.line[line_length++] = c;
      } else {
        // A line longer than the buffer is skipped up to its newline instead of being parsed in
        // part.
        overlong = true;
      }
    }
    at += static_cast<uint64_t>(n);
  }
}

void WriteCommandLine(ChildState& state) {
  const size_t length = ReadSmallFile("/proc/self/cmdline", state.bounce, kCommandLineBytes);
  if (length == 0) return;
  // The raw arguments stay in the bounce buffer; what goes into the dump is the redacted copy.
  const size_t redacted =
      RedactDumpCommandLine(state.bounce, length, state.command_line, kCommandLineBytes);
  AddStream(state, kLinuxCmdLineStream, Append(state, state.command_line, redacted), redacted);
}

// Finds where the argument and environment strings lie in memory, so that WriteStack can zero the
// whole range. An empty range (0, 0) never overlaps a chunk and so turns that step off.
void ReadSecretRange(ChildState& state) {
  const size_t length = ReadSmallFile("/proc/self/stat", state.line, kLineBytes);
  uint64_t start = 0;
  uint64_t end = 0;
  if (ParseStatArgumentRange(state.line, length, &start, &end) && start < end) {
    state.secret_start = start;
    state.secret_end = end;
  } else {
    // Without the range the strings are copied with the stack; their secret values are
    // still zeroed (CollectSecretValues).
    state.secret_start = 0;
    state.secret_end = 0;
  }
}

// Keeps the secret values of one NUL-separated text (`find` picks them) in the state.
void KeepSecretValues(ChildState& state, const char* text, size_t length,
                      size_t (*find)(const char*, size_t, SecretSpan*, size_t)) {
  SecretSpan found[kMaxSecrets];
  // `find` gets the number of free slots as its limit. With 250 secrets kept, 6 slots remain, and
  // 6 results may mean that more were cut off, so a completely full result counts as too many.
  const size_t room = kMaxSecrets - state.secret_count;
  const size_t count = find(text, length, found, room);
  // More secrets than we can keep: better no dump than one that may hold them.
  if (count == room) {
    Fail(state, "keep the secret values", E2BIG);
    return;
  }
  // The first free byte follows the last kept value: offset 40 and length 12 give 52.
  size_t used = state.secret_count == 0 ? 0
                                        : state.secrets[state.secret_count - 1].offset +
                                              state.secrets[state.secret_count - 1].length;
  for (size_t i = 0; i < count; ++i) {
    // Very short values are not kept, since they would match unrelated bytes all over the stacks.
    if (found[i].length < kShortestScrubbedSecret) continue;
    if (used + found[i].length > kSecretTextBytes) {
      Fail(state, "keep the secret values", E2BIG);
      return;
    }
    // The value has to be copied because `text` lies in the bounce buffer, which the next read
    // overwrites.
    Copy(state.secret_text + used, text + found[i].offset, found[i].length);
    state.secrets[state.secret_count++] = {used, found[i].length};
    if (found[i].length > state.longest_secret) state.longest_secret = found[i].length;
    used += found[i].length;
  }
}

// The values the command-line stream redacts and those of secret environment variables.
void CollectSecretValues(ChildState& state) {
  // Uses the same size limit as WriteCommandLine, so the search covers the same bytes that stream
  // is made from.
  size_t length = ReadSmallFile("/proc/self/cmdline", state.bounce, kCommandLineBytes);
  KeepSecretValues(state, state.bounce, length, FindCommandLineSecrets);
  length = ReadSmallFile("/proc/self/environ", state.bounce, kBounceBytes);
  KeepSecretValues(state, state.bounce, length, FindEnvironmentSecrets);
}

// Puts the requester into entry 0 and the other threads of the parent after it. If the task
// directory cannot be opened, the list holds the requester alone and the dump continues.
void ListThreads(ChildState& state) {
  ThreadRecord& requester = state.threads[0];
  Fill(&requester, 0, sizeof(requester));
  requester.tid = state.request->requester_tid;
  requester.context = state.request->requester_context;
  state.thread_count = 1;
  char path[64];
  ProcPath(state.request->pid, "task", path);
  const int fd = OpenReadOnly(path, O_DIRECTORY);
  if (fd < 0) return;
  for (;;) {
    const long n = Sys(SYS_getdents64, fd, reinterpret_cast<long>(state.bounce), kBounceBytes);
    if (n == -EINTR) continue;
    if (n <= 0) break;
    for (long at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const dirent64*>(state.bounce + at);
      at += entry->d_reclen;
      uint64_t tid = 0;
      bool numeric = entry->d_name[0] != '\0';
      for (const char* p = entry->d_name; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') numeric = false;
        tid = tid * 10 + static_cast<uint64_t>(*p - '0');
      }
      // Drops "." and ".."; the value computed in `tid` for such names has no meaning and is not
      // used.
      if (!numeric) continue;
      // Counts the requester and also threads beyond max_threads, so comparing it with
      // threads_written shows how many were left out.
      ++state.report->threads_seen;
      if (static_cast<pid_t>(tid) == requester.tid) continue;
      if (state.thread_count >= state.request->limits.max_threads) continue;
      ThreadRecord& record = state.threads[state.thread_count++];
      Fill(&record, 0, sizeof(record));
      record.tid = static_cast<pid_t>(tid);
    }
  }
  Sys(SYS_close, fd);
}

// Builds the same context layout as ContextFromUcontext, but from registers fetched through ptrace
// instead of a signal's saved state.
void ContextFromPtrace(const user_regs_struct& regs, const user_fpregs_struct& fp,
                       ContextAmd64* out) {
  Fill(out, 0, sizeof(*out));
  out->context_flags = kContextAmd64Full;
  out->cs = static_cast<uint16_t>(regs.cs);
  out->ds = static_cast<uint16_t>(regs.ds);
  out->es = static_cast<uint16_t>(regs.es);
  out->fs = static_cast<uint16_t>(regs.fs);
  out->gs = static_cast<uint16_t>(regs.gs);
  out->ss = static_cast<uint16_t>(regs.ss);
  out->eflags = static_cast<uint32_t>(regs.eflags);
  out->rax = regs.rax, out->rcx = regs.rcx, out->rdx = regs.rdx, out->rbx = regs.rbx;
  out->rsp = regs.rsp, out->rbp = regs.rbp, out->rsi = regs.rsi, out->rdi = regs.rdi;
  out->r8 = regs.r8, out->r9 = regs.r9, out->r10 = regs.r10, out->r11 = regs.r11;
  out->r12 = regs.r12, out->r13 = regs.r13, out->r14 = regs.r14, out->r15 = regs.r15;
  out->rip = regs.rip;
  out->mx_csr = fp.mxcsr;
  // Both sides hold the 512-byte FXSAVE image, so it can be copied as one block. The assertion
  // stops the build if the sizes ever differ.
  static_assert(sizeof(fp) == sizeof(out->flt_save));
  Copy(&out->flt_save, &fp, sizeof(fp));
}

// Stops every listed thread but the requester and reads its registers. When the kernel
// refuses the first of them, the dump keeps the requester alone.
void StopAndReadThreads(ChildState& state) {
  // Survivors are moved down in place. `kept` never exceeds `i`, so no entry is overwritten before
  // it has been read.
  size_t kept = 1;
  size_t attached = 0;
  for (size_t i = 1; i < state.thread_count; ++i) {
    ThreadRecord record = state.threads[i];
    // PTRACE_SEIZE attaches without stopping the thread; PTRACE_INTERRUPT asks for the stop.
    // Waiting is left to the second loop, so the threads all get their request first and stop
    // close together instead of one after another.
    const long seized = Sys(SYS_ptrace, PTRACE_SEIZE, record.tid, 0, 0);
    if (seized < 0) {
      if ((seized == -EPERM || seized == -EACCES) && attached == 0) {
        state.report->trace_errno = static_cast<int>(-seized);
        break;
      }
      continue;  // gone meanwhile, or traced by someone else
    }
    ++attached;
    if (Sys(SYS_ptrace, PTRACE_INTERRUPT, record.tid, 0, 0) < 0) {
      Sys(SYS_ptrace, PTRACE_DETACH, record.tid, 0, 0);
      continue;
    }
    record.attached = true;
    state.threads[kept++] = record;
  }
  state.thread_count = kept;
  kept = 1;
  for (size_t i = 1; i < state.thread_count; ++i) {
    ThreadRecord& record = state.threads[i];
    int status = 0;
    long waited;
    do {
      // __WALL makes wait4 accept threads, which are created by clone without SIGCHLD as their
      // exit signal.
      waited = Sys(SYS_wait4, record.tid, reinterpret_cast<long>(&status), __WALL, 0);
    } while (waited == -EINTR);
    user_regs_struct regs;
    user_fpregs_struct fp;
    if (waited < 0 || !WIFSTOPPED(status) ||
        Sys(SYS_ptrace, PTRACE_GETREGS, record.tid, 0, reinterpret_cast<long>(&regs)) < 0) {
      Sys(SYS_ptrace, PTRACE_DETACH, record.tid, 0, 0);
      continue;
    }
    // A stop for a signal owes the thread that signal; an interrupt stop owes nothing.
    record.pending_signal = (status >> 16) == PTRACE_EVENT_STOP ? 0 : WSTOPSIG(status);
    if (Sys(SYS_ptrace, PTRACE_GETFPREGS, record.tid, 0, reinterpret_cast<long>(&fp)) < 0) {
      // The general registers are still useful without the floating-point state, so the thread is
      // kept with that part zeroed.
      Fill(&fp, 0, sizeof(fp));
    }
    ContextFromPtrace(regs, fp, &record.context);
    state.threads[kept++] = record;
  }
  state.thread_count = kept;
}

// Detaching lets each stopped thread run on and hands it the signal whose delivery the stop held
// up. Clearing `attached` makes a second call harmless.
void ResumeThreads(ChildState& state) {
  for (size_t i = 1; i < state.thread_count; ++i) {
    ThreadRecord& record = state.threads[i];
    if (!record.attached) continue;
    Sys(SYS_ptrace, PTRACE_DETACH, record.tid, 0, record.pending_signal);
    record.attached = false;
  }
}

// Binary search over the half-open ranges. Returns null for an address in a gap or above the last
// recorded mapping.
const MappingRange* FindMapping(const ChildState& state, uint64_t address) {
  size_t low = 0;
  size_t high = state.mapping_count;
  while (low < high) {
    const size_t middle = low + (high - low) / 2;
    const MappingRange& range = state.mappings[middle];
    if (address < range.start) {
      high = middle;
    } else if (address >= range.end) {
      low = middle + 1;
    } else {
      return &range;
    }
  }
  return nullptr;
}

// Copies up to `cap` bytes of the thread's stack from its stack pointer upward, zeroing the
// argument and environment strings.
void WriteStack(ChildState& state, ThreadRecord& record, uint64_t cap, bool own_copy) {
  const uint64_t sp = record.context.rsp;
  // The x86-64 System V ABI lets leaf functions keep data in the 128 bytes below rsp, so the copy
  // starts there.
  uint64_t start = sp > kRedZoneBytes ? sp - kRedZoneBytes : 0;
  uint64_t end = start + cap;
  if (const MappingRange* range = FindMapping(state, sp)) {
    // The red zone or the cap may reach past the mapping that holds rsp. Clipping keeps
    // neighbouring mappings out of the dump and avoids reads that would come back short.
    if (start < range->start) start = range->start;
    if (end > range->end) end = range->end;
  }
  if (end <= start || !HasRoom(state, end - start)) return;
  state.cursor = (state.cursor + 7) & ~uint64_t{7};
  const uint64_t rva = state.cursor;
  const pid_t source = own_copy ? state.self : state.request->pid;
  uint64_t copied = 0;
  while (start + copied < end) {
    const uint64_t address = start + copied;
    const uint64_t want = end - address < kBounceBytes ? end - address : kBounceBytes;
    const size_t got = ReadMemory(source, address, state.bounce, want);
    if (got == 0) break;
    const uint64_t got_end = address + got;
    // Zeroes just the part of the secret range inside this chunk. For a chunk 0x1000-0x2000 and a
    // secret range 0x1800-0x3000, that is 0x1800-0x2000, at buffer offset 0x800.
    if (state.secret_end > address && state.secret_start < got_end) {
      const uint64_t from = state.secret_start > address ? state.secret_start : address;
      const uint64_t to = state.secret_end < got_end ? state.secret_end : got_end;
      Fill(state.bounce + (from - address), 0, to - from);
    }
    ScrubSecrets(state.bounce, got, state.secret_text, state.secrets, state.secret_count);
    // A secret may cross the chunk's end: its last bytes are read again with the next chunk.
    size_t keep = got;
    if (got == want && got_end < end && state.longest_secret > 1 &&
        got >= 2 * state.longest_secret) {
      // With a longest secret of 32 bytes, a full chunk of 1048576 bytes writes 1048545 and reads
      // the last 31 again. A secret cut by the chunk's end then lies whole in the next one. The
      // factor of 2 in the test ensures that each round still advances.
      keep = got - (state.longest_secret - 1);
    }
    if (!WriteAt(state, rva + copied, state.bounce, keep)) return;
    copied += keep;
    // A short read means the memory ends here, so what has been copied becomes the whole stack
    // record.
    if (got < want) break;
  }
  if (copied == 0) return;
  // The cursor moves only after the whole copy. If a write fails above, the record keeps its empty
  // stack and no list refers to the partial data.
  state.cursor = rva + copied;
  record.stack = {start, {static_cast<uint32_t>(copied), static_cast<uint32_t>(rva)}};
}

// Sets aside room for the contexts, lists, exception and modules, and shares the rest among the
// stacks. Must run after the maps have been parsed, because the reserve depends on module_count
// and WriteStack on the mappings.
void WriteThreadsAndMemory(ChildState& state) {
  // The 16 extra bytes here and the 64 below give slack for list counts and 8-byte alignment.
  const uint64_t per_thread_table =
      sizeof(Thread) + sizeof(MemoryDescriptor) + sizeof(ContextAmd64) + 16;
  const uint64_t fixed_tail = 64 + sizeof(ExceptionStream) + state.module_count * sizeof(Module);
  // Threads are given up from the end of the array and the count stops at 1, so the requester in
  // entry 0 is kept.
  size_t count = state.thread_count;
  while (count > 1 && state.cursor + fixed_tail + count * per_thread_table > state.limit) --count;
  // Threads that do not fit are let go unrecorded.
  for (size_t i = count; i < state.thread_count; ++i) {
    Sys(SYS_ptrace, PTRACE_DETACH, state.threads[i].tid, 0, state.threads[i].pending_signal);
    state.threads[i].attached = false;
  }
  state.thread_count = count;

  for (size_t i = 0; i < count; ++i) {
    ThreadRecord& record = state.threads[i];
    // Every context and list entry is written after all stacks.
    const uint64_t reserve = fixed_tail + count * per_thread_table;
    const uint64_t room =
        state.limit > state.cursor + reserve ? state.limit - state.cursor - reserve : 0;
    // Room is divided anew for each thread, so space one leaves unused goes to the rest. With 300
    // KiB for three threads the first may take 100; if it uses 20, the second may take 280 / 2 =
    // 140.
    uint64_t cap = room / (count - i);
    if (cap > state.request->limits.max_stack_bytes_per_thread) {
      cap = state.request->limits.max_stack_bytes_per_thread;
    }
    // Only the requester is read from the child's own copy, since its stack there is as it was at
    // the fork; the others are read from the parent while stopped.
    WriteStack(state, record, cap, i == 0);
  }
  ResumeThreads(state);

  // Contexts, then the thread and memory lists; the budget above kept room for them.
  for (size_t i = 0; i < count; ++i) {
    ContextAmd64& context = state.threads[i].context;
    // Registers can hold pieces of a secret too. This has to come after WriteStack, which needs
    // the unaltered stack pointer.
    ScrubSecrets(reinterpret_cast<char*>(&context), sizeof(context), state.secret_text,
                 state.secrets, state.secret_count);
    state.threads[i].context_rva = Append(state, &context, sizeof(ContextAmd64));
  }
  const uint32_t number = static_cast<uint32_t>(count);
  state.cursor = (state.cursor + 7) & ~uint64_t{7};
  const uint64_t list_rva = state.cursor;
  if (!HasRoom(state, 4 + count * sizeof(Thread))) return;
  WriteAt(state, list_rva, &number, 4);
  uint32_t stacks = 0;
  for (size_t i = 0; i < count; ++i) {
    const ThreadRecord& record = state.threads[i];
    Thread thread{};
    thread.thread_id = static_cast<uint32_t>(record.tid);
    thread.stack = record.stack;
    thread.thread_context = {sizeof(ContextAmd64), record.context_rva};
    WriteAt(state, list_rva + 4 + i * sizeof(Thread), &thread, sizeof(thread));
    // Threads whose stack could not be copied stay in the thread list but are not counted for the
    // memory list.
    if (record.stack.memory.data_size > 0) ++stacks;
  }
  state.cursor = list_rva + 4 + count * sizeof(Thread);
  AddStream(state, kThreadListStream, static_cast<uint32_t>(list_rva), 4 + count * sizeof(Thread));
  state.report->threads_written = number;

  state.cursor = (state.cursor + 7) & ~uint64_t{7};
  const uint64_t memory_rva = state.cursor;
  if (!HasRoom(state, 4 + stacks * sizeof(MemoryDescriptor))) return;
  WriteAt(state, memory_rva, &stacks, 4);
  uint64_t at = memory_rva + 4;
  for (size_t i = 0; i < count; ++i) {
    // Must use the same test as the count above, or the number written ahead of the list would not
    // match its entries.
    if (state.threads[i].stack.memory.data_size == 0) continue;
    // The descriptor points at the stack bytes already in the dump, so thread list and memory list
    // share one copy.
    WriteAt(state, at, &state.threads[i].stack, sizeof(MemoryDescriptor));
    at += sizeof(MemoryDescriptor);
  }
  state.cursor = at;
  AddStream(state, kMemoryListStream, static_cast<uint32_t>(memory_rva), at - memory_rva);
}

// Writes the modules learned from the maps. Names and build-id records are already in the dump, so
// entries just refer to them by rva.
void WriteModuleList(ChildState& state) {
  const uint32_t count = static_cast<uint32_t>(state.module_count);
  state.cursor = (state.cursor + 7) & ~uint64_t{7};
  const uint64_t rva = state.cursor;
  if (!HasRoom(state, 4 + count * sizeof(Module))) return;
  WriteAt(state, rva, &count, 4);
  for (uint32_t i = 0; i < count; ++i) {
    const ModuleRecord& record = state.modules[i];
    Module module{};
    module.base_of_image = record.base;
    // Runs from the first mapping to the end of the last merged one, gaps between segments
    // included.
    module.size_of_image = static_cast<uint32_t>(record.end - record.base);
    module.module_name_rva = record.name_rva;
    module.cv_record = record.cv;
    WriteAt(state, rva + 4 + i * sizeof(Module), &module, sizeof(module));
  }
  state.cursor = rva + 4 + count * sizeof(Module);
  AddStream(state, kModuleListStream, static_cast<uint32_t>(rva), 4 + count * sizeof(Module));
}

// Names the requester as the thread that raised the exception. Must run after
// WriteThreadsAndMemory, because it points at the context written there instead of storing
// another.
void WriteException(ChildState& state) {
  ExceptionStream stream{};
  stream.thread_id = static_cast<uint32_t>(state.request->requester_tid);
  const int signal = state.request->signal_number;
  stream.exception_record.exception_code =
      signal == 0 ? kExceptionCodeDumpRequested : static_cast<uint32_t>(signal);
  stream.exception_record.exception_flags = static_cast<uint32_t>(state.request->signal_code);
  stream.exception_record.exception_address = state.request->fault_address;
  stream.thread_context = {sizeof(ContextAmd64), state.threads[0].context_rva};
  AddStream(state, kExceptionStream, Append(state, &stream, sizeof(stream)), sizeof(stream));
}

}  // namespace

// Must stay in step with the carving in WriteDumpInChild. The 64 * 10 covers rounding ChildState
// and the nine regions up to 64 bytes each; the total is then rounded up to whole 4096-byte pages,
// so 4097 becomes 8192.
size_t ScratchBytesFor(const DumpLimits& limits) {
  const size_t bytes = sizeof(ChildState) + limits.max_threads * sizeof(ThreadRecord) +
                       kMaxMappings * sizeof(MappingRange) + kMaxModules * sizeof(ModuleRecord) +
                       kBounceBytes + kCommandLineBytes + kLineBytes + kNotesBytes +
                       kNameUnits * 2 + kSecretTextBytes + 64 * 10;
  return (bytes + 4095) & ~size_t{4095};
}

// Converts the register state saved for a signal handler or by getcontext. The ds, es and ss
// fields are not set from it and stay 0.
void ContextFromUcontext(const ucontext_t& context, ContextAmd64* out) {
  Fill(out, 0, sizeof(*out));
  const greg_t* g = context.uc_mcontext.gregs;
  out->context_flags = kContextAmd64Full;
  out->rax = static_cast<uint64_t>(g[REG_RAX]), out->rcx = static_cast<uint64_t>(g[REG_RCX]);
  out->rdx = static_cast<uint64_t>(g[REG_RDX]), out->rbx = static_cast<uint64_t>(g[REG_RBX]);
  out->rsp = static_cast<uint64_t>(g[REG_RSP]), out->rbp = static_cast<uint64_t>(g[REG_RBP]);
  out->rsi = static_cast<uint64_t>(g[REG_RSI]), out->rdi = static_cast<uint64_t>(g[REG_RDI]);
  out->r8 = static_cast<uint64_t>(g[REG_R8]), out->r9 = static_cast<uint64_t>(g[REG_R9]);
  out->r10 = static_cast<uint64_t>(g[REG_R10]), out->r11 = static_cast<uint64_t>(g[REG_R11]);
  out->r12 = static_cast<uint64_t>(g[REG_R12]), out->r13 = static_cast<uint64_t>(g[REG_R13]);
  out->r14 = static_cast<uint64_t>(g[REG_R14]), out->r15 = static_cast<uint64_t>(g[REG_R15]);
  out->rip = static_cast<uint64_t>(g[REG_RIP]);
  out->eflags = static_cast<uint32_t>(g[REG_EFL]);
  // One 64-bit slot packs several selectors of 16 bits each: cs lowest, then gs, then fs. A value
  // of 0x33 gives cs = 0x33 with gs and fs 0.
  const auto segments = static_cast<uint64_t>(g[REG_CSGSFS]);
  out->cs = static_cast<uint16_t>(segments);
  out->gs = static_cast<uint16_t>(segments >> 16);
  out->fs = static_cast<uint16_t>(segments >> 32);
  // Without saved floating-point state, flt_save and mx_csr keep the zeros from Fill.
  if (context.uc_mcontext.fpregs != nullptr) {
    static_assert(sizeof(*context.uc_mcontext.fpregs) == sizeof(out->flt_save));
    Copy(&out->flt_save, context.uc_mcontext.fpregs, sizeof(out->flt_save));
    out->mx_csr = context.uc_mcontext.fpregs->mxcsr;
  }
}

// Runs the whole dump in a fixed order, because later steps use what earlier ones learned.
// `request` must outlive the call, as the state keeps a pointer to it. Each way out sets
// report->finished, so a report without it means that the child did not get to the end.
void WriteDumpInChild(const DumpRequest& request) {
  char* memory = static_cast<char*>(request.scratch);
  auto* state = reinterpret_cast<ChildState*>(memory);
  Fill(state, 0, sizeof(ChildState));
  size_t at = (sizeof(ChildState) + 63) & ~size_t{63};
  auto carve = [&](size_t bytes) {
    char* region = memory + at;
    // Rounds each region up to 64 bytes, so the next one starts on a 64-byte boundary relative to
    // the scratch memory: 100 bytes take 128. Only an offset moves here; no memory is touched.
    at += (bytes + 63) & ~size_t{63};
    return region;
  };
  state->request = &request;
  state->report = request.report;
  state->threads =
      reinterpret_cast<ThreadRecord*>(carve(request.limits.max_threads * sizeof(ThreadRecord)));
  state->mappings = reinterpret_cast<MappingRange*>(carve(kMaxMappings * sizeof(MappingRange)));
  state->modules = reinterpret_cast<ModuleRecord*>(carve(kMaxModules * sizeof(ModuleRecord)));
  state->bounce = carve(kBounceBytes);
  state->command_line = carve(kCommandLineBytes);
  state->line = carve(kLineBytes);
  state->notes = carve(kNotesBytes);
  state->name_units = reinterpret_cast<uint16_t*>(carve(kNameUnits * 2));
  state->secret_text = carve(kSecretTextBytes);
  state->current_module = -1;
  state->self = static_cast<pid_t>(Sys(SYS_getpid));
  state->limit = request.limits.max_dump_bytes;
  // Leaves the front of the dump free for the header and a full directory, which are written at
  // the end.
  state->cursor = sizeof(Header) + kStreamCount * sizeof(Directory);
  // The regions have only been laid out so far, so the check still comes before their first use.
  if (at > request.scratch_bytes || state->cursor > state->limit) {
    Fail(*state, "reserve memory", ENOMEM);
    state->report->finished = true;
    return;
  }

  ReadSecretRange(*state);
  CollectSecretValues(*state);
  // Without the full set of secrets, stacks could not be scrubbed properly, so the dump ends here
  // with nothing written.
  if (Failed(*state)) {
    state->report->finished = true;
    return;
  }
  WriteSystemInfo(*state);
  WriteMapsAndLearnModules(*state);
  char path[64];
  // Uses the parent's pid, since the child's own status would describe the child. The auxiliary
  // vector below is the same in the forked copy, so "self" serves there.
  ProcPath(request.pid, "status", path);
  WriteTextStream(*state, path, kLinuxProcStatusStream, kStatusCap);
  WriteTextStream(*state, "/proc/self/auxv", kLinuxAuxvStream, kAuxvCap);
  WriteCommandLine(*state);
  // The other threads stop only while their registers and stacks are copied.
  ListThreads(*state);
  StopAndReadThreads(*state);
  WriteThreadsAndMemory(*state);  // resumes the threads it stopped
  WriteException(*state);
  WriteModuleList(*state);

  Header header{};
  header.signature = kSignature;
  header.version = kVersion;
  header.number_of_streams = state->stream_count;
  header.stream_directory_rva = sizeof(Header);
  header.time_date_stamp = static_cast<uint32_t>(Sys(SYS_time, 0));
  // Written last, because the stream count and directory are complete only now.
  WriteAt(*state, 0, &header, sizeof(header));
  WriteAt(*state, sizeof(Header), state->directory, state->stream_count * sizeof(Directory));
  // The descriptor's offset (shared with the parent) ends after the dump, where the
  // caller appends.
  Sys(SYS_lseek, request.fd, static_cast<long>(request.base_offset + state->cursor), SEEK_SET);
  // Counts from the dump's start, without base_offset.
  state->report->bytes = state->cursor;
  state->report->succeeded =
      !Failed(*state) && state->threads[0].context_rva != 0 && state->report->threads_written > 0;
  // Has an effect only if no step failed earlier; what is left then is that the context or thread
  // list did not fit.
  if (!state->report->succeeded) Fail(*state, "fit the dump's size limit", EFBIG);
  state->report->finished = true;
}

}  // namespace kelvane::minidump

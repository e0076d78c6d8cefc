// The on-disk records of the published minidump format that our writer emits (x86-64 Linux
// subset): header, stream directory, system info, threads with their x86-64 context, modules
// with ELF build-id CodeView records, memory ranges, the exception record and the Linux text
// streams. Plain packed data; no behaviour.
#pragma once

#include <cstdint>

namespace kelvane::minidump {

inline constexpr uint32_t kSignature = 0x504d444d;  // "MDMP" read as little-endian
inline constexpr uint32_t kVersion = 0xa793;

enum StreamType : uint32_t {
  kThreadListStream = 3,
  kModuleListStream = 4,
  kMemoryListStream = 5,
  kExceptionStream = 6,
  kSystemInfoStream = 7,
  kLinuxProcStatusStream = 0x47670004,
  kLinuxCmdLineStream = 0x47670006,
  kLinuxAuxvStream = 0x47670008,
  kLinuxMapsStream = 0x47670009,
};

inline constexpr uint16_t kArchitectureAmd64 = 9;
inline constexpr uint32_t kPlatformLinux = 0x8201;
// ELF build id CodeView record: "LEpB" followed by the id's bytes.
inline constexpr uint32_t kCvSignatureElfBuildId = 0x4270454c;
// Exception code of a dump asked for without a crash.
inline constexpr uint32_t kExceptionCodeDumpRequested = 0xffffffff;

// CONTEXT_AMD64 flags: control, integer, segments, floating point.
inline constexpr uint32_t kContextAmd64 = 0x00100000;
inline constexpr uint32_t kContextAmd64Full = kContextAmd64 | 0x1 | 0x2 | 0x4 | 0x8;

#pragma pack(push, 4)

struct LocationDescriptor {
  uint32_t data_size;
  uint32_t rva;
};

struct MemoryDescriptor {
  uint64_t start_of_memory_range;
  LocationDescriptor memory;
};

struct Header {
  uint32_t signature;
  uint32_t version;
  uint32_t number_of_streams;
  uint32_t stream_directory_rva;
  uint32_t checksum;
  uint32_t time_date_stamp;
  uint64_t flags;
};

struct Directory {
  uint32_t stream_type;
  LocationDescriptor location;
};

struct Thread {
  uint32_t thread_id;
  uint32_t suspend_count;
  uint32_t priority_class;
  uint32_t priority;
  uint64_t teb;
  MemoryDescriptor stack;
  LocationDescriptor thread_context;
};

struct SystemInfo {
  uint16_t processor_architecture;
  uint16_t processor_level;
  uint16_t processor_revision;
  uint8_t number_of_processors;
  uint8_t product_type;
  uint32_t major_version;
  uint32_t minor_version;
  uint32_t build_number;
  uint32_t platform_id;
  uint32_t csd_version_rva;
  uint16_t suite_mask;
  uint16_t reserved2;
  uint32_t vendor_id[3];
  uint32_t version_information;
  uint32_t feature_information;
  uint32_t amd_extended_cpu_features;
};

struct FixedFileInfo {
  uint32_t words[13];
};

struct Module {
  uint64_t base_of_image;
  uint32_t size_of_image;
  uint32_t checksum;
  uint32_t time_date_stamp;
  uint32_t module_name_rva;
  FixedFileInfo version_info;
  LocationDescriptor cv_record;
  LocationDescriptor misc_record;
  uint64_t reserved0;
  uint64_t reserved1;
};

struct ExceptionRecord {
  uint32_t exception_code;
  uint32_t exception_flags;
  uint64_t exception_record;
  uint64_t exception_address;
  uint32_t number_parameters;
  uint32_t unused_alignment;
  uint64_t exception_information[15];
};

struct ExceptionStream {
  uint32_t thread_id;
  uint32_t alignment;
  ExceptionRecord exception_record;
  LocationDescriptor thread_context;
};

struct Uint128 {
  uint64_t low;
  uint64_t high;
};

// The FXSAVE image (512 bytes), as the kernel and PTRACE_GETFPREGS give it.
struct XmmSaveArea {
  uint8_t bytes[512];
};

struct ContextAmd64 {
  uint64_t p1_home, p2_home, p3_home, p4_home, p5_home, p6_home;
  uint32_t context_flags;
  uint32_t mx_csr;
  uint16_t cs, ds, es, fs, gs, ss;
  uint32_t eflags;
  uint64_t dr0, dr1, dr2, dr3, dr6, dr7;
  uint64_t rax, rcx, rdx, rbx, rsp, rbp, rsi, rdi;
  uint64_t r8, r9, r10, r11, r12, r13, r14, r15;
  uint64_t rip;
  XmmSaveArea flt_save;
  Uint128 vector_register[26];
  uint64_t vector_control;
  uint64_t debug_control;
  uint64_t last_branch_to_rip;
  uint64_t last_branch_from_rip;
  uint64_t last_exception_to_rip;
  uint64_t last_exception_from_rip;
};

#pragma pack(pop)

static_assert(sizeof(Header) == 32);
static_assert(sizeof(Directory) == 12);
static_assert(sizeof(Thread) == 48);
static_assert(sizeof(SystemInfo) == 56);
static_assert(sizeof(Module) == 108);
static_assert(sizeof(ExceptionStream) == 168);
static_assert(sizeof(ContextAmd64) == 1232);
static_assert(sizeof(MemoryDescriptor) == 16);

}  // namespace kelvane::minidump

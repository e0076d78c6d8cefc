/*
 * Allocates pool buffers whose memory is registered with each RDMA protection domain. One block
 * holds the Buffer object, then a table with one memory region pointer per domain, then the data
 * on a cache line boundary. The distance from object to data is computed from the number of
 * domains, so Allocate, Free and the lookup must agree on that number. Allocate fills the table
 * and then enters the data address in a process-wide map; Free undoes this in reverse, and the key
 * getters read the table. Running out of memory or failing to register ends the process.
 */
#include "rdma/registered_buffer_allocator.h"

#include <sys/resource.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <new>
#include <sstream>
#include <string>
#include <utility>

#include "base/string_util.h"
#include "metrics/counter_metric.h"
#include "metrics/gauge_metric.h"
#include "net/buffer.h"
#include "net/buffer_view.h"
#include "rdma/ib_verbs.h"
#include "rdma/verbs_contexts.h"
#include "threads/concurrent_hashmap.h"
#include "util/logging.h"

namespace kelvane::rdma {

namespace {

// Created on first use and never deleted, so threads still running at exit can use it. Free does
// not lower this count.
CounterMetric& RegisteredBufferAllocationsMetric() {
  static CounterMetric* const metric =
      new CounterMetric("/buffer_pool/registered_buffer_allocations",
                        "Number of allocations and registrations of buffers for RDMA");
  return *metric;
}

GaugeMetric& RegisteredBytesMetric() {
  static GaugeMetric* const metric =
      new GaugeMetric("/rpc/buffer_pool/registered_bytes", "Total number of bytes registered for RDMA");
  return *metric;
}

// Runs both getters while static objects are initialized, so the metrics exist before the first
// buffer is allocated.
[[maybe_unused]] const bool kRegisteredBufferMetricsAtLoad =
    (RegisteredBufferAllocationsMetric(), RegisteredBytesMetric(), true);

// The data start of every live registered buffer, mapped to its buffer: the one way a bare
// address (Java's direct buffers) becomes a buffer without reading memory in front of it.
// Never destroyed: pool buffers may be freed by threads still running at exit.
ConcurrentHashmap<uintptr_t, Buffer*>& LiveRegisteredBuffers() {
  static auto* const live = new ConcurrentHashmap<uintptr_t, Buffer*>(64);
  return *live;
}

// Shared by all allocators in the process, so the notice about skipped registration is logged once
// and not per buffer.
constinit std::atomic<bool> registered_buffer_test_warned{false};

ibv_mr** MemoryRegionTable(const Buffer* buffer) {
  return reinterpret_cast<ibv_mr**>(
      reinterpret_cast<uintptr_t>(buffer) +
      static_cast<uintptr_t>(RegisteredBufferAllocator::kMemoryRegionTableOffset));
}

// The region of context `id`; the slot must lie inside the buffer's table, whose size the
// distance between the buffer and its data bounds.
ibv_mr* MemoryRegionOf(const Buffer& buffer, VerbsContextId id) {
  // If the table began at 128 and the data at 192, 8-byte pointers would give 8 slots. Rounding to
  // whole lines can make this more than the number of domains, while Allocate fills one slot per
  // domain, so the id must belong to the set the allocator was built from.
  const int64_t reservation = reinterpret_cast<intptr_t>(buffer.memory()) -
                              reinterpret_cast<intptr_t>(&buffer);
  const int64_t slots =
      (reservation - RegisteredBufferAllocator::kMemoryRegionTableOffset) /
      static_cast<int64_t>(sizeof(ibv_mr*));
  KCHECK(id.Get() >= 0 && id.Get() < slots) << id.Get() << " of " << slots;
  return MemoryRegionTable(&buffer)[id.Get()];
}

std::string HexPointer(const void* pointer) {
  std::ostringstream text;
  text << "0x" << std::hex << reinterpret_cast<uintptr_t>(pointer);
  return text.str();
}

// The report of a failed registration; a process that cannot register its buffers cannot
// speak RDMA, and the usual cause is the locked-memory limit.
std::string RegistrationFailureReport(const void* data, int64_t size, size_t index,
                                      int error) {
  std::ostringstream report;
  report << "Could not register memory at " << HexPointer(data) << " size " << size
         << "for RDMA context " << index << ": ibv_reg_mr returned " << ErrnoToString(error)
         << ". ";
  // Already includes the buffer that failed, because Allocate adds its capacity before
  // registering. The division rounds down to whole MiB.
  report << "Registered memory by this process: " << RegisteredBytesMetric().Get() / 1048576
         << "MiB, ";
  rlimit limit{};
  // The limit and the kernel version only add detail. If either query fails, that is logged and
  // the report goes on without it.
  if (getrlimit(RLIMIT_MEMLOCK, &limit) == 0) {
    report << "Current limit on locked memory: ";
    if (limit.rlim_cur == RLIM_INFINITY) {
      report << "infinite, ";
    } else {
      report << static_cast<uint64_t>(limit.rlim_cur) / 1048576 << " MiB, ";
    }
  } else {
    KLOG_ERROR << "getrlimit failed: " << ErrnoToString(errno);
  }
  utsname name{};
  if (uname(&name) == 0) {
    report << "Linux kernel version: " << name.release << ". ";
  } else {
    KLOG_ERROR << "uname failed: " << ErrnoToString(errno);
  }
  if (error == ENOMEM) {
    report << "Please ensure the limit for the amount of locked memory "
              "(LimitMEMLOCK in systemd unit file) is larger than the "
              "memory requirements of this service. When using a NIC using "
              "the mlx5 driver, use a recent version of the Linux kernel "
              "(version 6.x or greater).";
  }
  return report.str();
}

}  // namespace

RegisteredBufferAllocator::RegisteredBufferAllocator(std::vector<ibv_pd*> protection_domains)
    : protection_domains_(std::move(protection_domains)) {}

RegisteredBufferAllocator::~RegisteredBufferAllocator() = default;

int64_t RegisteredBufferAllocator::GetCacheLineWidth() {
  // Queried once and then kept. sysconf may give 0 or -1 when the width is unknown, and the check
  // stops there because the value is used as a divisor and as an alignment.
  static const int64_t width = sysconf(_SC_LEVEL1_DCACHE_LINESIZE);
  KCHECK(width > 0);
  return width;
}

int64_t RegisteredBufferAllocator::GetStructureReservation(size_t num_protection_domains) {
  return GetStructureReservation(GetCacheLineWidth(), num_protection_domains);
}

int64_t RegisteredBufferAllocator::GetStructureReservation(int64_t line_width,
                                                           size_t num_protection_domains) {
  const int64_t table_end = kMemoryRegionTableOffset +
                            static_cast<int64_t>(sizeof(ibv_mr*) * num_protection_domains);
  // Rounds up to whole lines past the table. With 64-byte lines, a table ending at 144 gives 64 *
  // (2 + 1) = 192, and one ending exactly at 192 gives 256. The result is a multiple of the line
  // width, so data placed there is aligned whenever the block is.
  return line_width * (table_end / line_width + 1);
}

Buffer* RegisteredBufferAllocator::Allocate(BufferPool* pool, int64_t capacity) {
  static_assert(sizeof(Buffer) <= kMemoryRegionTableOffset,
                "the memory-region table follows the buffer object");
  const int64_t line_width = GetCacheLineWidth();
  const int64_t reservation = GetStructureReservation(line_width, protection_domains_.size());
  // The buffer object asks for its own alignment as well.
  const size_t alignment =
      static_cast<size_t>(std::max<int64_t>(line_width, static_cast<int64_t>(alignof(Buffer))));
  const size_t total = static_cast<size_t>(capacity + reservation);
  void* start = nullptr;
  // posix_memalign returns its error code and does not report it through errno.
  const int error = posix_memalign(&start, alignment, total);
  if (error != 0) {
    KCHECK(error == ENOMEM) << "posix_memalign failed for unexpected reason: "
                            << ErrnoToString(error);
    KLOG_FATAL << "Out of memory. Not enough memory left for allocation of " << total
               << " bytes with alignment " << line_width;
  }
  auto* actual_buffer_start = static_cast<uint8_t*>(start) + reservation;
  // The object is built at the very start of the block, so the Buffer pointer is also the pointer
  // that Free passes to std::free.
  auto* buffer = new (start) Buffer(pool, actual_buffer_start, capacity);
  KCHECK_AS(buffer->memory() == actual_buffer_start, "buffer->get() == actual_buffer_start");
  RegisteredBytesMetric().IncrementBy(capacity);

  ibv_mr** memory_regions = MemoryRegionTable(buffer);
  for (size_t index = 0; index < protection_domains_.size(); ++index) {
    ibv_pd* domain = protection_domains_[index];
    // A null domain means there is no device to register with. The slot must still be written, as
    // the block arrives uninitialized and both Free and the key getters test it for null.
    if (domain == nullptr) {
      memory_regions[index] = nullptr;
      if (!registered_buffer_test_warned.exchange(true)) {
        KLOG_WARNING << "Configured for test, not registering buffer for RDMA: "
                     << HexPointer(actual_buffer_start);
      }
      continue;
    }
    // Peers may read this memory but get no right to write to it; local write lets the device
    // place incoming data here. Relaxed ordering lets writes land out of order, so code must wait
    // for the completion and not watch the bytes themselves.
    ibv_mr* region = IbVerbs::Get()->ibv_reg_mr(
        domain, actual_buffer_start, static_cast<size_t>(capacity),
        IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_REMOTE_READ | IBV_ACCESS_RELAXED_ORDERING);
    if (region == nullptr) {
      // Saved at once, since building the report makes further calls that can change errno.
      const int registration_error = errno;
      KLOG_FATAL << RegistrationFailureReport(actual_buffer_start, capacity, index,
                                              registration_error);
    }
    memory_regions[index] = region;
  }
  // Entered after the whole table is filled, so a lookup cannot find a buffer with regions still
  // missing.
  LiveRegisteredBuffers().Insert(reinterpret_cast<uintptr_t>(actual_buffer_start), buffer);
  RegisteredBufferAllocationsMetric().Increment();
  return buffer;
}

void RegisteredBufferAllocator::Free(Buffer* registered_buffer) {
  // Fails if the buffer came from an allocator with a different reservation, in which case the
  // table would be walked with the wrong count.
  KCHECK_AS(reinterpret_cast<char*>(registered_buffer) +
                    GetStructureReservation(protection_domains_.size()) ==
                reinterpret_cast<char*>(registered_buffer->memory()),
            "reinterpret_cast<char*>(registered_buffer) + "
            "GetStructureReservation(protection_domains_.size()) == registered_buffer->get()");
  // Out of the lookup first: a buffer being freed is no longer one of ours.
  LiveRegisteredBuffers().Erase(reinterpret_cast<uintptr_t>(registered_buffer->memory()));
  ibv_mr** memory_regions = MemoryRegionTable(registered_buffer);
  for (size_t index = 0; index < protection_domains_.size(); ++index) {
    if (memory_regions[index] == nullptr) continue;
    // Deregistration must precede the release of the block, or the device would keep access to
    // memory that the heap may hand out again.
    const int result = IbVerbs::Get()->ibv_dereg_mr(memory_regions[index]);
    // Handles both ways of reporting failure: a positive result is the error code itself,
    // otherwise errno is used.
    KCHECK_AS(result == 0, "IbVerbs::Get()->ibv_dereg_mr(memory_regions[index]) == 0")
        << ErrnoToString(result > 0 ? result : errno);
  }
  // The size is read from the object, so this has to happen before the destructor runs.
  RegisteredBytesMetric().DecrementBy(registered_buffer->physical_size());
  registered_buffer->~Buffer();
  std::free(registered_buffer);
}

// Matches the exact start of a buffer's data; an address further inside is not found. An unknown
// address is logged and gives null, and no reference is added to a buffer that is found.
Buffer* RegisteredBufferAllocator::GetBufferHandleForBuffer(const void* data,
                                                            const VerbsContexts* verbs_contexts) {
  KCHECK(verbs_contexts != nullptr);
  Buffer* buffer = nullptr;
  if (LiveRegisteredBuffers().Find(reinterpret_cast<uintptr_t>(data), &buffer)) {
    const int64_t reservation =
        GetStructureReservation(static_cast<size_t>(verbs_contexts->count()));
    // Only a buffer of this set's allocator sits exactly one reservation in front. The
    // entry alone says that its memory starts at `data`: nothing is read here.
    if (reinterpret_cast<const uint8_t*>(buffer) + reservation ==
        static_cast<const uint8_t*>(data)) {
      return buffer;
    }
  }
  KLOG_ERROR << "Could not get handle, not an RDMA buffer: " << HexPointer(data);
  return nullptr;
}

uint32_t RegisteredBufferAllocator::GetLocalKey(const Buffer& buffer, VerbsContextId id) {
  const ibv_mr* region = MemoryRegionOf(buffer, id);
  // A null region comes from a domain that was null at allocation; a fixed placeholder key is
  // returned for it.
  return region != nullptr ? region->lkey : kUnregisteredLocalKey;
}

uint32_t RegisteredBufferAllocator::GetRemoteKey(const Buffer& buffer, VerbsContextId id) {
  const ibv_mr* region = MemoryRegionOf(buffer, id);
  return region != nullptr ? region->rkey : kUnregisteredRemoteKey;
}

uint32_t RegisteredBufferAllocator::GetLocalKey(const BufferView& view, VerbsContextId id) {
  // A view without a buffer has no table to look in, so it is stopped here before the pointer is
  // dereferenced.
  KCHECK(view.buffer() != nullptr);
  return GetLocalKey(*view.buffer(), id);
}

uint32_t RegisteredBufferAllocator::GetRemoteKey(const BufferView& view, VerbsContextId id) {
  KCHECK(view.buffer() != nullptr);
  return GetRemoteKey(*view.buffer(), id);
}

void RegisteredBufferAllocator::AddBufferReference(Buffer* buffer) { buffer->AddReference(); }

void RegisteredBufferAllocator::ReleaseBufferReference(Buffer* buffer) { buffer->Release(); }

}  // namespace kelvane::rdma

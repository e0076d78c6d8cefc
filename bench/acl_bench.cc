// Reading "system.posix_acl_access" the way the POSIX adapter answers it from a cached ACL:
// InodeOperations::GetAcl of a cached five-entry ACL (a cache hit) and the blob produced by
// ConvertAclToPosixXattr through the volume's caching user mapping (name hits), against the
// kernel's getxattr(2) of the same blob on a tmpfs file.
//
// Then setting one: ParseAccessAcl of a 32-entry blob (14 named users, 14 named groups) and
// AclCanonicalizer over the result, in ns and heap allocations per call.
//
// Names are ones every Debian host has (users root, daemon; group adm; the 32-entry blob
// takes the first 14 users and groups of the host's database), so no wrapper is needed.
// Heap allocations are counted by replacing the global operator new; "allocs_per_call" is
// shown for every benchmark.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "acls/acl_canonicalizer.h"
#include "acls/acl_model.h"
#include "acls/credentials_cache.h"
#include "acls/posix_acl_blob.h"
#include "acls/posix_acl_parser.h"
#include "base/strong_type.h"
#include "inode_bench_support.h"
#include "metadata/GlobalTypes.pb.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "metadata_bench_support.h"
#include "options/options.h"
#include "pbrpc/RPC.pb.h"
#include "threads/operation_context.h"
#include "volume/inode_operations.h"
#include "volume/inode_operations_metrics.h"
#include "volume/lowlevel_metadata_cache.h"

namespace {

std::atomic<int64_t> g_allocations{0};

void* CountedAllocation(size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (size == 0) size = 1;
  return std::malloc(size);
}

void* CountedAlignedAllocation(size_t size, std::align_val_t alignment) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  const size_t align = static_cast<size_t>(alignment);
  size = (size + align - 1) / align * align;
  return std::aligned_alloc(align, size == 0 ? align : size);
}

}  // namespace

void* operator new(size_t size) {
  if (void* p = CountedAllocation(size)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t size) {
  if (void* p = CountedAllocation(size)) return p;
  throw std::bad_alloc();
}
void* operator new(size_t size, const std::nothrow_t&) noexcept { return CountedAllocation(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  return CountedAllocation(size);
}
void* operator new(size_t size, std::align_val_t alignment) {
  if (void* p = CountedAlignedAllocation(size, alignment)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t size, std::align_val_t alignment) {
  if (void* p = CountedAlignedAllocation(size, alignment)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { std::free(p); }

namespace kelvane {
namespace {

constexpr int64_t kDirectoryId = 1;
constexpr int64_t kFileId = 4242;

constexpr auto kAllow = pbrpc::AccessControlList::ALLOW;

// Allocations per iteration of the loop that ran between `before` and now.
void ReportAllocations(benchmark::State& state, int64_t before) {
  const int64_t allocations = g_allocations.load(std::memory_order_relaxed) - before;
  state.counters["allocs_per_call"] = benchmark::Counter(
      static_cast<double>(allocations) / static_cast<double>(std::max<int64_t>(state.iterations(), 1)));
}

// The context of a kernel request: a host uid, no explicit names; the user name comes from
// the volume's user mapping, as the adapter's contexts get it.
class HostUserContext : public OperationContext {
 public:
  HostUserContext() { Update(0, 0, static_cast<int32_t>(getpid()), "bench", 022); }
  pbrpc::UserCredentials* GenerateUserCredentials(CredentialsCache* cache) override {
    auto* credentials = new pbrpc::UserCredentials();
    credentials->set_username(GetUsername(cache));
    credentials->add_groups(cache->GIDToGroupname(static_cast<uint32_t>(GetGid())));
    return credentials;
  }
  std::string GetUsername(CredentialsCache* cache) override {
    return cache->UIDToUsername(static_cast<uint32_t>(GetUid()));
  }
  void GetSupplementaryGroupIds(std::vector<uint32_t>*) override {}
  OperationContext* Clone() override { return new HostUserContext(*this); }
};

class ScopedHostUserContext {
 public:
  ScopedHostUserContext() { SetCurrentOperationContext(&context_); }
  ~ScopedHostUserContext() { ClearCurrentOperationContext(); }
  ScopedHostUserContext(const ScopedHostUserContext&) = delete;
  ScopedHostUserContext& operator=(const ScopedHostUserContext&) = delete;

 private:
  HostUserContext context_;
};

// owner rw-, user daemon rwx, group r--, group adm rw-, mask rwx, other ---.
pbrpc::AccessControlList FiveEntryAcl() {
  pbrpc::AccessControlList acl;
  AppendAce(&acl, kAllow, "OWNER@", 0, 0x1e019f);
  AppendAce(&acl, kAllow, "daemon", 0, 0x1200bf);
  AppendAce(&acl, kAllow, "GROUP@", 64, 0x120089);
  AppendAce(&acl, kAllow, "adm", 64, 0x12009f);
  AppendAce(&acl, kAllow, "EVERYONE@", 64, 0x120080);
  acl.set_posix_access_mask(0x1200bf);
  return acl;
}

// Built once; never destroyed.
struct Fixture {
  Options options;
  bench::QuietVolume volume;
  std::unique_ptr<InodeOperations> ops;
  std::string user;  // the cache's key for the caller (the mapping's name of uid 0)

  Fixture() {
    options.metadata_cache_size_ = 1000;
    options.metadata_cache_ttl_s_ = 24 * 3600;  // nothing expires while the benchmarks run
    options.cache_mappings_ = true;
    options.enable_access_contexts_ = false;
    ops = std::make_unique<InodeOperations>(&volume, nullptr, nullptr, nullptr, "bench",
                                            "bench-volume", &options, "", nullptr);
    user = ops->GetSecurityConfiguration()->UIDToUsername(0);
    ops->metadata_cache()->AddLookupResult(user, "", 0, file_id_t(kFileId),
                                           file_id_t(kDirectoryId), "file",
                                           bench::MakeStat(kFileId), false, 0, false, true,
                                           true, 0);
    ops->metadata_cache()->UpdateAcl(user, 0, file_id_t(kFileId), FiveEntryAcl());
  }
};

Fixture& GetFixture() {
  static Fixture* const fixture = new Fixture();
  return *fixture;
}

// One read of the attribute as the adapter answers it; the blob's length or a negative errno.
int ReadAccessAclBlob(InodeOperations* ops, uint8_t* buffer, size_t size) {
  pbrpc::AccessControlList acl;
  ops->GetAcl(0, file_id_t(kFileId), &acl);
  if (acl.entries_size() == 0) return -61;
  const std::string description = ops->GetVolumeName() + ":" + std::to_string(kFileId);
  return ConvertAclToPosixXattr(acl, kAccessAclKind, buffer, size, false,
                                ops->GetSecurityConfiguration(), description,
                                ops->GetPrincipalDomain());
}

void BM_ReadPosixAclAccessCached(benchmark::State& state) {
  ScopedHostUserContext context;
  InodeOperations* ops = GetFixture().ops.get();
  uint8_t buffer[256];
  // Warms the user mapping's name maps.
  const int expected = ReadAccessAclBlob(ops, buffer, sizeof(buffer));
  if (expected <= 0) {
    state.SkipWithError("no blob from the cached ACL");
    return;
  }
  const int64_t misses_before = GetInodeOperationsMetrics().getacl_cache_miss.Get();
  int64_t wrong = 0;
  const int64_t allocations_before = g_allocations.load(std::memory_order_relaxed);
  for (auto _ : state) {
    if (ReadAccessAclBlob(ops, buffer, sizeof(buffer)) != expected) ++wrong;
    benchmark::DoNotOptimize(buffer);
  }
  ReportAllocations(state, allocations_before);
  if (wrong != 0) state.SkipWithError("a read gave another length");
  if (GetInodeOperationsMetrics().getacl_cache_miss.Get() != misses_before) {
    state.SkipWithError("not a cache hit");
  }
  state.SetItemsProcessed(state.iterations());
}

// The kernel's answer for the same blob on a file in memory.
void BM_GetxattrTmpfs(benchmark::State& state) {
  uint8_t blob[256];
  int length = 0;
  {
    ScopedHostUserContext context;
    length = ReadAccessAclBlob(GetFixture().ops.get(), blob, sizeof(blob));
  }
  if (length <= 0) {
    state.SkipWithError("no blob from the cached ACL");
    return;
  }
  const std::string path = "/dev/shm/kelvane-acl-bench-" + std::to_string(getpid());
  const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0640);
  if (fd < 0) {
    state.SkipWithError("cannot create a file in /dev/shm");
    return;
  }
  close(fd);
  if (setxattr(path.c_str(), "system.posix_acl_access", blob, static_cast<size_t>(length), 0) !=
      0) {
    unlink(path.c_str());
    state.SkipWithError("/dev/shm does not take the blob (no POSIX ACLs?)");
    return;
  }
  uint8_t buffer[256];
  int64_t wrong = 0;
  const int64_t allocations_before = g_allocations.load(std::memory_order_relaxed);
  for (auto _ : state) {
    if (getxattr(path.c_str(), "system.posix_acl_access", buffer, sizeof(buffer)) != length) {
      ++wrong;
    }
    benchmark::DoNotOptimize(buffer);
  }
  ReportAllocations(state, allocations_before);
  unlink(path.c_str());
  if (wrong != 0) state.SkipWithError("getxattr gave another length");
  state.SetItemsProcessed(state.iterations());
}

// The first `count` ids of the host's users (or groups), ascending and distinct.
template <typename Entry, typename Next, typename IdOf>
std::vector<uint32_t> FirstIds(size_t count, void (*rewind)(), Next next, void (*end)(),
                               IdOf id_of) {
  std::set<uint32_t> ids;
  rewind();
  while (ids.size() < count) {
    const Entry* entry = next();
    if (entry == nullptr) break;
    ids.insert(id_of(entry));
  }
  end();
  return {ids.begin(), ids.end()};
}

void PutEntry(std::string* blob, uint16_t tag, uint16_t perm, uint32_t id) {
  const uint8_t bytes[8] = {static_cast<uint8_t>(tag),       static_cast<uint8_t>(tag >> 8),
                            static_cast<uint8_t>(perm),      static_cast<uint8_t>(perm >> 8),
                            static_cast<uint8_t>(id),        static_cast<uint8_t>(id >> 8),
                            static_cast<uint8_t>(id >> 16),  static_cast<uint8_t>(id >> 24)};
  blob->append(reinterpret_cast<const char*>(bytes), sizeof(bytes));
}

constexpr size_t kNamedUsers = 14;
constexpr size_t kNamedGroups = 14;

// Owner, 14 named users, owning group, 14 named groups, mask, other: 32 entries in the
// kernel's order. Empty when the host has too few users or groups.
std::string ThirtyTwoEntryBlob() {
  const std::vector<uint32_t> uids = FirstIds<struct passwd>(
      kNamedUsers, setpwent, getpwent, endpwent, [](const struct passwd* p) { return p->pw_uid; });
  const std::vector<uint32_t> gids = FirstIds<struct group>(
      kNamedGroups, setgrent, getgrent, endgrent, [](const struct group* g) { return g->gr_gid; });
  if (uids.size() < kNamedUsers || gids.size() < kNamedGroups) return "";
  std::string blob;
  const uint8_t version[4] = {static_cast<uint8_t>(kPosixAclVersion), 0, 0, 0};
  blob.append(reinterpret_cast<const char*>(version), sizeof(version));
  PutEntry(&blob, kPosixAclOwnerTag, 6, kPosixAclNoId);
  uint16_t perm = 0;
  for (uint32_t uid : uids) PutEntry(&blob, kPosixAclUserTag, perm++ % 8, uid);
  PutEntry(&blob, kPosixAclOwningGroupTag, 4, kPosixAclNoId);
  for (uint32_t gid : gids) PutEntry(&blob, kPosixAclGroupTag, perm++ % 8, gid);
  PutEntry(&blob, kPosixAclMaskTag, 7, kPosixAclNoId);
  PutEntry(&blob, kPosixAclOtherTag, 1, kPosixAclNoId);
  return blob;
}

void BM_ParseAndCanonicalize32(benchmark::State& state) {
  const std::string blob = ThirtyTwoEntryBlob();
  if (blob.empty()) {
    state.SkipWithError("the host has fewer than 14 users or groups");
    return;
  }
  CredentialsCache* mapping = GetFixture().ops->GetSecurityConfiguration();
  int64_t failures = 0;
  int entries = 0;
  const auto parse_and_canonicalize = [&] {
    pbrpc::AccessControlList parsed;
    if (PosixAclParser::ParseAccessAcl(&parsed, blob.data(), blob.size(), false, mapping) != 0) {
      ++failures;
      return;
    }
    AclCanonicalizer canonicalizer(false);
    if (parsed.has_posix_access_mask()) {
      canonicalizer.SetAccessMask(static_cast<uint32_t>(parsed.posix_access_mask()) |
                                  kAlwaysAllowedMask);
    }
    for (const auto& entry : parsed.entries()) canonicalizer.Add(entry);
    pbrpc::AccessControlList canonical;
    canonicalizer.AppendTo(&canonical, true);
    entries = canonical.entries_size();
    benchmark::DoNotOptimize(canonical);
  };
  parse_and_canonicalize();  // warms the user mapping's name maps
  const int64_t allocations_before = g_allocations.load(std::memory_order_relaxed);
  for (auto _ : state) parse_and_canonicalize();
  ReportAllocations(state, allocations_before);
  state.counters["entries_out"] = entries;
  if (failures != 0) state.SkipWithError("the blob did not parse");
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_ReadPosixAclAccessCached);
BENCHMARK(BM_GetxattrTmpfs);
BENCHMARK(BM_ParseAndCanonicalize32);

}  // namespace
}  // namespace kelvane

BENCHMARK_MAIN();

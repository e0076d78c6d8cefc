#include "base/client_uuid.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <random>
#include <utility>

#include "base/hex_dump.h"
#include "base/murmur_hash.h"
#include "base/string_util.h"
#include "metrics/string_metric.h"
#include "net/host_name.h"
#include "threads/mutex.h"
#include "time/clock.h"
#include "util/logging.h"

namespace kelvane {
namespace {

constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr uint64_t kAlphabetSize = sizeof(kAlphabet) - 1;
// 2^32 mod 62: a draw whose scaled low word falls below it would bias the small indices.
constexpr uint32_t kRejectBelow = static_cast<uint32_t>((uint64_t{1} << 32) % kAlphabetSize);

// Fixed and specific to this use, so that the published hash cannot be matched with hashes of
// the same machine id made elsewhere.
constexpr unsigned char kMachineIdHashKey[16] = {0x07, 0x46, 0x30, 0xe9, 0x90, 0x5e, 0x32, 0x70,
                                                 0x65, 0x07, 0x94, 0xf0, 0xdc, 0x2b, 0xa6, 0xe9};

StringMetric uuid_generation_base_metric(
    "/client/service/uuid_generation_base",
    "Data that was used to generate the deterministic client UUID");
StringMetric uuid_seed_metric("/client/service/uuid_seed",
                              "The seed used to generate the client UUID");

// Held while both metrics are set, so that they always describe the same call.
Mutex& MetricsMutex() {
  static Mutex* const mutex = new Mutex();
  return *mutex;
}

struct FileContent {
  std::string path;
  std::string content;
};

// The path and whole content of the first of `paths` that opens; nullopt when none opens or
// reading the one that opened fails. Later paths are not tried once one has opened.
std::optional<FileContent> ReadFirstOpenableFile(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    FileContent file{path, ""};
    char buffer[4096];
    for (;;) {
      ssize_t n = read(fd, buffer, sizeof(buffer));
      if (n > 0) {
        file.content.append(buffer, static_cast<size_t>(n));
      } else if (n == 0) {
        break;
      } else if (errno != EINTR) {
        KLOG_WARNING << "Could not read " << path << ": " << ErrnoToString(errno);
        close(fd);
        return std::nullopt;
      }
    }
    close(fd);
    return file;
  }
  return std::nullopt;
}

enum class Display { kInClear, kKeyedHash };

// Mixes the trimmed content of the first openable of `paths` into the seed and records it.
// Returns false when the fact is missing (nothing opens, the read fails or the content is
// blank).
bool AddFileFact(const std::vector<std::string>& paths, Display display,
                 ClientUuidDerivation* derivation) {
  std::optional<FileContent> file = ReadFirstOpenableFile(paths);
  if (!file) return false;
  std::string fact = Trim(file->content);
  if (fact.empty()) return false;
  derivation->generation_base +=
      file->path + ": " + (display == Display::kKeyedHash ? HashMachineIdForDisplay(fact) : fact) +
      "; ";
  derivation->seed = MurmurHashCombine(derivation->seed, MurmurHash64A(fact));
  return true;
}

// One index into the alphabet, drawn without bias: the output scaled by 62 gives the index in
// its high word; outputs whose low word falls below 2^32 mod 62 are drawn again.
uint32_t DrawAlphabetIndex(std::mt19937* engine) {
  for (;;) {
    uint64_t product = static_cast<uint64_t>(static_cast<uint32_t>((*engine)())) * kAlphabetSize;
    if (static_cast<uint32_t>(product) >= kRejectBelow) {
      return static_cast<uint32_t>(product >> 32);
    }
  }
}

}  // namespace

ClientUuidSources::ClientUuidSources()
    : machine_id_paths{"/etc/machine-id", "/var/lib/dbus/machine-id"},
      control_group_paths{"/proc/1/cpuset"},
      get_local_hostname(GetLocalHostname),
      resolve_hostname(ResolveHostname),
      is_environment_variable_set(
          [](const std::string& name) { return std::getenv(name.c_str()) != nullptr; }) {}

std::string HashMachineIdForDisplay(const std::string& machine_id) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_length = 0;
  if (HMAC(EVP_sha256(), kMachineIdHashKey, sizeof(kMachineIdHashKey),
           reinterpret_cast<const unsigned char*>(machine_id.data()), machine_id.size(), digest,
           &digest_length) == nullptr) {
    // Never fall back to the id itself.
    return "hmac-sha256:unavailable";
  }
  return "hmac-sha256:" + ToHexString(digest, digest_length);
}

ClientUuidDerivation DeriveClientUuid(const std::string& mount_point,
                                      const ClientUuidSources& sources) {
  ClientUuidDerivation derivation;
  const bool has_machine_id =
      AddFileFact(sources.machine_id_paths, Display::kKeyedHash, &derivation);
  const bool has_control_group =
      AddFileFact(sources.control_group_paths, Display::kInClear, &derivation);

  const std::string hostname = sources.get_local_hostname();
  if (!hostname.empty()) {
    derivation.generation_base += "Hostname: " + hostname + "; ";
    derivation.seed = MurmurHashCombine(derivation.seed, MurmurHash64A(hostname));
  }
  if (!mount_point.empty()) {
    derivation.generation_base += "Mountpoint: " + mount_point + "; ";
    derivation.seed = MurmurHashCombine(derivation.seed, MurmurHash64A(mount_point));
  }

  // Under Kubernetes the host facts describe the node or a shared image, not the client.
  const bool facts_complete = has_machine_id && has_control_group && !hostname.empty() &&
                              !sources.is_environment_variable_set("KUBERNETES_SERVICE_HOST");
  if (!facts_complete) {
    std::set<std::string> addresses;
    const std::string hostname_again = sources.get_local_hostname();
    if (!hostname_again.empty()) addresses = sources.resolve_hostname(hostname_again);
    if (!addresses.empty()) {
      std::vector<std::string> joined(addresses.begin(), addresses.end());
      derivation.generation_base += "ip: " + JoinStrings(joined, ", ") + "; ";
      for (const std::string& address : addresses) {
        derivation.seed = MurmurHashCombine(derivation.seed, MurmurHash64A(address));
      }
    } else {
      const int64_t now_seconds = Clock::Get()->GetRealtimeNanos() / 1000000000;
      derivation.seed = MurmurHashCombine(derivation.seed, static_cast<uint64_t>(now_seconds));
      derivation.generation_base += "time: " + std::to_string(derivation.seed) + "; ";
    }
  }

  derivation.uuid = GenerateUuidFromSeed(static_cast<uint32_t>(derivation.seed));
  return derivation;
}

std::string GenerateDeterministicClientUuid(const std::string& mount_point) {
  return GenerateDeterministicClientUuid(mount_point, ClientUuidSources());
}

std::string GenerateDeterministicClientUuid(const std::string& mount_point,
                                            const ClientUuidSources& sources) {
  ClientUuidDerivation derivation = DeriveClientUuid(mount_point, sources);
  MutexLock lock(&MetricsMutex());
  uuid_seed_metric.Set(std::to_string(derivation.seed));
  uuid_generation_base_metric.Set(derivation.generation_base);
  return derivation.uuid;
}

std::string GenerateUuidFromSeed(uint32_t seed) {
  // The engine is fully defined by the standard; the mapping to an index is written out above
  // because the standard leaves the distributions' algorithms to each library.
  std::mt19937 engine(seed);
  std::string uuid;
  uuid.reserve(36);
  for (int i = 0; i < 32; ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) uuid += '-';
    uuid += kAlphabet[DrawAlphabetIndex(&engine)];
  }
  return uuid;
}

}  // namespace kelvane

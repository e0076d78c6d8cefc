// The client UUID used to register with the registry when none is configured: derived from
// facts of the host so that a client keeps its UUID across restarts, and published with its
// inputs as the "/client/service/uuid_generation_base" and "/client/service/uuid_seed"
// metrics. Stateless apart from those metrics; all functions are thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace kelvane {

// Where the derivation takes its host facts from; the default reads this host. The current
// time, the last resort, comes from the process clock.
struct ClientUuidSources {
  ClientUuidSources();

  // Tried in order; only the first that opens is read.
  std::vector<std::string> machine_id_paths;
  std::vector<std::string> control_group_paths;
  // Empty when unknown.
  std::function<std::string()> get_local_hostname;
  // Address texts of a host name; empty when it does not resolve.
  std::function<std::set<std::string>(const std::string&)> resolve_hostname;
  // True when the variable is set, even to the empty text.
  std::function<bool(const std::string&)> is_environment_variable_set;
};

struct ClientUuidDerivation {
  // The facts used, each "label: value; ". The machine id appears only as a keyed hash
  // (machine-id(5) asks to keep it confidential); the seed still mixes the id itself.
  std::string generation_base;
  uint64_t seed = 0;
  std::string uuid;
};

// Derives the UUID for `mount_point` (may be empty) without touching the metrics. Missing
// facts are not errors: addresses, and failing those the current time, take their place.
ClientUuidDerivation DeriveClientUuid(const std::string& mount_point,
                                      const ClientUuidSources& sources);

// Derives the UUID for `mount_point` and publishes the generation base and the seed in the
// metrics. Throws nothing of its own.
std::string GenerateDeterministicClientUuid(const std::string& mount_point);
std::string GenerateDeterministicClientUuid(const std::string& mount_point,
                                            const ClientUuidSources& sources);

// 36 characters: groups of 8, 4, 4, 4 and 12 letters of [a-zA-Z0-9] separated by '-'; not an
// RFC 4122 UUID. The same seed always gives the same text.
std::string GenerateUuidFromSeed(uint32_t seed);

// The published form of a machine id: "hmac-sha256:" and the lower-case hex HMAC-SHA256 of the
// id under this component's fixed key.
std::string HashMachineIdForDisplay(const std::string& machine_id);

}  // namespace kelvane

// Names of the local machine and host-name resolution through the system resolver.
// Thread-safe; the resolver calls block for as long as the system resolver takes. Nothing
// throws: failures are logged and give empty results.
#pragma once

#include <set>
#include <string>

namespace kelvane {

// Makes GetLocalHostname return `hostname`. Needs initialised logging (fatal otherwise).
void SetLocalHostnameOverride(const std::string& hostname);
// The override when set, else the canonical name of this machine; empty on failure.
std::string GetLocalHostname();
// What follows the first "." of GetLocalHostname; empty when there is none.
std::string GetLocalDomainName();
// The part of `hostname` after its first "."; empty when there is none.
std::string GetDomainName(const std::string& hostname);

// The addresses of `hostname` as numeric texts, each once. An IPv4 literal comes back as
// given, without a lookup; IPv6 literals come back in canonical form.
std::set<std::string> ResolveHostname(const std::string& hostname);

// The numeric addresses of all local interfaces.
std::set<std::string> GetLocalInterfaceAddresses();

}  // namespace kelvane

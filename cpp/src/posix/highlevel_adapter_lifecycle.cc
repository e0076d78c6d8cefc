#include "posix/highlevel_adapter.h"

#include <cstdlib>

namespace kelvane {

// Placeholder bodies; the real ones follow.
void HighlevelAdapter::Start(bool) { std::abort(); }
void HighlevelAdapter::SetClient(std::shared_ptr<ClientImplementation>) { std::abort(); }
void HighlevelAdapter::RegisterStatusServerAsChild(StatusServer*, const std::string&, const std::string&) { std::abort(); }
bool HighlevelAdapter::RegisterAsService() { std::abort(); }
std::shared_ptr<rpc::SSLOptions> HighlevelAdapter::GetSslOptions() { std::abort(); }
std::string HighlevelAdapter::GetClientUuid() { std::abort(); }
int HighlevelAdapter::resolve_volume_name(const std::string&, const std::string&, std::string*) { std::abort(); }
int HighlevelAdapter::resolve_volume_uuid(const std::string&, const std::string&, std::string*) { std::abort(); }
int HighlevelAdapter::resolve_volume_tenant(const std::string&, std::string*) { std::abort(); }

}  // namespace kelvane

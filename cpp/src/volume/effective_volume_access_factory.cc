#include "volume/effective_volume_access_factory.h"

#include <cstdlib>

#include "volume/client_implementation.h"

namespace kelvane {

EffectiveVolumeAccessFactory::EffectiveVolumeAccessFactory(
    std::shared_ptr<ClientImplementation> client, bool multi_volume, bool multi_tenant)
    : client_(std::move(client)),
      multi_volume_(multi_volume),
      multi_tenant_(multi_tenant),
      address_translator_(&client_->GetAddressTranslator()) {}

EffectiveVolumeAccess EffectiveVolumeAccessFactory::Create(OperationContext*,
                                                           const std::string&, bool, bool) {
  std::abort();
}
EffectiveVolumeAccess EffectiveVolumeAccessFactory::Lookup(const std::string&, bool) {
  std::abort();
}
EffectiveVolumeAccess EffectiveVolumeAccessFactory::InitialOpenVolume(const std::string&, bool,
                                                                      std::string*) {
  std::abort();
}
void SplitVolumeNamePath(const std::string&, std::string*, std::string*) { std::abort(); }
void SplitTenantVolumePath(const std::string&, std::string*, std::string*, std::string*) {
  std::abort();
}
void SplitPathFileName(const std::string&, std::string*, std::string*) { std::abort(); }
bool IsVolumeRootPath(const std::string&, bool) { std::abort(); }

}  // namespace kelvane

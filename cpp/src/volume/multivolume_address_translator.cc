#include "volume/multivolume_address_translator.h"

#include <cstdlib>

namespace kelvane {

MultiVolumeAddressTranslator::MultiVolumeAddressTranslator(uint64_t end_of_address_space,
                                                           uint32_t partition_count,
                                                           uint64_t address_offset)
    : end_of_address_space_(end_of_address_space),
      partition_count_(partition_count),
      partition_size_(end_of_address_space / partition_count),
      address_offset_(address_offset) {}

global_ino_t MultiVolumeAddressTranslator::GetGlobalAddress(uint64_t, file_id_t) const {
  std::abort();
}
global_ino_t MultiVolumeAddressTranslator::GetGlobalAddressInSamePartition(global_ino_t,
                                                                           file_id_t) const {
  std::abort();
}
global_ino_t MultiVolumeAddressTranslator::GetGlobalAddressForVolume(const std::string&,
                                                                     int64_t, file_id_t) {
  std::abort();
}
void MultiVolumeAddressTranslator::GetPartitionedAddress(global_ino_t, std::string*, int64_t*,
                                                         file_id_t*) {
  std::abort();
}
bool MultiVolumeAddressTranslator::IsInSamePartition(global_ino_t, global_ino_t) const {
  std::abort();
}
void MultiVolumeAddressTranslator::UpdateVolumeMapping(const std::string&, const std::string&,
                                                       int64_t) {
  std::abort();
}
void MultiVolumeAddressTranslator::ApplyVolumeList(const std::vector<dir::VolumeNameMapping>&) {
  std::abort();
}
bool MultiVolumeAddressTranslator::IsMappingOutdated() { std::abort(); }
bool MultiVolumeAddressTranslator::TakeMappingChanged() { std::abort(); }
size_t MultiVolumeAddressTranslator::NameKeyHash::operator()(const NameKey&) const {
  std::abort();
}
void MultiVolumeAddressTranslator::InternalUpdateVolumeMapping(const std::string&,
                                                               const std::string&, int64_t) {
  std::abort();
}

}  // namespace kelvane

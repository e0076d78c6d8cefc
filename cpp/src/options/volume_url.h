// A parsed volume address such as "pbrpcs://regA:7861,regB/vol/a/b": the service address list,
// the volume name and the path inside the volume. A plain value object; not thread-safe.
#pragma once

#include <cstdint>
#include <string>

#include "options/pbrpc_url.h"

namespace kelvane {

class VolumeUrl {
 public:
  // Throws InvalidURLException for a text starting with '/' and for a bad address list.
  void ParseVolumeUrl(const std::string& url, const std::string& default_scheme,
                      uint16_t default_port);

  const PbrpcUrl& addresses() const { return addresses_; }
  const std::string& volume_name() const { return volume_name_; }
  // Empty, or starting with '/'.
  const std::string& path() const { return path_; }

 private:
  PbrpcUrl addresses_;
  std::string volume_name_;
  std::string path_;
};

}  // namespace kelvane

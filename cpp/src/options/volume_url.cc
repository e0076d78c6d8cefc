/*
 * Splits a volume address in two cuts: the first slash after the last scheme ends the address
 * list, and the next slash ends the volume name.
 */
#include "options/volume_url.h"

#include "base/kelvane_exception.h"

namespace kelvane {

void VolumeUrl::ParseVolumeUrl(const std::string& url, const std::string& default_scheme,
                               uint16_t default_port) {
  if (!url.empty() && url[0] == '/') {
    throw InvalidURLException("URL must not start with '/': " + url);
  }
  const size_t scheme_end = url.rfind("://");
  const size_t search_from = scheme_end == std::string::npos ? 0 : scheme_end + 3;
  const size_t slash = url.find('/', search_from);
  if (scheme_end == std::string::npos && slash == std::string::npos) {
    volume_name_ = url;
  } else {
    volume_name_ = slash == std::string::npos ? "" : url.substr(slash + 1);
    addresses_.ParseAddresses(url.substr(0, slash), default_scheme, default_port);
  }
  const size_t path_start = volume_name_.find('/');
  if (path_start != std::string::npos) {
    path_ = volume_name_.substr(path_start);
    volume_name_.resize(path_start);
  }
}

}  // namespace kelvane

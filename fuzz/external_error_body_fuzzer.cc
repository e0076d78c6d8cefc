// Feeds arbitrary bytes as an object store's error body. Parsing either yields the two texts
// or throws the property tree's errors; nothing else may leave it or end the process.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include <boost/property_tree/ptree.hpp>

#include "file/external_read.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::istringstream body(kelvane::fuzz::ToText(data, size));
  try {
    const kelvane::ExternalErrorDetails details = kelvane::ParseExternalErrorBody(body);
    kelvane::fuzz::Require(details.code.size() <= size && details.message.size() <= size,
                           "texts come from the body");
  } catch (const boost::property_tree::ptree_error&) {
  }
  return 0;
}

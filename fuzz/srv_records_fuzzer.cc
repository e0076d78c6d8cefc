// DNS answers to SRV queries, as the resolver hands them over. The parser never throws.
#include "fuzz_support.h"
#include "net/srv_records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (const std::string& record : kelvane::ParseSrvAnswer(data, size)) {
    kelvane::fuzz::Require(record.find(':') != std::string::npos, "target:port");
  }
  return 0;
}

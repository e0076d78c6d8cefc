// Service discovery through DNS SRV records, and the parser of their answers. Stateless and
// thread-safe; the lookup blocks for as long as the system resolver takes. Nothing throws.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace kelvane {

// "target:port" of each SRV record of `name`, in answer order; empty when there is no
// answer. Priority and weight play no part.
std::vector<std::string> LookupSrvRecords(const std::string& name);

// The SRV records of a DNS answer message of `length` bytes. Every name and field is checked
// against the message's end: a malformed answer stops the parse (logged) and gives what was
// collected before it.
std::vector<std::string> ParseSrvAnswer(const unsigned char* answer, size_t length);

}  // namespace kelvane

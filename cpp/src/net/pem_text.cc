#include "net/pem_text.h"

#include <boost/regex.hpp>

namespace kelvane::rpc {

namespace {

constexpr size_t kPemLineLength = 64;

// Boost's matcher is not recursive, so a long one-line bundle cannot exhaust the stack.
const boost::regex& OneLinePemPattern() {
  static const boost::regex* pattern = new boost::regex(
      "(-----BEGIN [A-Za-z0-9 ]*-----)([^\\n]*)(-----END [A-Za-z0-9 ]*-----)");
  return *pattern;
}

}  // namespace

std::string NormalizePem(const std::string& text) {
  boost::smatch match;
  if (!boost::regex_match(text, match, OneLinePemPattern())) return text;
  const std::string body = match[2].str();
  std::string result = match[1].str();
  result += '\n';
  for (size_t offset = 0; offset < body.size(); offset += kPemLineLength) {
    result.append(body, offset, kPemLineLength);
    result += '\n';
  }
  result += match[3].str();
  return result;
}

}  // namespace kelvane::rpc

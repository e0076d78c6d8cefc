/*
 * Drains the thread's OpenSSL error queue through a callback whose return value of 1 keeps the
 * walk going, so the last entry's text remains.
 */
#include "base/openssl_error.h"

#include <openssl/err.h>

namespace kelvane {
namespace {

int ReplaceWithEntry(const char* line, size_t length, void* user_data) {
  auto* text = static_cast<std::string*>(user_data);
  text->assign(line, length);
  while (!text->empty() && text->back() == '\n') {
    text->pop_back();
  }
  return 1;
}

}  // namespace

std::string GetOpenSslErrorText() {
  std::string text;
  ERR_print_errors_cb(&ReplaceWithEntry, &text);
  return text;
}

}  // namespace kelvane

/*
 * Escapes text for HTML in a single pass, character by character, so text that is already escaped
 * is escaped again: "&lt;" becomes "&amp;lt;".
 */
#include "base/html_escape.h"

namespace kelvane {

void AppendHtmlEscaped(std::string_view text, std::string* out) {
  // Room for the unescaped length only; each replacement may make the string grow further.
  out->reserve(out->size() + text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out->append("&amp;");
        break;
      case '<':
        out->append("&lt;");
        break;
      case '>':
        out->append("&gt;");
        break;
      case '"':
        out->append("&quot;");
        break;
      case '\'':
        out->append("&#39;");
        break;
      default:
        out->push_back(c);
    }
  }
}

std::string HtmlEscape(std::string_view text) {
  std::string out;
  AppendHtmlEscaped(text, &out);
  return out;
}

}  // namespace kelvane

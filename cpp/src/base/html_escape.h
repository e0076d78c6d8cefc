// Escaping of outside text for HTML pages: every status page passes text it did not write
// itself (journal entries, names, messages) through HtmlEscape before embedding it.
// Stateless; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace kelvane {

// Replaces & < > " ' by their character references, so the text is safe in element content
// and in quoted attribute values.
std::string HtmlEscape(std::string_view text);

// Appends the escaped form of `text` to `out`.
void AppendHtmlEscaped(std::string_view text, std::string* out);

}  // namespace kelvane

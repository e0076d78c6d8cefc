// Tells a textual UUID (36 characters: lower-case hexadecimal digits grouped 8-4-4-4-12 by
// hyphens) from any other text, e.g. a volume given by UUID from one given by name.
// Stateless apart from a pattern built once on first use; thread-safe.
#pragma once

#include <string>

namespace kelvane {

// True only when the whole text is such a UUID: no upper case, braces, blanks or line end.
bool IsUuid(const std::string& text);

}  // namespace kelvane

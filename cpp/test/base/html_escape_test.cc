/*
 * Tests the escaping of text for HTML, both as a new string and appended to an existing one. The
 * five markup characters are replaced, and other bytes, including UTF-8 and NUL, pass through.
 */
#include "base/html_escape.h"

#include <gtest/gtest.h>

namespace kelvane {
namespace html_escape_test {

TEST(HtmlEscapeTest, EscapesMarkupCharactersOnly) {
  struct Case {
    const char* input;
    const char* expected;
  };
  const Case cases[] = {
      {"", ""},
      {"plain text 123", "plain text 123"},
      {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"a & b", "a &amp; b"},
      {"&amp;", "&amp;amp;"},  // escaping twice shows the first escape
      {"\"double\" 'single'", "&quot;double&quot; &#39;single&#39;"},
      {"<a href=\"x\" title='y'>", "&lt;a href=&quot;x&quot; title=&#39;y&#39;&gt;"},
      {"gr\xC3\xBC\xC3\x9F \n\t", "gr\xC3\xBC\xC3\x9F \n\t"},  // UTF-8 and blanks unchanged
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HtmlEscape(c.input), c.expected) << c.input;
  }
}

TEST(HtmlEscapeTest, AppendKeepsExistingText) {
  std::string out = "<pre>";
  AppendHtmlEscaped("1 < 2", &out);
  // Only the added text is escaped; the mark-up already in the buffer stays as it is.
  EXPECT_EQ(out, "<pre>1 &lt; 2");
}

TEST(HtmlEscapeTest, KeepsEmbeddedNulBytes) {
  // Both lengths count the NUL byte: three bytes in, and six out because the one for < becomes
  // four.
  EXPECT_EQ(HtmlEscape(std::string_view("a\0<", 3)), std::string("a\0&lt;", 6));
}

}  // namespace html_escape_test
}  // namespace kelvane

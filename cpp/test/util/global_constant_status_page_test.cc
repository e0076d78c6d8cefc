/*
 * Checks the HTML table of global constants, first as text from GenerateStatusPage and then as a
 * whole document served by StatusServer. The constants defined here are shared by the tests, so a
 * test that changes one puts its default back through a ScopedCleanup. Expected rows are built by
 * Row and looked up as exact substrings, which ties the tests to the precise markup.
 */
#include "util/global_constant_status_page.h"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "base/global_constant.h"
#include "base/scoped_cleanup.h"
#include "util/status_server.h"

namespace kelvane {
namespace global_constant_status_page_test {

GlobalConstant<std::string> kTextConstant("test.constants_page.text", "a<b&c", "help");
GlobalConstant<int> kIntConstant("test.constants_page.int", 7, "help");
GlobalConstant<double> kDoubleConstant("test.constants_page.double", 0.5, "help");
// Puts markup and both kinds of quote into the name itself, since names need escaping as much as
// values do. Its false value is shown as 0.
GlobalConstant<bool> kMarkupNamedConstant("test.constants_page.<i>'\"", false, "help");

// Inserts its arguments as they are, so callers pass names and values already escaped.
std::string Row(const std::string& style, const std::string& name, const std::string& def,
                const std::string& current) {
  return "<tr class='mainTable' style='" + style + "'><td>" + name + "</td><td>" + def +
         "</td><td>" + current + "</td></tr>\n";
}

size_t CountOf(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

TEST(GlobalConstantStatusPageTest, TableHasOneRowPerConstant) {
  GlobalConstantStatusPage page;
  const std::string body = page.GenerateStatusPage("");
  EXPECT_TRUE(body.starts_with(
      "<h2>Constants</h2><table class='mainTable'>\n"
      "<tr class='mainTable' style='font-weight: bold'><td>Constant</td><td>Default value</td>"
      "<td>Current value</td></tr>\n"));
  EXPECT_TRUE(body.ends_with("</tr>\n</table>"));
  // The heading row begins with the same text as the rows of constants, hence the one extra.
  EXPECT_EQ(CountOf(body, "<tr class='mainTable' style='"), GetGlobalConstants()->size() + 1);
  EXPECT_NE(body.find(Row("", "test.constants_page.int", "7", "7")), std::string::npos);
  // The sub-URI does not matter.
  EXPECT_EQ(page.GenerateStatusPage("/json"), body);
}

TEST(GlobalConstantStatusPageTest, NamesAndValuesAreEscaped) {
  GlobalConstantStatusPage page;
  // Runs when the test's scope ends, even if the ASSERT below returns early, so later tests find
  // the default again.
  const ScopedCleanup restore([] { kTextConstant.Set(kTextConstant.GetDefault()); });
  EXPECT_NE(page.GenerateStatusPage("").find(
                Row("", "test.constants_page.text", "a&lt;b&amp;c", "a&lt;b&amp;c")),
            std::string::npos);
  ASSERT_TRUE(SetGlobalConstantValue("test.constants_page.text", "<script>'x'</script>"));
  const std::string body = page.GenerateStatusPage("");
  EXPECT_NE(body.find(Row("font-weight: bold;", "test.constants_page.text", "a&lt;b&amp;c",
                          "&lt;script&gt;&#39;x&#39;&lt;/script&gt;")),
            std::string::npos);
  EXPECT_NE(body.find(Row("", "test.constants_page.&lt;i&gt;&#39;&quot;", "0", "0")),
            std::string::npos);
  // Searches the whole page, so an unescaped copy of the value outside the expected row would also
  // fail the test.
  EXPECT_EQ(body.find("<script>"), std::string::npos);
}

TEST(GlobalConstantStatusPageTest, ChangedValuesAreBold) {
  GlobalConstantStatusPage page;
  const ScopedCleanup restore([] {
    kIntConstant.Set(kIntConstant.GetDefault());
    kDoubleConstant.Set(kDoubleConstant.GetDefault());
  });
  kIntConstant.Set(8);
  // Reads like the declared value but differs from it.
  kDoubleConstant.Set(0.5000001);
  const std::string body = page.GenerateStatusPage("");
  EXPECT_NE(body.find(Row("font-weight: bold;", "test.constants_page.int", "7", "8")),
            std::string::npos);
  // Both columns round to six decimals, so 0.5 and 0.5000001 print alike. Bold can therefore come
  // only from comparing the values, not their texts.
  EXPECT_NE(body.find(Row("font-weight: bold;", "test.constants_page.double", "0.500000",
                          "0.500000")),
            std::string::npos);
}

TEST(GlobalConstantStatusPageTest, AnswersByAddressButStaysOutOfTheMenu) {
  GlobalConstantStatusPage page;
  EXPECT_TRUE(page.IsHidden());
  StatusServer server;
  server.Register(&page);
  std::string content_type;
  const std::string document = server.HandleRequest("/constants", &content_type);
  EXPECT_EQ(content_type, "text/html");
  // The page is generated a second time for this comparison, so no constant may change between the
  // request and this line.
  EXPECT_EQ(document, page.RenderHeader() + page.GenerateStatusPage("") + "</body></html>");
  EXPECT_NE(document.find("<title>Constants &middot; Kelvane</title>"), std::string::npos);
  EXPECT_EQ(server.RenderLandingMenu(false), "<table></table>");
  // The first argument decides whether hidden pages are listed: the same call with true, below,
  // returns this page.
  EXPECT_EQ(server.ListPagesJson(false, true).dump(), "[]");
  EXPECT_EQ(server.ListPagesJson(true, true).dump(), R"([{"path":"/constants"}])");
  // The server was given a pointer to a local page, so the registration is ended while both
  // objects still exist.
  server.Unregister(&page);
}

}  // namespace global_constant_status_page_test
}  // namespace kelvane

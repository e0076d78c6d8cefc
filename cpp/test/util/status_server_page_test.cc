/*
 * Checks the base class for status pages by means of two small subclasses. One overrides nothing
 * and shows the defaults; the other extends the style sheet, which shows that the common frame
 * asks the page for its title and CSS when it renders.
 */
#include "util/status_server_page.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvane {
namespace status_server_page_test {

class PlainPage : public StatusServerPage {
 public:
  PlainPage() : StatusServerPage("/plain", "Plain Page") {}
};

class StyledPage : public StatusServerPage {
 public:
  explicit StyledPage(const std::string& title) : StatusServerPage("/styled", title) {}
  // Appends to the shared sheet, so a test can see both that the frame uses the override and that
  // the base text is kept.
  std::string GetCss() override { return StatusServerPage::GetCss() + ".own {}"; }
};

TEST(StatusServerPageTest, DefaultsOfTheBase) {
  PlainPage page;
  EXPECT_FALSE(page.HandlesDispatch());
  std::string content_type = "unchanged";
  EXPECT_EQ(page.DispatchRequest("/x", &content_type), "DispatchRequest used but not implemented");
  // The fallback answer replaces the caller's content type, so its message goes out as plain text.
  EXPECT_EQ(content_type, "text/plain");
  EXPECT_EQ(page.GetFooter(), "</body></html>");
  EXPECT_EQ(page.GetTitle(), "Plain Page");
  EXPECT_EQ(page.GetUri(), "/plain");
  for (const char* sub_uri : {"", "/json", "/anything"}) {
    EXPECT_EQ(page.GetContentType(sub_uri), kHtml) << sub_uri;
    EXPECT_EQ(page.GenerateStatusPage(sub_uri), "") << sub_uri;
    EXPECT_EQ(page.GenerateText(sub_uri), "") << sub_uri;
    EXPECT_EQ(page.GenerateJson(sub_uri), "") << sub_uri;
    EXPECT_EQ(page.GenerateBinary(sub_uri), "") << sub_uri;
  }
  EXPECT_FALSE(page.IsHidden());
  EXPECT_TRUE(page.IncludeInDump());
}

TEST(StatusServerPageTest, SharedStyleSheetIsTheFixedText) {
  PlainPage page;
  const std::string css = page.GetCss();
  // The size, start and end together pin the sheet, so an edit to the shared CSS also needs this
  // number changed.
  EXPECT_EQ(css.size(), 1301u);
  EXPECT_TRUE(css.starts_with("body { font-family: Helvetica, Arial, sans-serif; } h1 {"));
  EXPECT_TRUE(css.ends_with(".rpc_protobuf {transition: 0.5s;white-space: nowrap;"
                            "display: inline-block;}"));
  EXPECT_EQ(css.find('\n'), std::string::npos);
}

TEST(StatusServerPageTest, FrameUsesThePagesOwnTitleAndStyleSheet) {
  StyledPage page("Open Files");
  const std::string css = page.GetCss();
  EXPECT_TRUE(css.ends_with(".own {}"));
  EXPECT_EQ(page.RenderPage("<p>body</p>"),
            "<html><head><title>Open Files &middot; Kelvane</title><style>" + css +
                "</style></head><body><h1>Kelvane &middot; Client &middot; Open Files</h1>\n"
                "<p>body</p></body></html>");
}

TEST(StatusServerPageTest, TitleIsEscapedInTheFrame) {
  // The title holds all five characters that HTML escaping replaces, and it appears in two places,
  // the title element and the heading.
  StyledPage page("Adapter <b>&\"'");
  const std::string header = page.RenderHeader();
  const std::string escaped = "Adapter &lt;b&gt;&amp;&quot;&#39;";
  EXPECT_TRUE(header.starts_with("<html><head><title>" + escaped + " &middot; Kelvane</title>"));
  EXPECT_TRUE(header.ends_with("Client &middot; " + escaped + "</h1>\n"));
  EXPECT_EQ(header.find("<b>"), std::string::npos);
}

}  // namespace status_server_page_test
}  // namespace kelvane

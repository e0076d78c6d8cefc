/*
 * Checks the text that shows the end of a file and the status page that displays two such texts, a
 * configuration file and a log. The tail cases compare header, byte counts and cut position
 * exactly, using files written to a scratch directory. The page cases then cover what is added on
 * top: the surrounding HTML, the escaping of paths and contents, and how a status server lists and
 * serves the page.
 */
#include "util/nfs_status_page.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "testing/scoped_temp_dir.h"
#include "util/status_server.h"

namespace kelvane {
namespace nfs_status_page_test {

using testing::ScopedTempDir;

TEST(TailFileTest, ShowsTheEndOfAFileWithItsHeader) {
  struct Case {
    const char* name;
    std::string content;
    uint64_t max_bytes;
    std::string expected_after_path;
  };
  // In "cut in a line" the file has 6 + 7 + 6 = 19 bytes; the last 9 are "third\n" and the 3 bytes
  // "nd\n" before it, so the output starts inside "second". A file of exactly max_bytes counts as
  // whole and gets the short header. A missing final line end is added to the output but not to
  // the byte count.
  const Case cases[] = {
      {"whole", "a = 1\nb = 2\n", 100, ", 12 bytes:\n\na = 1\nb = 2\n"},
      {"no final line end", "a\nb", 100, ", 3 bytes:\n\na\nb\n"},
      {"empty", "", 100, ", 0 bytes:\n\n"},
      {"exactly the limit", "abc\n", 4, ", 4 bytes:\n\nabc\n"},
      {"cut in a line", "first\nsecond\nthird\n", 9, ", last 9 of 19 bytes:\n\nnd\nthird\n"},
      {"cut at a line start", "first\nsecond\n", 7, ", last 7 of 13 bytes:\n\nsecond\n"},
      {"empty lines kept", "x\n\n\ny\n", 100, ", 6 bytes:\n\nx\n\n\ny\n"},
  };
  ScopedTempDir dir;
  for (const Case& c : cases) {
    const std::string path = dir.WriteFile("file", c.content);
    EXPECT_EQ(TailFile(path, c.max_bytes), "\"" + path + "\"" + c.expected_after_path) << c.name;
  }
}

TEST(TailFileTest, LargeLogShowsItsLast50KiBFromTheMiddleOfALine) {
  ScopedTempDir dir;
  // Lines of 100 bytes: 1 MiB is not a multiple of them, so the cut falls inside a line.
  std::string content;
  // Each line is 99 characters plus the line end. The loop stops at 10486 lines, or 1048600 bytes,
  // and the resize below trims the last line to 76 bytes without a line end.
  for (int i = 0; content.size() < 1048576; ++i) {
    std::string line = "line " + std::to_string(i) + " ";
    line.resize(99, 'x');
    content += line + "\n";
  }
  content.resize(1048576);
  const std::string path = dir.WriteFile("nfs.log", content);

  const std::string tail = TailFile(path, 51200);
  const std::string header = "\"" + path + "\", last 51200 of 1048576 bytes:\n\n";
  // Has to be an ASSERT: substr below throws if the tail is shorter than the header.
  ASSERT_TRUE(tail.starts_with(header));
  const std::string shown = content.substr(1048576 - 51200);
  EXPECT_EQ(tail.substr(header.size()), shown + "\n");  // the cut file lacks a final line end
  // The tail starts at offset 997376, which is 76 bytes into a 100-byte line and so within its
  // padding of 'x'; a line start would show the 'l' of "line".
  EXPECT_NE(shown[0], 'l');  // the first line shown is the rest of a cut line
}

TEST(TailFileTest, MissingOrUnreadableFileGivesAnErrorText) {
  ScopedTempDir dir;
  const std::string missing = dir.path() + "/none";
  // When the open fails, the error text replaces the header as well.
  EXPECT_EQ(TailFile(missing, 100), "Could not open file \"" + missing + "\"");

  // A directory opens but fails on the first read.
  const std::string tail = TailFile(dir.path(), 100);
  // Here the header is still written and the read error takes the place of the contents. The
  // reported size of a directory depends on the file system, so the checks match the text on both
  // sides of the number.
  const std::string quoted = "\"" + dir.path() + "\"";
  EXPECT_TRUE(tail.starts_with(quoted + ", ")) << tail;
  EXPECT_NE(tail.find(" bytes:\n\nFailed to read from file " + quoted + ": "), std::string::npos)
      << tail;
}

TEST(NfsStatusPageTest, WithoutGatewayBothSectionsSayTheFileIsMissing) {
  ScopedTempDir dir;
  const std::string config = dir.path() + "/nfs.cfg";
  const std::string log = dir.path() + "/nfs.log";
  NfsStatusPage page(config, log);
  // The error texts pass through the same escaping as file contents, which turns the quotes around
  // each path into &quot;. One missing file does not keep the other section from being rendered.
  EXPECT_EQ(page.GenerateStatusPage(""),
            "<h2>NFS Gateway - Ganesha Config and Log</h2>"
            "<p><b>Note: </b>This status page only reads files from default paths. "
            "The files shown may not be the ones used by this actual instance  "
            "of the NFS gateway.</p>"
            "<h3>Configuration file:</h3>\n<pre>Could not open file &quot;" +
                config +
                "&quot;</pre>\n\n"
                "<h3>Log file:</h3>\n<pre>Could not open file &quot;" +
                log + "&quot;</pre>");
}

TEST(NfsStatusPageTest, FileContentsAreEscaped) {
  ScopedTempDir dir;
  const std::string config = dir.WriteFile("nfs.cfg", "EXPORT { Path = \"/a&b\"; }\n");
  const std::string log = dir.WriteFile("nfs.log", "<script>alert('x')</script>\n");
  NfsStatusPage page(config, log);
  const std::string body = page.GenerateStatusPage("");
  // The 26 bytes are those of the file itself, counted before escaping makes the text longer.
  EXPECT_NE(body.find("<pre>&quot;" + config +
                      "&quot;, 26 bytes:\n\nEXPORT { Path = &quot;/a&amp;b&quot;; }\n</pre>"),
            std::string::npos)
      << body;
  EXPECT_NE(body.find("\n\n&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;\n</pre>"),
            std::string::npos)
      << body;
  EXPECT_EQ(body.find("<script>"), std::string::npos);
}

TEST(NfsStatusPageTest, HiddenFromMenusButAnsweredAndDumped) {
  // Uses the default paths, whose files may or may not exist on the test machine, so the answer is
  // checked only for a heading that appears either way.
  NfsStatusPage page;
  EXPECT_EQ(page.GetUri(), "/nfs");
  EXPECT_EQ(page.GetTitle(), "NFS");
  StatusServer server;
  server.Register(&page);
  // Being hidden affects listings only: the page is left out unless hidden pages are asked for,
  // yet a direct request to its URI is still answered.
  EXPECT_EQ(server.RenderLandingMenu(false).find("/nfs"), std::string::npos);
  EXPECT_NE(server.RenderLandingMenu(true).find("/nfs"), std::string::npos);
  EXPECT_EQ(server.ListPagesJson(false, false), nlohmann::json::array());
  EXPECT_EQ(server.ListPagesJson(true, true), nlohmann::json::parse(R"([{"path":"/nfs"}])"));
  std::string content_type;
  const std::string answer = server.HandleRequest("/nfs", &content_type);
  EXPECT_EQ(content_type, "text/html");
  EXPECT_NE(answer.find("<h3>Log file:</h3>"), std::string::npos);
  server.Unregister(&page);
}

}  // namespace nfs_status_page_test
}  // namespace kelvane

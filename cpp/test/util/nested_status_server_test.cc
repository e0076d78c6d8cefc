/*
 * Checks a page that stands in one status server and answers from another. A request enters at the
 * outer registry, which hands the path below the nested page's own URI to the inner registry; the
 * inner page's answer then comes back through the same page, with its links adjusted if it is
 * HTML. The fixture wires both registries together, so the cases need only call the outer one and
 * compare body and content type.
 */
#include "util/nested_status_server.h"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "util/status_server.h"

namespace kelvane {
namespace nested_status_server_test {

// An inner page with absolute links in its HTML view and in its JSON view.
class LinkPage : public StatusServerPage {
 public:
  explicit LinkPage(const std::string& uri) : StatusServerPage(uri, "Links") {}
  StatusPageContentType GetContentType(const std::string& sub) override {
    return sub == "/json" ? kJson : kHtml;
  }
  std::string GenerateStatusPage(const std::string& sub) override {
    // Echoes the sub-URI so that a test can see which part of the path reached the page. The
    // single-quoted link is there to show that only links written as href="/ are moved.
    return "<a href=\"/rpc\">rpc</a><a href=\"/log/json\">" + sub + "</a><a href='/x'>";
  }
  std::string GenerateJson(const std::string&) override { return R"({"link":"href=\"/rpc"})"; }
};

// Renders its registry's menu inside the request, as a landing page does.
class InnerMenuPage : public StatusServerPage {
 public:
  explicit InnerMenuPage(StatusServer* server) : StatusServerPage("/", "Menu"), server_(server) {}
  std::string GenerateStatusPage(const std::string&) override {
    return server_->RenderLandingMenu(false);
  }

 private:
  StatusServer* server_;
};

class NestedStatusServerTest : public ::testing::Test {
 protected:
  // Both registries take raw pointers to fixture members, so TearDown takes every page out again,
  // the outer one first.
  void SetUp() override {
    inner_.RegisterAll({&menu_, &rpc_});
    outer_.Register(&nested_);
  }
  void TearDown() override {
    outer_.Unregister(&nested_);
    inner_.UnregisterAll({&menu_, &rpc_});
  }

  // The servers are declared before the pages because menu_ and nested_ are built with the address
  // of inner_.
  StatusServer inner_;
  StatusServer outer_;
  InnerMenuPage menu_{&inner_};
  LinkPage rpc_{"/rpc"};
  NestedStatusServer nested_{&inner_, "/client", "Client"};
};

TEST_F(NestedStatusServerTest, OwnPathShowsTheInnerRootWithLinksMovedBelowIt) {
  std::string content_type;
  const std::string document = outer_.HandleRequest("/client", &content_type);
  EXPECT_EQ(content_type, "text/html");
  EXPECT_NE(document.find("<a class='inverted' href=\"/client/rpc\">Links</a>"),
            std::string::npos);
  EXPECT_EQ(document.find("href=\"/rpc"), std::string::npos);
}

TEST_F(NestedStatusServerTest, AnswersOfInnerPages) {
  // For "/client/rpc/sub" the prefix "/client" is dropped, the inner server matches "/rpc", and
  // the page receives "/sub", which shows up as the text of the second link.
  const struct {
    const char* uri;
    const char* body;  // for HTML: a part of the document
    const char* content_type;
  } kCases[] = {
      {"/client/rpc/sub",
       "<a href=\"/client/rpc\">rpc</a><a href=\"/client/log/json\">/sub</a><a href='/x'>",
       "text/html"},
      {"/client/rpc/json", R"({"link":"href=\"/rpc"})", "application/json"},
      {"/client/nope", "/nope not found", "given"},
      // The inner root page, reached with the sub-URI "/json".
      {"/client//json", "<a class='inverted' href=\"/client/rpc\">", "text/html"},
  };
  for (const auto& c : kCases) {
    // The preset value reveals whether the call wrote a content type: the not-found answer leaves
    // "given" in place.
    std::string content_type = "given";
    const std::string body = outer_.HandleRequest(c.uri, &content_type);
    EXPECT_EQ(content_type, c.content_type) << c.uri;
    if (content_type == "text/html") {
      // HTML answers are searched for a fragment; other bodies must match in full, so a changed
      // link in the JSON would fail.
      EXPECT_NE(body.find(c.body), std::string::npos) << c.uri << ": " << body;
    } else {
      EXPECT_EQ(body, c.body) << c.uri;
    }
  }
}

TEST_F(NestedStatusServerTest, IsAHiddenDispatchingPage) {
  EXPECT_TRUE(nested_.HandlesDispatch());
  EXPECT_TRUE(nested_.IsHidden());
  EXPECT_EQ(outer_.RenderLandingMenu(false), "<table></table>");
  // Without a content-type string the answer is treated as HTML.
  EXPECT_NE(nested_.DispatchRequest("/rpc", nullptr).find("href=\"/client/rpc\""),
            std::string::npos);
}

// With nothing registered inside, the answer is a plain message and the content type stays empty.
TEST(NestedStatusServerEmptyTest, EmptyInnerRegistryAnswersNoPages) {
  StatusServer inner;
  StatusServer outer;
  NestedStatusServer nested(&inner, "/adapter_7", "Adapter 7");
  outer.Register(&nested);
  std::string content_type;
  EXPECT_EQ(outer.HandleRequest("/adapter_7/rpc", &content_type), "No pages registered");
  EXPECT_EQ(content_type, "");
  outer.Unregister(&nested);
}

}  // namespace nested_status_server_test
}  // namespace kelvane

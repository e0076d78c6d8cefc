/*
 * Tests the registry that maps URIs to status pages and answers requests from them. A request is
 * cut into a page URI and a sub-URI; the page's content type then selects which generator runs,
 * unless the page handles dispatch itself. Small page classes echo what they receive, so the
 * expected answers show both the chosen view and the split. Further tests cover menus and
 * listings, registration rules and their fatal errors. The last ones change the registry during
 * requests: Unregister has to wait for a render running on another thread, yet must work from
 * inside the page's own request.
 */
#include "util/status_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/log_capture.h"

namespace kelvane {
namespace status_server_test {

// Answers "<uri>|<sub-uri>" in the view its content type selects.
class EchoPage : public StatusServerPage {
 public:
  // Defaults let a test name just the setting it is about, as in {.hidden = true}, and leave the
  // others as they are for an ordinary visible text page.
  struct Settings {
    std::string title = "Echo";
    StatusPageContentType type = kText;
    bool hidden = false;
    bool in_dump = true;
  };
  explicit EchoPage(const std::string& uri) : EchoPage(uri, Settings()) {}
  EchoPage(const std::string& uri, Settings settings)
      : StatusServerPage(uri, settings.title), settings_(settings) {}

  StatusPageContentType GetContentType(const std::string&) override { return settings_.type; }
  std::string GenerateStatusPage(const std::string& sub) override { return Echo("html", sub); }
  std::string GenerateText(const std::string& sub) override { return Echo("text", sub); }
  std::string GenerateJson(const std::string& sub) override { return Echo("json", sub); }
  std::string GenerateBinary(const std::string& sub) override { return Echo("bin", sub); }
  bool IsHidden() override { return settings_.hidden; }
  bool IncludeInDump() override { return settings_.in_dump; }

 private:
  // The prefix names the generator that ran: a text page at "/rpc" asked for "/rpc/json" answers
  // "text:/rpc|/json". An unexpected prefix therefore reveals a wrong choice of view.
  std::string Echo(const char* view, const std::string& sub) {
    return std::string(view) + ":" + GetUri() + "|" + sub;
  }
  const Settings settings_;
};

// Declares a content type but keeps every default generator.
class DeclaringPage : public StatusServerPage {
 public:
  // With its generators left at their defaults, this page separates the declared type from the
  // content: the answer is empty but its MIME type must still be set.
  explicit DeclaringPage(StatusPageContentType type)
      : StatusServerPage("/declaring", "D"), type_(type) {}
  StatusPageContentType GetContentType(const std::string&) override { return type_; }

 private:
  const StatusPageContentType type_;
};

class DispatchingPage : public StatusServerPage {
 public:
  explicit DispatchingPage(bool overrides) : StatusServerPage("/d", "D"), overrides_(overrides) {}
  bool HandlesDispatch() override { return true; }
  std::string DispatchRequest(const std::string& sub, std::string* content_type) override {
    // Calls the base version on request, so one class covers both a page with its own dispatch and
    // one that claims dispatch without providing it.
    if (!overrides_) return StatusServerPage::DispatchRequest(sub, content_type);
    *content_type = "custom/type";
    return "dispatched " + sub;
  }

 private:
  const bool overrides_;
};

std::string Request(StatusServer* server, const std::string& uri, std::string* content_type) {
  return server->HandleRequest(uri, content_type);
}

TEST(StatusServerTest, EmptyRegistryAnswersEveryUri) {
  StatusServer server;
  for (const char* uri : {"", "/", "/rpc", "//json"}) {
    std::string content_type = "unchanged";
    // An empty registry has a message of its own, given before any lookup, so even an empty URI
    // gets it and the content type stays untouched.
    EXPECT_EQ(Request(&server, uri, &content_type), "No pages registered") << uri;
    EXPECT_EQ(content_type, "unchanged") << uri;
  }
}

TEST(StatusServerTest, RequestUriIsSplitAfterItsFirstComponent) {
  StatusServer server;
  EchoPage root("/");
  EchoPage rpc("/rpc");
  server.Register(&root);
  server.Register(&rpc);
  // The cut is at the first slash after position 0. "/rpc/json/10000/raw" gives page "/rpc" and
  // sub-URI "/json/10000/raw", and "//json" gives page "/" and sub-URI "/json". The page part must
  // match a registered URI exactly: "/rpcx" does not fall back to "/rpc", nor "/json" to the root
  // page.
  const struct {
    const char* uri;
    const char* body;
    const char* content_type;
  } kCases[] = {
      {"/", "text:/|", "text/plain"},
      {"/rpc", "text:/rpc|", "text/plain"},
      {"/rpc/json", "text:/rpc|/json", "text/plain"},
      {"/rpc/json/10000/raw", "text:/rpc|/json/10000/raw", "text/plain"},
      {"/rpc/", "text:/rpc|/", "text/plain"},
      {"//json", "text:/|/json", "text/plain"},
      {"/rpcx", "/rpcx not found", "unchanged"},
      {"/json", "/json not found", "unchanged"},
      {"rpc", "rpc not found", "unchanged"},
      {"", " not found", "unchanged"},
      // The requester's path is echoed escaped.
      {"/<script>&'\"/x", "/&lt;script&gt;&amp;&#39;&quot; not found", "unchanged"},
  };
  for (const auto& c : kCases) {
    std::string content_type = "unchanged";
    EXPECT_EQ(Request(&server, c.uri, &content_type), c.body) << c.uri;
    // On a miss the caller's content type is left as it was. The message names just the first
    // component, so the "/x" at the end of the last URI does not appear in it.
    EXPECT_EQ(content_type, c.content_type) << c.uri;
  }
}

TEST(StatusServerTest, ContentTypeChoosesTheViewAndItsMimeType) {
  const struct {
    StatusPageContentType type;
    const char* body;
    const char* content_type;
  } kCases[] = {
      {kText, "text:/p|/json", "text/plain"},
      {kJson, "json:/p|/json", "application/json"},
      {kBinary, "bin:/p|/json", "application/octet-stream"},
  };
  for (const auto& c : kCases) {
    StatusServer server;
    EchoPage page("/p", {.type = c.type});
    server.Register(&page);
    std::string content_type;
    // The sub-URI "/json" is the same for all three types, so the view depends on what the page
    // declares and not on how the URI ends.
    EXPECT_EQ(Request(&server, "/p/json", &content_type), c.body);
    EXPECT_EQ(content_type, c.content_type);
  }
}

TEST(StatusServerTest, HtmlAnswerIsTheBodyInsideTheFrame) {
  StatusServer server;
  EchoPage page("/p", {.title = "Echo Page", .type = kHtml});
  server.Register(&page);
  std::string content_type;
  const std::string document = Request(&server, "/p/x", &content_type);
  EXPECT_EQ(content_type, "text/html");
  // HTML answers are the generator's output between the page's header and footer. The other views
  // are returned as generated, without that frame.
  EXPECT_EQ(document, page.RenderHeader() + "html:/p|/x" + "</body></html>");
  EXPECT_TRUE(document.starts_with("<html><head><title>Echo Page &middot;"));
  EXPECT_NE(document.find("Client &middot; Echo Page</h1>\n"), std::string::npos);
}

TEST(StatusServerTest, DeclaredViewWithDefaultGeneratorAnswersEmpty) {
  const struct {
    StatusPageContentType type;
    const char* content_type;
  } kCases[] = {
      {kText, "text/plain"}, {kJson, "application/json"}, {kBinary, "application/octet-stream"}};
  for (const auto& c : kCases) {
    StatusServer server;
    DeclaringPage page(c.type);
    server.Register(&page);
    std::string content_type;
    // The registry treats an empty result as a valid answer and does not turn it into a not-found
    // message.
    EXPECT_EQ(Request(&server, "/declaring", &content_type), "");
    EXPECT_EQ(content_type, c.content_type);
  }
}

// A dispatching page chooses its own content type and its answer is passed on unframed. A request
// for the bare page arrives as "/", while ordinary pages get an empty sub-URI for the same
// request.
TEST(StatusServerTest, DispatchingPageGetsTheSubUriWithSlashForEmpty) {
  const struct {
    bool overrides;
    const char* uri;
    const char* body;
    const char* content_type;
  } kCases[] = {
      {true, "/d", "dispatched /", "custom/type"},
      {true, "/d/a/b", "dispatched /a/b", "custom/type"},
      {false, "/d/a", "DispatchRequest used but not implemented", "text/plain"},
  };
  for (const auto& c : kCases) {
    StatusServer server;
    DispatchingPage page(c.overrides);
    server.Register(&page);
    std::string content_type;
    EXPECT_EQ(Request(&server, c.uri, &content_type), c.body) << c.uri;
    EXPECT_EQ(content_type, c.content_type) << c.uri;
  }
}

class StatusServerListTest : public ::testing::Test {
 protected:
  // RegisterAll skips the null entry, whereas Register treats a null page as a fatal error.
  void SetUp() override {
    // Registered out of order: listing follows the byte order of the URIs.
    server_.RegisterAll({&log_, nullptr, &pattern_, &connections_, &buffers_, &minidump_});
  }

  // The pages differ in one property each: one is hidden, one has markup in its title, and one is
  // left out of dumps. A row missing from a list can thus be traced to one rule.
  StatusServer server_;
  EchoPage log_{"/log", {.title = "Log"}};
  EchoPage pattern_{"/pattern_detector_config",
                    {.title = "Pattern Detector Config", .hidden = true}};
  EchoPage connections_{"/connections", {.title = "<Conn & \"Co\">"}};
  EchoPage buffers_{"/buffers", {.title = "Buffers"}};
  EchoPage minidump_{"/client-minidump", {.title = "Minidump", .in_dump = false}};
};

// Takes the title as it should appear in the HTML, so callers pass it already escaped.
std::string MenuItem(const std::string& uri, const std::string& title) {
  return "<tr><td class='landing_menu_item'><a class='inverted' href=\"" + uri + "\">" + title +
         "</a></td></tr>";
}

TEST_F(StatusServerListTest, MenuListsVisiblePagesInUriOrder) {
  // Special characters become entities and spaces become &nbsp;, whose own ampersand is not
  // escaped again.
  const std::string connections =
      MenuItem("/connections", "&lt;Conn&nbsp;&amp;&nbsp;&quot;Co&quot;&gt;");
  const std::string visible = MenuItem("/buffers", "Buffers") +
                              MenuItem("/client-minidump", "Minidump") + connections +
                              MenuItem("/log", "Log");
  // The minidump page is in the menu although it is excluded from dumps: the menu looks at the
  // hidden flag alone.
  EXPECT_EQ(server_.RenderLandingMenu(false), "<table>" + visible + "</table>");
  const std::string all = MenuItem("/buffers", "Buffers") +
                          MenuItem("/client-minidump", "Minidump") + connections +
                          MenuItem("/log", "Log") +
                          MenuItem("/pattern_detector_config", "Pattern&nbsp;Detector&nbsp;Config");
  EXPECT_EQ(server_.RenderLandingMenu(true), "<table>" + all + "</table>");
}

// The two flags act independently. The first admits the hidden page and the second removes the
// page excluded from dumps, so of five pages the four rows list 4, 3, 4 and 5.
TEST_F(StatusServerListTest, PageListHonoursHiddenAndDumpFlags) {
  const struct {
    bool show_all;
    bool dump_only;
    const char* json;
  } kCases[] = {
      {false, false,
       R"([{"path":"/buffers"},{"path":"/client-minidump"},{"path":"/connections"},)"
       R"({"path":"/log"}])"},
      {false, true, R"([{"path":"/buffers"},{"path":"/connections"},{"path":"/log"}])"},
      {true, true,
       R"([{"path":"/buffers"},{"path":"/connections"},{"path":"/log"},)"
       R"({"path":"/pattern_detector_config"}])"},
      {true, false,
       R"([{"path":"/buffers"},{"path":"/client-minidump"},{"path":"/connections"},)"
       R"({"path":"/log"},{"path":"/pattern_detector_config"}])"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(server_.ListPagesJson(c.show_all, c.dump_only).dump(), c.json)
        << c.show_all << c.dump_only;
  }
}

TEST(StatusServerTest, EmptyMenuAndListWhenNothingIsVisible) {
  StatusServer server;
  EXPECT_EQ(server.RenderLandingMenu(true), "<table></table>");
  EXPECT_EQ(server.ListPagesJson(true, false).dump(), "[]");
  EchoPage hidden("/h", {.hidden = true});
  server.Register(&hidden);
  // The registry is not empty here, but its one page is hidden, so the result is an empty table or
  // list and not an error text.
  EXPECT_EQ(server.RenderLandingMenu(false), "<table></table>");
  EXPECT_EQ(server.ListPagesJson(false, false).dump(), "[]");
}

TEST(StatusServerTest, RegistrationKeepsTheFirstPageOfAUri) {
  StatusServer server;
  EchoPage first("/p");
  EchoPage second("/p", {.type = kJson});
  server.Register(&first);
  server.Register(&first);  // the same page again is harmless
  // A different page for a URI already in use is ignored by this method, and the first page goes
  // on answering. Register would end the process in the same situation.
  server.RegisterIfNotAlreadyRegistered(&second);
  server.RegisterIfNotAlreadyRegistered(&first);
  std::string content_type;
  EXPECT_EQ(Request(&server, "/p", &content_type), "text:/p|");

  // Unregistering the other page object removes the entry under its URI.
  server.Unregister(&second);
  // Removal goes by URI and not by object, so the first page is gone although the second was
  // passed in. The URI is then free for the second page.
  EXPECT_EQ(Request(&server, "/p", &content_type), "No pages registered");
  server.RegisterIfNotAlreadyRegistered(&second);
  EXPECT_EQ(Request(&server, "/p", &content_type), "json:/p|");
}

TEST(StatusServerTest, UnregisterOfAnAbsentUriLogsAnError) {
  StatusServer server;
  EchoPage kept("/kept");
  EchoPage absent("/absent");
  server.Register(&kept);
  testing::LogCapture capture;
  server.Unregister(&absent);
  // An absent URI is logged and the call returns; pages registered under other URIs are
  // unaffected.
  EXPECT_EQ(capture.Count("StatusServerPage URI is not registered: /absent"), 1);
  std::string content_type;
  EXPECT_EQ(Request(&server, "/kept", &content_type), "text:/kept|");
}

TEST(StatusServerTest, UnregisterAllSkipsNullAndEmptiesTheRegistry) {
  StatusServer server;
  EchoPage a("/a");
  EchoPage b("/b");
  server.RegisterAll({&a, nullptr, &b});
  EXPECT_EQ(server.ListPagesJson(true, false).size(), 2u);
  server.UnregisterAll({&b, nullptr, &a});
  std::string content_type;
  // The text for an empty registry, and not "/a not found", shows that both pages have left.
  EXPECT_EQ(Request(&server, "/a", &content_type), "No pages registered");
}

// EXPECT_DEATH runs its statement in a child process, so the registry in the test itself keeps its
// one page from case to case.
TEST(StatusServerDeathTest, RegistrationErrorsAreFatal) {
  StatusServer server;
  EchoPage taken("/taken");
  server.Register(&taken);
  EchoPage second("/taken");
  EchoPage relative("rpc");
  EchoPage empty("");
  // The quoted condition also explains why registering the same page twice is allowed: the insert
  // fails, but the stored pointer equals the page.
  EXPECT_DEATH(server.Register(&second),
               "Assertion has failed item.second \\|\\| item.first->second == page: "
               "StatusServerPage URI already registered:/taken");
  EXPECT_DEATH(server.Register(&relative),
               "Assertion has failed uri\\[0\\] == '/': URI needs to start with /: rpc");
  // An empty URI fails the same check as a relative one, since element 0 of an empty std::string
  // is the null character. Nothing follows the colon because the URI itself is printed there.
  EXPECT_DEATH(server.RegisterIfNotAlreadyRegistered(&empty),
               "Assertion has failed uri\\[0\\] == '/': URI needs to start with /: ");
  EXPECT_DEATH(server.Register(nullptr), "Assertion has failed page != nullptr: ");
  EXPECT_DEATH(server.RegisterIfNotAlreadyRegistered(nullptr),
               "Assertion has failed page != nullptr: ");
  EXPECT_DEATH(server.Unregister(nullptr), "Assertion has failed page != nullptr: ");
}

// Renders the registry it lives in, as landing pages do, inside its own request.
class MenuPage : public StatusServerPage {
 public:
  MenuPage(StatusServer* server, const std::string& uri)
      : StatusServerPage(uri, "Menu"), server_(server) {}
  // The landing page offers its JSON list under the sub-URI "/json" and HTML for the rest.
  StatusPageContentType GetContentType(const std::string& sub) override {
    return sub == "/json" ? kJson : kHtml;
  }
  std::string GenerateStatusPage(const std::string&) override {
    return server_->RenderLandingMenu(true);
  }
  std::string GenerateJson(const std::string&) override {
    return server_->ListPagesJson(true, true).dump();
  }

 private:
  StatusServer* server_;
};

// The page calls back into the registry while the registry is serving it. If HandleRequest held an
// exclusive lock during the render that the listing methods also take, this test would hang.
TEST(StatusServerTest, PageMayReadItsOwnRegistryInsideARequest) {
  StatusServer server;
  MenuPage menu(&server, "/");
  EchoPage log("/log", {.title = "Log"});
  server.RegisterAll({&menu, &log});
  std::string content_type;
  EXPECT_EQ(Request(&server, "//json", &content_type), R"([{"path":"/"},{"path":"/log"}])");
  const std::string document = Request(&server, "/", &content_type);
  EXPECT_NE(document.find(MenuItem("/", "Menu") + MenuItem("/log", "Log")), std::string::npos);
}

// Unregisters itself, and registers another page, from inside its own request.
class SelfRemovingPage : public StatusServerPage {
 public:
  SelfRemovingPage(StatusServer* server, StatusServerPage* other)
      : StatusServerPage("/self", "Self"), server_(server), other_(other) {}
  StatusPageContentType GetContentType(const std::string&) override { return kText; }
  std::string GenerateText(const std::string&) override {
    server_->Register(other_);
    // Here the caller of Unregister is the running render itself. Waiting for that render to end
    // would never finish, so the registry has to tell this case from a removal by another thread.
    server_->Unregister(this);
    return "removed";
  }

 private:
  StatusServer* server_;
  StatusServerPage* other_;
};

TEST(StatusServerTest, PageMayChangeTheRegistryFromItsOwnRequest) {
  StatusServer server;
  EchoPage other("/other");
  SelfRemovingPage self(&server, &other);
  server.Register(&self);
  std::string content_type;
  EXPECT_EQ(Request(&server, "/self", &content_type), "removed");
  // The first answer was still delivered although the page had already left. This second answer is
  // a not-found message, because the other page keeps the registry from being empty.
  EXPECT_EQ(Request(&server, "/self", &content_type), "/self not found");
  EXPECT_EQ(Request(&server, "/other", &content_type), "text:/other|");
}

// Links the test with the render thread and the unregistering thread. Each latch starts at 1 and
// must not be counted down twice, so a page using these signals can serve one render.
struct RenderSignals {
  std::latch rendering{1};
  std::latch unregistering{1};
  std::latch release{1};
  std::atomic<bool> finished{false};
};

// Blocks its render until released; reports when Unregister starts on it.
class BlockingPage : public StatusServerPage {
 public:
  explicit BlockingPage(RenderSignals* signals)
      : StatusServerPage("/block", "Block"), signals_(signals) {}

  StatusPageContentType GetContentType(const std::string&) override { return kText; }
  std::string GenerateText(const std::string&) override {
    signals_->rendering.count_down();
    signals_->release.wait();
    // Stored after the wait, so a true value proves that the render got past its blocking point.
    signals_->finished.store(true);
    return answer_;  // read after the wait: a freed page shows here
  }
  // Unregister asks for the URI first: once a render runs, that call comes from it.
  std::string GetUri() override {
    // The latch is open once a render has begun, which keeps the calls made for registration and
    // lookup from being taken for the removal.
    if (signals_->rendering.try_wait()) signals_->unregistering.count_down();
    return StatusServerPage::GetUri();
  }

 private:
  RenderSignals* signals_;
  const std::string answer_ = "done";
};

TEST(StatusServerTest, UnregisterWaitsForARunningRender) {
  StatusServer server;
  RenderSignals signals;
  // The page is on the heap so that it can be freed right after Unregister returns, as an owner
  // may do.
  auto page = std::make_unique<BlockingPage>(&signals);
  EchoPage other("/other");
  server.RegisterAll({page.get(), &other});

  std::string body;
  std::thread request([&] {
    std::string content_type;
    body = server.HandleRequest("/block", &content_type);
  });
  // The removal must not begin before the render is under way, or there would be nothing to wait
  // for.
  signals.rendering.wait();

  std::atomic<bool> finished_when_unregistered{false};
  std::thread unregister([&] {
    server.Unregister(page.get());
    // Read directly after Unregister returns: it is true just when the call waited for the render
    // to get past its release.
    finished_when_unregistered.store(signals.finished.load());
    page.reset();  // what an owner does next
  });
  signals.unregistering.wait();
  // Meanwhile other pages keep answering and the departing one is gone from the map.
  std::string content_type;
  // The blocked render and the waiting removal must not hold a lock that this request needs.
  // Otherwise the test would stop here, as the release comes after it.
  EXPECT_EQ(server.HandleRequest("/other", &content_type), "text:/other|");
  signals.release.count_down();

  unregister.join();
  request.join();
  // The body is a plain string written by the request thread, so it is read after that thread has
  // been joined.
  EXPECT_TRUE(finished_when_unregistered.load());
  EXPECT_EQ(body, "done");
}

TEST(StatusServerTest, PagesComeAndGoWhileRequestsRun) {
  StatusServer server;
  MenuPage menu(&server, "/");
  server.Register(&menu);
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      std::string content_type;
      while (!done.load()) {
        server.HandleRequest("/short/x", &content_type);
        // Rendering the menu reads the titles of other pages, so the short-lived page is also used
        // here and not just in requests for its own URI.
        server.HandleRequest("/", &content_type);
        // The readers do not check their answers, since "/short" may be present or absent at any
        // moment. The test passes when nothing crashes or hangs.
        server.ListPagesJson(true, true);
      }
    });
  }
  for (int i = 0; i < 2000; ++i) {
    // Each page is freed right after it leaves the registry.
    auto page = std::make_unique<EchoPage>("/short", EchoPage::Settings{.type = kHtml});
    server.Register(page.get());
    // Once this returns, no reader may still be using the page, because the unique pointer frees
    // it at the end of the round.
    server.Unregister(page.get());
  }
  // The readers loop until this flag is set, so it has to come before the joins.
  done.store(true);
  for (std::thread& reader : readers) reader.join();
}

}  // namespace status_server_test
}  // namespace kelvane

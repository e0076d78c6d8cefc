// The "/resolver" page: the target cache as an HTML table, escaped, and nothing for a cache
// that was never set or is gone.
#include "rpc/resolver_status_page.h"

#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "rpc/target_cache.h"

namespace kelvane::rpc {
namespace resolver_status_page_test {

// The tests compare the whole page, so a change to the heading, a class name or the line break has
// to be made here and in the page together.
constexpr char kHead[] =
    "<h2>Resolver Cache</h2><table class=\"mainTable\">\n"
    "<tr style='font-weight: bold'><td>Target</td><td>Status</td><td>Endpoints</td>"
    "<td>Accessed</td></tr>";
// The registry text follows this label directly; the label is rendered even when there is no
// registry result to report.
constexpr char kTail[] = "</table></p>Last registry target resolution result: ";

TEST(ResolverStatuspageTest, RendersNothingWithoutACache) {
  ResolverStatuspage page;
  EXPECT_EQ(page.GenerateStatusPage(""), "");
  EXPECT_EQ(page.GetUri(), "/resolver");
  EXPECT_EQ(page.GetTitle(), "Resolver");
}

// Each case fills a fresh cache and expects kHead, the rows, kTail and the registry text in that
// order. An empty cache still gives a table, unlike a missing one, which gives an empty string.
TEST(ResolverStatuspageTest, RendersOneRowPerEntry) {
  const struct {
    const char* name;
    std::function<void(TargetCache*)> fill;
    std::string rows;
    std::string registry;
  } kCases[] = {
      {"empty", [](TargetCache*) {}, "", ""},
      {"positive",
       [](TargetCache* cache) {
         // Endpoints are joined with a comma and a space in the order given. An IPv6 address gets
         // no brackets of its own, hence fe80::1:7002.
         cache->Update("mrc-1", ResolveTargetResult::RESOLVED,
                       {ServiceEndpoint("10.0.0.1", 7001), ServiceEndpoint("fe80::1", 7002)});
       },
       "<tr class=\"mainTable\"><td>mrc-1</td><td>RESOLVED</td>"
       "<td>[10.0.0.1:7001, fe80::1:7002]</td><td>true</td></tr>",
       ""},
      {"positive, not used since the last pass",
       [](TargetCache* cache) {
         // An update marks the entry as accessed; the GetTargetsToRefresh pass clears the mark, so
         // the same entry now shows false.
         cache->Update("mrc-1", ResolveTargetResult::RESOLVED, {ServiceEndpoint("10.0.0.1", 7001)});
         cache->GetTargetsToRefresh(false);
       },
       "<tr class=\"mainTable\"><td>mrc-1</td><td>RESOLVED</td>"
       "<td>[10.0.0.1:7001]</td><td>false</td></tr>",
       ""},
      {"gone",
       [](TargetCache* cache) { cache->Update("gone", ResolveTargetResult::NO_ENTITY, {}); },
       "<tr class=\"mainTable\"><td>gone</td><td>NO_ENTITY</td><td>[]</td><td>true</td></tr>", ""},
      {"no endpoints at the moment",
       [](TargetCache* cache) { cache->Update("idle", ResolveTargetResult::RESOLVED, {}); },
       "<tr class=\"mainTable\"><td>idle</td><td>RESOLVED</td><td>[]</td><td>true</td></tr>", ""},
      {"registry",
       [](TargetCache* cache) {
         // The entry under "registry:" is an ordinary row and also supplies the text after the
         // label, which then reads "resolved to" instead of the "set to" shown for addresses that
         // were merely configured.
         cache->SetRegistryAddresses("reg1:7861,reg2:7861");
         cache->Update("registry:", ResolveTargetResult::RESOLVED,
                       {ServiceEndpoint("10.0.0.9", 7861)});
       },
       "<tr class=\"mainTable\"><td>registry:</td><td>RESOLVED</td>"
       "<td>[10.0.0.9:7861]</td><td>true</td></tr>",
       "resolved to 10.0.0.9:7861"},
      // Names come from callers and the registry: escaped.
      {"markup in a target",
       [](TargetCache* cache) {
         cache->Update("<script>alert(1)</script>", ResolveTargetResult::NO_ENTITY, {});
       },
       "<tr class=\"mainTable\"><td>&lt;script&gt;alert(1)&lt;/script&gt;</td><td>NO_ENTITY</td>"
       "<td>[]</td><td>true</td></tr>",
       ""},
  };
  for (const auto& c : kCases) {
    ResolverStatuspage page;
    TargetCache cache;
    c.fill(&cache);
    page.SetTargetCache(&cache);
    EXPECT_EQ(page.GenerateStatusPage(""), kHead + c.rows + kTail + c.registry) << c.name;
  }
}

TEST(ResolverStatuspageTest, ShowsTheCacheOfTheLastStartedResolverWhileItLives) {
  // The shared page gets no SetTargetCache call here: creating a cache and setting its registry
  // addresses is enough to have it shown, and the later of the two wins.
  ResolverStatuspage* page = ResolverStatuspage::GetInstance();
  EXPECT_EQ(page, ResolverStatuspage::GetInstance());
  auto first = std::make_unique<TargetCache>();
  first->SetRegistryAddresses("reg1:7861");
  auto second = std::make_unique<TargetCache>();
  second->SetRegistryAddresses("reg2:7861");
  const std::string shown = std::string(kHead) + kTail + "set to reg2:7861";
  EXPECT_EQ(page->GenerateStatusPage(""), shown);
  // A cache that is not shown leaves the page alone when it goes.
  first.reset();
  EXPECT_EQ(page->GenerateStatusPage(""), shown);
  // The shown one is gone: nothing is rendered from it.
  second.reset();
  EXPECT_EQ(page->GenerateStatusPage(""), "");
}

}  // namespace resolver_status_page_test
}  // namespace kelvane::rpc

#include "net/buffer_pool_status_page.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "net/buffer_pool.h"
#include "net/scoped_global_buffer_pool.h"

namespace kelvane {
namespace buffer_pool_status_page_test {

TEST(BufferPoolStatusPageTest, ListsTheSevenClassesAndTheUnpooledRow) {
  ScopedGlobalBufferPool scoped;
  { BufferView view = ScopedGlobalBufferPool::GetBufferPool()->AllocateView(600); }
  BufferPoolStatusPage* page = BufferPoolStatusPage::GetInstance();
  EXPECT_EQ(page->GetUri(), "/buffers");
  EXPECT_EQ(page->GetTitle(), "Buffer Pools");
  EXPECT_FALSE(page->IsHidden());

  const std::string html = page->GenerateStatusPage("");
  EXPECT_EQ(html.rfind("<table style=\"width: 30%;text-align: right; white-space:nowrap; "
                       "font-family: monospace\"><tr><td>buffer size</td><td>free in pool</td>"
                       "<td>numRequests</td><td>creates</td><td>deletes</td><td>in use</td></tr>",
                       0),
            0u);
  EXPECT_NE(html.find("<tr><td>4096</td><td>1</td><td>1</td><td>1</td><td>0</td><td>0</td></tr>"),
            std::string::npos);
  EXPECT_NE(html.find("<tr><td>&gt;8519680</td><td>unpooled</td>"), std::string::npos);
  size_t rows = 0;
  for (size_t at = html.find("<tr>"); at != std::string::npos; at = html.find("<tr>", at + 1)) {
    ++rows;
  }
  EXPECT_EQ(rows, 1 + 7 + 1u);
  EXPECT_EQ(html.substr(html.size() - 8), "</table>");

  EXPECT_EQ(page->GetContentType("/json"), kJson);
  const nlohmann::json json = nlohmann::json::parse(page->GenerateJson("/json"));
  ASSERT_EQ(json["pools"].size(), 8u);
  EXPECT_EQ(json["pools"][7]["size"], ">8519680");  // raw, not escaped
  EXPECT_EQ(json["pools"][7]["free_in_pool"], -1);
  EXPECT_EQ(json["pools"][1]["num_requests"], 1);
}

TEST(BufferPoolStatusPageTest, SaysSoWhenNoPoolIsActive) {
  EXPECT_EQ(BufferPoolStatusPage::GetInstance()->GenerateStatusPage(""),
            "<p>No buffer pool is active.</p>");
  EXPECT_EQ(BufferPoolStatusPage::GetInstance()->GenerateJson("/json"), "{\"pools\":[]}");
}

}  // namespace buffer_pool_status_page_test
}  // namespace kelvane

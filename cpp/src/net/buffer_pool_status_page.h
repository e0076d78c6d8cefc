// The "/buffers" status page ("Buffer Pools"): per size class the free, requested, created,
// deleted and in-use buffers of the process-wide pool, and the unpooled allocations; as HTML
// and, under "/json", as JSON. One process-wide instance, created on first use and never
// destroyed. Reads the pool's counters without locks; thread-safe.
#pragma once

#include <string>
#include <vector>

#include "net/buffer_pool.h"
#include "util/status_server_page.h"

namespace kelvane {

class BufferPoolStatusPage : public StatusServerPage {
 public:
  static BufferPoolStatusPage* GetInstance();

  StatusPageContentType GetContentType(const std::string& sub_uri) override;
  std::string GenerateStatusPage(const std::string& sub_uri) override;
  std::string GenerateJson(const std::string& sub_uri) override;
  bool IsHidden() override { return false; }

  // The HTML table of `rows`.
  static std::string RenderTable(const std::vector<BufferPoolStatisticsRow>& rows);
  // {"pools": [{"size": ..., "free_in_pool": ..., ...}, ...]}; free_in_pool -1 is unpooled.
  static std::string RenderJson(const std::vector<BufferPoolStatisticsRow>& rows);

 private:
  BufferPoolStatusPage();
};

}  // namespace kelvane

// The hidden "/jemalloc" status page ("Jemalloc Statistics"): as plain text, the memory
// allocator's diagnostic messages, kept in a ring of the last 128 KiB, and its statistics
// report, asked for on every render. The most recently constructed page receives the
// messages; once it is destroyed no page does. Thread-safe: the allocator may report on any
// thread while the status server renders on its own.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "util/status_server_page.h"

namespace kelvane {

class JemallocStatusPage : public StatusServerPage {
 public:
  static constexpr size_t kRingBytes = 131072;

  JemallocStatusPage();
  ~JemallocStatusPage() override;

  StatusPageContentType GetContentType(const std::string& sub_uri) override;
  std::string GenerateText(const std::string& sub_uri) override;
  bool IsHidden() override { return true; }

  // The diagnostic-message hook: appends `text` to the current page's ring, if any.
  static void MessageSink(void* opaque, const char* text);

 private:
  void Append(const char* text, size_t length);
  // The messages in the order written.
  std::string Messages();

  std::array<char, kRingBytes> ring_{};
  uint64_t position_ = 0;  // always below kRingBytes
};

}  // namespace kelvane

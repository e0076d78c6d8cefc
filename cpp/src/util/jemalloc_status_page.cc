#include "util/jemalloc_status_page.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "util/allocator_statistics.h"

namespace kelvane {
namespace {

// Guards the current page and every ring: the allocator reports from its own threads while a
// page renders or is destroyed. Only copies run under it, never an allocation or a callback,
// so an allocator that reports while holding its own locks cannot deadlock against it.
std::mutex& RingMutex() {
  static std::mutex* const mutex = new std::mutex();
  return *mutex;
}

JemallocStatusPage* current_page = nullptr;  // guarded by RingMutex()

void AppendToReport(void* opaque, const char* text) {
  if (text != nullptr) static_cast<std::string*>(opaque)->append(text);
}

}  // namespace

JemallocStatusPage::JemallocStatusPage() : StatusServerPage("/jemalloc", "Jemalloc Statistics") {
  {
    std::lock_guard<std::mutex> lock(RingMutex());
    current_page = this;
  }
  InstallAllocatorMessageHook(&JemallocStatusPage::MessageSink);
}

JemallocStatusPage::~JemallocStatusPage() {
  std::lock_guard<std::mutex> lock(RingMutex());
  if (current_page == this) current_page = nullptr;
}

StatusPageContentType JemallocStatusPage::GetContentType(const std::string& /*sub_uri*/) {
  return kText;
}

void JemallocStatusPage::MessageSink(void* /*opaque*/, const char* text) {
  if (text == nullptr) return;
  const size_t length = std::strlen(text);
  if (length == 0) return;
  std::lock_guard<std::mutex> lock(RingMutex());
  if (current_page != nullptr) current_page->Append(text, length);
}

void JemallocStatusPage::Append(const char* text, size_t length) {
  while (length > 0) {
    const size_t chunk = std::min<size_t>(length, kRingBytes - position_);
    std::memcpy(ring_.data() + position_, text, chunk);
    text += chunk;
    length -= chunk;
    position_ = (position_ + chunk) % kRingBytes;
  }
}

std::string JemallocStatusPage::Messages() {
  // Copied out first, so that no allocation happens under the lock.
  std::string copy(kRingBytes, '\0');
  uint64_t position;
  {
    std::lock_guard<std::mutex> lock(RingMutex());
    std::memcpy(copy.data(), ring_.data(), kRingBytes);
    position = position_;
  }
  // The part not yet written holds zeros, so the older part is empty until the ring wraps.
  const auto up_to_zero = [&copy](size_t begin, size_t end) {
    const size_t zero = copy.find('\0', begin);
    return copy.substr(begin, std::min(zero, end) - begin);
  };
  return up_to_zero(position, kRingBytes) + up_to_zero(0, position);
}

std::string JemallocStatusPage::GenerateText(const std::string& /*sub_uri*/) {
  std::string report;
  PrintAllocatorStatistics(&AppendToReport, &report, "a");
  return "Jemalloc diagnostic messages:\n=============================\n\n" + Messages() +
         "\n\n\nJemalloc Statistics:\n====================\n\n" + report;
}

}  // namespace kelvane

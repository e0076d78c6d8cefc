#include "util/open_file_table_status_page.h"

#include <atomic>

#include "util/logging.h"
#include "util/open_file_info.h"

namespace kelvane {

namespace {

// Never destroyed: attribute reads may still come in while static destructors run.
OpenFileTableStatusPage* DefaultPage() {
  static OpenFileTableStatusPage* const page = new OpenFileTableStatusPage();
  return page;
}

std::atomic<OpenFileTableStatusPage*> installed_page{nullptr};

}  // namespace

OpenFileTableStatusPage* OpenFileTableStatusPage::GetInstance() {
  OpenFileTableStatusPage* page = installed_page.load(std::memory_order_acquire);
  return page != nullptr ? page : DefaultPage();
}

void OpenFileTableStatusPage::Install(OpenFileTableStatusPage* page) {
  KCHECK(page != nullptr);
  installed_page.store(page, std::memory_order_release);
}

void OpenFileTableStatusPage::RecordStat(const std::string& /*volume_uuid*/) {}

void OpenFileTableStatusPage::RegisterUnderlay(const std::string& /*global_file_id*/,
                                               const std::string& /*underlay_global_file_id*/) {}

std::shared_ptr<OpenFileInfo> OpenFileTableStatusPage::RegisterOpenFile(
    const std::string& /*global_file_id*/, int64_t /*parent_id*/,
    const std::optional<std::string>& /*path*/, bool /*file_was_created*/,
    const std::vector<std::string>& /*cluster*/) {
  return std::make_shared<OpenFileInfo>();
}

void OpenFileTableStatusPage::RegisterNewFileId(const std::string& /*old_global_file_id*/,
                                                const std::string& /*new_global_file_id*/) {}

void OpenFileTableStatusPage::CountDelete(const std::string& /*volume_uuid*/) {}

void OpenFileTableStatusPage::RecordReaddir(const std::string& /*volume_uuid*/) {}

void OpenFileTableStatusPage::SetPathResolver(PathResolver /*resolver*/) {}

void OpenFileTableStatusPage::Start() {}

void OpenFileTableStatusPage::StopTimers() {}

void OpenFileTableStatusPage::Stop() {}

}  // namespace kelvane

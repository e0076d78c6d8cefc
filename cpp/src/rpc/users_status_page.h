// The status page "/users" ("Users"): the access keys this client holds, by scope (local
// users, access contexts, the whole client), showing key ids and never signing keys. Stateless
// itself; each section formats a copy of the repository's data taken under the repository's
// shared lock. Thread-safe.
#pragma once

#include <string>

#include "util/status_server_page.h"

namespace kelvane::rpc {

class AccessKeyRepository;

class UsersStatusPage : public StatusServerPage {
 public:
  // Shows `repository`, which must outlive the page.
  explicit UsersStatusPage(const AccessKeyRepository* repository);
  ~UsersStatusPage() override;

  // The three sections; handles and key ids are escaped. The sub-URI is not used.
  std::string GenerateStatusPage(const std::string& sub_uri) override;
  bool IsHidden() override;

 private:
  const AccessKeyRepository* const repository_;
};

// The page of the process-wide repository, created on first use and never destroyed.
UsersStatusPage* GetUsersStatusPage();

}  // namespace kelvane::rpc

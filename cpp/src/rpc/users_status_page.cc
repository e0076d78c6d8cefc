/*
 * Builds the HTML body of the "/users" status page, which lists the access key ids in force at
 * three scopes: local user, access context and whole client. Each request reads the repository
 * afresh and appends the sections in that order to one string, so the page itself caches nothing.
 * The page is a process-wide object created on first use.
 */
#include "rpc/users_status_page.h"

#include <map>
#include <string>

#include "base/html_escape.h"
#include "rpc/access_key_repository.h"

namespace kelvane::rpc {
namespace {

// The command-line tool whose "whoami" shows a user's effective identity.
constexpr char kInfoTool[] = "kelvane-info";

constexpr char kNoneRegistered[] = "<p><i>None registered</i></p>";

// Leaves the table open: the caller appends the rows and then "</table>". `first_column` goes in
// unescaped, so pass only fixed text.
void AppendTableHead(const char* first_column, std::string* out) {
  *out +=
      "<table class='mainTable'>\n"
      "<tr class='mainTable' style='font-weight: bold'><td>";
  *out += first_column;
  *out += "</td><td>access key id</td></tr>\n";
}

// Both values are escaped because they are data, not markup: a handle "a<b" must not open a tag.
void AppendRow(const std::string& first, const std::string& key_id, std::string* out) {
  *out += "<tr class='mainTable' style=''><td>";
  AppendHtmlEscaped(first, out);
  *out += "</td><td>";
  AppendHtmlEscaped(key_id, out);
  *out += "</td></tr>\n";
}

}  // namespace

// `repository` is not owned and must outlive the page, which dereferences it on every request.
UsersStatusPage::UsersStatusPage(const AccessKeyRepository* repository)
    : StatusServerPage("/users", "Users"), repository_(repository) {}

UsersStatusPage::~UsersStatusPage() = default;

std::string UsersStatusPage::GenerateStatusPage(const std::string& /*sub_uri*/) {
  std::string body =
      "<h2>Access keys</h2><h3>Users bound to access key (<i>user</i> scope)</h3>"
      "<p>The following local users are bound to an access key and will act as the "
      "associated user. Users can check their effective identity with <i>";
  body += kInfoTool;
  body +=
      " whoami</i>. All other users are subject to IP-based or certificate-based "
      "authentication, if configured.</p>";
  // A local copy, iterated in ascending numeric uid order: 5, 10, 1000.
  const std::map<uid_t, AccessKeyBinding> user_keys = repository_->GetUserAccessKeys();
  if (user_keys.empty()) {
    body += kNoneRegistered;
  } else {
    AppendTableHead("uid", &body);
    for (const auto& [uid, binding] : user_keys) {
      AppendRow(std::to_string(uid), binding.key_id, &body);
    }
    body += "</table>\n";
  }

  body +=
      "<h3>Access contexts bound to access key (<i>context</i> scope)</h3>"
      "<p>The following mount handles exist and are bound to access keys. They are effective "
      "when accessing the mount point as  &lt;handle&gt;@&lt;volume-uuid&gt;. This should only "
      "be used if all users are trusted.</p>";
  // Handles are strings, so rows sort as text: "10" comes before "9".
  const std::map<std::string, ContextAccessKey> context_keys = repository_->GetContextAccessKeys();
  if (context_keys.empty()) {
    body += kNoneRegistered;
  } else {
    AppendTableHead("handle", &body);
    for (const auto& [handle, context_key] : context_keys) {
      AppendRow(handle, context_key.key.key_id, &body);
    }
    body += "</table>\n";
  }

  body +=
      "<h3>Global access key (<i>client</i> scope)</h3><p>All access from this machine on this "
      "client is bound to the following access key (if no other user-specific key is set). "
      "This should only be used if all users on this machine are trusted, if other users are "
      "allowed to access this mount point (<i>allow_other</i>).</p>";
  const std::string client_key_id = repository_->GetClientAccessKeyId();
  // An empty id stands for no client-wide key; this scope has at most one, hence no table.
  if (client_key_id.empty()) {
    body += kNoneRegistered;
  } else {
    body += "<p>Access key id for all uids:";
    AppendHtmlEscaped(client_key_id, &body);
    body += "</p>";
  }
  return body;
}

bool UsersStatusPage::IsHidden() { return false; }

UsersStatusPage* GetUsersStatusPage() {
  // Initialised once even under concurrent first calls, and never deleted, so the pointer stays
  // valid through static destruction at exit.
  static UsersStatusPage* const page = new UsersStatusPage(&AccessKeyRepository::GetInstance());
  return page;
}

}  // namespace kelvane::rpc

#include "rpc/resolver_status_page.h"

#include "base/html_escape.h"
#include "foundation/RESOLVER.pb.h"
#include "rpc/target_cache.h"

namespace kelvane::rpc {
namespace {

// The name of the resolver schema's enum value; the number for anything else.
std::string ResultName(ResolveTargetResult result) {
  const int value = static_cast<int>(result);
  if (resolver::ResolveTargetResult_IsValid(value)) {
    return resolver::ResolveTargetResult_Name(static_cast<resolver::ResolveTargetResult>(value));
  }
  return std::to_string(value);
}

}  // namespace

ResolverStatuspage* ResolverStatuspage::GetInstance() {
  // Never destroyed: a status server thread may still render it while the process exits.
  static ResolverStatuspage* const page = new ResolverStatuspage();
  return page;
}

ResolverStatuspage::ResolverStatuspage() : StatusServerPage("/resolver", "Resolver") {}

void ResolverStatuspage::SetTargetCache(TargetCache* cache) {
  MutexLock lock(&mutex_);
  cache_ = cache;
}

void ResolverStatuspage::ForgetTargetCache(TargetCache* cache) {
  MutexLock lock(&mutex_);
  if (cache_ == cache) cache_ = nullptr;
}

std::string ResolverStatuspage::GenerateStatusPage(const std::string& /*sub_uri*/) {
  std::vector<TargetCacheEntry> entries;
  std::string registry_resolution;
  {
    // Held while the cache is read, so that the cache cannot go away meanwhile; the HTML is
    // written from the copies.
    MutexLock lock(&mutex_);
    if (cache_ == nullptr) return "";
    entries = cache_->GetEntries();
    registry_resolution = cache_->GetRegistryResolution();
  }
  std::string html = "<h2>Resolver Cache</h2><table class=\"mainTable\">\n";
  html += "<tr style='font-weight: bold'><td>Target</td><td>Status</td><td>Endpoints</td>"
          "<td>Accessed</td></tr>";
  for (const TargetCacheEntry& entry : entries) {
    html += "<tr class=\"mainTable\"><td>";
    AppendHtmlEscaped(entry.target, &html);
    html += "</td><td>" + ResultName(entry.result) + "</td><td>[";
    AppendHtmlEscaped(JoinEndpoints(entry.endpoints, ", "), &html);
    html += "]</td><td>";
    html += entry.accessed ? "true" : "false";
    html += "</td></tr>";
  }
  html += "</table></p>Last registry target resolution result: ";
  AppendHtmlEscaped(registry_resolution, &html);
  return html;
}

}  // namespace kelvane::rpc

// The uncached translations of the host user mapping and the helpers that list a caller's
// groups; CredentialsCacheUnix builds its caches on them.
#include <grp.h>
#include <pwd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acls/acl_checks.h"
#include "acls/system_user_mapping_unix.h"
#include "base/exec_and_get_output.h"
#include "base/kelvane_exception.h"
#include "base/string_util.h"
#include "threads/operation_context.h"
#include "util/logging.h"
#include "volume/user_database.h"
#include "volume/user_mapping_metrics.h"

namespace kelvane {

namespace {

constexpr uint32_t kNoId = 0xFFFFFFFF;
constexpr std::chrono::seconds kGetentTimeout{30};
// More than any kernel allows (NGROUPS_MAX is 65536); a library asking for more is faulty.
constexpr int kMaxGroupListRoom = 1 << 20;
// A status file is a few kilobytes; a groups line of 65536 ids stays well below this.
constexpr size_t kMaxStatusFileBytes = 1 << 20;

// The current context when it carries explicit user and group names.
const OperationContext* ExplicitContext() {
  const OperationContext* context = GetCurrentOperationContext();
  if (context != nullptr && context->HasExplicitNames()) return context;
  return nullptr;
}

// Unknown names give their numeric value unless they hold a '-' (so "-5" is not 5).
uint32_t UnknownNameId(const std::string& name) {
  if (name.find('-') != std::string::npos) return kUnknownId;
  return ParseNumericId(name);
}

std::string UidToUsername(uint32_t uid, bool deny_unknown, std::optional<uint32_t>* primary_gid) {
  // The caller's own uid stands for its explicit name; any other uid is a real one.
  if (const OperationContext* context = ExplicitContext();
      context != nullptr && uid == static_cast<uint32_t>(context->GetUid())) {
    return context->GetExplicitUsername();
  }
  if (uid == kNoId) return "-1";
  {
    LatencyHistogramMetric::ScopeTimer timer(&GetUserMappingMetrics().resolve_id_latency);
    struct passwd entry {};
    ResolutionBuffer buffer;
    if (ResolveUserById(uid, &entry, &buffer, /*abort_on_eio=*/deny_unknown)) {
      CheckResultField("UID", uid, entry.pw_name, buffer);
      if (primary_gid != nullptr) *primary_gid = entry.pw_gid;
      return entry.pw_name;
    }
  }
  if (deny_unknown) {
    throw PosixErrorException(EPERM, "no mapping for uid " + std::to_string(uid));
  }
  return std::to_string(uid);
}

// True for a digits-only text whose value is 2^32 or more.
bool IsDecimalBeyondIds(std::string_view text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return false;
  }
  const size_t first = text.find_first_not_of('0');
  if (first == std::string_view::npos) return false;
  const std::string_view digits = text.substr(first);
  return digits.size() > 10 || (digits.size() == 10 && digits > "4294967295");
}

// Splits at blanks and tabs, skipping empty pieces.
std::vector<std::string_view> SplitFields(std::string_view text) {
  std::vector<std::string_view> fields;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t begin = text.find_first_not_of(" \t", pos);
    if (begin == std::string_view::npos) break;
    size_t end = text.find_first_of(" \t", begin);
    if (end == std::string_view::npos) end = text.size();
    fields.push_back(text.substr(begin, end - begin));
    pos = end;
  }
  return fields;
}

// True when the "Uid:"/"Gid:" line's fourth value (the file-system id) is `id`.
bool FileSystemIdIs(std::string_view values, uint32_t id) {
  const std::vector<std::string_view> fields = SplitFields(values);
  return fields.size() >= 4 && fields[3] == std::to_string(id);
}

}  // namespace

uint32_t ParseNumericId(std::string_view text) {
  if (text.empty()) return kUnknownId;
  uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return kUnknownId;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    // Leading zeros keep the value small; anything from 2^32 on is out of range.
    if (value > kNoId) return kUnknownId;
  }
  return static_cast<uint32_t>(value);
}

GetentGroupResult ParseGetentGroupLine(const std::string& key, const std::string& output) {
  try {
    const std::vector<std::string> pieces = SplitString(output, ":", /*skip_empty=*/false);
    if (pieces.size() != 4) {
      KLOG_WARNING << "Did not get a correct group line for group "
                   << EscapeControlCharacters(key) << ": " << EscapeControlCharacters(output);
      return GetentGroupResult();
    }
    GetentGroupResult result;
    result.name = pieces[0];
    result.gid = ParseNumericId(pieces[2]);
    return result;
  } catch (const std::exception& e) {
    KLOG_WARNING << "Failed to parse group id for group " << EscapeControlCharacters(key)
                 << ": " << e.what() << " " << EscapeControlCharacters(output);
    return GetentGroupResult();
  }
}

GetentGroupResult GetentGroup(const std::string& key) {
  // getent would take a leading '-' for an option, and a NUL or line break cannot be part
  // of a group name (nor of one line of output).
  if (!key.empty() && key[0] == '-') return GetentGroupResult();
  if (key.find_first_of(std::string_view("\0\n\r", 3)) != std::string::npos) {
    return GetentGroupResult();
  }
  // getent takes a decimal key for a gid and would wrap one past the ids (2^32 is gid 0).
  if (IsDecimalBeyondIds(key)) return GetentGroupResult();
  const ExecOutput output =
      ExecAndGetOutput({"/usr/bin/getent", "group", "--", key}, kGetentTimeout);
  if (output.status != 0) {
    GetUserMappingMetrics().external_getent_errno.IncrementBy(
        "errno=" + std::to_string(output.status), 1);
    KLOG_WARNING << "getent group " << EscapeControlCharacters(key)
                 << " reported system error: " << ErrnoToString(output.status) << ", "
                 << EscapeControlCharacters(output.stderr_text);
    GetentGroupResult result;
    result.error = output.status;
    return result;
  }
  if (!output.stderr_text.empty()) {
    KLOG_WARNING << "getent group " << EscapeControlCharacters(key)
                 << " reported: " << EscapeControlCharacters(output.stderr_text);
  }
  return ParseGetentGroupLine(key, output.stdout_text);
}

void ParseThreadGroups(uint32_t uid, uint32_t gid, std::string_view status_text,
                       std::vector<int32_t>* out) {
  std::optional<bool> uid_matches;
  std::optional<bool> gid_matches;
  std::optional<std::string_view> groups;
  size_t pos = 0;
  while (pos < status_text.size()) {
    size_t end = status_text.find('\n', pos);
    if (end == std::string_view::npos) end = status_text.size();
    const std::string_view line = status_text.substr(pos, end - pos);
    pos = end + 1;
    // The first line of each kind counts.
    if (!uid_matches && line.starts_with("Uid:\t")) {
      uid_matches = FileSystemIdIs(line.substr(5), uid);
    } else if (!gid_matches && line.starts_with("Gid:\t")) {
      gid_matches = FileSystemIdIs(line.substr(5), gid);
    } else if (!groups && line.starts_with("Groups:\t")) {
      groups = line.substr(8);
    }
  }
  // Another thread's (or another identity's) groups must never be granted to this caller.
  if (!uid_matches.value_or(false) || !gid_matches.value_or(false) || !groups) return;
  for (const std::string_view field : SplitFields(*groups)) {
    const uint32_t value = ParseNumericId(field);
    if (value != gid) out->push_back(static_cast<int32_t>(value));
  }
}

void ReadThreadGroups(uint32_t uid, uint32_t gid, pid_t tid, std::vector<int32_t>* out) {
  const std::string path =
      "/proc/" + std::to_string(tid) + "/task/" + std::to_string(tid) + "/status";
  std::ifstream file(path, std::ios::binary);
  if (!file) return;
  std::string text;
  char chunk[4096];
  while (text.size() < kMaxStatusFileBytes && file.read(chunk, sizeof(chunk)).gcount() > 0) {
    text.append(chunk, static_cast<size_t>(file.gcount()));
  }
  ParseThreadGroups(uid, gid, text, out);
}

void GetGroups(uint32_t uid, uint32_t gid, pid_t tid, std::vector<int32_t>* out) {
  out->push_back(static_cast<int32_t>(gid));
  std::optional<uint32_t> primary_gid;
  std::string username;
  try {
    username = UidToUsername(uid, /*deny_unknown=*/true, &primary_gid);
  } catch (const PosixErrorException& e) {
    if (std::string_view(e.what()).starts_with("no mapping")) {
      ReadThreadGroups(uid, gid, tid, out);
      return;
    }
    throw;
  }
  if (!primary_gid || *primary_gid != gid) {
    // The caller runs with a primary group other than its login group (or under an
    // explicit name): only the kernel knows its groups.
    ReadThreadGroups(uid, gid, tid, out);
    return;
  }
  std::vector<gid_t> groups(1024);
  int count = static_cast<int>(groups.size());
  while (getgrouplist(username.c_str(), gid, groups.data(), &count) == -1) {
    const int room = static_cast<int>(groups.size());
    if (room >= kMaxGroupListRoom) {
      KLOG_WARNING << "getgrouplist for uid " << uid << " wants room for more than " << room
                   << " groups; using the primary group only";
      return;
    }
    groups.resize(static_cast<size_t>(std::max(2 * room, std::min(count, kMaxGroupListRoom))));
    count = static_cast<int>(groups.size());
  }
  for (int i = 0; i < count && i < static_cast<int>(groups.size()); ++i) {
    if (groups[static_cast<size_t>(i)] != gid) {
      out->push_back(static_cast<int32_t>(groups[static_cast<size_t>(i)]));
    }
  }
}

std::string UIDToUsername(uint32_t uid, bool deny_unknown, uint32_t* primary_gid) {
  std::optional<uint32_t> primary;
  std::string name = UidToUsername(uid, deny_unknown, &primary);
  if (primary_gid != nullptr && primary) *primary_gid = *primary;
  return name;
}

std::string GIDToGroupname(uint32_t gid, bool deny_unknown) {
  if (const OperationContext* context = ExplicitContext();
      context != nullptr && gid == static_cast<uint32_t>(context->GetGid())) {
    return context->GetExplicitGroupname();
  }
  if (gid == kNoId) return "-1";
  std::string name;
  if (kEnableForkedGetent.Get()) {
    GetentGroupResult result = GetentGroup(std::to_string(gid));
    if (result.error != 0) {
      KLOG_ERROR << "Failed to retrieve group entry using getent for gid " << gid;
    }
    name = std::move(result.name);
  } else {
    LatencyHistogramMetric::ScopeTimer timer(&GetUserMappingMetrics().resolve_id_latency);
    struct group entry {};
    ResolutionBuffer buffer;
    if (ResolveGroupById(gid, &entry, &buffer, /*abort_on_eio=*/deny_unknown)) {
      CheckResultField("GID", gid, entry.gr_name, buffer);
      name = entry.gr_name;
    }
  }
  if (!name.empty()) return name;
  if (deny_unknown) {
    throw PosixErrorException(EPERM, "no mapping for gid " + std::to_string(gid));
  }
  return std::to_string(gid);
}

uint32_t UsernameToUID(const std::string& username) {
  if (const OperationContext* context = ExplicitContext()) {
    if (username == context->GetExplicitUsername()) {
      return static_cast<uint32_t>(context->GetUid());
    }
    return kUnknownId;
  }
  // The library takes a C string: a name with a NUL in it can name no entry.
  bool found = false;
  uint32_t uid = kUnknownId;
  if (username.find('\0') == std::string::npos) {
    LatencyHistogramMetric::ScopeTimer timer(&GetUserMappingMetrics().resolve_name_latency);
    struct passwd entry {};
    ResolutionBuffer buffer;
    found = ResolveUserByName(username, &entry, &buffer, /*abort_on_eio=*/false);
    if (found) uid = entry.pw_uid;
  }
  if (found) return uid;
  GetUserMappingMetrics().unmappable_users.Insert(username);
  return UnknownNameId(username);
}

uint32_t GroupnameToGID(const std::string& groupname) {
  UserMappingMetrics& metrics = GetUserMappingMetrics();
  if (!checks::IsValidAclPrincipal(groupname)) {
    KLOG_WARNING << "Invalid Groupname detected: '" << EscapeControlCharacters(groupname)
                 << "'";
    metrics.unmappable_groups.Insert(groupname);
    return UnknownNameId(groupname);
  }
  if (const OperationContext* context = ExplicitContext()) {
    if (groupname == context->GetExplicitGroupname()) {
      return static_cast<uint32_t>(context->GetGid());
    }
    return kUnknownId;
  }
  if (groupname == "-1") return kUnknownId;
  if (kEnableForkedGetent.Get()) {
    const GetentGroupResult result = GetentGroup(groupname);
    if (result.error != 0) {
      metrics.unmappable_groups.Insert(groupname);
      return UnknownNameId(groupname);
    }
    return result.gid;
  }
  bool found = false;
  uint32_t gid = kUnknownId;
  if (groupname.find('\0') == std::string::npos) {
    LatencyHistogramMetric::ScopeTimer timer(&metrics.resolve_name_latency);
    struct group entry {};
    ResolutionBuffer buffer;
    found = ResolveGroupByName(groupname, &entry, &buffer, /*abort_on_eio=*/false);
    if (found) gid = entry.gr_gid;
  }
  if (found) return gid;
  metrics.unmappable_groups.Insert(groupname);
  return UnknownNameId(groupname);
}

}  // namespace kelvane

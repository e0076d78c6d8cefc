// A POSIX ACL blob as a tool writes it: the first input byte picks the access or the default
// kind, the second whether the file is a directory, the rest is the blob. A blob the parser
// accepts must convert back to a blob (or to "nothing to say") without error, and that blob
// must parse again. Names come from a small fixed mapping, never the host's database.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "acls/acl_model.h"
#include "acls/credentials_cache.h"
#include "acls/posix_acl_parser.h"

namespace {

// uid <-> "u<uid>", gid <-> "g<gid>"; the "no id" value maps to "-1" as on the host.
class FixedCredentials : public kelvane::CredentialsCache {
 public:
  uint32_t UsernameToUID(const std::string& username) override { return ToId(username, 'u'); }
  uint32_t GroupnameToGID(const std::string& groupname) override {
    return ToId(groupname, 'g');
  }
  std::string UIDToUsername(uint32_t uid) override { return ToName(uid, 'u'); }
  std::string GIDToGroupname(uint32_t gid) override { return ToName(gid, 'g'); }

 private:
  static std::string ToName(uint32_t id, char prefix) {
    if (id == 4294967295u) return "-1";
    return prefix + std::to_string(id);
  }
  static uint32_t ToId(const std::string& name, char prefix) {
    if (name.size() < 2 || name.size() > 11 || name[0] != prefix) return kelvane::kUnknownId;
    uint64_t id = 0;
    for (size_t i = 1; i < name.size(); ++i) {
      if (name[i] < '0' || name[i] > '9') return kelvane::kUnknownId;
      id = id * 10 + static_cast<uint64_t>(name[i] - '0');
    }
    return id > 4294967295u ? kelvane::kUnknownId : static_cast<uint32_t>(id);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int32_t kind = (data[0] & 1) != 0 ? kelvane::kDefaultAclKind : kelvane::kAccessAclKind;
  const bool is_directory = (data[1] & 1) != 0;
  // The blob in a buffer of its own size, so that a read past it is seen.
  const std::vector<uint8_t> blob(data + 2, data + size);
  FixedCredentials credentials;

  const auto parse = [&](const std::vector<uint8_t>& bytes,
                         kelvane::pbrpc::AccessControlList* acl) {
    return kind == kelvane::kDefaultAclKind
               ? kelvane::PosixAclParser::ParseDefaultAcl(acl, bytes.data(), bytes.size(),
                                                          is_directory, &credentials)
               : kelvane::PosixAclParser::ParseAccessAcl(acl, bytes.data(), bytes.size(),
                                                         is_directory, &credentials);
  };
  kelvane::pbrpc::AccessControlList acl;
  const int parsed = parse(blob, &acl);
  if (parsed != 0) {
    if (parsed != -22 && parsed != -95) __builtin_trap();
    return 0;
  }

  const int length = kelvane::GetPosixAclXattrSize(acl, kind, &credentials, "");
  if (length == -61) return 0;
  if (length < 0) __builtin_trap();
  std::vector<uint8_t> produced(static_cast<size_t>(length));
  const int written =
      kelvane::ConvertAclToPosixXattr(acl, kind, produced.data(), produced.size(), is_directory,
                                      &credentials, "fuzz", "");
  if (written != length) __builtin_trap();
  kelvane::pbrpc::AccessControlList reparsed;
  if (parse(produced, &reparsed) != 0) __builtin_trap();
  return 0;
}

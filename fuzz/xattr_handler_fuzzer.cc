// Attribute names and buffer sizes as callers give them, through the handler's parts that
// need no service: the name tests, normalisation, classification and reads on the directory
// of all volumes (which has no inode operations). Input: one byte of flags (bit 0: the caller
// is privileged, bit 1: no user attributes), two bytes of buffer size, then the name. A read
// must answer within the buffer it was given and never write beyond it.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "posix/fuse_options.h"
#include "posix/xattr_handler.h"
#include "threads/operation_context.h"
#include "volume/effective_volume_access_factory.h"

namespace {

// A caller with ids only.
class FuzzCaller : public kelvane::OperationContext {
 public:
  kelvane::pbrpc::UserCredentials* GenerateUserCredentials(kelvane::CredentialsCache*) override {
    return nullptr;
  }
  std::string GetUsername(kelvane::CredentialsCache*) override { return "fuzz"; }
  void GetSupplementaryGroupIds(std::vector<uint32_t>*) override {}
  kelvane::OperationContext* Clone() override { return new FuzzCaller(*this); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using kelvane::fuzz::Require;
  if (size < 3) return 0;
  const bool privileged = (data[0] & 1) != 0;
  const bool user_xattrs = (data[0] & 2) == 0;
  const size_t buffer_size = static_cast<size_t>(data[1]) | (static_cast<size_t>(data[2]) << 8);
  const std::string name = kelvane::fuzz::ToText(data + 3, size - 3);

  const std::string normalized = kelvane::NormalizeXAttrName(name);
  Require(kelvane::NormalizeXAttrName(normalized) == normalized, "normalising is idempotent");
  Require(kelvane::IsKelvaneXAttrName(normalized) == kelvane::IsKelvaneXAttrName(name),
          "normalising keeps own names own");
  Require(normalized == name || normalized == kelvane::StripUserNamespace(name),
          "normalising only strips the user namespace");

  static kelvane::FuseOptions* const options = new kelvane::FuseOptions();
  options->user_xattrs_ = user_xattrs;
  FuzzCaller caller;
  caller.Update(privileged ? 0 : 4242, 100, 1, "fuzz", 022);
  kelvane::SetCurrentOperationContext(&caller);

  const kelvane::EffectiveVolumeAccess outside;
  kelvane::XAttrHandler handler(options, &outside);
  kelvane::XAttrKind kind;
  const int classified = handler.Classify(normalized, &kind);
  Require(classified == 0 || classified == -ENODATA, "outside the volumes: a kind or no data");
  if (classified == 0) {
    Require(kind == kelvane::kStatusPagePort || kind == kelvane::kAccessKey,
            "outside the volumes only the virtual names are known");
  }

  // Exactly the given size, so that the sanitizer sees any write beyond it.
  std::unique_ptr<char[]> buffer(buffer_size > 0 ? new char[buffer_size] : nullptr);
  std::string read_name = name;
  const int result = handler.GetXAttr(&read_name, buffer.get(), buffer_size);
  Require(read_name == normalized, "the read normalises the name");
  Require(result < 0 || buffer_size == 0 || static_cast<size_t>(result) <= buffer_size,
          "a read answers within the buffer");
  Require(result == -ENODATA || result == -EOPNOTSUPP || result == -ERANGE ||
              result == -EACCES || result >= 0,
          "a read answers a value or a known error");
  kelvane::ClearCurrentOperationContext();
  return 0;
}

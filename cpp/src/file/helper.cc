/*
 * Turns service answers and paths into checked values and builds the neutral Stat. The three id
 * extractors all end in ParseGlobalFileId, so they accept and reject the same ids and differ only
 * in what they hand back. CheckFileStorageDescriptor combines the two completeness predicates and
 * maps their outcome to exceptions. Nothing here keeps state, so calls need no order.
 */
#include "file/helper.h"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <vector>

#include "base/kelvane_exception.h"
#include "base/secret_replace_printer.h"
#include "base/string_util.h"
#include "util/logging.h"

namespace kelvane {

namespace {

// Shared by the ':' check and the number check, so both failures carry the same errno and show the
// whole id.
[[noreturn]] void RejectGlobalFileId(const std::string& global_file_id) {
  throw PosixErrorException(EIO, "Not a valid global file id: " + global_file_id);
}

// Tests presence only: a field that was set to zero or to an empty string still counts as there.
bool IsCompleteCapability(const pbrpc::FileAccessCapability& capability) {
  return capability.has_global_file_id() && capability.has_signature() &&
         capability.has_global_expiration_timestamp_ms() && capability.has_access_mode();
}

// One segment without stripes, or one stripe without devices, fails the whole layout, however many
// good ones surround it.
bool IsCompleteLayout(const pbrpc::FileLayout& layout) {
  if (layout.segment_size() == 0) return false;
  for (const pbrpc::Segment& segment : layout.segment()) {
    if (segment.stripe_size() == 0) return false;
    for (const pbrpc::ReplicaSet& stripe : segment.stripe()) {
      if (stripe.device_id_size() == 0) return false;
    }
  }
  return true;
}

}  // namespace

namespace {

// The number after the one ':' of `global_file_id` and where that ':' stands. Read in place:
// every open and close asks for it several times.
uint64_t ParseGlobalFileId(const std::string& global_file_id, size_t* colon_position) {
  const size_t colon = global_file_id.find(':');
  // The second search starts behind the first ':', so "v:1:2" is rejected as well as "v1".
  if (colon == std::string::npos || global_file_id.find(':', colon + 1) != std::string::npos) {
    RejectGlobalFileId(global_file_id);
  }
  size_t start = colon + 1;
  while (start < global_file_id.size() &&
         std::isspace(static_cast<unsigned char>(global_file_id[start]))) {
    ++start;
  }
  uint64_t file_id = 0;
  // For an unsigned target from_chars takes no sign, so "v:-1" fails like "v:" and like a number
  // above 64 bits. "v: 42x" gives 42, because parsing stops at the 'x' without an error.
  const auto [end, error] = std::from_chars(global_file_id.data() + start,
                                            global_file_id.data() + global_file_id.size(), file_id);
  (void)end;  // what follows the number does not matter
  if (error != std::errc()) RejectGlobalFileId(global_file_id);
  *colon_position = colon;
  return file_id;
}

}  // namespace

std::pair<std::string, uint64_t> ExtractGlobalFileId(const std::string& global_file_id) {
  size_t colon = 0;
  const uint64_t file_id = ParseGlobalFileId(global_file_id, &colon);
  return {global_file_id.substr(0, colon), file_id};
}

uint64_t ExtractFileIdFromGlobalFileId(const std::string& global_file_id) {
  size_t colon = 0;
  return ParseGlobalFileId(global_file_id, &colon);
}

uint64_t ExtractFileIdFromCapability(const pbrpc::FileAccessCapability& capability) {
  return ExtractFileIdFromGlobalFileId(capability.global_file_id());
}

std::string GetBasename(const std::string& path) {
  // Handled first, because the root also ends in '/' and would be rejected by the next check.
  if (path == "/") return path;
  if (path.empty() || path.back() == '/') {
    throw PosixErrorException(EINVAL, "Not a valid path for a base name: \"" + path + "\"");
  }
  const size_t last_slash = path.rfind('/');
  // For "/a/b" the last slash is at 2, so the result is "b".
  return last_slash == std::string::npos ? path : path.substr(last_slash + 1);
}

void CheckFileStorageDescriptor(const pbrpc::FileStorageDescriptor& descriptor,
                                bool allow_incomplete) {
  // Tested before the general check, so that a file still being mirrored fails with an errno and
  // its own message rather than as a malformed descriptor.
  if (!allow_incomplete && !descriptor.has_file_layout()) {
    KLOG_INFO << "Refused to open file "
              << (descriptor.has_access_capability()
                      ? descriptor.access_capability().global_file_id()
                      : std::string("UNKOWN_FILE"))
              << " that was not completely mirrored yet.";
    throw PosixErrorException(EIO, "File is not completely mirrored.");
  }
  if (IsCompleteCapability(descriptor.access_capability()) &&
      IsCompleteLayout(descriptor.file_layout())) {
    return;
  }
  KLOG_ERROR << "FileStorageDescriptor is missing necessary fields: "
             << rpc::MessageToMaskedText(descriptor, /*single_line=*/false);
  throw KelvaneException("Incomplete open file format");
}

void InitializeSetAttrStat(pbrpc::Stat* stat) {
  stat->set_file_id(0);
  // Attribute updates still carry the retired device number.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  stat->set_obsolete_dev(0);
#pragma GCC diagnostic pop
  pbrpc::PosixAttributes* posix = stat->mutable_posix_attrs();
  posix->set_mode(0);
  posix->set_nlinks(1);
  posix->set_owner("");
  posix->set_group("");
  posix->set_size(0);
  posix->set_atime_s(0);
  posix->set_ctime_s(0);
  posix->set_mtime_s(0);
  posix->set_block_size(0);
  stat->mutable_system_attrs()->set_truncate_epoch(0);
  // The mutable access is what marks the ACL present; Clear then leaves it without entries.
  stat->mutable_acl()->Clear();
}

}  // namespace kelvane

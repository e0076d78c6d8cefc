/*
 * Turns values that callers have already gathered into the texts that extended attributes answer
 * with, and settles a few small questions for the maintenance commands. The health document goes
 * through nlohmann::json; the other documents are appended to a string piece by piece, so their
 * commas and quotes are set by hand here. Apart from the two quoting helpers the functions do not
 * call one another, and they share no state, so they need no order of calls. A bad offset comes
 * back as a value and an error outcome becomes text.
 */
#include "file/plain_file_maintenance.h"

#include <algorithm>
#include <stdexcept>

#include "base/kelvane_exception.h"
#include "cache/health_status.h"
#include "file/stat_utils.h"
#include "threads/operation_context.h"

namespace kelvane::plain_file_maintenance {
namespace {

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

std::string Key(const char* key) { return std::string("\"") + key + "\" : "; }

}  // namespace

std::string FormatEcStateDocument(const std::string& global_file_id,
                                  const pbrpc::FileStorageDescriptor& descriptor,
                                  const std::vector<std::pair<int64_t, std::string>>& states) {
  std::string object_size = Quoted("N/A");
  std::string block_size = object_size;
  std::string data_stripes = object_size;
  std::string parity_stripes = object_size;
  // The four values change together or stay "N/A" together, so a descriptor with just one of the
  // two parts never gives a half-filled geometry.
  if (descriptor.has_on_disk_format() && descriptor.has_distribution()) {
    object_size = std::to_string(descriptor.on_disk_format().object_size_bytes());
    block_size = std::to_string(descriptor.on_disk_format().block_size_bytes());
    data_stripes = std::to_string(descriptor.distribution().data_stripe_count());
    parity_stripes = std::to_string(descriptor.distribution().code_stripe_count());
  }
  std::string out = "{\n";
  out += Key("global_file_id") + Quoted(global_file_id) + ",\n";
  out += Key("global_object_size") + object_size + ",\n";
  out += Key("global_block_size") + block_size + ",\n";
  out += Key("global_data_stripes") + data_stripes + ",\n";
  out += Key("global_parity_stripes") + parity_stripes + ",\n";
  out += "\"segments\": {\n";
  for (size_t i = 0; i < states.size(); ++i) {
    const std::string& state = states[i].second;
    // Any state other than "N/A" goes in verbatim and so has to be a JSON value itself: start 0
    // with state {"a": 1} becomes "0": {"a": 1}.
    out += Quoted(std::to_string(states[i].first)) + ": " + (state == "N/A" ? Quoted(state) : state);
    out += i + 1 < states.size() ? ",\n" : "\n";
  }
  out += "}\n}\n";
  return out;
}

const char* RedundancyName(bool mixed_layout, bool erasure_coded) {
  // The mixed layout is tested first, so it wins whatever `erasure_coded` says.
  if (mixed_layout) return "mixed";
  return erasure_coded ? "erasure coded" : "replicated";
}

std::string FormatHealthDocument(const std::string& file_id, int64_t file_size,
                                 const char* redundancy,
                                 const std::vector<nlohmann::json>& segments) {
  nlohmann::json document = nlohmann::json::object();
  document["file_id"] = file_id;
  document["file_size"] = file_size;
  document["redundancy"] = redundancy;
  // Set to an array explicitly: without segments the document then shows [] and not null.
  document["segments"] = nlohmann::json::array();
  // The segments' statuses are our own names: an unknown one is a fatal assertion.
  HealthStatus worst = kHealthOk;
  for (const nlohmann::json& segment : segments) {
    // std::max compares the enum values, so the enumerators must stay ordered from best to worst.
    // A segment without a "status" key makes at() throw.
    worst = std::max(worst, HealthStatusFromString(segment.at("status").get<std::string>()));
    document["segments"].push_back(segment);
  }
  document["status"] = HealthStatusToString(worst);
  return document.dump(4);
}

int64_t CountObjects(int64_t logical_size, int64_t object_size) {
  // With objects of 4096 bytes, size 4096 gives 4095 / 4096 + 1 = 1 and size 4097 gives 4096 /
  // 4096 + 1 = 2. Size 0 gives -1 / 4096 + 1 = 1, because the division truncates to 0.
  return (logical_size - 1) / object_size + 1;
}

std::string FormatChangedObjectsDocument(const std::vector<int64_t>& file_versions,
                                         const std::vector<int64_t>& base_versions,
                                         int32_t number_of_objects,
                                         const std::vector<uint8_t>& bitmap) {
  std::string out = "{\n";
  out += Key("file_version");
  for (int64_t version : file_versions) out += Quoted(std::to_string(version)) + ", ";
  out += "\n";
  out += Key("base_version");
  for (int64_t version : base_versions) out += Quoted(std::to_string(version)) + ", ";
  out += "\n";
  out += Key("number_of_objects") + std::to_string(number_of_objects) + ",\n";
  out += Key("changed_objects") + "[";
  bool first = true;
  for (size_t byte = 0; byte < bitmap.size(); ++byte) {
    for (int bit = 0; bit < 8; ++bit) {
      if ((bitmap[byte] & (1u << bit)) == 0) continue;
      if (!first) out += ",";
      first = false;
      // The lowest bit of a byte is the lowest object number: a byte 1 holding 0x05 yields objects
      // 8 and 10.
      out += std::to_string(byte * 8 + static_cast<size_t>(bit));
    }
  }
  out += "]\n}\n";
  return out;
}

std::string FormatLockList(const std::vector<osd::Lock>& locks) {
  std::string out = "[\n";
  for (size_t i = 0; i < locks.size(); ++i) {
    const osd::Lock& lock = locks[i];
    out += "  {\n";
    out += "    " + Key("namespace") +
           Quoted(osd::Lock::LockNamespace_Name(lock.lock_namespace())) + ",\n";
    out += "    " + Key("owner") + Quoted(FormatLockOwner(lock.owner_id())) + ",\n";
    out += "    " + Key("offset") + std::to_string(lock.offset()) + ",\n";
    out += "    " + Key("length") + std::to_string(lock.length()) + ",\n";
    out += "    " + Key("exclusive") + (lock.exclusive() ? "true" : "false") + "\n";
    // The last lock gets no comma, since JSON allows none before the closing bracket.
    out += i + 1 < locks.size() ? "  },\n" : "  }\n";
  }
  out += "]\n";
  return out;
}

std::expected<int64_t, std::string> ParseRebuildStateOffset(const std::string& name) {
  const size_t comma = name.find(',');
  if (comma == std::string::npos) {
    return std::unexpected(std::string("FAILED: segment offset expected"));
  }
  try {
    // stoll throws when no digits follow the comma or the number does not fit. Both handlers are
    // empty on purpose of control flow: they fall through to the failure answer below.
    return std::stoll(name.substr(comma + 1), nullptr, 10);
  } catch (const std::invalid_argument&) {
  } catch (const std::out_of_range&) {
  }
  return std::unexpected(std::string("FAILED: stoll"));
}

std::string DescribeRebuildStateFailure(const std::exception& error) {
  // The pointer form of dynamic_cast gives null for another exception type, which then takes the
  // plain text without an errno.
  if (const auto* ec_error = dynamic_cast<const EcErrorException*>(&error)) {
    return "FAILED: [errno: " + std::to_string(ec_error->posix_errno()) + "] " + error.what();
  }
  return std::string("FAILED: ") + error.what();
}

std::string DescribeConsistencyOutcome(const EcErrorException& error) {
  switch (error.ec_error()) {
    case EcErrorException::NO_EC_ERROR:
      return "checked successfully";
    case EcErrorException::CONSISTENCY_CHECK_SEGMENT_SKIPPED:
      // A check that did not run must not read as a verified segment.
      return std::string("check skipped: ") + error.what();
    case EcErrorException::CONSISTENCY_CHECK_SEGMENT_REPAIRED:
    case EcErrorException::CONSISTENCY_CHECK_SEGMENT_INCONSISTENT:
    case EcErrorException::CONSISTENCY_CHECK_SEGMENT_UNDECIDED:
      // These texts go out without a prefix, as they already are the result of a check that ran.
      return error.what();
    default:
      return std::string("an error occurred: ") + error.what();
  }
}

bool MayRunMaintenance(const OperationContext* context, const std::string& owner) {
  // The null test has to come first, because the uid is read through the pointer.
  if (context == nullptr || context->GetUid() == 0) return true;
  const std::string user = context->GetStoredUsername();
  // Without the test for an empty owner, a caller with an empty user name would match a file whose
  // owner is unknown.
  return user == "root" || (!owner.empty() && user == owner);
}

std::vector<int64_t> CollectStripeVersions(const pbrpc::FileLayout& layout,
                                           int64_t segment_start) {
  std::vector<int64_t> versions;
  for (const pbrpc::Segment& segment : layout.segment()) {
    // The scan does not stop at the first match, so segments with the same start all add their
    // versions. No match gives an empty vector.
    if (segment.start_offset() != segment_start) continue;
    for (const pbrpc::ReplicaSet& stripe : segment.stripe()) versions.push_back(stripe.version());
  }
  return versions;
}

}  // namespace kelvane::plain_file_maintenance

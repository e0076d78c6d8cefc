// The pure parts of the plain file's erasure-coding maintenance and of its client-computed
// extended attributes: the documents and texts the attributes answer with, the parse of the
// rebuild-state attribute, who may run the maintenance commands and the stripe versions a
// consistency check is given. Stateless; thread-safe.
#pragma once

#include <cstdint>
#include <exception>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "data/STORAGESERVICE.pb.h"
#include "metadata/FILEDATAMODEL.pb.h"

namespace kelvane {

class EcErrorException;
class OperationContext;

namespace plain_file_maintenance {

// The answer of "kelvane.ec_state" for a file that is not erasure coded.
inline constexpr char kNoEcState[] = "No erasure coded file. Information not available.";

// The "kelvane.ec_state" document of a coded file: the descriptor's global geometry ("N/A" in
// quotes unless it has both an on-disk format and a distribution) and one line per
// (segment start, state text) in table order; a state of "N/A" is quoted.
std::string FormatEcStateDocument(const std::string& global_file_id,
                                  const pbrpc::FileStorageDescriptor& descriptor,
                                  const std::vector<std::pair<int64_t, std::string>>& states);

// "mixed", else "erasure coded", else "replicated".
const char* RedundancyName(bool mixed_layout, bool erasure_coded);
// The "kelvane.health" document, pretty-printed with 4 blanks and sorted keys. "status" is the
// worst segment status (OK < DEGRADED < UNAVAILABLE < ERROR; a name outside these counts as
// ERROR), "OK" without segments. A segment "status" that is not a string throws
// nlohmann::json::type_error.
std::string FormatHealthDocument(const std::string& file_id, int64_t file_size,
                                 const char* redundancy, const std::vector<nlohmann::json>& segments);

// (size - 1) / object size + 1, truncating toward zero: 1 for an empty file.
// `object_size` > 0.
int64_t CountObjects(int64_t logical_size, int64_t object_size);
// The "kelvane.changed_objects" document; the changed objects are the set bits of `bitmap`
// (bit n % 8 of byte n / 8).
std::string FormatChangedObjectsDocument(const std::vector<int64_t>& file_versions,
                                         const std::vector<int64_t>& base_versions,
                                         int32_t number_of_objects,
                                         const std::vector<uint8_t>& bitmap);

// The "kelvane.locks" list; "[\n]\n" without locks.
std::string FormatLockList(const std::vector<osd::Lock>& locks);

// The segment start of "kelvane.ec_get_rebuild_state,<offset>" (std::stoll rules: leading
// blanks allowed, trailing characters ignored), else the attribute's "FAILED: " answer.
std::expected<int64_t, std::string> ParseRebuildStateOffset(const std::string& name);
// "FAILED: [errno: N] text" for an EcErrorException, else "FAILED: text".
std::string DescribeRebuildStateFailure(const std::exception& error);
// What "kelvane.ec_check_consistency" writes after a segment's prefix for the outcome `error`:
// a skipped check is "check skipped: " + its text, never a success.
std::string DescribeConsistencyOutcome(const EcErrorException& error);

// Whether the caller of `context` may run the maintenance commands of a file owned by `owner`:
// no context (the library's own callers), uid 0, user "root", or a user name equal to a
// non-empty `owner`.
bool MayRunMaintenance(const OperationContext* context, const std::string& owner);

// The `version` of every stripe of each layout segment starting at `segment_start`, in stripe
// order.
std::vector<int64_t> CollectStripeVersions(const pbrpc::FileLayout& layout,
                                           int64_t segment_start);

}  // namespace plain_file_maintenance
}  // namespace kelvane

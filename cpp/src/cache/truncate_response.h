// The check that a storage answer confirms a truncation, and the error raised when it does
// not. Shared by the stripe cache's truncations and its end-of-file rewrites. Stateless.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <google/protobuf/message.h>

#include "metadata/GlobalTypes.pb.h"

namespace osd {
class StorageServiceResponse;
}  // namespace osd

namespace kelvane {

// Whether `update` (null when the answer carried none) confirms a truncation to
// `new_file_size` at `truncate_epoch`: a newer epoch with any size, or the same epoch with at
// least that size.
bool IsValidTruncateResponse(const pbrpc::OSDWriteResponse* update, int64_t truncate_epoch,
                             int64_t new_file_size);
// The same for a truncate answer: its file_size_update.
bool IsValidTruncateResponse(const osd::StorageServiceResponse& response,
                             int64_t truncate_epoch, int64_t new_file_size);

// The message on one line, its secrets masked: how requests and answers are logged.
std::string MaskedOneLine(const google::protobuf::Message& message);

// The error text of an answer that fails the check: `condition` names the failed check, the
// request and answer are printed on one line with their secrets masked.
std::string InvalidTruncateResponseText(std::string_view condition, const std::string& file_id,
                                        const google::protobuf::Message& request,
                                        const google::protobuf::Message& response);
// Logs "Throwing as " + the text at error level and throws KelvaneException with it.
[[noreturn]] void ThrowInvalidTruncateResponse(std::string_view condition,
                                               const std::string& file_id,
                                               const google::protobuf::Message& request,
                                               const google::protobuf::Message& response);

}  // namespace kelvane

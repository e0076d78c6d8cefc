/*
 * Decides whether a storage answer confirms a truncation and turns a failed check into one logged
 * and thrown error text. Everything depends on the arguments alone; the text builder masks both
 * messages before the text reaches the log or the exception.
 */
#include "cache/truncate_response.h"

#include "base/kelvane_exception.h"
#include "base/secret_replace_printer.h"
#include "base/string_util.h"
#include "data/STORAGESERVICE.pb.h"
#include "util/logging.h"

namespace kelvane {

bool IsValidTruncateResponse(const pbrpc::OSDWriteResponse* update, int64_t truncate_epoch,
                             int64_t new_file_size) {
  if (update == nullptr) return false;
  // With `truncate_epoch` 5, an update of epoch 6 passes even if its size is 0.
  if (update->truncate_epoch() > truncate_epoch) return true;
  // For epoch 5 and a new size of 100, sizes 100 and 4096 pass, while 99 fails.
  return update->truncate_epoch() == truncate_epoch && update->size_in_bytes() >= new_file_size;
}

bool IsValidTruncateResponse(const osd::StorageServiceResponse& response,
                             int64_t truncate_epoch, int64_t new_file_size) {
  // An unset protobuf field reads as a default message with epoch 0 and size 0, which would
  // confirm a truncation to 0 at epoch 0, so absence is passed on as null.
  return IsValidTruncateResponse(
      response.has_file_size_update() ? &response.file_size_update() : nullptr, truncate_epoch,
      new_file_size);
}

std::string MaskedOneLine(const google::protobuf::Message& message) {
  return Trim(rpc::MessageToMaskedText(message, /*single_line=*/true));
}

std::string InvalidTruncateResponseText(std::string_view condition, const std::string& file_id,
                                        const google::protobuf::Message& request,
                                        const google::protobuf::Message& response) {
  std::string text(condition);
  text += " has failed: Truncate (f:";
  text += file_id;
  text += ") response is missing a valid file size update. request:";
  text += MaskedOneLine(request);
  text += " response: ";
  text += MaskedOneLine(response);
  return text;
}

void ThrowInvalidTruncateResponse(std::string_view condition, const std::string& file_id,
                                  const google::protobuf::Message& request,
                                  const google::protobuf::Message& response) {
  const std::string text = InvalidTruncateResponseText(condition, file_id, request, response);
  KLOG_ERROR << "Throwing as " << text;
  throw KelvaneException(text);
}

}  // namespace kelvane

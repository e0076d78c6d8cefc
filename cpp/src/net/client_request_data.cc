/*
 * Builds the RPC header of a call once and turns it, attempt after attempt, into a frame that goes
 * out ahead of the payload. The setters and the signing step drop the cached frame, and
 * SerializeToInternalBuffer builds a new one when none is there. The signature covers the target
 * and the call id, so both must be set before signing, and signing must come before serialising.
 * Edits made directly through header() bypass this and need ResetSerializedHeader.
 */
#include "net/client_request_data.h"

#include <google/protobuf/message.h>

#include "base/kelvane_exception.h"
#include "base/siphash.h"
#include "net/rpc_frame.h"
#include "time/clock.h"
#include "util/logging.h"

namespace kelvane::rpc {
namespace {

// The sum is kept in 64 bits, so a payload beyond 4 GiB reaches the limit check with its true
// size.
int64_t SumOfSizes(const std::vector<BufferView>& views) {
  int64_t total = 0;
  for (const BufferView& view : views) total += view.size();
  return total;
}

}  // namespace

ClientRequestData::ClientRequestData(uint32_t interface_id, uint32_t proc_id, uint32_t call_id,
                                     int64_t request_id,
                                     const pbrpc::UserCredentials* credentials,
                                     const google::protobuf::Message* request_message,
                                     const std::vector<BufferView>& data, int32_t priority,
                                     bool trace, uint32_t estimated_response_size)
    : request_message_(request_message), data_size_(SumOfSizes(data)) {
  // Checked before the views are copied, so a refused payload takes no references.
  if (data_size_ > kMaxFrameDataSize) {
    throw PosixErrorException(
        pbrpc::POSIX_ERROR_EINVAL,
        "Request data of " + std::to_string(data_size_) +
            " bytes is too large for one RPC (at most " + std::to_string(kMaxFrameDataSize) +
            " bytes)");
  }
  data_ = data;
  send_header_.set_message_type(pbrpc::RPC_REQUEST);
  send_header_.set_call_id(call_id);
  pbrpc::RPCHeader::RequestHeader* request_header = send_header_.mutable_request_header();
  request_header->set_interface_id(interface_id);
  request_header->set_proc_id(proc_id);
  request_header->set_request_id(request_id);
  // A copy, so that signing later writes the access key id into this header and not into the
  // caller's credentials.
  if (credentials != nullptr) *request_header->mutable_delegation_credentials() = *credentials;
  if (trace) request_header->set_trace_call(true);
  if (estimated_response_size != 0) {
    request_header->set_estimated_response_data_size_bytes(estimated_response_size);
  }
  request_header->set_priority(priority);
}

uint32_t ClientRequestData::interface_id() const {
  // A header without a request part reads as 0.
  return send_header_.has_request_header() ? send_header_.request_header().interface_id() : 0;
}

uint32_t ClientRequestData::proc_id() const {
  return send_header_.has_request_header() ? send_header_.request_header().proc_id() : 0;
}

std::string ClientRequestData::rpc_target() const {
  return send_header_.request_header().rpc_target();
}

void ClientRequestData::SetRpcTarget(const std::string& rpc_target) {
  send_header_.mutable_request_header()->set_rpc_target(rpc_target);
  serialized_header_.Reset();
}

void ClientRequestData::SetCallId(uint32_t call_id) {
  send_header_.set_call_id(call_id);
  serialized_header_.Reset();
}

void ClientRequestData::SignWithAccessKey(const std::string& access_key_id,
                                          const std::string& access_key_secret) {
  // A frame of an earlier attempt carries the old signature; it must go before re-signing.
  serialized_header_.Reset();
  KCHECK(send_header_.request_header().has_delegation_credentials());
  // SipHash takes a key of 16 bytes through a bare pointer, so a shorter secret would be read past
  // its end.
  if (access_key_secret.size() != 16) {
    throw KelvaneException("An access key secret must have 16 bytes, this one has " +
                           std::to_string(access_key_secret.size()));
  }
  pbrpc::RPCHeader::RequestHeader* request_header = send_header_.mutable_request_header();
  request_header->mutable_delegation_credentials()->set_access_key_id(access_key_id);
  request_header->set_timestamp_s(Clock::Get()->GetRealtimeCoarseSeconds());
  // Without clearing both fields, a second attempt would sign bytes that contain the first
  // attempt's signature.
  send_header_.clear_request_header_signature();
  send_header_.clear_crc_iscsi();

  // The partial form does not insist that required fields are set.
  const std::string signed_bytes = send_header_.SerializePartialAsString();
  uint8_t signature[8];
  siphash(signed_bytes.data(), signed_bytes.size(), access_key_secret.data(), signature,
          sizeof(signature));
  pbrpc::MessageSignature* header_signature = send_header_.mutable_request_header_signature();
  header_signature->set_signature_type(pbrpc::MessageSignature::SIPHASH_16);
  header_signature->set_signature(signature, sizeof(signature));
}

bool ClientRequestData::SerializeToInternalBuffer() {
  KCHECK(request_message_->IsInitialized());
  // An existing frame is kept as it is, so repeated calls serialise once.
  if (serialized_header_.HasBuffer()) return true;
  return SerializeRpcMessageToBuffer(send_header_, request_message_, data_size_,
                                     &serialized_header_);
}

std::vector<BufferView> ClientRequestData::GetSendBuffers() const {
  std::vector<BufferView> buffers;
  buffers.reserve(data_.size() + 1);
  // The order is the wire order. Without a serialised frame the first view is an empty one.
  buffers.push_back(serialized_header_);
  for (const BufferView& view : data_) buffers.push_back(view);
  return buffers;
}

void ClientRequestData::ReleaseBuffers() {
  // data_size_ keeps the old sum, so a frame serialised after this would be built for a payload
  // that GetSendBuffers no longer returns.
  data_.clear();
  serialized_header_.Reset();
}

std::string ClientRequestData::ToString() const {
  return std::to_string(interface_id()) + "/" + std::to_string(proc_id()) +
         " (call_id=" + std::to_string(call_id()) + ")";
}

}  // namespace kelvane::rpc

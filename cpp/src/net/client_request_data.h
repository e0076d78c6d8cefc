// `rpc::ClientRequestData`: one call's request as the retry logic keeps it across attempts:
// the request message (not owned), the payload views, the RPC header and the serialised frame
// prefix. It builds the header, signs it with an access key, and serialises header and message
// into one pooled buffer that precedes the uncopied payload on the wire. Per attempt: set the
// target, sign when the call has a key, serialise, take the send buffers. Any change of the
// header through this class discards a frame serialised before, so a stale frame never goes
// out. Not thread-safe: used by one attempt at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "net/buffer_view.h"
#include "pbrpc/RPC.pb.h"

namespace google::protobuf {
class Message;
}

namespace kelvane::rpc {

class ClientRequestData {
 public:
  // Copies the payload views. Throws PosixErrorException (EINVAL) when the payload adds up to
  // more than a frame can announce (4 GiB - 1 bytes): it is refused, never truncated.
  // `credentials` may be null; `request_message` must outlive this object.
  ClientRequestData(uint32_t interface_id, uint32_t proc_id, uint32_t call_id, int64_t request_id,
                    const pbrpc::UserCredentials* credentials,
                    const google::protobuf::Message* request_message,
                    const std::vector<BufferView>& data, int32_t priority, bool trace,
                    uint32_t estimated_response_size);

  const google::protobuf::Message* request_message() const { return request_message_; }
  pbrpc::RPCHeader* header() { return &send_header_; }
  int64_t data_size() const { return data_size_; }
  uint32_t call_id() const { return send_header_.call_id(); }
  uint32_t interface_id() const;
  uint32_t proc_id() const;

  std::string rpc_target() const;
  // Sets rpc_target (creating the request header when missing) and discards a stale frame.
  void SetRpcTarget(const std::string& rpc_target);
  // Sets call_id and discards a stale frame.
  void SetCallId(uint32_t call_id);

  // Signs the header: sets the credentials' access key id and the time stamp, then the
  // SipHash-2-4 (8 bytes) of the header without signature and checksum, keyed with the secret.
  // A frame serialised before is discarded first, so the order of the attempt's steps cannot
  // leave an unsigned or stale frame. Requires delegation credentials (fatal otherwise: the
  // caller decides to sign); throws KelvaneException when the secret is not 16 bytes.
  void SignWithAccessKey(const std::string& access_key_id, const std::string& access_key_secret);

  // Serialises into the internal frame unless it already holds one. False when a part does
  // not serialise. An uninitialised request message is fatal.
  bool SerializeToInternalBuffer();
  // Empties the frame, so that the next serialisation starts afresh.
  void ResetSerializedHeader() { serialized_header_.Reset(); }
  const BufferView& serialized_header() const { return serialized_header_; }
  // The frame prefix, then every payload view (each a new reference).
  std::vector<BufferView> GetSendBuffers() const;
  // Drops the payload views and the frame; for a call that has ended.
  void ReleaseBuffers();

  // "5/3 (call_id=7)".
  std::string ToString() const;

 private:
  const google::protobuf::Message* const request_message_;
  std::vector<BufferView> data_;
  const int64_t data_size_;
  pbrpc::RPCHeader send_header_;
  BufferView serialized_header_;
};

}  // namespace kelvane::rpc

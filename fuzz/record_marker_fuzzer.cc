// Feeds arbitrary bytes to the reader side of the RPC frame: the record marker of a received
// frame and, when it is accepted and the frame is complete, the response checksum check of its
// header and message areas. Neither may crash, abort or allocate by the announced lengths.
#include <cstddef>
#include <cstdint>
#include <string>

#include "net/buffer_view.h"
#include "net/record_marker.h"
#include "net/rpc_frame.h"
#include "pbrpc/RPC.pb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using kelvane::BufferView;
  using kelvane::rpc::RecordMarker;
  if (size < RecordMarker::get_size()) return 0;
  const auto marker = RecordMarker::ParseReceived(data, 16 * 1024 * 1024);
  if (!marker) return 0;
  const size_t rest = size - RecordMarker::get_size();
  if (uint64_t{marker->header_len()} + marker->message_len() > rest) return 0;

  // The views only read; ForceWrap takes no ownership of the fuzzer's bytes.
  auto* bytes = const_cast<uint8_t*>(data) + RecordMarker::get_size();
  const BufferView header =
      marker->header_len() == 0 ? BufferView() : BufferView::ForceWrap(bytes, marker->header_len());
  const BufferView message =
      marker->message_len() == 0
          ? BufferView()
          : BufferView::ForceWrap(bytes + marker->header_len(), marker->message_len());
  kelvane::pbrpc::RPCHeader parsed;
  std::string error;
  kelvane::rpc::CheckResponseChecksums(header, message, "fuzzer", &parsed, &error);
  return 0;
}

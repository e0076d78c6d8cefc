// Feeds arbitrary bytes as the metadata service's open answer (and as a segment answer and a
// renewal) to a file's credentials: absorbed, reset and renewed in turn, then asked for the
// credentials of every stripe the answers name and of a segment they may have dropped. Nothing
// may end the process; refusals are KelvaneExceptions or filled error responses.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/kelvane_exception.h"
#include "fuzz_support.h"
#include "io/credentials_holder.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "metadata/MRCLOWLEVEL.pb.h"

namespace {

using kelvane::CredentialsHolder;
using kelvane::KelvaneException;

void AskForEveryStripe(CredentialsHolder* holder, const kelvane::pbrpc::FileLayout& layout) {
  for (const auto& segment : layout.segment()) {
    for (int32_t stripe = 0; stripe <= segment.stripe_size(); ++stripe) {
      kelvane::pbrpc::FileAccessCapability capability;
      kelvane::pbrpc::ReplicaSet replica_set;
      kelvane::pbrpc::RPCHeader::ErrorResponse error;
      if (!holder->GetCredentialsForRequest(segment.start_offset(), stripe, &capability,
                                            &replica_set, &error)) {
        kelvane::fuzz::Require(error.has_error_type(), "a refusal names its error");
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kelvane::pbrpc::openResponse answer;
  if (!answer.ParseFromArray(data, static_cast<int>(size))) return 0;
  CredentialsHolder holder(nullptr);
  try {
    holder.UpdateFromOpenResponse(answer);
  } catch (const KelvaneException&) {
    return 0;  // an incomplete first answer: the open fails
  }
  const auto& descriptor = answer.file_storage_descriptor();
  AskForEveryStripe(&holder, descriptor.file_layout());
  try {
    holder.AbsorbOpenResponse(answer);
    holder.ResetCapabilityFromOpenResponse(answer);
  } catch (const KelvaneException&) {
  }
  kelvane::pbrpc::GetOrCreateSegmentResponse segment_answer;
  *segment_answer.mutable_file_layout() = descriptor.file_layout();
  *segment_answer.mutable_access_capability() = descriptor.access_capability();
  try {
    holder.UpdateFromSegmentResponse(segment_answer);
  } catch (const KelvaneException&) {
  }
  // A renewal whose layout dropped the first segment and moved every stripe.
  kelvane::pbrpc::FileLayout renewed = descriptor.file_layout();
  renewed.set_version(renewed.version() + 1);
  if (renewed.segment_size() > 0) renewed.mutable_segment()->DeleteSubrange(0, 1);
  for (auto& segment : *renewed.mutable_segment()) {
    for (auto& stripe : *segment.mutable_stripe()) stripe.add_device_id(stripe.device_id_size());
  }
  try {
    holder.UpdateCredentials(descriptor.access_capability(), renewed, false);
  } catch (const KelvaneException&) {
  }
  AskForEveryStripe(&holder, descriptor.file_layout());
  AskForEveryStripe(&holder, renewed);
  return 0;
}

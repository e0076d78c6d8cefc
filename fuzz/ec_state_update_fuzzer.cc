// Feeds k + m stripe states parsed from arbitrary protobuf bytes (as storage services send
// them) into a segment's stripe state, twice, and renders its dumps and health report. Nothing
// may end the process, and the segment's commit id never goes down (a refused update is a
// KelvaneException).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/kelvane_exception.h"
#include "data/STORAGESERVICE.pb.h"
#include "ec/ec_state_holder.h"
#include "fuzz_support.h"

namespace {

// One round of fresh states: per stripe a health byte, a length byte and that many bytes of
// an EcState message (unparsable bytes give an empty state).
std::unique_ptr<kelvane::StripeStates> TakeStates(const uint8_t** data, size_t* size, int n) {
  auto states = std::make_unique<kelvane::StripeStates>(n);
  for (kelvane::StripeState& state : *states) {
    if (*size < 2) break;
    state.health = static_cast<kelvane::StripeHealth>((*data)[0] % 5);
    const size_t length = std::min<size_t>((*data)[1], *size - 2);
    if (!state.ec_state.ParseFromArray(*data + 2, static_cast<int>(length))) state.ec_state.Clear();
    *data += 2 + length;
    *size -= 2 + length;
  }
  return states;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int k = 1 + data[0] % 8;
  const int m = 1 + (data[0] >> 3) % 4;
  ++data;
  --size;
  kelvane::EcStateHolder holder("fuzz", 0, int64_t{k} * 4096 * 64, k, m, 1024, 4096, m / 2, 64,
                                (k & 1) != 0, 2, nullptr);
  int64_t commit_id = 0;
  for (int round = 0; round < 2; ++round) {
    std::unique_ptr<kelvane::StripeStates> states = TakeStates(&data, &size, k + m);
    try {
      holder.Update(&states);
    } catch (const kelvane::KelvaneException&) {
    }
    kelvane::fuzz::Require(holder.GetCurrentCommitId() >= commit_id, "commit id went down");
    commit_id = holder.GetCurrentCommitId();
  }
  holder.ShortDebugString();
  holder.DebugString(true);
  holder.GetHealthStatus();
  holder.CanRead();
  holder.NeedsRestore();
  for (int row = 0; row < 3; ++row) holder.GetCommitIdToWriteBack(row);
  return 0;
}

/*
 * Recycles the storage of finished batches through one slot per kind on each thread. A Take
 * function moves the spare out and leaves the slot empty, so a second Take before the next Keep
 * starts from a fresh object. Keep fills an empty slot only.
 */
#include "net/send_batch_spares.h"

#include <utility>

#include "net/client_request.h"

namespace kelvane::rpc::send_batch_spares {

namespace {

struct Spares {
  std::vector<uint32_t> call_ids;
  std::vector<std::shared_ptr<ClientRequest>> requests;
  TransportInterface::SendCallback completion;  // holds a SendCompletion without a handle
};

Spares& OfThisThread() {
  thread_local Spares spares;
  return spares;
}

}  // namespace

std::vector<uint32_t> TakeCallIds() { return std::exchange(OfThisThread().call_ids, {}); }

std::vector<std::shared_ptr<ClientRequest>> TakeRequests() {
  return std::exchange(OfThisThread().requests, {});
}

void Keep(std::vector<uint32_t>* call_ids) { KeepInto(call_ids, &OfThisThread().call_ids); }

void Keep(std::vector<std::shared_ptr<ClientRequest>>* requests) {
  KeepInto(requests, &OfThisThread().requests);
}

TransportInterface::SendCallback TakeCompletion(std::weak_ptr<ConnectionHandle> handle,
                                                int owed_sync_sends) {
  TransportInterface::SendCallback callback = std::exchange(OfThisThread().completion, nullptr);
  // An empty spare has no target, so the code falls through and builds a new completion. Otherwise
  // both fields are overwritten in place, which reuses the callback's storage.
  if (SendCompletion* reused = callback.target<SendCompletion>()) {
    reused->handle = std::move(handle);
    reused->owed_sync_sends = owed_sync_sends;
    return callback;
  }
  return SendCompletion{std::move(handle), owed_sync_sends};
}

void Keep(TransportInterface::SendCallback* callback) {
  SendCompletion* completion = callback->target<SendCompletion>();
  if (completion == nullptr) return;
  Spares& spares = OfThisThread();
  if (spares.completion) return;
  // Even an expired weak reference keeps the handle's control block allocated, so an idle spare
  // must not hold one.
  completion->handle.reset();
  spares.completion = std::move(*callback);
}

}  // namespace kelvane::rpc::send_batch_spares

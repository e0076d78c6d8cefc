// `rpc::send_batch_spares`: the emptied vectors and the completion of finished send batches,
// kept per thread for the next batch formed on that thread. A socket transport hands a
// finished batch's vectors and completion to the thread that completes it, an I/O thread,
// which is also where a response's callback forms the next batch; so a request-response turn
// there allocates none of them. Only vectors of a bounded capacity are kept, one of each kind
// per thread.
//
// Threads: every function works on the calling thread's spares only; no locks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "net/transport_interface.h"

namespace kelvane::rpc {

class ClientRequest;
class ConnectionHandle;

// The completion a connection handle gives the transport for one batch: a weak reference to
// the handle and the synchronous sends the batch still owes.
struct SendCompletion {
  std::weak_ptr<ConnectionHandle> handle;
  int owed_sync_sends = 0;
  // Reports to the handle when it is still there (defined with the handle).
  void operator()(const std::vector<uint32_t>& call_ids, TransportInterface::TransportError error,
                  const std::string& text, int64_t generation) const;
};

namespace send_batch_spares {

// Vectors larger than this are not kept.
inline constexpr size_t kMaxKeptCapacity = 256;

// Empties `*from` and moves it into `*spare` when the spare has no capacity and `from` has
// some, at most kMaxKeptCapacity; otherwise `*from` is only emptied. For any kind of spare
// vector (the transport keeps its gather lists so).
template <typename T>
void KeepInto(std::vector<T>* from, std::vector<T>* spare) {
  from->clear();
  if (spare->capacity() != 0 || from->capacity() == 0 || from->capacity() > kMaxKeptCapacity) {
    return;
  }
  *spare = std::move(*from);
  from->clear();
}

// An empty vector: this thread's spare (with its capacity) when there is one.
std::vector<uint32_t> TakeCallIds();
std::vector<std::shared_ptr<ClientRequest>> TakeRequests();
// Empties the vector (releasing the requests) and keeps it when this thread has no spare of
// its kind and its capacity is at most kMaxKeptCapacity; otherwise it is left empty.
void Keep(std::vector<uint32_t>* call_ids);
void Keep(std::vector<std::shared_ptr<ClientRequest>>* requests);
// A callback holding SendCompletion{handle, owed_sync_sends}: made in the storage of this
// thread's spare completion when there is one (a completion is too large for the callback's
// own small buffer).
TransportInterface::SendCallback TakeCompletion(std::weak_ptr<ConnectionHandle> handle,
                                                int owed_sync_sends);
// Keeps a callback that holds a SendCompletion, its handle reference dropped, when this thread
// has no spare completion; any other callback is left as it is.
void Keep(TransportInterface::SendCallback* callback);

}  // namespace send_batch_spares

}  // namespace kelvane::rpc

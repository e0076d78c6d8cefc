// `rpc::SendBatchSpares`: the emptied vectors of finished send batches, kept per thread for
// the next batch formed on that thread. A socket transport hands a finished batch's vectors to
// the thread that completes it, an I/O thread, which is also where a response's callback
// forms the next batch; so a request-response turn there allocates none of them. Only vectors
// of a bounded capacity are kept, one of each kind per thread.
// Threads: every function works on the calling thread's spares only; no locks.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace kelvane::rpc {

class ClientRequest;

namespace send_batch_spares {

// Vectors larger than this are not kept.
inline constexpr size_t kMaxKeptCapacity = 256;

// An empty vector: this thread's spare (with its capacity) when there is one.
std::vector<uint32_t> TakeCallIds();
std::vector<std::shared_ptr<ClientRequest>> TakeRequests();
// Empties the vector (releasing the requests) and keeps it when this thread has no spare of
// its kind and its capacity is at most kMaxKeptCapacity; otherwise it is left empty.
void Keep(std::vector<uint32_t>* call_ids);
void Keep(std::vector<std::shared_ptr<ClientRequest>>* requests);

}  // namespace send_batch_spares

}  // namespace kelvane::rpc

// `standin::StreamOutbox`: what the StreamWriters of one connection (a TCP connection, or the
// queue pairs of a server's RDMA face) queue for the thread that sends their frames. That
// thread drains the queue after each wake-up of `wake_fd` and marks the outbox closed when it
// stops serving, before the eventfd is closed. Every member is guarded by `mutex`.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>

#include "standin/scripted_reply.h"

namespace kelvane::standin {

struct StreamOutbox {
  std::mutex mutex;
  std::deque<std::pair<uint32_t, ScriptedReply>> replies;  // guarded by mutex
  bool closed = false;                                     // guarded by mutex
  int wake_fd = -1;  // written while open, under mutex
};

}  // namespace kelvane::standin

// `standin::BufferPool`: memory of large buffers (received data parts, stored objects) that
// was touched once, kept for the next ones. A freed 128 KiB block given back to the C library
// is trimmed or unmapped by it, and the next one faults in page by page on its first bytes:
// new data would then cost the stand-in a fresh page per 4 KiB where an overwrite costs none.
// The pool keeps buffers of at least kSmallest bytes and frees the others. What it keeps stays
// within its limit: the larger of its floor and the most bytes its shared holders (stored
// objects, answers being sent) held at once. A fixed limit below what a stand-in stores threw
// most of a deleted file's memory back to the C library, which unmapped it, so that the next
// file faulted all of it in again; kept up to the peak, the memory the stand-in already used
// once is what the next new data lands in, and no more. A buffer is handed out empty, whoever
// held it before. Thread-safe; its mutex is a leaf (nothing else is locked while it is held).
#pragma once

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kelvane::standin {

class BufferPool {
 public:
  // Smaller buffers are cheap to get anew and are not kept.
  static constexpr size_t kSmallest = 32 * 1024;

  // Keeps at least `floor_bytes` whatever the shared holders held.
  explicit BufferPool(size_t floor_bytes);
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  // The pool of every stand-in server and storage device of the process. Never destroyed:
  // buffers held by answers being sent may come back at any time, exit included.
  static BufferPool& Shared();

  // An empty buffer with room for `bytes` whose pages are in memory: a kept one of at most
  // twice that room when there is one, else a new one.
  std::string Take(size_t bytes);
  // A kept buffer as Take gives it, or a new empty string when none fits.
  std::string TakeKept(size_t bytes);
  // Keeps the buffer's memory for a later Take, when it is large enough and the kept bytes
  // stay within the limit; else frees it.
  void Give(std::string buffer);
  // A shared holder of `buffer` that gives it back here when its last owner lets go. Its
  // room counts towards the limit while it is held.
  std::shared_ptr<std::string> Share(std::string buffer);

  size_t kept_bytes() const;
  // The limit of the kept bytes now.
  size_t limit() const;

 private:
  struct Held;

  // Gives back a shared holder's buffer, which held `lent` bytes of room when it was shared.
  void Return(std::string buffer, size_t lent);
  size_t LimitUnmutexed() const;
  // Moves the buffer into the kept ones when it fits the limit. Expects mutex_ held.
  void KeepUnmutexed(std::string& buffer);

  const size_t floor_bytes_;
  mutable std::mutex mutex_;
  // Kept buffers by capacity; no list is empty.
  std::map<size_t, std::vector<std::string>> kept_;  // guarded by mutex_
  size_t kept_bytes_ = 0;                            // guarded by mutex_
  // The room of the buffers shared holders hold now, and the most they held at once: counts
  // that order nothing, kept apart from the mutex so that sharing a buffer takes no lock.
  std::atomic<size_t> lent_bytes_{0};
  std::atomic<size_t> peak_lent_bytes_{0};
};

}  // namespace kelvane::standin

// `standin::BufferPool`: memory of large buffers (received data parts, stored objects) that
// was touched once, kept for the next ones. A freed 128 KiB block given back to the C library
// is trimmed or unmapped by it, and the next one faults in page by page on its first bytes:
// new data would then cost the stand-in a fresh page per 4 KiB where an overwrite costs none.
// The pool keeps buffers of at least kSmallest bytes while all it keeps stays within its byte
// limit, and frees the others; a buffer is handed out empty, whoever held it before.
// Thread-safe; its mutex is a leaf (nothing else is locked while it is held).
#pragma once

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

  explicit BufferPool(size_t byte_limit);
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
  // A shared holder of `buffer` that gives it back here when its last owner lets go.
  std::shared_ptr<std::string> Share(std::string buffer);

  size_t kept_bytes() const;

 private:
  const size_t byte_limit_;
  mutable std::mutex mutex_;
  // Kept buffers by capacity; the lists keep their memory when they run empty.
  std::map<size_t, std::vector<std::string>> kept_;  // guarded by mutex_
  size_t kept_bytes_ = 0;                            // guarded by mutex_
};

}  // namespace kelvane::standin

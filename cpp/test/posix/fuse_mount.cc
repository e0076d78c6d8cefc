/*
 * Serves a LowlevelAdapter through a real kernel FUSE mount on a fresh temporary directory, so
 * that tests can run shell commands against it. The constructor mounts, then starts one thread for
 * the libfuse request loop and one that sends cache invalidations to the kernel. A handler finds
 * the shared State in the request's user data, installs the caller's identity for the thread
 * (forgets aside), calls the adapter and turns a negative errno into an error reply. Open files
 * and directories travel as OpenObject pointers in the kernel's handle field and are tracked in
 * State. Teardown has a fixed order: stop the notifier, unmount, join the loop, destroy the
 * session, then release leftover handles.
 */
#include "posix/fuse_mount.h"

// Must come before fuse_lowlevel.h, which picks its API by this value; 312 gives the loop
// configuration made with fuse_loop_cfg_create that the constructor uses.
#define FUSE_USE_VERSION 312
#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <gtest/gtest.h>
#include <linux/falloc.h>
#include <linux/fs.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "cache/read_result.h"
#include "posix/directory_handle.h"
#include "posix/lowlevel_adapter.h"
#include "posix/posix_operation_context.h"

// Handed to posix_spawn in Run, so commands inherit the test process's environment.
extern char** environ;

namespace kelvane::testing {
namespace {

// The caller behind one kernel request: its ids, process, umask and supplementary groups.
class KernelRequestContext : public PosixOperationContext {
 public:
  // Reads everything from the request at construction, because libfuse's request and its context
  // are gone once a reply has been sent.
  explicit KernelRequestContext(fuse_req_t request) {
    const fuse_ctx* caller = fuse_req_ctx(request);
    Update(static_cast<int32_t>(caller->uid), static_cast<int32_t>(caller->gid),
           static_cast<int32_t>(caller->pid), kProcessName, static_cast<int32_t>(caller->umask));
    // Room for 32 groups covers the common caller in one call. fuse_req_getgroups returns the full
    // number even when it exceeds the room: a caller in 40 groups yields 40 here, which triggers
    // the second call with 40 slots.
    std::vector<gid_t> groups(32);
    int count = fuse_req_getgroups(request, static_cast<int>(groups.size()), groups.data());
    if (count > static_cast<int>(groups.size())) {
      // The caller is in more groups than the first guess: ask again with room for all.
      groups.resize(static_cast<size_t>(count));
      count = fuse_req_getgroups(request, static_cast<int>(groups.size()), groups.data());
    }
    // An error comes back negative and leaves the list empty, so the request goes on with the uid
    // and gid alone.
    if (count > 0) {
      // The caller's groups can change between the two calls. If the second reports 41 with room
      // for 40, only the 40 filled slots are kept; with a count of 3 the unused 29 of the first 32
      // are cut off.
      groups.resize(std::min(groups.size(), static_cast<size_t>(count)));
      supplementary_gids_.assign(groups.begin(), groups.end());
    }
  }
  KernelRequestContext(const KernelRequestContext& other) = default;

  // Appends, so whatever the caller already put in the vector stays.
  void GetSupplementaryGroupIds(std::vector<uint32_t>* group_ids) override {
    group_ids->insert(group_ids->end(), supplementary_gids_.begin(), supplementary_gids_.end());
  }
  // The copy has its own group list and no pointer to the request, so the groups stay valid after
  // the request has been answered.
  OperationContext* Clone() override { return new KernelRequestContext(*this); }

 private:
  static constexpr char kProcessName[] = "kernel request";
  std::vector<uint32_t> supplementary_gids_;
};

// Installs the request's caller as the thread's operation context while a handler runs.
class RequestScope {
 public:
  // The thread's context is the address of a member, so the scope has to live on the handler's
  // stack until the adapter call has returned. Handlers create it before they call the adapter.
  explicit RequestScope(fuse_req_t request) : context_(request) {
    SetCurrentOperationContext(&context_);
  }
  // Clears the context instead of restoring an earlier one, so scopes must not be nested on a
  // thread.
  ~RequestScope() { ClearCurrentOperationContext(); }
  // A copy would clear the thread's context in its own destructor while the first scope is still
  // in use.
  RequestScope(const RequestScope&) = delete;
  RequestScope& operator=(const RequestScope&) = delete;

 private:
  KernelRequestContext context_;
};

// What fuse_file_info::fh holds: files and directories share the field, and setattr, the lock
// requests and ioctl may come with either.
struct OpenObject {
  // Open and Create set this one, OpenDir sets the other; the unused pointer stays null, and the
  // destructor of the mount relies on that to pick the right release call.
  FileHandle* file = nullptr;
  DirectoryHandle* directory = nullptr;
};

// The kernel echoes back the fh value that Open, Create or OpenDir stored, so the cast is valid
// until Release or ReleaseDir deletes the object. A request without an open handle, such as a
// truncate by path, comes with a null fi.
OpenObject* Opened(const fuse_file_info* fi) {
  return fi == nullptr ? nullptr : reinterpret_cast<OpenObject*>(fi->fh);
}

// Null both when there is no handle and when the handle is a directory; the lock handlers turn
// that null into EINVAL.
FileHandle* OpenedFile(const fuse_file_info* fi) {
  OpenObject* object = Opened(fi);
  return object == nullptr ? nullptr : object->file;
}

// One invalidation for the notifier: an inode, or an entry (parent inode and name).
struct Invalidation {
  // Selects which notification is sent: true makes inode the parent directory and name the entry
  // in it, false makes inode the target and leaves name unused.
  bool entry = false;
  uint64_t inode = 0;
  std::string name;
};

}  // namespace

// Shared by the libfuse workers, the notifier thread and the adapter's callbacks, which hold it by
// raw pointer. The fields up to the session are set before the threads start and are only read
// afterwards; the queue and the open set each have their own mutex.
struct FuseMount::State {
  LowlevelAdapter* adapter = nullptr;
  std::string volume;
  std::string path;
  int threads = 1;
  // The connection's abort file in the FUSE control file system; empty when unknown.
  std::string abort_file;
  // Stays null when construction fails, which is how the destructor knows that there is nothing to
  // tear down.
  fuse_session* session = nullptr;
  std::thread loop;

  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Invalidation> queue;  // guarded by mutex
  bool stopping = false;           // guarded by mutex
  std::thread notifier;

  // What the kernel holds open. When the connection ends with releases still queued in the
  // kernel (a process closed a file just before the unmount), they never arrive: the mount
  // gives those handles back itself.
  std::mutex open_mutex;
  std::set<OpenObject*> open_objects;  // guarded by open_mutex

  // Called before the reply goes out: once the kernel has the handle, a release for it may arrive
  // on another worker. Returns its argument so that allocation and tracking fit in one expression.
  OpenObject* Track(OpenObject* object) {
    std::lock_guard lock(open_mutex);
    open_objects.insert(object);
    return object;
  }
  // Has to run before the object is deleted. Otherwise another open could be given the same
  // address and track it, and this erase would then drop the new object from the set.
  void Untrack(OpenObject* object) {
    std::lock_guard lock(open_mutex);
    open_objects.erase(object);
  }

  // The user data is the State pointer the constructor passed to fuse_session_new.
  static State* Of(fuse_req_t request) { return static_cast<State*>(fuse_req_userdata(request)); }

  // Only queues, so the adapter may call it in the middle of a request. Sending the notification
  // from there could deadlock, as the kernel may hold locks on the very inode whose operation is
  // being served.
  void Push(Invalidation invalidation) {
    std::lock_guard lock(mutex);
    // After StopNotifier nothing drains the queue, so late invalidations are dropped here,
    // including those raised while the destructor releases leftover handles.
    if (stopping) return;
    queue.push_back(std::move(invalidation));
    wake.notify_one();
  }

  // Sends the queued invalidations; the kernel's "not cached" answers are expected.
  void NotifyLoop() {
    for (;;) {
      Invalidation next;
      {
        std::unique_lock lock(mutex);
        wake.wait(lock, [this] { return stopping || !queue.empty(); });
        // Checked before the queue is touched: StopNotifier empties the queue, and front() on an
        // empty deque is undefined.
        if (stopping) return;
        next = std::move(queue.front());
        queue.pop_front();
      }
      // The mutex is already released here, since the kernel call can wait for a running request,
      // and that request's handler may itself be waiting in Push.
      if (next.entry) {
        fuse_lowlevel_notify_inval_entry(session, next.inode, next.name.c_str(), next.name.size());
      } else {
        // Offset 0 with length 0 drops the cached data of the whole file along with its
        // attributes.
        fuse_lowlevel_notify_inval_inode(session, next.inode, 0, 0);
      }
    }
  }

  // Discards what is still queued and waits for a notification in progress. It has to finish
  // before the session is destroyed, because NotifyLoop uses the session; the joinable check makes
  // a second call harmless.
  void StopNotifier() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
      queue.clear();
    }
    wake.notify_all();
    if (notifier.joinable()) notifier.join();
  }

  // Replies an entry and counts it for the kernel; a reply the kernel did not take is not
  // counted.
  void ReplyEntry(fuse_req_t request, const struct stat& stbuf, int attribute_timeout,
                  int entry_timeout) {
    // The inode number comes from st_ino, so the adapter has to fill that field with the number
    // the kernel should use in later requests.
    fuse_entry_param entry{};
    entry.ino = stbuf.st_ino;
    entry.attr = stbuf;
    entry.attr_timeout = attribute_timeout;
    entry.entry_timeout = entry_timeout;
    // Counted before the reply, because the kernel may send a forget on another worker as soon as
    // it has the entry. Counting afterwards would let that forget run against a count that is
    // still missing this one. A failed reply takes the count back.
    adapter->increment_lookup_count(volume, entry.ino, 1);
    if (fuse_reply_entry(request, &entry) != 0) {
      adapter->decrement_lookup_count(volume, entry.ino, 1);
    }
  }
};

namespace {

using State = FuseMount::State;

// Turns the adapter's convention into libfuse's: -2 becomes the error 2 (ENOENT), while zero or a
// positive result becomes 0, which means success.
void ReplyStatus(fuse_req_t request, int result) {
  fuse_reply_err(request, result < 0 ? -result : 0);
}

// A found name adds one to the inode's lookup count through ReplyEntry; the kernel later pays it
// back with a forget. A failure is answered as a plain error and counts nothing.
void Lookup(fuse_req_t request, fuse_ino_t parent, const char* name) {
  State* state = State::Of(request);
  RequestScope scope(request);
  struct stat stbuf {};
  std::string volume_out;
  int attribute_timeout = 0;
  int entry_timeout = 0;
  const int result = state->adapter->lookup(state->volume, parent, name, &stbuf, &volume_out,
                                            &attribute_timeout, &entry_timeout);
  if (result < 0) return ReplyStatus(request, result);
  state->ReplyEntry(request, stbuf, attribute_timeout, entry_timeout);
}

// Takes back count lookups at once, since the kernel gathers several ReplyEntry calls into one
// forget. It installs no caller, as the kernel sends forgets on its own account.
void Forget(fuse_req_t request, fuse_ino_t inode, uint64_t count) {
  State* state = State::Of(request);
  state->adapter->decrement_lookup_count(state->volume, inode, count);
  // The kernel expects no answer to a forget, but the request still has to be finished so that
  // libfuse frees it.
  fuse_reply_none(request);
}

// The batched form of Forget: the entries are rebuilt with the volume added and go to the adapter
// in a single call.
void ForgetMulti(fuse_req_t request, size_t count, fuse_forget_data* forgets) {
  State* state = State::Of(request);
  std::vector<ForgetEntry> entries(count);
  for (size_t i = 0; i < count; ++i) {
    entries[i].count = static_cast<uint32_t>(forgets[i].nlookup);
    entries[i].inode = forgets[i].ino;
    entries[i].volume = state->volume;
  }
  state->adapter->forget_multi(entries);
  fuse_reply_none(request);
}

void GetAttr(fuse_req_t request, fuse_ino_t inode, fuse_file_info* /*fi*/) {
  State* state = State::Of(request);
  RequestScope scope(request);
  struct stat stbuf {};
  int timeout = 0;
  // Filled because the adapter's signature asks for it; the reply does not depend on it.
  bool volume_attributes = false;
  const int result =
      state->adapter->getattr(state->volume, inode, &stbuf, &timeout, &volume_attributes);
  if (result < 0) return ReplyStatus(request, result);
  fuse_reply_attr(request, &stbuf, timeout);
}

void SetAttr(fuse_req_t request, fuse_ino_t inode, struct stat* attributes, int to_set,
             fuse_file_info* fi) {
  State* state = State::Of(request);
  RequestScope scope(request);
  // The adapter's flag word shares the kernel's low bits; only the ctime bit moves.
  constexpr int kSameBits = FUSE_SET_ATTR_MODE | FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID |
                            FUSE_SET_ATTR_SIZE | FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_MTIME |
                            FUSE_SET_ATTR_ATIME_NOW | FUSE_SET_ATTR_MTIME_NOW;
  int flags = to_set & kSameBits;
  // The kernel's ctime bit is 1024 and the adapter's is 512. A change of mode and ctime arrives as
  // 1 | 1024 = 1025 and leaves as 1 | 512 = 513. The kernel uses 512 for something else, so that
  // bit is masked out above and cannot pass for a ctime change.
  if ((to_set & FUSE_SET_ATTR_CTIME) != 0) flags |= 512;
  const bool clear =
      (to_set & (FUSE_SET_ATTR_KILL_SUID | FUSE_SET_ATTR_KILL_SGID | FUSE_SET_ATTR_KILL_PRIV)) != 0;
  // A handle matters only to a truncation, which the kernel never sends for a directory.
  FileHandle* handle = (to_set & FUSE_SET_ATTR_SIZE) != 0 ? OpenedFile(fi) : nullptr;
  // Goes in with the wanted values and is also what the reply sends back, so the copy keeps
  // libfuse's own structure unchanged.
  struct stat stbuf = *attributes;
  int timeout = 0;
  const int result =
      state->adapter->setattr(state->volume, inode, &stbuf, flags, clear, handle, &timeout);
  if (result < 0) return ReplyStatus(request, result);
  fuse_reply_attr(request, &stbuf, timeout);
}

void ReadLink(fuse_req_t request, fuse_ino_t inode) {
  State* state = State::Of(request);
  RequestScope scope(request);
  // The adapter hands over a malloc'ed string, which is freed on both paths; free accepts the null
  // left by a call that set nothing.
  char* target = nullptr;
  const int result = state->adapter->readlink(state->volume, inode, &target);
  if (result < 0) {
    free(target);
    return ReplyStatus(request, result);
  }
  // The reply copies the target out, so the free has to wait until after it.
  fuse_reply_readlink(request, target == nullptr ? "" : target);
  free(target);
}

void MkNod(fuse_req_t request, fuse_ino_t parent, const char* name, mode_t mode, dev_t rdev) {
  State* state = State::Of(request);
  RequestScope scope(request);
  struct stat stbuf {};
  int attribute_timeout = 0;
  int entry_timeout = 0;
  // Like the other calls that make a name, this one returns the new inode's attributes, so a
  // single ReplyEntry both answers the request and counts the lookup.
  const int result = state->adapter->mknod(state->volume, parent, name, mode, rdev, &stbuf,
                                           &attribute_timeout, &entry_timeout);
  if (result < 0) return ReplyStatus(request, result);
  state->ReplyEntry(request, stbuf, attribute_timeout, entry_timeout);
}

void MkDir(fuse_req_t request, fuse_ino_t parent, const char* name, mode_t mode) {
  State* state = State::Of(request);
  RequestScope scope(request);
  struct stat stbuf {};
  int attribute_timeout = 0;
  int entry_timeout = 0;
  const int result = state->adapter->mkdir(state->volume, parent, name, mode, &stbuf,
                                           &attribute_timeout, &entry_timeout);
  if (result < 0) return ReplyStatus(request, result);
  state->ReplyEntry(request, stbuf, attribute_timeout, entry_timeout);
}

void Unlink(fuse_req_t request, fuse_ino_t parent, const char* name) {
  State* state = State::Of(request);
  RequestScope scope(request);
  ReplyStatus(request, state->adapter->unlink(state->volume, parent, name));
}

void RmDir(fuse_req_t request, fuse_ino_t parent, const char* name) {
  State* state = State::Of(request);
  RequestScope scope(request);
  ReplyStatus(request, state->adapter->rmdir(state->volume, parent, name));
}

void SymLink(fuse_req_t request, const char* target, fuse_ino_t parent, const char* name) {
  State* state = State::Of(request);
  RequestScope scope(request);
  struct stat stbuf {};
  int attribute_timeout = 0;
  int entry_timeout = 0;
  const int result = state->adapter->symlink(target, state->volume, parent, name, &stbuf,
                                             &attribute_timeout, &entry_timeout);
  if (result < 0) return ReplyStatus(request, result);
  state->ReplyEntry(request, stbuf, attribute_timeout, entry_timeout);
}

void Rename(fuse_req_t request, fuse_ino_t parent, const char* name, fuse_ino_t new_parent,
            const char* new_name, unsigned int flags) {
  // No exchange and no no-replace: the adapter renames plainly.
  if (flags != 0) return ReplyStatus(request, -EINVAL);
  State* state = State::Of(request);
  RequestScope scope(request);
  ReplyStatus(request, state->adapter->rename(state->volume, parent, name, new_parent, new_name));
}

// A new name for an existing inode still gives the kernel an entry, so the lookup count of that
// inode goes up by one as it does for a fresh file.
void Link(fuse_req_t request, fuse_ino_t inode, fuse_ino_t new_parent, const char* new_name) {
  State* state = State::Of(request);
  RequestScope scope(request);
  struct stat stbuf {};
  int attribute_timeout = 0;
  int entry_timeout = 0;
  const int result = state->adapter->link(state->volume, inode, new_parent, new_name, &stbuf,
                                          &attribute_timeout, &entry_timeout);
  if (result < 0) return ReplyStatus(request, result);
  state->ReplyEntry(request, stbuf, attribute_timeout, entry_timeout);
}

// Wraps the adapter's handle in an OpenObject and sends its address as fh. After a successful
// reply the object belongs to the kernel's side: another worker may already be releasing it, so it
// must not be touched here again.
void Open(fuse_req_t request, fuse_ino_t inode, fuse_file_info* fi) {
  State* state = State::Of(request);
  RequestScope scope(request);
  FileHandle* handle = nullptr;
  int attribute_timeout = 0;
  int32_t page_cache_mode = 0;
  const int result =
      state->adapter->open(state->volume, inode, fi->flags, &handle,
                           /*stbuf=*/nullptr, &attribute_timeout, &page_cache_mode,
                           /*data_callback=*/{}, /*io_policy=*/nullptr, false, false, false);
  if (result < 0) return ReplyStatus(request, result);
  auto* object = state->Track(new OpenObject{handle, nullptr});
  fi->fh = reinterpret_cast<uint64_t>(object);
  if (fuse_reply_open(request, fi) != 0) {
    // The opener is gone (interrupted): nobody will release the handle but us.
    state->Untrack(object);
    state->adapter->release(&object->file);
    delete object;
  }
}

// Joins ReplyEntry and Open in one answer. The kernel receives an entry and a handle together, so
// a reply that fails has to undo both: the lookup count and the open handle.
void Create(fuse_req_t request, fuse_ino_t parent, const char* name, mode_t mode,
            fuse_file_info* fi) {
  State* state = State::Of(request);
  RequestScope scope(request);
  FileHandle* handle = nullptr;
  struct stat stbuf {};
  int attribute_timeout = 0;
  int entry_timeout = 0;
  int32_t page_cache_mode = 0;
  const int result =
      state->adapter->create(state->volume, parent, name, mode, fi->flags, &handle, &stbuf,
                             &attribute_timeout, &entry_timeout, &page_cache_mode);
  if (result < 0) return ReplyStatus(request, result);
  auto* object = state->Track(new OpenObject{handle, nullptr});
  fi->fh = reinterpret_cast<uint64_t>(object);
  fuse_entry_param entry{};
  entry.ino = stbuf.st_ino;
  entry.attr = stbuf;
  entry.attr_timeout = attribute_timeout;
  entry.entry_timeout = entry_timeout;
  // Raised before the reply for the same reason as in ReplyEntry: a forget can overtake the code
  // that follows the reply.
  state->adapter->increment_lookup_count(state->volume, entry.ino, 1);
  if (fuse_reply_create(request, &entry, fi) != 0) {
    state->adapter->decrement_lookup_count(state->volume, entry.ino, 1);
    state->Untrack(object);
    state->adapter->release(&object->file);
    delete object;
  }
}

void Read(fuse_req_t request, fuse_ino_t /*inode*/, size_t size, off_t offset, fuse_file_info* fi) {
  State* state = State::Of(request);
  RequestScope scope(request);
  // Answered without the adapter, as there is no buffer to collect into.
  if (size == 0) {
    fuse_reply_buf(request, nullptr, 0);
    return;
  }
  std::vector<uint8_t> buffer(size);
  // The collector is given the reply buffer and its size, so the adapter's data ends up where the
  // reply reads it.
  ReadResultCollector collector(static_cast<int64_t>(size), buffer.data());
  const int result = state->adapter->read(collector.GetView(), size, offset, OpenedFile(fi));
  if (result < 0) return ReplyStatus(request, result);
  // A short read replies just what was read: 100 bytes of a 4096 byte request send 100, and 0
  // tells the reader that the file ended. The min keeps the reply inside the buffer.
  fuse_reply_buf(request, reinterpret_cast<const char*>(buffer.data()),
                 std::min(size, static_cast<size_t>(result)));
}

void Write(fuse_req_t request, fuse_ino_t /*inode*/, const char* data, size_t size, off_t offset,
           fuse_file_info* fi) {
  State* state = State::Of(request);
  RequestScope scope(request);
  // The result is either the byte count or a negative errno, so it is kept in 64 bits and narrowed
  // only once it is known to be an error.
  const int64_t result = state->adapter->write(data, size, offset, OpenedFile(fi), /*sync=*/false,
                                               /*flag=*/false, /*callback=*/{});
  if (result < 0) return ReplyStatus(request, static_cast<int>(result));
  fuse_reply_write(request, static_cast<size_t>(result));
}

// Sent for each close of a descriptor, so one open file can be flushed several times before its
// single Release. The lock owner goes along so that the adapter can tell whose POSIX locks the
// close concerns.
void Flush(fuse_req_t request, fuse_ino_t /*inode*/, fuse_file_info* fi) {
  State* state = State::Of(request);
  RequestScope scope(request);
  ReplyStatus(request, state->adapter->flush(OpenedFile(fi), fi->lock_owner));
}

// The last request for an open file: it ends the adapter's handle and frees the OpenObject that
// Open or Create made. The object is deleted even when the close reports an error.
void Release(fuse_req_t request, fuse_ino_t /*inode*/, fuse_file_info* fi) {
  State* state = State::Of(request);
  RequestScope scope(request);
  OpenObject* object = Opened(fi);
  // The BSD locks of the closing file go with it.
  const int result = fi->flock_release != 0 ? state->adapter->release(&object->file, fi->lock_owner)
                                            : state->adapter->release(&object->file);
  // The adapter releases the handle whatever the close answers; the kernel sends no second
  // release.
  state->Untrack(object);
  // Follows Untrack, so the mount's destructor cannot find a pointer to freed memory in the set.
  delete object;
  ReplyStatus(request, result);
}

void FSync(fuse_req_t request, fuse_ino_t /*inode*/, int datasync, fuse_file_info* fi) {
  State* state = State::Of(request);
  RequestScope scope(request);
  // A nonzero datasync asks for the data without the metadata that is not needed to read it back.
  ReplyStatus(request, state->adapter->fsync(OpenedFile(fi), datasync != 0));
}

// The directory counterpart of Open, with the same tracking before the reply and the same undo
// when the reply is not taken.
void OpenDir(fuse_req_t request, fuse_ino_t inode, fuse_file_info* fi) {
  State* state = State::Of(request);
  RequestScope scope(request);
  DirectoryHandle* handle = nullptr;
  const int result = state->adapter->opendir(state->volume, inode, &handle);
  if (result < 0) return ReplyStatus(request, result);
  auto* object = state->Track(new OpenObject{nullptr, handle});
  fi->fh = reinterpret_cast<uint64_t>(object);
  if (fuse_reply_open(request, fi) != 0) {
    state->Untrack(object);
    state->adapter->releasedir(&object->directory);
    delete object;
  }
}

// Fills one kernel buffer with as many entries as fit. The kernel calls again with the offset of
// the last entry it took, and an empty reply marks the end of the directory.
void ReadDir(fuse_req_t request, fuse_ino_t inode, size_t size, off_t offset, fuse_file_info* fi) {
  State* state = State::Of(request);
  RequestScope scope(request);
  std::vector<char> buffer(size);
  size_t used = 0;
  // The handle numbers entries from 0; the kernel asks next for the one after the last taken.
  const DirectoryHandle::FillHelper filler =
      [&](const char* name, const char* /*uuid*/, const struct stat* stbuf, int64_t /*snapshot*/,
          int64_t entry_offset, int64_t /*entry_ms*/, int64_t /*attribute_ms*/) -> bool {
    // Returns the space the entry needs and writes it only if it fits. The stored offset is where
    // to resume: entry 0 carries 1, so a listing that stops after it continues with entry 1.
    const size_t needed = fuse_add_direntry(request, buffer.data() + used, size - used, name, stbuf,
                                            static_cast<off_t>(entry_offset + 1));
    // With 20 bytes left, an entry that needs 32 is refused; used stays as it was, and the entry
    // comes first in the next request.
    if (needed > size - used) return false;
    used += needed;
    return true;
  };
  bool completed = false;
  const int result = state->adapter->readdir(state->volume, inode, offset, filler,
                                             Opened(fi)->directory, &completed);
  if (result < 0) return ReplyStatus(request, result);
  fuse_reply_buf(request, buffer.data(), used);
}

void ReleaseDir(fuse_req_t request, fuse_ino_t /*inode*/, fuse_file_info* fi) {
  State* state = State::Of(request);
  RequestScope scope(request);
  OpenObject* object = Opened(fi);
  const int result = state->adapter->releasedir(&object->directory);
  // Unlike Release, a failed release keeps the object in the tracked set, and the mount's
  // destructor then tries it again.
  if (result == 0) {
    state->Untrack(object);
    delete object;
  }
  ReplyStatus(request, result);
}

void StatFs(fuse_req_t request, fuse_ino_t inode) {
  State* state = State::Of(request);
  RequestScope scope(request);
  struct statvfs out {};
  const int result = state->adapter->statfs(state->volume, inode, &out);
  if (result < 0) return ReplyStatus(request, result);
  fuse_reply_statfs(request, &out);
}

void SetXAttr(fuse_req_t request, fuse_ino_t inode, const char* name, const char* value,
              size_t size, int flags) {
  State* state = State::Of(request);
  RequestScope scope(request);
  ReplyStatus(request, state->adapter->setxattr(state->volume, inode, name, value, size, flags));
}

// getxattr and listxattr: size 0 asks only for the length.
template <typename Call>
void ReplyXAttr(fuse_req_t request, size_t size, const Call& call) {
  std::vector<char> buffer(size);
  // The callback returns the length of the value or a negative errno. A caller typically asks
  // twice: size 0 might answer 12, and a second call with size 12 then gets the 12 bytes
  // themselves.
  const int result = call(size == 0 ? nullptr : buffer.data(), size);
  if (result < 0) return ReplyStatus(request, result);
  if (size == 0) {
    fuse_reply_xattr(request, static_cast<size_t>(result));
  } else {
    fuse_reply_buf(request, buffer.data(), std::min(size, static_cast<size_t>(result)));
  }
}

void GetXAttr(fuse_req_t request, fuse_ino_t inode, const char* name, size_t size) {
  State* state = State::Of(request);
  RequestScope scope(request);
  ReplyXAttr(request, size, [&](char* value, size_t value_size) {
    return state->adapter->getxattr(state->volume, inode, name, value, value_size);
  });
}

void ListXAttr(fuse_req_t request, fuse_ino_t inode, size_t size) {
  State* state = State::Of(request);
  RequestScope scope(request);
  ReplyXAttr(request, size, [&](char* list, size_t list_size) {
    return state->adapter->listxattr(state->volume, inode, list, list_size);
  });
}

void RemoveXAttr(fuse_req_t request, fuse_ino_t inode, const char* name) {
  State* state = State::Of(request);
  RequestScope scope(request);
  ReplyStatus(request, state->adapter->removexattr(state->volume, inode, name));
}

void Access(fuse_req_t request, fuse_ino_t inode, int mask) {
  State* state = State::Of(request);
  RequestScope scope(request);
  ReplyStatus(request, state->adapter->access(state->volume, inode, mask));
}

void GetLk(fuse_req_t request, fuse_ino_t inode, fuse_file_info* fi, struct flock* lock) {
  State* state = State::Of(request);
  RequestScope scope(request);
  FileHandle* handle = OpenedFile(fi);
  if (handle == nullptr) return ReplyStatus(request, -EINVAL);
  // F_GETLK overwrites the lock with the one in the way, or marks it F_UNLCK if there is none, so
  // the query works on a copy and the copy is the answer.
  struct flock answer = *lock;
  const int result = state->adapter->lock(inode, handle, F_GETLK, &answer, fi->lock_owner);
  if (result < 0) return ReplyStatus(request, result);
  fuse_reply_lock(request, &answer);
}

void SetLk(fuse_req_t request, fuse_ino_t inode, fuse_file_info* fi, struct flock* lock,
           int sleep) {
  State* state = State::Of(request);
  RequestScope scope(request);
  FileHandle* handle = OpenedFile(fi);
  if (handle == nullptr) return ReplyStatus(request, -EINVAL);
  struct flock wanted = *lock;
  // A nonzero sleep means the caller used the waiting form of the lock call, which maps to
  // F_SETLKW; otherwise a conflict is to be reported at once.
  ReplyStatus(request, state->adapter->lock(inode, handle, sleep != 0 ? F_SETLKW : F_SETLK, &wanted,
                                            fi->lock_owner));
}

// BSD locks: a lock over the whole file, owned by the open file.
void FLock(fuse_req_t request, fuse_ino_t inode, fuse_file_info* fi, int operation) {
  State* state = State::Of(request);
  RequestScope scope(request);
  FileHandle* handle = OpenedFile(fi);
  if (handle == nullptr) return ReplyStatus(request, -EINVAL);
  // Zero initialisation leaves start and length at 0, and a length of 0 means up to the end of the
  // file however far it grows, which makes the range cover the whole file.
  struct flock whole {};
  whole.l_whence = SEEK_SET;
  // LOCK_NB is only a modifier and is masked out to find the kind of lock. LOCK_EX | LOCK_NB is 2
  // | 4 = 6, the mask leaves 2, and the call becomes F_WRLCK with F_SETLK.
  switch (operation & ~LOCK_NB) {
    case LOCK_SH:
      whole.l_type = F_RDLCK;
      break;
    case LOCK_EX:
      whole.l_type = F_WRLCK;
      break;
    case LOCK_UN:
      whole.l_type = F_UNLCK;
      break;
    default:
      return ReplyStatus(request, -EINVAL);
  }
  const int command = (operation & LOCK_NB) != 0 ? F_SETLK : F_SETLKW;
  ReplyStatus(request, state->adapter->lock(inode, handle, command, &whole, fi->lock_owner));
}

void FAllocate(fuse_req_t request, fuse_ino_t /*inode*/, int mode, off_t offset, off_t length,
               fuse_file_info* fi) {
  State* state = State::Of(request);
  RequestScope scope(request);
  // Two modes get through: 0 for plain allocation and FALLOC_FL_ZERO_RANGE on its own. Another
  // bit, such as keep-size or punch-hole, is refused even when combined with zero-range.
  if ((mode & ~FALLOC_FL_ZERO_RANGE) != 0) return ReplyStatus(request, -EOPNOTSUPP);
  ReplyStatus(request, state->adapter->fallocate(OpenedFile(fi), mode == FALLOC_FL_ZERO_RANGE,
                                                 offset, length));
}

void IoCtl(fuse_req_t request, fuse_ino_t inode, unsigned int command, void* /*argument*/,
           fuse_file_info* /*fi*/, unsigned flags, const void* in_buf, size_t in_size,
           size_t out_size) {
  // Set when a 32-bit process calls through a 64-bit kernel, where the argument layout may differ.
  if ((flags & FUSE_IOCTL_COMPAT) != 0) return ReplyStatus(request, -ENOSYS);
  State* state = State::Of(request);
  RequestScope scope(request);
  // The flag words are ints whatever size the request number claims.
  if (command == FS_IOC_SETFLAGS) in_size = std::min(in_size, sizeof(int));
  // The request number is defined with a long, so on a 64-bit system out_size arrives as 8 and is
  // cut to 4. A larger reply would write past the int the caller passed.
  if (command == FS_IOC_GETFLAGS) out_size = std::min(out_size, sizeof(int));
  std::vector<char> out(out_size);
  const int result = state->adapter->ioctl(state->volume, inode, command, flags, in_buf,
                                           out_size == 0 ? nullptr : out.data(), in_size, out_size);
  if (result < 0) return ReplyStatus(request, result);
  // The adapter's non-negative result becomes the return value of the caller's ioctl, next to the
  // output bytes.
  fuse_reply_ioctl(request, result, out_size == 0 ? nullptr : out.data(), out_size);
}

// Zeroed first, so that an operation without a handler stays null and libfuse answers it itself.
// Setting getlk, setlk and flock also makes the kernel send file locks here instead of handling
// them locally.
fuse_lowlevel_ops MakeOperations() {
  fuse_lowlevel_ops ops{};
  ops.lookup = Lookup;
  ops.forget = Forget;
  ops.forget_multi = ForgetMulti;
  ops.getattr = GetAttr;
  ops.setattr = SetAttr;
  ops.readlink = ReadLink;
  ops.mknod = MkNod;
  ops.mkdir = MkDir;
  ops.unlink = Unlink;
  ops.rmdir = RmDir;
  ops.symlink = SymLink;
  ops.rename = Rename;
  ops.link = Link;
  ops.open = Open;
  ops.read = Read;
  ops.write = Write;
  ops.flush = Flush;
  ops.release = Release;
  ops.fsync = FSync;
  ops.opendir = OpenDir;
  ops.readdir = ReadDir;
  ops.releasedir = ReleaseDir;
  ops.statfs = StatFs;
  ops.setxattr = SetXAttr;
  ops.getxattr = GetXAttr;
  ops.listxattr = ListXAttr;
  ops.removexattr = RemoveXAttr;
  ops.access = Access;
  ops.create = Create;
  ops.getlk = GetLk;
  ops.setlk = SetLk;
  ops.flock = FLock;
  ops.fallocate = FAllocate;
  ops.ioctl = IoCtl;
  return ops;
}

// The abort file of the connection mounted on `path`, from the mount table (its device
// "0:<minor>" names the connection); the mount itself is not touched, so a mount whose
// server is gone cannot block this. Empty when the mount is not listed.
std::string AbortFileOf(const std::string& path) {
  // Opened close-on-exec, so that a command spawned at the same moment does not inherit it.
  FILE* table = fopen("/proc/self/mountinfo", "re");
  if (table == nullptr) return "";
  std::string found;
  // getline grows this one buffer as needed and reuses it for each line, so a single free after
  // the loop is enough.
  char* line = nullptr;
  size_t capacity = 0;
  while (found.empty() && getline(&line, &capacity, table) > 0) {
    // Fields: id, parent id, major:minor, root, mount point, ...
    char device[64];
    char point[4096];
    // A line such as "36 25 0:48 / /tmp/x ..." gives device "0:48" and point "/tmp/x"; for that
    // path the result is /sys/fs/fuse/connections/48/abort. The widths 63 and 4095 leave one byte
    // for the terminator in each array.
    if (sscanf(line, "%*s %*s %63s %*s %4095s", device, point) != 2 || path != point) continue;
    const char* colon = strchr(device, ':');
    if (colon != nullptr) found = std::string("/sys/fs/fuse/connections/") + (colon + 1) + "/abort";
  }
  free(line);
  fclose(table);
  return found;
}

// Reads both pipes until they close or the deadline passes; false on the deadline.
bool Drain(int out_fd, int err_fd, std::string* out, std::string* err,
           std::chrono::steady_clock::time_point deadline) {
  // Both pipes are watched together: reading one to its end first could leave the child blocked on
  // the other once that pipe is full.
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {out, err};
  int open_count = 2;
  char chunk[4096];
  while (open_count > 0) {
    // Recomputed in each round, so a command that keeps writing cannot push the deadline back.
    // Less than a millisecond rounds down to 0 and counts as expired.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    const int ready = poll(fds, 2, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    for (int i = 0; i < 2; ++i) {
      // Tests for any event and not just POLLIN, because a closed pipe may report POLLHUP alone;
      // the read then returns 0 and ends that side.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, chunk, sizeof(chunk));
      if (n > 0) {
        sinks[i]->append(chunk, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // poll skips negative descriptors, so a finished pipe no longer wakes the loop. The
        // descriptor itself stays open, as Run closes it.
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  return true;
}

}  // namespace

// Tells whether a mount can be tried here; why is written only when the answer is false.
bool FuseMount::Available(std::string* why) {
  const int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    *why = std::string("cannot open /dev/fuse: ") + strerror(errno);
    return false;
  }
  ::close(fd);
  // Root mounts directly, while libfuse goes through the setuid helper for other users.
  if (geteuid() != 0 && access("/usr/bin/fusermount3", X_OK) != 0) {
    *why = "not root and no fusermount3 to mount with";
    return false;
  }
  return true;
}

// Each early return leaves the session null after cleaning up what was made so far, and records a
// test failure instead of throwing. The destructor then does nothing, and path() stays empty.
FuseMount::FuseMount(LowlevelAdapter* adapter, std::vector<std::string> mount_options, int threads,
                     std::string volume)
    : state_(std::make_unique<State>()) {
  State* state = state_.get();
  state->adapter = adapter;
  state->volume = std::move(volume);
  state->threads = std::max(threads, 1);

  // mkdtemp replaces the X characters in place, so this has to be a writable array.
  char directory[] = "/tmp/kelvane-mount-XXXXXX";
  if (mkdtemp(directory) == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << strerror(errno);
    return;
  }
  // allow_other lets processes of other users reach the mount, so requests with different uids can
  // be tested. The caller's options are joined on: "ro" makes the string end in ",ro".
  std::string options = "allow_other,fsname=kelvane-test,subtype=kelvane";
  for (const std::string& option : mount_options) options += "," + option;
  // argv points into these strings, so they must stay alive and unchanged until fuse_session_new
  // has parsed them. The first word takes the place of a program name.
  std::vector<std::string> words = {"kelvane-mount-test", "-o", options};
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
  // May be a local, as fuse_session_new copies the table into the session.
  const fuse_lowlevel_ops ops = MakeOperations();
  fuse_session* session = fuse_session_new(&args, &ops, sizeof(ops), state);
  fuse_opt_free_args(&args);
  if (session == nullptr) {
    ADD_FAILURE() << "the FUSE session could not be made with -o " << options;
    rmdir(directory);
    return;
  }
  if (fuse_session_mount(session, directory) != 0) {
    ADD_FAILURE() << "mounting on " << directory << " failed";
    fuse_session_destroy(session);
    rmdir(directory);
    return;
  }
  // Stored only after the mount has succeeded, and before the threads that read it exist.
  state->session = session;
  state->path = directory;
  // No thread answers requests yet, so a lookup on the mount path would wait here; the mount table
  // gives the answer without one.
  state->abort_file = AbortFileOf(state->path);

  // The callbacks capture the State pointer, so the adapter has to outlive the mount: the
  // destructor still calls it to release handles and to take the callbacks out.
  adapter->SetInvalidateInodeCallback([state](uint64_t inode) { state->Push({false, inode, {}}); });
  adapter->SetInvalidateEntryCallback([state](uint64_t parent, const std::string& name) {
    state->Push({true, parent, name});
  });
  state->notifier = std::thread([state] { state->NotifyLoop(); });
  state->loop = std::thread([state] {
    // The idle limit equals the maximum, so workers are not ended just for having nothing to do.
    // They share one device descriptor, as clone_fd is off.
    fuse_loop_config* config = fuse_loop_cfg_create();
    fuse_loop_cfg_set_clone_fd(config, 0);
    fuse_loop_cfg_set_max_threads(config, static_cast<unsigned>(state->threads));
    fuse_loop_cfg_set_idle_threads(config, static_cast<unsigned>(state->threads));
    fuse_session_loop_mt(state->session, config);
    fuse_loop_cfg_destroy(config);
  });
}

// Unmounts and gives back what the mount took from the adapter. A mount that is still busy becomes
// a test failure and is detached, so the remaining steps can go on.
FuseMount::~FuseMount() {
  State* state = state_.get();
  if (state->session == nullptr) return;
  state->StopNotifier();
  // The kernel ends the connection when the mount goes: the loop's readers wake and return.
  if (umount2(state->path.c_str(), 0) != 0) {
    ADD_FAILURE() << "unmounting " << state->path << ": " << strerror(errno)
                  << " (detaching it instead)";
    umount2(state->path.c_str(), MNT_DETACH);
  }
  // Handlers run on the loop's workers, so after this join none of them uses the session or the
  // open set. After a detach it waits until the last user of the mount has gone.
  state->loop.join();
  fuse_session_unmount(state->session);
  fuse_session_destroy(state->session);
  // No request runs any more: what the kernel never released goes back now.
  for (OpenObject* object : state->open_objects) {
    // One of the two pointers is set, so one release call is made per object. Results are ignored,
    // as no request is left to answer.
    if (object->file != nullptr) state->adapter->release(&object->file);
    if (object->directory != nullptr) state->adapter->releasedir(&object->directory);
    delete object;
  }
  state->open_objects.clear();
  // The releases above may still raise invalidations, which Push drops. The callbacks have to be
  // gone before State is freed, or the adapter would call into freed memory.
  state->adapter->SetInvalidateInodeCallback(nullptr);
  state->adapter->SetInvalidateEntryCallback(nullptr);
  rmdir(state->path.c_str());
}

const std::string& FuseMount::path() const { return state_->path; }

// Cuts the kernel connection, so that processes waiting on the mount get an error instead of
// hanging. Returns false if the abort file is unknown or cannot be written.
bool FuseMount::Abort() const {
  if (state_->abort_file.empty()) return false;
  constexpr char kControl[] = "/sys/fs/fuse/connections";
  int fd = ::open(state_->abort_file.c_str(), O_WRONLY | O_CLOEXEC);
  // The control file system may simply not be mounted, so it is mounted once and the open tried
  // again. That needs privileges; without them the mount fails and so does the abort.
  if (fd < 0 && mount("fusectl", kControl, "fusectl", 0, nullptr) == 0) {
    fd = ::open(state_->abort_file.c_str(), O_WRONLY | O_CLOEXEC);
  }
  if (fd < 0) return false;
  const bool written = ::write(fd, "1", 1) == 1;
  ::close(fd);
  return written;
}

// Runs a shell command inside the mount and collects its output. The status is the exit code, or
// 128 plus the signal number (SIGKILL gives 128 + 9 = 137); it stays -1 on a timeout or when
// nothing could be started.
FuseMount::Result FuseMount::Run(const std::string& command, int timeout_s) const {
  Result result{-1, "", ""};
  int out_pipe[2];
  int err_pipe[2];
  // Close-on-exec keeps the pipe ends out of other children spawned meanwhile, whose copies would
  // hold the pipe open and delay its end. The copies that dup2 makes at 1 and 2 do not carry the
  // flag, so the shell keeps those.
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return result;
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A command that reads its input sees the end at once instead of waiting for the test's
  // terminal.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  // Done in the child, so the test process keeps its own directory and parallel calls do not
  // disturb each other. After a failed construction the path is empty and the command runs in the
  // current directory.
  if (!state_->path.empty()) posix_spawn_file_actions_addchdir_np(&actions, state_->path.c_str());
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // A group of its own, so that a timeout ends the shell's children too.
  posix_spawnattr_setpgroup(&attributes, 0);
  // The group set above has no effect without this flag. Group 0 means a new group numbered like
  // the child's pid, which is what makes kill(-pid) below reach it.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  // argv needs writable strings, so the const command is copied.
  std::string shell_command = command;
  char shell[] = "/bin/sh";
  char dash_c[] = "-c";
  char* argv[] = {shell, dash_c, shell_command.data(), nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, shell, &actions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (spawned != 0) {
    // posix_spawn returns its error code instead of setting errno.
    result.err = std::string("posix_spawn: ") + strerror(spawned);
  } else {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    // The pipes can end only because the parent's own write ends were closed above. A background
    // process that still holds the output keeps this waiting until the deadline, even if the shell
    // has exited.
    const bool finished = Drain(out_pipe[0], err_pipe[0], &result.out, &result.err, deadline);
    // Precedes waitpid, which would otherwise wait for a shell that is still running. The shell
    // has not been reaped yet, so its pid cannot have been reused.
    if (!finished) kill(-pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!finished) {
      // Output read before the deadline is kept, and the note is added to the error text so that a
      // failing test shows why the status is -1.
      result.err += "\n[timed out after " + std::to_string(timeout_s) + " s]";
    } else if (WIFEXITED(status)) {
      result.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      result.status = 128 + WTERMSIG(status);
    }
  }
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);
  return result;
}

}  // namespace kelvane::testing

// `testing::FuseMount`: mounts an inode adapter through the real kernel for tests, with the
// low-level API of the system's FUSE library (the library itself never mounts). Requests are
// served by a multi-threaded loop; each handler runs the caller's operation context (uid, gid,
// pid, umask, supplementary groups of the kernel's request), keeps the adapter's lookup counts
// and queues the adapter's invalidations to one notifier thread of the mount, since a request
// handler must not wait for the kernel. Built and destroyed on the test thread; Run may be
// called from any thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace kelvane {
class LowlevelAdapter;
}  // namespace kelvane

namespace kelvane::testing {

class FuseMount {
 public:
  // Whether this machine can mount (opens /dev/fuse); `why` says why not. Tests call
  // GTEST_SKIP() << why when false.
  static bool Available(std::string* why);

  // Mounts `adapter` (started; not owned; must outlive the mount) on a new temporary directory,
  // serving requests on `threads` threads. `volume` is the volume string of every adapter call.
  // `mount_options` are extra -o words; "allow_other" is always given. A failed mount fails
  // the test (ADD_FAILURE) and leaves path() empty.
  explicit FuseMount(LowlevelAdapter* adapter,
                     std::vector<std::string> mount_options = {"default_permissions"},
                     int threads = 4, std::string volume = "");
  // Unmounts, joins the loop and the notifier, and takes the adapter's callbacks back.
  ~FuseMount();
  FuseMount(const FuseMount&) = delete;
  FuseMount& operator=(const FuseMount&) = delete;

  const std::string& path() const;

  // Ends the kernel connection at once: requests in flight and later ones fail (ENOTCONN)
  // until the mount goes. For a process about to exit while its own threads may wait on the
  // mount: once killed, such a thread waits for an answer nobody is left to give, and the
  // process never ends. False when the connection's control file cannot be written.
  bool Abort() const;

  // Exit status (the shell's, or -1 when it did not exit in time or could not start), stdout
  // and stderr of `/bin/sh -c command` run with cwd = path(); killed after `timeout_s`.
  struct Result {
    int status;
    std::string out;
    std::string err;
  };
  Result Run(const std::string& command, int timeout_s = 60) const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace kelvane::testing

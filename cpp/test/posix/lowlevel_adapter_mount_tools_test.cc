// The inode adapter mounted through the kernel and driven by the system's tools: extended
// attributes and ACLs, the immutable flag, BSD and POSIX locks between processes, the errnos
// the tools see (stale ids, cross-volume renames, the multi-volume root), two mounts of one
// cluster, a lookup storm while the kernel forgets, and the lost-lock kill of the one process
// behind a request. Skipped where this machine cannot mount.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "metadata/GlobalTypes.pb.h"
#include "posix/adapter_fixture.h"
#include "posix/fuse_mount.h"
#include "posix/lowlevel_adapter.h"
#include "standin/storage_service.h"
#include "testing/metric_values.h"

extern char** environ;

namespace kelvane::testing {
namespace lowlevel_adapter_mount_tools_test {

using namespace std::chrono_literals;

constexpr char kPython[] = "/usr/bin/python3";

// Runs `command` on the mount and expects it to succeed; its standard output.
std::string RunOk(const FuseMount& mount, const std::string& command) {
  const FuseMount::Result result = mount.Run(command);
  EXPECT_EQ(result.status, 0) << command << "\n" << result.out << result.err;
  return result.out;
}

std::set<uint64_t> ParseInodes(const std::string& text) {
  std::set<uint64_t> inodes;
  std::istringstream lines(text);
  uint64_t inode = 0;
  while (lines >> inode) inodes.insert(inode);
  return inodes;
}

// A python3 script in a session of its own (so that it is a process the lost-lock policy may
// signal), its standard input and output piped to the test. Killed and reaped at the end.
class ScriptProcess {
 public:
  ScriptProcess(const std::string& script, const std::vector<std::string>& arguments) {
    int to_child[2];
    int from_child[2];
    if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe: " << errno;
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    std::vector<std::string> words = {kPython, "-u", "-c", script};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    const int error = posix_spawn(&pid_, kPython, &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    close(to_child[0]);
    close(from_child[1]);
    input_ = to_child[1];
    output_ = from_child[0];
    if (error != 0) {
      ADD_FAILURE() << "posix_spawn: " << error;
      pid_ = -1;
    }
  }
  ~ScriptProcess() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      Wait();
    }
    if (input_ >= 0) close(input_);
    if (output_ >= 0) close(output_);
  }
  ScriptProcess(const ScriptProcess&) = delete;
  ScriptProcess& operator=(const ScriptProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The next line the script printed, without its newline; "" once its output ended.
  std::string ReadLine() {
    std::string line;
    char c = 0;
    while (read(output_, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
  }
  void WriteLine(const std::string& line) {
    const std::string text = line + "\n";
    EXPECT_EQ(write(input_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // Blocks until the script ends; its wait status.
  int Wait() {
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    return status;
  }
  bool Running() const { return waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int input_ = -1;
  int output_ = -1;
};

// Holds a lock of kind `argv[2]` ("flock" or "lockf") on the file `argv[1]`, prints "locked",
// and lets it go when a line arrives.
constexpr char kLockHolder[] = R"(
import fcntl, os, sys
fd = os.open(sys.argv[1], os.O_RDWR)
if sys.argv[2] == "flock":
    fcntl.flock(fd, fcntl.LOCK_EX)
else:
    fcntl.lockf(fd, fcntl.LOCK_EX, 100, 10)  # bytes 10 to 109
print("locked")
sys.stdin.readline()
)";

// Prints the F_GETLK answer for a write lock over the whole file `argv[1]`: type start len.
constexpr char kGetLock[] = R"(
import fcntl, os, struct, sys
fd = os.open(sys.argv[1], os.O_RDWR)
layout = "@hhqqixxxx"
answer = fcntl.fcntl(fd, fcntl.F_GETLK, struct.pack(layout, fcntl.F_WRLCK, 0, 0, 0, 0))
kind, whence, start, length, pid = struct.unpack(layout, answer)
try:
    fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB, 0, 0)
    taken = "taken"
except OSError as e:
    taken = "refused"
print(kind, start, length, taken)
)";

class LowlevelAdapterMountToolsTest : public AdapterFixture {
 protected:
  void SetUp() override {
    std::string why;
    if (!FuseMount::Available(&why)) GTEST_SKIP() << "No kernel mount here: " << why;
    adapter_ = StartLowlevelAdapter("", "");
    mount_ = std::make_unique<FuseMount>(adapter_);
    ASSERT_FALSE(mount_->path().empty());
  }
  void TearDown() override {
    second_mount_.reset();
    mount_.reset();
  }

  // A second inode adapter over the same cluster, mounted.
  const FuseMount& SecondMount() {
    second_adapter_ = StartLowlevelAdapter("", "");
    second_mount_ = std::make_unique<FuseMount>(second_adapter_);
    EXPECT_FALSE(second_mount_->path().empty());
    return *second_mount_;
  }

  std::string InMount(const std::string& relative) const { return mount_->path() + "/" + relative; }

  LowlevelAdapter* adapter_ = nullptr;
  LowlevelAdapter* second_adapter_ = nullptr;
  std::unique_ptr<FuseMount> mount_;
  std::unique_ptr<FuseMount> second_mount_;
};

// ---- Extended attributes and ACLs ----

TEST_F(LowlevelAdapterMountToolsTest, UserAttributesRoundTripThroughTheTools) {
  RunOk(*mount_, "echo data > alpha/f && setfattr -n user.colour -v blue alpha/f");
  EXPECT_EQ(RunOk(*mount_, "getfattr --only-values -n user.colour alpha/f"), "blue");
  EXPECT_NE(RunOk(*mount_, "getfattr -d alpha/f").find("user.colour=\"blue\""), std::string::npos);

  const FuseMount::Result missing = mount_->Run("getfattr -n user.missing alpha/f");
  EXPECT_NE(missing.status, 0);
  EXPECT_NE(missing.err.find("No such attribute"), std::string::npos) << missing.err;

  RunOk(*mount_, "setfattr -x user.colour alpha/f");
  EXPECT_NE(mount_->Run("getfattr -n user.colour alpha/f").status, 0);
}

TEST_F(LowlevelAdapterMountToolsTest, AclSetIsReadBack) {
  RunOk(*mount_, "echo data > alpha/f && chmod 640 alpha/f && setfacl -m u:1:rw,g:100:r alpha/f");
  const std::string acl = RunOk(*mount_, "getfacl -n alpha/f");
  for (const char* entry :
       {"user::rw-", "user:1:rw-", "group::r--", "group:100:r--", "mask::rw-", "other::---"}) {
    EXPECT_NE(acl.find(entry), std::string::npos) << entry << " missing from\n" << acl;
  }

  RunOk(*mount_, "setfacl -b alpha/f");
  EXPECT_EQ(RunOk(*mount_, "getfacl -n alpha/f").find("user:1:"), std::string::npos);
}

// ---- The immutable flag ----

TEST_F(LowlevelAdapterMountToolsTest, ImmutableFileIsShownAndRefusesWrites) {
  RunOk(*mount_, "echo data > alpha/f && chattr +i alpha/f");
  const std::string flags = RunOk(*mount_, "lsattr alpha/f");
  EXPECT_NE(flags.substr(0, flags.find(' ')).find('i'), std::string::npos) << flags;

  const FuseMount::Result write = mount_->Run("echo more >> alpha/f");
  EXPECT_NE(write.status, 0);
  EXPECT_NE(write.err.find("Operation not permitted"), std::string::npos) << write.err;
  EXPECT_EQ(RunOk(*mount_, "cat alpha/f"), "data\n");

  RunOk(*mount_, "chattr -i alpha/f && echo more >> alpha/f");
  EXPECT_EQ(RunOk(*mount_, "cat alpha/f"), "data\nmore\n");
}

// ---- Locks between processes ----

TEST_F(LowlevelAdapterMountToolsTest, FlockOfASecondProcessFailsWhileTheFirstHoldsIt) {
  RunOk(*mount_, "touch alpha/f");
  {
    ScriptProcess holder(kLockHolder, {InMount("alpha/f"), "flock"});
    ASSERT_EQ(holder.ReadLine(), "locked");
    EXPECT_NE(mount_->Run("flock -n alpha/f true").status, 0);
    holder.WriteLine("done");
    EXPECT_EQ(holder.Wait(), 0);
  }
  // The kernel hands the holder's release to the adapter after the holder has exited.
  EXPECT_EQ(RunOk(*mount_,
                  "for i in $(seq 100); do flock -n alpha/f echo free && exit 0; sleep 0.1; "
                  "done; exit 1"),
            "free\n");
}

TEST_F(LowlevelAdapterMountToolsTest, GetlkOfASecondProcessSeesTheFirstOnesLock) {
  RunOk(*mount_, "touch alpha/f");
  const std::string query = std::string(kPython) + " -c '" + kGetLock + "' alpha/f";
  {
    ScriptProcess holder(kLockHolder, {InMount("alpha/f"), "lockf"});
    ASSERT_EQ(holder.ReadLine(), "locked");
    EXPECT_EQ(RunOk(*mount_, query), "1 10 100 refused\n");
    holder.WriteLine("done");
    EXPECT_EQ(holder.Wait(), 0);
  }
  EXPECT_EQ(RunOk(*mount_, query), "2 0 0 taken\n");
}

// ---- Errnos as the tools see them ----

TEST_F(LowlevelAdapterMountToolsTest, FileReplacedBehindTheKernelIsReadAfresh) {
  RunOk(*mount_, "echo old > alpha/f");
  EXPECT_EQ(RunOk(*mount_, "cat alpha/f"), "old\n");
  const FuseMount& other = SecondMount();
  RunOk(other, "echo new > alpha/g && mv alpha/g alpha/f");
  // The kernel still holds the replaced file's inode: its stale id is revalidated.
  EXPECT_EQ(RunOk(*mount_, "cat alpha/f"), "new\n");
}

TEST_F(LowlevelAdapterMountToolsTest, RenameAcrossVolumesIsExdev) {
  RunOk(*mount_, "echo data > alpha/f");
  EXPECT_EQ(RunOk(*mount_, std::string(kPython) +
                               " -c 'import os\ntry:\n os.rename(\"alpha/f\", \"beta/f\")\n"
                               "except OSError as e:\n print(e.errno)'"),
            "18\n");
  // mv falls back to a copy.
  RunOk(*mount_, "mv alpha/f beta/f");
  EXPECT_EQ(RunOk(*mount_, "cat beta/f"), "data\n");
  EXPECT_NE(mount_->Run("test -e alpha/f").status, 0);
}

TEST_F(LowlevelAdapterMountToolsTest, EntriesCannotBeMadeOnTheMultiVolumeRoot) {
  for (const char* command : {"mkdir newdir", "touch newfile", "ln -s alpha newlink"}) {
    SCOPED_TRACE(command);
    const FuseMount::Result result = mount_->Run(command);
    EXPECT_NE(result.status, 0);
    EXPECT_NE(result.err.find("Operation not permitted"), std::string::npos) << result.err;
  }
  EXPECT_EQ(RunOk(*mount_, "ls"), "alpha\nbeta\n");
}

// ---- Two mounts ----

TEST_F(LowlevelAdapterMountToolsTest, SecondMountSeesTheFirstOnesWrites) {
  const FuseMount& other = SecondMount();
  RunOk(*mount_, "mkdir alpha/d && dd if=/dev/urandom of=alpha/d/f bs=64k count=16 2>/dev/null");
  const std::string sum = RunOk(*mount_, "md5sum < alpha/d/f");
  EXPECT_EQ(RunOk(other, "md5sum < alpha/d/f"), sum);
  EXPECT_EQ(RunOk(other, "stat -c %s alpha/d/f"), "1048576\n");
}

// ---- Lookup storm while the kernel forgets ----

TEST_F(LowlevelAdapterMountToolsTest, LookupCountsReturnToZeroAfterAStormWhileTheKernelForgets) {
  char scratch_template[] = "/tmp/kelvane-storm-XXXXXX";
  ASSERT_NE(mkdtemp(scratch_template), nullptr);
  const std::string scratch = scratch_template;
  const std::string ids = scratch + "/ids";
  const int64_t mismatches = HistogramCount("/client/lowlevel/nlookup_mismatch");

  RunOk(*mount_,
        "mkdir alpha/tree && for d in $(seq 1 6); do mkdir alpha/tree/d$d; "
        "for f in $(seq 1 20); do echo $d.$f > alpha/tree/d$d/f$f; done; done");
  // Four processes look every file up over and over while a fifth deletes and recreates half
  // of them (the kernel forgets what it deleted) and drops the caches where it may.
  const FuseMount::Result storm =
      mount_->Run("find alpha/tree -printf '%i\\n' > " + ids +
                      "\n"
                      "for p in 1 2 3 4; do (for r in 1 2; do find alpha/tree -type f -print0 | "
                      "xargs -0 stat -c %i >/dev/null 2>&1; done) & done\n"
                      "(for r in 1 2 3; do for d in 1 2 3; do "
                      "find alpha/tree/d$d -type f -printf '%i\\n' >> " +
                      ids +
                      "; rm -f alpha/tree/d$d/f*; "
                      "for f in $(seq 1 20); do echo $r > alpha/tree/d$d/f$f; done; done; "
                      "(echo 2 > /proc/sys/vm/drop_caches) 2>/dev/null; done) &\n"
                      "wait\n"
                      "find alpha/tree -printf '%i\\n' >> " +
                      ids + " && rm -rf alpha/tree",
                  110);
  ASSERT_EQ(storm.status, 0) << storm.err;

  std::ifstream file(ids);
  std::stringstream text;
  text << file.rdbuf();
  const std::set<uint64_t> inodes = ParseInodes(text.str());
  EXPECT_GT(inodes.size(), 120u);
  // Unmounting stops the request threads; every count taken by a lookup was given back.
  mount_.reset();
  for (uint64_t inode : inodes) EXPECT_EQ(adapter_->GetLookupCount("", inode), 0u) << inode;
  EXPECT_EQ(HistogramCount("/client/lowlevel/nlookup_mismatch"), mismatches);
  std::system(("rm -rf " + scratch).c_str());
}

// ---- The lost-lock kill ----

// Opens `argv[1]` and prints "open". With argv[2] "lock": takes a write lock and, once a line
// arrives, writes and syncs one byte every 50 ms for at most 30 s. Else waits for a line.
constexpr char kLockedWriter[] = R"(
import fcntl, os, sys, time
fd = os.open(sys.argv[1], os.O_RDWR)
if sys.argv[2] == "lock":
    fcntl.lockf(fd, fcntl.LOCK_EX, 0, 0)
print("open")
sys.stdin.readline()
if sys.argv[2] == "lock":
    for _ in range(600):
        try:
            os.pwrite(fd, b"x", 0)
            os.fsync(fd)
        except OSError:
            pass
        time.sleep(0.05)
)";

TEST_F(LowlevelAdapterMountToolsTest, LostLockKillsOnlyTheProcessBehindTheRequest) {
  pbrpc::IoPolicy policy;
  policy.set_lost_lock_behavior(pbrpc::LOST_LOCK_KILL_APPLICATION);
  cluster_.metadata(alpha_uuid_)->SetEffectiveIoPolicy(policy);
  // A lock lives 21 s: its renewal is due 1 s after the grant.
  cluster_.storage().SetLockLifetime(21s);
  RunOk(*mount_, "echo data > alpha/f");

  ScriptProcess locker(kLockedWriter, {InMount("alpha/f"), "lock"});
  ScriptProcess bystander(kLockedWriter, {InMount("alpha/f"), "open"});
  ASSERT_EQ(locker.ReadLine(), "open");
  ASSERT_EQ(bystander.ReadLine(), "open");

  // From now on the renewal is answered LOST_LOCK: the file's locks are lost for good, and
  // the next write of the locker meets the IO policy.
  const int64_t lost = MetricValue("/client/locks/lost_locks");
  standin::StorageCluster::Fault fault;
  fault.proc_id = standin::StorageCluster::kSetLockProcId;
  fault.error_type = pbrpc::LOST_LOCK;
  fault.count = -1;
  fault.message = "lock lost by the stand-in";
  cluster_.storage().AddFault(fault);
  locker.WriteLine("write");

  // Only the process whose write met the lost lock is signalled.
  const int status = locker.Wait();
  ASSERT_TRUE(WIFSIGNALED(status)) << "the locker ended with status " << status;
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_GT(MetricValue("/client/locks/lost_locks"), lost);
  EXPECT_TRUE(bystander.Running());
  bystander.WriteLine("done");
  EXPECT_EQ(bystander.Wait(), 0);
}

}  // namespace lowlevel_adapter_mount_tools_test
}  // namespace kelvane::testing

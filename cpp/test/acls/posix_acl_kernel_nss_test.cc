// POSIX ACL blobs against the kernel: ACLs set with setfacl on tmpfs (/dev/shm) are read raw
// with getfattr and parsed; the blobs we produce from the parsed (or a hand-built) ACL are
// written with setfattr on fresh files, and getfacl and the file mode must show what setfacl
// made. Names resolve through the fixture database of this program; the tools run as
// children and inherit it.
#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <tuple>
#include <vector>

#include "acls/acl_model.h"
#include "acls/acl_test_support.h"
#include "acls/posix_acl_parser.h"
#include "acls/system_user_mapping_unix.h"
#include "metadata/GlobalTypes.pb.h"

extern char** environ;

namespace kelvane {
namespace posix_acl_kernel_nss_test {

struct CommandResult {
  int status = -1;  // exit status; -1 when the program did not run or was killed
  std::string out;
  std::string err;
};

std::string ReadAll(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t count = read(fd, buffer, sizeof(buffer));
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    text.append(buffer, static_cast<size_t>(count));
  }
  close(fd);
  return text;
}

// Runs `arguments` (looked up in PATH) with this process's environment, so the children see
// the fixture database too. The tools print little, well below a pipe's capacity.
CommandResult RunTool(const std::vector<std::string>& arguments) {
  CommandResult result;
  int out_pipe[2];
  int err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return result;
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out_pipe[1]);
  close(err_pipe[1]);
  result.out = ReadAll(out_pipe[0]);
  result.err = ReadAll(err_pipe[0]);
  if (spawned != 0) return result;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  return result;
}

std::string ToHex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char byte : bytes) {
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 0xf];
  }
  return hex;
}

std::string FromHex(const std::string& hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return bytes;
}

// The raw value of `name` in hexadecimal (no "0x"); nullopt when getfattr finds none.
std::optional<std::string> ReadAttributeHex(const std::string& path, const std::string& name) {
  const CommandResult result =
      RunTool({"getfattr", "--absolute-names", "-e", "hex", "-n", name, path});
  if (result.status != 0) {
    EXPECT_NE(result.err.find("No such attribute"), std::string::npos) << result.err;
    return std::nullopt;
  }
  const std::string key = name + "=0x";
  const size_t begin = result.out.find(key);
  if (begin == std::string::npos) {
    ADD_FAILURE() << "no value in getfattr's output: " << result.out;
    return std::nullopt;
  }
  const size_t value = begin + key.size();
  return result.out.substr(value, result.out.find('\n', value) - value);
}

CommandResult WriteAttribute(const std::string& path, const std::string& name,
                             const std::string& bytes) {
  return RunTool({"setfattr", "-n", name, "-v", "0x" + ToHex(bytes), path});
}

std::string TrimmedGetfacl(const std::string& path) {
  std::string text = RunTool({"getfacl", "-c", "-E", "-p", path}).out;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

std::string ModeOf(const std::string& path) {
  std::string text = RunTool({"stat", "-c", "%a", path}).out;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// A fresh directory on tmpfs, removed with its content.
class ShmDirectory {
 public:
  ShmDirectory() {
    char pattern[] = "/dev/shm/kelvane-posix-acl-XXXXXX";
    if (mkdtemp(pattern) != nullptr) path_ = pattern;
  }
  ~ShmDirectory() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  ShmDirectory(const ShmDirectory&) = delete;
  ShmDirectory& operator=(const ShmDirectory&) = delete;

  const std::string& path() const { return path_; }

  // A new file or directory with exactly `mode` (no umask).
  std::string Create(const std::string& name, bool directory, mode_t mode) const {
    const std::string path = path_ + "/" + name;
    if (directory) {
      EXPECT_EQ(mkdir(path.c_str(), 0700), 0) << path;
    } else {
      const int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
      EXPECT_GE(fd, 0) << path;
      if (fd >= 0) close(fd);
    }
    EXPECT_EQ(chmod(path.c_str(), mode), 0) << path;
    return path;
  }

 private:
  std::string path_;
};

// Why the kernel side cannot run here; empty when it can.
std::string KernelAclsUnavailable(const ShmDirectory& directory) {
  if (directory.path().empty()) return "cannot create a directory in /dev/shm";
  for (const char* tool : {"setfacl", "getfacl", "getfattr", "setfattr", "stat"}) {
    if (RunTool({tool, "--version"}).status != 0) {
      return std::string(tool) + " is missing (install the acl and attr packages)";
    }
  }
  const std::string probe = directory.Create("probe", false, 0640);
  const CommandResult set = RunTool({"setfacl", "-m", "u:1000:rwx", probe});
  if (set.status != 0) return "/dev/shm does not take POSIX ACLs: " + set.err;
  return "";
}

bool FixtureUsersResolve() {
  const struct passwd* alice = getpwnam("alice");
  return alice != nullptr && alice->pw_uid == 1000;
}

using testing::Ace;
using testing::kAllow;
using testing::kDeny;

struct KernelCase {
  const char* name;
  bool directory;
  mode_t mode;          // before setfacl
  const char* setfacl;  // the argument of setfacl -m
  // The kernel's blobs in hexadecimal; nullptr: the kernel keeps no attribute.
  const char* access_hex;
  const char* default_hex;
  // What the parser makes of the kernel's blobs (access entries, then default entries).
  std::vector<Ace> parsed;
  std::optional<uint32_t> access_mask;
  std::optional<uint32_t> default_mask;
  // When not empty: the ACL (without mask fields) handed to the producer instead of the
  // parsed one.
  std::vector<Ace> ours;
  const char* getfacl;  // getfacl -c -E of the file, afterwards
  const char* final_mode;
};

class PosixAclKernelNssTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(FixtureUsersResolve()) << "the fixture user database is not loaded";
    const std::string unavailable = KernelAclsUnavailable(directory_);
    if (!unavailable.empty()) GTEST_SKIP() << "kernel ACLs unavailable: " << unavailable;
  }

  ShmDirectory directory_;
  CredentialsCacheUnix credentials_{false};
};

const char* const kAccess = "system.posix_acl_access";
const char* const kDefault = "system.posix_acl_default";

TEST_F(PosixAclKernelNssTest, BlobsRoundTripThroughTheKernel) {
  const KernelCase kCases[] = {
      // The kernel folds a base-only ACL into the mode and keeps no attribute; we produce
      // none for the mode's own ACL either.
      {"base only", false, 0640, "u::rw,g::r,o::-", nullptr, nullptr, {}, std::nullopt,
       std::nullopt,
       {{kAllow, "OWNER@", 0, 0x1e019f}, {kAllow, "GROUP@", 64, 0x120089},
        {kAllow, "EVERYONE@", 64, 0x120080}},
       "user::rw-\ngroup::r--\nother::---", "640"},
      // setfacl computes the mask; our hand-built ACL has none and gets it from the named
      // user and the owning group.
      {"named user, computed mask", false, 0640, "u:alice:rwx,g::r,o::-",
       "0200000001000600ffffffff02000700e803000004000400ffffffff10000700ffffffff20000000ffff"
       "ffff",
       nullptr,
       {{kDeny, "OWNER@", 0, 0x20},
        {kAllow, "OWNER@", 0, 0x1e019f},
        {kAllow, "alice", 0, 0x1200bf},
        {kAllow, "GROUP@", 64, 0x120089},
        {kAllow, "EVERYONE@", 64, 0x120080}},
       0x1200bf, std::nullopt,
       {{kAllow, "OWNER@", 0, 0x1e019f},
        {kAllow, "GROUP@", 64, 0x120089},
        {kAllow, "alice", 0, 0x1200bf},
        {kAllow, "EVERYONE@", 64, 0x120080}},
       "user::rw-\nuser:alice:rwx\ngroup::r--\nmask::rwx\nother::---", "670"},
      // An explicit mask narrower than the named user: kept apart, the user keeps rwx.
      {"named user, explicit mask", false, 0640, "u:alice:rwx,m::r",
       "0200000001000600ffffffff02000700e803000004000400ffffffff10000400ffffffff20000000ffff"
       "ffff",
       nullptr,
       {{kDeny, "OWNER@", 0, 0x20},
        {kAllow, "OWNER@", 0, 0x1e019f},
        {kAllow, "alice", 0, 0x1200bf},
        {kAllow, "GROUP@", 64, 0x120089},
        {kAllow, "EVERYONE@", 64, 0x120080}},
       0x120089, std::nullopt, {},
       "user::rw-\nuser:alice:rwx\ngroup::r--\nmask::r--\nother::---", "640"},
      {"named group", false, 0640, "g:cdrom:rw",
       "0200000001000600ffffffff04000400ffffffff080006001800000010000600ffffffff20000000ffff"
       "ffff",
       nullptr,
       {{kAllow, "OWNER@", 0, 0x1e019f},
        {kAllow, "GROUP@", 64, 0x120089},
        {kAllow, "cdrom", 64, 0x12009f},
        {kAllow, "EVERYONE@", 64, 0x120080}},
       0x12009f, std::nullopt, {}, "user::rw-\ngroup::r--\ngroup:cdrom:rw-\nmask::rw-\nother::---",
       "660"},
      // setfacl completes the default ACL's base entries from the access ACL.
      {"directory with default ACL", true, 0750, "g:cdrom:rx,d:u:alice:rwx",
       "0200000001000700ffffffff04000500ffffffff080005001800000010000500ffffffff20000000ffff"
       "ffff",
       "0200000001000700ffffffff02000700e803000004000500ffffffff10000700ffffffff20000000ffff"
       "ffff",
       {{kAllow, "OWNER@", 0, 0x1e01ff},
        {kAllow, "GROUP@", 64, 0x1200a9},
        {kAllow, "cdrom", 64, 0x1200a9},
        {kAllow, "EVERYONE@", 64, 0x120080},
        {kAllow, "OWNER@", 11, 0x1e01ff},
        {kAllow, "alice", 11, 0x1200ff},
        {kAllow, "GROUP@", 75, 0x1200a9},
        {kAllow, "EVERYONE@", 75, 0x120080}},
       0x1200a9, 0x1200ff, {},
       "user::rwx\ngroup::r-x\ngroup:cdrom:r-x\nmask::r-x\nother::---\n"
       "default:user::rwx\ndefault:user:alice:rwx\ndefault:group::r-x\ndefault:mask::rwx\n"
       "default:other::---",
       "750"},
  };
  int index = 0;
  for (const KernelCase& c : kCases) {
    SCOPED_TRACE(c.name);
    ++index;
    // (a) The kernel's blobs of setfacl, parsed.
    const std::string theirs =
        directory_.Create("theirs-" + std::to_string(index), c.directory, c.mode);
    const CommandResult set = RunTool({"setfacl", "-m", c.setfacl, theirs});
    ASSERT_EQ(set.status, 0) << set.err;
    const std::optional<std::string> access_hex = ReadAttributeHex(theirs, kAccess);
    const std::optional<std::string> default_hex =
        c.directory ? ReadAttributeHex(theirs, kDefault) : std::nullopt;
    ASSERT_EQ(access_hex.has_value(), c.access_hex != nullptr);
    ASSERT_EQ(default_hex.has_value(), c.default_hex != nullptr);
    if (access_hex) {
      EXPECT_EQ(*access_hex, c.access_hex);
    }
    if (default_hex) {
      EXPECT_EQ(*default_hex, c.default_hex);
    }
    EXPECT_EQ(TrimmedGetfacl(theirs), c.getfacl);
    EXPECT_EQ(ModeOf(theirs), c.final_mode);

    pbrpc::AccessControlList parsed;
    if (access_hex) {
      const std::string blob = FromHex(*access_hex);
      ASSERT_EQ(PosixAclParser::ParseAccessAcl(&parsed, blob.data(), blob.size(), c.directory,
                                               &credentials_),
                0);
    }
    if (default_hex) {
      const std::string blob = FromHex(*default_hex);
      ASSERT_EQ(PosixAclParser::ParseDefaultAcl(&parsed, blob.data(), blob.size(), c.directory,
                                                &credentials_),
                0);
    }
    testing::ExpectAces(parsed, c.parsed);
    ASSERT_EQ(parsed.has_posix_access_mask(), c.access_mask.has_value());
    if (c.access_mask) {
      EXPECT_EQ(static_cast<uint32_t>(parsed.posix_access_mask()), *c.access_mask);
    }
    ASSERT_EQ(parsed.has_posix_default_mask(), c.default_mask.has_value());
    if (c.default_mask) {
      EXPECT_EQ(static_cast<uint32_t>(parsed.posix_default_mask()), *c.default_mask);
    }

    // (b) Our blobs, byte for byte the kernel's, accepted by it on a fresh file whose mode
    // they set.
    const pbrpc::AccessControlList ours = c.ours.empty() ? parsed : testing::MakeAcl(c.ours);
    const std::string description = std::string("kernel:") + c.name;
    const std::string mine = directory_.Create("ours-" + std::to_string(index), c.directory,
                                               c.directory ? 0700 : 0600);
    bool wrote = false;
    for (const auto& [kind, name, kernel] :
         {std::tuple(kAccessAclKind, kAccess, access_hex),
          std::tuple(kDefaultAclKind, kDefault, default_hex)}) {
      SCOPED_TRACE(name);
      if (kind == kDefaultAclKind && !c.directory) continue;
      char buffer[256];
      const int length = ConvertAclToPosixXattr(ours, kind, buffer, sizeof(buffer), c.directory,
                                                &credentials_, description, "");
      EXPECT_EQ(GetPosixAclXattrSize(ours, kind, &credentials_, ""), length);
      if (!kernel) {
        EXPECT_EQ(length, -61);
        continue;
      }
      ASSERT_GT(length, 0);
      const std::string blob(buffer, static_cast<size_t>(length));
      EXPECT_EQ(ToHex(blob), *kernel);
      const CommandResult written = WriteAttribute(mine, name, blob);
      ASSERT_EQ(written.status, 0) << written.err;
      EXPECT_EQ(ReadAttributeHex(mine, name), *kernel);
      wrote = true;
    }
    if (wrote) {
      EXPECT_EQ(TrimmedGetfacl(mine), c.getfacl);
      EXPECT_EQ(ModeOf(mine), c.final_mode);
    }
  }
}

// A named entry without a mask entry is refused (EINVAL): why every blob we produce with
// named entries carries a mask.
TEST_F(PosixAclKernelNssTest, KernelRefusesNamedUserWithoutMask) {
  const std::string file = directory_.Create("no-mask", false, 0640);
  const std::string blob =
      FromHex("0200000001000600ffffffff02000700e803000004000400ffffffff20000000ffffffff");
  const CommandResult written = WriteAttribute(file, kAccess, blob);
  EXPECT_NE(written.status, 0);
  EXPECT_NE(written.err.find("Invalid argument"), std::string::npos) << written.err;
  EXPECT_FALSE(ReadAttributeHex(file, kAccess).has_value());

  // Our producer adds the mask to the lone named user's blob, and the kernel takes that.
  const pbrpc::AccessControlList acl = testing::MakeAcl({{kAllow, "alice", 0, 0x1200bf}});
  char buffer[64];
  const int length = ConvertAclToPosixXattr(acl, kAccessAclKind, buffer, sizeof(buffer), false,
                                            &credentials_, "kernel:lone user", "");
  ASSERT_EQ(length, 44);
  const std::string ours(buffer, 44);
  EXPECT_EQ(ToHex(ours),
            "0200000001000000ffffffff02000700e803000004000000ffffffff10000700ffffffff20000000"
            "ffffffff");
  const CommandResult accepted = WriteAttribute(file, kAccess, ours);
  EXPECT_EQ(accepted.status, 0) << accepted.err;
  EXPECT_EQ(TrimmedGetfacl(file), "user::---\nuser:alice:rwx\ngroup::---\nmask::rwx\nother::---");
  EXPECT_EQ(ModeOf(file), "70");
}

}  // namespace posix_acl_kernel_nss_test
}  // namespace kelvane

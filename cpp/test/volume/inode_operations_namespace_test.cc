// The namespace operations of InodeOperations against the stand-in metadata service: the
// requests they send, what they leave in the metadata cache, and when the data of a file that
// lost its last name is forgotten and deleted.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/kelvane_exception.h"
#include "inode_operations_test_fixture.h"
#include "standin/scripted_reply.h"
#include "testing/log_capture.h"
#include "testing/metric_values.h"

namespace kelvane::testing {
namespace inode_operations_namespace_test {

using standin::MetadataService;
using standin::ScriptedReply;

// The tests read these metrics before and after a call and compare the difference, so values left
// by earlier tests or cases do not matter.
constexpr char kUpdates[] = "/metadata/lowlevel/updates";
constexpr char kLookups[] = "/metadata/lowlevel/lookups";
constexpr char kReadLatency[] = "/lowlevel/metadata/read/latency";
constexpr char kWriteLatency[] = "/lowlevel/metadata/write/latency";
constexpr char kOrderWarning[] = "Mkdir response does not contain directory order information.";

// Builds an error answer that carries an errno, which reaches the caller of the operation as a
// PosixErrorException with the same errno. Script it directly before the call under test, after
// any helper that itself asks the service, because that helper's request could take the reply.
ScriptedReply ErrnoReply(pbrpc::POSIXErrno error) {
  pbrpc::RPCHeader::ErrorResponse response;
  response.set_error_type(pbrpc::ERRNO);
  response.set_posix_errno(error);
  response.set_error_message("scripted");
  return ScriptedReply::Error(response);
}

// The errno of what `call` throws; 0 when it throws nothing or something else.
int ErrnoOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const PosixErrorException& e) {
    return e.posix_errno();
  } catch (...) {
    // An exception of another type gives -1, which equals neither success nor an expected errno.
    // The comparison in the test then fails with a readable value instead of the exception ending
    // the test.
    return -1;
  }
  return 0;
}

// Forwards rmdir to the real client and lets a test act on forgetEntry: hold it on the
// stand-in, or fail to send it.
class ForgetControllingService : public pbrpc::PosixFileService {
 public:
  // kThrow fails inside forgetEntry before the real client is called, so no completion will ever
  // arrive. kHold lets the request go out but keeps its answer back until the test calls
  // Release().
  enum class Forget { kHold, kThrow };

  // The base gets a null argument because both overridden methods go through `real` instead.
  // DeleteDirectory needs just these two, so a test that installs this service must not send other
  // requests through it.
  ForgetControllingService(pbrpc::PosixFileService* real, MetadataService* service, Forget mode)
      : pbrpc::PosixFileService(nullptr), real_(real), service_(service), mode_(mode) {}

  void rmdir(RpcControl* control, const pbrpc::RmdirRequest* request,
             pbrpc::RmdirResponse* response) override {
    real_->rmdir(control, request, response);
  }
  void forgetEntry(RpcControl* control, const pbrpc::ForgetRequest* request,
                   pbrpc::ForgetResponse* response) override {
    if (mode_ == Forget::kThrow) throw PosixErrorException(EINVAL, "too large to send");
    // The hold has to be in place before the request leaves. In the other order the service could
    // answer first, and the test would wait for a held request that does not exist.
    service_->HoldNext();
    real_->forgetEntry(control, request, response);
  }

 private:
  // Neither pointer is owned; both objects must outlive this one and each request sent through it.
  pbrpc::PosixFileService* const real_;
  MetadataService* const service_;
  const Forget mode_;
};

// Runs each operation through ops_ and then looks at the three places where it leaves traces: the
// requests received by service_, the content of the metadata cache, and the deletions and
// notifications recorded by volume_. The Cache* helpers fill the cache without using ops_, and the
// Cached* helpers read it without asking the service. A test can therefore compare
// service_.total_calls() before and after the Cached* checks to show that the answers came from
// the cache.
class InodeOperationsNamespaceTest : public InodeOperationsTest {
 protected:
  LowlevelMetadataCache* cache() { return ops_->metadata_cache(); }

  // Enters the service's current stat of the file into the cache, as a getattr would.
  void CacheStat(int64_t file_id) {
    auto stat = service_.GetStat(file_id);
    // An ASSERT_ in a helper leaves just the helper, not the calling test. The failure is still
    // recorded, but the test goes on with a cache that was not filled.
    ASSERT_TRUE(stat.has_value());
    // Stored without extended attributes and ACL, the same shape that CacheDirectory requests
    // through its filter.
    stat->clear_xattrs();
    stat->clear_acl();
    cache()->AddStat("alice", "", 0, file_id_t(file_id), *stat, false, 0, false, true, true);
  }
  // Makes the cached modification and change time of the file old (1 s).
  void AgeCachedStat(int64_t file_id) {
    // Works on the stat that is already cached, so CacheStat or CacheDirectory must have run for
    // this file first.
    auto stat = CachedStat(file_id);
    ASSERT_TRUE(stat.has_value());
    stat->mutable_posix_attrs()->set_mtime_s(1);
    stat->mutable_posix_attrs()->set_ctime_s(1);
    cache()->AddStat("alice", "", 0, file_id_t(file_id), *stat, false, 64, false, true, true);
    // Proves that the cache accepted the older times. Without this check a later comparison of
    // times could pass on values that were never aged.
    ASSERT_EQ(CachedStat(file_id)->posix_attrs().ctime_s(), 1);
  }
  // Enters the directory's stat and its whole listing, as a getattr and a readdir would.
  void CacheDirectory(int64_t directory_id) {
    CacheStat(directory_id);
    pbrpc::StatFilter filter;
    filter.set_exclude_xattrs(true);
    filter.set_exclude_acl(true);
    // The listing brings the stats of the children too. After CacheDirectory(kRoot) alone,
    // CachedStat() answers for a file in the root, which the tests on link counts rely on.
    const pbrpc::ReaddirResponse listing = client_.Readdir(directory_id, "", 0, filter);
    cache()->UpdateDirEntriesAndFillResult("alice", 0, file_id_t(directory_id), "", listing, {},
                                           false, true, true, 0);
  }
  // The file id under which the cache knows the name; 0 when it does not answer; -ENOENT when
  // it knows that the name is absent.
  int64_t CachedLookup(int64_t parent_id, const std::string& name) {
    // The three outcomes stay apart by sign: a file id is positive, 0 means the cache has no
    // answer, and the cache reports a known absence by throwing, which becomes a negative errno.
    // Tests that accept either way of not finding a name compare with EXPECT_LE(..., 0).
    pbrpc::Stat stat;
    int32_t remaining_s = 0;
    try {
      if (!cache()->Lookup("alice", "", 0, file_id_t(parent_id), name, &stat, false, true, true,
                           &remaining_s)) {
        return 0;
      }
    } catch (const PosixErrorException& e) {
      return -e.posix_errno();
    }
    return stat.file_id();
  }
  // Asks the cache alone. A miss gives nullopt and is never filled from the service, so the result
  // shows what an earlier operation left behind.
  std::optional<pbrpc::Stat> CachedStat(int64_t file_id) {
    pbrpc::Stat stat;
    int32_t remaining_s = 0;
    if (!cache()->GetStat("alice", "", 0, file_id_t(file_id), &stat, false, true, true,
                          &remaining_s, nullptr)) {
      return std::nullopt;
    }
    return stat;
  }
  // The names of the directory's cached listing in order; nothing when it does not answer.
  std::optional<std::vector<std::string>> CachedNames(int64_t directory_id) {
    // A listing can contain "." and "..", so a test that compares the exact children has to filter
    // them out.
    std::vector<std::string> names;
    const bool hit = cache()->GetDirEntries(
        "alice", 0, file_id_t(directory_id), false, true, true, "", nullptr,
        [&](const pbrpc::DirectoryEntry& entry, int64_t, int64_t, bool, const std::string&) {
          names.push_back(entry.name());
          return true;
        });
    // A miss is kept apart from an empty vector, which would mean a cached directory without
    // entries.
    if (!hit) return std::nullopt;
    return names;
  }
  std::string DelegatedUser(uint32_t proc_id) {
    auto received = service_.requests(proc_id);
    if (received.empty()) return "<none>";
    const auto& header = received.back().header.request_header();
    return header.has_delegation_credentials() ? header.delegation_credentials().username()
                                               : "<absent>";
  }
  // The id under which a data deletion names the file: volume UUID, colon, file id. For file 17 it
  // is kVolumeUuid followed by ":17".
  std::string DataOf(int64_t file_id) {
    return std::string(kVolumeUuid) + ":" + std::to_string(file_id);
  }

  // Zero for both expected times keeps these optional fields out of the request, so the unlink is
  // unconditional.
  void Unlink(int64_t parent_id, const std::string& name) {
    ops_->Unlink(0, file_id_t(parent_id), name, 0, 0, false);
  }
  // Leaves out the expected times of the target and switches the other options off. Tests of those
  // options call ops_->Rename directly.
  void Rename(int64_t parent_id, const std::string& name, int64_t new_parent_id,
              const std::string& new_name, bool fail_if_target_exists = false) {
    ops_->Rename(0, file_id_t(parent_id), name, file_id_t(new_parent_id), new_name,
                 fail_if_target_exists, 0, 0, false, false, false, false);
  }
};

// ---- ReadLink ----

TEST_F(InodeOperationsNamespaceTest, ReadLinkFromCacheSendsNothingAndCountsNothing) {
  // The target of a symlink is part of its stat, so a cached stat is enough to answer ReadLink.
  // Such an answer touches neither the lookup counter nor the latency histogram; both measure
  // requests to the service.
  const int64_t link = service_.MakeSymlink(kRoot, "l", "target/path");
  CacheStat(link);
  const int64_t lookups = MetricValue(kLookups);
  const int64_t timed = HistogramCount(kReadLatency);

  std::string target;
  ops_->ReadLink(0, file_id_t(link), &target);

  EXPECT_EQ(target, "target/path");
  EXPECT_EQ(service_.calls(MetadataService::kReadlinkProcId), 0u);
  EXPECT_EQ(MetricValue(kLookups), lookups);
  EXPECT_EQ(HistogramCount(kReadLatency), timed);
}

// A cached stat is no sufficient answer by itself: when it lacks the target, ReadLink has to fall
// back to a request, and that request counts as a lookup.
TEST_F(InodeOperationsNamespaceTest, ReadLinkCachedStatWithoutTargetAsksTheService) {
  const int64_t link = service_.MakeSymlink(kRoot, "l", "elsewhere");
  auto stat = *service_.GetStat(link);
  stat.mutable_posix_attrs()->clear_symlink_target();
  stat.clear_xattrs();
  cache()->AddStat("alice", "", 0, file_id_t(link), stat, false, 0, false, true, true);
  // Shows that the stat is in the cache, so the request below is caused by the missing target and
  // not by an ordinary cache miss.
  ASSERT_TRUE(CachedStat(link).has_value());
  const int64_t lookups = MetricValue(kLookups);

  std::string target;
  ops_->ReadLink(0, file_id_t(link), &target);

  EXPECT_EQ(target, "elsewhere");
  ASSERT_EQ(service_.calls(MetadataService::kReadlinkProcId), 1u);
  const auto request =
      service_.last_request<pbrpc::ReadlinkRequest>(MetadataService::kReadlinkProcId);
  EXPECT_EQ(request.file_or_directory_id(), link);
  EXPECT_EQ(request.volume_uuid(), kVolumeUuid);
  EXPECT_EQ(DelegatedUser(MetadataService::kReadlinkProcId), "alice");
  EXPECT_EQ(MetricValue(kLookups), lookups + 1);
}

TEST_F(InodeOperationsNamespaceTest, ReadLinkOfASnapshottedFileAsksForItsNewestVersion) {
  const int64_t old_link = service_.MakeSymlink(kRoot, "old", "old-target");
  const int64_t new_link = service_.MakeSymlink(kRoot, "new", "new-target");
  CacheStat(old_link);
  auto new_stat = *service_.GetStat(new_link);
  // From here on the old id leads to the new file. The caller still passes old_link, but the
  // request must carry new_link, otherwise the service would answer "old-target".
  cache()->AbsorbNewSnapshot(0, file_id_t(old_link), new_stat);

  std::string target;
  ops_->ReadLink(0, file_id_t(old_link), &target);

  EXPECT_EQ(target, "new-target");
  EXPECT_EQ(service_.last_request<pbrpc::ReadlinkRequest>(MetadataService::kReadlinkProcId)
                .file_or_directory_id(),
            new_link);
}

// ---- Creating names ----

struct CreateCase {
  // Also becomes part of the file names "existing-..." and "made-by-...". All cases share one root
  // directory, so labels must differ from each other.
  const char* label;
  // Selects the requests in which the test looks for the delegated user.
  uint32_t proc_id;
  uint32_t type;  // S_IF* of what is made
  // Makes "name" below kRoot (a link: to `existing`); returns the stat.
  std::function<pbrpc::Stat(InodeOperations*, int64_t existing)> create;
};

// Built at the first call and deliberately not deleted, so no destructor runs at process exit. The
// functions address the root directly as file id 1.
const std::vector<CreateCase>& CreateCases() {
  static const auto* cases = new std::vector<CreateCase>{
      {"symlink", MetadataService::kSymlinkProcId, S_IFLNK,
       [](InodeOperations* ops, int64_t) {
         pbrpc::Stat stat;
         ops->Symlink(0, file_id_t(1), "name", "somewhere", &stat);
         return stat;
       }},
      {"mknod", MetadataService::kCreateSpecialFileProcId, S_IFIFO,
       [](InodeOperations* ops, int64_t) {
         pbrpc::Stat stat;
         // A umask argument of -1 stands for the umask of the calling context; the directory case
         // passes the same.
         ops->CreateSpecialFile(0, file_id_t(1), "name", S_IFIFO | 0640, -1, 0, &stat);
         return stat;
       }},
      {"mkdir", MetadataService::kMkdirProcId, S_IFDIR,
       [](InodeOperations* ops, int64_t) {
         pbrpc::Stat stat;
         ops->MakeDirectory(0, file_id_t(1), "name", 0750, -1, &stat);
         return stat;
       }},
      {"link", MetadataService::kLinkProcId, S_IFREG,
       [](InodeOperations* ops, int64_t existing) {
         pbrpc::Stat stat;
         // The existing file comes first here, then the new name and the directory that receives
         // it.
         ops->Link(0, file_id_t(existing), "name", file_id_t(1), &stat);
         return stat;
       }},
  };
  return *cases;
}

TEST_F(InodeOperationsNamespaceTest, CreatedNamesAreAnsweredFromTheCache) {
  for (const CreateCase& c : CreateCases()) {
    SCOPED_TRACE(c.label);
    // cache() reads the cache from ops_, so new operations start each case with nothing cached.
    // The service and its files stay the same across cases.
    CreateOperations();
    const int64_t existing = service_.CreateFile(kRoot, std::string("existing-") + c.label);
    CacheDirectory(kRoot);
    // The root may have been changed in the same second in which the new name is made, and then an
    // update of its times would not show. With both times set to 1 first, the comparison below can
    // succeed only if the create replaced them.
    AgeCachedStat(kRoot);
    const int64_t updates = MetricValue(kUpdates);
    const int64_t timed = HistogramCount(kWriteLatency);

    const pbrpc::Stat stat = c.create(ops_.get(), existing);

    EXPECT_GT(stat.file_id(), 0);
    EXPECT_EQ(stat.posix_attrs().mode() & S_IFMT, c.type);
    EXPECT_EQ(MetricValue(kUpdates), updates + 1);
    EXPECT_EQ(HistogramCount(kWriteLatency), timed + 1);
    EXPECT_EQ(DelegatedUser(c.proc_id), "alice");
    // Taken after the create. The lookups, the listing and the stats below must leave this number
    // unchanged, which shows that the cache gave the answers.
    const size_t calls = service_.total_calls();
    EXPECT_EQ(CachedLookup(kRoot, "name"), stat.file_id());
    auto names = CachedNames(kRoot);
    ASSERT_TRUE(names.has_value());
    EXPECT_NE(std::find(names->begin(), names->end(), "name"), names->end());
    // The root's modification and change time are the new object's change time.
    auto root = CachedStat(kRoot);
    ASSERT_TRUE(root.has_value());
    EXPECT_EQ(root->posix_attrs().ctime_s(), stat.posix_attrs().ctime_s());
    EXPECT_EQ(root->posix_attrs().mtime_s(), stat.posix_attrs().ctime_s());
    EXPECT_EQ(service_.total_calls(), calls);
    if (c.type == S_IFREG) {
      // A new name of an existing file: its cached stat has both links.
      auto linked = CachedStat(existing);
      ASSERT_TRUE(linked.has_value());
      EXPECT_EQ(linked->posix_attrs().nlinks(), 2);
    }
    // Frees "name" for the next case. The rename goes straight to the service and bypasses this
    // cache, which the next case replaces anyway.
    service_.Rename(kRoot, "name", kRoot, std::string("made-by-") + c.label);
  }
}

// The argument wins unless it is -1, then the umask of the context counts, and if that is -1 too
// the field stays unset. {-1, 027} sends 027 and {-1, -1} sends nothing. 0 is a real umask: {0,
// 022} sends 0 and does not fall back to 022.
TEST_F(InodeOperationsNamespaceTest, CreateSendsTheUmaskOfTheArgumentOrTheCaller) {
  struct Case {
    int32_t argument;
    int32_t context_umask;
    std::optional<uint32_t> sent;
  } cases[] = {
      {077, 022, 077},
      {0, 022, 0},
      {-1, 027, 027},
      {-1, -1, std::nullopt},
  };
  int n = 0;
  for (const Case& c : cases) {
    context_.Update(1000, 100, 4242, "test", c.context_umask);
    const std::string name = "n" + std::to_string(n++);
    SCOPED_TRACE(name);
    pbrpc::Stat stat;
    ops_->MakeDirectory(0, file_id_t(kRoot), name, 0777, c.argument, &stat);
    // The suffix keeps the node from colliding with the directory made one line earlier. It writes
    // to the same `stat`, so the rdev check at the end concerns the node.
    ops_->CreateSpecialFile(0, file_id_t(kRoot), name + "-node", S_IFCHR | 0666, c.argument, 0x0501,
                            &stat);
    const auto mkdir = service_.last_request<pbrpc::MkdirRequest>(MetadataService::kMkdirProcId);
    const auto mknod = service_.last_request<pbrpc::CreateSpecialFileRequest>(
        MetadataService::kCreateSpecialFileProcId);
    // Presence is checked apart from the value, because an unset field reads as 0 and would look
    // like a umask of 0.
    EXPECT_EQ(mkdir.has_umask(), c.sent.has_value());
    EXPECT_EQ(mknod.has_umask(), c.sent.has_value());
    if (c.sent) {
      EXPECT_EQ(mkdir.umask(), *c.sent);
      EXPECT_EQ(mknod.umask(), *c.sent);
    }
    EXPECT_FALSE(mkdir.has_is_tmp_directory());
    // The mode goes out unmasked, with the umask beside it as a field of its own. For a umask of
    // 077 the request still says 0666.
    EXPECT_EQ(mknod.mode(), static_cast<uint32_t>(S_IFCHR | 0666));
    EXPECT_EQ(mknod.rdev(), 0x0501);
    EXPECT_EQ(stat.posix_attrs().rdev(), 0x0501);
  }
}

// EEXIST proves that a cached absence is stale. If the entry stayed, this client would keep
// answering ENOENT for a name that exists.
TEST_F(InodeOperationsNamespaceTest, CreateOfAnExistingNameDropsItsCachedAbsence) {
  for (const CreateCase& c : CreateCases()) {
    SCOPED_TRACE(c.label);
    CreateOperations();
    const int64_t existing = service_.CreateFile(kRoot, std::string("existing-") + c.label);
    // Another host made the name after this client learnt that it was absent.
    cache()->AddNegativeDirEntry("alice", 0, file_id_t(kRoot), "name");
    ASSERT_EQ(CachedLookup(kRoot, "name"), -ENOENT);
    const int64_t other = service_.CreateFile(kRoot, "name");

    EXPECT_EQ(ErrnoOf([&] { c.create(ops_.get(), existing); }), EEXIST);

    // 0 and not the id of the file: the error says that the name exists but not which file it
    // belongs to, so the next lookup has to ask the service.
    EXPECT_EQ(CachedLookup(kRoot, "name"), 0);
    // Moves the file out of the way for the next case. Its id makes the new name unique.
    service_.Rename(kRoot, "name", kRoot, "other-" + std::to_string(other));
  }
}

// EACCES says nothing about whether the name exists. The cached absence is not contradicted and
// must survive, in contrast to the EEXIST case.
TEST_F(InodeOperationsNamespaceTest, CreateFailingOtherwiseKeepsTheCache) {
  for (const CreateCase& c : CreateCases()) {
    SCOPED_TRACE(c.label);
    CreateOperations();
    const int64_t existing = service_.CreateFile(kRoot, std::string("existing-") + c.label);
    cache()->AddNegativeDirEntry("alice", 0, file_id_t(kRoot), "name");
    service_.Reply(ErrnoReply(pbrpc::POSIX_ERROR_EACCES));

    EXPECT_EQ(ErrnoOf([&] { c.create(ops_.get(), existing); }), EACCES);

    EXPECT_EQ(CachedLookup(kRoot, "name"), -ENOENT);
    // The stand-in made the name before the scripted error replaced its answer.
    service_.Rename(kRoot, "name", kRoot, std::string("made-by-") + c.label);
  }
}

TEST_F(InodeOperationsNamespaceTest, CreateAnswerWithoutFileIdIsAnIoError) {
  struct Case {
    const char* label;
    // A serialized response, so the client parses it as a regular success and the failure comes
    // from its content.
    std::string answer;
    std::function<void(InodeOperations*, pbrpc::Stat*)> create;
  } cases[] = {
      {"symlink without stat", pbrpc::SymlinkResponse().SerializeAsString(),
       [](InodeOperations* ops, pbrpc::Stat* stat) {
         ops->Symlink(0, file_id_t(1), "name", "t", stat);
       }},
      {"mknod with file id 0",
       [] {
         // The stat has a mode and system attributes but no file id, which then reads as 0. This
         // covers a stat that is present yet unusable, where the symlink case has no stat at all.
         pbrpc::CreateSpecialFileResponse response;
         response.mutable_stat()->mutable_posix_attrs()->set_mode(S_IFIFO | 0600);
         response.mutable_stat()->mutable_system_attrs();
         return response.SerializeAsString();
       }(),
       [](InodeOperations* ops, pbrpc::Stat* stat) {
         ops->CreateSpecialFile(0, file_id_t(1), "name", S_IFIFO | 0600, 0, 0, stat);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    CreateOperations();
    CacheDirectory(kRoot);
    // Scripted after CacheDirectory, whose readdir could otherwise receive this answer.
    service_.Reply(ScriptedReply::Answer(c.answer));
    pbrpc::Stat stat;
    LogCapture log;

    EXPECT_EQ(ErrnoOf([&] { c.create(ops_.get(), &stat); }), EIO);

    EXPECT_EQ(log.Count("has no file id"), 1);
    // The listing was complete before the call. It must still answer and must not have gained an
    // entry that leads to file id 0.
    auto names = CachedNames(kRoot);
    ASSERT_TRUE(names.has_value());
    EXPECT_EQ(std::find(names->begin(), names->end(), "name"), names->end());
    // The service did make the name before its answer was replaced, so it has to go before the
    // next case creates it again.
    service_.Unlink(kRoot, "name");
  }
}

// ---- MakeDirectory ----

TEST_F(InodeOperationsNamespaceTest, NewDirectoryListsInTheOrderTheServiceAnnounced) {
  // A name with a byte above 0x7f sorts first when bytes compare signed.
  const std::string high = "\xc3\xa9";
  // The first byte of `high` is 0xc3: -61 as a signed char, which sorts before 'a' (97), but 195
  // unsigned, which sorts after it. The kAbsent case expects the same order as kUnsigned, so that
  // is the default.
  struct Case {
    MetadataService::EntryOrder order;
    std::vector<std::string> listed;
  } cases[] = {
      {MetadataService::EntryOrder::kSigned, {high, "a"}},
      {MetadataService::EntryOrder::kUnsigned, {"a", high}},
      {MetadataService::EntryOrder::kAbsent, {"a", high}},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string name = "d" + std::to_string(n++);
    SCOPED_TRACE(name);
    service_.SetEntryOrder(c.order);
    CacheStat(kRoot);
    pbrpc::Stat stat;
    ops_->MakeDirectory(0, file_id_t(kRoot), name, 0755, 0, &stat);
    pbrpc::Stat child;
    // "a" is always made first. The signed case expects it second, so the listing must be sorted
    // and cannot merely keep the order of insertion.
    ops_->CreateSpecialFile(0, file_id_t(stat.file_id()), "a", S_IFREG | 0644, 0, 0, &child);
    ops_->CreateSpecialFile(0, file_id_t(stat.file_id()), high, S_IFREG | 0644, 0, 0, &child);
    const size_t readdirs = service_.calls(MetadataService::kReaddirProcId);

    // A directory just made is known to be empty, so the cache can hold its whole listing from the
    // start and add each new child. No readdir is needed, as the unchanged count below confirms.
    auto names = CachedNames(stat.file_id());

    ASSERT_TRUE(names.has_value());
    std::vector<std::string> children;
    for (const std::string& listed : *names) {
      if (listed != "." && listed != "..") children.push_back(listed);
    }
    EXPECT_EQ(children, c.listed);
    EXPECT_EQ(service_.calls(MetadataService::kReaddirProcId), readdirs);
  }
}

// EXPECT_EXIT runs the block in a child process whose exit code carries the result: 0 when the two
// creations logged exactly one warning, otherwise 1. What the block does to the service and to
// ops_ stays in the child.
TEST_F(InodeOperationsNamespaceTest, MissingDirectoryOrderIsWarnedAboutOncePerProcess) {
  // The flag is process-wide: count in a fresh process.
  EXPECT_EXIT(
      {
        service_.SetEntryOrder(MetadataService::EntryOrder::kAbsent);
        LogCapture log;
        pbrpc::Stat stat;
        ops_->MakeDirectory(0, file_id_t(kRoot), "first", 0755, 0, &stat);
        CreateOperations();  // another volume's operations share the flag
        ops_->MakeDirectory(0, file_id_t(kRoot), "second", 0755, 0, &stat);
        _exit(log.Count(kOrderWarning) == 1 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// ---- Unlink ----

TEST_F(InodeOperationsNamespaceTest, UnlinkSendsTheOptionalFieldsOnlyForPositiveValues) {
  // Zero and negative times mean that no time is expected. {-3, -1} sends neither field, and
  // {1700000000, 0} sends the atime alone, so the two are decided independently.
  struct Case {
    int64_t atime;
    int64_t ctime;
    bool tombstone;
  } cases[] = {{0, 0, false}, {1, 1, true}, {-3, -1, false}, {1700000000, 0, true}};
  int n = 0;
  for (const Case& c : cases) {
    const std::string name = "f" + std::to_string(n++);
    SCOPED_TRACE(name);
    const int64_t id = service_.CreateFile(kRoot, name);
    ops_->Unlink(0, file_id_t(kRoot), name, c.atime, c.ctime, c.tombstone);
    const auto request =
        service_.last_request<pbrpc::UnlinkRequest>(MetadataService::kUnlinkProcId);
    EXPECT_EQ(request.parent_id(), kRoot);
    EXPECT_EQ(request.name(), name);
    EXPECT_EQ(request.has_expected_atime(), c.atime >= 1);
    EXPECT_EQ(request.has_expected_ctime(), c.ctime > 0);
    // An unset field reads as 0, so this also holds for the cases in which the field is left out.
    EXPECT_EQ(request.expected_atime(), c.atime >= 1 ? c.atime : 0);
    EXPECT_EQ(request.expected_ctime(), c.ctime > 0 ? c.ctime : 0);
    // Unlike the two times, the tombstone flag is sent even when it is false.
    ASSERT_TRUE(request.has_create_metadata_tombstone());
    EXPECT_EQ(request.create_metadata_tombstone(), c.tombstone);
    EXPECT_EQ(service_.HasTombstone(id), c.tombstone);
  }
}

TEST_F(InodeOperationsNamespaceTest, UnlinkOfAnUnopenedFileForgetsItAndDeletesWrittenData) {
  // Deletion of data is skipped just for a file that was never written. Size 0 is not enough to
  // tell: a file truncated to 0 has size 0 too, but it may have had data before, so its data is
  // deleted.
  struct Case {
    const char* label;
    std::function<void(int64_t id)> history;
    bool data_deleted;
  } cases[] = {
      {"never written", [](int64_t) {}, false},
      {"written", [this](int64_t id) { service_.SetSize(id, 4096); }, true},
      {"truncated to 0", [this](int64_t id) { service_.SetSize(id, 0); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const int64_t id = service_.CreateFile(kRoot, c.label);
    c.history(id);
    const size_t forgets = service_.calls(MetadataService::kForgetEntryProcId);
    const size_t deletions = volume_.deleted_data().size();

    // No one has the file open, so the forget and the deletion have happened by the time the call
    // returns.
    Unlink(kRoot, c.label);

    ASSERT_EQ(service_.calls(MetadataService::kForgetEntryProcId), forgets + 1);
    const auto forget =
        service_.last_request<pbrpc::ForgetRequest>(MetadataService::kForgetEntryProcId);
    // The request has parallel repeated fields for id, parent and name. Comparing whole vectors
    // also shows that each holds exactly one element.
    EXPECT_EQ(std::vector<int64_t>(forget.file_or_directory_id().begin(),
                                   forget.file_or_directory_id().end()),
              std::vector<int64_t>{id});
    EXPECT_EQ(std::vector<int64_t>(forget.parent_id().begin(), forget.parent_id().end()),
              std::vector<int64_t>{kRoot});
    EXPECT_EQ(std::vector<std::string>(forget.name().begin(), forget.name().end()),
              std::vector<std::string>{c.label});
    EXPECT_EQ(DelegatedUser(MetadataService::kForgetEntryProcId), "alice");
    const auto deleted = volume_.deleted_data();
    if (c.data_deleted) {
      ASSERT_EQ(deleted.size(), deletions + 1);
      EXPECT_EQ(deleted.back().access_capability().global_file_id(), DataOf(id));
    } else {
      EXPECT_EQ(deleted.size(), deletions);
    }
  }
}

TEST_F(InodeOperationsNamespaceTest, UnlinkOfAnOpenFileDeletesItsDataAtTheLastClose) {
  // Never written as far as the service knows; this client may have written it since.
  const int64_t id = service_.CreateFile(kRoot, "open");
  // While the file is open its data may still be used, so Unlink hands the cleanup to the volume
  // instead of doing it.
  volume_.MarkOpen(file_id_t(id), pbrpc::OSDWriteResponse());

  Unlink(kRoot, "open");

  EXPECT_EQ(volume_.count("DeleteFileOnClose"), 1);
  EXPECT_EQ(service_.calls(MetadataService::kForgetEntryProcId), 0u);
  EXPECT_TRUE(volume_.deleted_data().empty());
  // The notification about the unlink is not delayed with the cleanup; it is already there before
  // the file is closed.
  EXPECT_EQ(volume_.unlink_notifications(), std::vector<std::string>{""});

  // The last close triggers the postponed work. The data is deleted although the service never saw
  // a size, because the skip for files never written does not apply to a file that was open.
  volume_.CloseFile(file_id_t(id));

  EXPECT_EQ(service_.calls(MetadataService::kForgetEntryProcId), 1u);
  ASSERT_EQ(volume_.deleted_data().size(), 1u);
  EXPECT_EQ(volume_.deleted_data()[0].access_capability().global_file_id(), DataOf(id));
}

// With another name left the file lives on: the volume is not asked about deletion on close,
// nothing is forgotten, and the cache goes from two links to one.
TEST_F(InodeOperationsNamespaceTest, UnlinkOfOneOfSeveralNamesForgetsNothing) {
  const int64_t id = service_.CreateFile(kRoot, "one");
  service_.Link(id, kRoot, "two");
  CacheDirectory(kRoot);

  Unlink(kRoot, "one");

  EXPECT_EQ(volume_.count("DeleteFileOnClose"), 0);
  EXPECT_EQ(service_.calls(MetadataService::kForgetEntryProcId), 0u);
  EXPECT_EQ(volume_.unlink_notifications(), std::vector<std::string>{""});
  // The cache knows the remaining name and the file's one link without asking.
  const size_t calls = service_.total_calls();
  EXPECT_EQ(CachedLookup(kRoot, "two"), id);
  // Either answer is acceptable, a remembered absence or no entry at all; what must not come back
  // is the old file id.
  EXPECT_LE(CachedLookup(kRoot, "one"), 0);
  auto stat = CachedStat(id);
  ASSERT_TRUE(stat.has_value());
  EXPECT_EQ(stat->posix_attrs().nlinks(), 1);
  auto names = CachedNames(kRoot);
  ASSERT_TRUE(names.has_value());
  EXPECT_EQ(std::find(names->begin(), names->end(), "one"), names->end());
  EXPECT_EQ(service_.total_calls(), calls);
}

// Without POSIX attributes there is no link count, and the file is treated like one that lost its
// last name. It is forgotten, not left behind.
TEST_F(InodeOperationsNamespaceTest, UnlinkAnswerWithoutPosixAttributesCountsAsNoLinks) {
  const int64_t id = service_.CreateFile(kRoot, "f");
  pbrpc::UnlinkResponse answer;
  answer.mutable_stat()->set_file_id(id);
  answer.mutable_stat()->mutable_system_attrs()->set_truncate_epoch(0);
  answer.set_timestamp_unlink_s(1);
  service_.Reply(ScriptedReply::Answer(answer.SerializeAsString()));

  Unlink(kRoot, "f");

  EXPECT_EQ(volume_.count("DeleteFileOnClose"), 1);
  EXPECT_EQ(service_.calls(MetadataService::kForgetEntryProcId), 1u);
  // Neither size nor truncate epoch: the file counts as never written.
  EXPECT_TRUE(volume_.deleted_data().empty());
}

// A failed unlink must change nothing on the client: the name still leads to its file, the volume
// is not asked about deletion, and no notification goes out.
TEST_F(InodeOperationsNamespaceTest, UnlinkFailureLeavesTheCache) {
  const int64_t id = service_.CreateFile(kRoot, "f");
  CacheDirectory(kRoot);
  service_.Reply(ErrnoReply(pbrpc::POSIX_ERROR_EACCES));

  EXPECT_EQ(ErrnoOf([&] { Unlink(kRoot, "f"); }), EACCES);

  EXPECT_EQ(CachedLookup(kRoot, "f"), id);
  EXPECT_EQ(volume_.count("DeleteFileOnClose"), 0);
  EXPECT_TRUE(volume_.unlink_notifications().empty());
}

// ---- Rename ----

TEST_F(InodeOperationsNamespaceTest, RenameSendsTheOptionalFieldsOnlyWhenSet) {
  // Two kinds of optional fields meet here. Three flags are present even when false, while the
  // expected times and the last two flags appear only when they are set. An expected ctime of -1
  // is left out just like 0.
  service_.CreateFile(kRoot, "a");
  ops_->Rename(0, file_id_t(kRoot), "a", file_id_t(kRoot), "b", false, 0, -1, false, false, false,
               false);
  auto request = service_.last_request<pbrpc::RenameRequest>(MetadataService::kRenameProcId);
  EXPECT_TRUE(request.has_fail_if_target_exists());
  EXPECT_TRUE(request.has_no_update_target_parent_directory_timestamps());
  EXPECT_TRUE(request.has_create_metadata_tombstone_for_target());
  EXPECT_FALSE(request.has_expected_target_atime());
  EXPECT_FALSE(request.has_expected_target_ctime());
  EXPECT_FALSE(request.has_replace_all_links());
  EXPECT_FALSE(request.has_prepend_source_as_version());

  // Each optional value is set now. Distinct times, 5 and 6, would reveal a swap of atime and
  // ctime.
  ops_->Rename(0, file_id_t(kRoot), "b", file_id_t(kRoot), "c", false, 5, 6, true, true, true,
               true);
  request = service_.last_request<pbrpc::RenameRequest>(MetadataService::kRenameProcId);
  EXPECT_EQ(request.parent_id(), kRoot);
  EXPECT_EQ(request.name(), "b");
  EXPECT_EQ(request.new_parent_id(), kRoot);
  EXPECT_EQ(request.new_name(), "c");
  EXPECT_FALSE(request.fail_if_target_exists());
  EXPECT_EQ(request.expected_target_atime(), 5);
  EXPECT_EQ(request.expected_target_ctime(), 6);
  EXPECT_TRUE(request.no_update_target_parent_directory_timestamps());
  EXPECT_TRUE(request.create_metadata_tombstone_for_target());
  EXPECT_TRUE(request.replace_all_links());
  EXPECT_TRUE(request.prepend_source_as_version());
  EXPECT_EQ(DelegatedUser(MetadataService::kRenameProcId), "alice");
}

TEST_F(InodeOperationsNamespaceTest, RenameOntoItselfSendsNothing) {
  const int64_t id = service_.CreateFile(kRoot, "same");
  CacheDirectory(kRoot);
  const int64_t updates = MetricValue(kUpdates);

  // Source and target are the same entry, so the call ends before a request is built, is not
  // counted as an update, and leaves the cached entry alone.
  Rename(kRoot, "same", kRoot, "same");

  EXPECT_EQ(service_.calls(MetadataService::kRenameProcId), 0u);
  EXPECT_EQ(MetricValue(kUpdates), updates);
  EXPECT_EQ(CachedLookup(kRoot, "same"), id);
}

// The answer names no replaced file, so there is nothing to forget. The file keeps its id and just
// moves from one cached directory to the other.
TEST_F(InodeOperationsNamespaceTest, RenameWithoutTargetForgetsNothing) {
  const int64_t dir = service_.MakeDirectory(kRoot, "dir");
  const int64_t id = service_.CreateFile(kRoot, "a");
  CacheDirectory(kRoot);
  CacheDirectory(dir);

  Rename(kRoot, "a", dir, "b");

  EXPECT_EQ(volume_.count("DeleteFileOnClose"), 0);
  EXPECT_EQ(service_.calls(MetadataService::kForgetEntryProcId), 0u);
  const size_t calls = service_.total_calls();
  EXPECT_EQ(CachedLookup(dir, "b"), id);
  EXPECT_LE(CachedLookup(kRoot, "a"), 0);
  auto source_names = CachedNames(kRoot);
  // The cached listing of the source directory may be gone after the rename. If it still answers,
  // it must no longer contain the old name.
  if (source_names) {
    EXPECT_EQ(std::find(source_names->begin(), source_names->end(), "a"), source_names->end());
  }
  EXPECT_EQ(service_.total_calls(), calls);
}

// Replacing the last name of a file has the effect of an unlink on it: with the target not open,
// forget and deletion follow within the call. The ids tell the files apart: `target` is forgotten
// while "dst" now leads to `source`.
TEST_F(InodeOperationsNamespaceTest, RenameOverALastNameForgetsTheTargetAndDeletesItsData) {
  const int64_t source = service_.CreateFile(kRoot, "src");
  const int64_t target = service_.CreateFile(kRoot, "dst");
  CacheDirectory(kRoot);

  Rename(kRoot, "src", kRoot, "dst");

  ASSERT_EQ(service_.calls(MetadataService::kForgetEntryProcId), 1u);
  const auto forget =
      service_.last_request<pbrpc::ForgetRequest>(MetadataService::kForgetEntryProcId);
  ASSERT_EQ(forget.file_or_directory_id_size(), 1);
  EXPECT_EQ(forget.file_or_directory_id(0), target);
  // The replaced file is forgotten under the source's name.
  EXPECT_EQ(forget.parent_id(0), kRoot);
  EXPECT_EQ(forget.name(0), "src");
  // Never written, yet deleted: a replaced target gets no skip.
  ASSERT_EQ(volume_.deleted_data().size(), 1u);
  EXPECT_EQ(volume_.deleted_data()[0].access_capability().global_file_id(), DataOf(target));

  const size_t calls = service_.total_calls();
  EXPECT_EQ(CachedLookup(kRoot, "dst"), source);
  EXPECT_LE(CachedLookup(kRoot, "src"), 0);
  // The replaced file no longer exists, so its stat must leave the cache together with its name.
  EXPECT_FALSE(CachedStat(target).has_value());
  EXPECT_EQ(service_.total_calls(), calls);
}

TEST_F(InodeOperationsNamespaceTest, RenameOverAnOpenTargetForgetsItAtTheLastClose) {
  service_.CreateFile(kRoot, "src");
  const int64_t target = service_.CreateFile(kRoot, "dst");
  // An open target delays the cleanup as it does for an unlink: the rename takes effect at once,
  // while the forget and the deletion wait for CloseFile.
  volume_.MarkOpen(file_id_t(target), pbrpc::OSDWriteResponse());

  Rename(kRoot, "src", kRoot, "dst");

  EXPECT_EQ(service_.calls(MetadataService::kForgetEntryProcId), 0u);
  volume_.CloseFile(file_id_t(target));
  EXPECT_EQ(service_.calls(MetadataService::kForgetEntryProcId), 1u);
  EXPECT_EQ(volume_.deleted_data().size(), 1u);
}

TEST_F(InodeOperationsNamespaceTest, RenameOverANameOfALinkedFileCachesItsRemainingLinks) {
  service_.CreateFile(kRoot, "src");
  const int64_t target = service_.CreateFile(kRoot, "dst");
  service_.Link(target, kRoot, "other");
  CacheDirectory(kRoot);
  // The starting point for the check below: the cached count must go from 2 to 1, and a count that
  // was never cached would prove nothing.
  ASSERT_EQ(CachedStat(target)->posix_attrs().nlinks(), 2);

  // The target loses "dst" but keeps "other", so it is neither forgotten nor deleted. Its new link
  // count has to reach the cache, or a later stat would still report 2.
  Rename(kRoot, "src", kRoot, "dst");

  EXPECT_EQ(service_.calls(MetadataService::kForgetEntryProcId), 0u);
  EXPECT_EQ(volume_.count("DeleteFileOnClose"), 0);
  auto stat = CachedStat(target);
  ASSERT_TRUE(stat.has_value());
  EXPECT_EQ(stat->posix_attrs().nlinks(), 1);
  EXPECT_EQ(CachedLookup(kRoot, "other"), target);
}

TEST_F(InodeOperationsNamespaceTest, RenameConflictDropsTheTargetsCachedAbsence) {
  struct Case {
    const char* label;
    const char* source;  // below kRoot
    const char* target;  // below kRoot
    bool fail_if_target_exists;
    int error;
    // Whether the error proves that the target exists. The first four do, so the cached absence is
    // stale and must go. ENOENT is about the missing source and says nothing of the target, so the
    // entry stays.
    bool dropped;
  } cases[] = {
      {"target exists", "file", "file2", true, EEXIST, true},
      {"directory onto file", "dir", "file", false, ENOTDIR, true},
      {"file onto directory", "file", "dir", false, EISDIR, true},
      {"onto full directory", "dir", "full", false, ENOTEMPTY, true},
      {"no source", "missing", "file", false, ENOENT, false},
  };
  // Each rename below fails, so one tree serves all cases and nothing has to be put back between
  // them.
  service_.CreateFile(kRoot, "file");
  service_.CreateFile(kRoot, "file2");
  service_.MakeDirectory(kRoot, "dir");
  const int64_t full = service_.MakeDirectory(kRoot, "full");
  service_.CreateFile(full, "content");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A new cache for each case, because "file" is the target twice and an entry left by one case
    // would influence the other.
    CreateOperations();
    // Stale: the cache believes the target absent.
    cache()->AddNegativeDirEntry("alice", 0, file_id_t(kRoot), c.target);
    ASSERT_EQ(CachedLookup(kRoot, c.target), -ENOENT);

    EXPECT_EQ(ErrnoOf([&] { Rename(kRoot, c.source, kRoot, c.target, c.fail_if_target_exists); }),
              c.error);

    EXPECT_EQ(CachedLookup(kRoot, c.target), c.dropped ? 0 : -ENOENT);
  }
}

// ---- DeleteDirectory ----

TEST_F(InodeOperationsNamespaceTest, DeleteDirectoryUpdatesTheCacheAndForgetsTheDirectory) {
  const int64_t dir = service_.MakeDirectory(kRoot, "dir");
  CacheDirectory(kRoot);
  CacheDirectory(dir);

  // Returns the id of the directory that was removed; the caller passes only its parent and name.
  EXPECT_EQ(ops_->DeleteDirectory(0, file_id_t(kRoot), "dir"), file_id_t(dir));

  const size_t calls = service_.total_calls();
  EXPECT_LE(CachedLookup(kRoot, "dir"), 0);
  EXPECT_FALSE(CachedStat(dir).has_value());
  auto names = CachedNames(kRoot);
  ASSERT_TRUE(names.has_value());
  EXPECT_EQ(std::find(names->begin(), names->end(), "dir"), names->end());
  EXPECT_EQ(service_.total_calls(), calls);
  // Destruction waits for the forget's answer.
  ops_.reset();
  EXPECT_EQ(service_.calls(MetadataService::kForgetEntryProcId), 1u);
  const auto forget =
      service_.last_request<pbrpc::ForgetRequest>(MetadataService::kForgetEntryProcId);
  ASSERT_EQ(forget.file_or_directory_id_size(), 1);
  EXPECT_EQ(forget.file_or_directory_id(0), dir);
  EXPECT_EQ(forget.parent_id(0), kRoot);
  EXPECT_EQ(forget.name(0), "dir");
  // This forget goes out without a delegated user, whereas the one after an unlink carries the
  // caller's.
  EXPECT_EQ(DelegatedUser(MetadataService::kForgetEntryProcId), "<absent>");
}

// The forget of a directory runs in the background. DeleteDirectory returns while it is pending,
// and the pending request holds a reference that makes the destruction of the operations wait.
TEST_F(InodeOperationsNamespaceTest, DeleteDirectoryReturnsBeforeItsForgetIsAnswered) {
  ForgetControllingService service(client_.service(), &service_,
                                   ForgetControllingService::Forget::kHold);
  // `service` is local to the test, while ops_ belongs to the fixture and lives longer. The test
  // therefore has to destroy ops_ itself before it returns.
  ops_ = std::make_unique<InodeOperations>(&volume_, &service, nullptr, nullptr, kVolumeName,
                                           kVolumeUuid, &options_, "domain", nullptr);
  const int64_t dir = service_.MakeDirectory(kRoot, "dir");

  EXPECT_EQ(ops_->DeleteDirectory(0, file_id_t(kRoot), "dir"), file_id_t(dir));

  // Not an assertion: the held forget must be let go below whatever happens.
  EXPECT_TRUE(service_.WaitUntilHolding(std::chrono::seconds(60)));
  // The answer is still held back, so this reference is the one of the pending forget.
  EXPECT_TRUE(ops_->HasReferences());
  std::atomic<bool> destroyed{false};
  // The reset blocks until the forget is answered, so it needs a thread of its own; on the test's
  // thread it would never reach Release().
  std::thread destroyer([&] {
    ops_.reset();
    destroyed = true;
  });
  EXPECT_FALSE(destroyed.load());
  // Must come before the join. The destroyer waits for the answer, so joining first would hang.
  service_.Release();
  destroyer.join();
  EXPECT_TRUE(destroyed.load());
}

// A request that cannot be sent has no completion to give its reference back, so the failing path
// must do that itself. The error stays inside DeleteDirectory, because the directory has already
// been removed and the caller still gets its id.
TEST_F(InodeOperationsNamespaceTest, DeleteDirectoryWhoseForgetCannotBeSentHoldsNoReference) {
  ForgetControllingService service(client_.service(), &service_,
                                   ForgetControllingService::Forget::kThrow);
  ops_ = std::make_unique<InodeOperations>(&volume_, &service, nullptr, nullptr, kVolumeName,
                                           kVolumeUuid, &options_, "domain", nullptr);
  const int64_t dir = service_.MakeDirectory(kRoot, "dir");

  EXPECT_EQ(ops_->DeleteDirectory(0, file_id_t(kRoot), "dir"), file_id_t(dir));

  EXPECT_FALSE(ops_->HasReferences());
  EXPECT_FALSE(service_.Exists(dir));
  ops_.reset();  // must not wait for a completion that never comes
}

// ---- ForgetAndDeleteData ----

TEST_F(InodeOperationsNamespaceTest, ForgetAndDeleteDataUsesTheHandedCredentials) {
  const int64_t id = service_.CreateFile(kRoot, "f");
  // Removes the name directly at the service. ops_ takes no part in it, so the one forget and the
  // one deletion come from the call under test.
  service_.Unlink(kRoot, "f");
  auto credentials = std::make_unique<pbrpc::UserCredentials>();
  // Differs from "alice", the user of the calling context, so the check shows which of the two was
  // sent.
  credentials->set_username("bob");

  ops_->ForgetAndDeleteData(file_id_t(id), file_id_t(kRoot), "f", false, std::move(credentials));

  EXPECT_EQ(DelegatedUser(MetadataService::kForgetEntryProcId), "bob");
  // The data is deleted although the file was never written, since the call passes false for the
  // flag before the credentials.
  ASSERT_EQ(volume_.deleted_data().size(), 1u);
  EXPECT_EQ(volume_.deleted_data()[0].access_capability().global_file_id(), DataOf(id));
}

// The forget comes first and guards the deletion. If it fails, its error reaches the caller and
// the data stays, because the metadata service has not confirmed that the file is gone.
TEST_F(InodeOperationsNamespaceTest, FailedForgetDeletesNoData) {
  const int64_t id = service_.CreateFile(kRoot, "f");
  service_.Unlink(kRoot, "f");
  // Scripted after the unlink, directly before the forget that is to receive it.
  service_.Reply(ErrnoReply(pbrpc::POSIX_ERROR_ENOENT));

  EXPECT_EQ(ErrnoOf([&] {
              ops_->ForgetAndDeleteData(file_id_t(id), file_id_t(kRoot), "f", false,
                                        std::make_unique<pbrpc::UserCredentials>());
            }),
            ENOENT);

  EXPECT_TRUE(volume_.deleted_data().empty());
}

}  // namespace inode_operations_namespace_test
}  // namespace kelvane::testing

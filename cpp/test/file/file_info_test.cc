// FileInfo: handles from open answers and from the stored open state, the one FileIO per
// file, access modes per identity, retry mode and implicit locks of an open, and overlays.
#include "file/file_info.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/kelvane_exception.h"
#include "file/advisory_lock_manager.h"
#include "file/file_handle.h"
#include "file/file_handle_implementation.h"
#include "file/file_info_fixture.h"
#include "file/file_options.h"
#include "testing/metric_values.h"
#include "threads/rpc_retry_mode.h"

namespace kelvane::testing {
namespace file_info_test {

// These are the protocol's own System V flag values, not the host's fcntl.h macros. Read-only is 0
// and so sets no bit, write-only is 1 and read-write is 2, which matters wherever recorded modes
// are combined with OR.
constexpr uint32_t kReadOnly = pbrpc::SYSTEM_V_FCNTL_H_O_RDONLY;
constexpr uint32_t kWriteOnly = pbrpc::SYSTEM_V_FCNTL_H_O_WRONLY;
constexpr uint32_t kReadWrite = pbrpc::SYSTEM_V_FCNTL_H_O_RDWR;

// Each test keeps the FileInfo in a local shared_ptr while handles come and go. The volume holds
// it only weakly, so without that local the stored open state and the recorded access modes would
// vanish with the last handle, and a reuse would have nothing to work from.
class FileInfoTest : public FileInfoFixture {
 protected:
  // An existing file `name` opened with `flags` by `credentials`; the FileInfo in *info.
  std::unique_ptr<FileHandle> OpenAs(const std::string& name, uint32_t flags,
                                     const pbrpc::UserCredentials& credentials,
                                     std::shared_ptr<FileInfo>* info,
                                     std::optional<pbrpc::IoPolicy> io_policy = pbrpc::IoPolicy()) {
    PlainFileSetup setup;
    setup.file_name = name;
    setup.open_flags = flags;
    // The default argument is an empty policy, not an absent one. Passing std::nullopt hands the
    // setup no policy at all.
    setup.io_policy = std::move(io_policy);
    return OpenHandle(setup, info, credentials);
  }

  // Creates `name` in the stand-in (no open).
  void Create(const std::string& name) {
    metadata_.CreateFile(standin::MetadataService::kRootId, name);
  }

  // The caller of the next reuse is `credentials`.
  std::unique_ptr<FileHandle> ReuseAs(FileInfo* info, const pbrpc::UserCredentials& credentials,
                                      uint32_t flags, bool ignore_other_holders = false) {
    // The volume keeps this caller after the call returns, so a test that needs another caller, or
    // none, must set it again. The name passed on the next line comes from the same credentials
    // because a name that differs from the caller's is refused.
    volume().SetCallerCredentials(credentials);
    return info->MaybeCreateFileHandleFromOpenState(credentials.username(), flags,
                                                    /*no_handle=*/false, PagecacheStoreFunction(),
                                                    ignore_other_holders);
  }
};

TEST_F(FileInfoTest, TwoUsersShareOneFileIOAndBothMayReuseTheOpenState) {
  Create("shared");
  std::shared_ptr<FileInfo> info;
  std::unique_ptr<FileHandle> alice = OpenAs("shared", kReadWrite, UserCredentialsOf("alice"), &info);
  ASSERT_NE(alice, nullptr);
  // Only the address is kept, for comparing later. Holding on to what LockFileIO returns could
  // itself keep the FileIO alive and defeat the null check after both handles are gone.
  const FileIO* first = info->LockFileIO().get();
  ASSERT_NE(first, nullptr);
  std::shared_ptr<FileInfo> again;
  std::unique_ptr<FileHandle> bob = OpenAs("shared", kReadOnly, UserCredentialsOf("bob"), &again);
  ASSERT_NE(bob, nullptr);
  // The second open goes through the volume's table, which finds the live FileInfo under the same
  // global file id instead of making another.
  EXPECT_EQ(again, info);
  EXPECT_EQ(info->LockFileIO().get(), first);

  alice.reset();
  EXPECT_EQ(info->LockFileIO().get(), first);  // bob's handle still holds it
  bob.reset();
  // The FileIO ends with the last handle, while the FileInfo lives on through `info`. The reuses
  // below depend on that difference.
  EXPECT_EQ(info->LockFileIO(), nullptr);

  std::unique_ptr<FileHandle> reused = ReuseAs(info.get(), UserCredentialsOf("bob"), kReadOnly);
  EXPECT_NE(reused, nullptr);
  // The handle has to go before the next reuse. In the assignment below ReuseAs runs before the
  // old handle would be dropped, so bob's handle would still count as another holder and alice
  // would get null.
  reused.reset();
  reused = ReuseAs(info.get(), UserCredentialsOf("alice"), kReadOnly);
  EXPECT_NE(reused, nullptr);  // recorded read-write covers read-only
}

// The size is followed through three states: open, where the FileIO knows it; closed, where the
// FileInfo reports none; and reopened from the stored state, where it must be back without a new
// open answer from the metadata service.
TEST_F(FileInfoTest, ReleaseKeepsTheLastSizeAndEpochForTheReopen) {
  Create("sized");
  std::shared_ptr<FileInfo> info;
  std::unique_ptr<FileHandle> handle = OpenAs("sized", kReadWrite, UserCredentialsOf("alice"), &info);
  ASSERT_NE(handle, nullptr);
  ASSERT_EQ(HandleWrite(handle.get(), 0, std::string(5000, 'x')), 5000) << handle_exception();
  pbrpc::OSDWriteResponse open_size;
  int64_t mtime_ns = 0;
  info->GetClientFileSize(&open_size, &mtime_ns, /*skip_refresh=*/true);
  ASSERT_EQ(open_size.size_in_bytes(), 5000);
  handle.reset();

  EXPECT_EQ(info->GetFileSize(), 0);
  pbrpc::OSDWriteResponse closed_size;
  // The outputs start with junk values, 7 here and 9 for the mtime, so the checks show that the
  // call clears them for a closed file and does not merely leave them untouched.
  closed_size.set_size_in_bytes(7);
  mtime_ns = 9;
  info->GetClientFileSize(&closed_size, &mtime_ns, /*skip_refresh=*/true);
  EXPECT_FALSE(closed_size.has_size_in_bytes());
  EXPECT_EQ(mtime_ns, 0);

  handle = ReuseAs(info.get(), UserCredentialsOf("alice"), kReadWrite);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(info->GetFileSize(), 5000);
  pbrpc::OSDWriteResponse reopened_size;
  info->GetClientFileSize(&reopened_size, &mtime_ns, /*skip_refresh=*/true);
  EXPECT_EQ(reopened_size.size_in_bytes(), 5000);
  EXPECT_EQ(reopened_size.truncate_epoch(), open_size.truncate_epoch());
  std::string data;
  // The read covers the full 5000 bytes, so a reopened file that believed in a smaller size would
  // show up here as a short read.
  EXPECT_EQ(HandleRead(handle.get(), 0, 5000, &data), 5000) << handle_exception();
  EXPECT_EQ(data, std::string(5000, 'x'));
}

// The file keeps the opener's answer itself: what the file learns later (the size at close,
// that a reopen creates nothing) reaches the reopen and leaves the opener's answer as it was.
TEST_F(FileInfoTest, TheKeptAnswerStaysAsTheOpenerGaveIt) {
  Create("kept");
  PlainFileSetup setup;
  setup.file_name = "kept";
  setup.open_flags = kReadWrite;
  uint32_t flags = 0;
  pbrpc::openResponse fetched = FetchOpenAnswer(setup, &flags);
  // The flag is set by hand so that the answer holds something a reopen must treat differently. If
  // the FileInfo cleared it in place for the reopen, the last check of this test would fail.
  fetched.set_file_was_created(true);
  // The FileInfo receives this very object through the shared pointer, so a change made to it in
  // place would be visible to the test. The copy taken next is the reference for the comparison at
  // the end.
  const auto answer = std::make_shared<const pbrpc::openResponse>(std::move(fetched));
  const pbrpc::openResponse before = *answer;
  std::shared_ptr<FileInfo> info =
      volume().FileInfoFor(answer->file_storage_descriptor().access_capability().global_file_id());
  // CreateFileHandle is called directly because OpenAs fetches an answer of its own, and this test
  // has to hand in the one it edited and still holds.
  std::unique_ptr<FileHandle> handle =
      info->CreateFileHandle(answer, flags, false, 0, UserCredentialsOf("alice"), false,
                             /*preopen=*/false, nullptr, PagecacheStoreFunction());
  ASSERT_NE(handle, nullptr);
  ASSERT_EQ(HandleWrite(handle.get(), 0, std::string(3000, 'k')), 3000) << handle_exception();
  handle.reset();
  ASSERT_EQ(info->LockFileIO(), nullptr);

  handle = ReuseAs(info.get(), UserCredentialsOf("alice"), kReadWrite);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(info->GetFileSize(), 3000);
  handle.reset();
  // A second close and reopen: the size learned last is the one served.
  handle = ReuseAs(info.get(), UserCredentialsOf("alice"), kReadWrite);
  ASSERT_NE(handle, nullptr);
  // Nothing was written since the first reopen, so this FileIO can know 3000 only from the size
  // handed on by the close before it.
  EXPECT_EQ(info->GetFileSize(), 3000);
  // Comparing the serialized messages covers the whole answer, so a change to a field this test
  // does not name is noticed as well.
  EXPECT_EQ(answer->SerializeAsString(), before.SerializeAsString());
  EXPECT_TRUE(answer->file_was_created());
}

// Which recorded opens of one user allow which reuse: the recorded mode is the OR of the
// access bits, served when it equals the request's or is read-write.
TEST_F(FileInfoTest, ReuseFollowsTheRecordedAccessMode) {
  struct Case {
    std::vector<uint32_t> opens;
    uint32_t request;
    bool served;
  };
  // In the last case write-only (1) and read-write (2) combine to 3. That is neither equal to the
  // requested 2 nor read-write itself, so the reuse is refused although the user did open the file
  // read-write once.
  const Case cases[] = {
      {{kReadWrite}, kReadOnly, true},
      {{kReadWrite}, kReadWrite, true},
      {{kReadWrite}, kWriteOnly, true},
      {{kReadOnly}, kReadOnly, true},
      {{kReadOnly}, kReadWrite, false},
      {{kWriteOnly}, kWriteOnly, true},
      {{kWriteOnly}, kReadOnly, false},
      {{kWriteOnly, kReadWrite}, kReadWrite, false},  // recorded 3
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("case " + std::to_string(n));
    // Each case gets a file of its own, since modes recorded on a shared FileInfo would add up
    // across the cases.
    const std::string name = "mode-" + std::to_string(n++);
    Create(name);
    std::shared_ptr<FileInfo> info;
    for (uint32_t flags : c.opens) {
      // The returned handle is a temporary that dies with this statement. No handle is therefore
      // left to block the reuse below, while the recorded mode stays in the FileInfo.
      ASSERT_NE(OpenAs(name, flags, UserCredentialsOf("alice"), &info), nullptr);
    }
    std::unique_ptr<FileHandle> reused = ReuseAs(info.get(), UserCredentialsOf("alice"), c.request);
    EXPECT_EQ(reused != nullptr, c.served);
    if (reused != nullptr) {
      // The handle carries the flags asked for, not the recorded mode: a file recorded read-write
      // and reused read-only gives a read-only handle.
      EXPECT_EQ(static_cast<FileHandleImplementation*>(reused.get())->flags(), c.request);
    }
  }
}

TEST_F(FileInfoTest, RefusedAccessModeForgetsTheUserOnly) {
  Create("forget");
  std::shared_ptr<FileInfo> info;
  ASSERT_NE(OpenAs("forget", kReadOnly, UserCredentialsOf("alice"), &info), nullptr);
  ASSERT_NE(OpenAs("forget", kReadOnly, UserCredentialsOf("carol"), &info), nullptr);

  // Alice's recorded mode is 0 and the request is 2, so it is refused, and the refusal also erases
  // her entry. The order of the checks matters: her read-only request would have been served had
  // it come first.
  EXPECT_EQ(ReuseAs(info.get(), UserCredentialsOf("alice"), kReadWrite), nullptr);
  // Forgotten: not even the mode recorded before is served now.
  EXPECT_EQ(ReuseAs(info.get(), UserCredentialsOf("alice"), kReadOnly), nullptr);
  // Carol's entry has the same mode as alice's had, so her being served shows that the refusal
  // dropped one identity and not the whole table.
  EXPECT_NE(ReuseAs(info.get(), UserCredentialsOf("carol"), kReadOnly), nullptr);
}

// Access modes belong to the whole identity of the open, not to the user name alone.
TEST_F(FileInfoTest, AccessModesAreKeyedByUserGroupsTenantAndAccessKey) {
  Create("keyed");
  // Two groups are needed, because the cases below replace the second one, remove the last one and
  // swap the pair.
  pbrpc::UserCredentials opener = UserCredentialsOf("alice", {"staff", "dev"});
  opener.set_tenant_domain("tenant-a");
  opener.set_access_key_id("key-1");
  std::shared_ptr<FileInfo> info;
  ASSERT_NE(OpenAs("keyed", kReadWrite, opener, &info), nullptr);

  struct Case {
    const char* what;
    void (*edit)(pbrpc::UserCredentials*);
    bool served;
  };
  // The refused identities come first and the served ones last, so the table also checks that
  // refusing a similar identity does not erase the opener's own entry. Group order does not count:
  // staff, dev and dev, staff are the same identity.
  const Case cases[] = {
      {"other group", [](pbrpc::UserCredentials* c) { c->set_groups(1, "ops"); }, false},
      {"fewer groups", [](pbrpc::UserCredentials* c) { c->mutable_groups()->RemoveLast(); }, false},
      {"other tenant", [](pbrpc::UserCredentials* c) { c->set_tenant_domain("tenant-b"); }, false},
      {"other access key", [](pbrpc::UserCredentials* c) { c->set_access_key_id("key-2"); }, false},
      {"groups reordered",
       [](pbrpc::UserCredentials* c) { c->mutable_groups()->SwapElements(0, 1); }, true},
      {"same", [](pbrpc::UserCredentials*) {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pbrpc::UserCredentials caller = opener;
    c.edit(&caller);
    // A handle that is served dies at the end of this statement, so it cannot block the next case
    // as another holder.
    EXPECT_EQ(ReuseAs(info.get(), caller, kReadWrite) != nullptr, c.served);
  }

  // The name given must be the caller's, and a thread without a caller reuses nothing.
  volume().SetCallerCredentials(opener);
  EXPECT_EQ(info->MaybeCreateFileHandleFromOpenState("mallory", kReadOnly, false, {}, false),
            nullptr);
  volume().SetCallerCredentials(std::nullopt);
  EXPECT_EQ(info->MaybeCreateFileHandleFromOpenState("alice", kReadOnly, false, {}, false),
            nullptr);

  // The full identity of the opener was served in the last case above, so the refusal that follows
  // comes from the modes being dropped.
  info->ForgetAccessModes();
  EXPECT_EQ(ReuseAs(info.get(), opener, kReadOnly), nullptr);
}

// Only handles count as other holders: tables and background work holding the FileInfo do not.
TEST_F(FileInfoTest, ReuseWaitsForNoHandleNotForNoReference) {
  Create("holders");
  std::shared_ptr<FileInfo> info;
  std::unique_ptr<FileHandle> open = OpenAs("holders", kReadWrite, UserCredentialsOf("alice"), &info);
  ASSERT_NE(open, nullptr);
  // The metric is compared as a difference from this starting value, so reopens counted earlier do
  // not matter.
  const int64_t reopens = MetricValue("/file/reopen_lazily_closed_file");

  // The blocking handle belongs to the same user, and the recorded mode would cover the request.
  // The open handle alone is the reason for the null.
  EXPECT_EQ(ReuseAs(info.get(), UserCredentialsOf("alice"), kReadOnly), nullptr);
  std::unique_ptr<FileHandle> beside =
      ReuseAs(info.get(), UserCredentialsOf("alice"), kReadOnly, /*ignore_other_holders=*/true);
  ASSERT_NE(beside, nullptr);
  EXPECT_EQ(MetricValue("/file/reopen_lazily_closed_file"), reopens);  // the live FileIO served

  // The duplicate takes its flags from the handle it is made from, hence read-write, although the
  // handle opened beside it is read-only.
  std::unique_ptr<FileHandle> duplicate =
      info->DuplicateFileHandle(*static_cast<FileHandleImplementation*>(open.get()));
  ASSERT_NE(duplicate, nullptr);
  EXPECT_EQ(static_cast<FileHandleImplementation*>(duplicate.get())->flags(), kReadWrite);
  open.reset();
  beside.reset();
  EXPECT_NE(info->LockFileIO(), nullptr);  // the duplicate holds it
  EXPECT_EQ(ReuseAs(info.get(), UserCredentialsOf("alice"), kReadOnly), nullptr);
  duplicate.reset();
  EXPECT_EQ(info->LockFileIO(), nullptr);

  // These copies stand in for a table and a running write-back. With them the FileInfo has three
  // strong references and no handle, and the reuse must still be served.
  const std::shared_ptr<FileInfo> table_reference = info;
  const std::shared_ptr<FileInfo> flush_reference = info;
  std::unique_ptr<FileHandle> reused = ReuseAs(info.get(), UserCredentialsOf("alice"), kReadOnly);
  EXPECT_NE(reused, nullptr);
  // No FileIO was left after the duplicate went, so this reuse had to build a new one, which is
  // what the metric counts.
  EXPECT_EQ(MetricValue("/file/reopen_lazily_closed_file"), reopens + 1);
}

TEST_F(FileInfoTest, ReuseWithoutHandleRecreatesTheFileIOForTheCallOnly) {
  Create("nohandle");
  std::shared_ptr<FileInfo> info;
  ASSERT_NE(OpenAs("nohandle", kReadWrite, UserCredentialsOf("alice"), &info), nullptr);
  const int64_t reopens = MetricValue("/file/reopen_lazily_closed_file");
  volume().SetCallerCredentials(UserCredentialsOf("alice"));
  // Null is the result here for success as well as for refusal. The metric tells them apart: it
  // rises by one only if the reuse was accepted and a FileIO was made.
  EXPECT_EQ(info->MaybeCreateFileHandleFromOpenState("alice", kReadOnly, /*no_handle=*/true,
                                                     PagecacheStoreFunction(), false),
            nullptr);
  EXPECT_EQ(MetricValue("/file/reopen_lazily_closed_file"), reopens + 1);
  EXPECT_EQ(info->LockFileIO(), nullptr);
  // Still recorded: a later open is served.
  EXPECT_NE(ReuseAs(info.get(), UserCredentialsOf("alice"), kReadOnly), nullptr);
  EXPECT_EQ(MetricValue("/file/reopen_lazily_closed_file"), reopens + 2);
}

TEST_F(FileInfoTest, PreopenKeepsTheFileIOUntilARealOpen) {
  Create("preopen");
  PlainFileSetup setup;
  setup.file_name = "preopen";
  uint32_t flags = 0;
  const auto answer = std::make_shared<const pbrpc::openResponse>(FetchOpenAnswer(setup, &flags));
  std::shared_ptr<FileInfo> info =
      volume().FileInfoFor(answer->file_storage_descriptor().access_capability().global_file_id());
  // A pre-open gives no handle even when it works, so its success is read from the FileIO that
  // exists afterwards.
  EXPECT_EQ(info->CreateFileHandle(answer, flags, false, 0, UserCredentialsOf("alice"), false,
                                   /*preopen=*/true, nullptr, PagecacheStoreFunction()),
            nullptr);
  const FileIO* preopened = info->LockFileIO().get();
  ASSERT_NE(preopened, nullptr);

  std::unique_ptr<FileHandle> handle =
      info->CreateFileHandle(answer, flags, false, 0, UserCredentialsOf("alice"), false,
                             /*preopen=*/false, nullptr, PagecacheStoreFunction());
  ASSERT_NE(handle, nullptr);
  // The real open joins the FileIO that the pre-open made and does not replace it.
  EXPECT_EQ(info->LockFileIO().get(), preopened);
  handle.reset();
  EXPECT_EQ(info->LockFileIO(), nullptr);  // the real open ended the pre-open's hold
}

TEST_F(FileInfoTest, RetryModeComesFromTheNewestPolicyThatSetsOne) {
  pbrpc::IoPolicy both;
  // The mode and the old flag are made to disagree, so the first case can tell which of the two
  // was used.
  both.set_rpc_retry_mode(pbrpc::RETRY_NEVER);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  both.set_obsolete_interactive_mode(true);
  pbrpc::IoPolicy interactive_only;
  interactive_only.set_obsolete_interactive_mode(true);
  pbrpc::IoPolicy interactive_off;
  interactive_off.set_obsolete_interactive_mode(false);
#pragma GCC diagnostic pop
  struct Case {
    const char* what;
    std::vector<pbrpc::IoPolicy> opens;  // each a new FileIO of one FileInfo
    RpcRetryMode expected;
  };
  // In "neither keeps the previous" the first open sets the never mode and the second policy sets
  // nothing, so never stays. In "flag replaces the previous" the second policy does set something,
  // so interactive wins although it comes from the older field.
  const Case cases[] = {
      {"mode wins over flag", {both}, RpcRetryModeFromConfig(pbrpc::RETRY_NEVER)},
      {"flag alone", {interactive_only}, kRetryInteractive},
      {"flag false", {interactive_off}, kRetryUndefined},
      {"neither", {pbrpc::IoPolicy()}, kRetryUndefined},
      {"neither keeps the previous", {both, pbrpc::IoPolicy()},
       RpcRetryModeFromConfig(pbrpc::RETRY_NEVER)},
      {"flag replaces the previous", {both, interactive_only}, kRetryInteractive},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "retry-" + std::to_string(n++);
    Create(name);
    std::shared_ptr<FileInfo> info;
    for (const pbrpc::IoPolicy& policy : c.opens) {
      ASSERT_NE(OpenAs(name, kReadWrite, UserCredentialsOf("alice"), &info, policy), nullptr);
      // The FileIO must be gone before the next round. Otherwise the next open would share the
      // live one, and the case would not test a new FileIO made from the next policy.
      ASSERT_EQ(info->LockFileIO(), nullptr);
    }
    // No FileIO exists at this point, so the mode is read from what the FileInfo itself remembers.
    EXPECT_EQ(info->GetRpcRetryMode(), c.expected);
  }
}

TEST_F(FileInfoTest, OnlyWholeFileImplicitModesLockAtOpen) {
  struct Case {
    pbrpc::ImplicitLockingMode mode;
    bool locked;
  };
  // The FILE modes take their lock once, when the file is opened. The IO modes leave the open
  // without a lock.
  const Case cases[] = {
      {pbrpc::NO_LOCKING, false},      {pbrpc::FILE_NON_BLOCKING, true},
      {pbrpc::FILE_BLOCKING, true},    {pbrpc::IO_NON_BLOCKING, false},
      {pbrpc::IO_BLOCKING, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(pbrpc::ImplicitLockingMode_Name(c.mode));
    const std::string name = "implicit-" + std::to_string(c.mode);
    Create(name);
    pbrpc::IoPolicy policy;
    policy.set_implicit_locking_mode(c.mode);
    std::shared_ptr<FileInfo> info;
    std::unique_ptr<FileHandle> handle =
        OpenAs(name, kReadWrite, UserCredentialsOf("alice"), &info, policy);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(info->lock_manager()->HasLocalOwner(kImplicitLockOwner), c.locked);
    handle.reset();
    // The lock manager is reached through the FileInfo and outlives the FileIO, so it can still be
    // asked after the handle is gone.
    EXPECT_EQ(info->lock_manager()->CountLocalLocks(), 0);  // released with the FileIO
  }
}

// A read-only answer after a read-write one replaces neither the stored open state (the
// source of reopens) nor the credentials of the last open; a read-write one after a
// read-only one replaces both. The stored state is seen through the implicit lock its policy
// asks for at the reopen.
TEST_F(FileInfoTest, StoredOpenStateIsNeverDowngraded) {
  // Only the second open carries this policy, so a lock at the reopen means the second answer was
  // stored, and no lock means the first one was kept.
  pbrpc::IoPolicy locking;
  locking.set_implicit_locking_mode(pbrpc::FILE_NON_BLOCKING);
  struct Case {
    const char* what;
    uint32_t first_flags;
    const char* first_user;
    uint32_t second_flags;
    const char* second_user;
    bool locked_on_reopen;
    const char* credentials_kept;
  };
  const Case cases[] = {
      {"read-only after read-write", kReadWrite, "alice", kReadOnly, "bob", false, "alice"},
      {"read-write after read-only", kReadOnly, "bob", kReadWrite, "alice", true, "alice"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "downgrade-" + std::to_string(n++);
    Create(name);
    std::shared_ptr<FileInfo> info;
    ASSERT_NE(OpenAs(name, c.first_flags, UserCredentialsOf(c.first_user), &info), nullptr);
    ASSERT_NE(OpenAs(name, c.second_flags, UserCredentialsOf(c.second_user), &info, locking),
              nullptr);
    EXPECT_EQ(info->GetLastSuccessfulOpenParameters().first.username(), c.credentials_kept);
    // Any lock the second open took is gone with its FileIO, so a lock found after the reuse can
    // come only from the reopen.
    EXPECT_EQ(info->lock_manager()->CountLocalLocks(), 0);

    // Alice is the read-write opener in both cases, so her recorded mode covers this request
    // whichever answer was stored.
    std::unique_ptr<FileHandle> reused =
        ReuseAs(info.get(), UserCredentialsOf("alice"), kReadOnly);
    ASSERT_NE(reused, nullptr);
    EXPECT_EQ(info->lock_manager()->HasLocalOwner(kImplicitLockOwner), c.locked_on_reopen);
  }
}

// An open whose implicit lock is refused fails, and leaves neither a FileIO nor a state
// that blocks the next open.
TEST_F(FileInfoTest, FailedOpenLeavesNoFileIOBehind) {
  Create("conflict");
  PlainFileSetup other;
  other.file_name = "conflict";
  OpenFile(other);
  AdvisoryLockManager foreign("other-client", global_file_id());
  // The lock must not stay local. The FileInfo opened below has a lock manager of its own, so the
  // two can meet only through the storage service.
  foreign.SetClient(file()->GetLockingOsdClient(), /*local_only=*/false);
  foreign.SetImplicitLock(0, -1, /*exclusive=*/true, /*wait=*/false);

  pbrpc::IoPolicy locking;
  locking.set_implicit_locking_mode(pbrpc::FILE_NON_BLOCKING);
  PlainFileSetup setup;
  setup.file_name = "conflict";
  setup.io_policy = locking;
  std::shared_ptr<FileInfo> info;
  // OpenHandle would report the expected failure as a test failure, so the variant that only keeps
  // the exception text is used.
  EXPECT_EQ(TryOpenHandle(setup, &info, UserCredentialsOf("alice")), nullptr);
  EXPECT_NE(handle_exception(), "");
  // The FileInfo is handed out even though the open failed, which lets the test inspect what the
  // failure left behind.
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->LockFileIO(), nullptr);
  EXPECT_EQ(info->lock_manager()->CountLocalLocks(), 0);
  EXPECT_EQ(ReuseAs(info.get(), UserCredentialsOf("alice"), kReadWrite), nullptr);

  // The foreign lock is still held. This open succeeds because its empty policy asks for no
  // implicit lock, and the write passes because the lock is advisory.
  std::unique_ptr<FileHandle> handle =
      OpenAs("conflict", kReadWrite, UserCredentialsOf("alice"), &info, pbrpc::IoPolicy());
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(HandleWrite(handle.get(), 0, "after"), 5) << handle_exception();
  foreign.ReleaseAllLocks(kRetryNever);
}

TEST_F(FileInfoTest, LastOpenParametersAreEmptyBeforeTheFirstOpen) {
  // The id is split at the colon, which gives the volume uuid "volume" and the file id 4711. No
  // such file is created, since making a FileInfo does not open anything.
  std::shared_ptr<FileInfo> info = volume().FileInfoFor("volume:4711");
  const auto [credentials, snapshot_version] = info->GetLastSuccessfulOpenParameters();
  EXPECT_EQ(credentials.ByteSizeLong(), 0u);
  EXPECT_EQ(snapshot_version, 0);
  EXPECT_EQ(info->GetFileSize(), 0);
  EXPECT_EQ(info->GetFileId(), file_id_t(4711));
  EXPECT_EQ(info->GetVolumeUuid(), "volume");
  // Other holders are ignored here, so the null cannot be blamed on an open handle.
  EXPECT_EQ(info->MaybeCreateFileHandleFromOpenState("alice", kReadOnly, false, {}, true), nullptr);
}

TEST_F(FileInfoTest, ReconfigureAdoptsANewOverlayAndRefusesBadAnswers) {
  Create("overlay-old");
  Create("overlay-new");
  PlainFileSetup setup;
  setup.file_name = "overlay-old";
  uint32_t flags = 0;
  const pbrpc::openResponse old_answer = FetchOpenAnswer(setup, &flags);
  setup.file_name = "overlay-new";
  const pbrpc::openResponse new_answer = FetchOpenAnswer(setup, &flags);
  const std::string old_id = old_answer.file_storage_descriptor().access_capability().global_file_id();
  const std::string new_id = new_answer.file_storage_descriptor().access_capability().global_file_id();
  std::shared_ptr<FileInfo> info = volume().FileInfoFor(old_id);

  // This answer differs from the good one only in the missing descriptor, so the exception can be
  // put down to that alone.
  pbrpc::openResponse no_descriptor = new_answer;
  no_descriptor.clear_file_storage_descriptor();
  EXPECT_THROW(info->Reconfigure(no_descriptor), KelvaneException);
  // An answer that names the file's present id is no new overlay and is refused too. Both refusals
  // must leave the id as it was, which the next check confirms.
  EXPECT_THROW(info->Reconfigure(old_answer), KelvaneException);
  EXPECT_EQ(info->GetGlobalFileId(), old_id);

  info->Reconfigure(new_answer);
  EXPECT_EQ(info->GetGlobalFileId(), new_id);
  // The id and the access capability have to change together, or requests would name one file and
  // carry the capability of another.
  EXPECT_EQ(info->GetFileAccessCapability().global_file_id(), new_id);
}

}  // namespace file_info_test
}  // namespace kelvane::testing

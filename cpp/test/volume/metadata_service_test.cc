// The stand-in metadata service through the real RPC stack and the generated client: the
// namespace operations, their errors, listings in chunks with iteration cursors, the stat
// filter, changes made directly (another host) and scripted or held calls.
#include "standin/metadata_service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "acls/acl_checks.h"
#include "base/kelvane_exception.h"
#include "net/scoped_global_buffer_pool.h"
#include "standin/metadata_service_client.h"
#include "standin/rpc_server.h"
#include "testing/recording_timer_executor.h"
#include "threads/timer_executor.h"
#include "time/clock.h"
#include "volume/iteration_cursor.h"
#include "volume/lowlevel_metadata_cache_dir_entries.h"

namespace kelvane {
namespace metadata_service_test {

using standin::MetadataService;

constexpr int64_t kRoot = MetadataService::kRootId;
// Without O_EXCL, opening a name that already exists succeeds and returns the existing file, so a
// repeated Open with these flags is no error.
constexpr uint32_t kCreate = pbrpc::SYSTEM_V_FCNTL_H_O_CREAT | pbrpc::SYSTEM_V_FCNTL_H_O_RDWR;
constexpr uint32_t kCreateExclusive = kCreate | pbrpc::SYSTEM_V_FCNTL_H_O_EXCL;

// The errno a call failed with; 0 when it succeeded.
int ErrnoOf(const std::function<void()>& call) {
  // Catches PosixErrorException alone. Any other exception passes through to the caller, so 0
  // means that the call returned normally.
  try {
    call();
  } catch (const PosixErrorException& e) {
    return e.posix_errno();
  }
  return 0;
}

// Each TEST_F gets a fresh fixture, and with it a new server, service and namespace, so a test can
// rely on exact link counts, entry counts and call counts from the start.
class MetadataServiceTest : public ::testing::Test {
 protected:
  // Tests advance the clock by small offsets from this value and expect the sum back in
  // timestamps, for example 1700000007 after a step of 7.
  static constexpr int64_t kStartSeconds = 1700000000;

  // The service's times follow a fake clock; the network client's timers are dropped, as
  // they must not run on it.
  struct FakeClockScope {
    // The fake clock is installed before it is set, and being the fixture's first member it
    // already shows the start time when the service is built.
    FakeClockScope() {
      FakeClock::Install();
      FakeClock::SetSeconds(kStartSeconds);
    }
    ~FakeClockScope() { FakeClock::Shutdown(); }
  };

  // Every name of a listing read through the client in chunks of `limit`, checking each
  // answer's cursor on the way.
  std::vector<std::string> ReadWholeListing(int64_t directory_id, uint32_t limit,
                                            bool signed_order) {
    // Follows the cursors from the start of the directory until an answer carries none, collecting
    // the names in the order received. Duplicates are not filtered, so an entry repeated or
    // skipped at a chunk boundary shows up when the caller compares the result.
    std::vector<std::string> names;
    std::string cursor_name;
    // The bound turns a cursor that never advances into a test failure instead of an endless loop.
    // Even at one entry per chunk, the listings read here need far fewer rounds.
    for (int chunk = 0; chunk < 1000; ++chunk) {
      const pbrpc::ReaddirResponse response = client_.Readdir(directory_id, cursor_name, limit);
      EXPECT_EQ(CheckReaddirResponse(response, signed_order), "");
      EXPECT_LE(response.entries_size(), static_cast<int>(limit));
      for (const pbrpc::DirectoryEntry& entry : response.entries()) names.push_back(entry.name());
      if (response.iteration_cursor().empty()) return names;
      auto cursor = FromNetworkIterationCursor(response.iteration_cursor());
      EXPECT_TRUE(cursor.has_value());
      // EXPECT_TRUE records the failure but carries on, and the ASSERT macros can't be used in a
      // function that returns a value, so this return keeps the empty optional from being
      // dereferenced below.
      if (!cursor) return names;
      EXPECT_EQ(cursor->directory_id(), directory_id);
      // The cursor names the first entry not yet returned, so the next chunk starts with that
      // entry itself and not with the one after it.
      cursor_name = cursor->name();
    }
    ADD_FAILURE() << "the listing does not end";
    return names;
  }

  // Members are built in this order and destroyed in reverse. The default timer points at timers_,
  // the service registers with server_, and the client reads the server's port while it is
  // constructed, so each must come after what it uses.
  FakeClockScope clock_;
  testing::RecordingTimerExecutor timers_{"none", testing::RecordingTimerExecutor::Arming::kNone};
  ScopedDefaultTimer default_timer_{&timers_};
  ScopedGlobalBufferPool pool_;
  standin::RpcServer server_;
  MetadataService service_{&server_};
  standin::MetadataServiceClient client_{server_.port(), "volume-1"};
};

TEST_F(MetadataServiceTest, CreatesAndLooksUpFilesAndDirectories) {
  const pbrpc::MkdirResponse mkdir = client_.Mkdir(kRoot, "dir", 0750);
  const int64_t dir = mkdir.stat().file_id();
  EXPECT_GT(dir, kRoot);
  // The mode carries the file type bits as well as the permissions: 0040000 | 0750 gives 040750.
  EXPECT_EQ(mkdir.stat().posix_attrs().mode(), S_IFDIR | 0750u);
  // A new directory has two links, its name in the parent and its own ".".
  EXPECT_EQ(mkdir.stat().posix_attrs().nlinks(), 2);
  EXPECT_EQ(mkdir.entry_order(), pbrpc::ORDER_SIGNED);

  // Moving the clock between the two creations lets the checks below tell the file's creation time
  // from the directory's.
  FakeClock::SetSeconds(kStartSeconds + 7);
  const pbrpc::openResponse created = client_.Open(dir, "file", kCreate, 0640);
  EXPECT_TRUE(created.file_was_created());
  EXPECT_TRUE(created.has_file_storage_descriptor());
  EXPECT_EQ(created.parent_id(), dir);
  EXPECT_EQ(created.file_name(), "file");
  ASSERT_EQ(created.links_size(), 1);
  EXPECT_EQ(created.links(0).parent_id(), dir);
  const pbrpc::Stat& stat = created.stat();
  EXPECT_EQ(stat.posix_attrs().mode(), S_IFREG | 0640u);
  EXPECT_EQ(stat.posix_attrs().nlinks(), 1);
  EXPECT_EQ(stat.posix_attrs().ctime_s(), kStartSeconds + 7);
  EXPECT_TRUE(stat.has_system_attrs());

  // Opening again finds the same file; exclusive creation and opening a missing name fail.
  const pbrpc::openResponse opened = client_.Open(dir, "file", kCreate);
  EXPECT_FALSE(opened.file_was_created());
  EXPECT_EQ(opened.stat().file_id(), stat.file_id());
  // The name exists by now, so only the O_EXCL bit makes the difference between this call and the
  // successful one above.
  EXPECT_EQ(ErrnoOf([&] { client_.Open(dir, "file", kCreateExclusive); }), EEXIST);
  EXPECT_EQ(ErrnoOf([&] { client_.Open(dir, "none", pbrpc::SYSTEM_V_FCNTL_H_O_RDONLY); }), ENOENT);

  EXPECT_EQ(client_.Lookup(dir, "file").file_id(), stat.file_id());
  EXPECT_EQ(client_.Lookup(dir, ".").file_id(), dir);
  EXPECT_EQ(client_.Lookup(dir, "..").file_id(), kRoot);
  EXPECT_EQ(ErrnoOf([&] { client_.Lookup(dir, "none"); }), ENOENT);
  // A file's id is passed as the parent here, which fails as ENOTDIR before the question whether
  // "x" exists can matter.
  EXPECT_EQ(ErrnoOf([&] { client_.Lookup(stat.file_id(), "x"); }), ENOTDIR);
  EXPECT_EQ(ErrnoOf([&] { client_.Mkdir(kRoot, "dir"); }), EEXIST);

  // The parent's times moved with the creation; the root counts the new subdirectory.
  const pbrpc::Stat parent = client_.GetAttr(dir);
  EXPECT_EQ(parent.posix_attrs().mtime_s(), kStartSeconds + 7);
  // Two links of the root's own plus the ".." of "dir" make 3; the file inside "dir" adds nothing.
  EXPECT_EQ(client_.GetAttr(kRoot).posix_attrs().nlinks(), 3);
  EXPECT_EQ(ErrnoOf([&] { client_.GetAttr(999); }), ENOENT);
}

TEST_F(MetadataServiceTest, ListsInDirectoryOrderInChunksWithCursors) {
  const struct {
    MetadataService::EntryOrder order;
    bool signed_order;
    // Whether the answer carries the entry_order field at all. In the kAbsent case it is missing
    // and the listing is expected in unsigned order.
    bool has_order;
  } kCases[] = {
      {MetadataService::EntryOrder::kSigned, true, true},
      {MetadataService::EntryOrder::kUnsigned, false, true},
      {MetadataService::EntryOrder::kAbsent, false, false},
  };
  // The names are created unsorted and include prefixes of one another ("a", "ab", "abc"). The
  // byte 0xC3 separates the two orders: as a signed char it is -61, below "-" at 45, and unsigned
  // it is 195, above "z" at 122.
  const std::vector<std::string> kNames = {"b", "a", "\xC3\xA4", "-", "ab", "z", "abc"};
  for (const auto& c : kCases) {
    SCOPED_TRACE(static_cast<int>(c.order));
    // The service is shared by the cases of this loop, so the order is set before each case builds
    // its own directory, whose name contains the order's number to avoid EEXIST.
    service_.SetEntryOrder(c.order);
    const int64_t dir =
        client_.Mkdir(kRoot, "d" + std::to_string(static_cast<int>(c.order))).stat().file_id();
    for (const std::string& name : kNames) client_.Open(dir, name, kCreate);

    // The two special entries lead in both orders, ".." before ".", so they are kept out of the
    // sort.
    std::vector<std::string> expected = {"..", "."};
    std::vector<std::string> sorted = kNames;
    std::sort(sorted.begin(), sorted.end(), [&](const std::string& a, const std::string& b) {
      return DirectoryOrderLess(a, b, c.signed_order);
    });
    expected.insert(expected.end(), sorted.begin(), sorted.end());
    // The nine entries are read with different chunk boundaries: a limit of 4 needs at least three
    // answers, while 100 leaves room for the whole listing in one.
    for (uint32_t limit : {1u, 2u, 4u, 100u}) {
      EXPECT_EQ(ReadWholeListing(dir, limit, c.signed_order), expected) << "limit " << limit;
    }
    // List reads the service directly and counts "." and ".." too, so it gives 9 for the seven
    // files.
    EXPECT_EQ(service_.List(dir).size(), expected.size());

    const pbrpc::ReaddirResponse first = client_.Readdir(dir, "", 3);
    EXPECT_EQ(first.has_entry_order(), c.has_order);
    ASSERT_EQ(first.entries_size(), 3);
    EXPECT_EQ(first.entries(0).stbuf().file_id(), kRoot);
    EXPECT_EQ(first.entries(1).stbuf().file_id(), dir);
    // After three entries ("..", "." and the first sorted name) the cursor must name index 3, the
    // second sorted name, together with the directory's id.
    EXPECT_EQ(first.iteration_cursor(), ToNetworkIterationCursor(dir, expected[3]));
  }
  // The unsigned order puts the two-byte character after "z", the signed one before "-".
  EXPECT_TRUE(DirectoryOrderLess("z", "\xC3\xA4", false));
  EXPECT_TRUE(DirectoryOrderLess("\xC3\xA4", "-", true));
}

TEST_F(MetadataServiceTest, RefusesABadCursorAndAnUnknownDirectory) {
  pbrpc::ReaddirRequest request;
  request.set_directory_id(kRoot);
  // The explicit length is needed because the literal begins with NUL bytes; without it the string
  // would end at the first one and be empty.
  request.set_iteration_cursor(std::string("\0\0\0\0\0\0\0\1", 8));
  // client_.Readdir takes a name and not raw cursor bytes, so the malformed cursor has to go in
  // through a hand-built request.
  EXPECT_EQ(ErrnoOf([&] { client_.Call(&pbrpc::PosixFileService::readdir, request); }), EINVAL);
  EXPECT_EQ(ErrnoOf([&] { client_.Readdir(4711, "", 10); }), ENOENT);
}

TEST_F(MetadataServiceTest, RenameReplacesATargetAndSaysWhatBecameOfIt) {
  const int64_t a = client_.Open(kRoot, "a", kCreate).stat().file_id();
  const int64_t b = client_.Open(kRoot, "b", kCreate).stat().file_id();
  const int64_t c = client_.Open(kRoot, "c", kCreate).stat().file_id();
  // The second name raises c's link count to 2, which is what lets it survive the rename over "c"
  // below.
  client_.Link(c, kRoot, "c2");

  FakeClock::SetSeconds(kStartSeconds + 3);
  // b had one name: it is gone and to be forgotten.
  const pbrpc::RenameResponse over_b = client_.Rename(kRoot, "a", kRoot, "b");
  EXPECT_EQ(over_b.stat().file_id(), a);
  EXPECT_EQ(over_b.target_file_id_to_forget(), b);
  EXPECT_FALSE(over_b.has_target_stat_after_rename());
  EXPECT_EQ(over_b.timestamp_rename_s(), kStartSeconds + 3);
  EXPECT_FALSE(service_.Exists(b));
  // These lookups ask the service directly, not through the client, so they check the namespace
  // itself and not just the rename's answer.
  EXPECT_EQ(service_.Lookup(kRoot, "b"), a);
  EXPECT_EQ(service_.Lookup(kRoot, "a"), std::nullopt);

  // c keeps its second name: its stat after the rename comes back instead.
  const pbrpc::RenameResponse over_c = client_.Rename(kRoot, "b", kRoot, "c");
  // An id of 0 means that there is nothing to forget. The replaced file lost one of its two names,
  // which leaves the link count of 1 checked below.
  EXPECT_EQ(over_c.target_file_id_to_forget(), 0);
  ASSERT_TRUE(over_c.has_target_stat_after_rename());
  EXPECT_EQ(over_c.target_stat_after_rename().file_id(), c);
  EXPECT_EQ(over_c.target_stat_after_rename().posix_attrs().nlinks(), 1);

  // A directory moves with its "..".
  const int64_t d = client_.Mkdir(kRoot, "d").stat().file_id();
  const int64_t e = client_.Mkdir(kRoot, "e").stat().file_id();
  client_.Rename(kRoot, "e", d, "e");
  EXPECT_EQ(client_.Lookup(e, "..").file_id(), d);
  // The count for d goes from 2 to 3 because the ".." of e now refers to it.
  EXPECT_EQ(client_.GetAttr(d).posix_attrs().nlinks(), 3);
}

TEST_F(MetadataServiceTest, RefusedRemovalsAndRenamesAnswerTheirErrno) {
  const int64_t dir = client_.Mkdir(kRoot, "dir").stat().file_id();
  // "sub" makes "dir" non-empty for the ENOTEMPTY cases and also serves as the target parent
  // inside "dir" for the rename that would form a cycle.
  const int64_t sub = client_.Mkdir(dir, "sub").stat().file_id();
  client_.Open(kRoot, "file", kCreate);
  client_.Mkdir(kRoot, "empty");
  const struct {
    const char* what;
    std::function<void()> call;
    int error;
  } kCases[] = {
      {"unlink a directory", [&] { client_.Unlink(kRoot, "dir"); }, EISDIR},
      {"unlink a missing name", [&] { client_.Unlink(kRoot, "none"); }, ENOENT},
      {"rmdir a file", [&] { client_.Rmdir(kRoot, "file"); }, ENOTDIR},
      {"rmdir a non-empty directory", [&] { client_.Rmdir(kRoot, "dir"); }, ENOTEMPTY},
      {"rename a missing name", [&] { client_.Rename(kRoot, "none", kRoot, "x"); }, ENOENT},
      {"rename a directory over a file", [&] { client_.Rename(kRoot, "empty", kRoot, "file"); },
       ENOTDIR},
      {"rename a file over a directory", [&] { client_.Rename(kRoot, "file", kRoot, "empty"); },
       EISDIR},
      {"rename over a non-empty directory", [&] { client_.Rename(kRoot, "empty", kRoot, "dir"); },
       ENOTEMPTY},
      {"rename a directory below itself", [&] { client_.Rename(kRoot, "dir", sub, "x"); }, EINVAL},
      {"rename onto an existing name when told not to",
       [&] { client_.Rename(kRoot, "file", kRoot, "dir", /*fail_if_target_exists=*/true); },
       EEXIST},
      {"link a directory", [&] { client_.Link(dir, kRoot, "x"); }, EPERM},
      {"create the name \".\"", [&] { client_.Mkdir(kRoot, "."); }, EEXIST},
      {"create a name with a slash", [&] { client_.Mkdir(kRoot, "a/b"); }, EINVAL},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(ErrnoOf(c.call), c.error) << c.what;
  }
  // Nothing changed.
  EXPECT_EQ(service_.List(kRoot).size(), 5u);
  EXPECT_EQ(service_.List(dir).size(), 3u);

  // Successful removals: an unlinked file comes back with no link left, then is gone.
  const int64_t file = *service_.Lookup(kRoot, "file");
  const pbrpc::UnlinkResponse unlinked = client_.Unlink(kRoot, "file");
  EXPECT_EQ(unlinked.stat().file_id(), file);
  EXPECT_EQ(unlinked.stat().posix_attrs().nlinks(), 0);
  // The clock has not been moved in this test, so the unlink carries the start time.
  EXPECT_EQ(unlinked.timestamp_unlink_s(), kStartSeconds);
  EXPECT_EQ(ErrnoOf([&] { client_.GetAttr(file); }), ENOENT);
  EXPECT_EQ(client_.Rmdir(dir, "sub").directory_id(), sub);
  EXPECT_FALSE(service_.Exists(sub));
}

TEST_F(MetadataServiceTest, StatFilterLeavesOutTheExcludedParts) {
  const int64_t file = client_.Open(kRoot, "f", kCreate).stat().file_id();
  // The attribute and the ACL are set directly on the service, so this test depends on the filter
  // and not on the setXattr and setAcl procedures.
  service_.SetXattr(file, "user.k", "v");
  pbrpc::AccessControlList acl;
  acl.add_entries()->set_principal("alice");
  service_.SetAcl(file, acl);

  const pbrpc::Stat full = client_.GetAttr(file);
  ASSERT_EQ(full.xattrs().xattrs_size(), 1);
  EXPECT_EQ(full.xattrs().xattrs(0).value(), "v");
  EXPECT_EQ(full.acl().entries(0).principal(), "alice");

  pbrpc::StatFilter filter;
  filter.set_exclude_xattrs(true);
  filter.set_exclude_acl(true);
  const pbrpc::Stat lean = client_.Lookup(kRoot, "f", filter);
  EXPECT_TRUE(lean.has_posix_attrs());
  EXPECT_TRUE(lean.has_system_attrs());
  EXPECT_FALSE(lean.has_xattrs());
  EXPECT_FALSE(lean.has_acl());
  // The filter object is reused, so this request excludes the POSIX attributes in addition to the
  // extended attributes and the ACL. The filter is thereby tried with GetAttr as well as with
  // Lookup.
  filter.set_exclude_posix_attrs(true);
  EXPECT_FALSE(client_.GetAttr(file, filter).has_posix_attrs());
}

// Attributes, extended attributes, ACLs, links and symbolic links through their procedures.
TEST_F(MetadataServiceTest, AttributeAndLinkProceduresChangeTheFile) {
  const int64_t file = client_.Open(kRoot, "f", kCreate).stat().file_id();
  const auto call = [&](auto method, const auto& request) { return client_.Call(method, request); };

  pbrpc::SetXattrRequest set;
  set.set_file_or_directory_id(file);
  set.set_name("user.k");
  set.set_value("v1");
  // REPLACE demands an existing attribute and CREATE a missing one. The same request therefore
  // fails with ENODATA first, succeeds once the flag is CREATE, and fails with EEXIST when it is
  // sent again.
  set.set_flags(pbrpc::XATTR_FLAGS_REPLACE);
  EXPECT_EQ(ErrnoOf([&] { call(&pbrpc::PosixFileService::setXattr, set); }), ENODATA);
  set.set_flags(pbrpc::XATTR_FLAGS_CREATE);
  FakeClock::SetSeconds(kStartSeconds + 5);
  EXPECT_EQ(call(&pbrpc::PosixFileService::setXattr, set).new_ctime_s(), kStartSeconds + 5);
  EXPECT_EQ(ErrnoOf([&] { call(&pbrpc::PosixFileService::setXattr, set); }), EEXIST);

  pbrpc::GetXattrRequest get;
  get.set_file_or_directory_id(file);
  get.set_name("user.k");
  EXPECT_EQ(call(&pbrpc::PosixFileService::getXattr, get).value(), "v1");
  pbrpc::ListXattrRequest list;
  list.set_file_or_directory_id(file);
  list.set_names_only(true);
  const pbrpc::ListXattrResponse listed = call(&pbrpc::PosixFileService::listXattr, list);
  ASSERT_EQ(listed.xattrs_size(), 1);
  EXPECT_EQ(listed.xattrs(0).name(), "user.k");
  // With names_only the value field must be absent, not merely empty, hence the has_value check.
  EXPECT_FALSE(listed.xattrs(0).has_value());
  pbrpc::RemoveXattrRequest remove;
  remove.set_file_or_directory_id(file);
  remove.set_name("user.k");
  call(&pbrpc::PosixFileService::removeXattr, remove);
  EXPECT_EQ(ErrnoOf([&] { call(&pbrpc::PosixFileService::removeXattr, remove); }), ENODATA);
  EXPECT_EQ(ErrnoOf([&] { call(&pbrpc::PosixFileService::getXattr, get); }), ENODATA);

  // An ACL the checks refuse is refused; a valid one comes back with getAcl.
  pbrpc::SetAclRequest set_acl;
  set_acl.set_file_or_directory_id(file);
  set_acl.mutable_acl()->add_entries()->set_principal("a-rather-long-principal");
  {
    // Principals of at most 8 bytes for this scope.
    struct ShortPrincipals {
      // The member initializer runs before the constructor body, so the old limit is saved before
      // 8 is set. The destructor restores it at the end of the block, which keeps the short limit
      // out of the later setAcl and other tests.
      const unsigned long previous = kCheckAclPrincipalMaxLength.Get();
      ShortPrincipals() { kCheckAclPrincipalMaxLength.Set(8); }
      ~ShortPrincipals() { kCheckAclPrincipalMaxLength.Set(previous); }
    } short_principals;
    EXPECT_EQ(ErrnoOf([&] { call(&pbrpc::PosixFileService::setAcl, set_acl); }), EINVAL);
  }
  // The identical request now passes: its principal has 23 characters, over the temporary limit of
  // 8 but within the restored one.
  call(&pbrpc::PosixFileService::setAcl, set_acl);
  pbrpc::GetAclRequest get_acl;
  get_acl.set_file_or_directory_id(file);
  EXPECT_EQ(call(&pbrpc::PosixFileService::getAcl, get_acl).stat().acl().entries(0).principal(),
            "a-rather-long-principal");

  pbrpc::SetAttrRequest set_attr;
  set_attr.set_file_or_directory_id(file);
  // The to_set mask names the fields of stbuf to apply, so a size and a mode are changed in one
  // call.
  set_attr.set_to_set(pbrpc::SETATTR_SIZE | pbrpc::SETATTR_MODE);
  set_attr.mutable_stbuf()->mutable_posix_attrs()->set_size(4096);
  set_attr.mutable_stbuf()->mutable_posix_attrs()->set_mode(0600);
  const pbrpc::SetAttrResponse changed = call(&pbrpc::PosixFileService::setAttr, set_attr);
  EXPECT_EQ(changed.stbuf().posix_attrs().size(), 4096);
  // The request sends bare permission bits, and the file keeps its type: 0100000 | 0600 gives
  // 0100600.
  EXPECT_EQ(changed.stbuf().posix_attrs().mode(), S_IFREG | 0600u);
  // Setting the size counts as a truncation and shows as epoch 1, although 4096 makes this newly
  // created file larger.
  EXPECT_EQ(changed.stbuf().system_attrs().truncate_epoch(), 1);
  EXPECT_FALSE(changed.permissions_have_narrowed_for_user());

  // A hard link counts; a symbolic link reads back its target.
  EXPECT_EQ(client_.Link(file, kRoot, "g").stat().posix_attrs().nlinks(), 2);
  EXPECT_EQ(ErrnoOf([&] { client_.Link(file, kRoot, "g"); }), EEXIST);
  pbrpc::SymlinkRequest symlink;
  symlink.set_parent_id(kRoot);
  symlink.set_name("s");
  symlink.set_link("f");
  const int64_t link = call(&pbrpc::PosixFileService::symlink, symlink).stat().file_id();
  pbrpc::ReadlinkRequest readlink;
  readlink.set_file_or_directory_id(link);
  EXPECT_EQ(call(&pbrpc::PosixFileService::readlink, readlink).link_target_path(), "f");
  readlink.set_file_or_directory_id(file);
  EXPECT_EQ(ErrnoOf([&] { call(&pbrpc::PosixFileService::readlink, readlink); }), EINVAL);

  pbrpc::AccessRequest access;
  access.set_file_or_directory_id(file);
  // There is no result to compare: success means that no exception is thrown, as one would fail
  // the test.
  call(&pbrpc::PosixFileService::access, access);
  access.set_file_or_directory_id(999);
  EXPECT_EQ(ErrnoOf([&] { call(&pbrpc::PosixFileService::access, access); }), ENOENT);
}

// Another host's change shows in the next answer; a scripted answer replaces the service's
// own; a held call changes the namespace only when it is let go.
TEST_F(MetadataServiceTest, DirectChangesScriptedAnswersAndHeldCalls) {
  const int64_t dir = service_.MakeDirectory(kRoot, "dir");
  EXPECT_EQ(client_.Lookup(kRoot, "dir").file_id(), dir);
  service_.Rename(kRoot, "dir", kRoot, "moved");
  EXPECT_EQ(ErrnoOf([&] { client_.Lookup(kRoot, "dir"); }), ENOENT);

  pbrpc::RPCHeader::ErrorResponse io_error;
  io_error.set_error_type(pbrpc::ERRNO);
  io_error.set_posix_errno(pbrpc::POSIX_ERROR_EIO);
  // The scripted answer serves a single call. The first lookup gets EIO, and the second reaches
  // the namespace again and finds the directory.
  service_.Reply(standin::ScriptedReply::Error(io_error));
  EXPECT_EQ(ErrnoOf([&] { client_.Lookup(kRoot, "moved"); }), EIO);
  EXPECT_EQ(client_.Lookup(kRoot, "moved").file_id(), dir);

  // The hold must be set before the thread starts, so that the Mkdir is the call it catches.
  service_.HoldNext();
  // Starts at -1 so that a call which never finished can't be mistaken for success, which is 0.
  int held_errno = -1;
  // The client call blocks until its answer arrives, so it needs its own thread while this one
  // changes the namespace.
  std::thread call([&] { held_errno = ErrnoOf([&] { client_.Mkdir(kRoot, "race"); }); });
  ASSERT_TRUE(service_.WaitUntilHolding(std::chrono::seconds(60)));
  EXPECT_FALSE(service_.Lookup(kRoot, "race").has_value());
  // Takes the name while the Mkdir is held. The held call checks the namespace after Release,
  // finds the file and answers EEXIST.
  service_.CreateFile(kRoot, "race");
  service_.Release();
  // The join must come before held_errno is read, since the other thread writes it without a lock.
  call.join();
  EXPECT_EQ(held_errno, EEXIST);
  EXPECT_EQ(service_.calls(MetadataService::kMkdirProcId), 1u);
  // The four are the lookups sent through client_, including the one answered by the script. The
  // direct service_.Lookup is not an RPC and does not count.
  EXPECT_EQ(service_.calls(MetadataService::kLookupEntryProcId), 4u);
}

}  // namespace metadata_service_test
}  // namespace kelvane

// Directory listing of the path adapter (by cursor, by handle, the virtual root) on the
// stand-in cluster.
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "metadata/MRCLOWLEVEL.pb.h"
#include "posix/adapter_fixture.h"
#include "standin/metadata_service.h"

namespace kelvane {
namespace highlevel_adapter_directories_test {

using standin::MetadataService;

// Checks what HighlevelAdapter hands back when directories are listed, with the entries seeded
// straight into the alpha volume's metadata service. Listing goes by one of two routes: ReadChunk
// resumes by entry name, while opendir and readdir with a Filler resume by numeric offset.
// ReadChunk keeps its latest reply in last_entries_, so a test can check the names first and the
// stats afterwards. A handle from opendir is given back with releasedir, which also nulls the
// caller's pointer.
constexpr int64_t kRoot = MetadataService::kRootId;

class HighlevelAdapterDirectoriesTest : public testing::AdapterFixture {
 protected:
  // Gives direct access to the service behind the adapter, for seeding entries and for reading the
  // requests it received.
  MetadataService* alpha() { return cluster_.metadata(alpha_uuid_); }

  // One chunk by cursor; the names in *names, the returned cursor in *next.
  int ReadChunk(HighlevelAdapter* adapter, const std::string& path, const std::string& cursor,
                int limit, std::vector<std::string>* names, std::string* next,
                bool exclude_posix_attrs = false) {
    pbrpc::DirectoryEntries* raw = nullptr;
    const int result = adapter->readdir(path, cursor, limit, exclude_posix_attrs, false, true,
                                        false, &raw);
    // The reply belongs to the caller, so it is wrapped before any return. When there is no reply,
    // *names is already empty but *next and last_entries_ keep their old values.
    std::unique_ptr<pbrpc::DirectoryEntries> entries(raw);
    names->clear();
    if (entries == nullptr) return result;
    for (const pbrpc::DirectoryEntry& entry : entries->entries()) {
      // Checked on each listing, so a test that passes exclude_posix_attrs needs no stat check of
      // its own.
      EXPECT_TRUE(entry.has_stbuf()) << entry.name();
      names->push_back(entry.name());
    }
    *next = entries->iteration_cursor();
    // Must follow the last use of entries, which is null after the move. The reply of the previous
    // call is destroyed here, so references into it end with the next successful ReadChunk.
    last_entries_ = std::move(entries);
    return result;
  }

  std::unique_ptr<pbrpc::DirectoryEntries> last_entries_;
};

// A filler that takes up to `capacity` entries and records (name, offset) of each.
struct Filler {
  // The default is far above the size of the directories here, so a plain Filler takes everything
  // offered.
  size_t capacity = 1000;
  std::vector<std::pair<std::string, int64_t>> taken;

  // The callback captures this Filler by pointer, so the Filler must stay in place for as long as
  // the callback may run.
  DirectoryHandle::FillHelper helper() {
    return [this](const char* name, const char*, const struct stat*, int64_t, int64_t offset,
                  int64_t, int64_t) {
      // A refused entry is not recorded, so the next read has to ask for its offset again. With
      // capacity 3, offsets 0 to 2 are taken and the following read starts at 3.
      if (taken.size() >= capacity) return false;
      taken.emplace_back(name, offset);
      return true;
    };
  }
};

using Taken = std::vector<std::pair<std::string, int64_t>>;

using Names = std::vector<std::string>;

// The service lists ".." and "." first; the chunks hand them on like any other entry.
TEST_F(HighlevelAdapterDirectoriesTest, ChunksByCursorNeverExceedTheLimit) {
  const int64_t dir = alpha()->MakeDirectory(kRoot, "d");
  for (const char* name : {"a", "b", "c", "d", "e"}) alpha()->CreateFile(dir, name);
  HighlevelAdapter* adapter = StartAdapter();

  // The returned cursor names the first entry not yet handed out, and passing it back includes
  // that entry. Seven entries at limit 2 give "..", "." then a, b then c, d and finally e alone.
  // The empty cursor stands for the start when passed in and for the end when returned.
  const std::pair<std::string, std::pair<Names, std::string>> chunks[] = {
      {"", {{"..", "."}, "a"}},
      {"a", {{"a", "b"}, "c"}},
      {"c", {{"c", "d"}, "e"}},
      {"e", {{"e"}, ""}},
  };
  Names names;
  std::string next;
  for (const auto& [cursor, expected] : chunks) {
    SCOPED_TRACE("cursor \"" + cursor + "\"");
    ASSERT_EQ(ReadChunk(adapter, "/alpha/d", cursor, 2, &names, &next), 0);
    EXPECT_EQ(names, expected.first);
    EXPECT_EQ(next, expected.second);
  }
  // A limit above the directory's size gives it whole, with an empty cursor.
  ASSERT_EQ(ReadChunk(adapter, "/alpha/d/", "", 100, &names, &next), 0);
  EXPECT_EQ(names, (Names{"..", ".", "a", "b", "c", "d", "e"}));
  EXPECT_EQ(next, "");
}

TEST_F(HighlevelAdapterDirectoriesTest, LimitOfZeroOrLessGivesOnlyTheFirstNameAsCursor) {
  const int64_t dir = alpha()->MakeDirectory(kRoot, "d");
  alpha()->CreateFile(dir, "a");
  HighlevelAdapter* adapter = StartAdapter("alpha");
  // No entry fits, so the cursor points at the first one not handed out, which is "..". It is not
  // empty, because an empty cursor would say that the listing is finished.
  for (const int limit : {0, -1}) {
    Names names;
    std::string next;
    ASSERT_EQ(ReadChunk(adapter, "/d", "", limit, &names, &next), 0);
    EXPECT_TRUE(names.empty()) << limit;
    EXPECT_EQ(next, "..") << limit;
  }
}

TEST_F(HighlevelAdapterDirectoriesTest, EveryEntryCarriesAStatAlsoWithoutPosixAttributes) {
  const int64_t dir = alpha()->MakeDirectory(kRoot, "d");
  alpha()->SetSize(alpha()->CreateFile(dir, "a"), 42);
  HighlevelAdapter* adapter = StartAdapter();
  Names names;
  std::string next;
  // The attributes are left out on the first call and wanted on the second, so the size below must
  // arrive even though the same directory was just listed without it.
  ASSERT_EQ(ReadChunk(adapter, "/alpha/d", "", 10, &names, &next,
                      /*exclude_posix_attrs=*/true),
            0);
  EXPECT_EQ(names, (Names{"..", ".", "a"}));
  ASSERT_EQ(ReadChunk(adapter, "/alpha/d", "", 10, &names, &next), 0);
  ASSERT_EQ(last_entries_->entries_size(), 3);
  // Index 2 is "a", behind ".." and ".".
  EXPECT_EQ(last_entries_->entries(2).stbuf().posix_attrs().size(), 42);
}

TEST_F(HighlevelAdapterDirectoriesTest, FailuresComeBackAsErrnoWithoutHandle) {
  HighlevelAdapter* adapter = StartAdapter();
  alpha()->CreateFile(kRoot, "file");
  Names names;
  std::string next;
  EXPECT_EQ(ReadChunk(adapter, "/alpha/missing", "", 10, &names, &next), -ENOENT);
  // An unknown volume counts as a missing entry, whereas a path that climbs above the root, as in
  // the next case, is an invalid argument.
  EXPECT_EQ(ReadChunk(adapter, "/gamma", "", 10, &names, &next), -ENOENT);
  EXPECT_EQ(ReadChunk(adapter, "/../alpha", "", 10, &names, &next), -EINVAL);
  EXPECT_EQ(adapter->readdir("/alpha", "", 10, false, false, false, false, nullptr), -EINVAL);
  // Shared by the calls below: a failed opendir must leave it null, and releasedir is then tried
  // both with no pointer at all and with a pointer to this null handle.
  DirectoryHandle* handle = nullptr;
  EXPECT_EQ(adapter->opendir("/alpha/missing", &handle), -ENOENT);
  EXPECT_EQ(adapter->opendir(nullptr, &handle), -EINVAL);
  EXPECT_EQ(adapter->opendir("/alpha", nullptr), -EINVAL);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(adapter->releasedir(nullptr), -EINVAL);
  EXPECT_EQ(adapter->releasedir(&handle), -EINVAL);
  EXPECT_EQ(adapter->readdir("/alpha", 0, DirectoryHandle::FillHelper(), nullptr), -EINVAL);
}

// Listings cached from one user's call are not served to another whom the service would
// refuse, whatever default_permissions says.
TEST_F(HighlevelAdapterDirectoriesTest, ListingsCheckReadPermissionForEachCaller) {
  const int64_t dir = alpha()->MakeDirectory(kRoot, "private", 0700);
  alpha()->CreateFile(dir, "secret");
  for (const bool default_permissions : {true, false}) {
    SCOPED_TRACE(default_permissions ? "default_permissions" : "no default_permissions");
    // The permitted caller goes first in each pass, so the directory has already been listed
    // successfully when bob asks for it.
    SetCaller(1000, kCaller, kCallerGroup);
    HighlevelAdapter* adapter = StartAdapter("", "", [&](FuseOptions* options) {
      // The two options are set as opposites, so each pass has exactly one of them on.
      options->default_permissions_ = default_permissions;
      options->no_default_permissions_ = !default_permissions;
    });
    Names names;
    std::string next;
    ASSERT_EQ(ReadChunk(adapter, "/alpha/private", "", 10, &names, &next), 0);
    EXPECT_EQ(names, (Names{"..", ".", "secret"}));
    DirectoryHandle* handle = nullptr;
    ASSERT_EQ(adapter->opendir("/alpha/private", &handle), 0);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(adapter->releasedir(&handle), 0);
    EXPECT_EQ(handle, nullptr);

    SetCaller(1001, "bob", kCallerGroup);
    EXPECT_EQ(ReadChunk(adapter, "/alpha/private", "", 10, &names, &next), -EACCES);
    // Resuming in the middle of a listing is refused too, so knowing a cursor does not get round
    // the check made for the first chunk.
    EXPECT_EQ(ReadChunk(adapter, "/alpha/private", "secret", 10, &names, &next), -EACCES);
    // The handle is null again after releasedir above, so the null check that follows shows that
    // the refused opendir stored nothing.
    EXPECT_EQ(adapter->opendir("/alpha/private", &handle), -EACCES);
    EXPECT_EQ(handle, nullptr);
    // bob may list the volume root (0755).
    ASSERT_EQ(ReadChunk(adapter, "/alpha", "", 10, &names, &next), 0);
    // The name "private" is visible to bob because it is the root's mode that governs this
    // listing, not the mode of the entry.
    EXPECT_EQ(names, (Names{"..", ".", "private"}));
  }
}

TEST_F(HighlevelAdapterDirectoriesTest, VirtualRootListsTheVolumes) {
  HighlevelAdapter* adapter = StartAdapter();
  Names names;
  std::string next;
  // Cursor and limit do not apply to the virtual root.
  ASSERT_EQ(ReadChunk(adapter, "/", "junk", 1, &names, &next), 0);
  ASSERT_EQ(names.size(), 4u);
  // The virtual root puts "." before "..", the reverse of the order in which a volume's service
  // lists them.
  EXPECT_EQ(names[0], ".");
  EXPECT_EQ(names[1], "..");
  // Compared as a set, so the order of the volumes is left open.
  EXPECT_EQ(std::set<std::string>(names.begin() + 2, names.end()),
            (std::set<std::string>{"alpha", "beta"}));
  EXPECT_EQ(next, "");
  // Refers into last_entries_ and is valid only until the next successful ReadChunk.
  const pbrpc::Stat& dot = last_entries_->entries(0).stbuf();
  EXPECT_EQ(dot.file_id(), 1);
  // 040000 is the directory type and 0777 gives all permissions to everyone.
  EXPECT_EQ(dot.posix_attrs().mode(), 040777u);
  EXPECT_EQ(dot.posix_attrs().owner(), "kelvane");
  for (int i = 2; i < 4; ++i) {
    const pbrpc::Stat& volume = last_entries_->entries(i).stbuf();
    EXPECT_EQ(volume.file_id(), 1);
    EXPECT_EQ(volume.posix_attrs().mode(), 040777u);
    EXPECT_EQ(volume.posix_attrs().owner(), "nobody");
    EXPECT_EQ(volume.posix_attrs().group(), "nobody");
  }
  std::vector<pbrpc::DirectoryEntry> entries;
  int64_t validity_ms = 0;
  // The same four entries come back without a path, together with the time in milliseconds for
  // which they may be kept.
  adapter->ReadDirVolumeList(&entries, &validity_ms);
  EXPECT_EQ(entries.size(), 4u);
  EXPECT_EQ(validity_ms, 10000);
}

// The root of a volume gets a synthetic ".." at offset 0, before the service's own entries.
TEST_F(HighlevelAdapterDirectoriesTest, HandleOfAVolumeRootHandsOutDotDotFirst) {
  for (const char* name : {"a", "b", "c"}) alpha()->CreateFile(kRoot, name);
  const int64_t dir = alpha()->MakeDirectory(kRoot, "d");
  alpha()->CreateFile(dir, "x");
  HighlevelAdapter* adapter = StartAdapter("", "", [](FuseOptions* options) {
    // A chunk of 2 spreads the service's six entries over three chunks, so the single read from
    // offset 3 below has to cross a chunk border between b and c.
    options->readdir_chunk_size_ = 2;
  });
  DirectoryHandle* handle = nullptr;
  ASSERT_EQ(adapter->opendir("/alpha", &handle), 0);
  ASSERT_NE(handle, nullptr);

  Filler first{3, {}};
  ASSERT_EQ(adapter->readdir("/alpha", 0, first.helper(), handle), 0);
  // The synthetic ".." takes offset 0 and moves the service's entries up by one: its own ".." is
  // at 1, "." at 2 and "a" at 3. That is why ".." shows up twice.
  EXPECT_EQ(first.taken, (Taken{{"..", 0}, {"..", 1}, {".", 2}}));
  Filler rest;
  ASSERT_EQ(adapter->readdir("/alpha", 3, rest.helper(), handle), 0);
  EXPECT_EQ(rest.taken, (Taken{{"a", 3}, {"b", 4}, {"c", 5}, {"d", 6}}));
  // Seeking back starts over.
  Filler again{2, {}};
  ASSERT_EQ(adapter->readdir("/alpha", 0, again.helper(), handle), 0);
  EXPECT_EQ(again.taken, (Taken{{"..", 0}, {"..", 1}}));
  // Chunks of the configured size.
  for (const pbrpc::ReaddirRequest& request : alpha()->readdir_requests()) {
    EXPECT_EQ(request.limit_directory_entries_count(), 2u);
  }
  EXPECT_EQ(adapter->releasedir(&handle), 0);
  EXPECT_EQ(handle, nullptr);

  // Other directories get no synthetic entry.
  ASSERT_EQ(adapter->opendir("/alpha/d", &handle), 0);
  Filler sub;
  ASSERT_EQ(adapter->readdir("/alpha/d", 0, sub.helper(), handle), 0);
  // Without the extra entry, offsets equal the service's own positions, so x is at 2 and not at 3.
  EXPECT_EQ(sub.taken, (Taken{{"..", 0}, {".", 1}, {"x", 2}}));
  EXPECT_EQ(adapter->releasedir(&handle), 0);
}

TEST_F(HighlevelAdapterDirectoriesTest, HandleOfTheVirtualRootListsTheVolumes) {
  HighlevelAdapter* adapter = StartAdapter();
  DirectoryHandle* handle = nullptr;
  ASSERT_EQ(adapter->opendir("/", &handle), 0);
  Filler filler;
  ASSERT_EQ(adapter->readdir("/", 0, filler.helper(), handle), 0);
  ASSERT_EQ(filler.taken.size(), 4u);
  // The listing starts with "." at offset 0 and has four entries in all, so the extra ".." of a
  // volume root is not added here.
  EXPECT_EQ(filler.taken[0], (std::pair<std::string, int64_t>{".", 0}));
  EXPECT_EQ(filler.taken[1], (std::pair<std::string, int64_t>{"..", 1}));
  EXPECT_EQ(std::set<std::string>({filler.taken[2].first, filler.taken[3].first}),
            (std::set<std::string>{"alpha", "beta"}));
  EXPECT_EQ(adapter->releasedir(&handle), 0);
}

TEST_F(HighlevelAdapterDirectoriesTest, PrefixedRootIsNotVirtual) {
  alpha()->CreateFile(alpha()->MakeDirectory(kRoot, "sub"), "x");
  // With the prefix, "/" means /alpha/sub, a real directory. Its listing therefore has the
  // service's order, ".." first, and shows x instead of the volume names.
  HighlevelAdapter* adapter = StartAdapter("", "/alpha/sub");
  Names names;
  std::string next;
  ASSERT_EQ(ReadChunk(adapter, "/", "", 10, &names, &next), 0);
  EXPECT_EQ(names, (Names{"..", ".", "x"}));
}

}  // namespace highlevel_adapter_directories_test
}  // namespace kelvane

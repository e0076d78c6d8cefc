/*
 * Exercises a cached directory listing kept as a sequence of name-ordered chunks and filled from
 * readdir answers. An answer is first checked for its cursor and the order of its names; one that
 * continues the listing where it ends becomes a further chunk, another accepted one replaces what
 * was cached, and a refused one empties the listing. Lookups return an EntryPointer that shares
 * ownership of its chunk, so an edit has to replace a chunk that a reader was handed instead of
 * changing it. Tests build a listing through Response, change it, and compare names and chunk
 * boundaries through LayoutOf.
 */
#include "volume/lowlevel_metadata_cache_dir_entries.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "volume/iteration_cursor.h"

namespace kelvane {
namespace lowlevel_metadata_cache_dir_entries_test {

using std::string_literals::operator""s;
using Listing = LowlevelMetadataCacheDirEntries;
using Layout = std::vector<std::vector<std::string>>;

// Goes into the cursors that Response builds. The listing tests look at the name part, which
// next_name() returns without the id.
constexpr int64_t kDirectoryId = 77;

// A readdir answer with the given names (file id of each: 1000 + its position) whose cursor
// continues at `next` (none when empty).
pbrpc::ReaddirResponse Response(const std::vector<std::string>& names,
                                const std::string& next = "") {
  pbrpc::ReaddirResponse response;
  for (size_t i = 0; i < names.size(); ++i) {
    auto* entry = response.add_entries();
    entry->set_name(names[i]);
    // Ids follow the position in the answer, not the name: in {"..", ".", "a"} the name "a" gets
    // 1002. Tests use this to tell which answer an entry came from.
    entry->mutable_stbuf()->set_file_id(1000 + static_cast<int64_t>(i));
    entry->set_snapshot_version(3);
  }
  // With an empty `next` the encoded cursor is the empty string, which marks the end of the
  // directory; a listing that starts at the beginning is then complete.
  response.set_iteration_cursor(ToNetworkIterationCursor(kDirectoryId, next));
  return response;
}

// Keeps one inner vector per chunk, so a comparison fails when the names are right but a split, a
// dropped chunk or an appended chunk went wrong.
Layout LayoutOf(const Listing& listing) {
  Layout layout;
  for (size_t i = 0; i < listing.chunk_count(); ++i) {
    std::vector<std::string> names;
    for (const auto& entry : listing.chunk(i).entries) names.push_back(entry.name);
    layout.push_back(names);
  }
  return layout;
}

// The name at a position, or nothing.
std::optional<std::string> NameAt(const Listing::EntryPointer& position) {
  // This check has to come first, since entry() on an empty position is fatal.
  if (position.empty()) return std::nullopt;
  return position.entry().name;
}

// [.., ., b, d] [f, h], continuing at "j", from the beginning.
Listing TwoChunkListing() {
  // EXPECT is used here because gtest's ASSERT macros return without a value and so do not compile
  // in a function that returns a Listing. The second answer is requested at "f", the name where
  // the first one ended, and so lands in a chunk of its own.
  Listing listing(false);
  EXPECT_TRUE(listing.UpdateDirEntries("", Response({"..", ".", "b", "d"}, "f")));
  EXPECT_TRUE(listing.UpdateDirEntries("f", Response({"f", "h"}, "j")));
  return listing;
}

// The order puts the empty name first, then "..", then ".", then the other names by their bytes.
// Only the exact names are special: "..a" is compared by bytes and comes after "-", because '.' is
// 0x2e and '-' is 0x2d.
TEST(DirectoryOrderTest, OrdersSpecialNamesThenBytes) {
  struct Case {
    std::string a;
    std::string b;
    bool signed_less;
    bool unsigned_less;
  } cases[] = {
      {"", "..", true, true},
      {"..", ".", true, true},
      {".", "-", true, true},
      {"-", "a", true, true},
      {"..", "", false, false},
      {".", "..", false, false},
      {"a", ".", false, false},
      {"ab", "abc", true, true},
      {"abc", "ab", false, false},
      {"a", "a", false, false},
      {"", "", false, false},
      // A leading UTF-8 byte: before ASCII when bytes are signed, after it when unsigned.
      {"\xc3\xa4", "a", true, false},
      {"z", "\xc3\xa4", false, true},
      {"\x80", "\xff", true, true},
      {"..a", "-", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("'" + c.a + "' vs '" + c.b + "'");
    EXPECT_EQ(DirectoryOrderLess(c.a, c.b, true), c.signed_less);
    EXPECT_EQ(DirectoryOrderLess(c.a, c.b, false), c.unsigned_less);
    // The table holds only the strict result; less-or-equal must differ from it just for equal
    // names, such as "a" with "a" or two empty names.
    EXPECT_EQ(DirectoryOrderLessEqual(c.a, c.b, true), c.signed_less || c.a == c.b);
    EXPECT_EQ(DirectoryOrderLessEqual(c.a, c.b, false), c.unsigned_less || c.a == c.b);
  }
}

TEST(CheckReaddirResponseTest, AcceptsSoundAnswers) {
  EXPECT_EQ(CheckReaddirResponse(Response({"..", ".", "a", "b"}, "c"), false), "");
  EXPECT_EQ(CheckReaddirResponse(Response({}), false), "");
  // As a signed byte 0xc3 is 195 - 256 = -61, below 'a' at 97, so this name leads in signed order.
  // Unsigned, 195 puts it last, as on the next line.
  EXPECT_EQ(CheckReaddirResponse(Response({"\xc3\xa4", "a"}), true), "");
  EXPECT_EQ(CheckReaddirResponse(Response({"a", "\xc3\xa4"}), false), "");
}

// Each answer is refused by the check and by a listing in the same order, which then forgets
// what it had cached.
TEST(CheckReaddirResponseTest, RefusesBrokenAnswers) {
  struct Case {
    const char* what;
    pbrpc::ReaddirResponse response;
    bool signed_order;
    // Part of the expected error text. It is searched for as a substring, so a case may give only
    // the telling end, such as the entry index.
    std::string reason;
  };
  std::vector<Case> cases;
  {
    pbrpc::ReaddirResponse r = Response({"a"});
    // Three bytes cannot even hold the eight-byte id. The entries of this answer are in order, so
    // the cursor alone causes the refusal.
    r.set_iteration_cursor("\x00\x01\x02"s);
    cases.push_back({"short cursor", r, false, "Invalid iteration cursor of 3 bytes"});
  }
  {
    pbrpc::ReaddirResponse r;
    // An answer without entries may not name a place to continue. The expected text shows the
    // cursor in hex: id 1 in eight bytes, then 61 for "a".
    r.set_iteration_cursor(ToNetworkIterationCursor(1, "a"));
    cases.push_back({"cursor on empty answer", r, false,
                     "Empty response but non-empty iteration cursor: 00 00 00 00 00 00 00 01 61"});
  }
  cases.push_back({"empty name", Response({"a", ""}), false, "Entry 1 has an empty name"});
  cases.push_back({"zero byte", Response({"\x00x"s}), false,
                   "Name of entry 0 starts with a zero byte: 00 78"});
  // The reason quotes both neighbours in hex, 63 for "c" and 62 for "b". The index is that of the
  // later entry, counted from 0.
  cases.push_back({"descending", Response({"a", "c", "b"}), false,
                   "Names not in strictly ascending unsigned order at entry 2: 63 then 62"});
  // Equal neighbours break the strict order, so a name may appear once per answer.
  cases.push_back({"duplicate", Response({"a", "a"}), true, "at entry 1"});
  // The same two names pass an unsigned check. The order the listing was created with decides, not
  // one derived from the answer.
  cases.push_back({"unsigned answer, signed listing", Response({"a", "\xc3\xa4"}), true,
                   "signed order at entry 1"});
  cases.push_back({"specials after names", Response({"a", ".."}), false, "at entry 1"});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string reason = CheckReaddirResponse(c.response, c.signed_order);
    EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;

    Listing listing(c.signed_order);
    // The good answer ends at "c" so that the bad one is requested as a proper continuation. The
    // checks below then show that a refusal also drops names cached earlier, along with the
    // continuation name and the mark for starting at the beginning.
    ASSERT_TRUE(listing.UpdateDirEntries("", Response({"..", ".", "b"}, "c")));
    EXPECT_FALSE(listing.UpdateDirEntries("c", c.response));
    EXPECT_TRUE(listing.empty());
    EXPECT_EQ(listing.next_name(), "");
    EXPECT_FALSE(listing.starts_at_beginning());
  }
}

TEST(DirEntriesTest, GrowsToACompleteListing) {
  Listing listing(false);
  EXPECT_TRUE(listing.empty());
  ASSERT_TRUE(listing.UpdateDirEntries("", Response({"..", ".", "a", "b"}, "c")));
  EXPECT_EQ(LayoutOf(listing), (Layout{{"..", ".", "a", "b"}}));
  EXPECT_EQ(listing.next_name(), "c");
  EXPECT_TRUE(listing.starts_at_beginning());
  EXPECT_FALSE(listing.IsComplete());
  // Index 2 is "a", the third name of the answer, hence 1000 + 2.
  EXPECT_EQ(listing.chunk(0).entries[2].file_id, file_id_t(1002));
  EXPECT_EQ(listing.chunk(0).entries[2].snapshot_version, 3);

  // The request matches next_name() and the first name lies beyond "b", so the answer is appended
  // as a second chunk and not merged into the first. Its empty cursor completes the listing.
  ASSERT_TRUE(listing.UpdateDirEntries("c", Response({"c", "d"})));
  EXPECT_EQ(LayoutOf(listing), (Layout{{"..", ".", "a", "b"}, {"c", "d"}}));
  EXPECT_EQ(listing.next_name(), "");
  EXPECT_TRUE(listing.IsComplete());
}

// The answer is built by hand because Response gives a stat to each entry. A missing stat is no
// ground for refusal; the name is kept with id 0.
TEST(DirEntriesTest, EntryWithoutStatHasFileIdZero) {
  pbrpc::ReaddirResponse response;
  response.add_entries()->set_name("..");
  Listing listing(false);
  ASSERT_TRUE(listing.UpdateDirEntries("", response));
  EXPECT_EQ(listing.chunk(0).entries[0].file_id, file_id_t(0));
}

// Any answer that does not continue the listing where it ends starts it anew.
TEST(DirEntriesTest, RestartsOnAnswersThatDoNotContinue) {
  // Matching the requested name is not enough to continue. In the last two cases "c" is what the
  // listing expects, but the answer begins with "b", which does not come after the last cached
  // "b", so the old chunk is dropped instead of holding a name twice.
  struct Case {
    const char* what;
    std::string requested;
    std::vector<std::string> names;
    bool starts_at_beginning;
  } cases[] = {
      {"a seek elsewhere", "x", {"x", "y"}, false},
      {"a new listing from the beginning", "", {"..", "."}, true},
      {"a continuation overlapping the cached names", "c", {"b", "c"}, false},
      {"a continuation repeating the last name", "c", {"b"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Listing listing(false);
    ASSERT_TRUE(listing.UpdateDirEntries("", Response({"..", ".", "a", "b"}, "c")));
    // The result is true although cached names are lost: false is kept for refused answers.
    ASSERT_TRUE(listing.UpdateDirEntries(c.requested, Response(c.names, "z")));
    EXPECT_EQ(LayoutOf(listing), Layout{c.names});
    EXPECT_EQ(listing.next_name(), "z");
    // Depends on the request alone: an empty requested name means the beginning, while a seek
    // leaves the names before it unknown.
    EXPECT_EQ(listing.starts_at_beginning(), c.starts_at_beginning);
  }

  // After a seek the listing cannot say what precedes its first name.
  Listing listing(false);
  ASSERT_TRUE(listing.UpdateDirEntries("", Response({"..", ".", "a", "b"}, "c")));
  ASSERT_TRUE(listing.UpdateDirEntries("x", Response({"x", "y"})));
  // Returning "x" here would claim that no name lies between "a" and "x", which a listing that
  // began at "x" cannot know.
  EXPECT_TRUE(listing.Find("a", Listing::kFirstNotBefore).empty());
  std::string next = "unchanged";
  EXPECT_TRUE(listing.GetDirEntries("", &next).empty());
  // A lookup at the first cached name itself is answered. `next` turning from "unchanged" to empty
  // shows that it was written and that the directory ends after this chunk.
  EXPECT_EQ(NameAt(listing.GetDirEntries("x", &next)), "x");
  EXPECT_EQ(next, "");
}

// An answer without entries is accepted, yet it does not count as a complete listing of an empty
// directory: even such a directory lists ".." and ".". The result is the same whether the request
// was a continuation or a new start.
TEST(DirEntriesTest, EmptyAnswerClears) {
  for (const std::string& requested : {"c"s, ""s}) {
    SCOPED_TRACE(requested);
    Listing listing(false);
    ASSERT_TRUE(listing.UpdateDirEntries("", Response({"..", ".", "a"}, "c")));
    EXPECT_TRUE(listing.UpdateDirEntries(requested, Response({})));
    EXPECT_TRUE(listing.empty());
    EXPECT_FALSE(listing.IsComplete());
    EXPECT_EQ(listing.next_name(), "");
  }
}

TEST(DirEntriesTest, InitializeEmptyMakesACompleteListing) {
  pbrpc::Stat parent;
  parent.set_file_id(1);
  parent.set_snapshot_version(4);
  pbrpc::Stat dir;
  dir.set_file_id(9);
  dir.set_snapshot_version(5);
  Listing listing(true);
  // Starts from a seeked, unfinished listing, so that completeness and the two names can only come
  // from InitializeEmpty, which has to discard "x" and the continuation "y".
  ASSERT_TRUE(listing.UpdateDirEntries("x", Response({"x"}, "y")));
  listing.InitializeEmpty(parent, dir);
  EXPECT_TRUE(listing.IsComplete());
  EXPECT_EQ(LayoutOf(listing), (Layout{{"..", "."}}));
  // The first argument describes the parent and supplies "..", the second the directory itself and
  // supplies ".". Swapping them would link the directory to the wrong ids.
  EXPECT_EQ(listing.chunk(0).entries[0].file_id, file_id_t(1));
  EXPECT_EQ(listing.chunk(0).entries[0].snapshot_version, 4);
  EXPECT_EQ(listing.chunk(0).entries[1].file_id, file_id_t(9));
  EXPECT_EQ(listing.chunk(0).entries[1].snapshot_version, 5);
}

TEST(DirEntriesTest, FindModes) {
  const Listing listing = TwoChunkListing();  // [.., ., b, d] [f, h] -> j
  // The modes differ in what they do without an exact match. For "e", which falls between the
  // chunks, kExactOrPrevious steps back to "d" in chunk 0 and kFirstNotBefore steps on to "f" in
  // chunk 1. kPrevious skips the name itself even when it is cached: "f" gives "d".
  struct Case {
    std::string name;
    Listing::FindMode mode;
    std::optional<std::string> found;
    // Index 0 also stands in the rows that find nothing, since an empty position has both indexes
    // at zero.
    int64_t chunk_index;
  } cases[] = {
      {"d", Listing::kExact, "d", 0},
      {"f", Listing::kExact, "f", 1},
      {"..", Listing::kExact, "..", 0},
      {"c", Listing::kExact, std::nullopt, 0},
      {"z", Listing::kExact, std::nullopt, 0},
      {"", Listing::kExact, std::nullopt, 0},
      {"h", Listing::kExactOrPrevious, "h", 1},
      {"c", Listing::kExactOrPrevious, "b", 0},
      {"e", Listing::kExactOrPrevious, "d", 0},
      {"z", Listing::kExactOrPrevious, "h", 1},
      {"", Listing::kExactOrPrevious, std::nullopt, 0},
      {"d", Listing::kPrevious, "b", 0},
      {"f", Listing::kPrevious, "d", 0},
      {"g", Listing::kPrevious, "f", 1},
      {".", Listing::kPrevious, "..", 0},
      {"..", Listing::kPrevious, std::nullopt, 0},
      {"", Listing::kFirstNotBefore, "..", 0},
      {"c", Listing::kFirstNotBefore, "d", 0},
      {"d", Listing::kFirstNotBefore, "d", 0},
      {"e", Listing::kFirstNotBefore, "f", 1},
      {"g", Listing::kFirstNotBefore, "h", 1},
      {"i", Listing::kFirstNotBefore, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("'" + c.name + "' mode " + std::to_string(c.mode));
    const auto position = listing.Find(c.name, c.mode);
    EXPECT_EQ(NameAt(position), c.found);
    if (position.empty()) {
      EXPECT_EQ(position.chunk_index, 0);
      EXPECT_EQ(position.index_in_chunk, 0);
    } else {
      EXPECT_EQ(position.chunk_index, c.chunk_index);
      // Comparing addresses shows that the position shares the listing's own chunk and does not
      // carry a copy.
      EXPECT_EQ(position.chunk.get(), &listing.chunk(static_cast<size_t>(c.chunk_index)));
    }
  }
}

// A name starting with a zero byte is a cursor mistaken for a name: it finds nothing.
TEST(DirEntriesTest, ZeroByteNameFindsNothing) {
  const Listing listing = TwoChunkListing();
  for (const auto mode : {Listing::kExact, Listing::kExactOrPrevious, Listing::kPrevious,
                          Listing::kFirstNotBefore}) {
    EXPECT_TRUE(listing.Find("\x00"s, mode).empty()) << mode;
    EXPECT_TRUE(listing.Find("\x00zz"s, mode).empty()) << mode;
  }
  std::string next;
  EXPECT_TRUE(listing.GetDirEntries("\x00"s, &next).empty());
}

TEST(DirEntriesTest, FindOnEmptyListingFindsNothing) {
  const Listing listing(false);
  for (const auto mode : {Listing::kExact, Listing::kExactOrPrevious, Listing::kPrevious,
                          Listing::kFirstNotBefore}) {
    EXPECT_TRUE(listing.Find("a", mode).empty()) << mode;
  }
}

// GetDirEntries finds the first name not before the requested one and sets `next` to where the
// reader goes on after that chunk: the first name of the following chunk, or the continuation
// after the last. For "c" that is "d" at index 3 with next "f"; for "e" it is "f" with next "j".
TEST(DirEntriesTest, GetDirEntriesAcrossChunks) {
  Listing listing = TwoChunkListing();  // [.., ., b, d] [f, h] -> j
  struct Case {
    std::string name;
    std::optional<std::string> found;
    int64_t index_in_chunk;
    // "unchanged" is the value set before the call; a lookup that finds nothing leaves it alone.
    std::string next;
  } cases[] = {
      {"", "..", 0, "f"},
      {"c", "d", 3, "f"},
      {"e", "f", 0, "j"},
      {"h", "h", 1, "j"},
      {"i", std::nullopt, 0, "unchanged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string next = "unchanged";
    const auto position = listing.GetDirEntries(c.name, &next);
    EXPECT_EQ(NameAt(position), c.found);
    EXPECT_EQ(position.index_in_chunk, c.index_in_chunk);
    EXPECT_EQ(next, c.next);
  }

  // Before this answer "i" found nothing, as the names after "h" were not read up to a cached one.
  // With "j" cached as the last name, "i" resolves to it and `next` becomes empty.
  ASSERT_TRUE(listing.UpdateDirEntries("j", Response({"j"})));
  std::string next = "unchanged";
  EXPECT_EQ(NameAt(listing.GetDirEntries("i", &next)), "j");
  EXPECT_EQ(next, "");
}

// A name goes in after the last cached name that precedes it, so "e" joins the chunk ending in
// "d", not the one starting with "f". From the continuation "j" on the listing knows nothing yet,
// and names there are left for the answer that will read that part.
TEST(DirEntriesTest, AddEntry) {
  struct Case {
    const char* what;
    std::string name;
    Layout layout;
  } cases[] = {
      {"inserts after its predecessor", "b2", {{"..", ".", "b", "b2", "d"}, {"f", "h"}}},
      {"inserts at the end of a chunk", "e", {{"..", ".", "b", "d", "e"}, {"f", "h"}}},
      {"inserts into the last chunk", "i", {{"..", ".", "b", "d"}, {"f", "h", "i"}}},
      {"ignores names at the continuation", "j", {{"..", ".", "b", "d"}, {"f", "h"}}},
      {"ignores names beyond the continuation", "zz", {{"..", ".", "b", "d"}, {"f", "h"}}},
      {"ignores a zero-byte name", "\x00q"s, {{"..", ".", "b", "d"}, {"f", "h"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Listing listing = TwoChunkListing();
    // The limit of 100 is far above the chunk sizes here, so a changed layout comes from the
    // insertion and not from a split.
    listing.AddEntry(CachedDirEntry{file_id_t(5), 0, c.name}, 100);
    EXPECT_EQ(LayoutOf(listing), c.layout);
  }

  // Before the first cached name of a listing that does not start at the beginning.
  Listing seeked(false);
  ASSERT_TRUE(seeked.UpdateDirEntries("m", Response({"m", "n"})));
  // "a" has no cached predecessor, and this listing began at "m". Inserting it would suggest that
  // nothing lies between "a" and "m".
  seeked.AddEntry(CachedDirEntry{file_id_t(5), 0, "a"}, 100);
  EXPECT_EQ(LayoutOf(seeked), (Layout{{"m", "n"}}));
  // Past the end of a complete listing.
  seeked.AddEntry(CachedDirEntry{file_id_t(5), 0, "zz"}, 100);
  EXPECT_EQ(LayoutOf(seeked), (Layout{{"m", "n", "zz"}}));
}

// Adding a cached name again must give the entry its new id and version without a second copy of
// the name. The lone "c" matters because taking it out for the replacement leaves its chunk
// without entries for a moment.
TEST(DirEntriesTest, AddEntryReplacesAnExistingName) {
  Listing listing(false);
  ASSERT_TRUE(listing.UpdateDirEntries("", Response({"..", ".", "a"}, "c")));
  ASSERT_TRUE(listing.UpdateDirEntries("c", Response({"c"}, "e")));
  for (const std::string& name : {"a"s, "c"s}) {  // "c" is alone in its chunk
    SCOPED_TRACE(name);
    listing.AddEntry(CachedDirEntry{file_id_t(42), 8, name}, 100);
    const auto position = listing.FindExact(name);
    ASSERT_FALSE(position.empty());
    EXPECT_EQ(position.entry().file_id, file_id_t(42));
    EXPECT_EQ(position.entry().snapshot_version, 8);
  }
  EXPECT_EQ(LayoutOf(listing), (Layout{{"..", ".", "a"}, {"c"}}));
}

// A chunk is split once when an insertion takes it past the limit. Five names with a limit of 4
// split at 5 / 2 = 2 into two and three; with a limit of 5 they stay together.
TEST(DirEntriesTest, SplitsChunksBeyondMaxChunk) {
  struct Case {
    int64_t max_chunk;
    Layout layout;
  } cases[] = {
      {4, {{"..", "."}, {"a", "b", "c"}}},
      {5, {{"..", ".", "a", "b", "c"}}},
      {1, {{"..", "."}, {"a", "b", "c"}}},  // a split only halves the grown chunk
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max_chunk);
    Listing listing(false);
    ASSERT_TRUE(listing.UpdateDirEntries("", Response({"..", ".", "a", "c"})));
    listing.AddEntry(CachedDirEntry{file_id_t(5), 0, "b"}, c.max_chunk);
    EXPECT_EQ(LayoutOf(listing), c.layout);
    // Splitting only moves chunk boundaries and must not touch the mark for the beginning or the
    // end.
    EXPECT_TRUE(listing.IsComplete());
  }

  // Repeated insertions keep every chunk within the limit and the names in order.
  Listing listing(false);
  ASSERT_TRUE(listing.UpdateDirEntries("", Response({"..", "."})));
  std::vector<std::string> expected = {"..", "."};
  // With a limit of 3, "aaa" makes three entries and "bbb" makes four, which split into two and
  // two. One halving per insertion is thus enough to stay within the limit when the chunk was
  // within it before.
  for (char c = 'a'; c <= 'z'; ++c) {
    const std::string name(3, c);
    listing.AddEntry(CachedDirEntry{file_id_t(5), 0, name}, 3);
    expected.push_back(name);
  }
  std::vector<std::string> names;
  for (const auto& chunk : LayoutOf(listing)) {
    EXPECT_LE(chunk.size(), 3u);
    EXPECT_FALSE(chunk.empty());
    names.insert(names.end(), chunk.begin(), chunk.end());
  }
  EXPECT_EQ(names, expected);
  // Looks up each name again, because a wrong boundary between chunks can hide a name from the
  // search even when a plain walk still shows it.
  for (const auto& name : expected) EXPECT_EQ(NameAt(listing.FindExact(name)), name);
}

// Taking out the only entry of a chunk removes the chunk as well, since a chunk without entries
// breaks first_filename(). Names that are not cached change nothing.
TEST(DirEntriesTest, RemoveEntry) {
  struct Case {
    const char* what;
    std::string name;
    Layout layout;
  } cases[] = {
      {"from a chunk", "b", {{"..", "."}, {"c"}, {"d", "e"}}},
      {"the only entry of a middle chunk", "c", {{"..", ".", "b"}, {"d", "e"}}},
      {"the last entry", "e", {{"..", ".", "b"}, {"c"}, {"d"}}},
      {"an unknown name", "cc", {{"..", ".", "b"}, {"c"}, {"d", "e"}}},
      {"a zero-byte name", "\x00"s, {{"..", ".", "b"}, {"c"}, {"d", "e"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Listing listing(false);
    ASSERT_TRUE(listing.UpdateDirEntries("", Response({"..", ".", "b"}, "c")));
    ASSERT_TRUE(listing.UpdateDirEntries("c", Response({"c"}, "d")));
    ASSERT_TRUE(listing.UpdateDirEntries("d", Response({"d", "e"})));
    listing.RemoveEntry(c.name);
    EXPECT_EQ(LayoutOf(listing), c.layout);
    // Removal leaves the ends of the listing alone, even when its last name goes.
    EXPECT_TRUE(listing.IsComplete());
  }
}

// A reader that took a chunk keeps its entries while the listing changes; without a reader the
// listing changes the chunk itself.
TEST(DirEntriesTest, ReadersKeepTheirChunk) {
  using Change = void (*)(Listing*);
  struct Case {
    const char* what;
    Change change;
    std::vector<std::string> listing_first_chunk;
    int64_t listing_b_file_id;  // 0: "b" is gone
  } cases[] = {
      {"insert", [](Listing* l) { l->AddEntry(CachedDirEntry{file_id_t(5), 0, "c"}, 100); },
       {"..", ".", "b", "c", "d"}, 1002},
      {"insert with split",
       [](Listing* l) { l->AddEntry(CachedDirEntry{file_id_t(5), 0, "c"}, 4); },
       {"..", "."}, 1002},
      {"remove", [](Listing* l) { l->RemoveEntry("b"); }, {"..", ".", "d"}, 0},
      {"replace", [](Listing* l) { l->AddEntry(CachedDirEntry{file_id_t(5), 0, "b"}, 100); },
       {"..", ".", "b", "d"}, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Listing listing(false);
    ASSERT_TRUE(listing.UpdateDirEntries("", Response({"..", ".", "b", "d"})));
    std::string next;
    // The position holds a shared pointer to the chunk for the rest of the loop body, across the
    // change below.
    const auto reader = listing.GetDirEntries("", &next);
    ASSERT_FALSE(reader.empty());
    c.change(&listing);
    std::vector<std::string> reader_sees;
    for (const auto& entry : reader.chunk->entries) reader_sees.push_back(entry.name);
    EXPECT_EQ(reader_sees, (std::vector<std::string>{"..", ".", "b", "d"}));
    // Matters most for "replace": the layout stays the same there, so the reader's old id 1002
    // beside the new id 5 shows that the entry was not overwritten.
    EXPECT_EQ(reader.chunk->entries[2].file_id, file_id_t(1002));
    EXPECT_NE(&listing.chunk(0), reader.chunk.get());
    // Only the first chunk is compared. In the split case "b" has moved to the second one, and the
    // search below still has to find it.
    EXPECT_EQ(LayoutOf(listing)[0], c.listing_first_chunk);
    const auto b = listing.FindExact("b");
    EXPECT_EQ(b.empty() ? 0 : b.entry().file_id.get(), c.listing_b_file_id);
  }

  // Nobody holds the chunk: it is edited in place.
  Listing listing(false);
  ASSERT_TRUE(listing.UpdateDirEntries("", Response({"..", ".", "b", "d"})));
  // A raw address takes no share in the chunk, so noting it does not make the listing see a
  // reader.
  const CachedReaddirChunk* before = &listing.chunk(0);
  listing.AddEntry(CachedDirEntry{file_id_t(5), 0, "c"}, 100);
  listing.RemoveEntry("b");
  listing.AddEntry(CachedDirEntry{file_id_t(6), 0, "d"}, 100);
  EXPECT_EQ(&listing.chunk(0), before);
  EXPECT_EQ(LayoutOf(listing), (Layout{{"..", ".", "c", "d"}}));

  // A reader that was handed the chunk and has let it go may still be reading on another
  // thread as far as the memory model goes: the chunk is replaced, once, not edited.
  {
    // The returned position dies at the end of the statement, so by the next edit the listing is
    // the sole owner again. Having been handed out once is what counts, not the current number of
    // owners.
    std::string next;
    ASSERT_FALSE(listing.GetDirEntries("", &next).empty());
  }
  listing.AddEntry(CachedDirEntry{file_id_t(7), 0, "e"}, 100);
  const CachedReaddirChunk* copy = &listing.chunk(0);
  EXPECT_NE(copy, before);
  // The copy made for "e" has not been given to a reader, so this second edit works in place
  // again. Without that, one past read would make each later edit copy the chunk.
  listing.RemoveEntry("c");
  EXPECT_EQ(&listing.chunk(0), copy);
  EXPECT_EQ(LayoutOf(listing), (Layout{{"..", ".", "d", "e"}}));
}

TEST(DirEntriesTest, ChunkBuildingBlocks) {
  Listing listing(false);
  ASSERT_TRUE(listing.UpdateDirEntries("", Response({"..", ".", "a", "b", "c"})));

  // Removing a range copies while the position is not the chunk's only holder.
  auto position = listing.FindExact(".");
  auto held = position.chunk;
  auto cut = Listing::GetChunkWithRangeRemoved(position, 2);
  EXPECT_NE(cut.get(), held.get());
  EXPECT_EQ(held->entries.size(), 5u);
  ASSERT_EQ(cut->entries.size(), 3u);
  EXPECT_EQ(cut->entries[1].name, "b");
  // Removing nothing hands back the same chunk without a copy.
  EXPECT_EQ(Listing::GetChunkWithRangeRemoved(position, 0), held);

  held.reset();
  cut.reset();
  position = listing.FindExact("b");
  // "b" is at index 3 of five, so a count of 2 reaches exactly to the end of the chunk.
  listing.RemoveRangeFromChunk(&position, 2);
  EXPECT_EQ(LayoutOf(listing), (Layout{{"..", ".", "a"}}));

  // The last two arguments are the chunk and the index inside it. The caller picks the place and
  // must keep the order: "0" is 0x30 and belongs before "a" at 0x61.
  listing.AddEntryToChunk(CachedDirEntry{file_id_t(1), 0, "0"}, 100, 0, 2);
  EXPECT_EQ(LayoutOf(listing), (Layout{{"..", ".", "0", "a"}}));
}

TEST(DirEntriesDeathTest, BrokenInvariantsAreFatal) {
  EXPECT_DEATH((void)CachedReaddirChunk().first_filename(),
               "Assertion has failed !entries.empty\\(\\): CachedDirEntry entries should never "
               "be empty");
  EXPECT_DEATH((void)Listing::EntryPointer().entry(), "Assertion has failed chunk != nullptr");
  Listing listing(false);
  ASSERT_TRUE(listing.UpdateDirEntries("", Response({"..", "."})));
  // "." has index 1 of two entries, so 2 is the first index out of range.
  auto position = listing.FindExact(".");
  position.index_in_chunk = 2;
  EXPECT_DEATH((void)position.entry(),
               "Assertion has failed index_in_chunk < chunk->entries.size\\(\\): 2");
  // The listing has a single chunk, which makes chunk index 1 the first invalid one.
  EXPECT_DEATH(listing.AddEntryToChunk(CachedDirEntry{file_id_t(1), 0, "x"}, 10, 1, 0),
               "Assertion has failed chunk_index < chunks_.size\\(\\)");
}

}  // namespace lowlevel_metadata_cache_dir_entries_test
}  // namespace kelvane

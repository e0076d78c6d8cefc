// Randomized consistency of the metadata cache with the namespace of the stand-in metadata
// service. A small driver plays the inode operations of one client: it asks the cache first
// (Lookup, GetStat, GetDirEntries), on a miss calls the service through the real RPC client,
// and feeds each answer back in the order the inode operations use. Between its operations
// the clock moves, the cleanup runs and "another host" changes the namespace directly.
//
// The rule checked: every answer the cache gives itself (a hit, an ENOENT, a served listing)
// agrees with the namespace, except within the larger of the two TTLs after another host's
// last change, when it may still show the namespace from before. A disagreement names the
// seed and the tail of the operation history.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/kelvane_exception.h"
#include "net/scoped_global_buffer_pool.h"
#include "standin/metadata_service.h"
#include "standin/metadata_service_client.h"
#include "standin/rpc_server.h"
#include "testing/recording_timer_executor.h"
#include "threads/timer_executor.h"
#include "time/clock.h"
#include "volume/iteration_cursor.h"
#include "volume/lowlevel_metadata_cache.h"
#include "volume/metadata_cache_options.h"

namespace kelvane {
namespace metadata_cache_consistency_test {

using standin::MetadataService;

constexpr int64_t kRoot = MetadataService::kRootId;
// The multiplication is done in 64 bits; the product would not fit a 32-bit integer.
constexpr int64_t kStartMs = int64_t{1700000000} * 1000;
constexpr uint32_t kChunk = 4;  // entries per readdir answer and per cached chunk
const char* const kUser = "alice";
// The pool is small so that operations often meet on the same name. "a" is a prefix of "ab", and
// the last name has bytes above 0x7F, which sort before the ASCII letters when chars are compared
// as signed and after them when unsigned.
const std::vector<std::string> kNames = {"a", "b", "c", "d", "e", "ab", "x#1", "\xC3\xA4"};

// Sets a global constant for the scope.
template <typename T>
class ScopedConstant {
 public:
  // The previous value is read before Set replaces it, and the destructor puts it back.
  ScopedConstant(GlobalConstant<T>* constant, T value)
      : constant_(constant), previous_(constant->Get()) {
    constant->Set(value);
  }
  ~ScopedConstant() { constant_->Set(previous_); }
  // A copy would restore the constant a second time, possibly after someone else had set it.
  ScopedConstant(const ScopedConstant&) = delete;
  ScopedConstant& operator=(const ScopedConstant&) = delete;

 private:
  GlobalConstant<T>* const constant_;
  const T previous_;
};

// The mode holds permissions too, so the type bits are masked out before comparing: 040755 &
// S_IFMT gives 040000, a directory.
bool IsDirectory(const pbrpc::Stat& stat) {
  return (stat.posix_attrs().mode() & S_IFMT) == S_IFDIR;
}

// Makes names readable in messages by showing bytes outside printable ASCII in hex: the bytes C3
// A4 become '\xc3\xa4'. The quotes keep an empty name, as an empty cursor is, visible.
std::string Printable(const std::string& name) {
  std::string out;
  // The loop variable is unsigned on purpose: as a signed char, a byte such as 0xC3 would be
  // negative and c >> 4 would index outside the table.
  for (unsigned char c : name) {
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      static const char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return "'" + out + "'";
}

// What one seed's run is made of.
struct RunSettings {
  uint64_t seed = 0;
  int operations = 0;
  int64_t max_entries = 100000;
  int64_t ttl_ms = 10000;
  int64_t negative_ttl_ms = 10000;
  // Not read by the driver. The seed loop copies it into the global constant before it builds the
  // driver, so a driver made from default settings runs with whatever that constant holds.
  bool interhost_consistency = true;
};

// Plays one client against the stand-in; see the file comment.
class ConsistencyDriver {
 public:
  explicit ConsistencyDriver(const RunSettings& settings)
      : settings_(settings),
        rng_(settings.seed),
        cache_("volume-1", settings.max_entries, settings.ttl_ms) {
    // The constructor takes only the entry limit and the positive TTL; the negative TTL can be set
    // only through the volume configuration.
    pbrpc::FileMetadataCacheConfiguration configuration;
    configuration.set_negative_cache_ttl_ms(static_cast<int32_t>(settings.negative_ttl_ms));
    cache_.UpdateVolumeConfiguration(configuration);
  }

  // Runs the operations; false after the first disagreement (reported as a test failure).
  bool Run() {
    // The step is a member and not a local because Note and Disagree print it.
    for (step_ = 0; step_ < settings_.operations; ++step_) {
      // The bounds are running totals in percent: 18 lookups, 10 getattrs, 10 listings, 12
      // creates, 8 mkdirs, 6 unlinks, 5 rmdirs, 8 renames, 5 changes by another host, 15 clock
      // steps, and 3 cleanups for 97 to 99. Changing one bound shifts the share of its neighbour,
      // and a changed sequence of draws turns a known seed into a different run.
      const int dice = Uniform(0, 99);
      if (dice < 18) {
        DoLookup();
      } else if (dice < 28) {
        DoGetAttr();
      } else if (dice < 38) {
        DoReaddir();
      } else if (dice < 50) {
        DoCreate();
      } else if (dice < 58) {
        DoMkdir();
      } else if (dice < 64) {
        DoUnlink();
      } else if (dice < 69) {
        DoRmdir();
      } else if (dice < 77) {
        DoRename();
      } else if (dice < 82) {
        DoForeignChange();
      } else if (dice < 97) {
        AdvanceClock();
      } else {
        Note("cleanup");
        cache_.PerformPeriodicCleanup();
      }
      // Stops at the first real disagreement; later answers could go wrong merely as its
      // consequence and bury the useful history.
      if (failed_) return false;
    }
    return true;
  }

  // Hits and service answers seen, for the run's summary.
  std::string Summary() const {
    std::ostringstream out;
    out << "lookup hits " << lookup_hits_ << ", cached ENOENT " << cached_enoent_ << ", stat hits "
        << stat_hits_ << ", served listing chunks " << served_chunks_ << ", service calls "
        << service_.total_calls();
    return out.str();
  }
  bool failed() const { return failed_; }
  int64_t lookup_hits() const { return lookup_hits_; }
  int64_t cached_enoent() const { return cached_enoent_; }
  int64_t stat_hits() const { return stat_hits_; }
  int64_t served_chunks() const { return served_chunks_; }

 private:
  struct Node {
    int64_t id = 0;
    int64_t parent = 0;
    std::string name;
    bool directory = false;
  };

  // ---- Randomness and the namespace as it is ----

  int Uniform(int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng_); }
  // The list must not be empty, or the upper bound would be -1 and the distribution's range
  // invalid. The result refers into the list, so with a temporary list the caller has to copy what
  // it needs within the same expression.
  template <typename T>
  const T& Pick(const std::vector<T>& items) {
    return items[static_cast<size_t>(Uniform(0, static_cast<int>(items.size()) - 1))];
  }

  // Every file and directory below the root, the root first.
  std::vector<Node> Walk() const {
    // Breadth-first walk on the service object itself, bypassing RPC client and cache, so it gives
    // the truth and does not disturb what is being checked.
    std::vector<Node> nodes = {{kRoot, 0, "", true}};
    // The vector grows during the loop. Indexing stays valid when push_back reallocates; an
    // iterator or a range-for would not.
    for (size_t i = 0; i < nodes.size(); ++i) {
      if (!nodes[i].directory) continue;
      for (const auto& [name, id] : service_.List(nodes[i].id)) {
        // Following "." would add the directory below itself again and again, and the walk would
        // not end.
        if (name == "." || name == "..") continue;
        const std::optional<pbrpc::Stat> stat = service_.GetStat(id);
        nodes.push_back({id, nodes[i].id, name, stat.has_value() && IsDirectory(*stat)});
      }
    }
    return nodes;
  }
  // Has at least the root in it, so Pick can be used on the result without a check.
  std::vector<Node> Directories() const {
    std::vector<Node> directories;
    for (const Node& node : Walk()) {
      if (node.directory) directories.push_back(node);
    }
    return directories;
  }
  // A directory and a name in it: mostly one that exists there, else one from the pool.
  std::pair<int64_t, std::string> PickName(bool existing_only = false) {
    const std::vector<Node> nodes = Walk();
    // Skips the root, which Walk puts first and which has no name to operate on.
    std::vector<Node> named(nodes.begin() + 1, nodes.end());
    // Six of ten draws (0 to 5) take an existing name. If nothing exists below the root, even
    // existing_only falls through to a pool name, which the service then has to refuse. A pool
    // name may also happen to exist in the chosen directory.
    if (!named.empty() && (existing_only || Uniform(0, 9) < 6)) {
      const Node& node = Pick(named);
      return {node.parent, node.name};
    }
    std::vector<Node> directories;
    for (const Node& node : nodes) {
      if (node.directory) directories.push_back(node);
    }
    return {Pick(directories).id, Pick(kNames)};
  }

  int64_t NowMs() const { return Clock::Get()->GetRealtimeCoarseMillis(); }
  // Another host changed the namespace recently enough for cached answers to be stale.
  bool StaleAllowed() const {
    // The larger TTL counts because a stale answer may be a positive or a negative one. With a
    // change at t=5000 ms and TTLs of 10000 and 3000, stale answers are tolerated up to and
    // including t=15000.
    return NowMs() <=
           last_foreign_change_ms_ + std::max(settings_.ttl_ms, settings_.negative_ttl_ms);
  }

  // ---- History and verdicts ----

  void Note(const std::string& text) {
    std::ostringstream line;
    line << "#" << step_ << " t=" << (NowMs() - kStartMs) << "ms " << text;
    history_.push_back(line.str());
    // Keeps the last 40 lines, enough to see what led to a failure without printing a run of 2000
    // operations.
    if (history_.size() > 40) history_.pop_front();
  }
  // Records a cache answer that disagrees with the namespace, unless staleness is allowed.
  void Disagree(const std::string& what) {
    // Tolerated staleness is written to the history only and leaves failed_ alone. Since the call
    // returns normally either way, a caller that cannot go on must return by itself.
    if (StaleAllowed()) {
      Note("  stale (allowed): " + what);
      return;
    }
    std::ostringstream out;
    out << "seed " << settings_.seed << ", operation #" << step_ << ": " << what << "\n";
    // Until another host changes something, the time lies far below the start, and this part is
    // left out.
    if (last_foreign_change_ms_ > kStartMs) {
      out << "last change by another host at t=" << (last_foreign_change_ms_ - kStartMs) << "ms; ";
    }
    out << "history tail:\n";
    for (const std::string& line : history_) out << "  " << line << "\n";
    ADD_FAILURE() << out.str();
    failed_ = true;
  }
  // A stat the cache gave for `id` against the namespace.
  void CheckStat(const std::string& what, int64_t id, const pbrpc::Stat& cached) {
    // Checks from the most basic property to the finest: the id, the existence, the file type,
    // then the link count. Sizes, times and permissions are not compared, so a stale one goes
    // unnoticed here, and neither are the link counts of directories.
    const std::optional<pbrpc::Stat> truth = service_.GetStat(id);
    if (cached.file_id() != id) {
      Disagree(what + ": stat of id " + std::to_string(cached.file_id()) + " for id " +
               std::to_string(id));
    } else if (!truth.has_value()) {
      // A file this client unlinked answers with no link left.
      if (cached.posix_attrs().nlinks() != 0)
        Disagree(what + ": id " + std::to_string(id) + " no longer exists");
    } else if (IsDirectory(*truth) != IsDirectory(cached)) {
      Disagree(what + ": wrong file type for id " + std::to_string(id));
    } else if (!IsDirectory(*truth) &&
               truth->posix_attrs().nlinks() != cached.posix_attrs().nlinks()) {
      Disagree(what + ": link count " + std::to_string(cached.posix_attrs().nlinks()) + " for id " +
               std::to_string(id) + ", service " + std::to_string(truth->posix_attrs().nlinks()));
    }
  }

  // ---- The inode operations ----

  void DoLookup() {
    // Not const, because the name may be replaced on the next line: one lookup in twenty asks for
    // "." or "..", which the name pool does not contain.
    auto [parent, name] = PickName();
    if (Uniform(0, 19) == 0) name = Uniform(0, 1) == 0 ? "." : "..";
    Lookup(parent, name);
  }
  void DoGetAttr() {
    // One time in five, once there are such ids, asks for a file that is gone, to see whether the
    // cache still presents it as existing.
    if (!removed_ids_.empty() && Uniform(0, 4) == 0) {
      GetAttr(Pick(removed_ids_));
    } else {
      // The temporary vector lives until the end of the full expression, and the id is passed by
      // value, so nothing refers to it afterwards.
      GetAttr(Pick(Walk()).id);
    }
  }
  void DoReaddir() { Readdir(Pick(Directories()).id); }
  void DoCreate() {
    const auto [parent, name] = PickName();
    Create(parent, name, Uniform(0, 1) == 0);
  }
  void DoMkdir() {
    const auto [parent, name] = PickName();
    Mkdir(parent, name);
  }
  void DoUnlink() {
    // The name may belong to a directory, just as DoRmdir may meet a file. The service decides,
    // and a refusal is noted as an ordinary result.
    const auto [parent, name] = PickName(/*existing_only=*/true);
    Unlink(parent, name);
  }
  void DoRmdir() {
    const auto [parent, name] = PickName(/*existing_only=*/true);
    Rmdir(parent, name);
  }
  void DoRename() {
    const auto [parent, name] = PickName(/*existing_only=*/true);
    // Chosen independently of the source, so the target may exist, be of another type, lie below
    // the source or be the source itself; Rename skips the last case.
    const auto [new_parent, new_name] = PickName();
    Rename(parent, name, new_parent, new_name);
  }

 public:
  // ---- The inode operations, each checking what the cache answers itself ----

  void Lookup(int64_t parent, const std::string& name) {
    const std::string what = "lookup(" + std::to_string(parent) + ", " + Printable(name) + ")";
    // Taken directly from the service before the cache is asked. The driver is the only one making
    // changes, and it does one thing at a time, so the value still holds when the answer is
    // compared.
    const std::optional<int64_t> truth = service_.Lookup(parent, name);
    pbrpc::Stat stat;
    int32_t remaining_s = 0;
    try {
      // There are three outcomes: true is a hit, false a miss that goes on to the service, and an
      // exception a cached negative answer. The first two return paths end here because a cached
      // answer must not be followed by a service call.
      if (cache_.Lookup(kUser, "", 0, file_id_t{parent}, name, &stat, false, true, true,
                        &remaining_s)) {
        ++lookup_hits_;
        Note(what + " -> cached " + std::to_string(stat.file_id()));
        if (!truth.has_value()) {
          Disagree(what + ": cache answered id " + std::to_string(stat.file_id()) +
                   ", the name does not exist");
        } else if (*truth != stat.file_id()) {
          Disagree(what + ": cache answered id " + std::to_string(stat.file_id()) +
                   ", the name refers to " + std::to_string(*truth));
        } else {
          // Only when the name leads to the right id is the stat worth comparing.
          CheckStat(what, *truth, stat);
        }
        return;
      }
    } catch (const PosixErrorException& e) {
      ++cached_enoent_;
      Note(what + " -> cached ENOENT (" + e.what() + ")");
      if (e.posix_errno() != ENOENT) {
        Disagree(what + ": cache raised " + e.what());
      } else if (truth.has_value()) {
        Disagree(what + ": cache answered ENOENT, the name refers to " + std::to_string(*truth));
      }
      return;
    }
    pbrpc::StatFilter filter;
    filter.set_exclude_xattrs(true);
    filter.set_exclude_acl(true);
    try {
      const pbrpc::Stat answer = client_.Lookup(parent, name, filter);
      Note(what + " -> service " + std::to_string(answer.file_id()));
      cache_.AddLookupResult(kUser, "", 0, file_id_t{answer.file_id()}, file_id_t{parent}, name,
                             answer, false, 0, false, true, true, 0);
    } catch (const PosixErrorException& e) {
      Note(what + " -> service errno " + std::to_string(e.posix_errno()));
      // Only ENOENT says that the name is absent. Other errors leave the cache as it was.
      if (e.posix_errno() == ENOENT) cache_.AddNegativeDirEntry(kUser, 0, file_id_t{parent}, name);
    }
  }

  void GetAttr(int64_t id) {
    const std::string what = "getattr(" + std::to_string(id) + ")";
    pbrpc::Stat stat;
    int32_t remaining_s = 0;
    file_id_t latest{0};
    if (cache_.GetStat(kUser, "", 0, file_id_t{id}, &stat, false, true, true, &remaining_s,
                       &latest)) {
      ++stat_hits_;
      Note(what + " -> cached");
      CheckStat(what, id, stat);
      return;
    }
    pbrpc::StatFilter filter;
    filter.set_exclude_xattrs(true);
    filter.set_exclude_acl(true);
    try {
      const pbrpc::Stat answer = client_.GetAttr(id, filter);
      Note(what + " -> service");
      // Stored under the id in the answer, which need not be the one asked for. If they differ,
      // the entry of the requested id is invalidated, so it does not keep answering with old data.
      cache_.AddStat(kUser, "", 0, file_id_t{answer.file_id()}, answer, false, 0, false, true,
                     true);
      if (answer.file_id() != id) cache_.Invalidate(0, file_id_t{id});
    } catch (const PosixErrorException& e) {
      Note(what + " -> service errno " + std::to_string(e.posix_errno()));
    }
  }

  // Reads a whole listing, chunk by chunk, from the cache where it can and else from the
  // service, and checks what the cache served.
  void Readdir(int64_t directory) {
    const std::string what = "readdir(" + std::to_string(directory) + ")";
    std::vector<std::pair<std::string, int64_t>> listing;
    std::string cursor;
    // One letter per chunk, "c" for the cache and "s" for the service; "ccs" means that two chunks
    // were served and the third was fetched.
    std::string sources;
    for (int chunk = 0;; ++chunk) {
      // Guards against a cursor that goes round in circles. A thousand chunks of 4 entries are far
      // more than the few names of the pool can fill.
      if (chunk == 1000) {
        Disagree(what + ": the listing does not end");
        return;
      }
      std::vector<pbrpc::DirectoryEntry> entries;
      std::string next;
      // Both sources hand their entries over through this function, so the code after the branch
      // need not know which one was used. Only the last entry of a chunk sets `next`; if it stays
      // empty, the listing is finished.
      const LowlevelMetadataCache::FillFunction fill = [&](const pbrpc::DirectoryEntry& entry,
                                                           int64_t, int64_t, bool is_last,
                                                           const std::string& next_name) {
        entries.push_back(entry);
        if (is_last) next = next_name;
        return true;
      };
      std::string next_out;
      if (cache_.GetDirEntries(kUser, 0, file_id_t{directory}, false, true, true, cursor, &next_out,
                               fill)) {
        ++served_chunks_;
        sources += "c";
        // Without entries nothing would set `next`, and the listing would look finished at this
        // point.
        if (entries.empty()) {
          Disagree(what + ": a served chunk without entries at " + Printable(cursor));
          return;
        }
        // The cache reports where to continue in two ways, through the last entry and through
        // next_out. Both must agree, or a caller using the other one would skip or repeat names.
        if (next != next_out) {
          Disagree(what + ": the last entry's next name " + Printable(next) +
                   " is not the reported one " + Printable(next_out));
          return;
        }
        for (const pbrpc::DirectoryEntry& entry : entries) {
          // Checks each served name by itself, so that a wrong id or stat is reported for the
          // entry concerned. Names that are absent from the chunk do not show here; the comparison
          // of the whole listing finds them.
          const std::optional<int64_t> truth = service_.Lookup(directory, entry.name());
          const std::string served = what + " served " + Printable(entry.name());
          if (!truth.has_value()) {
            Disagree(served + ", which does not exist");
          } else if (*truth != entry.stbuf().file_id()) {
            Disagree(served + " as id " + std::to_string(entry.stbuf().file_id()) +
                     ", the name refers to " + std::to_string(*truth));
          } else {
            CheckStat(served, *truth, entry.stbuf());
          }
          // Leaves after a real failure, but goes on after a tolerated stale entry.
          if (failed_) return;
        }
      } else {
        sources += "s";
        pbrpc::StatFilter filter;
        filter.set_exclude_xattrs(true);
        filter.set_exclude_acl(true);
        pbrpc::ReaddirResponse response;
        try {
          response = client_.Readdir(directory, cursor, kChunk, filter);
        } catch (const PosixErrorException& e) {
          Note(what + " -> service errno " + std::to_string(e.posix_errno()));
          return;
        }
        try {
          // Stores the answer and passes its entries to `fill` in the same call, as a reader of
          // the directory would get them. An exception here means that the cache rejected a good
          // answer of the service.
          cache_.UpdateDirEntriesAndFillResult(kUser, 0, file_id_t{directory}, cursor, response,
                                               fill, false, true, true, 0);
        } catch (const PosixErrorException& e) {
          Disagree(what + ": a sound answer was refused: " + e.what());
          return;
        }
        if (static_cast<int>(entries.size()) != response.entries_size()) {
          Disagree(what + ": " + std::to_string(entries.size()) + " of " +
                   std::to_string(response.entries_size()) + " entries handed over");
          return;
        }
        // The cursor in the answer and the name given with the last entry must lead to the same
        // place, as the next round may be asked of either source. The test for a failed decoding
        // comes first because `decoded` is dereferenced after it.
        const auto decoded = FromNetworkIterationCursor(response.iteration_cursor());
        if (!decoded || decoded->name() != next) {
          Disagree(what + ": the last entry's next name " + Printable(next) +
                   " is not the cursor's");
          return;
        }
      }
      for (const pbrpc::DirectoryEntry& entry : entries) {
        listing.emplace_back(entry.name(), entry.stbuf().file_id());
      }
      if (next.empty()) break;
      cursor = next;
    }
    Note(what + " -> " + std::to_string(listing.size()) + " names from " + sources);
    // A listing fetched entirely from the service ("ss") tells nothing about the cache and is not
    // compared; one served chunk ("cs") is enough to check the whole. The order counts too, and
    // "." and ".." are part of both lists.
    if (sources.find('c') != std::string::npos && listing != service_.List(directory)) {
      std::string names;
      for (const auto& [name, id] : listing)
        names += " " + Printable(name) + "=" + std::to_string(id);
      std::string expected;
      for (const auto& [name, id] : service_.List(directory)) {
        expected += " " + Printable(name) + "=" + std::to_string(id);
      }
      Disagree(what + ": listing" + names + " differs from" + expected);
    }
  }

  void Create(int64_t parent, const std::string& name, bool exclusive) {
    uint32_t flags = pbrpc::SYSTEM_V_FCNTL_H_O_CREAT | pbrpc::SYSTEM_V_FCNTL_H_O_RDWR;
    // With O_EXCL an existing name gives EEXIST; without it the same call opens the existing file,
    // which the history shows as "opened".
    if (exclusive) flags |= pbrpc::SYSTEM_V_FCNTL_H_O_EXCL;
    const std::string what = std::string(exclusive ? "create-excl(" : "create(") +
                             std::to_string(parent) + ", " + Printable(name) + ")";
    try {
      const pbrpc::openResponse response = client_.Open(parent, name, flags);
      Note(what + " -> " + std::to_string(response.stat().file_id()) +
           (response.file_was_created() ? " created" : " opened"));
      std::string lookup_path;
      cache_.UpdateAfterFileOpen(kUser, 0, file_id_t{response.stat().file_id()}, file_id_t{parent},
                                 name, response.stat(), response.file_was_created(), kChunk,
                                 &lookup_path, false, true, !response.stat().has_acl());
    } catch (const PosixErrorException& e) {
      Note(what + " -> errno " + std::to_string(e.posix_errno()));
      // EEXIST proves that the name is taken, so whatever the cache holds for it, a cached ENOENT
      // included, can no longer be relied on.
      if (e.posix_errno() == EEXIST) cache_.InvalidateDirEntries(0, file_id_t{parent}, name);
    }
  }

  // The new directory's id; 0 when refused.
  int64_t Mkdir(int64_t parent, const std::string& name) {
    const std::string what = "mkdir(" + std::to_string(parent) + ", " + Printable(name) + ")";
    try {
      const pbrpc::MkdirResponse response = client_.Mkdir(parent, name);
      const pbrpc::Stat& stat = response.stat();
      Note(what + " -> " + std::to_string(stat.file_id()));
      // The new directory's ctime serves as the time at which the parent changed.
      cache_.MarkDirectoryChanged(0, file_id_t{parent}, stat.posix_attrs().ctime_s(), 96);
      cache_.AddCreatedEntry(kUser, 0, file_id_t{parent}, name, stat, kChunk);
      // Runs after the name has been entered and gives the new directory its initial listing. The
      // last argument passes on whether the service sorts names as signed characters, which the
      // cached listing has to match.
      cache_.UpdateAfterMakeDirectory(kUser, 0, file_id_t{parent}, file_id_t{stat.file_id()}, stat,
                                      response.entry_order() == pbrpc::ORDER_SIGNED);
      return stat.file_id();
    } catch (const PosixErrorException& e) {
      Note(what + " -> errno " + std::to_string(e.posix_errno()));
      if (e.posix_errno() == EEXIST) cache_.InvalidateDirEntries(0, file_id_t{parent}, name);
      // No directory has the id 0, so callers can test the result.
      return 0;
    }
  }

  void Unlink(int64_t parent, const std::string& name) {
    const std::string what = "unlink(" + std::to_string(parent) + ", " + Printable(name) + ")";
    try {
      const pbrpc::UnlinkResponse response = client_.Unlink(parent, name);
      const pbrpc::Stat& stat = response.stat();
      Note(what + " -> " + std::to_string(stat.file_id()));
      cache_.MarkDirectoryChanged(0, file_id_t{parent}, response.timestamp_unlink_s(), 96);
      // Stores the stat that came with the answer first, so that the link count left after the
      // unlink is the service's own, and then removes the name.
      cache_.AddStat(kUser, "", 0, file_id_t{stat.file_id()}, stat, false, 64, false, true, true);
      cache_.UpdateAfterUnlink(0, file_id_t{parent}, name);
      // A file with other hard links lives on and must not count as removed. The ids kept here are
      // asked for again by DoGetAttr, where a cached stat with no links left is accepted.
      if (stat.posix_attrs().nlinks() == 0) removed_ids_.push_back(stat.file_id());
    } catch (const PosixErrorException& e) {
      Note(what + " -> errno " + std::to_string(e.posix_errno()));
    }
  }

  void Rmdir(int64_t parent, const std::string& name) {
    const std::string what = "rmdir(" + std::to_string(parent) + ", " + Printable(name) + ")";
    try {
      const pbrpc::RmdirResponse response = client_.Rmdir(parent, name);
      Note(what + " -> " + std::to_string(response.directory_id()));
      cache_.MarkDirectoryChanged(0, file_id_t{parent}, response.timestamp_s(), 96);
      // Takes the directory's own entry out of use before the name in its parent is removed.
      cache_.UpdateAfterDelete(0, file_id_t{response.directory_id()});
      cache_.RemoveDirEntry(0, file_id_t{parent}, name);
      removed_ids_.push_back(response.directory_id());
    } catch (const PosixErrorException& e) {
      Note(what + " -> errno " + std::to_string(e.posix_errno()));
    }
  }

  void Rename(int64_t parent, const std::string& name, int64_t new_parent,
              const std::string& new_name) {
    const std::string what = "rename(" + std::to_string(parent) + ", " + Printable(name) + " -> " +
                             std::to_string(new_parent) + ", " + Printable(new_name) + ")";
    if (parent == new_parent && name == new_name) return;  // sends nothing
    try {
      const pbrpc::RenameResponse response = client_.Rename(parent, name, new_parent, new_name);
      const pbrpc::Stat& stat = response.stat();
      Note(what + " -> " + std::to_string(stat.file_id()) + " replacing " +
           std::to_string(response.target_file_id_to_forget()));
      // Ids start at 1, so 0 means that the rename left nothing to forget. Otherwise the replaced
      // file is dropped before its name is given to the moved one.
      if (response.target_file_id_to_forget() >= 1) {
        cache_.UpdateAfterDelete(0, file_id_t{response.target_file_id_to_forget()});
        removed_ids_.push_back(response.target_file_id_to_forget());
      }
      // Clears whatever the cache had under the target name, so that the entry added next does not
      // meet an old one.
      cache_.RemoveDirEntry(0, file_id_t{new_parent}, new_name);
      cache_.AddCreatedEntry(kUser, 0, file_id_t{new_parent}, new_name, stat, kChunk);
      // If the answer brings a stat of the replaced file, it is stored, so the cached link count
      // follows the service.
      if (response.has_target_stat_after_rename()) {
        const pbrpc::Stat& target = response.target_stat_after_rename();
        cache_.AddStat(kUser, "", 0, file_id_t{target.file_id()}, target, false, 0, false, true,
                       true);
      }
      // A timestamp of 0 means that no directory time changed. Otherwise the old parent and the
      // moved file are marked, and the new parent only if it is another directory, to avoid
      // marking the same one twice.
      if (const int64_t ts = response.timestamp_rename_s(); ts != 0) {
        cache_.MarkDirectoryChanged(0, file_id_t{parent}, ts, 96);
        cache_.MarkDirectoryChanged(0, file_id_t{stat.file_id()}, ts, 64);
        if (new_parent != parent) cache_.MarkDirectoryChanged(0, file_id_t{new_parent}, ts, 96);
      }
      // The old name goes last, after the new one has been entered.
      cache_.UpdateAfterUnlink(0, file_id_t{parent}, name);
      cache_.RemoveDirEntry(0, file_id_t{parent}, name);
    } catch (const PosixErrorException& e) {
      Note(what + " -> errno " + std::to_string(e.posix_errno()));
      switch (e.posix_errno()) {
        case EEXIST:
        case ENOTDIR:
        case EISDIR:
        case ENOTEMPTY:
          // These errors depend on what is at the target name, so the cache's view of that name
          // may be out of date and is dropped. Other errors leave the cache alone.
          cache_.InvalidateDirEntries(0, file_id_t{new_parent}, new_name);
          break;
        default:
          break;
      }
    }
  }

  // Another host renames; throws PosixErrorException when the service refuses.
  void ForeignRename(int64_t parent, const std::string& name, int64_t new_parent,
                     const std::string& new_name) {
    // Goes straight to the service, so the cache learns nothing of it. If this throws, the time
    // below is not updated and no staleness is allowed for a change that did not happen.
    service_.Rename(parent, name, new_parent, new_name);
    last_foreign_change_ms_ = NowMs();
    Note("another host: rename " + std::to_string(parent) + ", " + Printable(name) + " to " +
         std::to_string(new_parent) + ", " + Printable(new_name));
  }
  void AdvanceClockMs(int64_t delta) {
    FakeClock::SetMillis(NowMs() + delta);
    Note("clock +" + std::to_string(delta) + "ms");
  }

 private:
  // ---- The world around the client ----

  void DoForeignChange() {
    const auto [parent, name] = PickName();
    const auto [other_parent, other_name] = PickName();
    // The ids must be read before the change, since the names may not lead to them afterwards.
    // Both names are needed: unlink and rmdir can remove the first, a rename can replace the
    // second.
    const std::optional<int64_t> replaced[] = {service_.Lookup(parent, name),
                                               service_.Lookup(other_parent, other_name)};
    std::string what;
    try {
      // Five equally likely changes, the last handled by `default`. Each may be refused, depending
      // on what the names refer to.
      switch (Uniform(0, 4)) {
        case 0:
          what = "create file";
          service_.CreateFile(parent, name);
          break;
        case 1:
          what = "mkdir";
          service_.MakeDirectory(parent, name);
          break;
        case 2:
          what = "unlink";
          service_.Unlink(parent, name);
          break;
        case 3:
          what = "rmdir";
          service_.RemoveDirectory(parent, name);
          break;
        default:
          what = "rename to " + std::to_string(other_parent) + ", " + Printable(other_name) + " of";
          service_.Rename(parent, name, other_parent, other_name);
          break;
      }
    } catch (const PosixErrorException&) {
      return;  // refused: nothing changed
    }
    last_foreign_change_ms_ = NowMs();
    for (const std::optional<int64_t>& id : replaced) {
      // An id that was only moved, or that still has another link, exists on and is not recorded.
      if (id.has_value() && !service_.Exists(*id)) removed_ids_.push_back(*id);
    }
    Note("another host: " + what + " " + std::to_string(parent) + ", " + Printable(name));
  }

  void AdvanceClock() {
    int64_t delta = Uniform(0, 800);
    // Two of three steps are short, at most 800 ms, and let entries age gradually. The third jumps
    // 1000 ms past the larger TTL, 11000 ms by default, which ends any tolerance for another
    // host's change and makes the check strict again.
    if (Uniform(0, 2) == 0) delta = std::max(settings_.ttl_ms, settings_.negative_ttl_ms) + 1000;
    FakeClock::SetMillis(NowMs() + delta);
    Note("clock +" + std::to_string(delta) + "ms");
  }

  const RunSettings settings_;
  std::mt19937_64 rng_;
  // The order of these members matters: the service is built on the server, the client needs the
  // server's port, and the cache comes last. Destruction runs the other way, so the cache goes
  // first and the buffer pool outlasts the server and client.
  ScopedGlobalBufferPool pool_;
  standin::RpcServer server_;
  MetadataService service_{&server_};
  standin::MetadataServiceClient client_{server_.port(), "volume-1"};
  LowlevelMetadataCache cache_;

  int step_ = 0;
  bool failed_ = false;
  // Far enough in the past that StaleAllowed is false until another host changes something. Half
  // the minimum leaves room, so adding a TTL or subtracting a time cannot overflow.
  int64_t last_foreign_change_ms_ = std::numeric_limits<int64_t>::min() / 2;
  std::vector<int64_t> removed_ids_;
  std::deque<std::string> history_;
  int64_t lookup_hits_ = 0;
  int64_t cached_enoent_ = 0;
  int64_t stat_hits_ = 0;
  int64_t served_chunks_ = 0;
};

class MetadataCacheConsistencyTest : public ::testing::Test {
 protected:
  // Uses the address of timers_, which is declared first and therefore exists before the default
  // timer and outlives it. The fake clock starts before a test body creates a driver, and the
  // driver, being local to that body, is gone when the destructor shuts the clock down.
  MetadataCacheConsistencyTest() : default_timer_(&timers_) {
    FakeClock::Install();
    FakeClock::SetMillis(kStartMs);
  }
  ~MetadataCacheConsistencyTest() override { FakeClock::Shutdown(); }

  // The cache's cleanup timer is kept, never fired: the driver runs the cleanup itself.
  testing::RecordingTimerExecutor timers_{"LowlevelMetadataCache::",
                                          testing::RecordingTimerExecutor::Arming::kNone};
  ScopedDefaultTimer default_timer_;
};

// The seeds of the run; KELVANE_CONSISTENCY_SEEDS (comma-separated) replaces them.
std::vector<uint64_t> Seeds() {
  // Fixed seeds make the runs repeatable. To replay a failure, set the variable to the seed named
  // in its message.
  std::vector<uint64_t> seeds = {1, 2, 3, 4, 5, 6};
  if (const char* text = std::getenv("KELVANE_CONSISTENCY_SEEDS"); text != nullptr) {
    seeds.clear();
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
      // Empty items are skipped, so "7,,9" gives 7 and 9, while text that is no number becomes
      // seed 0. A variable that is set but empty gives no seeds; the test then runs no driver and
      // fails on its hit counts.
      if (!item.empty()) seeds.push_back(std::strtoull(item.c_str(), nullptr, 10));
    }
  }
  return seeds;
}

TEST_F(MetadataCacheConsistencyTest, CachedAnswersAgreeWithTheNamespace) {
  int64_t lookup_hits = 0, cached_enoent = 0, stat_hits = 0, served_chunks = 0;
  for (uint64_t seed : Seeds()) {
    // The remainders spread the variations over the default seeds: 1 and 5 have room for only 20
    // entries, 3 and 6 use the short negative TTL, and the even ones switch the interhost setting
    // on. Seeds 2 and 4 run with the default limits.
    RunSettings settings;
    settings.seed = seed;
    settings.operations = 2000;
    // Vary the cache around the defaults: a short negative TTL, a cache far too small for the
    // namespace (the cleanup evicts), the remote-change test off.
    settings.negative_ttl_ms = seed % 3 == 0 ? 3000 : 10000;
    settings.max_entries = seed % 4 == 1 ? 20 : 100000;
    settings.interhost_consistency = seed % 2 == 0;
    // Declared before the driver, so the value is in place while the cache is built and is
    // restored only after the driver is destroyed, before the next seed sets its own.
    ScopedConstant<bool> interhost(&kImprovedInterhostConsistency, settings.interhost_consistency);
    // Printed before the run and flushed, so the seed is visible even if the run crashes or hangs.
    std::cout << "[ seed     ] " << seed << std::endl;
    ConsistencyDriver driver(settings);
    const bool agreed = driver.Run();
    std::cout << "[ summary  ] seed " << seed << ": " << driver.Summary() << std::endl;
    lookup_hits += driver.lookup_hits();
    cached_enoent += driver.cached_enoent();
    stat_hits += driver.stat_hits();
    served_chunks += driver.served_chunks();
    // The counts of the failed seed are added before leaving, but they are not checked once a
    // failure has been recorded.
    if (!agreed) break;
  }
  // The cache answered often enough for the check to mean something.
  if (!HasFailure()) {
    EXPECT_GT(lookup_hits, 0);
    EXPECT_GT(cached_enoent, 0);
    EXPECT_GT(stat_hits, 0);
    EXPECT_GT(served_chunks, 0);
  }
}

// A directory this client moves to another parent must not keep listing (or resolving) its
// old parent as "..". Found by the random runs (seed 2, operation #395, among others, before
// the mend): the cached listing that mkdir gave the new directory survived the rename.
TEST_F(MetadataCacheConsistencyTest, AMovedDirectoryListsItsNewParent) {
  // No other host acts here, so StaleAllowed stays false and each mismatch found by Readdir,
  // Rename or Lookup fails the test at once.
  ConsistencyDriver driver(RunSettings{});
  const int64_t a = driver.Mkdir(kRoot, "a");
  const int64_t b = driver.Mkdir(kRoot, "b");
  const int64_t moved = driver.Mkdir(a, "s");
  // Mkdir returns 0 when refused, so the product is positive only if all three directories were
  // made.
  ASSERT_GT(a * b * moved, 0);
  driver.Readdir(moved);
  ASSERT_EQ(driver.served_chunks(), 1);  // ".." and "." came from the cache
  driver.Rename(a, "s", b, "s");
  // The service now gives b as the id of "..". If the cache still served the listing from mkdir,
  // its ".." would carry the id of a and Disagree would report it; the lookup below asks the same
  // of a single name.
  driver.Readdir(moved);
  driver.Lookup(moved, "..");
  EXPECT_FALSE(driver.failed());
}

// A name another host renamed away resolves no more once the TTL has passed since, also when
// the file itself was seen again under its new name in between. Found by the random run
// (seed 6, operation #811): with unstamped looked-up names, a stale name lived as long as its
// file's stat stayed fresh.
TEST_F(MetadataCacheConsistencyTest, ANameRenamedByAnotherHostExpires) {
  ConsistencyDriver driver(RunSettings{});
  driver.Create(kRoot, "a", /*exclusive=*/true);
  driver.Lookup(kRoot, "a");  // from the service
  driver.Lookup(kRoot, "a");  // from the cache
  // Confirms that the name is really cached before the other host takes it away; otherwise the
  // rest would prove nothing.
  ASSERT_EQ(driver.lookup_hits(), 1);
  driver.ForeignRename(kRoot, "a", kRoot, "b");
  // The rename happened at t=0 and the TTL is 10000 ms, so at 11000 ms a stale answer is no longer
  // excused.
  driver.AdvanceClockMs(11000);
  // Has to come before the lookup of "a": it brings the same file's stat back fresh under the new
  // name, and the old name must expire nevertheless.
  driver.Lookup(kRoot, "b");
  driver.Lookup(kRoot, "a");
  EXPECT_FALSE(driver.failed());
}

}  // namespace metadata_cache_consistency_test
}  // namespace kelvane

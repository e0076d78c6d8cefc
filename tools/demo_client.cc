/*
 * Drives a HighlevelAdapter from client creation to stop and compares what its calls return with
 * expected values. UseAClientOfTheStandinCluster prepares the cluster, the options and the
 * caller's context, then hands the adapter to Walkthrough, which works through both volumes and
 * tries a rename across them. Results share one convention: zero or above is success, a size or a
 * byte count, and a negative value is a negated errno. Checks are mostly joined as `ok = step &&
 * ok` with the step on the left, so later steps still run after a failure while the failure is
 * kept.
 */
#include "demo_client.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/kelvane_exception.h"
#include "cache/read_result.h"
#include "file/file_handle.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "pbrpc/RPC.pb.h"
#include "posix/fuse_options.h"
#include "posix/highlevel_adapter.h"
#include "standin/cluster_process.h"
#include "threads/operation_context.h"
#include "util/logging.h"
#include "volume/client_implementation.h"

namespace kelvane::demo {
namespace {

// The caller of the demo's file operations: a fixed user and group, named as they are (the
// way the Java bridge names its callers).
class DemoCaller : public OperationContext {
 public:
  // The cache is not consulted, since the names come from this context itself. The message is
  // newly allocated on each call and handed out as a raw pointer; nothing here keeps or deletes
  // it.
  pbrpc::UserCredentials* GenerateUserCredentials(CredentialsCache* /*cache*/) override {
    auto* credentials = new pbrpc::UserCredentials();
    credentials->set_username(GetExplicitUsername());
    credentials->add_groups(GetExplicitGroupname());
    return credentials;
  }
  std::string GetUsername(CredentialsCache* /*cache*/) override { return GetStoredUsername(); }
  // Leaves the vector as it came, so this caller adds no supplementary groups.
  void GetSupplementaryGroupIds(std::vector<uint32_t>* /*group_ids*/) override {}
  // Copies as DemoCaller, so that the clone keeps these overrides as well as the stored names.
  OperationContext* Clone() override { return new DemoCaller(*this); }
};

// "0" or the errno's name and text, for the log.
std::string Outcome(int64_t result) {
  if (result >= 0) return std::to_string(result);
  // Negative results are negated errnos: on Linux -2 becomes "-2 (ENOENT: No such file or
  // directory)". The name lookup returns null for an unknown number, which is shown as "?".
  const int error = static_cast<int>(-result);
  return std::to_string(result) + " (" + (strerrorname_np(error) ? strerrorname_np(error) : "?") +
         ": " + std::strerror(error) + ")";
}

// Logs a step with its result; true when the result is the expected one.
bool Expect(const std::string& step, int64_t result, int64_t expected) {
  // Equality is exact, so a short read or write fails the step, and a refusal can be the expected
  // outcome by passing a negative errno such as -ENOENT.
  if (result == expected) {
    KLOG_INFO << step << ": " << Outcome(result);
    return true;
  }
  KLOG_ERROR << step << ": " << Outcome(result) << ", expected " << Outcome(expected);
  return false;
}

// Bytes that differ per file and per position, so that a mix-up shows.
std::string MakeContent(const std::string& path, size_t size) {
  std::string content(size, '\0');
  // The content depends only on path and size within one run, so it can be generated again for
  // comparison instead of being stored. Setting the lowest bit keeps the state from being zero, a
  // value the shifts and XORs below would never leave.
  uint32_t state = static_cast<uint32_t>(std::hash<std::string>()(path)) | 1;
  for (char& byte : content) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    // Keeps the low eight bits of the 32-bit state.
    byte = static_cast<char>(state);
  }
  return content;
}

// Creates the file, writes the content at offset 0 and releases the handle. O_EXCL makes the
// create fail if the path already exists, so a leftover file is noticed instead of overwritten.
bool WriteFile(HighlevelAdapter* adapter, const std::string& path, const std::string& content) {
  FileHandle* file = nullptr;
  int32_t page_cache_mode = 0;
  if (!Expect("create " + path, adapter->create(path.c_str(), 0644, O_CREAT | O_EXCL | O_RDWR,
                                                &file, &page_cache_mode, ""),
              0)) {
    // Without a successful create there is no handle to write to or release.
    return false;
  }
  const auto size = static_cast<int64_t>(content.size());
  bool ok = Expect("write " + std::to_string(size) + " bytes to " + path,
                   adapter->write(content.data(), content.size(), 0, /*sync=*/true, file,
                                  FileIoCallback()),
                   size);
  // Runs even when the write failed, so that the open handle is given back.
  ok = Expect("release " + path, adapter->release(/*lock_owner=*/0, &file), 0) && ok;
  return ok;
}

// Compares both the byte count and the bytes themselves. A mismatch is remembered but does not
// return early, because the handle still has to be released.
bool ReadFileBack(HighlevelAdapter* adapter, const std::string& path,
                  const std::string& expected) {
  FileHandle* file = nullptr;
  if (!Expect("open " + path + " for reading",
              adapter->open(path.c_str(), O_RDONLY, &file, /*page_cache_mode=*/nullptr, false,
                            false, /*io_policy=*/nullptr, false),
              0)) {
    return false;
  }
  // One byte more than written: the read stops at the end of the file.
  std::string back(expected.size() + 1, '\0');
  ReadResultCollector collector(static_cast<int64_t>(back.size()),
                                reinterpret_cast<uint8_t*>(back.data()));
  // For a 4096-byte file the request is for 4097 bytes and the expected result is 4096.
  bool ok = Expect("read " + path,
                   adapter->read(collector.GetView(), back.size(), 0, file, FileIoCallback()),
                   static_cast<int64_t>(expected.size()));
  // Cuts off the extra byte before comparing. After a short read the tail still holds the zeros it
  // was filled with.
  back.resize(expected.size());
  if (back != expected) {
    KLOG_ERROR << "The bytes read from " << path << " differ from those written";
    ok = false;
  } else {
    KLOG_INFO << "The bytes read from " << path << " are those written";
  }
  ok = Expect("release " + path, adapter->release(/*lock_owner=*/0, &file), 0) && ok;
  return ok;
}

// The names in a directory, read in chunks of `limit` entries; logs them.
bool List(HighlevelAdapter* adapter, const std::string& path, int limit,
          std::vector<std::string>* names) {
  names->clear();
  std::string cursor;
  int chunks = 0;
  // An empty cursor asks for the start of the directory, hence at least one request. Each reply
  // supplies the cursor for the next one, and an empty cursor in the reply ends the loop.
  do {
    pbrpc::DirectoryEntries* raw = nullptr;
    const int result = adapter->readdir(path, cursor, limit, /*exclude_posix_attrs=*/false,
                                        /*exclude_xattrs=*/true, /*exclude_acl=*/true,
                                        /*bypass_cache=*/false, &raw);
    // Takes ownership before the result is checked, so that the entries are freed on the early
    // return too.
    std::unique_ptr<pbrpc::DirectoryEntries> entries(raw);
    if (!Expect("list " + path + " (chunk " + std::to_string(chunks + 1) + ")", result, 0)) {
      return false;
    }
    for (const auto& entry : entries->entries()) {
      if (entry.name() != "." && entry.name() != "..") names->push_back(entry.name());
    }
    cursor = entries->iteration_cursor();
    ++chunks;
  } while (!cursor.empty());
  std::string text;
  for (const std::string& name : *names) text += " " + name;
  KLOG_INFO << path << " holds " << names->size() << " entries in " << chunks
            << " chunk(s) of at most " << limit << ":" << text;
  return true;
}

// Compares regardless of the order the directory returns, but `expected` must itself be sorted. A
// name that is missing, extra or returned twice in different chunks makes the check fail. The
// small limit means that three files cannot fit into one chunk, which exercises the cursor.
bool ListsExactly(HighlevelAdapter* adapter, const std::string& path,
                  const std::vector<std::string>& expected) {
  std::vector<std::string> names;
  if (!List(adapter, path, /*limit=*/2, &names)) return false;
  std::vector<std::string> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  if (sorted != expected) {
    KLOG_ERROR << "The listing of " << path << " is not the expected one";
    return false;
  }
  return true;
}

// Returns the size or the negated errno in one value, so a caller can check for a size or, after a
// rename, for -ENOENT.
int64_t SizeOf(HighlevelAdapter* adapter, const std::string& path) {
  pbrpc::Stat stat;
  const int result = adapter->getattr(path.c_str(), /*force_volume_open=*/false,
                                      /*exclude_posix_attrs=*/false, /*exclude_xattrs=*/true,
                                      /*exclude_acl=*/true, &stat);
  return result < 0 ? result : stat.posix_attrs().size();
}

// Files created, written, read back, listed, renamed and removed in one volume.
bool WorkInVolume(HighlevelAdapter* adapter, const std::string& volume) {
  const std::string root = "/" + volume;
  // The sizes are 1 MiB, 4 KiB and zero, the last covering a file whose write transfers nothing.
  // Later steps refer to these entries by index, so their order matters.
  const std::vector<std::pair<std::string, size_t>> files = {
      {root + "/report.txt", 1 << 20}, {root + "/notes.txt", 4096}, {root + "/empty.txt", 0}};
  bool ok = true;
  for (const auto& [path, size] : files) {
    const std::string content = MakeContent(path, size);
    ok = WriteFile(adapter, path, content) && ok;
    ok = Expect("size of " + path, SizeOf(adapter, path), static_cast<int64_t>(size)) && ok;
  }
  ok = ListsExactly(adapter, root, {"empty.txt", "notes.txt", "report.txt"}) && ok;

  const std::string renamed = root + "/report-final.txt";
  ok = Expect("rename " + files[0].first + " to " + renamed,
              adapter->rename(files[0].first.c_str(), renamed.c_str()), 0) &&
       ok;
  // The old name must be gone after the rename, not merely joined by the new one.
  ok = Expect("size of the old name " + files[0].first, SizeOf(adapter, files[0].first),
              -ENOENT) &&
       ok;
  // The content is regenerated from the old path, because that path seeded the bytes when the file
  // was written. Using the new name here would give different bytes.
  ok = ReadFileBack(adapter, renamed, MakeContent(files[0].first, files[0].second)) && ok;
  ok = ReadFileBack(adapter, files[1].first, MakeContent(files[1].first, files[1].second)) && ok;
  ok = ListsExactly(adapter, root, {"empty.txt", "notes.txt", "report-final.txt"}) && ok;

  // Uses the new name for the first file. The directory must be empty afterwards, which the last
  // listing checks.
  for (const std::string& path : {renamed, files[1].first, files[2].first}) {
    ok = Expect("unlink " + path, adapter->unlink(path.c_str()), 0) && ok;
  }
  ok = ListsExactly(adapter, root, {}) && ok;
  return ok;
}

bool Walkthrough(HighlevelAdapter* adapter) {
  // The outcome of the registration only changes the log text; it does not count towards the
  // result.
  KLOG_INFO << "Adapter client " << adapter->GetClientUuid()
            << (adapter->RegisterAsService() ? " registered with the registry"
                                             : " not registered");
  // The root is expected to show one entry per volume, under the names given to the cluster at its
  // start.
  bool ok = ListsExactly(adapter, "/", {"alpha", "beta"});
  ok = WorkInVolume(adapter, "alpha") && ok;
  ok = WorkInVolume(adapter, "beta") && ok;
  // Volumes are separate namespaces: a rename between them is refused, nothing moves.
  const std::string from = "/alpha/traveller.txt";
  ok = WriteFile(adapter, from, MakeContent(from, 100)) && ok;
  ok = Expect("rename " + from + " to /beta/traveller.txt",
              adapter->rename(from.c_str(), "/beta/traveller.txt"), -EXDEV) &&
       ok;
  // The refused rename must leave the source with its 100 bytes, and the unlink then removes it.
  ok = Expect("size of " + from, SizeOf(adapter, from), 100) && ok;
  ok = Expect("unlink " + from, adapter->unlink(from.c_str()), 0) && ok;
  return ok;
}

}  // namespace

bool UseAClientOfTheStandinCluster() {
  // Declared first and so destroyed last, after the adapter that talks to it.
  standin::ClusterProcess cluster;
  std::string error;
  if (!cluster.Start({"--devices", "3", "--volume", "alpha", "--volume", "beta"}, &error)) {
    KLOG_ERROR << "The stand-in cluster did not start: " << error;
    return false;
  }
  KLOG_INFO << "Stand-in cluster (pid " << cluster.pid() << ") with its registry at "
            << cluster.registry_address();

  FuseOptions options;
  options.registry_addresses_ = {cluster.registry_address()};
  options.hostname_ = "localhost";
  options.no_statuspage_server_ = true;
  options.no_timesync_ = true;
  options.no_metric_pushes_ = true;
  options.connect_timeout_ = 5;

  DemoCaller caller;
  caller.Update(1000, 100, 1, "demo", 022);
  caller.SetNames("demo-user", "demo-group");
  // Only the address is passed, so `caller` is declared outside the adapter's block and outlives
  // the adapter.
  SetCurrentOperationContext(&caller);
  bool as_expected = false;
  {
    // No volume in the options: every volume of the cluster lies below the adapter's root.
    HighlevelAdapter adapter("demo_adapter", &options, kServiceTypeClient,
                             /*crash_reporter=*/nullptr, /*mount_notifier=*/nullptr);
    try {
      adapter.CreateClient();
      as_expected = Walkthrough(&adapter);
      // Inside the try block, so an exception while stopping turns the result false even after a
      // successful walkthrough.
      adapter.Stop();
    } catch (const std::exception& e) {
      KLOG_ERROR << "The adapter failed: " << e.what();
      as_expected = false;
    }
  }
  // Done after the adapter is destroyed and before `caller` goes out of scope, so that the current
  // context does not point to a dead object.
  ClearCurrentOperationContext();
  return as_expected;
}

}  // namespace kelvane::demo

/*
 * Decides by process id whether a process may trigger prefetch, from the first word of its command
 * line. A query first looks for a fresh cached answer; on a miss it reads the word from "/proc",
 * compares it with the excluded names and stores the result with a timestamp. File access and
 * comparison happen outside the lock.
 */
#include "volume/prefetch_exclusion_cache.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <utility>

#include "time/clock.h"

namespace kelvane {

namespace {

// Only the first word counts, and a longer one names no excluded application anyway.
constexpr size_t kCommandLineReadBytes = 128;

// The cast to unsigned char is needed because std::tolower is undefined for negative values other
// than EOF, which bytes above 127 can be as plain char.
void ToLowerInPlace(std::string* text) {
  for (char& c : *text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

}  // namespace

// "Find,,updatedb" gives "find" from 0 to 4, drops the empty piece at 5, and gives "updatedb" from
// 6 to 14; begin then becomes 15 and ends the loop.
std::vector<std::string> PrefetchExclusionCache::ParseExcludedNames(
    const std::string& option_value) {
  std::string lowered = option_value;
  ToLowerInPlace(&lowered);
  std::vector<std::string> names;
  size_t begin = 0;
  while (begin <= lowered.size()) {
    size_t end = lowered.find(',', begin);
    if (end == std::string::npos) end = lowered.size();
    if (end > begin) names.push_back(lowered.substr(begin, end - begin));
    begin = end + 1;
  }
  return names;
}

PrefetchExclusionCache::PrefetchExclusionCache(std::vector<std::string> excluded_names)
    : excluded_names_(std::move(excluded_names)) {}

bool PrefetchExclusionCache::MayTriggerPrefetch(int32_t pid) {
  bool may_trigger = true;
  if (Lookup(pid, nullptr, &may_trigger)) return may_trigger;
  // Two threads missing at once both read and store; the later store wins.
  return Store(pid, ReadCommandWord(pid));
}

bool PrefetchExclusionCache::Lookup(int32_t pid, std::string* name, bool* may_trigger) {
  const int64_t now_s = Clock::Get()->GetSteadyCoarseSeconds();
  ReaderLock lock(&mutex_);
  const auto it = entries_.find(pid);
  // With a validity of 60, an entry aged 59 seconds is fresh and one aged 60 is stale. Stale
  // entries stay in the map until Store overwrites them.
  if (it == entries_.end() || now_s - it->second.stored_s >= validity_s_.load()) return false;
  if (name != nullptr) *name = it->second.command_name;
  if (may_trigger != nullptr) *may_trigger = it->second.may_trigger;
  return true;
}

// The whole word must match, so "find" does not exclude "/usr/bin/find".
bool PrefetchExclusionCache::Store(int32_t pid, const std::string& command_name) {
  bool may_trigger = true;
  for (const std::string& excluded : excluded_names_) {
    if (command_name == excluded) {
      may_trigger = false;
      break;
    }
  }
  const int64_t now_s = Clock::Get()->GetSteadyCoarseSeconds();
  WriterLock lock(&mutex_);
  entries_[pid] = Entry{command_name, now_s, may_trigger};
  return may_trigger;
}

// Also affects entries already stored, since their age is compared at lookup.
void PrefetchExclusionCache::SetValidity(int64_t seconds) { validity_s_.store(seconds); }

std::string PrefetchExclusionCache::ReadCommandWord(int32_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/cmdline";
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::string();
  char buffer[kCommandLineReadBytes];
  ssize_t count;
  do {
    count = read(fd, buffer, sizeof(buffer));
  } while (count < 0 && errno == EINTR);
  close(fd);
  if (count <= 0) return std::string();
  std::string word;
  // The bytes read need not contain a NUL, so count bounds the scan.
  for (ssize_t i = 0; i < count && buffer[i] != '\0' && buffer[i] != ' '; ++i) {
    word.push_back(buffer[i]);
  }
  ToLowerInPlace(&word);
  return word;
}

}  // namespace kelvane

// Feeds arbitrary bytes as a readdir answer of the metadata service to the answer check and to
// a cached directory listing: taken as the start of a listing and as a continuation, then
// searched, read, added to and removed from with the answer's names. Nothing may end the
// process, an answer the check refuses is never cached, and a listing stays in strict order.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "volume/iteration_cursor.h"
#include "volume/lowlevel_metadata_cache_dir_entries.h"

namespace {

using kelvane::LowlevelMetadataCacheDirEntries;
using kelvane::fuzz::Require;

// Every chunk holds entries, and all names of the listing ascend strictly.
void CheckOrder(const LowlevelMetadataCacheDirEntries& listing) {
  const std::string* previous = nullptr;
  for (size_t i = 0; i < listing.chunk_count(); ++i) {
    const auto& chunk = listing.chunk(i);
    Require(!chunk.entries.empty(), "no empty chunk");
    for (const auto& entry : chunk.entries) {
      Require(!entry.name.empty(), "no empty name");
      if (previous != nullptr) {
        Require(kelvane::DirectoryOrderLess(*previous, entry.name, listing.signed_order()),
                "names ascend");
      }
      previous = &entry.name;
    }
  }
}

void Exercise(LowlevelMetadataCacheDirEntries* listing, const std::vector<std::string>& names) {
  constexpr LowlevelMetadataCacheDirEntries::FindMode kModes[] = {
      LowlevelMetadataCacheDirEntries::kExact, LowlevelMetadataCacheDirEntries::kExactOrPrevious,
      LowlevelMetadataCacheDirEntries::kPrevious,
      LowlevelMetadataCacheDirEntries::kFirstNotBefore};
  for (const std::string& name : names) {
    for (const auto mode : kModes) {
      const auto position = listing->Find(name, mode);
      if (!position.empty()) (void)position.entry();
    }
    std::string next;
    const auto position = listing->GetDirEntries(name, &next);
    if (!position.empty()) (void)position.entry();
  }
  int64_t id = 1;
  for (const std::string& name : names) {
    listing->AddEntry(kelvane::CachedDirEntry{kelvane::file_id_t(id++), 0, name + "~"}, 2);
    CheckOrder(*listing);
  }
  for (const std::string& name : names) {
    listing->RemoveEntry(name);
    CheckOrder(*listing);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kelvane::pbrpc::ReaddirResponse response;
  if (!response.ParseFromArray(data, static_cast<int>(size))) return 0;

  std::vector<std::string> names = {"", ".", ".."};
  for (const auto& entry : response.entries()) names.push_back(entry.name());
  const auto cursor = kelvane::FromNetworkIterationCursor(response.iteration_cursor());
  if (cursor) names.push_back(cursor->name());

  for (const bool signed_order : {true, false}) {
    const bool sound = kelvane::CheckReaddirResponse(response, signed_order).empty();
    if (sound) Require(cursor.has_value(), "a sound answer has a cursor that decodes");

    LowlevelMetadataCacheDirEntries listing(signed_order);
    const bool taken = listing.UpdateDirEntries("", response);
    Require(taken == sound, "taken exactly when sound");
    Require(taken || listing.empty(), "a refused answer leaves nothing cached");
    CheckOrder(listing);
    if (taken && !response.entries().empty()) {
      for (const auto& entry : response.entries()) {
        Require(!listing.FindExact(entry.name()).empty(), "every taken name is found");
      }
    }
    // The same answer again as the continuation of itself, then of a listing it does not fit.
    Require(listing.UpdateDirEntries(listing.next_name(), response) == sound, "continuation");
    CheckOrder(listing);
    Exercise(&listing, names);
    Require(listing.UpdateDirEntries("m", response) == sound, "seek");
    CheckOrder(listing);
    Exercise(&listing, names);
  }
  return 0;
}

#include "volume/inode_operations.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "inode_operations_test_fixture.h"
#include "registry/VOLUMECONFIGURATION.pb.h"
#include "testing/metric_values.h"

namespace kelvane::testing {
namespace inode_operations_test {

// EXPECT_DEATH takes this as a regular expression and searches the dying process's error output
// for it. The message names the uuid, not the name "vol".
constexpr char kClosedMessage[] =
    "Assertion has failed open_volume_: Volume volume-uuid-1 is closed";

using InodeOperationsObjectTest = InodeOperationsTest;
using standin::ScriptedReply;

TEST_F(InodeOperationsObjectTest, ConstructorSizesTheCacheFromTheOptions) {
  struct Case {
    int32_t size_option;
    int32_t ttl_s;
  };
  for (const Case& c : std::vector<Case>{{10000, 60}, {500, 1}, {0, 10}}) {
    SCOPED_TRACE(c.size_option);
    options_.metadata_cache_size_ = c.size_option;
    options_.metadata_cache_ttl_s_ = c.ttl_s;
    // SetUp already built ops_ with 10000 entries and 60 s, so without a rebuild only the first
    // case, which repeats those values, would pass.
    CreateOperations();
    EXPECT_EQ(ops_->metadata_cache()->volume_uuid(), kVolumeUuid);
    EXPECT_EQ(ops_->metadata_cache()->GetMaxEntries(), c.size_option);
    EXPECT_EQ(ops_->GetCacheTtlSeconds(), c.ttl_s);
    // Widening before the multiplication keeps the product in 64 bits; a ttl of 60 s gives 60000
    // ms.
    EXPECT_EQ(ops_->metadata_cache()->GetTtlMs(), int64_t{c.ttl_s} * 1000);
  }
}

TEST_F(InodeOperationsObjectTest, GetVolumeNameIsTheUuidNotTheOpenedName) {
  // The fixture passes "vol" and "volume-uuid-1" side by side, so swapped arguments would show
  // here.
  EXPECT_EQ(ops_->GetVolumeName(), kVolumeUuid);
  EXPECT_EQ(ops_->GetPrincipalDomain(), "domain");
}

TEST_F(InodeOperationsObjectTest, CacheConfigurationChangesTheTimeouts) {
  pbrpc::FileMetadataCacheConfiguration configuration;
  configuration.set_cache_ttl_ms(7000);
  configuration.set_negative_cache_ttl_ms(3000);
  ops_->UpdateMetadataCacheConfiguration(configuration);
  // The configuration is in milliseconds and the getters answer in seconds: 7000 becomes 7 and
  // 3000 becomes 3.
  EXPECT_EQ(ops_->GetCacheTtlSeconds(), 7);
  EXPECT_EQ(ops_->GetNegativeCacheTtlSeconds(), 3);
}

TEST_F(InodeOperationsObjectTest, InvalidateCacheMakesTheNextReadAskTheService) {
  const int64_t file = service_.CreateFile(kRoot, "f");
  pbrpc::Stat stat;
  int32_t attribute_timeout = 0;
  int32_t entry_timeout = 0;
  ops_->GetAttr(0, file_id_t(file), &stat, &attribute_timeout, &entry_timeout);
  ops_->GetAttr(0, file_id_t(file), &stat, &attribute_timeout, &entry_timeout);
  // The first read filled the cache and the second was served from it. Without this being certain,
  // the count of 2 below would not prove that the invalidation had an effect.
  ASSERT_EQ(service_.calls(standin::MetadataService::kGetAttrProcId), 1u);

  ops_->InvalidateCache(file_id_t(file));
  ops_->GetAttr(0, file_id_t(file), &stat, &attribute_timeout, &entry_timeout);
  EXPECT_EQ(service_.calls(standin::MetadataService::kGetAttrProcId), 2u);
}

TEST_F(InodeOperationsObjectTest, WriteResponseUpdatesTheCachedStat) {
  const int64_t file = service_.CreateFile(kRoot, "f");
  pbrpc::Stat stat;
  int32_t attribute_timeout = 0;
  int32_t entry_timeout = 0;
  ops_->GetAttr(0, file_id_t(file), &stat, &attribute_timeout, &entry_timeout);
  ASSERT_EQ(stat.posix_attrs().size(), 0);

  pbrpc::OSDWriteResponse write;
  write.set_size_in_bytes(4321);
  write.set_truncate_epoch(0);
  // The write answer is built here and the service never hears of it. A size of 4321 with still
  // one GetAttr call can therefore only come from the patched cache entry.
  ops_->UpdateStatFromOSDWriteResponse(file_id_t(file), "unused", write, 0);
  ops_->GetAttr(0, file_id_t(file), &stat, &attribute_timeout, &entry_timeout);
  EXPECT_EQ(stat.posix_attrs().size(), 4321);
  EXPECT_EQ(service_.calls(standin::MetadataService::kGetAttrProcId), 1u);
}

TEST_F(InodeOperationsObjectTest, OperationsOnAClosedVolumeEndTheProcess) {
  // The null first argument, where the fixture passes &volume_, is what makes this volume closed.
  InodeOperations closed(nullptr, client_.service(), RegistryClient(), nullptr, kVolumeName,
                         kVolumeUuid, &options_, "domain", nullptr);
  pbrpc::Stat stat;
  int32_t attribute_timeout = 0;
  int32_t entry_timeout = 0;
  const std::vector<std::pair<const char*, std::function<void()>>> operations = {
      {"Lookup", [&] { closed.Lookup(0, file_id_t(kRoot), "x"); }},
      {"GetAttr",
       [&] { closed.GetAttr(0, file_id_t(kRoot), &stat, &attribute_timeout, &entry_timeout); }},
      {"GetAttrs", [&] { closed.GetAttrs(0, file_id_t(kRoot), &stat, false, true, true); }},
      {"SetAttr",
       [&] { closed.SetAttr(0, file_id_t(kRoot), &stat, 0, false, &attribute_timeout); }},
      {"Access", [&] { closed.Access(0, file_id_t(kRoot), 4); }},
      {"StatFS", [&] { closed.StatFS(); }},
  };
  for (const auto& [name, operation] : operations) {
    SCOPED_TRACE(name);
    // The operation runs in a child process, so this process survives each death and goes on to
    // the next entry.
    EXPECT_DEATH(operation(), kClosedMessage);
  }
  EXPECT_EQ(service_.total_calls(), 0u);
}

TEST_F(InodeOperationsObjectTest, DestructionWaitsForFollowUpWork) {
  // The forget after a removed directory is answered late; until then it holds a reference.
  const int64_t directory = service_.MakeDirectory(kRoot, "d");
  pbrpc::RmdirResponse rmdir;
  rmdir.set_directory_id(directory);
  rmdir.set_timestamp_s(1);
  // Replies are used in the order they are queued: the rmdir takes this one, the forget that
  // follows it takes the late one.
  service_.Reply(ScriptedReply::Answer(rmdir.SerializeAsString()));
  service_.Reply(ScriptedReply::Answer(pbrpc::ForgetResponse().SerializeAsString())
                     .After(std::chrono::milliseconds(1500)));
  ops_->DeleteDirectory(0, file_id_t(kRoot), "d");
  ASSERT_TRUE(ops_->HasReferences());

  // The forget was sent as rmdir returned, so the object can only go once the late answer
  // came, over a second later. (The server's frame counter cannot tell: it counts a frame
  // after writing it, when the client may already have handled it.)
  const auto start = std::chrono::steady_clock::now();
  ops_.reset();
  // The forget is answered after 1500 ms, and part of that has passed before the clock starts. The
  // bound of 500 ms leaves a second of slack for a slow machine.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_EQ(service_.calls(standin::MetadataService::kForgetEntryProcId), 1u);
}

TEST_F(InodeOperationsObjectTest, ReadDirFullDirectoryIsFatal) {
  std::vector<pbrpc::DirectoryEntry> entries;
  int64_t validity_ms = 0;
  std::map<std::string, std::string> uuids;
  // The outputs are never looked at: the call ends the process instead of returning an error.
  EXPECT_DEATH(ops_->ReadDirFullDirectory(file_id_t(kRoot), &entries, &validity_ms, &uuids),
               "Not implemented. Use ReadDirIncremental.");
}

}  // namespace inode_operations_test
}  // namespace kelvane::testing

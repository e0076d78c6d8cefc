#include "volume/client_implementation.h"

#include <string>
#include <vector>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "base/kelvane_exception.h"
#include "rpc/access_key_repository.h"
#include "testing/timer_test_support.h"
#include "volume/client_fixture.h"
#include "volume/client_settings.h"
#include "volume/volume_handle.h"

namespace kelvane {
namespace client_implementation_volumes_test {

// The '#' test comes before the count of '@' symbols: "a#b@c@d" breaks both rules and gets the
// mapping error. A '#' alone is fine, so "a#b" passes unchanged and only "u#g@vol", with an '@' as
// well, is refused. The context keeps its leading '@', which tells "@vol" (context "@") from "vol"
// (no context).
TEST(ParseVolumeNameWithAccessContextTest, SplitsContextFromVolumeOrRejects) {
  const std::string kMapping =
      "volume_name_with_access_context.find('#') == std::string::npos has failed: 2.x user "
      "mappings no longer supported. Use CSI and access keys.";
  const std::string kTwoAt =
      "components.size() == 2 has failed: Illegal argument: Found more than one '@' symbol in "
      "volume name ";
  struct Case {
    std::string name;
    std::string volume_name;
    std::string access_context;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"vol", "vol", "", ""},
      {"a#b", "a#b", "", ""},
      {"ctx@vol", "vol", "@ctx", ""},
      {"@vol", "vol", "@", ""},
      {"ctx@", "", "@ctx", ""},
      {"a@b@c", "", "", kTwoAt + "a@b@c"},
      {"@@", "", "", kTwoAt + "@@"},
      {"u#g@vol", "", "", kMapping},
      {"a#b@c@d", "", "", kMapping},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      // Both ways to go wrong are caught. A row that should be refused but parses fails the check
      // for an empty error, and a row that should parse but throws fails the comparison of its
      // empty error with the exception text.
      const ParsedVolumeName parsed = ClientImplementation::ParseVolumeNameWithAccessContext(c.name);
      EXPECT_TRUE(c.error.empty());
      EXPECT_EQ(parsed.volume_name, c.volume_name);
      EXPECT_EQ(parsed.access_context, c.access_context);
    } catch (const KelvaneException& e) {
      EXPECT_EQ(e.what(), c.error);
    }
  }
}


using testing::ClientFixture;

// The errno of what `call` throws; 0 when it throws nothing.
int ErrnoOf(const std::function<void()>& call) {
  try {
    // Only PosixErrorException is turned into a number. Another exception type leaves this
    // function and fails the test, so a wrong kind of error can't pass for a missing errno.
    call();
  } catch (const PosixErrorException& e) {
    return e.posix_errno();
  }
  return 0;
}

class ClientVolumesTest : public ClientFixture {
 protected:
  // Fixed UUIDs serve the tests that open a volume without a list, where the name is of no use.
  // kUuidB is never passed to AddVolume and so stays unknown to the registry.
  static constexpr char kUuidA[] = "0a0a0a0a-0000-4000-8000-00000000000a";
  static constexpr char kUuidB[] = "0b0b0b0b-0000-4000-8000-00000000000b";

  // A volume the registry lists and the metadata stand-in serves.
  std::string AddVolume(const std::string& name, const std::string& tenant_id,
                        const std::string& uuid = "") {
    // The UUID comes from the registry's return value and not from the argument, because most
    // callers leave the argument out and still need the UUID to compare with.
    const std::string created = volume_registry_.CreateVolume(name, tenant_id, "", uuid);
    ServeVolume(created);
    return created;
  }

  // GetVolume takes the tenant and the opened flag by address. The tenant is therefore a by-value
  // copy, and a local flag stands in when the caller doesn't want to know whether this call did
  // the opening.
  VolumeHandle* Get(ClientImplementation* client, const std::string& name, bool may_open,
                    std::string tenant = "", bool* opened = nullptr) {
    bool ignored = false;
    return client->GetVolume(name, /*refresh_list=*/false, may_open, 0, &tenant,
                             opened == nullptr ? &ignored : opened);
  }
};

TEST_F(ClientVolumesTest, OpensAVolumeOnceAndFindsItAgain) {
  const std::string uuid = AddVolume("vol", "");
  AddVolume("other", "");
  ClientImplementation* client = MakeClient();

  EXPECT_EQ(client->ListVolumes("").size(), 2u);
  // A volume that is listed but not open gives null when opening isn't allowed. That differs from
  // a name the registry doesn't list, which throws ENOENT further down.
  EXPECT_EQ(Get(client, "vol", /*may_open=*/false), nullptr);
  bool opened = false;
  VolumeHandle* volume = Get(client, "vol", true, "", &opened);
  ASSERT_NE(volume, nullptr);
  EXPECT_TRUE(opened);
  EXPECT_EQ(volume->GetVolumeUuid(), uuid);
  EXPECT_EQ(kMountedVolumeUuidMetric.Get(), uuid);

  // Reset first, since the flag still holds true from the real open and the check below must see
  // what this lookup reports.
  opened = false;
  EXPECT_EQ(Get(client, uuid, true, "", &opened), volume);  // by UUID, from the list
  EXPECT_FALSE(opened);
  EXPECT_EQ(Get(client, "other", /*may_open=*/false), nullptr);
  EXPECT_EQ(ErrnoOf([&] { Get(client, "missing", true); }), ENOENT);
  EXPECT_EQ(client->ResolveVolumeUuid("", "vol"), uuid);
  EXPECT_EQ(client->GetVolumeName("", uuid), "vol");
}

// With one configured volume the requested name is not compared at all: "anything" returns the
// open handle even though may_open is false. The first Get must allow opening, because that is
// what creates the handle.
TEST_F(ClientVolumesTest, SingleVolumeClientServesItsVolumeUnderAnyName) {
  AddVolume("vol", "");
  ClientImplementation* client = MakeClient(kServiceTypeClient, [](Options* o) {
    o->volume_ = "vol";
    o->volume_name_ = "vol";
  });
  VolumeHandle* volume = Get(client, "vol", true);
  ASSERT_NE(volume, nullptr);
  EXPECT_EQ(Get(client, "anything", /*may_open=*/false), volume);
}

// Without the list there is nothing to map a name to a UUID, so "vol" fails although the registry
// has it. For the same reason GetVolumeName can only hand back the UUID it was given.
TEST_F(ClientVolumesTest, WithoutVolumeListOnlyUuidsOpen) {
  AddVolume("vol", "", kUuidA);
  ClientImplementation* client =
      MakeClient(kServiceTypeClient, [](Options* o) { o->no_volume_list_ = true; });
  try {
    Get(client, "vol", true);
    FAIL() << "opened by name";
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(e.posix_errno(), ENOENT);
    EXPECT_STREQ(e.what(), "No such volume vol");
  }
  EXPECT_TRUE(client->ListVolumes("").empty());
  VolumeHandle* volume = Get(client, kUuidA, true);
  ASSERT_NE(volume, nullptr);
  EXPECT_EQ(volume->GetVolumeUuid(), kUuidA);
  EXPECT_EQ(client->GetVolumeName("", kUuidA), kUuidA);
  // A UUID the registry does not know.
  EXPECT_EQ(ErrnoOf([&] { Get(client, kUuidB, true); }), ENOENT);
}

TEST_F(ClientVolumesTest, VolumeByUuidOnlyForItsTenant) {
  AddVolume("vol", "t2", kUuidA);
  ClientImplementation* client =
      MakeClient(kServiceTypeClient, [](Options* o) { o->no_volume_list_ = true; });
  struct Step {
    std::string caller_tenant;
    bool served;
  };
  // Once open, the volume still goes only to its own tenant's callers.
  const std::vector<Step> steps = {{"t1", false}, {"t2", true}, {"t1", false}, {"", true}};
  for (const Step& step : steps) {
    SCOPED_TRACE("caller tenant '" + step.caller_tenant + "'");
    if (step.served) {
      VolumeHandle* volume = Get(client, kUuidA, true, step.caller_tenant);
      ASSERT_NE(volume, nullptr);
      EXPECT_EQ(volume->GetVolumeUuid(), kUuidA);
    } else {
      EXPECT_EQ(ErrnoOf([&] { Get(client, kUuidA, true, step.caller_tenant); }), ENOENT);
    }
  }
  // The tenant was asked once and then cached.
  EXPECT_EQ(volume_registry_.calls(standin::VolumeRegistryService::kGetVolumeTenantProcId), 1u);
  EXPECT_EQ(client->GetVolumeTenant(kUuidA), "t2");
  EXPECT_EQ(volume_registry_.calls(standin::VolumeRegistryService::kGetVolumeTenantProcId), 1u);
}

TEST_F(ClientVolumesTest, AccessContextIsAttachedOnlyWithItsKeyForTheCaller) {
  if (geteuid() != 0) GTEST_SKIP() << "access contexts need root";
  AddVolume("vol", "");
  ClientImplementation* client =
      MakeClient(kServiceTypeClient, [](Options* o) { o->enable_access_contexts_ = true; });
  ASSERT_TRUE(client->AreAccessContextsEnabled());
  // Keys are looked up by context name and uid together. "mine" belongs to the caller's uid and
  // "theirs" to the uid after it, so the second context does have a key, just not for this caller,
  // and must fail like "nokey", which has none.
  rpc::AccessKeyRepository& keys = rpc::AccessKeyRepository::GetInstance();
  const std::string kSecret(40, 's');
  ASSERT_TRUE(keys.RegisterAccessKeyForContext("mine", "AKIDMINE000000000001", kSecret,
                                               context_.GetUid()));
  ASSERT_TRUE(keys.RegisterAccessKeyForContext("theirs", "AKIDTHEIRS0000000001", kSecret,
                                               context_.GetUid() + 1));

  EXPECT_EQ(ErrnoOf([&] { Get(client, "nokey@vol", true); }), EACCES);
  EXPECT_EQ(ErrnoOf([&] { Get(client, "theirs@vol", true); }), EACCES);
  // A refused lookup must not leave a key behind in the caller's context, or later requests of
  // that caller would go out under it.
  EXPECT_EQ(context_.GetAccessKeyId(), "");

  VolumeHandle* volume = Get(client, "mine@vol", true);
  ASSERT_NE(volume, nullptr);
  // What is attached is the context name with its '@', not the key id that was registered for it.
  EXPECT_EQ(context_.GetAccessKeyId(), "@mine");
  EXPECT_EQ(Get(client, "vol", false), volume);
}

TEST_F(ClientVolumesTest, StatFsAggregatesAndCachesForItsTimeToLive) {
  AddVolume("vol", "");
  ClientImplementation* client = MakeClient();
  const int saved_ttl = kMountStatfsTtlS.Get();
  struct Case {
    int ttl_s;
    size_t calls;
  };
  for (const Case& c : {Case{3600, 1}, Case{0, 2}}) {
    SCOPED_TRACE("ttl " + std::to_string(c.ttl_s));
    kMountStatfsTtlS.Set(c.ttl_s);
    // The counter runs on over both cases, so each one compares a difference. With a time to live
    // of 3600 s the second StatFs is answered from the cache (1 call); with 0 both go to the
    // registry (2 calls).
    const size_t before = volume_registry_.calls(standin::VolumeRegistryService::kStatVolumeProcId);
    // The stand-in's one record: 4096-byte blocks, 3000 of them used, no logical free bytes.
    for (int i = 0; i < 2; ++i) {
      const dir::StatVolumeResponse::StatRecord record = client->StatFs("");
      EXPECT_EQ(record.bsize(), 4096);
      EXPECT_EQ(record.blocks(), 3000);
      EXPECT_EQ(record.bavail(), 0);
      EXPECT_EQ(record.inodes(), 77);
    }
    EXPECT_EQ(volume_registry_.calls(standin::VolumeRegistryService::kStatVolumeProcId) - before,
              c.calls);
    kMountStatfsTtlS.Set(0);  // the next case starts without a fresh cache
    client->StatFs("");
  }
  kMountStatfsTtlS.Set(saved_ttl);
}

TEST_F(ClientVolumesTest, IdleVolumeClosesAfterAnHour) {
  constexpr int64_t kBootMs = 5'000'000;
  // The fake clock has to be in place before the client opens the volume, so that the time of last
  // use and the later idle checks are read from the same clock.
  testing::ScopedTimerFakeClock clock(kBootMs);
  const std::string uuid = AddVolume("vol", "");
  ClientImplementation* client = MakeClient();
  ASSERT_NE(Get(client, "vol", true), nullptr);
  const int64_t last_use_ms = testing::ScopedTimerFakeClock::NowMillis();
  ClientImplementationTestPeer peer(client);

  // Exactly one hour of idling, 3,600,000 ms, still keeps the volume open. One millisecond more,
  // set below, is the first moment at which it may close.
  testing::ScopedTimerFakeClock::SetMillis(last_use_ms + 3'600'000);
  client->CloseUnusedVolumes();
  EXPECT_EQ(peer.open_volume_count(), 1u);
  EXPECT_EQ(kMountedVolumeUuidMetric.Get(), uuid);

  testing::ScopedTimerFakeClock::SetMillis(last_use_ms + 3'600'001);
  // The hour's jump fires the volume's own renewal timer, and a renewal in flight keeps the
  // volume in use until its answer is in: the check closes it once that has ended.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  client->CloseUnusedVolumes();
  // CloseUnusedVolumes doesn't wait for a volume in use, so it is called again until the count
  // drops. The deadline uses the real steady clock, and running past it fails the next check
  // instead of hanging.
  while (peer.open_volume_count() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
    client->CloseUnusedVolumes();
  }
  EXPECT_EQ(peer.open_volume_count(), 0u);
  EXPECT_EQ(kMountedVolumeUuidMetric.Get(), "");
  EXPECT_EQ(client->ResolvePathname(uuid, file_id_t{1}, 0).first.size(), 0u);
  // Opened afresh on the next use.
  bool opened = false;
  ASSERT_NE(Get(client, "vol", true, "", &opened), nullptr);
  EXPECT_TRUE(opened);
}

TEST_F(ClientVolumesTest, LookupsRaceWithListChangesAndIdleChecks) {
  AddVolume("a", "");
  AddVolume("b", "");
  ClientImplementation* client = MakeClient();
  // Both volumes are opened before any thread starts. From then on another pointer or a set opened
  // flag means a lookup lost or reopened a volume.
  VolumeHandle* a = Get(client, "a", true);
  VolumeHandle* b = Get(client, "b", true);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);

  constexpr int kRounds = 40;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        std::string tenant;
        bool opened = false;
        // Adding the thread number makes neighbouring threads ask for different volumes in the
        // same round: in round 0 thread 0 takes "a" and thread 1 takes "b". Every fourth round
        // also forces a refresh of the list.
        const bool first = (i + t) % 2 == 0;
        VolumeHandle* volume = client->GetVolume(first ? "a" : "b", /*refresh_list=*/i % 4 == 0,
                                                 /*may_open=*/true, 0, &tenant, &opened);
        if (volume != (first ? a : b) || opened) ++wrong;
        // "a" and "b" are never deleted, so the list may hold an extra volume but never fewer than
        // two entries. Fewer would mean a reader saw a half-replaced list.
        if (client->ListVolumes("").size() < 2) ++wrong;
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      const std::string uuid = volume_registry_.CreateVolume("extra" + std::to_string(i), "");
      client->IsVolumeListOutdated("");
      volume_registry_.DeleteVolume(uuid);
    }
  });
  // Neither volume has been idle for an hour, so these checks must close nothing while they
  // compete with the lookups.
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) client->CloseUnusedVolumes();
  });
  // The threads hold references to locals of this test, so all must end before the results are
  // read and those locals go away.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(ClientImplementationTestPeer(client).open_volume_count(), 2u);
}
}  // namespace client_implementation_volumes_test
}  // namespace kelvane

/*
 * Exercises the fixture against its own cluster: a request sent through client_ has its recorded
 * envelope compared with the setup, data is written and read back beside the cache on a plain and
 * an encrypted stripe, and cached objects are taken in both kinds. SetUpStripe replaces the
 * constructor's default stripe where a test needs another.
 */
#include "cache/object_cache_fixture.h"

#include <gtest/gtest.h>

#include <string>

#include "rpc/rpc_control.h"

namespace kelvane::testing {
namespace object_cache_fixture_test {

// The fixture's own wiring: what reaches the devices and what it stores.
using ObjectCacheFixtureTest = ObjectCacheFixture;

TEST_F(ObjectCacheFixtureTest, ChannelFillsTheEnvelopeOfTheStripe) {
  StripeSetup setup;
  setup.crc_method = 3;
  setup.persistent_block_length = true;
  setup.replicas = 2;
  setup.initial_size = 5000;
  SetUpStripe(setup);

  osd::StorageServiceRequest request;
  // Selects the operation and nothing else; the envelope fields checked below are left to the
  // channel's prepare callback.
  request.mutable_get_file_size_request();
  osd::StorageServiceResponse response;
  RpcControl control;
  client_->getFileSize(&control, &request, &response);
  control.Wait();
  EXPECT_EQ(response.file_size_update().size_in_bytes(), 5000);

  const auto sent = cluster_.requests(standin::StorageCluster::kGetFileSizeProcId);
  ASSERT_EQ(sent.size(), 1u);
  const osd::StorageServiceRequest& envelope = sent[0].request;
  EXPECT_EQ(envelope.storage_file_id(), setup.file_id);
  // Two replicas are listed, but channel_devices is still {1}, so the request goes to device 1.
  EXPECT_EQ(envelope.device_id(), 1);
  EXPECT_EQ(envelope.on_disk_format().crc_method(), 3);
  EXPECT_EQ(envelope.on_disk_format().block_size_bytes(), setup.block_size);
  EXPECT_EQ(envelope.on_disk_format().object_size_bytes(), setup.object_size);
  EXPECT_EQ(envelope.on_disk_format().persistent_format(),
            pbrpc::V3_METADATA_HEADER_4K_BLOCK_LENGTH);
  ASSERT_EQ(envelope.replica_set().device_id_size(), 2);
  EXPECT_EQ(envelope.replica_set().device_id(1), 2);
  EXPECT_EQ(cache_->GetCurrentLocalFileSize().logical_size_in_bytes(), 5000);
}

TEST_F(ObjectCacheFixtureTest, StoredDataReadsBackPlainAndEncrypted) {
  for (bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "plain");
    StripeSetup setup;
    setup.encrypted = encrypted;
    // One name per pass, because the cluster keeps blocks and size records across SetUpStripe.
    setup.file_id = encrypted ? "encrypted-file" : "plain-file";
    SetUpStripe(setup);
    // Across a block and an object boundary, then partly overwritten.
    std::string data(setup.object_size + 100, 'x');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
    // The data runs from 4086 to 135258: 10 bytes in block 0, then past the object end at 131072
    // into block 1 of object 1, which gets 90 bytes.
    Store(setup.block_size - 10, data);
    Store(setup.block_size, "OVER");
    std::string expected = std::string(setup.block_size - 10, '\0') + data;
    expected.replace(setup.block_size, 4, "OVER");
    EXPECT_EQ(Stored(), expected);
    if (encrypted) {
      // The devices hold cipher text, a whole block per block.
      const auto block = cluster_.Block(1, setup.file_id, 0, 1);
      ASSERT_TRUE(block.has_value());
      EXPECT_EQ(block->data.size(), static_cast<size_t>(setup.block_size));
      EXPECT_NE(block->data.substr(0, 4), "OVER");
    }
  }
}

TEST_F(ObjectCacheFixtureTest, ObjectsComeInTheAskedKind) {
  CachedObject* full = Object(0);
  CachedObject* blocked = Object(1, /*blocked=*/true);
  EXPECT_FALSE(full->HasPerBlockBuffers());
  EXPECT_TRUE(blocked->HasPerBlockBuffers());
  EXPECT_EQ(cache_->cached_object_count(), 2);
  // Both references go back first, as DropAll requires.
  Release(full);
  Release(blocked);
  DropAll();
  EXPECT_EQ(cache_->cached_object_count(), 0);
}

}  // namespace object_cache_fixture_test
}  // namespace kelvane::testing

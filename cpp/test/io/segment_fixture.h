// `testing::SegmentFixture`: one segment of one file over the stand-in services, built as the
// file layer builds it: a stand-in registry whose resolver knows the storage devices
// ("storage_device:<id>"), a storage cluster, a metadata service that answers createOrOpen
// with a configurable layout, a registry-resolving RPC channel factory whose calls are never
// retried, the OsdClientFactory, a CredentialsHolder filled from the real open answer (with a
// renewal callback that answers from the metadata service on a thread of its own), the
// file's CacheConfiguration from the segment's on-disk format, the BaseFileFactory, the
// StripedSegment and the FileSegment with a recording file (FileSizeSinkWithSource) and
// local size updater.
//
// The fixture is used from the test's thread; the stack below it runs on its own threads.
// BuildSegment may be called again (the previous segment is closed first); the services
// live as long as the fixture.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cache/cache_configuration.h"
#include "cache/file_size_sink.h"
#include "base/range.h"
#include "io/base_file.h"
#include "io/credentials_holder.h"
#include "io/file_segment.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "net/scoped_global_buffer_pool.h"
#include "standin/metadata_service.h"
#include "standin/metadata_service_client.h"
#include "standin/resolver_service.h"
#include "standin/rpc_server.h"
#include "standin/storage_service.h"

namespace kelvane {
class RpcChannelFactory;
}  // namespace kelvane

namespace kelvane::testing {

// The file above the segment: records what the segment reports. Thread-safe.
class RecordingFile : public FileSizeSinkWithSource {
 public:
  bool MarkFileSizeDirty() override;
  void HandleNewDataStripeFileSizeRecord(
      int64_t source, const pbrpc::UpdateFileSizeRequest_FileSizeRecord& record) override;
  void HandleNewCodingStripeFileSizeRecord(
      int64_t source, const pbrpc::UpdateFileSizeRequest_FileSizeRecord& record) override;
  // The local size updater's records.
  void AddLocalRecord(const pbrpc::UpdateFileSizeRequest_FileSizeRecord& record);

  int dirty_marks() const;
  // (source, record) of the data-stripe records, in arrival order.
  std::vector<std::pair<int64_t, pbrpc::UpdateFileSizeRequest_FileSizeRecord>> records() const;
  std::vector<pbrpc::UpdateFileSizeRequest_FileSizeRecord> local_records() const;
  int coding_records() const;

 private:
  mutable std::mutex mutex_;
  int dirty_marks_ = 0;
  int coding_records_ = 0;
  std::vector<std::pair<int64_t, pbrpc::UpdateFileSizeRequest_FileSizeRecord>> records_;
  std::vector<pbrpc::UpdateFileSizeRequest_FileSizeRecord> local_records_;
};

// A segment layout in a few words, turned into the metadata service's StorageLayout.
struct SegmentSetup {
  int32_t stripes = 4;
  int32_t replication = 3;
  int32_t block_size = 64 * 1024;
  int64_t object_size = 1024 * 1024;
  pbrpc::DistributionSchema::StripingMethod striping = pbrpc::DistributionSchema::BLOCK_LEVEL;
  pbrpc::OnDiskFormat::CrcMethod crc_method = pbrpc::OnDiskFormat::CRC_32C;
  // None: the open-ended segment.
  std::optional<int64_t> segment_length;
  // None: the mode of the open flags.
  std::optional<pbrpc::FileAccessCapability::Mode> access_mode;
  bool writable = true;
  // Empty: a new file per build ("segment-file-<n>"). A name that exists opens that file.
  std::string file_name;

  standin::MetadataService::StorageLayout ToLayout() const;
};

class SegmentFixture : public ::testing::Test {
 protected:
  static constexpr const char* kVolumeUuid = "segment-volume";
  static constexpr int kDevices = 16;

  // The services; no segment yet.
  SegmentFixture();
  ~SegmentFixture() override;

  // Configures the layout, opens (creates) the file through the metadata service's client
  // and builds the stack from the answer. A created file's segment is told so
  // (SetFileHasJustBeenCreated).
  void BuildSegment(const SegmentSetup& setup);
  // As BuildSegment, from a layout of the metadata service as it stands (its first segment).
  void BuildSegmentFromLayout(const standin::MetadataService::StorageLayout& layout,
                              bool writable = true, const std::string& file_name = "");
  // Closes and destroys the segment (not the services); returns the text of the error the
  // close raised, empty when none. The fixture's destructor fails a test whose close raises.
  std::string TearDownSegment();

  // ---- I/O through the FileSegment (file offsets) ----
  // The result of an operation that threw; the text is in last_exception().
  static constexpr int64_t kThrew = std::numeric_limits<int64_t>::min();
  // An asynchronous write; waits for the callback and returns its value.
  int64_t Write(int64_t offset, const std::string& data, bool sync = false);
  // A synchronous read of `size` bytes into `*out` (resized to `size`); returns the result.
  int64_t Read(int64_t offset, int64_t size, std::string* out);
  // An asynchronous read; waits for the callback and returns its value.
  int64_t ReadAsync(int64_t offset, int64_t size, std::string* out);
  // The text of the exception the last Write or Read threw; empty when none did.
  const std::string& last_exception() const { return last_exception_; }
  // Writes `data` at `offset`, syncs and reads it back.
  std::string WriteAndReadBack(int64_t offset, const std::string& data);

  // ---- What the stand-in stores ----
  // The stripe file id: "<global file id>#<segment start>,<stripe>".
  std::string StripeFileId(int32_t stripe_no) const;
  // The devices of the stripe's replica set as the credentials holder knows it now.
  std::vector<int64_t> StripeDevices(int32_t stripe_no);
  // The stripe file's bytes on one device, up to its size record.
  std::string StripeContents(int32_t stripe_no, int64_t device_id) const;

  // ---- Renewals ----
  // How many renewals the credentials holder triggered.
  int renewals() const { return renewals_.load(); }
  // Waits until `count` renewals have completed (UpdateCredentials ran); false after 10 s.
  bool WaitForRenewals(int count);
  // Replaces what a triggered renewal does: by default a thread of the fixture asks the
  // metadata service for the file's current descriptor and hands it to UpdateCredentials.
  // The function runs on that thread, not under the holder's lock.
  void SetRenewal(std::function<void(const pbrpc::FileAccessCapability&)> renew);

  FileSegment* segment() const { return file_segment_.get(); }
  // The object callback of the segments built from now on (segment object numbers); none
  // by default.
  void SetObjectCallback(std::function<void(int64_t)> callback) {
    object_callback_ = std::move(callback);
  }
  CredentialsHolder* credentials() const { return credentials_.get(); }
  const pbrpc::openResponse& open_response() const { return open_response_; }
  const std::string& global_file_id() const { return global_file_id_; }
  int64_t file_id() const { return open_response_.stat().file_id(); }

  ScopedGlobalBufferPool buffer_pool_;
  standin::RpcServer registry_server_;
  standin::ResolverService resolver_{&registry_server_};
  standin::StorageCluster cluster_{kDevices, &resolver_};
  standin::RpcServer metadata_server_;
  standin::MetadataService metadata_{&metadata_server_};
  std::unique_ptr<standin::MetadataServiceClient> metadata_client_;
  std::unique_ptr<RpcChannelFactory> channel_factory_;
  std::unique_ptr<OsdClientFactory> client_factory_;
  RecordingFile file_;

 private:
  // The renewal callback of the holder: counts and hands the work to the renewal thread.
  void TriggerRenewal(const pbrpc::FileAccessCapability& capability);
  void RenewalLoop();

  std::string last_exception_;
  std::function<void(int64_t)> object_callback_;
  pbrpc::openResponse open_response_;
  pbrpc::Segment layout_segment_;
  std::string global_file_id_;
  std::unique_ptr<CredentialsHolder> credentials_;
  std::unique_ptr<CacheConfiguration> config_;
  std::unique_ptr<BaseFileFactory> base_file_factory_;
  std::unique_ptr<FileSegment> file_segment_;

  int builds_ = 0;
  std::atomic<int> renewals_{0};
  std::mutex renewal_mutex_;
  std::condition_variable renewal_cv_;
  std::vector<pbrpc::FileAccessCapability> pending_renewals_;           // guarded
  std::function<void(const pbrpc::FileAccessCapability&)> renew_;       // guarded
  int completed_renewals_ = 0;                                          // guarded
  bool renewing_ = false;                                               // guarded
  bool stopping_ = false;                                               // guarded
  std::thread renewal_thread_;
};

}  // namespace kelvane::testing

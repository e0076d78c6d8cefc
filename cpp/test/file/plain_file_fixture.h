// `testing::PlainFileFixture`: one plain file over the stand-in services, built as the file
// layer builds it: a stand-in registry whose resolver knows the storage devices, a storage
// cluster, a metadata service that answers createOrOpen with a configurable layout, a
// registry-resolving channel factory whose calls are never retried, the OsdClientFactory, the
// metadata-service client, a CredentialsHolder filled from the real open answer, the
// FileSizeUpdater, an AdvisoryLockManager on the locking client of the first stripe and a
// DeleteFileLimiter; then CreatePlainFile and OpenWithPrefetch.
//
// Used from the test's thread (the I/O helpers may be called from several threads); the stack
// below runs on its own threads. OpenFile may be called again (the previous file is closed
// first); the services live as long as the fixture.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "file/plain_file.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "net/scoped_global_buffer_pool.h"
#include "standin/metadata_service.h"
#include "standin/metadata_service_client.h"
#include "standin/resolver_service.h"
#include "standin/rpc_server.h"
#include "standin/storage_service.h"
#include "testing/file_handle_io.h"

namespace kelvane {
namespace pbrpc {
class MRCService;
}  // namespace pbrpc
class AdvisoryLockManager;
class CredentialsHolder;
class DeleteFileLimiter;
class FileSizeUpdater;
class OsdClientFactory;
class RpcChannelFactory;
}  // namespace kelvane

namespace kelvane::testing {

// `count` segments of `segment_length` bytes (the last one open-ended when `open_ended`),
// each of `stripes` stripes with `replication` devices per replica set.
standin::MetadataService::StorageLayout MakeLayout(
    int count, int64_t segment_length, int32_t stripes, int32_t replication,
    int64_t object_size = 128 * 1024, int32_t block_size = 4096, bool open_ended = false,
    pbrpc::DistributionSchema::StripingMethod striping = pbrpc::DistributionSchema::BLOCK_LEVEL);

// The values a read's or write's callback got, awaited by the test. Must outlive the
// operations whose callbacks it hands out.
class CallbackRecord {
 public:
  FileIoCallback Callback();
  // Waits up to a minute for the first value; false when none came.
  bool Wait();
  // The first value; fails the test (and answers 0) when none came within a minute.
  int First();
  size_t count();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int> values_;  // guarded by mutex_
};

struct PlainFileSetup {
  standin::MetadataService::StorageLayout layout = MakeLayout(1, 0, 1, 3, 128 * 1024, 4096, true);
  // SYSTEM_V_FCNTL flags of the open; the default creates the file read-write.
  uint32_t open_flags = pbrpc::SYSTEM_V_FCNTL_H_O_CREAT | pbrpc::SYSTEM_V_FCNTL_H_O_RDWR;
  // Empty: a new file per open ("plain-file-<n>"); with a layout of several segments (and no
  // initial_segments) it is created before the open, which then opens an existing file. A
  // name that exists opens that file.
  std::string file_name;
  // The effective IO policy of the answer; none: the stand-in's.
  std::optional<pbrpc::IoPolicy> io_policy;
  // Changes the open answer before the file is built (keys, flags, sizes).
  std::function<void(pbrpc::openResponse*)> edit_answer;
  bool with_lock_manager = true;
  int32_t validation_mode = 0;
  bool direct_io_requested = false;
  bool may_retry_open = false;
  // False: CreatePlainFile only, without OpenWithPrefetch.
  bool open = true;
  // True: the answer goes to CreatePlainFile held in a shared pointer, as a file handle's open
  // hands it over; the fixture drops its pointer once the file is built.
  bool shared_answer = false;
};

class PlainFileFixture : public ::testing::Test {
 protected:
  static constexpr const char* kVolumeUuid = "plain-volume";
  static constexpr const char* kClientUuid = "plain-client";
  static constexpr int kDevices = 40;

  PlainFileFixture();
  ~PlainFileFixture() override;

  // Opens (creates) the file through the metadata service and builds the plain file from the
  // answer. Failures of CreatePlainFile or of the open are ADD_FAILUREs; use TryOpenFile to
  // see them.
  void OpenFile(const PlainFileSetup& setup = PlainFileSetup());
  // As OpenFile; returns the text of what the build or open threw (empty when nothing), the
  // exception kept in `last_error_`.
  std::string TryOpenFile(const PlainFileSetup& setup = PlainFileSetup());
  // The setup of an existing file `name` (created in the stand-in now, opened read-write
  // without O_CREAT) of `layout`.
  PlainFileSetup ExistingFile(const std::string& name,
                              const standin::MetadataService::StorageLayout& layout);
  // Closes the file, blocks its size updates and destroys the stack of the file (not the
  // services). Returns the text of what Close threw, empty when nothing.
  std::string CloseFile();
  // The metadata service's answer to the open of `setup` (a file of a layout with several
  // segments is created first, as OpenFile does); `*flags` receives the flags sent.
  pbrpc::openResponse FetchOpenAnswer(const PlainFileSetup& setup, uint32_t* flags);

  // ---- I/O through the plain file ----
  static constexpr int64_t kThrew = kHandleIoThrew;
  // A synchronous write; returns its result, kThrew (text in last_exception()) when it threw.
  int64_t Write(int64_t offset, const std::string& data, bool sync = false);
  // An asynchronous write: waits for the callback and returns its value.
  int64_t WriteAsync(int64_t offset, const std::string& data, bool sync = false);
  // A synchronous read of `size` bytes into `*out` (resized to `size`).
  int64_t Read(int64_t offset, int64_t size, std::string* out, bool direct = false);
  // An asynchronous read: waits for the callback and returns its value.
  int64_t ReadAsync(int64_t offset, int64_t size, std::string* out, bool direct = false);
  const std::string& last_exception() const { return last_exception_; }

  // ---- What the stand-ins hold ----
  // "<global file id>#<segment start>,<stripe>".
  std::string StripeFileId(int64_t segment_start, int32_t stripe_no) const;
  // The devices of the stripe's replica set in the open answer's layout.
  std::vector<int64_t> StripeDevices(int64_t segment_start, int32_t stripe_no) const;

  PlainFile* file() const { return file_; }
  FileSizeUpdater* updater() const { return updater_.get(); }
  AdvisoryLockManager* lock_manager() const { return lock_manager_.get(); }
  CredentialsHolder* credentials() const { return credentials_.get(); }
  pbrpc::MRCService* mrc_client() const { return mrc_client_.get(); }
  OsdClientFactory* client_factory() const { return client_factory_.get(); }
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
  std::unique_ptr<pbrpc::MRCService> mrc_client_;
  std::exception_ptr last_error_;

 private:
  std::string last_exception_;
  pbrpc::openResponse open_response_;
  std::string global_file_id_;
  int opens_ = 0;
  std::unique_ptr<CredentialsHolder> credentials_;
  std::shared_ptr<FileSizeUpdater> updater_;
  std::unique_ptr<AdvisoryLockManager> lock_manager_;
  std::unique_ptr<DeleteFileLimiter> delete_limiter_;
  std::unique_ptr<FileIO> file_io_;
  PlainFile* file_ = nullptr;  // file_io_, typed
};

}  // namespace kelvane::testing

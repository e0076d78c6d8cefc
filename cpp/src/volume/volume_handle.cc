/*
 * Builds the object of one volume, tears it down and hands out its inode operations. Both
 * constructors store their collaborators and end with InitializeTables, which makes the open-file
 * table, the path table and the write-back group; the destructor relies on the open-file table
 * being there. Background write-back runs in one process-wide pool, on which each volume has a
 * task group of its own. Inode operations and timers are absent until Start, so the code here
 * copes with null for them.
 */
#include "volume/volume_handle.h"

#include <sched.h>

#include <algorithm>

#include "file/file_info.h"
#include "io/base_file.h"
#include "metadata/MRCHIGHLEVEL.rpc.h"
#include "metadata/MRCLOWLEVEL.rpc.h"
#include "metadata/MRCMANAGEMENT.rpc.h"
#include "registry/DIRVOLUMES.rpc.h"
#include "rpc/rpc_channel.h"
#include "rpc/rpc_channel_factory.h"
#include "tasks/task_group.h"
#include "threads/registered_timer.h"
#include "threads/thread_pool_executor.h"
#include "time/clock.h"
#include "util/logging.h"
#include "volume/client_implementation.h"
#include "volume/inode_operations.h"
#include "volume/volume_handle_options.h"

namespace kelvane {

namespace {

constexpr uint64_t kInitialTableSize = 1024;

// min(20 × the processors this process may run on, 1,024).
uint64_t TableLockStripes() {
  // Counts the processors in the affinity mask, not those of the machine. 8 processors give 160
  // stripes and 64 give 1024 instead of 1280; if the call fails, one processor is assumed, which
  // gives 20.
  cpu_set_t set;
  CPU_ZERO(&set);
  int processors = 1;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) processors = std::max(1, CPU_COUNT(&set));
  return std::min<uint64_t>(20 * static_cast<uint64_t>(processors), kInitialTableSize);
}

}  // namespace

// The thread count is read on the first call only, since the pool is made once.
Executor* GetDeferredWritebackExecutor() {
  // The option comes from the user: a count the pool would refuse still gives one thread.
  static ThreadPoolExecutor* const pool =
      new ThreadPoolExecutor("deferred_writeback", std::max(1, kThreadsAsyncFlush.Get()));
  return pool;
}

VolumeHandle::VolumeHandle(ClientImplementation* client, const std::string& client_uuid,
                           RpcChannelFactory* channel_factory, const std::string& volume_uuid,
                           Options* options, const std::string& registry_target,
                           std::string tenant_id, PrefetchExclusionCache* prefetch_exclusion)
    : client_(client),
      channel_factory_(channel_factory),
      client_uuid_(client_uuid),
      volume_uuid_(volume_uuid),
      tenant_id_(std::move(tenant_id)),
      options_(options),
      prefetch_exclusion_(prefetch_exclusion),
      service_type_(client != nullptr ? client->GetServiceType() : kServiceTypeClient) {
  // The three metadata clients share this target but get a channel each.
  const std::vector<std::string> volume_target = {"volume:" + volume_uuid_};
  // Each generated client takes over its channel at once, so a later failure leaks nothing.
  mrc_service_ =
      std::make_unique<pbrpc::MRCService>(channel_factory_->CreateRpcChannel(volume_target));
  posix_file_service_ = std::make_unique<pbrpc::PosixFileService>(
      channel_factory_->CreateRpcChannel(volume_target));
  mrc_management_ =
      std::make_unique<mrc::MrcManagement>(channel_factory_->CreateRpcChannel(volume_target));
  volume_registry_ =
      std::make_unique<dir::VolumeRegistry>(channel_factory_->CreateRpcChannel({registry_target}));
  osd_client_factory_ = std::make_unique<OsdClientFactory>(channel_factory_);
  InitializeTables();
}

VolumeHandle::VolumeHandle(ClientImplementation* client, RpcChannelFactory* channel_factory,
                           std::unique_ptr<pbrpc::MRCService> mrc_service,
                           std::unique_ptr<pbrpc::PosixFileService> posix_file_service,
                           std::unique_ptr<dir::VolumeRegistry> volume_registry, Options* options,
                           PrefetchExclusionCache* prefetch_exclusion)
    : client_(client),
      channel_factory_(channel_factory),
      volume_uuid_("unit test"),
      options_(options),
      mrc_service_(std::move(mrc_service)),
      posix_file_service_(std::move(posix_file_service)),
      volume_registry_(std::move(volume_registry)),
      prefetch_exclusion_(prefetch_exclusion),
      service_type_(client != nullptr ? client->GetServiceType() : kServiceTypeClient) {
  // Unlike the other constructor, this one makes no channels: the factory pointer is only stored.
  InitializeTables();
}

void VolumeHandle::InitializeTables() {
  const uint64_t stripes = TableLockStripes();
  open_file_table_ = std::make_unique<ConcurrentHashmap<file_id_t, std::weak_ptr<FileInfo>>>(
      stripes, kInitialTableSize);
  path_table_ =
      std::make_unique<ConcurrentHashmap<std::string, file_id_t, std::hash<std::string>>>(
          stripes, kInitialTableSize);
  // The pool behind the group is shared by all volumes of the process; the group holds this
  // volume's tasks alone.
  async_flush_group_ = std::make_unique<TaskGroup>(GetDeferredWritebackExecutor(), nullptr);
}

VolumeHandle::~VolumeHandle() {
  const int64_t open_files = open_file_table_->size();
  if (open_files > 0) {
    KLOG_ERROR << "Volume::~Volume(): The volume object will be deleted while there are "
               << open_files << " open FileHandles left.";
  }
  {
    // The list holds weak pointers, so clearing it closes no file; the separate size is reset
    // under the same lock to stay in step.
    MutexLock lock(&open_file_list_mutex_);
    open_file_list_.clear();
    open_file_list_size_ = 0;
  }
  // The timers' callbacks hold only weak references; cancelled here in case neither Stop nor
  // QuiesceIfUnused ran (a volume that was never started has none).
  if (periodic_renew_timer_ != nullptr) periodic_renew_timer_->Cancel();
  if (staged_file_gc_timer_ != nullptr) staged_file_gc_timer_->Cancel();
}

std::shared_ptr<InodeOperations> VolumeHandle::GetInodeOperations() {
  // Stamped before the check, so a call that comes too early and gets null still counts as a use.
  TouchLastUse();
  // The atomic pointer is tested first because Start may be writing the shared pointer at this
  // moment. Once the acquire load sees a non-null value, the shared pointer is complete and can be
  // copied without a lock.
  if (StartedInodeOperations() == nullptr) return nullptr;
  return inode_operations_;
}

void VolumeHandle::TouchLastUse() {
  // The stamp comes from the steady clock, so it can be compared only with other steady times, not
  // with wall-clock time.
  last_use_ms_.exchange(Clock::Get()->GetSteadyCoarseMillis());
}

}  // namespace kelvane

// Many threads on the same files of one started volume, with deferred write-back, while the
// staged-file collection runs every few milliseconds and another thread runs renewal passes.
// Built for the ThreadSanitizer pass; under the other builds it still checks the end state.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/kelvane_exception.h"
#include "base/strong_type.h"
#include "base/range.h"
#include "cache/read_result.h"
#include "file/file_handle.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "metadata/GlobalTypes.pb.h"
#include "standin/metadata_service.h"
#include "testing/scoped_option.h"
#include "threads/operation_context.h"
#include "volume/inode_operations.h"
#include "volume/volume_handle.h"
#include "volume/volume_handle_fixture.h"
#include "volume/volume_handle_options.h"

namespace kelvane::testing {
namespace volume_handle_stress_test {

constexpr uint32_t kReadWrite = pbrpc::SYSTEM_V_FCNTL_H_O_RDWR;
constexpr int kThreads = 8;
constexpr int kRounds = 16;
constexpr int kSharedNames = 3;
constexpr int64_t kRecordSize = 64;

// What thread `thread` writes in round `round` of its own file, at round * kRecordSize.
std::string Record(int thread, int round) {
  std::string record = "thread " + std::to_string(thread) + " round " + std::to_string(round);
  record.resize(kRecordSize, '.');
  return record;
}

std::string SharedName(int index) { return "shared-" + std::to_string(index); }

class VolumeHandleStressTest : public VolumeHandleFixture {
 protected:
  void SetUp() override {
    // Every open file is staged and written back in the background.
    pbrpc::IoPolicy policy;
    policy.set_defer_writeback_after_close_up_to_s(30);
    metadata_.SetEffectiveIoPolicy(policy);
    metadata_.SetStorageLayout(standin::MetadataService::StorageLayout{});
  }

  // Open (or create), write, close of a shared name; the name may be gone meanwhile.
  void TouchShared(int thread, int round) {
    try {
      pbrpc::Stat stat;
      std::unique_ptr<FileHandle> handle = ops()->Create(
          0, file_id_t(kRoot), SharedName((thread + round) % kSharedNames), kCreateFlags, false,
          0644, 022, InodeOperations::InvalidateEntryCallback(), &stat, nullptr);
      const std::string record = Record(thread, round);
      handle->Write(record.data(), Range(thread * kRecordSize, kRecordSize), false, false,
                    FileIoCallback());
      // A second open of the same id while the first is open.
      std::unique_ptr<FileHandle> again =
          ops()->Open(0, handle->GetFileId(), kReadWrite, false, 0, nullptr, false, nullptr, false);
      again->Close();
      handle->Close();
    } catch (const KelvaneException&) {
      // Renamed or unlinked by another thread between the calls: the open by id may meet the
      // file while its data are being deleted (its size check then refuses it).
    }
  }

  void RenameOrUnlinkShared(int thread, int round) {
    const std::string from = SharedName(round % kSharedNames);
    try {
      if ((thread + round) % 3 == 0) {
        ops()->Unlink(0, file_id_t(kRoot), from, 0, 0, false);
      } else {
        ops()->Rename(0, file_id_t(kRoot), from, file_id_t(kRoot),
                      SharedName((round + 1) % kSharedNames), false, 0, 0, false, false, false,
                      false);
      }
    } catch (const PosixErrorException&) {
      // The name was gone already.
    }
  }

  // Appends this round's record to the thread's own file through a fresh open.
  void AppendOwn(int thread, int round, file_id_t file_id) {
    std::unique_ptr<FileHandle> handle =
        ops()->Open(0, file_id, kReadWrite, false, 0, nullptr, false, nullptr, false);
    const std::string record = Record(thread, round);
    handle->Write(record.data(), Range(round * kRecordSize, kRecordSize), false, false,
                  FileIoCallback());
    handle->Close();
  }
};

TEST_F(VolumeHandleStressTest, OpensClosesRenamesAndUnlinksRaceWithBackgroundWork) {
  // The collection closes idle staged files at once, every few milliseconds.
  ScopedOption<int> gc_interval(&kLazyCloseGcIntervalMs, 5);
  ScopedOption<int> unused_timeout(&kUnusedFileCloseTimeoutS, 0);
  MakeVolume();
  StartVolume();

  std::vector<file_id_t> own_files;
  for (int thread = 0; thread < kThreads; ++thread) {
    pbrpc::Stat stat;
    std::unique_ptr<FileHandle> handle =
        ops()->Create(0, file_id_t(kRoot), "own-" + std::to_string(thread), kCreateFlags, false,
                      0644, 022, InodeOperations::InvalidateEntryCallback(), &stat, nullptr);
    own_files.push_back(handle->GetFileId());
    handle->Close();
  }

  std::atomic<int> failures{0};
  std::mutex progress_mutex;
  std::condition_variable progress;
  int rounds_done = 0;        // guarded by progress_mutex
  bool workers_done = false;  // guarded by progress_mutex
  OperationContext* context = GetCurrentOperationContext();
  std::vector<std::thread> threads;
  for (int thread = 0; thread < kThreads; ++thread) {
    threads.emplace_back([&, thread] {
      std::unique_ptr<OperationContext> own_context(context->Clone());
      SetCurrentOperationContext(own_context.get());
      try {
        for (int round = 0; round < kRounds; ++round) {
          TouchShared(thread, round);
          AppendOwn(thread, round, own_files[static_cast<size_t>(thread)]);
          if (round % 4 == thread % 4) RenameOrUnlinkShared(thread, round);
          std::lock_guard<std::mutex> lock(progress_mutex);
          ++rounds_done;
          progress.notify_all();
        }
      } catch (const std::exception& e) {
        ADD_FAILURE() << "thread " << thread << ": " << e.what();
        failures.fetch_add(1);
      }
      ClearCurrentOperationContext();
    });
  }
  std::thread renewer([&] {
    // One renewal pass whenever workers finished rounds since the last one.
    int seen = 0;
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(progress_mutex);
        progress.wait(lock, [&] { return rounds_done > seen || workers_done; });
        if (rounds_done == seen) return;
        seen = rounds_done;
      }
      volume()->RenewAllCredentials(1000);
    }
  });
  for (std::thread& thread : threads) thread.join();
  {
    std::lock_guard<std::mutex> lock(progress_mutex);
    workers_done = true;
    progress.notify_all();
  }
  renewer.join();
  ASSERT_EQ(failures.load(), 0);

  // Every record of every thread's own file is there, read through a new open.
  for (int thread = 0; thread < kThreads; ++thread) {
    std::unique_ptr<FileHandle> handle =
        ops()->Open(0, own_files[static_cast<size_t>(thread)], kReadWrite, false, 0, nullptr, false,
                    nullptr, false);
    const int64_t size = kRounds * kRecordSize;
    std::string contents(static_cast<size_t>(size), '\0');
    ReadResultCollector collector(size, reinterpret_cast<uint8_t*>(contents.data()));
    ASSERT_EQ(handle->Read(collector.GetView(), Range(0, size), FileIoCallback(), nullptr), size);
    for (int round = 0; round < kRounds; ++round) {
      EXPECT_EQ(contents.substr(static_cast<size_t>(round * kRecordSize), kRecordSize),
                Record(thread, round));
    }
    handle->Close();
  }

  StopVolume();
  EXPECT_EQ(volume()->GetOpenFileTableSize(), 0);
  EXPECT_EQ(volume()->GetStagedFileCount(), 0u);
  EXPECT_EQ(volume()->GetOpenFileListSize(), 0u);
  EXPECT_EQ(volume()->files_in_flight(), 0);
  EXPECT_EQ(volume()->bytes_in_flight(), 0);
  // The write-backs reached the service: each own file has its full size there.
  for (file_id_t file_id : own_files) {
    EXPECT_EQ(metadata_.GetStat(file_id.get())->posix_attrs().size(), kRounds * kRecordSize);
  }
}

}  // namespace volume_handle_stress_test
}  // namespace kelvane::testing

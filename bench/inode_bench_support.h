// What the benchmarks running InodeOperations without a service share: a volume with no open
// files and an adapter's operation context with explicit names. Not thread-safe to build;
// a built volume is read-only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/kelvane_exception.h"
#include "base/strong_type.h"
#include "file/file_handle.h"
#include "file/file_info_interface.h"
#include "file/volume_interface.h"
#include "pbrpc/RPC.pb.h"
#include "threads/operation_context.h"

namespace kelvane::bench {

// A volume with no open files: the open-file query answers "not open".
class QuietVolume : public VolumeInterface {
 public:
  RpcRetryMode GetRpcRetryMode() override { return kRetryInteractive; }
  // False tells the caller that no open file took the new size; the response and the int64_t
  // output stay untouched, so neither holds a result.
  bool MergeOpenFileSize(file_id_t, bool, pbrpc::OSDWriteResponse*, int64_t*) override {
    return false;
  }
  void ApplySetAttrToOpenFile(file_id_t, int64_t) override {}
  std::shared_ptr<FileInfoInterface> GetFileInfoOrCreate(const std::string&, file_id_t,
                                                         const std::string*, bool,
                                                         const std::string&, bool, PrefetchCallback,
                                                         bool, bool, bool,
                                                         InvalidateEntryCallback) override {
    // Despite the method's name nothing is created: a benchmark that needs a FileInfo cannot run
    // on this volume.
    return nullptr;
  }
  // `found` is written without a null check, so it must point to a bool; it tells "not open" apart
  // from a null handle.
  std::unique_ptr<FileHandle> OpenFromOpenFile(file_id_t, const std::string&, uint32_t, bool,
                                               bool* found, PrefetchCallback,
                                               const PagecacheStoreFunction&, bool) override {
    *found = false;
    return nullptr;
  }
  void DeleteFileDataOnStorage(const pbrpc::FileStorageDescriptor&) override {}
  // With no open file there is no close to wait for, so the deleter runs at once on the calling
  // thread, before this returns. An empty function would throw std::bad_function_call here.
  void DeleteFileOnClose(file_id_t, std::function<void()> deleter) override { deleter(); }
  void NotifyUnlink(const std::string&) override {}
  void ForgetAccessModes(file_id_t) override {}
  bool MaybeScheduleAsyncFlush(std::shared_ptr<FileInfo>, std::shared_ptr<FileIO>) override {
    return false;
  }
  void AsyncFlushFinished(int64_t, int64_t) override {}
  void AddSnapshot(const std::string&, const std::string&, const pbrpc::openResponse&) override {}
  void ClearSpecialCapabilities(file_id_t) override {}
  pbrpc::openResponse SendOpenRequest(const pbrpc::CreateOrOpenRequest&,
                                      const pbrpc::UserCredentials&) override {
    // Throws rather than returning an empty response, so a run that strays into an open request
    // stops instead of timing a made-up answer.
    throw KelvaneException("no snapshots in this benchmark");
  }
  std::optional<pbrpc::UserCredentials> GetCallerCredentials() override { return std::nullopt; }
  void InvalidateCache(file_id_t) override {}
  std::function<void()> MakePreOpenDoneCallback(file_id_t, const std::string&) override {
    // An empty std::function: test it before calling.
    return {};
  }
};

// An adapter's context: explicit names (`user`, "users"), no user database.
class ExplicitNamesContext : public OperationContext {
 public:
  explicit ExplicitNamesContext(const std::string& user) {
    // 022 is octal (18 in decimal); without the leading zero it would be another value.
    Update(1000, 100, 4242, "bench", 022);
    SetNames(user, "users");
  }
  // Ignores the cache and allocates on each call; the caller owns the returned object, which
  // carries exactly one group.
  pbrpc::UserCredentials* GenerateUserCredentials(CredentialsCache*) override {
    auto* credentials = new pbrpc::UserCredentials();
    credentials->set_username(GetExplicitUsername());
    credentials->add_groups(GetExplicitGroupname());
    return credentials;
  }
  std::string GetUsername(CredentialsCache*) override { return GetExplicitUsername(); }
  // Appends nothing and does not clear the vector, so entries already in it remain.
  void GetSupplementaryGroupIds(std::vector<uint32_t>*) override {}
  OperationContext* Clone() override { return new ExplicitNamesContext(*this); }
};

// Sets the calling thread's context for one benchmark run.
class ScopedExplicitNamesContext {
 public:
  explicit ScopedExplicitNamesContext(const std::string& user) : context_(user) {
    // The thread gets the address of a member, so this object must outlive every use of the
    // context and be destroyed on the thread that built it.
    SetCurrentOperationContext(&context_);
  }
  // No earlier context is saved or put back, so do not nest two of these on one thread.
  ~ScopedExplicitNamesContext() { ClearCurrentOperationContext(); }
  // A copy's destructor would clear the context while the source is still in scope.
  ScopedExplicitNamesContext(const ScopedExplicitNamesContext&) = delete;
  ScopedExplicitNamesContext& operator=(const ScopedExplicitNamesContext&) = delete;

 private:
  ExplicitNamesContext context_;
};

}  // namespace kelvane::bench

// `testing::AdapterFixture`: real path adapters over a whole stand-in cluster on loopback (a
// registry, storage devices and a metadata server per volume). The cluster starts with the
// volumes "alpha" and "beta" (no tenant), both owned by "alice". The test thread runs as
// "alice" (uid 1000, group "users") through an operation context; `SetCaller` switches it.
//
// MakeAdapter builds an adapter (not started) with its own `FuseOptions`: the registry, the
// volume (empty: every volume), the path prefix, an HTTP status server on 127.0.0.1 with a
// kernel-chosen port, no time sync and no metric pushes, retries "never"; `tweak` changes any
// of that. StartAdapter does the same and runs CreateClient. MakeLowlevelAdapter and
// StartLowlevelAdapter do the same for inode adapters (the mount path is the options'
// path inside the volume or, in a multi-volume mount, "<volume>/<path>"). The fixture stops
// and destroys every adapter at its end, newest first, before their options. Not
// thread-safe: build adapters on the test thread.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "net/scoped_global_buffer_pool.h"
#include "posix/fuse_options.h"
#include "posix/highlevel_adapter.h"
#include "posix/lowlevel_adapter.h"
#include "standin/cluster.h"
#include "testing/test_operation_context.h"
#include "volume/client_implementation.h"

namespace kelvane::testing {

class AdapterFixture : public ::testing::Test {
 protected:
  static constexpr char kCaller[] = "alice";
  static constexpr char kCallerGroup[] = "users";

  AdapterFixture();
  // With `storage_devices` devices in the cluster instead of three.
  explicit AdapterFixture(int storage_devices);
  ~AdapterFixture() override;

  // The options MakeAdapter gives an adapter, for a test that owns its adapter itself.
  std::unique_ptr<FuseOptions> MakeOptions(const std::string& volume = "",
                                           const std::string& prefix = "",
                                           const std::function<void(FuseOptions*)>& tweak = {});
  HighlevelAdapter* MakeAdapter(const std::string& volume = "", const std::string& prefix = "",
                                const std::function<void(FuseOptions*)>& tweak = {});
  // MakeAdapter, then CreateClient (failures fail the test).
  HighlevelAdapter* StartAdapter(const std::string& volume = "", const std::string& prefix = "",
                                 const std::function<void(FuseOptions*)>& tweak = {});
  // An inode adapter (not started) over the options MakeOptions gives.
  LowlevelAdapter* MakeLowlevelAdapter(const std::string& volume = "",
                                       const std::string& mount_path = "",
                                       int service_type = kServiceTypeClient,
                                       bool multi_tenant = false,
                                       const std::function<void(FuseOptions*)>& tweak = {});
  // MakeLowlevelAdapter, then start (failures fail the test).
  LowlevelAdapter* StartLowlevelAdapter(const std::string& volume = "",
                                        const std::string& mount_path = "",
                                        int service_type = kServiceTypeClient,
                                        bool multi_tenant = false,
                                        const std::function<void(FuseOptions*)>& tweak = {});
  // The options of the newest adapter of either kind.
  FuseOptions* options() const { return adapters_.back().options.get(); }
  // The thread's caller from now on (explicit names, as the Java bridge gives them).
  void SetCaller(uint32_t uid, const std::string& user, const std::string& group);

  // Volume UUIDs.
  std::string alpha_uuid_;
  std::string beta_uuid_;

  ScopedGlobalBufferPool buffer_pool_;
  standin::Cluster cluster_;
  TestOperationContext context_;

 private:
  // One of the two adapters, with its options.
  struct OwnedAdapter {
    std::unique_ptr<FuseOptions> options;
    std::unique_ptr<HighlevelAdapter> adapter;
    std::unique_ptr<LowlevelAdapter> lowlevel_adapter;
  };
  std::vector<OwnedAdapter> adapters_;
};

}  // namespace kelvane::testing

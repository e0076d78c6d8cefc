#include "posix/adapter_fixture.h"

#include "volume/client_implementation.h"

namespace kelvane::testing {
namespace {

standin::ClusterOptions MakeClusterOptions(int storage_devices) {
  standin::ClusterOptions options;
  options.volume_owner = "alice";
  options.storage_devices = storage_devices;
  return options;
}

}  // namespace

// Takes the device count from default-built ClusterOptions, so that default is kept in one place.
AdapterFixture::AdapterFixture() : AdapterFixture(standin::ClusterOptions().storage_devices) {}

AdapterFixture::AdapterFixture(int storage_devices)
    : cluster_(MakeClusterOptions(storage_devices)) {
  alpha_uuid_ = cluster_.CreateVolume("alpha");
  beta_uuid_ = cluster_.CreateVolume("beta");
  SetCaller(1000, kCaller, kCallerGroup);
  // Registers the address of a member. Later SetCaller calls change that object in place, so a
  // test can switch the caller without registering again.
  SetCurrentOperationContext(&context_);
}

AdapterFixture::~AdapterFixture() {
  // Each adapter's destructor stops it when it still runs.
  while (!adapters_.empty()) {
    // The adapter was given a raw pointer to its options, so it is destroyed explicitly before
    // pop_back releases them. The newest adapter goes first.
    adapters_.back().adapter.reset();
    adapters_.back().lowlevel_adapter.reset();
    adapters_.pop_back();
  }
  // Comes after the adapters are gone, and before the context member itself is destroyed.
  ClearCurrentOperationContext();
}

void AdapterFixture::SetCaller(uint32_t uid, const std::string& user, const std::string& group) {
  context_.Update(static_cast<int32_t>(uid), 100, 4242, "test", 022);
  context_.SetNames(user, group);
}

std::unique_ptr<FuseOptions> AdapterFixture::MakeOptions(
    const std::string& volume, const std::string& prefix,
    const std::function<void(FuseOptions*)>& tweak) {
  auto options = std::make_unique<FuseOptions>();
  options->registry_addresses_ = {cluster_.registry_address()};
  options->volume_ = volume;
  options->volume_subpath_ = prefix;
  options->hostname_ = "localhost";
  options->http_bind_address_ = "127.0.0.1";
  options->no_timesync_ = true;
  options->no_metric_pushes_ = true;
  options->rpc_retry_mode_ = "never";
  options->connect_timeout_ = 5;
  // The tweak runs last so that a test can override any value set above. An empty std::function is
  // skipped, because calling one throws.
  if (tweak) tweak(options.get());
  return options;
}

HighlevelAdapter* AdapterFixture::MakeAdapter(const std::string& volume, const std::string& prefix,
                                              const std::function<void(FuseOptions*)>& tweak) {
  std::unique_ptr<FuseOptions> options = MakeOptions(volume, prefix, tweak);
  // The number is taken before the new entry is added, so the first adapter is test_adapter_1.
  auto adapter = std::make_unique<HighlevelAdapter>(
      "test_adapter_" + std::to_string(adapters_.size() + 1), options.get(), kServiceTypeClient,
      /*crash_reporter=*/nullptr, /*mount_notifier=*/nullptr);
  // Moving the unique_ptr does not move the options object, so the raw pointer held by the adapter
  // stays valid. Callers get a non-owning pointer that lasts until the fixture is destroyed.
  adapters_.push_back(OwnedAdapter{std::move(options), std::move(adapter), nullptr});
  return adapters_.back().adapter.get();
}

HighlevelAdapter* AdapterFixture::StartAdapter(const std::string& volume, const std::string& prefix,
                                               const std::function<void(FuseOptions*)>& tweak) {
  HighlevelAdapter* adapter = MakeAdapter(volume, prefix, tweak);
  try {
    adapter->CreateClient();
  } catch (const std::exception& e) {
    // Records a failure but does not stop the test: the adapter is still returned, without a
    // usable client.
    ADD_FAILURE() << "CreateClient failed: " << e.what();
  }
  return adapter;
}

LowlevelAdapter* AdapterFixture::MakeLowlevelAdapter(
    const std::string& volume, const std::string& mount_path, int service_type, bool multi_tenant,
    const std::function<void(FuseOptions*)>& tweak) {
  std::unique_ptr<FuseOptions> options = MakeOptions(volume, mount_path, tweak);
  auto adapter = std::make_unique<LowlevelAdapter>(options.get(), service_type, multi_tenant,
                                                   /*crash_reporter=*/nullptr,
                                                   /*mount_notifier=*/nullptr);
  // Each entry fills one of the two adapter slots and leaves the other null, and the destructor
  // resets both.
  adapters_.push_back(OwnedAdapter{std::move(options), nullptr, std::move(adapter)});
  return adapters_.back().lowlevel_adapter.get();
}

LowlevelAdapter* AdapterFixture::StartLowlevelAdapter(
    const std::string& volume, const std::string& mount_path, int service_type, bool multi_tenant,
    const std::function<void(FuseOptions*)>& tweak) {
  LowlevelAdapter* adapter =
      MakeLowlevelAdapter(volume, mount_path, service_type, multi_tenant, tweak);
  try {
    adapter->start();
  } catch (const std::exception& e) {
    // As in StartAdapter, the pointer is returned even when the start failed.
    ADD_FAILURE() << "start failed: " << e.what();
  }
  return adapter;
}

}  // namespace kelvane::testing

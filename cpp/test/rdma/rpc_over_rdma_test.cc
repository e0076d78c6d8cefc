// RPC over RDMA end to end, in-process: the buffer pool over the loopback provider, a channel
// factory that sets RDMA up from its contexts, and stand-in servers whose RDMA face accepts
// the queue pairs. Calls to "rdma:" targets travel over queue pairs; the connect handshake and
// "direct:" targets over TCP.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/range.h"
#include "data/STORAGESERVICE.pb.h"
#include "data/STORAGESERVICE.rpc.h"
#include "net/buffer_pool.h"
#include "net/multi_client.h"
#include "net/scoped_global_buffer_pool.h"
#include "rdma/completion_handler.h"
#include "rdma/ib_verbs.h"
#include "rdma/loopback_rdma.h"
#include "rpc/rpc_channel.h"
#include "rpc/rpc_channel_factory.h"
#include "rpc/rpc_control.h"
#include "standin/rpc_server.h"
#include "testing/log_capture.h"
#include "testing/metric_values.h"
#include "threads/rpc_retry_mode.h"
#include "util/status_server.h"

namespace kelvane::rdma::rpc_over_rdma_test {
namespace {

using namespace std::chrono_literals;
using standin::ReceivedRequest;
using standin::RpcServer;
using standin::ScriptedReply;
using testing::MetricValue;

constexpr RpcConnectionTimeouts kTimeouts{5, 600};
constexpr auto kWait = 30s;

std::string Pattern(size_t size, uint8_t seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + i * 7 + (i >> 9));
  return bytes;
}

BufferView PooledView(const std::string& bytes) {
  BufferView view = ScopedGlobalBufferPool::GetBufferPool()->AllocateView(
      static_cast<int64_t>(std::max<size_t>(bytes.size(), 1)));
  std::memcpy(view.data(), bytes.data(), bytes.size());
  return view.CreateView(Range(0, static_cast<int64_t>(bytes.size())));
}

std::string BytesOf(const BufferView& view) {
  if (view.empty()) return {};
  return std::string(reinterpret_cast<const char*>(view.data()), static_cast<size_t>(view.size()));
}

class RpcOverRdmaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pool_ = std::make_unique<LoopbackRdmaPool>();
    server_ = std::make_unique<RpcServer>();
    server_->SetDefaultHandler(RpcServer::EchoHandler());
    ASSERT_NE(server_->rdma(), nullptr);
  }

  void TearDown() override {
    StopFactory();
    server_.reset();
    pool_.reset();
  }

  void StartFactory() {
    // No TLS settings: plain TCP for the handshake and direct targets.
    factory_.reset(CreateStandaloneRpcChannelFactory(kTimeouts, {}, nullptr));
    factory_->Start();
  }

  void StopFactory() {
    if (factory_ == nullptr) return;
    factory_->Stop();
    factory_.reset();
  }

  std::string RdmaTarget() const { return "rdma:127.0.0.1:" + std::to_string(server_->port()); }

  // One storage write carrying `data` whose echo comes back as the response's data; the
  // echoed bytes, or "error: " and the call's error text.
  std::string Echo(osd::StorageService* storage, const std::string& data) {
    RpcControl control;
    control.SetRetryMode(kRetryNever);
    osd::StorageServiceRequest request;
    osd::StorageServiceResponse response;
    storage->write(&control, &request, &response, {PooledView(data)});
    try {
      control.Wait();
    } catch (const std::exception& e) {
      return std::string("error: ") + e.what();
    }
    return BytesOf(control.data());
  }

  std::unique_ptr<osd::StorageService> Storage(const std::string& target) {
    return std::make_unique<osd::StorageService>(factory_->CreateRpcChannel({target}));
  }

  std::unique_ptr<LoopbackRdmaPool> pool_;
  std::unique_ptr<RpcServer> server_;
  std::unique_ptr<RpcChannelFactory> factory_;
};

TEST_F(RpcOverRdmaTest, AnRdmaTargetTravelsOverAQueuePairAndADirectOneOverTcp) {
  testing::LogCapture log;
  const int64_t established = MetricValue("/rpc_client/rdma/connection_established");
  StartFactory();
  EXPECT_EQ(log.Count("Configured RPC over RDMA"), 1);
  EXPECT_EQ(MetricValue("/rpc_client/rdma_enabled"), 1);
  std::unique_ptr<osd::StorageService> over_rdma = Storage(RdmaTarget());
  const std::string data = Pattern(1 << 20, 5);
  EXPECT_EQ(Echo(over_rdma.get(), data), data);
  EXPECT_EQ(MetricValue("/rpc_client/rdma/connection_established"), established + 1);
  // The handshake came over TCP, the write over the queue pair.
  const standin::RpcServerCounters counters = server_->counters();
  EXPECT_EQ(counters.rdma_requests, 1u);
  EXPECT_EQ(counters.rdma_connections, 1u);
  EXPECT_EQ(counters.requests, 2u);

  std::unique_ptr<osd::StorageService> over_tcp =
      Storage("direct:127.0.0.1:" + std::to_string(server_->port()));
  EXPECT_EQ(Echo(over_tcp.get(), "tcp"), "tcp");
  EXPECT_EQ(server_->counters().rdma_requests, 1u);
}

}  // namespace
}  // namespace kelvane::rdma::rpc_over_rdma_test

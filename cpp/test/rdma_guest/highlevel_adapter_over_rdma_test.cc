// A 64 MiB file written through a path adapter of this process to the stand-in cluster program
// in another and read back through a second adapter (an empty cache), both processes on RDMA
// over rxe0: the program serves on the interface's IPv4 address and its registry answers RDMA
// endpoints, so every metadata and storage call travels over queue pairs (the devices read the
// written data remotely, the client the data they answer). The same file through a cluster
// program that serves over TCP only gives the same bytes and no RDMA connection.
#include <fcntl.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cache/read_result.h"
#include "file/file_handle.h"
#include "net/scoped_global_buffer_pool.h"
#include "posix/fuse_options.h"
#include "posix/highlevel_adapter.h"
#include "rdma/rdma_config.h"
#include "rdma/verbs_contexts.h"
#include "rdma_client_side.h"
#include "rxe_guest.h"
#include "standin/cluster_process.h"
#include "testing/metric_values.h"
#include "testing/test_operation_context.h"
#include "volume/client_implementation.h"

namespace kelvane::rdma::rdma_guest::highlevel_adapter_over_rdma_test {
namespace {

using kelvane::testing::MetricValue;

constexpr int64_t kBytes = 64 * 1024 * 1024;

// Bytes whose position shows in their value, so that a misplaced block would not compare.
std::string FileBytes() {
  std::string bytes(static_cast<size_t>(kBytes), '\0');
  uint32_t state = 2463534242u;
  for (char& byte : bytes) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    byte = static_cast<char>(state & 0xff);
  }
  return bytes;
}

// The cluster program's value of a metric of its own; -1 when it has none.
int64_t ClusterMetric(standin::ClusterProcess& cluster, const std::string& path) {
  const std::string answer = cluster.Command("metric " + path);
  return answer.rfind("ok ", 0) == 0 ? std::stoll(answer.substr(3)) : -1;
}

struct Outcome {
  std::string back;  // what the read returned, or what failed
  int64_t connections_established = 0;
  int64_t client_remote_read = 0;
  int64_t server_remote_read = -1;
};

// A path adapter of this process on `cluster`; null (with the reason in *error) when its
// client does not start.
std::unique_ptr<HighlevelAdapter> StartAdapter(const standin::ClusterProcess& cluster,
                                               FuseOptions* options, std::string* error) {
  options->registry_addresses_ = {cluster.registry_address()};
  options->hostname_ = "localhost";
  options->no_statuspage_server_ = true;
  options->no_timesync_ = true;
  options->no_metric_pushes_ = true;
  options->connect_timeout_ = 60;
  auto adapter = std::make_unique<HighlevelAdapter>("over_rdma", options, kServiceTypeClient,
                                                    nullptr, nullptr);
  try {
    adapter->CreateClient();
  } catch (const std::exception& e) {
    *error = std::string("client: ") + e.what();
    return nullptr;
  }
  return adapter;
}

// Creates "/alpha/file" with `data`; the close writes it back. Empty, or what failed.
std::string WriteFile(HighlevelAdapter& adapter, const std::string& data) {
  FileHandle* file = nullptr;
  int32_t page_cache_mode = 0;
  const int created = adapter.create("/alpha/file", 0640, O_CREAT | O_EXCL | O_RDWR, &file,
                                     &page_cache_mode, "");
  if (created != 0) return "create: " + std::to_string(created);
  const int64_t written = adapter.write(data.data(), data.size(), 0, /*sync=*/false, file, {});
  const int released = adapter.release(0, &file);
  if (written != static_cast<int64_t>(data.size())) return "write: " + std::to_string(written);
  if (released != 0) return "close: " + std::to_string(released);
  return "";
}

// "/alpha/file" through a new handle, asking for one byte more than `size`; or what failed.
std::string ReadFile(HighlevelAdapter& adapter, size_t size) {
  FileHandle* file = nullptr;
  const int opened =
      adapter.open("/alpha/file", O_RDONLY, &file, nullptr, false, false, nullptr, false);
  if (opened != 0) return "open: " + std::to_string(opened);
  std::string back(size + 1, '\0');
  ReadResultCollector collector(static_cast<int64_t>(back.size()),
                                reinterpret_cast<uint8_t*>(back.data()));
  const int read = adapter.read(collector.GetView(), back.size(), 0, file, {});
  EXPECT_EQ(adapter.release(0, &file), 0);
  if (read < 0) return "read: " + std::to_string(read);
  back.resize(static_cast<size_t>(read));
  return back;
}

// Writes `data` to a new file of a fresh cluster program's volume through one adapter and
// reads it back through another, whose cache is empty: the bytes come from the devices.
Outcome WriteAndRead(const std::string& data, bool rdma) {
  Outcome run;
  testing::TestOperationContext context;
  context.Update(1000, 100, 4242, "test", 022);
  context.SetNames("alice", "users");
  SetCurrentOperationContext(&context);
  standin::ClusterProcess cluster;
  std::vector<std::string> arguments = {"--devices", "3", "--volume", "alpha", "--address",
                                        GuestIpv4().ToString()};
  if (rdma) arguments.push_back("--rdma");
  std::string error;
  const int64_t established_before = MetricValue("/rpc_client/rdma/connection_established");
  const int64_t read_before = MetricValue("/rpc_client/rdma/bytes_remote_read");
  if (!cluster.Start(arguments, &error)) {
    run.back = "cluster: " + error;
  } else {
    FuseOptions write_options;
    std::unique_ptr<HighlevelAdapter> writer = StartAdapter(cluster, &write_options, &error);
    if (writer != nullptr) {
      error = WriteFile(*writer, data);
      writer->Stop();
      writer.reset();
    }
    FuseOptions read_options;
    std::unique_ptr<HighlevelAdapter> reader =
        error.empty() ? StartAdapter(cluster, &read_options, &error) : nullptr;
    if (reader != nullptr) {
      run.back = ReadFile(*reader, data.size());
      reader->Stop();
      reader.reset();
    } else {
      run.back = error;
    }
    run.server_remote_read = ClusterMetric(cluster, "/rpc_server/rdma/bytes_remote_read");
  }
  run.connections_established =
      MetricValue("/rpc_client/rdma/connection_established") - established_before;
  run.client_remote_read = MetricValue("/rpc_client/rdma/bytes_remote_read") - read_before;
  ClearCurrentOperationContext();
  return run;
}

TEST(HighlevelAdapterOverRdmaTest, SixtyFourMebibytesReachTheOtherProcessOverRdmaAsOverTcp) {
  SKIP_WITHOUT_RXE();
  ScopedGlobalBufferPool pool(RdmaConfig(true, "", RdmaConfig::PORT_UNSPECIFIED, -1, {}));
  ASSERT_NE(ScopedGlobalBufferPool::GetVerbsContexts(), nullptr);
  const std::string data = FileBytes();

  const Outcome over_rdma = WriteAndRead(data, /*rdma=*/true);
  EXPECT_EQ(over_rdma.back.size(), data.size()) << over_rdma.back.substr(0, 200);
  EXPECT_TRUE(over_rdma.back == data);
  // The metadata server and the devices took queue pairs. A message's first packet travels
  // with its header and the rest is read remotely: the devices read most of the written bytes
  // from this process, and it read most of what they answered.
  EXPECT_GE(over_rdma.connections_established, 2);
  EXPECT_GE(over_rdma.server_remote_read, kBytes / 2);
  EXPECT_GE(over_rdma.client_remote_read, kBytes / 2);

  const Outcome over_tcp = WriteAndRead(data, /*rdma=*/false);
  EXPECT_EQ(over_tcp.back.size(), data.size()) << over_tcp.back.substr(0, 200);
  EXPECT_TRUE(over_tcp.back == data);
  EXPECT_EQ(over_tcp.connections_established, 0);
  EXPECT_EQ(over_tcp.client_remote_read, 0);
  // Without --rdma the program has no RDMA server at all.
  EXPECT_LE(over_tcp.server_remote_read, 0);
}

}  // namespace
}  // namespace kelvane::rdma::rdma_guest::highlevel_adapter_over_rdma_test

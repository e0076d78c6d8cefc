// Serialising an RPC frame of a 64-byte message with a 1 MiB data part, with the bytes the
// memory bandwidth monitor saw per frame (the data part must never be copied), and the frame's
// checksumming of header and message against a bare CRC-32C of the same bytes.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "base/crc32c.h"
#include "metrics/memory_bandwidth_monitor.h"
#include "net/buffer_pool.h"
#include "net/client_request_data.h"
#include "net/record_marker.h"
#include "net/rpc_frame.h"
#include "net/scoped_global_buffer_pool.h"
#include "pbrpc/RPC.pb.h"

namespace kelvane::rpc {
namespace {

constexpr int64_t kDataSize = 1 << 20;

// A message of exactly 64 bytes on the wire.
const pbrpc::UserCredentials& Message() {
  // Built once and never freed, so the address handed to each request stays valid until exit.
  static const pbrpc::UserCredentials* const message = [] {
    auto* m = new pbrpc::UserCredentials();
    // The field takes one tag byte, one length byte (62 is below 128, so its varint fits in one)
    // and 62 characters: 1 + 1 + 62 = 64.
    m->set_username(std::string(62, 'u'));
    return m;
  }();
  return *message;
}

pbrpc::UserCredentials Credentials() {
  pbrpc::UserCredentials credentials;
  credentials.set_username("alice");
  return credentials;
}

// Serialises the same request over and over and takes the monitor's counters before and after the
// loop; the differences divided by the iterations give bytes per frame.
void BM_SerializeFrame(benchmark::State& state) {
  BufferView data = ScopedGlobalBufferPool::GetBufferPool()->AllocateView(kDataSize);
  // A named local, because the request is given its address and must not outlive it.
  const pbrpc::UserCredentials credentials = Credentials();
  ClientRequestData request(30004, 1, 7, 1, &credentials, &Message(), {data}, 0, false, 0);
  request.SetRpcTarget("osd-target");
  MemoryBandwidthMonitor* monitor = MemoryBandwidthMonitor::Get();
  // Read after the data part is allocated and the request is built, so that setup stays out of the
  // per-frame figures.
  const int64_t read_before = monitor->read_bytes();
  const int64_t written_before = monitor->written_bytes();
  for (auto _ : state) {
    // Discards the previous iteration's header, so that each pass serialises a frame anew.
    request.ResetSerializedHeader();
    if (!request.SerializeToInternalBuffer()) state.SkipWithError("serialisation failed");
    std::vector<BufferView> buffers = request.GetSendBuffers();
    benchmark::DoNotOptimize(buffers.data());
  }
  const double frames = static_cast<double>(state.iterations());
  state.counters["message_bytes"] = static_cast<double>(Message().ByteSizeLong());
  state.counters["read_per_frame"] = static_cast<double>(monitor->read_bytes() - read_before) / frames;
  // A copy of the data part seen by the monitor would add 1048576 to this figure, which dwarfs the
  // header and the 64-byte message.
  state.counters["copied_per_frame"] =
      static_cast<double>(monitor->written_bytes() - written_before) / frames;
}
BENCHMARK(BM_SerializeFrame);

// A serialised frame prefix of the benchmark's request, and its header and message sizes.
struct Prefix {
  // Starts at the record marker. The two sizes below leave out the checksum records that stand
  // before the header and the message.
  BufferView frame;
  size_t header_size;
  size_t message_size;
};

// Builds the same request as BM_SerializeFrame, serialises it once and reads the section lengths
// back from its record marker.
Prefix MakePrefix() {
  BufferView data = ScopedGlobalBufferPool::GetBufferPool()->AllocateView(kDataSize);
  const pbrpc::UserCredentials credentials = Credentials();
  ClientRequestData request(30004, 1, 7, 1, &credentials, &Message(), {data}, 0, false, 0);
  request.SetRpcTarget("osd-target");
  request.SerializeToInternalBuffer();
  RecordMarker marker;
  marker.Parse(request.serialized_header().data());
  // The marker's lengths include each section's checksum record, so it is subtracted: a message
  // length of 64 + kChecksumRecordSize gives 64.
  return {request.serialized_header(), marker.header_len() - kChecksumRecordSize,
          marker.message_len() - kChecksumRecordSize};
}

void BM_FrameChecksums(benchmark::State& state) {
  Prefix prefix = MakePrefix();
  for (auto _ : state) {
    // Writes the checksums into the frame itself; the clobber after it keeps the compiler from
    // dropping those stores as unused.
    WriteFrameChecksums(prefix.frame.data(), prefix.header_size, prefix.message_size);
    benchmark::ClobberMemory();
  }
  state.counters["checksummed_bytes"] =
      static_cast<double>(prefix.header_size + prefix.message_size);
}
BENCHMARK(BM_FrameChecksums);

void BM_BareCrc32c(benchmark::State& state) {
  Prefix prefix = MakePrefix();
  // The layout is marker, checksum record, header, checksum record, message, so each section
  // starts one checksum record after the end of what precedes it.
  const uint8_t* header = prefix.frame.data() + RecordMarker::get_size() + kChecksumRecordSize;
  const uint8_t* message = header + prefix.header_size + kChecksumRecordSize;
  for (auto _ : state) {
    benchmark::DoNotOptimize(Crc32c(header, static_cast<int32_t>(prefix.header_size)));
    benchmark::DoNotOptimize(Crc32c(message, static_cast<int32_t>(prefix.message_size)));
  }
  // The same sum as in BM_FrameChecksums: equal values confirm that both benchmarks cover equally
  // many bytes.
  state.counters["checksummed_bytes"] =
      static_cast<double>(prefix.header_size + prefix.message_size);
}
BENCHMARK(BM_BareCrc32c);

}  // namespace
}  // namespace kelvane::rpc

int main(int argc, char** argv) {
  // Must exist before the benchmarks run, since they allocate their data part from the global
  // pool, and it outlives them all.
  kelvane::ScopedGlobalBufferPool pool;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

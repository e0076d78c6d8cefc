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
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/range.h"
#include "base/sanitizers.h"
#include "data/STORAGESERVICE.pb.h"
#include "data/STORAGESERVICE.rpc.h"
#include "net/buffer_pool.h"
#include "net/multi_client.h"
#include "net/scoped_global_buffer_pool.h"
#include "rdma/completion_handler.h"
#include "rdma/ib_verbs.h"
#include "rdma/loopback_rdma.h"
#include "rdma/queue_pair_status_page.h"
#include "rpc/rpc_channel.h"
#include "rpc/rpc_channel_factory.h"
#include "rpc/rpc_control.h"
#include "standin/rpc_server.h"
#include "testing/http_get.h"
#include "testing/log_capture.h"
#include "testing/metric_values.h"
#include "threads/rpc_retry_mode.h"
#include "threads/thread_pool_status_page.h"
#include "util/http_server.h"
#include "util/status_server.h"

namespace kelvane::rdma::rpc_over_rdma_test {
namespace {

using namespace std::chrono_literals;
using standin::ReceivedRequest;
using standin::RpcServer;
using standin::ScriptedReply;
using testing::MetricValue;

constexpr RpcConnectionTimeouts kTimeouts{5, 600};
// An upper bound for polling, not a sleep: the keep-alive test leaves its loop as soon as the
// counter moves.
constexpr auto kWait = 30s;
// The thread sanitizer, which watches every byte these calls copy, runs a tenth of them.
#if defined(KELVANE_THREAD_SANITIZER)
constexpr int kCallsPerSize = 100;
#else
// The number is also the expected growth of the message counters in the test of each size, so
// those checks scale with it.
constexpr int kCallsPerSize = 1000;
#endif

// `size` bytes that differ for every seed and at every position (the seed is stamped over
// the start of a pattern made once per size).
std::string Pattern(size_t size, uint32_t seed) {
  // The senders of EchoMany call this at the same time, so both the lookup and the filling of a
  // base happen under the lock.
  static std::mutex mutex;
  static std::map<size_t, std::string> bases;
  std::string bytes;
  {
    std::lock_guard lock(mutex);
    std::string& base = bases[size];
    // A base just inserted by operator[] is empty, so it is filled on first use. For size 0 the
    // lengths already agree and nothing is built.
    if (base.size() != size) {
      base.resize(size);
      // The first term repeats every 256 bytes; adding the block number makes neighbouring blocks
      // differ. Byte 0 is 0, while byte 256 is 1792 + 1, which is 1 in the low eight bits. Data
      // that arrives shifted by a whole block is therefore noticed.
      for (size_t i = 0; i < size; ++i) base[i] = static_cast<char>(i * 7 + (i >> 8));
    }
    // Copied while the lock is held, so the stamping below changes only the caller's own string
    // and not the shared base.
    bytes = base;
  }
  // The seed goes in lowest byte first: seed 5 gives 5, 0, 0, 0. The minimum keeps sizes below
  // four inside the string, where only the low bytes of the seed fit.
  for (size_t i = 0; i < std::min<size_t>(size, sizeof(seed)); ++i) {
    bytes[i] = static_cast<char>(seed >> (8 * i));
  }
  return bytes;
}

// Copies the bytes into memory of the process-wide buffer pool, so a pool must be in place before
// the call.
BufferView PooledView(const std::string& bytes) {
  // At least one byte is requested, even for an empty string; the view returned at the end is cut
  // back to the true length, which may be 0.
  BufferView view = ScopedGlobalBufferPool::GetBufferPool()->AllocateView(
      static_cast<int64_t>(std::max<size_t>(bytes.size(), 1)));
  std::memcpy(view.data(), bytes.data(), bytes.size());
  return view.CreateView(Range(0, static_cast<int64_t>(bytes.size())));
}

// Copies the bytes out, so the result does not depend on how long the view lives. An empty view
// returns before its data pointer is used.
std::string BytesOf(const BufferView& view) {
  if (view.empty()) return {};
  return std::string(reinterpret_cast<const char*>(view.data()), static_cast<size_t>(view.size()));
}

// Holds the loopback pool, one echoing server and, once a test asks for it, a client factory. The
// factory is not started in SetUp because several tests must first read a metric, capture the log
// or swap a verbs function.
class RpcOverRdmaTest : public ::testing::Test {
 protected:
  // The pool comes first because the server's RDMA face depends on it: the last test, which uses a
  // plain pool, gets a null rdma() from the same kind of server. The assertion stops a test that
  // would otherwise run without RDMA on the server side.
  void SetUp() override {
    pool_ = std::make_unique<LoopbackRdmaPool>();
    server_ = std::make_unique<RpcServer>();
    server_->SetDefaultHandler(RpcServer::EchoHandler());
    ASSERT_NE(server_->rdma(), nullptr);
  }

  // Runs in the reverse order of creation: the client side stops while its server still exists,
  // and the pool goes after both.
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

  // Does nothing without a factory. A test may therefore stop it early, as the status page test
  // does, and TearDown can call this again.
  void StopFactory() {
    if (factory_ == nullptr) return;
    factory_->Stop();
    factory_.reset();
  }

  std::string RdmaTarget() const { return "rdma:127.0.0.1:" + std::to_string(server_->port()); }

  // One storage write carrying `data` whose echo comes back as the response's data; the
  // echoed bytes, or "error: " and the call's error text.
  std::string Echo(osd::StorageService* storage, const std::string& data,
                   int retry_mode = kRetryNever) {
    // Wait is where the call ends, so the control, request and response are locals that stay in
    // scope until it has returned or thrown.
    RpcControl control;
    control.SetRetryMode(retry_mode);
    osd::StorageServiceRequest request;
    osd::StorageServiceResponse response;
    storage->write(&control, &request, &response, {PooledView(data)});
    // A failed call is reported by an exception from Wait. Turning it into a string lets callers
    // compare success and failure with one EXPECT_EQ.
    try {
      control.Wait();
    } catch (const std::exception& e) {
      return std::string("error: ") + e.what();
    }
    return BytesOf(control.data());
  }

  // StartFactory must have run, because factory_ is dereferenced here without a check.
  std::unique_ptr<osd::StorageService> Storage(const std::string& target) {
    return std::make_unique<osd::StorageService>(factory_->CreateRpcChannel({target}));
  }

  // Without TearDown, members would still be destroyed from the bottom up, which gives the same
  // order: factory, server, pool.
  std::unique_ptr<LoopbackRdmaPool> pool_;
  std::unique_ptr<RpcServer> server_;
  std::unique_ptr<RpcChannelFactory> factory_;
};

TEST_F(RpcOverRdmaTest, AnRdmaTargetTravelsOverAQueuePairAndADirectOneOverTcp) {
  testing::LogCapture log;
  // Metrics belong to the process and keep the counts of earlier tests, so the test compares
  // against a value read before the factory starts.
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
  // The total counts both faces of the server: one handshake over TCP plus one write over the
  // queue pair makes 2, of which rdma_requests holds 1.
  EXPECT_EQ(counters.requests, 2u);

  std::unique_ptr<osd::StorageService> over_tcp =
      Storage("direct:127.0.0.1:" + std::to_string(server_->port()));
  EXPECT_EQ(Echo(over_tcp.get(), "tcp"), "tcp");
  // The count is still 1 after the second echo, which shows that the direct call did not use the
  // queue pair.
  EXPECT_EQ(server_->counters().rdma_requests, 1u);
}

// What an operator's browser or scraper sees of a running RDMA client, through a real HTTP
// server and curl: the client's one queue pair, and nothing once the client is gone.
TEST_F(RpcOverRdmaTest, TheVerbsPageOverHttpShowsTheQueuePairOfARunningClient) {
  StatusServer pages;
  pages.Register(QueuePairStatusPage::GetInstance());
  HttpServer http;
  // Port 0 lets the system pick a free port, which GetPort reads back below. The handler holds
  // `pages` by reference, so the HTTP server has to stop before `pages` goes out of scope.
  http.Start("127.0.0.1", 0,
             [&pages](const std::string& method, const std::string& path,
                      std::string* content_type, int* status) {
               return pages.HandleHttpRequest(method, path, content_type, status);
             });
  ASSERT_TRUE(http.IsRunning());

  StartFactory();
  std::unique_ptr<osd::StorageService> storage = Storage(RdmaTarget());
  // The echo forces the connection to be set up; the page is fetched only after a call has
  // completed over it.
  ASSERT_EQ(Echo(storage.get(), "over a queue pair"), "over a queue pair");
  const testing::HttpGetResult running = testing::HttpGet(http.GetPort(), "/verbs");
  ASSERT_EQ(running.status, 200) << running.curl_error;
  // Only the first nine characters, the length of "text/html", are compared, so a charset
  // parameter after them does not matter.
  EXPECT_EQ(running.headers.at("content-type").substr(0, 9), "text/html");
  EXPECT_NE(running.body.find("<h3>"), std::string::npos);
  size_t rows = 0;
  // Counts the table rows by their opening markup; each search starts one character after the
  // previous hit, so the loop ends at the last one.
  for (size_t at = running.body.find("<tr class=\"mainTable\"><td>"); at != std::string::npos;
       at = running.body.find("<tr class=\"mainTable\"><td>", at + 1)) {
    ++rows;
  }
  EXPECT_EQ(rows, 1u) << running.body;

  // The service is released before the factory stops. The second fetch then finds no client, while
  // the page itself stays registered and still answers 200.
  storage.reset();
  StopFactory();
  const testing::HttpGetResult stopped = testing::HttpGet(http.GetPort(), "/verbs");
  ASSERT_EQ(stopped.status, 200) << stopped.curl_error;
  EXPECT_NE(stopped.body.find("No RDMA RPC client registered"), std::string::npos);
  http.Stop();
  pages.Unregister(QueuePairStatusPage::GetInstance());
}

TEST_F(RpcOverRdmaTest, TheCompletionLoopsRunOnThePoolOfTheFactory) {
  StartFactory();
  const std::string page = GetThreadPoolStatusPage()->GenerateStatusPage("");
  const std::string pool = "standalone_client_rdma_completion_handler";
  // The page covers several pools, so the text is cut from this pool's title to the end of the
  // table that follows. Loops listed under another pool are not counted.
  const size_t start = page.find("Pool \"" + pool + "\"");
  ASSERT_NE(start, std::string::npos) << page;
  const size_t end = page.find("</table>", start);
  const std::string section = page.substr(start, end - start);
  size_t loops = 0;
  for (size_t at = section.find("CompletionHandler::Run"); at != std::string::npos;
       at = section.find("CompletionHandler::Run", at + 1)) {
    ++loops;
  }
  EXPECT_EQ(loops, 4u) << section;
  EXPECT_NE(factory_->completion_handler(), nullptr);
  // client() is seen through a more general type; the cast gives null if the factory built another
  // kind of client, and the assertion stops the test before the pointer is used.
  auto* client = dynamic_cast<rpc::MultiClient*>(factory_->client());
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->queue_pair_client_count(), 4u);
}

TEST_F(RpcOverRdmaTest, AHandlerThatCannotInitialiseFallsBackToSockets) {
  // The function table is shared by the process, so the original pointer is kept for putting back.
  // The swap happens after SetUp, whose check that the server has an RDMA face has already passed.
  auto* const create_channel = IbVerbs::Get()->ibv_create_comp_channel;
  IbVerbs::Get()->ibv_create_comp_channel = [](ibv_context*) -> ibv_comp_channel* {
    return nullptr;
  };
  testing::LogCapture log;
  StartFactory();
  // Restored as soon as the factory has started, because the failure is wanted only during its
  // setup. The checks below and later tests see the real function again.
  IbVerbs::Get()->ibv_create_comp_channel = create_channel;
  EXPECT_EQ(log.Count("RDMA Completion Handler initialization failed. Falling back to Sockets "
                      "client"),
            1);
  EXPECT_EQ(log.Count("Configured RPC over RDMA"), 0);
  auto* client = dynamic_cast<rpc::MultiClient*>(factory_->client());
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->queue_pair_client_count(), 0u);
  // The RDMA endpoint is served over TCP.
  std::unique_ptr<osd::StorageService> storage = Storage(RdmaTarget());
  EXPECT_EQ(Echo(storage.get(), "over tcp"), "over tcp");
  // The echo alone would also succeed over a queue pair; the zero proves that TCP carried it.
  EXPECT_EQ(server_->counters().rdma_requests, 0u);
}

// Echoes `count` calls of `size` data bytes on `threads` threads; each must come back equal.
void EchoMany(RpcChannelFactory* factory, const std::string& target, size_t size, int count,
              int threads) {
  // Hands out call numbers to whichever thread is free, so exactly `count` calls are made. With
  // 1000 calls on 4 threads, numbers 0 to 999 are each used once and the counter ends at 1004, as
  // every thread takes one number too many before it stops.
  std::atomic<int> next{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < threads; ++t) {
    // `t` is copied because the loop changes it; everything else is captured by reference, which
    // holds because all threads are joined before this function returns.
    senders.emplace_back([&, t] {
      osd::StorageService storage(factory->CreateRpcChannel({target}));
      for (int i = next.fetch_add(1); i < count; i = next.fetch_add(1)) {
        // The seed differs for each call, so an answer delivered to the wrong call does not match.
        // Call 3 on thread 2 uses 50.
        const std::string data = Pattern(size, static_cast<uint32_t>(i * 16 + t));
        RpcControl control;
        osd::StorageServiceRequest request;
        osd::StorageServiceResponse response;
        storage.write(&control, &request, &response, {PooledView(data)});
        try {
          control.Wait();
          if (BytesOf(control.data()) != data) wrong.fetch_add(1);
        } catch (const std::exception& e) {
          // The text is recorded here and the call also counts as wrong. The thread then goes on
          // with the next number, so one failure does not hide later ones.
          ADD_FAILURE() << e.what();
          wrong.fetch_add(1);
        }
      }
    });
  }
  for (std::thread& sender : senders) sender.join();
  EXPECT_EQ(wrong.load(), 0) << size << " bytes";
}

TEST_F(RpcOverRdmaTest, AThousandCallsOfEachSizeComeBackEqualAndOnlyLargeOnesUseReads) {
  StartFactory();
  // The flag says whether the messages of that size need RDMA reads: those of 64 bytes and 8 KiB
  // travel without, those of 1 MiB with them in both directions.
  const struct {
    size_t size;
    bool needs_rdma_parts;
  } kCases[] = {{64, false}, {8 * 1024, false}, {1 << 20, true}};
  uint64_t requests = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.size);
    // Read again for every size, because the counters go on growing across the cases.
    const int64_t sent_with_rdma = MetricValue("/rpc_client/rdma/messages_with_rdma");
    const int64_t answered_with_rdma = MetricValue("/rpc_server/rdma/messages_with_rdma");
    const int64_t read = MetricValue("/rpc_client/rdma/bytes_remote_read");
    EchoMany(factory_.get(), RdmaTarget(), c.size, kCallsPerSize, 4);
    requests += kCallsPerSize;
    EXPECT_EQ(MetricValue("/rpc_client/rdma/messages_with_rdma") - sent_with_rdma,
              c.needs_rdma_parts ? kCallsPerSize : 0);
    EXPECT_EQ(MetricValue("/rpc_server/rdma/messages_with_rdma") - answered_with_rdma,
              c.needs_rdma_parts ? kCallsPerSize : 0);
    // A lower bound, since only the data is counted in the expectation: 1000 calls of 1 MiB must
    // read at least 1048576000 bytes. For the small sizes the bound is 0 and the two exact checks
    // above do the work.
    EXPECT_GE(MetricValue("/rpc_client/rdma/bytes_remote_read") - read,
              c.needs_rdma_parts ? static_cast<int64_t>(kCallsPerSize * c.size) : 0);
  }
  // One server serves all three sizes, so its counter is compared with the sum, 3000 at 1000 calls
  // each. The handshake came over TCP and is not in it.
  EXPECT_EQ(server_->counters().rdma_requests, requests);
}

TEST_F(RpcOverRdmaTest, EightCallingThreadsShareFourCompletionThreads) {
  StartFactory();
  // Two sizes of 400 calls each give the 800 requests expected below.
  for (size_t size : {size_t{100}, size_t{200'000}}) EchoMany(factory_.get(), RdmaTarget(), size, 400, 8);
  EXPECT_EQ(server_->counters().rdma_requests, 800u);
}

TEST_F(RpcOverRdmaTest, AQueuePairThatBreaksMidTransferIsResetAndItsCallRetriedOrFailed) {
  StartFactory();
  std::unique_ptr<osd::StorageService> storage = Storage(RdmaTarget());
  const std::string data = Pattern(1 << 20, 9);
  // Brings the connection up first, so that the injected failure hits a queue pair in use and not
  // the setup of a new one.
  ASSERT_EQ(Echo(storage.get(), data), data);
  const struct {
    int retry_mode;
    bool succeeds;
  } kCases[] = {{kRetryNever, false}, {kRetryForever, true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.retry_mode);
    // Both values are taken inside the loop, because the second case starts with the counts left
    // by the first.
    const int64_t retry_errors =
        MetricValue("/rpc_client/rdma/closed_connection_transport_retry_counter_errors");
    const int64_t attempts = MetricValue("/rpc_client/rdma/connection_attempts");
    // The next send on the wire fails: the client's queue pair and the server's go to ERR.
    pool_->FailSends(1, IBV_WC_RETRY_EXC_ERR);
    // Written out instead of using Echo, because the control is asked afterwards whether the first
    // attempt succeeded.
    RpcControl control;
    control.SetRetryMode(c.retry_mode);
    osd::StorageServiceRequest request;
    osd::StorageServiceResponse response;
    storage->write(&control, &request, &response, {PooledView(data)});
    std::string outcome;
    try {
      control.Wait();
      outcome = BytesOf(control.data());
    } catch (const std::exception& e) {
      outcome = std::string("error: ") + e.what();
    }
    if (c.succeeds) {
      // The message is cut to 300 characters, as the outcome may be a megabyte of pattern bytes.
      EXPECT_EQ(outcome, data) << outcome.substr(0, 300);
      EXPECT_FALSE(control.FirstAttemptWasSuccessful());
    } else {
      // Failed by the reset, or by the end of the generation in which it waited for its ACK.
      EXPECT_TRUE(outcome.starts_with("error: ")) << outcome.substr(0, 300);
    }
    EXPECT_EQ(MetricValue("/rpc_client/rdma/closed_connection_transport_retry_counter_errors"),
              retry_errors + 1);
    // The connection reconnects on its own; a call that may wait for it gets through.
    EXPECT_EQ(Echo(storage.get(), "after", kRetryForever), "after");
    // Compared with "greater" because reconnecting may take more than one attempt. The echo before
    // it also leaves a working connection for the next case.
    EXPECT_GT(MetricValue("/rpc_client/rdma/connection_attempts"), attempts);
  }
}

TEST_F(RpcOverRdmaTest, AnIdleConnectionHearsTheServersKeepAlives) {
  StartFactory();
  std::unique_ptr<osd::StorageService> storage = Storage(RdmaTarget());
  ASSERT_EQ(Echo(storage.get(), "x"), "x");
  // Read once the connection is up, so that only keep-alives arriving after this point count.
  const int64_t received = MetricValue("/rpc_client/rdma/keep_alive_received");
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (MetricValue("/rpc_client/rdma/keep_alive_received") == received &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  // The loop also ends when the deadline passes, so this check decides the result.
  EXPECT_GT(MetricValue("/rpc_client/rdma/keep_alive_received"), received);
}

// Without device contexts (this machine's own verbs library has none) the factory is a
// sockets one and says nothing of RDMA.
TEST(RpcWithoutRdmaTest, WithoutDeviceContextsTheFactoryUsesSocketsAndSaysNothingOfRdma) {
  // Declared first and therefore destroyed last, after the server, the factory and the views taken
  // from it.
  ScopedGlobalBufferPool pool;
  RpcServer server;
  server.SetDefaultHandler(RpcServer::EchoHandler());
  EXPECT_EQ(server.rdma(), nullptr);
  // Capturing starts after the server is up, so only what is logged from the creation of the
  // factory onwards is counted.
  testing::LogCapture log;
  std::unique_ptr<RpcChannelFactory> factory(
      CreateStandaloneRpcChannelFactory(kTimeouts, {}, nullptr));
  factory->Start();
  EXPECT_EQ(log.Count("RDMA"), 0);
  auto* client = dynamic_cast<rpc::MultiClient*>(factory->client());
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->queue_pair_client_count(), 0u);
  // An "rdma:" target still gives a working channel here; with no queue pair clients, the call
  // goes over a socket.
  osd::StorageService storage(
      factory->CreateRpcChannel({"rdma:127.0.0.1:" + std::to_string(server.port())}));
  RpcControl control;
  osd::StorageServiceRequest request;
  osd::StorageServiceResponse response;
  storage.write(&control, &request, &response, {PooledView("plain")});
  control.Wait();
  EXPECT_EQ(BytesOf(control.data()), "plain");
  factory->Stop();
}

}  // namespace
}  // namespace kelvane::rdma::rpc_over_rdma_test

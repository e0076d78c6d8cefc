// Our queue pairs between two processes over rxe0: client queue pairs in the test process,
// the peer program's queue-pair server answering every request with its message and data.
// Messages of every size travel both ways (large ones as parts the receiver fetches with RDMA
// reads, very large ones through an extended parts table), on both addresses of the interface
// and in and out of order; keep-alives arrive as immediate data; closes and resets drain on
// the device's flush completions; a peer that is gone fails the connection with the device's
// retry error.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "rdma/message_format.h"
#include "rdma/queue_pair.h"
#include "rdma/queue_pair_generation.h"
#include "rdma/queue_pair_metrics.h"
#include "rdma/verbs_contexts.h"
#include "rdma_client_side.h"
#include "rxe_guest.h"
#include "testing/metric_values.h"

namespace kelvane::rdma::rdma_guest::queue_pair_peer_test {
namespace {

using kelvane::testing::MetricValue;

// The peer's value of a metric.
int64_t PeerMetric(PeerProcess& peer, const std::string& path) {
  peer.Send("metric " + path);
  const std::optional<std::string> answer = peer.WaitFor("metric " + path);
  return answer.has_value() ? std::stoll(*answer) : -2;
}

struct Size {
  int64_t bytes;
  int64_t view_size;
};

// Inline, direct in one packet, just past a packet (parts read remotely), many parts, and more
// parts than a packet header lists (an extended parts table).
constexpr Size kSizes[] = {
    {0, 1},        {1, 1},         {100, 100},      {4000, 1000},    {10200, 10200},
    {10241, 4096}, {100000, 8192}, {1048576, 65536}, {1048576, 1048576}, {4194304, 4096},
};

class QueuePairPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_RXE();
    peer_ = StartEchoServer();
    client_ = std::make_unique<RdmaClientSide>();
    ASSERT_TRUE(client_->ready());
  }

  void TearDown() override {
    client_.reset();
    if (peer_ != nullptr) {
      if (alive_) {
        peer_->Send("quit");
        EXPECT_TRUE(peer_->WaitFor("stopped 1").has_value());
        EXPECT_EQ(peer_->Finish(), 0);
      }
      for (const std::string& line : peer_->Lines()) {
        if (line.rfind("log ", 0) != 0 && line.rfind("error ", 0) != 0) continue;
        // Soft-RoCE publishes its port counters under hw_counters only (rdma_start_up_test).
        if (line.find("ports/1/counters. RDMA hardware metrics will not be supported") !=
            std::string::npos) {
          continue;
        }
        // A close (or reset) right after the last response may take the client's ACK of it
        // along: the server fails that response when its queue pair goes.
        if (line.find("failed: Request was waiting for ACK when QueuePair Generation ended") !=
            std::string::npos) {
          continue;
        }
        ADD_FAILURE() << "peer: " << line;
      }
    }
  }

  EchoTransport& transport() { return client_->transport(); }

  // Sends `rounds` echoes of every size at once and waits for all responses; checks each.
  void EchoEverySize(QueuePair* queue_pair, int rounds, uint32_t first_call_id) {
    std::vector<uint32_t> sent;
    uint32_t call_id = first_call_id;
    for (int round = 0; round < rounds; ++round) {
      for (const Size& size : kSizes) {
        client_->SendEcho(queue_pair, call_id, size.bytes, size.view_size);
        sent.push_back(call_id++);
      }
    }
    ASSERT_TRUE(transport().WaitUntil([&] {
      for (const uint32_t id : sent) {
        if (!transport().responses.contains(id)) return false;
      }
      return true;
    })) << queue_pair->ToString();
    std::lock_guard<std::mutex> lock(transport().mutex());
    for (size_t i = 0; i < sent.size(); ++i) {
      const Size& size = kSizes[i % std::size(kSizes)];
      const EchoResponse& response = transport().responses.at(sent[i]);
      SCOPED_TRACE("call " + std::to_string(sent[i]) + ", " + std::to_string(size.bytes) +
                   " bytes in views of " + std::to_string(size.view_size));
      EXPECT_EQ(response.count, 1);
      EXPECT_EQ(response.body_call_id, sent[i]);
      EXPECT_EQ(response.body_size, size.bytes);
      EXPECT_EQ(response.data_size, size.bytes);
      EXPECT_EQ(response.mismatch, -1);
      EXPECT_EQ(response.response_number, 1);
      EXPECT_FALSE(transport().send_failures.contains(sent[i]));
    }
    if (queue_pair->is_fifo()) {
      // In order: the server routes requests by packet id and answers in that order.
      std::vector<uint32_t> order;
      for (const uint32_t id : transport().response_order) {
        if (id >= first_call_id && id < call_id) order.push_back(id);
      }
      EXPECT_EQ(order, sent);
    }
    EXPECT_TRUE(transport().connection_failures.empty());
  }

  std::unique_ptr<PeerProcess> peer_;
  std::unique_ptr<RdmaClientSide> client_;
  bool alive_ = true;
};

TEST_F(QueuePairPeerTest, EchoesOfEverySizeComeBackByteEqualOnBothAddressesInAndOutOfOrder) {
  const int64_t client_read_before = MetricValue("/rpc_client/rdma/bytes_remote_read");
  const int64_t server_read_before = PeerMetric(*peer_, "/rpc_server/rdma/bytes_remote_read");
  // At most one packet of each message travels directly; the rest is read remotely.
  int64_t remote_bytes = 0;
  for (const Size& size : kSizes) remote_bytes += std::max<int64_t>(size.bytes - kVerbsPacketSize, 0);

  const struct {
    rpc::IpAddress address;
    bool fifo;
  } cases[] = {
      {GuestIpv4(), false},
      {GuestIpv4(), true},
      {GuestIpv6(), false},
      {GuestIpv6(), true},
  };
  uint32_t call_id = 1;
  int rounds_total = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address.ToString() + (c.fifo ? " in order" : " out of order"));
    ASSERT_TRUE(c.address.IsValid());
    std::shared_ptr<QueuePair> queue_pair = client_->Connect(*peer_, c.address, c.fifo);
    ASSERT_NE(queue_pair, nullptr);
    // The queue pair uses the RoCE context of that address.
    EXPECT_NE(client_->contexts()->GetContext(queue_pair->GetContextId())->name().find(
                  c.address.ToString()),
              std::string::npos);
    EchoEverySize(queue_pair.get(), 3, call_id);
    call_id += 3 * std::size(kSizes);
    rounds_total += 3;
    EXPECT_TRUE(client_->CloseAndWait(queue_pair));
  }
  // Both ends fetched the large parts with RDMA reads: requests on the server, responses here.
  EXPECT_GE(MetricValue("/rpc_client/rdma/bytes_remote_read") - client_read_before,
            rounds_total * remote_bytes);
  EXPECT_GE(PeerMetric(*peer_, "/rpc_server/rdma/bytes_remote_read") - server_read_before,
            rounds_total * remote_bytes);
}

TEST_F(QueuePairPeerTest, KeepAlivesOfTheServerArriveAsImmediateDataWithoutPayload) {
  std::shared_ptr<QueuePair> queue_pair = client_->Connect(*peer_, GuestIpv4(), false);
  ASSERT_NE(queue_pair, nullptr);
  const int64_t received_before = MetricValue("/rpc_client/rdma/keep_alive_received");
  for (int i = 1; i <= 3; ++i) {
    peer_->Send("keepalive");
    ASSERT_EQ(peer_->WaitFor("keepalives"), "1");
    ASSERT_TRUE(transport().WaitUntil([&] { return transport().keep_alives == i; }));
  }
  EXPECT_EQ(MetricValue("/rpc_client/rdma/keep_alive_received") - received_before, 3);
  // The connection carries messages as before.
  EchoEverySize(queue_pair.get(), 1, 1);
}

TEST_F(QueuePairPeerTest, ACloseDrainsOnTheFlushOfEveryPostedReceive) {
  std::shared_ptr<QueuePair> queue_pair = client_->Connect(*peer_, GuestIpv4(), false);
  ASSERT_NE(queue_pair, nullptr);
  EchoEverySize(queue_pair.get(), 1, 1);
  const int64_t flushed_before = MetricValue("/rpc_client/rdma/flushed_errors");
  ASSERT_TRUE(client_->CloseAndWait(queue_pair));
  EXPECT_EQ(queue_pair->GetQueuePairState(), IBV_QPS_ERR);
  // Every receive the client had posted came back flushed; nothing else failed.
  EXPECT_GE(MetricValue("/rpc_client/rdma/flushed_errors") - flushed_before,
            QueuePairGeneration::kNumClientReceiveBuffers);
  std::lock_guard<std::mutex> lock(transport().mutex());
  EXPECT_TRUE(transport().connection_failures.empty());
  EXPECT_EQ(transport().resets, 0);
}

TEST_F(QueuePairPeerTest, AResetQueuePairConnectsAgainToANewServerQueuePair) {
  std::shared_ptr<QueuePair> queue_pair = client_->Connect(*peer_, GuestIpv4(), true);
  ASSERT_NE(queue_pair, nullptr);
  EchoEverySize(queue_pair.get(), 1, 1);
  for (int reset = 1; reset <= 2; ++reset) {
    SCOPED_TRACE("reset " + std::to_string(reset));
    int64_t generation = -1;
    queue_pair->Reset(&generation);
    ASSERT_TRUE(transport().WaitUntil([&] { return transport().resets == reset; }));
    EXPECT_EQ(queue_pair->GetState(), QueuePair::State::INIT);
    EXPECT_EQ(queue_pair->GetQueuePairState(), IBV_QPS_INIT);
    EXPECT_EQ(queue_pair->generation().generation_id(), generation);
    ASSERT_TRUE(client_->Reconnect(queue_pair, *peer_, GuestIpv4(), generation));
    // Packet ids start again at 1: the server's new queue pair routes them in order.
    EchoEverySize(queue_pair.get(), 1, 1000 * reset);
  }
}

TEST_F(QueuePairPeerTest, APeerThatIsGoneFailsTheConnectionWithTheRetryError) {
  // At the default of 7, which soft-RoCE takes as "for ever": its contexts connect with 6.
  ASSERT_EQ(RdmaNoAnswerRetries().Get(), 7);
  std::shared_ptr<QueuePair> queue_pair = client_->Connect(*peer_, GuestIpv4(), false);
  ASSERT_NE(queue_pair, nullptr);
  EchoEverySize(queue_pair.get(), 1, 1);
  const int64_t retry_errors_before =
      MetricValue("/rpc_client/rdma/closed_connection_transport_retry_counter_errors");
  peer_->Kill();
  alive_ = false;
  // Its queue pairs went with it: the device retries the send, then gives up.
  client_->SendEcho(queue_pair.get(), 500, 100, 100);
  ASSERT_TRUE(transport().WaitUntil([&] {
    return transport().send_failures.contains(500) && !transport().connection_failures.empty();
  })) << queue_pair->ToString();
  {
    std::lock_guard<std::mutex> lock(transport().mutex());
    EXPECT_NE(transport().send_failures.at(500).find("transport retry counter exceeded"),
              std::string::npos)
        << transport().send_failures.at(500);
    EXPECT_NE(transport().connection_failures[0].find("transport retry counter exceeded"),
              std::string::npos)
        << transport().connection_failures[0];
    EXPECT_FALSE(transport().responses.contains(500));
  }
  EXPECT_EQ(MetricValue("/rpc_client/rdma/closed_connection_transport_retry_counter_errors") -
                retry_errors_before,
            1);
  EXPECT_TRUE(client_->CloseAndWait(queue_pair));
}

}  // namespace
}  // namespace kelvane::rdma::rdma_guest::queue_pair_peer_test

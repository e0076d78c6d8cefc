#include "standin/rpc_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "standin/rpc_frames.h"
#include "testing/test_certificate_authority.h"

namespace kelvane::standin {
namespace rpc_server_test {

using namespace std::chrono_literals;

constexpr auto kWait = 60s;

// A blocking client socket, plain or TLS, with a receive time-out so that a missing answer
// fails the test instead of hanging it.
class TestClient {
 public:
  explicit TestClient(uint16_t port, SSL_CTX* tls = nullptr) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval timeout{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    connect_result_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    connect_errno_ = errno;
    if (connect_result_ == 0 && tls != nullptr) {
      ssl_ = SSL_new(tls);
      SSL_set_fd(ssl_, fd_);
      handshake_ok_ = SSL_connect(ssl_) == 1;
    }
  }
  ~TestClient() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    close(fd_);
  }

  bool connected() const { return connect_result_ == 0; }
  int connect_errno() const { return connect_errno_; }
  bool handshake_ok() const { return handshake_ok_; }
  // After the handshake: later bytes travel in plain text on the socket.
  void EndTls() {
    SSL_free(ssl_);
    ssl_ = nullptr;
  }

  void Send(const std::string& bytes) {
    const ssize_t sent = ssl_ != nullptr
                             ? SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()))
                             : send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ASSERT_EQ(sent, static_cast<ssize_t>(bytes.size()));
  }

  // Exactly `size` bytes, or fewer when the stream ends (or times out) first.
  std::string Read(size_t size) {
    std::string bytes(size, '\0');
    size_t have = 0;
    while (have < size) {
      const ssize_t got = ssl_ != nullptr
                              ? SSL_read(ssl_, bytes.data() + have, static_cast<int>(size - have))
                              : recv(fd_, bytes.data() + have, size - have, 0);
      if (got <= 0) break;
      have += static_cast<size_t>(got);
    }
    bytes.resize(have);
    return bytes;
  }

  // Everything until the server closes the stream.
  std::string ReadToEnd() {
    std::string bytes;
    for (;;) {
      std::string chunk = Read(4096);
      bytes += chunk;
      if (chunk.size() < 4096) return bytes;
    }
  }

  // One whole frame: its marker, then the lengths it announces.
  std::string ReadFrame() {
    std::string frame = Read(rpc::RecordMarker::kSize);
    if (frame.size() < rpc::RecordMarker::kSize) return frame;
    rpc::RecordMarker marker;
    marker.Parse(reinterpret_cast<const uint8_t*>(frame.data()));
    return frame + Read(marker.content_len());
  }

  // TLS: the server's close_notify ends the stream.
  bool ReadsCloseNotify() {
    char byte;
    const int got = SSL_read(ssl_, &byte, 1);
    return got <= 0 && SSL_get_error(ssl_, got) == SSL_ERROR_ZERO_RETURN;
  }
  // TLS 1.3: the next write carries a key update that asks the server for one of its own.
  bool RequestKeyUpdate() { return SSL_key_update(ssl_, SSL_KEY_UPDATE_REQUESTED) == 1; }

  // True when nothing has arrived (the socket would block).
  bool NothingWaiting() {
    char byte;
    return recv(fd_, &byte, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
  }

 private:
  int fd_ = -1;
  int connect_result_ = -1;
  int connect_errno_ = 0;
  SSL* ssl_ = nullptr;
  bool handshake_ok_ = false;
};

std::string Request(uint32_t call_id, uint32_t interface_id, uint32_t proc_id,
                    const std::string& message = "request", const std::string& data = "") {
  return BuildFrame(RequestHeader(call_id, interface_id, proc_id), message, data);
}

struct Response {
  pbrpc::RPCHeader header;
  std::string message;  // without its checksum record
  std::string data;
};

RpcServerOptions WithKeepAlives(std::chrono::milliseconds period) {
  RpcServerOptions options;
  options.keep_alive_period = period;
  return options;
}

// Splits and checks a frame the way the client does; fails the test when that does not pass.
Response Checked(const std::string& frame) {
  Response response;
  const auto parts = SplitFrame(frame);
  EXPECT_TRUE(parts.has_value()) << parts.error();
  if (!parts) return response;
  const auto header = CheckFrame(*parts);
  EXPECT_TRUE(header.has_value()) << header.error();
  if (!header) return response;
  response.header = *header;
  if (parts->message_area.size() >= 6) response.message = parts->message_area.substr(6);
  response.data = parts->data;
  return response;
}

// Sends `stream` in parts ending at `cuts` and a last part with the rest, each part only once
// the server has received everything before it.
void SendInCuts(TestClient& client, const RpcServer& server, const std::string& stream,
                const std::vector<size_t>& cuts) {
  size_t sent = 0;
  for (const size_t cut : cuts) {
    client.Send(stream.substr(sent, cut - sent));
    ASSERT_TRUE(server.WaitUntil(
        [cut](const RpcServerCounters& counters) { return counters.bytes_received == cut; },
        kWait));
    sent = cut;
  }
  client.Send(stream.substr(sent));
}

TEST(RpcServerTest, AnswersEachRequestAsItsHandlerScriptsIt) {
  RpcServer server;
  const std::string mebibyte(1 << 20, 'd');
  server.SetHandler(1, 1, RpcServer::EchoHandler());
  server.SetHandler(1, 2, RpcServer::FixedHandler(ScriptedReply::Answer("big", mebibyte)));
  server.SetHandler(1, 3, RpcServer::FixedHandler(ScriptedReply::Answer()));
  server.SetHandler(
      1, 4, RpcServer::FixedHandler(ScriptedReply::Error(pbrpc::ENTITY_NOT_FOUND, "no such file")));
  server.SetHandler(1, 5, [](const ReceivedRequest&) -> ScriptedReply {
    throw std::runtime_error("handler broke");
  });
  const struct {
    uint32_t interface_id, proc_id;
    std::string data;
    pbrpc::MessageType type;
    std::string message;
    std::string response_data;
    pbrpc::ErrorType error;
    std::string error_text;
  } cases[] = {
      {1, 1, "payload", pbrpc::RPC_RESPONSE_SUCCESS, "request", "payload", {}, ""},
      {1, 2, "", pbrpc::RPC_RESPONSE_SUCCESS, "big", mebibyte, {}, ""},
      {1, 3, "", pbrpc::RPC_RESPONSE_SUCCESS, "", "", {}, ""},
      {1, 4, "", pbrpc::RPC_RESPONSE_ERROR, "", "", pbrpc::ENTITY_NOT_FOUND, "no such file"},
      {1, 5, "", pbrpc::RPC_RESPONSE_ERROR, "", "", pbrpc::INTERNAL_SERVER_ERROR, "handler broke"},
      {1, 9, "", pbrpc::RPC_RESPONSE_ERROR, "", "", pbrpc::INVALID_PROC_ID,
       "no handler for interface 1 procedure 9"},
      {7, 1, "", pbrpc::RPC_RESPONSE_ERROR, "", "", pbrpc::INVALID_INTERFACE_ID,
       "no handler for interface 7 procedure 1"},
  };
  TestClient client(server.port());
  uint32_t call_id = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.interface_id) + "/" + std::to_string(c.proc_id));
    client.Send(Request(++call_id, c.interface_id, c.proc_id, "request", c.data));
    const Response response = Checked(client.ReadFrame());
    EXPECT_EQ(response.header.call_id(), call_id);
    EXPECT_EQ(response.header.message_type(), c.type);
    EXPECT_FALSE(response.header.interim_response());
    EXPECT_EQ(response.message, c.message);
    EXPECT_EQ(response.data, c.response_data);
    EXPECT_EQ(response.header.has_error_response(), c.type == pbrpc::RPC_RESPONSE_ERROR);
    if (response.header.has_error_response()) {
      EXPECT_EQ(response.header.error_response().error_type(), c.error);
      EXPECT_EQ(response.header.error_response().error_message(), c.error_text);
    }
  }
  const std::vector<ReceivedRequest> requests = server.requests();
  ASSERT_EQ(requests.size(), std::size(cases));
  EXPECT_EQ(requests[0].call_id, 101u);
  EXPECT_EQ(requests[0].interface_id, 1u);
  EXPECT_EQ(requests[0].proc_id, 1u);
  EXPECT_EQ(requests[0].message, "request");
  EXPECT_EQ(requests[0].data, "payload");
  // Counted once each write has returned, so possibly just after the client read it.
  EXPECT_TRUE(server.WaitUntil(
      [&](const RpcServerCounters& c) { return c.frames_sent == std::size(cases); }, kWait));
}

TEST(RpcServerTest, RecordsTheOpeningEmptyFrameAndWhichReadsBroughtEachFrame) {
  RpcServer server(WithKeepAlives(0ms));
  server.SetDefaultHandler(RpcServer::FixedHandler(ScriptedReply::Silence()));
  TestClient asking(server.port());
  // The empty frame and a batch of three requests in one write, then one more later.
  asking.Send(EmptyFrame() + Request(1, 1, 1) + Request(2, 1, 1, "x", "data") + Request(3, 1, 1));
  ASSERT_TRUE(server.WaitForRequests(3, kWait));
  asking.Send(Request(4, 1, 1));
  ASSERT_TRUE(server.WaitForRequests(4, kWait));
  TestClient silent(server.port());
  silent.Send(Request(5, 1, 1) + EmptyFrame());
  ASSERT_TRUE(
      server.WaitUntil([](const RpcServerCounters& c) { return c.empty_frames == 2; }, kWait));

  const std::vector<ConnectionRecord> connections = server.connections();
  ASSERT_EQ(connections.size(), 2u);
  EXPECT_TRUE(connections[0].keep_alive_requested);
  EXPECT_EQ(connections[0].empty_frames, 1u);
  EXPECT_EQ(connections[0].call_ids, (std::vector<uint32_t>{1, 2, 3, 4}));
  ASSERT_EQ(connections[0].read_sizes.size(), 2u);
  EXPECT_EQ(connections[0].read_sizes[0], 12 + Request(1, 1, 1).size() +
                                              Request(2, 1, 1, "x", "data").size() +
                                              Request(3, 1, 1).size());
  // An empty frame after a request does not ask for keep-alives.
  EXPECT_FALSE(connections[1].keep_alive_requested);
  EXPECT_EQ(connections[1].empty_frames, 1u);

  const std::vector<ReceivedRequest> requests = server.requests();
  ASSERT_EQ(requests.size(), 5u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(requests[i].first_read, 0u);
    EXPECT_EQ(requests[i].last_read, 0u);
  }
  EXPECT_EQ(requests[3].first_read, 1u);
  EXPECT_EQ(requests[4].connection, 1u);
}

TEST(RpcServerTest, AFrameSplitOverReadsIsReassembled) {
  RpcServer server;
  server.SetDefaultHandler(RpcServer::EchoHandler());
  TestClient client(server.port());
  const std::string frame = Request(9, 2, 2, "split", "across reads");
  client.Send(frame.substr(0, 5));
  ASSERT_TRUE(
      server.WaitUntil([](const RpcServerCounters& c) { return c.bytes_received == 5; }, kWait));
  client.Send(frame.substr(5, 20));
  ASSERT_TRUE(
      server.WaitUntil([](const RpcServerCounters& c) { return c.bytes_received == 25; }, kWait));
  client.Send(frame.substr(25));
  const Response response = Checked(client.ReadFrame());
  EXPECT_EQ(response.message, "split");
  EXPECT_EQ(response.data, "across reads");
  const std::vector<ReceivedRequest> requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].first_read, 0u);
  EXPECT_EQ(requests[0].last_read, 2u);
}

// A data part large enough to be received apart from its frame's head, the stream cut at
// each kind of place, with a small frame right behind it.
TEST(RpcServerTest, ALargeDataPartCutAnywhereArrivesWholeWithTheFrameBehindIt) {
  std::string data(200 * 1024, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 251);
  const std::string large = Request(1, 2, 2, "large", data);
  const std::string small = Request(2, 2, 2, "small", "tail");
  const std::string stream = large + small;
  const size_t head = large.size() - data.size();
  struct Case {
    const char* name;
    std::vector<size_t> cuts;  // where each send but the last ends
  };
  const Case cases[] = {
      {"in one send", {}},
      {"inside the marker", {7}},
      {"right after the message", {head}},
      {"inside the data part, twice", {head + 10, large.size() - 1000}},
      {"between the frames", {large.size()}},
      {"inside the frame behind", {large.size() + 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RpcServer server;
    server.SetDefaultHandler(RpcServer::EchoHandler());
    TestClient client(server.port());
    ASSERT_NO_FATAL_FAILURE(SendInCuts(client, server, stream, c.cuts));
    const Response first = Checked(client.ReadFrame());
    EXPECT_EQ(first.message, "large");
    EXPECT_TRUE(first.data == data);
    const Response second = Checked(client.ReadFrame());
    EXPECT_EQ(second.message, "small");
    EXPECT_EQ(second.data, "tail");

    const std::vector<ReceivedRequest> requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_TRUE(requests[0].data == data);
    EXPECT_EQ(requests[1].data, "tail");
    const std::vector<ConnectionRecord> connections = server.connections();
    ASSERT_EQ(connections.size(), 1u);
    const std::vector<size_t>& reads = connections[0].read_sizes;
    EXPECT_EQ(std::accumulate(reads.begin(), reads.end(), size_t{0}), stream.size());
    EXPECT_EQ(requests[0].first_read, 0u);
    EXPECT_EQ(requests[1].last_read, reads.size() - 1);
    if (c.cuts == std::vector<size_t>{large.size()}) {
      EXPECT_GT(requests[1].first_read, requests[0].last_read);
    } else {
      EXPECT_GE(requests[1].first_read, requests[0].last_read);
    }
  }
}

// Large data parts one behind the other: after the first read of the input, each part goes
// straight to its own string, its frame's head and the next marker read around it in the
// same receive, however the stream is cut.
TEST(RpcServerTest, LargeDataPartsOneBehindTheOtherArriveWholeAndUncopied) {
  constexpr int kFrames = 4;
  std::vector<std::string> datas;
  std::string stream;
  for (int f = 0; f < kFrames; ++f) {
    std::string data(200 * 1024, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * (f + 3) + i / 509);
    stream += Request(static_cast<uint32_t>(f + 1), 2, 2, "part" + std::to_string(f), data);
    datas.push_back(std::move(data));
  }
  const size_t frame = stream.size() / kFrames;
  const size_t head = frame - datas[0].size();
  struct Case {
    const char* name;
    std::vector<size_t> cuts;  // where each send but the last ends
    // At most the bytes one read of the input takes: what it brought behind a head.
    bool bounded_copies;
  };
  const Case cases[] = {
      {"in one send", {}, true},
      {"inside the second marker", {frame + 5}, false},
      {"inside the second head", {frame + head / 2}, false},
      {"inside the third head, after a part of the second", {frame + head + 1000,
                                                              2 * frame + head / 2}, false},
      {"right after the third head", {2 * frame + head}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RpcServer server;
    server.SetDefaultHandler(RpcServer::EchoHandler());
    TestClient client(server.port());
    ASSERT_NO_FATAL_FAILURE(SendInCuts(client, server, stream, c.cuts));
    for (int f = 0; f < kFrames; ++f) {
      const Response response = Checked(client.ReadFrame());
      EXPECT_EQ(response.message, "part" + std::to_string(f));
      EXPECT_TRUE(response.data == datas[f]) << f;
    }
    const std::vector<ReceivedRequest> requests = server.requests();
    ASSERT_EQ(requests.size(), static_cast<size_t>(kFrames));
    for (int f = 0; f < kFrames; ++f) EXPECT_TRUE(requests[f].data == datas[f]) << f;
    if (c.bounded_copies) {
      EXPECT_LE(server.counters().data_part_bytes_copied, 256u * 1024);
    }
  }
}

// Each large frame comes in a read of its own; the answers of those that came one behind the
// other still leave together rather than one write each (a client's queue of 128 KiB writes).
TEST(RpcServerTest, AnswersOfLargeFramesSentTogetherShareWrites) {
  constexpr uint32_t kFrames = 16;
  RpcServer server;
  server.SetDefaultHandler(RpcServer::FixedHandler(ScriptedReply::Answer("done")));
  TestClient client(server.port());
  std::string stream;
  for (uint32_t call_id = 1; call_id <= kFrames; ++call_id) {
    stream += Request(call_id, 2, 2, "write", std::string(128 * 1024, static_cast<char>(call_id)));
  }
  // Sent from a thread of its own: the server reads while the rest is still being sent.
  std::thread sender([&] { client.Send(stream); });
  for (uint32_t call_id = 1; call_id <= kFrames; ++call_id) {
    const Response answer = Checked(client.ReadFrame());
    EXPECT_EQ(answer.header.call_id(), call_id);
    EXPECT_EQ(answer.message, "done");
  }
  sender.join();
  // Counted after the write, so perhaps after the client read the last answer.
  ASSERT_TRUE(server.WaitUntil(
      [](const RpcServerCounters& counters) { return counters.frames_sent == kFrames; }, kWait));
  EXPECT_LT(server.counters().frame_writes, kFrames);
}

// A buffer a handler gave back receives the next large data part that fits it (its memory
// already touched); a buffer too small for any large part is not handed out.
TEST(RpcServerTest, AKeptBufferReceivesTheNextLargeDataPart) {
  RpcServer server;
  std::mutex mutex;
  std::vector<std::string> taken;  // guarded by mutex
  server.SetDefaultHandler([&](const ReceivedRequest& request) {
    std::lock_guard lock(mutex);
    taken.push_back(std::move(request.data));
    return ScriptedReply::Answer("ok");
  });
  TestClient client(server.port());
  const std::string first(100 * 1024, 'a');
  const std::string second(150 * 1024, 'b');
  std::string small;
  small.reserve(1024);
  server.KeepDataBuffer(std::move(small));
  std::string kept;
  kept.reserve(second.size());
  const char* const kept_bytes = kept.data();
  server.KeepDataBuffer(std::move(kept));
  client.Send(Request(1, 2, 2, "first", first));
  EXPECT_EQ(Checked(client.ReadFrame()).message, "ok");
  client.Send(Request(2, 2, 2, "second", second));
  EXPECT_EQ(Checked(client.ReadFrame()).message, "ok");
  std::lock_guard lock(mutex);
  ASSERT_EQ(taken.size(), 2u);
  // The first frame of a connection may have come whole with its first read, and then its
  // part was copied out of the input; a part received on its own went to the kept buffer.
  EXPECT_NE(taken[0].data() == kept_bytes, taken[1].data() == kept_bytes);
  EXPECT_TRUE(taken[0] == first);
  EXPECT_TRUE(taken[1] == second);
}

TEST(RpcServerTest, SendsKeepAlivesOnlyToConnectionsThatAskedForThem) {
  RpcServer server(WithKeepAlives(10ms));
  TestClient plain(server.port());
  ASSERT_TRUE(server.WaitForConnections(1, kWait));
  TestClient asking(server.port());
  asking.Send(EmptyFrame());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(asking.Read(12), EmptyFrame());
  EXPECT_TRUE(
      server.WaitUntil([](const RpcServerCounters& c) { return c.keep_alives_sent >= 3; }, kWait));
  EXPECT_TRUE(plain.NothingWaiting());
  // Switched off, they stop: once the connection has answered a request sent after the
  // switch, nothing but answers follows.
  server.SetKeepAlivePeriod(0ms);
  asking.Send(Request(1, 5, 5));
  std::string frame = asking.ReadFrame();
  while (frame == EmptyFrame()) frame = asking.ReadFrame();
  EXPECT_EQ(Checked(frame).header.call_id(), 1u);
  const uint64_t sent = server.counters().keep_alives_sent;
  asking.Send(Request(2, 5, 5));
  EXPECT_EQ(Checked(asking.ReadFrame()).header.call_id(), 2u);
  EXPECT_EQ(server.counters().keep_alives_sent, sent);
}

TEST(RpcServerTest, LateAndInterimResponsesComeInTheirOrder) {
  RpcServer server;
  server.SetHandler(1, 1, RpcServer::FixedHandler(ScriptedReply::Answer("late").After(100ms)));
  server.SetHandler(
      1, 2,
      RpcServer::FixedHandler(
          ScriptedReply::Answer("final", "tail").WithInterimResponses({"first", "second"}, 5ms)));
  TestClient client(server.port());
  client.Send(Request(1, 1, 1) + Request(2, 1, 2));
  const struct {
    uint32_t call_id;
    bool interim;
    std::string message;
  } expected[] = {{2, true, "first"}, {2, true, "second"}, {2, false, "final"}, {1, false, "late"}};
  for (const auto& frame : expected) {
    const Response response = Checked(client.ReadFrame());
    EXPECT_EQ(response.header.call_id(), frame.call_id);
    EXPECT_EQ(response.header.interim_response(), frame.interim);
    EXPECT_EQ(response.message, frame.message);
  }
}

TEST(RpcServerTest, MisbehavioursSendExactlyTheirBytes) {
  const std::string good = BuildFrame(SuccessHeader(7), "m", "data");
  const struct {
    const char* name;
    ScriptedReply reply;
    std::string bytes;  // what arrives before the end of the stream or the next answer
    bool closes;
    std::string check_error;  // the client's check of the bytes as a frame
  } cases[] = {
      {"garbage", ScriptedReply::RawBytes("\x01garbage bytes!"), "\x01garbage bytes!", false, ""},
      {"http", ScriptedReply::Http(), std::string(kHttpBadRequest), false, ""},
      {"close", ScriptedReply::Close(), "", true, ""},
      {"cut", ScriptedReply::Answer("m", "data").CutAfter(20), good.substr(0, 20), true, ""},
      {"header checksum",
       ScriptedReply::Answer("m", "data")
           .WithCorruption(ScriptedReply::Corruption::kHeaderChecksum),
       "", false, "received garbage response header (crc mismatch"},
      {"message checksum",
       ScriptedReply::Answer("m", "data")
           .WithCorruption(ScriptedReply::Corruption::kMessageChecksum),
       "", false, "received garbage response (crc mismatch"},
      {"error message checksum",
       ScriptedReply::Error(pbrpc::IO_ERROR)
           .WithCorruption(ScriptedReply::Corruption::kMessageChecksum),
       "", false, "received garbage response (crc mismatch"},
      {"garbled header",
       ScriptedReply::Answer("m", "data").WithCorruption(ScriptedReply::Corruption::kGarbledHeader),
       "", false, "received garbage header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RpcServer server;
    server.SetHandler(1, 1, RpcServer::FixedHandler(c.reply));
    TestClient client(server.port());
    client.Send(Request(7, 1, 1));
    if (c.closes) {
      EXPECT_EQ(client.ReadToEnd(), c.bytes);
      EXPECT_TRUE(server.WaitForClosedConnections(1, kWait));
    } else if (c.check_error.empty()) {
      EXPECT_EQ(client.Read(c.bytes.size()), c.bytes);
    } else {
      const std::string frame = client.ReadFrame();
      const auto parts = SplitFrame(frame);
      ASSERT_TRUE(parts.has_value()) << parts.error();
      const auto header = CheckFrame(*parts);
      ASSERT_FALSE(header.has_value());
      EXPECT_NE(header.error().find(c.check_error), std::string::npos) << header.error();
    }
  }
}

TEST(RpcServerTest, SilenceAndAForeignCallIdLeaveTheConnectionOpen) {
  RpcServer server;
  server.SetHandler(1, 1, RpcServer::FixedHandler(ScriptedReply::Silence()));
  server.SetHandler(1, 2, RpcServer::FixedHandler(ScriptedReply::Answer("x").WithCallId(999)));
  server.SetHandler(1, 3, RpcServer::EchoHandler());
  TestClient client(server.port());
  client.Send(Request(1, 1, 1) + Request(2, 1, 2) + Request(3, 1, 3, "echo"));
  EXPECT_EQ(Checked(client.ReadFrame()).header.call_id(), 999u);
  const Response echo = Checked(client.ReadFrame());
  EXPECT_EQ(echo.header.call_id(), 3u);
  EXPECT_EQ(echo.message, "echo");
  EXPECT_TRUE(client.NothingWaiting());
}

// Requests that arrive together are answered together: every answer whole and in order, across
// more answers than one write gathers, and nothing after an answer that ends the connection.
TEST(RpcServerTest, RequestsSentTogetherAreAnsweredInOrderUpToOneThatEndsTheConnection) {
  const struct {
    const char* name;
    ScriptedReply last;
    std::string last_bytes;  // what the last answer sends before the stream ends
  } cases[] = {
      {"close", ScriptedReply::Close(), ""},
      {"cut", ScriptedReply::Answer("m", "data").CutAfter(20),
       BuildFrame(SuccessHeader(1000), "m", "data").substr(0, 20)},
  };
  constexpr uint32_t kEchoes = 150;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RpcServer server;
    server.SetHandler(1, 1, RpcServer::EchoHandler());
    server.SetHandler(1, 2, RpcServer::FixedHandler(c.last));
    TestClient client(server.port());
    std::string requests;
    for (uint32_t call_id = 1; call_id <= kEchoes; ++call_id) {
      // Every third one with a data part of its own.
      requests += Request(call_id, 1, 1, "m" + std::to_string(call_id),
                          call_id % 3 == 0 ? std::string(call_id, 'd') : "");
    }
    requests += Request(1000, 1, 2);
    requests += Request(1001, 1, 1);  // after the end: never answered
    client.Send(requests);
    for (uint32_t call_id = 1; call_id <= kEchoes; ++call_id) {
      const Response echo = Checked(client.ReadFrame());
      ASSERT_EQ(echo.header.call_id(), call_id);
      EXPECT_EQ(echo.message, "m" + std::to_string(call_id));
      EXPECT_EQ(echo.data, call_id % 3 == 0 ? std::string(call_id, 'd') : "");
    }
    EXPECT_EQ(client.ReadToEnd(), c.last_bytes);
    EXPECT_TRUE(server.WaitForClosedConnections(1, kWait));
    EXPECT_TRUE(server.WaitUntil(
        [&](const RpcServerCounters& counters) {
          return counters.frames_sent == kEchoes + (c.last_bytes.empty() ? 0 : 1);
        },
        kWait));
  }
}

// Keeps the writers a handler is given, for the test to answer through later.
struct KeptWriters {
  ScriptedReply Keep(const ReceivedRequest& request) {
    std::lock_guard<std::mutex> lock(mutex);
    writers.push_back(request.stream);
    handled.notify_all();
    return ScriptedReply::Silence();
  }
  // The writer of the index-th kept call, once its handler has run (the request is recorded
  // before); null when it does not come in time.
  std::shared_ptr<StreamWriter> Wait(size_t index) {
    std::unique_lock<std::mutex> lock(mutex);
    if (!handled.wait_for(lock, kWait, [&] { return writers.size() > index; })) return nullptr;
    return writers[index];
  }

  std::mutex mutex;
  std::condition_variable handled;
  std::vector<std::shared_ptr<StreamWriter>> writers;  // guarded by mutex
};

TEST(RpcServerTest, AStreamWriterAnswersAnOpenCallLaterUntilItIsFinishedOrItsConnectionCloses) {
  // Unrecorded, only the handler keeps the writers: the connection must not wait in its
  // receive while one of them may queue a reply.
  for (const bool record : {true, false}) {
    SCOPED_TRACE(record ? "recorded" : "unrecorded");
    // Declared before the server: its connection thread runs the handler until it is destroyed.
    KeptWriters kept;
    RpcServerOptions options;
    options.record = record;
    RpcServer server(options);
    server.SetHandler(1, 1, [&](const ReceivedRequest& request) { return kept.Keep(request); });
    auto writer = [&](size_t index) { return kept.Wait(index); };
    {
      TestClient client(server.port());
      client.Send(Request(7, 1, 1) + Request(8, 1, 1));
      ASSERT_NE(writer(1), nullptr);
      EXPECT_TRUE(writer(1)->SendInterim("other call"));
      EXPECT_TRUE(writer(0)->SendInterim("first"));
      EXPECT_TRUE(writer(0)->SendInterim("second"));
      EXPECT_TRUE(writer(0)->Finish(ScriptedReply::Answer("end")));
      EXPECT_FALSE(writer(0)->open());
      EXPECT_FALSE(writer(0)->SendInterim("too late"));
      const struct {
        uint32_t call_id;
        bool interim;
        std::string message;
      } expected[] = {
          {8, true, "other call"}, {7, true, "first"}, {7, true, "second"}, {7, false, "end"}};
      for (const auto& frame : expected) {
        const Response response = Checked(client.ReadFrame());
        EXPECT_EQ(response.header.call_id(), frame.call_id);
        EXPECT_EQ(response.header.interim_response(), frame.interim);
        EXPECT_EQ(response.message, frame.message);
      }
      EXPECT_TRUE(writer(1)->open());
    }
    ASSERT_TRUE(server.WaitForClosedConnections(1, kWait));
    EXPECT_FALSE(writer(1)->open());
    EXPECT_FALSE(writer(1)->SendInterim("gone"));
  }
}

// A call whose handler keeps no StreamWriter leaves it to later calls: each later call's
// writer is open and answers with that call's id, and a writer still held is never handed on.
TEST(RpcServerTest, EveryCallGetsAnOpenWriterOfItsOwnWhateverEarlierCallsDidWithTheirs) {
  for (const bool record : {true, false}) {
    SCOPED_TRACE(record ? "recorded" : "unrecorded");
    KeptWriters kept;
    RpcServerOptions options;
    options.record = record;
    RpcServer server(options);
    // Finishes its call through the writer and drops it.
    server.SetHandler(1, 1, [](const ReceivedRequest& request) {
      EXPECT_TRUE(request.stream->open());
      request.stream->Finish(ScriptedReply::Answer("finished"));
      return ScriptedReply::Silence();
    });
    // Keeps the writer to answer later.
    server.SetHandler(1, 2, [&](const ReceivedRequest& request) { return kept.Keep(request); });
    auto expect_frame = [](TestClient& client, uint32_t call_id, const std::string& message) {
      const Response response = Checked(client.ReadFrame());
      EXPECT_EQ(response.header.call_id(), call_id);
      EXPECT_FALSE(response.header.interim_response());
      EXPECT_EQ(response.message, message);
    };
    TestClient client(server.port());
    client.Send(Request(5, 1, 1));
    expect_frame(client, 5, "finished");
    client.Send(Request(6, 1, 2));
    const std::shared_ptr<StreamWriter> writer = kept.Wait(0);
    ASSERT_NE(writer, nullptr);
    EXPECT_TRUE(writer->open());
    client.Send(Request(7, 1, 1));
    expect_frame(client, 7, "finished");
    // Call 7 did not get call 6's writer: it is still open and answers for call 6.
    EXPECT_TRUE(writer->open());
    EXPECT_TRUE(writer->Finish(ScriptedReply::Answer("later")));
    expect_frame(client, 6, "later");
    EXPECT_FALSE(writer->SendInterim("too late"));
    client.Send(Request(8, 1, 1));
    expect_frame(client, 8, "finished");
  }
}

// The CPU of a connection thread counts while it runs and still counts once it has ended.
TEST(RpcServerTest, CountsTheCpuTimeOfLiveAndEndedConnectionThreads) {
  constexpr int64_t kBurnNanos = 20'000'000;
  const auto thread_cpu_ns = [] {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
  };
  RpcServerOptions options;
  options.record = false;
  RpcServer server(options);
  server.SetHandler(1, 1, [&](const ReceivedRequest&) {
    // Spins until the connection thread itself has used the CPU, however busy the machine.
    const int64_t start = thread_cpu_ns();
    volatile uint64_t sink = 0;
    while (thread_cpu_ns() - start < kBurnNanos) sink = sink + 1;
    return ScriptedReply::Answer("burnt");
  });
  const std::chrono::nanoseconds before = RpcServer::CpuTimeOfAllServers();
  {
    TestClient client(server.port());
    client.Send(Request(1, 1, 1));
    EXPECT_EQ(Checked(client.ReadFrame()).message, "burnt");
    EXPECT_GE((RpcServer::CpuTimeOfAllServers() - before).count(), kBurnNanos);
  }
  ASSERT_TRUE(server.WaitForClosedConnections(1, kWait));
  // Joins the ended connection's thread.
  server.CloseAllConnections();
  EXPECT_GE((RpcServer::CpuTimeOfAllServers() - before).count(), kBurnNanos);
}

TEST(RpcServerTest, CountsTheRequestsOfEveryServerWithoutRecords) {
  RpcServerOptions options;
  options.record = false;
  RpcServer first(options);
  RpcServer second(options);
  for (RpcServer* server : {&first, &second}) {
    server->SetHandler(1, 1, [](const ReceivedRequest&) { return ScriptedReply::Answer("ok"); });
  }
  const uint64_t before = RpcServer::RequestsOfAllServers();
  TestClient to_first(first.port());
  TestClient to_second(second.port());
  to_first.Send(Request(1, 1, 1));
  EXPECT_EQ(Checked(to_first.ReadFrame()).message, "ok");
  to_first.Send(Request(2, 1, 1));
  EXPECT_EQ(Checked(to_first.ReadFrame()).message, "ok");
  to_second.Send(Request(1, 1, 1));
  EXPECT_EQ(Checked(to_second.ReadFrame()).message, "ok");
  EXPECT_EQ(RpcServer::RequestsOfAllServers() - before, 3u);
  EXPECT_TRUE(first.requests().empty());
}

TEST(RpcServerTest, ABadRequestFrameClosesItsConnectionWithTheReason) {
  std::string corrupt = Request(1, 1, 1, "message");
  corrupt.back() ^= 0x01;
  const struct {
    const char* name;
    std::string bytes;
    std::string error;
  } cases[] = {
      {"checksum", corrupt, "received garbage response (crc mismatch"},
      {"http", "GET / HTTP/1.1\r\n\r\n", "invalid record marker"},
      {"response", BuildFrame(SuccessHeader(1), "m"), "not a request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RpcServer server;
    server.SetDefaultHandler(RpcServer::EchoHandler());
    TestClient client(server.port());
    client.Send(c.bytes);
    EXPECT_EQ(client.ReadToEnd(), "");
    ASSERT_TRUE(server.WaitForClosedConnections(1, kWait));
    const std::vector<ConnectionRecord> connections = server.connections();
    EXPECT_NE(connections[0].error.find(c.error), std::string::npos) << connections[0].error;
    EXPECT_EQ(server.counters().requests, 0u);
  }
}

TEST(RpcServerTest, NewConnectionsAreClosedOrRefusedAndAcceptedAgainOnTheSamePort) {
  RpcServer server;
  server.SetDefaultHandler(RpcServer::EchoHandler());
  const uint16_t port = server.port();
  server.SetAcceptPolicy(RpcServer::AcceptPolicy::kCloseAtOnce);
  {
    TestClient client(port);
    ASSERT_TRUE(client.connected());
    EXPECT_EQ(client.ReadToEnd(), "");
  }
  server.SetAcceptPolicy(RpcServer::AcceptPolicy::kRefuse);
  {
    TestClient client(port);
    EXPECT_FALSE(client.connected());
    EXPECT_EQ(client.connect_errno(), ECONNREFUSED);
    // Meanwhile the port stays the server's: no other socket of the machine can take it and
    // keep the server from listening there again.
    const int other = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(other, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    const int bound = bind(other, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    const int bind_errno = errno;
    close(other);
    EXPECT_NE(bound, 0);
    EXPECT_EQ(bind_errno, EADDRINUSE);
  }
  server.SetAcceptPolicy(RpcServer::AcceptPolicy::kAccept);
  EXPECT_EQ(server.port(), port);
  TestClient client(port);
  client.Send(Request(1, 1, 1, "again"));
  EXPECT_EQ(Checked(client.ReadFrame()).message, "again");
  EXPECT_EQ(server.counters().connections_accepted, 2u);
}

TEST(RpcServerTest, ANewServerTakesThePortOfAStoppedOne) {
  auto first = std::make_unique<RpcServer>();
  first->SetDefaultHandler(RpcServer::FixedHandler(ScriptedReply::Answer("first")));
  TestClient before(first->port());
  before.Send(Request(1, 1, 1));
  EXPECT_EQ(Checked(before.ReadFrame()).message, "first");
  RpcServerOptions options;
  options.port = first->port();
  first.reset();
  EXPECT_EQ(before.ReadToEnd(), "");
  RpcServer second(options);
  EXPECT_EQ(second.port(), options.port);
  second.SetDefaultHandler(RpcServer::FixedHandler(ScriptedReply::Answer("second")));
  TestClient after(second.port());
  after.Send(Request(2, 1, 1));
  EXPECT_EQ(Checked(after.ReadFrame()).message, "second");
}

TEST(RpcServerTest, ClosingAllConnectionsEndsEveryStream) {
  RpcServer server;
  server.SetDefaultHandler(RpcServer::FixedHandler(ScriptedReply::Silence()));
  TestClient first(server.port());
  TestClient second(server.port());
  first.Send(Request(1, 1, 1));
  ASSERT_TRUE(server.WaitForConnections(2, kWait));
  ASSERT_TRUE(server.WaitForRequests(1, kWait));
  server.CloseAllConnections();
  EXPECT_EQ(first.ReadToEnd(), "");
  EXPECT_EQ(second.ReadToEnd(), "");
  EXPECT_EQ(server.counters().connections_closed, 2u);
  // Later connections are served.
  server.SetDefaultHandler(RpcServer::EchoHandler());
  TestClient third(server.port());
  third.Send(Request(2, 1, 1, "after"));
  EXPECT_EQ(Checked(third.ReadFrame()).message, "after");
}

TEST(RpcServerTest, ServesTlsWithACertificateOfTheTestAuthority) {
  testing::TestCertificateAuthority authority("Stand-in Test CA");
  const testing::IssuedCertificate certificate =
      authority.Issue("server", "localhost", "DNS:localhost,IP:127.0.0.1");
  const struct {
    const char* name;
    TlsServerSettings settings;
    int max_version;
    bool key_update;  // the client asks the server to update its key before the second call
  } cases[] = {
      {"files", {certificate.cert_path, certificate.key_path, "", ""}, TLS1_3_VERSION, false},
      {"pem", {"", "", certificate.cert_pem, certificate.key_pem}, TLS1_3_VERSION, false},
      {"key update", {certificate.cert_path, certificate.key_path, "", ""}, TLS1_3_VERSION, true},
      {"TLS 1.2", {certificate.cert_path, certificate.key_path, "", ""}, TLS1_2_VERSION, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()),
                                                              SSL_CTX_free);
    ASSERT_EQ(SSL_CTX_load_verify_locations(context.get(), authority.cert_path().c_str(), nullptr),
              1);
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_max_proto_version(context.get(), c.max_version);
    RpcServerOptions options = WithKeepAlives(10ms);
    options.tls = c.settings;
    RpcServer server(options);
    ASSERT_TRUE(server.tls());
    server.SetDefaultHandler(RpcServer::EchoHandler());
    TestClient client(server.port(), context.get());
    ASSERT_TRUE(client.handshake_ok());
    // Data parts above and below the size that is joined with its frame's prefix, and one
    // whose records leave in several sends, the last send and its last record short.
    for (const size_t size : {size_t{100000}, size_t{3000}, size_t{700001}}) {
      if (c.key_update && size == 3000) ASSERT_TRUE(client.RequestKeyUpdate());
      client.Send(EmptyFrame() + Request(3, 4, 5, "secret", std::string(size, 's')));
      std::string frame = client.ReadFrame();
      while (frame == EmptyFrame()) frame = client.ReadFrame();
      const Response response = Checked(frame);
      EXPECT_EQ(response.message, "secret");
      EXPECT_EQ(response.data, std::string(size, 's'));
    }
    EXPECT_EQ(client.Read(12), EmptyFrame());
    EXPECT_TRUE(server.connections()[0].keep_alive_requested);
    // The server's close ends the stream with its close_notify.
    server.CloseAllConnections();
    std::string frame = client.ReadFrame();
    while (frame == EmptyFrame()) frame = client.ReadFrame();
    EXPECT_EQ(frame, "");
    EXPECT_TRUE(client.ReadsCloseNotify());
  }
  // A client that speaks plain TCP fails the handshake; the server says why.
  RpcServerOptions options;
  options.tls = cases[0].settings;
  RpcServer server(options);
  TestClient plain(server.port());
  plain.Send(Request(1, 1, 1));
  plain.ReadToEnd();
  ASSERT_TRUE(server.WaitForClosedConnections(1, kWait));
  EXPECT_NE(server.connections()[0].error.find("TLS handshake failed"), std::string::npos);
}

// A server whose TLS only authenticates answers plain frames after the handshake and sends no
// TLS byte after it: no TLS 1.3 session ticket before the answer, no close notification at
// the end.
TEST(RpcServerTest, AuthenticateOnlyTlsServesPlainFramesAfterTheHandshake) {
  testing::TestCertificateAuthority authority("Stand-in Test CA");
  const testing::IssuedCertificate certificate =
      authority.Issue("server", "localhost", "DNS:localhost,IP:127.0.0.1");
  for (const int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    SCOPED_TRACE(version);
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(
        SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    ASSERT_EQ(
        SSL_CTX_load_verify_locations(context.get(), authority.cert_path().c_str(), nullptr), 1);
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
    ASSERT_EQ(SSL_CTX_set_max_proto_version(context.get(), version), 1);
    RpcServerOptions options;
    options.tls = TlsServerSettings{certificate.cert_path, certificate.key_path, "", ""};
    options.tls_authenticate_only = true;
    RpcServer server(options);
    server.SetDefaultHandler(RpcServer::EchoHandler());
    TestClient client(server.port(), context.get());
    ASSERT_TRUE(client.handshake_ok());
    client.EndTls();
    client.Send(Request(3, 4, 5, "in clear"));
    EXPECT_EQ(Checked(client.ReadFrame()).message, "in clear");
    server.Stop();
    EXPECT_EQ(client.ReadToEnd(), "");
    EXPECT_EQ(server.connections()[0].error, "");
  }
}

TEST(RpcServerTest, TlsMaterialThatDoesNotLoadIsAnError) {
  RpcServerOptions options;
  options.tls = TlsServerSettings{"", "", "not a pem", "not a pem"};
  EXPECT_THROW(RpcServer server(options), std::runtime_error);
}

}  // namespace rpc_server_test
}  // namespace kelvane::standin

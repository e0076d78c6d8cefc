// The socket transport against real peers on loopback: a raw peer of the test that writes
// scripted bytes (frames, cut frames, bad markers, closes) and reads what the transport sent,
// and the stand-in RPC server for real request and response frames over TCP and TLS. Covers
// connect and its failures and timeout, resets and generations, the getters, batched sends,
// the receive path and its delivery order, and close and destruction with operations pending.
#include "net/transport_asio.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <asio/post.hpp>

#include "base/global_constant.h"
#include "base/range.h"
#include "net/asio_service.h"
#include "net/client_request.h"
#include "net/record_marker.h"
#include "net/rpc_frame.h"
#include "net/scoped_global_buffer_pool.h"
#include "net/ssl_options.h"
#include "net/target_descriptor.h"
#include "pbrpc/RPC.pb.h"
#include "standin/rpc_server.h"
#include "standin/rpc_frames.h"
#include "testing/log_capture.h"
#include "testing/loopback_socket.h"
#include "testing/metric_values.h"
#include "testing/recording_request_callback.h"
#include "testing/test_certificate_authority.h"
#include "threads/mutex.h"

namespace kelvane::rpc {
namespace transport_asio_test {

using namespace std::chrono_literals;
using standin::RpcServer;
using standin::RpcServerOptions;
using testing::MetricValue;
using testing::TestCall;
using testing::UsernameOf;
using Error = TransportInterface::TransportError;

// Bounds each poll and wait, so that a missing event fails a test and does not hang it.
constexpr int kWaitMs = 10'000;

using standin::RawFrame;
using standin::RawMarker;
using standin::RawParts;

// Copies the bytes, so that a Report does not depend on the views after the handler has returned.
std::string Text(const BufferView& view) {
  return std::string(reinterpret_cast<const char*>(view.data()), static_cast<size_t>(view.size()));
}

// A peer of the test on loopback, driven with blocking system calls from the test's thread:
// it takes the transport's connection, writes scripted bytes and reads what the transport sent.
class RawPeer {
 public:
  // Assigned in the body on purpose of order: port_ is declared after listener_, so its
  // initializer would reset the port to 0 if ListenOnLoopback had filled it in while listener_ was
  // being initialized.
  explicit RawPeer(int backlog = 8) { listener_ = testing::ListenOnLoopback(backlog, port_); }
  ~RawPeer() {
    CloseConnection();
    close(listener_);
  }

  uint16_t port() const { return port_; }
  int listener() const { return listener_; }

  // Takes the next pending connection; fails the test when none comes.
  void Accept() {
    // Drops the connection taken before, so a second call moves on to the next one in the queue.
    CloseConnection();
    // accept4 on its own would block without limit when no connection comes. A failed assertion
    // here leaves just this function, and the test goes on with fd_ at -1.
    pollfd wait = {listener_, POLLIN, 0};
    ASSERT_EQ(poll(&wait, 1, kWaitMs), 1) << "no connection";
    fd_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(fd_, 0);
  }
  void Write(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      // send may take a part, hence the loop, and it blocks while the transport does not read.
      // MSG_NOSIGNAL turns a connection closed by the other side into an error, where SIGPIPE
      // would end the whole test process.
      const ssize_t n = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      ASSERT_GT(n, 0) << "send failed";
      done += static_cast<size_t>(n);
    }
  }
  // Exactly `count` bytes; fewer when the transport closed or nothing came in time.
  std::string Read(size_t count) {
    std::string bytes;
    char buffer[65536];
    while (bytes.size() < count) {
      pollfd wait = {fd_, POLLIN, 0};
      // The time limit starts anew with each piece that arrives, so a long transfer may take
      // longer than kWaitMs in total.
      if (poll(&wait, 1, kWaitMs) != 1) break;
      // Asks for no more than is missing, so later bytes stay in the socket for the next Read.
      const ssize_t n = recv(fd_, buffer, std::min(sizeof(buffer), count - bytes.size()), 0);
      if (n <= 0) break;
      bytes.append(buffer, static_cast<size_t>(n));
    }
    return bytes;
  }
  void CloseConnection() {
    // May be called again at any time: fd_ is -1 once closed, which keeps a descriptor number that
    // was given out anew from being closed here.
    if (fd_ < 0) return;
    close(fd_);
    fd_ = -1;
  }

 private:
  int listener_ = -1;
  uint16_t port_ = 0;
  int fd_ = -1;
};

// One call of the receive handler.
struct Report {
  Error error = TransportInterface::TRANSPORT_OK;
  std::string text;
  RawParts parts;
  // The first socket has generation 0, so -1 marks a report that was not filled in.
  int64_t generation = -1;
  int32_t response_number = 0;
  // Just whether a trace was passed; the pointer itself is not kept.
  bool has_trace = false;
};

// Records the receive handler's calls; also notes whether two calls ever overlapped.
class ReceiveRecorder {
 public:
  // The handler captures this recorder by pointer, so the recorder must outlive the transport that
  // calls it. Tests with a recorder of their own declare it before the transport.
  TransportInterface::ReceiveHandler Handler() {
    return [this](Error error, const std::string& text, const BufferView& header,
                  const BufferView& message, const BufferView& data, int64_t generation,
                  int32_t response_number, TraceEventList* trace) {
      // exchange returns the former value: true means that another call has not left yet.
      // overlapped_ is never cleared, so one overlap is remembered to the end.
      if (inside_.exchange(true)) overlapped_ = true;
      Report report{error,
                    text,
                    {Text(header), Text(message), Text(data)},
                    generation,
                    response_number,
                    trace != nullptr};
      std::function<void(const Report&)> on_report;
      {
        MutexLock lock(&mutex_);
        // The action is copied under the lock and called without it. It may therefore block, or
        // call into the transport, while the test's thread still uses the recorder.
        on_report = on_report_;
      }
      if (on_report) on_report(report);
      inside_ = false;
      MutexLock lock(&mutex_);
      // Stored after the action has run, so once WaitFor(n) returns true, the actions of those n
      // reports are finished as well.
      reports_.push_back(std::move(report));
      changed_.NotifyAll();
    };
  }
  // Runs inside the handler, before the report is recorded.
  void OnReport(std::function<void(const Report&)> action) {
    // Null removes the action. A handler call that has already made its copy still runs the old
    // one.
    MutexLock lock(&mutex_);
    on_report_ = std::move(action);
  }

  bool WaitFor(size_t count) {
    // One deadline for the whole wait: wake-ups by earlier reports shorten what is left and do not
    // start it again.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    MutexLock lock(&mutex_);
    while (reports_.size() < count) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // The rest was rounded up to whole milliseconds, so it reaches zero when the deadline has
      // passed and not in the last fraction before it.
      if (left.count() <= 0) return false;
      changed_.WaitForMilliseconds(&lock, left.count());
    }
    return true;
  }
  std::vector<Report> reports() {
    MutexLock lock(&mutex_);
    // A copy, because the handler may append to the vector as soon as the lock is released.
    return reports_;
  }
  bool overlapped() const { return overlapped_; }

 private:
  std::atomic<bool> inside_{false};
  std::atomic<bool> overlapped_{false};
  Mutex mutex_;
  ConditionVariable changed_;
  std::function<void(const Report&)> on_report_;  // guarded by mutex_
  std::vector<Report> reports_;                   // guarded by mutex_
};

// Collects the callbacks of one kind (connect or send) and lets the test wait for them.
template <typename Entry>
class Collector {
 public:
  void Add(Entry entry) {
    MutexLock lock(&mutex_);
    entries_.push_back(std::move(entry));
    changed_.NotifyAll();
  }
  bool WaitFor(size_t count, int wait_ms = kWaitMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    MutexLock lock(&mutex_);
    // True means at least `count` entries. A test that wants to rule out further callbacks first
    // closes or destroys the transport and then checks the size.
    while (entries_.size() < count) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      changed_.WaitForMilliseconds(&lock, left.count());
    }
    return true;
  }
  std::vector<Entry> entries() {
    MutexLock lock(&mutex_);
    return entries_;
  }

 private:
  Mutex mutex_;
  ConditionVariable changed_;
  std::vector<Entry> entries_;  // guarded by mutex_
};

struct ConnectResult {
  Error error;
  std::string text;
};

struct SendResult {
  std::vector<uint32_t> call_ids;
  Error error;
  std::string text;
  int64_t generation;
  // The thread the callback ran on, which tells a send reported on the caller's thread from one
  // reported by an I/O thread.
  std::thread::id thread;
};

TransportInterface::ConnectCallback ConnectTo(Collector<ConnectResult>* results) {
  // The callback holds a bare pointer, so the collector must live until the transport can no
  // longer report an attempt.
  return [results](Error error, const std::string& text) { results->Add({error, text}); };
}

TransportInterface::SendCallback SendTo(Collector<SendResult>* results) {
  return [results](const std::vector<uint32_t>& call_ids, Error error, const std::string& text,
                   int64_t generation) {
    // The thread id is taken inside the callback; in the test's own code it would name the waiting
    // thread.
    results->Add({call_ids, error, text, generation, std::this_thread::get_id()});
  };
}

// A request whose frame travels in two buffers: marker, header and message, then the data.
std::shared_ptr<ClientRequest> TwoBufferRequest(uint32_t call_id, const RawParts& parts) {
  const std::string frame = RawFrame(parts);
  // The first buffer is all but the data. For {"header", "message", "data"} the frame has 12 + 6 +
  // 7 + 4 = 29 bytes, split into 25 and 4.
  const int64_t first_size = static_cast<int64_t>(frame.size() - parts.data.size());
  BufferView first = BufferView::CreateOwned(first_size);
  first.CopyIn(Range(0, first_size), frame.data());
  BufferView second = BufferView::CreateOwned(static_cast<int64_t>(parts.data.size()));
  second.CopyIn(Range(0, second.size()), parts.data.data());
  // The descriptor's port 1 is not contacted: the frame goes out on the connection of whichever
  // transport is given the request.
  return std::make_shared<ClientRequest>(TargetDescriptor("127.0.0.1", 1, "osd", false, false),
                                         call_id, 0, false, std::vector<BufferView>{first, second},
                                         30'000, nullptr, nullptr);
}

class TransportAsioTest : public ::testing::Test {
 protected:
  std::unique_ptr<TransportAsioImplementation> MakeTransport(uint16_t port,
                                                             const std::string& host = "127.0.0.1",
                                                             int32_t connect_timeout_s = 10,
                                                             bool use_encryption = false) {
    auto transport = std::make_unique<TransportAsioImplementation>(
        service_, TargetDescriptor(host, port, "osd", use_encryption, false), connect_timeout_s);
    // The handler is set before the transport connects, so no frame can arrive without one. Tests
    // with their own recorder replace it, also before Connect.
    transport->SetReceiveHandler(received_.Handler());
    return transport;
  }

  // Connects and checks the one callback's success.
  void Connect(TransportInterface& transport) {
    Collector<ConnectResult> connected;
    // The second argument, left out here, is a callback for the connection attempts, as the
    // timeout test uses it.
    transport.AsyncConnect(ConnectTo(&connected), nullptr);
    ASSERT_TRUE(connected.WaitFor(1));
    const ConnectResult result = connected.entries()[0];
    ASSERT_EQ(result.error, TransportInterface::TRANSPORT_OK) << result.text;
  }

  // A transport connected to `peer`, which has taken the connection.
  std::unique_ptr<TransportAsioImplementation> ConnectedTo(RawPeer& peer) {
    auto transport = MakeTransport(peer.port());
    // Connecting before the peer accepts works on one thread, because the kernel completes the
    // connection from the listener's backlog.
    Connect(*transport);
    peer.Accept();
    return transport;
  }

  // Declared first, so it exists before the service starts and goes after the service has been
  // released by the fixture.
  ScopedGlobalBufferPool pool_;
  // The second argument is the number of I/O threads. Tests that need other threads or TLS options
  // replace the service before they make their transports, since a transport gets its service at
  // construction.
  std::shared_ptr<AsioService> service_ =
      std::make_shared<AsioService>(std::make_shared<SSLOptions>(), 2);
  // Declared before the transports of the tests, so that it outlives their deliveries.
  ReceiveRecorder received_;
};

// Sets an option for the scope of a test.
class ScopedOption {
 public:
  // old_ is initialized before the body runs, so it is read before the option changes.
  ScopedOption(const std::string& name, const std::string& value)
      : name_(name), old_(GetGlobalConstantDefaultValue(name)) {
    EXPECT_TRUE(SetGlobalConstantValue(name, value));
  }
  ~ScopedOption() { SetGlobalConstantValue(name_, old_); }

 private:
  std::string name_;
  std::string old_;
};

TEST_F(TransportAsioTest, DeliversTheFramesOfTheStreamInOrder) {
  const RawParts small{"head", "message", "data"};
  const RawParts keep_alive{};
  const RawParts large{"h", "m", std::string(1 << 20, 'x')};
  // The frames have 27, 12, 1048590 and 27 bytes. The large one starts at offset 39 and its data
  // at 53, so the cut at 60 in the last case falls 7 bytes into the data; the cut at 5 falls
  // inside the first marker of 12 bytes.
  const std::string stream = RawFrame(small) + RawFrame(keep_alive) + RawFrame(large) + RawFrame(small);
  const struct {
    const char* name;
    std::vector<std::string> writes;
  } kCases[] = {
      {"all in one write", {stream}},
      {"marker split across writes", {stream.substr(0, 5), stream.substr(5)}},
      {"frame split in its data",
       {stream.substr(0, 60), stream.substr(60, 4000), stream.substr(4060)}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ReceiveRecorder received;
    RawPeer peer;
    auto transport = MakeTransport(peer.port());
    transport->SetReceiveHandler(received.Handler());
    // The counter is shared by all transports of the process, so the test compares the difference.
    // Four markers of 12 bytes make it 48 less than the stream.
    const int64_t bytes_rx = MetricValue("/rpc_client/bytes_rx");
    Connect(*transport);
    peer.Accept();
    for (const std::string& bytes : c.writes) peer.Write(bytes);
    ASSERT_TRUE(received.WaitFor(4));
    const std::vector<Report> reports = received.reports();
    // The frame without content counts as well: an empty frame is delivered like the others, with
    // three empty parts.
    ASSERT_EQ(reports.size(), 4u);
    const RawParts expected[] = {small, keep_alive, large, small};
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(reports[i].error, TransportInterface::TRANSPORT_OK) << reports[i].text;
      EXPECT_TRUE(reports[i].parts == expected[i]) << "frame " << i;
      EXPECT_EQ(reports[i].generation, 0);
      EXPECT_EQ(reports[i].response_number, NO_RESPONSE_NUMBER);
      EXPECT_TRUE(reports[i].has_trace);
    }
    // The marker bytes are not counted.
    EXPECT_EQ(MetricValue("/rpc_client/bytes_rx") - bytes_rx,
              static_cast<int64_t>(stream.size() - 4 * RecordMarker::kSize));
  }
}

TEST_F(TransportAsioTest, ReadFailuresAreReportedOnceAfterTheFrames) {
  const RawParts parts{"head", "message", "data"};
  const struct {
    const char* name;
    // Each case starts with a sound frame, so the failure must be the second report. In the HTTP
    // case the 12 bytes "HTTP/1.1 400" stand where a marker is expected.
    std::string bytes;
    // Where this is false the connection stays open, and the transport has to find the failure in
    // the bytes.
    bool close;
    Error error;
    const char* text;
  } kCases[] = {
      {"peer closes between frames", RawFrame(parts), true, TransportInterface::CONNECTION_CLOSED,
       "Connection failed"},
      {"bad version", RawFrame(parts) + RawMarker(0, 0, 0, 1), false,
       TransportInterface::CONNECTION_FAILED, "Unsupported frame version 1"},
      {"frame above the limit", RawFrame(parts) + RawMarker(0, 0, 0xFFFFFFFFu), false,
       TransportInterface::CONNECTION_FAILED, "Frame too large"},
      {"HTTP answer", RawFrame(parts) + "HTTP/1.1 400 Bad Request\r\n\r\n", false,
       TransportInterface::CONNECTION_FAILED, "HTTP protocol detected"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ReceiveRecorder received;
    RawPeer peer;
    auto transport = MakeTransport(peer.port());
    transport->SetReceiveHandler(received.Handler());
    Connect(*transport);
    peer.Accept();
    peer.Write(c.bytes);
    if (c.close) peer.CloseConnection();
    ASSERT_TRUE(received.WaitFor(2));
    // Nothing follows the failure: a further read would report again.
    peer.Write(std::string(c.close ? "" : RawFrame(parts)));
    // The close waits for deliveries in progress, so the reports copied after it are final.
    transport->AsyncClose(nullptr);
    const std::vector<Report> reports = received.reports();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_TRUE(reports[0].parts == parts);
    EXPECT_EQ(reports[1].error, c.error);
    EXPECT_NE(reports[1].text.find(c.text), std::string::npos) << reports[1].text;
    EXPECT_TRUE(reports[1].parts == RawParts{});
    EXPECT_FALSE(reports[1].has_trace);
  }
}

// What arrives while a delivery runs is read straight after it: the next frames, then the end
// of the stream, in that order, each once.
TEST_F(TransportAsioTest, BytesArrivingDuringADeliveryAreReadAfterIt) {
  const RawParts first{"head", "message", "data"};
  const RawParts second{"h", "m", std::string(6000, 'd')};
  const RawParts third{"", "m3", ""};
  RawPeer peer;
  auto transport = ConnectedTo(peer);
  // The socket description is the descriptor's number in decimal, which lets the test watch the
  // transport's own end.
  const int fd = std::stoi(transport->GetSocketDescription().value());
  std::atomic<int> deliveries{0};
  received_.OnReport([&](const Report&) {
    // The writes belong to the first delivery alone; the later ones, including that of the
    // failure, pass through.
    if (deliveries.fetch_add(1) != 0) return;
    // Inside the first delivery: the rest of the stream and its end reach the socket.
    peer.Write(RawFrame(second) + RawFrame(third));
    peer.CloseConnection();
    // Waits until the peer's close has arrived. Both frames came before it on the stream, so all
    // of it lies in the socket before this delivery returns. The 6028 bytes have to fit the socket
    // buffers, as nothing reads meanwhile.
    pollfd wait = {fd, POLLRDHUP, 0};
    EXPECT_EQ(poll(&wait, 1, kWaitMs), 1);
  });
  peer.Write(RawFrame(first));
  // Three frames and the end of the stream.
  ASSERT_TRUE(received_.WaitFor(4));
  transport->AsyncClose(nullptr);
  const std::vector<Report> reports = received_.reports();
  ASSERT_EQ(reports.size(), 4u);
  EXPECT_TRUE(reports[0].parts == first);
  EXPECT_TRUE(reports[1].parts == second);
  EXPECT_TRUE(reports[2].parts == third);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(reports[i].error, TransportInterface::TRANSPORT_OK);
  EXPECT_EQ(reports[3].error, TransportInterface::CONNECTION_CLOSED);
  EXPECT_EQ(reports[3].text, "Connection failed");
  EXPECT_FALSE(received_.overlapped());
}

TEST_F(TransportAsioTest, PeerStoppingMidFrameDoesNotPinAnIoThread) {
  // One I/O thread: a read blocked on the silent peer would starve the second transport.
  service_ = std::make_shared<AsioService>(std::make_shared<SSLOptions>(), 1);
  const std::string frame = RawFrame({"head", "message", std::string(10000, 'd')});
  const struct {
    const char* name;
    // Of 10023 bytes, 5 end inside the 12-byte marker, 100 shortly after the data has begun, and
    // 5000 in the middle of the data.
    size_t sent;
  } kCases[] = {{"mid-marker", 5}, {"mid-frame", 100}, {"mid-data after a chunk", 5000}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ReceiveRecorder stalled_received;
    RawPeer stalled_peer;
    auto stalled = MakeTransport(stalled_peer.port());
    stalled->SetReceiveHandler(stalled_received.Handler());
    Connect(*stalled);
    stalled_peer.Accept();
    stalled_peer.Write(frame.substr(0, c.sent));

    ReceiveRecorder other_received;
    RawPeer other_peer;
    auto other = MakeTransport(other_peer.port());
    other->SetReceiveHandler(other_received.Handler());
    Connect(*other);
    other_peer.Accept();
    other_peer.Write(frame);
    // This frame passes through the same single I/O thread while the other transport still waits
    // for the rest of its own.
    ASSERT_TRUE(other_received.WaitFor(1));
    EXPECT_EQ(other_received.reports()[0].parts.data.size(), 10000u);

    // Captured from here on, so the count concerns this close: the unfinished read must end
    // without the complaint about operations left over.
    testing::LogCapture log;
    stalled->AsyncClose(nullptr);
    EXPECT_EQ(log.Count("async operations did not finish"), 0);
    // Neither the incomplete frame nor the close itself may reach the handler.
    EXPECT_TRUE(stalled_received.reports().empty());
  }
}

TEST_F(TransportAsioTest, ConnectFailures) {
  // A port that was free a moment ago refuses connections.
  uint16_t refused_port = 0;
  // Listening reserves a free port and closing gives it up again, so that a connection to it is
  // refused.
  close(testing::ListenOnLoopback(1, refused_port));
  const struct {
    const char* name;
    std::string host;
    uint16_t port;
    bool close_first;
    Error error;
    const char* text;
  } kCases[] = {
      {"refused", "127.0.0.1", refused_port, false, TransportInterface::CONNECTION_FAILED,
       "Connection refused"},
      {"no addresses", "no-such-host.invalid", 4242, false, TransportInterface::CONNECTION_FAILED,
       "Cannot resolve hostname"},
      {"closed transport", "127.0.0.1", refused_port, true, TransportInterface::CONNECTION_CLOSED,
       "Connection closed"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto transport = MakeTransport(c.port, c.host);
    // Closing before the first connect: the attempt must still be answered by its callback, with
    // the error of a closed transport.
    if (c.close_first) transport->AsyncClose(nullptr);
    Collector<ConnectResult> connected;
    transport->AsyncConnect(ConnectTo(&connected), nullptr);
    ASSERT_TRUE(connected.WaitFor(1));
    transport.reset();  // waits for the attempt: no second callback can follow
    const std::vector<ConnectResult> results = connected.entries();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].error, c.error);
    EXPECT_EQ(results[0].text, c.text);
  }
}

TEST_F(TransportAsioTest, UntrustedTlsServerIsATlsError) {
  testing::TestCertificateAuthority authority("transport test CA");
  // The server's certificate names the right host and address but comes from this authority, while
  // the client is given the other one. The issuer is thus the one thing that can fail.
  testing::TestCertificateAuthority stranger("somebody else");
  const testing::IssuedCertificate server_cert =
      stranger.Issue("server", "localhost", "DNS:localhost,IP:127.0.0.1");
  RpcServerOptions options;
  options.tls = standin::TlsServerSettings{server_cert.cert_path, server_cert.key_path, "", ""};
  RpcServer server(options);
  // Replaced before MakeTransport, because the TLS settings reach the transport through its
  // service.
  service_ = std::make_shared<AsioService>(
      std::make_shared<SSLOptions>(true, authority.cert_path(), "", "", "", "", "", "", "", "", "",
                                   false),
      2);
  auto transport = MakeTransport(server.port());
  Collector<ConnectResult> connected;
  transport->AsyncConnect(ConnectTo(&connected), nullptr);
  ASSERT_TRUE(connected.WaitFor(1));
  const ConnectResult result = connected.entries()[0];
  EXPECT_EQ(result.error, TransportInterface::TLS_ERROR);
  EXPECT_NE(result.text.find("certificate verify failed"), std::string::npos) << result.text;
}

TEST_F(TransportAsioTest, ConnectTimesOutAgainstAPeerThatNeverAnswers) {
  // A listener with a full backlog drops further connection requests.
  RawPeer full(/*backlog=*/0);
  const int filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const asio::ip::tcp::endpoint endpoint = testing::LoopbackEndpoint(full.port());
  ASSERT_EQ(connect(filler, endpoint.data(), static_cast<socklen_t>(endpoint.size())), 0);
  const int64_t timed_out = MetricValue("/rpc_client/timed_out_connecting");

  auto transport = MakeTransport(full.port(), "127.0.0.1", /*connect_timeout_s=*/1);
  Collector<ConnectResult> connected;
  // Counts the calls of the second callback: there must be one attempt up to the timeout, not a
  // quick series of them.
  std::atomic<int> attempts{0};
  transport->AsyncConnect(ConnectTo(&connected), [&attempts] { ++attempts; });
  ASSERT_TRUE(connected.WaitFor(1));
  const ConnectResult result = connected.entries()[0];
  EXPECT_EQ(result.error, TransportInterface::CONNECT_TIMEOUT);
  EXPECT_EQ(result.text, "Connecting timed out");
  EXPECT_EQ(MetricValue("/rpc_client/timed_out_connecting") - timed_out, 1);
  EXPECT_EQ(attempts, 1);
  // The owner gives up: the pending attempt ends as aborted.
  transport.reset();
  const std::vector<ConnectResult> results = connected.entries();
  // The timeout is reported but does not end the attempt, so destroying the transport brings a
  // second callback. Both write to `connected`, which therefore has to be there until now.
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[1].error, TransportInterface::CONNECTION_CLOSED);
  close(filler);
}

TEST_F(TransportAsioTest, ResetsNumberTheGenerationsOfTheSockets) {
  RawPeer peer;
  auto transport = ConnectedTo(peer);
  EXPECT_TRUE(transport->GetEndpointAddress().has_value());

  int64_t generation = -1;
  int resets = 0;
  // Both results are ready when the call returns: the new generation is in `generation`, and the
  // callback has already run, which is why a plain int serves as the counter.
  transport->AsyncReset(&generation, [&resets] { ++resets; });
  EXPECT_EQ(generation, 1);
  // The read of the replaced socket ends, reported for that socket's generation.
  ASSERT_TRUE(received_.WaitFor(1));
  const Report aborted = received_.reports()[0];
  EXPECT_EQ(aborted.error, TransportInterface::CONNECTION_CLOSED);
  EXPECT_EQ(aborted.text, "Connection aborted");
  EXPECT_EQ(aborted.generation, 0);

  // The socket replaced here was never connected and had no read, so it adds no report. The count
  // of three further down depends on that.
  transport->AsyncReset(&generation, [&resets] { ++resets; });
  EXPECT_EQ(generation, 2);
  EXPECT_EQ(resets, 2);
  EXPECT_EQ(transport->GetEndpointAddress().error(), "No endpoint");
  EXPECT_EQ(transport->GetEndpointPort().error(), "No endpoint");

  // Sends go to the new socket, which is not connected yet.
  Collector<SendResult> sent;
  // The send must be answered although there is no connection, and with the number of the current
  // socket, 2.
  transport->AsyncSendRequest({7}, {TwoBufferRequest(7, {"h", "m", "d"})}, SendTo(&sent));
  ASSERT_TRUE(sent.WaitFor(1));
  EXPECT_NE(sent.entries()[0].error, TransportInterface::TRANSPORT_OK);
  EXPECT_EQ(sent.entries()[0].generation, 2);

  // A new connect reads on the new socket, whose frames carry its generation.
  RawPeer second;
  auto reconnected = MakeTransport(second.port());
  Connect(*reconnected);
  // This transport starts again at generation 0 and goes to 1; the numbers belong to the
  // transport, not to the process.
  reconnected->AsyncReset(&generation, nullptr);
  Connect(*reconnected);
  second.Accept();  // the connection of the replaced socket
  second.Accept();
  second.Write(RawFrame({"head", "", ""}));
  // Both transports report to the same recorder. The three are the aborted read of the first, the
  // aborted read of the second and the frame; the loop below picks the frame by its error code.
  ASSERT_TRUE(received_.WaitFor(3));
  std::vector<int64_t> frame_generations;
  for (const Report& report : received_.reports()) {
    if (report.error == TransportInterface::TRANSPORT_OK) {
      frame_generations.push_back(report.generation);
    }
  }
  EXPECT_EQ(frame_generations, std::vector<int64_t>{1});
}

TEST_F(TransportAsioTest, GettersFollowTheLifecycle) {
  RawPeer peer;
  auto transport = MakeTransport(peer.port());
  EXPECT_EQ(transport->GetName(), "127.0.0.1:" + std::to_string(peer.port()));
  // Before a connect there is no endpoint; after the close it is the socket that is missing, and
  // the texts tell the two apart.
  EXPECT_EQ(transport->GetEndpointAddress().error(), "No endpoint");
  EXPECT_FALSE(transport->GetLocalPort().has_value());
  EXPECT_FALSE(transport->IsRdma());

  Connect(*transport);
  peer.Accept();
  EXPECT_EQ(transport->GetEndpointAddress().value(), "127.0.0.1");
  EXPECT_EQ(transport->GetEndpointPort().value(), peer.port());
  EXPECT_EQ(transport->GetRemoteAddress().value(), "127.0.0.1");
  EXPECT_EQ(transport->GetRemotePort().value(), peer.port());
  EXPECT_EQ(transport->GetLocalAddress().value(), "127.0.0.1");
  ASSERT_TRUE(transport->GetLocalPort().has_value());
  EXPECT_NE(transport->GetLocalPort().value(), 0);
  // The value -1 would be the number of a descriptor that is not open.
  EXPECT_NE(transport->GetSocketDescription().value(), "-1");
  EXPECT_EQ(transport->GetSecurityInfo().value().mode, ChannelSecurityMode::Plaintext);

  // A plain bool is enough, as the callback runs before AsyncClose returns.
  bool closed = false;
  transport->AsyncClose([&closed] { closed = true; });
  EXPECT_TRUE(closed);
  EXPECT_EQ(transport->GetLocalPort().error(), "No socket");
  EXPECT_EQ(transport->GetRemoteAddress().error(), "No socket");
  EXPECT_EQ(transport->GetSocketDescription().error(), "No socket");
  EXPECT_EQ(transport->GetSecurityInfo().error(), "No socket");
  // The name comes from the target and not from the socket, so it outlasts the close.
  EXPECT_EQ(transport->GetName(), "127.0.0.1:" + std::to_string(peer.port()));
}

TEST_F(TransportAsioTest, EmptyRpcIsTwelveZeroBytes) {
  RawPeer peer;
  auto transport = ConnectedTo(peer);
  ASSERT_TRUE(transport->SendEmptyRPC().has_value());
  // A marker whose lengths and version are all zero, which is a frame without content.
  EXPECT_EQ(peer.Read(RecordMarker::kSize), std::string(RecordMarker::kSize, '\0'));
  transport->AsyncClose(nullptr);
  EXPECT_EQ(transport->SendEmptyRPC().error(), "No socket");
}

TEST_F(TransportAsioTest, ABatchIsOneGatherWriteWithOneCallback) {
  enum Kind { kAsync, kSync, kDummySync };
  const struct {
    const char* name;
    Kind kind;
    // Whether the callback must run on the thread that called the send. The dummy transport's
    // synchronous send reports from another thread.
    bool on_caller_thread;
  } kCases[] = {
      {"async", kAsync, false},
      {"sync", kSync, true},
      {"dummy sync", kDummySync, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    RawPeer peer;
    std::unique_ptr<TransportAsioImplementation> transport;
    if (c.kind == kDummySync) {
      // This transport gets no receive handler, which is fine here because the peer sends nothing.
      transport = std::make_unique<TransportDummyImplementation>(
          service_, TargetDescriptor("127.0.0.1", peer.port(), "osd", false, false), 10);
    } else {
      transport = MakeTransport(peer.port());
    }
    Connect(*transport);
    peer.Accept();
    std::vector<std::shared_ptr<ClientRequest>> requests;
    std::string expected;
    int64_t content = 0;
    for (uint32_t id : {11u, 12u, 13u}) {
      const RawParts parts{"header" + std::to_string(id), "message", "data" + std::to_string(id)};
      requests.push_back(TwoBufferRequest(id, parts));
      expected += RawFrame(parts);
      // Counts each frame without its marker: 8 + 7 + 6 = 21 bytes for id 11, so 63 in all, while
      // 99 bytes reach the peer.
      content += static_cast<int64_t>(RawFrame(parts).size() - RecordMarker::kSize);
    }
    const int64_t bytes_tx = MetricValue("/rpc_client/bytes_tx");
    Collector<SendResult> sent;
    if (c.kind == kAsync) {
      transport->AsyncSendRequest({11, 12, 13}, requests, SendTo(&sent));
    } else {
      transport->SyncSendRequest({11, 12, 13}, requests, SendTo(&sent));
      if (c.on_caller_thread) {
        // No wait before this check: a synchronous send has reported by the time it returns.
        EXPECT_EQ(sent.entries().size(), 1u);
      }
    }
    EXPECT_EQ(peer.Read(expected.size()), expected);
    ASSERT_TRUE(sent.WaitFor(1));
    // Destruction ends whatever is pending, so a second callback for the batch would be in the
    // entries by now.
    transport.reset();
    const std::vector<SendResult> results = sent.entries();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].call_ids, (std::vector<uint32_t>{11, 12, 13}));
    EXPECT_EQ(results[0].error, TransportInterface::TRANSPORT_OK) << results[0].text;
    EXPECT_EQ(results[0].generation, 0);
    EXPECT_EQ(results[0].thread == std::this_thread::get_id(), c.on_caller_thread);
    // The sent-bytes counter leaves out the markers, like the one for received bytes.
    EXPECT_EQ(MetricValue("/rpc_client/bytes_tx") - bytes_tx, content);
  }
}

TEST_F(TransportAsioTest, SyncSendWritesOnTheCallersThreadWhileTheIoThreadsAreBusy) {
  RawPeer peer;
  auto transport = ConnectedTo(peer);
  // Hold every I/O thread of the service: a send that needed one could not complete.
  const int kIoThreads = service_->threads();
  std::latch held(kIoThreads);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  for (int i = 0; i < kIoThreads; ++i) {
    // One blocking task for each context. `released` is captured by value so that every task waits
    // on its own copy of the shared future.
    asio::post(service_->io_context(i), [&held, released] {
      held.count_down();
      released.wait();
    });
  }
  // From here on all I/O threads are known to be inside their tasks.
  held.wait();
  const RawParts parts{"header", "message", "data"};
  Collector<SendResult> sent;
  std::promise<std::thread::id> returned;
  // The send runs on a thread of its own, so that one which does need an I/O thread shows up as a
  // timeout and does not block the test.
  std::thread sender([&] {
    transport->SyncSendRequest({21}, {TwoBufferRequest(21, parts)}, SendTo(&sent));
    returned.set_value(std::this_thread::get_id());
  });
  std::future<std::thread::id> sender_id = returned.get_future();
  const bool sent_while_held =
      sender_id.wait_for(std::chrono::milliseconds(kWaitMs)) == std::future_status::ready;
  // Released before the join and before any expectation: a send that was stuck can finish now, and
  // the join cannot hang on it.
  release.set_value();
  sender.join();
  EXPECT_TRUE(sent_while_held);
  // No wait is needed after the join, because the callback must have run before SyncSendRequest
  // returned.
  const std::vector<SendResult> results = sent.entries();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].error, TransportInterface::TRANSPORT_OK) << results[0].text;
  EXPECT_EQ(results[0].thread, sender_id.get());
  EXPECT_EQ(peer.Read(RawFrame(parts).size()), RawFrame(parts));
}

// On an I/O thread a synchronous send cannot wait, but a batch the socket takes at once is
// written and reported there, before the call returns. Inside a delivery the send waits for
// the other sends of the frames of that read (the socket is corked while they are handed out)
// and is reported after its delivery returned; every request still reaches the peer, in order.
TEST_F(TransportAsioTest, SyncSendsOnTheIoThreads) {
  RawPeer peer;
  auto transport = ConnectedTo(peer);

  // Outside a delivery, from each I/O thread of the service.
  for (int i = 0; i < service_->threads(); ++i) {
    const uint32_t id = 40 + static_cast<uint32_t>(i);
    const RawParts parts{"header", "message", "posted " + std::to_string(id)};
    // The posted task refers to the locals of this turn. That holds because the turn waits for the
    // future before they go out of scope.
    std::promise<std::pair<bool, Error>> done;
    asio::post(service_->io_context(i), [&] {
      bool reported = false;
      // Starts as a failure, so a callback that never ran cannot pass for a success.
      Error error = TransportInterface::CONNECTION_FAILED;
      transport->SyncSendRequest({id}, {TwoBufferRequest(id, parts)},
                                 [&](const std::vector<uint32_t>&, Error e, const std::string&,
                                     int64_t) {
                                   reported = true;
                                   error = e;
                                 });
      // Taken right after the call returned, so `reported` is true only if the callback ran during
      // the call.
      done.set_value({reported, error});
    });
    EXPECT_EQ(done.get_future().get(),
              std::make_pair(true, TransportInterface::TRANSPORT_OK));
    EXPECT_EQ(peer.Read(RawFrame(parts).size()), RawFrame(parts));
  }

  // Inside deliveries: one request per frame of one read.
  constexpr uint32_t kFrames = 5;
  std::atomic<int> reported_inside{0};
  std::thread::id delivering;
  Collector<SendResult> sent;
  std::string expected;
  std::vector<std::shared_ptr<ClientRequest>> requests;
  for (uint32_t id = 1; id <= kFrames; ++id) {
    const RawParts parts{"header", "message", "answer to " + std::to_string(id)};
    requests.push_back(TwoBufferRequest(id, parts));
    expected += RawFrame(parts);
  }
  std::atomic<uint32_t> next{0};
  received_.OnReport([&](const Report&) {
    delivering = std::this_thread::get_id();
    const uint32_t index = next.fetch_add(1);
    // Shared, because the callback comes after this delivery has returned and its locals are gone.
    auto inside = std::make_shared<std::atomic<bool>>(true);
    transport->SyncSendRequest(
        {index + 1}, {requests[index]},
        [&sent, inside, &reported_inside](const std::vector<uint32_t>& ids, Error error,
                                          const std::string& text, int64_t generation) {
          // True while the delivery that made the send is still in the call, which the corked
          // socket must not let happen.
          if (inside->load()) ++reported_inside;
          sent.Add({ids, error, text, generation, std::this_thread::get_id()});
        });
    inside->store(false);
  });
  std::string frames;
  // All five frames go out in a single write, so that one read can pick them up together and their
  // answers gather behind the cork.
  for (uint32_t id = 1; id <= kFrames; ++id) frames += RawFrame({"h", "m", std::to_string(id)});
  peer.Write(frames);
  EXPECT_EQ(peer.Read(expected.size()), expected);
  ASSERT_TRUE(sent.WaitFor(kFrames));
  EXPECT_EQ(reported_inside.load(), 0);
  const std::vector<SendResult> results = sent.entries();
  ASSERT_EQ(results.size(), kFrames);
  for (uint32_t i = 0; i < kFrames; ++i) {
    EXPECT_EQ(results[i].call_ids, std::vector<uint32_t>{i + 1});
    EXPECT_EQ(results[i].error, TransportInterface::TRANSPORT_OK) << results[i].text;
    // Reported after the deliveries, yet on the thread that ran them.
    EXPECT_EQ(results[i].thread, delivering);
  }
  // The action refers to locals of this test, while the recorder belongs to the fixture and lives
  // longer.
  received_.OnReport(nullptr);
}

// A send a delivery makes waits behind the cork; when the delivery resets the transport, the
// old socket's waiting batch is reported failed, once.
TEST_F(TransportAsioTest, ResetInsideADeliveryFailsItsWaitingSend) {
  RawPeer peer;
  auto transport = ConnectedTo(peer);
  Collector<SendResult> sent;
  received_.OnReport([&](const Report&) {
    transport->SyncSendRequest({7}, {TwoBufferRequest(7, {"header", "message", "data"})},
                               SendTo(&sent));
    int64_t generation = 0;
    // The reset comes from inside a delivery of the very socket it replaces, so it must not wait
    // for that delivery to end.
    transport->AsyncReset(&generation, nullptr);
  });
  peer.Write(RawFrame({"head", "message", "data"}));
  ASSERT_TRUE(sent.WaitFor(1));
  // Taken out before the close, so that a further report does not send and reset once more.
  received_.OnReport(nullptr);
  transport->AsyncClose(nullptr);
  const std::vector<SendResult> results = sent.entries();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].call_ids, std::vector<uint32_t>{7});
  EXPECT_EQ(results[0].error, TransportInterface::CONNECTION_CLOSED);
  EXPECT_EQ(results[0].text, "Connection failed while sending requests");
  // The batch belongs to the socket it was queued on, generation 0, although the transport has
  // moved on to 1.
  EXPECT_EQ(results[0].generation, 0);
}

TEST_F(TransportAsioTest, SyncSendLargerThanTheSocketTakesAtOnce) {
  RawPeer peer;
  auto transport = ConnectedTo(peer);
  // Far more than a loopback socket buffers: the caller writes the first part, the rest
  // follows once the peer reads, and queued sends stay behind it.
  std::vector<RawParts> parts;
  std::string expected;
  for (uint32_t id : {31u, 32u}) {
    // 16 MiB of one letter per request, 'f' for id 31 and 'g' for 32, so that mixed or swapped
    // writes show in the comparison.
    parts.push_back({"header" + std::to_string(id), "message",
                     std::string(16 << 20, static_cast<char>('a' + id % 26))});
    expected += RawFrame(parts.back());
  }
  Collector<SendResult> sent;
  // The call does not return until the peer has read most of the frame, and the peer is driven by
  // the test's thread, so the send needs another one.
  std::thread sender([&] {
    transport->SyncSendRequest({31}, {TwoBufferRequest(31, parts[0])}, SendTo(&sent));
  });
  // The first byte proves that request 31 is being written; the send after it therefore has to
  // line up behind a write in progress.
  const std::string first = peer.Read(1);
  transport->AsyncSendRequest({32}, {TwoBufferRequest(32, parts[1])}, SendTo(&sent));
  const std::string rest = peer.Read(expected.size() - 1);
  sender.join();
  ASSERT_TRUE(sent.WaitFor(2));
  EXPECT_TRUE(first + rest == expected) << "received " << first.size() + rest.size()
                                        << " of " << expected.size() << " bytes";
  for (const SendResult& result : sent.entries()) {
    EXPECT_EQ(result.error, TransportInterface::TRANSPORT_OK) << result.text;
  }
}

TEST_F(TransportAsioTest, SendsOnAClosedTransportFailAtOnce) {
  RawPeer peer;
  auto transport = ConnectedTo(peer);
  transport->AsyncClose(nullptr);
  for (bool sync : {false, true}) {
    SCOPED_TRACE(sync ? "sync" : "async");
    Collector<SendResult> sent;
    auto request = TwoBufferRequest(5, {"h", "m", "d"});
    if (sync) {
      transport->SyncSendRequest({5}, {request}, SendTo(&sent));
    } else {
      transport->AsyncSendRequest({5}, {request}, SendTo(&sent));
    }
    // Read without waiting: on a closed transport the callback runs inside the call, for both
    // kinds of send.
    const std::vector<SendResult> results = sent.entries();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].call_ids, std::vector<uint32_t>{5});
    EXPECT_EQ(results[0].error, TransportInterface::CONNECTION_CLOSED);
    EXPECT_EQ(results[0].text, "Connection closed");
    EXPECT_EQ(results[0].generation, 0);
    EXPECT_EQ(results[0].thread, std::this_thread::get_id());
  }
}

TEST_F(TransportAsioTest, RequestsAndResponsesThroughTheStandInServer) {
  testing::TestCertificateAuthority authority("transport test CA");
  const testing::IssuedCertificate server_cert =
      authority.Issue("server", "localhost", "DNS:localhost,IP:127.0.0.1");
  const struct {
    const char* name;
    bool tls;
    // Handed to the client's options and, inverted, to the server's authenticate-only setting, so
    // both ends agree on whether the channel is encrypted after authentication.
    bool negotiate;
  } kCases[] = {
      {"tcp", false, false}, {"tls", true, true}, {"tls authentication only", true, false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    RpcServerOptions options;
    // The check below takes every received frame for an answer, so no keep-alive frames of the
    // server may come in between.
    options.keep_alive_period = 0ms;
    if (c.tls) {
      options.tls = standin::TlsServerSettings{server_cert.cert_path, server_cert.key_path, "", ""};
      options.tls_authenticate_only = !c.negotiate;
    }
    RpcServer server(options);
    server.SetDefaultHandler(RpcServer::EchoHandler());
    service_ = std::make_shared<AsioService>(
        c.tls ? std::make_shared<SSLOptions>(true, authority.cert_path(), "", "", "", "", "", "",
                                             "", "", "", c.negotiate)
              : std::make_shared<SSLOptions>(),
        4);
    ReceiveRecorder received;
    // In negotiate mode only a target that demands encryption gets an encrypting suite.
    auto transport = MakeTransport(server.port(), "127.0.0.1", 10, c.negotiate);
    transport->SetReceiveHandler(received.Handler());
    Connect(*transport);
    // The server notes this empty frame as a request for keep-alives, which the last check of the
    // loop looks up.
    ASSERT_TRUE(transport->SendEmptyRPC().has_value());
    const TargetDescriptor target("127.0.0.1", server.port(), "osd", false, false);
    // Calls sent back to back, so that writes and reads of the connection overlap: on an
    // encrypted channel both go through one TLS engine.
    constexpr uint32_t kCalls = 100;
    std::vector<std::unique_ptr<TestCall>> calls;
    std::vector<std::string> expected;
    Collector<SendResult> sent;
    for (uint32_t id = 1; id <= kCalls; ++id) {
      // The first call carries 100000 bytes and the others 20000, so the first answer is the
      // largest and the rest must not pass it.
      const std::string data(id == 1 ? 100000 : 20000, 'd');
      calls.push_back(std::make_unique<TestCall>(target, id, "call" + std::to_string(id), data));
      // Call id, username and size of the echoed data, for example "1:call1:100000" and
      // "2:call2:20000".
      expected.push_back(std::to_string(id) + ":call" + std::to_string(id) + ":" +
                         std::to_string(data.size()));
      // Odd ids go out synchronously and even ones asynchronously. The order of the calls must
      // hold across both ways.
      if (id % 2 == 1) {
        transport->SyncSendRequest({id}, {calls.back()->request}, SendTo(&sent));
      } else {
        transport->AsyncSendRequest({id}, {calls.back()->request}, SendTo(&sent));
      }
    }
    ASSERT_TRUE(sent.WaitFor(kCalls));
    for (const SendResult& result : sent.entries()) {
      EXPECT_EQ(result.error, TransportInterface::TRANSPORT_OK) << result.text;
    }
    ASSERT_TRUE(received.WaitFor(kCalls));
    std::vector<std::string> answers;
    for (const Report& report : received.reports()) {
      ASSERT_EQ(report.error, TransportInterface::TRANSPORT_OK) << report.text;
      // The recorder kept the parts as strings; the checksum function takes views, so they are
      // copied back into buffers.
      auto header = BufferView::CreateOwned(static_cast<int64_t>(report.parts.header.size()));
      header.CopyIn(Range(0, header.size()), report.parts.header.data());
      auto message = BufferView::CreateOwned(static_cast<int64_t>(report.parts.message.size()));
      message.CopyIn(Range(0, message.size()), report.parts.message.data());
      pbrpc::RPCHeader parsed;
      std::string error;
      // Checks the frame's checksums and also fills `parsed`, from which the call id is read
      // below.
      ASSERT_EQ(CheckResponseChecksums(header, message, "test", &parsed, &error), 0) << error;
      // The message begins with its checksum record, which has to be skipped before the username
      // can be parsed.
      answers.push_back(std::to_string(parsed.call_id()) + ":" +
                        UsernameOf(report.parts.message.substr(kChecksumRecordSize)) + ":" +
                        std::to_string(report.parts.data.size()));
    }
    EXPECT_EQ(answers, expected);
    transport.reset();
    // The server's records are read after it has seen the connection close, which the reset above
    // brings about.
    ASSERT_TRUE(server.WaitForClosedConnections(1, 60s));
    EXPECT_TRUE(server.connections()[0].keep_alive_requested);
  }
}

TEST_F(TransportAsioTest, HighThroughputDeliveriesKeepTheOrderOfArrival) {
  // Every frame read by the drain loop goes to the I/O service.
  ScopedOption high_throughput("transport_asio_high_throughput_ns", "-1");
  // Frames here have 13 to 16 bytes, so a chunk of 64 holds at least four whole ones and a read
  // finds several at a time.
  ScopedOption chunk("transport_asio_chunk_read_size", "64");
  // Several threads, so that deliveries posted one after another could overtake each other if
  // nothing kept them in line.
  service_ = std::make_shared<AsioService>(std::make_shared<SSLOptions>(), 4);
  RawPeer peer;
  auto transport = ConnectedTo(peer);
  constexpr int kFrames = 5000;
  std::string stream;
  for (int i = 0; i < kFrames; ++i) stream += RawFrame({"", std::to_string(i), ""});
  peer.Write(stream);
  ASSERT_TRUE(received_.WaitFor(kFrames));
  const std::vector<Report> reports = received_.reports();
  int out_of_order = 0;
  for (int i = 0; i < kFrames; ++i) {
    // Mismatches are counted, as one frame out of place could otherwise print thousands of
    // failures.
    if (reports[static_cast<size_t>(i)].parts.message != std::to_string(i)) ++out_of_order;
  }
  EXPECT_EQ(out_of_order, 0);
  EXPECT_FALSE(received_.overlapped());
}

// A frame read straight after a drain must not overtake the drained frames still waiting for
// the I/O service.
TEST_F(TransportAsioTest, FrameReadAfterADrainWaitsForTheDrainedFrames) {
  ScopedOption high_throughput("transport_asio_high_throughput_ns", "-1");
  ScopedOption chunk("transport_asio_chunk_read_size", "64");
  RawPeer peer;
  auto transport = ConnectedTo(peer);
  // Four 16-byte frames fill each 64-byte chunk; the drain leaves the last 12 bytes (a bare
  // marker is not worth its synchronous read), and the read after it takes them.
  constexpr int kFrames = 40;
  std::string stream;
  for (int i = 0; i < kFrames; ++i) {
    // Counting from 1000 keeps all messages at four digits and so all frames at 16 bytes; a length
    // that varied would shift the chunk boundaries.
    const std::string message = std::to_string(1000 + i);
    stream += RawFrame({"", message, ""});
    ASSERT_EQ(RawFrame({"", message, ""}).size(), 16u);
  }
  stream += RawFrame({});
  peer.Write(stream);
  ASSERT_TRUE(received_.WaitFor(kFrames + 1));
  const std::vector<Report> reports = received_.reports();
  for (int i = 0; i < kFrames; ++i) {
    EXPECT_EQ(reports[static_cast<size_t>(i)].parts.message, std::to_string(1000 + i));
  }
  // The empty frame must come last although it was read on a different path from the others.
  EXPECT_TRUE(reports[kFrames].parts == RawParts{});
  EXPECT_FALSE(received_.overlapped());
}

TEST_F(TransportAsioTest, DestructionWithOperationsPending) {
  RawPeer peer;
  auto transport = ConnectedTo(peer);
  // The peer reads nothing, so a batch larger than the socket buffers of both sides stays in
  // the write while later ones queue: 96 MiB of data, the same 1 MiB view again and again.
  constexpr uint32_t kViews = 96;
  constexpr int64_t kMiB = 1 << 20;
  // The marker announces 1 byte of header, 1 of message and 96 MiB of data, which must match the
  // views appended below. The prefix has 12 + 2 = 14 bytes.
  const std::string prefix = RawMarker(1, 1, kViews * kMiB) + "hm";
  BufferView first = BufferView::CreateOwned(static_cast<int64_t>(prefix.size()));
  first.CopyIn(Range(0, first.size()), prefix.data());
  BufferView data = BufferView::CreateOwned(kMiB);
  data.ZeroRange(Range(0, kMiB));
  std::vector<BufferView> buffers{first};
  buffers.insert(buffers.end(), kViews, data);
  auto large =
      std::make_shared<ClientRequest>(TargetDescriptor("127.0.0.1", 1, "osd", false, false), 1, 0,
                                      false, buffers, 30'000, nullptr, nullptr);
  Collector<SendResult> sent;
  transport->AsyncSendRequest({1}, {large}, SendTo(&sent));
  transport->AsyncSendRequest({2}, {TwoBufferRequest(2, {"h", "m", "d"})}, SendTo(&sent));
  // 20 of the frame's 27 bytes: the marker, "head" and the first four letters of the message.
  peer.Write(RawFrame({"head", "message", "data"}).substr(0, 20));  // and a read mid-frame
  // Must end the write in progress, the queued send and the unfinished read.
  transport.reset();
  ASSERT_TRUE(sent.WaitFor(2));
  const std::vector<SendResult> results = sent.entries();
  ASSERT_EQ(results.size(), 2u);
  for (const SendResult& result : results) {
    EXPECT_EQ(result.error, TransportInterface::CONNECTION_CLOSED) << result.text;
    EXPECT_EQ(result.text, "Connection failed while sending requests");
  }
  // The two failures are reported in the order the batches were sent.
  EXPECT_EQ(results[0].call_ids, std::vector<uint32_t>{1});
  EXPECT_EQ(results[1].call_ids, std::vector<uint32_t>{2});
  // A closed transport reports no read failure.
  EXPECT_TRUE(received_.reports().empty());
}

TEST_F(TransportAsioTest, CloseInsideTheReceiveHandlerDoesNotWait) {
  // With a single I/O thread, a close that waited for the running delivery would wait for the
  // thread it is on.
  service_ = std::make_shared<AsioService>(std::make_shared<SSLOptions>(), 1);
  RawPeer peer;
  auto transport = ConnectedTo(peer);
  testing::LogCapture log;
  received_.OnReport([&transport](const Report&) { transport->AsyncClose(nullptr); });
  peer.Write(RawFrame({"head", "message", "data"}));
  ASSERT_TRUE(received_.WaitFor(1));
  // A second close from outside, after the one in the handler. The log is checked after it, so it
  // covers both.
  transport.reset();
  EXPECT_EQ(log.Count("async operations did not finish"), 0);
}

TEST_F(TransportAsioTest, CloseWaitsForDeliveriesWithoutBlockingOtherCallers) {
  RawPeer peer;
  auto transport = ConnectedTo(peer);
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  received_.OnReport([&entered, released](const Report&) {
    // A promise takes a value once, so this action must run for one report alone. A single frame
    // is sent, and a close adds no report of its own.
    entered.set_value();
    released.wait();
  });
  peer.Write(RawFrame({"head", "message", "data"}));
  // The delivery is now known to be in progress and stays there until `release` is set.
  entered.get_future().wait();

  std::atomic<bool> close_returned{false};
  std::thread closer([&] {
    transport->AsyncClose(nullptr);
    close_returned = true;
  });
  // The getters take the transport's lock: they answer while the close waits.
  while (transport->GetLocalPort().has_value()) std::this_thread::yield();
  // The endpoint is still known although the socket is gone.
  EXPECT_EQ(transport->GetEndpointAddress().value(), "127.0.0.1");
  // The delivery is still blocked, so the close must not have returned yet.
  EXPECT_FALSE(close_returned);
  release.set_value();
  closer.join();
  EXPECT_TRUE(close_returned);
}

}  // namespace transport_asio_test
}  // namespace kelvane::rpc

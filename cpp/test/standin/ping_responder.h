// `standin::PingResponder`: the UDP ping port of a service, on loopback. It answers every
// valid ServicePing frame as a service does: a successful response with the request's call id,
// the echoed token and the service's start time, in a checksummed frame. Switches make it
// misbehave the ways a network or a broken service can: stay silent, answer from another
// port, answer with a wrong call id, answer late, or send bytes of the caller's choosing.
// Owned by a test, benchmark or tool; runs its own thread. All methods are thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "pbrpc/RPC.pb.h"
#include "threads/mutex.h"

namespace google::protobuf {
class Message;
}

namespace kelvane::standin {

class PingResponder {
 public:
  // One valid ping frame as received.
  struct Ping {
    uint32_t call_id = 0;
    uint32_t interface_id = 0;
    uint32_t proc_id = 0;
    std::string token;
    int64_t local_timestamp_ms = 0;
    uint16_t sender_port = 0;
  };
  // Returns the bytes to send in place of `answer`, the frame the responder built for `ping`.
  using AnswerRewriter = std::function<std::string(const Ping& ping, const std::string& answer)>;

  enum class Family { kIPv4, kIPv6 };

  // Binds 127.0.0.1 (or ::1) port 0 and a second socket for answers from another port, then
  // starts the thread. Throws std::system_error when a socket cannot be set up.
  explicit PingResponder(Family family = Family::kIPv4);
  // Stops the thread; held answers are not sent.
  ~PingResponder();
  PingResponder(const PingResponder&) = delete;
  PingResponder& operator=(const PingResponder&) = delete;

  // "127.0.0.1" or "::1".
  const std::string& host() const { return host_; }
  uint16_t port() const { return port_; }
  // The port of the socket that answers when set_answer_from_other_port is on.
  uint16_t other_port() const { return other_port_; }

  void set_service_start_timestamp_ms(int64_t ms) { service_start_ms_.store(ms); }
  // Receive and count pings but answer none.
  void set_silent(bool silent) { silent_.store(silent); }
  void set_answer_from_other_port(bool other) { answer_from_other_port_.store(other); }
  // Answer with the request's call id plus one.
  void set_wrong_call_id(bool wrong) { wrong_call_id_.store(wrong); }
  // Hold each answer for `ms` (real time) before sending it.
  void set_delay_ms(int64_t ms) { delay_ms_.store(ms); }
  // Sends every held answer now, in order, and returns how many.
  int SendHeldAnswersNow();
  void set_answer_rewriter(AnswerRewriter rewriter);

  // Valid pings received (frames that do not check out are not counted).
  int64_t pings_received() const;
  std::vector<Ping> pings() const;
  // Blocks until `count` pings have arrived; false when `timeout_ms` passed first.
  bool WaitForPings(int64_t count, int64_t timeout_ms) const;

  // A checksummed RPC frame of `header` and `message` without data, as services send it;
  // required fields may be missing, for malformed answers.
  static std::string BuildFrame(const pbrpc::RPCHeader& header,
                                const google::protobuf::Message& message);
  // The answer a service gives to a ping with `call_id` and `token`.
  static std::string BuildAnswer(uint32_t call_id, const std::string& token,
                                 int64_t service_start_timestamp_ms,
                                 pbrpc::MessageType type = pbrpc::RPC_RESPONSE_SUCCESS);

 private:
  struct HeldAnswer {
    int64_t due_ms;  // real monotonic time
    std::string bytes;
    bool from_other_port;
    std::vector<uint8_t> destination;  // a sockaddr_storage's bytes
  };

  void Run();
  void ReceiveOne();
  void SendAnswer(const HeldAnswer& answer);
  // Sends the held answers that are due; returns the poll timeout until the next one.
  int SendDueAnswers();

  std::string host_;
  int socket_ = -1;
  int other_socket_ = -1;
  int wakeup_ = -1;  // eventfd that ends the thread
  uint16_t port_ = 0;
  uint16_t other_port_ = 0;

  std::atomic<int64_t> service_start_ms_{0};
  std::atomic<bool> silent_{false};
  std::atomic<bool> answer_from_other_port_{false};
  std::atomic<bool> wrong_call_id_{false};
  std::atomic<int64_t> delay_ms_{0};

  mutable Mutex mutex_;
  mutable ConditionVariable ping_arrived_;
  std::vector<Ping> pings_;          // guarded by mutex_
  std::deque<HeldAnswer> held_;      // guarded by mutex_
  AnswerRewriter rewriter_;          // guarded by mutex_
  // Serialises sends of the thread and of SendHeldAnswersNow.
  Mutex send_mutex_;

  std::thread thread_;
};

}  // namespace kelvane::standin

/*
 * Feeds hand-built DNS answers to ParseSrvAnswer and checks the "host:port" strings it returns and
 * what it logs. DnsMessage appends raw bytes and does not check them, so the same builder makes
 * valid answers and broken ones. Parse copies the bytes to an exactly sized block before the call.
 * The valid cases cover order, skipped types and compressed names; the others check that parsing
 * stops at the damage and keeps the records read before it.
 */
#include "net/srv_records.h"

#include <cstring>
#include <memory>

#include <gtest/gtest.h>

#include "testing/log_capture.h"

namespace kelvane {
namespace srv_records_test {

constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeSrv = 33;

// Builds DNS answer messages byte by byte.
class DnsMessage {
 public:
  // The six 16-bit fields make a 12-byte header, so the first question's name starts at offset 12.
  // The counts are written as given and need not match what is appended later.
  DnsMessage(uint16_t questions, uint16_t answers) {
    U16(0x1234);
    U16(0x8180);
    U16(questions);
    U16(answers);
    U16(0);
    U16(0);
  }

  // High byte first, as DNS requires: 7001 is 0x1B59 and becomes 0x1B, 0x59.
  DnsMessage& U16(uint16_t value) {
    bytes_.push_back(static_cast<uint8_t>(value >> 8));
    bytes_.push_back(static_cast<uint8_t>(value));
    return *this;
  }
  DnsMessage& U32(uint32_t value) { return U16(value >> 16).U16(value & 0xffff); }
  DnsMessage& Bytes(std::initializer_list<uint8_t> bytes) {
    bytes_.insert(bytes_.end(), bytes);
    return *this;
  }
  // Writes each label after its length and ends with a zero byte: "a.example.org" becomes 1 a 7
  // example 3 org 0. Labels must stay below 64 bytes, because the top two bits of a length byte
  // mark other forms such as pointers.
  DnsMessage& Name(const std::string& dotted) {
    size_t start = 0;
    while (start < dotted.size()) {
      size_t dot = dotted.find('.', start);
      if (dot == std::string::npos) dot = dotted.size();
      bytes_.push_back(static_cast<uint8_t>(dot - start));
      bytes_.insert(bytes_.end(), dotted.begin() + start, dotted.begin() + dot);
      // After the last label this is one past the end of the text, which ends the loop.
      start = dot + 1;
    }
    bytes_.push_back(0);
    return *this;
  }
  DnsMessage& Question(const std::string& name) { return Name(name).U16(kTypeSrv).U16(1); }
  // The data length is the caller's claim, so a test can announce more or less data than it
  // appends.
  DnsMessage& RecordHeader(const std::string& owner, uint16_t type, uint16_t data_length) {
    return Name(owner).U16(type).U16(1).U32(300).U16(data_length);
  }
  // The data is three 16-bit numbers and the target, so "a.example.org" gives a length of 6 + 15 =
  // 21. Of the numbers, only the port shows up in the parsed result.
  DnsMessage& Srv(const std::string& owner, uint16_t port, const std::string& target) {
    return RecordHeader(owner, kTypeSrv, static_cast<uint16_t>(6 + EncodedLength(target)))
        .U16(10)
        .U16(20)
        .U16(port)
        .Name(target);
  }
  DnsMessage& A(const std::string& owner) {
    return RecordHeader(owner, kTypeA, 4).Bytes({10, 0, 0, 1});
  }

  size_t size() const { return bytes_.size(); }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  // Each dot gives way to a length byte; the first length and the final zero add two. This does
  // not hold for an empty name, which Name encodes as a single byte.
  static size_t EncodedLength(const std::string& dotted) { return dotted.size() + 2; }

  std::vector<uint8_t> bytes_;
};

// Parses the first `length` bytes from an allocation of exactly that size, so that the
// address sanitizer sees any read past the answer.
std::vector<std::string> Parse(const DnsMessage& message, size_t length) {
  std::unique_ptr<unsigned char[]> copy(new unsigned char[length]);
  // The length must not exceed the message size, or the copy itself would read past the source.
  memcpy(copy.get(), message.bytes().data(), length);
  return ParseSrvAnswer(copy.get(), length);
}

std::vector<std::string> Parse(const DnsMessage& message) {
  return Parse(message, message.size());
}

const char kService[] = "_kelvane._tcp.example.org";

DnsMessage TwoServices() {
  DnsMessage message(1, 3);
  message.Question(kService)
      .A("host.example.org")
      .Srv(kService, 7001, "a.example.org")
      .Srv(kService, 7002, "b.example.org");
  return message;
}

TEST(SrvRecordsTest, RecordsInAnswerOrderSkippingOtherTypes) {
  testing::LogCapture log;
  EXPECT_EQ(Parse(TwoServices()),
            (std::vector<std::string>{"a.example.org:7001", "b.example.org:7002"}));
  EXPECT_EQ(log.Count("Found entry, but not of type SRV record host.example.org 1"), 1);
}

TEST(SrvRecordsTest, CompressedTargetName) {
  // A compression pointer takes two bytes, so the data length below is 6 + 2 = 8.
  DnsMessage message(1, 1);
  // The target is a pointer to the question's name at offset 12.
  message.Question(kService).RecordHeader(kService, kTypeSrv, 8).U16(0).U16(0).U16(443).Bytes(
      {0xc0, 12});
  EXPECT_EQ(Parse(message), std::vector<std::string>{std::string(kService) + ":443"});
}

TEST(SrvRecordsTest, NoAnswersAndNoRecordsAfterTheQuestion) {
  DnsMessage no_answers(1, 0);
  // The header announces no answers, so the record that follows must be ignored: the count
  // decides, not the bytes present.
  no_answers.Question(kService).Srv(kService, 1, "a.example.org");
  EXPECT_TRUE(Parse(no_answers).empty());
  DnsMessage nothing_after_question(1, 2);
  nothing_after_question.Question(kService);
  EXPECT_TRUE(Parse(nothing_after_question).empty());
}

TEST(SrvRecordsTest, FirstOwnerNameThatCannotBeExpanded) {
  DnsMessage message(1, 2);
  // A label type (0x80) that no name may use.
  message.Question(kService).Bytes({0x80, 1}).U16(kTypeSrv);
  // A valid record after the bad name must not be found, since without the end of that name its
  // start is unknown.
  message.Srv(kService, 7001, "a.example.org");
  testing::LogCapture log;
  EXPECT_TRUE(Parse(message).empty());
  EXPECT_EQ(log.Count("Could not expand (first) SRV record host"), 1);
}

// Every prefix of a valid answer is parsed without reading past its end, and yields a
// prefix of the full answer's records.
TEST(SrvRecordsTest, EveryTruncationStaysInsideTheAnswer) {
  DnsMessage message = TwoServices();
  const std::vector<std::string> full = Parse(message);
  for (size_t length = 0; length < message.size(); ++length) {
    std::vector<std::string> records = Parse(message, length);
    // The loop leaves out the full length, so the last record is always cut. This bound also keeps
    // std::equal inside the full list, as it reads as many elements there as there are records.
    ASSERT_LT(records.size(), full.size()) << length;
    EXPECT_TRUE(std::equal(records.begin(), records.end(), full.begin())) << length;
  }
}

TEST(SrvRecordsTest, MalformedAnswersStopTheParse) {
  struct Case {
    const char* name;
    DnsMessage message;
    std::vector<std::string> records;
    // Null means that the case makes no claim about the log.
    const char* logged;
  };
  std::vector<Case> cases;
  cases.push_back({"short header", DnsMessage(0, 0), {}, nullptr});
  {
    DnsMessage message(0xffff, 1);
    message.Question(kService);
    cases.push_back({"more questions than bytes", message, {}, "Invalid SRV response"});
  }
  {
    DnsMessage message(1, 1);
    message.Name(kService).U16(kTypeSrv);
    cases.push_back({"question without class", message, {}, "Invalid SRV response"});
  }
  {
    DnsMessage message(1, 2);
    message.Question(kService).Srv(kService, 7001, "a.example.org");
    // Claims 200 bytes of data where only 9 follow: 6 for the numbers and 3 for the name. The
    // record before it must still be returned.
    message.RecordHeader(kService, kTypeSrv, 200).U16(0).U16(0).U16(7002).Name("b");
    cases.push_back(
        {"data length beyond the answer", message, {"a.example.org:7001"}, "Invalid SRV response"});
  }
  {
    DnsMessage message(1, 1);
    // Four bytes of data hold the first two numbers but no port.
    message.Question(kService).RecordHeader(kService, kTypeSrv, 4).U16(0).U16(0);
    cases.push_back({"data too short for an SRV record", message, {}, "Invalid SRV response"});
  }
  {
    DnsMessage message(1, 1);
    // The data length covers one byte of the target, the name goes on beyond it.
    message.Question(kService).RecordHeader(kService, kTypeSrv, 7).U16(0).U16(0).U16(1).Name(
        "a.example.org");
    cases.push_back({"target beyond the record's data", message, {}, "Invalid SRV response"});
  }
  {
    DnsMessage message(1, 1);
    message.Question(kService).RecordHeader(kService, kTypeSrv, 8).U16(0).U16(0).U16(1);
    // The pointer is written at this offset and so leads back to itself; following it without a
    // limit would never end. The offset is 86, which fits the pointer's low byte.
    size_t pointer_offset = message.size();
    message.Bytes({0xc0, static_cast<uint8_t>(pointer_offset)});
    cases.push_back({"target pointing at itself", message, {},
                     "Could not expand (second) SRV record host"});
  }
  {
    // The pointer leads to offset 255, while the message is only 88 bytes long.
    DnsMessage message(1, 1);
    message.Question(kService).RecordHeader(kService, kTypeSrv, 8).U16(0).U16(0).U16(1).Bytes(
        {0xc0, 0xff});
    cases.push_back({"target pointing past the answer", message, {},
                     "Could not expand (second) SRV record host"});
  }
  {
    DnsMessage message(1, 3);
    message.Question(kService).Srv(kService, 7001, "a.example.org");
    cases.push_back({"fewer records than announced", message, {"a.example.org:7001"}, nullptr});
  }
  {
    DnsMessage message(1, 1);
    // Type and class are present, but the lifetime and the data length that belong to each record
    // are not.
    message.Question(kService).Name(kService).U16(kTypeSrv).U16(1);
    cases.push_back({"record without its fixed fields", message, {}, "Invalid SRV response"});
  }
  for (const Case& c : cases) {
    // A new capture for each case keeps the counts from adding up across cases.
    testing::LogCapture log;
    EXPECT_EQ(Parse(c.message), c.records) << c.name;
    if (c.logged != nullptr) {
      EXPECT_EQ(log.Count(c.logged), 1) << c.name;
    }
  }
}

}  // namespace srv_records_test
}  // namespace kelvane

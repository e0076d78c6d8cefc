/*
 * Asks the system resolver for SRV records and walks the raw answer by hand. One position moves
 * over the header, the questions and then the answer records, and each length is compared with the
 * bytes left before the position advances. Errors end the walk but keep the records already
 * collected, so callers cannot tell a damaged answer from a short one by the result alone.
 */
#include "net/srv_records.h"

#include <arpa/nameser.h>
#include <netinet/in.h>
#include <resolv.h>

#include <algorithm>

#include "net/resolve_latency.h"
#include "util/logging.h"

namespace kelvane {

namespace {

constexpr int kAnswerBufferSize = 1024;
constexpr size_t kHeaderSize = 12;
// Type and class after a question's name.
constexpr size_t kQuestionFixedSize = 4;
// Type, class, TTL and data length after a record's owner name.
constexpr size_t kRecordFixedSize = 10;
// Priority, weight and port before an SRV record's target.
constexpr size_t kSrvFixedSize = 6;
constexpr int kTypeSrv = 33;
constexpr int kClassIn = 1;
constexpr int kMaxNameLength = 256;

// DNS integers arrive with the high byte first: the bytes 0x14 0x66 give 20 * 256 + 102 = 5222.
uint16_t ReadUint16(const unsigned char* position) {
  return static_cast<uint16_t>((position[0] << 8) | position[1]);
}

}  // namespace

std::vector<std::string> ParseSrvAnswer(const unsigned char* answer, size_t length) {
  std::vector<std::string> records;
  if (length < kHeaderSize) {
    KLOG_ERROR << "Invalid SRV response";
    return records;
  }
  const unsigned char* const end = answer + length;
  const int questions = ReadUint16(answer + 4);
  const int answers = ReadUint16(answer + 6);

  const unsigned char* position = answer + kHeaderSize;
  for (int i = 0; i < questions; ++i) {
    int name_length = position < end ? dn_skipname(position, end) : -1;
    if (name_length < 0 ||
        static_cast<size_t>(end - position) < name_length + kQuestionFixedSize) {
      KLOG_ERROR << "Invalid SRV response";
      return records;
    }
    position += name_length + kQuestionFixedSize;
  }
  if (position >= end || answers == 0) return records;

  // The count comes from the message, so the loop also stops when the bytes run out first.
  for (int i = 0; i < answers && position < end; ++i) {
    char owner[kMaxNameLength];
    int name_length = dn_expand(answer, end, position, owner, sizeof(owner));
    if (name_length < 0) {
      KLOG_ERROR << "Could not expand (first) SRV record host";
      break;
    }
    position += name_length;
    if (static_cast<size_t>(end - position) < kRecordFixedSize) {
      KLOG_ERROR << "Invalid SRV response";
      break;
    }
    const int type = ReadUint16(position);
    // The length follows type (2 bytes), class (2) and TTL (4), hence offset 8.
    const size_t data_length = ReadUint16(position + 8);
    const unsigned char* const data = position + kRecordFixedSize;
    if (static_cast<size_t>(end - data) < data_length) {
      KLOG_ERROR << "Invalid SRV response";
      break;
    }
    const unsigned char* const data_end = data + data_length;
    if (type == kTypeSrv) {
      if (data_length <= kSrvFixedSize) {
        KLOG_ERROR << "Invalid SRV response";
        break;
      }
      const int port = ReadUint16(data + 4);
      char target[kMaxNameLength];
      // Compression may point anywhere in the message, but the name itself must lie within
      // the record's data.
      int target_length = dn_expand(answer, end, data + kSrvFixedSize, target, sizeof(target));
      if (target_length < 0) {
        KLOG_ERROR << "Could not expand (second) SRV record host";
        break;
      }
      // With 8 bytes of data, 2 remain for the name. A compression pointer fits, as dn_expand
      // counts only its 2 bytes and not the text it refers to.
      if (static_cast<size_t>(target_length) > data_length - kSrvFixedSize) {
        KLOG_ERROR << "Invalid SRV response";
        break;
      }
      records.push_back(std::string(target) + ":" + std::to_string(port));
    } else {
      // Other types, such as a CNAME ahead of the SRV records, are logged and skipped without
      // ending the parse.
      KLOG_ERROR << "Found entry, but not of type SRV record " << owner << " " << type;
    }
    // Moving by the declared length steps over records that were not decoded.
    position = data_end;
  }
  return records;
}

std::vector<std::string> LookupSrvRecords(const std::string& name) {
  LatencyHistogramMetric::ScopeTimer timer(&GetDnsResolveLatencyMetric());
  unsigned char answer[kAnswerBufferSize];
  int length = res_query(name.c_str(), kClassIn, kTypeSrv, answer, sizeof(answer));
  // A failed query and a name without records both end here with an empty list.
  if (length < 0) return {};
  // A truncated answer reports its full length.
  return ParseSrvAnswer(answer, std::min<size_t>(length, sizeof(answer)));
}

}  // namespace kelvane

// Tests of the pieces of an external-location read that need no peer: the body sink, the
// header collector, the header-value parsers, the error-body parser and the display form of
// URLs.
#include "file/external_read.h"

#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include "cache/read_result.h"

namespace kelvane {
namespace external_read_test {

TEST(CloudFileHttpPiecesTest, ErrorBodyParser) {
  struct Case {
    std::string body;
    bool parses;
    std::string code;
    std::string message;
  };
  const Case cases[] = {
      {"<?xml version=\"1.0\"?><Error><Code>AccessDenied</Code><Message>Request has expired"
       "</Message><RequestId>1</RequestId></Error>",
       true, "AccessDenied", "Request has expired"},
      {"<Error><Message>m</Message><Code>c</Code></Error>", true, "c", "m"},
      {"<html><body>Forbidden</body></html>", false, "", ""},
      {"", false, "", ""},
      {"<Error><Code>NoSuchKey</Code></Error>", false, "", ""},
      {"<Error><Code>x</Code><Message>unterminated", false, "", ""},
      {"<Error><Code>c</Code><Message>m</Message>" + std::string(kMaxErrorBodyTags, ' ') +
           "</Error>",
       true, "c", "m"},
      {"<Error><Code>c</Code><Message>m</Message>" + std::string(300, '<') + "</Error>", false,
       "", ""},
  };
  for (const Case& c : cases) {
    std::istringstream body(c.body);
    try {
      const ExternalErrorDetails details = ParseExternalErrorBody(body);
      EXPECT_TRUE(c.parses) << c.body;
      EXPECT_EQ(details.code, c.code);
      EXPECT_EQ(details.message, c.message);
    } catch (const boost::property_tree::ptree_error&) {
      EXPECT_FALSE(c.parses) << c.body;
    }
  }
}

TEST(CloudFileHttpPiecesTest, HeaderCollectorKeepsTheFirstOfEachNameWithoutRegardToCase) {
  ExternalHeaderCollector collector;
  for (const char* line : {"HTTP/1.1 100 Continue\r\n", "Content-Length: 7\r\n", "\r\n",
                           "HTTP/1.1 206 Partial Content\r\n", "Content-Length: 100\r\n",
                           "content-length: 200\r\n", "Content-Range:bytes 0-99/1000\r\n",
                           "X-Odd: a: b\r\n", "no colon here\r\n", "\r\n"}) {
    std::string copy(line);
    EXPECT_EQ(ExternalHeaderCollector::Write(copy.data(), 1, copy.size(), &collector),
              copy.size());
  }
  EXPECT_EQ(collector.Find("content-length"), "100");
  EXPECT_EQ(collector.Find("content-range"), "bytes 0-99/1000");
  EXPECT_EQ(collector.Find("x-odd"), "a: b");
  EXPECT_EQ(collector.headers().at("content-length"), " 100\r\n");
  EXPECT_EQ(collector.Find("etag"), std::nullopt);
  EXPECT_EQ(collector.headers().size(), 3u);
}

TEST(CloudFileHttpPiecesTest, HeaderValueParsers) {
  struct LengthCase {
    std::string text;
    std::optional<int64_t> length;
  };
  const LengthCase lengths[] = {
      {"100", 100},         {" 4096\r\n", 4096}, {"0", 0},
      {"", std::nullopt},   {"-1", std::nullopt}, {"12abc", std::nullopt},
      {"1 2", std::nullopt}, {"99999999999999999999", std::nullopt},
      {"9223372036854775807", INT64_MAX},
  };
  for (const LengthCase& c : lengths) {
    EXPECT_EQ(ParseContentLength(c.text), c.length) << c.text;
  }

  struct RangeCase {
    std::string text;
    bool valid;
    int64_t first;
    int64_t last;
  };
  const RangeCase ranges[] = {
      {"bytes 8192-12287/1048576", true, 8192, 12287},
      {" bytes 0-0/*\r\n", true, 0, 0},
      {"bytes 10-5/100", false, 0, 0},
      {"bytes */100", false, 0, 0},
      {"items 0-9/10", false, 0, 0},
      {"bytes 0-9", false, 0, 0},
      {"bytes -1-9/10", false, 0, 0},
      {"bytes 0-9/x", false, 0, 0},
  };
  for (const RangeCase& c : ranges) {
    const std::optional<ContentRange> parsed = ParseContentRange(c.text);
    ASSERT_EQ(parsed.has_value(), c.valid) << c.text;
    if (parsed) {
      EXPECT_EQ(parsed->first, c.first) << c.text;
      EXPECT_EQ(parsed->last, c.last) << c.text;
    }
  }
}

TEST(CloudFileHttpPiecesTest, UrlForDisplayLosesUserInformationQueryAndFragment) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://bucket.example/key?X-Amz-Signature=abc&X-Amz-Credential=k",
       "https://bucket.example/key"},
      {"https://user:secret@host:8443/a/b?sig=1#frag", "https://host:8443/a/b"},
      {"https://host/a@b/c?x", "https://host/a@b/c"},
      {"https://u@host", "https://host"},
      {"host/path#x", "host/path"},
      {"", ""},
  };
  for (const auto& [url, shown] : cases) EXPECT_EQ(UrlForDisplay(url), shown) << url;
}

TEST(CloudFileHttpPiecesTest, SinkPlacesPiecesConsecutivelyAndDropsTheSurplus) {
  std::string buffer(10, '.');
  ReadResultCollector collector(10, reinterpret_cast<uint8_t*>(buffer.data()));
  ExternalReadSink sink(collector.GetView());
  std::string first = "abcd";
  std::string second = "efghijklmn";
  EXPECT_EQ(ExternalReadSink::Write(first.data(), 1, 4, &sink), 4u);
  const uint8_t* const first_data = sink.first_data();
  EXPECT_EQ(first_data, reinterpret_cast<uint8_t*>(buffer.data()));
  EXPECT_EQ(ExternalReadSink::Write(second.data(), 2, 5, &sink), 10u);

  EXPECT_EQ(buffer, "abcdefghij");
  EXPECT_EQ(sink.first_data(), first_data);
  EXPECT_EQ(sink.bytes_written(), 10);
  EXPECT_EQ(sink.bytes_received(), 14);
}

TEST(CloudFileHttpPiecesTest, SinkTargetsChosenAtTheFirstPiece) {
  std::string buffer(8, '.');
  ReadResultCollector collector(8, reinterpret_cast<uint8_t*>(buffer.data()));
  std::string piece = "<Error/>";

  ExternalReadSink empty(collector.GetView());
  EXPECT_EQ(empty.first_data(), nullptr);
  EXPECT_EQ(empty.bytes_written(), 0);

  int asked = 0;
  ExternalReadSink error(collector.GetView(), [&] {
    ++asked;
    return ExternalBodyTarget::kErrorBody;
  });
  EXPECT_EQ(ExternalReadSink::Write(piece.data(), 1, piece.size(), &error), piece.size());
  EXPECT_EQ(ExternalReadSink::Write(piece.data(), 1, piece.size(), &error), piece.size());
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(error.error_body(), piece + piece);
  EXPECT_EQ(error.bytes_written(), 0);

  ExternalReadSink refused(collector.GetView(), [] { return ExternalBodyTarget::kRefuse; });
  EXPECT_EQ(ExternalReadSink::Write(piece.data(), 1, piece.size(), &refused), 0u);
  EXPECT_TRUE(refused.refused());
  EXPECT_EQ(buffer, "........");

  std::string big(ExternalReadSink::kMaxErrorBodyBytes + 10, 'x');
  ExternalReadSink capped(collector.GetView(), [] { return ExternalBodyTarget::kErrorBody; });
  EXPECT_EQ(ExternalReadSink::Write(big.data(), 1, big.size(), &capped), big.size());
  EXPECT_EQ(capped.error_body().size(), ExternalReadSink::kMaxErrorBodyBytes);
}

}  // namespace external_read_test
}  // namespace kelvane
